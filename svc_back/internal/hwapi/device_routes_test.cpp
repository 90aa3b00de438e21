// Device record routes through the hardware API router: the dispatcher's answers, the record life
// cycle with its journal events and data changes, and the masked key round trip.
#include <memory>

#include <gtest/gtest.h>

#include "common/http/request.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/testing/recorder.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/audit_helpers.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/hwapi/test_fixture.h"
#include "svc_back/internal/hwapi/test_writer.h"

namespace acs::hwapi {
namespace {

// Exercises the device record routes end to end: requests go through the router by Do(), and the
// outcome is checked in the answer, the stored row, the journal events and the published messages.
// The fixture stores three lines and a fixed operator, then gathers events and messages in
// journal_ and published_, which keep growing through a test, so the expected counts and indexes
// are cumulative. Steps within a test build on the record left by the steps before them and cannot
// be reordered freely. Keys are followed through two forms: raw in the stored props, masked or
// absent in what leaves the store. The final test needs no fixture and checks the label and
// reference helpers directly.
constexpr const char* kScbk = "00112233445566778899AABBCCDDEEFF";
constexpr const char* kPending = "FFEEDDCCBBAA99887766554433221100";

class DeviceRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    StoreLines({1, 2, 5});
    server_->SetAuditActorResolver([](const http::Request&) {
      return journalapi::Actor{"operator", "4", "admin"};
    });
  }

  // Reads the record from the database instead of through GET, so keys come back as stored and can
  // be compared with the constants. A missing record or failed read is reported with its id, but
  // does not stop the test: the caller goes on with a default DeviceDTO, and its later checks may
  // then fail as a consequence.
  DeviceDTO Stored(int64_t id) {
    auto d = GetDevice(*db_, id);
    EXPECT_TRUE(d.ok() && *d) << id;
    return d.ok() && *d ? **d : DeviceDTO{};
  }
  // Keeps publishing order, so index 0 is the first message of that type since published_ was last
  // cleared. The topic must match in full, including serial 3905, which a device gets when its
  // create request names no controller.
  std::vector<Json> PublishedOf(const std::string& type) {
    std::vector<Json> out;
    for (const auto& p : published_) {
      if (p.topic == "FEMO/data_change/3905/" + type) out.push_back(p.body["payload"]);
    }
    return out;
  }
  // No message carries a key in the clear.
  void ExpectNoKeyPublished() {
    // Searching the serialized text finds a key at any depth, under any field name. Only the two
    // long constants are looked for; a test that stores another key, such as "A1B2", has to search
    // for that itself.
    for (const auto& p : published_) {
      std::string text = json::Write(p.body);
      EXPECT_EQ(text.find(kScbk), std::string::npos) << p.topic;
      EXPECT_EQ(text.find(kPending), std::string::npos) << p.topic;
    }
  }
};

// Creates one device, 12, and sends it a table of requests that must leave it untouched. The
// checks after the table rely on that, so a row that really changes something does not belong
// here.
TEST_F(DeviceRoutesTest, DispatcherAnswers) {
  ASSERT_EQ(Do("POST", "/api/v1/devices", R"({"deviceId":12,"lineNo":1,"osdpAddr":3})").status(),
            201);
  // The create has already been announced and journaled. Without clearing both recorders, the
  // emptiness checks after the loop would fail on those entries.
  published_.clear();
  journal_.events.clear();
  // The numeric rows sit just past their limits: 99999999999999999999 has 20 digits while the
  // largest int64 has 19, and 4294967296 is 2^32, one more than 32 unsigned bits hold. "+12" and a
  // trailing slash still reach device 12, but "2x" is refused as a whole instead of being read as
  // 2. Error texts include the path of the faulty field, for example rules[0].slot, so renaming a
  // field changes the answer.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // expected error text; empty: not an error answer
  } cases[] = {
      {"GET", "/api/v1/devices/12", "", 200, ""},
      {"GET", "/api/v1/devices/12/", "", 200, ""},
      {"GET", "/api/v1/devices/+12", "", 200, ""},
      {"GET", "/api/v1/devices/12/unknown", "", 400, "invalid deviceId path"},
      {"GET", "/api/v1/devices/abc", "", 400, "invalid deviceId"},
      {"GET", "/api/v1/devices/abc/components", "", 400, "invalid deviceId"},
      {"POST", "/api/v1/devices/x/cmd", "", 400, "invalid deviceId"},
      {"GET", "/api/v1/devices/99999999999999999999", "", 400, "invalid deviceId"},
      {"PATCH", "/api/v1/devices/12", "", 405, "method not allowed"},
      {"PATCH", "/api/v1/devices", "", 405, "method not allowed"},
      {"PUT", "/api/v1/devices/12/components", "{}", 405, "method not allowed"},
      {"GET", "/api/v1/devices/99", "", 404, "not found"},
      {"PUT", "/api/v1/devices/99", "{}", 404, "not found"},
      {"DELETE", "/api/v1/devices/99", "", 404, "not found"},
      {"POST", "/api/v1/devices/99/components", R"({"componentType":"reader","componentDevNo":0})",
       404, "not found"},
      {"GET", "/api/v1/devices?lineNo=2x", "", 400, "invalid lineNo"},
      {"GET", "/api/v1/devices?controllerSerial=abc", "", 400, "invalid controllerSerial"},
      {"GET", "/api/v1/devices?controllerSerial=4294967296", "", 400, "invalid controllerSerial"},
      {"POST", "/api/v1/devices", R"({"controllerSerial":"0"})", 400, "invalid controllerSerial"},
      {"POST", "/api/v1/devices", R"({"controllerSerial":"39 05"})", 400,
       "invalid controllerSerial"},
      {"POST", "/api/v1/devices", R"({"lineNo":1,"bogus":1})", 400,
       "json: unknown field \"bogus\""},
      {"POST", "/api/v1/devices", "", 400, "EOF"},
      {"POST", "/api/v1/devices", R"({"capabilities":[1]})", 400,
       "json: cannot decode array into field \"capabilities\" of type object"},
      {"POST", "/api/v1/devices",
       R"({"props":{"dalvJuv":{"readerProfile":{"rules":[{"slot":9}]}}}})", 400,
       "invalid device props: dalvJuv.readerProfile.rules[0].slot must be in 0..7"},
      // Slots 2, 0, 0 would settle as 2, 1, 2: two rules for one reader slot.
      {"PUT", "/api/v1/devices/12",
       R"({"props":{"dalvJuv":{"readerProfile":{"rules":[{"slot":2},{},{}]}}}})", 400,
       "invalid device props: dalvJuv.readerProfile.rules[2].slot 2 is already used by rules[0]"},
      {"PUT", "/api/v1/devices/12", R"({"props":"x"})", 400,
       "json: cannot decode string into field \"props\" of type object"},
      {"PUT", "/api/v1/devices/12",
       R"({"props":{"dalvJuv":{"readerProfile":{"rules":[{"storage":{"keyHex":"ABC"}}]}}}})", 400,
       "invalid device props: dalvJuv.readerProfile.rules[0].storage.keyHex must have even length"},
      {"PUT", "/api/v1/devices/12", R"({"state":"new","extra":true})", 400,
       "json: unknown field \"extra\""},
      {"POST", "/api/v1/devices/12/components",
       R"({"componentType":"reader","componentDevNo":"0"})", 400, "*"},
      {"POST", "/api/v1/devices/12/cmd", "{}", 400, "missing componentType/cmdType"},
      {"DELETE", "/api/v1/devices/12/reset", "", 409, "device is not provisional"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json; charset=utf-8");
    // "*" stands for some non-empty error text, used where the exact wording is not pinned down.
    if (c.error == "*") {
      EXPECT_FALSE(w.JSON()["error"].get<std::string>().empty());
    } else if (!c.error.empty()) {
      // Compares the whole body, so an extra field or a lost trailing newline fails too, not just
      // a changed message.
      EXPECT_EQ(w.body(), json::Write(Json::object({{"error", c.error}})) + "\n");
    } else {
      EXPECT_EQ(w.JSON()["deviceId"], 12);
    }
  }
  // A refused or missing request changes nothing and announces nothing.
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(journal_.events.empty());
  EXPECT_EQ(Stored(12).line_no, 1);
  // Device 12 was created without props, so this block is the default that the create filled in.
  EXPECT_EQ(json::Write(Stored(12).props), R"({"secureChannel":{"mode":"compatScbkd"}})");

  // The router cleans a doubled slash before the handler sees it.
  auto w = Do("GET", "/api/v1/devices//12");
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.headers().Get("Location"), "/api/v1/devices/12");

  // Lists: none for another controller or line; all lines with an empty lineNo.
  EXPECT_EQ(Do("GET", "/api/v1/devices?controllerSerial=777").body(), "null\n");
  EXPECT_EQ(Do("GET", "/api/v1/devices?lineNo=9").body(), "null\n");
  EXPECT_EQ(Do("GET", "/api/v1/devices?lineNo=").JSON().size(), 1u);
  // Listing the components of an unknown device is an empty list, while posting a component to the
  // same device is a 404 in the table above.
  EXPECT_EQ(Do("GET", "/api/v1/devices/99/components").body(), "null\n");
  // An id in use is refused in the API's words, not the store's.
  auto taken = Do("POST", "/api/v1/devices", R"({"deviceId":12})");
  EXPECT_EQ(taken.status(), 409);
  EXPECT_EQ(taken.JSON()["error"], "device 12 already exists");
}

// Follows one record from create to delete. Journal events run 1, 2, 3, stay at 3 for the
// component, and reach 4 with the delete; item changes run 1, 2, 3, 4 up to the component. An
// added step that writes shifts the counts and indexes after it.
TEST_F(DeviceRoutesTest, LifecycleJournalsAndAnnounces) {
  auto created =
      Do("POST", "/api/v1/devices",
         std::string(R"({"lineNo":2,"osdpAddr":5,"enabled":true,"pidModel":7,"serialNumber":77,)") +
             R"("vendorName":"ignored","capabilities":{"readersCount":2,"relays":1},)" +
             R"("props":{"secureChannel":{"mode":"enforcedScbk","confirmedScbk":")" + kScbk +
             R"("}}})");
  // Has to be fatal, because the next line takes the assigned id out of the body and the rest of
  // the test depends on it.
  ASSERT_EQ(created.status(), 201) << created.body();
  int64_t id = created.JSON()["deviceId"].get<int64_t>();
  EXPECT_GT(id, 0);
  EXPECT_EQ(created.body(),
            R"({"deviceId":)" + std::to_string(id) + R"(,"status":"created"})" + "\n");

  DeviceDTO stored = Stored(id);
  // Neither the serial nor the state was sent, so both are defaults. vendorName was sent and is
  // accepted without an unknown-field error, yet it is not stored.
  EXPECT_EQ(stored.controller_serial, "3905");
  EXPECT_EQ(stored.state, "unknown");
  EXPECT_FALSE(stored.vendor_name.has_value());
  EXPECT_EQ(stored.props["secureChannel"]["confirmedScbk"], kScbk);

  Json read = Do("GET", "/api/v1/devices/" + std::to_string(id)).JSON();
  // The answer equals ToJson() of the raw record and still shows the marker, so the masking
  // happens in ToJson(). Code that writes props by another way has to deal with the keys itself.
  EXPECT_EQ(read, stored.ToJson());
  EXPECT_EQ(read["props"]["secureChannel"]["confirmedScbk"], kRedactedSecret);
  EXPECT_EQ(Do("GET", "/api/v1/devices?lineNo=2").JSON(), Json::array({read}));
  // The create turned the capabilities into component rows numbered from 0 within each type:
  // readersCount 2 gives readers 0 and 1, relays 1 gives relay 0. Comparing text also fixes the
  // order of rows and fields.
  EXPECT_EQ(json::Write(Do("GET", "/api/v1/devices/" + std::to_string(id) + "/components").JSON()),
            "[" +
                Sprintf(R"({"deviceId":%lld,"componentType":"reader","componentDevNo":0},)",
                        (long long)id) +
                Sprintf(R"({"deviceId":%lld,"componentType":"reader","componentDevNo":1},)",
                        (long long)id) +
                Sprintf(R"({"deviceId":%lld,"componentType":"relay","componentDevNo":0})",
                        (long long)id) +
                "]");

  ASSERT_EQ(PublishedOf("dev_list_change").size(), 1u);
  EXPECT_EQ(json::Write(PublishedOf("dev_list_change")[0]),
            R"({"addedDeviceIds":[)" + std::to_string(id) + R"(],"removedDeviceIds":[]})");
  ASSERT_EQ(PublishedOf("dev_list_item_change").size(), 1u);
  // The announced device is the same masked document that GET returns, so a subscriber can use it
  // without reading the record again.
  EXPECT_EQ(PublishedOf("dev_list_item_change")[0],
            json::SortedObject({{"device", read}, {"deviceId", id}}));
  ASSERT_EQ(journal_.events.size(), 1u);
  {
    const auto& ev = journal_.events[0];
    EXPECT_EQ(ev.type_code, "device.created");
    EXPECT_EQ(ev.summary, "Создано устройство: устройство №" + std::to_string(id));
    // The order is device, line, operator, and the checks below go by index. The operator entry
    // comes from the actor resolver set in SetUp().
    ASSERT_EQ(ev.refs.size(), 3u);
    EXPECT_EQ(ev.refs[0].id, std::to_string(id));
    EXPECT_EQ(ev.refs[0].label, "устройство №" + std::to_string(id));
    EXPECT_EQ(ev.refs[1].label, "линия 2");
    EXPECT_EQ(ev.refs[2].role, "operator");
    // A create has only an after side and a delete only a before side; an update carries both.
    EXPECT_FALSE(ev.changes_before.has_value());
    ASSERT_TRUE(ev.changes_after.has_value());
    // The journal copy leaves the key out altogether instead of putting the marker in its place,
    // unlike the API answer above.
    EXPECT_EQ(json::Write((*ev.changes_after)["props"]),
              R"({"secureChannel":{"mode":"enforcedScbk"}})");
    ASSERT_EQ(ev.change_labels.size(), 1u);
    EXPECT_EQ(ev.source.topic, "api:/api/v1/devices");
  }

  // Update: move to line 5; both lines get value labels.
  auto upd =
      Do("PUT", "/api/v1/devices/" + std::to_string(id), R"({"lineNo":5,"state":"configured"})");
  EXPECT_EQ(upd.status(), 200);
  EXPECT_EQ(upd.body(), "{\"status\":\"ok\"}\n");
  ASSERT_EQ(journal_.events.size(), 2u);
  {
    const auto& ev = journal_.events[1];
    EXPECT_EQ(ev.type_code, "device.updated");
    // After a move the event refers to the new line. The old one remains visible in changes_before
    // and in the first value label.
    EXPECT_EQ(ev.refs[1].id, "5");
    EXPECT_EQ((*ev.changes_before)["lineNo"], 2);
    EXPECT_EQ((*ev.changes_after)["lineNo"], 5);
    EXPECT_EQ((*ev.changes_after)["state"], "configured");
    ASSERT_EQ(ev.change_labels.size(), 2u);
    EXPECT_EQ(ev.change_labels[0].label, "линия 2");
    EXPECT_EQ(ev.change_labels[1].label, "линия 5");
  }
  ASSERT_EQ(PublishedOf("dev_list_item_change").size(), 2u);
  EXPECT_EQ(PublishedOf("dev_list_item_change")[1]["device"]["lineNo"], 5);

  // An empty update changes nothing yet is journaled and announced.
  EXPECT_EQ(Do("PUT", "/api/v1/devices/" + std::to_string(id), "{}").status(), 200);
  EXPECT_EQ(journal_.events.size(), 3u);
  EXPECT_EQ(PublishedOf("dev_list_item_change").size(), 3u);
  EXPECT_EQ(Stored(id).line_no, 5);

  // A component slot of its own; not journaled.
  auto comp =
      Do("POST", "/api/v1/devices/" + std::to_string(id) + "/components",
         R"({"deviceId":999,"componentType":"contact","componentDevNo":0,"props":{"x":1}})");
  EXPECT_EQ(comp.status(), 201);
  EXPECT_EQ(comp.body(), "{\"status\":\"created\"}\n");
  EXPECT_EQ(journal_.events.size(), 3u);
  EXPECT_EQ(PublishedOf("dev_list_item_change").size(), 4u);
  auto comps = ListDeviceComponents(*db_, id);
  ASSERT_TRUE(comps.ok());
  // Two readers and one relay from the capabilities plus this contact make 4. The contact is
  // listed first although it was added last, so the list is not in insertion order.
  ASSERT_EQ(comps->size(), 4u);
  EXPECT_EQ((*comps)[0].component_type, "contact");
  // The body named device 999, but the id in the path decides which device owns the component.
  EXPECT_EQ((*comps)[0].device_id, id);

  // Delete.
  auto del = Do("DELETE", "/api/v1/devices/" + std::to_string(id));
  EXPECT_EQ(del.status(), 200);
  EXPECT_EQ(del.body(), "{\"status\":\"ok\"}\n");
  ASSERT_EQ(journal_.events.size(), 4u);
  {
    const auto& ev = journal_.events[3];
    EXPECT_EQ(ev.type_code, "device.deleted");
    EXPECT_EQ(ev.summary, "Удалено устройство: устройство №" + std::to_string(id));
    EXPECT_FALSE(ev.changes_after.has_value());
    EXPECT_EQ((*ev.changes_before)["deviceId"], id);
    // The before side is the journal's copy of the deleted record, and the key is removed from it
    // just as on create.
    EXPECT_FALSE((*ev.changes_before)["props"]["secureChannel"].contains("confirmedScbk"));
    ASSERT_EQ(ev.change_labels.size(), 1u);
  }
  ASSERT_EQ(PublishedOf("dev_list_change").size(), 2u);
  EXPECT_EQ(json::Write(PublishedOf("dev_list_change")[1]),
            R"({"addedDeviceIds":[],"removedDeviceIds":[)" + std::to_string(id) + "]}");
  EXPECT_EQ(Do("GET", "/api/v1/devices/" + std::to_string(id)).status(), 404);
  // The component rows are no longer listed once the device is gone, including the contact that
  // was added separately.
  EXPECT_EQ(Do("GET", "/api/v1/devices/" + std::to_string(id) + "/components").body(), "null\n");
  ExpectNoKeyPublished();
}

// The journal is written after the change is stored, and its failure does not undo the change: the
// caller gets a 500 although the write took effect. The rows depend on each other. PUT and DELETE
// on an unknown device would answer 404, so their 500 with this text shows that the create of 21
// was kept.
TEST_F(DeviceRoutesTest, WritesWhoseRecordFailsAnswerTheFailure) {
  journal_.fail_with = UnavailableError("database or disk is full");
  const struct {
    std::string method, target, body;
  } writes[] = {
      {"POST", "/api/v1/devices", R"({"deviceId":21,"lineNo":1,"osdpAddr":4})"},
      {"PUT", "/api/v1/devices/21", R"({"osdpAddr":5})"},
      {"DELETE", "/api/v1/devices/21", ""},
  };
  for (const auto& c : writes) {
    auto w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), 500) << c.method;
    EXPECT_EQ(w.JSON()["error"],
              "change stored, but its journal record failed: database or disk is full")
        << c.method;
  }
  // The changes themselves were stored and announced.
  EXPECT_EQ(Do("GET", "/api/v1/devices/21").status(), 404);
  EXPECT_FALSE(published_.empty());
}

// Sends props with markers back to the server in three situations: over stored keys, where no key
// is stored, and in a new record. The marker must never end up in the store as if it were a key.
TEST_F(DeviceRoutesTest, MaskedKeysRoundTripKeepsStoredKeys) {
  // Places keys in four spots: encryptionKey, confirmedScbk, pendingScbk and the keyHex of rule 0.
  // Rule 1 is left without one to check that masking does not invent a key.
  const std::string props =
      std::string(R"({"encryptionKey":")") + kScbk +
      R"(","secureChannel":{"mode":"enforcedScbk","confirmedScbk":")" + kScbk +
      R"(","pendingScbk":")" + kPending +
      R"("},"dalvJuv":{"readerProfile":{"rules":[{"storage":{"keyHex":"A1B2"}},{}]}}})";
  auto created =
      Do("POST", "/api/v1/devices", R"({"deviceId":7,"lineNo":1,"props":)" + props + "}");
  ASSERT_EQ(created.status(), 201) << created.body();
  const Json stored_before = Stored(7).props;
  ASSERT_EQ(stored_before["dalvJuv"]["readerProfile"]["rules"][0]["storage"]["keyHex"], "A1B2");

  // The operator reads the device, changes the mode and the first rule's name and sends the props
  // back with the markers: every key stays as stored.
  Json answer = Do("GET", "/api/v1/devices/7").JSON();
  Json sent = answer["props"];
  EXPECT_EQ(sent["encryptionKey"], kRedactedSecret);
  EXPECT_EQ(sent["secureChannel"]["pendingScbk"], kRedactedSecret);
  EXPECT_EQ(sent["dalvJuv"]["readerProfile"]["rules"][0]["storage"]["keyHex"], kRedactedSecret);
  // The marker appears only where a key is stored, so a reader of the answer can tell a hidden key
  // from a missing one.
  EXPECT_FALSE(sent["dalvJuv"]["readerProfile"]["rules"][1]["storage"].contains("keyHex"));
  sent["secureChannel"]["mode"] = "compatScbkd";
  sent["dalvJuv"]["readerProfile"]["rules"][0]["name"] = "Main";
  ASSERT_EQ(Do("PUT", "/api/v1/devices/7", json::Write(Json::object({{"props", sent}}))).status(),
            200);
  // Reads the store again, because an answer would show the marker whether or not the right key
  // survived.
  Json now = Stored(7).props;
  EXPECT_EQ(now["secureChannel"]["mode"], "compatScbkd");
  EXPECT_EQ(now["secureChannel"]["confirmedScbk"], kScbk);
  EXPECT_EQ(now["secureChannel"]["pendingScbk"], kPending);
  EXPECT_EQ(now["encryptionKey"], kScbk);
  EXPECT_EQ(now["dalvJuv"]["readerProfile"]["rules"][0]["storage"]["keyHex"], "A1B2");
  EXPECT_EQ(now["dalvJuv"]["readerProfile"]["rules"][0]["name"], "Main");

  // A marker where nothing is stored stands for no key; a real key replaces the stored one.
  Json second = now;
  second["secureChannel"]["pendingScbk"] = kPending;  // as svc_osdp sends it
  second["secureChannel"].erase("confirmedScbk");
  second["dalvJuv"]["readerProfile"]["rules"][1]["storage"]["keyHex"] = kRedactedSecret;
  second["secureChannel"]["lastKeysetStatus"] = "applied";
  ASSERT_EQ(Do("PUT", "/api/v1/devices/7", json::Write(Json::object({{"props", second}}))).status(),
            200);
  now = Stored(7).props;
  // A write that names no confirmed key of its own never drops the stored one.
  EXPECT_EQ(now["secureChannel"]["confirmedScbk"], kScbk);
  EXPECT_EQ(now["secureChannel"]["lastKeysetStatus"], "applied");
  // The marker had no stored key to stand for, so the field is dropped instead of being saved with
  // the marker text.
  EXPECT_FALSE(now["dalvJuv"]["readerProfile"]["rules"][1]["storage"].contains("keyHex"));

  // A marker in a new record is no key either.
  ASSERT_EQ(
      Do("POST", "/api/v1/devices",
         std::string(R"({"deviceId":8,"lineNo":2,"props":{"secureChannel":{"confirmedScbk":")") +
             kRedactedSecret + "\"}}}")
          .status(),
      201);
  // With its marker dropped, the block ends up the same as for a device created without props.
  EXPECT_EQ(json::Write(Stored(8).props), R"({"secureChannel":{"mode":"compatScbkd"}})");

  // Answers, data changes and journal copies never hold the keys.
  for (const auto& ev : journal_.events) {
    // Either side may be absent, as for a create or a delete, so each is tested before it is read.
    for (const auto* side : {&ev.changes_before, &ev.changes_after}) {
      if (!side->has_value()) continue;
      std::string text = json::Write(**side);
      EXPECT_EQ(text.find(kScbk), std::string::npos) << ev.type_code;
      // Journal copies must be free of the marker as well, since keys are removed there and not
      // masked. Published messages may hold the marker, so the check on them looks for keys only.
      EXPECT_EQ(text.find(kRedactedSecret), std::string::npos) << ev.type_code;
      EXPECT_EQ(text.find("A1B2"), std::string::npos) << ev.type_code;
    }
  }
  ExpectNoKeyPublished();
  // ExpectNoKeyPublished() does not know the short rule key, so it is searched for here.
  for (const auto& p : published_) EXPECT_EQ(json::Write(p.body).find("A1B2"), std::string::npos);
  // The list route builds its answer from many records and has to mask them as the single read
  // does.
  EXPECT_EQ(Do("GET", "/api/v1/devices").body().find(kPending), std::string::npos);
}

// A capability count above what a capability record can carry (one byte) is refused on the routes
// and in a device's reported revision alike, before any row is written; the largest count passes.
// The field service confirms a new key while an operator still edits an older copy of the props:
// the operator's write keeps the confirmed key, whatever the secure-channel block it carries.
TEST_F(DeviceRoutesTest, ConfirmedKeySurvivesAnOlderPropsWrite) {
  ASSERT_EQ(Do("POST", "/api/v1/devices",
               R"({"deviceId":8,"lineNo":2,"props":{"secureChannel":{"mode":"compatScbkd"}}})")
                .status(),
            201);
  // Taken before any key is confirmed, so this copy has neither confirmedScbk nor encryptionKey,
  // not even as markers.
  Json older = Do("GET", "/api/v1/devices/8").JSON()["props"];
  const std::string confirmed =
      std::string(R"({"props":{"encryptionKey":")") + kScbk +
      R"(","secureChannel":{"mode":"enforcedScbk","lastKeysetStatus":"applied","confirmedScbk":")" +
      kScbk + R"("}}})";
  ASSERT_EQ(Do("PUT", "/api/v1/devices/8", confirmed).status(), 200);
  // The cases run one after another on the same record without restoring it, so both keys have to
  // survive three writes in a row. The second case sends no secureChannel at all, and none of them
  // names encryptionKey: leaving a key out is not a way to delete it.
  struct Case {
    std::string name;
    Json props;
  } cases[] = {
      {"older copy", older},
      {"no block", json::ParseFirst(R"({"label":"door 2"})").value()},
      {"block without key",
       json::ParseFirst(R"({"secureChannel":{"mode":"enforcedScbk","lastKeysetStatus":"idle"}})")
           .value()},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(
        Do("PUT", "/api/v1/devices/8", json::Write(Json::object({{"props", c.props}}))).status(),
        200)
        << c.name;
    Json now = Stored(8).props;
    EXPECT_EQ(now["secureChannel"]["confirmedScbk"], kScbk) << c.name;
    EXPECT_EQ(now["encryptionKey"], kScbk) << c.name;
  }
  // A write that names another key, or a secret-store reference, replaces it.
  ASSERT_EQ(
      Do("PUT", "/api/v1/devices/8",
         std::string(R"({"props":{"secureChannel":{"mode":"enforcedScbk","confirmedScbk":")") +
             kPending + R"("}}})")
          .status(),
      200);
  EXPECT_EQ(Stored(8).props["secureChannel"]["confirmedScbk"], kPending);
  ASSERT_EQ(Do("PUT", "/api/v1/devices/8",
               R"({"props":{"secureChannel":{"mode":"enforcedScbk","secretRef":"dev-8"}}})")
                .status(),
            200);
  // A secretRef is the exception to keeping an unnamed key. The block with only a mode and a
  // status kept the confirmed key above; this one names another source for it, so the stored key
  // goes.
  EXPECT_FALSE(Stored(8).props["secureChannel"].contains("confirmedScbk"));
  EXPECT_EQ(Stored(8).props["secureChannel"]["secretRef"], "dev-8");
  ExpectNoKeyPublished();
}

TEST_F(DeviceRoutesTest, CapabilityCountsAreBounded) {
  // Gives -1 when the count cannot be read, so a failed query is not mistaken for a device with no
  // components.
  auto components = [&](int64_t id) {
    auto n = db_->QueryRow("SELECT COUNT(*) FROM device_components WHERE device_id=?", {id});
    return n.ok() && *n ? (*n)->Int(0) : -1;
  };
  // Both spellings of a count are checked, and a number in a string counts as a number: "256" is
  // refused. Values too large for int64 are reported as its maximum, so 18446744073709551615 and
  // 1e300 both show as 9223372036854775807. One bad count refuses the whole object, even when
  // readersCount 1 beside it is fine.
  struct Case {
    std::string caps;
    std::string error;  // empty: taken
  } cases[] = {
      {R"({"readersCount":3000})", "invalid device capabilities: readersCount 3000 exceeds 255"},
      {R"({"readers":"256"})", "invalid device capabilities: readers 256 exceeds 255"},
      {R"({"contactsCount":9223372036854775807})",
       "invalid device capabilities: contactsCount 9223372036854775807 exceeds 255"},
      {R"({"relaysCount":18446744073709551615})",
       "invalid device capabilities: relaysCount 9223372036854775807 exceeds 255"},
      {R"({"relays":1e300})",
       "invalid device capabilities: relays 9223372036854775807 exceeds 255"},
      {R"({"readersCount":1,"contacts":300})",
       "invalid device capabilities: contacts 300 exceeds 255"},
      {R"({"readersCount":255,"contactsCount":2,"relaysCount":-1})", ""},
  };
  int64_t next = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    const int64_t id = next++;
    auto w = Do("POST", "/api/v1/devices",
                R"({"deviceId":)" + std::to_string(id) + R"(,"lineNo":5,"osdpAddr":)" +
                    std::to_string(id - 90) + R"(,"capabilities":)" + c.caps + "}");
    if (c.error.empty()) {
      EXPECT_EQ(w.status(), 201) << w.body();
      // 255 readers plus 2 contacts make 257 components; the relay count of -1 is accepted and
      // adds none.
      EXPECT_EQ(components(id), 257);
      continue;
    }
    EXPECT_EQ(w.status(), 400) << w.body();
    EXPECT_EQ(w.JSON().value("error", ""), c.error);
    // The refused create must leave no device row, which is also what lets the next request create
    // the same id.
    EXPECT_FALSE(GetDevice(*db_, id)->has_value());
    EXPECT_EQ(components(id), 0);

    // The same counts in an update of a stored device, and in a device's report.
    ASSERT_EQ(Do("POST", "/api/v1/devices",
                 R"({"deviceId":)" + std::to_string(id) + R"(,"lineNo":5,"osdpAddr":)" +
                     std::to_string(id - 90) + "}")
                  .status(),
              201);
    w = Do("PUT", "/api/v1/devices/" + std::to_string(id), R"({"capabilities":)" + c.caps + "}");
    EXPECT_EQ(w.status(), 400) << w.body();
    EXPECT_EQ(w.JSON().value("error", ""), c.error);
    EXPECT_TRUE(Stored(id).capabilities.is_null());
    // The report path takes the capabilities as JSON text and does not pass through the routes,
    // yet it must give the same message and store no revision.
    Status st = UpsertDeviceRevisionParts(*db_, id, DevicePassport{}, c.caps);
    EXPECT_EQ(st.message(), c.error);
    EXPECT_FALSE(GetDeviceRevision(*db_, id)->has_value());
    // A revision row written before the bound existed is refused when applied.
    ASSERT_TRUE(db_->Exec("INSERT INTO device_revision (device_id, capabilities_json) VALUES (?,?)",
                          {id, c.caps})
                    .ok());
    // Both ways of applying a revision have to check the stored text again, since the direct
    // insert above went around the check made on writing.
    EXPECT_EQ(ApplyDeviceRevisionCapabilities(*db_, id).message(), c.error);
    EXPECT_EQ(ApplyDeviceRevisionAll(*db_, id, true).status().message(), c.error);
    EXPECT_EQ(components(id), 0);
  }
}

// Needs neither server nor database: the helpers build their results from the values passed in.
TEST(DeviceAuditHelpers, LabelsAndReferences) {
  // A reader and an I/O module of one model are told apart by their numbers.
  struct Case {
    // Vendor and model are trimmed, and a blank one counts as missing: "Acme" with "  " gives
    // (Acme), while " R10 " beside it gives (Acme R10). The brackets vanish when both are missing.
    // pid_model does not enter the label, and id 0 leaves out the number.
    int64_t id;
    std::optional<std::string> vendor, model;
    std::optional<int64_t> pid_model;
    std::string label;
  } cases[] = {
      {4, "  Acme ", std::nullopt, std::nullopt, "устройство №4 (Acme)"},
      {4, "Acme", "  ", std::nullopt, "устройство №4 (Acme)"},
      {4, "Acme", " R10 ", 3, "устройство №4 (Acme R10)"},
      {5, std::nullopt, "R10", 3, "устройство №5 (R10)"},
      {6, std::nullopt, std::nullopt, 1, "устройство №6"},
      {7, std::nullopt, std::nullopt, 1, "устройство №7"},
      {0, std::nullopt, std::nullopt, 0, "устройство"},
  };
  for (const auto& c : cases) {
    DeviceDTO d;
    d.vendor_name = c.vendor;
    d.model_name = c.model;
    d.pid_model = c.pid_model;
    EXPECT_EQ(DeviceAuditLabel(c.id, d), c.label);
  }
  journalapi::Ref ref = DeviceAuditRef(12, DeviceDTO{});
  EXPECT_EQ(ref.role, "device");
  EXPECT_EQ(ref.type, "device");
  EXPECT_EQ(ref.id, "12");
  EXPECT_EQ(ref.label, "устройство №12");
  DeviceDTO on0, on2, on3, on5;
  on2.line_no = 2;
  on3.line_no = 3;
  on5.line_no = 5;
  // A device with no line set yields an entirely empty reference, so a caller can recognize that
  // there is nothing to refer to.
  journalapi::Ref none = DeviceLineAuditRef(on0);
  EXPECT_TRUE(none.role.empty() && none.type.empty() && none.id.empty() && none.label.empty());
  journalapi::Ref line = DeviceLineAuditRef(on3);
  EXPECT_EQ(line.role, "line");
  EXPECT_EQ(line.id, "3");
  EXPECT_EQ(line.label, "линия 3");
  auto moved = DeviceChangeLabels(on2, on5);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].field, "lineNo");
  EXPECT_EQ(moved[0].value, 2);
  EXPECT_EQ(moved[1].label, "линия 5");
  // The same line before and after gives one label instead of a repeated pair, and a device with
  // no line gives none.
  EXPECT_EQ(DeviceChangeLabels(on2, on2).size(), 1u);
  EXPECT_TRUE(DeviceChangeLabels(on0, on0).empty());
  LineDTO l;
  l.line_no = 4;
  EXPECT_EQ(LineAuditLabel(l), "линия 4");
  // The smallest int64 is written as a subtraction because 9223372036854775808 without its sign
  // does not fit long long. Its text must keep the sign and all the digits.
  EXPECT_EQ(AuditInt64ID(-9223372036854775807LL - 1), "-9223372036854775808");
}

}  // namespace
}  // namespace acs::hwapi
