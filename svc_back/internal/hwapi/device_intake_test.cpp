// The device intakes on a migrated configuration store: detected devices waiting for acceptance,
// their refresh, replaced readers applied at once or kept as a revision, and the busy retry.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/json/json.h"
#include "common/testing/temp_dir.h"
#include "svc_back/internal/hwapi/device_intake.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/hwapi/test_fixture.h"

namespace acs::hwapi {
namespace {

// Runs the two intake functions against the configuration store of the base fixture and judges
// them by what is read back, not by the result structs alone. Detected and Replaced wrap a bare
// payload in a message envelope, so a test spells out just the part that varies. Do plays the
// operator through the hardware API router: it creates devices, accepts them and applies
// revisions. The steps of one test build on the records left by the steps before, so their order
// matters. The retry test at the end needs no store and passes in its own operation and sleep
// function.
class DeviceIntakeTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines would be stored on a half-built fixture.
    if (HasFatalFailure()) return;
    StoreLines({1});
  }
  // The payload is spliced in as raw JSON. The default serial equals the own serial that the tests
  // pass to the intake; another value exercises the ownership check.
  std::string Detected(const std::string& payload, const std::string& serial = "3905") {
    return R"({"schema":"v1","controllerSerial":")" + serial +
           R"(","source":"svc_osdp","payload":)" + payload + "}";
  }
  std::string Replaced(const std::string& payload) {
    return R"({"schema":"v1","payload":)" + payload + "}";
  }
  // GetDevice answers a status around an optional record, so both layers are tested. EXPECT is
  // used because ASSERT cannot return from a function with a value; a missing record becomes a
  // recorded failure plus a default DTO.
  DeviceDTO Stored(int64_t id) {
    auto d = GetDevice(*db_, id);
    EXPECT_TRUE(d.ok() && *d) << id;
    return d.ok() && *d ? **d : DeviceDTO{};
  }
  std::vector<DeviceDTO> All() {
    auto l = ListDevices(*db_, "3905");
    // Without this expectation a failed listing would look like an empty store, and the "nothing
    // was stored" check would pass for the wrong reason.
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : std::vector<DeviceDTO>{};
  }
};

TEST_F(DeviceIntakeTest, DetectedDevicesWaitForAcceptance) {
  struct Refused {
    std::string message, error;
  } refused[] = {
      {"not json", "decode envelope: "},
      {R"({"schema":"v1","controllerSerial":"3905"})", "decode payload: empty payload"},
      {Detected(R"({"lineNo":0,"devices":[]})"), "invalid lineNo=0"},
      {Detected(R"({"lineNo":1,"devices":[]})", " "), "missing controllerSerial"},
      {Detected(R"({"lineNo":1,"devices":[{"osdpAddr":1}]})", "4000"),
       "controllerSerial 4000 is not this controller's"},
  };
  for (const auto& c : refused) {
    DevDetectedStoreResult res;
    Status st = StoreDevDetectedEnvelope(*db_, "3905", c.message, &res);
    EXPECT_FALSE(st.ok()) << c.message;
    EXPECT_TRUE(st.message().starts_with(c.error)) << st.message();
  }
  EXPECT_TRUE(All().empty());

  DevDetectedStoreResult res;
  ASSERT_TRUE(
      StoreDevDetectedEnvelope(*db_, "3905", Detected(R"({"lineNo":1,"devices":[]})"), &res).ok());
  EXPECT_TRUE(res.added_ids.empty());
  // Of the three addresses only 126 becomes a record. 127 and -1 are passed over without failing
  // the message, so the call succeeds with one added id.
  const std::string scan = Detected(
      R"({"lineNo":1,"mode":"free_scan","devices":[{"osdpAddr":126,"baudrate":9600,"discoveryVia":"probe","passport":{"vendorCode":1,"serialNumber":5},"capabilities":{"readersCount":1}},{"osdpAddr":127},{"osdpAddr":-1}]})");
  ASSERT_TRUE(StoreDevDetectedEnvelope(*db_, "3905", scan, &res).ok());
  // The call before left res empty, so a size of 1 counts this scan alone. The assertion is fatal
  // because added_ids[0] is read next.
  ASSERT_EQ(res.added_ids.size(), 1u);
  ASSERT_EQ(All().size(), 1u);
  DeviceDTO d = Stored(res.added_ids[0]);
  EXPECT_EQ(d.state, "new");
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.osdp_addr, 126);
  EXPECT_EQ(d.pid_vendor_code, 1);
  // discoveryMode comes from the message's "mode", which holds for the whole scan; discoveryVia
  // and baudrate come from the device's own entry.
  EXPECT_EQ(d.props["provisional"]["discoveryMode"], "free_scan");
  EXPECT_EQ(d.props["provisional"]["discoveryVia"], "probe");
  EXPECT_EQ(d.props["provisional"]["baudrate"], 9600);
  EXPECT_FALSE(d.props["provisional"].contains("serialNumber"));  // only a top-level serial number
  // The report says nothing about a secure channel, so this mode is the one a detected device
  // starts with.
  EXPECT_EQ(d.props["secureChannel"]["mode"], "compatScbkd");

  // The same address again refreshes the waiting record; once accepted, a scan leaves it alone.
  DevDetectedStoreResult again;
  // A fresh result struct keeps the ids of the first scan apart. Finding the same id in
  // updated_ids, and none in added_ids, shows that the record was refreshed in place.
  ASSERT_TRUE(StoreDevDetectedEnvelope(*db_, "3905", scan, &again).ok());
  EXPECT_TRUE(again.added_ids.empty());
  EXPECT_EQ(again.updated_ids, res.added_ids);
  ASSERT_EQ(Do("POST", "/api/v1/devices/" + std::to_string(res.added_ids[0]) + "/accept").status(),
            200);
  DevDetectedStoreResult after_accept;
  ASSERT_TRUE(StoreDevDetectedEnvelope(*db_, "3905", scan, &after_accept).ok());
  EXPECT_TRUE(after_accept.added_ids.empty());
  EXPECT_TRUE(after_accept.updated_ids.empty());
  // Accepting turned "new" into "unknown". A scan that still wrote to the record would show here
  // as a state gone back to "new".
  EXPECT_EQ(Stored(res.added_ids[0]).state, "unknown");

  // Put into service at once.
  DevDetectedStoreResult engaged;
  // With engageNow the record starts where acceptance would have left it: state "unknown", enabled
  // and without provisional data. Address 4 is used because 126 is already held by the accepted
  // device.
  ASSERT_TRUE(
      StoreDevDetectedEnvelope(
          *db_, "3905",
          Detected(R"({"lineNo":1,"engageNow":true,"devices":[{"osdpAddr":4,"serialNumber":8}]})"),
          &engaged)
          .ok());
  ASSERT_EQ(engaged.added_ids.size(), 1u);
  d = Stored(engaged.added_ids[0]);
  EXPECT_EQ(d.state, "unknown");
  EXPECT_TRUE(d.enabled);
  EXPECT_FALSE(d.props.contains("provisional"));
}

TEST_F(DeviceIntakeTest, ReplacedReadersAreAppliedOnceThenKeptAsRevisions) {
  // Device 3 starts with neither passport nor capabilities. Each report below is judged against
  // what the earlier ones left on it, so the steps cannot be reordered.
  ASSERT_EQ(Do("POST", "/api/v1/devices", R"({"deviceId":3,"lineNo":1,"osdpAddr":3})").status(),
            201);
  // A passport alone on a device without identity: taken, and the state is not "revision"
  // without a revision.
  auto r = StoreDevReplaceEnvelope(
      *db_, Replaced(R"({"deviceId":3,"passport":{"vendorCode":10570765,"model":7}})"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->direct_apply);
  EXPECT_EQ(Stored(3).pid_model, 7);
  EXPECT_EQ(Stored(3).state, "unknown");
  // A different passport while capabilities are still unknown: another reader, kept for the
  // operator.
  r = StoreDevReplaceEnvelope(
      *db_, Replaced(R"({"deviceId":3,"passport":{"vendorCode":10570765,"model":6}})"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(r->direct_apply);
  EXPECT_TRUE(r->revision);
  // The record keeps model 7 while the reported model 6 lives in the revision alone, until the
  // operator applies it.
  EXPECT_EQ(Stored(3).pid_model, 7);
  EXPECT_EQ(Stored(3).state, "revision");
  auto rev = GetDeviceRevision(*db_, 3);
  ASSERT_TRUE(rev.ok() && *rev);
  // Applying makes model 6 the device's own passport. The next report then agrees with it and
  // merely fills in the missing capabilities, which is why that one is taken directly.
  ASSERT_EQ(Do("POST", "/api/v1/device-revision/3/apply").status(), 200);
  EXPECT_EQ(Stored(3).pid_model, 6);
  // The same passport with capabilities: taken at once, the device is configured.
  r = StoreDevReplaceEnvelope(
      *db_,
      Replaced(
          R"({"deviceId":3,"passport":{"vendorCode":10570765,"model":6},"capabilities":{"readersCount":2,"relays":1}})"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->direct_apply);
  EXPECT_EQ(Stored(3).state, "configured");
  // Equal in another member order and number form: nothing changes.
  r = StoreDevReplaceEnvelope(
      *db_,
      Replaced(
          R"({"deviceId":3,"passport":{"model":6,"vendorCode":10570765},"capabilities":{"relays":1.0,"readersCount":2}})"));
  ASSERT_TRUE(r.ok());
  // The third outcome of a successful report: neither flag is set. The comparison is by JSON
  // value, so 1.0 equals 1 and the member order does not count.
  EXPECT_FALSE(r->direct_apply || r->revision);
  EXPECT_EQ(Stored(3).state, "configured");
  // Different capabilities: a revision; a later report of only a passport adds to it.
  r = StoreDevReplaceEnvelope(*db_,
                              Replaced(R"({"deviceId":3,"capabilities":{"readersCount":1}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->revision);
  r = StoreDevReplaceEnvelope(
      *db_, Replaced(R"({"deviceId":3,"passport":{"vendorCode":10570765,"model":10}})"));
  ASSERT_TRUE(r.ok());
  rev = GetDeviceRevision(*db_, 3);
  ASSERT_TRUE(rev.ok() && *rev);
  // The second report joined the waiting revision instead of replacing it: capabilities came from
  // the first message and the passport from the second.
  EXPECT_TRUE((*rev)->passport && (*rev)->capabilities);
  EXPECT_EQ(Stored(3).state, "revision");

  struct Refused {
    std::string payload, error;
  } refused[] = {
      {R"({"deviceId":0})", "invalid deviceId=0"},
      {R"({"deviceId":99,"passport":{"model":1}})", "load device presence: device 99 not found"},
      {R"({"deviceId":"x"})", "decode payload: "},
  };
  for (const auto& c : refused) {
    auto res = StoreDevReplaceEnvelope(*db_, Replaced(c.payload));
    EXPECT_FALSE(res.ok()) << c.payload;
    EXPECT_TRUE(res.status().message().starts_with(c.error)) << res.status().message();
  }
  // A new device is needed here, since device 3 already has an identity and a pending revision and
  // would not take the direct path.
  ASSERT_EQ(Do("POST", "/api/v1/devices", R"({"deviceId":4,"lineNo":1,"osdpAddr":4})").status(),
            201);
  // 2147483648 is one above the largest int32, 2147483647.
  auto bad = StoreDevReplaceEnvelope(
      *db_, Replaced(R"({"deviceId":4,"passport":{"serialNumber":2147483648}})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "direct apply bootstrap data: serialNumber out of int32 range");
  EXPECT_FALSE(Stored(4).serial_number.has_value());
}

// A reader's first report that counts fewer components than the operator set up removes none of
// them: the door keeps its reader bound (only an applied revision drops components).
TEST_F(DeviceIntakeTest, AFirstReportKeepsTheComponentsBoundToADoor) {
  ASSERT_EQ(Do("POST", "/api/v1/devices", R"({"deviceId":6,"lineNo":1,"osdpAddr":6})").status(),
            201);
  // OR IGNORE lets the insert pass over rows that already exist, so the device ends up with
  // readers 0 and 1 either way.
  ASSERT_TRUE(db_->Exec("INSERT OR IGNORE INTO device_components (device_id, component_type, "
                        "component_dev_no) "
                        "VALUES (6,'reader',0),(6,'reader',1)")
                  .ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO access_objects (access_object_id, controller_serial, type) "
                        "VALUES (60,'3905','door')")
                  .ok());
  // The door is bound to reader 1, the one that a report of readersCount 1 would leave out if it
  // trimmed the components to 0..0.
  ASSERT_TRUE(db_->Exec("INSERT INTO component_bindings (device_id, component_type, "
                        "component_dev_no, access_object_id, "
                        "component_acc_obj_no) VALUES (6,'reader',1,60,0)")
                  .ok());
  auto r = StoreDevReplaceEnvelope(
      *db_,
      Replaced(
          R"({"deviceId":6,"passport":{"vendorCode":10570765,"model":7},"capabilities":{"readersCount":1}})"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->direct_apply);
  auto binds = db_->QueryRow(
      "SELECT COUNT(*) FROM component_bindings WHERE device_id=6 AND access_object_id=60");
  ASSERT_TRUE(binds.ok() && *binds);
  // Both the binding and the component rows are counted, since losing either would cut the door
  // off from its reader.
  EXPECT_EQ((*binds)->Int(0), 1);
  auto comps = db_->QueryRow(
      "SELECT COUNT(*) FROM device_components WHERE device_id=6 AND component_type='reader'");
  ASSERT_TRUE(comps.ok() && *comps);
  EXPECT_EQ((*comps)->Int(0), 2);
}

// Programs on one store (tolm-server and tolm-server-hw-bin, each with its own connection)
// taking in the same reports at the same moment store every device once.
TEST_F(DeviceIntakeTest, ConcurrentIntakesOfOneReportStoreEachDeviceOnce) {
  constexpr int kIntakes = 4;
  // The fixture's own store is the first handle, and each further Open adds another one on the
  // same configuration.
  std::vector<std::shared_ptr<db::Store>> handles = {db_};
  for (int i = 1; i < kIntakes; ++i) {
    auto h = stores_.Open("config");
    ASSERT_TRUE(h.ok()) << h.status().message();
    handles.push_back(*h);
  }
  // Twenty lines repeat the race with addresses that are still free. Sending one line again would
  // meet stored devices and no longer race on the insert.
  for (int line = 1; line <= 20; ++line) {
    std::string devices;
    for (int addr = 0; addr < 10; ++addr)
      devices += std::string(addr ? "," : "") + R"({"osdpAddr":)" + std::to_string(addr) + "}";
    const std::string report =
        Detected(R"({"lineNo":)" + std::to_string(line) + R"(,"devices":[)" + devices + "]}");
    // Sized before the threads start, so each thread writes its own element and no lock is needed.
    std::vector<Status> results(kIntakes);
    std::vector<std::thread> intakes;
    for (int i = 0; i < kIntakes; ++i) {
      // i is captured by value because the loop goes on changing it. The rest is captured by
      // reference and outlives the threads, which are joined within the same iteration.
      intakes.emplace_back([&, i] {
        DevDetectedStoreResult res;
        results[i] = StoreDevDetectedEnvelope(*handles[i], "3905", report, &res);
      });
    }
    for (std::thread& t : intakes) t.join();
    // Losing the race must not surface as an error: all four intakes succeed, yet the line holds
    // 10 devices and not 40.
    for (const Status& st : results) EXPECT_TRUE(st.ok()) << st.message();
    auto l = ListDevices(*db_, "3905", line);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->size(), 10u) << "line " << line;
  }
}

// The store keeps one device per line and address, for every writer; a store that already holds
// twins still opens, keeps them and lets them be edited where they are.
TEST_F(DeviceIntakeTest, OneDevicePerLineAndAddress) {
  DeviceDTO d;
  d.controller_serial = "3905";
  d.line_no = 1;
  d.osdp_addr = 5;
  ASSERT_TRUE(CreateDevice(*db_, d).ok());
  auto twin = CreateDevice(*db_, d);
  // The refusal has a kind of its own, so a caller can tell a taken address from other store
  // errors without comparing texts.
  EXPECT_TRUE(IsDeviceAddressTaken(twin.status())) << twin.status().message();
  EXPECT_EQ(twin.status().message(), "requested address is already used on this line");
  d.osdp_addr = 6;
  auto other = CreateDevice(*db_, d);
  ASSERT_TRUE(other.ok());
  DeviceUpdateDTO move;
  move.osdp_addr = 5;
  EXPECT_TRUE(IsDeviceAddressTaken(UpdateDevice(*db_, *other, move)));
  // The record already sits at address 6, so its own row must not count against it.
  move.osdp_addr = 6;
  EXPECT_TRUE(UpdateDevice(*db_, *other, move).ok()) << "staying is no move";
  d.controller_serial = "4000";
  d.osdp_addr = 5;
  EXPECT_TRUE(CreateDevice(*db_, d).ok()) << "another controller's line";
  d.controller_serial = "3905";
  d.line_no = 0;
  EXPECT_TRUE(CreateDevice(*db_, d).ok());
  EXPECT_TRUE(CreateDevice(*db_, d).ok()) << "devices on no line are not counted";

  // A store from before the rule, with twins.
  testing::TempDir dir("hw-migrations");
  ASSERT_TRUE(dir.ok());
  // Copies the migrations except the one whose name starts with 0007_, which gives a schema
  // without the address rule; rfind with position 0 tests for a prefix.
  for (const auto& e : std::filesystem::directory_iterator(db::testing::MigrationsDir("config"))) {
    if (e.path().filename().string().rfind("0007_", 0) == 0) continue;
    std::filesystem::copy(e.path(), dir.path() + "/" + e.path().filename().string());
  }
  db::testing::TempStores old_stores;
  auto old = old_stores.Open("config", dir.path());
  ASSERT_TRUE(old.ok()) << old.status().message();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE((*old)
                    ->Exec("INSERT INTO devices (controller_serial, line_no, osdp_addr, state) "
                           "VALUES ('3905', 2, 9, 'new')")
                    .ok());
  }
  // Opening the same store with the full set brings it up to date over the existing twins, which
  // must neither fail nor drop a row.
  auto now = old_stores.Open("config");
  ASSERT_TRUE(now.ok()) << now.status().message();
  auto twins = ListDevices(**now, "3905", 2);
  ASSERT_TRUE(twins.ok());
  ASSERT_EQ(twins->size(), 2u);
  DeviceUpdateDTO edit;
  edit.enabled = true;
  edit.state = "unknown";
  EXPECT_TRUE(UpdateDevice(**now, (*twins)[1].device_id, edit).ok());
  d.line_no = 2;
  d.osdp_addr = 9;
  EXPECT_TRUE(IsDeviceAddressTaken(CreateDevice(**now, d).status()));
}

// The injected sleep function records the delays instead of waiting, so the test takes none of the
// 1260 ms that they add up to.
TEST(DeviceIntakeRetry, BusyStoreIsTriedEightTimesWithoutAFinalWait) {
  std::vector<int64_t> waits;
  int calls = 0;
  Status st = RetryBusy(
      [&] {
        ++calls;
        return UnavailableError("database is locked");
      },
      [&](std::chrono::milliseconds d) { waits.push_back(d.count()); });
  EXPECT_EQ(st.message(), "database is locked");
  EXPECT_EQ(calls, 8);
  // Eight attempts leave seven gaps. The delay doubles from 20 to 320 ms and then stays there.
  EXPECT_EQ(waits, (std::vector<int64_t>{20, 40, 80, 160, 320, 320, 320}));
  calls = 0;
  waits.clear();
  // A second call would return Ok, so a wrong retry would show in the status as well as in the
  // count.
  st = RetryBusy([&] { return ++calls == 1 ? InternalError("disk I/O error") : Status::Ok(); },
                 [&](std::chrono::milliseconds d) { waits.push_back(d.count()); });
  EXPECT_EQ(st.message(), "disk I/O error");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
}  // namespace acs::hwapi
