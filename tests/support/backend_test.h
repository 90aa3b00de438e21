// BackendTest: a gtest fixture for end-to-end tests of the hardware API. It starts a real broker,
// an MQTT observer on "FEMO/#" and the real tolm-server pointed at the broker, and learns the
// controller serial; helpers call /api/hw with the service token.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/mqtt_inbox.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/server_process.h"

namespace acs::testing {

// WaitUntil comes from server_process.h.

class BackendTest : public ::testing::Test {
 protected:
  // Call from SetUp with ASSERT_NO_FATAL_FAILURE; `observer` names the observer client; `back_yaml`
  // holds extra lines of the server's SVC_BACK section.
  void StartBackend(const std::string& observer, const std::string& back_yaml = "") {
    auto broker = MosquittoBroker::Start();
    ASSERT_TRUE(broker.ok()) << broker.status().message();
    broker_ = std::move(*broker);
    Status inbox = inbox_.Start(broker_->address(), observer + "-" + std::to_string(::getpid()));
    ASSERT_TRUE(inbox.ok()) << inbox.message();
    ServerProcessOptions so;
    so.mqtt_location = broker_->host_port();
    so.back_yaml = back_yaml;
    auto s = ServerProcess::Start(so);
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(*s);
    auto id = server_->ServiceRequest("GET", "/api/hw/api/v1/runtime/identity");
    ASSERT_TRUE(id.ok() && id->status == 200);
    serial_ = ParseJson(id->body)["controllerSerial"].get<std::string>();
    ASSERT_FALSE(serial_.empty());
  }
  void TearDown() override {
    if (server_ && server_->Running()) {
      EXPECT_EQ(server_->Stop(), 0);
    }
  }

  static json::Json ParseJson(const std::string& body) {
    auto j = json::ParseFirst(body);
    return j.ok() ? *j : json::Json();
  }
  // One request under /api/hw/api/v1 with the service token.
  HttpReply Hw(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = server_->ServiceRequest(method, "/api/hw/api/v1" + path, body);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }
  HttpReply Hw(const std::string& method, const std::string& path, const json::Json& body) {
    return Hw(method, path, json::Write(body));
  }
  // A literal body is text, not a JSON string value.
  HttpReply Hw(const std::string& method, const std::string& path, const char* body) {
    return Hw(method, path, std::string(body));
  }
  // A GET that must answer 200; its body parsed.
  json::Json HwJSON(const std::string& path) {
    auto r = Hw("GET", path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return ParseJson(r.body);
  }
  std::string Topic(const std::string& kind) const {
    return "FEMO/data_change/" + serial_ + "/" + kind;
  }
  // The hardware store of the program, opened beside it.
  std::shared_ptr<db::Store> OpenConfigStore() {
    auto s = db::Store::Open(server_->data_dir() + "/db/config.sqlite");
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? *s : nullptr;
  }

  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<ServerProcess> server_;
  std::string serial_;
  MqttInbox inbox_;
};

}  // namespace acs::testing
