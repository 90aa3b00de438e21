// Adapter discovery through the whole installation: svc_ctrl starts tolm-server, its broker, the
// OSDP service and svc_discover (SVC_DISCOVER.enabled); adapter-sim holds two simulated line
// adapters on loopback addresses, one of them wired to a simulated reader's TCP bus. The signed-in
// operator scans the network through the hardware API and finds both adapters, adopts the wired
// one with a static address and TCP port, and a line on that address and port brings the reader
// online.
#include <string>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/free_port.h"
#include "common/testing/wait.h"
#include "tests/support/adapter_sim_process.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::MainRoad;
using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr int kATPort = testing::AdapterSimProcess::kATPort;
constexpr const char* kKeyword = "e2e.kw.456";

TEST(AdapterDiscoveryTest, OperatorScansAdoptsAndTheReaderComesOnlineOnTheAdoptedPort) {
  auto adapters = testing::AdapterSimProcess::Create(kKeyword);
  ASSERT_TRUE(adapters.ok()) << adapters.status().message();
  testing::MainRoadOptions o;
  o.sim_args = {"--tcp", "0", "--device", "0"};
  o.supervisor.real_programs = {"svc_discover"};
  o.supervisor.extra_yaml = (*adapters)->SupervisorYaml();
  auto started = MainRoad::Start(o);
  ASSERT_TRUE(started.ok()) << started.status().message();
  MainRoad& road = **started;

  const std::string at_port = std::to_string(kATPort);
  ASSERT_TRUE((*adapters)
                  ->Run({"ip=127.0.0.70,mac=02:00:00:00:00:70,serial=SN70,port=" + at_port,
                         "ip=127.0.0.71,mac=02:00:00:00:00:71,serial=SN71,port=" + at_port +
                             ",bridge=127.0.0.1:" + road.sim().Endpoint()})
                  .ok());

  // The scan: the discovery service may still be starting, so the operator scans again until the
  // back end has an answer.
  const Json scan_body = {{"timeoutMs", 1500},
                          {"params", {{"broadcast", "127.255.255.255"}, {"port", kATPort}}}};
  testing::HttpAnswer scan;
  ASSERT_TRUE(WaitUntil(
      [&] {
        scan = road.Hw("POST", "/discover/lines", scan_body);
        return scan.status == 200 && scan.body.value("status", "") == "completed";
      },
      60s))
      << scan.status << " " << scan.text << "\n"
      << road.ctrl().ReadLog();
  ASSERT_EQ(scan.body["candidates"].size(), 2u) << scan.text;
  EXPECT_EQ(scan.body["candidates"][0]["ip"], "127.0.0.70");
  EXPECT_EQ(scan.body["candidates"][0]["serialNumber"], "SN70");
  EXPECT_EQ(scan.body["candidates"][1]["mac"], "02:00:00:00:00:71");
  EXPECT_EQ(scan.body["candidates"][1]["reachable"], true);

  auto tcp = testing::PickFreePort();
  ASSERT_TRUE(tcp.ok());
  const Json adopt_body = {{"targetMac", "02:00:00:00:00:71"},
                           {"currentIp", "127.0.0.71"},
                           {"staticIp", "127.0.0.72"},
                           {"mask", "255.0.0.0"},
                           {"gateway", "127.0.0.1"},
                           {"broadcast", "127.255.255.255"},
                           {"tcpPort", *tcp}};
  testing::HttpAnswer adopted = road.Hw("POST", "/discover/lines/adopt-ip", adopt_body);
  ASSERT_EQ(adopted.status, 200) << adopted.text;
  EXPECT_EQ(adopted.body["status"], "completed") << adopted.text;
  EXPECT_EQ(adopted.body["candidate"]["ip"], "127.0.0.72");
  EXPECT_EQ(adopted.body["candidate"]["tcpPort"], *tcp);
  EXPECT_EQ(adopted.body["timeoutMs"], 60000);

  // A line on the adopted adapter's address and port, and the reader on it.
  ASSERT_EQ(road.Hw("POST", "/lines",
                    Json{{"lineNo", MainRoad::kLine},
                         {"enabled", true},
                         {"mode", "normal"},
                         {"lineType", "TCP"},
                         {"port", "tcp://127.0.0.72:" + std::to_string(*tcp)}})
                .status,
            201);
  ASSERT_TRUE(road.AddDevice(MainRoad::kReader, MainRoad::kLine, 0,
                             Json{{"secureChannel", {{"mode", "plaintext"}}}}, {{"reader", 0}})
                  .ok());
  const std::string reader_state = "FEMO/state/" + road.serial() + "/line/effective/" +
                                   std::to_string(MainRoad::kLine) + "/dev/" +
                                   std::to_string(MainRoad::kReader);
  EXPECT_EQ(road.inbox()
                .Wait(
                    reader_state, 1,
                    [](const Json& m) { return m["payload"].value("comm", "") == "online"; }, 30s)
                .size(),
            1u)
      << road.ctrl().ReadLog();
  // The line brings a reader online with its identity and capability exchanges; its polls follow.
  EXPECT_TRUE(WaitUntil([&] { return MainRoad::Polled(road.sim(), 0); }, 10s));
  EXPECT_EQ((*adapters)->Stop(), 0);
}

}  // namespace
}  // namespace acs
