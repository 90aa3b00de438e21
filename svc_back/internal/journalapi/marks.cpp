// Event marks: operator tags beside the append-only rows (outside the hash chain), each effective
// change journaled as "journal.mark.added" / "journal.mark.removed".
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::journalapi {
namespace {
// The limit counts runes, not bytes, so 64 Cyrillic letters pass although they take 128 bytes in
// UTF-8.
constexpr size_t kMaxTagRunes = 64;
}

void Server::HandleMarks(http::ResponseWriter& w, http::Request& r) {
  // ArchiveReadDB is handed the writer, so on a null store the handler returns without writing an
  // answer of its own.
  auto store = ArchiveReadDB(w, r);
  if (!store) return;
  json::Json items = json::Json::array();
  // NOCASE makes the order ignore the case of ASCII letters; a plain byte order would put "Zeta"
  // before "alpha". With no marks the callback never runs and items stays an empty array rather
  // than null.
  Status st = store->Query(
      "SELECT tag, COUNT(*) FROM journal_event_marks GROUP BY tag ORDER BY tag COLLATE NOCASE", {},
      [&](const db::Row& row) {
        json::Json o = json::Json::object();
        o["tag"] = row.Text(0);
        o["count"] = row.Int(1);
        items.push_back(std::move(o));
        return Status::Ok();
      });
  if (!st.ok()) return httpx::WriteServerError(w, st);
  json::Json o = json::Json::object();
  o["items"] = std::move(items);
  httpx::WriteJSON(w, 200, o);
}

// Adds or removes one tag on one event. The checks run in a fixed order: id, tag, event, then
// method, so an unsupported method on an unknown event answers 404, not 405. Both branches report
// whether a row really changed, and only a real change is passed to AppendMarkAudit.
void Server::HandleEventMark(http::ResponseWriter& w, http::Request& r, MarkOp op) {
  auto id = text::ParseInt64(text::TrimSpace(r.PathValue("id")));
  if (!id.ok() || *id <= 0) return httpx::WriteError(w, 400, "invalid event id");
  std::string tag = text::TrimSpace(r.PathValue("tag"));
  size_t runes = text::RuneCount(tag);
  if (runes < 1 || runes > kMaxTagRunes) return httpx::WriteError(w, 400, "invalid mark tag");
  auto row = db_->QueryRow("SELECT summary FROM journal_events WHERE event_id = ?", {*id});
  if (!row.ok()) return httpx::WriteServerError(w, row.status());
  if (!row->has_value()) return httpx::WriteError(w, 404, "event not found");
  if (op == MarkOp::kNone) return httpx::WriteError(w, 405, "method not allowed");
  // Kept for the record's refs, which name the event by its summary as well as its id.
  std::string event_summary = (*row)->Text(0);
  Actor actor = ResolveActor(r);
  json::Json o = json::Json::object();
  o["eventId"] = *id;
  o["tag"] = tag;
  if (op == MarkOp::kAdd) {
    std::string created_by = actor.label.empty() ? actor.id : actor.label;
    // A tag already on the event is ignored and changes 0 rows, so repeating the request answers
    // 200 with added=false and writes no second record.
    auto changed = db_->ExecChanges(
        "INSERT OR IGNORE INTO journal_event_marks (event_id, tag, created_by) VALUES (?, ?, ?)",
        {*id, tag, created_by});
    if (!changed.ok()) return httpx::WriteServerError(w, changed.status());
    bool added = *changed > 0;
    if (added) {
      Status audited = AppendMarkAudit(
          r, "journal.mark.added",
          Sprintf("Добавлена метка «%s» на событие журнала №%lld", tag.c_str(), (long long)*id),
          *id, tag, event_summary, actor);
      // The mark is not rolled back here: the row stays, and the client is told that the record
      // failed.
      if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
    }
    o["added"] = added;
    return httpx::WriteJSON(w, 200, o);
  }
  // With kNone and kAdd handled above, what is left is removal. Deleting an absent tag changes 0
  // rows and answers 200 with removed=false, not 404.
  auto changed = db_->ExecChanges("DELETE FROM journal_event_marks WHERE event_id = ? AND tag = ?",
                                  {*id, tag});
  if (!changed.ok()) return httpx::WriteServerError(w, changed.status());
  bool removed = *changed > 0;
  if (removed) {
    Status audited = AppendMarkAudit(
        r, "journal.mark.removed",
        Sprintf("Снята метка «%s» с события журнала №%lld", tag.c_str(), (long long)*id), *id, tag,
        event_summary, actor);
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  }
  o["removed"] = removed;
  return httpx::WriteJSON(w, 200, o);
}

// Builds the journal event for a change that is already stored, so callers must run it after their
// INSERT or DELETE. Its status has to be checked, since the caller's answer depends on it.
Status Server::AppendMarkAudit(const http::Request& r, const std::string& type_code,
                               const std::string& summary, int64_t event_id, const std::string& tag,
                               const std::string& event_summary, const Actor& actor) {
  EventInput in;
  in.type_code = type_code;
  in.result = "ok";
  in.actor = actor;
  in.summary = summary;
  in.refs = MarkAuditRefs(event_id, event_summary, actor);
  json::Json ctx = json::Json::object();
  ctx["tag"] = tag;
  in.context = ctx;
  in.source = {"svc_back", "http", "api:" + r.path};
  return AppendEvent(CancelToken(), std::move(in));  // the mark is stored: never lose its record
}

}  // namespace acs::journalapi
