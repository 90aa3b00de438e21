// Browser tests of the operators' web application: the scripts of webapp_e2e.mjs in Debian's
// headless chromium against the real programs on loopback. Sign-in, the forced password change,
// an expired session and an operator without the journal's right run against a fresh back end;
// every page, the live feed of a card at the simulated reader, the door's state, the operator's
// commands to the lock relay and the journal's search run against the whole installation
// (supervisor, broker, back end, behaviour and OSDP services, the simulator as reader and I/O
// module). Screenshots of every page are left in <build>/browser/.
//
// Without chromium or Node.js the tests are skipped, except in CI, where that is a failure.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/browser_script.h"
#include "tests/support/browser_test.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using testing::BrowserRun;
using testing::BrowserScript;

using WebappBrowserTest = testing::BrowserTest;

TEST_F(WebappBrowserTest, SignInPasswordChangeExpiredSessionAndRights) {
  RunOnAFreshBackEnd("webapp_e2e.mjs", "auth");
}

TEST_F(WebappBrowserTest, HeaderSaysNoLinkWhileTheBackEndIsFrozen) {
  RunOnAFreshBackEnd("webapp_e2e.mjs", "silence");
}

TEST_F(WebappBrowserTest, EveryPageAgainstTheWholeInstallation) {
  testing::MainRoadOptions options;
  options.unlock_sec = 4;  // long enough for the page to show the unlocked door
  auto road = testing::MainRoad::Start(options);
  ASSERT_TRUE(road.ok()) << road.status().message();
  testing::MainRoad& r = **road;
  ASSERT_TRUE(r.Configure().ok());
  ASSERT_TRUE(r.Ready().ok()) << r.Logs();

  BrowserRun run = BrowserScript::Run(
      {.script = "webapp_e2e.mjs",
       .args = {"--phase", "site", "--url", r.ctrl().base_url(), "--login", "admin", "--password",
                testing::MainRoad::kOperatorPassword, "--door", std::to_string(r.door()),
                "--person", std::to_string(r.person()), "--card", testing::MainRoad::kCard},
       .answer = [&](const std::string& request) -> std::string {
         if (auto field = AnswerFieldRequest(r, request)) return *field;
         if (request == "door open" || request == "door closed") {
           Status st = r.SetDoorOpen(request == "door open");
           return st.ok() ? "ok" : st.message();
         }
         return "unknown request";
       }});
  EXPECT_EQ(run.status, 0) << run.transcript << "\n---- the installation ----\n" << r.Logs();
}

}  // namespace
}  // namespace acs
