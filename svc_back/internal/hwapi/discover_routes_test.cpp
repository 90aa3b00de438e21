// Adapter discovery through the hardware API router: request normalisation and refusals, the
// command as the discovery service reads it, the wait that skips acknowledgements, the time-out,
// the wait budgets and the host's networks. A responder in the publish hook answers as the
// discovery service would.
#include <regex>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/sync/cancel.h"
#include "svc_back/internal/hwapi/discover.h"
#include "svc_back/internal/hwapi/test_fixture.h"
#include "svc_back/internal/hwapi/test_writer.h"

namespace acs::hwapi {
namespace {

// The publish hook answers a command from inside the publish call, on the handler's own thread.
// The handler registers its waiter before it publishes, so the replies are already queued when the
// wait begins, and the tests need neither a second thread nor a sleep.
class DiscoverRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal gtest failure in the base SetUp returns from that function alone, so without this
    // check the next line could use a server_ that was not set up.
    if (HasFatalFailure()) return;
    server_->SetMQTTPublishFn([this](const std::string& topic, const std::string& payload, bool) {
      Json body = json::ParseFirst(payload).value();
      published_.push_back({topic, body});
      // The loop copies each reply, so stamping the request id leaves replies_ unchanged and the
      // same answers can serve several commands in one test.
      for (Json reply : replies_) {
        // The id is taken from the published command because a request without a requestId gets a
        // generated one that the test cannot know beforehand.
        reply["requestId"] = body["payload"]["requestId"];
        server_->ResolveDiscoverResult(reply["requestId"].get<std::string>(), reply);
      }
      return Status::Ok();
    });
  }
  // Sends a request that is cancelled before it starts. The wait still looks at the replies
  // already queued, then gives up at once, so a 504 can be tested without sitting out a budget of
  // several seconds.
  RecordingWriter DoCancelled(const std::string& target, const std::string& body) {
    http::Request r = testing::NewRequest("POST", target, body);
    CancelSource gone;
    gone.Cancel();
    r.cancel = gone.token();
    RecordingWriter w;
    handler_(w, r);
    return w;
  }
  // Replies sent in this order to every published command; when empty, the command stays
  // unanswered.
  std::vector<Json> replies_;
};

// The cases also fix the order of the checks: an adoption with a bad broadcast and no currentIp is
// refused for the broadcast. They show too that adoption does not parse currentIp as an address:
// "1" gets past it, and the complaint is about baudRate or tcpPort.
TEST_F(DiscoverRoutesTest, RequestsAreNormalisedOrRefused) {
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"lines", R"({"timeoutMs":50})", 400, "timeoutMs must be at least 100"},
      {"lines", R"({"extra":1})", 400, "json: unknown field \"extra\""},
      {"lines", R"({"requestId":"a/b"})", 400, "invalid requestId"},
      {"lines", R"({"requestId":"+"})", 400, "invalid requestId"},
      {"lines/check-ip", R"({"timeoutMs":500,"currentIp":"10.0.0.1"})", 400,
       "timeoutMs must be at least 1000"},
      {"lines/check-ip", R"({})", 400, "currentIp is required"},
      {"lines/check-ip", R"({"currentIp":"10.0.0.300"})", 400, "invalid currentIp \"10.0.0.300\""},
      {"lines/check-ip", R"({"currentIp":"10.0.0.1","staticIp":"x"})", 400,
       "invalid staticIp \"x\""},
      {"lines/adopt-ip", R"({"currentIp":"10.0.0.1"})", 400, "targetMac is required"},
      {"lines/adopt-ip", R"({"targetMac":"m","broadcast":"b"})", 400,
       "invalid broadcast address \"b\""},
      {"lines/adopt-ip", R"({"targetMac":"m"})", 400, "currentIp is required"},
      {"lines/adopt-ip", R"({"targetMac":"m","currentIp":"10.0.0.1"})", 400,
       "staticIp is required"},
      {"lines/adopt-ip", R"({"targetMac":"m","currentIp":"1","mode":"dhcp","baudRate":-1})", 400,
       "invalid baudRate -1"},
      {"lines/adopt-ip", R"({"targetMac":"m","currentIp":"1","mode":"auto","tcpPort":70000})", 400,
       "invalid tcpPort 70000"},
      {"lines/adopt-ip", R"({"targetMac":"m","currentIp":"1","mode":"auto","tcpPort":-1})", 400,
       "invalid tcpPort -1"},
      {"lines/adopt-batch", R"({"items":[]})", 400, "items are required"},
      {"lines/adopt-batch",
       R"({"items":[{"targetMac":"m","currentIp":"1","mode":"auto"},{"currentIp":"2"}]})", 400,
       "item 1: targetMac is required"},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", "/api/v1/discover/" + c.path, c.body);
    EXPECT_EQ(w.status(), c.status) << c.path << " " << c.body << " " << w.body();
    EXPECT_EQ(w.JSON()["error"], c.error) << c.path << " " << c.body;
  }
  // published_ gathers over the whole loop, so this one check proves that none of the refused
  // requests sent a command.
  EXPECT_TRUE(published_.empty());
  EXPECT_EQ(Do("GET", "/api/v1/discover/lines").status(), 405);
  EXPECT_EQ(Do("POST", "/api/v1/discover/networks").status(), 405);
  // This server never gets a publish function. The body is not JSON on purpose: a 503 instead of a
  // 400 shows that the MQTT check comes before the body is decoded.
  auto bare = std::make_unique<Server>(db_, stores_.Path("config"),
                                       db::testing::MigrationsDir("config"), "3905", nullptr);
  auto h = bare->Handler();
  http::Request r = testing::NewRequest("POST", "/api/v1/discover/lines", "not json");
  RecordingWriter w;
  h(w, r);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.JSON()["error"], "mqtt is not configured");
}

TEST_F(DiscoverRoutesTest, CommandsAndTheirFinalResults) {
  // The first reply is an acknowledgement and the second is final, so the answer below must hold
  // the candidates of the second.
  replies_ = {json::ParseFirst(R"({"status":"accepted","phase":"started"})").value(),
              json::ParseFirst(
                  R"({"status":"completed","phase":"completed","candidates":[{"ip":"10.0.0.7"}]})")
                  .value()};
  // " USR_DR134 " must come out as "usr-dr134": trimmed, in lower case, with a hyphen for the
  // underscore. The params are given out of order at two levels to show that nested keys are
  // sorted as well.
  auto scan = Do("POST", "/api/v1/discover/lines",
                 R"({"adapter":" USR_DR134 ","params":{"z":1,"a":{"y":2,"b":3}}})");
  ASSERT_EQ(scan.status(), 200) << scan.body();
  EXPECT_EQ(scan.JSON()["status"], "completed");
  EXPECT_EQ(scan.JSON()["candidates"][0]["ip"], "10.0.0.7");
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].topic, "FEMO/cmd/3905/discover/1");
  const std::string text = json::Write(published_[0].body);
  // regex_match has to cover the entire text, so an extra member or another key order fails. The
  // patterns stand for the generated id and the time; the time-out not given in the request
  // appears as 5000.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"re(\{"controllerSerial":"3905","payload":\{"adapter":"usr-dr134","cmdType":"scan_line","params":\{"a":\{"b":3,"y":2\},"z":1\},"requestId":"discover-line-[0-9a-f]{16}","timeoutMs":5000\},"schema":"v1","source":"svc_back","traceId":"discover-line-[0-9a-f]{16}","ts":"[^"]+"\})re")))
      << text;

  // Adoption: the mode's synonyms, a fixed time-out, only the given parameters.
  published_.clear();
  server_->SetDiscoverInstanceID(" 2 ");
  // The mode " DHCP " becomes "auto", which needs no staticIp. The requested time-out of 1 ms is
  // replaced by 60000 instead of being refused, and tcpPort 0 counts as not given.
  auto adopt = Do(
      "POST", "/api/v1/discover/lines/adopt-ip",
      R"({"requestId":"op-7","targetMac":"AA","currentIp":"10.0.0.7","mode":" DHCP ","timeoutMs":1,"tcpPort":0})");
  ASSERT_EQ(adopt.status(), 200) << adopt.body();
  EXPECT_EQ(published_[0].topic, "FEMO/cmd/3905/discover/2");
  EXPECT_EQ(
      json::Write(published_[0].body["payload"]),
      R"({"adapter":"usr-dr134","cmdType":"adopt_usr_dr134","params":{"currentIp":"10.0.0.7","mode":"auto","targetMac":"AA"},"requestId":"op-7","timeoutMs":60000})");
  EXPECT_EQ(published_[0].body["traceId"], "op-7");

  // A batch: the items take the batch's adapter, interface and broadcast.
  published_.clear();
  // The item's own adapter "other" and interface "eth9" must vanish. The batch's interface goes
  // beside params in the payload, its broadcast inside params, and an item without a mode becomes
  // "static".
  auto batch = Do(
      "POST", "/api/v1/discover/lines/adopt-batch",
      R"({"networkInterface":" eth0 ","broadcast":"10.0.0.255","items":[{"adapter":"other","networkInterface":"eth9","targetMac":"AA","currentIp":"1","staticIp":"10.0.0.9","baudRate":9600}]})");
  ASSERT_EQ(batch.status(), 200) << batch.body();
  EXPECT_EQ(
      json::Write(published_[0].body["payload"]["params"]),
      R"({"broadcast":"10.0.0.255","items":[{"baudRate":9600,"currentIp":"1","mode":"static","staticIp":"10.0.0.9","targetMac":"AA"}]})");
  EXPECT_EQ(published_[0].body["payload"]["networkInterface"], "eth0");

  // A command that waited behind another operation for its whole budget: 409, naming it.
  replies_ = {
      json::ParseFirst(
          R"j({"status":"busy","phase":"completed","error":"the adapters are held by another discovery operation: adoption op-7 (running for 3000 ms; this scan s-1 waited 800 ms)"})j")
          .value()};
  // The status "busy" is a final result too, but it is the one that the handler answers with 409;
  // its body is passed on whole, so the caller can read who holds the adapters.
  auto busy = Do("POST", "/api/v1/discover/lines", R"({"requestId":"s-1","timeoutMs":800})");
  EXPECT_EQ(busy.status(), 409) << busy.body();
  EXPECT_EQ(busy.JSON()["status"], "busy");
  EXPECT_NE(busy.JSON()["error"].get<std::string>().find("adoption op-7"), std::string::npos);

  // A rejection ends the wait; a status "Completed" with phase "started" does not.
  replies_ = {json::ParseFirst(R"({"status":"error","phase":"rejected","error":"busy"})").value()};
  // A final result that reports a failure is still a 200, because the handler looks at the status
  // member alone: "busy" in the error text does not make it a 409. The address shows that an
  // IPv4-mapped IPv6 form passes as currentIp.
  auto rejected =
      Do("POST", "/api/v1/discover/lines/check-ip", R"({"currentIp":"::ffff:10.0.0.1"})");
  ASSERT_EQ(rejected.status(), 200);
  EXPECT_EQ(rejected.JSON()["phase"], "rejected");
  replies_ = {json::ParseFirst(R"({"status":"Completed","phase":"started"})").value()};
  auto pending = DoCancelled("/api/v1/discover/lines", R"({"requestId":"r-9"})");
  EXPECT_EQ(pending.status(), 504);
  EXPECT_EQ(pending.JSON()["error"], "timeout waiting for discovery result");
  // The waiter left with the request: a later result finds nobody.
  server_->ResolveDiscoverResult(
      "r-9", json::ParseFirst(R"({"requestId":"r-9","status":"completed"})").value());
  // The bodies are valid, so the 504 comes from the missing answer and not from a refusal.
  for (const char* path : {"lines/check-ip", "lines/adopt-ip", "lines/adopt-batch"}) {
    replies_.clear();
    std::string body = std::string(path) == "lines/check-ip" ? R"({"currentIp":"10.0.0.1"})"
                       : std::string(path) == "lines/adopt-ip"
                           ? R"({"targetMac":"m","currentIp":"1","mode":"auto"})"
                           : R"({"items":[{"targetMac":"m","currentIp":"1","mode":"auto"}]})";
    auto w = DoCancelled(std::string("/api/v1/discover/") + path, body);
    EXPECT_EQ(w.status(), 504) << path;
  }
}

TEST(Discover, FinalResultsBudgetsAndNetworks) {
  // Either member can end the wait. The phase is compared without the blanks around it, while
  // "Completed" with a capital letter does not match, so that result counts as an acknowledgement.
  struct Final {
    std::string result;
    bool final;
  } finals[] = {
      {R"({"status":"accepted","phase":"started"})", false},
      {R"({"status":"completed"})", true},
      {R"({"phase":" completed "})", true},
      {R"({"status":"timeout","phase":"started"})", true},
      {R"({"status":"error"})", true},
      {R"({"status":"Completed","phase":"started"})", false},
      {R"({"phase":"rejected"})", true},
  };
  for (const auto& f : finals)
    EXPECT_EQ(DiscoverResultIsFinal(json::ParseFirst(f.result).value()), f.final) << f.result;
  using std::chrono::milliseconds;
  // The expected values fit the command's time-out plus 5000 ms with a floor of 8000 for a scan:
  // 1000 gives 6000, raised to 8000, and 5000 gives 10000.
  EXPECT_EQ(DiscoverWaitBudget(kDiscoverScan, 1000), milliseconds(8000));
  EXPECT_EQ(DiscoverWaitBudget(kDiscoverScan, 5000), milliseconds(10000));
  EXPECT_EQ(DiscoverWaitBudget(kDiscoverScan, 60000), milliseconds(65000));
  EXPECT_EQ(DiscoverWaitBudget(kDiscoverAdopt, 60000), milliseconds(65000));
  EXPECT_EQ(DiscoverWaitBudget(kDiscoverBatchAdopt, 60000), milliseconds(65000));

  auto ip = [](int a, int b, int c, int d) {
    return static_cast<uint32_t>(a << 24 | b << 16 | c << 8 | d);
  };
  std::vector<InterfaceAddress> addrs = {
      {"eth1", true, false, true, ip(192, 168, 1, 20), ip(255, 255, 255, 0)},
      {"eth0", true, false, true, ip(192, 168, 1, 10), ip(255, 255, 255, 0)},
      {"eth2", true, false, true, ip(192, 168, 1, 30), ip(255, 255, 255, 128)},
      {"eth3", true, false, true, ip(10, 1, 2, 3), ip(255, 0, 0, 0)},
      {"lo", true, true, false, ip(127, 0, 0, 1), ip(255, 0, 0, 0)},
      {"down0", false, false, true, ip(172, 16, 0, 1), ip(255, 255, 0, 0)},
      {"odd0", true, false, true, ip(172, 17, 0, 1), ip(255, 0, 255, 0)},
  };
  EXPECT_EQ(
      json::Write(DiscoverIPv4Networks(addrs)),
      R"({"networks":[{"network":"10.0.0.0/8","broadcast":"10.255.255.255","localIps":["10.1.2.3"],"interfaceNames":["eth3"]},)"
      R"({"network":"192.168.1.0/24","broadcast":"192.168.1.255","localIps":["192.168.1.10","192.168.1.20"],"interfaceNames":["eth0","eth1"]},)"
      R"({"network":"192.168.1.0/25","broadcast":"192.168.1.127","localIps":["192.168.1.30"],"interfaceNames":["eth2"]}]})");
  // With no usable address the member is an empty list, not null.
  EXPECT_EQ(json::Write(DiscoverIPv4Networks({addrs[4], addrs[5]})), R"({"networks":[]})");
}

}  // namespace
}  // namespace acs::hwapi
