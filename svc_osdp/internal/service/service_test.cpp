// The pure rules of the OSDP service and the runtime state against a recording controller:
// instance selection, port and baud resolution, command conversion and capability tests,
// secure-channel key text and signatures, wire addresses of a pair, line operations and their
// shields, simulated timed outputs, reload decisions (a slice older than a change made here is
// fetched again) and the log manager's line parsing.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>

#include "common/json/json.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "svc_osdp/internal/service/applog.h"
#include "svc_osdp/internal/service/commands.h"
#include "svc_osdp/internal/service/config.h"
#include "svc_osdp/internal/service/configsync.h"
#include "svc_osdp/internal/service/events.h"
#include "svc_osdp/internal/service/maintenance.h"
#include "svc_osdp/internal/service/ports.h"
#include "svc_osdp/internal/service/state.h"

namespace acs::osdpsvc::service {
namespace {

using namespace std::chrono_literals;

// Builds an enabled line at 9600 baud with a 40 ms read timeout. The serial "S" is the text the
// selection tests pass as their own controller serial, so the two agree. Tests that need another
// baud rate overwrite the field afterwards.
LineDTO Line(int64_t no, const std::string& type, const std::string& port,
             const std::string& mode = "normal") {
  LineDTO l;
  l.controller_serial = "S";
  l.line_no = no;
  l.line_type = type;
  l.port = port;
  l.mode = mode;
  l.baudrate = 9600;
  l.enabled = true;
  l.read_timeout_ms = 40;
  return l;
}
// Takes the address unchecked, so a test can hand 127 or -1 to the selection rules and see them
// refused. Properties, passport and capabilities keep their defaults until a test sets them.
DeviceDTO Dev(int64_t id, int64_t line, int64_t addr) {
  DeviceDTO d;
  d.device_id = id;
  d.line_no = line;
  d.osdp_addr = addr;
  d.enabled = true;
  return d;
}

// The timing keys of SVC_OSDP: absent or below their minimum, the production values.
TEST(Config, TimingKeysAndTheirDefaults) {
  struct Case {
    std::string name, section;
    int64_t offline_after_ms, secure_maintenance_ms, device_states_every_sec;
  };
  // A zero falls back to the default for the maintenance period (0 gives 10000) and for the device
  // states (0 gives 10), while offlineAfterMs keeps -1 as it stands; its default when absent is 0.
  const std::vector<Case> cases = {
      {"absent", "", 0, 10000, 10},
      {"set", "  offlineAfterMs: 2000\n  secureMaintenanceMs: 300\n  deviceStatesEverySec: 1\n",
       2000, 300, 1},
      {"below the minimum",
       "  offlineAfterMs: -1\n  secureMaintenanceMs: 0\n  deviceStatesEverySec: 0\n", -1, 10000,
       10},
  };
  testing::TempDir dir("osdp-config");
  ASSERT_TRUE(dir.ok());
  ::setenv("VLX_SERVICE_TOKEN", "t", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before LoadConfig reads it. Truncation drops the section of the previous case, and the
    // two-space indent of each section puts its keys under SVC_OSDP.
    std::ofstream(dir.path() + "/c.yaml", std::ios::trunc) << "SVC_OSDP:\n  line: \"1\"\n"
                                                           << c.section;
    auto cfg = LoadConfig(dir.path() + "/c.yaml");
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->offline_after_ms, c.offline_after_ms);
    EXPECT_EQ(cfg->secure_maintenance_ms, c.secure_maintenance_ms);
    EXPECT_EQ(cfg->device_states_every_sec, c.device_states_every_sec);
  }
  ::unsetenv("VLX_SERVICE_TOKEN");
}

TEST(Selection, FromSliceCases) {
  struct Case {
    std::vector<LineDTO> lines;
    std::vector<DeviceDTO> devices;
    int64_t line_a;
    std::string error;  // empty: selected
  };
  // The order of lines in the slice does not matter: 4 before 3 still makes 3 Line A, and the line
  // type is compared without regard to case. Address 5 on both lines is refused in reserved mode
  // only, since in normal mode Line B's addresses are shifted on the wire (5 becomes 133).
  const std::vector<Case> cases = {
      {{Line(4, "GATEWAY", "P", "NORMAL"), Line(3, "gateway", "P")}, {}, 3, ""},
      {{Line(4, "GATEWAY", "P"), Line(3, "GATEWAY", "P")},
       {},
       4,
       "lineNo must be Line A (smaller lineNo of the pair); got 4 but slice has lineA=3 lineB=4"},
      {{Line(3, "TCP", "P"), Line(4, "TCP", "P")},
       {},
       3,
       "multiple lines in slice are allowed only for lineType GATEWAY (lineNo=3 type=\"TCP\")"},
      {{Line(3, "USB", "/dev/ttyS0")}, {Dev(10, 3, 127)}, 3, "device 10 invalid osdpAddr=127"},
      {{Line(3, "USB", "/dev/ttyS0")}, {Dev(10, 3, -1)}, 3, "device 10 invalid osdpAddr=-1"},
      {{Line(3, "GATEWAY", "P", "reserved"), Line(4, "GATEWAY", "P", "reserved")},
       {Dev(10, 3, 5), Dev(11, 4, 5)},
       3,
       "reserved requires unique osdpAddr across both lines; duplicate addr=5 (device 10 and 11)"},
      {{Line(3, "GATEWAY", "P"), Line(4, "GATEWAY", "P")}, {Dev(10, 3, 5), Dev(11, 4, 5)}, 3, ""},
      {{Line(3, "RS485", "P")}, {}, 3, "lineNo=3 missing lineType"},
      {{Line(3, "USB", " ")}, {}, 3, "missing port for lineNo=3"},
      {{Line(5, "USB", "P")}, {}, 3, "slice does not contain lineNo=3"},
  };
  // An accepted row is checked for success only; a refused row must match the whole message, so a
  // changed wording in the selection code also means a change in this table.
  for (const auto& c : cases) {
    OsdpConfigSlice s;
    s.lines = c.lines;
    s.devices = c.devices;
    auto r = SelectInstanceConfig(&s, "S", c.line_a);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.status().message();
    } else {
      EXPECT_EQ(r.status().message(), c.error);
    }
  }
  OsdpConfigSlice s;
  s.lines = {Line(4, "GATEWAY", "P", "NORMAL"), Line(3, "gateway", "P")};
  auto r = SelectInstanceConfig(&s, "S", 3);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->paired);
  EXPECT_FALSE(r->reserved);
  EXPECT_EQ(r->LineBNo(), 4);
}

TEST(Selection, SeedingAndSeedSelectionAgreeOnThePartner) {
  auto seed = [](int64_t no, const std::string& type, const std::string& port) {
    SeedLine s;
    s.line_no = no;
    s.line_type = type;
    s.port = port;
    s.mode = "normal";
    s.baudrate = 9600;
    return s;
  };
  std::vector<SeedLine> seeds = {seed(3, "GATEWAY", "P"), seed(5, "GATEWAY", "P"),
                                 seed(4, "GATEWAY", "P"), seed(2, "GATEWAY", "P")};
  auto sel = SelectInstanceConfigFromSeed(seeds, "S", 3);
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->LineBNo(), 4);
  // Seeding has to pick the same two lines as the selection above. If the two rules drifted apart,
  // an instance would seed one line and then serve another.
  auto owned = SeedLinesForInstance(seeds, 3);
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[1].line_no, 4);
  // The failures are entered as 3 and then 1, yet the message names them in ascending line order,
  // which keeps its text stable.
  SeedLinesResult res;
  res.failed[3] = "GET status 500";
  res.failed[1] = "x";
  EXPECT_EQ(ValidateRequiredSeedResult(&res).message(),
            "seed lines failed: 1: x; 3: GET status 500");
}

TEST(Ports, ResolutionAndPathChecks) {
  Selection single;
  single.line_a = Line(1, "USB", "/dev/ttyS9");
  // The blanks around the path are trimmed in the result, and the blank third argument of the call
  // below does not replace the selection's port.
  single.serial_port = " /dev/ttyS9 ";
  auto r = ResolveSerialSettings(single, "slice", "  ", 0, "", 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->port, "/dev/ttyS9");
  EXPECT_EQ(r->baud_source, "slice:line.baudrate");
  // A baud rate of 0 counts as not set. With no other source left the call fails and names the
  // places it looked in; the next call shows that 19200 from the command line wins.
  single.line_a.baudrate = 0;
  EXPECT_EQ(ResolveSerialSettings(single, "slice", "", 0, "", 1).status().message(),
            "missing baudrate for line 1 (sources: -baud, slice line.baudrate, CONTROLLER.lines "
            "baudrate)");
  r = ResolveSerialSettings(single, "slice", "", 19200, "", 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->baud, 19200);
  EXPECT_EQ(r->baud_source, "cli:-baud");
  // The line's baud rate is still 0 here, yet the call succeeds: a TCP port needs no baud rate,
  // and the source text says so.
  single.serial_port = "tcp://10.0.0.1:4001";
  EXPECT_EQ(ResolveSerialSettings(single, "slice", "", 0, "", 1)->baud_source, "tcp:n/a");

  // The copy carries over the baud rate of 0. A pair accepts that when nothing is configured, but
  // a baud text that is given, such as "0", is still checked and refused.
  Selection pair = single;
  pair.serial_port = "/dev/ttyS9";
  pair.paired = true;
  EXPECT_TRUE(
      ResolveSerialSettings(pair, "slice", "", 0, "", 1).ok());  // opens no port: no baud needed
  EXPECT_EQ(ResolveSerialSettings(pair, "slice", "", 0, "0", 1).status().message(),
            "invalid SVC_OSDP.baud=\"0\" for pair line 1");

  for (const char* bad :
       {"/etc/passwd", "/dev/../etc/passwd", "/dev/tty", "COM1", "TCP://h:1", "/dev/null"}) {
    EXPECT_FALSE(OpenLinePort(bad, 9600, 40, "USB", "").ok()) << bad;
  }
  // A TCP address without a port number is refused at once, while a well-formed serial path whose
  // device does not exist is accepted in the next line.
  EXPECT_FALSE(OpenLinePort("tcp://nohost", 0, 40, "TCP", "").ok());
  EXPECT_TRUE(OpenLinePort("/dev/ttyDoesNotExist9", 9600, 40, "USB", "").ok());  // reopened later
  // This path starts with an acceptable device name and leaves /dev afterwards, so a test of the
  // prefix alone would let it through.
  EXPECT_FALSE(OpenLinePort("/dev/ttyS0/../../etc/shadow", 9600, 40, "USB", "").ok());
}

TEST(Commands, UnitsAndCapabilities) {
  // OSDP timers count in units of 100 ms and the conversion rounds up, so a short pulse does not
  // become 0: 1 ms gives 1 unit, 101 ms gives 2, and 3000 ms gives 30. Zero and negative times
  // give 0.
  struct {
    int64_t ms, units;
  } units[] = {{0, 0}, {-5, 0}, {1, 1}, {100, 1}, {101, 2}, {3000, 30}};
  for (auto u : units) EXPECT_EQ(OsdpUnits(u.ms), u.units) << u.ms;
  auto caps = [](const char* key, json::Json level) {
    return json::Json::object({{key, json::Json::object({{"complianceLevel", level}})}});
  };
  // The first value of the pair says whether timed commands are supported, the second whether the
  // device reported a level. Level 3 gives true/true, level 2 gives false/true, and an empty
  // report gives false/false, so a caller can tell "no" from "not known".
  EXPECT_EQ(OutputTimedSupportedFromCaps(caps("OutputControl", 3)), std::make_pair(true, true));
  EXPECT_EQ(OutputTimedSupportedFromCaps(caps("OutputControl", 2)), std::make_pair(false, true));
  EXPECT_EQ(OutputTimedSupportedFromCaps(caps("OutputControl", 5.0)), std::make_pair(false, true));
  EXPECT_EQ(OutputTimedSupportedFromCaps(json::Json::object()), std::make_pair(false, false));
  EXPECT_EQ(BuzzerTimedSupportedFromCaps(caps("AudibleControl", 1)), std::make_pair(false, true));
  EXPECT_EQ(LEDTimedSupportedFromCaps(caps("LEDControl", 2)), std::make_pair(true, true));
}

TEST(Secure, KeyTextIsExactAndSignatureIgnoresEnable) {
  EXPECT_TRUE(NormalizeSCBKHex("00112233445566778899aabbccddeeff").ok());
  EXPECT_EQ(*NormalizeSCBKHex("00112233445566778899aabbccddeeff"),
            "00112233445566778899AABBCCDDEEFF");
  // Refused in turn: a text that is too short, one with separators, one of 40 digits, and one of
  // the right length with a letter outside the hex range. A key is neither padded, cut nor cleaned
  // up; only its case is changed.
  for (const char* bad :
       {"1", "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF",
        "00112233445566778899AABBCCDDEEFF00112233", "g0112233445566778899AABBCCDDEEFF"}) {
    EXPECT_FALSE(NormalizeSCBKHex(bad).ok()) << bad;
  }
  // The key stands beside the secureChannel block, under encryptionKey, and is still read as the
  // confirmed key.
  json::Json props = {{"secureChannel", {{"mode", "enforcedScbk"}}},
                      {"encryptionKey", "00112233445566778899AABBCCDDEEFF"}};
  SecureChannelConfig c = SecureConfigFromProps(props);
  EXPECT_EQ(c.confirmed_scbk, "00112233445566778899AABBCCDDEEFF");
  // The second argument tells whether the device is enabled. With false the start-disabled flag is
  // set; masking with the flag keeps the check independent of other flags.
  EXPECT_EQ(SecureForRuntime(c, false).flags & osdpsvc::osdp::kFlagStartDisabled,
            osdpsvc::osdp::kFlagStartDisabled);
  // 32 hex digits become 16 key bytes.
  EXPECT_EQ(SecureForRuntime(c, true).scbk->size(), 16u);
  // Mode names are compared with their case: "EnforcedScbk" sets mode_error, whereas
  // "enforcedScbk" above is accepted.
  EXPECT_FALSE(
      SecureConfigFromProps({{"secureChannel", {{"mode", "EnforcedScbk"}}}}).mode_error.empty());
  // With a secret reference set, writing the configuration back must drop the plain encryptionKey
  // from the properties, while the mode is carried over unchanged.
  c.secret_ref = "ref1";
  json::Json written = WithSecureConfig(props, c);
  EXPECT_FALSE(written.contains("encryptionKey"));
  EXPECT_EQ(written["secureChannel"]["mode"], "enforcedScbk");
  // The year 1 timestamp means "no time" and is read as a default TimePoint. Taken as a real date
  // it would look like a key activated long ago.
  EXPECT_EQ(
      SecureConfigFromProps({{"secureChannel", {{"lastKeyActivatedAt", "0001-01-01T00:00:00Z"}}}})
          .last_key_activated_at,
      TimePoint{});
}

// Accepts every command and keeps it in order of arrival, so tests can check what the runtime
// state would send to the line. The mutex is needed because timers and background jobs submit from
// other threads while the test reads.
class RecordingCommander : public Commander {
 public:
  Status SubmitCommand(int64_t id, osdpsvc::osdp::CommandPayload p) override {
    MutexLock l(mu_);
    cmds_.push_back({id, std::move(p)});
    return Status::Ok();
  }
  BoundedQueue<osdpsvc::osdp::OSDPEvent>& Events() override { return q; }
  // Returns a copy, so callers can walk the list without the lock while more commands arrive.
  std::vector<std::pair<int64_t, osdpsvc::osdp::CommandPayload>> Cmds() {
    MutexLock l(mu_);
    return cmds_;
  }
  std::vector<osdpsvc::osdp::OutputCommand> Outputs() {
    std::vector<osdpsvc::osdp::OutputCommand> out;
    // The copy returned by Cmds lives until the loop ends, which keeps the pointer from get_if
    // valid. Cmds takes the lock itself, so this method must not hold it.
    for (const auto& [id, p] : Cmds())
      if (auto* o = std::get_if<osdpsvc::osdp::OutputCommand>(&p)) out.push_back(*o);
    return out;
  }
  // The tests shown here put nothing in this queue; they hand events straight to
  // EventProcessor::Handle.
  BoundedQueue<osdpsvc::osdp::OSDPEvent> q{10};

 private:
  Mutex mu_;
  std::vector<std::pair<int64_t, osdpsvc::osdp::CommandPayload>> cmds_ GUARDED_BY(mu_);
};

// The two null arguments are the publish function and the back end: such a state publishes nothing
// and has no secret store. Tests that need either build the state differently.
std::unique_ptr<RuntimeState> State(Selection sel, std::shared_ptr<Commander> c) {
  return std::make_unique<RuntimeState>(RuntimeState::Identity{"S", sel.line_a.line_no, "i-3", ""},
                                        sel, nullptr, c, nullptr);
}

// A back end whose secret store keeps the keys the service makes, and that takes every props
// write.
class KeepingBackAPI : public BackAPI {
 public:
  // The base class wants an address and a token; the overrides below answer from memory and do not
  // use them.
  KeepingBackAPI() : BackAPI("http://127.0.0.1:1", "t") {}
  // The key is stored before a failure can be returned, so a lost answer leaves a secret that
  // FindSCBKSecret can find later.
  Result<std::string> CreateSCBKSecret(int64_t device_id, const std::string& key_hex,
                                       const std::string& mark) const override {
    MutexLock l(mu_);
    // Nothing is removed from the map, so its size plus one gives a fresh reference: sec_1, then
    // sec_2. A needless second call therefore shows up as a second entry.
    std::string ref = "sec_" + std::to_string(keys_.size() + 1);
    keys_[ref] = key_hex;
    marks_[ref] = std::to_string(device_id) + "/" + mark;
    // The secret is made; its answer may not reach the service.
    if (lose_answers_ > 0) {
      // Counts down, so LoseAnswers(1) fails the next creation only and the one after it answers
      // normally.
      --lose_answers_;
      return UnavailableError("timeout waiting for the answer");
    }
    return ref;
  }
  // Looks the secret up by device and mark together, so the same mark on another device does not
  // match. An empty string, not an error, means that none was found.
  Result<std::string> FindSCBKSecret(int64_t device_id, const std::string& mark) const override {
    MutexLock l(mu_);
    for (const auto& [ref, m] : marks_) {
      if (m == std::to_string(device_id) + "/" + mark) return ref;
    }
    return std::string();
  }
  void LoseAnswers(int n) {
    MutexLock l(mu_);
    lose_answers_ = n;
  }
  std::map<std::string, std::string> Keys() const {
    MutexLock l(mu_);
    return keys_;
  }
  Result<std::string> ResolveSecretString(const std::string& ref,
                                          const std::string&) const override {
    MutexLock l(mu_);
    auto it = keys_.find(ref);
    if (it == keys_.end()) return NotFoundError("no secret " + ref);
    return it->second;
  }
  Status PersistDeviceProps(int64_t, const json::Json&) const override { return Status::Ok(); }

 private:
  // The interface methods are const, hence the mutable members; one mutex covers the keys, their
  // marks and the failure counter.
  mutable Mutex mu_;
  mutable std::map<std::string, std::string> keys_ GUARDED_BY(mu_);
  mutable std::map<std::string, std::string> marks_ GUARDED_BY(mu_);
  mutable int lose_answers_ GUARDED_BY(mu_) = 0;
};

// The default argument is evaluated at each call, so tests that pass no back end do not share a
// secret store.
std::unique_ptr<RuntimeState> StateWithBack(
    Selection sel, std::shared_ptr<Commander> c,
    std::shared_ptr<KeepingBackAPI> back = std::make_shared<KeepingBackAPI>()) {
  return std::make_unique<RuntimeState>(RuntimeState::Identity{"S", sel.line_a.line_no, "i-3", ""},
                                        sel, nullptr, c, std::move(back));
}

TEST(RuntimeState, WireAddressesOfAPair) {
  Selection sel;
  sel.line_a = Line(3, "GATEWAY", "P");
  sel.line_b = Line(4, "GATEWAY", "P");
  sel.paired = true;
  auto rt = State(sel, std::make_shared<RecordingCommander>());
  // Line B's addresses have 128 added on the wire (5 + 128 = 133). For Line A the same bit is
  // taken off, so 133 gives 5.
  EXPECT_EQ(rt->ToWireAddr(4, 5), 133);
  EXPECT_EQ(rt->ToWireAddr(3, 133), 5);
  // In reserved mode addresses are unique across both lines, so no shift is needed and 5 stays 5.
  // ApplySelection has to switch the rule on the running state.
  sel.reserved = true;
  rt->ApplySelection(sel);
  EXPECT_EQ(rt->ToWireAddr(4, 5), 5);
}

TEST(RuntimeState, LineOperationsScopesShieldsAndRelease) {
  Selection sel;
  sel.line_a = Line(3, "GATEWAY", "P");
  sel.line_b = Line(4, "GATEWAY", "P");
  sel.paired = true;
  auto rt = State(sel, std::make_shared<RecordingCommander>());
  // Short enough to wait for, yet long enough for the checks made right after the release to fall
  // inside the window.
  rt->SetResumeWindow(200ms);
  auto op = rt->BeginLineOperation(4, "discover");
  ASSERT_TRUE(op.started);
  auto busy = rt->BeginLineOperation(3, "reload");
  EXPECT_FALSE(busy.started);
  EXPECT_EQ(busy.busy_kind, "discover");
  EXPECT_EQ(busy.busy_line, 4);
  EXPECT_TRUE(rt->ConsumerStatusShieldActive());
  EXPECT_TRUE(rt->TransportStatusShieldActive());
  EXPECT_EQ(rt->CancelLineOperation(3, "fix_baud"), std::make_pair(false, std::string("discover")));
  EXPECT_TRUE(rt->CancelLineOperation(3, "").first);
  EXPECT_TRUE(op.token.cancelled());
  op.release();
  // The second release must have no effect, because a job may release early and again on its way
  // out.
  op.release();
  EXPECT_EQ(rt->CurrentPhaseStatus().transition_kind, "resume_runtime");
  // The consumer shield outlasts the operation and falls only when the resume window ends and the
  // phase is back to normal.
  EXPECT_TRUE(rt->ConsumerStatusShieldActive());
  EXPECT_TRUE(testing::WaitUntil([&] { return rt->CurrentPhaseStatus().phase == "normal"; }, 5s));
  EXPECT_FALSE(rt->ConsumerStatusShieldActive());
  auto fix = rt->BeginLineOperation(3, "change_address");
  ASSERT_TRUE(fix.started);
  // The transport shield depends on the kind: discover raises it, a change of address does not.
  EXPECT_FALSE(rt->TransportStatusShieldActive());
  fix.release();
}

// A reply reaches the waiters of its device only, each waiter's queue keeps what it holds and
// drops the rest, and a waiter that left gets nothing more.
TEST(RuntimeState, ReplyWaitersByDeviceUntilTheyLeave) {
  // Waiters are kept by device id alone, so an empty selection is enough and devices 5 and 6 need
  // not be configured.
  auto rt = State(Selection{}, std::make_shared<RecordingCommander>());
  auto ack = rt->SubscribeMfgAckWait(5);
  auto other = rt->SubscribeMfgAckWait(6);
  auto nak = rt->SubscribeMfgNakWait(5);
  for (int arg : {1, 2, 3}) rt->NotifyMfgAckWaiters(5, arg);
  EXPECT_EQ(ack->TryPop(), 1);
  EXPECT_EQ(ack->TryPop(), 2);
  EXPECT_EQ(ack->TryPop(), std::nullopt);  // two fit, the third was dropped
  EXPECT_EQ(other->TryPop(), std::nullopt);
  EXPECT_EQ(nak->TryPop(), std::nullopt);
  // This queue holds one entry, so the first news stays and "offline" is dropped; a waiter learns
  // of the first change, not the latest.
  auto comm = rt->SubscribeCommWait(5);
  rt->NotifyCommWaiters(5, "online");
  rt->NotifyCommWaiters(5, "offline");
  EXPECT_EQ(comm->TryPop(), "online");
  EXPECT_EQ(comm->TryPop(), std::nullopt);
  // Leaving takes the device id and the queue itself. The test still holds both queues, so it can
  // show that later notifications no longer reach them, while the waiter of device 6 goes on
  // receiving.
  rt->UnsubscribeMfgAckWait(5, ack);
  rt->UnsubscribeCommWait(5, comm);
  rt->NotifyMfgAckWaiters(5, 4);
  rt->NotifyCommWaiters(5, "online");
  EXPECT_EQ(ack->TryPop(), std::nullopt);
  EXPECT_EQ(comm->TryPop(), std::nullopt);
  rt->NotifyMfgAckWaiters(6, 7);
  EXPECT_EQ(other->TryPop(), 7);
}

// The identity and capabilities a device reports of itself are in the selection at once, for
// the configured devices as for all: a bus scan takes the serial numbers of the configured
// readers from there.
TEST(RuntimeState, AReportedIdentityIsInTheSelectionAtOnce) {
  Selection sel;
  sel.line_a = Line(1, "USB", "/dev/ttyS0");
  sel.devices = {Dev(9, 1, 1), Dev(10, 1, 2)};
  // The configured list is a separate copy of the devices. An update that touched only one of the
  // two lists would be caught by the loop below.
  sel.configured = sel.devices;
  auto rt = State(sel, std::make_shared<RecordingCommander>());
  DevicePassport p;
  p.vendor_code = 0xA14C0D;
  p.serial_number = 4097;
  rt->UpdatePassport(9, p);
  rt->UpdateCapabilities(9, Json::object({{"contactsCount", 4}}));
  // Read without any wait: both updates must have taken effect by the time they return.
  Selection now = rt->CurrentSelection();
  for (const auto* list : {&now.devices, &now.configured}) {
    ASSERT_EQ(list->size(), 2u);
    const DeviceDTO& d = (*list)[0];
    ASSERT_TRUE(d.passport.has_value());
    EXPECT_EQ(d.passport->serial_number, 4097);
    EXPECT_EQ(d.passport->vendor_code, 0xA14C0D);
    EXPECT_EQ(d.capabilities, Json::object({{"contactsCount", 4}}));
    // Device 10 must stay without a passport, which shows that the update went by device id and
    // not to the whole list.
    EXPECT_FALSE((*list)[1].passport.has_value());
  }
}

// Device 9 at address 1 of line 1.
std::unique_ptr<RuntimeState> OneDeviceState(std::shared_ptr<Commander> c) {
  Selection sel;
  sel.line_a = Line(1, "USB", "/dev/ttyS0");
  sel.devices = {Dev(9, 1, 1)};
  return State(sel, std::move(c));
}

TEST(RuntimeState, RepeatedSimulatedOutputRestoresTheFirstState) {
  auto cmd = std::make_shared<RecordingCommander>();
  auto rt = OneDeviceState(cmd);
  // The position in the list is the output number, so the third value is output 2.
  rt->PublishOutputStatus(Dev(9, 1, 1), {false, false, false});  // output 2 is off
  rt->SimulateTimedOutput(9, 2, true, 300ms);
  // This report is the trap: a second simulation that read the present state again would take "on"
  // as the state to restore and leave the output on for good.
  rt->PublishOutputStatus(Dev(9, 1, 1), {false, false, true});  // the device reports it on
  rt->SimulateTimedOutput(9, 2, true, 100ms);
  // The three commands are the two starts and one end. The second simulation ends after 100 ms and
  // replaces the first one's end.
  ASSERT_TRUE(testing::WaitUntil([&] { return cmd->Outputs().size() >= 3; }, 5s));
  // Kept as a sleep: the check is that nothing happens. The first simulation's end (due 300 ms
  // after its start) must not come; there is no event to wait for.
  std::this_thread::sleep_for(400ms);
  auto outs = cmd->Outputs();
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[2].output_no, 2);
  EXPECT_EQ(outs[2].control_code, 1);  // off, as before the first simulation
}

// A repeated timed output whose start cannot be queued leaves the running one alone: the relay it
// switched on is still switched off at its time.
TEST(RuntimeState, RepeatedSimulatedOutputWhoseStartFailsStillEndsOff) {
  class RefusesSecondOutput : public RecordingCommander {
   public:
    Status SubmitCommand(int64_t id, osdpsvc::osdp::CommandPayload p) override {
      // Only the second output command is refused; the switch-off that comes third passes. A
      // refused command is not recorded, so the list should hold just "on" and "off". The counter
      // is atomic because the end is submitted from the timer's thread.
      if (std::holds_alternative<osdpsvc::osdp::OutputCommand>(p) && ++outputs == 2) {
        return ResourceExhaustedError("command queue full");
      }
      return RecordingCommander::SubmitCommand(id, std::move(p));
    }
    std::atomic<int> outputs{0};
  };
  auto cmd = std::make_shared<RefusesSecondOutput>();
  auto rt = OneDeviceState(cmd);
  rt->PublishOutputStatus(Dev(9, 1, 1), {false, false, false});
  rt->SimulateTimedOutput(9, 2, true, 200ms);  // on now
  rt->SimulateTimedOutput(9, 2, true, 200ms);  // its start is refused
  testing::WaitUntil([&] { return cmd->Outputs().size() >= 2; }, 5s);
  auto outs = cmd->Outputs();
  ASSERT_EQ(outs.size(), 2u) << "the relay was left on";
  // Code 2 switches an output on permanently and code 1 switches it off permanently. The
  // simulation sends these two and does the timing itself.
  EXPECT_EQ(outs[0].control_code, 2);
  EXPECT_EQ(outs[1].output_no, 2);
  EXPECT_EQ(outs[1].control_code, 1);
}

// Long timed outputs, simulated or timed by the device, wait on one timer thread, not on a thread
// each.
TEST(RuntimeState, TimedOutputsShareOneTimerThread) {
  // Reads the thread count of this process from Linux's /proc. The prefix "Threads:" has 8
  // characters, and stoi skips the blanks that follow it.
  auto threads = [] {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
  };
  auto cmd = std::make_shared<RecordingCommander>();
  auto rt = OneDeviceState(cmd);
  // Taken after the state is built, so threads it started by then are already counted.
  const int before = threads();
  // Starts 30 simulated outputs (0 to 29) and 30 timed by the device (40 to 69), so the two groups
  // do not meet. 60000 units of 100 ms are 100 minutes, the same length as the simulated ones, so
  // none ends during the count.
  for (int i = 0; i < 30; ++i) {
    rt->SimulateTimedOutput(9, i, true, std::chrono::minutes(100));
    ASSERT_TRUE(rt->SubmitOutput(9, osdpsvc::osdp::OutputCommand{40 + i, 5, 60000}).ok());
  }
  EXPECT_LE(threads(), before + 1);
}

// An OUT's acknowledgement settles the state it sets, so no status query follows it; a timed one
// is asked for once the device's timer ran out, and one that was not acknowledged at once.
TEST(RuntimeState, OutputStatesAreSettledByTheirAcknowledgement) {
  auto cmd = std::make_shared<RecordingCommander>();
  auto rt = OneDeviceState(cmd);
  const DeviceDTO d = Dev(9, 1, 1);
  // Output 3 starts on, so the acknowledged "off" in the table below has a change to show.
  rt->PublishOutputStatus(d, {false, false, false, true});
  // Turns the recorded commands into short words for comparison, and checks on the way that each
  // of them went to device 9.
  auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& [id, p] : cmd->Cmds()) {
      EXPECT_EQ(id, 9);
      if (auto* o = std::get_if<osdpsvc::osdp::OutputCommand>(&p))
        out.push_back("out" + std::to_string(o->output_no));
      if (auto* q = std::get_if<osdpsvc::osdp::StatusCommand>(&p))
        out.push_back(q->report_type == osdpsvc::osdp::kStatusReportOutput ? "ostat" : "other");
    }
    return out;
  };
  ASSERT_TRUE(rt->SubmitOutput(9, osdpsvc::osdp::OutputCommand{0, 2, 0}).ok());
  ASSERT_TRUE(rt->SubmitOutput(9, osdpsvc::osdp::OutputCommand{1, 5, 1}).ok());  // on for 100 ms
  EXPECT_EQ(kinds(), (std::vector<std::string>{"out0", "out1"}));

  struct Case {
    int output, code, outcome;
    // The rows build on one another: the NAK row expects output 0 to be on because the first row
    // switched it on, and the last row expects output 2 to be off because the third row did so.
    std::optional<bool> want;  // the output's state afterwards
    bool query;                // an output status query follows
  };
  const Case cases[] = {
      {0, 2, 1, true, false},     // permanent on, ACK
      {1, 5, 1, true, false},     // timed on, ACK: on until the timer ends
      {2, 6, 1, false, false},    // timed off, ACK
      {3, 1, 1, false, false},    // permanent off, ACK
      {0, 1, -1, true, true},     // NAK: unchanged until the device reports
      {2, 2, -256, false, true},  // lost when the device went offline
  };
  for (const auto& c : cases) {
    const size_t before = cmd->Cmds().size();
    // The argument packs the output number in the low byte and the control code above it: output 1
    // with code 5 is 1 | 5 << 8 = 1281. The outcome is 1 for an ACK and negative otherwise.
    rt->NoteOutputOutcome(d, c.outcome, c.output | c.code << 8);
    EXPECT_EQ(rt->GetOutputState(9, c.output), c.want) << c.output << "/" << c.code;
    EXPECT_EQ(cmd->Cmds().size() - before, c.query ? 1u : 0u) << c.output << "/" << c.code;
  }
  // Output 1 was submitted with a time of one unit, so exactly one more query is due when its 100
  // ms have passed.
  const size_t before = cmd->Cmds().size();
  testing::WaitUntil([&] { return cmd->Cmds().size() > before; }, 5s);
  auto all = kinds();
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back(), "ostat");  // the timed output's end
}

// After the terminal "shutdown" line state nothing publishes another line state: neither the
// heartbeat's computed states, nor the event processor's, nor the republication that follows a
// line operation.
TEST(RuntimeState, NoLineStateFollowsTheTerminalOne) {
  // Declared before the state, so it is destroyed after it: a publication from a background thread
  // still finds the list while the state is shutting down. The publish function holds it by
  // reference.
  struct Sent {
    Mutex mu;
    std::vector<std::pair<std::string, std::string>> messages GUARDED_BY(mu);
  } sent;
  PublishFn publish = [&](const std::string& topic, const std::string& payload, bool) {
    MutexLock l(sent.mu);
    sent.messages.emplace_back(topic, payload);
    return Status::Ok();
  };
  Selection sel;
  sel.line_a = Line(1, "USB", "/dev/ttyS0");
  sel.devices = {Dev(9, 1, 1)};
  RuntimeState rt(RuntimeState::Identity{"S", 1, "i-1", ""}, sel, publish,
                  std::make_shared<RecordingCommander>(), nullptr);
  rt.SetResumeWindow(200ms);
  const std::string line_topic = "FEMO/state/S/line/effective/1";
  auto line_states = [&] {
    std::vector<std::string> out;
    MutexLock l(sent.mu);
    for (const auto& [t, p] : sent.messages)
      if (t == line_topic) out.push_back(p);
    return out;
  };
  rt.PublishAllLineStates();
  // Shows that line states do go out before the shutdown; without this the silence afterwards
  // would prove nothing.
  ASSERT_EQ(line_states().size(), 1u);
  auto op = rt.BeginLineOperation(1, "reload");
  ASSERT_TRUE(op.started);
  // The release opens the 200 ms resume window, and the republication follows at its end. The
  // shutdown state is published in between, so the late republication has to notice it.
  op.release();  // its republication comes after the shutdown
  rt.PublishShutdownLineStates();
  EXPECT_TRUE(rt.ShuttingDown());
  // Each way of publishing a line state is tried after the shutdown: all lines, a computed state,
  // an explicit state, and an event passed through the processor.
  rt.PublishAllLineStates();
  rt.PublishComputedLineState(1, "normal");
  rt.PublishLineState(1, "normal", "online", 0, std::nullopt);
  EventProcessor ev(rt);
  ev.Handle(osdpsvc::osdp::OSDPEvent{9, osdpsvc::osdp::kEventLinkStats,
                                     osdpsvc::osdp::LinkStatsEvent{10, 5, 0, 0}});
  // The republication publishes the device states after the line states: wait for those.
  auto dev_states = [&] {
    MutexLock l(sent.mu);
    return std::count_if(sent.messages.begin(), sent.messages.end(), [](const auto& s) {
      return s.first.find("/dev/9") != std::string::npos && s.first.starts_with("FEMO/state/");
    });
  };
  testing::WaitUntil([&] { return dev_states() >= 2; }, 5s);
  // Without this check the test could pass only because the republication had not happened yet.
  ASSERT_GE(dev_states(), 2) << "the republication did not run";
  auto states = line_states();
  // One state from before the shutdown and the shutdown state itself; the last one must carry the
  // reason "shutdown", which is what a late subscriber would read.
  ASSERT_EQ(states.size(), 2u);
  auto last = json::Parse(states.back());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)["payload"]["service"]["reason"], "shutdown");
}

// A job's last word goes out after its line operation is released, so a command sent on its
// receipt finds the line free. Each row ends its job while it holds the line.
TEST(LineMaintenance, AJobsLastWordFindsItsLineFree) {
  struct Case {
    const char* what;
    std::function<void(LineMaintenance&)> start;
    const char* last_word;
  };
  const Case cases[] = {
      {"a scan on a controller without raw access",
       [](LineMaintenance& m) {
         m.HandleDiscoverCommand("cmd", "discover",
                                 json::Json::object({{"lineNo", 1}, {"mode", "free_scan"}}));
       },
       "discover_failed"},
      {"a baud repair on a line that cannot change its speed",
       [](LineMaintenance& m) {
         m.HandleFixBaudCommand(
             json::Json::object({{"lineNo", 1}, {"probeBaudrates", json::Json::array({19200})}}));
       },
       "fix_baud_unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct Seen {
      Mutex mu;
      // Each instance event, and whether a line operation could start when it arrived.
      std::vector<std::pair<std::string, bool>> events GUARDED_BY(mu);
    } seen;
    // The publish function has to exist before the state that takes it, so it reaches the state
    // through this pointer, which is set before any job starts.
    RuntimeState* rt_seen = nullptr;
    PublishFn publish = [&](const std::string&, const std::string& payload, bool) {
      auto m = json::Parse(payload);
      if (!m.ok() || !(*m)["payload"].contains("eventType")) return Status::Ok();
      const std::string type = (*m)["payload"]["eventType"].get<std::string>();
      // Keeps only the events of the two jobs. This also prevents a loop: the probe below starts
      // and releases an operation of its own, and whatever that publishes comes back through this
      // function.
      if (type.rfind("discover", 0) != 0 && type.rfind("fix_baud", 0) != 0) return Status::Ok();
      // The probe itself is the measurement: a new operation can start only if the job has let go
      // of the line. It is released at once, so it does not block the job or later events.
      auto op = rt_seen->BeginLineOperation(1, "reload");
      if (op.started) op.release();
      MutexLock l(seen.mu);
      seen.events.emplace_back(type, op.started);
      return Status::Ok();
    };
    Selection sel;
    sel.line_a = Line(1, "USB", "/dev/ttyS0");
    sel.devices = {Dev(9, 1, 1)};
    RuntimeState rt(RuntimeState::Identity{"S", 1, "i-1", ""}, sel, publish,
                    std::make_shared<RecordingCommander>(), nullptr);
    rt_seen = &rt;
    // Empty until the awaited event arrives; after that it tells whether the line was free at that
    // moment. The wait below and the final checks both rely on this difference.
    auto last_word = [&]() -> std::optional<bool> {
      MutexLock l(seen.mu);
      for (const auto& [type, line_free] : seen.events)
        if (type == c.last_word) return line_free;
      return std::nullopt;
    };
    {
      // The inner block destroys the maintenance object before the results are checked and before
      // the state it refers to goes away.
      LineMaintenance maintenance(rt);
      c.start(maintenance);
      testing::WaitUntil([&] { return last_word().has_value(); }, 10s);
    }
    ASSERT_TRUE(last_word().has_value()) << c.last_word << " never came";
    EXPECT_TRUE(*last_word()) << c.last_word << " went out while the job held the line";
  }
}

// The device comes online and its secure session up on its own key (not the default key).
void BringOnlineWithASecureSession(EventProcessor& ev, int64_t id) {
  ev.Handle(osdpsvc::osdp::OSDPEvent{
      id, osdpsvc::osdp::kEventNotification,
      osdpsvc::osdp::NotificationEvent{osdpsvc::osdp::kNotificationPDStatus, 1, 0}});
  // The last number names the key the session runs on: 0 here for the device's own key, while the
  // pending-key test passes 2.
  ev.Handle(osdpsvc::osdp::OSDPEvent{
      id, osdpsvc::osdp::kEventNotification,
      osdpsvc::osdp::NotificationEvent{osdpsvc::osdp::kNotificationSecureStatus, 1, 0}});
}

// A KEYSET that never reached the device, or that the device refused, ends the keyset as failed
// at once, and the device's state says so (not "pending" until the result window runs out).
TEST(Secure, AKeysetThatWasNotSentOrRefusedShowsFailed) {
  struct Case {
    std::string name;
    int outcome;
    std::string error;  // start of lastKeysetError; empty: still in flight
  };
  // A NAK arrives as the negated reason, so -5 is reported as NAK 5. With a lost answer nobody
  // knows whether the device took the key, so the keyset must stay pending instead of being called
  // failed.
  const std::vector<Case> cases = {
      {"not queued", osdpsvc::osdp::kCommandOutcomeNotQueued, "keyset not sent"},
      {"NAK", -5, "keyset refused by the device (NAK 5)"},
      {"answer lost", -257, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = std::make_shared<RecordingCommander>();
    Selection sel;
    sel.line_a = Line(1, "USB", "/dev/ttyS0");
    sel.devices = {Dev(9, 1, 1)};
    sel.devices[0].props = {{"secureChannel",
                             {{"mode", "enforcedScbk"},
                              {"confirmedScbk", "00112233445566778899AABBCCDDEEFF"},
                              {"pendingScbk", "FFEEDDCCBBAA99887766554433221100"}}}};
    // The pending key is given as text and is put in the secret store before it is used, so this
    // state needs a back end.
    auto rt = StateWithBack(sel, cmd);
    EventProcessor ev(*rt);
    BringOnlineWithASecureSession(ev, 9);
    rt->RunSecureMaintenance();
    // Makes sure that the keyset was in flight; only then does the outcome below have something to
    // end.
    ASSERT_EQ(rt->SecureStatusSnapshot(*rt->SnapshotDevice(9))["secureStatus"],
              "secure_restart_pending");
    // The result of a keyset reaches the service as a command-status notification carrying the
    // library's command number and the outcome.
    ev.Handle(osdpsvc::osdp::OSDPEvent{
        9, osdpsvc::osdp::kEventNotification,
        osdpsvc::osdp::NotificationEvent{osdpsvc::osdp::kNotificationCommandStatus,
                                         osdpsvc::osdp::kLibraryCommandKeyset, c.outcome}});
    json::Json st = rt->SecureStatusSnapshot(*rt->SnapshotDevice(9));
    if (c.error.empty()) {
      EXPECT_EQ(st["secureStatus"], "secure_restart_pending");
      continue;
    }
    EXPECT_EQ(st["secureStatus"], "keyset_failed");
    EXPECT_EQ(st["lastKeysetStatus"], "failed");
    EXPECT_TRUE(st["lastKeysetError"].get<std::string>().starts_with(c.error))
        << st["lastKeysetError"];
  }
}

// A due rotation whose key secret was made but whose answer was lost takes that secret at the
// next pass, with the same key: the store keeps no unused copy. Likewise for a key given as text.
TEST(Secure, AKeySecretWhoseAnswerWasLostIsTakenAtTheNextTry) {
  struct Case {
    std::string name;
    json::Json block;
  };
  // In the first row the rotation time is long past, so the service makes a key itself; in the
  // second the key comes from the configuration. Both have to go through the secret store and meet
  // the same lost answer.
  const std::vector<Case> cases = {
      {"rotation",
       {{"mode", "enforcedAutoScbk"},
        {"confirmedScbk", "00112233445566778899AABBCCDDEEFF"},
        {"lastKeyActivatedAt", "2020-01-01T00:00:00Z"},
        {"nextRotateAt", "2020-01-02T00:00:00Z"}}},
      {"pending key as text",
       {{"mode", "enforcedScbk"},
        {"confirmedScbk", "00112233445566778899AABBCCDDEEFF"},
        {"pendingScbk", "FFEEDDCCBBAA99887766554433221100"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = std::make_shared<RecordingCommander>();
    auto back = std::make_shared<KeepingBackAPI>();
    Selection sel;
    sel.line_a = Line(1, "USB", "/dev/ttyS0");
    sel.devices = {Dev(9, 1, 1)};
    sel.devices[0].props = {{"secureChannel", c.block}};
    auto rt = StateWithBack(sel, cmd, back);
    EventProcessor ev(*rt);
    BringOnlineWithASecureSession(ev, 9);
    back->LoseAnswers(1);
    rt->RunSecureMaintenance();
    ASSERT_EQ(back->Keys().size(), 1u);  // made, but the service did not hear of it
    // The first pass got an error, so it must not record a reference, although the store already
    // holds the secret.
    EXPECT_TRUE(SecureConfigFromProps(rt->SnapshotDevice(9)->props).pending_secret_ref.empty());
    // The second pass has to find the secret by its mark. Creating one again would add sec_2 and
    // make the count 2.
    rt->RunSecureMaintenance();
    auto keys = back->Keys();
    ASSERT_EQ(keys.size(), 1u) << "a second copy of the key was made";
    SecureChannelConfig now = SecureConfigFromProps(rt->SnapshotDevice(9)->props);
    EXPECT_EQ(now.pending_secret_ref, keys.begin()->first);
    EXPECT_EQ(now.last_keyset_status, "pending");
    // The pass that recovered the secret also went on to the keyset, so no third pass is needed.
    EXPECT_EQ(rt->SecureStatusSnapshot(*rt->SnapshotDevice(9))["secureStatus"],
              "secure_restart_pending");
  }
}

// A session that comes up on the pending key (the reader took it, its confirmation was lost)
// confirms that key, even without a keyset in flight in this process run.
TEST(Secure, ASessionOnThePendingKeyConfirmsIt) {
  const std::string old_key = "00112233445566778899AABBCCDDEEFF",
                    new_key = "FFEEDDCCBBAA99887766554433221100";
  Selection sel;
  sel.line_a = Line(1, "USB", "/dev/ttyS0");
  sel.devices = {Dev(9, 1, 1)};
  // The "pending" status comes from the stored properties, as after a restart. No maintenance pass
  // runs in this test, so the process itself has sent no keyset.
  sel.devices[0].props = {{"secureChannel",
                           {{"mode", "enforcedAutoScbk"},
                            {"confirmedScbk", old_key},
                            {"pendingScbk", new_key},
                            {"lastKeysetStatus", "pending"}}}};
  // The runtime configuration carries the pending key as 16 bytes beside the confirmed one, so
  // that a session can be tried on either.
  EXPECT_EQ(
      SecureForRuntime(SecureConfigFromProps(sel.devices[0].props), true).pending_scbk->size(),
      16u);
  auto rt = State(sel, std::make_shared<RecordingCommander>());
  EventProcessor ev(*rt);
  ev.Handle(osdpsvc::osdp::OSDPEvent{
      9, osdpsvc::osdp::kEventNotification,
      osdpsvc::osdp::NotificationEvent{osdpsvc::osdp::kNotificationSecureStatus, 1, 2}});
  SecureChannelConfig now = SecureConfigFromProps(rt->SnapshotDevice(9)->props);
  // The pending key moves into the confirmed place, its old place is cleared and the keyset counts
  // as applied. Were the old key kept, the service would go on with a key the reader has given up.
  EXPECT_EQ(now.confirmed_scbk, new_key);
  EXPECT_TRUE(now.pending_scbk.empty());
  EXPECT_EQ(now.last_keyset_status, "applied");
}

TEST(ConfigSync, ReloadDecisions) {
  Selection a;
  a.line_a = Line(1, "USB", "/dev/ttyS0");
  a.serial_port = "/dev/ttyS0";
  a.devices = {Dev(5, 1, 1), Dev(6, 1, 2)};
  Selection b = a;
  // Enabling or disabling a device does not restart the line; DiffDeviceEnabled lists the ids to
  // switch on and off instead, here only device 6 to switch off.
  b.devices[1].enabled = false;
  EXPECT_FALSE(SelectionNeedsReconfigure(&a, b));
  auto [en, dis] = DiffDeviceEnabled(&a, b);
  EXPECT_TRUE(en.empty());
  EXPECT_EQ(dis, std::vector<int64_t>({6}));
  // A changed baud rate or read timeout is no reason for a restart by this rule, whereas a changed
  // address or secure block is.
  b.line_a.baudrate = 19200;
  b.read_timeout_ms = 80;
  EXPECT_FALSE(SelectionNeedsReconfigure(&a, b));
  b.devices[0].osdp_addr = 7;
  EXPECT_TRUE(SelectionNeedsReconfigure(&a, b));
  // Starts again from the old selection, so the next check depends on one change only.
  b = a;
  b.devices[0].props = {{"secureChannel", {{"mode", "compatScbkd"}}}};
  EXPECT_TRUE(SelectionNeedsReconfigure(&a, b));
  b = a;
  b.devices.pop_back();
  EXPECT_EQ(RemovedDeviceCount(&a, b), 1);
  // With no earlier selection there is nothing to compare with, so the answer is to reconfigure.
  EXPECT_TRUE(SelectionNeedsReconfigure(nullptr, a));
}

TEST(ConfigSync, FailedApplyKeepsTheOldSelectionForTheNextTry) {
  class Refusing : public RecordingCommander {
   public:
    Status SubmitCommand(int64_t id, osdpsvc::osdp::CommandPayload p) override {
      // Refuses only the command that restarts the line and records the rest. The flag is atomic
      // because the sync loop reads it on its own thread while the test clears it.
      if (refuse && std::holds_alternative<osdpsvc::osdp::ReconfigureCommand>(p))
        return ResourceExhaustedError("command queue full");
      return RecordingCommander::SubmitCommand(id, std::move(p));
    }
    std::atomic<bool> refuse{true};
  };
  Selection a;
  a.line_a = Line(1, "USB", "/dev/ttyS0");
  a.serial_port = "/dev/ttyS0";
  a.devices = {Dev(5, 1, 1)};
  auto cmd = std::make_shared<Refusing>();
  auto rt = State(a, cmd);
  OsdpConfigSlice slice;
  slice.lines = {a.line_a};
  slice.devices = {Dev(5, 1, 1), Dev(6, 1, 2)};
  ConfigSync sync(*rt,
                  [&](const std::string&, int64_t) -> Result<OsdpConfigSlice> { return slice; });
  // Triggers that come close together are merged into one reload after this delay; 10 ms keeps the
  // test short.
  sync.SetCoalesce(10ms);
  sync.StartLoop();
  sync.Trigger("poll");
  ASSERT_TRUE(testing::WaitUntil([&] { return sync.metrics().failed.load() == 1; }, 5s));
  // The new selection must not be stored when its command was refused. Otherwise the next reload
  // would see no difference, and device 6 would not get onto the line.
  EXPECT_EQ(rt->SnapshotDevices().size(), 1u);
  cmd->refuse = false;
  // The same slice is fetched again and now goes through, since it still differs from the
  // selection in force.
  sync.Trigger("poll");
  ASSERT_TRUE(testing::WaitUntil([&] { return sync.metrics().applied.load() == 1; }, 5s));
  EXPECT_EQ(rt->SnapshotDevices().size(), 2u);
  sync.Stop();
}

// A key installed while a reload was fetching: the older secure block the back end still had
// must neither replace the one in force nor restart the line.
TEST(ConfigSync, ASliceFetchedBeforeALocalChangeIsFetchedAgain) {
  // Both blocks hold the same key: first still pending, then confirmed. Applying the older one
  // late would undo the confirmation.
  const json::Json pending = {
      {"secureChannel",
       {{"mode", "initKeyset"}, {"pendingScbk", "00112233445566778899AABBCCDDEEFF"}}}};
  const json::Json applied = {
      {"secureChannel",
       {{"mode", "enforcedScbk"}, {"confirmedScbk", "00112233445566778899AABBCCDDEEFF"}}}};
  Selection a;
  a.line_a = Line(1, "USB", "/dev/ttyS0");
  a.serial_port = "/dev/ttyS0";
  a.devices = {Dev(5, 1, 1)};
  a.devices[0].props = pending;
  auto cmd = std::make_shared<RecordingCommander>();
  auto rt = State(a, cmd);
  OsdpConfigSlice slice;
  slice.lines = {a.line_a};
  slice.devices = a.devices;
  std::atomic<int> fetches{0};
  ConfigSync sync(*rt, [&](const std::string&, int64_t) -> Result<OsdpConfigSlice> {
    OsdpConfigSlice now = slice;
    // The first fetch changes the properties locally while it is under way and then returns the
    // copy made before, which is exactly an outdated answer. Later fetches return the new block.
    if (fetches.fetch_add(1) == 0) {
      rt->LocalUpdateDeviceProps(5, applied);  // the key took while the back end answered
    } else {
      now.devices[0].props = applied;  // by now the back end has it too
    }
    return now;
  });
  sync.SetCoalesce(10ms);
  sync.StartLoop();
  sync.Trigger("data_change");
  testing::WaitUntil([&] { return sync.metrics().applied.load() > 0; }, 5s);
  sync.Stop();
  // One fetch would mean that the outdated slice was accepted. The second already agrees with the
  // local state, so a third would be needless.
  EXPECT_EQ(fetches.load(), 2);
  EXPECT_EQ(sync.metrics().applied.load(), 1u);
  EXPECT_EQ(json::Write(rt->SnapshotDevice(5)->props), json::Write(applied));
  // The block in force equals the one fetched last, so nothing calls for a restart and no
  // reconfigure command may appear.
  for (const auto& [id, p] : cmd->Cmds()) {
    EXPECT_FALSE(std::holds_alternative<osdpsvc::osdp::ReconfigureCommand>(p))
        << "the line was restarted";
  }
}

TEST(LogManager, LevelsAndLineParsing) {
  // Level names may be shortened, padded with blanks or written in any of the cases used here, but
  // a number as text is refused. A level out of range is shown as INFO.
  EXPECT_EQ(ParseLevel(" notic "), 5);
  EXPECT_EQ(ParseLevel("Warning"), 4);
  EXPECT_FALSE(ParseLevel("7").has_value());
  EXPECT_EQ(LevelName(9), "INFO");
  // Lines without a level get one from their words: a disconnect counts as a notice (5), a failure
  // as an error (3), and the rest as information (6).
  EXPECT_EQ(InferLevel("mqtt: disconnected from broker"), 5);
  EXPECT_EQ(InferLevel("reload: fetch config failed: x"), 3);
  EXPECT_EQ(InferLevel("nothing to say"), 6);
  struct Lines {
    Mutex mu;
    std::vector<std::string> out GUARDED_BY(mu);
  } written;
  LogManager::Options o;
  // A higher number is less important, so level 6 keeps 6 and below and drops the record of level
  // 7.
  o.config.level = 6;
  o.out = [&](std::string_view s) {
    MutexLock l(written.mu);
    written.out.emplace_back(s);
  };
  auto m = LogManager::New(o);
  ASSERT_TRUE(m.ok());
  (*m)->EmitLine("dir/a.cpp:12: reload: start");
  (*m)->EmitLine("plain words: no source");
  (*m)->Emit(LogRecord{{}, 7, "", "x", "f", 1, "dropped at level 6"});
  (*m)->Emit(LogRecord{{}, 3, "", "x", "f", 1, "kept"});
  // Lines may reach the output after the call that emitted them has returned, so the test waits
  // for the three expected ones before closing the manager.
  testing::WaitUntil(
      [&] {
        MutexLock l(written.mu);
        return written.out.size() >= 3;
      },
      5s);
  (*m)->Close();
  std::vector<std::string> lines;
  {
    MutexLock l(written.mu);
    lines = written.out;
  }
  ASSERT_EQ(lines.size(), 3u);
  // The line "dir/a.cpp:12: reload: start" is taken apart: the directory is dropped, a.cpp:12 is
  // the source, "reload" the component and "start" the message.
  EXPECT_NE(lines[0].find("INFO reload a.cpp:12 start"), std::string::npos) << lines[0];
  // With no source in front, the text stays whole, including its colon, and the component and
  // source get default values.
  EXPECT_NE(lines[1].find("INFO svc_osdp unknown:0 plain words: no source"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("ERROR x f:1 kept"), std::string::npos) << lines[2];
  // Starts from the configuration in force, so the empty path is the only thing wrong with it.
  // File logging without a path must be refused with a message.
  LogConfig bad = (*m)->Config();
  bad.file_enabled = true;
  bad.file_path = "";
  EXPECT_EQ((*m)->SetConfig(bad).message(), "log file path is empty");
}

}  // namespace
}  // namespace acs::osdpsvc::service
