// End-to-end checks of the access-object model of tolm-server with a real broker: the built-in
// types seeded at every start, access objects of each built-in type configured over HTTP
// (components bound to device channels, tags, behaviour/binding/time templates applied) with their
// data changes, the behaviour slice that carries them, refusals of bad input, and the production
// calendar routes that need no outside service.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>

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

// Key-order-blind text of a value, for comparing records.
std::string Canon(const Json& j) { return json::Write(j, {.sort_keys = true}); }

std::string Profile(int from_slot, int to_slot) {
  std::string p(288, '0');
  for (int i = from_slot; i < to_slot; ++i) p[static_cast<size_t>(i)] = '1';
  return p;
}

const std::vector<std::string> kBuiltInTypes = {"barrier", "cabinet",   "cabinet_2way",
                                                "door",    "door_2way", "turnstile"};

class AccessObjectsE2ETest : public testing::BackendTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartBackend("accessobjects-e2e-observer"));
    first_types_ = HwJSON("/access-object-types");

    // Devices come from device management, which writes the store: with the program stopped, put
    // one I/O device per built-in type there (readers 0-1, relays 0-1, contacts 0-4), then start
    // the program again on the same store.
    ASSERT_EQ(server_->Stop(), 0);
    {
      auto st = OpenConfigStore();
      ASSERT_TRUE(st);
      for (size_t i = 0; i < kBuiltInTypes.size(); ++i) {
        int64_t dev = DeviceFor(i);
        ASSERT_TRUE(st->Exec("INSERT INTO devices (device_id, controller_serial, line_no, "
                             "osdp_addr, enabled, state) "
                             "VALUES (?,?,1,?,1,'configured')",
                             {dev, serial_, int64_t(i)})
                        .ok());
        for (const auto& [type, count] : std::vector<std::pair<std::string, int>>{
                 {"reader", 2}, {"relay", 2}, {"contact", 5}}) {
          for (int no = 0; no < count; ++no) {
            ASSERT_TRUE(st->Exec("INSERT INTO device_components (device_id, component_type, "
                                 "component_dev_no, props_json) "
                                 "VALUES (?,?,?,'{}')",
                                 {dev, type, int64_t(no)})
                            .ok());
          }
        }
      }
      st->Close();
    }
    ASSERT_TRUE(server_->Restart().ok()) << server_->ReadLog();
  }
  static int64_t DeviceFor(size_t i) { return 100 + static_cast<int64_t>(i); }
  static Json Parse(const std::string& body) { return ParseJson(body); }
  Json TypeDef(const std::string& code) {
    for (const auto& t : HwJSON("/access-object-types")) {
      if (t["type"] == code) return t["components"];
    }
    ADD_FAILURE() << "no type " << code;
    return Json::object();
  }
  // Creates an access object over HTTP and returns its id (0 on failure).
  int64_t CreateObject(const Json& body) {
    auto r = Hw("POST", "/access-objects", body);
    EXPECT_EQ(r.status, 201) << r.body;
    Json j = Parse(r.body);
    return j.is_object() && j.contains("accessObjectId") ? j["accessObjectId"].get<int64_t>() : 0;
  }

  Json first_types_;
};

TEST_F(AccessObjectsE2ETest, BuiltInTypesAreSeededAtFirstStartAndRewrittenAtEveryStart) {
  // The first start inserted the six built-in types in name order; the restart of SetUp kept the
  // rows.
  ASSERT_TRUE(first_types_.is_array());
  ASSERT_EQ(first_types_.size(), kBuiltInTypes.size());
  for (size_t i = 0; i < kBuiltInTypes.size(); ++i) {
    const Json& t = first_types_[i];
    SCOPED_TRACE(kBuiltInTypes[i]);
    EXPECT_EQ(t["id"], static_cast<int64_t>(i + 1));
    EXPECT_EQ(t["type"], kBuiltInTypes[i]);
    EXPECT_FALSE(t["typeName"].get<std::string>().empty());
    EXPECT_EQ(t["components"]["schema"], "aoType.v2");
    EXPECT_EQ(t["components"]["type"], kBuiltInTypes[i]);
    EXPECT_FALSE(t["components"]["slots"].empty());
    EXPECT_EQ(t["capabilities"], t["components"]["capabilities"]);
  }
  EXPECT_EQ(first_types_[0]["capabilities"]["modeModel"], "barrier");
  EXPECT_EQ(first_types_[1]["capabilities"]["semantic"], "resource");
  EXPECT_EQ(Canon(HwJSON("/access-object-types")), Canon(first_types_));

  int64_t door = CreateObject({{"type", "door"}, {"name", "Main door"}});
  ASSERT_GT(door, 0);
  Json components = HwJSON("/access-objects/" + std::to_string(door) + "/components");
  ASSERT_EQ(components.size(), 5u);

  // Edits made behind the program's back: a type renamed and emptied, two codes that are not built
  // in (one differing from a built-in code only in case), an object of such a code, the props of a
  // component wiped and one component row removed.
  ASSERT_EQ(server_->Stop(), 0);
  {
    auto st = OpenConfigStore();
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Exec("UPDATE access_object_types SET type_name='Operator door', "
                         "components_json='{\"slots\":[]}' "
                         "WHERE type='door'")
                    .ok());
    ASSERT_TRUE(
        st->Exec("INSERT INTO access_object_types (type, type_name, components_json) VALUES "
                 "('Door','Door','{}'), ('gate','Gate','{}')")
            .ok());
    ASSERT_TRUE(st->Exec("INSERT INTO access_objects (access_object_id, controller_serial, type, "
                         "name) VALUES (900,?,'gate','Old gate')",
                         {serial_})
                    .ok());
    ASSERT_TRUE(st->Exec("UPDATE access_object_components SET props_json='{\"role\":\"x\"}' WHERE "
                         "access_object_id=?",
                         {door})
                    .ok());
    ASSERT_TRUE(st->Exec("DELETE FROM access_object_components WHERE access_object_id=? AND "
                         "component_type='contact' "
                         "AND component_acc_obj_no=2",
                         {door})
                    .ok());
    st->Close();
  }
  ASSERT_TRUE(server_->Restart().ok()) << server_->ReadLog();

  // The built-in rows are back as they were (same ids, names and documents), the others are gone,
  // the component props follow the type again, and the removed row stays removed.
  EXPECT_EQ(Canon(HwJSON("/access-object-types")), Canon(first_types_));
  {
    auto st = OpenConfigStore();
    ASSERT_TRUE(st);
    auto n = st->QueryRow("SELECT COUNT(*), MAX(id) FROM access_object_types");
    ASSERT_TRUE(n.ok() && n->has_value());
    EXPECT_EQ((*n)->Int(0), 6);
    EXPECT_EQ((*n)->Int(1), 6);  // no built-in row was deleted and inserted again
    st->Close();
  }
  Json after = HwJSON("/access-objects/" + std::to_string(door) + "/components");
  Json expected = Json::array();
  for (const auto& c : components) {
    if (c["componentType"] == "contact" && c["componentAccObjNo"] == 2) continue;
    expected.push_back(c);
  }
  EXPECT_EQ(Canon(after), Canon(expected));
  EXPECT_EQ(
      Canon(components[0]["props"]),
      R"({"direction":"out","required":true,"role":"exitButton","slotKey":"contact.exitButton","type":"door","typeSchema":"aoType.v2"})");
  // An object whose type is no longer stored is kept and still readable.
  Json gate = HwJSON("/access-objects/900");
  EXPECT_EQ(gate["type"], "gate");
  EXPECT_EQ(gate["name"], "Old gate");
}

TEST_F(AccessObjectsE2ETest, EachBuiltInTypeIsConfiguredOverHttpAndReachesTheBehaviourSlice) {
  std::map<int64_t, Json> bindings_of;
  std::vector<int64_t> ids;
  size_t item_changes = 0;
  for (size_t i = 0; i < kBuiltInTypes.size(); ++i) {
    const std::string& type = kBuiltInTypes[i];
    SCOPED_TRACE(type);
    const int64_t device = DeviceFor(i);
    Json def = TypeDef(type);

    // Create from the type: one component row per slot of the type, numbered per component type.
    int64_t id = CreateObject({{"type", type}, {"name", "Object " + type}, {"uao", "UAO-" + type}});
    ASSERT_GT(id, 0);
    ids.push_back(id);
    const std::string path = "/access-objects/" + std::to_string(id);
    auto listed = inbox_.Wait(Topic("access_obj_list_change"), 1, [id](const Json& m) {
      return m["payload"]["addedAccessObjectIds"] == Json::array({id}) &&
             m["payload"]["removedAccessObjectIds"] == Json::array();
    });
    EXPECT_EQ(listed.size(), 1u);
    ++item_changes;
    auto created = inbox_.Wait(Topic("access_obj_item_change"), 1, [id](const Json& m) {
      return m["payload"]["accessObjectId"] == id;
    });
    ASSERT_EQ(created.size(), 1u);
    Json record = HwJSON(path);
    EXPECT_EQ(Canon(created[0]["payload"]["accessObject"]), Canon(record));
    EXPECT_EQ(created[0]["controllerSerial"], serial_);
    EXPECT_EQ(record["type"], type);
    EXPECT_EQ(record["controllerSerial"], serial_);
    EXPECT_EQ(record["uao"], "UAO-" + type);
    EXPECT_EQ(record["enabled"], true);

    Json components = HwJSON(path + "/components");
    ASSERT_EQ(components.size(), def["slots"].size());
    std::set<std::string> slot_keys, component_slot_keys;
    for (const auto& s : def["slots"]) slot_keys.insert(s["key"].get<std::string>());
    for (const auto& c : components) {
      EXPECT_EQ(c["accessObjectId"], id);
      EXPECT_EQ(c["props"]["type"], type);
      component_slot_keys.insert(c["props"]["slotKey"].get<std::string>());
    }
    EXPECT_EQ(component_slot_keys, slot_keys);

    // Bind every slot to the channel of the same number on this object's device.
    Json bindings = Json::array();
    Json template_rows = Json::array();
    for (const auto& c : components) {
      Json b = {{"deviceId", device},
                {"componentType", c["componentType"]},
                {"componentDevNo", c["componentAccObjNo"]},
                {"accessObjectId", id},
                {"componentAccObjNo", c["componentAccObjNo"]}};
      auto r = Hw("POST", "/bindings", b);
      ASSERT_EQ(r.status, 201) << r.body;
      EXPECT_EQ(Parse(r.body), Json({{"status", "created"}}));
      bindings.push_back(b);
      auto seen = inbox_.Wait(Topic("bindings_change"), 1, [&](const Json& m) {
        return m["payload"]["removed"] == Json::array() && m["payload"]["added"].size() == 1 &&
               Canon(m["payload"]["added"][0]) == Canon(b);
      });
      EXPECT_EQ(seen.size(), 1u) << Canon(b);
      template_rows.push_back(Json{{"componentType", c["componentType"]},
                                   {"componentAccObjNo", c["componentAccObjNo"]},
                                   {"required", c["props"]["required"]},
                                   {"componentDevNo", c["componentAccObjNo"]}});
    }
    bindings_of[id] = bindings;

    // Tags, sent unsorted with a blank; the change carries the normalised set.
    auto tr = Hw("PUT", path + "/tags", Json{{"tags", {"zone:lobby", " ", "family:" + type}}});
    ASSERT_EQ(tr.status, 200) << tr.body;
    auto tagged = inbox_.Wait(Topic("ao_tags_change"), 1, [&](const Json& m) {
      return m["payload"]["accessObjectId"] == id &&
             m["payload"]["tags"] == Json::array({"family:" + type, "zone:lobby"});
    });
    EXPECT_EQ(tagged.size(), 1u);
    EXPECT_EQ(Canon(HwJSON(path + "/tags")),
              Canon(Json::array({{{"accessObjectId", id}, {"tag", "family:" + type}},
                                 {{"accessObjectId", id}, {"tag", "zone:lobby"}}})));

    // A behaviour template holding every param of the type (the defaults, the first int param one
    // more): a "full" template.
    Json props = Json::object();
    bool bumped = false;
    for (const auto& p : def["params"]) {
      Json v = p["default"];
      if (!bumped && p["type"] == "int") {
        v = v.get<int64_t>() + 1;
        bumped = true;
      }
      props[p["key"].get<std::string>()] = v;
    }
    ASSERT_TRUE(bumped);
    auto bt = Hw("POST", "/access-object-behavior-templates",
                 Json{{"name", " Behaviour " + type + " "}, {"type", type}, {"props", props}});
    ASSERT_EQ(bt.status, 201) << bt.body;
    Json behaviour = Parse(bt.body);
    EXPECT_EQ(behaviour["name"], "Behaviour " + type);
    EXPECT_EQ(behaviour["type"], type);
    EXPECT_EQ(behaviour["kind"], "full");
    EXPECT_EQ(behaviour["schemaRef"], "aoType.v2");
    EXPECT_EQ(Canon(behaviour["props"]), Canon(props));
    EXPECT_EQ(Canon(HwJSON("/access-object-behavior-templates/" +
                           std::to_string(behaviour["templateId"].get<int64_t>()))),
              Canon(behaviour));

    // A binding template that records the plan just carried out.
    auto bn = Hw("POST", "/access-object-binding-templates",
                 Json{{"name", "Wiring " + type}, {"type", type}, {"rows", template_rows}});
    ASSERT_EQ(bn.status, 201) << bn.body;
    Json wiring = Parse(bn.body);
    EXPECT_EQ(Canon(wiring["rows"]), Canon(template_rows));
    EXPECT_EQ(Canon(HwJSON("/access-object-binding-templates/" +
                           std::to_string(wiring["templateId"].get<int64_t>()))),
              Canon(wiring));

    // A time template: office hours on normal days, the rest always open.
    const std::string office = Profile(8 * 12, 18 * 12);
    auto tt = Hw("POST", "/access-object-time-templates",
                 Json{{"name", "Hours " + type},
                      {"profiles", {{"normal", "\n" + office + "  "}}},
                      {"useProductionCalendar", true}});
    ASSERT_EQ(tt.status, 201) << tt.body;
    Json hours = Parse(tt.body);
    EXPECT_EQ(json::Write(hours["profiles"]), json::Write(Json{{"extended", std::string(288, '1')},
                                                               {"normal", office},
                                                               {"short", std::string(288, '1')}}));
    EXPECT_EQ(hours["useProductionCalendar"], true);
    EXPECT_EQ(hours["schemaRef"], "aoTimeProfiles.v2");

    // Apply both templates to the object and read it back.
    Json applied = behaviour["props"];
    applied["timeProfiles"] = hours["profiles"];
    applied["useProductionCalendar"] = true;
    auto up = Hw("PUT", path, Json{{"props", applied}, {"directionMode", "both"}});
    ASSERT_EQ(up.status, 200) << up.body;
    ++item_changes;
    auto updated = inbox_.Wait(Topic("access_obj_item_change"), 2, [id](const Json& m) {
      return m["payload"]["accessObjectId"] == id;
    });
    ASSERT_EQ(updated.size(), 2u);
    record = HwJSON(path);
    EXPECT_EQ(Canon(record["props"]), Canon(applied));
    EXPECT_EQ(record["directionMode"], "both");
    EXPECT_EQ(Canon(updated[1]["payload"]["accessObject"]), Canon(record));
  }
  EXPECT_EQ(inbox_.Seen(Topic("access_obj_item_change")).size(), item_changes);

  // All three template lists hold one entry per type.
  for (const char* t : {"/access-object-behavior-templates", "/access-object-binding-templates",
                        "/access-object-time-templates"}) {
    EXPECT_EQ(HwJSON(t).size(), kBuiltInTypes.size()) << t;
  }

  // The behaviour slice carries each object as read, with its components (props included), its
  // tags and its bindings; so does the binding list.
  Json slice = HwJSON("/behavior/config");
  EXPECT_EQ(slice["controllerSerial"], serial_);
  ASSERT_EQ(slice["accessObjects"].size(), ids.size());
  Json all_bindings = HwJSON("/bindings");
  for (size_t i = 0; i < ids.size(); ++i) {
    int64_t id = ids[i];
    SCOPED_TRACE(kBuiltInTypes[i]);
    const std::string path = "/access-objects/" + std::to_string(id);
    EXPECT_EQ(Canon(slice["accessObjects"][i]), Canon(HwJSON(path)));
    auto only = [id](const Json& list) {
      Json out = Json::array();
      for (const auto& e : list)
        if (e["accessObjectId"] == id) out.push_back(e);
      return out;
    };
    EXPECT_EQ(Canon(only(slice["accessObjectComponents"])), Canon(HwJSON(path + "/components")));
    EXPECT_EQ(Canon(only(slice["accessObjectTags"])), Canon(HwJSON(path + "/tags")));
    std::multiset<std::string> want, in_slice, listed;
    for (const auto& b : bindings_of[id]) want.insert(Canon(b));
    for (const auto& b : only(slice["bindings"])) in_slice.insert(Canon(b));
    for (const auto& b : only(all_bindings)) listed.insert(Canon(b));
    EXPECT_EQ(in_slice, want);
    EXPECT_EQ(listed, want);
  }

  // Deleting one object announces it and takes its rows out of the slice.
  auto del = Hw("DELETE", "/access-objects/" + std::to_string(ids[0]));
  ASSERT_EQ(del.status, 200) << del.body;
  auto removed = inbox_.Wait(Topic("access_obj_list_change"), 1, [&](const Json& m) {
    return m["payload"]["removedAccessObjectIds"] == Json::array({ids[0]}) &&
           m["payload"]["addedAccessObjectIds"] == Json::array();
  });
  EXPECT_EQ(removed.size(), 1u);
  slice = HwJSON("/behavior/config");
  EXPECT_EQ(slice["accessObjects"].size(), ids.size() - 1);
  for (const char* list : {"accessObjectComponents", "accessObjectTags", "bindings"}) {
    for (const auto& e : slice[list]) EXPECT_NE(e["accessObjectId"], ids[0]) << list;
  }
}

TEST_F(AccessObjectsE2ETest, BadInputIsRefusedAndNothingIsStored) {
  // Malformed time profiles in a time template: refused, no template stored.
  const std::string short_profile(287, '1');
  std::string two = std::string(288, '1');
  two[100] = '2';
  struct Case {
    Json body;
    const char* message;
  } template_cases[] = {
      {{{"name", "A"}, {"profiles", {{"normal", short_profile}}}},
       "time profile \"normal\" must contain 288 slots"},
      {{{"name", "A"}, {"profiles", {{"short", two}}}},
       "time profile \"short\" must contain only 0 or 1"},
      {{{"name", "A"}, {"profiles", {{"Normal", std::string(288, '1')}}}},
       "unknown time profile \"Normal\""},
      {{{"name", "A"}, {"profiles", {{"normal", 5}}}}, nullptr},
      {{{"name", " "}}, "name is required"},
  };
  for (const auto& c : template_cases) {
    SCOPED_TRACE(Canon(c.body));
    auto r = Hw("POST", "/access-object-time-templates", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    if (c.message) {
      EXPECT_EQ(Parse(r.body), Json({{"error", c.message}}));
    }
  }
  EXPECT_EQ(HwJSON("/access-object-time-templates"), Json(nullptr));

  // A malformed schedule on an access object: refused on create and on update; the object keeps
  // its props and no change is announced.
  auto bad_create = Hw("POST", "/access-objects",
                       Json{{"type", "door"},
                            {"name", "Bad"},
                            {"props", {{"timeProfiles", {{"normal", short_profile}}}}}});
  EXPECT_EQ(bad_create.status, 400) << bad_create.body;
  EXPECT_EQ(Parse(bad_create.body),
            Json({{"error", "time profile \"normal\" must contain 288 slots"}}));
  EXPECT_EQ(HwJSON("/access-objects"), Json(nullptr));

  const std::string good = Profile(0, 144);
  int64_t id = CreateObject(
      {{"type", "cabinet"}, {"name", "Keys"}, {"props", {{"timeProfiles", {{"normal", good}}}}}});
  ASSERT_GT(id, 0);
  const std::string path = "/access-objects/" + std::to_string(id);
  ASSERT_EQ(inbox_.Wait(Topic("access_obj_item_change"), 1).size(), 1u);
  Json before = HwJSON(path);
  EXPECT_EQ(before["props"]["timeProfiles"]["normal"], good);
  for (const Json& tp :
       {Json{{"normal", two}}, Json{{"weekend", good}}, Json("always"), Json{{"short", 1}}}) {
    SCOPED_TRACE(Canon(tp));
    auto r = Hw("PUT", path, Json{{"props", {{"timeProfiles", tp}}}, {"allowIncomplete", true}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Canon(HwJSON(path)), Canon(before));
  }
  // A tag the type does not support is refused too, and the tags stay as they were.
  ASSERT_EQ(Hw("PUT", path + "/tags", Json{{"tags", Json::array({"zone:keys"})}}).status, 200);
  auto apb = Hw("PUT", path + "/tags", Json{{"tags", {"zone:keys", "perimeter:p1"}}});
  EXPECT_EQ(apb.status, 400) << apb.body;
  EXPECT_EQ(Parse(apb.body), Json({{"error", "АПБ недоступен для типа объекта доступа cabinet"}}));
  EXPECT_EQ(Canon(HwJSON(path + "/tags")),
            Canon(Json::array({{{"accessObjectId", id}, {"tag", "zone:keys"}}})));
  // A tag given twice is stored once.
  auto repeated = Hw("PUT", path + "/tags", Json{{"tags", {"zone:a", "zone:b", " zone:a"}}});
  EXPECT_EQ(repeated.status, 200) << repeated.body;
  EXPECT_EQ(Canon(HwJSON(path + "/tags")),
            Canon(Json::array({{{"accessObjectId", id}, {"tag", "zone:a"}},
                               {{"accessObjectId", id}, {"tag", "zone:b"}}})));
  // The one accepted change after the refusals is the only item change besides the creation.
  ASSERT_EQ(Hw("PUT", path, Json{{"name", "Key cabinet"}}).status, 200);
  auto items = inbox_.Wait(Topic("access_obj_item_change"), 2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["payload"]["accessObject"]["name"], "Key cabinet");
  EXPECT_EQ(inbox_.Wait(Topic("ao_tags_change"), 2).size(), 2u);

  // Missing objects: 404 for read, update and delete; nothing is announced for them.
  const std::string missing = "/access-objects/999999";
  for (const auto& [method, body] :
       std::vector<std::pair<std::string, std::string>>{{"GET", ""},
                                                        {"PUT", R"({"name":"Ghost"})"},
                                                        {"PUT", R"({"props":{"a":1}})"},
                                                        {"DELETE", ""}}) {
    SCOPED_TRACE(method + " " + body);
    auto r = Hw(method, missing, body);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(Parse(r.body), Json({{"error", "not found"}}));
  }
  ASSERT_EQ(Hw("DELETE", path).status, 200);
  EXPECT_EQ(Hw("DELETE", path).status, 404);
  EXPECT_EQ(inbox_.Wait(Topic("access_obj_list_change"), 2).size(),
            2u);  // the creation and the one deletion
  EXPECT_EQ(inbox_.Seen(Topic("access_obj_item_change")).size(), 2u);
  EXPECT_EQ(HwJSON("/access-objects"), Json(nullptr));
}

TEST_F(AccessObjectsE2ETest, GeneratedCalendarIsLoadedEditedStoredAndMerged) {
  EXPECT_EQ(HwJSON("/production-calendars"), Json(nullptr));

  // The generated provider needs no outside service; loading does not store.
  auto load = Hw("POST", "/production-calendars/2026/load", Json{{"provider", "generated"}});
  ASSERT_EQ(load.status, 200) << load.body;
  Json loaded = Parse(load.body);
  EXPECT_EQ(loaded["year"], 2026);
  EXPECT_EQ(loaded["provider"], "generated");
  ASSERT_EQ(loaded["days"].size(), 365u);
  EXPECT_EQ(loaded["sourceDays"], loaded["days"]);
  size_t weekend = 0;
  for (const auto& [date, type] : loaded["days"].items()) weekend += type == "weekend";
  EXPECT_EQ(weekend, 104u);
  EXPECT_EQ(loaded["days"]["2026-01-01"], "workday");  // a Thursday
  EXPECT_EQ(loaded["days"]["2026-01-03"], "weekend");  // a Saturday
  EXPECT_EQ(Hw("GET", "/production-calendars/2026").status, 404);

  // The operator marks New Year's Day a holiday and stores the year.
  Json input = {{"provider", "generated"},
                {"loadedAt", loaded["loadedAt"]},
                {"sourceDays", loaded["sourceDays"]},
                {"days", loaded["days"]}};
  input["days"]["2026-01-01"] = "Holiday ";
  auto put = Hw("PUT", "/production-calendars/2026", input);
  ASSERT_EQ(put.status, 200) << put.body;
  Json stored = Parse(put.body);
  EXPECT_EQ(stored["days"]["2026-01-01"], "holiday");
  EXPECT_EQ(stored["sourceDays"]["2026-01-01"], "workday");
  EXPECT_EQ(stored["loadedAt"], loaded["loadedAt"]);
  EXPECT_EQ(Canon(HwJSON("/production-calendars/2026")), Canon(stored));
  Json list = HwJSON("/production-calendars");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Canon(list[0]), Canon(stored));

  // A fresh load that keeps the operator's changes.
  auto merged = Hw("POST", "/production-calendars/2026/load",
                   Json{{"provider", "generated"}, {"mode", "merge-unchanged"}});
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(Parse(merged.body)["days"]["2026-01-01"], "holiday");
  EXPECT_EQ(Parse(merged.body)["sourceDays"]["2026-01-01"], "workday");

  // Refusals leave the stored year as it was.
  Json missing_day = input;
  missing_day["days"].erase("2026-12-31");
  Json other_year = input;
  other_year["days"]["2025-12-31"] = "workday";
  struct Case {
    std::string method, path;
    Json body;
    int status;
    std::string message;
  } cases[] = {
      {"PUT", "/production-calendars/2026", missing_day, 400, "missing day 2026-12-31"},
      {"PUT", "/production-calendars/2026", other_year, 400,
       "date 2025-12-31 is outside year 2026"},
      {"PUT", "/production-calendars/2026",
       Json{{"provider", "astrology"}, {"days", input["days"]}}, 400,
       "unknown production calendar provider \"astrology\""},
      {"PUT", "/production-calendars/2026", Json{{"provider", "generated"}, {"extra", 1}}, 400,
       "json: unknown field \"extra\""},
      {"PUT", "/production-calendars/1999", input, 400, "invalid production calendar year 1999"},
      {"GET", "/production-calendars/x", Json(), 400, "invalid year"},
      {"POST", "/production-calendars/2026/load",
       Json{{"provider", "generated"}, {"mode", "append"}}, 400, "invalid load mode"},
      {"POST", "/production-calendars/2026/load", Json{{"provider", "astrology"}}, 502, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + Canon(c.body).substr(0, 80));
    auto r = Hw(c.method, c.path, c.body.is_null() ? std::string() : json::Write(c.body));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Parse(r.body), Json({{"error", c.message}}));
    }
  }
  EXPECT_EQ(Canon(HwJSON("/production-calendars/2026")), Canon(stored));

  ASSERT_EQ(Hw("DELETE", "/production-calendars/2026").status, 200);
  EXPECT_EQ(Hw("GET", "/production-calendars/2026").status, 404);
  EXPECT_EQ(Hw("DELETE", "/production-calendars/2026").status, 404);
  EXPECT_EQ(HwJSON("/production-calendars"), Json(nullptr));
}

}  // namespace
}  // namespace acs
