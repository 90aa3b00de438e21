// MQTT bridge of the hardware API: publications, data changes, and the four inbound subscriptions.
#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/device_intake.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

Status Server::PublishMQTT(const std::string& topic, const std::string& payload, bool retained) {
  if (mqtt_publish_fn_) return mqtt_publish_fn_(topic, payload, retained);
  if (mqtt_) return mqtt::Publish(mqtt_, topic, payload, retained);
  return Status::Ok();
}

Status Server::SubscribeMQTT(const std::string& filter, mqtt::MessageHandler handler) {
  if (mqtt_subscribe_fn_) return mqtt_subscribe_fn_(filter, std::move(handler));
  if (mqtt_) return mqtt::Subscribe(mqtt_, filter, std::move(handler));
  return Status::Ok();
}

void Server::PublishDataChange(const std::string& change_type, const Json& payload) {
  std::string topic = mqtt::topics::DataChange(controller_serial_, change_type);
  Status st = PublishMQTT(topic, mqtt::BackendEnvelope(controller_serial_, payload), false);
  if (!st.ok())
    Logf("data_change publish error topic=%s err=%s", topic.c_str(), st.message().c_str());
}

namespace {

// The payload of an inbound envelope, or an error ("missing payload").
Result<Json> EnvelopePayload(const std::string& body, std::string* trace_id) {
  ACS_ASSIGN_OR_RETURN(mqtt::Envelope env, mqtt::ParseEnvelope(body));
  if (trace_id != nullptr) *trace_id = text::TrimSpace(env.trace_id);
  if (env.payload.is_null()) return InvalidArgumentError("missing payload");
  return std::move(env.payload);
}

}  // namespace

void Server::OnDeviceCmdResult(const std::string& topic, const std::string& payload) {
  std::string env_trace;
  auto p = EnvelopePayload(payload, &env_trace);
  if (!p.ok() || !p->is_object()) {
    Logf("device cmd result decode error: %s",
         p.ok() ? "json: payload is not an object" : p.status().message().c_str());
    return;
  }
  std::string trace;
  auto it = p->find("traceId");
  if (it != p->end() && it->is_string()) trace = it->get<std::string>();
  if (trace.empty()) trace = env_trace;
  Json result = *p;
  result["traceId"] = trace;
  // The follow-up of an address change that got no result in time: no request waits for it.
  if (result.value("cmdType", "") == "change_address" && result.contains("addressCheck")) {
    const int64_t id = result.value("deviceId", int64_t(0));
    if (id > 0 && !trace.empty()) ApplyAddressCheck(id, trace, result);
    return;
  }
  ResolveCmdResult(trace, result);
}

void Server::OnDiscoverResult(const std::string& topic, const std::string& payload) {
  auto p = EnvelopePayload(payload, nullptr);
  if (!p.ok() || !p->is_object()) {
    Logf("discover cmd result decode error: %s",
         p.ok() ? "json: payload is not an object" : p.status().message().c_str());
    return;
  }
  Json result = *p;
  if (!result.contains("candidates") || result["candidates"].is_null())
    result["candidates"] = Json::array();
  std::string id;
  auto it = result.find("requestId");
  if (it != result.end() && it->is_string()) id = it->get<std::string>();
  ResolveDiscoverResult(id, result);
}

void Server::OnDevicesDetected(const std::string& topic, const std::string& payload) {
  DevDetectedStoreResult res;
  Status st = StoreDevDetectedEnvelope(*db_, controller_serial_, payload, &res);
  if (!st.ok()) Logf("dev_detected persist error: %s", st.message().c_str());
  // What was stored before an error is announced all the same.
  if (!res.added_ids.empty()) {
    Json added = Json::array();
    for (int64_t id : res.added_ids) added.push_back(id);
    PublishDeviceListChange(std::move(added), Json::array());
  }
  for (const auto* ids : {&res.added_ids, &res.updated_ids}) {
    for (int64_t id : *ids) PublishDeviceItemChange(id, MustGetDeviceOrEmpty(*db_, id));
  }
  if (st.ok()) {
    Logf("dev_detected stored added=%zu updated=%zu", res.added_ids.size(), res.updated_ids.size());
  }
}

void Server::OnDeviceReplaced(const std::string& topic, const std::string& payload) {
  auto res = StoreDevReplaceEnvelope(*db_, payload);
  if (!res.ok()) {
    Logf("dev_replace persist error: %s", res.status().message().c_str());
    return;
  }
  Logf("dev_replace stored deviceId=%lld directApply=%s revision=%s",
       static_cast<long long>(res->device_id), res->direct_apply ? "true" : "false",
       res->revision ? "true" : "false");
  if (res->direct_apply || res->revision)
    PublishDeviceItemChange(res->device_id, MustGetDeviceOrEmpty(*db_, res->device_id));
}

void Server::OnLineState(const std::string& topic, const std::string& payload) {
  const size_t slash = topic.rfind('/');
  auto line_no = text::ParseInt64(slash == std::string::npos ? topic : topic.substr(slash + 1));
  if (!line_no.ok()) return;
  std::string kind;
  if (auto body = json::ParseFirst(payload); body.ok() && body->is_object()) {
    auto p = body->find("payload");
    const Json& state = p != body->end() && p->is_object() ? *p : *body;
    auto op = state.find("lineOperation");
    if (op != state.end() && op->is_object() && op->value("active", false)) {
      kind = op->value("kind", "");
      if (kind.empty()) kind = "maintenance";
    }
  }
  MutexLock l(line_ops_mu_);
  if (kind.empty()) {
    line_ops_.erase(*line_no);
  } else {
    line_ops_[*line_no] = kind;
  }
}

std::string Server::LineOperationOf(int64_t line_no) const {
  MutexLock l(line_ops_mu_);
  auto it = line_ops_.find(line_no);
  return it == line_ops_.end() ? "" : it->second;
}

void Server::StartMQTT() {
  if (!MQTTEnabled()) return;
  const std::string& s = controller_serial_;
  struct Sub {
    std::string filter;
    const char* name;
    mqtt::MessageHandler handler;
  };
  auto report = [](DeviceReportHandler h, const char* what) -> mqtt::MessageHandler {
    return [h, what](const std::string& topic, const std::string& payload) {
      if (!h) {
        Logf("hwapi: %s message dropped (no handler) topic=%s", what, topic.c_str());
        return;
      }
      h(topic, payload);
    };
  };
  // The store's own intakes unless the host replaced them.
  DeviceReportHandler replaced = dev_replace_handler_;
  if (!replaced)
    replaced = [this](const std::string& t, const std::string& p) { OnDeviceReplaced(t, p); };
  DeviceReportHandler detected = dev_detected_handler_;
  if (!detected)
    detected = [this](const std::string& t, const std::string& p) { OnDevicesDetected(t, p); };
  // A detection report is taken in by one of the programs that share the broker and the store
  // (tolm-server, tolm-server-hw-bin): they subscribe in one shared group. A replaced-device
  // report stays with every program: the web application's stream relays it from the same
  // client, and the broker sends a client one copy for all its subscriptions of a topic, so a
  // shared one beside it could not keep the intake to one program; taking a report in twice
  // stores the same identity or revision again.
  std::vector<Sub> subs = {
      {mqtt::topics::DeviceReplace(s), "dev_replace", report(replaced, "dev_replace")},
      {mqtt::topics::Shared(mqtt::topics::kDeviceIntakeGroup, mqtt::topics::DeviceDetected(s)),
       "dev_detected", report(detected, "dev_detected")},
      {mqtt::topics::CommandResultFilter(s, "dev"), "device cmd result",
       [this](const std::string& t, const std::string& p) { OnDeviceCmdResult(t, p); }},
      {mqtt::topics::CommandResultFilter(s, "discover"), "discover cmd result",
       [this](const std::string& t, const std::string& p) { OnDiscoverResult(t, p); }},
      {mqtt::topics::LineStatePrefix(s) + "+", "line state",
       [this](const std::string& t, const std::string& p) { OnLineState(t, p); }},
  };
  for (auto& sub : subs) {
    Status st = SubscribeMQTT(sub.filter, std::move(sub.handler));
    if (st.ok()) {
      Logf("%s subscribed topic=%s", sub.name, sub.filter.c_str());
    } else {
      Logf("%s subscribe error topic=%s err=%s", sub.name, sub.filter.c_str(),
           st.message().c_str());
    }
  }
}

}  // namespace acs::hwapi
