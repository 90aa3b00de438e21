// Archive settings over a real journal store: defaults and normalisation, the update rules with the
// directory confinement, the lost password reference (shown, never silently cleared, never written
// by a load), the legacy file migration and the schedule rule.
#include "svc_back/internal/journalarchive/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_back/internal/db/testing/temp_stores.h"

namespace acs::journalarchive {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Knows a single secret name. The fixture's store holds a pointer to it, so a test can change
// these fields after the store is built and the next load sees the change.
class FakeSecrets : public secretpassword::CheckingResolver {
 public:
  std::string existing = "archive.pwd";
  // Makes the existence check return an error, which Load must treat differently from an answer of
  // "not there".
  bool failing = false;
  Result<std::string> ResolveString(const std::string& ref, const std::string&) const override {
    if (ref == existing) return std::string("pw");
    return NotFoundError("no secret");
  }
  Result<bool> SecretExists(const std::string& ref) const override {
    if (failing) return UnavailableError("store locked");
    return ref == existing;
  }
};

// Uses EXPECT because ASSERT needs a function returning void; a bad literal marks the test failed
// and yields the epoch.
TimePoint Local(const std::string& rfc3339) {
  auto t = text::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : TimePoint{};
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schedule works in local calendar time, so the zone is fixed for results not to depend on
    // the machine. tzset makes the C library take up the new value.
    setenv("TZ", "Europe/Moscow", 1);
    tzset();
    ASSERT_TRUE(stores_.ok());
    auto j = stores_.Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    db_ = *j;
    base_ = stores_.dir() + "/data";
    // This directory is not created: the confinement check compares path text and does not need it
    // on disk.
    allowed_ = stores_.dir() + "/elsewhere";
    fs::create_directories(base_);
  }
  void TearDown() override { db_->Close(); }
  // Each call gives a new object with its own once flag over the same database, much like a
  // restart of the service; a legacy file is looked for again.
  std::unique_ptr<SettingsStore> Store() {
    return std::make_unique<SettingsStore>(db_, base_, std::vector<std::string>{allowed_},
                                           &secrets_);
  }
  // Reads the raw row, past the normalisation in Load. A failed query and a missing row both give
  // an empty string.
  std::string Stored(const char* key) {
    auto r =
        db_->QueryRow("SELECT value FROM maintenance_settings WHERE key = ?", {std::string(key)});
    return r.ok() && r->has_value() ? (*r)->Text(0) : "";
  }

  // Declared before `db_` and so destroyed after it: the store handle is released before the
  // temporary stores go.
  db::testing::TempStores stores_{"archive_settings"};
  std::shared_ptr<db::Store> db_;
  std::string base_, allowed_;
  FakeSecrets secrets_;
  // Set before SetUp fixes the zone, which is harmless because the text carries its own offset.
  const TimePoint now_ = Local("2026-12-16T14:00:00+03:00");
};

TEST_F(SettingsTest, DefaultsAndNormalisation) {
  auto view = Store()->Load(now_);
  ASSERT_TRUE(view.ok()) << view.status().message();
  // Compares the whole object, so a stray member fails too. "nextRunAt" is absent because
  // automatic archiving is off, and the other missing members are empty.
  EXPECT_EQ(SettingsToJson(*view), Json({{"autoArchiveEnabled", false},
                                         {"archiveDir", base_ + "/journal-archive"},
                                         {"frequencyCount", 1},
                                         {"frequencyUnit", "months"},
                                         {"startTime", "03:30"},
                                         {"passwordSet", false},
                                         {"lastStatus", "never"}}));

  struct Case {
    std::string name, record;
    std::string dir, unit, start;
    int64_t count;
  };
  // The records go straight into the table, since ApplyUpdate would refuse several of them. They
  // show the two treatments of bad values: the unit "weeks" and the count 0 are replaced, while
  // "25:00" is kept as stored.
  const Case cases[] = {
      {"odd unit, zero count, relative dir",
       R"({"autoArchiveEnabled":true,"archiveDir":"archives","frequencyCount":0,"frequencyUnit":"weeks","startTime":"25:00"})",
       base_ + "/archives", "months", "25:00", 1},
      {"dir leaving the data directory",
       R"({"archiveDir":"../../etc","frequencyCount":2,"frequencyUnit":"days","startTime":""})",
       base_ + "/journal-archive", "days", "03:30", 2},
      {"allowed directory",
       R"({"archiveDir":")" + allowed_ +
           R"(/a/./b","frequencyCount":1,"frequencyUnit":"days","startTime":"1:05"})",
       allowed_ + "/a/b", "days", "1:05", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("INSERT OR REPLACE INTO maintenance_settings (key, value) VALUES (?, ?)",
                          {std::string(kSettingsKey), c.record})
                    .ok());
    auto v = Store()->Load(now_);
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(v->archive_dir, c.dir);
    EXPECT_EQ(v->frequency_unit, c.unit);
    EXPECT_EQ(v->start_time, c.start);
    EXPECT_EQ(v->frequency_count, c.count);
  }
  // A start time that cannot be read is never due and shows no next run.
  ASSERT_TRUE(db_->Exec("INSERT OR REPLACE INTO maintenance_settings (key, value) VALUES (?, ?)",
                        {std::string(kSettingsKey),
                         std::string(R"({"autoArchiveEnabled":true,"startTime":"25:00"})")})
                  .ok());
  auto never = Store()->Load(now_);
  ASSERT_TRUE(never.ok());
  // Automatic archiving is on in this record, so the unreadable start time alone is what stops the
  // run.
  EXPECT_FALSE(Due(now_, *never));
  EXPECT_EQ(never->next_run_at, "");

  ASSERT_TRUE(db_->Exec("INSERT OR REPLACE INTO maintenance_settings (key, value) VALUES (?, ?)",
                        {std::string(kSettingsKey), std::string("{bad")})
                  .ok());
  auto bad = Store()->Load(now_);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix; the rest of the message comes from the JSON parser
  // and is not pinned.
  EXPECT_EQ(bad.status().message().rfind("maintenance_settings[journal_archive_settings]: ", 0),
            0u);
}

TEST_F(SettingsTest, UpdateRules) {
  auto store = Store();
  struct Case {
    std::string name, body, error;
  };
  // An empty `error` means the update must succeed. Successful cases are saved to the same store
  // and build on each other, so the start time of the first case is still there after the last
  // one.
  const Case cases[] = {
      {"one-digit hour", R"({"startTime":" 7:05 "})", ""},
      {"one minute digit", R"({"startTime":"07:5"})", "startTime must be HH:MM"},
      {"seconds", R"({"startTime":"07:05:00"})", "startTime must be HH:MM"},
      {"hour 24", R"({"startTime":"24:00"})", "startTime must be HH:MM"},
      {"capital unit", R"({"frequencyUnit":"Days"})", "frequencyUnit must be days or months"},
      {"blank dir", R"({"archiveDir":"   "})", "archiveDir is required"},
      {"count checked before unit", R"({"frequencyCount":0,"frequencyUnit":"weeks"})",
       "frequencyCount must be positive"},
      {"parent directory", R"({"archiveDir":"../.."})",
       "archiveDir must lie below the data directory or an allowed directory"},
      {"absolute elsewhere", R"({"archiveDir":"/etc"})",
       "archiveDir must lie below the data directory or an allowed directory"},
      {"dot dot inside", R"({"archiveDir":"a/../../x"})",
       "archiveDir must lie below the data directory or an allowed directory"},
      {"wrong type", R"({"frequencyCount":"3"})", "frequencyCount must be an integer"},
      {"relative dir",
       R"({"archiveDir":" arch ","autoArchiveEnabled":true,"passwordSecretRef":" archive.pwd "})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = store->Load(now_);
    ASSERT_TRUE(view.ok());
    const ArchiveSettings before = *view;
    auto u = ParseSettingsUpdate(Json::parse(c.body));
    // Wrong types are reported by the parser and wrong values by ApplyUpdate; both end in one
    // status, so the table need not tell them apart.
    Status st = u.ok() ? store->ApplyUpdate(*u, &*view) : u.status();
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.message();
      ASSERT_TRUE(store->Save(*view).ok());
    } else {
      EXPECT_EQ(st.message(), c.error);
      // A refused update must leave the view as it was, even where an earlier member had been
      // acceptable.
      EXPECT_EQ(SettingsToJson(*view), SettingsToJson(before));
    }
  }
  auto view = store->Load(now_);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->start_time, "7:05");
  // The value " arch " was trimmed and placed below the data directory.
  EXPECT_EQ(view->archive_dir, base_ + "/arch");
  EXPECT_EQ(view->password_secret_ref, "archive.pwd");
  EXPECT_TRUE(view->password_set);
  // Checks the stored row as well as the view, because Load does not rewrite the reference and
  // would show stray blanks only there.
  EXPECT_EQ(Json::parse(Stored(kSettingsKey))["passwordSecretRef"], "archive.pwd");
}

TEST_F(SettingsTest, LostPasswordReferenceIsShownAndKept) {
  auto store = Store();
  auto view = store->Load(now_);
  ASSERT_TRUE(view.ok());
  // Differs from the one name the fake knows, so the lookup answers false without an error.
  view->password_secret_ref = "gone.pwd";
  ASSERT_TRUE(store->Save(*view).ok());
  // Taken before the next load, to compare the raw rows afterwards and prove that showing the
  // notice did not store it.
  const std::string settings = Stored(kSettingsKey), state = Stored(kRuntimeStateKey);

  auto lost = store->Load(now_);
  ASSERT_TRUE(lost.ok());
  EXPECT_TRUE(lost->password_secret_missing);
  EXPECT_EQ(lost->password_secret_ref, "gone.pwd");
  EXPECT_EQ(lost->last_error, kLostSecretNotice);
  // The load wrote nothing.
  EXPECT_EQ(Stored(kSettingsKey), settings);
  EXPECT_EQ(Stored(kRuntimeStateKey), state);

  // The same reference is now checked against a store that cannot answer. The flag must stay off,
  // since the secret may still exist.
  secrets_.failing = true;
  auto unknown = store->Load(now_);
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->password_secret_missing);
  EXPECT_EQ(unknown->password_secret_ref, "gone.pwd");
}

TEST_F(SettingsTest, RuntimeStateAloneLeavesSettings) {
  auto store = Store();
  auto view = store->Load(now_);
  ASSERT_TRUE(view.ok());
  view->auto_archive_enabled = true;
  ASSERT_TRUE(store->Save(*view).ok());
  // Writes the runtime row alone; the setting switched on above must survive it.
  ASSERT_TRUE(store->SaveRuntimeState("2026-12-16T10:00:00Z", "failed", "disk full").ok());
  auto after = store->Load(now_);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->auto_archive_enabled);
  EXPECT_EQ(after->last_status, "failed");
  EXPECT_EQ(after->last_error, "disk full");
  // Compares the exact text, which pins the order of the members as well as their values.
  EXPECT_EQ(
      Stored(kRuntimeStateKey),
      R"({"lastRunAt":"2026-12-16T10:00:00Z","lastStatus":"failed","lastError":"disk full"})");
}

TEST_F(SettingsTest, LegacyFileMigratesOnceAndOnlyWithoutStoredSettings) {
  auto write_legacy = [&](const std::string& text) {
    fs::create_directories(base_ + "/secrets/archive");
    std::ofstream(base_ + "/secrets/archive/archive_config.json") << text;
  };
  // One object holds both settings and run state, and the migration has to split it into two rows.
  write_legacy(
      R"({"autoArchiveEnabled":true,"archiveDir":"old","frequencyCount":2,"frequencyUnit":"days","startTime":"04:00","lastStatus":"ok","lastRunAt":"2026-12-01T00:00:00Z"})");
  auto view = Store()->Load(now_);
  ASSERT_TRUE(view.ok()) << view.status().message();
  EXPECT_TRUE(view->auto_archive_enabled);
  EXPECT_EQ(view->archive_dir, base_ + "/old");
  // The row keeps the relative "old" from the file, while the view above shows it resolved: the
  // migration copies, and Load resolves on each read.
  EXPECT_EQ(Json::parse(Stored(kSettingsKey))["archiveDir"], "old");
  EXPECT_EQ(Json::parse(Stored(kRuntimeStateKey))["lastStatus"], "ok");
  EXPECT_TRUE(fs::exists(base_ + "/secrets/archive/archive_config.json.migrated"));
  EXPECT_FALSE(fs::exists(base_ + "/secrets/archive/archive_config.json"));

  // A new file beside stored settings stays in place and is ignored.
  write_legacy(R"({"autoArchiveEnabled":false,"archiveDir":"newer"})");
  // A new object has an unused once flag, so it is the stored settings row that keeps the second
  // file out, not the flag.
  auto again = Store()->Load(now_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->archive_dir, base_ + "/old");
  EXPECT_TRUE(fs::exists(base_ + "/secrets/archive/archive_config.json"));
}

// Count 1 and start time 03:30 come from the struct's defaults; Load is not involved, so the rule
// is tested without a database record.
TEST_F(SettingsTest, ScheduleRule) {
  ArchiveSettings s;
  s.auto_archive_enabled = true;
  s.frequency_unit = "days";
  s.last_run_at = "2026-03-10T00:30:40Z";  // 03:30:40 in Moscow
  struct Case {
    std::string now;
    bool due;
  };
  // The last run began 40 seconds after the start time, yet the next slot is 03:30 sharp on the
  // 11th. A moment equal to the slot is due, and a day later the missed slot is still due.
  const Case cases[] = {
      {"2026-03-11T03:29:00+03:00", false},
      {"2026-03-11T03:30:00+03:00", true},
      {"2026-03-12T09:00:00+03:00", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Due(Local(c.now), s), c.due) << c.now;
  // With a last run present, the result depends on its date and not on the time passed in.
  EXPECT_EQ(NextRunAt(Local("2026-03-10T12:00:00+03:00"), s), "2026-03-11T03:30:00+03:00");

  // Never run: due at the first tick after today's start time; the next run shows today.
  ArchiveSettings fresh;
  fresh.auto_archive_enabled = true;
  EXPECT_TRUE(Due(Local("2026-12-16T14:00:00+03:00"), fresh));
  EXPECT_FALSE(Due(Local("2026-12-16T03:00:00+03:00"), fresh));
  // At 14:00 today's slot has gone by without a run, and it is still the one shown.
  EXPECT_EQ(NextRunAt(Local("2026-12-16T14:00:00+03:00"), fresh), "2026-12-16T03:30:00+03:00");
  fresh.auto_archive_enabled = false;
  EXPECT_FALSE(Due(Local("2026-12-16T14:00:00+03:00"), fresh));
  EXPECT_EQ(NextRunAt(Local("2026-12-16T14:00:00+03:00"), fresh), "");

  // A month after 31 January is 3 March (the missing days carry over).
  ArchiveSettings monthly;
  monthly.auto_archive_enabled = true;
  // This is 04:00 on 31 January in Moscow. One month on gives 31 February, and in a February of 28
  // days that lies three days into March.
  monthly.last_run_at = "2026-01-31T01:00:00Z";
  auto at = ScheduledAt(Local("2026-02-01T00:00:00+03:00"), monthly);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(text::FormatRFC3339Local(*at), "2026-03-03T03:30:00+03:00");
}

}  // namespace
}  // namespace acs::journalarchive
