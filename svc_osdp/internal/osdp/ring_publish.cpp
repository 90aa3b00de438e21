/*
 * Turns ring snapshots and ring events into JSON and passes the events on to a publisher. The
 * bridge thread pops an event from the controller's queue and hands it to PublishRedundancyEvent,
 * which builds the data, publishes the instance event and then the retained state that RefreshFor
 * picks. The event's kind text decides both the keys written and the refresh. The line's ring
 * setting is read separately, from its props.
 */
#include "svc_osdp/internal/osdp/ring_publish.h"

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::osdpsvc::osdp {
namespace {

json::Json Endpoint(const RedundancyEndpointSnapshot& e) {
  json::Json o = json::Json::object();
  o["connected"] = e.connected;
  o["rxActive"] = e.rx_active;
  o["echo"] = e.echo;
  o["busAlive"] = e.bus_alive;
  json::Json c = json::Json::object();
  c["rxBytes"] = e.stats.rx_bytes;
  c["txBytes"] = e.stats.tx_bytes;
  c["rxDrops"] = e.stats.rx_drops;
  c["readErrors"] = e.stats.read_errors;
  c["writeErrors"] = e.stats.write_errors;
  o["counters"] = std::move(c);
  return o;
}

bool Is(const RedundancyEvent& ev, const char* kind) { return ev.kind == kind; }

}  // namespace

json::Json BuildRingRedundancyPayload(const RedundancySnapshot& s) {
  json::Json o = json::Json::object();
  o["mode"] = LineModeText(s.mode);
  json::Json ends = json::Json::object();
  ends["primary"] = Endpoint(s.primary);
  ends["secondary"] = Endpoint(s.secondary);
  o["endpoints"] = std::move(ends);
  return o;
}

json::Json RedundancyEventData(const RedundancyEvent& ev, int64_t line_no,
                               const std::function<std::optional<int64_t>(int64_t)>& osdp_addr) {
  json::Json o = json::Json::object();
  o["lineNo"] = line_no;
  o["mode"] = LineModeText(ev.mode);
  if (!ev.reason.empty()) o["reason"] = ev.reason;
  auto device_keys = [&] {
    if (ev.device_id < 1) return;
    o["deviceId"] = ev.device_id;
    // Calling an empty std::function would throw, so a caller that has no addresses may pass one.
    if (osdp_addr) {
      if (auto a = osdp_addr(ev.device_id)) o["osdpAddr"] = *a;
    }
  };
  // An end event carries its channel in to_channel alone, and PortName gives "primary" for
  // anything but 2, so a channel of 0 also reads as primary.
  if (Is(ev, kEventEndpointUp) || Is(ev, kEventEndpointDown)) {
    o["endpoint"] = PortName(ev.to_channel);
  } else if (Is(ev, kEventPDRouteChanged) || Is(ev, kEventTransferAbortForMigration)) {
    o["fromPort"] = PortName(ev.from_channel);
    o["toPort"] = PortName(ev.to_channel);
    device_keys();
  } else if (Is(ev, kEventSegmentStable) || Is(ev, kEventSegmentUnstable) ||
             Is(ev, kEventBroadcastBlocked)) {
    device_keys();
  }
  return o;
}

RingRefresh RefreshFor(const RedundancyEvent& ev) {
  if (Is(ev, kEventEndpointUp) || Is(ev, kEventEndpointDown) || Is(ev, kEventLineRejoined) ||
      Is(ev, kEventLineSegmented)) {
    return RingRefresh::kLineStates;
  }
  if (Is(ev, kEventPDRouteChanged) && ev.device_id >= 1) return RingRefresh::kDeviceState;
  return RingRefresh::kNone;
}

void PublishRedundancyEvent(RingPublisher& pub, const RedundancyEvent& ev) {
  if (!pub.HasTransport()) return;
  json::Json data =
      RedundancyEventData(ev, pub.LineNo(), [&](int64_t id) { return pub.OsdpAddr(id); });
  // Quiet holds back only the instance event; the refresh below still runs, so the retained state
  // follows the change.
  if (!ev.quiet) pub.PublishInstanceEvent(ev.kind, data);
  switch (RefreshFor(ev)) {
    case RingRefresh::kLineStates: pub.PublishAllLineStates(); break;
    case RingRefresh::kDeviceState:
      // A device without a configured address gets no state refresh, even when its instance event
      // has gone out.
      if (pub.OsdpAddr(ev.device_id)) pub.PublishDevStateFull(ev.device_id);
      break;
    case RingRefresh::kNone: break;
  }
}

std::thread RunRedundancyEventBridge(Controller& ctrl, RingPublisher& pub,
                                     const CancelToken& stop) {
  BoundedQueue<RedundancyEvent>* q = ctrl.RedundancyEvents();
  if (q == nullptr) return std::thread();
  // The thread keeps a raw queue pointer and a reference to `pub`, so both must stay alive until
  // it is joined; the token is copied.
  return std::thread([q, &pub, stop] {
    while (!stop.cancelled()) {
      // The wait is bounded to a second and may come back empty; the loop then checks the token
      // again.
      auto ev = q->PopFor(std::chrono::seconds(1), stop);
      if (ev) PublishRedundancyEvent(pub, *ev);
    }
  });
}

LineRedundancyConfig LineRedundancyConfigFromProps(const json::Json& props) {
  LineRedundancyConfig c;
  if (!props.is_object()) return c;
  auto it = props.find("redundancy");
  if (it == props.end() || !it->is_object() || it->empty()) return c;
  auto en = it->find("enabled");
  // The type is checked before the value is read, so the text "true" or the number 1 leaves the
  // ring off instead of being converted.
  c.enabled = en != it->end() && en->is_boolean() && en->get<bool>();
  auto sp = it->find("secondaryPort");
  if (sp != it->end() && sp->is_string()) {
    c.secondary_port = text::TrimSpace(sp->get<std::string>());
  }
  return c;
}

}  // namespace acs::osdpsvc::osdp
