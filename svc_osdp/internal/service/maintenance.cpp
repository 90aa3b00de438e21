// What the maintenance jobs share: their tasks, the decoding of their parameters, the waits for a
// device's replies, the identification of who answers on a line and the publication of a move.
#include "svc_osdp/internal/service/maintenance.h"

#include <algorithm>
#include <string_view>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_osdp/internal/service/maintenance_job.h"

namespace acs::osdpsvc::service {

namespace {

using json::Json;

// A missing or null member gives an empty optional, so callers can tell it from a given 0.
Result<std::optional<int64_t>> OptInt(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::optional<int64_t>();
  if (!it->is_number_integer())
    return InvalidArgumentError(std::string(key) + " must be an integer");
  // Read as signed, a larger value would turn negative: 18446744073709551615 would come out as -1.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return InvalidArgumentError(std::string(key) + " is out of range");
  }
  return std::optional<int64_t>(it->get<int64_t>());
}

}  // namespace

// For log lines: {9600, 115200} gives "[9600 115200]", an empty list "[]".
std::string IntList(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + std::to_string(v[i]);
  return s + "]";
}

// Gives no error: a missing member and one of the wrong type both read as 0, so the caller has to
// check the range, as ChangeAddress does with lineNo.
int64_t LenientInt(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return 0;
  // Clamped to INT64_MAX, since a plain conversion could give a negative number.
  if (it->is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  return it->get<int64_t>();
}

// Frees the line on every way out of a job. A refused operation may carry no release, and calling
// an empty std::function would throw.
HeldLineOp::~HeldLineOp() {
  if (op_.release) op_.release();
}

// The jobs declare this before their HeldLineOp, and locals are destroyed in reverse order, so the
// results go out after the line has been released.
OutcomeOnExit::~OutcomeOnExit() {
  for (const auto& publish : publications_) publish();
}

bool IsLastWord(const std::string& event_type) {
  static constexpr std::string_view kEnds[] = {"_done", "_failed",  "_cancelled",
                                               "_busy", "_blocked", "_unsupported"};
  const std::string_view type(event_type);
  for (std::string_view end : kEnds) {
    // The strict comparison asks for something before the ending: "discover_done" matches, "_done"
    // alone does not.
    if (type.size() > end.size() && type.ends_with(end)) return true;
  }
  return false;
}

const std::vector<int>& DefaultDiscoveryBaudrates() {
  static const std::vector<int> kBauds = {9600, 115200, 19200, 38400, 57600};
  return kBauds;
}

Result<DiscoverParams> DecodeDiscoverParams(const Json& params) {
  if (!params.is_object()) return InvalidArgumentError("params is not an object");
  DiscoverParams p;
  ACS_ASSIGN_OR_RETURN(auto line, OptInt(params, "lineNo"));
  // Here a missing line becomes 0, while the address members below stay empty when not given.
  p.line_no = line.value_or(0);
  if (auto it = params.find("mode"); it != params.end() && !it->is_null()) {
    if (!it->is_string()) return InvalidArgumentError("mode must be a string");
    p.mode = it->get<std::string>();
  }
  ACS_ASSIGN_OR_RETURN(p.addr_start, OptInt(params, "addrStart"));
  ACS_ASSIGN_OR_RETURN(p.addr_end, OptInt(params, "addrEnd"));
  ACS_ASSIGN_OR_RETURN(p.assign_start, OptInt(params, "assignStart"));
  // An empty list leaves probe_baudrates empty, just as a missing one does.
  if (auto it = params.find("probeBaudrates"); it != params.end() && !it->is_null()) {
    if (!it->is_array()) return InvalidArgumentError("probeBaudrates must be a list of integers");
    for (const auto& b : *it) {
      if (!b.is_number_integer() || b.get<int64_t>() > INT32_MAX || b.get<int64_t>() < INT32_MIN) {
        return InvalidArgumentError("probeBaudrates must be a list of integers");
      }
      p.probe_baudrates.push_back(static_cast<int>(b.get<int64_t>()));
    }
  }
  if (auto it = params.find("engageNow"); it != params.end() && !it->is_null()) {
    if (!it->is_boolean()) return InvalidArgumentError("engageNow must be a boolean");
    p.engage_now = it->get<bool>();
  }
  return p;
}

LineMaintenance::LineMaintenance(RuntimeState& rt) : rt_(rt) {}

LineMaintenance::~LineMaintenance() { Stop(); }

// Once Stop has begun, the job is dropped without running.
void LineMaintenance::Spawn(std::function<void(const CancelToken&)> job) {
  MutexLock l(mu_);
  if (stopped_) return;
  // Tasks that have ended are joined here, so the list holds only running ones.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is the last thing a task sets, so this join waits only for the thread's exit,
    // though mu_ is held.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  CancelToken stop = stop_.token();
  tasks_.push_back({std::thread([job = std::move(job), stop, done] {
                      job(stop);
                      done->store(true);
                    }),
                    done});
}

// Setting stopped_ and taking the list under one lock means no task can slip in between. The joins
// run without mu_, and a second call finds an empty list.
void LineMaintenance::Stop() {
  std::vector<Task> tasks;
  {
    MutexLock l(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  // Must come before the joins, which would otherwise wait for the jobs to run their full course.
  stop_.Cancel();
  for (auto& t : tasks) t.thread.join();
}

Status LineMaintenance::WaitForDeviceComm(const CancelToken& cancel, int64_t id,
                                          const std::string& want,
                                          std::chrono::milliseconds timeout) {
  if (rt_.GetDeviceComm(id) == want) return Status();
  auto q = rt_.SubscribeCommWait(id);
  struct Unsub {
    RuntimeState& rt;
    int64_t id;
    std::shared_ptr<BoundedQueue<std::string>> q;
    ~Unsub() { rt.UnsubscribeCommWait(id, q); }
  } unsub{rt_, id, q};
  // Asked again because a change between the first look and the subscription would not be in the
  // queue.
  if (rt_.GetDeviceComm(id) == want) return Status();
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto got = q->PopFor(left, cancel);
    // Checked before the popped value, so a cancelled wait reports the cancellation even if the
    // wanted state has just arrived.
    if (cancel.cancelled()) return CancelledError("context canceled");
    if (got && *got == want) return Status();
  }
  // A last look at the state itself, in case it was reached without the loop seeing it.
  if (rt_.GetDeviceComm(id) == want) return Status();
  return DeadlineExceededError("timeout waiting for comm=" + want);
}

// `addr` is compared as the reply carries it, so ChangeAddress passes the wire address. Replies
// naming another address are passed over until the time is up. Without `match_baud`, a reply for
// address 5 at 19200 satisfies a wait for 5 at 9600.
Status LineMaintenance::WaitForCOMSET(const CancelToken& cancel, int64_t id,
                                      const std::shared_ptr<BoundedQueue<COMSETSignal>>& q,
                                      int addr, int baud, bool match_baud,
                                      std::chrono::milliseconds timeout) {
  struct Unsub {
    RuntimeState& rt;
    int64_t id;
    const std::shared_ptr<BoundedQueue<COMSETSignal>>& q;
    ~Unsub() { rt.UnsubscribeCOMSETWait(id, q); }
  } unsub{rt_, id, q};
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto got = q->PopFor(left, cancel);
    if (cancel.cancelled()) return CancelledError("context canceled");
    // ChangeAddress reads this status code as a command that never went out, so the reader's
    // address is not in doubt.
    if (got && !got->refused.empty()) return FailedPreconditionError(got->refused);
    if (got && got->address == addr && (!match_baud || got->baud_rate == baud)) return Status();
  }
  return DeadlineExceededError(
      match_baud ? Sprintf("timeout waiting for com_set addr=%d baud=%d", addr, baud)
                 : Sprintf("timeout waiting for com_set addr=%d", addr));
}

Result<std::map<int, std::optional<discovery::PDID>>> LineMaintenance::IdentifyOnLine(
    osdpsvc::osdp::Controller* raw, int64_t line_no, const std::vector<int>& addrs,
    const CancelToken& op_token, const CancelToken& stop) {
  const Selection sel = rt_.CurrentSelection();
  // Line A also serves when `line_no` is not line B's.
  const LineDTO& line = sel.line_b && sel.line_b->line_no == line_no ? *sel.line_b : sel.line_a;
  discovery::RunConfig c;
  c.line_no = line_no;
  // A speed that is unset or does not fit an int is replaced by the first discovery speed, 9600.
  c.current_baud = line.baudrate > 0 && line.baudrate <= INT32_MAX
                       ? static_cast<int>(line.baudrate)
                       : DefaultDiscoveryBaudrates().front();
  c.response_timeout =
      std::chrono::milliseconds(sel.read_timeout_ms >= 1 ? sel.read_timeout_ms : 200);
  RuntimeState* rt = &rt_;
  c.to_wire_addr = [rt, line_no](int a) { return static_cast<int>(rt->ToWireAddr(line_no, a)); };
  // Either one ends the session: the line operation being cancelled or the service stopping.
  c.is_cancelled = [op_token, stop] { return op_token.cancelled() || stop.cancelled(); };
  discovery::ControllerSessionProvider provider(raw);
  discovery::Service svc(&provider, c);
  return svc.Identify(addrs);
}

void LineMaintenance::PublishMoved(const RuntimeState::Patched& patched) {
  rt_.PublishDevEvent(patched.after, 0, "device", "address_changed",
                      Json::object({{"oldAddress", patched.before.osdp_addr},
                                    {"newAddress", patched.after.osdp_addr}}));
  rt_.PublishDevStateFull(patched.after);
  // A line with no mode has no state published.
  if (std::string m = rt_.GetLineMode(patched.before.line_no); !m.empty()) {
    rt_.PublishComputedLineState(patched.before.line_no, m);
  }
  // After a move within one line, that line's state has already gone out above; a move between
  // lines changes both.
  if (patched.after.line_no != patched.before.line_no) {
    if (std::string m = rt_.GetLineMode(patched.after.line_no); !m.empty()) {
      rt_.PublishComputedLineState(patched.after.line_no, m);
    }
  }
}

}  // namespace acs::osdpsvc::service
