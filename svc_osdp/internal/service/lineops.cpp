/*
 * Lets one operation at a time hold a serial line, with line A and line B held together as a pair.
 * Begin claims the lines and hands out a cancel token and a release function; Cancel only signals
 * that token, and the lines stay taken until release runs. Release also opens a resume window,
 * during which the phase and the shields still reflect the operation that ended. The status
 * readers look at the active operation first and at that window second, all under one mutex.
 */
#include "svc_osdp/internal/service/lineops.h"

#include <mutex>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::osdpsvc::service {

namespace {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

bool IsKind(const std::string& kind, std::initializer_list<const char*> kinds) {
  std::string k = text::TrimSpace(kind);
  for (const char* c : kinds) {
    if (k == c) return true;
  }
  return false;
}
bool ConsumerShieldKind(const std::string& k) { return IsKind(k, {"discover"}); }
// Wider than the consumer shield: a "fix_baud" or "reload" raises only this one, a "discover"
// raises both.
bool TransportShieldKind(const std::string& k) {
  return IsKind(k, {"discover", "fix_baud", "reload"});
}

}  // namespace

LineOperations::LineOperations(int64_t line_a, std::function<int64_t()> line_b,
                               std::function<void()> on_finish)
    : line_a_(line_a), line_b_(std::move(line_b)), on_finish_(std::move(on_finish)) {}

std::vector<int64_t> LineOperations::ScopeLocked(int64_t line) const {
  int64_t b = line_b_();
  if (line >= 1 && b >= 1 && (line == line_a_ || line == b)) return {line_a_, b};
  return {line};
}

std::shared_ptr<LineOperations::Op> LineOperations::ActiveOpLocked() const {
  int64_t b = line_b_();
  if (line_a_ > 0) {
    if (auto it = active_.find(line_a_); it != active_.end()) return it->second;
  }
  if (b > 0) {
    if (auto it = active_.find(b); it != active_.end()) return it->second;
  }
  // Neither A nor B is busy, so an operation on some other line is reported instead.
  if (!active_.empty()) return active_.begin()->second;
  return nullptr;
}

bool LineOperations::ResumeOpenLocked(TimePoint now) const {
  // A default time point means that no window is open.
  return resume_until_ != TimePoint{} && now < resume_until_;
}

LineOp LineOperations::Begin(int64_t line, const std::string& kind) {
  LineOp out;
  // A refused caller gets a release that does nothing, so it can call it without checking started.
  out.release = [] {};
  std::shared_ptr<Op> op;
  {
    MutexLock l(mu_);
    auto scope = ScopeLocked(line);
    // All lines of the scope are checked before any is claimed, under the same lock, so a refusal
    // leaves nothing half taken.
    for (int64_t s : scope) {
      if (auto it = active_.find(s); it != active_.end()) {
        ACS_LOGF("line-op: busy request kind=%s line=%lld active_kind=%s active_line=%lld",
                 kind.c_str(), static_cast<long long>(line), it->second->kind.c_str(),
                 static_cast<long long>(it->second->line_no));
        out.busy_kind = it->second->kind;
        out.busy_line = it->second->line_no;
        return out;
      }
    }
    op = std::make_shared<Op>(Op{kind, line, std::make_shared<CancelSource>()});
    // A new operation ends the resume window of the previous one.
    resume_until_ = TimePoint{};
    resume_from_kind_.clear();
    resume_line_no_ = 0;
    for (int64_t s : scope) active_[s] = op;
  }
  ACS_LOGF("line-op: start kind=%s line=%lld", kind.c_str(), static_cast<long long>(line));
  out.started = true;
  out.token = op->cancel->token();
  // Shared by all copies of the release function, so the lines are freed and on_finish_ runs once
  // however often it is called.
  auto done = std::make_shared<std::once_flag>();
  // Captures this, so release must be called while the LineOperations object still exists.
  out.release = [this, op, done] {
    std::call_once(*done, [&] {
      {
        MutexLock l(mu_);
        op->cancel->Cancel();
        // Removes by operation, not by line number: both entries of a pair go even if line B has
        // changed since Begin.
        for (auto it = active_.begin(); it != active_.end();) {
          it = it->second == op ? active_.erase(it) : std::next(it);
        }
        // Opened under the same lock that removes the operation, so no reader sees a gap between
        // the two.
        resume_until_ = Clock::now() + resume_window_;
        resume_from_kind_ = text::TrimSpace(op->kind);
        resume_line_no_ = op->line_no;
      }
      cv_.NotifyAll();
      ACS_LOGF("line-op: finish kind=%s line=%lld", op->kind.c_str(),
               static_cast<long long>(op->line_no));
      // Called with mu_ released, so the callback can use this object's methods.
      on_finish_();
    });
  };
  return out;
}

std::pair<bool, std::string> LineOperations::Cancel(int64_t line, const std::string& kind) {
  MutexLock l(mu_);
  for (int64_t s : ScopeLocked(line)) {
    auto it = active_.find(s);
    if (it == active_.end()) continue;
    const auto& op = it->second;
    // An empty kind cancels whatever runs. Another kind is refused, and the answer names the one
    // that is active.
    if (!kind.empty() && kind != op->kind) return {false, op->kind};
    ACS_LOGF("line-op: cancel request kind=%s line=%lld active_kind=%s", kind.c_str(),
             static_cast<long long>(line), op->kind.c_str());
    op->cancel->Cancel();
    return {true, op->kind};
  }
  return {false, ""};
}

PhaseStatus LineOperations::CurrentPhaseStatus() {
  MutexLock l(mu_);
  if (auto op = ActiveOpLocked())
    return {"transition", text::TrimSpace(op->kind), false, op->line_no};
  TimePoint now = Clock::now();
  if (ResumeOpenLocked(now)) return {"transition", "resume_runtime", false, resume_line_no_};
  // The window has run out, so its traces are cleared here.
  if (resume_until_ != TimePoint{}) {
    resume_until_ = TimePoint{};
    resume_from_kind_.clear();
    resume_line_no_ = 0;
  }
  return {};
}

std::optional<json::Json> LineOperations::CurrentStatus() const {
  MutexLock l(mu_);
  auto op = ActiveOpLocked();
  if (!op) return std::nullopt;
  return Json::object({{"active", true},
                       {"inProgress", true},
                       {"kind", op->kind},
                       {"lineNo", op->line_no},
                       {"temporaryBaud", IsKind(op->kind, {"discover", "fix_baud"})}});
}

bool LineOperations::ConsumerStatusShieldActive() const {
  MutexLock l(mu_);
  if (auto op = ActiveOpLocked()) return ConsumerShieldKind(op->kind);
  // With no operation active, the kind that just ended decides, and only until the window closes.
  return ResumeOpenLocked(Clock::now()) && ConsumerShieldKind(resume_from_kind_);
}

bool LineOperations::TransportStatusShieldActive() const {
  MutexLock l(mu_);
  if (auto op = ActiveOpLocked()) return TransportShieldKind(op->kind);
  return ResumeOpenLocked(Clock::now()) && TransportShieldKind(resume_from_kind_);
}

bool LineOperations::WaitLineFree(int64_t line, const CancelToken& cancel) {
  // The callback takes mu_, so it is registered before this thread locks it. Its lock also keeps a
  // cancel from slipping in between the check below and the wait, where the wake-up would be lost.
  CancelRegistration reg(cancel, [this] {
    MutexLock l(mu_);
    cv_.NotifyAll();
  });
  MutexLock l(mu_);
  for (;;) {
    if (cancel.cancelled()) break;
    bool busy = false;
    // The scope is worked out again after each wake-up, since line B may have changed.
    for (int64_t s : ScopeLocked(line)) busy = busy || active_.count(s) != 0;
    if (!busy) break;
    cv_.Wait(mu_);
  }
  // True does not reserve the line: another caller may claim it first, and Begin can still answer
  // busy.
  return !cancel.cancelled();
}

}  // namespace acs::osdpsvc::service
