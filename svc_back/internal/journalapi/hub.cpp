#include "svc_back/internal/journalapi/hub.h"

namespace acs::journal {

std::shared_ptr<HubQueue> Hub::Subscribe() {
  auto q = std::make_shared<HubQueue>(kClientBuffer);
  MutexLock lock(mu_);
  clients_.insert(q);
  return q;
}

void Hub::Unsubscribe(const std::shared_ptr<HubQueue>& q) {
  if (!q) return;
  MutexLock lock(mu_);
  clients_.erase(q);
}

void Hub::Broadcast(const HubMessage& msg) {
  MutexLock lock(mu_);
  for (const auto& q : clients_) q->TryPush(msg);
}

size_t Hub::ClientCount() const {
  MutexLock lock(mu_);
  return clients_.size();
}

}  // namespace acs::journal
