// End-to-end checks of the live streams of tolm-server: the real program, a real mosquitto broker
// and a raw HTTP connection reading "/sse/stream" as a browser would.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/mosquitto_broker.h"
#include "common/testing/raw_http.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackAddress;
using testing::MosquittoBroker;
using testing::RawHttpClient;
using testing::ServerProcess;
using testing::ServerProcessOptions;

// Asks the running server for its controller serial, which the tests need to build broker topics.
// A failed request, a status other than 200 or a missing key gives an empty string, which SetUp
// treats as fatal.
std::string Serial(const ServerProcess& s) {
  auto r = s.ServiceRequest("GET", "/api/hw/api/v1/runtime/identity");
  if (!r.ok() || r->status != 200) return "";
  // The match is on exact text, so it relies on the body having no space around the colon.
  const std::string key = "\"controllerSerial\":\"";
  size_t at = r->body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // For {"controllerSerial":"AB12"} the key is found at 1 and is 20 long, so the value starts at
  // 21, the closing quote is at 25 and 4 characters are taken.
  return r->body.substr(at, r->body.find('"', at) - at);
}

// Runs the mosquitto_pub command line client once per message. ASSERT_EQ needs a void function and
// leaves only this one, so after a failed publish the calling test is marked failed but keeps
// running.
void Publish(const MosquittoBroker& broker, const std::string& topic, const std::string& payload,
             bool retain) {
  std::vector<std::string> argv = {"/usr/bin/mosquitto_pub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(broker.port()),
                                   "-t",
                                   topic,
                                   "-m",
                                   payload};
  // With -r the broker stores the message for later subscribers; a retained message with an empty
  // payload removes the stored one, which the tests use to clear a state.
  if (retain) argv.push_back("-r");
  testing::ProgramRun run = testing::RunProgram(argv);
  ASSERT_EQ(run.status, 0) << run.stderr_text;
}

// Rereads the whole log on each poll, so text written before the call counts too.
bool LogHas(const ServerProcess& s, const std::string& text,
            std::chrono::milliseconds limit = 15s) {
  return testing::WaitUntil([&] { return s.ReadLog().find(text) != std::string::npos; }, limit);
}

// GoogleTest builds a new fixture for each test, so every test gets its own broker, server and
// serial.
class WebUIEndToEnd : public ::testing::Test {
 protected:
  // The broker must start first because the server is given its address. A fatal failure here
  // skips the test body, so tests can use the pointers and the serial unchecked.
  void SetUp() override {
    auto b = MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
    ServerProcessOptions o;
    o.mqtt_location = broker_->host_port();
    // OperatorSessionOpensTheStream signs in with this same password, so change both together.
    o.env["VLX_DEFAULT_OPERATOR_PASSWORD"] = "e2e-operator-pass";
    auto s = ServerProcess::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(*s);
    serial_ = Serial(*server_);
    ASSERT_FALSE(serial_.empty()) << server_->ReadLog();
    // The data-change feed logs last; the other logged feeds are subscribed before it.
    ASSERT_TRUE(LogHas(*server_, "webui: hw-change SSE enabled")) << server_->ReadLog();
  }

  std::string TokenHeader() const { return "X-VLX-Service-Token: " + server_->token(); }

  // Members are destroyed in reverse order, so the server goes away before the broker it is
  // connected to.
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<ServerProcess> server_;
  std::string serial_;
};

// Tries nine paths with three kinds of bad credentials, 27 requests in all: none, a wrong service
// token and an unknown session cookie.
TEST_F(WebUIEndToEnd, StreamsRefuseCallersWithoutCredentials) {
  for (const char* path : {"/sse/stream", "/sse/time", "/sse/device-events", "/sse/device-state",
                           "/sse/line-state", "/sse/access-object-state", "/sse/service-state",
                           "/sse/osdp-instance-log", "/sse/hw-change"}) {
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{}, std::vector<std::string>{"X-VLX-Service-Token: wrong"},
          std::vector<std::string>{"Cookie: vlx_operator_session=not-a-session"}}) {
      auto r = server_->Request("GET", path, "", headers);
      ASSERT_TRUE(r.ok()) << r.status().message();
      // The first header set is empty, so headers[0] may be read only after the check.
      EXPECT_EQ(r->status, 401) << path << " " << (headers.empty() ? "" : headers[0]);
      EXPECT_NE(r->body.find("authentication required"), std::string::npos) << r->body;
      EXPECT_NE(r->headers["content-type"].find("application/json"), std::string::npos);
    }
  }
}

TEST_F(WebUIEndToEnd, CombinedStreamRelaysBrokerMessagesToTheServiceToken) {
  // A retained line state published before the browser connects arrives as a snapshot.
  const std::string line_topic = "FEMO/state/" + serial_ + "/line/effective/3";
  // The space after the comma is missing from the env expected below: a line state is written out
  // again as compact JSON, not copied byte for byte.
  Publish(*broker_, line_topic, R"({"schema":"v1", "payload":{"state":"online"}})", true);

  RawHttpClient sse(LoopbackAddress(server_->port()));
  ASSERT_TRUE(sse.GetStream("/sse/stream", {TokenHeader()}));
  // The blank line ends the HTTP headers, so the status and content type checks below see them
  // complete.
  ASSERT_TRUE(sse.WaitForText("\r\n\r\n")) << sse.text();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(sse.text().rfind("HTTP/1.1 200", 0), 0u) << sse.text();
  EXPECT_NE(sse.text().find("text/event-stream; charset=utf-8"), std::string::npos);
  // In an event stream a line starting with a colon is a comment, which browsers ignore.
  ASSERT_TRUE(sse.WaitForText(": ok\n\n")) << sse.text();
  EXPECT_TRUE(sse.WaitForText("event: time\ndata: ")) << sse.text();
  EXPECT_TRUE(
      sse.WaitForText("event: line-state\ndata: {\"topic\":\"" + line_topic +
                      "\",\"env\":{\"schema\":\"v1\",\"payload\":{\"state\":\"online\"}}}\n\n"))
      << sse.text();

  // A device event goes out as the exact bytes received; a data change as a hardware change.
  const std::string event = R"({"schema":"v1","payload":{"deviceId":7,"eventType":"card_read"}})";
  bool seen = false;
  // The event is not retained, so a copy sent before the server has subscribed is lost. Publishing
  // up to 20 times with a 500 ms wait after each allows about 10 seconds.
  for (int i = 0; i < 20 && !seen; ++i) {
    Publish(*broker_, "FEMO/event/" + serial_ + "/dev/7", event, false);
    seen = sse.WaitForText("event: device-events\ndata: " + event + "\n\n", 500ms);
  }
  EXPECT_TRUE(seen) << sse.text();

  // One publish is enough here, because SetUp has already waited for the hw-change feed. The last
  // topic segment comes back as changeType and the payload as env.
  Publish(*broker_, "FEMO/data_change/" + serial_ + "/dev_list_item_change", R"({"id":5})", false);
  EXPECT_TRUE(
      sse.WaitForText("event: hw-change\ndata: "
                      R"({"kind":"data_change","changeType":"dev_list_item_change","env":{"id":5}})"
                      "\n\n"))
      << sse.text();

  // Clearing the retained state reaches connected browsers with a null env.
  Publish(*broker_, line_topic, "", true);
  EXPECT_TRUE(sse.WaitForText("event: line-state\ndata: {\"topic\":\"" + line_topic +
                              "\",\"env\":null}\n\n"))
      << sse.text();
}

// Covers the browser's route to the stream, with a session cookie in place of the service token,
// and then follows one service state from being set to being cleared.
TEST_F(WebUIEndToEnd, OperatorSessionOpensTheStream) {
  auto login = server_->Request("POST", "/api/auth/api/v1/login",
                                R"({"login":"admin","password":"e2e-operator-pass"})");
  ASSERT_TRUE(login.ok()) << login.status().message();
  ASSERT_EQ(login->status, 200) << login->body;
  std::string cookie = login->headers["set-cookie"];
  // Keeps only the name=value pair: "a=b; Path=/" becomes "a=b". Without a semicolon the whole
  // string stays.
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_FALSE(cookie.empty());
  // The streams, like the API, wait for the first sign-in's password change.
  auto changed = server_->Request(
      "POST", "/api/auth/api/v1/me/password",
      R"({"currentPassword":"e2e-operator-pass","newPassword":"e2e-operator-pass-2"})",
      {"Cookie: " + cookie, "Content-Type: application/json"});
  ASSERT_TRUE(changed.ok()) << changed.status().message();
  ASSERT_EQ(changed->status, 200) << changed->body;

  RawHttpClient sse(LoopbackAddress(server_->port()));
  // This is the cookie from before the password change, so the session has to outlive that change.
  ASSERT_TRUE(sse.GetStream("/sse/stream", {"Cookie: " + cookie}));
  // Waiting for the greeting before publishing means the state below reaches a stream that is
  // already open, unlike the snapshot case in the previous test.
  ASSERT_TRUE(sse.WaitForText(": ok\n\n")) << sse.text();
  EXPECT_EQ(sse.text().rfind("HTTP/1.1 200", 0), 0u) << sse.text();

  const std::string payload =
      R"({"schema":"v1","payload":{"service":"svc_osdp","state":"running"}})";
  const std::string topic = "FEMO/state/" + serial_ + "/service/svc_osdp";
  Publish(*broker_, topic, payload, true);
  EXPECT_TRUE(sse.WaitForText("event: service-state\ndata: {\"topic\":\"" + topic +
                              "\",\"env\":" + payload + "}\n\n"))
      << sse.text();
  // Clearing it gives connected browsers the tombstone.
  Publish(*broker_, topic, "", true);
  // A cleared service state has its own shape, a tombstone flag with the topic and no env, whereas
  // a cleared line state carries a null env.
  EXPECT_TRUE(sse.WaitForText("event: service-state\ndata: {\"tombstone\":true,\"topic\":\"" +
                              topic + "\"}\n\n"))
      << sse.text();
}

}  // namespace
}  // namespace acs
