// Backup and restore through the real tolm-server: an operator backs up, the configuration
// changes, the backup is restored, and after the restart the installation holds the restored
// configuration, the restore is journaled in the journal in place, and the chain is intact, with
// and without the journal in the backup.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/journal_chain.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using json::Json;
using testing::HttpReply;
using testing::ServerProcess;

constexpr const char* kShippedPassword = "908172";

std::vector<std::string> JournalTypes(const ServerProcess& s) {
  std::vector<std::string> out;
  auto store = db::Store::Open(s.data_dir() + "/db/journals.sqlite");
  if (!store.ok()) return out;
  (void)(*store)->Query("SELECT type_code FROM journal_events ORDER BY event_id", {},
                        [&](const db::Row& row) {
                          out.push_back(row.Text(0));
                          return Status::Ok();
                        });
  (*store)->Close();
  return out;
}

size_t CountOf(const std::vector<std::string>& v, const std::string& t) {
  return std::count(v.begin(), v.end(), t);
}

class BackupRestoreE2ETest : public ::testing::TestWithParam<bool> {};

TEST_P(BackupRestoreE2ETest, RestoredConfigurationComesBackAfterTheRestart) {
  const bool include_events = GetParam();
  auto started = ServerProcess::Start();
  ASSERT_TRUE(started.ok()) << started.status().message();
  ServerProcess& server = **started;
  std::string cookie;
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& body = "") {
    std::vector<std::string> h = {"Content-Type: application/json"};
    if (!cookie.empty()) h.push_back("Cookie: " + cookie);
    auto r = server.Request(method, path, body, h);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : HttpReply{};
  };
  auto login = [&](const std::string& password) {
    cookie.clear();
    HttpReply r = call("POST", "/api/auth/api/v1/login",
                       R"({"login":"admin","password":")" + password + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    cookie = r.headers["set-cookie"].substr(0, r.headers["set-cookie"].find(';'));
  };
  login(kShippedPassword);
  ASSERT_EQ(call("POST", "/api/auth/api/v1/me/password",
                 std::string(R"({"currentPassword":")") + kShippedPassword +
                     R"(","newPassword":"admin-pass-2"})")
                .status,
            200);
  auto line = [&](int no) {
    return call("POST", "/api/hw/api/v1/lines",
                R"({"lineNo":)" + std::to_string(no) +
                    R"(,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB)" +
                    std::to_string(no) + R"(","enabled":true})");
  };
  ASSERT_EQ(line(1).status, 201);
  HttpReply settings =
      call("PUT", "/api/hw/api/v1/backup/settings",
           std::string(R"({"includeEvents":)") + (include_events ? "true" : "false") + "}");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ((*json::ParseFirst(settings.body))["encrypted"], false);
  HttpReply run = call("POST", "/api/hw/api/v1/backup/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const std::string name = (*json::ParseFirst(run.body))["name"];

  ASSERT_EQ(line(2).status, 201);  // made after the backup: the restore takes it away
  HttpReply restored = call("POST", "/api/hw/api/v1/backup/restore", R"({"name":")" + name + "\"}");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ((*json::ParseFirst(restored.body))["restartRequested"], true);

  // The restart the supervisor would make.
  EXPECT_EQ(server.Stop(), 0);
  ASSERT_TRUE(server.Restart().ok()) << server.ReadLog();
  login("admin-pass-2");
  HttpReply lines = call("GET", "/api/hw/api/v1/lines");
  ASSERT_EQ(lines.status, 200) << lines.body;
  EXPECT_NE(lines.body.find("/dev/ttyUSB1"), std::string::npos);
  EXPECT_EQ(lines.body.find("/dev/ttyUSB2"), std::string::npos) << lines.body;

  EXPECT_EQ(server.Stop(), 0);
  const std::vector<std::string> types = JournalTypes(server);
  EXPECT_EQ(CountOf(types, "back.restore_completed"), 1u);
  // The run is journaled after its snapshot: a restored journal does not hold it.
  EXPECT_EQ(CountOf(types, "back.backup_created"), include_events ? 0u : 1u);
  // The operator's requests were journaled before the backup (and so survive either way).
  EXPECT_EQ(CountOf(types, "back.settings_updated"), 1u);
  EXPECT_EQ(CountOf(types, "back.backup_requested"), include_events ? 0u : 1u);
  // Without the journal in the backup the later events stay; with it they are gone.
  EXPECT_EQ(CountOf(types, "line.created"), include_events ? 1u : 2u);
  auto chain = testing::VerifyJournalChain(server.data_dir() + "/db/journals.sqlite");
  EXPECT_TRUE(chain.ok()) << chain.status().message();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutJournal, BackupRestoreE2ETest, ::testing::Bool());

}  // namespace
}  // namespace acs
