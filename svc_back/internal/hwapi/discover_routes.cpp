// Routes of the adapter discovery: the host's IPv4 networks, and scan, check, adoption and batch
// adoption, each one discovery command whose final result is the answer.
#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/discover.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"

namespace acs::hwapi {

namespace {

// Waits for a final result: acknowledgements are skipped; none when `budget` passed or the request
// was cancelled first.
std::optional<Json> WaitFinal(Server::Waiter& w, const CancelToken& cancel,
                              std::chrono::milliseconds budget) {
  CancelRegistration wake(cancel, [&w] {
    { MutexLock lock(w.mu); }
    w.arrived.NotifyAll();
  });
  const auto until = std::chrono::steady_clock::now() + budget;
  MutexLock lock(w.mu);
  for (;;) {
    while (!w.results.empty()) {
      Json r = std::move(w.results.front());
      w.results.erase(w.results.begin());
      if (DiscoverResultIsFinal(r)) return r;
    }
    if (cancel.cancelled() || !w.arrived.WaitUntil(w.mu, until)) {
      // A result that came with the deadline still counts.
      while (!w.results.empty()) {
        Json r = std::move(w.results.front());
        w.results.erase(w.results.begin());
        if (DiscoverResultIsFinal(r)) return r;
      }
      return std::nullopt;
    }
  }
}

}  // namespace

Status Server::PublishDiscoverCmd(const std::string& request_id, const Json& payload,
                                  const char* log_what) {
  std::string serial = text::TrimSpace(controller_serial_);
  if (serial.empty()) return InvalidArgumentError("missing controllerSerial");
  const std::string trimmed = text::TrimSpace(discover_instance_id_);
  const std::string instance = trimmed.empty() ? std::string(1, '1') : trimmed;
  // "FEMO/cmd/<serial>/discover/<instance>"; the command's results come back on
  // mqtt::topics::CommandResultFilter(serial, "discover").
  std::string topic = mqtt::topics::DeviceCommand(serial, 0);
  topic = topic.substr(0, topic.size() - std::string_view("dev/0").size()) + "discover/" + instance;
  std::string body = json::Write(json::FromMap({
      {"controllerSerial", serial},
      {"payload", payload},
      {"schema", std::string(mqtt::kEnvelopeSchema)},
      {"source", std::string(mqtt::kBackendSource)},
      {"traceId", request_id},
      {"ts", text::FormatRFC3339Nano(std::chrono::system_clock::now())},
  }));
  Status st = PublishMQTT(topic, body, false);
  if (!st.ok())
    Logf("%s publish error topic=%s err=%s", log_what, topic.c_str(), st.message().c_str());
  return st;
}

void Server::HandleDiscoverNetworks(http::ResponseWriter& w, http::Request& r) {
  auto addrs = HostInterfaceAddresses();
  if (!addrs.ok()) return WriteServerError(w, addrs.status());
  WriteJSON(w, 200, DiscoverIPv4Networks(*addrs));
}

void Server::HandleDiscoverOperation(http::ResponseWriter& w, http::Request& r, int kind_int) {
  static const char* const kLog[] = {"discover line cmd", "discover line check cmd",
                                     "discover line adopt cmd", "discover line batch adopt cmd"};
  const auto kind = static_cast<DiscoverKind>(kind_int);
  if (!MQTTEnabled()) return WriteError(w, 503, "mqtt is not configured");
  auto cmd = DecodeBodyAs(r, [kind](const Json& body) { return BuildDiscoverCommand(kind, body); });
  if (!cmd.ok()) {
    return WriteError(w, cmd.status().code() == StatusCode::kInternal ? 500 : 400,
                      cmd.status().message());
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->capacity = 4;
  RegisterDiscoverWaiter(cmd->request_id, waiter);
  struct Leave {
    Server* s;
    const std::string& id;
    const std::shared_ptr<Waiter>& own;
    ~Leave() { s->UnregisterDiscoverWaiter(id, own); }
  } leave{this, cmd->request_id, waiter};
  Status st = PublishDiscoverCmd(cmd->request_id, cmd->payload, kLog[kind]);
  if (!st.ok()) return WriteError(w, 502, st.message());
  auto result = WaitFinal(*waiter, r.cancel, DiscoverWaitBudget(kind, cmd->timeout_ms));
  if (!result) return WriteError(w, 504, DiscoverTimeoutMessage(kind));
  // Another discovery operation held the adapters for the whole of the command's budget: its
  // name is in the result's error.
  if (result->is_object() && result->value("status", "") == "busy")
    return WriteJSON(w, 409, *result);
  WriteJSON(w, 200, *result);
}

}  // namespace acs::hwapi
