// End-to-end checks of the journal feeds in the real tolm-server with a real broker: the events the
// field services publish land in the journal with their types and references, extend the hash
// chain and appear on the journal's live stream; live-only device events reach the stream only; a
// malformed message is dropped with one log line.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "tests/support/backend_test.h"
#include "tests/support/journal_chain.h"
#include "tests/support/stream_reader.h"

namespace acs {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::StreamReader;
using testing::WaitUntil;

constexpr const char* kEvents = "/api/journal/api/v1/journal/events";

class JournalFeedsTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartBackend("feeds-observer"));
    mqtt::DialOptions dial;
    dial.address = broker_->address();
    dial.client_id = "feeds-publisher-" + std::to_string(::getpid());
    auto c = mqtt::Dial(dial);
    ASSERT_TRUE(c.ok()) << c.status().message();
    publisher_ = *c;
  }
  void TearDown() override {
    if (publisher_) publisher_->Disconnect();
    BackendTest::TearDown();
  }

  void Publish(const std::string& topic, const Json& envelope) { PublishRaw(topic, json::Write(envelope)); }
  void PublishRaw(const std::string& topic, const std::string& bytes) {
    Status st = mqtt::Publish(publisher_, topic, bytes, false);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  Json Envelope(const std::string& source, Json payload) const {
    return Json{{"schema", "v1"},
                {"ts", "2026-12-15T10:00:00.5Z"},
                {"controllerSerial", serial_},
                {"source", source},
                {"payload", std::move(payload)}};
  }

  // The stored events of a type, newest first.
  std::vector<Json> Events(const std::string& type_code) {
    auto r = server_->ServiceRequest("GET", std::string(kEvents) + "?typeCode=" + type_code);
    if (!r.ok() || r->status != 200) return {};
    Json body = ParseJson(r->body);
    std::vector<Json> out;
    for (const Json& e : body["items"]) out.push_back(e);
    return out;
  }
  Json WaitEvent(const std::string& type_code) {
    std::vector<Json> got;
    EXPECT_TRUE(WaitUntil([&] { return !(got = Events(type_code)).empty(); })) << type_code;
    return got.empty() ? Json() : got.front();
  }

  static std::vector<std::string> Refs(const Json& e) {
    std::vector<std::string> out;
    for (const Json& r : e["refs"])
      out.push_back(r["role"].get<std::string>() + "|" + r["id"].get<std::string>() + "|" + r["label"].get<std::string>());
    return out;
  }

  std::shared_ptr<mqtt::Client> publisher_;
};

TEST_F(JournalFeedsTest, FieldEventsReachTheJournalTheChainAndTheLiveStream) {
  // Start-up subscribed the five families, in order, for this controller.
  const std::string log = server_->ReadLog();
  const std::vector<std::string> filters = {
      "FEMO/access_events/" + serial_, "FEMO/event/" + serial_ + "/behavior/+", "FEMO/event/" + serial_ + "/osdp/+",
      "FEMO/event/" + serial_ + "/dev/+", "FEMO/event/" + serial_ + "/discover/+"};
  size_t at = 0;
  for (const std::string& f : filters) {
    size_t found = log.find("journalapi: mqtt ingest enabled filter=" + f + "\n", at);
    ASSERT_NE(found, std::string::npos) << f << "\n" << log;
    at = found;
  }

  // A device on line 2 bound to one door.
  auto hw = OpenConfigStore();
  ASSERT_TRUE(hw);
  ASSERT_TRUE(hw->Exec("INSERT INTO devices (device_id, controller_serial, line_no, osdp_addr) VALUES (70, ?, 2, 5);"
                       "INSERT INTO access_objects (access_object_id, controller_serial, type, name) "
                       "VALUES (500, ?, 'door', 'Проходная');"
                       "INSERT INTO component_bindings VALUES (70, 'reader', 1, 500, 1);",
                       {serial_, serial_})
                  .ok());
  hw->Close();

  StreamReader live(server_->port(), "/api/journal/api/v1/journal/stream/operational?includeLiveOnlyEquipment=1",
                    {"X-VLX-Service-Token: " + server_->token()});
  ASSERT_TRUE(live.connected());
  ASSERT_TRUE(live.WaitFor(": ok")) << live.received;

  Publish("FEMO/access_events/" + serial_,
          Envelope("svc_behavior", Json{{"accessObjectId", 500},
                                        {"result", "granted"},
                                        {"sessionId", "500-1"},
                                        {"details", {{"personId", 31}, {"personLabel", "Смирнова А."}}}}));
  Publish("FEMO/event/" + serial_ + "/behavior/1",
          Envelope("svc_behavior", Json{{"eventType", "service_started"}, {"data", {{"reason", "startup"}}}}));
  Publish("FEMO/event/" + serial_ + "/osdp/i-2",
          Envelope("svc_osdp", Json{{"eventType", "transport_status"},
                                    {"data", {{"status", "connected"}, {"target", "/dev/ttyS1"}, {"lineNo", 2}}}}));
  Publish("FEMO/event/" + serial_ + "/dev/70",
          Envelope("svc_osdp", Json{{"deviceId", 70}, {"lineNo", 2}, {"osdpAddr", 5}, {"componentType", "input"},
                                    {"componentDevNo", 1}, {"eventType", "io_change"},
                                    {"data", {{"value", true}, {"prev", false}}}}));
  Publish("FEMO/event/" + serial_ + "/dev/70",
          Envelope("svc_osdp", Json{{"deviceId", 70}, {"eventType", "comm_status"}, {"data", {{"comm", "offline"}}}}));
  PublishRaw("FEMO/access_events/" + serial_, R"({"schema":"v1","ts":"2026-12-15T10:00:00Z"})");

  Json granted = WaitEvent("access.granted");
  EXPECT_EQ(granted["result"], "granted");
  EXPECT_EQ(granted["summary"], "Доступ разрешён: Проходная / Смирнова А.");
  EXPECT_EQ(Refs(granted), (std::vector<std::string>{"access_object|500|Проходная", "person|31|Смирнова А."}));
  EXPECT_EQ(granted["sourceKind"], "mqtt");
  EXPECT_EQ(granted["sourceTopic"], "FEMO/access_events/" + serial_);
  EXPECT_EQ(granted["tsMs"], 1797328800500);

  Json started = WaitEvent("behavior.service_started");
  EXPECT_EQ(Refs(started), (std::vector<std::string>{"behavior_instance|1|1"}));
  EXPECT_EQ(started["actorId"], "svc_behavior");

  Json transport = WaitEvent("osdp.transport_status");
  EXPECT_EQ(transport["result"], "ok");
  EXPECT_EQ(Refs(transport), (std::vector<std::string>{"line|2|линия 2", "osdp_instance|i-2|i-2"}));

  Json comm = WaitEvent("device.comm_status");
  EXPECT_EQ(comm["result"], "failed");
  EXPECT_EQ(Refs(comm), (std::vector<std::string>{"device|70|устройство", "line|2|линия 2"}));
  Json lost = WaitEvent("access.comm_lost");
  EXPECT_EQ(Refs(lost), (std::vector<std::string>{"access_object|500|Проходная", "device|70|устройство"}));
  EXPECT_EQ(lost["context"]["componentCount"], 1);

  // The input change is never stored; the stream carries it and every stored event.
  EXPECT_TRUE(Events("device.io_change").empty());
  for (const char* type : {"access.granted", "behavior.service_started", "osdp.transport_status",
                           "device.comm_status", "access.comm_lost"})
    EXPECT_TRUE(live.WaitFor(std::string("\"typeCode\":\"") + type + "\"")) << type << "\n" << live.received;
  EXPECT_TRUE(live.WaitFor("\"typeCode\":\"device.io_change\"")) << live.received;
  EXPECT_NE(live.received.find("\"liveKey\":\"live:70:"), std::string::npos);

  EXPECT_TRUE(WaitUntil([&] {
    return server_->ReadLog().find("journalapi: mqtt ingest failed topic=FEMO/access_events/" + serial_ +
                                   " err=missing envelope payload") != std::string::npos;
  })) << server_->ReadLog();

  // Every row, the ingested ones among them, links to the one before.
  ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->ReadLog();
  auto rows = testing::VerifyJournalChain(server_->data_dir() + "/db/journals.sqlite");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_GE(*rows, 6u);
}

}  // namespace
}  // namespace acs
