// The permissions API router in-process: the behaviour routes (the slice streamed, byte-equal to
// the built document), policy routes with their journal events and notifications, person presence
// memberships, pass routes and the PIN factor route, with their refusals.
#include <gtest/gtest.h>

#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permapi/slice.h"
#include "svc_back/internal/permapi/test_fixture.h"

namespace acs::permapi {
namespace {

using RoutesTest = ApiTest;

TEST_F(RoutesTest, BehaviourRoutes) {
  // The serial is two encoded blanks, which count as none given: the answer falls back to the
  // fixture's serial 1234.
  auto v = Call("GET", "/api/v1/behavior/perm-version?controllerSerial=%20%20");
  EXPECT_EQ(v.status, 200);
  // Compared as text, so the order of the fields and the newline at the end are fixed along with
  // the values.
  EXPECT_EQ(v.body, R"({"schema":"permVersion.v1","controllerSerial":"1234","version":1})"
                    "\n");
  // A serial that is given is echoed as it stands, even though the fixture works with another.
  EXPECT_EQ(
      Call("GET", "/api/v1/behavior/perm-version?controllerSerial=77").json()["controllerSerial"],
      "77");
  // HEAD is refused like POST and is not served as a GET without a body.
  for (const char* m : {"POST", "HEAD"}) {
    auto r = Call(m, "/api/v1/behavior/perm-slice");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, R"({"error":"method not allowed"})"
                      "\n");
  }
  // The slice has no item paths and does not accept a slash at its end, unlike the policy
  // collections.
  EXPECT_EQ(Call("GET", "/api/v1/behavior/perm-slice/").status, 404);

  PersonCreate pc;
  pc.display_name = "Анна";
  ASSERT_TRUE(CreatePerson(*s_.db, pc).ok());
  auto r = Call("GET", "/api/v1/behavior/perm-slice");
  ASSERT_EQ(r.status, 200);
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  // Parsed for the checks of single fields; the raw text is kept for the byte comparison at the
  // end.
  Json doc = Json::parse(r.body);
  EXPECT_EQ(doc["schema"], "permSlice.v2");
  EXPECT_EQ(doc["personsById"]["1"]["displayName"], "Анна");
  // A second build from the same unchanged stores. The hashes must agree although the two builds
  // may fall at different times, so the hash must not depend on generatedAt.
  auto built = BuildPermSlice(s_, kSerial);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(doc["contentHash"], built->content_hash);
  // The body is the document exactly, only its build time may differ.
  built->generated_at = doc["generatedAt"];
  EXPECT_EQ(r.body, PermSliceText(*built) + "\n");
}

// Walks conditions through creation, refusals, updates and deletion in one store; the later counts
// and names rely on the two conditions made first.
TEST_F(RoutesTest, ConditionLifecycle) {
  auto created = Call("POST", "/api/v1/conditions", R"({"label":"Ночной режим"})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The name is the label transliterated, in lower case, with the blank turned into an underscore.
  // The two checks after it fix the defaults of fields the client left out.
  EXPECT_EQ(created.json()["name"], "nochnoy_rezhim");
  EXPECT_EQ(created.json()["setOn"], "passage");
  EXPECT_EQ(created.json()["clearOn"], "never");
  // Shows three things at once: the collection answers with a slash at its end, setOn is accepted
  // in capitals, and a taken name gets the suffix _2 instead of overwriting the first condition.
  EXPECT_EQ(Call("POST", "/api/v1/conditions/", R"({"label":"Ночной режим","setOn":"IN"})")
                .json()["name"],
            "nochnoy_rezhim_2");

  // One request that must fail, with its status and exact error text. The blank item name gives
  // 400 although GET is served, and the missing names give 404 for both GET and DELETE.
  struct Refusal {
    std::string method, path, body;
    int status;
    std::string error;
  } refusals[] = {
      {"POST", "/api/v1/conditions", R"({"label":"  "})", 400, "label is required"},
      {"POST", "/api/v1/conditions", R"({"label":"x","setOn":"exit"})", 400,
       "invalid setOn: expected passage|in|out"},
      {"POST", "/api/v1/conditions", R"({"label":"x","name":"y"})", 400,
       "json: unknown field \"name\""},
      {"POST", "/api/v1/conditions", "", 400, "EOF"},
      {"PUT", "/api/v1/conditions", "{}", 405, "method not allowed"},
      {"GET", "/api/v1/conditions/%20%20", "", 400, "invalid condition name"},
      {"PATCH", "/api/v1/conditions/night", "", 405, "method not allowed"},
      {"GET", "/api/v1/conditions/none", "", 404, "condition not found"},
      {"DELETE", "/api/v1/conditions/none", "", 404, "condition not found"},
  };
  // Taken after the two creations, so the checks below the loop compare against a store that
  // already has records and notifications.
  const size_t events = journal_.Events().size(), notes = published_.size();
  // A refused request must not raise the permissions version either, or it would signal a change
  // that did not happen.
  const int64_t version = Version(*s_.db);
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"], c.error);
  }
  EXPECT_EQ(journal_.Events().size(), events);
  EXPECT_EQ(published_.size(), notes);
  EXPECT_EQ(Version(*s_.db), version);

  // PUT of a new name creates it; a PUT giving only the label keeps the rest.
  auto put = Call("PUT", "/api/v1/conditions/night", "{}");
  // The answer is 200 and not 201 even though the condition is new, because the status follows the
  // method.
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.json()["label"], "");
  // The negative ttlSec is accepted here and shows as 0 in the next answer.
  ASSERT_EQ(Call("PUT", "/api/v1/conditions/night", R"({"ttlSec":-5,"clearOn":"out"})").status,
            200);
  // Names the label alone; ttlSec and clearOn below must come from the previous PUT and not from
  // the defaults, clearOn being "never" by default.
  auto relabel = Call("PUT", "/api/v1/conditions/night", R"({"label":"Night"})").json();
  EXPECT_EQ(relabel["ttlSec"], 0);
  EXPECT_EQ(relabel["clearOn"], "out");
  const auto ev = journal_.Events().back();
  EXPECT_EQ(ev.type_code, "condition.updated");
  EXPECT_EQ(ev.summary, "Изменено условие доступа: Night");
  // The handler adds one reference, to the condition. The second, to the operator, is added while
  // the event is being appended.
  ASSERT_EQ(ev.refs.size(), 2u);
  EXPECT_EQ(ev.refs[1].role, "operator");
  EXPECT_EQ(ev.controller_serial, kSerial);
  // The source is derived from the path of the request, so the record shows which call made the
  // change.
  EXPECT_EQ(ev.source.topic, "api:/api/v1/conditions/night");
  ASSERT_TRUE(ev.changes_before);
  // The state before is that of the earlier PUTs, which gave no label.
  EXPECT_EQ((*ev.changes_before)["label"], "");

  auto list = Call("GET", "/api/v1/conditions").json();
  // The two conditions created from labels plus "night", which comes first by name: "ni" sorts
  // before "no".
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "night");
  auto del = Call("DELETE", "/api/v1/conditions/night");
  EXPECT_EQ(del.body, R"({"status":"ok"})"
                      "\n");
  EXPECT_EQ(journal_.Events().back().type_code, "condition.deleted");
  // Shows the name from the path although the label is now "Night", as conditions are set up to do
  // in deletion summaries.
  EXPECT_EQ(journal_.Events().back().summary, "Удалено условие доступа: night");
  EXPECT_EQ(published_.back().topic, Topic("condition_change"));
  // The payload is compared whole, so an extra or missing field fails the test too.
  EXPECT_EQ(published_.back().body["payload"], Json::parse(R"({"name":"night","removed":true})"));
}

// Covers what differs between the kinds: who names the policy, how values are normalized, which
// fallback names are used and what the summaries show.
TEST_F(RoutesTest, PolicyKinds) {
  auto per = Call("POST", "/api/v1/perimeters", R"({"name":" Main hall ","mode":"SOFT  "})");
  ASSERT_EQ(per.status, 201) << per.body;
  // The two times cannot be known in advance, so they are taken from the answer itself and the
  // rest is compared byte for byte. Blanks around the name and mode are gone and the mode is in
  // lower case.
  EXPECT_EQ(per.body,
            R"({"name":"Main hall","mode":"soft","repeatEntryCooldownSec":0,"autoClearAfterSec":0,)"
            R"("denyInternalExit":true,"createdAt":")" +
                per.json()["createdAt"].get<std::string>() + R"(","updatedAt":")" +
                per.json()["updatedAt"].get<std::string>() + "\"}\n");
  EXPECT_EQ(Call("POST", "/api/v1/perimeters", R"({"mode":"hard"})").json()["error"],
            "name is required");
  // A second POST under the same name updates the perimeter: the mode stays "soft" because it was
  // not given. The status and event type are still those of a creation, but the event has a state
  // before.
  auto again =
      Call("POST", "/api/v1/perimeters", R"({"name":"Main hall","repeatEntryCooldownSec":-3})");
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.json()["mode"], "soft");
  EXPECT_EQ(journal_.Events().back().type_code, "perimeter.created");
  EXPECT_TRUE(journal_.Events().back().changes_before);
  // The name arrives with an encoded blank and must find "Main hall". The mode "strict" is
  // accepted and stored as "hard".
  EXPECT_EQ(
      Call("PUT", "/api/v1/perimeters/Main%20hall", R"({"denyInternalExit":false,"mode":"strict"})")
          .json()["mode"],
      "hard");

  const Json lunch =
      Call("POST", "/api/v1/quota-rules", R"({"label":"Обед","graceSec":-10})").json();
  EXPECT_EQ(lunch["graceSec"], 0);
  // The answer to the POST must equal a later read in full, times included, so the handler returns
  // what was really stored.
  EXPECT_EQ(lunch, Call("GET", "/api/v1/quota-rules/obed").json());
  // The label has no letter or digit to make a name from, so a fixed fallback name is used.
  EXPECT_EQ(Call("POST", "/api/v1/quota-rules", R"({"label":"..."})").json()["name"], "condition");
  EXPECT_EQ(Call("DELETE", "/api/v1/quota-rules/obed").status, 200);
  // Quota rules show their label in the deletion summary, where conditions show the name.
  EXPECT_EQ(journal_.Events().back().summary, "Удалено правило списания кратности: Обед");

  // The third label differs only in case yet gives the same base name, so the names run lobby,
  // lobby_2, lobby_3.
  for (const char* label : {"Lobby", "Lobby", "lobby"})
    Call("POST", "/api/v1/presence-zones", Json{{"label", label}}.dump());
  auto zones = Call("GET", "/api/v1/presence-zones/").json();
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_EQ(zones[2]["name"], "lobby_3");
  // The name "condition" is not kept for a zone; it is replaced by "presence".
  EXPECT_EQ(Call("POST", "/api/v1/presence-zones", R"({"label":"Condition"})").json()["name"],
            "presence");
  EXPECT_EQ(Call("POST", "/api/v1/routes", R"({"label":"Main gate","maxDurationSec":-1})")
                .json()["maxDurationSec"],
            0);
  // A PUT keeps the name from the path as written, capital included; nothing is made from a label.
  auto route = Call("PUT", "/api/v1/routes/North", R"({"maxDurationSec":60})");
  EXPECT_EQ(route.status, 200);
  EXPECT_GT(route.json()["routeId"].get<int64_t>(), 0);
  EXPECT_EQ(journal_.Events().back().type_code, "route.updated");
  // PUT of a new name is recorded as an update, and the missing state before is what shows that
  // the route did not exist.
  EXPECT_FALSE(journal_.Events().back().changes_before);
  EXPECT_EQ(Call("GET", "/api/v1/routes").json().size(), 2u);
}

// Exercises the two list-replacing routes, for the zones of a person and the routes of a pass, on
// one person with an issued pass and a pass request.
TEST_F(RoutesTest, MembershipsAndPassRoutes) {
  PersonCreate pc;
  pc.display_name = "Анна";
  const int64_t person = *CreatePerson(*s_.db, pc);
  PassCreate pass_in;
  pass_in.person_id = person;
  const int64_t pass = *CreatePass(*s_.db, pass_in);
  // The same input is reused, so the request belongs to the same person and differs from the first
  // pass in its state and props.
  pass_in.state = "request";
  pass_in.props = Json{{"requestComment", "c"}};
  const int64_t request = *CreatePass(*s_.db, pass_in);
  // The zone gets a label so that the link set in the event can be told to show the label and not
  // the name.
  Call("PUT", "/api/v1/presence-zones/a", R"({"label":"Зона A"})");
  Call("PUT", "/api/v1/routes/a", "{}");
  Call("PUT", "/api/v1/routes/b", "{}");

  const std::string zones = "/api/v1/persons/" + std::to_string(person) + "/presence-zones";
  EXPECT_EQ(Call("GET", zones).body, "[]\n");
  // An empty body is an error and not an empty list; otherwise a client that sent nothing would
  // clear the memberships.
  EXPECT_EQ(Call("PUT", zones, "").json()["error"], "EOF");
  EXPECT_EQ(Call("PUT", zones, "{}").status, 400);
  // One unknown zone refuses the whole list. Had "a" been stored here, the next PUT would be no
  // change and would leave no record for the checks below.
  EXPECT_EQ(Call("PUT", zones, R"([{"zone":"a"},{"zone":"x"}])").json()["error"],
            "unknown presence zone: x");
  // The three items reduce to the single zone "a": blanks are trimmed, the repeat is merged and
  // the empty name is dropped.
  ASSERT_EQ(Call("PUT", zones + "/", R"([{"zone":" a "},{"zone":"a"},{"zone":""}])").status, 200);
  EXPECT_EQ(Call("GET", zones).body, R"([{"zone":"a"}])"
                                     "\n");
  const auto ev = journal_.Events().back();
  EXPECT_EQ(ev.type_code, "person.presence_zones.updated");
  EXPECT_EQ(ev.summary, "Изменены зоны учёта присутствия персоны: Анна");
  ASSERT_EQ(ev.link_sets.size(), 1u);
  ASSERT_EQ(ev.link_sets[0].after.size(), 1u);
  // The label is looked up in the zones, since the request carried the name alone.
  EXPECT_EQ(ev.link_sets[0].after[0].label, "Зона A");
  EXPECT_EQ(published_.back().body["payload"], Json::parse(R"({"personId":1,"zones":["a"]})"));
  const size_t notes = published_.size();
  // The same set written twice over is no change, so it is answered with 200 and not announced.
  EXPECT_EQ(Call("PUT", zones, R"([{"zone":"a"},{"zone":"a"}])").status, 200);
  EXPECT_EQ(published_.size(), notes);
  EXPECT_EQ(Call("GET", "/api/v1/persons/x/presence-zones").json()["error"], "invalid personId");
  EXPECT_EQ(Call("POST", zones).status, 405);

  const std::string routes = "/api/v1/passes/" + std::to_string(pass) + "/routes";
  // Sent as b, a and read back as a, b: the order in the request is not kept, and the notification
  // below has the sorted order too.
  ASSERT_EQ(Call("PUT", routes, R"([{"route":"b"},{"route":"a"}])").status, 200);
  EXPECT_EQ(Call("GET", routes).body, R"([{"route":"a"},{"route":"b"}])"
                                      "\n");
  EXPECT_EQ(journal_.Events().back().summary, "Изменены маршруты пропуска: пропуск 1");
  EXPECT_EQ(published_.back().body["payload"], Json::parse(R"({"passId":1,"routes":["a","b"]})"));
  EXPECT_EQ(Call("PUT", routes, R"([{"route":"c"}])").json()["error"], "unknown route: c");
  // Routes cannot be given to a pass that is still a request; the text says they are assigned when
  // the pass is issued.
  EXPECT_EQ(
      Call("PUT", "/api/v1/passes/" + std::to_string(request) + "/routes", R"([{"route":"a"}])")
          .json()["error"],
      "заявка на пропуск: маршруты назначаются при выпуске пропуска");
  // Pass 99 does not exist. A list naming a route differs from its empty set and is refused by the
  // store, while the empty list is no change and is answered before the store is asked to write.
  EXPECT_EQ(Call("PUT", "/api/v1/passes/99/routes", R"([{"route":"a"}])").json()["error"],
            "not found");
  EXPECT_EQ(Call("PUT", "/api/v1/passes/99/routes", "[]").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/passes/z/routes").json()["error"], "invalid passId");
}

// Follows a PIN from unset to set to reset, with the refusals in between, and checks that the
// stored factor matches the PIN sent.
TEST_F(RoutesTest, PinFactorRoute) {
  // Created without a name, so the summary below has to call the person by id, "персона 1".
  const int64_t person = *CreatePerson(*s_.db, {});
  const std::string path = "/api/v1/persons/" + std::to_string(person) + "/auth-factors/pin";
  EXPECT_EQ(Call("GET", path).body,
            R"({"personId":1,"factorType":"pin","hasPin":false,"status":"none"})"
            "\n");
  // Extra segments, another factor type and a bad id share one text, because the path is judged as
  // a whole.
  for (auto [p, error] :
       {std::pair{"/api/v1/persons/1/auth-factors/pin/x", "invalid persons/auth-factors path"},
        std::pair{"/api/v1/persons/1/auth-factors/otp", "invalid persons/auth-factors path"},
        std::pair{"/api/v1/persons/a/auth-factors/pin", "invalid persons/auth-factors path"}}) {
    EXPECT_EQ(Call("GET", p).json()["error"], error);
  }
  EXPECT_EQ(Call("PUT", path, R"({"pin":"12"})").json()["error"], "pin must be 4-12 digits");
  EXPECT_EQ(Call("PUT", path, R"({"pin":"1234","x":1})").json()["error"],
            "json: unknown field \"x\"");
  // Taken just before a write to a missing person, which must change neither the version nor, with
  // the earlier refusals, the journal.
  const int64_t v = Version(*s_.db);
  auto missing = Call("PUT", "/api/v1/persons/99/auth-factors/pin", R"({"pin":"1234"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Version(*s_.db), v);
  EXPECT_TRUE(journal_.Events().empty());

  // The blanks around the PIN are trimmed before it is measured and stored: the six digits give
  // the length 6 below, not 8.
  auto set = Call("PUT", path, R"({"pin":" 123456 "})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["hasPin"], true);
  EXPECT_EQ(set.json()["status"], "active");
  // The answer describes the factor but must not show the stored verifier.
  EXPECT_EQ(set.body.find("verifier"), std::string::npos);
  EXPECT_EQ(journal_.Events().back().type_code, "person.pin.set");
  EXPECT_EQ(journal_.Events().back().summary, "Установлен PIN: персона 1");
  EXPECT_EQ(published_.back().topic, Topic("person_item_change"));
  // Read from the store directly, since the route does not show these fields.
  auto row = GetPersonAuthFactor(*s_.db, person, "pin");
  EXPECT_EQ((*row)->pin_length, 6);
  EXPECT_TRUE(VerifyPIN("123456", **row));

  EXPECT_EQ(Call("DELETE", path).json()["hasPin"], false);
  EXPECT_EQ(journal_.Events().back().type_code, "person.pin.reset");
  const size_t events = journal_.Events().size();
  // A second reset succeeds but finds no PIN to remove, so it adds no record.
  EXPECT_EQ(Call("DELETE", path).status, 200);
  EXPECT_EQ(journal_.Events().size(), events);
  EXPECT_EQ(Call("POST", path).status, 405);
}

// Cleans up links to access objects that no longer exist and checks that the cleanup speaks up
// only when it removed something.
TEST_F(RoutesTest, CleanupNowAnnouncesRemovedLinks) {
  const int64_t door = AddAccessObject(*s_.hw, kSerial, "door", "{}", {"Lobby"});
  AddAccessObject(*s_.hw, kSerial, "door", "{}", {});
  const int64_t person = *CreatePerson(*s_.db, {});
  PassCreate pc;
  pc.person_id = person;
  const int64_t pass = *CreatePass(*s_.db, pc);
  ASSERT_TRUE(ReplacePassAccessObjectLinks(s_, pass, {{door, {}}}, kSerial).ok());
  // The link still points to an existing door, so this first run removes nothing and must stay
  // silent.
  ASSERT_TRUE(server_->CleanupStaleRefsNow().ok());
  EXPECT_TRUE(published_.empty());
  // Deleted straight from the hardware store, so the link in the permissions store is left
  // pointing to nothing. One other access object remains in the table.
  ASSERT_TRUE(s_.hw->Exec("DELETE FROM access_objects WHERE access_object_id=?;", {door}).ok());
  ASSERT_TRUE(server_->CleanupStaleRefsNow().ok());
  // Exactly one notification for the run, with the number of removed links in its stats.
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].topic, Topic("pass_list_change"));
  EXPECT_EQ(published_[0].body["payload"]["reason"], "sync_cleanup");
  EXPECT_EQ(published_[0].body["payload"]["stats"]["passAccessObjectLinksRemoved"], 1);
  // Compared as text because an empty array and a null are different answers here.
  EXPECT_EQ(Call("GET", "/api/v1/pass-tag-options").body, R"({"recentTags":[],"allTags":null})"
                                                          "\n");
}

// A journal that refuses appends: every change is stored (and announced, templates and settings
// aside), and its answer is the record's failure instead of a success.
TEST_F(RoutesTest, ChangesWhoseRecordFailsAnswerTheFailure) {
  const int64_t door = AddAccessObject(*s_.hw, kSerial, "turnstile", "{}", {"Lobby"});
  // Made while the journal still accepts records. The cases below refer to these items: person 1,
  // identifier 1, pass 1, zone a and route a.
  const char* setup[][3] = {
      {"PUT", "/api/v1/presence-zones/a", "{}"},
      {"PUT", "/api/v1/routes/a", "{}"},
      {"POST", "/api/v1/persons", R"({"displayName":"Ann"})"},
      {"POST", "/api/v1/identifiers", R"({"type":"card","code":"C-1","personId":1})"},
      {"POST", "/api/v1/passes", R"({"personId":1})"}};
  for (const auto& [method, path, body] : setup) {
    auto r = Call(method, path, body);
    ASSERT_LT(r.status, 300) << path << " " << r.body;
  }
  // From here on each append fails with this message, which must come back inside the error text.
  journal_.FailWith(UnavailableError("database or disk is full"));

  // One change and the read that proves it. The rows share a store and depend on their order:
  // person 2 is created, edited and deleted in turn, and the reissue of identifier 2 makes the 3
  // that the next row deletes.
  struct Case {
    std::string method, path, body;
    std::string read;  // what shows the change stored
    int read_status;
    // Left empty where the read gives 404: an empty text is found in any body, so the status alone
    // decides there.
    std::string read_has;
  } cases[] = {
      {"POST", "/api/v1/persons", R"({"displayName":"Bob"})", "/api/v1/persons/2", 200, R"("Bob")"},
      {"PUT", "/api/v1/persons/2", R"({"displayName":"Bo"})", "/api/v1/persons/2", 200, R"("Bo")"},
      {"PUT", "/api/v1/persons/2/auth-factors/pin", R"({"pin":"1234"})",
       "/api/v1/persons/2/auth-factors/pin", 200, R"("hasPin":true)"},
      {"DELETE", "/api/v1/persons/2/auth-factors/pin", "", "/api/v1/persons/2/auth-factors/pin",
       200, R"("hasPin":false)"},
      {"PUT", "/api/v1/persons/2/presence-zones", R"([{"zone":"a"}])",
       "/api/v1/persons/2/presence-zones", 200, R"("a")"},
      {"DELETE", "/api/v1/persons/2", "", "/api/v1/persons/2", 404, ""},
      {"POST", "/api/v1/identifiers", R"({"type":"card","code":"C-2"})", "/api/v1/identifiers/2",
       200, R"("c-2")"},
      {"PUT", "/api/v1/identifiers/2", R"({"format":"w26"})", "/api/v1/identifiers/2", 200,
       R"("w26")"},
      {"POST", "/api/v1/identifiers/2/reissue", R"({"code":"C-3"})", "/api/v1/identifiers/3", 200,
       R"("c-3")"},
      {"DELETE", "/api/v1/identifiers/3", "", "/api/v1/identifiers/3", 404, ""},
      {"POST", "/api/v1/passes", R"({"personId":1,"validTo":"2029-01-01"})", "/api/v1/passes/2",
       200, R"("passId":2)"},
      {"PUT", "/api/v1/passes/2", R"({"validTo":"2030-01-01"})", "/api/v1/passes/2", 200,
       "2030-01-01"},
      {"DELETE", "/api/v1/passes/2", "", "/api/v1/passes/2", 404, ""},
      {"PUT", "/api/v1/passes/1/identifiers", R"([{"identifierId":1}])",
       "/api/v1/passes/1/identifiers", 200, R"("identifierId":1)"},
      {"PUT", "/api/v1/passes/1/access-objects",
       "[{\"accessObjectId\":" + std::to_string(door) + "}]", "/api/v1/passes/1/access-objects",
       200, "\"accessObjectId\":" + std::to_string(door)},
      {"PUT", "/api/v1/passes/1/tags", R"([{"tag":"Lobby"}])", "/api/v1/passes/1/tags", 200,
       R"("Lobby")"},
      {"PUT", "/api/v1/passes/1/routes", R"([{"route":"a"}])", "/api/v1/passes/1/routes", 200,
       R"("a")"},
      {"POST", "/api/v1/conditions", R"({"label":"Night"})", "/api/v1/conditions/night", 200,
       R"("Night")"},
      {"PUT", "/api/v1/conditions/night", R"({"ttlSec":5})", "/api/v1/conditions/night", 200,
       R"("ttlSec":5)"},
      {"DELETE", "/api/v1/conditions/night", "", "/api/v1/conditions/night", 404, ""},
      {"POST", "/api/v1/pass-templates", R"({"name":"day","periodRule":"week"})",
       "/api/v1/pass-templates/1", 200, R"("day")"},
      {"PUT", "/api/v1/pass-templates/1", R"({"name":"night","periodRule":"week"})",
       "/api/v1/pass-templates/1", 200, R"("night")"},
      {"DELETE", "/api/v1/pass-templates/1", "", "/api/v1/pass-templates/1", 404, ""},
      {"POST", "/api/v1/identifier-templates", R"({"name":"staff"})",
       "/api/v1/identifier-templates/1", 200, R"("staff")"},
      {"PUT", "/api/v1/identifier-templates/1", R"({"name":"guest"})",
       "/api/v1/identifier-templates/1", 200, R"("guest")"},
      {"DELETE", "/api/v1/identifier-templates/1", "", "/api/v1/identifier-templates/1", 404, ""},
      {"PUT", "/api/v1/lifecycle-settings", R"({"purgeStalePersonsEnabled":true})",
       "/api/v1/lifecycle-settings", 200, R"("purgeStalePersonsEnabled":true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Taken anew for each case, as the notifications add up over the loop.
    const size_t published = published_.size();
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(
        r.body,
        R"({"error":"change stored, but its journal record failed: database or disk is full"})"
        "\n");
    // Templates and the lifecycle settings grant nothing and announce nothing.
    if (c.path.find("-templates") == std::string::npos &&
        c.path.find("lifecycle-") == std::string::npos) {
      // Asks for at least one notification and not an exact number, so the check fits changes of
      // different kinds.
      EXPECT_GT(published_.size(), published);
    }
    // Reads the change back through the API, which shows that the failed record did not roll it
    // back.
    auto read = Call("GET", c.read);
    EXPECT_EQ(read.status, c.read_status) << read.body;
    EXPECT_NE(read.body.find(c.read_has), std::string::npos) << read.body;
  }
  // The five setup requests left one record each, and the failing appends added none.
  EXPECT_EQ(journal_.Events().size(),
            std::size(setup));  // only the records made before the failure
}

// Every path below the persons, passes and identifiers is read before its method: a path that names
// no item is refused with its resource's text, a known path answers 405 to a method it lacks (a
// reissue 405 before its id).
TEST_F(RoutesTest, PathsAreReadBeforeTheirMethods) {
  // PATCH stands for a method the paths lack. With a bad id it gives 400, with a good path 405,
  // which shows the order of the checks. Reissue is the exception: GET on "abc/reissue" gives 405,
  // and only POST gets as far as the id.
  const std::vector<RouteCase> cases = {
      {"PATCH", "/api/v1/persons", "", 405, "method not allowed"},
      {"PATCH", "/api/v1/persons/abc", "", 400, "invalid personId"},
      {"PATCH", "/api/v1/persons/1/x", "", 400, "invalid personId"},
      {"PATCH", "/api/v1/persons/1", "", 405, "method not allowed"},
      {"GET", "/api/v1/persons/import", "", 405, "method not allowed"},
      {"GET", "/api/v1/persons/import/x", "", 400, "invalid personId"},
      {"POST", "/api/v1/persons/abc/presence-zones", "", 400, "invalid personId"},
      {"POST", "/api/v1/persons/1/presence-zones/", "", 405, "method not allowed"},
      {"GET", "/api/v1/persons/auth-factors/presence-zones", "", 400, "invalid personId"},
      {"GET", "/api/v1/persons/auth-factors", "", 400, "invalid persons/auth-factors path"},
      {"GET", "/api/v1/persons/x/auth-factors/pin", "", 400, "invalid persons/auth-factors path"},
      {"GET", "/api/v1/persons/1/auth-factors", "", 400, "invalid persons/auth-factors path"},
      {"POST", "/api/v1/persons/1/auth-factors/pin", "", 405, "method not allowed"},
      {"GET", "/api/v1/persons/0/custom-fields", "", 400, "invalid personId"},
      {"POST", "/api/v1/persons/1/custom-fields", "", 405, "method not allowed"},
      {"GET", "/api/v1/persons/1/custom-fields/out-of-template", "", 405, "method not allowed"},
      {"GET", "/api/v1/persons/1/custom-fields/x", "", 400, "invalid personId"},
      {"PATCH", "/api/v1/passes/", "", 405, "method not allowed"},
      {"PATCH", "/api/v1/passes/abc", "", 400, "invalid passId"},
      {"GET", "/api/v1/passes/tags", "", 400, "invalid passId"},
      {"PATCH", "/api/v1/passes/1/x/routes", "", 400, "invalid passId"},
      {"POST", "/api/v1/passes/1/identifiers", "", 405, "method not allowed"},
      {"DELETE", "/api/v1/passes/1/access-objects/", "", 405, "method not allowed"},
      {"PATCH", "/api/v1/passes/1/routes", "", 405, "method not allowed"},
      {"PATCH", "/api/v1/identifiers", "", 405, "method not allowed"},
      {"PATCH", "/api/v1/identifiers/abc", "", 400, "invalid identifierId"},
      {"PATCH", "/api/v1/identifiers/1/x", "", 400, "invalid identifierId"},
      {"GET", "/api/v1/identifiers/abc/reissue", "", 405, "method not allowed"},
      {"GET", "/api/v1/identifiers/reissue", "", 405, "method not allowed"},
      {"GET", "/api/v1/identifiers/1/2/reissue/", "", 405, "method not allowed"},
      {"POST", "/api/v1/identifiers/abc/reissue", "", 400, "invalid identifierId"},
      {"POST", "/api/v1/identifiers/1/2/reissue", "", 400, "invalid identifierId"},
      {"PUT", "/api/v1/lifecycle-settings/", "", 404, nullptr},
      {"POST", "/api/v1/lifecycle-settings", "", 405, "method not allowed"},
      {"POST", "/api/v1/ui/passes", "", 405, "method not allowed"},
      {"POST", "/api/v1/pass-tag-options", "", 405, "method not allowed"},
      {"POST", "/api/v1/behavior/perm-version", "", 405, "method not allowed"},
  };
  ExpectRoutes(cases);
  // None of the requests changed anything, so nothing may be recorded.
  EXPECT_TRUE(journal_.Events().empty());
}

}  // namespace
}  // namespace acs::permapi
