/*
 * Moves sealed journal segments out of the database into archive files and deletes their rows once
 * a file is shown to hold them. Both the scheduler thread and the manual route enter through Run,
 * which resolves the password, exports the segments not yet archived and then prunes. An export
 * writes the file, reads it back and only then marks the segment's row; pruning reads the file
 * again and compares it with the live rows before it deletes them. A segment that fails
 * verification is still archived, with a lasting mark. The running_ flag under mu_ lets one run
 * work at a time, and the remaining handlers report status, list files and change settings.
 */
#include "svc_back/internal/journalapi/archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <tuple>

#include "common/files/files.h"
#include "common/httpjson/httpjson.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::journalapi::archive {
namespace {

namespace fs = std::filesystem;
using journalintegrity::Segment;

// An SQL expression that is pasted into the statement text. Bound as a parameter it would be
// stored as literal text instead of being evaluated.
constexpr const char* kNowMs = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
// Stands in the references of events that no identified operator caused.
const Ref kServiceRef{"service", "service", "svc_back", "svc_back"};

// The format must take exactly two long long values; a result over 255 characters is cut.
std::string Fmt(const char* f, long long a, long long b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

std::string NowUTC() { return text::FormatRFC3339(std::chrono::system_clock::now()); }

// A rename survives a power loss only once the directory holding the name is synced too, so
// ExportOne calls this after renaming.
Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + dir, errno);
  const int rc = ::fsync(fd);
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return ErrnoError("fsync " + dir, err);
  return Status::Ok();
}

// An operator mark as pruning compares them: event id, tag, creator, creation time.
using MarkRow = std::tuple<int64_t, std::string, std::string, std::string>;

// (event id, stored hash) of each line of a file, in file order.
Result<std::vector<std::pair<int64_t, std::string>>> FileRows(const journalarchive::Contents& c) {
  // The event id is taken from the line's image, so a single image that does not parse fails the
  // whole file.
  std::vector<std::pair<int64_t, std::string>> out;
  out.reserve(c.lines.size());
  for (const auto& l : c.lines) {
    auto row = journalintegrity::ParseImage(l.image);
    if (!row.ok()) return row.status();
    out.emplace_back(row->event_id, l.row_hash);
  }
  return out;
}

}  // namespace

// Counters are written even when zero, but ids equal to 0 and empty texts or lists are left out,
// so a reader must take a missing key as "none".
json::Json SummaryToJson(const RunSummary& s) {
  json::Json o = json::Json::object();
  o["ok"] = s.ok;
  o["trigger"] = s.trigger;
  o["startedAt"] = s.started_at;
  o["finishedAt"] = s.finished_at;
  o["encrypted"] = s.encrypted;
  o["segmentsExported"] = s.segments_exported;
  o["eventsExported"] = s.events_exported;
  if (s.from_segment_id) o["fromSegmentId"] = s.from_segment_id;
  if (s.to_segment_id) o["toSegmentId"] = s.to_segment_id;
  if (s.from_event_id) o["fromEventId"] = s.from_event_id;
  if (s.to_event_id) o["toEventId"] = s.to_event_id;
  if (!s.first_prev_root.empty()) o["firstPrevRoot"] = s.first_prev_root;
  if (!s.last_root.empty()) o["lastRoot"] = s.last_root;
  if (!s.files.empty()) o["files"] = s.files;
  if (!s.compromised_segment_ids.empty()) {
    o["segmentsCompromised"] = s.compromised_segment_ids.size();
    o["compromisedSegmentIds"] = s.compromised_segment_ids;
  }
  o["segmentsPruned"] = s.segments_pruned;
  o["eventsPruned"] = s.events_pruned;
  if (s.prune_blocked_segment_id) o["pruneBlockedSegmentId"] = s.prune_blocked_segment_id;
  if (!s.prune_blocked_reason.empty()) o["pruneBlockedReason"] = s.prune_blocked_reason;
  if (!s.reexported_segment_ids.empty()) o["reexportedSegmentIds"] = s.reexported_segment_ids;
  if (!s.error.empty()) o["error"] = s.error;
  return o;
}

// Both secrets and integrity may be null. Without the first, a run with a configured password
// reference fails; without the second, violations are still journaled but not reported further.
Archiver::Archiver(Server& journal, journalarchive::SettingsStore& settings,
                   const secretpassword::Resolver* secrets, integrity::Integrity* integrity)
    : journal_(journal),
      db_(journal.db()),
      settings_(settings),
      secrets_(secrets),
      integrity_(integrity) {}

bool Archiver::running() {
  MutexLock lock(mu_);
  return running_;
}

std::optional<RunSummary> Archiver::last_run() {
  MutexLock lock(mu_);
  return last_;
}

// Sets the actor, the references and the source's service and kind itself, so callers fill in only
// the rest. A failed append is just logged: the files or deletions it describes are already done
// and cannot be undone by failing the run.
void Archiver::Emit(const CancelToken& ctx, const Actor& actor, EventInput in) {
  in.actor = actor;
  if (actor.type == "operator" && !actor.id.empty()) {
    in.refs = {{"operator", "operator", actor.id, actor.label}};
  } else {
    in.refs = {kServiceRef};
  }
  in.source.service = "svc_back";
  in.source.kind = "process";
  // Copied because the event is moved away before the log line needs its type.
  const std::string code = in.type_code;
  if (Status st = journal_.AppendEvent(ctx, std::move(in)); !st.ok())
    Logf("journalapi: %s append failed: %s", code.c_str(), st.message().c_str());
}

// An error result means only that another run is in progress. A run that starts and then fails is
// returned as a summary with ok false and the error text, so callers must check both.
Result<RunSummary> Archiver::Run(const CancelToken& ctx, const std::string& trigger,
                                 const Actor& actor) {
  {
    // The flag, not the lock, guards the run: mu_ is released at once so that status requests are
    // answered while it works. The code from here to the reset at the end must not return early,
    // or later runs would be refused.
    MutexLock lock(mu_);
    if (running_) return FailedPreconditionError("archive run already in progress");
    running_ = true;
  }
  RunSummary sum;
  sum.trigger = trigger;
  sum.started_at = NowUTC();
  auto view = settings_.Load(std::chrono::system_clock::now());
  Status st = view.ok() ? Status::Ok() : view.status();
  bool password_failed = false;
  std::string password;
  if (st.ok()) {
    const std::string ref = text::TrimSpace(view->password_secret_ref);
    // A configured password that cannot be found stops the run. Going on with an empty one would
    // write the archive unencrypted.
    if (view->password_secret_missing) {
      st = FailedPreconditionError(
          "archive password secret \"" + ref +
          "\" not found in the secret store; no archive written, set the password again");
      password_failed = true;
    } else if (!ref.empty()) {
      if (secrets_ == nullptr) {
        st = FailedPreconditionError("archive secret resolver is not configured");
        password_failed = true;
      } else {
        auto pw = secrets_->ResolveString(ref, kPasswordUsage);
        if (!pw.ok()) {
          st = pw.status();
          password_failed = true;
        } else {
          password = std::move(pw).value();
        }
      }
    }
    // A password of blanks counts as none; ExportOne applies the same test when it names the file.
    sum.encrypted = !text::TrimSpace(password).empty();
  }
  if (st.ok())
    st = Export(ctx, actor, view->archive_dir, password, text::TrimSpace(view->password_secret_ref),
                &sum);
  // Pruning follows only an export that succeeded for all pending segments. It needs the password
  // as well, to read the files back.
  if (st.ok())
    st = Prune(ctx, actor, view->archive_dir, password, text::TrimSpace(view->password_secret_ref),
               &sum);
  // Clears this copy of the password as soon as neither step needs it.
  std::fill(password.begin(), password.end(), '\0');
  sum.finished_at = NowUTC();
  sum.ok = st.ok();
  if (!st.ok()) sum.error = st.message();
  // The outcome is stored for failed runs too, but not when the settings themselves could not be
  // loaded.
  if (view.ok()) {
    Status saved = settings_.SaveRuntimeState(sum.finished_at, sum.ok ? "ok" : "failed", sum.error);
    if (!saved.ok()) Logf("journalapi: archive settings save failed: %s", saved.message().c_str());
  }
  if (!st.ok()) {
    Logf("journalapi: archive run failed: %s", st.message().c_str());
    // Only a password problem is journaled as a failed archive. Other failures appear in the log,
    // the stored state and the summary.
    if (password_failed) {
      EventInput in;
      in.type_code = "journal.archive_failed";
      in.result = "failed";
      in.summary = "Архивация журнала не выполнена: нет пароля архивации (" + sum.error + ")";
      in.context = json::Json{{"trigger", trigger}, {"error", sum.error}};
      in.source.topic = "archive:export";
      Emit(ctx, actor, std::move(in));
    }
  } else if (sum.segments_exported > 0) {
    EventInput in;
    in.type_code = "journal.archive_created";
    in.result = "ok";
    in.summary = "Журнал: экспортированы сегменты " + std::to_string(sum.from_segment_id) +
                 "\u2013" + std::to_string(sum.to_segment_id) + " (" +
                 std::to_string(sum.events_exported) + " событий) в архив";
    json::Json c = json::Json::object();
    c["trigger"] = trigger;
    c["segments"] = sum.segments_exported;
    c["events"] = sum.events_exported;
    c["fromSegmentId"] = sum.from_segment_id;
    c["toSegmentId"] = sum.to_segment_id;
    c["fromEventId"] = sum.from_event_id;
    c["toEventId"] = sum.to_event_id;
    c["files"] = sum.files.size();
    c["dir"] = view->archive_dir;
    c["encrypted"] = sum.encrypted;
    in.context = std::move(c);
    in.source.topic = "archive:export";
    Emit(ctx, actor, std::move(in));
  }
  // The flag and the summary change under one lock, so a status request cannot see the run as
  // ended while the previous summary is still in place.
  MutexLock lock(mu_);
  running_ = false;
  last_ = sum;
  return sum;
}

// Segments are recorded one by one, so those finished before a failure or a cancellation stay
// archived, and the next run continues with the rest.
Status Archiver::Export(const CancelToken& ctx, const Actor& actor, const std::string& dir,
                        const std::string& password, const std::string& secret_ref,
                        RunSummary* sum) {
  journalintegrity::SQLiteSource src(db_);
  ACS_ASSIGN_OR_RETURN(std::vector<Segment> segs, src.Segments(ctx));
  std::vector<Segment> pending;
  for (const auto& s : segs)
    if (s.archived_at.empty()) pending.push_back(s);
  if (pending.empty()) return Status::Ok();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return InternalError("create archive directory " + dir + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  for (const Segment& seg : pending) {
    if (ctx.cancelled()) return CancelledError("archive run cancelled");
    std::string name;
    ACS_RETURN_IF_ERROR(ExportAndRecord(ctx, actor, dir, password, secret_ref, seg, &name, sum));
    // Must be tested before the counter grows: the first segment fixes the start of the range and
    // each one moves its end. Segments 4, 5 and 6 give from 4 and to 6, with the first previous
    // root taken from 4 and the last root from 6.
    if (sum->segments_exported == 0) {
      sum->from_segment_id = seg.segment_id;
      sum->from_event_id = seg.from_event_id;
      sum->first_prev_root = seg.prev_segment_root;
    }
    ++sum->segments_exported;
    sum->events_exported += seg.count;
    sum->to_segment_id = seg.segment_id;
    sum->to_event_id = seg.to_event_id;
    sum->last_root = seg.root_hash;
    sum->files.push_back(name);
  }
  return Status::Ok();
}

// The row is marked only after ExportOne has written and checked the file. A stop between the two
// leaves archived_at empty, so the next run exports the segment again. Prune also calls this for a
// segment whose marks have changed.
Status Archiver::ExportAndRecord(const CancelToken& ctx, const Actor& actor, const std::string& dir,
                                 const std::string& password, const std::string& secret_ref,
                                 const Segment& seg, std::string* file_name, RunSummary* sum) {
  // A reference to the output, still unfilled here; ExportOne sets it before it is used below.
  const std::string& name = *file_name;
  auto comp = ExportOne(ctx, dir, password, secret_ref, seg, file_name);
  if (!comp.ok()) return comp.status().WithContext("segment " + std::to_string(seg.segment_id));
  // Archived and, when so, compromised in one update: the mark is never lost between the two.
  const bool bad = comp->has_value();
  // The first compromise mark wins: a segment exported again keeps its earlier mark. All the
  // conditions can test compromised_at although the same statement sets it, because SQLite
  // evaluates the right-hand sides against the row as it was before the update.
  ACS_RETURN_IF_ERROR(
      db_->Exec(std::string("UPDATE journal_segments SET archived_at = ") + kNowMs +
                    ", archive_file = ?, "
                    "compromised_event_id = CASE WHEN ? AND compromised_at = '' THEN ? ELSE "
                    "compromised_event_id END, "
                    "compromised_count = CASE WHEN ? AND compromised_at = '' THEN ? ELSE "
                    "compromised_count END, "
                    "compromised_detail = CASE WHEN ? AND compromised_at = '' THEN ? ELSE "
                    "compromised_detail END, "
                    "compromised_at = CASE WHEN ? AND compromised_at = '' THEN " +
                    kNowMs +
                    " ELSE compromised_at END "
                    "WHERE segment_id = ?",
                {name, int64_t(bad), bad ? (*comp)->first_event_id : int64_t(0), int64_t(bad),
                 bad ? (*comp)->bad_rows : int64_t(0), int64_t(bad),
                 bad ? (*comp)->detail : std::string(), int64_t(bad), seg.segment_id}));
  Step("archived", seg.segment_id);
  if (!bad) return Status::Ok();
  const journalarchive::Compromise& c = **comp;
  // From here on the damage is only announced; the segment already counts as archived, so a
  // failure to report it does not cause another export.
  sum->compromised_segment_ids.push_back(seg.segment_id);
  if (integrity_ != nullptr) {
    // An event id of 0 means that no single row could be blamed, as when only the row count or the
    // final root is wrong; the violation then concerns the whole segment.
    journalintegrity::Violation v{c.first_event_id > 0 ? "row" : "segment",
                                  c.first_event_id,
                                  seg.segment_id,
                                  "",
                                  "",
                                  "segment failed verification during archive export; archived "
                                  "with a permanent compromise mark"};
    integrity_->ReportViolation(ctx, "archive", v);
  }
  EventInput in;
  in.type_code = "journal.segment_compromised";
  in.result = "failed";
  in.summary = "Журнал: сегмент " + std::to_string(seg.segment_id) +
               " архивирован с нарушением целостности (" +
               (c.first_event_id > 0
                    ? "целостность нарушена начиная с записи №" + std::to_string(c.first_event_id)
                    : std::string("позиция повреждения не определена, помечен весь сегмент")) +
               ")";
  json::Json ctxj = json::Json::object();
  ctxj["segmentId"] = seg.segment_id;
  ctxj["fromEventId"] = seg.from_event_id;
  ctxj["toEventId"] = seg.to_event_id;
  ctxj["archiveFile"] = name;
  if (c.first_event_id > 0) ctxj["firstBadEventId"] = c.first_event_id;
  if (c.bad_rows > 0) ctxj["badRows"] = c.bad_rows;
  if (!c.detail.empty()) ctxj["detail"] = c.detail;
  in.context = std::move(ctxj);
  in.source.topic = "archive:export";
  Emit(ctx, actor, std::move(in));
  return Status::Ok();
}

// Walks the segment's rows, recomputing the hash chain, and writes them with their marks to a file
// that is then read back. Damage to the chain is not an error: it is returned as a Compromise and
// stored in the manifest, so damaged rows are preserved too. An empty optional means that the
// chain matched.
Result<std::optional<journalarchive::Compromise>> Archiver::ExportOne(
    const CancelToken& ctx, const std::string& dir, const std::string& password,
    const std::string& secret_ref, const Segment& seg, std::string* file_name) {
  // Collected by event first, so that each mark can be attached to its row during the walk.
  std::map<int64_t, std::vector<journalarchive::Mark>> marks;
  ACS_RETURN_IF_ERROR(
      db_->Query("SELECT event_id, tag, created_by, created_at FROM journal_event_marks WHERE "
                 "event_id BETWEEN ? AND ? "
                 "ORDER BY event_id, tag",
                 {seg.from_event_id, seg.to_event_id}, [&](const db::Row& r) {
                   marks[r.Int(0)].push_back({r.Text(1), r.Text(2), r.Text(3)});
                   return Status::Ok();
                 }));
  std::optional<journalarchive::Compromise> comp;
  std::vector<std::string> details;
  std::vector<journalarchive::Line> lines;
  // Starting from the previous segment's root ties the first row to the segment before it.
  std::string running = seg.prev_segment_root;
  // Every live row of the range is exported (not only `count` of them), so what pruning deletes
  // is exactly what the file holds.
  journalintegrity::SQLiteSource src(db_);
  bool past_end = false;
  Status walked =
      src.WalkRows(ctx, seg.from_event_id - 1, 0, [&](const journalintegrity::Row& row) -> Status {
        // The walk is not told where the segment ends, so the callback stops it with an error of
        // its own. The flag past_end tells that stop from a real failure or cancellation.
        if (row.event_id > seg.to_event_id) {
          past_end = true;
          return CancelledError("end of segment");
        }
        ACS_ASSIGN_OR_RETURN(std::string image, journalintegrity::CanonicalImage(row));
        const std::string computed = journalintegrity::ChainStep(running, image);
        if (computed != row.row_hash) {
          // Only the first mismatch sets the position and gives a detail line; later ones just
          // raise bad_rows.
          if (!comp) {
            comp = journalarchive::Compromise{};
            comp->first_event_id = row.event_id;
            details.push_back("row " + std::to_string(row.event_id) + " hash mismatch: chain " +
                              computed + ", stored " + row.row_hash);
          }
          ++comp->bad_rows;
        }
        // Goes on from the stored hash, not the computed one, so that one altered row does not
        // make all rows after it mismatch. If only the content of event 12 among 10 to 14 was
        // changed, 12 fails, 13 is checked against the stored hash of 12 and passes, and the
        // result is first event 12 with one bad row.
        running = row.row_hash;
        journalarchive::Line l{std::move(image), row.row_hash, {}};
        auto m = marks.find(row.event_id);
        if (m != marks.end()) l.marks = m->second;
        lines.push_back(std::move(l));
        return Status::Ok();
      });
  if (!walked.ok() && !past_end) return walked;
  // Catches rows that are gone or were added. Deleting a row in the middle usually also breaks the
  // hash of the next one, but a missing last row shows only here and in the root check.
  if (static_cast<int64_t>(lines.size()) != seg.count) {
    if (!comp) comp = journalarchive::Compromise{};
    details.push_back(Fmt("exported %lld rows, segment count %lld (rows missing?)",
                          static_cast<long long>(lines.size()), static_cast<long long>(seg.count)));
  }
  // After the walk, running is the stored hash of the last row, or the previous segment's root
  // when there were no rows.
  if (running != seg.root_hash) {
    if (!comp) comp = journalarchive::Compromise{};
    details.push_back("chain root " + running + " does not match segment root " + seg.root_hash);
  }
  if (comp) {
    for (size_t i = 0; i < details.size(); ++i) comp->detail += (i ? "; " : "") + details[i];
    comp->marked_at = NowUTC();
  }
  journalarchive::Manifest m;
  m.controller_serial = journal_.serial();
  m.segment_id = seg.segment_id;
  m.from_event_id = seg.from_event_id;
  m.to_event_id = seg.to_event_id;
  m.from_ts_ms = seg.from_ts_ms;
  m.to_ts_ms = seg.to_ts_ms;
  // The count recorded in the segment, not the number of lines, so a file with missing rows shows
  // the difference.
  m.count = seg.count;
  m.prev_segment_root = seg.prev_segment_root;
  m.root_hash = seg.root_hash;
  m.hash_v = seg.hash_v;
  m.schema_version = journalarchive::kSchemaVersion;
  m.compromised = comp;
  journalarchive::Writer w(password, secret_ref, m);
  for (const auto& l : lines) ACS_RETURN_IF_ERROR(w.AppendLine(l));
  ACS_ASSIGN_OR_RETURN(std::string bytes, w.Bytes());
  const bool encrypted = !text::TrimSpace(password).empty();
  *file_name = journalarchive::FileName(journal_.serial(), seg.segment_id, seg.from_ts_ms,
                                        seg.to_ts_ms, encrypted);
  const std::string path = dir + "/" + *file_name;
  // Lies in the same directory, so the rename stays within one file system and replaces an earlier
  // file of that name in one step. HandleFiles does not list a leftover, as the name ends in
  // neither of the archive suffixes.
  const std::string tmp = path + ".tmp";
  // The content is synced before the rename, so that the final name does not come to stand for a
  // half-written file after a crash.
  if (Status st = files::WritePrivateFileSynced(tmp, bytes, O_TRUNC); !st.ok()) {
    std::remove(tmp.c_str());
    return st;
  }
  Step("file_written", seg.segment_id);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::remove(tmp.c_str());
    return InternalError("rename " + tmp + ": " + ec.message());
  }
  ACS_RETURN_IF_ERROR(SyncDir(dir));
  Step("file_renamed", seg.segment_id);
  // The file as it now lies on disk must give back what was written.
  auto back = journalarchive::ReadFile(path, password);
  if (!back.ok()) return back.status().WithContext("read back " + *file_name);
  // Compared with the writer's manifest rather than m, which does not have the creation time or
  // encryption filled in here. The operator marks are not part of this comparison; PruneOne checks
  // them against the database before it deletes.
  bool same =
      journalarchive::ManifestJSON(back->manifest) == journalarchive::ManifestJSON(w.manifest()) &&
      back->lines.size() == lines.size();
  for (size_t i = 0; same && i < lines.size(); ++i)
    same = back->lines[i].image == lines[i].image && back->lines[i].row_hash == lines[i].row_hash;
  if (!same) return DataLossError("archive file " + *file_name + " does not read back as written");
  Step("read_back", seg.segment_id);
  return comp;
}

// Uses the same rule for an open alarm as the alarm list. An acknowledgement is appended after its
// alarm, so while segments are pruned from the oldest on, it is still in the database when the
// alarm's segment is examined.
Result<bool> Archiver::HasUnackedAlarm(int64_t from, int64_t to) {
  auto row = db_->QueryRow(
      "SELECT 1 FROM journal_events e WHERE e.event_id BETWEEN ? AND ? AND e.alarm_relevant = 1 "
      "AND NOT EXISTS ("
      "SELECT 1 FROM journal_event_refs r JOIN journal_events a ON a.event_id = r.event_id "
      "WHERE r.ref_type = 'journal_event' AND r.ref_id = CAST(e.event_id AS TEXT) AND a.type_code "
      "= 'alarm.acknowledged') "
      "LIMIT 1",
      {from, to});
  if (!row.ok()) return row.status();
  return row->has_value();
}

// Goes through the segments in order and ends at the first one that must stay, so no later segment
// is pruned past a retained one. A segment stays while it is not archived, holds an unacknowledged
// alarm, or has marks that keep changing.
Status Archiver::Prune(const CancelToken& ctx, const Actor& actor, const std::string& dir,
                       const std::string& password, const std::string& secret_ref,
                       RunSummary* sum) {
  journalintegrity::SQLiteSource src(db_);
  ACS_ASSIGN_OR_RETURN(std::vector<Segment> segs, src.Segments(ctx));
  int64_t first_id = 0, last_id = 0, first_event = 0, last_event = 0;
  std::string last_root;
  for (const Segment& seg : segs) {
    // Segments pruned by earlier runs are stepped over, while one not yet archived ends the loop.
    if (!seg.pruned_at.empty()) continue;
    if (seg.archived_at.empty()) break;
    ACS_ASSIGN_OR_RETURN(bool blocked, HasUnackedAlarm(seg.from_event_id, seg.to_event_id));
    if (blocked) {
      sum->prune_blocked_segment_id = seg.segment_id;
      break;
    }
    auto n = PruneOne(seg, dir, password);
    // An empty optional is PruneOne's sign that the rows match the file but the marks do not.
    if (n.ok() && !n->has_value()) {
      // Marks changed since the file was written: it is written again with them, and the prune
      // tried once more.
      Segment again = seg;
      // The name is received in the copy because seg still holds the old one, and the two can
      // differ, for instance when encryption was switched on since the first export.
      ACS_RETURN_IF_ERROR(
          ExportAndRecord(ctx, actor, dir, password, secret_ref, seg, &again.archive_file, sum));
      sum->reexported_segment_ids.push_back(seg.segment_id);
      n = PruneOne(again, dir, password);
      // A second change ends the pruning without an error: the run stays successful and the
      // summary gives the reason.
      if (n.ok() && !n->has_value()) {
        sum->prune_blocked_segment_id = seg.segment_id;
        sum->prune_blocked_reason =
            "operator marks of the segment changed while it was exported again; it is pruned by "
            "a later run";
        break;
      }
    }
    if (!n.ok()) return n.status().WithContext("segment " + std::to_string(seg.segment_id));
    Step("pruned", seg.segment_id);
    ++sum->segments_pruned;
    // The optional is filled here: both cases in which it is empty have been handled above.
    sum->events_pruned += **n;
    if (first_id == 0) {
      first_id = seg.segment_id;
      first_event = seg.from_event_id;
    }
    last_id = seg.segment_id;
    last_event = seg.to_event_id;
    last_root = seg.root_hash;
  }
  // Without a deletion there is neither a watermark to move nor an event to write.
  if (sum->segments_pruned == 0) return Status::Ok();
  auto wm = src.LoadWatermark(ctx);
  // The watermark only moves forward. With events pruned up to 1000, a watermark at 900 goes to
  // 1000 with the last pruned root, while one at 1200 stays. A failure to save is just logged,
  // since the rows are already deleted.
  if (wm.ok() && wm->verified_to_event_id < last_event) {
    Status st = src.SaveWatermark(ctx, {last_event, last_root, ""});
    if (!st.ok()) Logf("journalapi: archive watermark advance failed: %s", st.message().c_str());
  }
  Step("watermark", last_id);
  EventInput in;
  in.type_code = "journal.segments_pruned";
  in.result = "ok";
  in.summary = "Журнал: удалены архивированные сегменты " + std::to_string(first_id) + "\u2013" +
               std::to_string(last_id) + " (" + std::to_string(sum->events_pruned) + " событий)";
  json::Json c = json::Json::object();
  c["segments"] = sum->segments_pruned;
  c["events"] = sum->events_pruned;
  c["fromSegmentId"] = first_id;
  c["toSegmentId"] = last_id;
  c["fromEventId"] = first_event;
  c["toEventId"] = last_event;
  if (sum->prune_blocked_segment_id) c["blockedSegmentId"] = sum->prune_blocked_segment_id;
  if (!sum->prune_blocked_reason.empty()) c["blockedReason"] = sum->prune_blocked_reason;
  in.context = std::move(c);
  in.source.topic = "archive:prune";
  Emit(ctx, actor, std::move(in));
  return Status::Ok();
}

// Returns the number of deleted events, an empty optional when the marks differ from the file, or
// an error when the file cannot stand in for the rows. Nothing is deleted in the last two cases.
Result<std::optional<int64_t>> Archiver::PruneOne(const Segment& seg, const std::string& dir,
                                                  const std::string& password) {
  // The name comes from the segment's row and is joined to the directory, so it must be a plain
  // file name: "../x" would lead outside.
  if (seg.archive_file.empty() || seg.archive_file.find('/') != std::string::npos ||
      seg.archive_file == "." || seg.archive_file == "..")
    return FailedPreconditionError("archive file name \"" + seg.archive_file +
                                   "\" is not usable; not pruned");
  // The file must be there, readable, of this segment, and hold exactly the rows about to go.
  const std::string path = dir + "/" + seg.archive_file;
  auto file = journalarchive::ReadFile(path, password);
  if (!file.ok())
    return file.status().WithContext("archive file " + seg.archive_file + " (not pruned)");
  // The id and both roots must agree, so a readable archive of another segment stored under this
  // name does not count.
  if (file->manifest.segment_id != seg.segment_id || file->manifest.root_hash != seg.root_hash ||
      file->manifest.prev_segment_root != seg.prev_segment_root)
    return FailedPreconditionError("archive file " + seg.archive_file +
                                   " is not the file of this segment; not pruned");
  ACS_ASSIGN_OR_RETURN(auto in_file, FileRows(*file));
  std::vector<MarkRow> marks_in_file;
  for (size_t i = 0; i < file->lines.size(); ++i)
    for (const auto& m : file->lines[i].marks)
      marks_in_file.push_back({in_file[i].first, m.tag, m.created_by, m.created_at});
  // Both lists of marks are sorted before they are compared, as neither source promises an order
  // across tags.
  std::sort(marks_in_file.begin(), marks_in_file.end());
  int64_t deleted = 0;
  bool marks_changed = false;
  // Taken only after the file has been read and parsed, so that this slow part does not hold up
  // journal writes. It is held across the comparison and the deletion, which must see the same
  // rows.
  MutexLock lock(journal_.WriteMutex());
  Status st = db_->WithTx([&](db::Tx& tx) -> Status {
    std::vector<std::pair<int64_t, std::string>> live;
    ACS_RETURN_IF_ERROR(
        tx.Query("SELECT event_id, row_hash FROM journal_events WHERE event_id BETWEEN ? AND ? "
                 "ORDER BY event_id",
                 {seg.from_event_id, seg.to_event_id}, [&](const db::Row& r) {
                   live.emplace_back(r.Int(0), r.Text(1));
                   return Status::Ok();
                 }));
    // Ids, hashes and order must all agree. If the file holds events 10 to 14 and event 12 is gone
    // from the table, nothing is deleted.
    if (live != in_file)
      return FailedPreconditionError("archive file " + seg.archive_file +
                                     " does not hold exactly the segment's live rows; not pruned");
    // Marks are deleted with the rows: only those the file holds.
    std::vector<MarkRow> marks;
    ACS_RETURN_IF_ERROR(tx.Query(
        "SELECT event_id, tag, created_by, created_at FROM journal_event_marks WHERE event_id "
        "BETWEEN ? AND ?",
        {seg.from_event_id, seg.to_event_id}, [&](const db::Row& r) {
          marks.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3)});
          return Status::Ok();
        }));
    std::sort(marks.begin(), marks.end());
    // Ends the transaction successfully with nothing deleted; the flag lets the caller tell this
    // case from a failure and export again.
    if (marks != marks_in_file) {
      marks_changed = true;
      return Status::Ok();
    }
    // The marks and references go before the events they belong to, and pruned_at is set in the
    // same transaction, so deletion and record belong together.
    const std::vector<db::Value> range = {seg.from_event_id, seg.to_event_id};
    ACS_RETURN_IF_ERROR(
        tx.Exec("DELETE FROM journal_event_marks WHERE event_id BETWEEN ? AND ?", range));
    ACS_RETURN_IF_ERROR(
        tx.Exec("DELETE FROM journal_event_refs WHERE event_id BETWEEN ? AND ?", range));
    // Counts the events only; deleted marks and references do not enter the total.
    ACS_ASSIGN_OR_RETURN(
        deleted,
        tx.ExecChanges("DELETE FROM journal_events WHERE event_id BETWEEN ? AND ?", range));
    // The segment's own row stays, keeping its roots and file name after its events are gone.
    ACS_RETURN_IF_ERROR(tx.Exec(
        std::string("UPDATE journal_segments SET pruned_at = ") + kNowMs + " WHERE segment_id = ?",
        {seg.segment_id}));
    Step("prune_deleting", seg.segment_id);
    return Status::Ok();
  });
  if (!st.ok()) return st;
  if (marks_changed) return std::optional<int64_t>();
  return std::optional<int64_t>(deleted);
}

// The scheduler thread uses this object, so it must be joined before the members go.
Archiver::~Archiver() { Stop(); }

// Also cancels a manual run, which works with the token of stop_. The join waits until the
// scheduler's current tick has ended.
void Archiver::Stop() {
  stop_.Cancel();
  if (scheduler_.joinable()) scheduler_.join();
}

// Does nothing without a store or a base directory, or when the thread already runs, so a repeated
// call is harmless.
void Archiver::StartScheduler(const CancelToken& ctx) {
  if (!db_ || settings_.base_dir().empty() || scheduler_.joinable()) return;
  scheduler_ = std::thread([this, ctx] {
    // Joins two reasons to end, the caller's token and Stop, into one token. The registration is
    // declared after the source it cancels, so it is destroyed first.
    CancelSource both(ctx);
    CancelRegistration link(stop_.token(), [&both] { both.Cancel(); });
    const CancelToken token = both.token();
    // The first tick comes a minute after the start, and a cancellation ends the wait early.
    // Sessions are swept on each tick, whether or not a run was due.
    while (!token.WaitFor(std::chrono::seconds(60))) {
      SchedulerTick(token, std::chrono::system_clock::now());
      SweepSessions(std::chrono::system_clock::now());
    }
  });
}

// Loads the settings on each tick, so a changed schedule takes effect without a restart.
void Archiver::SchedulerTick(const CancelToken& ctx, std::chrono::system_clock::time_point now) {
  auto view = settings_.Load(now);
  if (!view.ok()) {
    Logf("journalapi: archive settings load failed: %s", view.status().message().c_str());
    return;
  }
  if (!journalarchive::Due(now, *view)) return;
  // An error here means that another run is in progress; a run that fails has already been logged
  // by Run.
  auto r = Run(ctx, "auto", {"service", "svc_back", "Сервис svc_back"});
  if (!r.ok()) Logf("journalapi: archive scheduler: %s", r.status().message().c_str());
}

// Must be called before the manual route can name an operator: without a resolver HandleRun acts
// as the service.
void Archiver::Register(Server::ActorResolver actor) {
  actor_ = std::move(actor);
  // Every path below the archive answers 503 while no archive directory is set, whatever its
  // method; the paths of the viewing sessions are not found while sessions are off.
  auto configured = [this](bool sessions, http::Handler next) -> http::Handler {
    return [this, sessions, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // Checked on each request, and before the sessions test, so an unconfigured archive answers
      // 503 on the session paths too.
      if (settings_.base_dir().empty())
        return httpx::WriteError(w, 503, "archive is not configured");
      if (sessions && !sessions_enabled_) return http::NotFound(w, r);
      next(w, r);
    };
  };
  auto bind = [this](auto fn) { return http::BindHandler(this, fn); };
  struct Route {
    const char* method;
    const char* path;
    http::Handler handler;
    bool sessions;
  };
  const Route routes[] = {
      {"POST", "/api/v1/journal/archive/run", bind(&Archiver::HandleRun), false},
      {"GET", "/api/v1/journal/archive/status", bind(&Archiver::HandleStatus), false},
      {"GET", "/api/v1/journal/archive/files", bind(&Archiver::HandleFiles), false},
      {"PUT", "/api/v1/journal/archive/settings", bind(&Archiver::HandleSettings), false},
      {"POST", "/api/v1/journal/archive/sessions", bind(&Archiver::HandleSessions), true},
      {"DELETE", "/api/v1/journal/archive/sessions/{id...}",
       [this](http::ResponseWriter& w, http::Request& r) {
         HandleSessionByID(w, r, r.PathValue("id"));
       },
       true},
  };
  http::RouteOptions slash;
  slash.trailing_slash = true;
  // Each path is added twice, once with its method and once without; the second takes the other
  // methods.
  for (const Route& route : routes) {
    journal_.AddRoute(std::string(route.method) + " " + route.path,
                      configured(route.sessions, route.handler), slash);
    // The other methods of the path: 405 after the same checks.
    journal_.AddRoute(route.path, configured(route.sessions, httpjson::MethodNotAllowedAnswer()),
                      slash);
  }
  // Catches the remaining paths below the archive: 503 while it is not configured, otherwise 404.
  journal_.AddRoute("/api/v1/journal/archive/", configured(false, http::NotFound));
}

void Archiver::HandleRun(http::ResponseWriter& w, http::Request& r) {
  Actor actor = actor_ ? actor_(r) : Actor{};
  if (actor.type.empty()) actor = {"service", "svc_back", "Сервис svc_back"};
  // The run does not end with the request: a client that goes away leaves it to finish.
  auto sum = Run(stop_.token(), "manual", actor);
  // The only error Run returns is that another run is in progress, hence the conflict. A failed
  // run is answered below as 500 with its full summary.
  if (!sum.ok()) return httpx::WriteError(w, 409, sum.status().message());
  httpx::WriteJSON(w, sum->ok ? 200 : 500, SummaryToJson(*sum));
}

void Archiver::HandleStatus(http::ResponseWriter& w, http::Request& r) {
  auto view = settings_.Load(std::chrono::system_clock::now());
  if (!view.ok()) return httpx::WriteServerError(w, view.status());
  auto segs = journalintegrity::SQLiteSource(db_).Segments(r.cancel);
  if (!segs.ok()) return httpx::WriteServerError(w, segs.status());
  int64_t pending_export = 0, pending_prune = 0;
  for (const auto& s : *segs) {
    // Each segment falls into at most one counter. Of ten segments, three pruned, five archived
    // but not pruned and two not archived give 2 pending exports and 5 pending prunes.
    if (s.archived_at.empty()) {
      ++pending_export;
    } else if (s.pruned_at.empty()) {
      ++pending_prune;
    }
  }
  json::Json o = json::Json::object();
  {
    // Read under one lock, so that lastRun and running describe the same moment.
    MutexLock lock(mu_);
    o["lastRun"] = last_ ? SummaryToJson(*last_) : json::Json(nullptr);
    o["pendingExport"] = pending_export;
    o["pendingPrune"] = pending_prune;
    o["running"] = running_;
  }
  o["sealedSegments"] = segs->size();
  o["settings"] = journalarchive::SettingsToJson(*view);
  httpx::WriteJSON(w, 200, o);
}

// Lists what lies in the directory, not what the segment table says. A file whose manifest cannot
// be read is still listed, with the error in place of the manifest.
void Archiver::HandleFiles(http::ResponseWriter& w, http::Request& r) {
  auto view = settings_.Load(std::chrono::system_clock::now());
  if (!view.ok()) return httpx::WriteServerError(w, view.status());
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(view->archive_dir, ec);
  // A missing directory gives an empty list, because Export creates it only when there is
  // something to write.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return httpx::WriteError(w, 500, ec.message());
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
  }
  // Directory iteration has no defined order, so the names are sorted to keep the answer stable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  json::Json files = json::Json::array();
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    std::error_code fe;
    // A file that disappears between the listing and these calls is left out instead of failing
    // the request.
    if (!e.is_regular_file(fe) || fe) continue;
    const bool enc = name.ends_with(".jsonl.gz.enc");
    if (!enc && !name.ends_with(".jsonl.gz")) continue;
    const auto size = e.file_size(fe);
    if (fe) continue;
    struct stat info {};
    if (::stat(e.path().c_str(), &info) != 0) continue;
    json::Json f = json::Json::object();
    f["encrypted"] = enc;
    // Takes no password, so encrypted archives are described as well.
    auto m = journalarchive::ReadManifest(e.path().string());
    if (m.ok()) {
      json::Json mj = json::Json::object();
      if (m->compromised) {
        json::Json c = json::Json::object();
        if (m->compromised->first_event_id) c["firstEventId"] = m->compromised->first_event_id;
        if (m->compromised->bad_rows) c["badRows"] = m->compromised->bad_rows;
        if (!m->compromised->detail.empty()) c["detail"] = m->compromised->detail;
        if (!m->compromised->marked_at.empty()) c["markedAt"] = m->compromised->marked_at;
        mj["compromised"] = std::move(c);
      }
      mj["controllerSerial"] = m->controller_serial;
      mj["count"] = m->count;
      mj["createdAt"] = m->created_at;
      std::string ref;
      if (m->encryption) {
        json::Json x = json::Json::object();
        x["cipher"] = m->encryption->cipher;
        x["kdf"] = json::Json{
            {"name", m->encryption->kdf.name},       {"salt", m->encryption->kdf.salt},
            {"time", m->encryption->kdf.time},       {"memoryKiB", m->encryption->kdf.memory_kib},
            {"threads", m->encryption->kdf.threads}, {"keyLen", m->encryption->kdf.key_len}};
        x["nonce"] = m->encryption->nonce;
        // Only the reference to the secret is shown. It appears both inside the encryption part
        // and beside it, and is left out when blank.
        ref = text::TrimSpace(m->encryption->password_secret_ref);
        if (!ref.empty()) x["passwordSecretRef"] = ref;
        mj["encryption"] = std::move(x);
      }
      mj["fromEventId"] = m->from_event_id;
      mj["fromTsMs"] = m->from_ts_ms;
      mj["hashV"] = m->hash_v;
      if (!ref.empty()) mj["passwordSecretRef"] = ref;
      mj["prevSegmentRoot"] = m->prev_segment_root;
      mj["rootHash"] = m->root_hash;
      mj["segmentId"] = m->segment_id;
      mj["toEventId"] = m->to_event_id;
      mj["toTsMs"] = m->to_ts_ms;
      f["manifest"] = std::move(mj);
    } else {
      f["manifestError"] = m.status().message();
    }
    f["modifiedAt"] = text::FormatRFC3339(std::chrono::system_clock::from_time_t(info.st_mtime));
    f["name"] = name;
    f["sizeBytes"] = static_cast<int64_t>(size);
    files.push_back(std::move(f));
  }
  json::Json o = json::Json::object();
  o["dir"] = view->archive_dir;
  o["files"] = std::move(files);
  httpx::WriteJSON(w, 200, o);
}

// Applies the update to a freshly loaded view, saves it and answers with what a second load
// returns. An update that cannot be applied is the caller's 400, while a failing load or save is a
// 500.
void Archiver::HandleSettings(http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  auto update = journalarchive::ParseSettingsUpdate(body);
  if (!update.ok()) return httpx::WriteBadRequest(w, update.status());
  auto view = settings_.Load(std::chrono::system_clock::now());
  if (!view.ok()) return httpx::WriteServerError(w, view.status());
  if (Status st = settings_.ApplyUpdate(*update, &*view); !st.ok())
    return httpx::WriteBadRequest(w, st);
  if (Status st = settings_.Save(*view); !st.ok()) return httpx::WriteServerError(w, st);
  auto after = settings_.Load(std::chrono::system_clock::now());
  // The change is stored; a failing reload is reported, never answered as an empty view.
  if (!after.ok())
    return httpx::WriteError(w, 500, "settings stored, reload failed: " + after.status().message());
  httpx::WriteJSON(w, 200, journalarchive::SettingsToJson(*after));
}

}  // namespace acs::journalapi::archive
