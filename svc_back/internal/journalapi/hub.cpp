/*
 * Gives each live-stream subscriber its own bounded queue, registered with the hub until that
 * queue is unsubscribed.
 */
#include "svc_back/internal/journalapi/hub.h"

namespace acs::journalapi {

std::shared_ptr<HubQueue> Hub::Subscribe() {
  auto q = std::make_shared<HubQueue>(1, kClientBuffer);
  clients_.Add({q, 0});
  return q;
}

void Hub::Unsubscribe(const std::shared_ptr<HubQueue>& q) {
  if (q) clients_.Remove({q, 0});
}

}  // namespace acs::journalapi
