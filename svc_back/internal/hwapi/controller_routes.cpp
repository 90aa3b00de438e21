// Routes of the controllers: list, read and update.
#include "common/text/text.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// Members left out of the body leave their optional empty, and UpdateController then leaves those
// columns alone.
Result<ControllerUpdateDTO> DecodeControllerUpdate(const Json& body) {
  ControllerUpdateDTO u;
  json::ObjectReader rd(body, json::kStrict);
  rd.OptBool("enabled", &u.enabled);
  rd.OptStr("role", &u.role);
  rd.OptStr("ipOrDns", &u.ip_or_dns);
  rd.OptStr("fwVersion", &u.fw_version);
  Status a = OptObjectMember(rd, "timezoneNtp", &u.timezone_ntp);
  Status b = OptObjectMember(rd, "backupConfig", &u.backup_config);
  Status c = OptObjectMember(rd, "props", &u.props);
  // The reader's own error is reported first; the object members follow in the order timezoneNtp,
  // backupConfig, props, so a body with several mistakes gives one predictable message.
  ACS_RETURN_IF_ERROR(rd.Finish());
  ACS_RETURN_IF_ERROR(a);
  ACS_RETURN_IF_ERROR(b);
  ACS_RETURN_IF_ERROR(c);
  return u;
}

// A missing record and a blank serial both fall back to the general word, so a journal summary
// never ends in an empty name.
std::string ControllerLabel(const std::optional<ControllerDTO>& c) {
  std::string s = c ? text::TrimSpace(c->controller_serial) : "";
  return s.empty() ? "сервер" : s;
}

}  // namespace

void Server::HandleControllerList(http::ResponseWriter& w, http::Request& r) {
  AnswerRead(w, r, [&]() -> ReadAnswer {
    auto list = ListControllers(*db_);
    if (!list.ok()) return ReadError(500, list.status().message());
    return {200, ListOrNull(*list)};
  });
}

void Server::HandleControllerRead(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = r.PathValue("serial");
  AnswerRead(w, r, [&]() -> ReadAnswer {
    auto c = GetController(*db_, serial);
    if (!c.ok()) return ReadError(500, c.status().message());
    // Two levels are checked: the outer result tells a failed query (500), the inner optional
    // tells a missing row (404).
    if (!*c) return ReadError(404, "not found");
    return {200, (*c)->ToJson()};
  });
}

void Server::HandleControllerUpdate(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = r.PathValue("serial");
  auto upd = DecodeBodyAs(r, DecodeControllerUpdate);
  if (!upd.ok()) return WriteBadRequest(w, upd.status());
  // Read ahead of the update because it serves twice: it decides the 404 and supplies the "before"
  // side of the journal event.
  auto before = GetController(*db_, serial);
  if (!before.ok()) return WriteServerError(w, before.status());
  // A controller that does not exist is not found, also for an empty update.
  if (!*before) return WriteError(w, 404, "not found");
  auto changed = UpdateController(*db_, serial, *upd);
  if (!changed.ok()) return WriteServerError(w, changed.status());
  auto after = GetController(*db_, serial);
  // The update is already stored here, so a failed re-read does not fail the request: the event
  // then carries an empty object as its "after" side and the general label.
  std::optional<ControllerDTO> after_rec = after.ok() ? *after : std::nullopt;
  std::string label = ControllerLabel(after_rec);
  journalapi::EventInput ev;
  ev.type_code = "controller.updated";
  ev.summary = "Изменён сервер: " + label;
  ev.refs.push_back(journalapi::Ref{"controller", "controller", serial, label});
  ev.changes_before = (*before)->ToJson();
  ev.changes_after = after_rec ? after_rec->ToJson() : Json::object();
  // The event is written after the update, so a journal failure changes the answer but does not
  // undo the stored values.
  Status audited = AppendChangeAudit(&r, std::move(ev));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json::object({{"status", "ok"}}));
}

}  // namespace acs::hwapi
