#include "svc_back/internal/journalintegrity/verify.h"

#include <map>
#include <set>

#include "common/json/json.h"

namespace acs::journalintegrity {
namespace {

std::string Fmt(const char* f, int64_t a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, static_cast<long long>(a));
  return buf;
}
std::string Fmt(const char* f, int64_t a, int64_t b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, static_cast<long long>(a), static_cast<long long>(b));
  return buf;
}

// The internal end of a walk once a violation is recorded.
Status StopWalk() {
  return Status(StatusCode::kFailedPrecondition, "journalintegrity: walk stopped");
}
bool IsStopWalk(const Status& st) {
  return st.code() == StatusCode::kFailedPrecondition &&
         st.message() == "journalintegrity: walk stopped";
}
Status WalkInterrupted() { return CancelledError("journalintegrity: walk interrupted"); }
bool IsInterrupted(const Status& st) {
  return st.code() == StatusCode::kCancelled &&
         st.message() == "journalintegrity: walk interrupted";
}

constexpr const char* kRowColumns =
    "event_id, ts_ms, controller_serial, category, domain, type_code, severity, result, "
    "alarm_relevant, "
    "actor_type, actor_id, actor_label, summary, context_json, changes_json, link_changes_json, "
    "session_id, "
    "correlation_id, request_id, source_service, source_kind, source_topic, row_hash, hash_v";

Row ScanRow(const db::Row& r) {
  Row row;
  row.event_id = r.Int(0);
  row.ts_ms = r.Int(1);
  row.controller_serial = r.Text(2);
  row.category = r.Text(3);
  row.domain = r.Text(4);
  row.type_code = r.Text(5);
  row.severity = r.Text(6);
  row.result = r.Text(7);
  row.alarm_relevant = r.Int(8) != 0;
  row.actor_type = r.Text(9);
  row.actor_id = r.Text(10);
  row.actor_label = r.Text(11);
  row.summary = r.Text(12);
  row.context_json = r.Text(13);
  row.changes_json = r.Text(14);
  row.link_changes_json = r.Text(15);
  row.session_id = r.Text(16);
  row.correlation_id = r.Text(17);
  row.request_id = r.Text(18);
  row.source_service = r.Text(19);
  row.source_kind = r.Text(20);
  row.source_topic = r.Text(21);
  row.row_hash = r.Text(22);
  row.hash_v = static_cast<int>(r.Int(23));
  return row;
}

}  // namespace

json::Json ViolationToJson(const Violation& v) {
  json::Json o = json::Json::object();
  o["kind"] = v.kind;
  if (v.event_id != 0) o["eventId"] = v.event_id;
  if (v.segment_id != 0) o["segmentId"] = v.segment_id;
  if (!v.expected.empty()) o["expected"] = v.expected;
  if (!v.actual.empty()) o["actual"] = v.actual;
  if (!v.detail.empty()) o["detail"] = v.detail;
  return o;
}

json::Json ResultToJson(const VerifyResult& r) {
  json::Json o = json::Json::object();
  o["ok"] = r.ok;
  o["checkedRows"] = r.checked_rows;
  o["fromEventId"] = r.from_event_id;
  o["toEventId"] = r.to_event_id;
  o["lastVerifiedEventId"] = r.last_verified_event_id;
  o["segmentsChecked"] = r.segments_checked;
  o["anchorsChecked"] = r.anchors_checked;
  o["pendingAnchors"] = r.pending_anchors;
  o["truncated"] = r.truncated;
  if (r.violation) o["violation"] = ViolationToJson(*r.violation);
  return o;
}

Result<int64_t> SQLiteSource::FirstEventID(const CancelToken&) {
  auto row = db_->QueryRow("SELECT coalesce(MIN(event_id), 0) FROM journal_events");
  if (!row.ok()) return row.status();
  return row->has_value() ? (*row)->Int(0) : 0;
}

Result<int64_t> SQLiteSource::HeadEventID(const CancelToken&) {
  auto row = db_->QueryRow("SELECT coalesce(MAX(event_id), 0) FROM journal_events");
  if (!row.ok()) return row.status();
  return row->has_value() ? (*row)->Int(0) : 0;
}

Result<std::optional<Header>> SQLiteSource::ChainHeader(const CancelToken&) {
  auto row = db_->QueryRow(
      "SELECT controller_serial, hash_v, genesis_hash FROM journal_chain_header WHERE id = 1");
  if (!row.ok()) return row.status();
  if (!row->has_value()) return std::optional<Header>();
  return std::optional<Header>(
      Header{(*row)->Text(0), static_cast<int>((*row)->Int(1)), (*row)->Text(2)});
}

Result<std::vector<Segment>> SQLiteSource::Segments(const CancelToken&) {
  std::vector<Segment> out;
  Status st = db_->Query(
      "SELECT segment_id, from_event_id, to_event_id, from_ts_ms, to_ts_ms, count, "
      "prev_segment_root, root_hash, "
      "hash_v, sealed_at, archived_at, archive_file, pruned_at, compromised_at, "
      "compromised_event_id, "
      "compromised_count, compromised_detail FROM journal_segments ORDER BY segment_id",
      {}, [&](const db::Row& r) {
        Segment s;
        s.segment_id = r.Int(0);
        s.from_event_id = r.Int(1);
        s.to_event_id = r.Int(2);
        s.from_ts_ms = r.Int(3);
        s.to_ts_ms = r.Int(4);
        s.count = r.Int(5);
        s.prev_segment_root = r.Text(6);
        s.root_hash = r.Text(7);
        s.hash_v = static_cast<int>(r.Int(8));
        s.sealed_at = r.Text(9);
        s.archived_at = r.Text(10);
        s.archive_file = r.Text(11);
        s.pruned_at = r.Text(12);
        s.compromised_at = r.Text(13);
        s.compromised_event_id = r.Int(14);
        s.compromised_count = r.Int(15);
        s.compromised_detail = r.Text(16);
        out.push_back(std::move(s));
        return Status::Ok();
      });
  if (!st.ok()) return st;
  return out;
}

Status SQLiteSource::WalkRows(const CancelToken& ctx, int64_t after_event_id, int64_t limit,
                              const std::function<Status(const Row&)>& fn) {
  int64_t cursor = after_event_id;
  int64_t passed = 0;
  const std::string rows_sql = std::string("SELECT ") + kRowColumns +
                               " FROM journal_events WHERE event_id > ? ORDER BY event_id LIMIT ?";
  static constexpr const char* refs_sql =
      "SELECT event_id, role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id "
      "BETWEEN ? AND ? ORDER BY event_id, role, ref_type, ref_id";
  while (true) {
    int64_t batch = kBatch;
    if (limit > 0) batch = std::min(kBatch, limit - passed);
    if (batch < 1) return Status::Ok();
    if (ctx.cancelled()) return WalkInterrupted();
    std::vector<Row> rows;
    rows.reserve(static_cast<size_t>(batch));
    ACS_RETURN_IF_ERROR(db_->Query(rows_sql, {cursor, batch}, [&](const db::Row& r) {
      rows.push_back(ScanRow(r));
      return Status::Ok();
    }));
    if (rows.empty()) return Status::Ok();
    // The batch holds every row from its first to its last event id, so the refs of that id
    // range are the batch's; both lists come in event id order and are merged in one pass.
    size_t at = 0;
    ACS_RETURN_IF_ERROR(
        db_->Query(refs_sql, {rows.front().event_id, rows.back().event_id}, [&](const db::Row& r) {
          const int64_t id = r.Int(0);
          while (at < rows.size() && rows[at].event_id < id) ++at;
          if (at < rows.size() && rows[at].event_id == id)
            rows[at].refs.push_back({r.Text(1), r.Text(2), r.Text(3), r.Text(4)});
          return Status::Ok();
        }));
    for (const Row& row : rows) ACS_RETURN_IF_ERROR(fn(row));
    passed += static_cast<int64_t>(rows.size());
    cursor = rows.back().event_id;
    if (static_cast<int64_t>(rows.size()) < batch) return Status::Ok();
  }
}

Result<Watermark> SQLiteSource::LoadWatermark(const CancelToken&) {
  auto row = db_->QueryRow(
      "SELECT verified_to_event_id, verified_hash, updated_at FROM journal_integrity_watermark "
      "WHERE id = 1");
  if (!row.ok()) return row.status();
  if (!row->has_value()) return Watermark{};
  return Watermark{(*row)->Int(0), (*row)->Text(1), (*row)->Text(2)};
}

Status SQLiteSource::SaveWatermark(const CancelToken&, const Watermark& w) {
  return db_->Exec(
      "INSERT INTO journal_integrity_watermark (id, verified_to_event_id, verified_hash, "
      "updated_at) "
      "VALUES (1, ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON CONFLICT (id) DO UPDATE SET "
      "verified_to_event_id = excluded.verified_to_event_id, verified_hash = "
      "excluded.verified_hash, "
      "updated_at = excluded.updated_at",
      {w.verified_to_event_id, w.verified_hash});
}

Result<std::vector<Anchor>> SQLiteAnchors::Anchors(const CancelToken&) {
  std::vector<Anchor> out;
  std::string sql =
      "SELECT segment_id, controller_serial, to_event_id, root_hash, hash_v FROM "
      "journal_segment_anchors";
  std::vector<db::Value> args;
  if (!serial_.empty()) {
    sql += " WHERE controller_serial = ?";
    args.emplace_back(serial_);
  }
  sql += " ORDER BY segment_id";
  ACS_RETURN_IF_ERROR(db_->Query(sql, args, [&](const db::Row& r) {
    out.push_back(Anchor{r.Int(0), r.Text(1), r.Int(2), r.Text(3), static_cast<int>(r.Int(4))});
    return Status::Ok();
  }));
  return out;
}

Status SaveAnchor(db::Store* db, const Anchor& a, const std::string& sealed_at) {
  if (db == nullptr)
    return FailedPreconditionError("journalintegrity: anchor db is not configured");
  return db->Exec(
      "INSERT INTO journal_segment_anchors (segment_id, controller_serial, to_event_id, root_hash, "
      "hash_v, sealed_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      {a.segment_id, a.controller_serial, a.to_event_id, a.root_hash, int64_t(a.hash_v),
       sealed_at});
}

Result<VerifyResult> Verify(const CancelToken& ctx, Source& src, AnchorSource* anchors,
                            const Options& opts) {
  VerifyResult res;
  auto fail = [&res](Violation v) {
    res.ok = false;
    res.violation = std::move(v);
    return res;
  };
  ACS_ASSIGN_OR_RETURN(std::optional<Header> header, src.ChainHeader(ctx));
  ACS_ASSIGN_OR_RETURN(std::vector<Segment> segments, src.Segments(ctx));
  const bool read_anchors = anchors != nullptr && !opts.skip_anchors;

  if (!header) {
    ACS_ASSIGN_OR_RETURN(int64_t head, src.HeadEventID(ctx));
    if (head > 0 || !segments.empty())
      return fail({"chain", 0, 0, "", "", "chain header missing for non-empty journal"});
    if (read_anchors) {
      ACS_ASSIGN_OR_RETURN(std::vector<Anchor> list, anchors->Anchors(ctx));
      res.anchors_checked = static_cast<int>(list.size());
      if (!list.empty())
        return fail({"anchor", 0, list.front().segment_id, "", "",
                     "anchors exist but journal is empty (tail rewrite?)"});
    }
    return res;
  }

  ACS_ASSIGN_OR_RETURN(int64_t head, src.HeadEventID(ctx));
  std::string expected_prev = header->genesis_hash;
  bool live_seen = false;
  const Segment* last_pruned = nullptr;
  for (const Segment& s : segments) {
    if (s.pruned_at.empty()) {
      if (s.to_event_id > head)
        return fail(
            {"segment", 0, s.segment_id, "", "",
             Fmt("sealed segment ends at event %lld beyond journal head %lld (truncated tail?)",
                 s.to_event_id, head)});
      live_seen = true;
    } else {
      if (live_seen)
        return fail({"segment", 0, s.segment_id, "", "",
                     "pruned segment after a live segment (archived gap must be a prefix)"});
      last_pruned = &s;
    }
    if (s.prev_segment_root != expected_prev)
      return fail({"segment", 0, s.segment_id, expected_prev, s.prev_segment_root,
                   "segment prev root does not link"});
    expected_prev = s.root_hash;
  }
  res.segments_checked = static_cast<int>(segments.size());

  if (last_pruned != nullptr) {
    ACS_ASSIGN_OR_RETURN(int64_t first, src.FirstEventID(ctx));
    if (first > 0 && first <= last_pruned->to_event_id)
      return fail({"segment", first, last_pruned->segment_id, "", "",
                   Fmt("live row %lld inside pruned segment range (ends at %lld)", first,
                       last_pruned->to_event_id)});
  }

  if (read_anchors) {
    ACS_ASSIGN_OR_RETURN(std::vector<Anchor> list, anchors->Anchors(ctx));
    res.anchors_checked = static_cast<int>(list.size());
    std::map<int64_t, const Segment*> by_id;
    for (const Segment& s : segments) by_id[s.segment_id] = &s;
    std::set<int64_t> anchored;
    for (const Anchor& a : list) {
      anchored.insert(a.segment_id);
      auto it = by_id.find(a.segment_id);
      if (it == by_id.end())
        return fail({"anchor", 0, a.segment_id, a.root_hash, "",
                     "anchored segment missing from journal (tail rewrite?)"});
      if (it->second->root_hash != a.root_hash || it->second->to_event_id != a.to_event_id)
        return fail({"anchor", 0, a.segment_id, a.root_hash, it->second->root_hash,
                     "segment root differs from anchor"});
    }
    for (const Segment& s : segments)
      if (!anchored.count(s.segment_id)) ++res.pending_anchors;
  }

  int64_t start = 0;
  std::string prev = header->genesis_hash;
  if (opts.start_after_event_id > 0) {
    start = opts.start_after_event_id;
    prev = opts.start_hash;
  } else if (opts.from_segment_id >= 1) {
    const Segment* from = nullptr;
    for (const Segment& s : segments)
      if (s.segment_id == opts.from_segment_id) from = &s;
    if (from == nullptr)
      return NotFoundError(Fmt("journalintegrity: segment %lld not found", opts.from_segment_id));
    start = from->to_event_id;
    prev = from->root_hash;
  }
  if (last_pruned != nullptr && start < last_pruned->to_event_id) {
    start = last_pruned->to_event_id;
    prev = last_pruned->root_hash;
  }
  res.from_event_id = start + 1;
  res.last_verified_event_id = start;
  res.last_verified_hash = prev;
  std::map<int64_t, const Segment*> ends;
  for (const Segment& s : segments)
    if (s.to_event_id > start) ends[s.to_event_id] = &s;

  struct Pending {
    Row row;
    std::string expected;
  };
  std::optional<Pending> pending;
  auto mismatch = [](const Pending& p, const std::string& kind) {
    return Violation{kind, p.row.event_id, 0, p.expected, p.row.row_hash, "row hash mismatch"};
  };
  int64_t seen = 0;
  Status walked = src.WalkRows(ctx, start, opts.max_rows, [&](const Row& row) -> Status {
    if (ctx.cancelled()) return WalkInterrupted();
    if (opts.deadline && (seen++ & 63) == 0 && std::chrono::steady_clock::now() >= *opts.deadline)
      return WalkInterrupted();
    if (pending) {
      // When this row chains on the pending row's stored hash, that hash is the one it was chained
      // on, so the pending row's content changed; otherwise the chain itself was rewritten.
      auto again = RowHash(pending->row.row_hash, row);
      const std::string kind = again.ok() && *again == row.row_hash ? "row" : "chain";
      fail(mismatch(*pending, kind));
      return StopWalk();
    }
    if (row.row_hash.empty() || row.hash_v != kHashVersion) {
      fail({"row", row.event_id, 0, "", row.row_hash,
            Fmt("missing row hash or unsupported hash_v=%lld", static_cast<int64_t>(row.hash_v))});
      return StopWalk();
    }
    ACS_ASSIGN_OR_RETURN(std::string hash, RowHash(prev, row));
    if (hash == row.row_hash) {
      auto seg = ends.find(row.event_id);
      if (seg != ends.end() && seg->second->root_hash != hash) {
        fail({"segment", row.event_id, seg->second->segment_id, hash, seg->second->root_hash,
              "segment root does not match row hash"});
        return StopWalk();
      }
      prev = hash;
      ++res.checked_rows;
      res.last_verified_event_id = row.event_id;
      res.to_event_id = row.event_id;
      res.last_verified_hash = hash;
      return Status::Ok();
    }
    pending = Pending{row, std::move(hash)};
    return Status::Ok();
  });
  if (!walked.ok() && !IsStopWalk(walked)) {
    if (!IsInterrupted(walked)) return walked;
    res.truncated = true;
    // A mismatch already seen is reported even though its successor was not reached.
    if (pending && !res.violation) fail(mismatch(*pending, "row"));
    return res;
  }
  if (pending && !res.violation) fail(mismatch(*pending, "row"));
  if (!res.violation && opts.max_rows > 0 && res.checked_rows >= opts.max_rows &&
      res.last_verified_event_id < head)
    res.truncated = true;
  return res;
}

}  // namespace acs::journalintegrity
