// The OSDP event processor: turns every event the line layer raises for a configured device into
// the service's outward effects (device and access-object events, hardware state, reply waiters,
// identity and capability reports, one-time status queries). One task runs it; events are handled
// strictly in queue order and each one's publications are handed to the broker client (which
// sends them in that order, waiting for no acknowledgement) before the next event is taken.
#pragma once

#include "common/json/json_fwd.h"
#include "common/sync/cancel.h"
#include "svc_osdp/internal/osdp/model.h"
#include "svc_osdp/internal/service/state.h"

namespace acs::osdpsvc::service {

// The capability map: one member per function name, plus contactsCount, relaysCount and
// readersCount when reported.
json::Json CapabilitiesFromPDCaps(const std::vector<osdpsvc::osdp::PDCapability>& caps);
std::string CapTypeName(int code);
// Lower-case hex, two digits a byte.
std::string HexLower(const osdpsvc::osdp::Bytes& b);

class EventProcessor {
 public:
  explicit EventProcessor(RuntimeState& rt) : rt_(rt) {}
  // Until `stop` fires (a controller's queue is never closed; a closed one just stays empty).
  void Run(BoundedQueue<osdpsvc::osdp::OSDPEvent>& q, const CancelToken& stop);
  void Handle(const osdpsvc::osdp::OSDPEvent& ev);

 private:
  void CardRead(const DeviceDTO& d, const osdpsvc::osdp::CardReadEvent& e);
  void Keypress(const DeviceDTO& d, const osdpsvc::osdp::KeypressEvent& e);
  void MfgReply(const DeviceDTO& d, const osdpsvc::osdp::MfgReplyEvent& e);
  void PDID(const DeviceDTO& d, const osdpsvc::osdp::PDIDEvent& e);
  void PDCaps(const DeviceDTO& d, const osdpsvc::osdp::OSDPEvent& ev);
  void COMSET(const DeviceDTO& d, const osdpsvc::osdp::OSDPEvent& ev);
  void Notification(const DeviceDTO& d, const osdpsvc::osdp::NotificationEvent& n);
  void LinkStats(const DeviceDTO& d, const osdpsvc::osdp::LinkStatsEvent& e);

  RuntimeState& rt_;
};

}  // namespace acs::osdpsvc::service
