// End-to-end checks of the permissions API of tolm-server with a real broker: policies, pass
// routes and memberships over HTTP with their "FEMO/perm_change/..." notifications and journal
// records, the version rising with every change (also with access-object changes of the hardware
// API), the route catalogue guarding route tags, the permission slice served to the service token
// only, and an access-object delete cleaning the pass links. Then the operators' road: a person, a
// card and a PIN, a pass issued by template by an operator who may only do that, the card
// reissued, each step journaled, announced and in the slice, the PIN in no answer and no journal
// record, and the lifecycle purge removing an expired pass.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/permapi/store.h"
#include "tests/support/backend_test.h"

namespace acs {
namespace {

using json::Json;
using testing::HttpReply;

// Signs in; the session cookie's value, or "" (the test then fails).
std::string SessionOf(const testing::ServerProcess& server, const std::string& login,
                      const std::string& password) {
  // Request is sent with no cookie and no service token, since this call is what creates the
  // session. The Json object is serialised by json::Write, so a login or password with quotes in
  // it would still be escaped properly.
  auto r = server.Request("POST", "/api/auth/api/v1/login",
                          json::Write(Json{{"login", login}, {"password", password}}),
                          {"Content-Type: application/json"});
  // EXPECT, not ASSERT: a function that returns a string cannot use ASSERT, which returns without
  // a value. After a refusal the code goes on to the cookie search, which ends in "" when the
  // reply sets no session cookie, so callers check for an empty result before they use the
  // session.
  EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.status().message());
  if (!r.ok()) return "";
  const std::string& cookie = r->headers["set-cookie"];
  const std::string prefix = "vlx_operator_session=";
  size_t at = cookie.find(prefix);
  if (at == std::string::npos) return "";
  // Cuts the value between the prefix and the next semicolon. For "vlx_operator_session=abc;
  // Path=/" the prefix is 21 characters long, at is 0 and the semicolon is at 24, so 24 - 0 - 21 =
  // 3 characters, "abc", are taken. With no semicolon the length wraps to a huge number and substr
  // stops at the end of the string.
  return cookie.substr(at + prefix.size(), cookie.find(';', at) - at - prefix.size());
}

// Fixture for the checks made mostly with the service token. The base class supplies the server,
// the MQTT inbox, the controller serial and the Hw and ParseJson helpers; the methods here add the
// permissions API paths, its topics and a direct look into the journal.
class PermissionsE2ETest : public testing::BackendTest {
 protected:
  // A fatal failure inside StartBackend returns only from that function. The macro passes it on,
  // so SetUp fails as well and gtest does not run the test body against a backend that never came
  // up.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartBackend("permissions-e2e-observer")); }

  // Sends the request with the service token, not an operator session. A transport error is
  // recorded as a test failure and gives a default reply, so the caller's own status check still
  // runs instead of reading an error result. HTTP error statuses come back untouched, which lets
  // tests expect 400 or 404.
  HttpReply Perm(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = server_->ServiceRequest(method, "/api/perm/api/v1" + path, body);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }
  // Reads the current version each time and caches nothing. Tests compare two readings rather than
  // fixed numbers, because setup and earlier steps may already have raised it.
  int64_t Version() {
    auto r = Perm("GET", "/behavior/perm-version");
    EXPECT_EQ(r.status, 200) << r.body;
    return ParseJson(r.body)["version"].get<int64_t>();
  }
  std::string PermTopic(const std::string& type) const {
    return "FEMO/perm_change/" + serial_ + "/" + type;
  }
  std::string SignIn() { return SessionOf(*server_, "admin", "908172"); }
  // Creates the door through the hardware API, not the permissions API, so each call is also an
  // access-object change that must raise the permissions version.
  int64_t CreateDoor(const std::string& name) {
    auto r = Hw("POST", "/access-objects", Json{{"type", "door"}, {"name", name}});
    EXPECT_EQ(r.status, 201) << r.body;
    return ParseJson(r.body)["accessObjectId"].get<int64_t>();
  }
  // Reads the journal straight from the server's database file, oldest event first. If the file
  // cannot be opened the list is empty, so a check that a type is absent means something only next
  // to checks that other types are present.
  std::vector<std::string> JournalTypes() {
    std::vector<std::string> out;
    auto st = db::Store::Open(server_->data_dir() + "/db/journals.sqlite");
    if (!st.ok()) return out;
    (*st)
        ->Query("SELECT type_code FROM journal_events ORDER BY event_id;", {},
                [&](const db::Row& r) {
                  out.push_back(r.Text(0));
                  return Status::Ok();
                })
        .IgnoreError();
    return out;
  }
};

TEST_F(PermissionsE2ETest, PoliciesLinksSliceAndCleanup) {
  // Taken before the doors exist. The check below asks only for a higher version, not an exact
  // step, since two objects are created in between.
  const int64_t v0 = Version();
  const int64_t door = CreateDoor("Вход"), gate = CreateDoor("Ворота");
  EXPECT_GT(Version(), v0);

  // A route tag needs its route in the catalogue.
  auto refused = Hw("PUT", "/access-objects/" + std::to_string(door) + "/tags",
                    Json{{"tags", {"route:North", "Lobby"}}});
  // The message names the route as "North", without the "route:" prefix that marks the tag as a
  // route reference.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ParseJson(refused.body)["error"], "маршрут не найден в каталоге: North");
  // Read after the refused request, so the later comparison with v1 + 1 covers the route alone:
  // one catalogue change must raise the version by exactly one.
  const int64_t v1 = Version();
  auto route = Perm("PUT", "/routes/North", R"({"label":"Север"})");
  ASSERT_EQ(route.status, 200) << route.body;
  auto route_note = inbox_.Wait(PermTopic("route_change"), 1,
                                [](const Json& m) { return m["payload"]["name"] == "North"; });
  ASSERT_EQ(route_note.size(), 1u);
  EXPECT_EQ(route_note[0]["source"], "svc_back");
  EXPECT_EQ(Version(), v1 + 1);
  // The same body that got 400 above is accepted now; the one thing that changed in between is the
  // route's entry in the catalogue.
  ASSERT_EQ(Hw("PUT", "/access-objects/" + std::to_string(door) + "/tags",
               Json{{"tags", {"route:North", "Lobby"}}})
                .status,
            200);

  auto cond = Perm("POST", "/conditions", R"({"label":"Ночной режим","setOn":"in"})");
  ASSERT_EQ(cond.status, 201) << cond.body;
  // The request gives only a label. The name in the notification is derived from it:
  // transliterated, in lower case and with an underscore for the space.
  EXPECT_EQ(inbox_
                .Wait(PermTopic("condition_change"), 1,
                      [](const Json& m) { return m["payload"]["name"] == "nochnoy_rezhim"; })
                .size(),
            1u);
  // The zone is created with the label "Main" but linked below, and found in the slice, as "main".
  ASSERT_EQ(Perm("POST", "/presence-zones", R"({"label":"Main"})").status, 201);
  // Deleting a rule that does not exist must change nothing; the last check of this test makes
  // sure that it left no journal record either.
  EXPECT_EQ(Perm("DELETE", "/quota-rules/none").status, 404);

  // Persons and passes come from the store (their routes are the next layer's).
  int64_t person = 0, pass = 0;
  {
    // Opens the same database file the running server uses, so rows written in this block are
    // visible to the API calls that follow. The store functions take the serial as an argument
    // because they run in the test process here, not in the server.
    auto st = db::Store::Open(server_->data_dir() + "/db/permissions.sqlite");
    ASSERT_TRUE(st.ok());
    auto hw = OpenConfigStore();
    permapi::Store s{*st, hw};
    permapi::PersonCreate pc;
    pc.display_name = "Анна";
    person = *permapi::CreatePerson(**st, pc);
    permapi::PassCreate in;
    in.person_id = person;
    pass = *permapi::CreatePass(**st, in);
    ASSERT_TRUE(
        permapi::ReplacePassAccessObjectLinks(s, pass, {{door, {}}, {gate, {}}}, serial_).ok());
    // The link uses the lower-case form of the tag, which the door carries as "Lobby". The slice
    // checks below look it up under "lobby" on both the pass side and the object side.
    ASSERT_TRUE(permapi::ReplacePassTagLinks(s, pass, {{"lobby", {}}}, serial_).ok());
  }
  const std::string p = std::to_string(pass);
  ASSERT_EQ(Perm("PUT", "/passes/" + p + "/routes", R"([{"route":"North"}])").status, 200);
  EXPECT_EQ(inbox_
                .Wait(PermTopic("pass_routes_change"), 1,
                      [pass](const Json& m) {
                        return m["payload"]["passId"] == pass &&
                               m["payload"]["routes"] == Json::array({"North"});
                      })
                .size(),
            1u);
  ASSERT_EQ(
      Perm("PUT", "/persons/" + std::to_string(person) + "/presence-zones", R"([{"zone":"main"}])")
          .status,
      200);
  // No filter is needed: this is the first presence change in the test, so one message on the
  // topic can only come from the request above.
  EXPECT_EQ(inbox_.Wait(PermTopic("person_presence_change"), 1).size(), 1u);

  // The slice goes to the service token; an operator session may read the version, not the slice.
  auto slice_r = Perm("GET", "/behavior/perm-slice");
  ASSERT_EQ(slice_r.status, 200);
  Json slice = ParseJson(slice_r.body);
  // Holds only while nothing writes between fetching the slice and reading the version. A change
  // placed between the two would make the numbers differ.
  EXPECT_EQ(slice["version"], Version());
  // Json arrays compare by order as well as content, so the ids must come as door, then gate, the
  // order in which the objects were created.
  EXPECT_EQ(slice["passToAccessObjectIds"][p], Json::array({door, gate}));
  EXPECT_EQ(slice["passToTagIds"][p], Json::array({"lobby"}));
  EXPECT_EQ(slice["tagToAccessObjectIds"]["lobby"], Json::array({door}));
  // Route tags and plain tags are split in the slice: "route:North" appears here as a route keyed
  // "North", while "Lobby" goes to tagToAccessObjectIds.
  EXPECT_EQ(slice["aoRoutes"]["North"], Json::array({door}));
  EXPECT_EQ(slice["passRoutes"][p], Json::array({"North"}));
  EXPECT_EQ(slice["personPresence"][std::to_string(person)], Json::array({"main"}));
  const std::string session = SignIn();
  ASSERT_FALSE(session.empty());
  const std::vector<std::string> cookie = {"Cookie: vlx_operator_session=" + session};
  // The default password is changed before anything else passes the gate.
  auto changed =
      server_->Request("POST", "/api/auth/api/v1/me/password",
                       R"({"currentPassword":"908172","newPassword":"Admin-Pass-2024!"})",
                       {cookie[0], "Content-Type: application/json"});
  ASSERT_TRUE(changed.ok());
  ASSERT_EQ(changed->status, 200) << changed->body;
  auto as_operator = server_->Request("GET", "/api/perm/api/v1/behavior/perm-slice", "", cookie);
  ASSERT_TRUE(as_operator.ok());
  EXPECT_EQ(as_operator->status, 403);
  EXPECT_EQ(ParseJson(as_operator->body)["error"], "permission denied");
  auto version_as_operator =
      server_->Request("GET", "/api/perm/api/v1/behavior/perm-version", "", cookie);
  EXPECT_EQ(version_as_operator->status, 200);
  // No cookie and no token gives 401, as the caller is unknown. The signed-in operator above gets
  // 403, as the caller is known but lacks the right.
  EXPECT_EQ(server_->Request("GET", "/api/perm/api/v1/behavior/perm-slice")->status, 401);

  // Deleting an access object cleans the pass links to it at once and announces it.
  ASSERT_EQ(Hw("DELETE", "/access-objects/" + std::to_string(door)).status, 200);
  auto cleaned = inbox_.Wait(PermTopic("pass_list_change"), 1, [](const Json& m) {
    return m["payload"]["reason"] == "sync_cleanup";
  });
  ASSERT_EQ(cleaned.size(), 1u);
  // The pass was linked to door and gate, and only door is gone, so one object link is removed.
  // The tag link goes too, because door was the only object that carried "lobby".
  EXPECT_EQ(cleaned[0]["payload"]["stats"]["passAccessObjectLinksRemoved"], 1);
  EXPECT_EQ(cleaned[0]["payload"]["stats"]["passTagLinksRemoved"], 1);
  slice = ParseJson(Perm("GET", "/behavior/perm-slice").body);
  EXPECT_EQ(slice["passToAccessObjectIds"][p], Json::array({gate}));
  EXPECT_EQ(slice["passToTagIds"][p], Json::array());

  // Taking a tag off its last object cleans the pass links to it at once as well: an object that
  // gets the tag later is not opened by the old link.
  const std::string gate_tags = "/access-objects/" + std::to_string(gate) + "/tags";
  // The tag needs an object again before the link to it is put back, so that taking it off the
  // gate below is once more the removal from its last object.
  ASSERT_EQ(Hw("PUT", gate_tags, Json{{"tags", {"Lobby"}}}).status, 200);
  {
    auto st = db::Store::Open(server_->data_dir() + "/db/permissions.sqlite");
    ASSERT_TRUE(st.ok());
    permapi::Store s{*st, OpenConfigStore()};
    ASSERT_TRUE(permapi::ReplacePassTagLinks(s, pass, {{"lobby", {}}}, serial_).ok());
  }
  // Shows that the link is really there again. Without this the empty list expected later could
  // come from a link that was never restored.
  EXPECT_EQ(ParseJson(Perm("GET", "/behavior/perm-slice").body)["passToTagIds"][p],
            Json::array({"lobby"}));
  ASSERT_EQ(Hw("PUT", gate_tags, Json{{"tags", Json::array()}}).status, 200);
  // The inbox still holds the clean-up message from the door's deletion and the filter matches
  // that one too. So the wait is for two messages, and the new one is at index 1.
  auto untagged = inbox_.Wait(PermTopic("pass_list_change"), 2, [](const Json& m) {
    return m["payload"]["reason"] == "sync_cleanup";
  });
  ASSERT_EQ(untagged.size(), 2u);
  EXPECT_EQ(untagged[1]["payload"]["stats"]["passTagLinksRemoved"], 1);
  const int64_t store_room = CreateDoor("Склад");
  ASSERT_EQ(Hw("PUT", "/access-objects/" + std::to_string(store_room) + "/tags",
               Json{{"tags", {"Lobby"}}})
                .status,
            200);
  slice = ParseJson(Perm("GET", "/behavior/perm-slice").body);
  EXPECT_EQ(slice["tagToAccessObjectIds"]["lobby"], Json::array({store_room}));
  // The tag now leads to the new door, yet the pass has no tag link, so giving the tag to another
  // object does not bring the old access back.
  EXPECT_EQ(slice["passToTagIds"][p], Json::array());

  auto types = JournalTypes();
  for (const char* t : {"route.updated", "condition.created", "presence_zone.created",
                        "pass.routes.updated", "person.presence_zones.updated"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
  }
  EXPECT_EQ(std::find(types.begin(), types.end(), "quota_rule.deleted"), types.end());
}

// The operators' road through the permissions API, as admin and as an operator who may only issue
// by template, with the lifecycle purge running every half second.
class PermissionsRoadE2ETest : public testing::BackendTest {
 protected:
  void SetUp() override {
    // The order matters: the server needs the broker's address at start, and the inbox is
    // connected before the server runs so that early notifications are not missed. The fixture
    // starts the parts itself because the lifecycle timings must be in the server's environment
    // when it starts.
    auto broker = testing::MosquittoBroker::Start();
    ASSERT_TRUE(broker.ok()) << broker.status().message();
    broker_ = std::move(*broker);
    ASSERT_TRUE(
        inbox_.Start(broker_->address(), "permissions-road-" + std::to_string(::getpid())).ok());
    testing::ServerProcessOptions so;
    so.mqtt_location = broker_->host_port();
    so.env["VLX_PERM_LIFECYCLE_FIRST_RUN_MS"] = "500";
    so.env["VLX_PERM_LIFECYCLE_INTERVAL_MS"] = "500";
    auto s = testing::ServerProcess::Start(so);
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(*s);
    // The serial is part of each topic that PermTopic builds, so it has to be read before a test
    // waits for a notification; with an empty serial the topic would match nothing.
    auto id = server_->ServiceRequest("GET", "/api/hw/api/v1/runtime/identity");
    ASSERT_TRUE(id.ok() && id->status == 200);
    serial_ = ParseJson(id->body)["controllerSerial"].get<std::string>();
  }
  // A request in an operator's session.
  HttpReply As(const std::string& session, const std::string& method, const std::string& path,
               const std::string& body = "") {
    auto r = server_->Request(
        method, path, body,
        {"Cookie: vlx_operator_session=" + session, "Content-Type: application/json"});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }
  std::string SignIn(const std::string& login, const std::string& password) {
    return SessionOf(*server_, login, password);
  }
  std::string PermTopic(const std::string& type) const {
    return "FEMO/perm_change/" + serial_ + "/" + type;
  }
  // One journal row reduced to what the checks need. The changes field is not a single column but
  // four text columns joined together, so one search covers every place where a secret could have
  // been written.
  struct Record {
    std::string type, actor_type, actor_label, changes;
  };
  std::vector<Record> Journal() {
    std::vector<Record> out;
    auto st = db::Store::Open(server_->data_dir() + "/db/journals.sqlite");
    if (!st.ok()) return out;
    (*st)
        ->Query(
            "SELECT type_code, actor_type, actor_label, changes_json || context_json || summary || "
            "link_changes_json FROM journal_events ORDER BY event_id;",
            {},
            [&](const db::Row& r) {
              out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
              return Status::Ok();
            })
        .IgnoreError();
    (*st)->Close();
    return out;
  }
  // Gives the first record of the type, which is the oldest one in journal order, or null. The
  // pointer leads into the caller's vector and is valid only as long as that vector lives.
  const Record* Find(const std::vector<Record>& records, const std::string& type) {
    for (const auto& r : records)
      if (r.type == type) return &r;
    return nullptr;
  }
};

TEST_F(PermissionsRoadE2ETest, PersonCardPinTemplatePassReissueAndPurge) {
  const std::string pin_code = "918273";
  // This session is used through the whole test, also after the password change below, so the test
  // relies on that change leaving the current session valid.
  std::string admin = SignIn("admin", "908172");
  ASSERT_FALSE(admin.empty());
  ASSERT_EQ(As(admin, "POST", "/api/auth/api/v1/me/password",
               R"({"currentPassword":"908172","newPassword":"Admin-Pass-2024!"})")
                .status,
            200);
  // The role can add persons, issue by template and read templates, but has no right to
  // identifiers or to free issue. The 403 answers below follow from those gaps.
  auto role = As(
      admin, "POST", "/api/auth/api/v1/roles",
      R"({"code":"desk","name":"Бюро пропусков","permissions":["iam.persons.add","iam.passes.issue_tpl",)"
      R"("iam.templates.read"]})");
  ASSERT_EQ(role.status, 201) << role.body;
  auto op = As(admin, "POST", "/api/auth/api/v1/operators",
               R"({"login":"desk","displayName":"Бюро","password":"Desk-Pass-2024!","roleId":)" +
                   std::to_string(ParseJson(role.body)["id"].get<int64_t>()) + "}");
  ASSERT_EQ(op.status, 201) << op.body;
  std::string desk = SignIn("desk", "Desk-Pass-2024!");
  ASSERT_FALSE(desk.empty());
  auto desk_pw = As(desk, "POST", "/api/auth/api/v1/me/password",
                    R"({"currentPassword":"Desk-Pass-2024!","newPassword":"Desk-Pass-2025!"})");
  // The session may or may not outlive the change, so a fresh one is taken. If the change was not
  // accepted, the first session stays in use.
  if (desk_pw.status == 200) desk = SignIn("desk", "Desk-Pass-2025!");

  const int64_t door =
      ParseJson(Hw("POST", "/access-objects", Json{{"type", "door"}, {"name", "Вход"}})
                    .body)["accessObjectId"]
          .get<int64_t>();
  // Door and tag are set up before the template, which refers to both.
  ASSERT_EQ(
      Hw("PUT", "/access-objects/" + std::to_string(door) + "/tags", Json{{"tags", {"lobby"}}})
          .status,
      200);

  // The operator at the desk creates the person; the admin the card, the PIN and the template.
  auto person = As(desk, "POST", "/api/perm/api/v1/persons", R"({"displayName":"Анна Петрова"})");
  ASSERT_EQ(person.status, 201) << person.body;
  const int64_t person_id = ParseJson(person.body)["personId"].get<int64_t>();
  EXPECT_EQ(
      As(desk, "POST", "/api/perm/api/v1/identifiers", R"({"type":"card","code":"C-1"})").status,
      403);
  auto card = As(admin, "POST", "/api/perm/api/v1/identifiers",
                 json::Write(Json{{"personId", person_id}, {"type", "card"}, {"code", "C-1"}}));
  ASSERT_EQ(card.status, 201) << card.body;
  const int64_t card_id = ParseJson(card.body)["identifierId"].get<int64_t>();
  auto pin = As(admin, "POST", "/api/perm/api/v1/identifiers",
                json::Write(Json{{"personId", person_id}, {"type", "pin"}, {"code", pin_code}}));
  ASSERT_EQ(pin.status, 201) << pin.body;
  const int64_t pin_id = ParseJson(pin.body)["identifierId"].get<int64_t>();
  auto tpl = As(admin, "POST", "/api/perm/api/v1/pass-templates",
                json::Write(Json{{"name", "Гость"},
                                 {"periodRule", "week"},
                                 {"limitedIssueAllowed", true},
                                 {"tags", {"lobby"}},
                                 {"accessObjects", {{{"accessObjectId", door}}}}}));
  ASSERT_EQ(tpl.status, 201) << tpl.body;
  const int64_t tpl_id = ParseJson(tpl.body)["templateId"].get<int64_t>();

  // The desk issues only by that template, and only what the template fixes.
  const Json issue = {
      {"personId", person_id}, {"templateId", tpl_id}, {"identifierIds", {card_id, pin_id}}};
  // Without a templateId this is a free issue, which the desk's role does not cover.
  EXPECT_EQ(As(desk, "POST", "/api/perm/api/v1/passes", json::Write(Json{{"personId", person_id}}))
                .status,
            403);
  Json widened = issue;
  // Template and identifiers are still right here; one extra field that the template does not
  // offer is enough for a refusal.
  widened["quota"] = 100;
  EXPECT_EQ(As(desk, "POST", "/api/perm/api/v1/passes", json::Write(widened)).status, 403);
  auto pass = As(desk, "POST", "/api/perm/api/v1/passes", json::Write(issue));
  ASSERT_EQ(pass.status, 201) << pass.body;
  const int64_t pass_id = ParseJson(pass.body)["passId"].get<int64_t>();
  // The issue request named no tags, so the "lobby" in this message can only have come from the
  // template.
  EXPECT_EQ(inbox_
                .Wait(PermTopic("pass_tags_change"), 1,
                      [&](const Json& m) {
                        return m["payload"]["passId"] == pass_id &&
                               m["payload"]["tags"] == Json::array({"lobby"});
                      })
                .size(),
            1u);

  // The admin reissues the card: the pass now holds the new one.
  auto reissued =
      As(admin, "POST", "/api/perm/api/v1/identifiers/" + std::to_string(card_id) + "/reissue",
         R"({"code":"C-2"})");
  ASSERT_EQ(reissued.status, 201) << reissued.body;
  const int64_t new_card = ParseJson(reissued.body)["identifierId"].get<int64_t>();
  EXPECT_EQ(inbox_
                .Wait(PermTopic("pass_identifiers_change"), 1,
                      [&](const Json& m) {
                        // The old card's id must be gone and the order counts. If the card were 1,
                        // the PIN 2 and the new card 3, the list would be [2, 3].
                        return m["payload"]["passId"] == pass_id &&
                               m["payload"]["identifierIds"] == Json::array({pin_id, new_card});
                      })
                .size(),
            1u);

  // The slice carries the issued pass with its links and the new card.
  Json slice =
      ParseJson(server_->ServiceRequest("GET", "/api/perm/api/v1/behavior/perm-slice")->body);
  const std::string p = std::to_string(pass_id);
  EXPECT_EQ(slice["passToAccessObjectIds"][p], Json::array({door}));
  EXPECT_EQ(slice["passToTagIds"][p], Json::array({"lobby"}));
  // Card codes are kept in lower case.
  EXPECT_TRUE(slice["identifiersByCode"].contains("card|c-2"));
  // Keys have the form type|code. The replaced card stays in the map, marked as withdrawn, rather
  // than disappearing from the slice.
  EXPECT_EQ(slice["identifiersByCode"]["card|c-1"]["state"], "withdrawn");

  // The read model shows the pass with the PIN only as its mark; no answer carries the PIN.
  auto list = As(desk, "GET", "/api/perm/api/v1/ui/passes");
  ASSERT_EQ(list.status, 200) << list.body;
  const Json rows = ParseJson(list.body);
  // Exactly one pass exists at this point; the expired one is created only further down, so this
  // check has to stay before it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["identCard"], "c-2");
  EXPECT_TRUE(rows[0].contains("identPin"));
  EXPECT_EQ(rows[0]["accessObjects"], Json::array({"Вход"}));
  for (const auto& body :
       {pin.body, list.body, pass.body,
        As(admin, "GET", "/api/perm/api/v1/identifiers/" + std::to_string(pin_id)).body}) {
    EXPECT_EQ(body.find(pin_code), std::string::npos) << body;
  }

  // Every change is journaled with its actor and before/after, and no record carries the PIN.
  auto records = Journal();
  // The last two types both come from the one reissue: the old card is withdrawn and the new one
  // issued.
  for (const char* type : {"person.created", "identifier.created", "pass_template.created",
                           "pass.created", "identifier.withdrawn", "identifier.issued"}) {
    const Record* r = Find(records, type);
    ASSERT_NE(r, nullptr) << type;
    EXPECT_EQ(r->actor_type, "operator") << type;
    // This is the joined text of a row with an empty change list, an empty context and nothing in
    // the other two columns, that is, a record that says nothing about what changed.
    EXPECT_NE(r->changes, "[]{}") << type;
  }
  // The label is the login, not the display name given when the operator was created. The
  // dereference relies on the loop above having stopped the test if the record were missing.
  EXPECT_EQ(Find(records, "person.created")->actor_label, "desk");
  EXPECT_EQ(Find(records, "pass.created")->actor_label, "desk");
  for (const auto& r : records) EXPECT_EQ(r.changes.find(pin_code), std::string::npos) << r.type;

  // An expired pass goes at the next lifecycle run.
  auto settings = As(admin, "PUT", "/api/perm/api/v1/lifecycle-settings",
                     R"({"purgeExpiredPassesEnabled":true})");
  ASSERT_EQ(settings.status, 200) << settings.body;
  // Sent with the service token, so no template is needed. The end date is long past and purging
  // is already on, so a run may remove the pass at any moment after this reply; the test uses only
  // its id from here on.
  auto expired = server_->ServiceRequest(
      "POST", "/api/perm/api/v1/passes",
      json::Write(Json{{"personId", person_id}, {"validTo", "2001-01-01"}}));
  ASSERT_EQ(expired->status, 201) << expired->body;
  const int64_t expired_id = ParseJson(expired->body)["passId"].get<int64_t>();
  // The filter compares the whole list, so a run that also removed the pass issued by the desk
  // would not match.
  auto purged = inbox_.Wait(PermTopic("pass_list_change"), 1, [&](const Json& m) {
    return m["payload"]["reason"] == "lifecycle_purge" &&
           m["payload"]["removedPassIds"] == Json::array({expired_id});
  });
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(server_->ServiceRequest("GET", "/api/perm/api/v1/passes/" + std::to_string(expired_id))
                ->status,
            404);
  // The pass issued by template must survive the same purge.
  EXPECT_EQ(server_->ServiceRequest("GET", "/api/perm/api/v1/passes/" + p)->status, 200);
  const Record* purge = Find(Journal(), "pass.purged");
  ASSERT_NE(purge, nullptr);
  EXPECT_EQ(purge->actor_type, "service");
}

}  // namespace
}  // namespace acs
