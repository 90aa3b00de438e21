// LineOperations: the exclusive operations that hold a line (discovery, baud repair, address
// change and check, reload) and the status shields they raise. An operation holds its line, and
// on a paired process both lines; a second operation on a held line is refused with the kind and
// line of the one running. After an operation ends, a resume window keeps the shields up a little
// longer (the line settles back to its own speed) before the states are published again.
//
// Threads: any. mu_ guards the operations and the resume window; it is taken before the device
// tables' lock (the scope of a paired line reads line B of the selection in force) and never held
// while the end of an operation is announced.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_osdp/internal/service/model.h"

namespace acs::osdpsvc::service {

struct PhaseStatus {
  std::string phase = "normal";
  std::string transition_kind;
  bool failover_allowed = true;
  int64_t line_no = 0;
};

// The answer of Begin: the operation's cancel token and its release (safe to call more than
// once), or (started false) what holds the line.
struct LineOp {
  bool started = false;
  CancelToken token;
  std::function<void()> release;
  std::string busy_kind;
  int64_t busy_line = 0;
};

class LineOperations {
 public:
  // `line_b`: line B of the selection in force (0 when none); `on_finish`: runs after each
  // operation ended, with no lock held.
  LineOperations(int64_t line_a, std::function<int64_t()> line_b, std::function<void()> on_finish);
  LineOperations(const LineOperations&) = delete;
  LineOperations& operator=(const LineOperations&) = delete;

  LineOp Begin(int64_t line, const std::string& kind);
  // Cancels the operation holding `line` when it is of `kind` (any kind when empty): whether it
  // was, and the kind of the one found.
  std::pair<bool, std::string> Cancel(int64_t line, const std::string& kind);
  PhaseStatus CurrentPhaseStatus();
  std::optional<json::Json> CurrentStatus() const;
  bool ConsumerStatusShieldActive() const;
  bool TransportStatusShieldActive() const;
  // Blocks until no operation holds `line`'s scope or `cancel` fires; true when free.
  bool WaitLineFree(int64_t line, const CancelToken& cancel);

  // Tests: the resume window (1.5 s by default); set before any operation runs.
  void SetResumeWindow(std::chrono::milliseconds w) { resume_window_ = w; }
  std::chrono::milliseconds ResumeWindow() const { return resume_window_; }

 private:
  struct Op {
    std::string kind;
    int64_t line_no = 0;
    std::shared_ptr<CancelSource> cancel;
  };
  std::vector<int64_t> ScopeLocked(int64_t line) const REQUIRES(mu_);
  std::shared_ptr<Op> ActiveOpLocked() const REQUIRES(mu_);
  bool ResumeOpenLocked(std::chrono::system_clock::time_point now) const REQUIRES(mu_);

  const int64_t line_a_;
  const std::function<int64_t()> line_b_;
  const std::function<void()> on_finish_;
  std::chrono::milliseconds resume_window_{1500};

  mutable Mutex mu_;
  CondVar cv_;
  std::map<int64_t, std::shared_ptr<Op>> active_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point resume_until_ GUARDED_BY(mu_) = {};
  std::string resume_from_kind_ GUARDED_BY(mu_);
  int64_t resume_line_no_ GUARDED_BY(mu_) = 0;
};

}  // namespace acs::osdpsvc::service
