// A restore under the real supervisor: an operator backs up, the configuration changes, the
// backup is restored, the back end asks the supervisor for "restart_all", every program starts
// again, and the installation comes back with the restored configuration, the restore journaled
// and an intact journal chain.
#include <csignal>

#include <gtest/gtest.h>

#include "common/httpclient/httpclient.h"
#include "common/json/json.h"
#include "common/testing/wait.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/journal_chain.h"
#include "tests/support/supervisor_process.h"

namespace acs::testing {
namespace {

using namespace std::chrono_literals;
using json::Json;

constexpr const char* kShippedPassword = "908172";

TEST(RestoreRestartE2ETest, RestoreRestartsEveryProgramOnTheRestoredStores) {
  SupervisorOptions o;
  o.programs = {"svc_behavior"};
  auto created = SupervisorProcess::Create(o);
  ASSERT_TRUE(created.ok()) << created.status().message();
  SupervisorProcess& ctrl = **created;
  ASSERT_TRUE(ctrl.Start().ok());
  ASSERT_TRUE(WaitUntil([&] { return ctrl.Healthy(); }, 60s)) << ctrl.ReadLog();
  ASSERT_TRUE(WaitUntil([&] { return ctrl.StartsOf("svc_behavior") >= 1; }, 60s));

  std::string cookie;
  // A request that gets no answer returns a default response instead of failing the test, so the
  // polling after the restore can go on while the back end is down.
  auto call = [&](const std::string& method, const std::string& path,
                  const std::string& body = "") {
    httpclient::ClientRequest req;
    req.method = method;
    req.url = ctrl.base_url() + path;
    req.body = body;
    req.headers.emplace_back("Content-Type", "application/json");
    if (!cookie.empty()) req.headers.emplace_back("Cookie", cookie);
    auto r = httpclient::Client().Do(req);
    return r.ok() ? *r : httpclient::ClientResponse{};
  };
  // The old cookie is dropped first so that the login request carries none. Of the Set-Cookie
  // header only the part before the first ';' is kept, so "a=b; Path=/" is sent back as "a=b".
  auto login = [&](const std::string& password) {
    cookie.clear();
    auto r = call("POST", "/api/auth/api/v1/login",
                  R"({"login":"admin","password":")" + password + "\"}");
    const std::string set = r.Header("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
    return r.status;
  };
  ASSERT_EQ(login(kShippedPassword), 200);
  // The password changes before the backup is made, so the restored operators still sign in with
  // the new one.
  ASSERT_EQ(call("POST", "/api/auth/api/v1/me/password",
                 std::string(R"({"currentPassword":")") + kShippedPassword +
                     R"(","newPassword":"admin-pass-2"})")
                .status,
            200);
  auto line = [&](int no) {
    return call("POST", "/api/hw/api/v1/lines",
                R"({"lineNo":)" + std::to_string(no) +
                    R"(,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB)" +
                    std::to_string(no) + R"(","enabled":true})")
        .status;
  };
  ASSERT_EQ(line(1), 201);
  auto run = call("POST", "/api/hw/api/v1/backup/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const std::string name = (*json::ParseFirst(run.body))["name"];
  ASSERT_EQ(line(2), 201);
  // Counted before the restore is requested, so only a start that comes later can raise the number
  // above it.
  const int behavior_starts = ctrl.StartsOf("svc_behavior");

  auto restored = call("POST", "/api/hw/api/v1/backup/restore", R"({"name":")" + name + "\"}");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The reply only says that a restart was asked for, which is why the checks below poll.
  EXPECT_EQ((*json::ParseFirst(restored.body))["restartRequested"], true);

  // Every program starts again; the back end serves the restored configuration.
  EXPECT_TRUE(WaitUntil([&] { return ctrl.StartsOf("svc_behavior") > behavior_starts; }, 60s))
      << ctrl.ReadLog();
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (login("admin-pass-2") != 200) return false;
        auto lines = call("GET", "/api/hw/api/v1/lines");
        return lines.status == 200 && lines.body.find("/dev/ttyUSB1") != std::string::npos &&
               lines.body.find("/dev/ttyUSB2") == std::string::npos;
      },
      60s))
      << ctrl.ReadLog();

  // The supervisor is stopped before the journal file is opened directly, so the count and the
  // chain check read a file that is no longer being written.
  EXPECT_EQ(ctrl.Stop(SIGTERM, 60s), 0);
  const std::string journal = ctrl.dir() + "/data/db/journals.sqlite";
  size_t completed = 0;
  auto store = db::Store::Open(journal);
  ASSERT_TRUE(store.ok());
  (void)(*store)->Query("SELECT type_code FROM journal_events", {}, [&](const db::Row& row) {
    // The comparison adds 1 for a match and 0 otherwise.
    completed += row.Text(0) == "back.restore_completed";
    return Status::Ok();
  });
  (*store)->Close();
  EXPECT_EQ(completed, 1u);
  auto chain = VerifyJournalChain(journal);
  EXPECT_TRUE(chain.ok()) << chain.status().message();
}

}  // namespace
}  // namespace acs::testing
