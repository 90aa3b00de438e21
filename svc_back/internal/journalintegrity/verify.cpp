#include "svc_back/internal/journalintegrity/verify.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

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

// Reads the row columns into `row`, reusing its buffers.
void ReadRow(const db::RowView& r, Row& row) {
  row.event_id = r.Int(0);
  row.ts_ms = r.Int(1);
  r.AssignText(2, &row.controller_serial);
  r.AssignText(3, &row.category);
  r.AssignText(4, &row.domain);
  r.AssignText(5, &row.type_code);
  r.AssignText(6, &row.severity);
  r.AssignText(7, &row.result);
  row.alarm_relevant = r.Int(8) != 0;
  r.AssignText(9, &row.actor_type);
  r.AssignText(10, &row.actor_id);
  r.AssignText(11, &row.actor_label);
  r.AssignText(12, &row.summary);
  r.AssignText(13, &row.context_json);
  r.AssignText(14, &row.changes_json);
  r.AssignText(15, &row.link_changes_json);
  r.AssignText(16, &row.session_id);
  r.AssignText(17, &row.correlation_id);
  r.AssignText(18, &row.request_id);
  r.AssignText(19, &row.source_service);
  r.AssignText(20, &row.source_kind);
  r.AssignText(21, &row.source_topic);
  r.AssignText(22, &row.row_hash);
  row.hash_v = static_cast<int>(r.Int(23));
  row.refs.clear();
}

// The rows of a batch read into Rows kept for the whole walk.
class RowBatch {
 public:
  explicit RowBatch(const std::function<Status(const Row&)>& fn)
      : fn_(fn), rows_(static_cast<size_t>(SQLiteSource::kBatch)) {}
  void Clear() {}
  void ReadRow(const db::RowView& r, size_t i) { journalintegrity::ReadRow(r, rows_[i]); }
  int64_t Id(size_t i) const { return rows_[i].event_id; }
  void ReadRef(const db::RowView& r, size_t i) {
    RowRef& ref = rows_[i].refs.emplace_back();
    r.AssignText(1, &ref.role);
    r.AssignText(2, &ref.type);
    r.AssignText(3, &ref.id);
    r.AssignText(4, &ref.label);
  }
  Status Pass(size_t i) { return fn_(rows_[i]); }

 private:
  const std::function<Status(const Row&)>& fn_;
  std::vector<Row> rows_;
};

// Bytes kept for a batch, written in place: unlike a string's, room is not zeroed before it is
// written, so room for the longest image a row could have costs nothing.
class Arena {
 public:
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // The end, with room for n bytes after it.
  char* Room(size_t n) {
    if (cap_ - size_ < n) {
      const size_t cap = std::max(2 * cap_, size_ + n);
      std::unique_ptr<char[]> grown(new char[cap]);
      if (size_ > 0) std::memcpy(grown.get(), buf_.get(), size_);
      buf_ = std::move(grown);
      cap_ = cap;
    }
    return buf_.get() + size_;
  }
  // Moves the end to `end`, written through the pointer Room returned.
  void Took(const char* end) { size_ = static_cast<size_t>(end - buf_.get()); }
  std::string_view view() const { return {buf_.get(), size_}; }

 private:
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0, cap_ = 0;
};

// The rows of a batch as a verification reads them: each row's image head and tail are written
// from the column bytes while its statement row is current, its refs are kept as text until the
// batch's refs are read, and its stored hash goes beside the image. The buffers are kept for the
// whole walk.
class ImageBatch {
 public:
  explicit ImageBatch(const std::function<Status(const HashedRow&)>& fn)
      : fn_(fn), slots_(static_cast<size_t>(SQLiteSource::kBatch)) {}
  void Clear() {
    text_.clear();
    ref_text_.clear();
    refs_.clear();
  }
  void ReadRow(const db::RowView& r, size_t i) {
    auto col = [&](size_t c) { return r.TextView(c, &scratch_[c]); };
    // In image order: the scalar columns, then the embedded JSON texts.
    const RowFieldsView f{
        {r.Int(0), r.Int(1), col(2), col(3), col(4), col(5), col(6), col(7), r.Int(8) != 0, col(9),
         col(10), col(11), col(12), col(16), col(17), col(18), col(19), col(20), col(21)},
        col(13),
        col(14),
        col(15)};
    Slot& s = slots_[i];
    s.event_id = f.event_id;
    s.hash_v = static_cast<int>(r.Int(23));
    const std::string_view hash = col(22);
    char* at = text_.Room(ImageHeadBound(f) + ImageTailBound(f) + hash.size());
    s.head = text_.size();
    char* tail = WriteImageHead(at, f);
    s.tail = s.head + static_cast<size_t>(tail - at);
    char* stored = WriteImageTail(tail, f);
    s.hash = s.head + static_cast<size_t>(stored - at);
    text_.Took(WriteBytes(stored, hash));
    s.end = text_.size();
    s.first_ref = 0;
    s.refs = 0;
  }
  int64_t Id(size_t i) const { return slots_[i].event_id; }
  void ReadRef(const db::RowView& r, size_t i) {
    Slot& s = slots_[i];
    if (s.refs++ == 0) s.first_ref = refs_.size();
    RefText& ref = refs_.emplace_back();
    for (size_t k = 0; k < 4; ++k) {
      ref.at[k] = ref_text_.size();
      ref_text_.append(r.TextView(k + 1, &scratch_[k]));
    }
    ref.end = ref_text_.size();
  }
  Status Pass(size_t i) {
    const Slot& s = slots_[i];
    views_.resize(s.refs);
    order_.resize(s.refs);
    const std::string_view text(ref_text_);
    for (size_t k = 0; k < s.refs; ++k) {
      const RefText& ref = refs_[s.first_ref + k];
      auto part = [&](size_t p) {
        const size_t to = p + 1 < 4 ? ref.at[p + 1] : ref.end;
        return text.substr(ref.at[p], to - ref.at[p]);
      };
      views_[k] = RefView{part(0), part(1), part(2), part(3)};
      order_[k] = &views_[k];
    }
    refs_image_.clear();
    AppendImageRefs(refs_image_, order_.data(), s.refs);
    const std::string_view all = text_.view();
    HashedRow row{
        s.event_id,
        s.hash_v,
        all.substr(s.hash, s.end - s.hash),
        {all.substr(s.head, s.tail - s.head), refs_image_, all.substr(s.tail, s.hash - s.tail)},
        3};
    return fn_(row);
  }

 private:
  struct Slot {
    int64_t event_id = 0;
    int hash_v = 0;
    size_t head = 0, tail = 0, hash = 0, end = 0;  // offsets into text_
    size_t first_ref = 0, refs = 0;                // entries of refs_
  };
  struct RefText {
    size_t at[4] = {};  // role, type, id and label, one after the other in ref_text_
    size_t end = 0;
  };

  const std::function<Status(const HashedRow&)>& fn_;
  std::vector<Slot> slots_;
  Arena text_;
  std::string ref_text_;
  std::vector<RefText> refs_;
  std::vector<RefView> views_;
  std::vector<const RefView*> order_;
  std::string refs_image_;
  // Where a column that is not text is written as text.
  std::string scratch_[24];
};

// Reads the rows above `after` and at most `up_to` (at most `limit` of them when positive) in
// batches: the rows of a batch, then the refs of its event id range in one query, then each row
// handed on. Both lists come in event id order and are merged in one pass.
template <class Batch>
Status WalkBatches(db::Store& db, const CancelToken& ctx, int64_t after, int64_t up_to,
                   int64_t limit, Batch& b) {
  static const std::string rows_sql =
      std::string("SELECT ") + kRowColumns +
      " FROM journal_events WHERE event_id > ? AND event_id <= ? ORDER BY event_id LIMIT ?";
  static constexpr const char* refs_sql =
      "SELECT event_id, role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id "
      "BETWEEN ? AND ? ORDER BY event_id, role, ref_type, ref_id";
  int64_t cursor = after;
  int64_t passed = 0;
  while (true) {
    int64_t batch = SQLiteSource::kBatch;
    if (limit > 0) batch = std::min(SQLiteSource::kBatch, limit - passed);
    if (batch < 1) return Status::Ok();
    if (ctx.cancelled()) return WalkInterrupted();
    b.Clear();
    size_t n = 0;
    ACS_RETURN_IF_ERROR(db.QueryEach(rows_sql, {cursor, up_to, batch}, [&](const db::RowView& r) {
      b.ReadRow(r, n++);
      return Status::Ok();
    }));
    if (n == 0) return Status::Ok();
    // The batch holds every row from its first to its last event id, so the refs of that id
    // range are the batch's.
    size_t at = 0;
    ACS_RETURN_IF_ERROR(db.QueryEach(refs_sql, {b.Id(0), b.Id(n - 1)}, [&](const db::RowView& r) {
      const int64_t id = r.Int(0);
      while (at < n && b.Id(at) < id) ++at;
      if (at < n && b.Id(at) == id) b.ReadRef(r, at);
      return Status::Ok();
    }));
    for (size_t i = 0; i < n; ++i) ACS_RETURN_IF_ERROR(b.Pass(i));
    passed += static_cast<int64_t>(n);
    cursor = b.Id(n - 1);
    if (static_cast<int64_t>(n) < batch) return Status::Ok();
  }
}

int DefaultWalks() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1, SQLiteSource::kMaxWalks);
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
  if (v.alarm_event_id != 0) o["alarmEventId"] = v.alarm_event_id;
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

Result<std::optional<int64_t>> SQLiteSource::FirstEventID(const CancelToken&) {
  auto row = db_->QueryRow("SELECT MIN(event_id) FROM journal_events");
  if (!row.ok()) return row.status();
  if (!row->has_value() || (*row)->IsNull(0)) return std::optional<int64_t>();
  return std::optional<int64_t>((*row)->Int(0));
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

Status Source::WalkRange(const CancelToken& ctx, int64_t after_event_id, int64_t up_to_event_id,
                         const std::function<Status(const Row&)>& fn) {
  static const Status kPastEnd(StatusCode::kCancelled, "journalintegrity: past the range");
  Status st = WalkRows(ctx, after_event_id, 0, [&](const Row& row) {
    return row.event_id > up_to_event_id ? kPastEnd : fn(row);
  });
  return st == kPastEnd ? Status::Ok() : st;
}

Result<std::pair<int64_t, std::string>> Source::LastRowUpTo(const CancelToken& ctx,
                                                            int64_t after_event_id,
                                                            int64_t up_to_event_id) {
  std::pair<int64_t, std::string> last{0, ""};
  ACS_RETURN_IF_ERROR(WalkRange(ctx, after_event_id, up_to_event_id, [&](const Row& row) {
    last = {row.event_id, row.row_hash};
    return Status::Ok();
  }));
  return last;
}

Status Source::WalkHashed(const CancelToken& ctx, int64_t after_event_id, int64_t up_to_event_id,
                          int64_t limit, const std::function<Status(const HashedRow&)>& fn) {
  static const Status kEnough(StatusCode::kCancelled, "journalintegrity: limit reached");
  std::string image;
  int64_t passed = 0;
  auto each = [&](const Row& row) -> Status {
    if (limit > 0 && passed++ >= limit) return kEnough;
    image.clear();
    ACS_RETURN_IF_ERROR(AppendCanonicalImage(image, row));
    HashedRow hashed{row.event_id, row.hash_v, row.row_hash, {image}, 1};
    return fn(hashed);
  };
  if (up_to_event_id == std::numeric_limits<int64_t>::max())
    return WalkRows(ctx, after_event_id, limit, each);
  Status st = WalkRange(ctx, after_event_id, up_to_event_id, each);
  return st == kEnough ? Status::Ok() : st;
}

SQLiteSource::SQLiteSource(std::shared_ptr<db::Store> db, int walks)
    : db_(std::move(db)), walks_(walks > 0 ? std::min(walks, kMaxWalks) : DefaultWalks()) {}

Status SQLiteSource::WalkRows(const CancelToken& ctx, int64_t after_event_id, int64_t limit,
                              const std::function<Status(const Row&)>& fn) {
  RowBatch batch(fn);
  return WalkBatches(*db_, ctx, after_event_id, std::numeric_limits<int64_t>::max(), limit, batch);
}

Status SQLiteSource::WalkRange(const CancelToken& ctx, int64_t after_event_id,
                               int64_t up_to_event_id,
                               const std::function<Status(const Row&)>& fn) {
  RowBatch batch(fn);
  return WalkBatches(*db_, ctx, after_event_id, up_to_event_id, 0, batch);
}

Status SQLiteSource::WalkHashed(const CancelToken& ctx, int64_t after_event_id,
                                int64_t up_to_event_id, int64_t limit,
                                const std::function<Status(const HashedRow&)>& fn) {
  ImageBatch batch(fn);
  return WalkBatches(*db_, ctx, after_event_id, up_to_event_id, limit, batch);
}

Result<std::pair<int64_t, std::string>> SQLiteSource::LastRowUpTo(const CancelToken&,
                                                                  int64_t after_event_id,
                                                                  int64_t up_to_event_id) {
  auto row = db_->QueryRow(
      "SELECT event_id, row_hash FROM journal_events WHERE event_id > ? AND event_id <= ? ORDER "
      "BY event_id DESC LIMIT 1",
      {after_event_id, up_to_event_id});
  if (!row.ok()) return row.status();
  if (!row->has_value()) return std::pair<int64_t, std::string>{0, ""};
  return std::pair<int64_t, std::string>{(*row)->Int(0), (*row)->Text(1)};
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

Result<std::optional<Watermark>> SQLiteSource::StoredWatermark(const CancelToken& ctx) {
  ACS_ASSIGN_OR_RETURN(Watermark w, LoadWatermark(ctx));
  return std::optional<Watermark>(std::move(w));
}

Result<std::optional<Violation>> SQLiteSource::HeadAlarm(const CancelToken&) {
  // The head alarm's context carries "chainHead":"moved" (canonical JSON: compact, so the text is
  // found as it is); the violation's position and detail are in the context too.
  auto row = db_->QueryRow(
      "SELECT event_id, context_json FROM journal_events WHERE type_code = "
      "'journal.integrity_violation' AND instr(context_json, '\"chainHead\":\"moved\"') > 0 "
      "ORDER BY event_id LIMIT 1");
  if (!row.ok()) return row.status();
  if (!row->has_value()) return std::optional<Violation>();
  Violation v;
  v.kind = "chain";
  v.alarm_event_id = (*row)->Int(0);
  Result<json::Json> c = json::ParseFirst((*row)->Text(1));
  if (c.ok() && c->is_object()) {
    json::ObjectReader rd(*c, json::kLenient);
    std::string kind;
    rd.Str("violationKind", &kind);
    rd.Int("violationEventId", &v.event_id);
    rd.Str("detail", &v.detail);
    rd.Finish().IgnoreError();
    if (!kind.empty()) v.kind = kind;
  }
  v.detail = Fmt("head alarm at event %lld: ", v.alarm_event_id) +
             (v.detail.empty() ? std::string("journal head moved") : v.detail);
  return std::optional<Violation>(std::move(v));
}

Result<std::optional<Watermark>> SQLiteAnchors::WatermarkAnchor(const CancelToken&) {
  std::string sql =
      "SELECT verified_to_event_id, verified_hash, updated_at FROM journal_watermark_anchors";
  std::vector<db::Value> args;
  if (!serial_.empty()) {
    sql += " WHERE controller_serial = ?";
    args.emplace_back(serial_);
  }
  sql += " ORDER BY verified_to_event_id DESC LIMIT 1";
  auto row = db_->QueryRow(sql, args);
  if (!row.ok()) return row.status();
  if (!row->has_value()) return std::optional<Watermark>();
  return std::optional<Watermark>(Watermark{(*row)->Int(0), (*row)->Text(1), (*row)->Text(2)});
}

Status SaveWatermarkAnchor(db::Store* db, const std::string& controller_serial,
                           const Watermark& w) {
  if (db == nullptr)
    return FailedPreconditionError("journalintegrity: anchor db is not configured");
  return db->Exec(
      "INSERT INTO journal_watermark_anchors (controller_serial, verified_to_event_id, "
      "verified_hash, updated_at) VALUES (?, ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) ON "
      "CONFLICT (controller_serial) DO UPDATE SET verified_to_event_id = "
      "excluded.verified_to_event_id, verified_hash = excluded.verified_hash, updated_at = "
      "excluded.updated_at WHERE excluded.verified_to_event_id >= "
      "journal_watermark_anchors.verified_to_event_id",
      {controller_serial, w.verified_to_event_id, w.verified_hash});
}

Result<std::optional<Violation>> CheckWatermarkAnchor(const CancelToken& ctx, Source& src,
                                                      AnchorSource& anchors, int64_t pruned_to) {
  using Found = std::optional<Violation>;
  ACS_ASSIGN_OR_RETURN(std::optional<Watermark> anchored, anchors.WatermarkAnchor(ctx));
  if (!anchored || anchored->verified_to_event_id <= 0 ||
      anchored->verified_to_event_id <= pruned_to)
    return Found();
  const int64_t at = anchored->verified_to_event_id;
  ACS_ASSIGN_OR_RETURN(auto row, src.LastRowUpTo(ctx, at - 1, at));
  if (row.first != at)
    return Found(Violation{"anchor", at, 0, anchored->verified_hash, "",
                           Fmt("event %lld, which the anchored verification watermark reached, is "
                               "gone from the journal (rows cut?)",
                               at)});
  if (row.second != anchored->verified_hash)
    return Found(Violation{"anchor", at, 0, anchored->verified_hash, row.second,
                           Fmt("event %lld differs from the anchored verification watermark", at)});
  ACS_ASSIGN_OR_RETURN(std::optional<Watermark> stored, src.StoredWatermark(ctx));
  if (stored && stored->verified_to_event_id < at)
    return Found(Violation{"anchor", at, 0, "", "",
                           Fmt("the journal's verification watermark at event %lld is behind "
                               "event %lld of its anchor (moved back?)",
                               stored->verified_to_event_id, at)});
  return Found();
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

namespace {

// The segments a walk passes: those that end above its start, ascending by their last event id.
struct WalkSegments {
  std::map<int64_t, const Segment*> by_end;
  std::vector<const Segment*> in_order;
  // Where the first of them begins: after the end of the segment before it (0: the journal's
  // first segment).
  int64_t first_after = 0;
};

// One walk over consecutive rows: each row's hash is recomputed on the hash of the row before it;
// a mismatch waits for the next row to tell whether the row's content or the chain was changed.
class RowWalk {
 public:
  RowWalk(const CancelToken& ctx, const Options& opts, const WalkSegments& segs, std::string prev)
      : ctx_(ctx),
        opts_(opts),
        segs_(segs),
        counts_(segs.in_order.size()),
        prev_(std::move(prev)) {}

  // Ok to go on; StopWalk once a violation is recorded; or WalkInterrupted.
  Status Step(const HashedRow& row) {
    if (ctx_.cancelled()) return WalkInterrupted();
    // Every row handed over counts toward the segment it lies in.
    while (in_seg_ < counts_.size() && segs_.in_order[in_seg_]->to_event_id < row.event_id)
      ++in_seg_;
    if (in_seg_ < counts_.size()) ++counts_[in_seg_];
    if (opts_.deadline && (seen_++ & 63) == 0 &&
        std::chrono::steady_clock::now() >= *opts_.deadline)
      return WalkInterrupted();
    if (pending_) {
      // When this row chains on the pending row's stored hash, that hash is the one it was chained
      // on, so the pending row's content changed; otherwise the chain itself was rewritten.
      Mismatch(hasher_.HashImage(pending_->row_hash, row.image, row.parts) == row.row_hash
                   ? "row"
                   : "chain");
      return StopWalk();
    }
    if (row.row_hash.empty() || row.hash_v != kHashVersion) {
      violation_ = Violation{
          "row",
          row.event_id,
          0,
          "",
          std::string(row.row_hash),
          Fmt("missing row hash or unsupported hash_v=%lld", static_cast<int64_t>(row.hash_v))};
      return StopWalk();
    }
    const std::string_view hash = hasher_.HashImage(prev_, row.image, row.parts);
    if (hash != row.row_hash) {
      pending_ = Pending{row.event_id, std::string(row.row_hash), std::string(hash)};
      return Status::Ok();
    }
    auto seg = segs_.by_end.find(row.event_id);
    if (seg != segs_.by_end.end() && seg->second->root_hash != hash) {
      violation_ = Violation{
          "segment",         row.event_id,           seg->second->segment_id,
          std::string(hash), seg->second->root_hash, "segment root does not match row hash"};
      return StopWalk();
    }
    prev_.assign(hash);
    ++checked_;
    last_id_ = row.event_id;
    return Status::Ok();
  }

  // Whether a mismatch waits for the row after it.
  bool pending() const { return pending_.has_value() && !violation_; }
  bool clean() const { return !pending_ && !violation_; }
  int64_t checked() const { return checked_; }
  // The rows handed over, per segment of the walk (in the order of WalkSegments::in_order).
  const std::vector<int64_t>& counts() const { return counts_; }
  int64_t last_id() const { return last_id_; }
  const std::string& prev() const { return prev_; }

  // Adds the walk to `res`, which holds what came before it. A mismatch still waiting (the walk
  // ended, or was interrupted, before the next row) is of kind "row": a check never reads as
  // clean when it saw a bad row.
  void Finish(bool interrupted, VerifyResult& res) {
    if (pending()) Mismatch("row");
    res.checked_rows += checked_;
    if (checked_ > 0) {
      res.last_verified_event_id = last_id_;
      res.to_event_id = last_id_;
      res.last_verified_hash = prev_;
    }
    if (interrupted) res.truncated = true;
    if (violation_) {
      res.ok = false;
      res.violation = std::move(violation_);
    }
  }

 private:
  struct Pending {
    int64_t event_id;
    std::string row_hash;
    std::string expected;
  };
  void Mismatch(const char* kind) {
    violation_ = Violation{
        kind, pending_->event_id, 0, pending_->expected, pending_->row_hash, "row hash mismatch"};
  }

  const CancelToken& ctx_;
  const Options& opts_;
  const WalkSegments& segs_;
  std::vector<int64_t> counts_;
  size_t in_seg_ = 0;
  std::string prev_;
  RowHasher hasher_;
  std::optional<Pending> pending_;
  std::optional<Violation> violation_;
  int64_t checked_ = 0;
  int64_t last_id_ = 0;
  int64_t seen_ = 0;
};

void AddCounts(std::vector<int64_t>& total, const std::vector<int64_t>& part) {
  for (size_t k = 0; k < total.size() && k < part.size(); ++k) total[k] += part[k];
}

// Checks the rows above `start` (chained on `prev`) in n ranges at once, the last one open to the
// end of the journal, and joins them onto `res` (and the rows of each segment onto `counts`).
// Nullopt when a range did not start on the row the range before it ended with (the journal
// changed between their reads).
std::optional<Result<VerifyResult>> WalkInRanges(const CancelToken& ctx, Source& src,
                                                 const Options& opts, const WalkSegments& segs,
                                                 int64_t start, const std::string& prev,
                                                 int64_t head, int n, VerifyResult res,
                                                 std::vector<int64_t>& counts) {
  static const Status kAbandoned(StatusCode::kCancelled, "journalintegrity: range not needed");
  constexpr int64_t kOpen = std::numeric_limits<int64_t>::max();
  struct Range {
    int64_t after = 0, up_to = 0;
    // The row this range chains on: its id (the start when no row lies below the range) and
    // stored hash.
    int64_t link_id = 0;
    std::string link_hash;
    std::unique_ptr<RowWalk> walk;
    Status status;  // the walk's end: ok, StopWalk, WalkInterrupted, abandoned or an error
  };
  std::vector<Range> ranges(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    Range& r = ranges[static_cast<size_t>(i)];
    r.after = start + (head - start) * i / n;
    r.up_to = i + 1 < n ? start + (head - start) * (i + 1) / n : kOpen;
  }
  // The lowest range that ended other than clean: the ranges above it are not needed.
  std::atomic<int> first_unclean{n};
  auto note_unclean = [&](int i) {
    int cur = first_unclean.load();
    while (i < cur && !first_unclean.compare_exchange_weak(cur, i)) {
    }
  };
  auto run = [&](int i) {
    Range& r = ranges[static_cast<size_t>(i)];
    r.link_id = start;
    r.link_hash = prev;
    if (i > 0) {
      auto last = src.LastRowUpTo(ctx, start, r.after);
      if (!last.ok()) {
        r.status = last.status();
        note_unclean(i);
        return;
      }
      if (last->first > 0) std::tie(r.link_id, r.link_hash) = *last;
    }
    r.walk = std::make_unique<RowWalk>(ctx, opts, segs, r.link_hash);
    RowWalk& walk = *r.walk;
    auto step = [&](const HashedRow& row) -> Status {
      if (first_unclean.load(std::memory_order_relaxed) < i) return kAbandoned;
      return walk.Step(row);
    };
    r.status = src.WalkHashed(ctx, r.after, r.up_to, 0, step);
    // A mismatch on the range's last row is told by the row after it, wherever that lies.
    if (r.status.ok() && walk.pending() && r.up_to != kOpen)
      r.status = src.WalkHashed(ctx, r.up_to, kOpen, 1, step);
    if (!r.status.ok() || !walk.clean()) note_unclean(i);
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n - 1));
  for (int i = 1; i < n; ++i) threads.emplace_back(run, i);
  run(0);
  for (auto& t : threads) t.join();

  // Joined in order: the first range that is not clean decides.
  int64_t carried_id = start;
  std::string carried_hash = prev;
  for (Range& r : ranges) {
    if (r.walk == nullptr || r.status == kAbandoned) {
      // Only a range above one that decided is abandoned; a failed link read is an error.
      if (r.status == kAbandoned) break;
      return Result<VerifyResult>(r.status);
    }
    if (r.link_id != carried_id || r.link_hash != carried_hash) return std::nullopt;
    if (!r.status.ok() && !IsStopWalk(r.status) && !IsInterrupted(r.status))
      return Result<VerifyResult>(r.status);
    r.walk->Finish(IsInterrupted(r.status), res);
    AddCounts(counts, r.walk->counts());
    if (res.violation || res.truncated) break;
    if (r.walk->checked() > 0) {
      carried_id = r.walk->last_id();
      carried_hash = r.walk->prev();
    }
  }
  return Result<VerifyResult>(std::move(res));
}

// Each segment the walk passed whole must hold as many live rows as it was sealed with: rows
// removed from it (or added to it) and chained again would otherwise pass. The walk's verdict
// reaches up to the row before its violation, to its last confirmed row when it was cut short,
// else to the journal's head. A segment found short comes before a violation of the walk further
// on.
void JudgeSegmentCounts(const WalkSegments& segs, int64_t start, const std::vector<int64_t>& counts,
                        VerifyResult& res) {
  int64_t reach = std::numeric_limits<int64_t>::max();
  if (res.violation) {
    reach = res.violation->event_id - 1;
  } else if (res.truncated) {
    reach = res.last_verified_event_id;
  }
  for (size_t k = 0; k < segs.in_order.size(); ++k) {
    const Segment& s = *segs.in_order[k];
    const int64_t after = k == 0 ? segs.first_after : segs.in_order[k - 1]->to_event_id;
    if (s.to_event_id > reach) return;
    if (after < start) continue;  // the walk began inside it
    if (counts[k] == s.count) continue;
    res.ok = false;
    res.violation =
        Violation{"segment",
                  0,
                  s.segment_id,
                  "",
                  "",
                  Fmt("segment holds %lld live rows but was sealed with %lld", counts[k], s.count)};
    return;
  }
}

}  // namespace

namespace {

Result<VerifyResult> VerifyChain(const CancelToken& ctx, Source& src, AnchorSource* anchors,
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

  // No row may lie at or below the start of the journal (event ids begin at 1, and after pruning
  // above the last pruned segment): no walk would ever reach it.
  ACS_ASSIGN_OR_RETURN(std::optional<int64_t> first, src.FirstEventID(ctx));
  if (first && last_pruned != nullptr && *first <= last_pruned->to_event_id)
    return fail({"segment", *first, last_pruned->segment_id, "", "",
                 Fmt("live row %lld inside pruned segment range (ends at %lld)", *first,
                     last_pruned->to_event_id)});
  if (first && *first < 1)
    return fail(
        {"row", *first, 0, "", "",
         Fmt("row %lld lies before the start of the journal (event ids begin at 1)", *first)});

  // Every live segment still holds the row it was sealed up to: rows appended after it was
  // removed would otherwise chain on whatever row came before it.
  for (const Segment& s : segments) {
    if (!s.pruned_at.empty()) continue;
    ACS_ASSIGN_OR_RETURN(auto boundary, src.LastRowUpTo(ctx, s.to_event_id - 1, s.to_event_id));
    if (boundary.first != s.to_event_id)
      return fail({"segment", s.to_event_id, s.segment_id, s.root_hash, "",
                   Fmt("sealed segment ends at event %lld, which is gone from the journal (rows "
                       "removed?)",
                       s.to_event_id)});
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
    ACS_ASSIGN_OR_RETURN(
        std::optional<Violation> wm,
        CheckWatermarkAnchor(ctx, src, *anchors, last_pruned ? last_pruned->to_event_id : 0));
    if (wm) return fail(std::move(*wm));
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
  WalkSegments segs;
  for (const Segment& s : segments) {
    if (s.to_event_id > start) {
      segs.by_end[s.to_event_id] = &s;
    } else {
      segs.first_after = std::max(segs.first_after, s.to_event_id);
    }
  }
  for (const auto& [end, s] : segs.by_end) segs.in_order.push_back(s);
  std::vector<int64_t> counts(segs.in_order.size());

  const int walks = opts.max_rows > 0 ? 1 : src.ConcurrentWalks();
  const int64_t span = head - start;
  if (walks > 1 && span >= 2 * kMinRowsPerWalk) {
    const int n = static_cast<int>(std::min<int64_t>(walks, span / kMinRowsPerWalk));
    std::optional<Result<VerifyResult>> joined =
        WalkInRanges(ctx, src, opts, segs, start, prev, head, n, res, counts);
    if (joined) {
      if (joined->ok()) JudgeSegmentCounts(segs, start, counts, **joined);
      return std::move(*joined);
    }
    std::fill(counts.begin(), counts.end(), 0);
    // The journal changed under the ranges: one walk decides.
  }

  RowWalk walk(ctx, opts, segs, prev);
  Status walked = src.WalkHashed(ctx, start, std::numeric_limits<int64_t>::max(), opts.max_rows,
                                 [&](const HashedRow& row) { return walk.Step(row); });
  if (!walked.ok() && !IsStopWalk(walked) && !IsInterrupted(walked)) return walked;
  walk.Finish(IsInterrupted(walked), res);
  if (!res.violation && opts.max_rows > 0 && res.checked_rows >= opts.max_rows &&
      res.last_verified_event_id < head)
    res.truncated = true;
  JudgeSegmentCounts(segs, start, walk.counts(), res);
  return res;
}

}  // namespace

Result<VerifyResult> Verify(const CancelToken& ctx, Source& src, AnchorSource* anchors,
                            const Options& opts) {
  ACS_ASSIGN_OR_RETURN(VerifyResult res, VerifyChain(ctx, src, anchors, opts));
  if (opts.skip_anchors) return res;
  // A head alarm's finding stands in the verdict until its row has left the live journal; a
  // violation the check met before it in the chain comes first.
  ACS_ASSIGN_OR_RETURN(std::optional<Violation> alarm, src.HeadAlarm(ctx));
  if (alarm && (!res.violation || (alarm->event_id > 0 && res.violation->event_id > 0 &&
                                   alarm->event_id < res.violation->event_id))) {
    res.ok = false;
    res.violation = std::move(alarm);
  }
  return res;
}

}  // namespace acs::journalintegrity
