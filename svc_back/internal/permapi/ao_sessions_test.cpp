// Access-object sessions through the permissions API over a real access-runtime store: paths and
// statuses, which changes are journaled and announced, the answer when the journal fails, puts
// racing with the access runtime's own route, and the answer without the store.
#include <barrier>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/accessruntimeapi/server.h"
#include "svc_back/internal/permapi/test_fixture.h"

namespace acs::permapi {
namespace {

// Puts a runtime store for one node under the API fixture, together with the adapter through which
// the server reaches it and one access object of the hardware configuration. The adapter is built
// on a raw pointer to the store, so runtime_ is declared first: members are destroyed in reverse
// order, and the adapter goes before the store it points to.
class AOSessionsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be checked here before stores_ and server_ are used.
    if (HasFatalFailure()) return;
    auto db = stores_.Open("access_runtime");
    ASSERT_TRUE(db.ok()) << db.status().message();
    runtime_ = std::make_unique<accessruntime::Store>(*db, stores_.Path("access_runtime"));
    // The tests below read sessions straight from the store under this same serial, so the node
    // and the server have to agree on it.
    ASSERT_TRUE(runtime_->InitNode(kSerial, "active").ok());
    sessions_ = std::make_unique<RuntimeAOSessionStore>(runtime_.get());
    server_->SetAOSessionStore(sessions_.get());
    // The type given here comes back in the journal summaries, where this object is labelled
    // "door_2way object".
    door_ = AddAccessObject(*s_.hw, kSerial, "door_2way", "{}", {});
  }
  std::string Path(int64_t id) { return "/api/v1/behavior/ao-sessions/" + std::to_string(id); }

  std::unique_ptr<accessruntime::Store> runtime_;
  std::unique_ptr<RuntimeAOSessionStore> sessions_;
  int64_t door_ = 0;
};

TEST_F(AOSessionsTest, OperatorModesAreJournaledAndAnnounced) {
  // With no session open the answer still carries the serial and an empty array, not null. Both
  // sides are parsed JSON, so the order of members does not matter.
  EXPECT_EQ(Call("GET", "/api/v1/behavior/ao-sessions").json(),
            Json::parse(std::string(R"({"controllerSerial":")") + kSerial + R"(","items":[]})"));
  // A service session: stored, neither journaled nor announced.
  auto r = Call("PUT", Path(door_), R"({"startedAtMs":1000})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The body named no sessionType, so this is the type a put falls back to.
  EXPECT_EQ(r.json()["sessionType"], "cabinet_service");
  EXPECT_TRUE(journal_.Events().empty());
  EXPECT_TRUE(published_.empty());

  // The trailing slash must reach the same route. The mode opens beside the service session above
  // and does not displace it, which the list count below relies on.
  r = Call("PUT", Path(door_) + "/",
           R"({"sessionType":"door_blocked","startedAtMs":1000,"importance":"warning"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(EventTypes(), std::vector<std::string>{"ao_session.updated"});
  EXPECT_EQ(journal_.Events()[0].summary,
            "Изменён режим объекта доступа: door_2way object -> блокировка двери");
  // The cabinet_service session of the same door is no earlier state of door_blocked: what was
  // there before is looked up by object and type together.
  EXPECT_FALSE(journal_.Events()[0].changes_before.has_value());
  r = Call("PUT", Path(door_),
           R"({"sessionType":"door_blocked","startedAtMs":2000,"importance":"alarm"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The second put of the same type replaces the first, so the event carries the importance that
  // was overwritten: "warning" before, "alarm" now.
  EXPECT_EQ((*journal_.Events()[1].changes_before)["importance"], "warning");
  ASSERT_EQ(Topics(), (std::vector<std::string>{"ao_session_change", "ao_session_change"}));
  // The whole payload is compared, so a member added to the announcement, such as the start time,
  // would fail here.
  EXPECT_EQ(published_[1].body["payload"], (Json{{"action", "upsert"},
                                                 {"accessObjectId", door_},
                                                 {"sessionType", "door_blocked"},
                                                 {"importance", "alarm"}}));
  const Json list = Call("GET", "/api/v1/behavior/ao-sessions/").json();
  // Three puts leave two sessions, cabinet_service and door_blocked, because the repeated put of
  // door_blocked updated its session in place.
  EXPECT_EQ(list["items"].size(), 2u);

  // Deleting a mode that is not open answers ok and changes nothing.
  EXPECT_EQ(Call("DELETE", Path(door_) + "?sessionType=door_hold_open").status, 200);
  EXPECT_EQ(journal_.Events().size(), 2u);
  // %20 decodes to blanks around the name, and the mode is still found: the query value is trimmed
  // before it is looked up.
  r = Call("DELETE", Path(door_) + "?sessionType=%20door_blocked%20");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(journal_.Events().size(), 3u);
  EXPECT_EQ(journal_.Events()[2].type_code, "ao_session.deleted");
  EXPECT_EQ(journal_.Events()[2].summary, "Снят режим объекта доступа: door_2way object");
  // Unlike an upsert, a delete announcement names the object but neither the session type nor an
  // importance.
  EXPECT_EQ(published_.back().body["payload"],
            (Json{{"action", "delete"}, {"accessObjectId", door_}}));

  // An access object unknown to the hardware configuration is labelled generically.
  ASSERT_EQ(Call("PUT", Path(77), R"({"sessionType":"cabinet_hold_open","startedAtMs":5})").status,
            200);
  // The put for object 77 is accepted although the hardware configuration has no such object. What
  // differs is the label in the summary, not the status.
  EXPECT_EQ(journal_.Events().back().summary,
            "Изменён режим объекта доступа: объект доступа -> удержание шкафа открытым");
}

// A journal that refuses appends: an operator-mode change is made and announced all the same, and
// answered with the record's failure; a service session, which is not journaled, answers as usual.
TEST_F(AOSessionsTest, ChangesWhoseRecordFailsAnswerTheFailure) {
  // From here on appends are refused with this message, which must come back word for word at the
  // end of the answer's error text.
  journal_.FailWith(UnavailableError("database or disk is full"));
  const std::string failed =
      R"({"error":"change stored, but its journal record failed: database or disk is full"})"
      "\n";
  auto r = Call("PUT", Path(door_), R"({"sessionType":"door_blocked","startedAtMs":1000})");
  EXPECT_EQ(r.status, 500);
  // The body is compared as raw text, including the newline that ends it, so the exact form of the
  // failure answer is pinned and not just its meaning.
  EXPECT_EQ(r.body, failed);
  ASSERT_EQ(Topics(), std::vector<std::string>{"ao_session_change"});
  // A 500 alone does not tell whether the change was made, so the store is asked directly.
  EXPECT_TRUE(runtime_->GetAOSession(kSerial, door_, "door_blocked")->has_value());

  r = Call("DELETE", Path(door_) + "?sessionType=door_blocked");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, failed);
  // Announcements add up over the test: one from the put and one from the delete, both sent
  // although their records failed.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"ao_session_change", "ao_session_change"}));
  EXPECT_FALSE(runtime_->GetAOSession(kSerial, door_, "door_blocked")->has_value());

  EXPECT_EQ(Call("PUT", Path(door_), R"({"sessionType":"door_service","startedAtMs":1000})").status,
            200);
  // Service sessions and the delete of a mode that is not open attempt no append, so the refusing
  // journal cannot turn their answers into failures.
  EXPECT_EQ(Call("DELETE", Path(door_) + "?sessionType=door_service").status, 200);
  EXPECT_EQ(Call("DELETE", Path(door_) + "?sessionType=door_hold_open").status, 200);  // none open
  EXPECT_TRUE(journal_.Events().empty());
}

// Puts of the two modes of an exclusive pair, racing through this API and the access runtime's own
// route over the one runtime store, leave exactly one of the two open, round after round.
TEST_F(AOSessionsTest, RacingPutsThroughBothRoutesLeaveOneModeOpen) {
  // A second server over the same store, as the two APIs share it. Exclusion of the pair therefore
  // has to hold in what they share: a lock inside either server would not stop the other.
  accessruntimeapi::Server runtime_api(runtime_.get(), kSerial);
  http::Handler runtime_handler = runtime_api.Handler();
  // Each round uses an access object of its own, ids 100 to 249, so a round cannot hide or repair
  // the outcome of another.
  constexpr int kRounds = 150;
  const auto body = [](const char* type) {
    return std::string(R"({"sessionType":")") + type + R"(","startedAtMs":1000})";
  };
  // Even rounds: this API blocks the door while the runtime's holds it open; odd rounds swap.
  std::vector<int> perm_status(kRounds), runtime_status(kRounds);
  // Both threads wait here before every put, so the two requests of a round start together. A
  // std::barrier resets itself after each release and serves all rounds.
  std::barrier start(2);
  std::thread perm_side([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      // In round 3, for example, this thread sends door_hold_open for object 103 while the other
      // sends door_blocked for it. Swapping the modes lets each route try both sides of the pair.
      perm_status[i] =
          Call("PUT", Path(100 + i), body(i % 2 == 0 ? "door_blocked" : "door_hold_open")).status;
    }
  });
  std::thread runtime_side([&] {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      testing::ResponseRecorder rec;
      http::Request req =
          testing::NewRequest("PUT", "/api/v1/ao-sessions/" + std::to_string(100 + i),
                              body(i % 2 == 0 ? "door_hold_open" : "door_blocked"));
      // The handler is called directly with a recorder in place of a connection, so the race is
      // between the two routes and no network timing enters it.
      runtime_handler(rec, req);
      runtime_status[i] = rec.code();
    }
  });
  // Each thread writes to a vector of its own, and the results are read after both joins, so no
  // lock is needed around them.
  perm_side.join();
  runtime_side.join();

  auto open = runtime_->ListAOSessions(kSerial);
  ASSERT_TRUE(open.ok()) << open.status().message();
  std::map<int64_t, std::vector<std::string>> by_object;
  for (const auto& s : *open) by_object[s.access_object_id].push_back(s.session_type);
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    // Both puts must succeed: the later one displaces the earlier, and neither is refused as a
    // conflict.
    EXPECT_EQ(perm_status[i], 200);
    EXPECT_EQ(runtime_status[i], 200);
    // Which mode survives depends on the order of the two puts and is not checked. An object with
    // no session gets an empty vector from the map, so a round that lost both modes fails with
    // size 0.
    EXPECT_EQ(by_object[100 + i].size(), 1u);
  }
}

TEST_F(AOSessionsTest, PathsAndStatuses) {
  // The cases also pin the order of checks. GET on "abc" answers 400 while GET on a valid id
  // answers 405, so the id is judged before the method; a further path segment is 404, not a bad
  // id. Id 0 is a readable number and is refused later, with the runtime's own message.
  const std::vector<RouteCase> cases = {
      {"GET", "/api/v1/behavior/ao-sessions/abc", "", 400, nullptr},
      {"PUT", "/api/v1/behavior/ao-sessions/1/x", "{}", 404, "not found"},
      {"PUT", "/api/v1/behavior/ao-sessions/0", R"({"startedAtMs":5})", 400,
       "accessruntime: accessObjectId is required"},
      {"DELETE", "/api/v1/behavior/ao-sessions/0?sessionType=door_blocked", "", 400,
       "accessruntime: accessObjectId is required"},
      {"PUT", Path(door_), R"({"sessionType":"door_blocked"})", 400,
       "accessruntime: startedAtMs is required"},
      {"PUT", Path(door_), R"({"startedAtMs":5,"x":1})", 400, "json: unknown field \"x\""},
      {"DELETE", Path(door_), "", 400, "sessionType is required"},
      {"GET", Path(door_), "", 405, "method not allowed"},
      {"POST", "/api/v1/behavior/ao-sessions", "{}", 405, "method not allowed"},
  };
  ExpectRoutes(cases);
  // A refused request leaves no journal event.
  EXPECT_TRUE(journal_.Events().empty());
}

TEST_F(AOSessionsTest, WithoutTheStoreEveryRequestIsUnavailable) {
  server_->SetAOSessionStore(nullptr);
  // The targets include a malformed id and a method the collection does not take. With the store
  // they would answer 400 and 405; without it 503 has to come first.
  for (auto [method, target] : {std::pair{"GET", "/api/v1/behavior/ao-sessions"},
                                {"PUT", "/api/v1/behavior/ao-sessions/1"},
                                {"DELETE", "/api/v1/behavior/ao-sessions/x"},
                                {"POST", "/api/v1/behavior/ao-sessions/"}}) {
    auto r = Call(method, target, "{}");
    EXPECT_EQ(r.status, 503) << method << " " << target;
    EXPECT_EQ(r.json()["error"], "ao session store unavailable");
  }
}

}  // namespace
}  // namespace acs::permapi
