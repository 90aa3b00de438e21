/*
 * Pins the session's JSON form from both sides. The writer is held to exact text, so member order
 * counts too, and the reader to a round trip and exact error messages. Full() supplies the
 * populated session that most of the tests start from.
 */
#include "common/aosession/session.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace acs::aosession {
namespace {

// Each field differs from its default, so a member that the writer or the reader drops shows up as
// a difference.
AOSession Full() {
  AOSession s;
  s.access_object_id = 40;
  s.controller_serial = "CTL1";
  s.session_type = "cabinet_service";
  s.importance = "info";
  s.actor_type = "person";
  s.started_at_ms = 1000;
  s.last_grant_at_ms = 1200;
  s.person_id = 7;
  s.person_label = "Иван";
  s.identifier_id = 8;
  s.identifier_label = "card 8";
  s.pass_id = 9;
  s.pass_label = "pass 9";
  s.updated_at = "2026-01-02T03:04:05Z";
  return s;
}

TEST(AOSessionJson, WritesOneFormWithEmptyMembersLeftOut) {
  EXPECT_EQ(json::Write(ToJson(Full())),
            R"({"accessObjectId":40,"controllerSerial":"CTL1","sessionType":"cabinet_service",)"
            R"("importance":"info","actorType":"person","startedAtMs":1000,"lastGrantAtMs":1200,)"
            R"("personId":7,"personLabel":"Иван","identifierId":8,"identifierLabel":"card 8",)"
            R"("passId":9,"passLabel":"pass 9","updatedAt":"2026-01-02T03:04:05Z"})");
  // Four members remain for a default session, because ToJson writes the two ids texts and the two
  // plain integers without a condition.
  EXPECT_EQ(json::Write(ToJson(AOSession{})),
            R"({"accessObjectId":0,"controllerSerial":"","sessionType":"","startedAtMs":0})");
}

TEST(AOSessionJson, ReadsWhatItWrites) {
  for (bool strict : {json::kStrict, json::kLenient}) {
    AOSession back;
    ASSERT_TRUE(FromJson(ToJson(Full()), strict, &back).ok());
    // AOSession declares no operator==, so the two sessions are compared in their JSON form.
    EXPECT_EQ(ToJson(back), ToJson(Full()));
  }
}

TEST(AOSessionJson, StrictRefusesUnknownMembersLenientPassesThemOver) {
  // Leniency covers unknown names only: a string for an integer or an array at the root is refused
  // even then, and 1.5 is refused, not rounded.
  struct Case {
    const char* body;
    bool strict;
    const char* error;  // "" when the read succeeds
  } cases[] = {
      {R"({"accessObjectId":1,"extra":1})", json::kStrict, R"(json: unknown field "extra")"},
      {R"({"accessObjectId":1,"extra":1})", json::kLenient, ""},
      {R"({"accessObjectId":"1"})", json::kLenient,
       R"(json: cannot decode string into field "accessObjectId" of type int64)"},
      {R"({"personId":1.5})", json::kStrict,
       R"(json: cannot decode number 1.5 into field "personId" of type int64)"},
      {R"([1])", json::kLenient, "json: cannot decode array into an object"},
  };
  for (const auto& c : cases) {
    AOSession s;
    Status st = FromJson(json::Json::parse(c.body), c.strict, &s);
    // A successful read has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(st.message(), c.error) << c.body;
  }
}

// Starting from a filled session tells kept values from defaults: identifier 8 and "CTL1" survive,
// while person 7 is cleared.
TEST(AOSessionJson, AbsentMembersKeepTheFieldsAndNullClearsAnOptional) {
  AOSession s = Full();
  ASSERT_TRUE(
      FromJson(json::Json::parse(R"({"personId":null,"passLabel":"p"})"), json::kStrict, &s).ok());
  EXPECT_FALSE(s.person_id.has_value());
  EXPECT_EQ(s.pass_label, "p");
  EXPECT_EQ(s.identifier_id, 8);
  EXPECT_EQ(s.controller_serial, "CTL1");
}

}  // namespace
}  // namespace acs::aosession
