// The line operations that hold the line (discovery, baud repair, reload) and the waiters of
// their results and of each device's events.
#include "svc_osdp/internal/service/state.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::osdpsvc::service {

// ---- Line operations ----

RuntimeState::LineOp RuntimeState::BeginLineOperation(int64_t line, const std::string& kind) {
  return ops_.Begin(line, kind);
}

void RuntimeState::ScheduleRepublish() {
  // Both publications run later on the timer thread, so the caller goes on at once. Nothing
  // cancels an earlier schedule: two calls within the window publish twice.
  timers_.After(ops_.ResumeWindow(), [this] {
    PublishAllLineStates();
    PublishAllDevStates();
  });
}

std::pair<bool, std::string> RuntimeState::CancelLineOperation(int64_t line,
                                                               const std::string& kind) {
  return ops_.Cancel(line, kind);
}

PhaseStatus RuntimeState::CurrentPhaseStatus() { return ops_.CurrentPhaseStatus(); }

std::optional<json::Json> RuntimeState::CurrentLineOperationStatus() const {
  return ops_.CurrentStatus();
}

bool RuntimeState::ConsumerStatusShieldActive() const { return ops_.ConsumerStatusShieldActive(); }

bool RuntimeState::TransportStatusShieldActive() const {
  return ops_.TransportStatusShieldActive();
}

bool RuntimeState::WaitLineFree(int64_t line, const CancelToken& cancel) {
  return ops_.WaitLineFree(line, cancel);
}

Result<int64_t> RuntimeState::RuntimeTargetBaud(int64_t line) const {
  return tables_.RuntimeTargetBaud(line);
}

// The target rate is read first, so a failed lookup returns its error before the controller is
// touched. A missing controller, or one that cannot change its rate, counts as success with
// nothing applied.
Status RuntimeState::SyncRuntimeTargetBaud(int64_t line, const std::string& reason) {
  ACS_ASSIGN_OR_RETURN(int64_t baud, RuntimeTargetBaud(line));
  if (!ctrl_ || !ctrl_->CanSetBaud()) return Status::Ok();
  if (Status st = ctrl_->SetBaudrate(static_cast<int>(baud)); !st.ok()) {
    // The code of the controller's error is kept, so callers can still branch on it; the text
    // gains the line, reason and target rate.
    return Status(st.code(), "sync runtime baud line=" + std::to_string(line) +
                                 " reason=" + text::TrimSpace(reason) +
                                 " targetBaud=" + std::to_string(baud) + ": " + st.message());
  }
  // Reached only after SetBaudrate succeeded, so neither a skipped nor a failed change marks the
  // transport connected.
  MarkTransportConnected();
  ACS_LOGF("runtime-baud: synced line=%lld targetBaud=%lld reason=%s", static_cast<long long>(line),
           static_cast<long long>(baud), reason.c_str());
  return Status::Ok();
}

// ---- Waiters ----

std::shared_ptr<BoundedQueue<std::string>> RuntimeState::SubscribeCommWait(int64_t id) {
  return comm_waiters_.Subscribe(id);
}
void RuntimeState::UnsubscribeCommWait(int64_t id,
                                       const std::shared_ptr<BoundedQueue<std::string>>& q) {
  // Queues are matched by pointer, so another waiter on the same device stays subscribed. A second
  // call with the same queue does nothing.
  comm_waiters_.Unsubscribe(id, q);
}
std::shared_ptr<BoundedQueue<COMSETSignal>> RuntimeState::SubscribeCOMSETWait(int64_t id) {
  return comset_waiters_.Subscribe(id);
}
void RuntimeState::UnsubscribeCOMSETWait(int64_t id,
                                         const std::shared_ptr<BoundedQueue<COMSETSignal>>& q) {
  // The table shares ownership of the queue: without this call it stays registered and goes on
  // taking replies until it is full, even after the waiter has dropped its pointer.
  comset_waiters_.Unsubscribe(id, q);
}
std::shared_ptr<BoundedQueue<osdpsvc::osdp::MfgReplyEvent>> RuntimeState::SubscribeMfgWait(
    int64_t id) {
  return mfg_waiters_.Subscribe(id);
}
void RuntimeState::UnsubscribeMfgWait(
    int64_t id, const std::shared_ptr<BoundedQueue<osdpsvc::osdp::MfgReplyEvent>>& q) {
  mfg_waiters_.Unsubscribe(id, q);
}
std::shared_ptr<BoundedQueue<int>> RuntimeState::SubscribeMfgAckWait(int64_t id) {
  return mfg_ack_waiters_.Subscribe(id);
}
void RuntimeState::UnsubscribeMfgAckWait(int64_t id, const std::shared_ptr<BoundedQueue<int>>& q) {
  mfg_ack_waiters_.Unsubscribe(id, q);
}
std::shared_ptr<BoundedQueue<int>> RuntimeState::SubscribeMfgNakWait(int64_t id) {
  return mfg_nak_waiters_.Subscribe(id);
}
void RuntimeState::UnsubscribeMfgNakWait(int64_t id, const std::shared_ptr<BoundedQueue<int>>& q) {
  mfg_nak_waiters_.Unsubscribe(id, q);
}
void RuntimeState::NotifyCommWaiters(int64_t id, const std::string& comm) {
  // Nothing is kept for later subscribers: a state reported while nobody waits on the device is
  // gone.
  comm_waiters_.Notify(id, comm);
}
void RuntimeState::NotifyCOMSETWaiters(int64_t id, COMSETSignal s) {
  comset_waiters_.Notify(id, s);
}
void RuntimeState::NotifyMfgWaiters(int64_t id, const osdpsvc::osdp::MfgReplyEvent& e) {
  // The queues are copied before the offers, so a waiter that unsubscribes meanwhile may still get
  // this event; the copied pointer keeps its queue alive.
  mfg_waiters_.Notify(id, e);
}
// Acknowledgements and refusals go to separate tables, so a task that must end on either one needs
// both subscriptions.
void RuntimeState::NotifyMfgAckWaiters(int64_t id, int arg1) { mfg_ack_waiters_.Notify(id, arg1); }
void RuntimeState::NotifyMfgNakWaiters(int64_t id, int arg1) { mfg_nak_waiters_.Notify(id, arg1); }

}  // namespace acs::osdpsvc::service
