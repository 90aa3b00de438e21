// Browser tests of the administration pages of the operators' web application: the scripts of
// webapp_admin_e2e.mjs in Debian's headless chromium against the real programs on loopback.
//
// Against the whole installation (supervisor, broker, back end, behaviour and OSDP services, the
// simulator as reader and I/O module, the line and both devices configured): a door made from its
// type's form (its bounds refused beside the field), bound to the devices' components; a person,
// a card typed in decimal and a pass to the door, all through the pages, and the card opens the
// door at the simulated reader; a bulk import of good and bad rows; a custom field that cannot
// become required; policies with who is inside a zone and a perimeter and their confirmed
// resets; a time template with what it means on a date; a production calendar fetched, changed
// and saved. Against a fresh back end: an operator whose role lacks the persons right sees no
// persons page, and a change of a signed-in operator's role holds at once; the persons page shows
// its first rows while the rest of the list's answer is held back by a proxy. Screenshots land in
// <build>/browser/.
//
// Without chromium or Node.js the tests are skipped, except in CI, where that is a failure.
#include <string>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "tests/support/browser_script.h"
#include "tests/support/browser_test.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using testing::BrowserRun;
using testing::BrowserScript;
using testing::MainRoad;

using WebappAdminBrowserTest = testing::BrowserTest;

TEST_F(WebappAdminBrowserTest, DoorPersonCardAndPassThroughThePagesOpenTheDoor) {
  testing::MainRoadOptions options;
  auto road = MainRoad::Start(options);
  ASSERT_TRUE(road.ok()) << road.status().message();
  MainRoad& r = **road;
  // The line and its two devices; the door, the person, the card and the pass come from the pages.
  ASSERT_TRUE(r.AddLine(MainRoad::kLine, r.sim(), false).ok()) << r.Logs();
  ASSERT_TRUE(r.AddDevice(MainRoad::kReader, MainRoad::kLine, options.reader_addr,
                          options.reader_props, {{"reader", 0}})
                  .ok());
  ASSERT_TRUE(r.AddDevice(MainRoad::kIO, MainRoad::kLine, options.io_addr,
                          json::Json{{"secureChannel", {{"mode", "plaintext"}}}},
                          {{"relay", 0}, {"contact", 0}, {"contact", 1}})
                  .ok());

  BrowserRun run = BrowserScript::Run(
      {.script = "webapp_admin_e2e.mjs",
       .args = {"--phase", "site", "--url", r.ctrl().base_url(), "--login", "admin", "--password",
                MainRoad::kOperatorPassword, "--reader", std::to_string(MainRoad::kReader), "--io",
                std::to_string(MainRoad::kIO)},
       .answer = [&](const std::string& request) -> std::string {
         if (auto field = AnswerFieldRequest(r, request)) return *field;
         if (request == "ready") {
           Status st = r.Ready();
           return st.ok() ? "ok" : st.message();
         }
         // "presence <zone> <person>" or "apb <perimeter> <person>": an entry the access runtime
         // records as the behaviour service does after a confirmed passage.
         if (request.starts_with("presence ") || request.starts_with("apb ")) {
           const bool zone = request.starts_with("presence ");
           const size_t a = request.find(' '), b = request.find(' ', a + 1);
           json::Json body = {{"sourceEventId", "browser-" + request},
                              {zone ? "zone" : "perimeter", request.substr(a + 1, b - a - 1)},
                              {"personId", std::stoll(request.substr(b + 1))},
                              {"direction", "in"},
                              {"lastAoId", 0}};
           auto reply = r.ctrl().Back("POST",
                                      std::string("/api/access-runtime/api/v1/") +
                                          (zone ? "presence" : "apb") + "/passage",
                                      json::Write(body));
           if (!reply.ok()) return reply.status().message();
           return reply->status == 200 ? "ok" : std::to_string(reply->status) + " " + reply->body;
         }
         return "unknown request";
       },
       .limit = std::chrono::minutes(6)});
  EXPECT_EQ(run.status, 0) << run.transcript << "\n---- the installation ----\n" << r.Logs();
}

TEST_F(WebappAdminBrowserTest, RightsShapeThePagesAndARoleChangeHoldsAtOnce) {
  RunOnAFreshBackEnd("webapp_admin_e2e.mjs", "rights");
}

TEST_F(WebappAdminBrowserTest, PersonsShowTheirFirstRowsBeforeTheWholeListArrived) {
  RunOnAFreshBackEnd("webapp_admin_e2e.mjs", "persons-stream");
}

}  // namespace
}  // namespace acs
