// The values that cross the boundary of the OSDP line layer: the commands that the service submits
// for one device, the reconfiguration of the whole line, the events the devices raise, the
// file-transfer status, the library's log lines, and their numeric vocabularies.
//
// All of them are plain values: whoever submits or receives one owns its copy. Card data and key
// bytes travel in these values and must never be logged.
//
// The numbers restated here from the library (its flags, command ids, notification and status
// report types, file-transfer states and outcomes) are each tied to the library's own by a
// static_assert in bridge.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace acs::osdpsvc::osdp {

using Bytes = std::vector<uint8_t>;

// PD flags, handed unchanged to the library.
inline constexpr int kFlagEnforceSecure = 0x10000;
inline constexpr int kFlagInstallMode = 0x20000;
inline constexpr int kFlagIgnoreUnsolicited = 0x40000;
inline constexpr int kFlagEnableNotification = 0x80000;
inline constexpr int kFlagCapturePackets = 0x100000;
inline constexpr int kFlagAllowEmptyEncDataBlock = 0x200000;
inline constexpr int kFlagTrySCBKD = 0x400000;
inline constexpr int kFlagStartDisabled = 0x800000;

// Channels of a line: the line's port (or the first end of a ring), the second end of a ring.
inline constexpr int kChannelPrimary = 1;
inline constexpr int kChannelSecondary = 2;

// One device of a reconfiguration.
struct DeviceConfig {
  int64_t device_id = 0;
  int address = 0;  // bus address as sent on the wire
  Bytes scbk;       // used only when it holds exactly 16 bytes
  int flags = 0;
  Bytes pending_scbk;  // a key the device may hold instead (16 bytes): tried when scbk fails
};

// ---- Commands ----

// Line control (the device id of the queue entry is ignored).
struct ReconfigureCommand {
  std::vector<DeviceConfig> devices;  // list order becomes the PD index order
  int baud = 0;                       // below 1 means 9600
};
struct SetRespTimeoutCommand {
  int ms = 0;
};

// PD control.
struct EnablePDCommand {};
struct DisablePDCommand {};
struct ModifyFlagsCommand {
  int flags = 0;
  bool do_set = false;
};
struct SetPDChannelCommand {
  int channel_id = 0;
};
class FileTxSource;
struct RegisterFileSourceCommand {
  std::shared_ptr<FileTxSource> source;
};

// OSDP commands.
struct OutputCommand {
  int output_no = 0;
  int control_code = 0;
  int timer_count = 0;  // 100 ms units, 16 bits
};
struct LEDColor {
  int control = 0;
  int on_duration = 0;
  int off_duration = 0;
  int on_color = 0;
  int off_color = 0;
  int timer_count = 0;  // sent for the temporary setting only
};
struct LEDCommand {
  int reader_no = 0;
  int led_no = 0;
  std::optional<LEDColor> temporary;  // absent: all zeros
  std::optional<LEDColor> permanent;
};
struct BuzzerCommand {
  int reader_no = 0;
  int control_code = 0;
  int on_duration = 0;
  int off_duration = 0;
  int rep_count = 0;
};
struct TextCommand {
  int reader_no = 0;
  int control = 0;
  int temp_time = 0;
  int offset_row = 0;
  int offset_col = 0;
  Bytes data;  // at most 32
};
struct KeySetCommand {
  int type = 0;
  int length = 0;
  Bytes data;  // the first `length` bytes are sent (at most 32)
};
struct CommunicationSetCommand {
  int address = 0;  // 127: broadcast
  int baud_rate = 0;
};
struct MfgCommand {
  uint32_t vendor_code = 0;
  Bytes data;  // at most 64
};
struct FileTxCommand {
  int file_id = 0;
  bool cancel = false;
};
inline constexpr int kStatusReportInput = 0;
inline constexpr int kStatusReportOutput = 1;
inline constexpr int kStatusReportLocal = 2;
inline constexpr int kStatusReportRemote = 3;
struct StatusCommand {
  int report_type = 0;
};
struct AbortCommand {};

// One command for one device. The empty alternative stands for a payload of no known type and is
// refused with "unsupported command payload".
using CommandPayload =
    std::variant<std::monostate, ReconfigureCommand, SetRespTimeoutCommand, EnablePDCommand,
                 DisablePDCommand, ModifyFlagsCommand, SetPDChannelCommand,
                 RegisterFileSourceCommand, OutputCommand, LEDCommand, BuzzerCommand, TextCommand,
                 KeySetCommand, CommunicationSetCommand, MfgCommand, FileTxCommand, StatusCommand,
                 AbortCommand>;

// ---- Events ----

enum EventType : int {
  kEventUnknown = 0,
  kEventCardRead = 1,
  kEventKeypress = 2,
  kEventMfgReply = 3,
  kEventStatus = 4,
  kEventPDID = 5,
  kEventPDCapsAll = 6,
  kEventCOMSET = 7,
  kEventNotification = 8,
  kEventLinkStats = 9,
};

inline constexpr int kCardFormatRawBitArray = 0;
inline constexpr int kCardFormatWiegand = 1;

struct CardReadEvent {
  int reader_no = 0;
  int format = 0;
  int direction = 0;
  int bit_count = 0;  // less 2 when the Wiegand parity bits were removed
  Bytes data;         // most significant bit first
};
struct KeypressEvent {
  int reader_no = 0;
  int length = 0;
  Bytes data;
};
struct MfgReplyEvent {
  uint32_t vendor_code = 0;
  int length = 0;
  Bytes data;
};
struct InputStatusReport {
  std::vector<bool> states;
};
struct OutputStatusReport {
  std::vector<bool> states;
};
struct LocalStatusReport {
  bool tamper = false;
  bool power_failure = false;
};
struct StatusEvent {
  int type = 0;
  int nr_entries = 0;
  Bytes report;
};
struct PDIDEvent {
  uint32_t vendor_code = 0;
  int model = 0;
  int version = 0;
  uint32_t serial_number = 0;
  uint32_t firmware_version = 0;
};
// Capability function codes (OSDP numbering); kCapTypeSentinel is the number of slots.
enum CapType : int {
  kCapTypeUnused = 0,
  kCapTypeContactStatusMonitoring = 1,
  kCapTypeOutputControl = 2,
  kCapTypeCardDataFormat = 3,
  kCapTypeReaderLEDControl = 4,
  kCapTypeReaderBuzzerControl = 5,
  kCapTypeReaderTextMessage = 6,
  kCapTypeTimeAndDateSync = 7,
  kCapTypeCRCSupport = 8,
  kCapTypeCommunicationSecurity = 9,
  kCapTypeReceiveBufferSize = 10,
  kCapTypeCombinedTechnology = 11,
  kCapTypeSmartCardSupport = 12,
  kCapTypeReadersIdentification = 13,
  kCapTypeBiometricSupport = 14,
  kCapTypeSecurePINEntry = 15,
  kCapTypeOSDPVersion = 16,
  kCapTypeSentinel = 17,
};
struct PDCapability {
  int function_code = 0;
  int compliance_level = 0;
  int number_of_resources = 0;
};
struct PDCapsAllEvent {
  std::vector<PDCapability> caps;  // only the capabilities the PD reported
};
struct COMSETEvent {
  int address = 0;
  int baud_rate = 0;
};
inline constexpr int kNotificationCommandStatus = 0;  // arg0 library command id, arg1 >= 1 ACK
// arg0 1 active, arg1 1 on the default key, 2 on pending_scbk; arg0 0 with arg1 -1: the
// handshake failed on every key the device was tried with.
inline constexpr int kNotificationSecureStatus = 1;
inline constexpr int kSecureStatusEveryKeyFailed = -1;
inline constexpr int kNotificationPDStatus = 2;  // arg0 1 online, 0 offline; arg1 1: link restarted
// Library command ids (arg0 of a command status).
inline constexpr int kLibraryCommandOutput = 1;
inline constexpr int kLibraryCommandLed = 2;
inline constexpr int kLibraryCommandBuzzer = 3;
inline constexpr int kLibraryCommandText = 4;
inline constexpr int kLibraryCommandKeyset = 5;
inline constexpr int kLibraryCommandComset = 6;
inline constexpr int kLibraryCommandMfg = 7;
inline constexpr int kLibraryCommandStatus = 9;
// arg1 of a command status the controller raises itself: the library refused to queue the
// command (the PD is not online, its queue is full, or the command is not valid for it).
inline constexpr int kCommandOutcomeNotQueued = -262;
struct NotificationEvent {
  int type = 0;
  int arg0 = 0;
  int arg1 = 0;
  int arg2 = 0;  // a command outcome's detail (an OUT's output number + 256 x control code)
};
struct LinkStatsEvent {
  uint32_t window_sec = 0;
  uint32_t total = 0;
  uint32_t timeouts = 0;
  uint32_t errors = 0;
};

using EventPayload =
    std::variant<std::monostate, CardReadEvent, KeypressEvent, MfgReplyEvent, InputStatusReport,
                 OutputStatusReport, LocalStatusReport, StatusEvent, PDIDEvent, PDCapsAllEvent,
                 COMSETEvent, NotificationEvent, LinkStatsEvent>;

struct OSDPEvent {
  int64_t device_id = 0;  // 0 when the PD index is not in the current table
  int type = kEventUnknown;
  EventPayload data;  // empty for kEventUnknown
};

// ---- File transfer ----

inline constexpr int kFileTxStateIdle = 0;
inline constexpr int kFileTxStateInProg = 1;
inline constexpr int kFileTxStateDone = 2;
inline constexpr int kFileTxStateKeepAlive = 3;
inline constexpr int kFileTxFragmentSize = 256;  // no file read hands the library more

struct FileTxStatus {
  int size = 0;
  int offset = 0;
  int state = 0;
  int errors = 0;
  bool in_progress = false;
  bool done = false;
  bool exclusive = false;
  bool interleave = false;
  bool leave_secure_channel = false;
  bool separate_poll_response = false;
  // How the last transfer ended: 1 completed, else the library's outcome (offline, link restarted,
  // secure channel lost, failed, cancelled, a NAK); 0 while one runs or none has ended since the
  // file source was registered.
  int outcome = 0;
  int fragment = 0;  // file data bytes one fragment carries (0: not known)
  // The transfer ended without completing (`outcome` says why).
  bool Stopped() const { return !done && outcome != 0 && outcome != 1; }
};

// Why a transfer ended without completing, from its outcome ("the device went offline", ...).
std::string FileTxEndReason(int outcome);
// The outcome of a transfer that ended because the device restarted its link: what it had
// received is lost, and the file must be sent again from its beginning.
inline constexpr int kFileTxOutcomeLinkRestarted = -263;

// ---- Library log lines ----

inline constexpr int kLogLevelEmergency = 0;
inline constexpr int kLogLevelAlert = 1;
inline constexpr int kLogLevelCrit = 2;
inline constexpr int kLogLevelError = 3;
inline constexpr int kLogLevelWarning = 4;
inline constexpr int kLogLevelNotice = 5;
inline constexpr int kLogLevelInfo = 6;
inline constexpr int kLogLevelDebug = 7;
inline constexpr int kLogLevelMax = 8;

struct LogMessage {
  int level = 0;
  std::string source;  // "osdp.cp", "osdp.pd", "osdp.phy", "osdp.file" or "osdp.lib"
  std::string file;
  int line = 0;
  std::string message;
};

}  // namespace acs::osdpsvc::osdp
