/*
 * Drives the access-object API in one process: requests go straight into the server's handler over
 * a temporary store, and the tests read back the answers, stored rows, published messages, journal
 * events and version bumps. Calendar downloads are real HTTP exchanges with loopback servers
 * running on threads of their own. The shared fixture wires its recorders and calendar addresses
 * before it registers the routes and takes the handler, and it is built anew for each test, so
 * tests can rely on the first ids of a new store. The remaining tests compare the built-in type
 * definitions with the API description and the rules that check them.
 */
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/http/response.h"
#include "common/http/server.h"
#include "common/json/json.h"
#include "common/testing/build_paths.h"
#include "common/testing/recorder.h"
#include "common/yamlconf/yamlconf.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/accessobjects/calendars.h"
#include "svc_back/internal/hwapi/accessobjects/routes.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/hwapi/test_fixture.h"

namespace acs::hwapi::accessobjects {
namespace {

// A loopback stand-in for both calendar services, answering from small fixtures keyed by path.
class CalendarStandIn {
 public:
  // Port 0 lets the system pick a free port, which Base() reads back from the server. Listen runs
  // here and only Serve moves to the thread, so the address is known by the time the constructor
  // returns.
  CalendarStandIn() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, [this](http::ResponseWriter& w, http::Request& r) {
      // A fixture key must spell the query exactly as the provider sends it, parameter order
      // included, for example "/api/getdata?year=2024&cc=ru&pre=1&holiday=1". A request without a
      // query is keyed by its path alone.
      std::string key = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
      auto it = answers.find(key);
      // An unregistered address gets a 404, so a provider that asks for an unexpected URL fails
      // its load instead of receiving another year's data.
      if (it == answers.end()) {
        w.WriteHeader(404);
        w.Write("no fixture");
        return;
      }
      w.WriteHeader(it->second.first);
      w.Write(it->second.second);
    });
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { server_->Serve().IgnoreError(); });
  }
  // Shutdown comes first because it ends Serve, which the join waits for. The join cannot be left
  // out: destroying a std::thread that is still joinable terminates the program.
  ~CalendarStandIn() {
    server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)).IgnoreError();
    thread_.join();
  }
  std::string Base() const { return "http://" + server_->BoundAddress(); }
  // Status and body by key. The server side reads the map without a lock, so an entry has to be in
  // place before the request that asks for it is sent.
  std::map<std::string, std::pair<int, std::string>> answers;

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// A calendar service that stalls before every answer and sends the request through a chain of
// redirects ("/hop/<n>/..." to "/hop/<n+1>/..."), answering the year's day codes at the last hop.
class StallingRedirects {
 public:
  // The hop numbers run from 0 to `hops`, so a followed chain takes hops + 1 requests and as many
  // stalls: with 6 hops, /hop/0 to /hop/6 are seven requests.
  StallingRedirects(int hops, std::chrono::milliseconds stall) {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(
        o, [this, hops, stall](http::ResponseWriter& w, http::Request& r) {
          std::this_thread::sleep_for(stall);
          // For "/hop/0/api/getdata" the tail is "0/api/getdata", n is 0 and rest is
          // "/api/getdata", so the next address is "/hop/1/api/getdata". Without a second slash
          // the whole tail is the number. std::stoi throws on anything else, so requests have to
          // start from Base().
          const std::string tail = r.path.substr(std::string("/hop/").size());  // "<n>/rest..."
          const size_t slash = tail.find('/');
          const int n = std::stoi(tail.substr(0, slash));
          const std::string rest = slash == std::string::npos ? "" : tail.substr(slash);
          // Counted after the stall and before the answer, so a request whose client has given up
          // in the meantime is counted too.
          ++served;
          if (n >= hops) {
            w.WriteHeader(200);
            // One code per day of 2024, a leap year; the test asks for that year only.
            w.Write(std::string(366, '0'));
            return;
          }
          // The query is appended by hand because the redirect address replaces the whole request
          // target; without it the parameters would be lost after the first hop.
          http::Redirect(w, r, "/hop/" + std::to_string(n + 1) + rest + "?" + r.raw_query, 302);
        });
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { server_->Serve().IgnoreError(); });
  }
  ~StallingRedirects() {
    // The limit is longer than the stall, so a handler still asleep when the test ends has time to
    // finish before the server it refers to is destroyed.
    server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)).IgnoreError();
    thread_.join();
  }
  // Ends in the first hop, so the path the provider appends becomes the rest that is carried along
  // the chain.
  std::string Base() const { return "http://" + server_->BoundAddress() + "/hop/0"; }
  // Atomic because the server's side increments it while the test's thread reads it.
  std::atomic<int> served{0};

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// The provider's time-out bounds the whole fetch, redirects included: six hops that each answer
// well within it, but together take far longer, end the fetch with a time-out.
TEST(CalendarProviderTest, TimeOutCoversTheWholeExchangeWithItsRedirects) {
  // The whole chain needs seven stalls of 400 ms, 2.8 s, against a limit of 1.5 s. A single
  // request takes only about 400 ms, so a limit that started again at each redirect would not fire
  // and the fetch would succeed.
  StallingRedirects slow(6, std::chrono::milliseconds(400));
  CalendarProviderOptions o;
  o.isdayoff_base = slow.Base();
  o.timeout = std::chrono::milliseconds(1500);
  auto provider = NewProductionCalendarProviderRegistry(o)->Get("isdayoff");
  ASSERT_NE(provider, nullptr);
  auto days = provider->FetchYear(CancelToken(), 2024);
  ASSERT_FALSE(days.ok()) << "the chain was followed to its end";
  EXPECT_EQ(days.status().code(), StatusCode::kDeadlineExceeded) << days.status().message();
  // Three stalls end at about 1.2 s and the fourth would end at 1.6 s, after the limit, so the
  // count stays well below six even on a slow machine.
  EXPECT_LT(slow.served.load(), 6);

  // With room for all of it the same chain is followed to the year's days.
  o.timeout = std::chrono::seconds(30);
  days = NewProductionCalendarProviderRegistry(o)->Get("isdayoff")->FetchYear(CancelToken(), 2024);
  ASSERT_TRUE(days.ok()) << days.status().message();
}

// One server for controller 3905 over a temporary store, with recorders for its messages, version
// bumps and journal events. Tests change data through Do() or straight through db_, then compare
// the recorders with what they held before.
class AccessObjectsTest : public ::testing::Test {
 protected:
  // The type rows are seeded before any object can be created from them. The callbacks and the
  // journal are set before the first request, and the handler is taken last, once Register has
  // added the routes under test. ASSERT stops the set-up at the first failure, since the later
  // steps use what the earlier ones made.
  void SetUp() override {
    auto store = stores_.Open("config");
    ASSERT_TRUE(store.ok()) << store.status().message();
    db_ = *store;
    ASSERT_TRUE(EnsureAccessObjectTypes(*db_).ok());
    server_ = std::make_unique<Server>(db_, stores_.Path("config"), "", "3905", nullptr);
    // The payload is parsed as it arrives, so tests compare members and not text. A payload that
    // is not valid JSON fails here, at the publication itself.
    server_->SetMQTTPublishFn([this](const std::string& topic, const std::string& payload, bool) {
      published_.push_back({topic, json::ParseFirst(payload).value()});
      return Status::Ok();
    });
    server_->SetPermVersionBumper([this] {
      ++bumps_;
      return Status::Ok();
    });
    server_->SetAuditAppender(&journal_);
    ASSERT_TRUE(server_->EnsureMasterController().ok());
    CalendarProviderOptions co;
    co.isdayoff_base = standin_.Base();
    co.xmlcalendar_base = standin_.Base();
    Register(*server_, RoutesOptions{NewProductionCalendarProviderRegistry(co)});
    handler_ = server_->Handler();
  }
  // Members are destroyed in reverse order of declaration, so journal_, published_ and bumps_,
  // which the server reaches through a pointer and its callbacks, would go before server_.
  // Resetting it here ends the server while they still exist.
  void TearDown() override { server_.reset(); }

  struct Reply {
    int status;
    std::string body;
    Json JSON() const { return json::ParseFirst(body).value(); }
    // Only for answers that carry an "error" text: a missing member reads as null, and get on null
    // throws, which fails the test.
    std::string Error() const { return JSON()["error"].get<std::string>(); }
  };
  // Calls the handler on the test's own thread with a new request and recorder, so no connection
  // or state is carried from one call to the next.
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "") {
    testing::ResponseRecorder rec;
    http::Request req = testing::NewRequest(method, target, body);
    handler_(rec, req);
    return {rec.code(), rec.body()};
  }
  int64_t NewDevice(int64_t readers, int64_t contacts, int64_t relays) {
    DeviceDTO d;
    d.controller_serial = "3905";
    d.line_no = 1;
    d.osdp_addr = next_addr_++;
    d.enabled = true;
    d.capabilities =
        Json{{"readersCount", readers}, {"contactsCount", contacts}, {"relaysCount", relays}};
    auto id = CreateDevice(*db_, d);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return *id;
  }
  // Creates through the API, so the creation shows in the recorders. The extra text is pasted in
  // after the name and must begin with a comma, as in ,"props":{"denyInternalExit":true}. The type
  // is pasted in unescaped.
  int64_t NewObject(const std::string& type, const std::string& extra = "") {
    auto r = Do("POST", "/api/v1/access-objects",
                R"({"type":")" + type + R"(","name":"obj )" + type + "\"" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON()["accessObjectId"].get<int64_t>();
  }
  std::vector<std::string> Topics() const {
    std::vector<std::string> t;
    for (const auto& p : published_) t.push_back(p.first);
    return t;
  }

  db::testing::TempStores stores_{"ao_test"};
  CalendarStandIn standin_;
  std::shared_ptr<db::Store> db_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  // Topic and parsed payload in the order of publication, so back() is the latest announcement.
  std::vector<std::pair<std::string, Json>> published_;
  RecordingJournal journal_;
  int bumps_ = 0;
  int64_t next_addr_ = 1;
};

TEST_F(AccessObjectsTest, SeedingInsertsSixTypesAndKeepsThemAtLaterStarts) {
  // Sorted by type the rows are barrier, cabinet, cabinet_2way, door, door_2way and turnstile,
  // which is why the checks below use the indices 0 and 5.
  auto rows = [&] {
    std::vector<std::pair<int64_t, std::string>> out;
    EXPECT_TRUE(db_->Query("SELECT id, type FROM access_object_types ORDER BY type", {},
                           [&](const db::Row& r) {
                             out.emplace_back(r.Int(0), r.Text(1));
                             return Status::Ok();
                           })
                    .ok());
    return out;
  };
  auto first = rows();
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0].second, "barrier");
  EXPECT_EQ(first[5].second, "turnstile");
  // A stale type (also one differing only in case) goes at the next start; built-in rows keep their
  // ids.
  ASSERT_TRUE(db_->Exec("INSERT INTO access_object_types (type, type_name, components_json) VALUES "
                        "('Door','x','{}'), "
                        "('gate','g','{}')")
                  .ok());
  ASSERT_TRUE(EnsureAccessObjectTypes(*db_).ok());
  // The pairs hold the ids as well as the names, so the comparison also fails if a built-in row
  // was replaced by a new one under another id. Both added rows must be gone, 'Door' too, although
  // it matches a built-in type when case is ignored.
  EXPECT_EQ(rows(), first);
  auto name = db_->QueryRow("SELECT type_name FROM access_object_types WHERE type='cabinet_2way'");
  EXPECT_EQ((*name)->Text(0), "Серверный шкаф (2 двери)");

  // The text after the collection path does not select a type: the answer is still the whole list,
  // with door at index 3.
  auto w = Do("GET", "/api/v1/access-object-types/anything");
  ASSERT_EQ(w.status, 200);
  Json list = w.JSON();
  ASSERT_EQ(list.size(), 6u);
  Json door = list[3];
  EXPECT_EQ(door["type"], "door");
  EXPECT_EQ(door["typeName"], "Дверь (вход/кнопка)");
  EXPECT_EQ(door["components"]["slots"].size(), 5u);
  EXPECT_EQ(door["capabilities"]["features"]["componentScopedGrants"], false);
  EXPECT_EQ(Do("POST", "/api/v1/access-object-types").status, 405);
}

// The hardware API's description lists every param of every built-in type exactly as the type
// definitions carried in the program hold it: key and order, kind, default, bounds, options, unit,
// group and title (the start of the description). A changed definition fails here until the
// description follows.
TEST(AccessObjectPropsDescriptionTest, EveryTypesParamsAreDescribedAsDefined) {
  // Read from the source tree, so the test needs the checkout it was built from.
  auto api = yamlconf::LoadFile(acs::testing::SourceDir() + "/docs_site/openapi-hw-v1.yaml");
  ASSERT_TRUE(api.ok()) << api.status().message();
  const YAML::Node schemas = (*api)["components"]["schemas"];
  std::set<std::string> described;
  // Collects the schemas present in the description, not only the ones looked up later. A schema
  // left behind for a type that no longer exists is thus found by the last comparison.
  for (const auto& it : schemas) {
    if (it.first.as<std::string>().starts_with("AccessObjectProps_"))
      described.insert(it.first.as<std::string>());
  }
  std::set<std::string> wanted;
  const auto docs = EmbeddedAccessObjectTypeDocuments();
  ASSERT_EQ(docs.size(), 6u);
  for (const auto& doc : docs) {
    const Json def = json::Parse(doc.content).value();
    const std::string type = def["type"].get<std::string>();
    const std::string name = "AccessObjectProps_" + type;
    wanted.insert(name);
    SCOPED_TRACE(name);
    const YAML::Node schema = schemas[name];
    ASSERT_TRUE(schema.IsMap()) << "no schema " << name;
    EXPECT_EQ(schema["x-access-object-type"].as<std::string>(""), type);
    // Vectors and not sets, because the order of the params is compared along with their keys.
    std::vector<std::string> keys, listed;
    for (const auto& p : def["params"]) keys.push_back(p["key"].get<std::string>());
    for (const auto& it : schema["properties"]) listed.push_back(it.first.as<std::string>());
    EXPECT_EQ(listed, keys);
    for (const auto& p : def["params"]) {
      const std::string key = p["key"].get<std::string>(), kind = p["type"].get<std::string>();
      SCOPED_TRACE(key);
      const YAML::Node d = schema["properties"][key];
      ASSERT_TRUE(d.IsMap());
      // Translates the kinds of the type definitions into those of the description. A kind missing
      // here makes at() throw, so a new one has to be added before the test can pass.
      const std::map<std::string, std::string> kinds = {
          {"int", "integer"}, {"bool", "boolean"}, {"select", "string"}};
      EXPECT_EQ(d["type"].as<std::string>(""), kinds.at(kind));
      // The bool of a YAML node tells whether the key is defined, not what it holds, so a default
      // of false still counts as present. Presence is asserted first because reading a value from
      // an undefined node throws.
      ASSERT_EQ(bool(d["default"]), p.contains("default"));
      if (p.contains("default")) {
        if (kind == "int") {
          EXPECT_EQ(d["default"].as<int64_t>(), p["default"].get<int64_t>());
        } else if (kind == "bool") {
          EXPECT_EQ(d["default"].as<bool>(), p["default"].get<bool>());
        } else {
          EXPECT_EQ(d["default"].as<std::string>(), p["default"].get<std::string>());
        }
      }
      // The two sides name the bounds differently, and a bound given on only one side is a
      // failure, even if it would not change the range in practice.
      for (const auto& [ours, theirs] :
           {std::pair{"minimum", "min"}, std::pair{"maximum", "max"}}) {
        ASSERT_EQ(bool(d[ours]), p.contains(theirs)) << ours;
        if (p.contains(theirs)) {
          EXPECT_EQ(d[ours].as<int64_t>(), p[theirs].get<int64_t>()) << ours;
        }
      }
      // Both lists stay empty for a param without options, so an enum written for an int or bool
      // param also fails the comparison. The order of the options counts.
      std::vector<std::string> options, listed_options;
      if (p.contains("options")) {
        for (const auto& o : p["options"]) options.push_back(o["value"].get<std::string>());
      }
      if (d["enum"]) {
        for (const auto& v : d["enum"]) listed_options.push_back(v.as<std::string>());
      }
      EXPECT_EQ(listed_options, options);
      // An absent unit or group reads as "" on both sides, so leaving it out of both is a match
      // and leaving it out of one is not.
      EXPECT_EQ(d["x-unit"].as<std::string>(""), p.value("unit", ""));
      EXPECT_EQ(d["x-group"].as<std::string>(""), p.value("group", ""));
      const std::string description = d["description"].as<std::string>("");
      // The description has to open with the title, a spaced em dash and then the explanation; a
      // title with no text of its own after the dash would still pass.
      EXPECT_TRUE(description.starts_with(p.value("title", "") + " — ")) << description;
      if (p.contains("options")) {
        for (const auto& o : p["options"]) {
          // Each option must appear in the text as its value in quotes followed by its title in
          // brackets, so the reader sees both the stored word and its meaning.
          EXPECT_NE(description.find("\"" + o["value"].get<std::string>() + "\" (" +
                                     o.value("title", "") + ")"),
                    std::string::npos)
              << description;
        }
      }
    }
  }
  // Compared in both directions: a type without a schema and a schema without a type each fail.
  EXPECT_EQ(described, wanted);
}

TEST_F(AccessObjectsTest, StoredDocumentFallbacks) {
  ASSERT_TRUE(
      db_->Exec("UPDATE access_object_types SET components_json='{}' WHERE type='door'").ok());
  // The name is trimmed and matched without regard to case. The stored "{}" holds no definition,
  // so the five slots and the features come from the built-in door document.
  auto def = LoadAccessObjectTypeDef(*db_, " DOOR ");
  ASSERT_TRUE(def.ok()) << def.status().message();
  ASSERT_TRUE(def->has_value());
  EXPECT_EQ((*def)->slots.size(), 5u);
  EXPECT_TRUE((*def)->capabilities.features.anti_passback);

  ASSERT_TRUE(db_->Exec("UPDATE access_object_types SET components_json=? WHERE type='door'",
                        {std::string(R"({"capabilities":{"modeModel":"static"}})")})
                  .ok());
  // With capabilities stored, the stated mode model is kept and the missing semantic becomes
  // "passage", but the features are not borrowed: accessSchedule is off here, although the
  // built-in door has it on.
  def = LoadAccessObjectTypeDef(*db_, "door");
  ASSERT_TRUE(def.ok()) << def.status().message();
  EXPECT_EQ((*def)->capabilities.mode_model, "static");
  EXPECT_EQ((*def)->capabilities.semantic, "passage");
  EXPECT_FALSE((*def)->capabilities.features.access_schedule);

  ASSERT_TRUE(
      db_->Exec("INSERT INTO access_object_types (type, components_json) VALUES ('gate','{}')")
          .ok());
  // "gate" has no built-in definition to fall back on, so its empty document is an error that
  // names the row. A type without a row, as in the last check, is no error but an empty result.
  def = LoadAccessObjectTypeDef(*db_, "gate");
  EXPECT_EQ(def.status().message(), "access_object_types(gate).components_json: empty slots");
  EXPECT_FALSE(LoadAccessObjectTypeDef(*db_, "nope")->has_value());
}

TEST_F(AccessObjectsTest, TypeValidationTable) {
  // The cases address slots and params by index, so they depend on the door document being the
  // fourth; the next line guards that.
  auto door = json::Parse(EmbeddedAccessObjectTypeDocuments()[3].content).value();
  ASSERT_EQ(door["type"], "door");
  // A change edits its own copy of the valid door document, so a case is judged apart from the
  // others. The expected message is the whole text, which pins the index or key it names.
  struct Case {
    std::function<void(Json&)> change;
    std::string error;  // empty: passes
  } cases[] = {
      {[](Json&) {}, ""},
      {[](Json& d) { d["extra"] = 1; }, "p: unknown top-level field extra"},
      {[](Json& d) { d["capabilities"].erase("modeModel"); }, "p: missing capabilities.modeModel"},
      {[](Json& d) { d["capabilities"]["features"]["x"] = true; },
       "p: unknown capabilities.features.x"},
      {[](Json& d) { d["capabilities"]["features"]["videoJournal"] = "yes"; },
       "p: capabilities.features.videoJournal must be boolean"},
      {[](Json& d) { d["schema"] = 2; }, "p: schema must be string"},
      {[](Json& d) { d["schema"] = "aoType.v3"; }, "p: invalid schema=\"aoType.v3\""},
      {[](Json& d) { d["slots"][0].erase("direction"); }, "p: slot[0] invalid direction=\"\""},
      {[](Json& d) { d["slots"][1]["key"] = " reader.main "; },
       "p: duplicate slot key \"reader.main\""},
      {[](Json& d) { d["sides"] = {"in"}; },
       "p: sides declares a single side \"in\" — a domain of one restricts nothing"},
      {[](Json& d) {
         d["sides"] = {"in", "in"};
       },
       "p: duplicate side \"in\""},
      {[](Json& d) { d["sideLabelGroup"] = "accessObject.side.vehicle"; },
       "p: sideLabelGroup=\"accessObject.side.vehicle\" without sides"},
      {[](Json& d) {
         // The sides are declared so that the rule about a missing declaration is met and the
         // spelling of the label group is what gets refused.
         d["sides"] = {"in", "out"};
         d["sideLabelGroup"] = "accessObject.sides";
       },
       "p: sideLabelGroup=\"accessObject.sides\" must be accessObject.side or "
       "accessObject.side.<scope>"},
      {[](Json& d) {
         // Slot 0 has the direction "in". Declaring the sides first takes the slot past the rule
         // that a side needs declared sides, so the contradiction with the direction is what
         // remains.
         d["sides"] = {"in", "out"};
         d["slots"][0]["side"] = "out";
       },
       "p: slot[0] side=\"out\" contradicts direction=\"in\""},
      {[](Json& d) { d["slots"][3]["side"] = "in"; },
       "p: slot[3] side=\"in\" requires the type to declare sides"},
      {[](Json& d) { d["capabilities"]["features"]["componentScopedGrants"] = true; },
       "p: capabilities.features.componentScopedGrants requires two/multi passageSides, multiple "
       "directed reader "
       "slots or reader slots distinguished by side"},
      {[](Json& d) { d["capabilities"]["features"]["accessSchedule"] = false; },
       "p: capabilities.features.productionCalendar requires accessSchedule"},
      {[](Json& d) { d["capabilities"]["semantic"] = "resource"; },
       "p: capabilities.features.antiPassback requires semantic=passage, confirmedPassage=true and "
       "passageSides!=none"},
      {[](Json& d) { d["params"][5]["default"] = "false"; },
       "p: param[5] bool default must be boolean"},
      {[](Json& d) { d["params"][0]["unit"] = "s"; }, "p: param[0] invalid unit=\"s\""},
      {[](Json& d) { d["params"][0]["default"] = 5000; }, ""},
      {[](Json& d) { d["params"][4]["default"] = " yes "; }, ""},
      {[](Json& d) { d["params"][4]["default"] = "maybe"; },
       "p: param[4] select default=\"maybe\" is not one of options"},
      {[](Json& d) {
         // The JSON library makes an object of a list whose elements are pairs starting with a
         // string, so this is {"param":"doorHeldMaxSec","in":["1"]}; the plain {"in", "out"} above
         // becomes an array.
         d["slots"][3]["requiredWhen"] = {{"param", "doorHeldMaxSec"}, {"in", {"1"}}};
       },
       "p: slot[3] requiredWhen.param=\"doorHeldMaxSec\" must be a select param, got \"int\""},
      {[](Json& d) {
         d["slots"][0]["requiredWhen"] = {{"param", "breachSoundEnabled"}, {"in", {"yes"}}};
       },
       "p: slot[0] required=true must not define requiredWhen"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Json doc = door;
    cases[i].change(doc);
    auto def = DecodeAccessObjectTypeDef("p", json::Write(doc));
    // A message may come from decoding the text or from the rules applied to the decoded
    // definition, and the table does not tell the two apart. A passing case ends in an ok status,
    // whose message is empty like the table's.
    Status st = def.ok() ? NormalizeAccessObjectTypeDef("p", *def, nullptr) : def.status();
    EXPECT_EQ(st.message(), cases[i].error) << "case " << i;
  }
  // An option without a title is given its value; a v1 document with empty capabilities passes.
  Json doc = door;
  // The first option of this param has the value "no", which takes the place of the removed title.
  doc["params"][2]["options"][0].erase("title");
  auto def = DecodeAccessObjectTypeDef("p", json::Write(doc));
  ASSERT_TRUE(NormalizeAccessObjectTypeDef("p", *def, nullptr).ok());
  EXPECT_EQ(def->params[2].options[0].title, "no");
  doc = door;
  // The older schema name is what makes the missing capabilities acceptable: with the current one,
  // the table above refuses a document that lacks even a single capability member.
  doc["schema"] = "aoType.v1";
  doc.erase("capabilities");
  def = DecodeAccessObjectTypeDef("p", json::Write(doc));
  EXPECT_TRUE(NormalizeAccessObjectTypeDef("p", *def, nullptr).ok());
}

// The labels the rule messages and the type list use are the display dictionary's, and they read
// as the titles of the built-in definitions: every param and option title, the type names and the
// slot labels of every built-in type.
TEST_F(AccessObjectsTest, DictionaryLabelsAreTheTypeDefinitionTitles) {
  // Keyed by type code, with the type name and then the slot labels in the order of the
  // definition's slots. The labels are compared as a list, so moving a slot in a definition means
  // moving its label here.
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> want = {
      {"door",
       {"Дверь (вход/кнопка)",
        {"Считыватель (вход)", "Замок (вход)", "Кнопка выхода (выход)", "Датчик двери",
         "Кнопка аварийного открывания (выход)"}}},
      {"door_2way",
       {"Дверь (вход/выход)",
        {"Считыватель (вход)", "Считыватель (выход)", "Замок (вход)", "Датчик двери",
         "Кнопка аварийного открывания (выход)"}}},
      {"turnstile",
       {"Турникет",
        {"Считыватель (вход)", "Считыватель (выход)", "Замок (вход)", "Замок (выход)",
         "Датчик прохода", "Датчик прохода (вход)", "Датчик прохода (выход)"}}},
      {"barrier",
       {"Шлагбаум",
        {"Считыватель (вход)", "Считыватель (выход)", "Привод", "Привод закрытия",
         "Датчик безопасности", "Датчик проезда", "Датчик проезда (вход)", "Датчик проезда (выход)",
         "Датчик положения стрелы"}}},
      {"cabinet",
       {"Серверный шкаф (1 дверь)", {"Считыватель", "Замок", "Датчик ручки", "Датчик двери"}}},
      {"cabinet_2way",
       {"Серверный шкаф (2 двери)",
        {"Считыватель (передняя)", "Замок (передняя)", "Датчик двери (передняя)",
         "Датчик ручки (передняя)", "Считыватель (задняя)", "Замок (задняя)",
         "Датчик двери (задняя)", "Датчик ручки (задняя)"}}},
  };
  auto list = Do("GET", "/api/v1/access-object-types").JSON();
  // Together with the lookup of each listed code below, the equal size shows that the API offers
  // these types and no others.
  ASSERT_EQ(list.size(), want.size());
  for (const auto& t : list) {
    const std::string code = t["type"].get<std::string>();
    ASSERT_TRUE(want.count(code)) << code;
    EXPECT_EQ(t["typeName"], want.at(code).first) << code;
    // The labels are taken from the built-in definition while the type names come from the API's
    // list, so both sources have to agree with the expected texts.
    auto def = EmbeddedAccessObjectTypeDefByType(code);
    ASSERT_TRUE(def.ok() && def->has_value()) << code;
    std::vector<std::string> slots;
    for (const auto& s : (*def)->slots) slots.push_back(AccessObjectSlotLabelRU(**def, s));
    EXPECT_EQ(slots, want.at(code).second) << code;
    for (const auto& p : (*def)->params) {
      // Checked before the comparison, because an empty title and an empty label would be equal
      // and hide a param that has neither.
      EXPECT_FALSE(p.title.empty()) << code << "." << p.key;
      EXPECT_EQ(AccessObjectParamLabelRU(code, p), p.title) << code << "." << p.key;
      for (const auto& op : p.options)
        EXPECT_EQ(AccessObjectParamOptionLabelRU(op.value, code, p), op.title)
            << code << "." << p.key << "=" << op.value;
    }
  }
}

TEST_F(AccessObjectsTest, EveryFamilyIsCreatedBoundTaggedAndCarriedByTheBehaviorSlice) {
  // `components` is the number of slots the type defines. They add up to 5 + 5 + 7 + 9 + 4 + 8 =
  // 38, the number of components the slice has to carry further down.
  struct Family {
    std::string type;
    size_t components;
  } families[] = {{"door", 5},    {"door_2way", 5}, {"turnstile", 7},
                  {"barrier", 9}, {"cabinet", 4},   {"cabinet_2way", 8}};
  // Enough channels for the required slots of the largest types: the numbers used start at 0, so
  // eight contacts cover 0 to 7.
  int64_t dev = NewDevice(2, 8, 2);
  for (const auto& f : families) {
    // The spaces around the type are deliberate: creation has to trim them and store the plain
    // code, which the lookups after it use.
    int64_t id = NewObject(" " + f.type + " ");
    // Creating the object also creates a component for each slot of its type, so they are there
    // before anything is bound.
    auto comps = Do("GET", "/api/v1/access-objects/" + std::to_string(id) + "/components").JSON();
    ASSERT_EQ(comps.size(), f.components) << f.type;
    // Bind every required slot to the device's channels.
    auto def = LoadAccessObjectTypeDef(*db_, f.type);
    for (const auto& ref : AccessObjectTypeSlotRefs(**def)) {
      if (!ref.slot->required) continue;
      // The device number repeats the object's own number, so the six objects share the channels
      // of one device. This is allowed: a channel may be bound to several objects, while repeating
      // the same binding is refused.
      Json b = {{"deviceId", dev},
                {"componentType", ref.component_type},
                {"componentDevNo", ref.component_acc_obj_no},
                {"accessObjectId", id},
                {"componentAccObjNo", ref.component_acc_obj_no}};
      auto w = Do("POST", "/api/v1/bindings", json::Write(b));
      ASSERT_EQ(w.status, 201) << w.body;
    }
    // Two tags per object make the twelve counted in the slice. The padded one is stored trimmed,
    // as the tag list below shows.
    auto tag = Do("PUT", "/api/v1/access-objects/" + std::to_string(id) + "/tags",
                  R"({"tags":["presence:Hall"," lobby "]})");
    ASSERT_EQ(tag.status, 200) << tag.body;
  }
  auto unconfigured = ListUnconfiguredAccessObjects(*db_, "3905");
  ASSERT_TRUE(unconfigured.ok());
  // The barrier's dual passage sensors (default mode) are still unbound.
  ASSERT_EQ(unconfigured->size(), 1u);
  EXPECT_EQ((*unconfigured)[0].type, "barrier");

  auto slice = Do("GET", "/api/v1/behavior/config");
  ASSERT_EQ(slice.status, 200) << slice.body;
  Json s = slice.JSON();
  EXPECT_EQ(s["accessObjects"].size(), 6u);
  EXPECT_EQ(s["accessObjectComponents"].size(), 38u);
  EXPECT_EQ(s["accessObjectTags"].size(), 12u);
  EXPECT_FALSE(s["bindings"].is_null());
  // The door was the first object created in a new store, so its id is 1. No mode was sent with
  // it, and the answer gives the default card_only.
  auto door = Do("GET", "/api/v1/access-objects/1").JSON();
  EXPECT_EQ(door["type"], "door");
  EXPECT_EQ(door["identificationMode"], "card_only");
  // The component's props are written from the slot definition when the object is created, with
  // the type and schema name added, and the comparison is of the stored text itself, key order
  // included.
  auto reader = db_->QueryRow(
      "SELECT props_json FROM access_object_components WHERE access_object_id=1 AND "
      "component_type='reader'");
  EXPECT_EQ(
      (*reader)->Text(0),
      R"({"direction":"in","required":true,"role":"read","slotKey":"reader.main","type":"door","typeSchema":"aoType.v2"})");
  // The tags come back in sorted order and not as sent: "presence:Hall" was first in the request.
  auto tags = Do("GET", "/api/v1/access-objects/1/tags").JSON();
  EXPECT_EQ(json::Write(tags),
            R"([{"accessObjectId":1,"tag":"lobby"},{"accessObjectId":1,"tag":"presence:Hall"}])");
  EXPECT_EQ(bumps_, 12);  // create and tag change per object
}

TEST_F(AccessObjectsTest, AccessObjectRoutesAnswers) {
  // One text answers the four bad values of this param in the table: above the range, below it, a
  // string and a fraction.
  const char* kUnlockTimeBounds =
      "недопустимое значение параметра «Время закрытия замка» объекта доступа door: допустимо "
      "целое число от 0 до 600";
  // The cases share one server and run in order. Since each is refused or only reads, none leaves
  // a record that a later one could meet; ids such as 5 and 99 stay unused, so 400 and 405 are
  // shown to come before any lookup.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/v1/access-objects", R"({"name":"x"})", 400, "type is required"},
      {"POST", "/api/v1/access-objects", R"({"type":"gate"})", 400,
       "unknown access object type: gate"},
      {"POST", "/api/v1/access-objects", R"({"type":"door","extra":1})", 400,
       "json: unknown field \"extra\""},
      {"POST", "/api/v1/access-objects", R"({"type":"door","identificationMode":"CARD_ONLY"})", 400,
       "invalid identificationMode \"CARD_ONLY\""},
      {"POST", "/api/v1/access-objects",
       R"({"type":"door","props":{"breachSoundEnabled":"maybe"}})", 400,
       "недопустимое значение параметра «Звуковое предупреждение нештатного доступа» объекта "
       "доступа door: допустимы "
       "\"no\", \"yes\""},
      {"POST", "/api/v1/access-objects", R"({"type":"door","props":{"invertDoorClosed":"true"}})",
       400,
       "недопустимое значение параметра «Инверсия датчика двери» объекта доступа door: допустимы "
       "true или false"},
      {"POST", "/api/v1/access-objects", R"({"type":"door","props":{"driveMode":"pulse"}})", 400,
       "параметр \"driveMode\" недоступен для типа объекта доступа door"},
      // A duration is an integer within the bounds its type declares.
      {"POST", "/api/v1/access-objects",
       R"({"type":"door","props":{"localUnlockTimeSec":31536000}})", 400, kUnlockTimeBounds},
      {"POST", "/api/v1/access-objects", R"({"type":"door","props":{"localUnlockTimeSec":-5}})",
       400, kUnlockTimeBounds},
      {"POST", "/api/v1/access-objects", R"({"type":"door","props":{"localUnlockTimeSec":"7"}})",
       400, kUnlockTimeBounds},
      {"POST", "/api/v1/access-objects", R"({"type":"door","props":{"localUnlockTimeSec":2.5}})",
       400, kUnlockTimeBounds},
      {"POST", "/api/v1/access-objects", R"({"type":"barrier","props":{"autoCloseSec":31536000}})",
       400,
       "недопустимое значение параметра «Автозакрытие без проезда» объекта доступа barrier: "
       "допустимо "
       "целое число от 1 до 3600"},
      {"POST", "/api/v1/access-objects",
       R"({"type":"door","name":")" + std::string(2000, 'n') + R"("})", 400,
       "name must be at most 1024 bytes"},
      {"POST", "/api/v1/access-objects",
       R"({"type":"door","name":"n","uao":")" + std::string(2000, 'u') + R"("})", 400,
       "uao must be at most 1024 bytes"},
      {"POST", "/api/v1/access-objects", R"({"type":"barrier","props":{"passageWaitSec":0}})", 400,
       "недопустимое значение параметра «Ожидание проезда» объекта доступа barrier: "
       "допустимо целое число от 1 до 600"},
      {"POST", "/api/v1/access-objects",
       R"({"type":"door","props":{"timeProfiles":{"normal":"01"}}})", 400,
       "time profile \"normal\" must contain 288 slots"},
      {"POST", "/api/v1/access-objects",
       R"({"type":"door","props":{"timeProfiles":{"weekend":""}}})", 400,
       "unknown time profile \"weekend\""},
      {"GET", "/api/v1/access-objects/abc", "", 400, "invalid accessObjectId"},
      {"GET", "/api/v1/access-objects/5/x", "", 400, "invalid accessObjectId path"},
      {"GET", "/api/v1/access-objects/5/x/tags", "", 400, "invalid tags path"},
      {"GET", "/api/v1/access-objects/5/x/features", "", 400, "invalid features path"},
      {"PATCH", "/api/v1/access-objects/5", "", 405, "method not allowed"},
      // A path is read before its method, the features first, then the components and the tags.
      {"GET", "/api/v1/access-objects/features", "", 400, "invalid features path"},
      {"GET", "/api/v1/access-objects/features/components", "", 400, "invalid features path"},
      {"GET", "/api/v1/access-objects/components", "", 400, "invalid components path"},
      {"PATCH", "/api/v1/access-objects/tags/", "", 400, "invalid tags path"},
      {"POST", "/api/v1/access-objects/abc/tags", "", 400, "invalid accessObjectId"},
      {"PATCH", "/api/v1/access-objects/abc/features/x", "", 400, "invalid accessObjectId"},
      {"GET", "/api/v1/access-objects/5/features/a/b", "", 400, "invalid features path"},
      {"POST", "/api/v1/access-objects/5/features", "", 405, "method not allowed"},
      {"GET", "/api/v1/access-objects/5/features/x", "", 405, "method not allowed"},
      {"DELETE", "/api/v1/access-objects/5/components/", "", 405, "method not allowed"},
      {"PATCH", "/api/v1/access-objects/", "", 405, "method not allowed"},
      {"PUT", "/api/v1/bindings", "{}", 405, "method not allowed"},
      {"PATCH", "/api/v1/access-object-bulk-draft/x", "", 405, "method not allowed"},
      {"GET", "/api/v1/production-calendars/abc/load", "", 400, "invalid year"},
      {"PATCH", "/api/v1/production-calendars/1999", "", 400,
       "invalid production calendar year 1999"},
      {"GET", "/api/v1/production-calendars/2024/load", "", 405, "method not allowed"},
      {"PATCH", "/api/v1/production-calendars/2024/x", "", 400, "invalid production calendar path"},
      {"PATCH", "/api/v1/production-calendars/2024", "", 405, "method not allowed"},
      {"PATCH", "/api/v1/access-object-time-templates/0", "", 400, "invalid templateId"},
      {"GET", "/api/v1/access-object-binding-templates/1/x", "", 400, "invalid templateId path"},
      {"PATCH", "/api/v1/access-object-behavior-templates/1", "", 405, "method not allowed"},
      {"GET", "/api/v1/access-object-behavior-templates/1", "", 404, "not found"},
      {"GET", "/api/v1/access-objects/99", "", 404, "not found"},
      {"PUT", "/api/v1/access-objects/99", R"({"name":"n"})", 404, "not found"},
      {"DELETE", "/api/v1/access-objects/99", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << " -> "
                                  << r.body;
    EXPECT_EQ(r.Error(), c.error) << c.target << " " << c.body;
  }
  // No refused request may leave a trace: the journal and the published messages are still empty
  // after the whole table.
  EXPECT_TRUE(journal_.events.empty());
  EXPECT_TRUE(published_.empty());
  // A list without rows is answered as null and not as [], so clients have to accept null as
  // empty.
  EXPECT_EQ(Do("GET", "/api/v1/access-objects?controllerSerial=").body, "null\n");

  // Barrier mode rules.
  int64_t id = NewObject(
      "barrier", R"(,"identificationMode":"card_escort","props":{"denyInternalExit":true})");
  std::string path = "/api/v1/access-objects/" + std::to_string(id);
  // This mode needs the closing drive, which is relay 1 of a barrier. The same request is refused
  // here, while nothing is bound, and accepted further down once the relay is.
  auto r = Do("PUT", path, R"({"props":{"driveMode":"open_close"}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "режим «Открыть/закрыть» требует привязки компонента «Привод закрытия»");
  int64_t dev = NewDevice(2, 5, 2);
  // Uses one number for the device's channel and the object's component, which keeps the bodies
  // short; the device has enough channels for the numbers used.
  auto bind = [&](const std::string& type, int64_t no) {
    return json::Write(Json{{"deviceId", dev},
                            {"componentType", type},
                            {"componentDevNo", no},
                            {"accessObjectId", id},
                            {"componentAccObjNo", no}});
  };
  ASSERT_EQ(Do("POST", "/api/v1/bindings", bind("relay", 1)).status, 201);
  // A binding made twice, or of a device that does not exist, is refused in the API's words.
  r = Do("POST", "/api/v1/bindings", bind("relay", 1));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.Error(), "binding already exists");
  // Relay 0 has not been bound yet, so the missing device is the only reason left to refuse this
  // binding.
  Json ghost = json::Parse(bind("relay", 0)).value();
  ghost["deviceId"] = 9999;
  r = Do("POST", "/api/v1/bindings", json::Write(ghost));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "device or access object not found");
  EXPECT_EQ(Do("PUT", path, R"({"props":{"driveMode":"open_close"}})").status, 200);
  // 601 is one above the upper bound. The drive mode sent with it is valid by now, so the refusal
  // can only be about the hold time, and it must leave the stored props as they were.
  r = Do("PUT", path, R"({"props":{"driveMode":"open_close","openHoldSec":601}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(),
            "недопустимое значение параметра «Удержание открытым после проезда» объекта доступа "
            "barrier: допустимо целое число от 0 до 600");
  // The mode given at creation outlived updates that did not mention it. The props hold neither
  // the retired denyInternalExit nor the refused openHoldSec.
  Json obj = Do("GET", path).JSON();
  EXPECT_EQ(obj["identificationMode"], "card_escort");
  EXPECT_EQ(json::Write(obj["props"]), R"({"driveMode":"open_close"})");
  // Contact 2 is the entry passage sensor, required in the two-sensor mode. Binding it is accepted
  // while the set is still incomplete, but taking it away again is refused unless the request says
  // so.
  ASSERT_EQ(Do("POST", "/api/v1/bindings", bind("contact", 2)).status, 201);
  r = Do("DELETE", "/api/v1/bindings", bind("contact", 2));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "компонент «Датчик проезда (вход)» обязателен при режиме «Два датчика»");
  Json allow = json::Parse(bind("contact", 2)).value();
  // The flag lifts the completeness rule for this one request, so a required component can be
  // unbound on purpose.
  allow["allowIncomplete"] = true;
  EXPECT_EQ(Do("DELETE", "/api/v1/bindings", json::Write(allow)).status, 200);
  size_t before = published_.size();
  EXPECT_EQ(Do("DELETE", "/api/v1/bindings", json::Write(allow)).status, 200);
  EXPECT_EQ(published_.size(), before);  // nothing removed: no change announced

  // Tags: a cabinet refuses a perimeter tag; the same set in another order changes nothing.
  int64_t cab = NewObject("cabinet");
  std::string tp = "/api/v1/access-objects/" + std::to_string(cab) + "/tags";
  r = Do("PUT", tp, R"({"tags":[")" + std::string(2000, 't') + R"("]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "tag must be at most 1024 bytes");
  r = Do("PUT", "/api/v1/access-objects/" + std::to_string(cab),
         R"({"name":")" + std::string(2000, 'n') + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Error(), "name must be at most 1024 bytes");
  r = Do("PUT", tp, R"({"tags":["route:a","quota_spend:b","PERIMETER:Hall A"]})");
  EXPECT_EQ(r.Error(), "АПБ недоступен для типа объекта доступа cabinet");
  ASSERT_EQ(Do("PUT", tp, R"({"tags":["b","a"]})").status, 200);
  before = published_.size();
  // After trimming and removing the repeat this is the stored set of a and b, so it is answered
  // 200 without an announcement.
  ASSERT_EQ(Do("PUT", tp, R"({"tags":[" a","b","a"]})").status, 200);
  EXPECT_EQ(published_.size(), before);

  // Features.
  std::string fp = "/api/v1/access-objects/" + std::to_string(cab) + "/features/videoJournal";
  // The config is normalised before it is stored: the second cam1 is a repeat once trimmed, the
  // entry with an empty id is dropped, the unknown member x is removed, "Yes" becomes true and the
  // missing mode becomes "clips".
  r = Do(
      "PUT", fp,
      R"({"config":{"cameras":["cam1"," cam1 ",{"cameraId":"cam2","side":"in","x":1},{"cameraId":""}],"snapshotOnAccessAttempt":"Yes"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      json::Write(r.JSON()["config"]),
      R"({"cameras":[{"cameraId":"cam1"},{"cameraId":"cam2","side":"in"}],"mode":"clips","snapshotOnAccessAttempt":true})");
  // With several cameras configured, the first one in the list is the object's journal camera.
  EXPECT_EQ(*AccessObjectVideoJournalCameraID(*db_, cab), "cam1");
  EXPECT_EQ(published_.back().first, "FEMO/data_change/3905/access_obj_features_change");
  // The feature is refused by the object's type, before an empty body could matter.
  int64_t turn = NewObject("turnstile");
  r = Do("PUT", "/api/v1/access-objects/" + std::to_string(turn) + "/features/videoJournal", "{}");
  EXPECT_EQ(r.Error(), "feature videoJournal is not available for access object type turnstile");

  // Delete cascades and announces.
  ASSERT_EQ(Do("DELETE", "/api/v1/access-objects/" + std::to_string(cab)).status, 200);
  EXPECT_EQ(published_.back().first, "FEMO/data_change/3905/access_obj_list_change");
  EXPECT_EQ(
      json::Write(published_.back().second["payload"]),
      R"({"addedAccessObjectIds":[],"removedAccessObjectIds":[)" + std::to_string(cab) + "]}");
  // The cabinet's feature was the only one stored, since the turnstile's was refused, so a count
  // of 0 means it went with its object.
  auto left = db_->QueryRow("SELECT COUNT(*) FROM access_object_features");
  EXPECT_EQ((*left)->Int(0), 0);
}

// Every write route of the API, given a record that is already there or a parent that is not,
// answers in its own words with a client status: never the store's constraint text.
TEST_F(AccessObjectsTest, WriteRoutesRefuseTakenAndMissingRecordsInTheirOwnWords) {
  // The records made from here to the tag request are the ones the "taken" cases collide with: the
  // line, the device, the door, its binding and its first components. Each must succeed, or a
  // later 409 would be missing for the wrong reason.
  ASSERT_EQ(
      Do("POST", "/api/v1/lines", R"({"lineNo":1,"lineType":"TCP","port":"tcp://10.0.0.5:4001"})")
          .status,
      201);
  const int64_t dev = NewDevice(1, 1, 1);
  const int64_t ao = NewObject("door");
  const std::string d = std::to_string(dev), a = std::to_string(ao);
  // The same text creates the binding and later repeats it, so the 409 is certain to be about an
  // identical record.
  const std::string binding = R"({"deviceId":)" + d +
                              R"(,"componentType":"reader","componentDevNo":0,"accessObjectId":)" +
                              a + R"(,"componentAccObjNo":0})";
  ASSERT_EQ(Do("POST", "/api/v1/bindings", binding).status, 201);
  ASSERT_EQ(Do("PUT", "/api/v1/access-objects/" + a + "/tags", R"({"tags":["x"]})").status, 200);

  // The statuses differ by where the missing record is named. One in the path is mostly a 404, but
  // the feature routes answer 400 for a missing object. In a body, an unknown controller is a 400,
  // while a binding's missing device or object is a 404.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      // Taken.
      {"POST", "/api/v1/lines", R"({"lineNo":1,"lineType":"TCP","port":"tcp://10.0.0.6:4001"})",
       409, "line 1 already exists"},
      {"POST", "/api/v1/devices", R"({"deviceId":)" + d + "}", 409,
       "device " + d + " already exists"},
      {"POST", "/api/v1/devices/" + d + "/components",
       R"({"componentType":"reader","componentDevNo":0})", 409,
       "component reader 0 of device " + d + " already exists"},
      {"POST", "/api/v1/access-objects/" + a + "/components",
       R"({"componentType":"reader","componentAccObjNo":0})", 409,
       "component reader 0 of access object " + a + " already exists"},
      {"POST", "/api/v1/bindings", binding, 409, "binding already exists"},
      // Missing parent.
      {"POST", "/api/v1/lines",
       R"({"controllerSerial":"7777","lineNo":2,"lineType":"TCP","port":"tcp://10.0.0.7:4001"})",
       400, "unknown controllerSerial: 7777"},
      {"PUT", "/api/v1/controllers/7777", "{}", 404, "not found"},
      {"DELETE", "/api/v1/lines/3905/42", "", 404, "not found"},
      {"PUT", "/api/v1/devices/9999", R"({"enabled":true})", 404, "not found"},
      {"DELETE", "/api/v1/devices/9999", "", 404, "not found"},
      {"POST", "/api/v1/devices/9999/components",
       R"({"componentType":"reader","componentDevNo":0})", 404, "not found"},
      {"PUT", "/api/v1/access-objects/9999", R"({"name":"n"})", 404, "not found"},
      {"DELETE", "/api/v1/access-objects/9999", "", 404, "not found"},
      {"POST", "/api/v1/access-objects/9999/components",
       R"({"componentType":"reader","componentAccObjNo":0})", 404, "not found"},
      {"PUT", "/api/v1/access-objects/9999/tags", R"({"tags":["x"]})", 404, "not found"},
      {"PUT", "/api/v1/access-objects/9999/features/videoJournal", R"({"enabled":true})", 400,
       "access object not found"},
      {"DELETE", "/api/v1/access-objects/9999/features/videoJournal", "", 400,
       "access object not found"},
      {"POST", "/api/v1/bindings",
       R"({"deviceId":9999,"componentType":"reader","componentDevNo":0,"accessObjectId":)" + a +
           R"(,"componentAccObjNo":0})",
       404, "device or access object not found"},
      {"POST", "/api/v1/bindings",
       R"({"deviceId":)" + d +
           R"(,"componentType":"reader","componentDevNo":0,"accessObjectId":9999,"componentAccObjNo":0})",
       404, "device or access object not found"},
      {"PUT", "/api/v1/access-object-behavior-templates/9999",
       R"({"name":"t","type":"door","props":{}})", 404, "not found"},
      {"DELETE", "/api/v1/access-object-binding-templates/9999", "", 404, "not found"},
      {"DELETE", "/api/v1/access-object-time-templates/9999", "", 404, "not found"},
      {"DELETE", "/api/v1/production-calendars/2031", "", 404, "not found"},
  };
  // Counted after the set-up, whose own requests reach the same recorders, so a difference at the
  // end can only come from a refused call.
  const size_t published = published_.size(), journaled = journal_.events.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Error(), c.error);
    // "constraint" is the word SQLite uses when it reports a broken key or reference, as in
    // "UNIQUE constraint failed", so its presence would show that the store's text had leaked into
    // an answer.
    EXPECT_EQ(r.body.find("constraint"), std::string::npos) << r.body;
  }
  EXPECT_EQ(published_.size(), published);
  EXPECT_EQ(journal_.events.size(), journaled);
}

// A journal that refuses appends (a full disk): template writes are stored, and each answer says
// the record failed instead of reporting success.
TEST_F(AccessObjectsTest, TemplateWritesWhoseRecordFailsAnswerTheFailure) {
  // From here on each append fails with this status, and its message has to reappear at the end of
  // the API's error text.
  journal_.fail_with = UnavailableError("database or disk is full");
  const std::string base = "/api/v1/access-object-time-templates";
  auto created = Do("POST", base, R"({"name":"held","profiles":{}})");
  EXPECT_EQ(created.status, 500) << created.body;
  EXPECT_EQ(created.Error(),
            "change stored, but its journal record failed: database or disk is full");
  // The failed answer carries no id, so the stored template is looked up in the list; finding it
  // there also shows that the write was kept.
  auto list = Do("GET", base).JSON();
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const std::string one = base + "/" + std::to_string(list[0]["templateId"].get<int64_t>());
  // The update and the deletion behave like the creation: both answer 500, yet the new name can be
  // read back and the template is gone afterwards.
  EXPECT_EQ(Do("PUT", one, R"({"name":"held2","profiles":{}})").status, 500);
  EXPECT_EQ(Do("GET", one).JSON()["name"], "held2");
  EXPECT_EQ(Do("DELETE", one).status, 500);
  EXPECT_EQ(Do("GET", one).status, 404);
}

TEST_F(AccessObjectsTest, TemplatesAndBulkDraft) {
  std::string profile(288, '0');
  // Inside the raw string \n stays two characters, which JSON reads as a line break; that and the
  // spaces are trimmed before the length is checked. An empty profile is allowed and stands for
  // 288 ones.
  auto r = Do("POST", "/api/v1/access-object-time-templates",
              R"({"name":" Office ","profiles":{"normal":"  )" + profile + R"(\n","short":""}})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.JSON()["name"], "Office");
  EXPECT_EQ(r.JSON()["profiles"]["normal"], profile);
  EXPECT_EQ(r.JSON()["profiles"]["short"], std::string(288, '1'));
  // The request did not name "extended": the answer fills in profiles that were left out, and this
  // one comes first.
  EXPECT_EQ(r.JSON()["profiles"].begin().key(), "extended");
  // The profile cases separate two rules: 287 characters fail on length, while 287 ones followed
  // by a 2 have the right length and fail on content. Profile names are matched with their case,
  // so "Normal" is unknown.
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/access-object-time-templates",
       R"({"name":"a","profiles":{"normal":")" + std::string(287, '1') + "\"}}", 400,
       "time profile \"normal\" must contain 288 slots"},
      {"/api/v1/access-object-time-templates",
       R"({"name":"a","profiles":{"short":")" + std::string(287, '1') + "2\"}}", 400,
       "time profile \"short\" must contain only 0 or 1"},
      {"/api/v1/access-object-time-templates", R"({"name":"a","profiles":{"Normal":""}})", 400,
       "unknown time profile \"Normal\""},
      {"/api/v1/access-object-time-templates", R"({"name":"a","profiles":{"normal":5}})", 400,
       "json: cannot decode number into field \"profiles\" of type string"},
      {"/api/v1/access-object-behavior-templates",
       R"({"name":"a","type":"Door","props":{"localUnlockTimeSec":601}})", 400,
       "behavior prop \"localUnlockTimeSec\" must be <= 600"},
      {"/api/v1/access-object-behavior-templates",
       R"({"name":"a","type":"door","props":{"localUnlockTimeSec":15.5}})", 400,
       "behavior prop \"localUnlockTimeSec\" must be integer"},
      {"/api/v1/access-object-behavior-templates",
       R"({"name":"a","type":"door","props":{"breachSoundEnabled":"Yes"}})", 400,
       "invalid option \"Yes\" for behavior prop \"breachSoundEnabled\""},
      {"/api/v1/access-object-behavior-templates",
       R"({"name":"a","type":"door","props":{"invertDoorClosed":"true"}})", 400,
       "behavior prop \"invertDoorClosed\" must be boolean"},
      // Props that are not an object are refused, not stored as none.
      {"/api/v1/access-object-behavior-templates", R"({"name":"a","type":"door","props":"fast"})",
       400, "json: cannot decode string into field \"props\" of type map"},
      {"/api/v1/access-object-binding-templates",
       R"({"name":"a","type":"door","rows":[{"componentType":"contact","componentAccObjNo":3}]})",
       400, "тип объекта доступа door не имеет слота contact №3"},
      {"/api/v1/access-object-binding-templates",
       R"({"name":"a","type":"door","rows":[{"componentType":"sensor","componentAccObjNo":0}]})",
       400, "invalid componentType \"sensor\""},
  };
  // Only POST is used, so a refused body has no stored template to change.
  for (const auto& c : cases) {
    auto w = Do("POST", c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.body << " -> " << w.body;
    EXPECT_EQ(w.Error(), c.error);
  }
  // Behavior templates are more lenient than the objects: the text "15" is stored as the number
  // 15, where an object refuses "7" for the same param. Spaces around an option are trimmed, but
  // its case counts, which is why "Yes" is refused above.
  r = Do(
      "POST", "/api/v1/access-object-behavior-templates",
      R"({"name":"d","type":" Door","props":{"localUnlockTimeSec":"15","breachSoundEnabled":" yes "}})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json::Write(r.JSON()["props"]),
            R"({"breachSoundEnabled":"yes","localUnlockTimeSec":15})");
  EXPECT_EQ(r.JSON()["kind"], "partial");
  EXPECT_EQ(r.JSON()["type"], "door");
  // The component type is trimmed and lowercased, and the answer adds the slot's "required" flag,
  // which the request does not contain.
  r = Do(
      "POST", "/api/v1/access-object-binding-templates",
      R"({"name":"b","type":"door","rows":[{"componentType":"Reader ","componentAccObjNo":0,"componentDevNo":0}]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(
      json::Write(r.JSON()["rows"]),
      R"([{"componentType":"reader","componentAccObjNo":0,"required":false,"componentDevNo":0}])");
  EXPECT_EQ(Do("GET", "/api/v1/access-object-binding-templates/0").Error(), "invalid templateId");
  EXPECT_EQ(Do("GET", "/api/v1/access-object-binding-templates/5/x").Error(),
            "invalid templateId path");
  EXPECT_EQ(Do("DELETE", "/api/v1/access-object-binding-templates/1").status, 200);
  // The second deletion finds nothing, so it answers 404 and must not add an event. The last event
  // is therefore still the one of the first deletion.
  size_t events = journal_.events.size();
  EXPECT_EQ(Do("DELETE", "/api/v1/access-object-binding-templates/1").status, 404);
  EXPECT_EQ(journal_.events.size(), events);
  EXPECT_EQ(journal_.events.back().type_code, "ao_binding_template.deleted");
  EXPECT_EQ(journal_.events.back().summary, "Удалён шаблон привязок объекта доступа: b");

  // Before anything is saved the draft reads as an empty object and not as null.
  EXPECT_EQ(Do("GET", "/api/v1/access-object-bulk-draft").body, "{\"draft\":{}}\n");
  // The draft may be any JSON value, here an array. It is written back in compact form, without
  // the space, and text after the route's path is ignored when reading; unknown members beside
  // "draft" are refused.
  EXPECT_EQ(Do("PUT", "/api/v1/access-object-bulk-draft", R"({"draft":[1, 2]})").status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/access-object-bulk-draft/x").body, "{\"draft\":[1,2]}\n");
  EXPECT_EQ(Do("PUT", "/api/v1/access-object-bulk-draft", R"({"draft":1,"x":2})").status, 400);
  EXPECT_EQ(Do("PATCH", "/api/v1/access-object-bulk-draft").status, 405);
}

TEST_F(AccessObjectsTest, ProductionCalendarsFromTheStandInProviders) {
  std::string leap;
  // Index i is day i + 1 of the year: 8 stands on 1 January, 1 on 6 January, 4 on 7 January and 0
  // on the rest. Two of these are checked after the load.
  for (int i = 0; i < 366; ++i) leap += (i == 0 ? '8' : (i == 5 ? '1' : (i == 6 ? '4' : '0')));
  standin_.answers["/api/getdata?year=2024&cc=ru&pre=1&holiday=1"] = {200, leap};
  // The same codes with one per line, the other layout the provider has to accept; 2028 is a leap
  // year too, so the 366 codes fit.
  std::string lines;
  for (char ch : leap) lines += std::string(1, ch) + "\n";
  standin_.answers["/api/getdata?year=2028&cc=ru&pre=1&holiday=1"] = {200, lines};
  // One code short of a leap year. The expected error counts 1 and not 365, since the body is then
  // taken as a single entry.
  standin_.answers["/api/getdata?year=2032&cc=ru&pre=1&holiday=1"] = {200, leap.substr(0, 365)};
  // The body is blank, so the error consists of the HTTP status alone.
  standin_.answers["/api/getdata?year=2023&cc=ru&pre=1&holiday=1"] = {503, "   "};
  // The file lists only the exceptions, as month.day with or without leading zeros. The checks
  // below show how the types are read: 1 is a holiday, 2 a short day and 3 a workday.
  standin_.answers["/data/ru/2024/calendar.xml"] = {
      200,
      R"(<?xml version="1.0"?><calendar year="2024"><days><day d="01.01" t="1"/><day d="1.6" t="3"/><day d="02.22" t="2"/></days></calendar>)"};
  // The next three are broken in different ways: a date that does not exist, a calendar without
  // any day, and a document cut off inside an element.
  standin_.answers["/data/ru/2025/calendar.xml"] = {
      200, R"(<calendar><days><day d="02.30" t="1"/></days></calendar>)"};
  standin_.answers["/data/ru/2026/calendar.xml"] = {200, R"(<calendar><days></days></calendar>)"};
  standin_.answers["/data/ru/2027/calendar.xml"] = {200, R"(<calendar><days><day d="03.08" t="1")"};

  // The provider's name is matched without regard to case and answered in lower case.
  auto r = Do("POST", "/api/v1/production-calendars/2024/load", R"({"provider":"ISDAYOFF"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json cal = r.JSON();
  EXPECT_EQ(cal["provider"], "isdayoff");
  EXPECT_EQ(cal["days"].size(), 366u);
  EXPECT_EQ(cal["days"]["2024-01-01"], "holiday");
  EXPECT_EQ(cal["days"]["2024-01-07"], "workday");
  EXPECT_EQ(
      Do("POST", "/api/v1/production-calendars/2028/load", R"({"provider":"isdayoff"})").status,
      200);

  // What a provider gets wrong, an unknown provider included, is answered 502, while a bad year,
  // path or mode is the client's own mistake and answered 400.
  struct Case {
    std::string target, body;
    int status;
    std::string error;
  } cases[] = {
      {"/api/v1/production-calendars/2032/load", R"({"provider":"isdayoff"})", 502,
       "isdayoff returned 1 day codes, want 366"},
      {"/api/v1/production-calendars/2023/load", R"({"provider":"isdayoff"})", 502,
       "provider http 503"},
      {"/api/v1/production-calendars/2025/load", R"({"provider":"xmlcalendar"})", 502,
       "invalid xmlcalendar date \"02.30\""},
      {"/api/v1/production-calendars/2026/load", R"({"provider":"xmlcalendar"})", 502,
       "xmlcalendar returned no day overrides"},
      {"/api/v1/production-calendars/2024/load", R"({"provider":"nope"})", 502,
       "unknown production calendar provider \"nope\""},
      {"/api/v1/production-calendars/2024/load", R"({"provider":"generated","mode":"odd"})", 400,
       "invalid load mode"},
      {"/api/v1/production-calendars/1999", "", 400, "invalid production calendar year 1999"},
      {"/api/v1/production-calendars/abc", "", 400, "invalid year"},
      {"/api/v1/production-calendars/2024/x", "", 400, "invalid production calendar path"},
  };
  for (const auto& c : cases) {
    // An empty body marks the cases that are read with GET; the ones with a body are loads.
    auto w = Do(c.body.empty() ? "GET" : "POST", c.target, c.body);
    EXPECT_EQ(w.status, c.status) << c.target << " -> " << w.body;
    EXPECT_EQ(w.Error(), c.error);
  }
  auto partial =
      Do("POST", "/api/v1/production-calendars/2027/load", R"({"provider":"xmlcalendar"})");
  EXPECT_EQ(partial.status, 502);
  // Only the beginning is compared, because the rest of the message is the XML parser's own
  // wording.
  EXPECT_EQ(partial.Error().rfind("decode xmlcalendar: ", 0), 0u) << partial.body;

  r = Do("POST", "/api/v1/production-calendars/2024/load", R"({"provider":"xmlcalendar"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json xml = r.JSON();
  EXPECT_EQ(xml["days"]["2024-01-01"], "holiday");
  EXPECT_EQ(xml["days"]["2024-01-06"], "workday");  // a Saturday made a workday
  EXPECT_EQ(xml["days"]["2024-02-22"], "short");
  // 13 January 2024 is a Saturday that the XML does not mention, so its value comes from the
  // ordinary week.
  EXPECT_EQ(xml["days"]["2024-01-13"], "weekend");

  // Store it with one operator edit, then merge a fresh load.
  Json put = Json::object();
  put["provider"] = "XmlCalendar";
  // sourceDays keeps what the provider said and days what is in force. They differ only on 1
  // January after the edit below, and that difference is what the merge later goes by.
  put["sourceDays"] = xml["sourceDays"];
  put["days"] = xml["days"];
  // Day kinds are trimmed and lowercased before they are stored, so this is read back as
  // "workday".
  put["days"]["2024-01-01"] = " WorkDay ";
  r = Do("PUT", "/api/v1/production-calendars/2024", json::Write(put));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["provider"], "xmlcalendar");
  EXPECT_EQ(r.JSON()["days"]["2024-01-01"], "workday");
  // The event says "created" although the year was loaded twice before: a load only answers with
  // the calendar, and the PUT is what stores it.
  EXPECT_EQ(journal_.events.back().type_code, "production_calendar.created");
  auto stored = db_->QueryRow("SELECT days_json FROM production_calendars WHERE year=2024");
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // On 1 January the stored day is a workday while its source says holiday, so it counts as edited
  // and is kept. Its sourceDays entry still shows the provider's holiday.
  r = Do("POST", "/api/v1/production-calendars/2024/load",
         R"({"provider":"xmlcalendar","mode":"merge-unchanged"})");
  EXPECT_EQ(r.JSON()["days"]["2024-01-01"], "workday");
  EXPECT_EQ(r.JSON()["sourceDays"]["2024-01-01"], "holiday");

  // A stored calendar has to name each day of its year, so a single missing date is refused by
  // name.
  put["days"].erase("2024-03-01");
  r = Do("PUT", "/api/v1/production-calendars/2024", json::Write(put));
  EXPECT_EQ(r.Error(), "missing day 2024-03-01");
  // The calendar still lacks 1 March, yet the answer is about this key: dates are checked before
  // gaps are looked for. The form without leading zeros does not count as a date of the year.
  put["days"]["2024-1-1"] = "workday";
  EXPECT_EQ(Do("PUT", "/api/v1/production-calendars/2024", json::Write(put)).Error(),
            "date 2024-1-1 is outside year 2024");
  // The refused updates added nothing, so the list holds the one calendar stored before them.
  // After its deletion the list is null again.
  EXPECT_EQ(Do("GET", "/api/v1/production-calendars").JSON().size(), 1u);
  EXPECT_EQ(Do("DELETE", "/api/v1/production-calendars/2024").status, 200);
  EXPECT_EQ(Do("DELETE", "/api/v1/production-calendars/2024").status, 404);
  EXPECT_EQ(Do("GET", "/api/v1/production-calendars").body, "null\n");
  // 2100 is divisible by 100 but not by 400, so it is no leap year, which a check on 4 alone would
  // get wrong.
  EXPECT_EQ(DefaultProductionCalendarDays(2100).size(), 365u);
}

}  // namespace
}  // namespace acs::hwapi::accessobjects
