// Alarms: the list and acknowledgement.
#include "svc_back/internal/journalapi/test_fixture.h"

namespace acs::journalapi::testing {
namespace {

// The steps build on each other: the alarm acknowledged in the first half is the already
// acknowledged member of the group in the second.
TEST_F(QueryTest, AlarmsAcknowledge) {
  Reply list = Do("GET", "/api/v1/journal/alarms");
  ASSERT_EQ(list.code, 200);
  EXPECT_EQ(Ids(list), (std::vector<int64_t>{id_alarm_}));
  EXPECT_EQ(list.json["totalCount"], 1);
  EXPECT_EQ(Do("GET", "/api/v1/journal/alarms?archive=x").code, 400);
  EXPECT_EQ(Do("GET", "/api/v1/journal/alarms/" + std::to_string(id_alarm_) + "/acknowledge").code,
            405);
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/" + std::to_string(id_person_) + "/acknowledge")
                .json["error"],
            "event is not alarm-relevant");
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/999/acknowledge").code, 404);
  // The body is refused before the event is looked up, so it does not matter what event 1 is.
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/1/acknowledge", "{bad").json["error"],
            "invalid request body");

  // The spaces around the comment are there to show that it is stored trimmed. The last argument
  // comes back as the event's actorId.
  Reply ack = Do("POST", "/api/v1/journal/alarms/" + std::to_string(id_alarm_) + "/acknowledge",
                 R"({"comment":"  проверено "})", "5");
  ASSERT_EQ(ack.code, 200) << ack.body;
  EXPECT_EQ(ack.json["acknowledged"], true);
  Reply again = Do("POST", "/api/v1/journal/alarms/" + std::to_string(id_alarm_) + "/acknowledge");
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.json["error"], "alarm already acknowledged");
  // Zero also shows that the acknowledgement event does not itself count as an open alarm.
  EXPECT_EQ(Do("GET", "/api/v1/journal/alarms").json["totalCount"], 0);

  Reply evt = Do("GET", "/api/v1/journal/events?typeCode=alarm.acknowledged");
  ASSERT_EQ(evt.json["items"].size(), 1u);
  const Json& e = evt.json["items"][0];
  EXPECT_EQ(e["summary"], "Тревога принята оператором: Тампер");
  EXPECT_EQ(e["context"]["comment"], "проверено");
  EXPECT_EQ(e["actorId"], "5");
  EXPECT_EQ(e["refs"].size(), 2u);

  // Group: two new alarms, one already acknowledged, repeats collapse.
  int64_t a2 = Append(Simple("access.breach_started", 4000, "Взлом"));
  int64_t a3 = Append(Simple("access.passage_extra", 4001, "Лишний"));
  // Holds a2 twice, a3 once and the alarm acknowledged above, so only two of the four ids are new
  // targets.
  std::string ids = std::to_string(a2) + "," + std::to_string(a2) + "," + std::to_string(a3) + "," +
                    std::to_string(id_alarm_);
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", R"({"eventIds":[0]})").json["error"],
            "invalid event id");
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", R"({"eventIds":[]})").json["error"],
            "eventIds is required");
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", "").json["error"],
            "invalid request body");
  // The unknown id refuses the whole group: a2 must stay open, or the group request below could
  // not list it as newly acknowledged.
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge",
               R"({"eventIds":[999,)" + std::to_string(a2) + "]}")
                .json["error"],
            "event 999 not found");
  // Builds 201 distinct ids, one above the limit. Repeats would not do, as they collapse before
  // the count, and the ids need not exist, as the size is checked before the lookup.
  std::string many = "[";
  for (int i = 1; i <= 201; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", R"({"eventIds":)" + many + "]}")
                .json["error"],
            "too many event ids (max 200)");
  Reply group = Do(
      "POST", "/api/v1/journal/alarms/acknowledge",
      R"({"eventIds":[)" + ids + R"(],"participant":{"type":"person","id":"7","label":"Иванов"}})",
      "5");
  ASSERT_EQ(group.code, 200) << group.body;
  // The answer keeps the order of the request with the repeated a2 dropped.
  EXPECT_EQ(group.json["acknowledged"], Json::array({a2, a3}));
  EXPECT_EQ(group.json["alreadyAcknowledged"], Json::array({id_alarm_}));
  // The single route sees an acknowledgement made by the group, because both look for the same
  // kind of reference.
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/" + std::to_string(a3) + "/acknowledge").code, 409);
  // With no open alarm left in the group the answer is a conflict, not an empty success.
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", R"({"eventIds":[)" + ids + "]}").code,
            409);
  Reply last = Do("GET", "/api/v1/journal/events?typeCode=alarm.acknowledged&limit=1");
  EXPECT_EQ(last.json["items"][0]["summary"], "Групповое принятие тревог оператором (Иванов): 2");
  // Two, because neither the repeat nor the earlier acknowledgement is counted.
  EXPECT_EQ(last.json["items"][0]["context"]["groupSize"], 2);
  ExpectChainLinks();
}

}  // namespace
}  // namespace acs::journalapi::testing
