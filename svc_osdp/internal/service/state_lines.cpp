// The line operations that hold the line (discovery, baud repair, reload) and the waiters of
// their results and of each device's events.
#include "svc_osdp/internal/service/state.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::osdpsvc {

namespace {

bool IsKind(const std::string& kind, std::initializer_list<const char*> kinds) {
  std::string k = text::TrimSpace(kind);
  for (const char* c : kinds) {
    if (k == c) return true;
  }
  return false;
}
bool ConsumerShieldKind(const std::string& k) { return IsKind(k, {"discover"}); }
bool TransportShieldKind(const std::string& k) {
  return IsKind(k, {"discover", "fix_baud", "reload"});
}

template <typename Q>
void RemoveWaiter(std::map<int64_t, std::vector<std::shared_ptr<Q>>>& table, int64_t id,
                  const std::shared_ptr<Q>& q) {
  auto it = table.find(id);
  if (it == table.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), q), v.end());
  if (v.empty()) table.erase(it);
}

// The waiters of `id`, copied with the table's lock held, so that they are notified without it.
template <typename Q>
std::vector<std::shared_ptr<Q>> WaitersOf(
    const std::map<int64_t, std::vector<std::shared_ptr<Q>>>& table, int64_t id) {
  auto it = table.find(id);
  return it == table.end() ? std::vector<std::shared_ptr<Q>>{} : it->second;
}

template <typename Q, typename V>
void Notify(const std::vector<std::shared_ptr<Q>>& waiters, const V& value) {
  for (auto& q : waiters) q->TryPush(value);
}

}  // namespace

// ---- Line operations ----

std::vector<int64_t> RuntimeState::ScopeLocked(int64_t line) const {
  int64_t b = LineB();
  if (line >= 1 && b >= 1 && (line == id_.line_a || line == b)) return {id_.line_a, b};
  return {line};
}

std::shared_ptr<RuntimeState::Op> RuntimeState::ActiveOpLocked() const {
  int64_t b = LineB();
  if (id_.line_a > 0) {
    if (auto it = active_ops_.find(id_.line_a); it != active_ops_.end()) return it->second;
  }
  if (b > 0) {
    if (auto it = active_ops_.find(b); it != active_ops_.end()) return it->second;
  }
  if (!active_ops_.empty()) return active_ops_.begin()->second;
  return nullptr;
}

bool RuntimeState::ResumeOpenLocked(TimePoint now) const {
  return resume_until_ != TimePoint{} && now < resume_until_;
}

RuntimeState::LineOp RuntimeState::BeginLineOperation(int64_t line, const std::string& kind) {
  LineOp out;
  out.release = [] {};
  std::shared_ptr<Op> op;
  {
    MutexLock l(op_mu_);
    auto scope = ScopeLocked(line);
    for (int64_t s : scope) {
      if (auto it = active_ops_.find(s); it != active_ops_.end()) {
        ACS_LOGF("line-op: busy request kind=%s line=%lld active_kind=%s active_line=%lld",
                 kind.c_str(), static_cast<long long>(line), it->second->kind.c_str(),
                 static_cast<long long>(it->second->line_no));
        out.busy_kind = it->second->kind;
        out.busy_line = it->second->line_no;
        return out;
      }
    }
    op = std::make_shared<Op>(Op{kind, line, std::make_shared<CancelSource>()});
    resume_until_ = TimePoint{};
    resume_from_kind_.clear();
    resume_line_no_ = 0;
    for (int64_t s : scope) active_ops_[s] = op;
  }
  ACS_LOGF("line-op: start kind=%s line=%lld", kind.c_str(), static_cast<long long>(line));
  out.started = true;
  out.token = op->cancel->token();
  auto done = std::make_shared<std::once_flag>();
  out.release = [this, op, done] {
    std::call_once(*done, [&] {
      {
        MutexLock l(op_mu_);
        op->cancel->Cancel();
        for (auto it = active_ops_.begin(); it != active_ops_.end();) {
          it = it->second == op ? active_ops_.erase(it) : std::next(it);
        }
        resume_until_ = Clock::now() + resume_window_;
        resume_from_kind_ = text::TrimSpace(op->kind);
        resume_line_no_ = op->line_no;
      }
      op_cv_.NotifyAll();
      ACS_LOGF("line-op: finish kind=%s line=%lld", op->kind.c_str(),
               static_cast<long long>(op->line_no));
      ScheduleRepublish();
    });
  };
  return out;
}

void RuntimeState::ScheduleRepublish() {
  timers_.After(resume_window_, [this] {
    PublishAllLineStates();
    PublishAllDevStates();
  });
}

std::pair<bool, std::string> RuntimeState::CancelLineOperation(int64_t line,
                                                               const std::string& kind) {
  MutexLock l(op_mu_);
  for (int64_t s : ScopeLocked(line)) {
    auto it = active_ops_.find(s);
    if (it == active_ops_.end()) continue;
    const auto& op = it->second;
    if (!kind.empty() && kind != op->kind) return {false, op->kind};
    ACS_LOGF("line-op: cancel request kind=%s line=%lld active_kind=%s", kind.c_str(),
             static_cast<long long>(line), op->kind.c_str());
    op->cancel->Cancel();
    return {true, op->kind};
  }
  return {false, ""};
}

PhaseStatus RuntimeState::CurrentPhaseStatus() {
  MutexLock l(op_mu_);
  if (auto op = ActiveOpLocked())
    return {"transition", text::TrimSpace(op->kind), false, op->line_no};
  TimePoint now = Clock::now();
  if (ResumeOpenLocked(now)) return {"transition", "resume_runtime", false, resume_line_no_};
  if (resume_until_ != TimePoint{}) {
    resume_until_ = TimePoint{};
    resume_from_kind_.clear();
    resume_line_no_ = 0;
  }
  return {};
}

std::optional<json::Json> RuntimeState::CurrentLineOperationStatus() const {
  MutexLock l(op_mu_);
  auto op = ActiveOpLocked();
  if (!op) return std::nullopt;
  return Json::object({{"active", true},
                       {"inProgress", true},
                       {"kind", op->kind},
                       {"lineNo", op->line_no},
                       {"temporaryBaud", IsKind(op->kind, {"discover", "fix_baud"})}});
}

bool RuntimeState::ConsumerStatusShieldActive() const {
  MutexLock l(op_mu_);
  if (auto op = ActiveOpLocked()) return ConsumerShieldKind(op->kind);
  return ResumeOpenLocked(Clock::now()) && ConsumerShieldKind(resume_from_kind_);
}

bool RuntimeState::TransportStatusShieldActive() const {
  MutexLock l(op_mu_);
  if (auto op = ActiveOpLocked()) return TransportShieldKind(op->kind);
  return ResumeOpenLocked(Clock::now()) && TransportShieldKind(resume_from_kind_);
}

bool RuntimeState::WaitLineFree(int64_t line, const CancelToken& cancel) {
  CancelRegistration reg(cancel, [this] {
    MutexLock l(op_mu_);
    op_cv_.NotifyAll();
  });
  MutexLock l(op_mu_);
  for (;;) {
    if (cancel.cancelled()) break;
    bool busy = false;
    for (int64_t s : ScopeLocked(line)) busy = busy || active_ops_.count(s) != 0;
    if (!busy) break;
    op_cv_.Wait(op_mu_);
  }
  return !cancel.cancelled();
}

Result<int64_t> RuntimeState::RuntimeTargetBaud(int64_t line) const {
  ReaderMutexLock l(mu_);
  if (sel_.paired) return int64_t{0};
  const LineDTO* ln = nullptr;
  if (line == 0 || line == sel_.line_a.line_no) {
    ln = &sel_.line_a;
  } else if (sel_.line_b && line == sel_.line_b->line_no) {
    ln = &*sel_.line_b;
  } else {
    return NotFoundError("line " + std::to_string(line) + " is not configured in selection");
  }
  if (ln->baudrate < 0 || (ln->baudrate == 0 && LineSupportsBaudrate(*ln))) {
    return InvalidArgumentError("invalid runtime baudrate for line " + std::to_string(ln->line_no));
  }
  return ln->baudrate;
}

Status RuntimeState::SyncRuntimeTargetBaud(int64_t line, const std::string& reason) {
  ACS_ASSIGN_OR_RETURN(int64_t baud, RuntimeTargetBaud(line));
  if (!ctrl_ || !ctrl_->CanSetBaud()) return Status::Ok();
  if (Status st = ctrl_->SetBaudrate(static_cast<int>(baud)); !st.ok()) {
    return Status(st.code(), "sync runtime baud line=" + std::to_string(line) +
                                 " reason=" + text::TrimSpace(reason) +
                                 " targetBaud=" + std::to_string(baud) + ": " + st.message());
  }
  MarkTransportConnected();
  ACS_LOGF("runtime-baud: synced line=%lld targetBaud=%lld reason=%s", static_cast<long long>(line),
           static_cast<long long>(baud), reason.c_str());
  return Status::Ok();
}

// ---- Waiters ----

std::shared_ptr<BoundedQueue<std::string>> RuntimeState::SubscribeCommWait(int64_t id) {
  auto q = std::make_shared<BoundedQueue<std::string>>(1);
  MutexLock l(wait_mu_);
  comm_waiters_[id].push_back(q);
  return q;
}
void RuntimeState::UnsubscribeCommWait(int64_t id,
                                       const std::shared_ptr<BoundedQueue<std::string>>& q) {
  MutexLock l(wait_mu_);
  RemoveWaiter(comm_waiters_, id, q);
}
std::shared_ptr<BoundedQueue<COMSETSignal>> RuntimeState::SubscribeCOMSETWait(int64_t id) {
  auto q = std::make_shared<BoundedQueue<COMSETSignal>>(1);
  MutexLock l(wait_mu_);
  comset_waiters_[id].push_back(q);
  return q;
}
void RuntimeState::UnsubscribeCOMSETWait(int64_t id,
                                         const std::shared_ptr<BoundedQueue<COMSETSignal>>& q) {
  MutexLock l(wait_mu_);
  RemoveWaiter(comset_waiters_, id, q);
}
std::shared_ptr<BoundedQueue<osdpline::MfgReplyEvent>> RuntimeState::SubscribeMfgWait(int64_t id) {
  auto q = std::make_shared<BoundedQueue<osdpline::MfgReplyEvent>>(2);
  MutexLock l(wait_mu_);
  mfg_waiters_[id].push_back(q);
  return q;
}
void RuntimeState::UnsubscribeMfgWait(
    int64_t id, const std::shared_ptr<BoundedQueue<osdpline::MfgReplyEvent>>& q) {
  MutexLock l(wait_mu_);
  RemoveWaiter(mfg_waiters_, id, q);
}
std::shared_ptr<BoundedQueue<int>> RuntimeState::SubscribeMfgAckWait(int64_t id) {
  auto q = std::make_shared<BoundedQueue<int>>(2);
  MutexLock l(wait_mu_);
  mfg_ack_waiters_[id].push_back(q);
  return q;
}
void RuntimeState::UnsubscribeMfgAckWait(int64_t id, const std::shared_ptr<BoundedQueue<int>>& q) {
  MutexLock l(wait_mu_);
  RemoveWaiter(mfg_ack_waiters_, id, q);
}
std::shared_ptr<BoundedQueue<int>> RuntimeState::SubscribeMfgNakWait(int64_t id) {
  auto q = std::make_shared<BoundedQueue<int>>(2);
  MutexLock l(wait_mu_);
  mfg_nak_waiters_[id].push_back(q);
  return q;
}
void RuntimeState::UnsubscribeMfgNakWait(int64_t id, const std::shared_ptr<BoundedQueue<int>>& q) {
  MutexLock l(wait_mu_);
  RemoveWaiter(mfg_nak_waiters_, id, q);
}
void RuntimeState::NotifyCommWaiters(int64_t id, const std::string& comm) {
  std::vector<std::shared_ptr<BoundedQueue<std::string>>> waiters;
  {
    MutexLock l(wait_mu_);
    waiters = WaitersOf(comm_waiters_, id);
  }
  Notify(waiters, comm);
}
void RuntimeState::NotifyCOMSETWaiters(int64_t id, COMSETSignal s) {
  std::vector<std::shared_ptr<BoundedQueue<COMSETSignal>>> waiters;
  {
    MutexLock l(wait_mu_);
    waiters = WaitersOf(comset_waiters_, id);
  }
  Notify(waiters, s);
}
void RuntimeState::NotifyMfgWaiters(int64_t id, const osdpline::MfgReplyEvent& e) {
  std::vector<std::shared_ptr<BoundedQueue<osdpline::MfgReplyEvent>>> waiters;
  {
    MutexLock l(wait_mu_);
    waiters = WaitersOf(mfg_waiters_, id);
  }
  Notify(waiters, e);
}
void RuntimeState::NotifyMfgAckWaiters(int64_t id, int arg1) {
  std::vector<std::shared_ptr<BoundedQueue<int>>> waiters;
  {
    MutexLock l(wait_mu_);
    waiters = WaitersOf(mfg_ack_waiters_, id);
  }
  Notify(waiters, arg1);
}
void RuntimeState::NotifyMfgNakWaiters(int64_t id, int arg1) {
  std::vector<std::shared_ptr<BoundedQueue<int>>> waiters;
  {
    MutexLock l(wait_mu_);
    waiters = WaitersOf(mfg_nak_waiters_, id);
  }
  Notify(waiters, arg1);
}

}  // namespace acs::osdpsvc
