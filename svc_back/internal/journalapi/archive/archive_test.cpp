// Archive runs over a real journal store, real archive files and the integrity runtime that seals
// the segments: export, read-back, pruning up to an unacknowledged alarm, compromise marks, a lost
// password reference, and the states an interrupted run can leave (none of them loses a row).
#include "svc_back/internal/journalapi/archive/archive.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/json/json.h"
#include "common/testing/recorder.h"
#include "svc_back/internal/db/testing/temp_stores.h"

namespace acs::journalapi::archive {
namespace {

namespace fs = std::filesystem;
using json::Json;
using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;

class Secrets : public secretpassword::CheckingResolver {
 public:
  Result<std::string> ResolveString(const std::string& ref,
                                    const std::string& usage) const override {
    // The usage has to match as well as the reference: asking for the same secret under another
    // usage ends in the not-found status below, just like an unknown reference.
    if (ref == "archive.pwd" && usage == Archiver::kPasswordUsage)
      return std::string(" pass word ");
    return NotFoundError("secret not found");
  }
  // Existence is judged by the reference alone, since this call carries no usage.
  Result<bool> SecretExists(const std::string& ref) const override { return ref == "archive.pwd"; }
};

const TimePoint kNow = TimePoint(milliseconds(1797422400000));  // noon, 2026-12-16 UTC
// Midnight at the start of 15 December: kNow lies 12 hours after 1797379200000, and one day of
// 86400000 ms is taken off that. Rows stamped kYesterday + i ms therefore all fall on the 15th,
// which is why the file names carry 20261215 twice.
const int64_t kYesterday = 1797379200000 - 86400000;

// Members are public because the damage functions of the interrupted-state test reach into the
// fixture through a plain ArchiveTest pointer. SetUp and TearDown are also called by hand there,
// so the pair must leave the fixture fit for another round.
class ArchiveTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Pins the local zone before anything is built, so that times of day and dates reckoned
    // locally come out the same on any machine; tzset makes the C library take up the changed
    // variable.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(stores_.ok());
    auto j = stores_.Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    db_ = *j;
    auto c = stores_.Open("config");
    ASSERT_TRUE(c.ok());
    config_ = *c;
    auto s = Server::New(db_, stores_.Path("journals"), "", "77");
    ASSERT_TRUE(s.ok());
    server_ = std::move(s).value();
    // Construction follows the references: integrity needs the server, and the archiver needs the
    // server, the settings and integrity. TearDown goes the other way round.
    integrity_ = std::make_unique<integrity::Integrity>(*server_, config_, nullptr);
    // Ten rows fill a segment, so ids 1-10, 11-20 and 21-30 are segments 1, 2 and 3. The tests
    // rely on this when they name segments and id ranges.
    integrity_->SetSealLimit(10);
    base_ = stores_.dir() + "/data";
    fs::create_directories(base_);
    settings_ = std::make_unique<journalarchive::SettingsStore>(
        db_, base_, std::vector<std::string>{}, &secrets_);
    archiver_ = std::make_unique<Archiver>(*server_, *settings_, &secrets_, integrity_.get());
    // Only the path is noted here. The directory is left for a run to create, and the first test
    // checks that a run with nothing to export does not create it.
    dir_ = base_ + "/journal-archive";
  }
  void TearDown() override {
    // The archiver goes first because it holds references to the server and the settings and a
    // pointer to integrity. The stores are closed last, when none of these objects can use them
    // any more. settings_ may stay: the next SetUp replaces it before building a new archiver.
    archiver_.reset();
    integrity_.reset();
    server_.reset();
    db_->Close();
    config_->Close();
  }
  // `n` rows of yesterday, then a tick that verifies and seals them (segments of 10).
  void AppendAndSeal(int n, bool alarm_at_15 = false) {
    // The loop counter equals the event id only in an empty journal. On a later call the ids go on
    // from where the journal stands, while summaries and timestamps start again at 1.
    for (int i = 1; i <= n; ++i) {
      EventInput in;
      // Event 15 lies in the middle of segment 2, so one alarm there leaves a segment before it
      // that can be pruned and, with 30 rows, a segment after it that has to wait.
      in.type_code = alarm_at_15 && i == 15 ? "access.tamper_started" : "person.updated";
      in.timestamp = TimePoint(milliseconds(kYesterday + i));
      in.summary = "Событие " + std::to_string(i);
      in.refs = {{"person", "person", std::to_string(i), "P"}};
      ASSERT_TRUE(server_->AppendEvent(CancelToken(), std::move(in)).ok());
    }
    // The mark is written straight into its table. The EXISTS test skips it when event 3 has
    // already been pruned, and OR IGNORE lets a second call pass when the mark is still there, so
    // the helper can be called repeatedly on one store.
    ASSERT_TRUE(db_->Exec("INSERT OR IGNORE INTO journal_event_marks (event_id, tag, created_by) "
                          "SELECT 3, 'important', "
                          "'admin' WHERE EXISTS (SELECT 1 FROM journal_events WHERE event_id = 3)")
                    .ok());
    // The tick gets the fixed noon, not the wall clock. It also seals a remainder shorter than ten
    // rows: 25 rows give segments of 10, 10 and 5, and 12 rows give 10 and 2.
    integrity_->Tick(CancelToken(), kNow);
  }
  int64_t Scalar(const std::string& sql) {
    auto r = db_->QueryRow(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.status().message();
    // A failed query or an empty result gives -1, which no count or id expected in these tests can
    // equal, so the calling check fails as well instead of passing by chance.
    return r.ok() && r->has_value() ? (*r)->Int(0) : -1;
  }
  // A run that fails at its work still comes back as a value, with ok false, so callers check
  // sum.ok themselves. Only a refused call has an error status; it is reported here and turned
  // into an empty summary, whose ok is false too.
  RunSummary RunOnce(const Actor& actor = {"operator", "7", "op7"}) {
    auto r = archiver_->Run(CancelToken(), "manual", actor);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : RunSummary{};
  }
  // Every event id 1..n is in the journal or in a file of the archive directory, exactly once,
  // with the hash chain intact across the files and the live rows.
  void ExpectEveryRowOnce(int64_t n, const std::string& password = "") {
    // Counts sightings per event id: 0 means the row is lost, 2 means it was deleted from the
    // journal only in part or archived twice. The query stops at n because runs journal events of
    // their own with higher ids.
    std::map<int64_t, int> seen;
    ASSERT_TRUE(db_->Query("SELECT event_id FROM journal_events WHERE event_id <= ?", {n},
                           [&](const db::Row& r) {
                             ++seen[r.Int(0)];
                             return Status::Ok();
                           })
                    .ok());
    auto segs = journalintegrity::SQLiteSource(db_).Segments(CancelToken());
    ASSERT_TRUE(segs.ok());
    for (const auto& s : *segs) {
      // A segment that is exported but not pruned has its rows in both places. Its file is skipped
      // so that those rows are counted once, from the live journal.
      if (s.pruned_at.empty()) continue;
      auto file = journalarchive::ReadFile(dir_ + "/" + s.archive_file, password);
      ASSERT_TRUE(file.ok()) << file.status().message();
      // The chain starts from the root the manifest names, is recomputed image by image, and must
      // end at the root held in the journal's own segment row. A dropped, reordered or altered
      // line breaks one of these comparisons.
      std::string prev = file->manifest.prev_segment_root;
      for (const auto& l : file->lines) {
        auto row = journalintegrity::ParseImage(l.image);
        ASSERT_TRUE(row.ok());
        ++seen[row->event_id];
        EXPECT_EQ(journalintegrity::ChainStep(prev, l.image), l.row_hash) << row->event_id;
        prev = l.row_hash;
      }
      EXPECT_EQ(prev, s.root_hash);
    }
    // An id that was never seen is created by the lookup with count 0, so a lost row fails here
    // instead of being passed over.
    for (int64_t id = 1; id <= n; ++id) EXPECT_EQ(seen[id], 1) << "event " << id;
    // The live journal still verifies after the pruned prefix.
    journalintegrity::SQLiteSource src(db_);
    // Anchors are kept in the config store under the installation's serial, the same "77" the
    // server was created with, so this check compares the journal with something outside the
    // journal store.
    journalintegrity::SQLiteAnchors anchors(config_, "77");
    auto v = journalintegrity::Verify(CancelToken(), src, &anchors, {});
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(v->ok) << (v->violation ? v->violation->detail : "");
  }

  db::testing::TempStores stores_{"archive_run"};
  // Declaration order matters for destruction: the archiver is declared last and so goes first,
  // before the secrets, settings, integrity and server it refers to.
  std::shared_ptr<db::Store> db_, config_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<integrity::Integrity> integrity_;
  Secrets secrets_;
  std::string base_, dir_;
  std::unique_ptr<journalarchive::SettingsStore> settings_;
  std::unique_ptr<Archiver> archiver_;
};

// Follows the plain path from start to end: 25 rows become three segments, none holds an alarm, so
// one run exports and prunes all of them, and rows added later continue the same chain.
TEST_F(ArchiveTest, ExportsVerifiesAndPrunesEverySealedSegment) {
  // Nothing sealed: a run succeeds without touching the file system.
  RunSummary none = RunOnce();
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.segments_exported, 0);
  EXPECT_FALSE(fs::exists(dir_));

  AppendAndSeal(25);
  ASSERT_EQ(Scalar("SELECT COUNT(*) FROM journal_segments"), 3);
  RunSummary sum = RunOnce();
  ASSERT_TRUE(sum.ok) << sum.error;
  EXPECT_EQ(sum.segments_exported, 3);
  EXPECT_EQ(sum.events_exported, 25);
  EXPECT_EQ(sum.segments_pruned, 3);
  EXPECT_EQ(sum.events_pruned, 25);
  ASSERT_EQ(sum.files.size(), 3u);
  EXPECT_EQ(sum.files[0], "journal-77-seg-1-20261215-20261215.jsonl.gz");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // Archive files hold the journal's contents, so directory and file must be open to the owning
  // account only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/" + sum.files[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The id bound is needed because the run itself has just journaled events with ids above 25; the
  // table as a whole is not empty.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_events WHERE event_id <= 25"), 0);
  // The watermark must have passed the pruned rows, or later verification would start at a row
  // that is gone. It may stand further on, hence "at least".
  EXPECT_GE(Scalar("SELECT verified_to_event_id FROM journal_integrity_watermark"), 25);
  // The mark travelled with its row.
  auto f = journalarchive::ReadFile(dir_ + "/" + sum.files[0], "");
  ASSERT_TRUE(f.ok());
  // Lines are in event order and counted from zero, so index 2 of the first file is event 3, the
  // one AppendAndSeal marked.
  ASSERT_EQ(f->lines[2].marks.size(), 1u);
  EXPECT_EQ(f->lines[2].marks[0].tag, "important");
  ExpectEveryRowOnce(25);
  // One event for the run as a whole, although three files were written; the same holds for
  // pruning below.
  EXPECT_EQ(
      Scalar("SELECT COUNT(*) FROM journal_events WHERE type_code = 'journal.archive_created'"), 1);
  EXPECT_EQ(
      Scalar("SELECT COUNT(*) FROM journal_events WHERE type_code = 'journal.segments_pruned'"), 1);
  // The outcome is also kept in the store as JSON beside the settings, which is where the
  // settings' last status can be read after the run.
  EXPECT_EQ(Json::parse(*(*db_->QueryRow("SELECT value FROM maintenance_settings WHERE key = "
                                         "'journal_archive_runtime_state'"))
                             ->OptText(0))["lastStatus"],
            "ok");

  // Later rows chain on after the pruned prefix, and are archived by the next run.
  AppendAndSeal(5);
  integrity_->Tick(CancelToken(), kNow + std::chrono::hours(24));
  RunSummary next = RunOnce();
  ASSERT_TRUE(next.ok) << next.error;
  // No exact number is expected: besides the five new rows the journal now holds events written by
  // the first run, and these can be sealed into segments too.
  EXPECT_GT(next.segments_pruned, 0);
}

// An unacknowledged alarm holds back pruning but not export. All three segments get files, yet
// only segment 1 loses its rows; segment 3 has no alarm of its own and still waits, because
// pruning goes oldest first and stops at segment 2.
TEST_F(ArchiveTest, PruningStopsAtAnUnacknowledgedAlarm) {
  AppendAndSeal(30, true);  // the alarm is event 15, in segment 2
  RunSummary sum = RunOnce();
  ASSERT_TRUE(sum.ok) << sum.error;
  EXPECT_EQ(sum.segments_exported, 3);
  EXPECT_EQ(sum.segments_pruned, 1);
  EXPECT_EQ(sum.prune_blocked_segment_id, 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_events WHERE event_id BETWEEN 11 AND 30"), 20);
  ExpectEveryRowOnce(30);

  EventInput ack;
  // An acknowledgement is a further journal event that names the alarm by its id in a reference,
  // here event 15.
  ack.type_code = "alarm.acknowledged";
  ack.refs = {{"journal_event", "journal_event", "15", ""}};
  ASSERT_TRUE(server_->AppendEvent(CancelToken(), std::move(ack)).ok());
  RunSummary after = RunOnce();
  ASSERT_TRUE(after.ok) << after.error;
  // The acknowledgement has not been sealed, as no tick ran since, so there is nothing new to
  // export. Segments 2 and 3 already have files and only need pruning.
  EXPECT_EQ(after.segments_exported, 0);
  EXPECT_EQ(after.segments_pruned, 2);
  ExpectEveryRowOnce(30);
}

// A mark set on an exported event while an alarm holds its segment back is in the file by the time
// the segment is pruned: the file is written again first. When the marks change again meanwhile,
// the prune is refused with its reason, and nothing of the segment goes.
TEST_F(ArchiveTest, MarksSetAfterTheExportAreArchivedBeforePruning) {
  AppendAndSeal(30, true);  // the alarm is event 15, in segment 2
  RunSummary first = RunOnce();
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.prune_blocked_segment_id, 2);
  // Event 17 belongs to segment 2, whose file was written by the first run and so lacks this mark.
  ASSERT_TRUE(db_->Exec("INSERT INTO journal_event_marks (event_id, tag, created_by) VALUES (17, "
                        "'checked', 'op7')")
                  .ok());
  EventInput ack;
  ack.type_code = "alarm.acknowledged";
  ack.refs = {{"journal_event", "journal_event", "15", ""}};
  ASSERT_TRUE(server_->AppendEvent(CancelToken(), std::move(ack)).ok());

  // Marks that change again while the file is written anew: no prune, with the reason.
  bool marking = true;
  int added = 0;
  // At "read_back" the new file is complete and compared, but the segment is not yet recorded. A
  // mark added at this moment comes too late for that file and is seen only when pruning compares
  // marks again. The hook stays installed for the later run; the flag switches it off.
  archiver_->SetStepHook([&](std::string_view step, int64_t segment) {
    if (marking && step == "read_back" && segment == 2) {
      ASSERT_TRUE(db_->Exec("INSERT INTO journal_event_marks (event_id, tag) VALUES (18, ?)",
                            {"late" + std::to_string(++added)})
                      .ok());
    }
  });
  RunSummary refused = RunOnce();
  // A segment held back by changing marks does not fail the run: ok stays true and the reason is
  // given separately.
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.segments_pruned, 0);
  EXPECT_EQ(refused.prune_blocked_segment_id, 2);
  EXPECT_EQ(refused.prune_blocked_reason,
            "operator marks of the segment changed while it was exported again; it is pruned by a "
            "later run");
  // The segment is listed although it was not pruned, because its file was in fact written again.
  EXPECT_EQ(refused.reexported_segment_ids, std::vector<int64_t>{2});
  EXPECT_EQ(SummaryToJson(refused)["pruneBlockedReason"], refused.prune_blocked_reason);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_events WHERE event_id BETWEEN 11 AND 20"), 10);
  // The two marks are "checked" and a single "late1". One late mark means that the segment was
  // exported again just once in this run, with no endless retry while marks keep changing.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_event_marks WHERE event_id BETWEEN 11 AND 20"), 2);

  marking = false;
  RunSummary after = RunOnce();
  ASSERT_TRUE(after.ok) << after.error;
  EXPECT_EQ(after.segments_pruned, 2);
  // The file left by the refused run has "checked" but not "late1", so segment 2 is exported a
  // second time before it goes. Segment 3 had no change of marks and is pruned from its first
  // file.
  EXPECT_EQ(after.reexported_segment_ids, std::vector<int64_t>{2});
  // Without a reason the key is absent from the JSON, not present with an empty text.
  EXPECT_FALSE(SummaryToJson(after).contains("pruneBlockedReason"));
  ExpectEveryRowOnce(30);
  // Every mark of the pruned rows is in their file.
  auto segs = journalintegrity::SQLiteSource(db_).Segments(CancelToken());
  ASSERT_TRUE(segs.ok());
  // Pruned segments keep their rows in the segment table, so index 1 is still segment 2 and still
  // names its file.
  auto file = journalarchive::ReadFile(dir_ + "/" + (*segs)[1].archive_file, "");
  ASSERT_TRUE(file.ok()) << file.status().message();
  std::set<std::string> tags;
  for (const auto& l : file->lines)
    for (const auto& m : l.marks) tags.insert(m.tag);
  EXPECT_EQ(tags, (std::set<std::string>{"checked", "late1"}));
}

TEST_F(ArchiveTest, ChangedRowIsArchivedWithAPermanentCompromiseMark) {
  AppendAndSeal(20);
  // Only the summary changes and the stored hash stays, so recomputing the chain disagrees exactly
  // at event 4. The check then goes on from the stored hash, so events 5 to 10 still match and the
  // count of compromised rows is 1, not 7.
  ASSERT_TRUE(db_->Exec("UPDATE journal_events SET summary = 'подделка' WHERE event_id = 4").ok());
  RunSummary sum = RunOnce();
  ASSERT_TRUE(sum.ok) << sum.error;
  // A compromised segment is exported with a mark and does not stop the run. The segment row below
  // keeps that mark after the rows themselves are pruned.
  EXPECT_EQ(sum.compromised_segment_ids, std::vector<int64_t>{1});
  EXPECT_EQ(Scalar("SELECT compromised_event_id FROM journal_segments WHERE segment_id = 1"), 4);
  EXPECT_EQ(Scalar("SELECT compromised_count FROM journal_segments WHERE segment_id = 1"), 1);
  EXPECT_EQ(Scalar("SELECT compromised_count FROM journal_segments WHERE segment_id = 2"), 0);
  auto f = journalarchive::ReadFile(dir_ + "/" + sum.files[0], "");
  ASSERT_TRUE(f.ok());
  // The manifest carries the mark too, so the file tells of it on its own, without the journal.
  ASSERT_TRUE(f->manifest.compromised.has_value());
  EXPECT_EQ(f->manifest.compromised->first_event_id, 4);
  EXPECT_EQ(
      Scalar("SELECT COUNT(*) FROM journal_events WHERE type_code = 'journal.segment_compromised'"),
      1);
  EXPECT_EQ(
      Scalar("SELECT COUNT(*) FROM journal_events WHERE type_code = 'journal.integrity_violation'"),
      1);
}

// Each case starts from a fresh store, lets one run prune segment 1, brings about one broken
// state, then acknowledges the alarm and runs again. The second run either repairs the state and
// prunes, or refuses and keeps all ten rows of segment 2.
TEST_F(ArchiveTest, InterruptedOrDamagedStatesNeverLoseARow) {
  struct Case {
    std::string name;
    // Applied after a first run that exported all three segments and pruned only the first (an
    // unacknowledged alarm at event 15 holds segment 2).
    std::function<void(ArchiveTest*)> damage;
    bool prunes;  // whether the second run prunes segment 2
  };
  // The name comes from the segment table, so this must be called before a case clears
  // archive_file; otherwise only the bare directory would be returned.
  auto file_of = [](ArchiveTest* t, int segment) {
    auto r = t->db_->QueryRow("SELECT archive_file FROM journal_segments WHERE segment_id = ?",
                              {int64_t(segment)});
    return t->dir_ + "/" + (*r)->Text(0);
  };
  const Case cases[] = {
      {"stopped after the file, before it was recorded",
       [](ArchiveTest* t) {
         // Segments 2 and 3 are put back to "not archived" while their files stay in place, as
         // after a kill between the rename and the record. The next run has to export over files
         // that already exist.
         ASSERT_TRUE(t->db_
                         ->Exec("UPDATE journal_segments SET archived_at = '', archive_file = '' "
                                "WHERE pruned_at = ''")
                         .ok());
       },
       true},
      {"stopped while writing the file",
       [&](ArchiveTest* t) {
         // The path is taken first, then the file becomes a ten-byte ".tmp" and the record is
         // cleared. The next run must not be hindered by that remnant, nor leave it behind.
         const std::string p = file_of(t, 2);
         fs::rename(p, p + ".tmp");
         fs::resize_file(p + ".tmp", 10);
         ASSERT_TRUE(t->db_
                         ->Exec("UPDATE journal_segments SET archived_at = '', archive_file = '' "
                                "WHERE pruned_at = ''")
                         .ok());
       },
       true},
      {"file lost", [&](ArchiveTest* t) { fs::remove(file_of(t, 2)); }, false},
      {"file cut short",
       [&](ArchiveTest* t) {
         const std::string p = file_of(t, 2);
         // The name is right and the file exists, so only reading its contents can show that rows
         // are missing.
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       false},
      {"file of another segment",
       [&](ArchiveTest* t) {
         // The copied file is sound in itself and can be read without error. It is refused only
         // because its event ids and hashes are compared with the live rows: it holds 21-30 where
         // segment 2 has 11-20.
         fs::copy_file(file_of(t, 3), file_of(t, 2), fs::copy_options::overwrite_existing);
       },
       false},
      {"live row changed after export",
       [](ArchiveTest* t) {
         // Here the file is intact and the live row differs. Pruning refuses any disagreement
         // between the two, whichever side changed.
         ASSERT_TRUE(
             t->db_->Exec("UPDATE journal_events SET row_hash = 'x' WHERE event_id = 16").ok());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls SetUp and TearDown once per test, so the loop renews the fixture itself.
    // The stores must be closed before their files are removed.
    TearDown();
    fs::remove_all(stores_.dir() + "/data");
    // SQLite can keep a write-ahead log and its index beside the database. Left over from the
    // previous case, they would belong to a database that no longer exists.
    for (const char* f : {"journals", "config"})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(stores_.Path(f) + suffix);
    SetUp();
    AppendAndSeal(30, true);
    RunSummary first = RunOnce();
    ASSERT_TRUE(first.ok) << first.error;
    ASSERT_EQ(first.segments_pruned, 1);
    // The damage is done while the alarm still holds segment 2, so the second run is the first one
    // that may delete its rows and meets the damaged state.
    c.damage(this);
    EventInput ack;
    ack.type_code = "alarm.acknowledged";
    ack.refs = {{"journal_event", "journal_event", "15", ""}};
    ASSERT_TRUE(server_->AppendEvent(CancelToken(), std::move(ack)).ok());
    RunSummary second = RunOnce();
    EXPECT_EQ(second.segments_pruned > 0, c.prunes) << second.error;
    if (!c.prunes) {
      // Unlike a block by an alarm or by changing marks, a file that does not match makes the run
      // fail, with a message that says the segment was not pruned.
      EXPECT_FALSE(second.ok);
      EXPECT_NE(second.error.find("not pruned"), std::string::npos) << second.error;
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_events WHERE event_id BETWEEN 11 AND 20"), 10);
    } else {
      ASSERT_TRUE(second.ok) << second.error;
      ExpectEveryRowOnce(30);
      for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
  }
}

TEST_F(ArchiveTest, PasswordFromTheSecretStoreOrAFailedRun) {
  auto view = settings_->Load(kNow);
  ASSERT_TRUE(view.ok());
  view->password_secret_ref = "archive.pwd";
  // The settings hold a reference to the secret, not the password.
  ASSERT_TRUE(settings_->Save(*view).ok());
  AppendAndSeal(12);
  RunSummary enc = RunOnce();
  ASSERT_TRUE(enc.ok) << enc.error;
  EXPECT_TRUE(enc.encrypted);
  ASSERT_EQ(enc.files.size(), 2u);
  EXPECT_TRUE(enc.files[0].ends_with(".jsonl.gz.enc"));
  // Reading back with both outer spaces succeeds, which shows that the password reached the writer
  // untrimmed.
  ExpectEveryRowOnce(12, " pass word ");

  // The secret is gone: the run fails with an alarm, and writes no plain file.
  view->password_secret_ref = "gone.pwd";
  // Saving a reference that cannot be resolved is accepted; the missing secret shows only when a
  // run tries to use it.
  ASSERT_TRUE(settings_->Save(*view).ok());
  integrity_->Tick(CancelToken(), kNow);
  const size_t files_before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  auto r = archiver_->Run(CancelToken(), "auto", {"service", "svc_back", "Сервис svc_back"});
  // The call itself succeeds and the failure is in the summary, whose message names the reference
  // so that an operator knows what to restore.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->error.find("gone.pwd"), std::string::npos);
  // An unchanged number of files rules out a plain archive as well as a leftover ".tmp".
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())),
            files_before);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_events WHERE type_code = 'journal.archive_failed' "
                   "AND alarm_relevant = 1"),
            1);
  auto after = settings_->Load(kNow);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->last_status, "failed");
  // The failed run leaves the encryption setting as it was, so the next run fails too until the
  // secret is back, instead of writing plain files.
  EXPECT_EQ(after->password_secret_ref, "gone.pwd");
}

}  // namespace
}  // namespace acs::journalapi::archive

namespace acs::journalapi::archive {
namespace {

// Adds the HTTP routes to the fixture and calls them in process, without a socket.
class ArchiveAPITest : public ArchiveTest {
 public:
  void SetUp() override {
    ArchiveTest::SetUp();
    // Routes are registered before the handler is taken. The operator comes from a test header; Do
    // never sets it, so its requests have an empty actor and the run is journaled under the
    // service's own name.
    archiver_->Register([](const http::Request& r) {
      std::string op = r.headers.Get("X-Test-Operator");
      return op.empty() ? Actor{} : Actor{"operator", op, "op" + op};
    });
    handler_ = server_->Handler();
  }
  struct Reply {
    int code;
    std::string body;
    Json json;
  };
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    acs::testing::ResponseRecorder rec;
    http::Request req = acs::testing::NewRequest(method, target, body);
    handler_(rec, req);
    Reply r{rec.code(), rec.body(), Json()};
    // A body that is not JSON leaves the json member null, while code and text remain available to
    // the checks.
    auto parsed = json::ParseFirst(rec.body());
    if (parsed.ok()) r.json = *parsed;
    return r;
  }
  http::Handler handler_;
};

// A known path with the wrong method gives 405 and an unknown one 404, while a trailing slash is
// accepted.
TEST_F(ArchiveAPITest, RoutesRunStatusFilesAndSettings) {
  struct Case {
    std::string method, path;
    int code;
  };
  const Case cases[] = {
      {"GET", "/api/v1/journal/archive/run", 405},
      {"GET", "/api/v1/journal/archive/settings", 405},
      {"POST", "/api/v1/journal/archive/status", 405},
      {"GET", "/api/v1/journal/archive/other", 404},
      {"GET", "/api/v1/journal/archive/files", 200},
      {"GET", "/api/v1/journal/archive/status/", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Do(c.method, c.path);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (c.code == 405) {
      EXPECT_EQ(r.json, Json({{"error", "method not allowed"}}));
    }
  }
  // The directory does not exist yet, and that is answered as an empty list, not as an error.
  EXPECT_EQ(Do("GET", "/api/v1/journal/archive/files").json,
            Json({{"dir", dir_}, {"files", Json::array()}}));

  AppendAndSeal(20);
  Reply run = Do("POST", "/api/v1/journal/archive/run/");
  ASSERT_EQ(run.code, 200) << run.body;
  EXPECT_EQ(run.json["trigger"], "manual");
  EXPECT_EQ(run.json["segmentsExported"], 2);
  Reply status = Do("GET", "/api/v1/journal/archive/status");
  ASSERT_EQ(status.code, 200);
  EXPECT_EQ(status.json["lastRun"]["segmentsPruned"], 2);
  EXPECT_EQ(status.json["pendingExport"], 0);
  // Pruned segments still count as sealed: both have lost their rows by now, yet the number stays
  // 2 while nothing is pending.
  EXPECT_EQ(status.json["sealedSegments"], 2);
  EXPECT_EQ(status.json["settings"]["lastStatus"], "ok");
  // The service actor when no operator is behind the request.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_events WHERE type_code = "
                   "'journal.archive_created' AND actor_id = 'svc_back'"),
            1);

  // Three files are planted beside the two real archives. The unrelated one and the ".tmp" are
  // left out of the list; the one with an archive name but unreadable contents is listed with an
  // error in place of its manifest. That makes three entries.
  std::ofstream(dir_ + "/notes.txt") << "x";
  std::ofstream(dir_ + "/journal-77-seg-9-20261215-20261215.jsonl.gz.tmp") << "x";
  std::ofstream(dir_ + "/journal-77-seg-0-broken.jsonl.gz") << "not gzip";
  Reply files = Do("GET", "/api/v1/journal/archive/files");
  ASSERT_EQ(files.code, 200);
  ASSERT_EQ(files.json["files"].size(), 3u);
  EXPECT_EQ(files.json["files"][0]["name"], "journal-77-seg-0-broken.jsonl.gz");
  EXPECT_TRUE(files.json["files"][0].contains("manifestError"));
  EXPECT_FALSE(files.json["files"][0].contains("manifest"));
  EXPECT_EQ(files.json["files"][1]["manifest"]["segmentId"], 1);
  EXPECT_EQ(files.json["files"][2]["manifest"]["count"], 10);
  EXPECT_FALSE(files.json["files"][1]["manifest"].contains("format"));

  struct Put {
    std::string body;
    int code;
    std::string error;
  };
  // A body may name only some of the fields: "{}" is accepted, and the last case sets the
  // directory alone. An entirely empty body is not JSON and is refused.
  const Put puts[] = {
      {"{}", 200, ""},
      {R"({"frequencyCount":-1})", 400, "frequencyCount must be positive"},
      {"", 400, "EOF"},
      {R"({"archiveDir":"../../x"})", 400,
       "archiveDir must lie below the data directory or an allowed directory"},
      {R"({"archiveDir":"arch"})", 200, ""},
  };
  for (const auto& p : puts) {
    SCOPED_TRACE(p.body);
    Reply r = Do("PUT", "/api/v1/journal/archive/settings", p.body);
    EXPECT_EQ(r.code, p.code) << r.body;
    if (!p.error.empty()) {
      EXPECT_EQ(r.json["error"], p.error);
    }
  }
  // The relative name "arch" was resolved below the data directory, and the refused requests
  // before it left no trace in the setting.
  EXPECT_EQ(Do("GET", "/api/v1/journal/archive/status").json["settings"]["archiveDir"],
            base_ + "/arch");
}

TEST(ArchiveUnconfigured, EveryPathAnswers503) {
  db::testing::TempStores stores("archive_unconfigured");
  auto j = stores.Open("journals");
  ASSERT_TRUE(j.ok());
  auto s = Server::New(*j, stores.Path("journals"), "", "77");
  ASSERT_TRUE(s.ok());
  // A data directory of blanks counts as none. The check for it comes before method and path are
  // examined, so even a wrong method or an unknown path gets 503 here and not 405 or 404.
  journalarchive::SettingsStore settings(*j, "  ", {}, nullptr);
  Archiver a(**s, settings, nullptr, nullptr);
  a.Register(nullptr);
  http::Handler h = (*s)->Handler();
  // Whatever the method, before the sessions are looked at.
  const std::pair<const char*, const char*> requests[] = {
      {"GET", "/api/v1/journal/archive/status"},   {"GET", "/api/v1/journal/archive/nothing"},
      {"POST", "/api/v1/journal/archive/status"},  {"GET", "/api/v1/journal/archive/sessions/x"},
      {"GET", "/api/v1/journal/archive/sessions"},
  };
  for (const auto& [method, p] : requests) {
    acs::testing::ResponseRecorder rec;
    http::Request req = acs::testing::NewRequest(method, p);
    h(rec, req);
    EXPECT_EQ(rec.code(), 503) << method << " " << p;
    EXPECT_EQ(rec.body(), "{\"error\":\"archive is not configured\"}\n") << p;
  }
  (*j)->Close();
}

}  // namespace
}  // namespace acs::journalapi::archive

namespace acs::journalapi::archive {
namespace {

// Takes the events page while the rows are live, prunes them, and expects the identical page from
// a session loaded from the files. Then it covers altered files, refused names, the session limit
// and closing.
TEST_F(ArchiveAPITest, SessionsAnswerTheArchivedEventsAsTheLiveJournalDid) {
  archiver_->EnableSessions(db::testing::MigrationsDir("journals"), config_);
  AppendAndSeal(20);
  auto page = [&](const std::string& query) {
    Reply r = Do("GET", "/api/v1/journal/events?limit=500&" + query);
    EXPECT_EQ(r.code, 200) << r.body;
    std::vector<std::tuple<int64_t, std::string, std::string>> out;
    // Ids above 20 are events the run journaled and are in no loaded file. The whole item is kept
    // as text, so a difference in any field of an event shows, not only in id or summary.
    for (const auto& e : r.json["items"])
      if (e["eventId"].get<int64_t>() <= 20) out.emplace_back(e["eventId"], e["summary"], e.dump());
    return out;
  };
  const auto live = page("");
  ASSERT_EQ(live.size(), 20u);
  Reply run = Do("POST", "/api/v1/journal/archive/run");
  ASSERT_EQ(run.code, 200) << run.body;
  ASSERT_EQ(run.json["segmentsPruned"], 2);
  const std::vector<std::string> files = run.json["files"];

  // Files named in any order load in segment order and verify against the live anchors.
  Reply created =
      Do("POST", "/api/v1/journal/archive/sessions", Json{{"files", {files[1], files[0]}}}.dump());
  ASSERT_EQ(created.code, 200) << created.body;
  // The request named the second file first; the answer lists them in segment order, equal to the
  // run's own list.
  EXPECT_EQ(created.json["files"], Json(files));
  EXPECT_EQ(created.json["count"], 20);
  EXPECT_EQ(created.json["integrity"],
            Json({{"ok", true}, {"violations", Json::array()}, {"compromised", Json::array()}}));
  const std::string id = created.json["sessionId"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(page("archive=" + id), live);
  // The mark of an archived event is read from the session.
  EXPECT_NE(Do("GET", "/api/v1/journal/marks?archive=" + id).body.find("important"),
            std::string::npos);
  // The alarms route does not serve archives and says so, instead of quietly answering from the
  // live journal.
  EXPECT_EQ(Do("GET", "/api/v1/journal/alarms?archive=" + id).code, 400);
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Session ids are matched exactly, so the same id in capitals finds nothing.
  EXPECT_EQ(Do("GET", "/api/v1/journal/events?archive=" + upper).code, 404);

  // A forged file of this installation whose hashes agree among themselves: caught by the anchors.
  {
    journalarchive::Contents c = *journalarchive::ReadFile(dir_ + "/" + files[0], "");
    std::string prev = c.manifest.prev_segment_root;
    journalarchive::Manifest m = c.manifest;
    m.created_at.clear();
    journalarchive::Writer w("", "", m);
    for (auto& l : c.lines) {
      auto row = journalintegrity::ParseImage(l.image);
      row->summary = "подмена";
      // Each altered image gets a new hash chained from the one before, starting at the genuine
      // previous root, so recomputing the file's chain finds no mismatch.
      l.image = *journalintegrity::CanonicalImage(*row);
      l.row_hash = journalintegrity::ChainStep(prev, l.image);
      prev = l.row_hash;
      ASSERT_TRUE(w.AppendLine(l).ok());
    }
    // The manifest names the forged root, so the file is consistent in itself.
    journalarchive::Manifest forged = m;
    forged.root_hash = prev;
    // The altered root is known only after the last line has been hashed, while the manifest is
    // handed over when the writer is made; hence a second writer for the file that is saved.
    journalarchive::Writer w2("", "", forged);
    for (const auto& l : c.lines) ASSERT_TRUE(w2.AppendLine(l).ok());
    auto bytes = w2.Bytes();
    ASSERT_TRUE(bytes.ok());
    std::ofstream(dir_ + "/forged.jsonl.gz", std::ios::binary) << *bytes;
  }
  Reply forged = Do("POST", "/api/v1/journal/archive/sessions", R"({"files":["forged.jsonl.gz"]})");
  ASSERT_EQ(forged.code, 200) << forged.body;
  // The file still opens, and the finding is part of the answer. Only the anchor in the config
  // store can reveal it, since the file agrees with itself.
  EXPECT_EQ(forged.json["integrity"]["ok"], false);
  EXPECT_EQ(forged.json["integrity"]["violations"],
            Json({"файл forged.jsonl.gz: корень сегмента 1 не совпадает с якорем установки"}));

  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  // Two sessions are open already, the first one and the one on the altered file. The refused
  // requests take no place, so the first valid one is the third and last allowed, and the same
  // request repeated gets 409.
  const Case cases[] = {
      {R"({"files":[".."]})", 400, "invalid archive file name \"..\""},
      {R"({"files":["../x"]})", 400, "invalid archive file name \"../x\""},
      {R"({"files":["  "]})", 400, "invalid archive file name \"\""},
      {R"({"files":["missing.jsonl.gz"]})", 404, "archive file \"missing.jsonl.gz\" not found"},
      {R"({"files":[]})", 400, "no archive files given"},
      {R"({"files":[")" + files[0] + R"("]})", 200, ""},
      {R"({"files":[")" + files[0] + R"("]})", 409, "открыто максимум сессий просмотра архива (3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("POST", "/api/v1/journal/archive/sessions", c.body);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json["error"], c.error);
    }
  }
  // Closing a session ends reads through it at once, and closing it again gives 404.
  EXPECT_EQ(Do("DELETE", "/api/v1/journal/archive/sessions/" + id + "/").code, 200);
  EXPECT_EQ(Do("DELETE", "/api/v1/journal/archive/sessions/" + id).code, 404);
  EXPECT_EQ(Do("GET", "/api/v1/journal/events?archive=" + id).code, 404);

  // Idle sessions go, with their files.
  archiver_->SweepSessions(std::chrono::system_clock::now() + std::chrono::minutes(31));
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ + "/tmp/journal-archive-sessions"),
                          fs::directory_iterator()),
            0);
}

}  // namespace
}  // namespace acs::journalapi::archive

namespace acs::journalapi::archive {
namespace {

// The scheduler is driven by passed times: at noon a start time of 13:00 has not come, at 14:00
// one run is made, and at 14:01 the day's run is already done.
TEST_F(ArchiveTest, SchedulerRunsWhenDueOnly) {
  AppendAndSeal(12);
  auto view = settings_->Load(kNow);
  ASSERT_TRUE(view.ok());
  // Off: nothing happens.
  archiver_->SchedulerTick(CancelToken(), kNow);
  EXPECT_FALSE(archiver_->last_run().has_value());
  view->auto_archive_enabled = true;
  view->start_time = "13:00";
  ASSERT_TRUE(settings_->Save(*view).ok());
  // Before today's start time: not due; after it: one automatic run, then not again the same day.
  archiver_->SchedulerTick(CancelToken(), kNow);
  EXPECT_FALSE(archiver_->last_run().has_value());
  // (A run records its real end time, which lies after these fixed times.)
  const auto later = kNow + std::chrono::hours(2);
  archiver_->SchedulerTick(CancelToken(), later);
  ASSERT_TRUE(archiver_->last_run().has_value());
  EXPECT_EQ(archiver_->last_run()->trigger, "auto");
  EXPECT_TRUE(archiver_->last_run()->ok) << archiver_->last_run()->error;
  EXPECT_EQ(archiver_->last_run()->segments_exported, 2);
  // The end time identifies the run. If the next tick had made another one, the last run would
  // carry a different time.
  const std::string first_finish = archiver_->last_run()->finished_at;
  archiver_->SchedulerTick(CancelToken(), later + std::chrono::minutes(1));
  EXPECT_EQ(archiver_->last_run()->finished_at, first_finish);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_events WHERE type_code = "
                   "'journal.archive_created' AND actor_id = 'svc_back'"),
            1);
}

}  // namespace
}  // namespace acs::journalapi::archive

namespace acs::journalapi::archive {
namespace {

// Builds a form body by hand: one "file" part per upload, then an optional "files" field naming a
// stored archive. The boundary must be the one given in the request's Content-Type header.
// Contents are raw bytes, so gzip data passes unchanged.
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& uploads,
                      const std::string& files) {
  std::string b;
  for (const auto& [name, content] : uploads)
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/gzip\r\n\r\n" + content + "\r\n";
  if (!files.empty())
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"files\"\r\n\r\n" + files + "\r\n";
  // The closing delimiter ends in two extra dashes; without them the form would be incomplete.
  return b + "--XyZ--\r\n";
}

TEST_F(ArchiveAPITest, UploadedFilesLoadAndGoWithTheirSession) {
  // No anchor store is given, so the files are checked only against themselves and one another.
  archiver_->EnableSessions(db::testing::MigrationsDir("journals"), nullptr);
  AppendAndSeal(20);
  Reply run = Do("POST", "/api/v1/journal/archive/run");
  ASSERT_EQ(run.code, 200) << run.body;
  const std::vector<std::string> files = run.json["files"];
  auto read = [&](const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string sessions_dir = base_ + "/tmp/journal-archive-sessions";
  auto uploads_left = [&] {
    int n = 0;
    std::error_code ec;
    // With an error code, a directory that cannot be opened gives an empty walk and the count 0
    // instead of an exception. Only names beginning with "upload-" count, as session databases lie
    // in the same directory.
    for (const auto& e : fs::directory_iterator(sessions_dir, ec))
      if (e.path().filename().string().starts_with("upload-")) ++n;
    return n;
  };
  auto post = [&](const std::string& body) {
    acs::testing::ResponseRecorder rec;
    http::Request req = acs::testing::NewRequest("POST", "/api/v1/journal/archive/sessions", body);
    // Do sets no content type, so this request is built separately to be taken as a form.
    req.headers.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    handler_(rec, req);
    Reply r{rec.code(), rec.body(), Json()};
    auto parsed = json::ParseFirst(rec.body());
    if (parsed.ok()) r.json = *parsed;
    return r;
  };

  // Two uploads in reverse order, one without a name: loaded in segment order under their saved
  // names.
  Reply ok = post(Multipart({{"", read(files[1])}, {files[0], read(files[0])}}, ""));
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(ok.json["count"], 20);
  EXPECT_EQ(ok.json["integrity"]["ok"], true) << ok.body;
  const std::string first = ok.json["files"][0], second = ok.json["files"][1];
  EXPECT_TRUE(first.starts_with("upload-") && first.ends_with("-" + files[0])) << first;
  // The saved name is "upload-", 16 characters that keep equal names apart, a dash and the
  // client's name. The upload sent without a name gets "upload.jsonl.gz" in that last place.
  EXPECT_EQ(first.size(), std::string("upload-").size() + 16 + 1 + files[0].size());
  EXPECT_TRUE(second.ends_with("-upload.jsonl.gz")) << second;
  EXPECT_EQ(uploads_left(), 2);

  // The same segment twice: refused, and nothing of the request stays.
  Reply twice = post(Multipart({{files[0], read(files[0])}}, files[0]));
  // Segment 1 comes once as an upload and once as a stored file, so its first event is met twice
  // and the request is refused with that event named.
  EXPECT_EQ(twice.code, 400) << twice.body;
  EXPECT_NE(twice.json["error"].get<std::string>().find("событие 1"), std::string::npos)
      << twice.body;
  // The two that remain belong to the session still open; the refused request's own upload has
  // been removed.
  EXPECT_EQ(uploads_left(), 2);

  EXPECT_EQ(
      Do("DELETE", "/api/v1/journal/archive/sessions/" + ok.json["sessionId"].get<std::string>())
          .code,
      200);
  EXPECT_EQ(uploads_left(), 0);
  // Stored files are never touched by sessions.
  EXPECT_TRUE(fs::exists(dir_ + "/" + files[0]));
}

}  // namespace
}  // namespace acs::journalapi::archive
