// The USR-DR134 driver against simulated adapters on loopback addresses (127.0.0.x), reached by
// the loopback broadcast address.
#include "svc_discover/internal/usr_dr134/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/json/json.h"
#include "common/testing/free_port.h"
#include "common/testing/wait.h"
#include "osdp/sim/adapter_sim.h"

namespace acs::discover::usr_dr134 {
namespace {

using acs::osdp::sim::adapter::Adapter;
using acs::osdp::sim::adapter::AdapterSpec;
using std::chrono::milliseconds;

constexpr const char* kKeyword = "tst.kw.123";
constexpr const char* kBroadcast = "127.255.255.255";

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFactoryKeyword(kKeyword);
    auto p = testing::PickFreePort();
    ASSERT_TRUE(p.ok());
    port_ = *p;
    auto t = testing::PickFreePort();
    ASSERT_TRUE(t.ok());
    tcp_port_ = *t;
  }
  void TearDown() override {
    SetOccupancyProbe(nullptr);
    SetGatewayLister(nullptr);
    SetInterfaceLister(nullptr);
    SetFactoryKeyword("");
  }

  Adapter& Start(AdapterSpec spec) {
    spec.port = port_;
    spec.keyword = kKeyword;
    auto a = Adapter::Start(spec);
    // The port was free for TCP a moment ago; another program's UDP socket may hold it. Before the
    // first adapter, the test can still move every adapter to another port.
    for (int i = 0; i < 5 && !a.ok() && adapters_.empty(); ++i) {
      auto p = testing::PickFreePort();
      if (!p.ok()) break;
      port_ = spec.port = *p;
      a = Adapter::Start(spec);
    }
    EXPECT_TRUE(a.ok()) << a.status().message();
    adapters_.push_back(std::move(*a));
    return *adapters_.back();
  }

  json::Json Params(json::Json extra) {
    extra["broadcast"] = kBroadcast;
    extra["port"] = port_;
    // The simulated adapters answer at once; a loaded test machine may still take longer than the
    // 2 s an AT command waits by default. Deadlines of their own stay as each test sets them.
    if (!extra.contains("atTimeoutMs")) extra["atTimeoutMs"] = 10000;
    return extra;
  }

  int port_ = 0;
  int tcp_port_ = 0;  // the TCP port adopted adapters serve
  Driver driver_;
  std::vector<std::unique_ptr<Adapter>> adapters_;
};

TEST_F(DriverTest, ScanFindsFiveAdaptersOneSilentOneAnsweringErrors) {
  Start({.ip = "127.0.0.21", .mac = "02:00:00:00:00:05", .serial = "SN5"});
  Start({.ip = "127.0.0.22", .mac = "02-00-00-00-00-01", .serial = "SN1", .comma_line = true});
  Start({.ip = "127.0.0.23", .mac = "02:00:00:00:00:03", .serial = ""});
  Start({.ip = "127.0.0.24", .mac = "02:00:00:00:00:04", .silent = true});
  Start({.ip = "127.0.0.25", .mac = "02:00:00:00:00:02", .errors = true});

  adapters::ScanRequest req;
  req.timeout = milliseconds(800);
  req.params = Params(json::Json::object());
  auto r = driver_.Discover(adapters::Context().WithTimeout(milliseconds(800)), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->message,
            "USR-DR134 read-only UDP broadcast scan completed; targets: 127.255.255.255:" +
                std::to_string(port_));
  ASSERT_EQ(r->candidates.size(), 4u);  // the silent one is not seen
  // Ordered by MAC whatever the arrival order.
  const char* macs[] = {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:03",
                        "02:00:00:00:00:05"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(r->candidates[i].mac, macs[i]);
  const adapters::Candidate& sn1 = r->candidates[0];
  EXPECT_EQ(sn1.ip, "127.0.0.22");
  EXPECT_EQ(sn1.serial_number, "SN1");
  EXPECT_EQ(sn1.reachable, true);
  EXPECT_EQ(sn1.local_subnet, true);
  EXPECT_EQ(sn1.raw["serialSource"], "addressed-at");
  EXPECT_EQ(sn1.raw["responseCount"], 1);
  const adapters::Candidate& err = r->candidates[1];
  EXPECT_EQ(err.reachable, false);
  EXPECT_EQ(err.raw["addressable"], false);
  EXPECT_EQ(err.raw["addressabilityCheck"], "AT+SN?");
  EXPECT_NE(
      err.raw["addressabilityError"].get<std::string>().find("unexpected response \"+ERR=-2\""),
      std::string::npos);
  EXPECT_EQ(r->candidates[2].reachable, true);  // a bare +OK: reachable, no serial
  EXPECT_EQ(r->candidates[2].serial_number, "");
  const json::Json j = adapters::CandidateJson(sn1);
  EXPECT_EQ(j["source"], "usr-dr134");
  EXPECT_EQ(j["reachable"], true);
  // Every woken adapter that answered is sent out of AT mode (the adapter takes the datagram on its
  // own thread, so it may see it after the scan has returned).
  for (size_t i : {0, 1, 2}) {
    EXPECT_TRUE(testing::WaitUntil([&] {
      auto cmds = adapters_[i]->Commands();
      return std::find(cmds.begin(), cmds.end(), "AT+ENTM") != cmds.end();
    })) << i;
  }
}

// What an adapter says is its own word: its texts are shown only as printable text of a bounded
// length, and it is listed at the address its reply came from, with the address its line claims
// beside it.
TEST_F(DriverTest, ScanShowsOnlyPrintableBoundedTextsAtTheAddressTheReplyCameFrom) {
  Start({.ip = "127.0.0.80",
         .mac = "02:00:00:00:00:08",
         .model = "USR\x1b[2J-DR134\x07",
         .firmware = "V1.0\r\n" + std::string(300, 'f'),
         .serial = "SN\x1b]0;owned\x07" + std::string(200, '9'),
         .claimed_ip = "127.0.0.81"});
  adapters::ScanRequest req;
  req.timeout = milliseconds(800);
  req.params = Params(json::Json::object());
  auto r = driver_.Discover(adapters::Context().WithTimeout(milliseconds(800)), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->candidates.size(), 1u);
  const adapters::Candidate& c = r->candidates[0];
  EXPECT_EQ(c.ip, "127.0.0.80");
  EXPECT_EQ(c.raw["claimedIp"], "127.0.0.81");
  EXPECT_EQ(c.model, "USR[2J-DR134");
  EXPECT_EQ(c.firmware, "V1.0" + std::string(60, 'f'));
  EXPECT_EQ(c.serial_number, "SN]0;owned" + std::string(54, '9'));
  EXPECT_EQ(c.raw["serialNumber"], c.serial_number);
  EXPECT_EQ(c.reachable, true) << json::Write(c.raw);
  for (const std::string& shown :
       {c.model, c.firmware, c.serial_number, c.raw["line"].get<std::string>()}) {
    EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](char ch) {
      return ch >= 0x20 && ch <= 0x7E;
    })) << shown;
  }
  EXPECT_LE(c.raw["line"].get<std::string>().size(), kMaxShownLine);
}

TEST_F(DriverTest, ScanWithoutAnswersSendsNoExitAndKeepsTheListEmpty) {
  Adapter& silent = Start({.ip = "127.0.0.26", .silent = true});
  adapters::ScanRequest req;
  req.timeout = milliseconds(300);
  req.params = Params(json::Json::object());
  // The window is the scan's own time-out; a context that ended with it would make a slow start
  // (the initial capture meeting the context's end) an error instead of an empty list.
  auto r = driver_.Discover(adapters::Context().WithTimeout(milliseconds(10000)), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->candidates.empty());
  EXPECT_EQ(silent.Wakes(), 1);
  EXPECT_TRUE(silent.Commands().empty());
  req.network_interface = "no-such-interface0";
  EXPECT_EQ(
      driver_.Discover(adapters::Context().WithTimeout(milliseconds(300)), req).status().message(),
      "send discovery probe: no probe targets");
}

// Adapters that answer the wake but no command cost the serial queries their AT time-outs; those
// queries share a bounded time after the window, so the scan still answers within its sender's
// margin and the later ones report the ended time instead.
TEST_F(DriverTest, SerialQueriesAfterTheWindowAreBounded) {
  for (const char* ip : {"127.0.0.27", "127.0.0.28", "127.0.0.29"}) {
    Start({.ip = ip, .mac = std::string("02:00:00:00:01:") + (ip + 8), .mute = true});
  }
  adapters::ScanRequest req;
  req.timeout = milliseconds(300);
  req.params = Params(json::Json::object());
  auto r = driver_.Discover(adapters::Context().WithTimeout(milliseconds(300)), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->candidates.size(), 3u);
  EXPECT_EQ(r->candidates[2].raw["addressabilityError"], "context deadline exceeded");
  for (const adapters::Candidate& c : r->candidates) EXPECT_EQ(c.reachable, false);
}

// An adapter on no subnet of the host, when raw links cannot be had: one log line, then the
// broadcast road.
TEST_F(DriverTest, WithoutRawLinksCrossSubnetAdoptionTakesTheBroadcastRoad) {
  Adapter& a = Start({.ip = "127.0.0.39", .mac = "02:00:00:00:00:39"});
  Adapter& b = Start({.ip = "127.0.0.56", .mac = "02:00:00:00:00:56"});
  // A host whose only interface has neither the adapters' subnet nor a hardware address.
  SetInterfaceLister([]() -> Result<std::vector<NetInterface>> {
    NetInterface n;
    n.name = "tun7";
    n.index = 7;
    n.up = true;
    n.v4 = {{*ParseIPv4("10.77.0.1"), 0xffffff00}};
    return std::vector<NetInterface>{n};
  });
  adapters::AdoptRequest req;
  req.params = Params(json::Json::object({{"targetMac", "02:00:00:00:00:39"},
                                          {"currentIp", "127.0.0.39"},
                                          {"staticIp", "127.0.0.49"},
                                          {"mask", "255.0.0.0"},
                                          {"gateway", "127.0.0.1"}}));
  auto r = driver_.Adopt(adapters::Context().WithTimeout(milliseconds(60000)), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, "completed");
  EXPECT_FALSE(r->details.contains("transport"));
  EXPECT_EQ(a.CurrentIP(), "127.0.0.49");
  adapters::BatchAdoptRequest batch;
  json::Json items = json::Json::array();
  items.push_back({{"targetMac", "02:00:00:00:00:56"},
                   {"currentIp", "127.0.0.56"},
                   {"staticIp", "127.0.0.66"},
                   {"mask", "255.0.0.0"},
                   {"gateway", "127.0.0.1"}});
  batch.params = Params(json::Json::object({{"items", items}}));
  auto br = driver_.AdoptBatch(adapters::Context().WithTimeout(milliseconds(60000)), batch);
  SetInterfaceLister(nullptr);
  ASSERT_TRUE(br.ok()) << br.status().message();
  EXPECT_EQ(br->results[0].status, "completed") << br->results[0].error;
  EXPECT_EQ(b.CurrentIP(), "127.0.0.66");
}

TEST_F(DriverTest, CheckOfFreeAndOccupiedAddresses) {
  SetOccupancyProbe(
      [](const adapters::Context&, const std::string&, uint32_t ip) -> Result<IPv4Occupancy> {
        if (FormatIPv4(ip) == "10.0.0.7") return IPv4Occupancy{true, "02:00:00:00:00:99"};
        return IPv4Occupancy{false, ""};
      });
  struct Case {
    const char* params;
    std::string status, error;
  } cases[] = {
      {R"({"targetMac":"02:00:00:00:00:01","currentIp":"10.0.0.5","staticIp":"10.0.0.6"})",
       "completed"},
      {R"({"targetMac":"02:00:00:00:00:01","currentIp":"10.0.0.5","staticIp":"10.0.0.7"})", "error",
       "static IP 10.0.0.7 is already in use by 02:00:00:00:00:99"},
      {R"({"targetMac":"02:00:00:00:00:01","currentIp":"10.0.0.5","staticIp":"::ffff:10.0.0.7"})",
       "error", "static IP 10.0.0.7 is already in use by 02:00:00:00:00:99"},
      {R"({"currentIp":"10.0.0.7","staticIp":"::ffff:10.0.0.7"})", "completed"},
      {R"({"currentIp":"10.0.0.7"})", "completed"},
  };
  for (const Case& c : cases) {
    adapters::CheckRequest req;
    req.params = *json::Parse(c.params);
    auto r = driver_.Check(adapters::Context().WithTimeout(milliseconds(1000)), req);
    ASSERT_TRUE(r.ok()) << c.params << ": " << r.status().message();
    EXPECT_EQ(r->status, c.status) << c.params;
    EXPECT_EQ(r->error, c.error) << c.params;
    if (c.status == "error") {
      EXPECT_EQ(r->details["errorCode"], "ip_occupied");
      EXPECT_FALSE(r->candidate);
    } else {
      ASSERT_TRUE(r->candidate);
      EXPECT_EQ(r->candidate->raw["check"], "validation-and-ip-availability");
      EXPECT_EQ(r->details["mode"], "validation-and-ip-availability");
    }
  }
}

TEST_F(DriverTest, AdoptionGivesTheStaticAddressAndWaitsForTheTCPPort) {
  Adapter& a = Start({.ip = "127.0.0.30", .mac = "02:00:00:00:00:30", .serial = "SN30"});
  Adapter& other = Start({.ip = "127.0.0.31", .mac = "02:00:00:00:00:31"});
  adapters::AdoptRequest req;
  req.timeout = milliseconds(60000);
  req.params = Params(json::Json::object({{"targetMac", "02-00-00-00-00-30"},
                                          {"currentIp", "127.0.0.30"},
                                          {"staticIp", "127.0.0.40"},
                                          {"mask", "255.0.0.0"},
                                          {"gateway", "127.0.0.1"},
                                          {"tcpPort", tcp_port_}}));
  auto r = driver_.Adopt(adapters::Context().WithTimeout(milliseconds(60000)), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->message, "USR-DR134 static IP adoption completed and TCP endpoint is available");
  ASSERT_TRUE(r->candidate);
  EXPECT_EQ(r->candidate->ip, "127.0.0.40");
  EXPECT_EQ(r->candidate->tcp_port, tcp_port_);
  EXPECT_EQ(r->candidate->serial_number, "SN30");
  EXPECT_EQ(r->candidate->raw["postRebootCheck"], "tcp-endpoint");
  EXPECT_EQ(json::Write(r->details["commands"]),
            R"(["AT+UARTTL","AT+RFCEN","AT+UARTCLBUF","AT+SOCK","AT+WANN","AT+CFGTF","AT+Z"])");
  EXPECT_EQ(a.CurrentIP(), "127.0.0.40");
  EXPECT_EQ(a.ServingPort(), tcp_port_);
  auto cmds = a.Commands();
  EXPECT_NE(
      std::find(cmds.begin(), cmds.end(), "AT+SOCK=TCPS,127.0.0.40," + std::to_string(tcp_port_)),
      cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "AT+WANN=STATIC,127.0.0.40,255.0.0.0,127.0.0.1"),
            cmds.end());
  // The other adapter only saw the scan: no setting reached it.
  for (const std::string& c : other.Commands()) EXPECT_EQ(c.find('='), std::string::npos) << c;
}

TEST_F(DriverTest, AdoptionTakesMaskAndGatewayFromTheHostSubnetOfTheNewAddress) {
  Adapter& a = Start({.ip = "127.0.0.32", .mac = "02:00:00:00:00:32"});
  adapters::AdoptRequest req;
  req.params = Params(json::Json::object({{"targetMac", "02:00:00:00:00:32"},
                                          {"currentIp", "127.0.0.32"},
                                          {"staticIp", "127.0.0.42"}}));
  // No default route on the new address's subnet: the gateway must be given.
  SetGatewayLister([] { return std::vector<uint32_t>{*ParseIPv4("192.0.2.1")}; });
  auto refused = driver_.Adopt(adapters::Context().WithTimeout(milliseconds(60000)), req);
  EXPECT_EQ(refused.status().message(),
            "gateway is required for 127.0.0.42: no default route of this host lies on its subnet");
  EXPECT_EQ(a.CurrentIP(), "127.0.0.32");
  for (const std::string& c : a.Commands()) EXPECT_EQ(c.find("AT+Z"), std::string::npos);

  SetGatewayLister([] {
    return std::vector<uint32_t>{*ParseIPv4("192.0.2.1"), *ParseIPv4("127.0.0.1")};
  });
  auto r = driver_.Adopt(adapters::Context().WithTimeout(milliseconds(60000)), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  auto cmds = a.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "AT+WANN=STATIC,127.0.0.42,255.0.0.0,127.0.0.1"),
            cmds.end());
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "AT+SOCK=TCPS,127.0.0.42,8234"),
            cmds.end());  // the adapter's port
}

TEST_F(DriverTest, AdoptionRefusals) {
  Start({.ip = "127.0.0.33", .mac = "02:00:00:00:00:33"});
  Start({.ip = "127.0.0.34", .mac = "02:00:00:00:00:34", .save_not_saved = true});
  struct Case {
    json::Json params;
    std::string error, status;
  } cases[] = {
      {{{"targetMac", "02:00:00:00:00:99"},
        {"currentIp", "127.0.0.33"},
        {"staticIp", "127.0.0.43"}},
       "target MAC 02:00:00:00:00:99 was not found at current IP 127.0.0.33"},
      {{{"targetMac", "02:00:00:00:00:34"},
        {"currentIp", "127.0.0.34"},
        {"staticIp", "127.0.0.44"},
        {"gateway", "127.0.0.1"}},
       "",
       "error"},
      {{{"targetMac", "02:00:00:00:00:33"}, {"currentIp", "127.0.0.33"}, {"mode", "dhcp"}},
       "",
       "not_implemented"},
  };
  for (Case& c : cases) {
    adapters::AdoptRequest req;
    req.params = Params(c.params);
    auto r = driver_.Adopt(adapters::Context().WithTimeout(milliseconds(60000)), req);
    if (!c.error.empty()) {
      EXPECT_EQ(r.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status);
    if (c.status == "error") {
      // The adapter took settings before it refused to save them: the result says which.
      EXPECT_EQ(r->error, "AT+CFGTF failed: settings were not saved, response \"+OK\"");
      EXPECT_EQ(r->message,
                "USR-DR134 configuration stopped after AT+WANN; the adapter was not restarted");
      EXPECT_EQ(json::Write(r->details["commands"]),
                R"(["AT+UARTTL","AT+RFCEN","AT+UARTCLBUF","AT+SOCK","AT+WANN"])");
      EXPECT_EQ(r->details["endpointAnswered"], false);
      continue;
    }
    EXPECT_EQ(r->error, "auto ip is not implemented");
  }
  // The refused save never restarted the adapter.
  auto cmds = adapters_[1]->Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "AT+CFGTF"), cmds.end());
  EXPECT_EQ(std::find(cmds.begin(), cmds.end(), "AT+Z"), cmds.end());
  EXPECT_EQ(adapters_[1]->CurrentIP(), "127.0.0.34");
}

// An adapter that saved its new address and restarted, but does not answer there: the adoption
// says what was done, where it should answer and what went wrong, not a bare time-out.
TEST_F(DriverTest, AnAdoptedAdapterThatDoesNotAnswerIsReportedWithWhatWasDone) {
  Adapter& a = Start({.ip = "127.0.0.38", .mac = "02:00:00:00:00:38", .never_listen = true});
  adapters::AdoptRequest req;
  req.request_id = "adopt-38";
  req.timeout = milliseconds(3000);  // a scan of one second
  req.params = Params(json::Json::object({{"targetMac", "02:00:00:00:00:38"},
                                          {"currentIp", "127.0.0.38"},
                                          {"staticIp", "127.0.0.48"},
                                          {"mask", "255.0.0.0"},
                                          {"gateway", "127.0.0.1"},
                                          {"tcpPort", tcp_port_}}));
  auto r = driver_.Adopt(adapters::Context().WithTimeout(milliseconds(5000)), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  const std::string endpoint = "127.0.0.48:" + std::to_string(tcp_port_);
  EXPECT_EQ(r->status, "error");
  EXPECT_EQ(r->message,
            "USR-DR134 saved its new settings and restarted, but its TCP endpoint did not answer "
            "at " +
                endpoint);
  EXPECT_EQ(r->error.rfind("wait TCP endpoint " + endpoint + " after reboot: ", 0), 0u) << r->error;
  EXPECT_EQ(json::Write(r->details["commands"]),
            R"(["AT+UARTTL","AT+RFCEN","AT+UARTCLBUF","AT+SOCK","AT+WANN","AT+CFGTF","AT+Z"])");
  EXPECT_EQ(r->details["endpoint"], endpoint);
  EXPECT_EQ(r->details["endpointAnswered"], false);
  EXPECT_FALSE(r->candidate);
  EXPECT_EQ(a.CurrentIP(), "127.0.0.48");
}

// An operation that waits behind another for the adapters past its own deadline is told which
// operation holds them.
TEST_F(DriverTest, AnOperationQueuedBehindAnotherIsToldWhichHoldsTheAdapters) {
  Adapter& a = Start({.ip = "127.0.0.39", .mac = "02:00:00:00:00:39", .never_listen = true});
  adapters::AdoptRequest adopt;
  adopt.request_id = "adopt-39";
  adopt.timeout = milliseconds(3000);
  adopt.params = Params(json::Json::object({{"targetMac", "02:00:00:00:00:39"},
                                            {"currentIp", "127.0.0.39"},
                                            {"staticIp", "127.0.0.49"},
                                            {"mask", "255.0.0.0"},
                                            {"gateway", "127.0.0.1"},
                                            {"tcpPort", tcp_port_}}));
  std::thread holder([&] {
    auto r = driver_.Adopt(adapters::Context().WithTimeout(milliseconds(4000)), adopt);
    EXPECT_TRUE(r.ok()) << r.status().message();
  });
  // The adoption holds the adapters from its scan on.
  ASSERT_TRUE(testing::WaitUntil([&] { return a.Wakes() > 0; }));
  adapters::ScanRequest scan;
  scan.request_id = "scan-2";
  scan.params = Params(json::Json::object());
  auto r = driver_.Discover(adapters::Context().WithTimeout(milliseconds(500)), scan);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(adapters::IsAdaptersBusy(r.status())) << r.status().message();
  EXPECT_EQ(r.status().message().rfind(
                "the adapters are held by another discovery operation: adoption adopt-39 (running "
                "for ",
                0),
            0u)
      << r.status().message();
  EXPECT_NE(r.status().message().find("this scan scan-2 waited "), std::string::npos);
  holder.join();
}

// The deadline ends the configuration sequence in each of its phases; what was sent stays sent,
// and nothing after the phase is.
TEST_F(DriverTest, DeadlineEndsEachPhaseOfTheConfiguration) {
  struct Case {
    const char* phase;
    AdapterSpec spec;
    milliseconds deadline;
    const char* must_have;      // a command the adapter got
    const char* must_not_have;  // one it never got
    const char* error_part;
  } cases[] = {
      {"reading",
       {.ip = "127.0.0.35", .mac = "02:00:00:00:00:35", .silent = true},
       milliseconds(1500),
       "AT+SOCK?",
       "AT+UARTTL=0,1024",
       "context deadline exceeded"},
      {"settling",
       {.ip = "127.0.0.36", .mac = "02:00:00:00:00:36"},
       milliseconds(300),
       "AT+WANN=STATIC,127.0.0.46,255.0.0.0,127.0.0.1",
       "AT+CFGTF",
       "context deadline exceeded"},
      {"endpoint",
       {.ip = "127.0.0.37", .mac = "02:00:00:00:00:37", .never_listen = true},
       milliseconds(2500),
       "AT+Z",
       nullptr,
       "after reboot: context deadline exceeded; last dial error: "},
  };
  for (const Case& c : cases) {
    Adapter& a = Start(c.spec);
    const std::string new_ip = "127.0.0.4" + std::string(1, c.spec.ip.back());
    AdoptParams p;
    p.target_mac = c.spec.mac;
    p.current_ip = c.spec.ip;
    p.static_ip = new_ip;
    p.mask = "255.0.0.0";
    p.gateway = "127.0.0.1";
    p.tcp_port = tcp_port_;
    ATClient client = NewATClient(port_, milliseconds(2000), c.spec.ip);
    auto session = EnterNetworkATSession(client, adapters::Context(), std::nullopt);
    ASSERT_TRUE(session.ok());
    // Wait for the wake to be taken before the clock starts.
    for (int i = 0; i < 200 && a.Wakes() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
    // "settling": the exchanges on loopback take far less than the deadline, the 1 s pause after
    // the network setting does not.
    adapters::Context ctx = adapters::Context().WithTimeout(c.deadline);
    adapters::BatchAdoptItemResult r = ConfigureAlreadyInATMode(ctx, *session, p);
    EXPECT_EQ(r.status, "error") << c.phase;
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.phase << ": " << r.error;
    auto cmds = a.Commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), c.must_have), cmds.end()) << c.phase;
    if (c.must_not_have) {
      EXPECT_EQ(std::find(cmds.begin(), cmds.end(), c.must_not_have), cmds.end()) << c.phase;
    }
    session->Close().IgnoreError();
  }
}

TEST_F(DriverTest, BatchAdoptionWithOneFailingItem) {
  Adapter& a = Start({.ip = "127.0.0.50", .mac = "02:00:00:00:00:50"});
  Adapter& b = Start({.ip = "127.0.0.51", .mac = "02:00:00:00:00:51", .save_not_saved = true});
  Adapter& c = Start({.ip = "127.0.0.52", .mac = "02:00:00:00:00:52"});
  adapters::BatchAdoptRequest req;
  json::Json items = json::Json::array();
  items.push_back({{"targetMac", "02:00:00:00:00:50"},
                   {"currentIp", "127.0.0.50"},
                   {"staticIp", "127.0.0.60"}});
  items.push_back({{"targetMac", "02:00:00:00:00:51"},
                   {"currentIp", "127.0.0.51"},
                   {"staticIp", "127.0.0.61"}});
  // Another adapter than the one named answers at this address: it is left alone.
  items.push_back({{"targetMac", "02:00:00:00:00:99"},
                   {"currentIp", "127.0.0.52"},
                   {"staticIp", "127.0.0.62"}});
  items.push_back(
      {{"targetMac", "02:00:00:00:00:53"}, {"currentIp", "127.0.0.53"}, {"mode", "dhcp"}});
  req.params = Params(
      json::Json::object({{"items", items}, {"tcpPort", tcp_port_}, {"gateway", "10.9.9.9"}}));
  // The top-level gateway applies to no item: each gives its own or the host's is used.
  SetGatewayLister([] { return std::vector<uint32_t>{*ParseIPv4("127.0.0.1")}; });
  auto r = driver_.AdoptBatch(adapters::Context().WithTimeout(milliseconds(60000)), req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, "completed");
  EXPECT_EQ(r->message, "USR-DR134 batch configuration completed: 1/4 successful");
  ASSERT_EQ(r->results.size(), 4u);
  EXPECT_EQ(r->results[0].status, "completed");
  EXPECT_EQ(r->results[0].candidate->ip, "127.0.0.60");
  EXPECT_EQ(r->results[0].candidate->tcp_port, tcp_port_);
  EXPECT_EQ(r->results[1].error, "AT+CFGTF failed: settings were not saved, response \"+OK\"");
  EXPECT_EQ(r->results[2].error,
            "target MAC 02:00:00:00:00:99 was not found at current IP 127.0.0.52");
  EXPECT_EQ(r->results[3].error, "auto ip is not implemented");
  EXPECT_EQ(a.CurrentIP(), "127.0.0.60");
  EXPECT_EQ(b.CurrentIP(), "127.0.0.51");
  EXPECT_TRUE(c.Commands().empty());
  auto cmds = a.Commands();
  EXPECT_NE(std::find(cmds.begin(), cmds.end(), "AT+WANN=STATIC,127.0.0.60,255.0.0.0,127.0.0.1"),
            cmds.end());
}

TEST_F(DriverTest, BatchRefusalsBeforeAnyTraffic) {
  Adapter& a = Start({.ip = "127.0.0.55", .mac = "02:00:00:00:00:55"});
  struct Case {
    std::string items;
    std::string error;
  } cases[] = {
      {"[]", "batch adoption requires at least one item"},
      {R"([{"targetMac":"02:00:00:00:00:55","currentIp":"127.0.0.55","staticIp":"127.0.0.65"},"x"])",
       "batch adoption item 1 must be an object"},
      {R"([{"currentIp":"127.0.0.55"}])", "batch adoption item 0: missing targetMac"},
      {R"([{"targetMac":"02:00:00:00:00:55","currentIp":"127.0.0.55","staticIp":"127.0.0.65"},
           {"targetMac":"02:00:00:00:00:56","currentIp":"::ffff:127.0.0.55","staticIp":"127.0.0.66"}])",
       "current IP 127.0.0.55 is shared by batch targets 02:00:00:00:00:55 and 02:00:00:00:00:56"},
      {R"([{"targetMac":"02:00:00:00:00:55","currentIp":"127.0.0.55","staticIp":"127.0.0.65"},
           {"targetMac":"02:00:00:00:00:56","currentIp":"127.0.0.56","staticIp":"::ffff:127.0.0.65"}])",
       "static IP 127.0.0.65 is requested by both 02:00:00:00:00:55 and 02:00:00:00:00:56"},
      {R"([{"targetMac":"02:00:00:00:00:55","currentIp":"127.0.0.55","staticIp":"127.0.0.56"},
           {"targetMac":"02:00:00:00:00:56","currentIp":"127.0.0.56","staticIp":"127.0.0.56"}])",
       "static IP 127.0.0.56 requested by 02:00:00:00:00:55 is the current IP of batch target "
       "02:00:00:00:00:56"},
      {R"([{"targetMac":"02:00:00:00:00:55","currentIp":"127.0.0.55","staticIp":"127.0.0.65"},
           {"targetMac":"02:00:00:00:00:56","currentIp":"127.0.0.56","staticIp":"127.0.0.66","port":1234}])",
       "batch adoption items must share broadcast, port, and keyword"},
  };
  for (const Case& c : cases) {
    adapters::BatchAdoptRequest req;
    req.params = Params(json::Json::object({{"items", *json::Parse(c.items)}}));
    EXPECT_EQ(driver_.AdoptBatch(adapters::Context().WithTimeout(milliseconds(5000)), req)
                  .status()
                  .message(),
              c.error)
        << c.items;
  }
  adapters::BatchAdoptRequest req;
  req.params = json::Json::object();
  EXPECT_EQ(driver_.AdoptBatch(adapters::Context(), req).status().message(),
            "batch adoption items must be an array");
  EXPECT_EQ(a.Wakes(), 0);
}

// A scan waits while an adoption is changing adapters, so its exit from AT mode cannot cut the
// adoption short.
TEST_F(DriverTest, ChangingOperationsRunOneAtATime) {
  Adapter& a =
      Start({.ip = "127.0.0.38", .mac = "02:00:00:00:00:38", .reboot_delay = milliseconds(500)});
  adapters::AdoptRequest adopt;
  adopt.params = Params(json::Json::object({{"targetMac", "02:00:00:00:00:38"},
                                            {"currentIp", "127.0.0.38"},
                                            {"staticIp", "127.0.0.48"},
                                            {"gateway", "127.0.0.1"}}));
  Result<adapters::AdoptResult> adopted = InternalError("not run");
  std::thread t([&] {
    adopted = driver_.Adopt(adapters::Context().WithTimeout(milliseconds(60000)), adopt);
  });
  while (a.Wakes() < 1) std::this_thread::sleep_for(milliseconds(1));
  adapters::ScanRequest scan;
  scan.timeout = milliseconds(200);
  scan.params = Params(json::Json::object());
  auto s = driver_.Discover(adapters::Context().WithTimeout(milliseconds(30000)), scan);
  t.join();
  ASSERT_TRUE(adopted.ok()) << adopted.status().message();
  ASSERT_TRUE(s.ok());
  // The scan ran after the adoption: it found the adapter at its new address.
  ASSERT_EQ(s->candidates.size(), 1u);
  EXPECT_EQ(s->candidates[0].ip, "127.0.0.48");
}

}  // namespace
}  // namespace acs::discover::usr_dr134
