// Device operations and the device command channel through the hardware API router: acceptance
// and reset of detected devices, the generic command, the address change with its command
// exchange (a responder in the publish hook answers as the field service would), and the
// channel's trace ids, validation and waiters.
#include <map>
#include <memory>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "common/http/request.h"
#include "common/json/json.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/sync/cancel.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/device_commands.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/hwapi/test_fixture.h"
#include "svc_back/internal/hwapi/test_writer.h"

namespace acs::hwapi {
namespace {

// Runs the hardware API router in process with its outward edges replaced: a publish hook records
// the messages and can answer commands, and the fixture's journal collects events. A test can thus
// compare the HTTP answer, the stored record, the messages and the journal after one request. When
// reply_ is set, the result arrives inside the publish call, before the request starts to wait;
// when it is empty, DoCancelled ends the wait instead. Messages and events pile up during a test,
// so Clear has to come before a step that counts them.
class DeviceOpsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The base SetUp may have stopped at a fatal assertion, and server_ must not be used then.
    if (HasFatalFailure()) return;
    StoreLines({2});
    // Every request gets the same actor, which lets the tests look for the operator among the
    // references of a journaled event.
    server_->SetAuditActorResolver([](const http::Request&) {
      return journalapi::Actor{"operator", "4", "admin"};
    });
    // Commands are answered as the field service answers them, before the request waits.
    server_->SetMQTTPublishFn([this](const std::string& topic, const std::string& payload, bool) {
      Json body = json::ParseFirst(payload).value();
      published_.push_back({topic, body});
      // Only command topics are answered; data-change messages are just recorded. The result is
      // matched to its request by trace id, so the id is copied from the command into the canned
      // reply.
      if (topic.starts_with("FEMO/cmd/") && reply_) {
        Json result = *reply_;
        result["traceId"] = body["traceId"];
        server_->ResolveCmdResult(body["traceId"].get<std::string>(), result);
      }
      // Returned after recording, so a publish that is set to fail still appears in published_.
      return publish_error_;
    });
    LineDTO l;
    l.controller_serial = "3905";
    l.line_no = 1;
    l.port = "/dev/ttyUSB0";
    l.line_type = "usb";
    l.baudrate = 9600;
    l.mode = "normal";
    l.enabled = true;
    ASSERT_TRUE(CreateLine(*db_, l).ok());
  }

  // Creates the device through the API, so creation may leave messages and events behind; tests
  // that count them call Clear afterwards. Empty state or props are left out of the body, so that
  // the server's own defaults apply. props is inserted as raw JSON.
  void AddDevice(int64_t id, int64_t line, int64_t addr, const std::string& state = "",
                 const std::string& props = "") {
    std::string body = R"({"deviceId":)" + std::to_string(id) + R"(,"lineNo":)" +
                       std::to_string(line) + R"(,"osdpAddr":)" + std::to_string(addr);
    if (!state.empty()) body += R"(,"state":")" + state + "\"";
    if (!props.empty()) body += R"(,"props":)" + props;
    body += "}";
    ASSERT_EQ(Do("POST", "/api/v1/devices", body).status(), 201) << body;
  }
  // A missing record gives a recorded failure and a default DTO, so the expectations that follow
  // still run.
  DeviceDTO Stored(int64_t id) {
    auto d = GetDevice(*db_, id);
    EXPECT_TRUE(d.ok() && *d) << id;
    return d.ok() && *d ? **d : DeviceDTO{};
  }
  // Filters by topic prefix, so the data changes that a successful operation also publishes do not
  // disturb the count or the order.
  std::vector<Published> CommandsSent() {
    std::vector<Published> out;
    for (const auto& p : published_)
      if (p.topic.starts_with("FEMO/cmd/")) out.push_back(p);
    return out;
  }
  // Matches the whole topic for controller 3905 and returns the payloads without their envelopes.
  std::vector<Json> DataChanges(const std::string& type) {
    std::vector<Json> out;
    for (const auto& p : published_)
      if (p.topic == "FEMO/data_change/3905/" + type) out.push_back(p.body["payload"]);
    return out;
  }
  // Leaves reply_ and publish_error_ as they are: a canned answer stays in force until a test
  // changes it.
  void Clear() {
    published_.clear();
    journal_.events.clear();
  }
  // The token is cancelled before the handler starts, so a handler that waits for a command result
  // gives up at once instead of running into its real timeout.
  RecordingWriter DoCancelled(const std::string& method, const std::string& target,
                              const std::string& body) {
    http::Request r = testing::NewRequest(method, target, body);
    CancelSource gone;
    gone.Cancel();
    r.cancel = gone.token();
    RecordingWriter w;
    handler_(w, r);
    return w;
  }

  // Empty means that no one answers a command.
  std::optional<Json> reply_;
  // Returned by every publish through the fixture's hook. Tests that never set it have their
  // publishes succeed.
  Status publish_error_;
};

TEST_F(DeviceOpsTest, AcceptAndResetOfDetectedDevices) {
  // Device 7 is accepted, device 9 is reset, and device 8 is past the "new" state, so both
  // operations must refuse it.
  AddDevice(7, 1, 3, "new", R"({"provisional":{"scanId":"a"},"secureChannel":{}})");
  AddDevice(8, 1, 4, "unknown");
  AddDevice(9, 1, 5, "new");
  Clear();
  // The path with a trailing slash reaches the same handler: "/8/reset/" is refused with the same
  // 409 as "/8/accept". Each operation has one method, POST for accept and DELETE for reset, and
  // the other's method gets 405.
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/v1/devices/8/accept", 409, "device is not provisional"},
      {"DELETE", "/api/v1/devices/8/reset/", 409, "device is not provisional"},
      {"GET", "/api/v1/devices/7/accept", 405, "method not allowed"},
      {"DELETE", "/api/v1/devices/7/accept", 405, "method not allowed"},
      {"POST", "/api/v1/devices/7/reset", 405, "method not allowed"},
      {"POST", "/api/v1/devices/77/accept", 404, "not found"},
      {"POST", "/api/v1/devices/x/accept", 400, "invalid deviceId"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.JSON()["error"], c.error) << c.method << " " << c.target;
  }
  // A refused request must neither announce nor journal anything.
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(journal_.events.empty());

  auto accepted = Do("POST", "/api/v1/devices/7/accept/");
  ASSERT_EQ(accepted.status(), 200) << accepted.body();
  EXPECT_EQ(accepted.body(), "{\"status\":\"ok\"}\n");
  DeviceDTO d = Stored(7);
  EXPECT_EQ(d.state, "unknown");
  EXPECT_TRUE(d.enabled);
  // Acceptance drops the scan's provisional data, and the secureChannel that was created empty now
  // has a mode.
  EXPECT_FALSE(d.props.contains("provisional"));
  EXPECT_EQ(d.props["secureChannel"]["mode"], "compatScbkd");
  ASSERT_EQ(journal_.events.size(), 1u);
  EXPECT_EQ(journal_.events[0].type_code, "device.accepted");
  EXPECT_EQ(journal_.events[0].summary, "Подтверждено устройство: устройство №7");
  // Accepting changes an item of the list but not its membership, so the item message is sent. The
  // reset below removes the device and is announced by dev_list_change with its id.
  ASSERT_EQ(DataChanges("dev_list_item_change").size(), 1u);
  EXPECT_EQ(DataChanges("dev_list_item_change")[0]["deviceId"], 7);

  Clear();
  ASSERT_EQ(Do("DELETE", "/api/v1/devices/9/reset").status(), 200);
  auto gone = GetDevice(*db_, 9);
  // The read succeeds and finds nothing, which tells a deleted record from a failed read.
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(gone->has_value());
  ASSERT_EQ(journal_.events.size(), 1u);
  EXPECT_EQ(journal_.events[0].type_code, "device.reset");
  EXPECT_EQ(journal_.events[0].summary, "Сброшено новое устройство: устройство №9");
  ASSERT_EQ(DataChanges("dev_list_change").size(), 1u);
  EXPECT_EQ(json::Write(DataChanges("dev_list_change")[0]),
            R"({"addedDeviceIds":[],"removedDeviceIds":[9]})");
}

TEST_F(DeviceOpsTest, GenericCommandIsLimitedJournaledAndNeedsMQTT) {
  AddDevice(5, 1, 2);
  Clear();
  // On a 400 row an empty error means that the text is not compared; the row with the unknown
  // member "extra" is such a case. The command types are matched with their case, so "Relay" is
  // refused, while surrounding blanks are trimmed.
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"componentType":"relay","componentDevNo":0,"cmdType":"set_output","params":{"value":1}})",
       200, ""},
      {R"({"componentType":" buzzer ","componentDevNo":1,"cmdType":"beep "})", 200, ""},
      {R"({"componentType":"led","componentDevNo":0,"cmdType":"blink","traceId":"ui.7_a-b"})", 200,
       ""},
      {R"({"componentType":"door","componentDevNo":0,"cmdType":"set_output"})", 400,
       "unsupported command door/set_output"},
      {R"({"componentType":"Relay","componentDevNo":0,"cmdType":"set_output"})", 400,
       "unsupported command Relay/set_output"},
      {R"({"componentType":"device","componentDevNo":0,"cmdType":"firmware_write"})", 400,
       "unsupported command device/firmware_write"},
      {R"({"componentType":"device","componentDevNo":0,"cmdType":"dalv_factory_reset"})", 400,
       "unsupported command device/dalv_factory_reset"},
      {R"({"componentType":"device","componentDevNo":0,"cmdType":"change_address","params":{"osdpAddr":9}})",
       400, "unsupported command device/change_address"},
      {R"({"componentType":"relay","componentDevNo":-1,"cmdType":"set_output"})", 400,
       "invalid componentDevNo=-1"},
      {R"({"componentType":"","componentDevNo":0,"cmdType":"set_output"})", 400,
       "missing componentType/cmdType"},
      {R"({"componentType":"relay","cmdType":"set_output","traceId":"a/b"})", 400,
       "invalid traceId"},
      {R"({"componentType":"relay","cmdType":"set_output","traceId":"#"})", 400, "invalid traceId"},
      {R"({"componentType":"relay","cmdType":"set_output","controllerSerial":"x/+"})", 400,
       "invalid controllerSerial"},
      {R"({"componentType":"relay","cmdType":"set_output","extra":1})", 400, ""},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the counts below belong to this command alone.
    Clear();
    auto w = Do("POST", "/api/v1/devices/5/cmd", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body << " " << w.body();
    if (c.status != 200) {
      if (!c.error.empty()) {
        EXPECT_EQ(w.JSON()["error"], c.error) << c.body;
      }
      // Validation comes before both side effects, so a refused command reaches neither the broker
      // nor the journal.
      EXPECT_TRUE(published_.empty()) << c.body;
      EXPECT_TRUE(journal_.events.empty()) << c.body;
      continue;
    }
    ASSERT_EQ(published_.size(), 1u) << c.body;
    // The topic carries the controller's serial and the device id, which is why a serial holding a
    // topic separator or wildcard is refused above.
    EXPECT_EQ(published_[0].topic, "FEMO/cmd/3905/dev/5");
    ASSERT_EQ(journal_.events.size(), 1u) << c.body;
    EXPECT_EQ(journal_.events[0].type_code, "device.command.sent");
    ASSERT_FALSE(journal_.events[0].refs.empty());
    EXPECT_EQ(journal_.events[0].refs.back().role, "operator");
  }
  // The message as the field service reads it: trimmed texts, sorted members, an empty params
  // object and an empty trace id when none was given.
  Clear();
  ASSERT_EQ(
      Do("POST", "/api/v1/devices/5/cmd", R"({"componentType":" relay","cmdType":"set_output "})")
          .status(),
      200);
  ASSERT_EQ(published_.size(), 1u);
  Json body = published_[0].body;
  std::string text = json::Write(body);
  // regex_match has to cover the whole text, so an extra or missing member fails the test. The
  // timestamp is the one part that may vary.
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(
          R"re(\{"controllerSerial":"3905","payload":\{"cmdType":"set_output","componentDevNo":0,"componentType":"relay","params":\{\}\},"schema":"v1","source":"svc_back","traceId":"","ts":"[0-9T:.-]+Z"\})re")))
      << text;

  // A device that the store does not hold is still commanded; without MQTT nothing is sent and the
  // caller hears so; a failed publish is the caller's 400.
  Clear();
  // Device 55 was never added, and the command still goes out.
  EXPECT_EQ(
      Do("POST", "/api/v1/devices/55/cmd", R"({"componentType":"relay","cmdType":"set_output"})")
          .status(),
      200);
  publish_error_ = UnavailableError("mqtt: not connected");
  auto failed =
      Do("POST", "/api/v1/devices/5/cmd", R"({"componentType":"relay","cmdType":"set_output"})");
  EXPECT_EQ(failed.status(), 400);
  EXPECT_EQ(failed.JSON()["error"], "mqtt: not connected");
  // A second server on the same store, with no publish function set. Device 5 exists and the body
  // is valid, so the 503 can come from the missing MQTT alone.
  auto bare = std::make_unique<Server>(db_, stores_.Path("config"),
                                       db::testing::MigrationsDir("config"), "3905", nullptr);
  auto h = bare->Handler();
  http::Request r = testing::NewRequest("POST", "/api/v1/devices/5/cmd",
                                        R"({"componentType":"relay","cmdType":"set_output"})");
  RecordingWriter w;
  h(w, r);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.JSON()["error"], "mqtt is not configured");
}

TEST_F(DeviceOpsTest, AddressChangeChecksAndOutcomes) {
  // Device 5 is the one to be moved from address 2. Device 6 holds address 9, which makes that
  // address taken.
  AddDevice(5, 1, 2);
  AddDevice(6, 1, 9);
  Clear();
  struct Check {
    std::string target, body;
    int status;
    std::string error;
  } checks[] = {
      {"/api/v1/devices/5/change-address", R"({"lineNo":0,"osdpAddr":64})", 400,
       "lineNo must be > 0"},
      // An address change takes 0..63 only; a record takes 0..126, never the broadcast address.
      {"/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":127})", 400,
       "osdpAddr must be between 0 and 63"},
      {"/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":64})", 400,
       "osdpAddr must be between 0 and 63"},
      {"/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":126})", 400,
       "osdpAddr must be between 0 and 63"},
      {"/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":-1})", 400,
       "osdpAddr must be between 0 and 63"},
      {"/api/v1/devices", R"({"deviceId":60,"lineNo":1,"osdpAddr":127})", 400,
       "osdpAddr must be between 0 and 126"},
      {"/api/v1/devices", R"({"deviceId":60,"lineNo":1,"osdpAddr":-1})", 400,
       "osdpAddr must be between 0 and 126"},
      {"/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":3,"x":1})", 400, ""},
      {"/api/v1/devices/50/change-address", R"({"lineNo":1,"osdpAddr":3})", 404, "not found"},
      {"/api/v1/devices/5/change-address", R"({"lineNo":2,"osdpAddr":3})", 409,
       "physical address change is only supported on the current line"},
      {"/api/v1/devices/5/change-address/", R"({"lineNo":1,"osdpAddr":2})", 409,
       "new address matches current address"},
      {"/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":9})", 409,
       "requested address is already used on this line"},
  };
  for (const auto& c : checks) {
    auto w = Do("POST", c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body << " " << w.body();
    if (!c.error.empty()) {
      EXPECT_EQ(w.JSON()["error"], c.error) << c.body;
    }
  }
  EXPECT_EQ(Do("GET", "/api/v1/devices/5/change-address").status(), 405);
  // None of the checks got as far as sending a command.
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(journal_.events.empty());

  // Refusals by the device leave the record as it was.
  struct Outcome {
    // "OK" counts as a refusal because the status is compared with its case; blanks around it are
    // trimmed, as the " ok " further down shows. The device's own error text is trimmed and passed
    // on, and without one a general text is used.
    std::string result;
    std::string error;
  } refusals[] = {
      {R"({"status":"OK"})", "address change failed"},
      {R"({"status":"error"})", "address change failed"},
      {R"({"status":"error","error":"  nak 3 "})", "nak 3"},
  };
  for (const auto& o : refusals) {
    reply_ = json::ParseFirst(o.result).value();
    auto w = Do("POST", "/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":3})");
    EXPECT_EQ(w.status(), 409) << o.result;
    EXPECT_EQ(w.JSON()["error"], o.error) << o.result;
    // The address has to stay 2 for the loop as well: had it moved to 3, the next round would be
    // refused as matching the current address before a command was sent.
    EXPECT_EQ(Stored(5).osdp_addr, 2);
  }
  EXPECT_TRUE(journal_.events.empty());
  // The command as sent: the device's serial, its params and a "change-addr" trace id.
  auto sent = CommandsSent();
  // One command per refusal. The earlier checks sent none.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].topic, "FEMO/cmd/3905/dev/5");
  EXPECT_EQ(
      json::Write(sent[0].body["payload"]),
      R"({"cmdType":"change_address","componentDevNo":0,"componentType":"device","params":{"lineNo":1,"osdpAddr":3}})");
  EXPECT_TRUE(std::regex_match(sent[0].body["traceId"].get<std::string>(),
                               std::regex("change-addr-[0-9a-f]{16}")));
  // Each command gets a fresh id, so a late result of the first attempt cannot be taken for the
  // answer to the second.
  EXPECT_NE(sent[0].body["traceId"], sent[1].body["traceId"]);

  Clear();
  // Blanks around the status are accepted. The addresses in this result agree with the request, 2
  // to 3.
  reply_ =
      json::ParseFirst(R"({"status":" ok ","lineNo":1,"oldAddress":2,"newAddress":3})").value();
  auto ok = Do("POST", "/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":3})");
  ASSERT_EQ(ok.status(), 200) << ok.body();
  Json answer = ok.JSON();
  EXPECT_EQ(answer["status"], "ok");
  EXPECT_EQ(answer["deviceId"], 5);
  EXPECT_EQ(answer["lineNo"], 1);
  EXPECT_EQ(answer["oldAddress"], 2);
  EXPECT_EQ(answer["newAddress"], 3);
  EXPECT_EQ(answer["device"]["osdpAddr"], 3);
  EXPECT_EQ(Stored(5).osdp_addr, 3);
  ASSERT_EQ(journal_.events.size(), 1u);
  EXPECT_EQ(journal_.events[0].type_code, "device.address.changed");
  EXPECT_EQ(journal_.events[0].summary, "Изменён адрес устройства: устройство №5");
  // value_or turns a missing context into a JSON null, so the comparison fails cleanly instead of
  // reading an empty optional.
  EXPECT_EQ(json::Write(journal_.events[0].context.value_or(Json())),
            R"({"controllerSerial":"3905","newOsdpAddr":3,"oldOsdpAddr":2})");
  // The patch names both addresses, because the device record inside it already shows the new one.
  auto patch = DataChanges("dev_runtime_patch");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0]["oldOsdpAddr"], 2);
  EXPECT_EQ(patch[0]["newOsdpAddr"], 3);
  EXPECT_EQ(patch[0]["lineNo"], 1);
  EXPECT_EQ(patch[0]["controllerSerial"], "3905");
  EXPECT_EQ(patch[0]["device"]["osdpAddr"], 3);
  // The top of the address change's range is an address like any other.
  reply_ = json::ParseFirst(R"({"status":"ok","lineNo":1,"oldAddress":3,"newAddress":63})").value();
  auto top = Do("POST", "/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":63})");
  EXPECT_EQ(top.status(), 200) << top.body();
  EXPECT_EQ(Stored(5).osdp_addr, 63);

  // Without MQTT the change is refused before anything is read or sent.
  auto bare = std::make_unique<Server>(db_, stores_.Path("config"),
                                       db::testing::MigrationsDir("config"), "3905", nullptr);
  auto h = bare->Handler();
  http::Request r = testing::NewRequest("POST", "/api/v1/devices/5/change-address",
                                        R"({"lineNo":1,"osdpAddr":4})");
  RecordingWriter w;
  h(w, r);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.JSON()["error"], "mqtt is not configured");
}

TEST_F(DeviceOpsTest, AddressChangeWithoutResultMarksTheDeviceForARead) {
  AddDevice(5, 1, 2);
  Clear();
  reply_.reset();  // nobody answers; the client leaves
  auto w = DoCancelled("POST", "/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":3})");
  EXPECT_EQ(w.status(), 504);
  EXPECT_EQ(w.JSON()["error"], "timeout waiting for address change result");
  DeviceDTO d = Stored(5);
  // Without a result it is unknown whether the reader moved. The record therefore keeps address 2,
  // and the mark holds both places where the reader may be.
  EXPECT_EQ(d.osdp_addr, 2);
  ASSERT_TRUE(d.props.contains("addressCheck")) << json::Write(d.props);
  EXPECT_EQ(d.props["addressCheck"]["oldOsdpAddr"], 2);
  EXPECT_EQ(d.props["addressCheck"]["newOsdpAddr"], 3);
  ASSERT_EQ(journal_.events.size(), 1u);
  // The record was touched but its address was not, so the event is a plain update and not an
  // address change.
  EXPECT_EQ(journal_.events[0].type_code, "device.updated");
  auto item = DataChanges("dev_list_item_change");
  ASSERT_EQ(item.size(), 1u);
  EXPECT_TRUE(item[0]["device"]["props"].contains("addressCheck"));
  // A later confirmed change clears the mark.
  Clear();
  // A bare "ok" is enough; the result need not repeat the line or the addresses.
  reply_ = json::ParseFirst(R"({"status":"ok"})").value();
  ASSERT_EQ(Do("POST", "/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":3})").status(),
            200);
  EXPECT_FALSE(Stored(5).props.contains("addressCheck"));
}

// The follow-up of an address change that got no result: the field service reads the device at
// both addresses and answers the change late, with "addressCheck". The record follows the reader
// (journaled, announced), loses its mark when the reader stayed, and keeps its address with the
// mark naming where the reader is when another record took that address; a late answer for a
// mark no longer in force changes nothing. A reader that confirms its move while another record
// takes the address is reported as moved, and its record is marked.
TEST_F(DeviceOpsTest, AddressCheckResultsMoveTheRecordOrClearItsMark) {
  // Keeps the handlers by topic filter, so the test can hand a message to the server as the broker
  // would. The subscribe function must be set before StartMQTT.
  std::map<std::string, mqtt::MessageHandler> subs;
  server_->SetMQTTSubscribeFn([&](const std::string& filter, mqtt::MessageHandler h) {
    subs[filter] = std::move(h);
    return Status::Ok();
  });
  server_->StartMQTT();
  // The map yields an empty handler if the server never subscribed to this filter, and the
  // assertion below catches that.
  const mqtt::MessageHandler results = subs[mqtt::topics::CommandResultFilter("3905", "dev")];
  ASSERT_TRUE(results);
  AddDevice(5, 1, 2);
  AddDevice(7, 1, 4);
  AddDevice(8, 1, 10);
  // Marks the device whose change to `to` gets no result; answers the mark's trace id.
  auto mark = [&](int64_t id, int64_t to) {
    reply_.reset();
    auto w = DoCancelled("POST", "/api/v1/devices/" + std::to_string(id) + "/change-address",
                         R"({"lineNo":1,"osdpAddr":)" + std::to_string(to) + "}");
    EXPECT_EQ(w.status(), 504) << w.body();
    // This trace id is what a late answer has to quote to be accepted for the mark.
    return Stored(id).props["addressCheck"].value("traceId", std::string());
  };
  // Builds the late answer: "ok" when the reader moved, "error" when it stayed, and in both cases
  // the address where it was found.
  auto late = [&](int64_t id, const std::string& trace, bool moved, int64_t found_at) {
    mqtt::EnvelopeFields f;
    f.controller_serial = "3905";
    f.source = "svc_osdp";
    f.trace_id = trace;
    f.payload = Json{{"deviceId", id},
                     {"componentType", "device"},
                     {"cmdType", "change_address"},
                     {"status", moved ? "ok" : "error"},
                     {"addressCheck", {{"foundAt", found_at}}}};
    results("FEMO/cmd_result/3905/dev/" + std::to_string(id), mqtt::BuildEnvelope(f));
  };
  // Three changes are left open side by side, each with its own trace id. All of them must be made
  // before device 9 exists, because a change to its address 11 would be refused as taken without
  // sending a command.
  const std::string t5 = mark(5, 3), t7 = mark(7, 6), t8 = mark(8, 11);
  ASSERT_FALSE(t5.empty() || t7.empty() || t8.empty());
  AddDevice(9, 1, 11);  // takes device 8's new address meanwhile

  // addr is the address the record must end with, marked tells whether the mark must still be
  // there, and reader_at is compared only where a row gives it.
  struct Case {
    const char* name;
    int64_t id;
    std::string trace;
    bool moved;
    int64_t found_at, addr;
    std::string journaled;  // "" : nothing
    bool marked;
    std::optional<int64_t> reader_at;
  };
  // The order matters for device 5: the first row quotes a foreign trace id and must leave the
  // mark in force, so the second row can still use it. In the last row the reader is found at 11,
  // which device 9 holds, so record 8 stays at 10 and its mark names 11.
  const Case cases[] = {
      {"a mark no longer in force", 5, "change-addr-0000000000000000", true, 3, 2, "", true, {}},
      {"the reader moved", 5, t5, true, 3, 3, "device.address.changed", false, {}},
      {"the reader stayed", 7, t7, false, 4, 4, "device.updated", false, {}},
      {"the reader moved to a taken address", 8, t8, true, 11, 10, "device.updated", true, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    late(c.id, c.trace, c.moved, c.found_at);
    DeviceDTO d = Stored(c.id);
    EXPECT_EQ(d.osdp_addr, c.addr);
    EXPECT_EQ(d.props.contains("addressCheck"), c.marked) << json::Write(d.props);
    if (c.reader_at) {
      EXPECT_EQ(d.props["addressCheck"]["readerAt"], *c.reader_at);
    }
    if (c.journaled.empty()) {
      // A stale answer leaves no event behind, and the checks above have shown the record
      // unchanged.
      EXPECT_TRUE(journal_.events.empty());
      continue;
    }
    ASSERT_EQ(journal_.events.size(), 1u);
    EXPECT_EQ(journal_.events[0].type_code, c.journaled);
    // Every answer that took effect is announced once as an item change, whether it moved the
    // record, cleared the mark or extended it.
    EXPECT_EQ(DataChanges("dev_list_item_change").size(), 1u);
  }
  EXPECT_EQ(DataChanges("dev_runtime_patch").size(), 0u);  // of the last case only

  // The reader confirms its move, but another record takes the address before the record moves.
  AddDevice(10, 1, 20);
  Clear();
  // This hook replaces the fixture's and ignores reply_. It creates the rival record during the
  // publish, after the handler found address 21 free and before it moves the record, so the race
  // happens the same way on each run.
  server_->SetMQTTPublishFn([&](const std::string& topic, const std::string& payload, bool) {
    Json body = json::ParseFirst(payload).value();
    published_.push_back({topic, body});
    if (topic.starts_with("FEMO/cmd/")) {
      DeviceDTO other;
      other.device_id = 11;
      other.controller_serial = "3905";
      other.line_no = 1;
      other.osdp_addr = 21;
      EXPECT_TRUE(CreateDevice(*db_, other).ok());
      // The reader's confirmation comes after the rival is stored, so moving the record must fail
      // although the command succeeded.
      server_->ResolveCmdResult(body["traceId"].get<std::string>(), Json{{"status", "ok"}});
    }
    return Status::Ok();
  });
  auto raced = Do("POST", "/api/v1/devices/10/change-address", R"({"lineNo":1,"osdpAddr":21})");
  EXPECT_EQ(raced.status(), 409) << raced.body();
  // The 409 alone would read as if nothing had happened; readerMoved and the two addresses tell
  // the caller that the reader itself is now at 21.
  EXPECT_EQ(raced.JSON()["readerMoved"], true);
  EXPECT_EQ(raced.JSON()["newAddress"], 21);
  EXPECT_EQ(raced.JSON()["oldAddress"], 20);
  EXPECT_EQ(Stored(10).osdp_addr, 20);
  // The record stays at 20, its old address, and the mark keeps where the reader really is.
  EXPECT_EQ(Stored(10).props["addressCheck"]["readerAt"], 21);
}

TEST_F(DeviceOpsTest, DalvOperations) {
  // The version is packed as major, minor and patch in one byte each: 1.2.3 gives 65536 + 512 + 3
  // = 66051, and 0.9.5 gives 2304 + 5 = 2309.
  const int64_t fw123 = 1 << 16 | 2 << 8 | 3, fw095 = 0 << 16 | 9 << 8 | 5;
  // The four devices differ in what the checks look at: 7 has current firmware and known point
  // counts, 3 has firmware below 1.x, 4 has another vendor code, and 5 has no known firmware
  // version.
  ASSERT_EQ(
      Do("POST", "/api/v1/devices",
         R"({"deviceId":7,"lineNo":1,"osdpAddr":7,"pidVendorCode":10570765,"pidModel":7,"fwVersion":)" +
             std::to_string(fw123) + R"(,"capabilities":{"contactsCount":4,"relays":2}})")
          .status(),
      201);
  ASSERT_EQ(
      Do("POST", "/api/v1/devices",
         R"({"deviceId":3,"lineNo":1,"osdpAddr":3,"pidVendorCode":10570765,"pidModel":3,"fwVersion":)" +
             std::to_string(fw095) + "}")
          .status(),
      201);
  ASSERT_EQ(
      Do("POST", "/api/v1/devices", R"({"deviceId":4,"lineNo":1,"osdpAddr":4,"pidVendorCode":1})")
          .status(),
      201);
  ASSERT_EQ(Do("POST", "/api/v1/devices",
               R"({"deviceId":5,"lineNo":1,"osdpAddr":5,"pidVendorCode":10570765})")
                .status(),
            201);
  Clear();
  // Device 4 gets 409 even for a body that is not JSON, so the vendor is checked before the body
  // is read. 65536 is the first value above a 16-bit mask. Missing flags are listed together in
  // one error, and an unknown nested member is named by its path.
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  } refused[] = {
      {"4/dalv-juv/apply-settings", "not json", 409, "device is not DALV"},
      // Settings that would be written as all off are never sent.
      {"7/dalv-juv/apply-settings", "{}", 400, "settings must be a JSON object"},
      {"7/dalv-juv/apply-settings", R"({"settings":null})", 400, "settings must be a JSON object"},
      {"7/dalv-juv/apply-settings", R"({"settings":[]})", 400, "settings must be a JSON object"},
      {"7/dalv-juv/apply-settings", R"({"settings":{}})", 400,
       "settings name nothing to apply (deviceSettings or, on the Juv reader, readerProfile)"},
      {"3/dalv-juv/apply-settings", R"({"settings":{"readerProfile":{"rules":[]}}})", 400,
       "settings name nothing to apply (deviceSettings or, on the Juv reader, readerProfile)"},
      // The reader writes its device-wide flags whole: every flag is named, none is made up.
      {"7/dalv-juv/apply-settings", R"({"settings":{"deviceSettings":{}}})", 400,
       "deviceSettings must name every flag it writes; missing: secureChannelOnly, "
       "seriesContacts, inputMapping.offIsInactive, inputMapping.offIsActive"},
      {"3/dalv-juv/apply-settings",
       R"({"settings":{"deviceSettings":{"secureChannelOnly":true,"inputMapping":{"offIsActive":true}}}})",
       400,
       "deviceSettings must name every flag it writes; missing: seriesContacts, "
       "inputMapping.offIsInactive"},
      {"3/dalv-juv/apply-settings",
       R"({"settings":{"deviceSettings":{"secureChannelOnly":true,"seriesContacts":false,"inputMapping":{"offIsInactive":false,"offIsActive":false},"beeper":true}}})",
       400, "unknown deviceSettings member \"beeper\""},
      {"3/dalv-juv/apply-settings",
       R"({"settings":{"deviceSettings":{"secureChannelOnly":true,"seriesContacts":false,"inputMapping":{"offIsInactive":false,"offIsActive":false,"x":1}}}})",
       400, "unknown deviceSettings member \"inputMapping.x\""},
      {"3/dalv-juv/apply-settings", R"({"settings":{"ioMap":{}}})", 400,
       "unknown settings member \"ioMap\""},
      // A card key never rides in a command on the broker: only its secret reference does.
      {"7/dalv-juv/apply-settings",
       R"({"settings":{"readerProfile":{"rules":[{"cardType":"desfire","storage":{"keyHex":"00112233445566778899AABBCCDDEEFF"}}]}}})",
       400,
       "params.settings.readerProfile.rules[0].storage.keyHex: keys are not sent in device "
       "commands; store the key in the secret store and name it by secretRef"},
      {"4/dalv-clear-key", "", 409, "device is not DALV"},
      {"7/dalv-io-map/write", R"({"inputsMask":1})", 400,
       "inputsMask and outputsMask are required"},
      {"7/dalv-io-map/write", R"({"inputsMask":65536,"outputsMask":0})", 400,
       "masks must be in range 0..65535"},
      {"7/dalv-io-map/write", R"({"inputsMask":-1,"outputsMask":0})", 400,
       "masks must be in range 0..65535"},
      {"3/dalv-factory-reset", "", 409,
       "сброс к заводским настройкам требует прошивку 1.x (текущая 0.9.5)"},
      {"5/dalv-factory-reset/", "", 409,
       "сброс к заводским настройкам требует прошивку 1.x (версия прошивки устройства пока "
       "неизвестна)"},
      {"77/dalv-clear-key", "", 404, "not found"},
  };
  for (const auto& c : refused) {
    auto w = Do("POST", "/api/v1/devices/" + c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << c.target << " " << w.body();
    EXPECT_EQ(w.JSON()["error"], c.error) << c.target;
  }
  EXPECT_EQ(Do("GET", "/api/v1/devices/7/dalv-io-map/read").status(), 405);
  // Every refusal above happened before a command was published.
  EXPECT_TRUE(published_.empty());

  // The masks are limited to the device's points; the result's data comes back as it came.
  reply_ = json::ParseFirst(R"({"status":" ok ","data":{"inputsMask":15}})").value();
  // The masks are cut to the device's points. With 4 contacts, 255 becomes 15 (binary 1111); with
  // 2 relays, 7 becomes 3 (binary 11).
  auto io =
      Do("POST", "/api/v1/devices/7/dalv-io-map/write", R"({"inputsMask":255,"outputsMask":7})");
  ASSERT_EQ(io.status(), 200) << io.body();
  // The answer's data is the reader's reply of inputsMask 15 alone, not the masks that were sent.
  EXPECT_EQ(io.body(),
            "{\"cmdType\":\"dalv_io_map_write\",\"data\":{\"inputsMask\":15},\"deviceId\":7,"
            "\"status\":\"ok\"}\n");
  EXPECT_EQ(json::Write(CommandsSent().back().body["payload"]["params"]),
            R"({"inputsMask":15,"outputsMask":3})");
  EXPECT_TRUE(std::regex_match(CommandsSent().back().body["traceId"].get<std::string>(),
                               std::regex("dalv-io-map-[0-9a-f]{16}")));
  reply_ = json::ParseFirst(R"({"status":"ok"})").value();
  // An apply sends only what the operator gave: the reader profile alone leaves the device-wide
  // flags as the reader holds them; flags given are sent whole, without a profile on a reader that
  // has none.
  struct Apply {
    std::string target, body, sent;
  } applies[] = {
      {"7", R"({"settings":{"readerProfile":{"rules":[]}}})",
       R"({"settings":{"readerProfile":{"rules":[]}}})"},
      {"3",
       R"({"settings":{"deviceSettings":{"secureChannelOnly":true,"seriesContacts":false,"inputMapping":{"offIsInactive":true,"offIsActive":false}},"readerProfile":{"rules":[]}}})",
       R"({"settings":{"deviceSettings":{"secureChannelOnly":true,"seriesContacts":false,"inputMapping":{"offIsInactive":true,"offIsActive":false}}}})"},
  };
  // For device 3 the readerProfile is dropped from the command and the flags still go out, since
  // the settings name something it can apply.
  for (const auto& a : applies) {
    auto w = Do("POST", "/api/v1/devices/" + a.target + "/dalv-juv/apply-settings", a.body);
    ASSERT_EQ(w.status(), 200) << a.body << " " << w.body();
    EXPECT_EQ(json::Write(CommandsSent().back().body["payload"]["params"]), a.sent);
  }
  auto read = Do("POST", "/api/v1/devices/7/dalv-juv/read-settings");
  ASSERT_EQ(read.status(), 200);
  EXPECT_TRUE(read.JSON()["data"].is_null());
  // Device 7 has firmware 1.2.3 and passes the version check, so the 409 now comes from the
  // reader. Its text is trimmed; a result without a text gets the operation's own message, as the
  // next step shows.
  reply_ = json::ParseFirst(R"({"status":"error","error":" nak "})").value();
  auto failed = Do("POST", "/api/v1/devices/7/dalv-factory-reset");
  EXPECT_EQ(failed.status(), 409);
  EXPECT_EQ(failed.JSON()["error"], "nak");
  reply_ = json::ParseFirst(R"({"status":"error"})").value();
  EXPECT_EQ(Do("POST", "/api/v1/devices/7/dalv-factory-reset").JSON()["error"],
            "DALV factory reset failed");
  // Still empty after the mask write, the applied settings, the read and the two failed resets.
  // The first event is that of the reset that succeeds.
  EXPECT_TRUE(journal_.events.empty());
  reply_ = json::ParseFirst(R"({"status":"ok"})").value();
  ASSERT_EQ(Do("POST", "/api/v1/devices/7/dalv-factory-reset").status(), 200);
  ASSERT_EQ(journal_.events.size(), 1u);
  EXPECT_EQ(journal_.events[0].type_code, "device.factory_reset");

  // Key clear: the keys go, the secret reference stays, and the props are those of after the
  // result.
  const std::string key = "00112233445566778899AABBCCDDEEFF";
  // The key is stored in two places, at the top of the props and inside secureChannel, because the
  // clear has to remove both.
  ASSERT_EQ(Do("PUT", "/api/v1/devices/7",
               R"({"props":{"encryptionKey":")" + key +
                   R"(","secureChannel":{"mode":"enforcedScbk","confirmedScbk":")" + key +
                   R"(","secretRef":"dev-7"}}})")
                .status(),
            200);
  // The update above may have left its own event and messages, which must not count towards those
  // of the clear.
  journal_.events.clear();
  published_.clear();
  auto cleared = Do("POST", "/api/v1/devices/7/dalv-clear-key");
  ASSERT_EQ(cleared.status(), 200) << cleared.body();
  // Read from the store after the answer, so these are the props as saved. The mode has gone from
  // enforcedScbk to compatScbkd, which fits a device whose key is gone.
  Json sc = Stored(7).props["secureChannel"];
  EXPECT_EQ(sc["mode"], "compatScbkd");
  EXPECT_EQ(sc["lastKeysetStatus"], "idle");
  EXPECT_EQ(sc["secretRef"], "dev-7");
  EXPECT_FALSE(sc.contains("confirmedScbk"));
  EXPECT_FALSE(Stored(7).props.contains("encryptionKey"));
  ASSERT_EQ(journal_.events.size(), 1u);
  EXPECT_EQ(journal_.events[0].type_code, "device.secure_key.cleared");
  EXPECT_EQ(DataChanges("dev_list_item_change").size(), 1u);
}

TEST_F(DeviceOpsTest, AddressMoveIsRefusedWhenTakenMeanwhile) {
  AddDevice(5, 1, 2);
  AddDevice(6, 1, 9);
  // Calls the store function directly, without the router's earlier check for a taken address. A
  // taken address is not an error: the call succeeds and answers false, which keeps it apart from
  // a store failure.
  auto moved = MoveDeviceAddress(*db_, 5, "3905", 1, 9, "addressCheck");
  ASSERT_TRUE(moved.ok());
  EXPECT_FALSE(*moved);
  EXPECT_EQ(Stored(5).osdp_addr, 2);
  // Address 10 is free, so the same call now answers true and the record follows.
  moved = MoveDeviceAddress(*db_, 5, "3905", 1, 10, "addressCheck");
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(*moved);
  EXPECT_EQ(Stored(5).osdp_addr, 10);
}

TEST_F(DeviceOpsTest, CommandChannelValidatesAndTracesCommands) {
  // The first row also has a bad component number, which shows that the device id is checked
  // first. The last row passes firmware_write, which the generic command endpoint refuses: the
  // channel itself accepts more than that endpoint offers.
  struct Case {
    int64_t device_id;
    DeviceCmd cmd;
    std::string error;  // empty: published
  } cases[] = {
      {0, {"relay", -1, "set_output"}, "invalid deviceId=0"},
      {5, {"", 0, "set_output"}, "missing componentType/cmdType"},
      {5, {"relay", 0, "  "}, "missing componentType/cmdType"},
      {5, {"door", 0, "set_output"}, "unsupported command door/set_output"},
      {5, {"relay", -1, "set_output"}, "invalid componentDevNo=-1"},
      {5, {" relay ", 2, " set_output "}, ""},
      {5,
       {"device", 0, "firmware_write", json::ParseFirst(R"({"fileName":"a"})").value(), "",
        "fw-write-1"},
       ""},
  };
  for (auto& c : cases) {
    // Other rows must not count here, since a successful command is recognized by exactly one
    // message.
    published_.clear();
    Status st = server_->PublishDeviceCmd(c.device_id, c.cmd);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(published_.size(), 1u);
    } else {
      EXPECT_EQ(st.message(), c.error);
      EXPECT_TRUE(published_.empty());
    }
  }
  Server no_serial(db_, stores_.Path("config"), db::testing::MigrationsDir("config"), "", nullptr);
  // With a publish function in place, the error below can only concern the serial and not a
  // missing MQTT connection.
  no_serial.SetMQTTPublishFn(
      [](const std::string&, const std::string&, bool) { return Status::Ok(); });
  EXPECT_EQ(
      no_serial.PublishDeviceCmd(5, {"relay", 0, "set_output", Json(nullptr), "  "}).message(),
      "missing controllerSerial");

  // Trace ids and caller-chosen ids.
  auto id = NewTraceID("change-addr");
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(std::regex_match(*id, std::regex("change-addr-[0-9a-f]{16}"))) << *id;
  // Without a prefix the id is the 16 hex digits alone, with no leading dash.
  auto bare = NewTraceID("");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(std::regex_match(*bare, std::regex("[0-9a-f]{16}"))) << *bare;
  // Letters, digits, dot, underscore and dash are accepted. The long good id and the long bad one
  // differ by a single character, which places the length limit between them. The refused "/", "+"
  // and "#" have a meaning of their own in MQTT topics.
  for (const char* good :
       {"a", "A.b_c-9", "0123456789012345678901234567890123456789012345678901234567890123"})
    EXPECT_TRUE(ValidCallerID(good)) << good;
  for (const char* bad : {"", "a/b", "a+b", "#", "a b", "é",
                          "01234567890123456789012345678901234567890123456789012345678901234"})
    EXPECT_FALSE(ValidCallerID(bad)) << bad;
}

TEST_F(DeviceOpsTest, WaitersKeepTheFirstResultAndLeaveOthersAlone) {
  // A result deposited before the wait is kept; a second one for the same id is dropped.
  auto w = server_->RegisterCmdResultWaiter("t-1");
  server_->ResolveCmdResult("t-1", json::ParseFirst(R"({"status":"ok","n":1})").value());
  server_->ResolveCmdResult("t-1", json::ParseFirst(R"({"status":"ok","n":2})").value());
  // The result is already there, so the wait returns at once and the five seconds are just an
  // upper bound.
  auto got = Server::WaitResult(*w, CancelToken(), std::chrono::seconds(5));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["n"], 1);
  // A blank id gives a waiter that nothing fills.
  auto blank = server_->RegisterCmdResultWaiter("  ");
  server_->ResolveCmdResult("  ", json::ParseFirst(R"({"status":"ok"})").value());
  // A token cancelled in advance ends the waits that are expected to stay empty; without it each
  // would last the full five seconds.
  CancelSource gone;
  gone.Cancel();
  EXPECT_FALSE(Server::WaitResult(*blank, gone.token(), std::chrono::seconds(5)).has_value());
  // Two requests under one id: the first leaving does not remove the second's waiter.
  auto first = server_->RegisterCmdResultWaiter("dup");
  auto second = server_->RegisterCmdResultWaiter("dup");
  // The waiter is passed along with the id, so an entry is removed only if it still belongs to the
  // caller. Here "dup" belongs to the second waiter by now, and the result that follows must reach
  // it.
  server_->UnregisterCmdResultWaiter("dup", first);
  server_->ResolveCmdResult("dup", json::ParseFirst(R"({"status":"ok"})").value());
  EXPECT_TRUE(Server::WaitResult(*second, CancelToken(), std::chrono::seconds(5)).has_value());
  server_->UnregisterCmdResultWaiter("dup", second);
  auto late = server_->RegisterCmdResultWaiter("t-9");
  // Once unregistered, the waiter is no longer found under its id, so a result that comes
  // afterwards is dropped.
  server_->UnregisterCmdResultWaiter("t-9", late);
  server_->ResolveCmdResult("t-9", json::ParseFirst(R"({"status":"ok"})").value());
  EXPECT_FALSE(Server::WaitResult(*late, gone.token(), std::chrono::seconds(5)).has_value());
}

}  // namespace
}  // namespace acs::hwapi
