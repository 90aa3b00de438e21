#include "svc_back/internal/journalapi/server.h"

#include <chrono>
#include <set>
#include <tuple>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalintegrity/chain.h"

namespace acs::journal {
namespace {

int64_t UnixMillis(std::chrono::system_clock::time_point tp) {
  return std::chrono::floor<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

std::vector<Ref> NormalizeRefs(const std::vector<Ref>& in) {
  std::vector<Ref> out;
  out.reserve(in.size());
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& r : in) {
    Ref n{text::TrimSpace(r.role), text::TrimSpace(r.type), text::TrimSpace(r.id), text::TrimSpace(r.label)};
    if (n.type.empty() || n.id.empty()) continue;
    if (n.role.empty()) n.role = n.type;
    if (!seen.insert({n.role, n.type, n.id}).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

constexpr const char* kInsertEvent =
    "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, severity, result, "
    "alarm_relevant, actor_type, actor_id, actor_label, summary, context_json, changes_json, link_changes_json, "
    "session_id, correlation_id, request_id, source_service, source_kind, source_topic) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr const char* kInsertRef =
    "INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id, label) VALUES (?,?,?,?,?)";
constexpr const char* kUpdateHash = "UPDATE journal_events SET row_hash = ?, hash_v = ? WHERE event_id = ?";

}  // namespace

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<db::Store> db, std::string db_path,
                                            std::string migrations_dir, std::string controller_serial) {
  auto reg = registry::Load();
  if (!reg.ok()) return reg.status();
  std::unique_ptr<Server> s(new Server());
  s->db_ = std::move(db);
  s->db_path_ = std::move(db_path);
  s->migrations_dir_ = std::move(migrations_dir);
  s->serial_ = text::TrimSpace(controller_serial);
  s->registry_ = std::move(reg).value();
  return s;
}

void Server::SetContextDBs(std::shared_ptr<db::Store> hw_db, std::shared_ptr<db::Store> perm_db) {
  hw_db_ = std::move(hw_db);
  perm_db_ = std::move(perm_db);
}
void Server::SetMQTTClient(std::shared_ptr<mqtt::Client> client) { mqtt_ = std::move(client); }
void Server::SetActorResolver(ActorResolver resolver) { actor_resolver_ = std::move(resolver); }
void Server::SetPermissionChecker(PermissionChecker checker) { permission_checker_ = std::move(checker); }
void Server::SetArchiveSessionResolver(ArchiveSessionResolver resolver) { archive_sessions_ = std::move(resolver); }
void Server::SetBuildInfo(std::string build_version, std::string git_sha) {
  build_version_ = std::move(build_version);
  git_sha_ = std::move(git_sha);
}

http::Handler Server::Handler() {
  if (!mux_) {
    auto mux = std::make_unique<http::Mux>();
    auto bind = [this](auto fn) { return http::BindHandler(this, fn); };
    mux->Handle("/health", bind(&Server::HandleHealth));
    mux->Handle("/schema", bind(&Server::HandleSchema));
    mux->Handle("/api/v1/journal/events", bind(&Server::HandleEventsRoute));
    mux->Handle("/api/v1/journal/events/", bind(&Server::HandleEventsRoute));
    mux->Handle("/api/v1/journal/marks", bind(&Server::HandleMarks));
    mux->Handle("/api/v1/journal/alarms", bind(&Server::HandleAlarmsRoute));
    mux->Handle("/api/v1/journal/alarms/", bind(&Server::HandleAlarmsRoute));
    mux->Handle("/api/v1/journal/stream/operational", bind(&Server::HandleOperationalStream));
    mux->Handle("/api/v1/journal/meta", bind(&Server::HandleMeta));
    // The integrity, archive and report routes are added by their packages when they exist.
    mux_ = std::move(mux);
  }
  return mux_->AsHandler();
}

std::vector<std::string> Server::RoutePatterns() {
  Handler();
  return mux_->Patterns();
}

void Server::AddRoute(const std::string& pattern, http::Handler handler) {
  Handler();
  mux_->Handle(pattern, std::move(handler));
}

Actor Server::ResolveActor(const http::Request& r) const {
  if (!actor_resolver_) return {};
  return actor_resolver_(r);
}

std::shared_ptr<db::Store> Server::ArchiveReadDB(http::ResponseWriter& w, const http::Request& r) {
  std::string id = text::TrimSpace(r.Query("archive"));
  if (id.empty()) return db_;
  std::shared_ptr<db::Store> session = archive_sessions_ ? archive_sessions_(id) : nullptr;
  if (!session) {
    httpx::WriteError(w, 404, "archive session not found or expired");
    return nullptr;
  }
  return session;
}

bool Server::RejectArchiveParam(http::ResponseWriter& w, const http::Request& r) {
  if (text::TrimSpace(r.Query("archive")).empty()) return false;
  httpx::WriteError(w, 400, "archive sessions are read-only");
  return true;
}

std::vector<Ref> MarkAuditRefs(int64_t event_id, const std::string& event_summary, const Actor& actor) {
  std::vector<Ref> refs = {{"journal_event", "journal_event", std::to_string(event_id), event_summary}};
  if (actor.type == "operator" && !actor.id.empty()) refs.push_back({"operator", "operator", actor.id, actor.label});
  return refs;
}

Result<std::string> Server::ChainPrevHashLocked(db::Tx& tx) {
  // The head is read inside the append's own write transaction (BEGIN IMMEDIATE), never taken from
  // memory: another writer on the same file (a second connection or process) may have appended
  // since, and chaining on a remembered head would fork the chain.
  auto newest = tx.QueryRow("SELECT row_hash FROM journal_events ORDER BY event_id DESC LIMIT 1");
  if (!newest.ok()) return newest.status();
  if (newest->has_value()) {
    std::string head = (*newest)->Text(0);
    if (text::TrimSpace(head).empty())
      return FailedPreconditionError(
          "journal head row has no row_hash (pre-integrity database, recreate journals.sqlite)");
    return head;
  }
  auto header = tx.QueryRow("SELECT genesis_hash FROM journal_chain_header WHERE id = 1");
  if (!header.ok()) return header.status();
  std::string genesis;
  if (header->has_value()) {
    genesis = (*header)->Text(0);
  } else {
    genesis = journalintegrity::GenesisHash(serial_, kHashVersion);
    ACS_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO journal_chain_header (id, controller_serial, hash_v, genesis_hash) VALUES (1, ?, ?, ?)",
        {serial_, int64_t(kHashVersion), genesis}));
  }
  auto seg = tx.QueryRow("SELECT root_hash FROM journal_segments ORDER BY segment_id DESC LIMIT 1");
  if (!seg.ok()) return seg.status();
  return seg->has_value() ? (*seg)->Text(0) : genesis;
}

Status Server::AppendEvent(const CancelToken& ctx, EventInput in) {
  if (!db_) return Status::Ok();
  const std::string code = text::TrimSpace(in.type_code);
  auto fail = [&](Status st) {
    Logf("journal: append %s failed: %s", code.c_str(), st.message().c_str());
    return st;
  };
  auto classified = registry_.Classify(code, in.result, in.severity_override, in.alarm_override);
  if (!classified.ok()) return fail(classified.status());
  const registry::EventType* type = classified->type;
  const std::string& severity = classified->severity;
  const std::string& result = classified->result;
  const bool alarm = classified->alarm;

  auto ts = in.timestamp == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : in.timestamp;
  const int64_t ts_ms = UnixMillis(ts);
  std::string serial = text::TrimSpace(in.controller_serial);
  if (serial.empty()) serial = serial_;
  if (serial.empty()) return fail(InvalidArgumentError("journal: missing controller serial"));

  std::string summary = text::TrimSpace(in.summary);
  if (summary.empty()) summary = type->title_ru;

  std::vector<Change> changes;
  if (in.changes_before.has_value() || in.changes_after.has_value()) {
    auto built = BuildChanges(in.changes_before, in.changes_after);
    if (!built.ok()) return fail(built.status().WithContext("journal: " + code));
    changes = std::move(built).value();
  }
  ApplyChangeLabels(changes, in.change_labels);
  std::vector<LinkChange> link_changes;
  for (const auto& set : in.link_sets) {
    auto part = BuildLinkChanges(set.relation, set.before, set.after);
    link_changes.insert(link_changes.end(), part.begin(), part.end());
  }
  auto changes_json = MarshalCanonical(ChangesToJson(changes));
  if (!changes_json.ok()) return fail(changes_json.status().WithContext("journal: " + code + ": marshal changes"));
  auto links_json = MarshalCanonical(LinkChangesToJson(link_changes));
  if (!links_json.ok()) return fail(links_json.status().WithContext("journal: " + code + ": marshal link changes"));
  json::Json context = json::Json::object();
  if (in.context.has_value() && !in.context->is_null()) {
    if (!in.context->is_object())
      return fail(InvalidArgumentError("journal: " + code + ": marshal context: context must be a JSON object"));
    context = *in.context;
  }
  auto context_json = MarshalCanonical(context);
  if (!context_json.ok()) return fail(context_json.status().WithContext("journal: " + code + ": marshal context"));

  std::vector<Ref> refs = NormalizeRefs(in.refs);

  journalintegrity::RowColumns cols;
  cols.ts_ms = ts_ms;
  cols.controller_serial = serial;
  cols.category = type->category;
  cols.domain = type->domain;
  cols.type_code = code;
  cols.severity = severity;
  cols.result = result;
  cols.alarm_relevant = alarm;
  cols.actor_type = text::TrimSpace(in.actor.type);
  cols.actor_id = text::TrimSpace(in.actor.id);
  cols.actor_label = text::TrimSpace(in.actor.label);
  cols.summary = summary;
  cols.session_id = text::TrimSpace(in.session_id);
  cols.correlation_id = text::TrimSpace(in.correlation_id);
  cols.request_id = text::TrimSpace(in.request_id);
  cols.source_service = text::TrimSpace(in.source.service);
  cols.source_kind = text::TrimSpace(in.source.kind);
  cols.source_topic = text::TrimSpace(in.source.topic);

  const std::string ingest_id = text::TrimSpace(in.ingest_id);
  MutexLock lock(write_mu_);
  if (ctx.cancelled()) return fail(CancelledError("context canceled"));
  std::string row_hash;
  bool duplicate = false;
  Status st = db_->WithTx([&](db::Tx& tx) REQUIRES(write_mu_) -> Status {
    if (!ingest_id.empty()) {
      auto seen = tx.QueryRow("SELECT event_id FROM journal_ingest_ids WHERE ingest_id = ?", {ingest_id});
      if (!seen.ok()) return seen.status().WithContext("journal: ingest id");
      if (seen->has_value()) {
        duplicate = true;
        return Status::Ok();
      }
    }
    auto prev = ChainPrevHashLocked(tx);
    if (!prev.ok()) return prev.status().WithContext("journal: chain head");
    auto id = tx.ExecReturningId(
        kInsertEvent,
        {cols.ts_ms, cols.controller_serial, cols.category, cols.domain, cols.type_code, cols.severity, cols.result,
         int64_t(cols.alarm_relevant ? 1 : 0), cols.actor_type, cols.actor_id, cols.actor_label, cols.summary,
         *context_json, *changes_json, *links_json, cols.session_id, cols.correlation_id, cols.request_id,
         cols.source_service, cols.source_kind, cols.source_topic});
    if (!id.ok()) return id.status();
    cols.event_id = *id;
    for (const auto& r : refs) ACS_RETURN_IF_ERROR(tx.Exec(kInsertRef, {cols.event_id, r.role, r.type, r.id, r.label}));
    journalintegrity::Row row;
    static_cast<journalintegrity::RowColumns&>(row) = cols;
    row.context_json = *context_json;
    row.changes_json = *changes_json;
    row.link_changes_json = *links_json;
    for (const auto& r : refs) row.refs.push_back({r.role, r.type, r.id, r.label});
    auto hash = journalintegrity::RowHash(*prev, row);
    if (!hash.ok()) return hash.status().WithContext("journal: " + code + ": row hash");
    row_hash = *hash;
    ACS_RETURN_IF_ERROR(tx.Exec(kUpdateHash, {row_hash, int64_t(kHashVersion), cols.event_id}));
    if (ingest_id.empty()) return Status::Ok();
    return tx.Exec("INSERT INTO journal_ingest_ids (ingest_id, event_id) VALUES (?, ?)", {ingest_id, cols.event_id});
  });
  {
    std::lock_guard<std::mutex> failure(failure_mu_);
    if (!st.ok()) {
      if (append_failure_.empty()) append_failing_since_ = std::chrono::system_clock::now();
      append_failure_ = st.message();
    } else {
      append_failure_.clear();
    }
  }
  // A store that cannot take the write (full, read-only, unreadable) is a passing failure of the
  // journal, not of the event: the caller may offer the same event again.
  if (!st.ok()) return fail(Status(StatusCode::kUnavailable, st.message()));
  if (duplicate) {
    Logf("journal: append %s skipped: ingest id %s already journaled", code.c_str(), ingest_id.c_str());
    return Status::Ok();
  }

  JournalEvent e;
  static_cast<journalintegrity::RowColumns&>(e) = std::move(cols);
  e.refs = std::move(refs);
  e.changes = std::move(changes);
  e.link_changes = std::move(link_changes);
  e.context = std::move(context);
  PublishEventLocked(std::move(e));
  return Status::Ok();
}

void Server::PublishEvent(JournalEvent e) { PublishEventLocked(std::move(e)); }

std::optional<std::string> Server::AppendFailure() const {
  std::lock_guard<std::mutex> lock(failure_mu_);
  if (append_failure_.empty()) return std::nullopt;
  return "since " + text::FormatRFC3339(append_failing_since_) + ": " + append_failure_;
}

void Server::PublishEventLocked(JournalEvent e) {
  if (hub_.ClientCount() == 0) return;
  if (e.display.empty()) e.display = BuildContextDisplay(e.context);
  auto bytes = json::TryWrite(EventToJson(e));
  if (!bytes.ok()) return;
  HubMessage msg{std::make_shared<const JournalEvent>(std::move(e)),
                 std::make_shared<const std::string>(std::move(bytes).value())};
  hub_.Broadcast(msg);
}

void Server::HandleHealth(http::ResponseWriter& w, http::Request& r) {
  json::Json o = json::Json::object();
  o["status"] = "ok";
  if (!build_version_.empty()) o["buildVersion"] = build_version_;
  if (!git_sha_.empty()) o["gitSha"] = git_sha_;
  o["databasePath"] = db_path_;
  httpx::WriteJSON(w, 200, o);
}

void Server::HandleSchema(http::ResponseWriter& w, http::Request& r) {
  json::Json tables = json::Json::array();
  if (db_) {
    Status st = db_->Query("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name", {},
                           [&](const db::Row& row) {
                             json::Json t = json::Json::object();
                             t["name"] = row.Text(0);
                             t["sql"] = row.Text(1);
                             tables.push_back(std::move(t));
                             return Status::Ok();
                           });
    if (!st.ok()) {
      httpx::WriteError(w, 500, st.message());
      return;
    }
  }
  json::Json o = json::Json::object();
  o["tables"] = std::move(tables);
  httpx::WriteJSON(w, 200, o);
}

}  // namespace acs::journal
