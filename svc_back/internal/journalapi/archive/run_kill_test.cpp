// Archive runs killed with SIGKILL at each of their steps, in a process of their own over real
// journal and configuration stores and real archive files: after every kill each row is in the
// live journal or in the file of a pruned segment, exactly once, and a run after the restart
// completes the work without an integrity alarm.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/archive/archive.h"

namespace acs::journalapi::archive {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;

const TimePoint kNow = TimePoint(milliseconds(1797422400000));  // noon, 2026-12-16 UTC
const int64_t kYesterday = 1797379200000 - 86400000;
constexpr int64_t kRows = 30;  // three segments of 10

class ArchiveKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(stores_.ok());
    dir_ = stores_.dir() + "/journal-archive";
  }

  // 30 rows of yesterday (a mark on row 3), verified and sealed into three segments; the stores
  // are closed again, as by a back end that stopped.
  void Seed() {
    auto j = stores_.Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    auto c = stores_.Open("config");
    ASSERT_TRUE(c.ok()) << c.status().message();
    {
      auto s = Server::New(*j, stores_.Path("journals"), "", "77");
      ASSERT_TRUE(s.ok()) << s.status().message();
      integrity::Integrity integrity(**s, *c, nullptr);
      integrity.SetSealLimit(10);
      for (int i = 1; i <= kRows; ++i) {
        EventInput in;
        in.type_code = "person.updated";
        in.timestamp = TimePoint(milliseconds(kYesterday + i));
        in.summary = "Событие " + std::to_string(i);
        in.refs = {{"person", "person", std::to_string(i), "P"}};
        ASSERT_TRUE((*s)->AppendEvent(CancelToken(), std::move(in)).ok());
      }
      ASSERT_TRUE((*j)->Exec("INSERT INTO journal_event_marks (event_id, tag, created_by) VALUES "
                             "(3, 'important', 'admin')")
                      .ok());
      integrity.Tick(CancelToken(), kNow);
    }
    auto sealed = (*j)->QueryRow("SELECT COUNT(*) FROM journal_segments");
    ASSERT_TRUE(sealed.ok() && sealed->has_value());
    ASSERT_EQ((*sealed)->Int(0), 3);
    (*j)->Close();
    (*c)->Close();
  }

  // The run in a process of its own; its output goes to run-<n>.log.
  Result<testing::ChildProcess> StartRun(const std::vector<std::string>& halt, std::string* log) {
    testing::SpawnOptions o;
    o.argv = {ARCHIVE_RUN_CHILD, stores_.dir()};
    o.argv.insert(o.argv.end(), halt.begin(), halt.end());
    o.env = {{"TZ", "UTC"}};
    *log = stores_.File("run-" + std::to_string(++runs_) + ".log");
    o.output_path = *log;
    return testing::ChildProcess::Spawn(std::move(o));
  }

  // Every row 1..kRows is in the live journal or in the file of a pruned segment, exactly once;
  // each file of a pruned segment chains from its previous root to its root. Returns the number of
  // pruned segments.
  int ExpectEveryRowOnce(const std::shared_ptr<db::Store>& j) {
    std::map<int64_t, int> seen;
    EXPECT_TRUE(j->Query("SELECT event_id FROM journal_events WHERE event_id <= ?", {kRows},
                         [&](const db::Row& r) {
                           ++seen[r.Int(0)];
                           return Status::Ok();
                         })
                    .ok());
    auto segs = journalintegrity::SQLiteSource(j).Segments(CancelToken());
    EXPECT_TRUE(segs.ok());
    int pruned = 0;
    for (const auto& s : segs.ok() ? *segs : std::vector<journalintegrity::Segment>{}) {
      EXPECT_TRUE(s.compromised_at.empty()) << "segment " << s.segment_id;
      if (s.pruned_at.empty()) continue;
      ++pruned;
      auto file = journalarchive::ReadFile(dir_ + "/" + s.archive_file, "");
      EXPECT_TRUE(file.ok()) << file.status().message();
      if (!file.ok()) continue;
      std::string prev = file->manifest.prev_segment_root;
      for (const auto& l : file->lines) {
        auto row = journalintegrity::ParseImage(l.image);
        EXPECT_TRUE(row.ok());
        if (!row.ok()) continue;
        ++seen[row->event_id];
        EXPECT_EQ(journalintegrity::ChainStep(prev, l.image), l.row_hash) << row->event_id;
        prev = l.row_hash;
      }
      EXPECT_EQ(prev, s.root_hash) << "segment " << s.segment_id;
    }
    for (int64_t id = 1; id <= kRows; ++id) EXPECT_EQ(seen[id], 1) << "event " << id;
    return pruned;
  }

  db::testing::TempStores stores_{"archive_kill"};
  std::string dir_;
  int runs_ = 0;
};

TEST_F(ArchiveKillTest, KillAtEveryStepLosesNoRowAndTheNextRunCompletes) {
  struct Case {
    const char* step;
    int64_t segment;
    int pruned_at_kill;  // segments pruned when the process died
  };
  // The run exports segments 1 to 3, then prunes them in order; the halt is in the middle one
  // (the watermark step comes once, after the last prune).
  const Case cases[] = {
      {"file_written", 2, 0},   {"file_renamed", 2, 0}, {"read_back", 2, 0}, {"archived", 2, 0},
      {"prune_deleting", 2, 1}, {"pruned", 2, 2},       {"watermark", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(dir_);
    for (const char* f : {"journals", "config"})
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(stores_.Path(f) + suffix);
    Seed();
    if (HasFatalFailure()) return;

    std::string log;
    auto halted = StartRun({c.step, std::to_string(c.segment)}, &log);
    ASSERT_TRUE(halted.ok()) << halted.status().message();
    const std::string marker = std::string("halted at ") + c.step + " " + std::to_string(c.segment);
    ASSERT_TRUE(testing::WaitUntil([&] {
      return testing::ReadTextFile(log).find(marker) != std::string::npos || !halted->Running();
    }));
    ASSERT_NE(testing::ReadTextFile(log).find(marker), std::string::npos)
        << testing::ReadTextFile(log);
    EXPECT_EQ(halted->Stop(SIGKILL, std::chrono::seconds(10)), 128 + SIGKILL);

    {
      auto j = stores_.Open("journals");
      ASSERT_TRUE(j.ok()) << j.status().message();
      EXPECT_EQ(ExpectEveryRowOnce(*j), c.pruned_at_kill);
      (*j)->Close();
    }

    // The back end starts again and runs the archive: the work is finished.
    auto again = StartRun({}, &log);
    ASSERT_TRUE(again.ok()) << again.status().message();
    ASSERT_EQ(again->Wait(std::chrono::seconds(60)), 0) << testing::ReadTextFile(log);

    auto j = stores_.Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    auto c_db = stores_.Open("config");
    ASSERT_TRUE(c_db.ok()) << c_db.status().message();
    EXPECT_EQ(ExpectEveryRowOnce(*j), 3);
    auto live = (*j)->QueryRow("SELECT COUNT(*) FROM journal_events WHERE event_id <= ?", {kRows});
    ASSERT_TRUE(live.ok() && live->has_value());
    EXPECT_EQ((*live)->Int(0), 0);
    auto alarms = (*j)->QueryRow(
        "SELECT COUNT(*) FROM journal_events WHERE type_code IN ('journal.integrity_violation', "
        "'journal.segment_compromised', 'journal.archive_failed')");
    ASSERT_TRUE(alarms.ok() && alarms->has_value());
    EXPECT_EQ((*alarms)->Int(0), 0);
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
      ++files;
    }
    EXPECT_EQ(files, 3);
    // The live journal after the pruned prefix still verifies, anchors included.
    journalintegrity::SQLiteSource src(*j);
    journalintegrity::SQLiteAnchors anchors(*c_db, "77");
    auto v = journalintegrity::Verify(CancelToken(), src, &anchors, {});
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_TRUE(v->ok) << (v->violation ? v->violation->detail : "");
    (*j)->Close();
    (*c_db)->Close();
  }
}

}  // namespace
}  // namespace acs::journalapi::archive
