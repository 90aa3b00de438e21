// Pass routes through the real router: paths and statuses, the rank matrix of the pass handlers,
// journal events and notifications, and the link sub-resources with their document rules.
#include <gtest/gtest.h>

#include "svc_back/internal/permapi/test_fixture.h"

namespace acs::permapi {
namespace {

// Runs requests as a caller whose rank is whatever rank_ holds when the request arrives. SetUp
// creates one person first, and the request bodies below name that person by the literal id 1.
class PassRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, since the lines after it already use server_ and s_.db.
    ApiTest::SetUp();
    // The caller's rank in iam.passes, or unknown (-1).
    server_->SetPrincipalRanksResolver([this](const http::Request&) {
      // The lambda captures the fixture and not a rank value, so a test can change rank_ between
      // two calls and the next request sees the new one.
      PrincipalRanks pr;
      // A negative rank returns before known is set. The last row of RankMatrix shows the effect:
      // such a caller is not held back by the rank rules.
      if (rank_ < 0) return pr;
      pr.known = true;
      // The inner lambda keeps its own copy of the rank, so it stays fixed for this request. Any
      // area other than iam.passes gets 0.
      pr.rank = [r = rank_](std::string_view area) { return area == "iam.passes" ? r : 0; };
      return pr;
    });
    PersonCreate pc;
    pc.display_name = "Ann";
    owner_ = *CreatePerson(*s_.db, pc);
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed creation is
  // therefore reported and the test goes on with 0.
  int64_t NewPass(const std::string& body) {
    auto r = Call("POST", "/api/v1/passes", body);
    EXPECT_EQ(r.status, 201) << r.body;
    // The status is tested again because an error body carries no passId, and converting the
    // missing value would throw instead of showing the failure above.
    return r.status == 201 ? r.json()["passId"].get<int64_t>() : 0;
  }
  int rank_ = -1;
  int64_t owner_ = 0;
};

TEST_F(PassRoutesTest, PathsAndStatuses) {
  // An empty list is written as null with a newline, not as [].
  EXPECT_EQ(Call("GET", "/api/v1/passes").body, "null\n");
  const int64_t pass = NewPass(R"({"personId":1,"number":"N-1"})");
  // The body's number is a known field, so creation succeeds, unlike the unknown field x below.
  // The insert still stores NULL in the column and ToJson leaves it out.
  EXPECT_FALSE(Call("GET", "/api/v1/passes/1").json().contains("number"));  // numbered by no one
  // The rows count on pass 1 existing, issued, and on pass 9 not existing. The validFrom row fails
  // because the issued pass has no start date, and any differing value is a change of a fixed
  // field. A nullptr marks rows that list a status without an error text.
  const std::vector<RouteCase> cases = {
      {"GET", "/api/v1/passes/abc", "", 400, "invalid passId"},
      {"GET", "/api/v1/passes/1/x", "", 400, "invalid passId"},
      {"GET", "/api/v1/passes/tags", "", 400, "invalid passId"},
      {"GET", "/api/v1/passes/9", "", 404, "not found"},
      {"PUT", "/api/v1/passes/9", "{}", 404, "not found"},
      {"DELETE", "/api/v1/passes/9", "", 404, "not found"},
      {"PATCH", "/api/v1/passes", "{}", 405, "method not allowed"},
      {"PATCH", "/api/v1/passes/1", "{}", 405, "method not allowed"},
      {"POST", "/api/v1/passes/1/tags", "[]", 405, "method not allowed"},
      {"GET", "/api/v1/passes?personId=x", "", 400, "invalid personId"},
      {"POST", "/api/v1/passes", R"({"personId":1,"x":1})", 400, "json: unknown field \"x\""},
      {"POST", "/api/v1/passes", R"({"passId":3,"personId":1})", 400,
       "passId задаётся сервером и не принимается при создании пропуска"},
      {"POST", "/api/v1/passes", R"({"personId":1,"templateId":4})", 400,
       "шаблон доступа не найден"},
      {"POST", "/api/v1/passes", R"({"personId":1,"state":"request"})", 400,
       "заявка на пропуск: комментарий обязателен (props.requestComment)"},
      {"PUT", "/api/v1/passes/1", R"({"validFrom":"2020-01-01"})", 400, nullptr},
      {"GET", "/api/v1/passes/1/tags/", "", 200, nullptr},
      {"GET", "/api/v1/passes/1/identifiers", "", 200, nullptr},
  };
  ExpectRoutes(cases);
  // The query value decodes to " 1 ", so the filter accepts surrounding spaces. The count of 1
  // also shows that none of the refused POST rows above stored a pass.
  EXPECT_EQ(Call("GET", "/api/v1/passes?personId=%201%20").json().size(), 1u);
  // The literal /passes/1 paths above depend on this id.
  EXPECT_EQ(pass, 1);
}

TEST_F(PassRoutesTest, RankMatrix) {
  const std::string request =
      R"({"personId":1,"state":"request","props":{"requestComment":"guest"}})";
  // Both passes are created while rank_ is still -1, so no rank rule applies to them. The order
  // matters, as the table addresses them by the ids 1 and 2.
  NewPass(request);              // 1: a request
  NewPass(R"({"personId":1})");  // 2: issued
  struct Case {
    int rank;
    const char* method;
    const char* target;
    const char* body;
    int status;
  };
  // The rows run in order on the same data: the fifth-last one with " active " issues request 1,
  // and pass 2 is suspended, then made active again by the last row. On the missing pass 9, rank 3
  // gets 403 while rank 4 gets 404, so the rank refusal comes before the absence is reported. With
  // rank 2, templateId 0 counts as no template (403), while 5 gets past the rank rule and fails
  // because no such template exists (400).
  const Case cases[] = {
      {2, "POST", "/api/v1/passes", R"({"personId":1})", 403},
      {2, "POST", "/api/v1/passes", R"({"personId":1,"templateId":0})", 403},
      {2, "POST", "/api/v1/passes", R"({"personId":1,"templateId":5})", 400},
      {3, "PUT", "/api/v1/passes/2", R"({"state":"suspended"})", 403},
      {3, "PUT", "/api/v1/passes/9", R"({"state":"active"})", 403},
      {4, "PUT", "/api/v1/passes/9", R"({"state":"active"})", 404},
      {3, "PUT", "/api/v1/passes/1", R"({"state":" active "})", 200},
      {3, "POST", "/api/v1/passes", R"({"personId":1})", 201},
      {4, "PUT", "/api/v1/passes/2", R"({"state":"suspended"})", 200},
      {-1, "PUT", "/api/v1/passes/2", R"({"state":"active"})", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rank) + " " + c.method + " " + c.target + " " + c.body);
    // Has to precede Call, because the resolver reads rank_ while the request is handled.
    rank_ = c.rank;
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  rank_ = 3;
  // The body changes nothing and would pass UpdateIssuedPass, so this refusal depends on the
  // caller's rank and the pass being issued, not on the fields sent.
  EXPECT_EQ(Call("PUT", "/api/v1/passes/2", "{}").json()["error"],
            "уровень «добавление»: доступен только выпуск пропуска по заявке; изменение пропусков "
            "требует "
            "полного уровня");
  EXPECT_EQ(Call("POST", "/api/v1/passes", R"({"personId":1})").status, 201);
  rank_ = 2;
  EXPECT_EQ(Call("POST", "/api/v1/passes", R"({"personId":1})").json()["error"],
            "уровень «выдача по шаблону»: укажите шаблон доступа с флагом ограниченной выдачи "
            "(templateId)");
  // The request issued at the add level is journaled as such.
  bool issued = false;
  // Searches the whole journal, because passes created after the issuing call have added later
  // events and back() would no longer find it.
  for (const auto& e : journal_.Events()) issued = issued || e.type_code == "pass.request_issued";
  EXPECT_TRUE(issued);
}

TEST_F(PassRoutesTest, LifeEventsAndNotifications) {
  IdentifierCreate ic;
  ic.type = "card";
  ic.code = "C-1";
  // No person_id is set, so the identifier starts without an owner. The bodies below refer to it
  // as 1.
  const int64_t unowned = *CreateIdentifier(*s_.db, ic);
  // A refused creation leaves nothing behind: neither the pass nor the identifier's new owner.
  const int64_t v = Version(*s_.db);
  auto refused = Call(
      "POST", "/api/v1/passes",
      R"({"personId":1,"state":"request","props":{"requestComment":"c"},"identifierIds":[1]})");
  EXPECT_EQ(refused.json()["error"],
            "заявка на пропуск: идентификаторы назначаются при выпуске пропуска");
  EXPECT_EQ(Call("GET", "/api/v1/passes").body, "null\n");
  EXPECT_EQ(Version(*s_.db), v);
  auto missing = Call("POST", "/api/v1/passes", R"({"personId":1,"identifierIds":[1,77]})");
  EXPECT_EQ(missing.json()["error"], "идентификатор 77 не найден");
  // Identifier 1 is valid and stands before the missing 77 in the list, yet it keeps no owner: the
  // whole list must be accepted before any identifier changes hands.
  EXPECT_FALSE((*GetIdentifier(*s_.db, unowned))->person_id.has_value());

  // Cleared so that the indexes 0 and 2 used below count from this creation.
  published_.clear();
  // The list [1,1,0] comes down to [1], as the identifiers payload below shows: the repeat and the
  // non-positive id are dropped without an error.
  const int64_t pass = NewPass(R"({"personId":1,"validTo":"2029-01-01","identifierIds":[1,1,0]})");
  EXPECT_EQ((*GetIdentifier(*s_.db, unowned))->person_id, owner_);
  // The order is part of the check, and the payload checks below pick messages by position.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"pass_list_change", "pass_item_change",
                                                "pass_identifiers_change"}));
  EXPECT_EQ(published_[0].body["payload"],
            Json::parse(R"({"addedPassIds":[1],"removedPassIds":[]})"));
  EXPECT_EQ(published_[2].body["payload"], Json::parse(R"({"passId":1,"identifierIds":[1]})"));
  EXPECT_EQ(journal_.Events().back().type_code, "pass.created");
  EXPECT_EQ(journal_.Events().back().summary, "Создан пропуск: пропуск 1");

  // Extension only; the change is journaled with before and after.
  ASSERT_EQ(Call("PUT", "/api/v1/passes/1", R"({"validTo":"2030-01-01"})").status, 200);
  EXPECT_EQ(journal_.Events().back().type_code, "pass.updated");
  EXPECT_EQ((*journal_.Events().back().changes_before)["validTo"], "2029-01-01");
  EXPECT_EQ((*journal_.Events().back().changes_after)["validTo"], "2030-01-01");

  // Records the pass ids it is asked to purge, so the test can tell both that the purge happened
  // and how often.
  struct Purges : RuntimeCleanup {
    Status PurgePassRuntime(int64_t id) override {
      passes.push_back(id);
      return Status::Ok();
    }
    Status PurgePersonRuntime(int64_t) override { return Status::Ok(); }
    std::vector<int64_t> passes;
  } purges;
  // The server is handed a pointer to a local object, so purges has to stay alive for the DELETE
  // calls below.
  server_->SetRuntimeCleanup(&purges);
  published_.clear();
  EXPECT_EQ(Call("DELETE", "/api/v1/passes/1").status, 200);
  EXPECT_EQ(purges.passes, std::vector<int64_t>{pass});
  EXPECT_EQ(Topics(), std::vector<std::string>{"pass_list_change"});
  EXPECT_EQ(journal_.Events().back().type_code, "pass.deleted");
  EXPECT_EQ(Call("DELETE", "/api/v1/passes/1").status, 404);
  // The second DELETE found no pass, so it must not trigger another purge; the count stays at 1.
  EXPECT_EQ(purges.passes.size(), 1u);

  // The id is taken from the response, since whether the deleted pass's number is used again is
  // not assumed here. Deleting a request is journaled as a rejection, not as pass.deleted.
  const int64_t req = NewPass(R"({"personId":1,"state":"request","props":{"requestComment":"c"}})");
  EXPECT_EQ(journal_.Events().back().type_code, "pass.requested");
  EXPECT_EQ(Call("DELETE", "/api/v1/passes/" + std::to_string(req)).status, 200);
  EXPECT_EQ(journal_.Events().back().type_code, "pass.request_rejected");
}

TEST_F(PassRoutesTest, LinksAreSetOnce) {
  const int64_t door =
      AddAccessObject(*s_.hw, kSerial, "turnstile", "{}", {"Lobby", "perimeter:p"});
  // Registered under "other" and not under kSerial. That is why the tag Far is reported as not
  // found further down although an object carries it.
  AddAccessObject(*s_.hw, "other", "door", "{}", {"Far"});
  NewPass(R"({"personId":1})");
  IdentifierCreate ic;
  ic.type = "card";
  ic.code = "c-1";
  // ic is reused for the second card with just the code changed, so both identifiers belong to the
  // pass owner.
  ic.person_id = owner_;
  *CreateIdentifier(*s_.db, ic);
  ic.code = "c-2";
  *CreateIdentifier(*s_.db, ic);

  // Identifiers: add level while none, full level afterwards.
  rank_ = 3;
  const size_t events = journal_.Events().size();
  EXPECT_EQ(Call("PUT", "/api/v1/passes/1/identifiers", "[]").status, 200);
  EXPECT_EQ(journal_.Events().size(), events);  // nothing changed, nothing journaled
  EXPECT_EQ(Call("PUT", "/api/v1/passes/1/identifiers", R"([{"identifierId":1}])").status, 200);
  EXPECT_EQ(journal_.Events().back().type_code, "pass.identifiers.updated");
  // The journal labels the link with the identifier's code, not with its number.
  EXPECT_EQ(journal_.Events().back().link_sets[0].after[0].label, "c-1");
  // The pass already has one identifier, so adding a second is a change that rank 3 may not make.
  EXPECT_EQ(
      Call("PUT", "/api/v1/passes/1/identifiers", R"([{"identifierId":1},{"identifierId":2}])")
          .json()["error"],
      "изменение привязки идентификаторов выданного пропуска требует полного уровня");
  // The repeat and the 0 are dropped, leaving [1], which equals the stored set. Nothing changes,
  // so rank 3 is enough.
  EXPECT_EQ(Call("PUT", "/api/v1/passes/1/identifiers",
                 R"([{"identifierId":1},{"identifierId":1},{"identifierId":0}])")
                .status,
            200);
  rank_ = 4;
  // The body is the complete new set, not an addition: identifier 1 is gone afterwards.
  EXPECT_EQ(Call("PUT", "/api/v1/passes/1/identifiers", R"([{"identifierId":2}])").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/passes/1/identifiers").body, R"([{"identifierId":2}])"
                                                              "\n");

  // Access objects: once, then immutable at every level.
  const std::string one = R"([{"accessObjectId":)" + std::to_string(door) + "}]";
  // A refused body does not use up the single assignment; the valid one after it is still
  // accepted.
  EXPECT_EQ(
      Call("PUT", "/api/v1/passes/1/access-objects", R"([{"accessObjectId":99}])").json()["error"],
      "accessObjectId 99 not found");
  ASSERT_EQ(Call("PUT", "/api/v1/passes/1/access-objects", one).status, 200);
  EXPECT_EQ(published_.back().body["payload"],
            (Json{{"passId", 1}, {"accessObjectIds", Json::array({door})}}));
  // Sending the stored set again is no change and succeeds, while the empty list after it is
  // refused even at rank 4.
  EXPECT_EQ(Call("PUT", "/api/v1/passes/1/access-objects", one).status, 200);
  EXPECT_EQ(Call("PUT", "/api/v1/passes/1/access-objects", "[]").json()["error"],
            "пропуск — документ: объекты доступа неизменяемы, выдайте новый пропуск");
  EXPECT_EQ(Call("GET", "/api/v1/passes/1/access-objects").json(), Json::parse(one));

  // Tags: trimmed, "both" is no narrowing, classes checked against the type's sides.
  EXPECT_EQ(Call("PUT", "/api/v1/passes/1/tags", R"([{"tag":"Far"}])").json()["error"],
            "tag \"Far\" not found");
  auto bad = Call("PUT", "/api/v1/passes/1/tags",
                  R"([{"tag":"Lobby","accessClasses":{"turnstile":"up"}}])");
  EXPECT_EQ(bad.status, 400) << bad.body;
  // Both entries name the same tag once trimmed, and one link remains. It carries the classes of
  // the second entry, with " In " reduced to "in".
  auto set = Call("PUT", "/api/v1/passes/1/tags",
                  R"([{"tag":" Lobby "},{"tag":"Lobby","accessClasses":{"turnstile":" In "}}])");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Call("GET", "/api/v1/passes/1/tags").body,
            R"([{"tag":"Lobby","accessClasses":{"turnstile":"in"}}])"
            "\n");
  EXPECT_EQ(
      published_.back().body["payload"],
      Json::parse(
          R"({"passId":1,"tags":["Lobby"],"tagAccessClasses":{"Lobby":{"turnstile":"in"}}})"));
  // The tag is the same but the classes are missing, which would lift the stored restriction, so
  // it counts as a change and is refused.
  EXPECT_EQ(Call("PUT", "/api/v1/passes/1/tags", R"([{"tag":"Lobby"}])").json()["error"],
            "пропуск — документ: теги доступа неизменяемы, выдайте новый пропуск");
  EXPECT_EQ(journal_.Events().back().type_code, "pass.tags.updated");
}

// A link body whose component scope or access classes have the wrong JSON type is refused as a
// whole and stores nothing: dropping the malformed member would widen the grant to the whole
// object or leave the tag unrestricted.
TEST_F(PassRoutesTest, MalformedLinkBodiesAreRefused) {
  const int64_t door = AddAccessObject(*s_.hw, kSerial, "door_2way", "{}", {"Lobby"});
  // Gives the door the components 0 and 1, so that the scope [1] at the end of the test names an
  // existing one.
  ASSERT_TRUE(s_.hw
                  ->Exec("INSERT INTO access_object_components (access_object_id, component_type, "
                         "component_acc_obj_no) VALUES (?,'reader',0),(?,'reader',1);",
                         {door, door})
                  .ok());
  const int64_t pass = NewPass(R"({"personId":1})");
  const std::string ao = std::to_string(door);
  const std::string objects = "/api/v1/passes/" + std::to_string(pass) + "/access-objects";
  const std::string tags = "/api/v1/passes/" + std::to_string(pass) + "/tags";
  const char* scope_error = "json: cannot decode components: expected a list of component numbers";
  const char* classes_error =
      "json: cannot decode accessClasses: expected an object from access-object type to access "
      "class";
  // Rows such as [0,1.5] mix a good member with a bad one: the answer must be a refusal, not a
  // scope cut down to [0]. target refers to the objects and tags strings above, which outlive the
  // table.
  struct Case {
    const std::string& target;
    std::string body;
    const char* error;
  } cases[] = {
      {objects, R"([{"accessObjectId":)" + ao + R"(,"components":"0"}])", scope_error},
      {objects, R"([{"accessObjectId":)" + ao + R"(,"components":0}])", scope_error},
      {objects, R"([{"accessObjectId":)" + ao + R"(,"components":{"0":true}}])", scope_error},
      {objects, R"([{"accessObjectId":)" + ao + R"(,"components":["0"]}])", scope_error},
      {objects, R"([{"accessObjectId":)" + ao + R"(,"components":[0,1.5]}])", scope_error},
      {objects, R"([{"accessObjectId":)" + ao + R"(,"components":[null]}])", scope_error},
      // Component numbers start at 0: a negative one names no component, and dropping it would
      // leave an empty scope, which is the whole object.
      {objects, R"([{"accessObjectId":)" + ao + R"(,"components":[-1]}])", scope_error},
      {objects, R"([{"accessObjectId":)" + ao + R"(,"components":[0,-3]}])", scope_error},
      {objects,
       R"([{"accessObjectId":)" + ao + R"(,"components":[0]},{"accessObjectId":)" + ao +
           R"(,"components":false}])",
       scope_error},
      {tags, R"([{"tag":"Lobby","accessClasses":"in"}])", classes_error},
      {tags, R"([{"tag":"Lobby","accessClasses":["in"]}])", classes_error},
      {tags, R"([{"tag":"Lobby","accessClasses":{"door_2way":1}}])", classes_error},
      {tags, R"([{"tag":"Lobby","accessClasses":{"door_2way":["in"]}}])", classes_error},
      {tags, R"([{"tag":"Lobby","accessClasses":{"door_2way":null}}])", classes_error},
      {tags, R"([{"tag":"Lobby","accessClasses":{"door_2way":"in","turnstile":true}}])",
       classes_error},
  };
  // Taken after NewPass, which itself bumps the version and journals an event. From here on the
  // refused rows must leave all three values as they are.
  const int64_t version = Version(*s_.db);
  const size_t events = journal_.Events().size(), published = published_.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = Call("PUT", c.target, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json()["error"], c.error);
  }
  EXPECT_EQ(Version(*s_.db), version);
  EXPECT_EQ(journal_.Events().size(), events);
  EXPECT_EQ(published_.size(), published);
  // The final calls depend on this too: links can be set once, so a row that had stored something
  // would make the valid bodies below fail.
  EXPECT_TRUE(ListPassAccessObjectLinks(*s_.db, pass)->empty());
  EXPECT_TRUE(ListPassTagLinks(*s_.db, pass)->empty());
  // Well-typed bodies are taken as before; null means no scope or no classes.
  auto scoped = Call("PUT", objects, R"([{"accessObjectId":)" + ao + R"(,"components":[1]}])");
  EXPECT_EQ(scoped.status, 200) << scoped.body;
  EXPECT_EQ(Call("GET", objects).json(),
            Json::parse(R"([{"accessObjectId":)" + ao + R"(,"components":[1]}])"));
  auto unrestricted = Call("PUT", tags, R"([{"tag":"Lobby","accessClasses":null}])");
  EXPECT_EQ(unrestricted.status, 200) << unrestricted.body;
}

}  // namespace
}  // namespace acs::permapi
