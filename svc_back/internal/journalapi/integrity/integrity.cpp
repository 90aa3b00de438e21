/*
 * Checks the hash chain of the event journal in the background and on request, and journals what
 * it finds. Start runs one thread that makes a bounded startup check and then ticks: each tick
 * tests the watermark, verifies new rows, seals verified rows into segments, anchors those in the
 * second database and walks older rows again. The watermark, the last verified event and its hash,
 * links these steps: verification moves it forward and sealing never goes past it. The HTTP
 * handlers report the state and run full or tail checks. mu_ guards the run results, the running
 * flags and the last reported violation, which these threads share.
 */
#include "svc_back/internal/journalapi/integrity/integrity.h"

#include <time.h>

#include <cstdio>
#include <unordered_set>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::journalapi::integrity {
namespace {

using journalintegrity::Options;
using journalintegrity::SQLiteSource;
using journalintegrity::VerifyResult;
using journalintegrity::Violation;

// Registered with a not-found handler, so that unknown paths below it are answered here.
constexpr const char* kPrefix = "/api/v1/journal/integrity/";

// The format must hold exactly one conversion, for a long long. Text beyond 255 characters is cut
// off.
std::string Fmt(const char* f, long long a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}

// RFC 3339 in the local zone with the fraction to nanoseconds, trailing zeros dropped.
std::string LocalNano(TimePoint tp) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long long frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative fraction. For -1 ns the
  // pair 0 s and -1 ns becomes -1 s and 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  // A fraction of 120000000 prints as ".120000000" and is cut to ".12". The trimming loop always
  // stops at a digit, since the fraction is not zero here.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char z[32];
  // The sign is printed separately, so the offset is made positive first: -12600 s gives 3 hours
  // and 30 minutes, printed "-03:30". The remainder keeps the hours to two digits.
  const int a = static_cast<int>((off < 0 ? -off : off) % 86400);
  std::snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return out + z;
}

// Midnight of the current local day in milliseconds, the unit of ts_ms, with which SealSegments
// compares it.
int64_t LocalDayStartMs(TimePoint now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime work out whether summer time holds at midnight. On a day when the clocks change,
  // the flag taken from now could be wrong by an hour.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000;
}

const Ref kServiceRef{"service", "service", "svc_back", "svc_back"};

}  // namespace

// A run that failed leaves the result at its default values, so the error member is what tells it
// from a check that found nothing.
json::Json RunViewToJson(const RunView& v) {
  json::Json o = json::Json::object();
  o["trigger"] = v.trigger;
  o["startedAt"] = v.started_at;
  o["finishedAt"] = v.finished_at;
  o["result"] = journalintegrity::ResultToJson(v.result);
  if (!v.error.empty()) o["error"] = v.error;
  return o;
}

std::string ViolationSummary(const Violation& v) { return IntegrityViolationSummary(v); }

// Keeps a reference to the journal server, which must outlive this object. hw_db may be null,
// which turns anchoring off, and actor may be empty, in which case requests get a default Actor.
Integrity::Integrity(Server& journal, std::shared_ptr<db::Store> hw_db, Server::ActorResolver actor)
    : journal_(journal),
      db_(journal.db()),
      hw_db_(std::move(hw_db)),
      serial_(journal.serial()),
      actor_(std::move(actor)) {}

// Both threads use this object, so they have to be joined before its members go.
Integrity::~Integrity() { Stop(); }

void Integrity::Register() {
  http::RouteOptions slash;
  slash.trailing_slash = true;
  auto bind = [this](auto fn) { return http::BindHandler(this, fn); };
  journal_.AddRoute("GET /api/v1/journal/integrity/status", bind(&Integrity::HandleStatus), slash);
  journal_.AddRoute("POST /api/v1/journal/integrity/verify", bind(&Integrity::HandleVerify), slash);
  journal_.AddRoute("POST /api/v1/journal/integrity/verify-tail",
                    bind(&Integrity::HandleVerifyTail), slash);
  journal_.AddRoute(kPrefix, http::NotFound);
}

void Integrity::Start(const CancelToken& ctx) {
  // Without a journal database there is nothing to check, and a thread that is already there is
  // not started twice.
  if (!db_ || task_.joinable()) return;
  task_ = std::thread([this, ctx] {
    // Joins the caller's token and stop_ into one, so either of them ends the thread. The
    // registration is declared after both and is therefore destroyed first, so its callback cannot
    // reach a source that is gone.
    CancelSource both(ctx);
    CancelRegistration link(stop_.token(), [&both] { both.Cancel(); });
    const CancelToken token = both.token();
    // Runs to its end before the first tick, so the two never move the watermark at the same time.
    // The first tick comes one interval later.
    RunStartupCheck(token);
    while (!token.WaitFor(kTickInterval)) Tick(token, std::chrono::system_clock::now());
  });
}

void Integrity::Stop() {
  // Cancelled before the joins, so that running checks are told to end instead of being waited
  // out.
  stop_.Cancel();
  if (task_.joinable()) task_.join();
  std::thread full;
  {
    MutexLock lock(mu_);
    // Moved out under the lock but joined outside it: RunFullVerify takes mu_ at its end, and
    // joining while holding the lock would deadlock.
    full = std::move(full_);
  }
  if (full.joinable()) full.join();
}

// Returns at once when no full check is running. It does not wait for a tail check, which has a
// flag of its own.
void Integrity::WaitFullVerify() {
  MutexLock lock(mu_);
  while (running_) full_done_.Wait(mu_);
}

// A null result means that there is no second database; callers then pass null to Verify or skip
// the anchor check.
std::unique_ptr<journalintegrity::SQLiteAnchors> Integrity::AnchorSource() const {
  if (!hw_db_) return nullptr;
  return std::make_unique<journalintegrity::SQLiteAnchors>(hw_db_, serial_);
}

// One round of background work. A step that fails is logged and does not stop the later ones,
// except that a broken or unreadable watermark holds back those that build on it.
void Integrity::Tick(const CancelToken& ctx, TimePoint now) {
  auto broken = CheckWatermark(ctx);
  if (!broken.ok())
    Logf("journalapi: integrity watermark check failed: %s", broken.status().message().c_str());
  // A watermark that no longer matches the journal is no start for the incremental check, and the
  // rows below it are not sealed.
  if (broken.ok() && !*broken) {
    if (Status st = IncrementalVerify(ctx); !st.ok())
      Logf("journalapi: integrity incremental verify failed: %s", st.message().c_str());
    if (Status st = SealSegments(ctx, now); !st.ok())
      Logf("journalapi: integrity seal failed: %s", st.message().c_str());
  }
  if (Status st = AnchorPendingSegments(ctx); !st.ok())
    Logf("journalapi: integrity anchor failed: %s", st.message().c_str());
  if (Status st = RecheckSealed(ctx); !st.ok())
    Logf("journalapi: integrity sealed recheck failed: %s", st.message().c_str());
  // The verified rows up to the watermark, walked again only while the watermark holds (a broken
  // one is alarmed already, and the rows below it are under suspicion as a whole).
  if (broken.ok() && !*broken) {
    if (Status st = RecheckUnsealed(ctx); !st.ok())
      Logf("journalapi: integrity unsealed recheck failed: %s", st.message().c_str());
  }
}

// Returns true when the watermark no longer fits the journal, after reporting it, and false when
// it holds. An error means that the question could not be answered, which Tick treats as no
// permission to go on.
Result<bool> Integrity::CheckWatermark(const CancelToken& ctx) {
  SQLiteSource src(db_);
  // A watermark inside the pruned prefix names a row that is in an archive, not in the journal.
  auto pruned = db_->QueryRow(
      "SELECT coalesce(MAX(to_event_id), 0) FROM journal_segments WHERE pruned_at <> ''");
  if (!pruned.ok()) return pruned.status();
  // Zero when no segment has been pruned, so that any positive watermark is checked.
  const int64_t pruned_to = pruned->has_value() ? (*pruned)->Int(0) : 0;
  ACS_ASSIGN_OR_RETURN(std::optional<Violation> found, WatermarkViolation(ctx, src, pruned_to));
  // The journal must also still hold what the anchored watermark vouches for, and keep its own
  // watermark there or beyond (a cut with the head and the watermark moved to match).
  if (!found) {
    if (auto anchors = AnchorSource()) {
      ACS_ASSIGN_OR_RETURN(found,
                           journalintegrity::CheckWatermarkAnchor(ctx, src, *anchors, pruned_to));
    }
  }
  if (!found) return false;
  // Repeated on each tick while the fault lasts; ReportViolation sees the same key and does not
  // journal it again.
  ReportViolation(ctx, "background", *found);
  return true;
}

// Looks for two signs that verified rows have changed: the journal ends before the watermark, or
// the row at the watermark is missing or has another hash.
Result<std::optional<Violation>> Integrity::WatermarkViolation(const CancelToken& ctx,
                                                               SQLiteSource& src,
                                                               int64_t pruned_to) {
  using Found = std::optional<Violation>;
  ACS_ASSIGN_OR_RETURN(journalintegrity::Watermark wm, src.LoadWatermark(ctx));
  // Nothing to compare when no row has been verified yet or the watermark row has been pruned:
  // with pruned_to 500 a watermark at 500 is passed over, one at 501 is checked.
  if (wm.verified_to_event_id <= 0 || wm.verified_to_event_id <= pruned_to) return Found();
  ACS_ASSIGN_OR_RETURN(int64_t head, src.HeadEventID(ctx));
  // With the watermark at 100 and the head at 90, rows that were once verified are gone from the
  // end.
  if (head < wm.verified_to_event_id) {
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "verified watermark at event %lld beyond journal head %lld (truncated tail?)",
                  static_cast<long long>(wm.verified_to_event_id), static_cast<long long>(head));
    return Found(Violation{"chain", wm.verified_to_event_id, 0, wm.verified_hash, "", detail});
  }
  auto row = db_->QueryRow("SELECT row_hash FROM journal_events WHERE event_id = ?",
                           {wm.verified_to_event_id});
  if (!row.ok()) return row.status();
  // A missing row reads as an empty hash and so differs from a recorded one; the detail text below
  // tells the two cases apart.
  const std::string stored = row->has_value() ? (*row)->Text(0) : "";
  if (stored == wm.verified_hash) return Found();
  return Found(Violation{"chain", wm.verified_to_event_id, 0, wm.verified_hash, stored,
                         row->has_value() ? "verified row changed at the watermark"
                                          : "verified row missing at the watermark"});
}

// Verifies the next rows after the watermark and moves it over them. One call takes at most
// kTickRows rows, so a long backlog is worked off over several ticks.
Status Integrity::IncrementalVerify(const CancelToken& ctx) {
  SQLiteSource src(db_);
  ACS_ASSIGN_OR_RETURN(journalintegrity::Watermark wm, src.LoadWatermark(ctx));
  Options opts;
  opts.start_after_event_id = wm.verified_to_event_id;
  // The first new row must chain on this hash, which ties the slice to the rows verified before
  // it.
  opts.start_hash = wm.verified_hash;
  opts.max_rows = kTickRows;
  opts.skip_anchors = true;
  ACS_ASSIGN_OR_RETURN(VerifyResult r, journalintegrity::Verify(ctx, src, nullptr, opts));
  if (r.violation) {
    // The watermark stays where it was, so the rows from there on are never sealed while the fault
    // remains. Ok is returned because the check itself worked.
    ReportViolation(ctx, "background", *r.violation);
    return Status::Ok();
  }
  // With no new rows there is no new hash to record, and the old watermark must stand.
  if (r.checked_rows > 0) return AdvanceWatermark(ctx, src, r);
  return Status::Ok();
}

// Records the end of a check as the new watermark, in the journal and then in the second database.
// Callers must pass a result without a violation and with at least one checked row.
Status Integrity::AdvanceWatermark(const CancelToken& ctx, SQLiteSource& src,
                                   const VerifyResult& r) {
  const journalintegrity::Watermark wm{r.last_verified_event_id, r.last_verified_hash, ""};
  // The journal's first: an anchor ahead of the journal's watermark would read as one moved back.
  ACS_RETURN_IF_ERROR(src.SaveWatermark(ctx, wm));
  if (!hw_db_) return Status::Ok();
  // If this fails, the journal's watermark has already moved and the anchor lags behind until the
  // next advance writes it again.
  return journalintegrity::SaveWatermarkAnchor(hw_db_.get(), serial_, wm)
      .WithContext("watermark anchor");
}

// Cuts the verified rows after the last segment into new segments. A segment closes when it has
// limit rows, or else at the last verified row from before today. With a limit of 1000 and 2500
// rows waiting, two full segments are sealed, and of the other 500 only those up to the last row
// of an earlier day.
Status Integrity::SealSegments(const CancelToken& ctx, TimePoint now) {
  auto header = db_->QueryRow("SELECT genesis_hash FROM journal_chain_header WHERE id = 1");
  if (!header.ok()) return header.status();
  // Without a chain header there is no genesis hash for the first segment to link to.
  if (!header->has_value()) return Status::Ok();
  std::string prev = (*header)->Text(0);
  int64_t last = 0;
  auto seg = db_->QueryRow(
      "SELECT root_hash, to_event_id FROM journal_segments ORDER BY segment_id DESC LIMIT 1");
  if (!seg.ok()) return seg.status();
  if (seg->has_value()) {
    // Later segments link to the root of the one before them; only the first links to the genesis
    // hash.
    prev = (*seg)->Text(0);
    last = (*seg)->Int(1);
  }
  // Only rows whose chain the checks have confirmed are sealed.
  SQLiteSource src(db_);
  ACS_ASSIGN_OR_RETURN(journalintegrity::Watermark wm, src.LoadWatermark(ctx));
  const int64_t verified = wm.verified_to_event_id;
  // A positive seal_limit_ takes the place of the built-in limit.
  const int64_t limit = seal_limit_ > 0 ? seal_limit_ : kSealLimit;
  const int64_t day_start = LocalDayStartMs(now);
  while (!ctx.cancelled()) {
    auto count =
        db_->QueryRow("SELECT COUNT(*) FROM journal_events WHERE event_id > ? AND event_id <= ?",
                      {last, verified});
    if (!count.ok()) return count.status();
    const int64_t n = count->has_value() ? (*count)->Int(0) : 0;
    if (n == 0) return Status::Ok();
    int64_t boundary = 0;
    if (n >= limit) {
      // The offset is one less than the limit, so a limit of 1000 skips 999 rows and returns the
      // thousandth. The count above has shown that this row is not past the verified ones.
      auto b = db_->QueryRow(
          "SELECT event_id FROM journal_events WHERE event_id > ? ORDER BY event_id LIMIT 1 OFFSET "
          "?",
          {last, limit - 1});
      if (!b.ok()) return b.status();
      if (!b->has_value()) return Status::Ok();
      boundary = (*b)->Int(0);
    } else {
      auto b = db_->QueryRow(
          "SELECT coalesce(MAX(event_id), 0) FROM journal_events WHERE event_id > ? AND event_id "
          "<= ? AND ts_ms < ?",
          {last, verified, day_start});
      if (!b.ok()) return b.status();
      boundary = b->has_value() ? (*b)->Int(0) : 0;
      // The rows left are all from today; they wait for a later tick.
      if (boundary == 0) return Status::Ok();
    }
    auto root = db_->QueryRow("SELECT row_hash FROM journal_events WHERE event_id = ?", {boundary});
    if (!root.ok()) return root.status();
    // Each segment has its own transaction, so a failure here ends the loop but keeps the segments
    // sealed before it.
    ACS_RETURN_IF_ERROR(SealOneSegment(ctx, last, boundary, prev));
    prev = root->has_value() ? (*root)->Text(0) : "";
    // Moves past the rows just sealed, so that each pass has fewer left and the loop comes to an
    // end.
    last = boundary;
  }
  return Status::Ok();
}

// Writes one segment for the rows after `after` up to and including `to`. The figures, the root
// and the insert share a transaction, so the stored row describes one state of the journal.
Status Integrity::SealOneSegment(const CancelToken&, int64_t after, int64_t to,
                                 const std::string& prev_root) {
  return db_->WithTx([&](db::Tx& tx) -> Status {
    auto agg = tx.QueryRow(
        "SELECT MIN(event_id), MIN(ts_ms), MAX(ts_ms), COUNT(*) FROM journal_events WHERE event_id "
        "> ? AND event_id <= ?",
        {after, to});
    if (!agg.ok()) return agg.status();
    // An aggregate query returns a row even for an empty range, so the count has to be tested as
    // well.
    if (!agg->has_value() || (*agg)->Int(3) == 0) {
      char m[96];
      std::snprintf(m, sizeof m, "empty segment range (%lld, %lld]", static_cast<long long>(after),
                    static_cast<long long>(to));
      return FailedPreconditionError(m);
    }
    auto root = tx.QueryRow("SELECT row_hash FROM journal_events WHERE event_id = ?", {to});
    if (!root.ok()) return root.status();
    const std::string hash = root->has_value() ? (*root)->Text(0) : "";
    // The root is what the next segment links to and what gets anchored, so a segment without one
    // is refused.
    if (text::TrimSpace(hash).empty())
      return FailedPreconditionError(
          Fmt("segment boundary event %lld has no row_hash", static_cast<long long>(to)));
    // The stored start is the lowest event id found, not after + 1, so it names a real row even
    // where ids have gaps.
    return tx.Exec(
        "INSERT INTO journal_segments (from_event_id, to_event_id, from_ts_ms, to_ts_ms, count, "
        "prev_segment_root, "
        "root_hash, hash_v, sealed_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
        {(*agg)->Int(0), to, (*agg)->Int(1), (*agg)->Int(2), (*agg)->Int(3), prev_root, hash});
  });
}

// Copies the roots of new segments to the second database. A failed save ends the call; the next
// tick skips the anchors already written and goes on with the rest.
Status Integrity::AnchorPendingSegments(const CancelToken& ctx) {
  if (!hw_db_) return Status::Ok();
  SQLiteSource src(db_);
  ACS_ASSIGN_OR_RETURN(std::vector<journalintegrity::Segment> segs, src.Segments(ctx));
  // Segments already anchored are passed over (their anchors stay as they are): a tick writes
  // only the anchors of new segments, however many segments the journal has.
  std::unordered_set<int64_t> anchored;
  // Anchors are kept per controller serial, so those of another controller do not count as ours.
  ACS_RETURN_IF_ERROR(
      hw_db_->Query("SELECT segment_id FROM journal_segment_anchors WHERE controller_serial = ?",
                    {serial_}, [&](const db::Row& r) {
                      anchored.insert(r.Int(0));
                      return Status::Ok();
                    }));
  for (const auto& s : segs) {
    if (anchored.count(s.segment_id) != 0) continue;
    ACS_RETURN_IF_ERROR(journalintegrity::SaveAnchor(
        hw_db_.get(), {s.segment_id, serial_, s.to_event_id, s.root_hash, s.hash_v}, s.sealed_at));
  }
  return Status::Ok();
}

// Walks the range after from up to `to` in slices, one per call, and keeps its place in at. With
// slices of 1000 and a range from 0 to 2500 the place moves to 1000, 2000 and 2500, and the next
// call starts over, so old rows are read again and again at a steady cost.
Status Integrity::RecheckStep(const CancelToken& ctx, Recheck& at, int64_t from,
                              const std::string& from_hash, int64_t to) {
  if (to <= from) return Status::Ok();
  // Starts over when the place lies outside the range: at the end of a round, or when the range
  // itself has moved. The hash is reset with it, as the two belong together.
  if (at.after < from || at.after >= to) at = {from, from_hash};
  SQLiteSource src(db_);
  Options opts;
  opts.start_after_event_id = at.after;
  opts.start_hash = at.hash;
  // The last slice is shortened to what is left of the range: at 2000 of 2500 it takes at most 500
  // rows.
  opts.max_rows = std::min(kTickRows, to - at.after);
  opts.skip_anchors = true;
  ACS_ASSIGN_OR_RETURN(VerifyResult r, journalintegrity::Verify(ctx, src, nullptr, opts));
  if (r.violation) {
    ReportViolation(ctx, "background", *r.violation);
    // Starting over makes the next round read the range from the beginning instead of going on
    // from an unproved hash.
    at = {from, from_hash};
    return Status::Ok();
  }
  if (r.checked_rows == 0) {
    at = {from, from_hash};
    return Status::Ok();
  }
  at = {r.last_verified_event_id, r.last_verified_hash};
  return Status::Ok();
}

Status Integrity::RecheckSealed(const CancelToken& ctx) {
  SQLiteSource src(db_);
  ACS_ASSIGN_OR_RETURN(std::vector<journalintegrity::Segment> segs, src.Segments(ctx));
  // Stays 0 when all segments are pruned or there are none, and RecheckStep then returns at once.
  int64_t sealed_to = 0;
  for (const auto& s : segs)
    if (s.pruned_at.empty()) sealed_to = std::max(sealed_to, s.to_event_id);
  // From the start of the live journal (the walk moves past pruned segments itself).
  return RecheckStep(ctx, sealed_at_, 0, "", sealed_to);
}

// Walks the rows that are verified but not yet sealed. It has a place of its own, so it and the
// walk over sealed rows do not disturb each other.
Status Integrity::RecheckUnsealed(const CancelToken& ctx) {
  SQLiteSource src(db_);
  ACS_ASSIGN_OR_RETURN(std::vector<journalintegrity::Segment> segs, src.Segments(ctx));
  ACS_ASSIGN_OR_RETURN(journalintegrity::Watermark wm, src.LoadWatermark(ctx));
  // After the last segment (chained on its root), or from the start of a journal without any.
  int64_t from = 0;
  std::string root;
  // Once a new segment is sealed, from moves forward; a place now before it makes RecheckStep
  // start over at the new root.
  if (!segs.empty()) {
    from = segs.back().to_event_id;
    root = segs.back().root_hash;
  }
  return RecheckStep(ctx, unsealed_at_, from, root, wm.verified_to_event_id);
}

// Checks the recorded head first, then a stretch of the chain limited in rows and time, so that
// the first tick is not held up by a long journal.
void Integrity::RunStartupCheck(const CancelToken& ctx) {
  // The head the last append recorded must still be the journal's head: a tail cut after the
  // watermark leaves no other trace once the next append chains on the cut head.
  if (Status st = journal_.CheckChainHead(ctx, "startup"); !st.ok())
    Logf("journalapi: integrity startup head check failed: %s", st.message().c_str());
  SQLiteSource src(db_);
  auto segs = src.Segments(ctx);
  if (!segs.ok()) {
    Logf("journalapi: integrity startup check failed: %s", segs.status().message().c_str());
    return;
  }
  Options opts;
  opts.max_rows = kStartupRows;
  opts.deadline = std::chrono::steady_clock::now() + kStartupBudget;
  if (!segs->empty()) {
    // Starts at the last sealed segment and chains on its root.
    opts.from_segment_id = segs->back().segment_id;
    opts.start_after_event_id = segs->back().to_event_id;
    opts.start_hash = segs->back().root_hash;
  }
  auto wm = src.LoadWatermark(ctx);
  // A watermark beyond the last segment is the later start: with the segment ending at 2000 and
  // the watermark at 2300, the check begins after 2300. The segment id is then cleared, as the
  // start is no longer a segment boundary. If the watermark cannot be loaded, the segment start is
  // kept.
  if (wm.ok() && wm->verified_to_event_id > opts.start_after_event_id &&
      !wm->verified_hash.empty()) {
    opts.start_after_event_id = wm->verified_to_event_id;
    opts.start_hash = wm->verified_hash;
    opts.from_segment_id = 0;
  }
  auto anchors = AnchorSource();
  RunView view;
  view.trigger = "startup";
  view.started_at = LocalNano(std::chrono::system_clock::now());
  auto r = journalintegrity::Verify(ctx, src, anchors.get(), opts);
  view.finished_at = LocalNano(std::chrono::system_clock::now());
  if (r.ok()) {
    view.result = *r;
  } else {
    view.error = r.status().message();
    Logf("journalapi: integrity startup check failed: %s", view.error.c_str());
  }
  {
    MutexLock lock(mu_);
    // Stored before the failure is acted on, so that the status shows a failed check too.
    last_startup_ = view;
  }
  if (!r.ok()) return;
  if (r->violation) {
    ReportViolation(ctx, "startup", *r->violation);
    return;
  }
  if (r->checked_rows > 0) {
    // A check cut short by its limits still moves the watermark to the last row it verified; the
    // ticks go on from there.
    Status st = AdvanceWatermark(ctx, src, *r);
    if (!st.ok())
      Logf("journalapi: integrity startup watermark save failed: %s", st.message().c_str());
  }
  Logf("journalapi: integrity startup check ok rows=%lld from=%lld to=%lld truncated=%s",
       static_cast<long long>(r->checked_rows), static_cast<long long>(r->from_event_id),
       static_cast<long long>(r->to_event_id), r->truncated ? "true" : "false");
}

// Runs on the full_ thread with running_ already set by HandleVerify. It checks the whole journal
// with its anchors under default options, and leaves the watermark as it is.
void Integrity::RunFullVerify(const CancelToken& ctx, Actor actor, std::string trigger) {
  SQLiteSource src(db_);
  auto anchors = AnchorSource();
  RunView view;
  view.trigger = trigger;
  view.started_at = LocalNano(std::chrono::system_clock::now());
  if (check_start_hook_) check_start_hook_(trigger);
  auto r = journalintegrity::Verify(ctx, src, anchors.get(), Options{});
  view.finished_at = LocalNano(std::chrono::system_clock::now());
  if (r.ok()) {
    view.result = *r;
  } else {
    view.error = r.status().message();
  }
  if (!r.ok()) {
    Logf("journalapi: integrity full verify failed: %s", view.error.c_str());
  } else {
    // The record of the check is appended before the violation, so the journal shows the run first
    // and then its finding.
    if (Status st = AppendChecked(ctx, actor, trigger, *r, false); !st.ok())
      Logf("journalapi: integrity_checked append failed: %s", st.message().c_str());
    if (r->violation) ReportViolation(ctx, trigger, *r->violation);
  }
  // Reached on success and failure alike; otherwise running_ would stay set and later requests
  // would be refused. The result and the flag change under one lock, so whoever sees the run ended
  // also sees its result.
  MutexLock lock(mu_);
  last_full_ = std::move(view);
  running_ = false;
  full_done_.NotifyAll();
}

Status Integrity::AppendChecked(const CancelToken& ctx, const Actor& actor,
                                const std::string& trigger, const VerifyResult& r, bool tail) {
  EventInput in;
  in.type_code = "journal.integrity_checked";
  in.actor = actor;
  const std::string what =
      tail ? "Проверка целостности живого журнала" : "Проверка целостности журнала";
  // Tested before truncation, so a violation found in a check cut short still counts as failed.
  if (r.violation) {
    in.result = "failed";
    in.severity_override = "warning";
    in.summary = what + ": обнаружено нарушение (" + r.violation->kind + ")";
  } else if (r.truncated) {
    // A check cut short proves nothing about the rows it did not reach.
    in.result = "ok";
    in.severity_override = "warning";
    in.summary = what + ": прервана, проверено " + std::to_string(r.checked_rows) + " событий";
  } else {
    in.result = "ok";
    in.summary = what + ": без нарушений (" + std::to_string(r.checked_rows) + " событий)";
  }
  // An operator without an identifier cannot be referenced, so the service stands in.
  if (actor.type == "operator" && !actor.id.empty()) {
    in.refs = {{"operator", "operator", actor.id, actor.label}};
  } else {
    in.refs = {kServiceRef};
  }
  json::Json c = json::Json::object();
  c["trigger"] = trigger;
  c["checkedRows"] = r.checked_rows;
  c["fromEventId"] = r.from_event_id;
  c["toEventId"] = r.to_event_id;
  c["segmentsChecked"] = r.segments_checked;
  c["anchorsChecked"] = r.anchors_checked;
  c["truncated"] = r.truncated;
  if (r.violation) {
    c["violationKind"] = r.violation->kind;
    // Zero means that the violation names no event or no segment, and the member is left out.
    if (r.violation->event_id > 0) c["violationEventId"] = r.violation->event_id;
    if (r.violation->segment_id > 0) c["violationSegmentId"] = r.violation->segment_id;
  }
  in.context = std::move(c);
  in.source = {"svc_back", "process", tail ? "integrity:verify-tail" : "integrity:verify"};
  return journal_.AppendEvent(ctx, std::move(in));
}

// Journals a violation unless it is the one reported last. Background ticks find the same fault
// again and again, and without this each would add an event.
void Integrity::ReportViolation(const CancelToken& ctx, const std::string& trigger,
                                const Violation& v) {
  // A finding that its own alarm row journaled already (a head alarm) is not journaled again.
  if (v.alarm_event_id != 0) return;
  // The actual hash is part of the key, so a second change to the same row is reported as a new
  // finding.
  const std::string key = v.kind + "|" + std::to_string(v.event_id) + "|" +
                          std::to_string(v.segment_id) + "|" + v.actual;
  {
    MutexLock lock(mu_);
    if (key == last_violation_key_) return;
    // Compared and set under one lock, so two checks that find the same fault at once journal it
    // once. Only the last key is kept: findings A, B, A give three events.
    last_violation_key_ = key;
  }
  EventInput in = IntegrityViolationEvent(v, trigger);
  if (Status st = journal_.AppendEvent(ctx, std::move(in)); !st.ok())
    Logf("journalapi: integrity_violation append failed: %s", st.message().c_str());
}

// ---- HTTP ----------------------------------------------------------------------------------

void Integrity::HandleStatus(http::ResponseWriter& w, http::Request& r) {
  SQLiteSource src(db_);
  auto head = src.HeadEventID(r.cancel);
  // Everything is read before the answer is written, so a failing read can still be answered with
  // an error.
  if (!head.ok()) return httpx::WriteServerError(w, head.status());
  auto wm = src.LoadWatermark(r.cancel);
  if (!wm.ok()) return httpx::WriteServerError(w, wm.status());
  auto segs = src.Segments(r.cancel);
  if (!segs.ok()) return httpx::WriteServerError(w, segs.status());

  json::Json o = json::Json::object();
  o["hashV"] = journalintegrity::kHashVersion;
  o["headEventId"] = *head;
  json::Json wj = json::Json::object();
  wj["verifiedToEventId"] = wm->verified_to_event_id;
  wj["updatedAt"] = wm->updated_at;
  o["watermark"] = std::move(wj);

  json::Json sj = json::Json::object();
  sj["count"] = segs->size();
  if (!segs->empty()) {
    sj["lastSegmentId"] = segs->back().segment_id;
    sj["lastToEventId"] = segs->back().to_event_id;
    sj["lastSealedAt"] = segs->back().sealed_at;
  }
  json::Json compromised = json::Json::array();
  for (const auto& s : *segs) {
    if (s.compromised_at.empty()) continue;
    json::Json c = json::Json::object();
    c["segmentId"] = s.segment_id;
    c["fromEventId"] = s.from_event_id;
    c["toEventId"] = s.to_event_id;
    c["compromisedAt"] = s.compromised_at;
    c["archiveFile"] = s.archive_file;
    if (s.compromised_event_id > 0) c["firstBadEventId"] = s.compromised_event_id;
    if (s.compromised_count > 0) c["badRows"] = s.compromised_count;
    if (!s.compromised_detail.empty()) c["detail"] = s.compromised_detail;
    compromised.push_back(std::move(c));
  }
  sj["compromised"] = std::move(compromised);

  json::Json aj = json::Json::object();
  aj["available"] = hw_db_ != nullptr;
  if (hw_db_) {
    auto anchors = AnchorSource()->Anchors(r.cancel);
    if (!anchors.ok()) return httpx::WriteServerError(w, anchors.status());
    aj["count"] = anchors->size();
    if (!anchors->empty()) aj["lastSegmentId"] = anchors->back().segment_id;
    // Signed on purpose: 5 segments and 3 anchors give 2, and more anchors than segments give a
    // negative number, not a huge unsigned one.
    aj["pending"] = static_cast<int64_t>(segs->size()) - static_cast<int64_t>(anchors->size());
  }
  {
    // One lock for all three members, so the running flag and the last full result fit together.
    MutexLock lock(mu_);
    o["running"] = running_;
    o["lastFullRun"] = last_full_ ? RunViewToJson(*last_full_) : json::Json(nullptr);
    o["lastStartupCheck"] = last_startup_ ? RunViewToJson(*last_startup_) : json::Json(nullptr);
  }
  // Members in the documented order.
  json::Json out = json::Json::object();
  for (const char* k :
       {"hashV", "headEventId", "watermark", "running", "lastFullRun", "lastStartupCheck"})
    out[k] = std::move(o[k]);
  out["segments"] = std::move(sj);
  out["anchors"] = std::move(aj);
  httpx::WriteJSON(w, 200, out);
}

// Starts a full check on its own thread and answers at once with 202; the outcome appears later in
// lastFullRun of the status.
void Integrity::HandleVerify(http::ResponseWriter& w, http::Request& r) {
  // Resolved now and copied into the thread, because the request does not last as long as the
  // check.
  Actor actor = actor_ ? actor_(r) : Actor{};
  std::thread previous;
  {
    MutexLock lock(mu_);
    if (running_) return httpx::WriteError(w, 409, "integrity verification already running");
    // Set before the thread exists, so that a second request in between is refused.
    running_ = true;
    // The last thread may have ended without being joined, and assigning over a joinable
    // std::thread would end the process. It is joined outside the lock, as it may still be
    // releasing mu_.
    previous = std::move(full_);
  }
  if (previous.joinable()) previous.join();  // it has ended: running_ was cleared
  {
    MutexLock lock(mu_);
    // Detached from the request: it ends with the run or at shutdown.
    full_ = std::thread(
        [this, actor, token = stop_.token()] { RunFullVerify(token, actor, "manual"); });
  }
  json::Json o = json::Json::object();
  o["started"] = true;
  httpx::WriteJSON(w, 202, o);
}

// Checks the rows after the last segment within the request itself and answers with the result. It
// neither moves the watermark nor shows up in the status; the answer and the journal event are its
// only traces.
void Integrity::HandleVerifyTail(http::ResponseWriter& w, http::Request& r) {
  SQLiteSource src(db_);
  auto segs = src.Segments(r.cancel);
  if (!segs.ok()) return httpx::WriteServerError(w, segs.status());
  {
    MutexLock lock(mu_);
    // Separate from running_, so a tail check may run alongside a full one. It is set only after
    // the segments have been read, so that an error there cannot leave it set.
    if (tail_running_)
      return httpx::WriteError(w, 409, "integrity tail verification already running");
    tail_running_ = true;
  }
  Options opts;
  opts.max_rows = kTailRows;
  if (!segs->empty()) {
    opts.from_segment_id = segs->back().segment_id;
    opts.start_after_event_id = segs->back().to_event_id;
    opts.start_hash = segs->back().root_hash;
  }
  Actor actor = actor_ ? actor_(r) : Actor{};
  auto anchors = AnchorSource();
  RunView view;
  view.trigger = "manual_tail";
  view.started_at = LocalNano(std::chrono::system_clock::now());
  if (check_start_hook_) check_start_hook_(view.trigger);
  auto res = journalintegrity::Verify(r.cancel, src, anchors.get(), opts);
  view.finished_at = LocalNano(std::chrono::system_clock::now());
  {
    MutexLock lock(mu_);
    // Cleared straight after the check and before any return, so a failure does not block later
    // requests.
    tail_running_ = false;
  }
  if (!res.ok()) {
    view.error = res.status().message();
    // A failed check answers with the same members as a finished one, plus the error.
    return httpx::WriteJSON(w, 500, RunViewToJson(view));
  }
  view.result = *res;
  if (Status st = AppendChecked(r.cancel, actor, "manual_tail", *res, true); !st.ok())
    Logf("journalapi: integrity_checked (tail) append failed: %s", st.message().c_str());
  if (res->violation) ReportViolation(r.cancel, "manual_tail", *res->violation);
  httpx::WriteJSON(w, 200, RunViewToJson(view));
}

}  // namespace acs::journalapi::integrity
