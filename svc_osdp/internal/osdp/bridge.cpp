/*
 * Lets a C library call back into C++ objects without holding a pointer to any of them. A
 * mutex-guarded table maps integers to typed object pointers; the setup functions place such an
 * integer in the library's user-data fields, and each channel or event callback looks it up again
 * before touching the object. Log lines take the same route through a process-wide threshold and
 * logger handle, and end in a bounded queue. An object therefore has to be registered before its
 * handle is given to the library, and a deleted or mismatched handle makes a callback fail or do
 * nothing.
 */
#include "svc_osdp/internal/osdp/bridge.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sync/mutex.h"
#include "osdp/codec/codec.h"
#include "svc_osdp/internal/osdp/controller.h"

namespace acs::osdpsvc::osdp {

// model.h carries no library header, so it restates the library's numbers that cross the line
// layer unchanged; each one is tied to the library's own here.
static_assert(kFlagEnforceSecure == OSDP_FLAG_ENFORCE_SECURE);
// ModifyFlagsCommand passes its bits to osdp_cp_modify_flag as they stand, so a flag with a
// different value here would switch the wrong option.
static_assert(kFlagInstallMode == OSDP_FLAG_INSTALL_MODE);
static_assert(kFlagIgnoreUnsolicited == OSDP_FLAG_IGN_UNSOLICITED);
static_assert(kFlagEnableNotification == OSDP_FLAG_ENABLE_NOTIFICATION);
static_assert(kFlagCapturePackets == OSDP_FLAG_CAPTURE_PACKETS);
static_assert(kFlagAllowEmptyEncDataBlock == OSDP_FLAG_ALLOW_EMPTY_ENCRYPTED_DATA_BLOCK);
static_assert(kFlagTrySCBKD == OSDP_FLAG_TRY_SCBKD);
static_assert(kFlagStartDisabled == OSDP_FLAG_START_DISABLED);
static_assert(kStatusReportInput == OSDP_STATUS_REPORT_INPUT);
static_assert(kStatusReportOutput == OSDP_STATUS_REPORT_OUTPUT);
static_assert(kStatusReportLocal == OSDP_STATUS_REPORT_LOCAL);
static_assert(kStatusReportRemote == OSDP_STATUS_REPORT_REMOTE);
static_assert(kCapTypeReceiveBufferSize == acs::osdp::codec::kCapReceiveBuffer);
static_assert(kCapTypeSentinel == OSDP_PD_CAP_SENTINEL);
static_assert(kNotificationCommandStatus == OSDP_NOTIFICATION_COMMAND);
static_assert(kNotificationSecureStatus == OSDP_NOTIFICATION_SC_STATUS);
static_assert(kNotificationPDStatus == OSDP_NOTIFICATION_PD_STATUS);
// ExecuteCommand puts the library record's own id in its not-queued notification, so consumers
// comparing it with these constants depend on equal numbers.
static_assert(kLibraryCommandOutput == OSDP_CMD_OUTPUT);
static_assert(kLibraryCommandLed == OSDP_CMD_LED);
static_assert(kLibraryCommandBuzzer == OSDP_CMD_BUZZER);
static_assert(kLibraryCommandText == OSDP_CMD_TEXT);
static_assert(kLibraryCommandKeyset == OSDP_CMD_KEYSET);
static_assert(kLibraryCommandComset == OSDP_CMD_COMSET);
static_assert(kLibraryCommandMfg == OSDP_CMD_MFG);
static_assert(kLibraryCommandStatus == OSDP_CMD_STATUS);
static_assert(kFileTxStateIdle == OSDP_FILE_TX_STATE_IDLE);
static_assert(kFileTxStateInProg == OSDP_FILE_TX_STATE_IN_PROGRESS);
static_assert(kFileTxStateDone == OSDP_FILE_TX_STATE_DONE);
static_assert(kFileTxStateKeepAlive == OSDP_FILE_TX_STATE_KEEP_ALIVE);
static_assert(kFileTxOutcomeLinkRestarted == OSDP_CMD_OUTCOME_LINK_RESTARTED);
namespace {

struct Entry {
  HandleKind kind;
  void* object;
};

// Numbers start at 1 and are not reused, so 0 can mean no handle and a deleted handle cannot come
// to name a later object. The map does not own the objects.
struct Registry {
  Mutex mu;
  std::unordered_map<uint64_t, Entry> entries GUARDED_BY(mu);
  uint64_t next GUARDED_BY(mu) = 1;
};

// The local static is built on first use, so handles can be issued whatever the initialisation
// order of other globals.
Registry& Handles() {
  static Registry r;
  return r;
}

ChannelBinding* BindingOf(void* data) {
  return static_cast<ChannelBinding*>(ResolveHandle(DataToHandle(data), HandleKind::kChannel));
}

// The library log pipeline: one logger per process.
struct Logger {
  std::shared_ptr<LogQueue> queue;
  std::atomic<bool> closed{false};
  uint64_t handle = 0;
};

// Lines with a level above this number are dropped: a threshold of 4 lets 0 to 4 through and stops
// 5.
std::atomic<int> g_log_threshold{kLogLevelDebug};
std::atomic<uint64_t> g_logger_handle{0};

}  // namespace

uint64_t NewHandle(HandleKind kind, void* object) {
  Registry& r = Handles();
  MutexLock l(r.mu);
  const uint64_t h = r.next++;
  r.entries[h] = {kind, object};
  return h;
}

void DeleteHandle(uint64_t handle) {
  Registry& r = Handles();
  MutexLock l(r.mu);
  r.entries.erase(handle);
}

// The lock covers only the lookup. The caller uses the pointer after it is released, so whoever
// registered the object has to keep it alive for as long as a callback may be using it.
void* ResolveHandle(uint64_t handle, HandleKind kind) {
  if (handle == 0) return nullptr;
  Registry& r = Handles();
  MutexLock l(r.mu);
  auto it = r.entries.find(handle);
  if (it == r.entries.end() || it->second.kind != kind) return nullptr;
  return it->second.object;
}

// ---- Channel and event callbacks ----

int ChannelSend(void* data, uint8_t* buf, int len) {
  ChannelBinding* b = BindingOf(data);
  // Negative lengths are turned away before the cast to size_t, which would turn -1 into a huge
  // span.
  if (b == nullptr || !b->adapter || len < 0) return -1;
  IoResult r = b->adapter->Write(std::span<const uint8_t>(buf, size_t(len)));
  if (!r.status.ok()) return -1;
  // The adapter's own count goes back, not len, so a short write is visible to the library.
  return r.n;
}

int ChannelRecv(void* data, uint8_t* buf, int len) {
  ChannelBinding* b = BindingOf(data);
  if (b == nullptr || !b->adapter || len < 0) return -1;
  return b->adapter->ReadFromBuffer(std::span<uint8_t>(buf, size_t(len)));
}

void ChannelFlush(void* data) {
  ChannelBinding* b = BindingOf(data);
  if (b != nullptr && b->adapter) b->adapter->Flush();
}

int EventCallback(void* arg, int pd, osdp_event* ev) {
  auto* c = static_cast<Controller*>(ResolveHandle(DataToHandle(arg), HandleKind::kController));
  if (c == nullptr || ev == nullptr) return -1;
  c->DeliverEvent(pd, *ev);
  return 0;
}

// ---- Adapter functions ----

namespace {
osdp_channel ChannelRecord(uint64_t channel_handle, int channel_id) {
  osdp_channel c{};
  c.id = channel_id;
  c.data = HandleToData(channel_handle);
  c.recv = &ChannelRecv;
  c.send = &ChannelSend;
  c.flush = &ChannelFlush;
  // Without a close callback the library cannot close the line, so that stays with the adapter's
  // owner.
  c.close = nullptr;
  return c;
}
}  // namespace

void SetupChannelForPd(osdp_pd_info_t* info, uint64_t channel_handle, int channel_id) {
  info->channel = ChannelRecord(channel_handle, channel_id);
}

int SetPdChannel(osdp_t* ctx, int pd, int channel_id, uint64_t channel_handle) {
  osdp_channel c = ChannelRecord(channel_handle, channel_id);
  return osdp_cp_set_pd_channel(ctx, pd, &c);
}

void SetupEventCallback(osdp_t* ctx, uint64_t controller_handle) {
  osdp_cp_set_event_callback(ctx, &EventCallback, HandleToData(controller_handle));
}

int RegisterFileOps(osdp_t* ctx, int pd, uint64_t file_source_handle) {
  osdp_file_ops ops{};
  ops.arg = HandleToData(file_source_handle);
  ops.open = &FileOpen;
  ops.read = &FileRead;
  ops.write = &FileWrite;
  ops.close = &FileClose;
  return osdp_file_register_ops(ctx, pd, &ops);
}

int PdHealth(osdp_t* ctx, int pd, int* poll_timeout_streak, int* file_tx_in_progress,
             int* channel_id, int64_t* link_ts, int64_t* bus_ts, int64_t* last_cmd_ts) {
  // Only negative results count as failures; a streak or timestamp of 0 is a valid reading. The
  // locals hold each result until the last query has passed.
  const int streak = osdp_cp_get_poll_timeout_streak(ctx, pd);
  if (streak < 0) return -1;
  const int ft = osdp_cp_file_tx_in_progress(ctx, pd);
  if (ft < 0) return -1;
  const int ch = osdp_cp_get_pd_channel_id(ctx, pd);
  if (ch < 0) return -1;
  const int64_t link = osdp_cp_get_pd_phy_link_tstamp(ctx, pd);
  if (link < 0) return -1;
  const int64_t bus = osdp_cp_get_pd_phy_bus_tstamp(ctx, pd);
  if (bus < 0) return -1;
  const int64_t cmd = osdp_cp_get_pd_last_cmd_tstamp(ctx, pd);
  if (cmd < 0) return -1;
  *poll_timeout_streak = streak;
  *file_tx_in_progress = ft;
  *channel_id = ch;
  *link_ts = link;
  *bus_ts = bus;
  *last_cmd_ts = cmd;
  return 0;
}

// ---- Log pipeline ----

void LibraryLogCallback(int level, const char* file, unsigned long line, const char* msg) {
  // Filtering first keeps a dropped line to one atomic read, without the registry lock or any
  // message building.
  if (level > g_log_threshold.load()) return;
  LoggerSend(g_logger_handle.load(), level, file, line, msg);
}

void SetupLoggerWithCallback(int level, uint64_t logger_handle) {
  // Threshold and handle are stored before the callback is installed, so the first line the
  // library logs already finds both.
  g_log_threshold = level;
  g_logger_handle = logger_handle;
  osdp_set_log_callback(&LibraryLogCallback);
}

void SetLoggerLevelThreshold(int level) { g_log_threshold = level; }

void LoggerSend(uint64_t handle_id, int level, const char* file, unsigned long line,
                const char* msg) {
  auto* lg = static_cast<Logger*>(ResolveHandle(handle_id, HandleKind::kLogger));
  if (lg == nullptr || lg->closed.load()) return;
  LogMessage m;
  m.level = level;
  m.file = file != nullptr ? file : "";
  m.source = SourceFromLibOSDPFile(file);
  m.line = int(line);
  m.message = msg != nullptr ? msg : "";
  lg->queue->TryPush(std::move(m));  // a closed or full queue drops the line
}

std::string SourceFromLibOSDPFile(const char* file) {
  std::string_view f = file != nullptr ? file : "";
  // A path such as src/osdp_cp.c is cut to osdp_cp.c; a name without a slash, or the empty one
  // used for null, is left whole.
  if (auto slash = f.find_last_of('/'); slash != std::string_view::npos) f = f.substr(slash + 1);
  if (f == "osdp_cp.c") return "osdp.cp";
  if (f == "osdp_pd.c") return "osdp.pd";
  if (f == "osdp_phy.c") return "osdp.phy";
  if (f == "osdp_file.c") return "osdp.file";
  return "osdp.lib";
}

std::pair<std::shared_ptr<LogQueue>, std::function<void()>> LoggerInitWithChannel(int level) {
  // The logger lives as long as the process: a log callback may still resolve it after the stop.
  struct Loggers {
    Mutex mu;
    std::vector<std::unique_ptr<Logger>> all GUARDED_BY(mu);
  };
  static Loggers loggers;
  auto lg = std::make_unique<Logger>();
  lg->queue = std::make_shared<LogQueue>(1024);
  lg->handle = NewHandle(HandleKind::kLogger, lg.get());
  // Taken before the unique_ptr is moved into the list, which leaves lg empty.
  Logger* raw = lg.get();
  {
    MutexLock l(loggers.mu);
    loggers.all.push_back(std::move(lg));
  }
  SetupLoggerWithCallback(level, raw->handle);
  auto stop = [raw] {
    // The handle stays registered; LoggerSend sees this flag and returns, so a late log line is
    // discarded.
    raw->closed = true;
    raw->queue->Close();
  };
  return {raw->queue, stop};
}

void SetLoggerLevel(int level) { SetLoggerLevelThreshold(std::clamp(level, 0, 7)); }

}  // namespace acs::osdpsvc::osdp
