// The router, the conventions every handler shares, label lookups and operator journaling.
#include "svc_back/internal/accessruntimeapi/server.h"

#include "common/http/mux.h"
#include "common/httpjson/httpjson.h"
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

std::vector<std::string> Server::RoutePatterns() { return BuildRouter(nullptr)->Patterns(); }

http::Handler Server::Handler() { return http::SharedMuxHandler(BuildRouter(this)); }

std::shared_ptr<http::Mux> Server::BuildRouter(Server* s) {
  auto mux = std::make_shared<http::Mux>();
  mux->SetMethodNotAllowed(httpjson::MethodNotAllowedAnswer());
  // Most routes answer a missing store before the method; the quota and pass-counter routes
  // check the method first.
  http::RouteOptions store_first;
  store_first.guard = [s](http::ResponseWriter& w, http::Request&) { return !StoreMissing(w, *s); };
  using Method = void (Server::*)(http::ResponseWriter&, http::Request&);
  const struct {
    const char* pattern;
    Method handler;
    bool store_first;
  } table[] = {
      {"POST /api/v1/quota-debit", &Server::HandleQuotaDebit, false},
      {"POST /api/v1/quota-spend/passage", &Server::HandleQuotaSpendPassage, false},
      {"GET /api/v1/pass-counter", &Server::HandlePassCounter, false},
      {"GET /api/v1/apb/occupancy", &Server::HandleAPBOccupancy, true},
      {"POST /api/v1/apb/passage", &Server::HandleAPBPassage, true},
      {"POST /api/v1/apb/reset", &Server::HandleAPBReset, true},
      {"GET /api/v1/presence/occupancy", &Server::HandlePresenceOccupancy, true},
      {"POST /api/v1/presence/passage", &Server::HandlePresencePassage, true},
      {"POST /api/v1/presence/session", &Server::HandlePresenceSession, true},
      {"POST /api/v1/presence/reset", &Server::HandlePresenceReset, true},
      {"GET /api/v1/conditions", &Server::HandleConditions, true},
      {"POST /api/v1/conditions/set", &Server::HandleConditionSet, true},
      {"POST /api/v1/conditions/clear", &Server::HandleConditionClear, true},
      {"GET /api/v1/current-access/events", &Server::HandleCurrentAccessEvents, true},
  };
  for (const auto& route : table) {
    mux->Handle(route.pattern, http::BindHandler(s, route.handler),
                route.store_first ? store_first : http::RouteOptions{});
  }
  http::RouteOptions sessions = store_first;
  sessions.trailing_slash = true;
  mux->Handle("GET /api/v1/ao-sessions", http::BindHandler(s, &Server::HandleAOSessionList),
              sessions);
  const http::Handler bad_id = httpjson::ErrorAnswer(400, "invalid accessObjectId");
  http::RouteOptions session = store_first;
  session.params.emplace("id", http::ParamType{[](std::string_view seg, int64_t* n) {
                                                 auto id = text::ParseInt64(text::TrimSpace(seg));
                                                 if (!id.ok() || *id < 1) return false;
                                                 *n = *id;
                                                 return true;
                                               },
                                               bad_id});
  mux->Handle("PUT /api/v1/ao-sessions/{id}", http::BindHandler(s, &Server::HandleAOSessionPut),
              session);
  mux->Handle("DELETE /api/v1/ao-sessions/{id}",
              http::BindHandler(s, &Server::HandleAOSessionDelete), session);
  // A deeper path names no access object.
  mux->Handle("/api/v1/ao-sessions/", [s, bad_id](http::ResponseWriter& w, http::Request& r) {
    if (!StoreMissing(w, *s)) bad_id(w, r);
  });
  return mux;
}

// ---- shared request handling ----

bool StoreMissing(http::ResponseWriter& w, const Server& s) {
  if (s.store() != nullptr) return false;
  httpx::WriteError(w, 503, "access_runtime store unavailable");
  return true;
}

bool DecodeBody(http::ResponseWriter& w, http::Request& r, json::Json* body) {
  if (Status st = httpx::DecodeJSON(r, body); !st.ok()) {
    httpx::WriteBadRequest(w, st);
    return false;
  }
  return true;
}

bool Finish(http::ResponseWriter& w, const json::ObjectReader& rd) {
  if (Status st = rd.Finish(); !st.ok()) {
    httpx::WriteBadRequest(w, st);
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
