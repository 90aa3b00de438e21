#include "svc_back/internal/backupruntime/manager.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "common/files/files.h"
#include "common/json/json.h"
#include "common/sync/mutex.h"
#include "common/testing/wait.h"
#include "svc_back/internal/backupruntime/format.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/secretpassword/secretpassword.h"
#include "svc_back/internal/securitystore/store.h"

namespace acs::backupruntime {
namespace {

namespace fs = std::filesystem;
using json::Json;

const char* const kStores[] = {"config", "permissions", "journals", "operators", "security"};

class BackupManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    for (const char* s : kStores) {
      auto db = stores_.Open(s);
      ASSERT_TRUE(db.ok()) << db.status().message();
      ASSERT_TRUE(
          (*db)->Exec("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('old')").ok());
      dbs_[s] = *db;
    }
    secrets_ = std::make_unique<securitystore::Server>(dbs_["security"], stores_.dir());
    resolver_ = std::make_unique<secretpassword::StoreResolver>(secrets_.get(), "backup");
    securitystore::SecretInput in;
    in.name = "backup password";
    in.value = "s3cret pass";
    in.usages = std::vector<std::string>{"backup_encryption"};
    password_ref_ = secrets_->Create(in)->ref;
    manager_ = NewManager();
  }

  std::unique_ptr<Manager> NewManager() {
    auto m =
        std::make_unique<Manager>(stores_.dir(), stores_.Path("config"),
                                  stores_.Path("permissions"), stores_.Path("journals"), "9.9.9");
    m->SetOperatorDB(stores_.Path("operators"));
    m->SetSecurityStore(stores_.Path("security"), stores_.dir() + "/secrets/security/master.key");
    m->SetSecretResolver(resolver_.get());
    m->SetEventSink([this](const Event& ev) {
      MutexLock l(events_mu_);
      events_.push_back(ev);
    });
    return m;
  }

  // An encrypted backup of every store with the secrets, whose stores say "backed-up"; they say
  // "changed" afterwards.
  Result<BackupFile> BackUpEveryStoreThenChangeThem() {
    UpdateSettingsRequest req;
    req.include_events = true;
    req.include_secrets = true;
    req.password_secret_ref = password_ref_;
    ACS_RETURN_IF_ERROR(manager_->UpdateSettings(req).status());
    Mark("backed-up");
    Result<BackupFile> file = manager_->RunNow("");
    Mark("changed");
    return file;
  }

  void Mark(const std::string& value) {
    for (const char* s : kStores)
      ASSERT_TRUE(dbs_[s]->Exec("UPDATE marker SET v = ?", {value}).ok());
  }
  // The marker of every store as a fresh reader of the files sees it.
  std::map<std::string, std::string> Markers() {
    std::map<std::string, std::string> out;
    for (const char* s : kStores) {
      auto db = db::Store::Open(stores_.Path(s));
      if (!db.ok()) continue;
      auto row = (*db)->QueryRow("SELECT v FROM marker");
      out[s] = row.ok() && row->has_value() ? (*row)->Text(0) : "?";
      (*db)->Close();
    }
    return out;
  }
  std::map<std::string, std::string> FileBytes() {
    std::map<std::string, std::string> out;
    for (const char* s : kStores) out[s] = files::ReadWholeFile(stores_.Path(s)).value_or("");
    out["master.key"] =
        files::ReadWholeFile(stores_.dir() + "/secrets/security/master.key").value_or("");
    return out;
  }
  size_t Count(const std::string& type) {
    MutexLock l(events_mu_);
    size_t n = 0;
    for (const Event& e : events_) n += e.type == type;
    return n;
  }
  void CloseAll() {
    for (auto& [k, db] : dbs_) db->Close();
  }

  db::testing::TempStores stores_{"backupmgr"};
  std::map<std::string, std::shared_ptr<db::Store>> dbs_;
  std::unique_ptr<securitystore::Server> secrets_;
  std::unique_ptr<secretpassword::StoreResolver> resolver_;
  std::string password_ref_;
  std::unique_ptr<Manager> manager_;
  // The restart after a restore reports from a thread of its own.
  Mutex events_mu_;
  std::vector<Event> events_ GUARDED_BY(events_mu_);
  Event LastEvent() {
    MutexLock l(events_mu_);
    return events_.back();
  }
};

TEST_F(BackupManagerTest, SettingsDefaultsChecksAndLegacyMigration) {
  auto s = manager_->CurrentSettings();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_FALSE(s->auto_backup_enabled);
  EXPECT_EQ(s->backup_dir, stores_.dir() + "/backups");
  EXPECT_EQ(s->keep_last, 7);
  EXPECT_EQ(s->start_time, "03:00");
  EXPECT_EQ(s->last_status, "never");
  EXPECT_TRUE(s->next_run_at.empty());
  EXPECT_NE(SettingsJSON(*s).find("\"encrypted\":false"), std::string::npos);

  fs::create_directories(stores_.dir() + "/allowed");
  manager_->SetAllowedDirs({stores_.dir() + "/allowed"});
  struct Case {
    const char* name;
    UpdateSettingsRequest req;
    std::string error;
  };
  UpdateSettingsRequest keep0, blank_dir, t24, t35, tsec, outside, dotdot, secrets_no_ref, ok_dir,
      ok_time, allowed;
  keep0.keep_last = 0;
  blank_dir.backup_dir = "  ";
  t24.start_time = "24:00";
  t35.start_time = "03:5";
  tsec.start_time = "03:00:00";
  outside.backup_dir = "/etc";
  dotdot.backup_dir = "../elsewhere";
  secrets_no_ref.include_secrets = true;
  ok_dir.backup_dir = "mine";
  ok_time.start_time = " 3:05 ";
  allowed.backup_dir = stores_.dir() + "/allowed/sub";
  const std::vector<Case> cases = {
      {"keepLast 0", keep0, "keepLast must be positive"},
      {"blank dir", blank_dir, "backupDir is required"},
      {"24:00", t24, "startTime must be HH:MM"},
      {"03:5", t35, "startTime must be HH:MM"},
      {"seconds", tsec, "startTime must be HH:MM"},
      {"outside", outside, "backupDir /etc must lie below the data directory"},
      {"parent", dotdot, "backupDir "},
      {"secrets without password", secrets_no_ref,
       "перенос секретов требует пароль резервных копий"},
      {"relative dir", ok_dir, ""},
      {"one-digit hour", ok_time, ""},
      {"allowed dir", allowed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = manager_->CurrentSettings();
    auto r = manager_->UpdateSettings(c.req);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(SettingsJSON(*manager_->CurrentSettings()), SettingsJSON(*before));
  }
  auto now = manager_->CurrentSettings();
  EXPECT_EQ(now->start_time, "3:05");
  EXPECT_EQ(now->backup_dir, stores_.dir() + "/allowed/sub");

  // A legacy file: migrated once into a store without rows, then renamed; left alone otherwise.
  const std::string legacy_dir = stores_.dir() + "/secrets/backup";
  fs::create_directories(legacy_dir);
  ASSERT_TRUE(acs::testing::WriteTextFile(legacy_dir + "/backup_config.json",
                                          R"({"keepLast":3,"lastStatus":"ok"})")
                  .ok());
  auto fresh = NewManager();
  EXPECT_EQ(fresh->CurrentSettings()->keep_last, 7);  // the store already has settings
  EXPECT_TRUE(fs::exists(legacy_dir + "/backup_config.json"));
  ASSERT_TRUE(dbs_["config"]->Exec("DELETE FROM maintenance_settings").ok());
  fresh = NewManager();
  auto migrated = fresh->CurrentSettings();
  EXPECT_EQ(migrated->keep_last, 3);
  EXPECT_EQ(migrated->last_status, "ok");
  EXPECT_TRUE(fs::exists(legacy_dir + "/backup_config.json.migrated"));
  ASSERT_TRUE(acs::testing::WriteTextFile(legacy_dir + "/backup_config.json", "{not json").ok());
  ASSERT_TRUE(dbs_["config"]->Exec("DELETE FROM maintenance_settings").ok());
  fresh = NewManager();
  EXPECT_EQ(fresh->CurrentSettings()->keep_last, 7);
  EXPECT_EQ(acs::testing::ReadTextFile(legacy_dir + "/backup_config.json"), "{not json");
}

TEST_F(BackupManagerTest, RunsWriteReadableFilesKeepTheNewestAndNeverDropAPassword) {
  UpdateSettingsRequest req;
  req.include_events = true;
  req.keep_last = 2;
  ASSERT_TRUE(manager_->UpdateSettings(req).ok());
  std::vector<BackupFile> made;
  for (int i = 0; i < 3; ++i) {
    auto f = manager_->RunNow(i == 2 ? password_ref_ : "");
    ASSERT_TRUE(f.ok()) << f.status().message();
    made.push_back(*f);
  }
  // Three runs within a second or two: each got its own name, and only the newest two remain.
  EXPECT_NE(made[0].name, made[1].name);
  EXPECT_NE(made[1].name, made[2].name);
  auto listed = manager_->ListFiles();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_FALSE(fs::exists(made[0].path));
  EXPECT_TRUE(made[2].encrypted);
  EXPECT_EQ(made[2].password_secret_ref, password_ref_);
  struct stat st {};
  ::stat(made[2].path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(fs::path(made[2].path).parent_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The encrypted file opens only with the password and holds the stores as they were.
  const std::string bytes = *files::ReadWholeFile(made[2].path);
  EXPECT_FALSE(OpenArchive(bytes, "wrong").ok());
  auto opened = OpenArchive(bytes, "s3cret pass");
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  auto members = Untar(opened->first, opened->second);
  ASSERT_TRUE(members.ok());
  for (const char* m :
       {"config.sqlite", "permissions.sqlite", "journals.sqlite", "operators.sqlite"}) {
    EXPECT_EQ(members->count(m), 1u) << m;
  }
  EXPECT_EQ(members->count("security.sqlite"), 0u);
  EXPECT_EQ(Count("backup_created"), 3u);
  auto s = manager_->CurrentSettings();
  EXPECT_EQ(s->last_status, "ok");
  EXPECT_FALSE(s->last_run_at.empty());

  // A configured password secret that is gone: the run fails, keeps the reference, writes nothing.
  UpdateSettingsRequest with_ref;
  with_ref.password_secret_ref = password_ref_;
  ASSERT_TRUE(manager_->UpdateSettings(with_ref).ok());
  ASSERT_TRUE(secrets_->Delete(password_ref_).ok());
  const std::string last_run = manager_->CurrentSettings()->last_run_at;
  auto lost = manager_->RunNow("");
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(
      lost.status().message().find("backup password secret " + password_ref_ + " cannot be used"),
      std::string::npos);
  s = manager_->CurrentSettings();
  EXPECT_EQ(s->last_status, "error");
  EXPECT_EQ(s->password_secret_ref, password_ref_);
  EXPECT_TRUE(s->password_set);
  EXPECT_EQ(s->last_run_at, last_run);
  EXPECT_EQ(manager_->ListFiles()->size(), 2u);
  EXPECT_EQ(LastEvent().type, "backup_failed");
}

TEST_F(BackupManagerTest, RestoreReplacesEveryStoreOrNoneAtAnyFailure) {
  auto file = BackUpEveryStoreThenChangeThem();
  ASSERT_TRUE(file.ok()) << file.status().message();
  const auto changed_markers = Markers();
  CloseAll();  // the back end's quiesce: its stores are closed before a swap
  const auto changed_bytes = FileBytes();

  struct Fault {
    std::string step, member;
  };
  std::vector<Fault> faults;
  for (const char* step : {"stage", "swap"}) {
    for (const char* m : {"config.sqlite", "permissions.sqlite", "journals.sqlite",
                          "operators.sqlite", "security.sqlite", "master.key"}) {
      faults.push_back({step, m});
    }
  }
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.step + " " + f.member);
    manager_->SetFaultForTest([&](const std::string& step, const std::string& member) {
      return step == f.step && member == f.member ? InternalError("injected") : Status::Ok();
    });
    auto r = manager_->Restore(file->name, "", " s3cret pass ", true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "injected");
    EXPECT_EQ(FileBytes(), changed_bytes);
    for (const auto& e : fs::directory_iterator(stores_.dir() + "/db")) {
      EXPECT_EQ(e.path().string().find(".restore-"), std::string::npos) << e.path();
    }
  }
  manager_->SetFaultForTest(nullptr);

  // Refusals before anything is touched.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../../" + file->name + "x", "invalid backup name"},
      {"backup-none.vlxbackup", "open "},
  };
  for (const auto& [name, error] : refused) {
    auto r = manager_->Restore(name, "", "s3cret pass", true);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.status().message().substr(0, error.size()), error) << r.status().message();
  }
  auto no_ops_right = manager_->Restore(file->name, "", "s3cret pass", false);
  ASSERT_FALSE(no_ops_right.ok());
  EXPECT_EQ(no_ops_right.status().message(),
            "restoring operator accounts needs security.operators at level full");
  EXPECT_EQ(FileBytes(), changed_bytes);

  // The restore itself, with the password from the file's own secret; the name may carry
  // directories.
  auto security = db::Store::Open(stores_.Path("security"));
  ASSERT_TRUE(security.ok());
  securitystore::Server reopened(*security, stores_.dir());
  secretpassword::StoreResolver reopened_resolver(&reopened, "backup");
  manager_->SetSecretResolver(&reopened_resolver);
  manager_->SetQuiesce([&] { (*security)->Close(); });
  std::atomic<int> restarts{0};
  manager_->SetRestartDelay(std::chrono::milliseconds(1));
  manager_->SetAfterRestore([&] {
    restarts.fetch_add(1);
    return Status::Ok();
  });
  auto r = manager_->Restore("some/dir/" + file->name, "", "", true);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->restart_requested);
  for (const auto& [store, value] : Markers()) EXPECT_EQ(value, "backed-up") << store;
  EXPECT_TRUE(acs::testing::WaitUntil([&] { return restarts.load() == 1; }));
  // The back end's stores were closed: the completion and the restart request are journaled by
  // the next start.
  const std::string state_path = stores_.dir() + "/backup_restore_state.json";
  manager_->StopScheduler();  // the restart request is made and kept
  EXPECT_EQ(Count("restore_completed"), 0u);
  EXPECT_EQ(Count("restart_requested"), 0u);
  EXPECT_TRUE(fs::exists(state_path));
  auto next_start = NewManager();
  next_start->ReportPendingRestore();
  EXPECT_EQ(Count("restore_completed"), 1u);
  EXPECT_EQ(Count("restart_requested"), 1u);
  EXPECT_EQ(LastEvent().type, "restart_requested");
  {
    MutexLock l(events_mu_);
    for (const Event& e : events_) {
      if (e.type == "restore_completed") {
        EXPECT_NE(e.details_json.find("\"includeSecrets\":true"), std::string::npos);
      }
    }
  }
  EXPECT_FALSE(fs::exists(state_path));
  for (const auto& e : fs::directory_iterator(stores_.dir() + "/db")) {
    EXPECT_EQ(e.path().string().find(".restore-"), std::string::npos) << e.path();
  }
  EXPECT_NE(changed_markers.at("config"), "backed-up");
}

// A double click: the second restore is answered at once while the first runs, and also after
// the first has closed the stores, until the back end starts again; the first's restart request
// is made once, and stopping the manager ends every thread.
TEST_F(BackupManagerTest, ASecondRestoreIsRefusedAtOnceAndNothingHangs) {
  auto file = manager_->RunNow("");
  ASSERT_TRUE(file.ok()) << file.status().message();
  CloseAll();
  std::promise<void> second_answered;
  std::shared_future<void> answered = second_answered.get_future().share();
  std::atomic<bool> staging{false};
  manager_->SetFaultForTest([&](const std::string& step, const std::string& member) {
    if (step == "stage" && member == "config.sqlite") {
      staging = true;
      answered.wait_for(std::chrono::seconds(10));
    }
    return Status::Ok();
  });
  manager_->SetQuiesce([] {});
  manager_->SetRestartDelay(std::chrono::milliseconds(1));
  std::atomic<int> restarts{0};
  manager_->SetAfterRestore([&] {
    restarts.fetch_add(1);
    return Status::Ok();
  });
  auto first =
      std::async(std::launch::async, [&] { return manager_->Restore(file->name, "", "", true); });
  ASSERT_TRUE(acs::testing::WaitUntil([&] { return staging.load(); }));
  auto second = manager_->Restore(file->name, "", "", true);
  second_answered.set_value();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), StatusCode::kAlreadyExists);
  auto done = first.get();
  ASSERT_TRUE(done.ok()) << done.status().message();
  auto third = manager_->Restore(file->name, "", "", true);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.status().code(), StatusCode::kAlreadyExists);
  EXPECT_TRUE(manager_->CurrentSettings().ok());
  manager_->StopScheduler();
  EXPECT_EQ(restarts.load(), 1);
}

// A crash at any step of the swap (here the process ends there) leaves files that the next
// start puts back, or finishes once every file was in place: no store is ever missing or empty,
// and the outcome waits for the journal of that start. A crash after the files were staged and
// before the first rename changed no store: that start journals the restore as not applied.
TEST_F(BackupManagerTest, ACrashAtAnyStepOfTheSwapIsUndoneOrFinishedByTheNextStart) {
  auto file = BackUpEveryStoreThenChangeThem();
  ASSERT_TRUE(file.ok()) << file.status().message();
  CloseAll();
  const auto changed = FileBytes();
  const std::vector<std::string> files = {
      stores_.Path("config"),   stores_.Path("permissions"),
      stores_.Path("journals"), stores_.Path("operators"),
      stores_.Path("security"), stores_.dir() + "/secrets/security/master.key"};
  auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(stores_.dir())) {
      if (e.path().string().find(".restore-") != std::string::npos) out.push_back(e.path());
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> points = {
      {"stage", "config.sqlite"}, {"stage", "master.key"}, {"quiesced", ""}};
  for (const char* m : {"config.sqlite", "permissions.sqlite", "journals.sqlite",
                        "operators.sqlite", "security.sqlite", "master.key"}) {
    points.push_back({"swap", m});
    points.push_back({"moved-aside", m});
  }
  points.push_back({"placed", ""});  // last: it completes the restore
  for (const auto& point : points) {
    const std::string step = point.first, member = point.second;
    SCOPED_TRACE(step + " " + member);
    ASSERT_EXIT(
        {
          manager_->SetFaultForTest([&](const std::string& at, const std::string& m) {
            if (at == step && m == member) std::_Exit(7);
            return Status::Ok();
          });
          (void)manager_->Restore(file->name, "", "s3cret pass", true);
        },
        ::testing::ExitedWithCode(7), "");
    const bool placed = step == "placed";
    if (!placed) {
      EXPECT_FALSE(leftovers().empty());
    }
    Status recovered = RecoverInterruptedRestore(stores_.dir(), files);
    ASSERT_TRUE(recovered.ok()) << recovered.message();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (!placed) {
      EXPECT_EQ(FileBytes(), changed);
    } else {
      for (const auto& [store, value] : Markers()) EXPECT_EQ(value, "backed-up") << store;
    }
    {
      MutexLock l(events_mu_);
      events_.clear();
    }
    NewManager()->ReportPendingRestore();
    EXPECT_EQ(Count(placed ? "restore_completed" : "restore_failed"), 1u);
    if (step == "stage" || step == "quiesced") {
      const Event outcome = LastEvent();
      EXPECT_EQ(outcome.type, "restore_failed");
      EXPECT_NE(outcome.details_json.find("\"outcome\":\"not applied\""), std::string::npos)
          << outcome.details_json;
      EXPECT_NE(outcome.details_json.find(file->name), std::string::npos) << outcome.details_json;
    }
    EXPECT_FALSE(fs::exists(stores_.dir() + "/backup_restore_state.json"));
    // A second start finds nothing more to do.
    EXPECT_TRUE(RecoverInterruptedRestore(stores_.dir(), files).ok());
  }
}

// What a start cannot place stops it, naming the files, and nothing is touched: a previous copy
// that no restore state explains, or a swap whose previous file is gone. A staged file of a swap
// that never began, and a previous copy that an ended restore could not remove, are only removed.
TEST_F(BackupManagerTest, LeftoversThatCannotBePlacedStopTheStart) {
  CloseAll();
  const std::vector<std::string> files = {stores_.Path("config"), stores_.Path("permissions")};
  const std::string config = stores_.Path("config");
  const std::string state = stores_.dir() + "/backup_restore_state.json";
  auto state_of = [&](const std::string& phase) {
    return R"({"phase":")" + phase +
           R"(","name":"b.vlxbackup","targets":[{"member":"config.sqlite","path":")" + config +
           R"(","hadPrevious":true}],"events":[]})";
  };
  ASSERT_TRUE(acs::testing::WriteTextFile(stores_.Path("permissions") + ".restore-tmp", "x").ok());
  ASSERT_TRUE(acs::testing::WriteTextFile(config + ".restore-prev", "old").ok());
  ASSERT_TRUE(acs::testing::WriteTextFile(state, state_of("done")).ok());
  ASSERT_TRUE(RecoverInterruptedRestore(stores_.dir(), files).ok());
  EXPECT_FALSE(fs::exists(stores_.Path("permissions") + ".restore-tmp"));
  EXPECT_FALSE(fs::exists(config + ".restore-prev"));
  EXPECT_TRUE(fs::exists(config));
  fs::remove(state);

  fs::rename(config, config + ".restore-prev");
  Status refused = RecoverInterruptedRestore(stores_.dir(), files);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), StatusCode::kFailedPrecondition);
  EXPECT_NE(refused.message().find(config + ".restore-prev"), std::string::npos)
      << refused.message();
  EXPECT_NE(refused.message().find("instead of opening the stores"), std::string::npos);
  EXPECT_TRUE(fs::exists(config + ".restore-prev"));
  EXPECT_FALSE(fs::exists(config));

  // A state file that says the swap had begun, but the previous file is gone as well.
  fs::remove(config + ".restore-prev");
  ASSERT_TRUE(acs::testing::WriteTextFile(state, state_of("swapping")).ok());
  refused = RecoverInterruptedRestore(stores_.dir(), files);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("are both missing"), std::string::npos) << refused.message();
  EXPECT_TRUE(fs::exists(state));
}

// Once the stores are closed, the journal takes nothing: every outcome (a swap undone, a restore
// completed) and the restart request wait for the next start, which journals them.
TEST_F(BackupManagerTest, RestoreOutcomesReachTheJournalOfTheNextStartInEveryCase) {
  auto file = manager_->RunNow("");
  ASSERT_TRUE(file.ok()) << file.status().message();
  CloseAll();
  // The journal's store closes with the others: events sent to it then are lost.
  std::atomic<bool> journal_closed{false};
  auto journal_sink = [&](const Event& ev) {
    if (journal_closed) return;
    MutexLock l(events_mu_);
    events_.push_back(ev);
  };
  auto attempt = [&](std::unique_ptr<Manager>& m, bool fail_swap) {
    m->SetEventSink(journal_sink);
    m->SetQuiesce([&] { journal_closed = true; });
    m->SetRestartDelay(std::chrono::milliseconds(1));
    m->SetAfterRestore([] { return UnavailableError("mqtt is disabled"); });
    m->SetFaultForTest([fail_swap](const std::string& step, const std::string& member) {
      return fail_swap && step == "swap" && member == "permissions.sqlite"
                 ? InternalError("injected")
                 : Status::Ok();
    });
    auto r = m->Restore(file->name, "", "", true);
    m->StopScheduler();
    return r;
  };
  for (bool fail_swap : {true, false}) {
    SCOPED_TRACE(fail_swap ? "swap undone" : "restore completed");
    {
      MutexLock l(events_mu_);
      events_.clear();
    }
    auto m = NewManager();
    auto r = attempt(m, fail_swap);
    EXPECT_EQ(r.ok(), !fail_swap);
    EXPECT_EQ(Count("restore_started"), 1u);
    EXPECT_EQ(Count("restore_failed") + Count("restore_completed"), 0u);
    // The next start, with its journal open.
    journal_closed = false;
    NewManager()->ReportPendingRestore();
    EXPECT_EQ(Count(fail_swap ? "restore_failed" : "restore_completed"), 1u);
    EXPECT_EQ(Count("restart_requested"), 1u);
    EXPECT_EQ(LastEvent().type, "restart_requested");
    EXPECT_EQ(LastEvent().result, "failed");
  }
}

// Settings restored from another installation name a backup directory that is not allowed here:
// the default directory takes its place, the status says so, and the change is journaled once.
TEST_F(BackupManagerTest, ABackupDirNotAllowedHereFallsBackToTheDefault) {
  ASSERT_TRUE(dbs_["config"]
                  ->Exec("INSERT INTO maintenance_settings (key, value, updated_at) VALUES "
                         "('backup_settings', ?, datetime('now'))",
                         {R"({"backupDir":"/srv/site-a/backups","keepLast":3})"})
                  .ok());
  auto s = manager_->CurrentSettings();
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->backup_dir, stores_.dir() + "/backups");
  EXPECT_EQ(s->keep_last, 3);
  EXPECT_NE(s->last_error.find("/srv/site-a/backups"), std::string::npos) << s->last_error;
  EXPECT_NE(SettingsJSON(*s).find("/srv/site-a/backups"), std::string::npos);
  ASSERT_EQ(Count("settings_updated"), 1u);
  EXPECT_NE(LastEvent().details_json.find(R"("rejectedBackupDir":"/srv/site-a/backups")"),
            std::string::npos);
  auto listed = manager_->ListFiles();
  EXPECT_TRUE(listed.ok()) << listed.status().message();
  auto run = manager_->RunNow("");
  ASSERT_TRUE(run.ok()) << run.status().message();
  EXPECT_EQ(fs::path(run->path).parent_path(), fs::path(stores_.dir() + "/backups"));
  EXPECT_TRUE(manager_->CurrentSettings().ok());
  EXPECT_EQ(Count("settings_updated"), 1u);
}

// Retention counts only files with the backup header: a foreign file or a broken one, however
// new, never pushes a real backup out, and is not removed either. What a killed run leaves (its
// unfinished file under the hidden name, its private store copies) is never listed and goes at
// the next start.
TEST_F(BackupManagerTest, RetentionCountsOnlyBackupsAndUnfinishedWorkIsRemoved) {
  UpdateSettingsRequest req;
  req.keep_last = 2;
  ASSERT_TRUE(manager_->UpdateSettings(req).ok());
  auto a = manager_->RunNow("");
  ASSERT_TRUE(a.ok()) << a.status().message();
  const std::string dir = stores_.dir() + "/backups";
  const std::string foreign = dir + "/notes.vlxbackup";
  const std::string broken = dir + "/backup-20990101-000000.vlxbackup";
  auto header = ReadArchiveHeader(a->path);
  ASSERT_TRUE(header.ok());
  ASSERT_TRUE(acs::testing::WriteTextFile(foreign, "not a backup").ok());
  ASSERT_TRUE(acs::testing::WriteTextFile(
                  broken, files::ReadWholeFile(a->path)->substr(0, header->payload_offset))
                  .ok());
  const auto future = fs::file_time_type::clock::now() + std::chrono::hours(48);
  fs::last_write_time(foreign, future);
  fs::last_write_time(broken, future);
  auto b = manager_->RunNow("");
  ASSERT_TRUE(b.ok()) << b.status().message();
  for (const std::string& p : {a->path, b->path, foreign, broken}) EXPECT_TRUE(fs::exists(p)) << p;
  auto c = manager_->RunNow("");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_FALSE(fs::exists(a->path));
  for (const std::string& p : {b->path, c->path, foreign, broken}) EXPECT_TRUE(fs::exists(p)) << p;

  const std::string part = dir + "/.backup-20260101-000000.vlxbackup.part";
  const std::string copy = stores_.dir() + "/backup-work/run-x1y2z3/config.sqlite";
  ASSERT_TRUE(acs::testing::WriteTextFile(part, std::string(kMagic) + "12\n").ok());
  fs::create_directories(fs::path(copy).parent_path());
  ASSERT_TRUE(acs::testing::WriteTextFile(copy, "plain store copy").ok());
  auto listed = manager_->ListFiles();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 4u);
  for (const BackupFile& f : *listed) EXPECT_EQ(f.name.find(".part"), std::string::npos);
  NewManager()->ClearUnfinishedWork();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(fs::path(copy).parent_path()));
  EXPECT_EQ(manager_->ListFiles()->size(), 4u);
}

TEST_F(BackupManagerTest, FailingAutomaticRunsBackOffAndAreReportedOnce) {
  UpdateSettingsRequest req;
  req.auto_backup_enabled = true;
  req.start_time = "00:00";
  req.password_secret_ref = password_ref_;
  ASSERT_TRUE(manager_->UpdateSettings(req).ok());
  ASSERT_TRUE(secrets_->Delete(password_ref_).ok());  // every run fails the same way
  auto t = std::chrono::system_clock::now();
  {
    MutexLock l(events_mu_);
    events_.clear();
  }
  manager_->SchedulerTick(t);
  EXPECT_EQ(Count("backup_failed"), 1u);
  // Within the delay nothing is tried; after it, the same failure is tried again but not reported.
  manager_->SchedulerTick(t + std::chrono::seconds(10));
  EXPECT_EQ(manager_->CurrentSettings()->last_status, "error");
  const std::string at_first = manager_->CurrentSettings()->last_error;
  manager_->SchedulerTick(t + std::chrono::seconds(31));
  manager_->SchedulerTick(t +
                          std::chrono::seconds(62));  // still waiting: the delay doubled to 60 s
  manager_->SchedulerTick(t + std::chrono::seconds(92));
  manager_->SchedulerTick(t + std::chrono::hours(3));
  EXPECT_EQ(Count("backup_failed"), 1u);
  EXPECT_TRUE(manager_->ListFiles()->empty());
  // A run that succeeds ends the back-off.
  UpdateSettingsRequest clear;
  clear.password_secret_ref = "";
  ASSERT_TRUE(manager_->UpdateSettings(clear).ok());
  manager_->SchedulerTick(t + std::chrono::hours(10));
  EXPECT_EQ(Count("backup_created"), 1u);
  EXPECT_EQ(manager_->CurrentSettings()->last_status, "ok");
}

}  // namespace
}  // namespace acs::backupruntime
