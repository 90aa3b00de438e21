// The HTTPS settings API under "/api/hw/api/v1/tls" and its auditing wrapper.
#include "common/http/mux.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/tlsruntime/manager.h"

namespace acs::tlsruntime {
namespace {

using json::Json;

// RoutePatterns spells out the same path, so the two must change together.
constexpr std::string_view kPrefix = "/api/hw/api/v1/tls";

// Gives the part below the prefix without outer slashes: "/api/hw/api/v1/tls/self-signed/" becomes
// "self-signed", and the bare prefix becomes an empty text. The audit wrapper uses it to name the
// action.
std::string SubPath(const std::string& path) {
  std::string_view p = path;
  if (p.starts_with(kPrefix)) p.remove_prefix(kPrefix.size());
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// Goes through StatusJSON's text so that the reply has the same members as the journal's before
// and after trees. Text that does not parse gives an empty object, still with 200.
void WriteStatus(http::ResponseWriter& w, const TlsStatus& s) {
  Result<Json> j = json::ParseFirst(StatusJSON(s));
  httpx::WriteJSON(w, 200, j.ok() ? *j : Json::object());
}

Json StatusTree(const TlsStatus& s) {
  Result<Json> j = json::ParseFirst(StatusJSON(s));
  return j.ok() ? *j : Json::object();
}

}  // namespace

std::vector<std::string> Manager::RoutePatterns() {
  return {"/api/hw/api/v1/tls", "/api/hw/api/v1/tls/"};
}

void Manager::Handle(http::ResponseWriter& w, http::Request& r) { router_->ServeHTTP(w, r); }

namespace {

// Reads the request body into `body`; false when it has answered 400.
bool Decoded(http::ResponseWriter& w, http::Request& r, Json* body) {
  Status st = httpx::DecodeJSON(r, body);
  if (!st.ok()) httpx::WriteBadRequest(w, st);
  return st.ok();
}

// Finishes reading the body's members; false when it has answered 400.
bool Finished(http::ResponseWriter& w, json::ObjectReader& rd) {
  Status st = rd.Finish();
  if (!st.ok()) httpx::WriteBadRequest(w, st);
  return st.ok();
}

// The caller picks the failure code: 400 for activations, which depend on the request's data, and
// 500 for switching off, which takes no input.
void Reply(http::ResponseWriter& w, const Result<TlsStatus>& s, int fail_status) {
  if (!s.ok()) return httpx::WriteError(w, fail_status, s.status().message());
  WriteStatus(w, *s);
}

}  // namespace

// Every path or method without a route is answered 404 {"error": "not found"}.
std::shared_ptr<const http::Mux> Manager::BuildRouter() {
  std::vector<httpx::FullPathRoute> routes;
  auto route = [&](const char* method, const char* sub, http::Handler h) {
    routes.push_back({method, sub, std::move(h)});
  };
  // The handlers capture this, so the router must not be used after its Manager is gone.
  route("GET", "", [this](http::ResponseWriter& w, http::Request&) { WriteStatus(w, Status()); });
  // Members left out keep these empty values, which ActivateSelfSigned replaces: no hosts become
  // localhost and its loopback address, 0 days become 365, and a blank address keeps the
  // configured one.
  route("POST", "/self-signed", [this](http::ResponseWriter& w, http::Request& r) {
    Json body;
    if (!Decoded(w, r, &body)) return;
    json::ObjectReader rd(body, json::kLenient);
    std::vector<std::string> hosts;
    int64_t days = 0;
    std::string addr;
    rd.StrList("hosts", &hosts);
    rd.Int("days", &days);
    rd.Str("httpsAddr", &addr);
    if (!Finished(w, rd)) return;
    Reply(w, ActivateSelfSigned(hosts, days, addr), 400);
  });
  route("PUT", "/custom", [this](http::ResponseWriter& w, http::Request& r) {
    Json body;
    if (!Decoded(w, r, &body)) return;
    json::ObjectReader rd(body, json::kLenient);
    std::string cert, key, addr;
    rd.Str("certPem", &cert);
    rd.Str("keyPem", &key);
    rd.Str("httpsAddr", &addr);
    if (!Finished(w, rd)) return;
    Reply(w, ActivateCustom(cert, key, addr), 400);
  });
  // The body names a stored secret instead of carrying the key; ActivateSecret resolves it.
  route("POST", "/secret", [this](http::ResponseWriter& w, http::Request& r) {
    Json body;
    if (!Decoded(w, r, &body)) return;
    json::ObjectReader rd(body, json::kLenient);
    std::string ref, addr;
    rd.Str("secretRef", &ref);
    rd.Str("httpsAddr", &addr);
    if (!Finished(w, rd)) return;
    Reply(w, ActivateSecret(ref, addr), 400);
  });
  // Creates the secret without starting a listener or changing the settings, and answers 201 with
  // its reference. Serving with it takes a separate POST to /secret.
  route("POST", "/self-signed-secret", [this](http::ResponseWriter& w, http::Request& r) {
    Json body;
    if (!Decoded(w, r, &body)) return;
    json::ObjectReader rd(body, json::kLenient);
    std::string name;
    std::vector<std::string> hosts;
    int64_t days = 0;
    rd.Str("name", &name);
    rd.StrList("hosts", &hosts);
    rd.Int("days", &days);
    if (!Finished(w, rd)) return;
    Result<std::string> ref = CreateSelfSignedSecret(name, hosts, days);
    if (!ref.ok()) return httpx::WriteBadRequest(w, ref.status());
    Json out = Json::object();
    out["ref"] = *ref;
    httpx::WriteJSON(w, 201, out);
  });
  route("POST", "/disable",
        [this](http::ResponseWriter& w, http::Request&) { Reply(w, Disable(), 500); });
  return httpx::FullPathRouter(kPrefix, std::move(routes));
}

// Wraps the manager's handler and writes a journal event after each successful change. The journal
// and manager are kept as plain pointers and must outlive the handler; a null journal turns the
// recording off.
http::Handler AuditedHandler(journalapi::EventAppender* journal,
                             std::function<journalapi::Actor(const http::Request&)> actor_of,
                             Manager* manager) {
  return [journal, actor_of = std::move(actor_of), manager](http::ResponseWriter& w,
                                                            http::Request& r) {
    // Must be taken before Handle, which may replace the settings this snapshot is compared with.
    const TlsStatus before = manager->Status();
    manager->Handle(w, r);
    // A status of 0 means the handler set none, which counts here as a plain 200.
    const int status = w.status() == 0 ? 200 : w.status();
    // Reads, and requests answered with 300 or above, leave no record.
    if (r.method == "GET" || status >= 300 || journal == nullptr) return;
    const std::string sub = SubPath(r.path);
    journalapi::EventInput in;
    in.type_code = sub == "disable" ? "tls.disabled" : "tls.configured";
    in.summary = sub == "disable" ? "Отключён HTTPS" : "Изменена конфигурация HTTPS";
    in.actor = actor_of ? actor_of(r) : journalapi::Actor{};
    // The operator reference is added only when there is an id to point to; the actor itself is
    // recorded either way.
    if (in.actor.type == "operator" && !text::TrimSpace(in.actor.id).empty()) {
      in.refs.push_back({"operator", "operator", in.actor.id, in.actor.label});
    }
    // This is the route's name, such as "custom", not the manager's own mode text "custom_cert".
    in.context = nlohmann::ordered_json{{"mode", sub}};
    in.changes_before = StatusTree(before);
    in.changes_after = StatusTree(manager->Status());
    in.source = {"svc_back", "http", "api:" + r.path};
    // Not the request's cancellation: the change is made, so its record is written even when the
    // client has gone.
    if (Status st = journal->AppendEvent(CancelToken(), std::move(in)); !st.ok()) {
      // Handle has already produced the reply, so a failed append can only be logged.
      Logf("svc_back: append %s failed: %s", sub == "disable" ? "tls.disabled" : "tls.configured",
           st.message().c_str());
    }
  };
}

}  // namespace acs::tlsruntime
