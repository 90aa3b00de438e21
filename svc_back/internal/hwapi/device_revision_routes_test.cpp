// Pending device revisions through the hardware API router: the dispatcher's answers, read, the
// partial and whole applies with their journal events, and the drop, which leaves a detected device
// awaiting acceptance as it is.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/hwapi/test_fixture.h"
#include "svc_back/internal/hwapi/test_writer.h"

namespace acs::hwapi {
namespace {

class DeviceRevisionRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be asked
    // for here; otherwise the lines would be stored into a half-built fixture.
    if (HasFatalFailure()) return;
    StoreLines({1});
  }
  void AddDevice(int64_t id, const std::string& state, const std::string& caps) {
    std::string body = R"({"deviceId":)" + std::to_string(id) + R"(,"lineNo":1,"osdpAddr":)" +
                       std::to_string(id) + R"(,"state":")" + state + "\"";
    if (!caps.empty()) body += R"(,"capabilities":)" + caps;
    body += "}";
    ASSERT_EQ(Do("POST", "/api/v1/devices", body).status(), 201) << body;
  }
  // Writes both parts through the store and then forces the state to "revision". An empty `caps`
  // means no capabilities part, which the 409 case below relies on.
  void AddRevision(int64_t id, const std::string& passport, const std::string& caps) {
    auto p = DevicePassport::FromJson(json::ParseFirst(passport).value());
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(UpsertDeviceRevisionParts(*db_, id, *p, caps).ok());
    ASSERT_TRUE(SetDeviceState(*db_, id, "revision").ok());
  }
  // Gives an empty record after a recorded failure, so that the comparisons in the caller still
  // run instead of dereferencing nothing.
  DeviceDTO Stored(int64_t id) {
    auto d = GetDevice(*db_, id);
    EXPECT_TRUE(d.ok() && *d) << id;
    return d.ok() && *d ? **d : DeviceDTO{};
  }
};

// Device 4 has a passport revision without capabilities, and device 9 does not exist. Together
// they reach the 404 and 409 answers as well as the path, method and body refusals.
TEST_F(DeviceRevisionRoutesTest, DispatcherAnswers) {
  AddDevice(4, "configured", "");
  AddRevision(4, R"({"vendorCode":10570765,"model":7})", "");
  journal_.events.clear();
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/v1/device-revision/", "", 400, "deviceId required"},
      {"GET", "/api/v1/device-revision/x", "", 400, "invalid deviceId"},
      {"POST", "/api/v1/device-revision/x/apply", "", 400, "invalid deviceId"},
      {"POST", "/api/v1/device-revision/4", "", 405, "method not allowed"},
      {"GET", "/api/v1/device-revision/4/apply", "", 405, "method not allowed"},
      {"PUT", "/api/v1/device-revision/4/apply/passport", "", 405, "method not allowed"},
      {"POST", "/api/v1/device-revision/4/apply/other", "", 400, "invalid apply part"},
      {"POST", "/api/v1/device-revision/4/apply", R"({"confirm":true,"force":true})", 400,
       "json: unknown field \"force\""},
      {"GET", "/api/v1/device-revision/9", "", 404, "not found"},
      {"POST", "/api/v1/device-revision/9/apply", "", 404, "no revision"},
      {"POST", "/api/v1/device-revision/9/apply/passport", "", 404, "no revision"},
      {"POST", "/api/v1/device-revision/4/apply/capabilities", "", 409, "no capabilities revision"},
      {"DELETE", "/api/v1/device-revision/9", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target << " " << w.body();
    EXPECT_EQ(w.JSON()["error"], c.error) << c.method << " " << c.target;
  }
  // None of the refused calls may leave a journal entry.
  EXPECT_TRUE(journal_.events.empty());
  // A trailing slash and surplus segments after the id still read the revision of device 4.
  for (const char* target : {"/api/v1/device-revision/4", "/api/v1/device-revision/4/",
                             "/api/v1/device-revision/4/x/y"}) {
    auto w = Do("GET", target);
    ASSERT_EQ(w.status(), 200) << target;
    EXPECT_EQ(w.JSON()["deviceId"], 4);
    EXPECT_EQ(w.JSON()["passport"]["model"], 7);
    EXPECT_EQ(w.JSON()["passport"]["vendorCode"], 10570765);
    EXPECT_FALSE(w.JSON().contains("capabilities"));
  }
}

// Follows one revision through a partial apply and then a whole one, and afterwards compares the
// drop on a configured device with the drop on a detected one.
TEST_F(DeviceRevisionRoutesTest, AppliesAndDrops) {
  AddDevice(4, "configured", R"({"readersCount":2})");
  AddRevision(4, R"({"vendorCode":10570765,"model":7,"serialNumber":99})", R"({"readersCount":1})");
  journal_.events.clear();
  // The passport alone: the capabilities stay pending and so does the state.
  ASSERT_EQ(Do("POST", "/api/v1/device-revision/4/apply/passport").status(), 200);
  EXPECT_EQ(Stored(4).serial_number, 99);
  EXPECT_EQ(Stored(4).state, "revision");
  auto rev = Do("GET", "/api/v1/device-revision/4");
  ASSERT_EQ(rev.status(), 200);
  EXPECT_FALSE(rev.JSON().contains("passport"));
  EXPECT_TRUE(rev.JSON().contains("capabilities"));
  ASSERT_EQ(journal_.events.size(), 1u);
  EXPECT_EQ(journal_.events[0].type_code, "device_revision.passport.applied");

  // The rest at once: a surplus reader without bindings goes without confirmation.
  journal_.events.clear();
  auto all = Do("POST", "/api/v1/device-revision/4/apply");
  ASSERT_EQ(all.status(), 200) << all.body();
  EXPECT_EQ(all.JSON()["status"], "ok");
  EXPECT_EQ(all.JSON()["needsConfirm"], false);
  EXPECT_EQ(all.JSON()["appliedCapabilities"], true);
  // The record has two readers, numbered 0 and 1, and the revision has one, so reader 1 is the
  // surplus component that goes.
  EXPECT_EQ(json::Write(all.JSON()["removedDeviceComponents"]),
            R"([{"componentType":"reader","componentDevNo":1}])");
  EXPECT_EQ(Do("GET", "/api/v1/device-revision/4").status(), 404);
  EXPECT_NE(Stored(4).state, "revision");
  ASSERT_EQ(journal_.events.size(), 1u);
  EXPECT_EQ(journal_.events[0].type_code, "device_revision.applied");
  EXPECT_EQ(json::Write(journal_.events[0].context.value_or(Json())),
            R"({"removedBindings":0,"status":"ok"})");

  // A drop recomputes the state of a device with a revision; a detected device keeps "new".
  AddDevice(5, "configured", "");
  AddRevision(5, R"({"model":3})", "");
  AddDevice(6, "new", "");
  // Cleared after the devices are created, because their creation publishes and journals too and
  // would spoil the counts below.
  published_.clear();
  journal_.events.clear();
  ASSERT_EQ(Do("DELETE", "/api/v1/device-revision/5").status(), 200);
  EXPECT_EQ(Stored(5).state, "unknown");
  // Device 6 has no revision at all; the drop still answers 200 and leaves "new" alone, which is
  // why the accept that follows can succeed.
  ASSERT_EQ(Do("DELETE", "/api/v1/device-revision/6/").status(), 200);
  EXPECT_EQ(Stored(6).state, "new");
  EXPECT_EQ(Do("POST", "/api/v1/devices/6/accept").status(), 200);
  ASSERT_GE(journal_.events.size(), 2u);
  EXPECT_EQ(journal_.events[0].type_code, "device_revision.deleted");
  EXPECT_EQ(journal_.events[0].summary, "Удалена ревизия устройства: устройство №5");
  int item_changes = 0;
  for (const auto& p : published_)
    item_changes += p.topic == "FEMO/data_change/3905/dev_list_item_change";
  // One change for each of the two drops and one for the accept: 2 + 1 = 3.
  EXPECT_EQ(item_changes, 3);
}

}  // namespace
}  // namespace acs::hwapi
