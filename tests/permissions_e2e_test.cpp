// End-to-end checks of the permissions API of tolm-server with a real broker: policies, pass
// routes and memberships over HTTP with their "FEMO/perm_change/..." notifications and journal
// records, the version rising with every change (also with access-object changes of the hardware
// API), the route catalogue guarding route tags, the permission slice served to the service token
// only, and an access-object delete cleaning the pass links.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/permapi/store.h"
#include "tests/support/backend_test.h"

namespace acs {
namespace {

using json::Json;
using testing::HttpReply;

class PermissionsE2ETest : public testing::BackendTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartBackend("permissions-e2e-observer")); }

  HttpReply Perm(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = server_->ServiceRequest(method, "/api/perm/api/v1" + path, body);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }
  int64_t Version() {
    auto r = Perm("GET", "/behavior/perm-version");
    EXPECT_EQ(r.status, 200) << r.body;
    return ParseJson(r.body)["version"].get<int64_t>();
  }
  std::string PermTopic(const std::string& type) const { return "FEMO/perm_change/" + serial_ + "/" + type; }
  std::string SignIn() {
    auto r = server_->Request("POST", "/api/auth/api/v1/login", R"({"login":"admin","password":"908172"})",
                              {"Content-Type: application/json"});
    EXPECT_TRUE(r.ok() && r->status == 200);
    if (!r.ok()) return "";
    const std::string& cookie = r->headers["set-cookie"];
    const std::string prefix = "vlx_operator_session=";
    size_t at = cookie.find(prefix);
    if (at == std::string::npos) return "";
    return cookie.substr(at + prefix.size(), cookie.find(';', at) - at - prefix.size());
  }
  int64_t CreateDoor(const std::string& name) {
    auto r = Hw("POST", "/access-objects", Json{{"type", "door"}, {"name", name}});
    EXPECT_EQ(r.status, 201) << r.body;
    return ParseJson(r.body)["accessObjectId"].get<int64_t>();
  }
  std::vector<std::string> JournalTypes() {
    std::vector<std::string> out;
    auto st = db::Store::Open(server_->data_dir() + "/db/journals.sqlite");
    if (!st.ok()) return out;
    (*st)->Query("SELECT type_code FROM journal_events ORDER BY event_id;", {}, [&](const db::Row& r) {
      out.push_back(r.Text(0));
      return Status::Ok();
    }).IgnoreError();
    return out;
  }
};

TEST_F(PermissionsE2ETest, PoliciesLinksSliceAndCleanup) {
  const int64_t v0 = Version();
  const int64_t door = CreateDoor("Вход"), gate = CreateDoor("Ворота");
  EXPECT_GT(Version(), v0);

  // A route tag needs its route in the catalogue.
  auto refused = Hw("PUT", "/access-objects/" + std::to_string(door) + "/tags", Json{{"tags", {"route:North", "Lobby"}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ParseJson(refused.body)["error"], "маршрут не найден в каталоге: North");
  const int64_t v1 = Version();
  auto route = Perm("PUT", "/routes/North", R"({"label":"Север"})");
  ASSERT_EQ(route.status, 200) << route.body;
  auto route_note = inbox_.Wait(PermTopic("route_change"), 1, [](const Json& m) { return m["payload"]["name"] == "North"; });
  ASSERT_EQ(route_note.size(), 1u);
  EXPECT_EQ(route_note[0]["source"], "svc_back");
  EXPECT_EQ(Version(), v1 + 1);
  ASSERT_EQ(Hw("PUT", "/access-objects/" + std::to_string(door) + "/tags", Json{{"tags", {"route:North", "Lobby"}}}).status,
            200);

  auto cond = Perm("POST", "/conditions", R"({"label":"Ночной режим","setOn":"in"})");
  ASSERT_EQ(cond.status, 201) << cond.body;
  EXPECT_EQ(inbox_.Wait(PermTopic("condition_change"), 1, [](const Json& m) {
                      return m["payload"]["name"] == "nochnoy_rezhim";
                    }).size(),
            1u);
  ASSERT_EQ(Perm("POST", "/presence-zones", R"({"label":"Main"})").status, 201);
  EXPECT_EQ(Perm("DELETE", "/quota-rules/none").status, 404);

  // Persons and passes come from the store (their routes are the next layer's).
  int64_t person = 0, pass = 0;
  {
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
    ASSERT_TRUE(permapi::ReplacePassAccessObjectLinks(s, pass, {{door, {}}, {gate, {}}}, serial_).ok());
    ASSERT_TRUE(permapi::ReplacePassTagLinks(s, pass, {{"lobby", {}}}, serial_).ok());
  }
  const std::string p = std::to_string(pass);
  ASSERT_EQ(Perm("PUT", "/passes/" + p + "/routes", R"([{"route":"North"}])").status, 200);
  EXPECT_EQ(inbox_.Wait(PermTopic("pass_routes_change"), 1, [pass](const Json& m) {
                      return m["payload"]["passId"] == pass && m["payload"]["routes"] == Json::array({"North"});
                    }).size(),
            1u);
  ASSERT_EQ(Perm("PUT", "/persons/" + std::to_string(person) + "/presence-zones", R"([{"zone":"main"}])").status, 200);
  EXPECT_EQ(inbox_.Wait(PermTopic("person_presence_change"), 1).size(), 1u);

  // The slice goes to the service token; an operator session may read the version, not the slice.
  auto slice_r = Perm("GET", "/behavior/perm-slice");
  ASSERT_EQ(slice_r.status, 200);
  Json slice = ParseJson(slice_r.body);
  EXPECT_EQ(slice["version"], Version());
  EXPECT_EQ(slice["passToAccessObjectIds"][p], Json::array({door, gate}));
  EXPECT_EQ(slice["passToTagIds"][p], Json::array({"lobby"}));
  EXPECT_EQ(slice["tagToAccessObjectIds"]["lobby"], Json::array({door}));
  EXPECT_EQ(slice["aoRoutes"]["North"], Json::array({door}));
  EXPECT_EQ(slice["passRoutes"][p], Json::array({"North"}));
  EXPECT_EQ(slice["personPresence"][std::to_string(person)], Json::array({"main"}));
  const std::string session = SignIn();
  ASSERT_FALSE(session.empty());
  const std::vector<std::string> cookie = {"Cookie: vlx_operator_session=" + session};
  // The default password is changed before anything else passes the gate.
  auto changed = server_->Request("POST", "/api/auth/api/v1/me/password",
                                  R"({"currentPassword":"908172","newPassword":"Admin-Pass-2024!"})",
                                  {cookie[0], "Content-Type: application/json"});
  ASSERT_TRUE(changed.ok());
  ASSERT_EQ(changed->status, 200) << changed->body;
  auto as_operator = server_->Request("GET", "/api/perm/api/v1/behavior/perm-slice", "", cookie);
  ASSERT_TRUE(as_operator.ok());
  EXPECT_EQ(as_operator->status, 403);
  EXPECT_EQ(ParseJson(as_operator->body)["error"], "permission denied");
  auto version_as_operator = server_->Request("GET", "/api/perm/api/v1/behavior/perm-version", "", cookie);
  EXPECT_EQ(version_as_operator->status, 200);
  EXPECT_EQ(server_->Request("GET", "/api/perm/api/v1/behavior/perm-slice")->status, 401);

  // Deleting an access object cleans the pass links to it at once and announces it.
  ASSERT_EQ(Hw("DELETE", "/access-objects/" + std::to_string(door)).status, 200);
  auto cleaned = inbox_.Wait(PermTopic("pass_list_change"), 1, [](const Json& m) {
    return m["payload"]["reason"] == "sync_cleanup";
  });
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0]["payload"]["stats"]["passAccessObjectLinksRemoved"], 1);
  EXPECT_EQ(cleaned[0]["payload"]["stats"]["passTagLinksRemoved"], 1);
  slice = ParseJson(Perm("GET", "/behavior/perm-slice").body);
  EXPECT_EQ(slice["passToAccessObjectIds"][p], Json::array({gate}));
  EXPECT_EQ(slice["passToTagIds"][p], Json::array());

  auto types = JournalTypes();
  for (const char* t : {"route.updated", "condition.created", "presence_zone.created", "pass.routes.updated",
                        "person.presence_zones.updated"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
  }
  EXPECT_EQ(std::find(types.begin(), types.end(), "quota_rule.deleted"), types.end());
}

}  // namespace
}  // namespace acs
