// Restore and backup faults on the real tolm-server: a kill -9 at a step of the restore's file
// swap, two restores at once, a restore with no supervisor to restart the back end, and a backup
// run killed in the middle. After each, the stores are whole (the ones before the restore, or
// the restored ones), the outcome is in the journal and nothing half-written is offered.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <random>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/build_paths.h"
#include "common/testing/wait.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::ServerProcess;

constexpr const char* kShippedPassword = "908172";
constexpr const char* kPassword = "admin-pass-2";

// One installation with an operator who has changed the shipped password, line 1 in a backup and
// line 2 made after it.
class Site {
 public:
  Status Prepare() {
    ACS_ASSIGN_OR_RETURN(server_, ServerProcess::Start());
    if (Login(kShippedPassword) != 200) return InternalError("login: " + server_->ReadLog());
    HttpReply changed = Call("POST", "/api/auth/api/v1/me/password",
                             std::string(R"({"currentPassword":")") + kShippedPassword +
                                 R"(","newPassword":")" + kPassword + "\"}");
    if (changed.status != 200) return InternalError("password: " + changed.body);
    if (Line(1) != 201) return InternalError("line 1");
    HttpReply run = Call("POST", "/api/hw/api/v1/backup/run");
    if (run.status != 200) return InternalError("backup: " + run.body);
    backup_ = (*json::ParseFirst(run.body))["name"];
    if (Line(2) != 201) return InternalError("line 2");
    return Status::Ok();
  }

  HttpReply Call(const std::string& method, const std::string& path,
                 const std::string& body = "") const {
    std::vector<std::string> h = {"Content-Type: application/json"};
    if (!cookie_.empty()) h.push_back("Cookie: " + cookie_);
    auto r = server_->Request(method, path, body, h);
    return r.ok() ? *r : HttpReply{};
  }
  int Login(const std::string& password) {
    cookie_.clear();
    HttpReply r = Call("POST", "/api/auth/api/v1/login",
                       R"({"login":"admin","password":")" + password + "\"}");
    const std::string set = r.headers["set-cookie"];
    cookie_ = set.substr(0, set.find(';'));
    return r.status;
  }
  int Line(int no) const {
    return Call("POST", "/api/hw/api/v1/lines",
                R"({"lineNo":)" + std::to_string(no) +
                    R"(,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB)" +
                    std::to_string(no) + R"(","enabled":true})")
        .status;
  }
  // The ports of the lines the back end serves, as "1", "2", ...; "?" when it does not answer.
  std::string Lines() const {
    HttpReply r = Call("GET", "/api/hw/api/v1/lines");
    if (r.status != 200) return "? " + std::to_string(r.status) + " " + r.body;
    std::string out;
    for (int no : {1, 2}) {
      if (r.body.find("/dev/ttyUSB" + std::to_string(no)) != std::string::npos)
        out += std::to_string(no);
    }
    return out;
  }
  HttpReply Restore() const {
    return Call("POST", "/api/hw/api/v1/backup/restore", R"({"name":")" + backup_ + "\"}");
  }
  // How many journal events of `type` the journal store holds.
  size_t Journaled(const std::string& type) const {
    size_t n = 0;
    auto store = db::Store::Open(server_->data_dir() + "/db/journals.sqlite");
    if (!store.ok()) return 0;
    (void)(*store)->Query("SELECT type_code FROM journal_events", {}, [&](const db::Row& row) {
      n += row.Text(0) == type;
      return Status::Ok();
    });
    (*store)->Close();
    return n;
  }
  // The context of the newest journal event of `type` ("" when there is none).
  std::string LastContext(const std::string& type) const {
    auto store = db::Store::Open(server_->data_dir() + "/db/journals.sqlite");
    if (!store.ok()) return "";
    auto row = (*store)->QueryRow(
        "SELECT context_json FROM journal_events WHERE type_code = ? ORDER BY event_id DESC LIMIT "
        "1",
        {type});
    (*store)->Close();
    return row.ok() && row->has_value() ? (*row)->Text(0) : "";
  }
  // Files that a restore or a run leaves beside the stores or in the backup directory.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(server_->data_dir(), ec)) {
      const std::string p = e.path().string();
      if (p.find(".restore-") != std::string::npos || p.ends_with(".part") ||
          p.find("/backup-work/") != std::string::npos) {
        out.push_back(p);
      }
    }
    return out;
  }

  ServerProcess& server() { return *server_; }

 private:
  std::unique_ptr<ServerProcess> server_;
  std::string cookie_;
  std::string backup_;
};

// kill -9 right after one rename of the swap: the first store moved aside (its file gone), two
// stores placed and the third not, the operators store moved aside. The next start puts every
// store back, journals the failed restore, and the restore can then be made.
TEST(RestoreFaultsE2ETest, KillNineDuringTheSwapLosesNoStore) {
  Site site;
  ASSERT_TRUE(site.Prepare().ok()) << site.server().ReadLog();
  ServerProcess& server = site.server();
  const std::string shim = acs::testing::BuildRoot() + "/tests/libacs_test_kill_after_rename.so";
  ASSERT_TRUE(fs::exists(shim)) << shim;
  size_t failed = 0;
  for (const char* point :
       {"/config.sqlite", "/permissions.sqlite.restore-tmp", "/operators.sqlite"}) {
    SCOPED_TRACE(point);
    server.SetEnv({{"LD_PRELOAD", shim}, {"ACS_KILL_AFTER_RENAME_FROM", point}});
    ASSERT_TRUE(server.Restart().ok()) << server.ReadLog();
    ASSERT_EQ(site.Login(kPassword), 200);
    EXPECT_EQ(site.Restore().status, 0);  // the connection ends with the process
    EXPECT_EQ(server.Stop(SIGTERM, 30s), 128 + SIGKILL);
    EXPECT_FALSE(site.Leftovers().empty());

    server.SetEnv({});
    ASSERT_TRUE(server.Restart().ok()) << server.ReadLog();
    EXPECT_NE(server.ReadLog().find("was interrupted while it replaced the store files"),
              std::string::npos);
    EXPECT_EQ(site.Login(kPassword), 200);
    EXPECT_EQ(site.Lines(), "12");
    EXPECT_EQ(site.Leftovers(), std::vector<std::string>{});
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(site.Journaled("back.restore_failed"), ++failed);
  }

  // A leftover that no restore state explains stops the start, and no empty store is made.
  const std::string config = server.data_dir() + "/db/config.sqlite";
  fs::rename(config, config + ".restore-prev");
  EXPECT_FALSE(server.Restart().ok());
  EXPECT_NE(server.ReadLog().find("instead of opening the stores"), std::string::npos)
      << server.ReadLog();
  EXPECT_FALSE(fs::exists(config));
  fs::rename(config + ".restore-prev", config);
  ASSERT_TRUE(server.Restart().ok()) << server.ReadLog();
  ASSERT_EQ(site.Login(kPassword), 200);
  EXPECT_EQ(site.Lines(), "12");
}

// kill -9 after every store file was staged and the stores were closed, before the first rename:
// the next start removes the staged files, keeps the stores as they were and journals the restore
// as not applied, with the reason.
TEST(RestoreFaultsE2ETest, KillNineAfterStagingIsJournaledAsNotApplied) {
  Site site;
  ASSERT_TRUE(site.Prepare().ok()) << site.server().ReadLog();
  ServerProcess& server = site.server();
  const std::string shim = acs::testing::BuildRoot() + "/tests/libacs_test_kill_after_rename.so";
  ASSERT_TRUE(fs::exists(shim)) << shim;
  // The second write of the restore's state file is the one before the first rename.
  server.SetEnv({{"LD_PRELOAD", shim},
                 {"ACS_KILL_BEFORE_RENAME_FROM", "/backup_restore_state.json.tmp"},
                 {"ACS_KILL_RENAME_NTH", "2"}});
  ASSERT_TRUE(server.Restart().ok()) << server.ReadLog();
  ASSERT_EQ(site.Login(kPassword), 200);
  EXPECT_EQ(site.Restore().status, 0);  // the connection ends with the process
  EXPECT_EQ(server.Stop(SIGTERM, 30s), 128 + SIGKILL);
  EXPECT_FALSE(site.Leftovers().empty());

  server.SetEnv({});
  ASSERT_TRUE(server.Restart().ok()) << server.ReadLog();
  EXPECT_NE(server.ReadLog().find("was interrupted before it replaced any store file"),
            std::string::npos)
      << server.ReadLog();
  ASSERT_EQ(site.Login(kPassword), 200);
  EXPECT_EQ(site.Lines(), "12");
  EXPECT_EQ(site.Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(site.Journaled("back.restore_started"), 1u);
  EXPECT_EQ(site.Journaled("back.restore_failed"), 1u);
  const std::string outcome = site.LastContext("back.restore_failed");
  EXPECT_NE(outcome.find(R"("outcome":"not applied")"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("before any store file was replaced"), std::string::npos) << outcome;
}

// A double click: one restore runs, the other is refused at once with 409, and a SIGTERM still
// stops the back end in order; the next start serves the restored stores.
TEST(RestoreFaultsE2ETest, TwoRestoresAtOnceOneIsRefusedAndTheStopStillWorks) {
  Site site;
  ASSERT_TRUE(site.Prepare().ok()) << site.server().ReadLog();
  ServerProcess& server = site.server();
  auto one = std::async(std::launch::async, [&] { return site.Restore(); });
  auto two = std::async(std::launch::async, [&] { return site.Restore(); });
  HttpReply first = one.get(), second = two.get();
  std::vector<int> statuses = {first.status, second.status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  const std::string refusal = first.status == 409 ? first.body : second.body;
  EXPECT_NE(refusal.find("a restore is already running"), std::string::npos) << refusal;
  EXPECT_EQ(server.Stop(SIGTERM, 30s), 0) << server.ReadLog();
  ASSERT_TRUE(server.Restart().ok()) << server.ReadLog();
  ASSERT_EQ(site.Login(kPassword), 200);
  EXPECT_EQ(site.Lines(), "1");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(site.Journaled("back.restore_completed"), 1u);
}

// No supervisor (no MQTT): the back end answers 503 while its stores are closed, then starts
// again in place (the same process) on the restored stores, with the outcome and the failed
// restart request journaled.
TEST(RestoreFaultsE2ETest, RestoreWithoutSupervisorStartsAgainInPlace) {
  Site site;
  ASSERT_TRUE(site.Prepare().ok()) << site.server().ReadLog();
  ServerProcess& server = site.server();
  const int pid = server.pid();
  const size_t log_from = server.ReadLog().size();
  HttpReply restored = site.Restore();
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ((*json::ParseFirst(restored.body))["restartRequested"], true);
  auto health = server.Request("GET", "/health");
  ASSERT_TRUE(health.ok()) << health.status().message();
  EXPECT_EQ(health->status, 503) << health->body;
  EXPECT_EQ(health->body.rfind("unavailable: ", 0), 0u) << health->body;
  EXPECT_EQ(site.Call("GET", "/api/hw/api/v1/lines").status, 503);

  ASSERT_TRUE(server.WaitStartedAgain(log_from, 60s).ok()) << server.ReadLog();
  EXPECT_EQ(server.pid(), pid);
  EXPECT_TRUE(server.Running());
  ASSERT_EQ(site.Login(kPassword), 200);
  EXPECT_EQ(site.Lines(), "1");
  EXPECT_EQ(server.Stop(SIGTERM, 30s), 0);
  EXPECT_EQ(site.Journaled("back.restore_completed"), 1u);
  EXPECT_EQ(site.Journaled("back.restart_requested"), 1u);
}

// A backup run killed while it writes: after the next start no file is offered as a backup, and
// neither the unfinished file nor the private store copies remain.
TEST(RestoreFaultsE2ETest, BackupKilledMidRunLeavesNothingBehind) {
  Site site;
  ASSERT_TRUE(site.Prepare().ok()) << site.server().ReadLog();
  ServerProcess& server = site.server();
  const std::string dir = server.data_dir() + "/backups";
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
  // Enough incompressible data that writing the file takes a while.
  {
    auto store = db::Store::Open(server.data_dir() + "/db/permissions.sqlite");
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->Exec("CREATE TABLE ballast (b BLOB)").ok());
    std::mt19937_64 rng(7);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) {
      for (char& c : chunk) c = static_cast<char>(rng());
      ASSERT_TRUE((*store)->Exec("INSERT INTO ballast VALUES (?)", {db::Blob{chunk}}).ok());
    }
    (*store)->Close();
  }
  auto run = std::async(std::launch::async,
                        [&] { return site.Call("POST", "/api/hw/api/v1/backup/run"); });
  const bool writing = testing::WaitUntil(
      [&] {
        std::error_code ec;
        return fs::exists(dir, ec) && !fs::is_empty(dir, ec);
      },
      60s);
  ASSERT_TRUE(writing);
  ::kill(server.pid(), SIGKILL);
  EXPECT_EQ(run.get().status, 0);
  EXPECT_EQ(server.Stop(SIGTERM, 30s), 128 + SIGKILL);

  ASSERT_TRUE(server.Restart().ok()) << server.ReadLog();
  ASSERT_EQ(site.Login(kPassword), 200);
  HttpReply status = site.Call("GET", "/api/hw/api/v1/backup");
  ASSERT_EQ(status.status, 200) << status.body;
  const json::Json files = (*json::ParseFirst(status.body))["files"];
  EXPECT_TRUE(files.is_null() || files.empty()) << status.body;
  EXPECT_EQ(site.Leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace acs
