// The router, the conventions every handler shares, label lookups and operator journaling.
#include "svc_back/internal/accessruntimeapi/server.h"

#include "common/http/mux.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_back/internal/accessruntimeapi/internal.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::accessruntimeapi {

std::string UTCSeconds(text::TimePoint tp) { return accessruntime::TimeRFC3339(tp); }

Server::Server(accessruntime::Store* store, std::string controller_serial)
    : store_(store), serial_(std::move(controller_serial)) {}

void Server::SetContextDBs(std::shared_ptr<db::Store> perm_db, std::shared_ptr<db::Store> hw_db) {
  perm_db_ = std::move(perm_db);
  hw_db_ = std::move(hw_db);
}

std::string Server::ResolveSerial(const std::string& s) const {
  std::string t = text::TrimSpace(s);
  return t.empty() ? serial_ : t;
}

std::vector<std::string> Server::RoutePatterns() {
  return {
      "/api/v1/quota-debit",          "/api/v1/quota-spend/passage", "/api/v1/pass-counter",
      "/api/v1/ao-sessions",          "/api/v1/ao-sessions/",        "/api/v1/apb/occupancy",
      "/api/v1/apb/passage",          "/api/v1/apb/reset",           "/api/v1/presence/occupancy",
      "/api/v1/presence/passage",     "/api/v1/presence/session",    "/api/v1/presence/reset",
      "/api/v1/conditions",           "/api/v1/conditions/set",      "/api/v1/conditions/clear",
      "/api/v1/current-access/events"};
}

http::Handler Server::Handler() {
  auto mux = std::make_shared<http::Mux>();
  using Method = void (Server::*)(http::ResponseWriter&, http::Request&);
  const std::vector<std::pair<std::string, Method>> table = {
      {"/api/v1/quota-debit", &Server::HandleQuotaDebit},
      {"/api/v1/quota-spend/passage", &Server::HandleQuotaSpendPassage},
      {"/api/v1/pass-counter", &Server::HandlePassCounter},
      {"/api/v1/ao-sessions", &Server::HandleAOSessions},
      {"/api/v1/ao-sessions/", &Server::HandleAOSessions},
      {"/api/v1/apb/occupancy", &Server::HandleAPBOccupancy},
      {"/api/v1/apb/passage", &Server::HandleAPBPassage},
      {"/api/v1/apb/reset", &Server::HandleAPBReset},
      {"/api/v1/presence/occupancy", &Server::HandlePresenceOccupancy},
      {"/api/v1/presence/passage", &Server::HandlePresencePassage},
      {"/api/v1/presence/session", &Server::HandlePresenceSession},
      {"/api/v1/presence/reset", &Server::HandlePresenceReset},
      {"/api/v1/conditions", &Server::HandleConditions},
      {"/api/v1/conditions/set", &Server::HandleConditionSet},
      {"/api/v1/conditions/clear", &Server::HandleConditionClear},
      {"/api/v1/current-access/events", &Server::HandleCurrentAccessEvents},
  };
  for (const auto& [pattern, method] : table) {
    mux->Handle(pattern, http::BindHandler(this, method));
  }
  return http::SharedMuxHandler(mux);
}

// ---- shared request handling ----

bool StoreMissing(http::ResponseWriter& w, const Server& s) {
  if (s.store() != nullptr) return false;
  httpx::WriteError(w, 503, "access_runtime store unavailable");
  return true;
}

bool MethodNot(http::ResponseWriter& w, const http::Request& r, const char* method) {
  if (r.method == method) return false;
  httpx::WriteError(w, 405, "method not allowed");
  return true;
}

bool DecodeBody(http::ResponseWriter& w, http::Request& r, json::Json* body) {
  if (Status st = httpx::DecodeJSON(r, body); !st.ok()) {
    httpx::WriteError(w, 400, st.message());
    return false;
  }
  return true;
}

bool Finish(http::ResponseWriter& w, const json::ObjectReader& rd) {
  if (Status st = rd.Finish(); !st.ok()) {
    httpx::WriteError(w, 400, st.message());
    return false;
  }
  return true;
}

bool BadRequest(http::ResponseWriter& w, bool failed, const char* message) {
  if (failed) httpx::WriteError(w, 400, message);
  return failed;
}

std::string Direction(const std::string& d) { return text::ToLower(text::TrimSpace(d)); }

// ---- labels ----

namespace {

std::string LookupText(const std::shared_ptr<db::Store>& db, const char* sql,
                       const db::Value& arg) {
  if (!db) return "";
  auto row = db->QueryRow(sql, {arg});
  if (!row.ok() || !*row || (*row)->IsNull(0)) return "";
  return text::TrimSpace((*row)->Text(0));
}

std::string Or(std::string v, std::string def) { return v.empty() ? def : v; }

}  // namespace

std::string Server::LookupPersonLabel(int64_t id) {
  return Or(LookupText(perm_db_, "SELECT display_name FROM persons WHERE person_id=?;", id),
            "персона " + std::to_string(id));
}

std::string Server::LookupPassLabel(int64_t id) {
  return Or(LookupText(perm_db_, "SELECT number FROM passes WHERE pass_id=?;", id),
            "пропуск " + std::to_string(id));
}

std::string Server::LookupAOLabel(int64_t id) {
  return Or(LookupText(hw_db_, "SELECT name FROM access_objects WHERE access_object_id=?;", id),
            "объект доступа " + std::to_string(id));
}

// ---- operator journaling ----

std::optional<journalapi::Actor> Server::OperatorOf(const http::Request& r) const {
  if (!actor_) return std::nullopt;
  journalapi::Actor a = actor_(r);
  if (a.type != "operator" || text::TrimSpace(a.id).empty()) return std::nullopt;
  return a;
}

Status Server::AppendOperatorAudit(const http::Request& r, const journalapi::Actor& actor,
                                   journalapi::EventInput ev) {
  if (journal_ == nullptr) return Status::Ok();
  if (text::TrimSpace(ev.controller_serial).empty()) ev.controller_serial = serial_;
  ev.actor = actor;
  ev.refs.insert(ev.refs.begin(), journalapi::Ref{"operator", "operator", actor.id, actor.label});
  ev.source = journalapi::Source{"svc_back", "http", "api:" + r.mount_prefix + r.path};
  // A committed change is journaled even when the client has gone away.
  CancelToken background;
  return journal_->AppendEvent(background, std::move(ev));
}

}  // namespace acs::accessruntimeapi
