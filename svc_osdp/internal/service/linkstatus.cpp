/*
 * Keeps the last known condition of the transport and the time each line last received something,
 * and answers queries from both. Observe replaces the whole transport record under the writer
 * lock, so a reader sees one report and not a mix of two. Receipts are kept apart under their own
 * lock, and the caller passes in the current time.
 */
#include "svc_osdp/internal/service/linkstatus.h"

#include "common/text/text.h"

namespace acs::osdpsvc::service {

void TransportStatus::Observe(const std::string& transport, const std::string& target,
                              const std::string& status, const std::string& cause,
                              json::Json details) {
  WriterMutexLock l(mu_);
  available_ = text::TrimSpace(status) == "connected";
  type_ = text::TrimSpace(transport);
  target_ = text::TrimSpace(target);
  cause_ = text::TrimSpace(cause);
  state_ = text::TrimSpace(status);
  details_ = std::move(details);
}

// The transport's type and target stay as last reported; the cause and details go, since they
// described the earlier state.
void TransportStatus::MarkConnected() {
  WriterMutexLock l(mu_);
  available_ = true;
  state_ = "connected";
  cause_.clear();
  details_ = json::Json();
}

json::Json TransportStatus::Details() const {
  ReaderMutexLock l(mu_);
  json::Json out = json::Json::object();
  out["available"] = available_;
  out["status"] = state_;
  if (!type_.empty()) out["type"] = type_;
  if (!target_.empty()) out["target"] = target_;
  if (!cause_.empty()) out["cause"] = cause_;
  if (details_.is_object()) {
    // Copied last, so a detail named like a member above replaces it.
    for (auto it = details_.begin(); it != details_.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

bool TransportStatus::Available(bool has_transport) const {
  ReaderMutexLock l(mu_);
  if (available_) return true;
  // Reached only after a report that was not "connected"; one whose four texts were all blank
  // counts as no report.
  return has_transport && state_.empty() && type_.empty() && target_.empty() && cause_.empty();
}

void LineReceipts::Mark(int64_t line_a, int64_t line_b, TimePoint now) {
  WriterMutexLock l(mu_);
  last_rx_[line_a] = now;
  if (line_b > 0) last_rx_[line_b] = now;
}

LineReceipts::TimePoint LineReceipts::LastAt(int64_t line) const {
  ReaderMutexLock l(mu_);
  auto it = last_rx_.find(line);
  return it == last_rx_.end() ? TimePoint{} : it->second;
}

bool LineReceipts::AnyWithin(std::chrono::milliseconds d, TimePoint now) const {
  ReaderMutexLock l(mu_);
  for (const auto& [line, t] : last_rx_) {
    if (t != TimePoint{} && now - t < d) return true;
  }
  return false;
}

}  // namespace acs::osdpsvc::service
