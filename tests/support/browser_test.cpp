#include "tests/support/browser_test.h"

#include <signal.h>

#include "common/testing/mosquitto_broker.h"
#include "tests/support/main_road.h"
#include "tests/support/server_process.h"

namespace acs::testing {

void BrowserTest::RunOnAFreshBackEnd(const std::string& script, const std::string& phase) {
  auto broker = MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  ServerProcessOptions o;
  o.mqtt_location = (*broker)->host_port();
  auto server = ServerProcess::Start(o);
  ASSERT_TRUE(server.ok()) << server.status().message();

  // "freeze" stops the back end's process and "thaw" lets it go on (a hung back end).
  const int pid = (*server)->pid();
  BrowserRun run = BrowserScript::Run(
      {.script = script,
       .args = {"--phase", phase, "--url", (*server)->base_url(), "--login", "admin", "--password",
                "908172"},
       .answer = [pid](const std::string& request) -> std::string {
         if (request != "freeze" && request != "thaw") return "unknown request";
         return ::kill(pid, request == "freeze" ? SIGSTOP : SIGCONT) == 0 ? "ok" : "kill failed";
       }});
  EXPECT_EQ(run.status, 0) << run.transcript << "\n---- tolm-server ----\n" << (*server)->ReadLog();
}

std::optional<std::string> BrowserTest::AnswerFieldRequest(MainRoad& road,
                                                           const std::string& request) {
  if (request.starts_with("card ")) {
    Status st = road.PresentCard(request.substr(5));
    return st.ok() ? "ok" : st.message();
  }
  if (request == "relay") return road.RelayOn() ? "on" : "off";
  return std::nullopt;
}

}  // namespace acs::testing
