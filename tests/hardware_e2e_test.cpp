// End-to-end checks of the hardware configuration API of tolm-server with a real broker: lines and
// devices over HTTP with their data changes (device keys masked), the configuration slices,
// runtime identity and inventory as the field programs read them with the service token, service
// commands, and the inventory's spec hash against configuration edits.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/mqtt_inbox.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/backend_test.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::MosquittoBroker;
using testing::ServerProcess;
using testing::ServerProcessOptions;

constexpr const char* kKeyHex = "00112233445566778899aabbccddeeff";

Json Body(const Result<testing::HttpReply>& r) {
  if (!r.ok()) return Json();
  auto j = json::ParseFirst(r->body);
  return j.ok() ? *j : Json();
}

class HardwareE2ETest : public testing::BackendTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartBackend("hardware-e2e-observer")); }
};

TEST_F(HardwareE2ETest, ConfigurationReachesTheFieldProgramsAndTheirTopics) {
  // Lines: a USB line and a GATEWAY pair on one port; each creation announces itself.
  const std::vector<std::pair<int64_t, std::string>> lines = {
      {1, R"({"lineNo":1,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB0","enabled":true})"},
      {3,
       R"({"lineNo":3,"lineType":"GATEWAY","baudrate":19200,"port":"/dev/ttyGW0","enabled":true})"},
      {5,
       R"({"lineNo":5,"lineType":"GATEWAY","baudrate":19200,"port":"/dev/ttyGW0","enabled":true})"},
  };
  for (const auto& [no, body] : lines) {
    SCOPED_TRACE(body);
    auto r = Hw("POST", "/lines", body);
    ASSERT_EQ(r.status, 201) << r.body;
    auto added = inbox_.Wait(Topic("line_list_change"), 1, [no = no](const Json& m) {
      return m["payload"]["addedLineNos"] == Json::array({no}) &&
             m["payload"]["removedLineNos"] == Json::array();
    });
    EXPECT_EQ(added.size(), 1u);
    auto item = inbox_.Wait(Topic("line_item_change"), 1,
                            [no = no](const Json& m) { return m["payload"]["lineNo"] == no; });
    ASSERT_EQ(item.size(), 1u);
    EXPECT_EQ(item[0]["payload"]["line"], HwJSON("/lines/" + serial_ + "/" + std::to_string(no)));
    EXPECT_EQ(item[0]["controllerSerial"], serial_);
    EXPECT_FALSE(item[0].contains("traceId"));
  }
  EXPECT_EQ(Hw("GET", "/lines").status, 200);
  auto ports = Hw("GET", "/ports");
  EXPECT_EQ(ports.status, 200);
  EXPECT_TRUE(Body(ports).is_array()) << ports.body;

  // Devices over the device routes with the service token: one with a key on line 1, a new one on
  // line 3, one on line 5; each creation is announced with the key masked.
  const std::string props =
      std::string(R"({"secureChannel":{"mode":"secure","confirmedScbk":")") + kKeyHex + "\"}}";
  const std::vector<std::pair<int64_t, std::string>> devices = {
      {11, R"({"deviceId":11,"lineNo":1,"osdpAddr":0,"enabled":true,"serialNumber":77,)"
           R"("capabilities":{"readersCount":1},"state":"configured","props":)" +
               props + "}"},
      {12, R"({"deviceId":12,"controllerSerial":")" + serial_ +
               R"(","lineNo":3,"osdpAddr":1,"enabled":true,"state":"new"})"},
      {13, R"({"deviceId":13,"lineNo":5,"osdpAddr":2,"enabled":true,"state":"configured"})"},
  };
  for (const auto& [id, body] : devices) {
    SCOPED_TRACE(body);
    auto r = Hw("POST", "/devices", body);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, R"({"deviceId":)" + std::to_string(id) + R"(,"status":"created"})" + "\n");
    auto added = inbox_.Wait(Topic("dev_list_change"), 1, [id = id](const Json& m) {
      return m["payload"]["addedDeviceIds"] == Json::array({id}) &&
             m["payload"]["removedDeviceIds"] == Json::array();
    });
    EXPECT_EQ(added.size(), 1u);
    auto item = inbox_.Wait(Topic("dev_list_item_change"), 1,
                            [id = id](const Json& m) { return m["payload"]["deviceId"] == id; });
    ASSERT_EQ(item.size(), 1u);
    EXPECT_EQ(item[0]["payload"]["device"], HwJSON("/devices/" + std::to_string(id)));
  }
  Json dev11 = HwJSON("/devices/11");
  EXPECT_EQ(dev11["controllerSerial"], serial_);
  EXPECT_EQ(json::Write(dev11["props"]),
            R"({"secureChannel":{"confirmedScbk":"********","mode":"secure"}})");
  // The operator sends the masked props back with another member: the stored key stays.
  Json masked = dev11["props"];
  masked["note"] = "desk";
  ASSERT_EQ(Hw("PUT", "/devices/11", json::Write(Json::object({{"props", masked}}))).status, 200);
  auto updated = inbox_.Wait(Topic("dev_list_item_change"), 1, [](const Json& m) {
    return m["payload"]["deviceId"] == 11 && m["payload"]["device"]["props"].contains("note");
  });
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["payload"]["device"]["props"]["secureChannel"]["confirmedScbk"], "********");
  EXPECT_EQ(Hw("PUT", "/devices/99", "{}").status, 404);
  EXPECT_EQ(Hw("DELETE", "/devices/99").status, 404);
  EXPECT_EQ(Hw("POST", "/devices/12/components",
               R"({"componentType":"reader","componentDevNo":0,"props":{"x":1}})")
                .status,
            201);
  EXPECT_EQ(Hw("POST", "/devices/13/components", R"({"componentType":"relay","componentDevNo":0})")
                .status,
            201);
  EXPECT_EQ(json::Write(HwJSON("/devices/11/components")),
            R"([{"deviceId":11,"componentType":"reader","componentDevNo":0}])");
  ASSERT_EQ(HwJSON("/devices").size(), 3u);

  // Access objects belong to another module; put one bound to the first device into the store.
  {
    auto st = OpenConfigStore();
    ASSERT_TRUE(st);
    ASSERT_TRUE(
        st->Exec("INSERT INTO access_objects (access_object_id, controller_serial, type, name) "
                 "VALUES (21,?,'door','Door 1')",
                 {serial_})
            .ok());
    ASSERT_TRUE(st->Exec("INSERT INTO access_object_components (access_object_id, component_type, "
                         "component_acc_obj_no, props_json) VALUES (21,'reader',0,'{}')")
                    .ok());
    ASSERT_TRUE(
        st->Exec("INSERT INTO access_object_tags (access_object_id, tag) VALUES (21,'zone:a')")
            .ok());
    ASSERT_TRUE(
        st->Exec("INSERT INTO component_bindings (device_id, component_type, component_dev_no, "
                 "access_object_id, component_acc_obj_no) VALUES (11,'reader',0,21,0)")
            .ok());
    st->Close();
  }

  // The OSDP slice of line 1: the stored line and device, the key in clear for the field service.
  Json osdp = HwJSON("/osdp/config?lineNo=1");
  EXPECT_EQ(osdp["controllerSerial"], serial_);
  EXPECT_EQ(osdp["lines"], Json::array({HwJSON("/lines/" + serial_ + "/1")}));
  ASSERT_EQ(osdp["devices"].size(), 1u);
  EXPECT_EQ(
      json::Write(osdp["devices"][0]),
      std::string(
          R"({"capabilities":{"readersCount":1},"deviceId":11,"enabled":true,"lineNo":1,)"
          R"("osdpAddr":0,"passport":{"serialNumber":77},"props":{"note":"desk","secureChannel":)"
          R"({"confirmedScbk":")") +
          kKeyHex + R"(","mode":"secure"}}})");
  EXPECT_EQ(json::Write(osdp["deviceComponents"]),
            R"([{"deviceId":11,"componentType":"reader","componentDevNo":0}])");
  EXPECT_EQ(
      json::Write(osdp["bindings"]),
      R"([{"deviceId":11,"componentType":"reader","componentDevNo":0,"accessObjectId":21,"componentAccObjNo":0}])");

  // The GATEWAY pair is one slice asked for by its smaller line; the new device is left out but
  // its components are not.
  Json gw = HwJSON("/osdp/config?lineNo=3");
  ASSERT_EQ(gw["lines"].size(), 2u);
  EXPECT_EQ(gw["lines"][1], HwJSON("/lines/" + serial_ + "/5"));
  ASSERT_EQ(gw["devices"].size(), 1u);
  EXPECT_EQ(gw["devices"][0]["deviceId"], 13);
  EXPECT_EQ(gw["deviceComponents"].size(), 2u);
  EXPECT_EQ(gw["bindings"], Json::array());
  auto mate = Hw("GET", "/osdp/config?lineNo=5");
  EXPECT_EQ(mate.status, 500);
  EXPECT_EQ(Body(mate)["error"],
            "lineNo must be Line A (smaller lineNo of the pair); got 5 but paired line is 3");

  // The behaviour slice.
  Json beh = HwJSON("/behavior/config");
  EXPECT_EQ(beh["controllerSerial"], serial_);
  ASSERT_EQ(beh["accessObjects"].size(), 1u);
  EXPECT_EQ(beh["accessObjects"][0]["accessObjectId"], 21);
  EXPECT_EQ(beh["accessObjects"][0]["name"], "Door 1");
  EXPECT_EQ(json::Write(beh["accessObjectTags"]), R"([{"accessObjectId":21,"tag":"zone:a"}])");
  EXPECT_EQ(json::Write(beh["accessObjectComponents"]),
            R"([{"accessObjectId":21,"componentType":"reader","componentAccObjNo":0}])");
  EXPECT_EQ(beh["bindings"], osdp["bindings"]);

  // Runtime inventory: one instance for the USB line, one for the GATEWAY pair.
  Json inv = HwJSON("/runtime/inventory");
  EXPECT_EQ(inv["controllerSerial"], serial_);
  ASSERT_EQ(inv["osdpInstances"].size(), 2u);
  const Json& usb = inv["osdpInstances"][0];
  EXPECT_EQ(usb["serviceId"], "svc_osdp:1");
  EXPECT_EQ(usb["lineType"], "USB");
  EXPECT_EQ(usb["port"], "/dev/ttyUSB0");
  EXPECT_EQ(usb["mode"], "normal");
  EXPECT_FALSE(usb.contains("mateLineNo"));
  const Json& pair = inv["osdpInstances"][1];
  EXPECT_EQ(pair["serviceId"], "svc_osdp:3");
  EXPECT_EQ(pair["mateLineNo"], 5);
  EXPECT_EQ(pair["lineType"], "GATEWAY");
  EXPECT_EQ(pair["port"], "/dev/ttyGW0");
  EXPECT_TRUE(std::regex_match(pair["specHash"].get<std::string>(), std::regex("[0-9a-f]{40}")));

  // A service command reaches the supervisor's topic.
  auto cmd = Hw("POST", "/runtime/services/svc_osdp:3/command", R"({"cmdType":"restart"})");
  EXPECT_EQ(cmd.status, 202) << cmd.body;
  auto sent = inbox_.Wait("FEMO/cmd/" + serial_ + "/service/svc_osdp:3", 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::Write(sent[0]["payload"]), R"({"cmdType":"restart"})");
  EXPECT_EQ(sent[0]["source"], "svc_back");
  // ...and the journal keeps the request.
  auto journaled = server_->ServiceRequest(
      "GET", "/api/journal/api/v1/journal/events?typeCode=service.command_requested");
  ASSERT_TRUE(journaled.ok());
  Json events = ParseJson(journaled->body)["items"];
  ASSERT_EQ(events.size(), 1u) << journaled->body;
  EXPECT_EQ(events[0]["result"], "registered");
  EXPECT_EQ(events[0]["severity"], "warning");

  // The key is served only in the OSDP slice: no message and no other answer carries it.
  for (const auto& [topic, body] : inbox_.All())
    EXPECT_EQ(body.find(kKeyHex), std::string::npos) << topic;
  for (const char* path : {"/lines", "/behavior/config", "/runtime/inventory", "/controllers",
                           "/devices", "/devices/11", "/devices?lineNo=1"}) {
    EXPECT_EQ(Hw("GET", path).body.find(kKeyHex), std::string::npos) << path;
  }
}

TEST_F(HardwareE2ETest, SpecHashFollowsTheRelevantLineSettings) {
  ASSERT_EQ(
      Hw("POST", "/lines",
         R"({"lineNo":2,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW1","enabled":true,)"
         R"("props":{"redundancy":{"b":1.5,"a":2}}})")
          .status,
      201);
  ASSERT_EQ(Hw("POST", "/lines",
               R"({"lineNo":6,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW1"})")
                .status,
            201);
  ASSERT_EQ(
      Hw("POST", "/lines",
         R"({"lineNo":8,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB1","enabled":true})")
          .status,
      201);
  auto hashes = [&] {
    Json inv = HwJSON("/runtime/inventory");
    std::map<std::string, std::string> out;
    for (const auto& i : inv["osdpInstances"])
      out[i["serviceId"].get<std::string>()] = i["specHash"].get<std::string>();
    return out;
  };
  auto prev = hashes();
  ASSERT_EQ(prev.size(), 2u);
  struct Case {
    int64_t line_no;
    const char* body;
    bool pair_changes;
  } cases[] = {
      {6, R"({"enabled":false})", false},  // the mate's own switch
      {2, R"({"props":{"redundancy":{"a":2,"b":1.5},"note":"x"}})",
       false},                              // other props, same redundancy
      {8, R"({"baudrate":19200})", false},  // another line
      {2, R"({"readTimeoutMs":60})", true},
      {6, R"({"baudrate":38400})", true},
      {2, R"({"props":{"redundancy":{"a":3}}})", true},
      {2, R"({"mode":"reserved"})", true},
  };
  size_t item_changes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Hw("PUT", "/lines/" + serial_ + "/" + std::to_string(c.line_no), c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // Every edit is announced, relevant to the hash or not.
    ++item_changes;
    auto seen = inbox_.Wait(Topic("line_item_change"), item_changes + 3);
    EXPECT_EQ(seen.size(), item_changes + 3);
    auto now = hashes();
    EXPECT_EQ(now["svc_osdp:2"] != prev["svc_osdp:2"], c.pair_changes);
    EXPECT_EQ(now["svc_osdp:8"] != prev["svc_osdp:8"], c.line_no == 8);
    prev = now;
  }
}

}  // namespace
}  // namespace acs
