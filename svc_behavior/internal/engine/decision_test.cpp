// The staged card decision on a compiled snapshot, with the decision time given: one table of
// reads over one slice covering every stage, the compile errors, and the access event built from
// decisions.
#include "svc_behavior/internal/engine/decision.h"

#include <gtest/gtest.h>

#include "svc_behavior/internal/engine/access_event.h"

namespace acs::behavior::engine {
namespace {

using json::Json;

// One character stands for each five-minute slot, and '1' marks the slots from from_slot up to but
// not including to_slot. Profile(96, 216) is open from 08:00 to 18:00, since 96 * 5 = 480 minutes
// and 216 * 5 = 1080. The size bound in the loop lets a shortened string take the same range:
// Profile(0, 288, 287) gives 287 ones.
std::string Profile(int from_slot, int to_slot, size_t size = 288) {
  std::string p(size, '0');
  for (int i = from_slot; i < to_slot && i < static_cast<int>(size); ++i)
    p[static_cast<size_t>(i)] = '1';
  return p;
}

// The extended day reuses the normal profile, so only the short one can differ.
json::Json Triple(const std::string& normal, const std::string& short_day) {
  return {{"normal", normal}, {"short", short_day}, {"extended", normal}};
}

// Six doors of one controller. Only door 10 has readers, number 0 facing in and number 1 facing
// out, so the component scope in PermDoc has one reader to admit and one to refuse. Door 11
// carries the tag through which passes 100 and 600 reach it.
json::Json ConfigSlice() {
  json::Json objects = json::Json::array();
  for (int id : {10, 11, 12, 13, 14, 15})
    objects.push_back({{"accessObjectId", id}, {"type", "door"}, {"name", "D"}, {"enabled", true}});
  json::Json components = json::Json::array({
      {{"accessObjectId", 10},
       {"componentType", "reader"},
       {"componentAccObjNo", 0},
       {"props", {{"direction", "in"}}}},
      {{"accessObjectId", 10},
       {"componentType", "reader"},
       {"componentAccObjNo", 1},
       {"props", {{"direction", "out"}}}},
  });
  return {{"controllerSerial", "C1"},
          {"accessObjects", objects},
          {"accessObjectComponents", components},
          {"bindings", json::Json::array()},
          {"accessObjectTags", json::Json::array({{{"accessObjectId", 11}, {"tag", "lobby"}}})}};
}

json::Json Ident(int id, std::optional<int> person, const char* state = "active",
                 const char* kind = "ordinary") {
  json::Json j = {{"identifierId", id}, {"state", state}, {"kind", kind}};
  // Without a person the key is left out rather than written as null; this is how identifier 3
  // comes to have no holder.
  if (person) j["personId"] = *person;
  return j;
}

json::Json Person(int id, const char* state = "active", bool requires_escort = false) {
  return {{"personId", id},
          {"state", state},
          {"displayName", "Person " + std::to_string(id)},
          {"kind", "employee"},
          {"requiresEscort", requires_escort},
          {"canEscort", false}};
}

// remainingUses is left out here, and pass 100 still grants in the table, so an absent quota is
// not an exhausted one. PermDoc sets it to 0 on pass 401 alone.
json::Json Pass(int id, int person, const char* time_mode = "normal") {
  return {{"passId", id},          {"personId", person},
          {"state", "active"},     {"number", "P-" + std::to_string(id)},
          {"timeMode", time_mode}, {"ignoreTime", false}};
}

// The door chosen for a read selects the stage as much as the card does. Pass 100 is linked to 10,
// 12 and 14 and reaches 11 by tag, which leaves 13 unlinked. Doors 14 and 15 have no entry in idx
// and the tests still expect grants there, so a missing profile does not refuse, while the damaged
// one of door 12 does.
json::Json PermDoc() {
  json::Json ids = {
      {"card|A1B2", Ident(1, 1)},  // enrolled in upper case, read in lower case
      {"card|dead", Ident(2, 1, "blocked")},
      {"card|c0de", Ident(3, std::nullopt)},
      {"card|0001", Ident(4, 2)},
      {"card|0002", Ident(5, 1, "active", " Control ")},
      {"card|0003", Ident(6, 3)},
      {"card|0004", Ident(7, 4)},
      {"card|0005", Ident(8, 1)},
      {"card|0006", Ident(9, 6)},
      {"card|0007", Ident(10, 7)},
      {"card|0008", Ident(11, 8)},
  };
  // One day before the date of the table's reads, so this identifier is active by state and
  // refused by date alone.
  ids["card|0005"]["validTo"] = "2026-03-01";
  json::Json persons = {
      {"1", Person(1)}, {"2", Person(2, "blocked")},      {"3", Person(3)}, {"4", Person(4)},
      {"6", Person(6)}, {"7", Person(7, "active", true)}, {"8", Person(8)}};
  json::Json passes = {{"100", Pass(100, 1)},         {"400", Pass(400, 4, "short")},
                       {"401", Pass(401, 4)},         {"600", Pass(600, 6)},
                       {"700", Pass(700, 7)},         {"800", Pass(800, 8, "Short")},
                       {"801", Pass(801, 8, "short")}};
  // Person 4 holds two refusing passes: 400 fails at 10:00 because door 10's short profile is all
  // '0', and 401 has no uses left. The read must report the quota, so the reason is not simply
  // that of the first pass listed.
  passes["401"]["remainingUses"] = 0;
  // Pass 600 has no direct object link, only the tag, and it ignores time, so it opens door 11 on
  // the holiday that stops pass 100 there.
  passes["600"]["ignoreTime"] = true;
  json::Json doc = {
      {"schema", "permSlice.v2"},
      {"controllerSerial", "C1"},
      {"version", 7},
      {"identifiersByCode", ids},
      {"personsById", persons},
      {"passesById", passes},
      {"personToPassIds",
       {{"1", {100}},
        {"2", json::Json::array()},
        {"3", json::Json::array()},
        {"4", {400, 401}},
        {"6", {600}},
        {"7", {700}},
        {"8", {800, 801}}}},
      {"passToIdentifierIds", {{"100", json::Json::array()}}},
      {"passToAccessObjectIds",
       {{"100", {10, 12, 14}},
        {"400", {10}},
        {"401", {10}},
        {"700", {15}},
        {"800", {10}},
        {"801", {10}}}},
      {"passToAccessObjectComponents", {{"100:10", {0}}}},
      {"passToTagIds", {{"100", {"lobby"}}, {"600", {"lobby"}}}},
      {"tagToAccessObjectIds", {{"lobby", {11}}}},
      {"accessObjectTimeProfiles",
       {{"pool", json::Json::array({Triple(Profile(96, 216), Profile(0, 0)),
                                    Triple(Profile(0, 288, 287), Profile(0, 288, 287))})},
        {"idx", {{"10", 0}, {"12", 1}}}}},
      {"aoMeta",
       {{"11", {{"identificationMode", "card_only"}, {"useProductionCalendar", true}}},
        {"14", {{"identificationMode", "card_pin_verify"}}},
        {"15", {{"identificationMode", "card_escort"}}}}},
      {"productionCalendarWindow",
       json::Json::array({{{"date", "2026-03-02"}, {"type", " Holiday "}}})},
  };
  return doc;
}

// EXPECT is used because the fatal ASSERT macros return without a value and cannot stand in a
// function that returns one. A failed compile yields null, so callers assert the pointer before
// they use it.
std::shared_ptr<CompiledSnapshot> Compile(const json::Json& perm_doc) {
  auto perm = ParsePermSlice(perm_doc);
  EXPECT_TRUE(perm.ok()) << perm.status().message();
  json::Json config = ConfigSlice();
  auto snap = CompileSnapshot(&config, std::make_shared<PermSlice>(*perm));
  EXPECT_TRUE(snap.ok()) << snap.status().message();
  return snap.ok() ? *snap : nullptr;
}

TEST(EvaluateCard, EveryStageDecidesAsTheTableSays) {
  auto snap = Compile(PermDoc());
  ASSERT_TRUE(snap);
  // The fixture holds " Holiday "; the compiled value is trimmed and lower-cased.
  EXPECT_EQ(snap->calendar_day_types.at("2026-03-02"), "holiday");
  EXPECT_EQ(snap->Handler(10), "door");
  // matched_via is empty by default, so each refusal in the table also checks that no link is
  // reported as the match.
  struct Case {
    const char* name;
    const char* card;
    int64_t ao, reader;
    int hour, minute;
    const char* result;
    const char* reason;
    const char* matched_via = "";
  };
  // The times probe the edges of door 10's window: 08:00 is slot 96, the first open one, 07:59 is
  // 479 / 5 = slot 95, and 23:58 is 1438 / 5 = slot 287, the last index of a full profile. In the
  // last row pass 800 grants: its "Short" is not taken as "short", so the normal profile applies
  // and slot 120 is open, while pass 801 meets the closed short profile.
  const Case cases[] = {
      {"enrolled card, read in other letter case", " a1b2 ", 10, 0, 10, 0, "granted",
       "grant.pass_match", "accessObject"},
      {"enrolled card read in upper case", "A1B2", 10, 0, 8, 0, "granted", "grant.pass_match",
       "accessObject"},
      {"slot before the window", "a1b2", 10, 0, 7, 59, "denied", "deny.schedule"},
      {"last slot of the day", "a1b2", 10, 0, 23, 58, "denied", "deny.schedule"},
      {"reader outside the component scope", "a1b2", 10, 1, 10, 0, "denied",
       "deny.component_not_allowed"},
      {"blank code", "  ", 10, 0, 10, 0, "denied", "deny.identifier_not_found"},
      {"unknown code", "ffff", 10, 0, 10, 0, "denied", "deny.identifier_not_found"},
      {"blocked identifier", "dead", 10, 0, 10, 0, "denied", "deny.identifier_inactive"},
      {"identifier past validTo", "0005", 10, 0, 10, 0, "denied", "deny.identifier_inactive"},
      {"identifier without person", "c0de", 10, 0, 10, 0, "denied", "deny.person_not_found"},
      {"blocked person", "0001", 10, 0, 10, 0, "denied", "deny.person_inactive"},
      {"control identifier registers", "0002", 10, 0, 10, 0, "registered",
       "access.person_registered", "registrationPoint"},
      {"person without passes", "0003", 10, 0, 10, 0, "denied", "deny.no_active_passes"},
      {"schedule and quota refusals: quota first", "0004", 10, 0, 10, 0, "denied",
       "deny.quota_exhausted"},
      {"holiday at a calendar object", "a1b2", 11, 0, 10, 0, "denied", "deny.production_calendar"},
      {"ignoreTime grants on a holiday by tag", "0006", 11, 0, 10, 0, "granted", "grant.pass_match",
       "tag"},
      {"damaged 287-slot profile refuses", "a1b2", 12, 0, 10, 0, "denied", "deny.schedule"},
      {"object not linked", "a1b2", 13, 0, 10, 0, "denied", "deny.ao_not_allowed"},
      {"'Short' written with a capital uses the normal profile", "0008", 10, 0, 10, 0, "granted",
       "grant.pass_match", "accessObject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Decision d =
        EvaluateCard(snap.get(), c.ao, c.reader, c.card, CheckTime{"2026-03-02", c.hour, c.minute});
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.reason_code, c.reason);
    // A registration is not a grant: the flag must be false for "registered" as well as for
    // "denied".
    EXPECT_EQ(d.granted, std::string(c.result) == "granted");
    EXPECT_EQ(d.matched_via, c.matched_via);
    // The decision keeps the code trimmed but in the letter case it was read in: "A1B2" stays in
    // upper case although the lookup ignores case.
    EXPECT_EQ(d.card_code, runtime::Trim(c.card));
  }

  runtime::Decision grant = EvaluateCard(snap.get(), 10, 0, "a1b2", {"2026-03-02", 10, 0});
  // Stops the test here if one is not set, since all three are dereferenced below.
  ASSERT_TRUE(grant.person && grant.pass && grant.identifier);
  EXPECT_EQ(grant.person->person_id, 1);
  EXPECT_EQ(grant.pass->pass_id, 100);
  EXPECT_EQ(grant.identifier->identifier_id, 1);
  EXPECT_EQ(grant.time_mode, "normal");
  EXPECT_FALSE(grant.second_factor_required);

  // Door 14's mode does not turn the grant into a refusal; it raises a flag beside it, so
  // `granted` has to be read together with the flags.
  runtime::Decision pin = EvaluateCard(snap.get(), 14, 0, "a1b2", {"2026-03-02", 10, 0});
  EXPECT_TRUE(pin.granted);
  EXPECT_TRUE(pin.second_factor_required);
  // Person 7 has requiresEscort and door 15 has the mode card_escort, so this read does not tell
  // which of the two raises the flag.
  runtime::Decision escort = EvaluateCard(snap.get(), 15, 0, "0007", {"2026-03-02", 10, 0});
  EXPECT_TRUE(escort.granted);
  EXPECT_TRUE(escort.escort_required);
  EXPECT_FALSE(escort.second_factor_required);

  // A null snapshot gives the result "error", distinct from "denied".
  runtime::Decision unavailable = EvaluateCard(nullptr, 10, 0, "a1b2", {"2026-03-02", 10, 0});
  EXPECT_EQ(unavailable.result, "error");
  EXPECT_EQ(unavailable.reason_code, "error.perm_slice_unavailable");
}

// The two profile faults surface at different steps: a key that is not a number passes
// ParsePermSlice and is refused by CompileSnapshot, while an index beyond the pool is already
// refused in parsing.
TEST(CompileSnapshot, RefusesBadSlicesWithTheirMessages) {
  json::Json bad_key = PermDoc();
  bad_key["accessObjectTimeProfiles"]["idx"]["12x"] = 0;
  auto perm = ParsePermSlice(bad_key);
  ASSERT_TRUE(perm.ok());
  json::Json config = ConfigSlice();
  auto snap = CompileSnapshot(&config, std::make_shared<PermSlice>(*perm));
  EXPECT_EQ(snap.status().message(), "invalid accessObjectTimeProfiles key \"12x\"");

  json::Json bad_idx = PermDoc();
  // The pool has two entries, so 0 and 1 are valid and 2 is the first index out of range.
  bad_idx["accessObjectTimeProfiles"]["idx"]["10"] = 2;
  EXPECT_EQ(ParsePermSlice(bad_idx).status().message(),
            "permSlice timeProfile idx 2 out of range (pool=2) for key \"10\"");

  EXPECT_EQ(CompileSnapshot(nullptr, std::make_shared<PermSlice>()).status().message(),
            "nil behavior config slice");
  EXPECT_EQ(CompileSnapshot(&config, nullptr).status().message(), "nil perm slice");
}

TEST(AccessEventPayload, ActorsAndOptionalMembers) {
  auto snap = Compile(PermDoc());
  ASSERT_TRUE(snap);
  const CheckTime at{"2026-03-02", 10, 0};
  // Compared as whole text, so an unexpected member would fail too: no identifier was found, hence
  // no actor, person or pass members. The expected keys stand in alphabetical order at both
  // levels.
  json::Json unknown = AccessEventPayload(10, "10-1", "reader", 0, "in",
                                          EvaluateCard(snap.get(), 10, 0, "ffff", at));
  EXPECT_EQ(
      json::Write(unknown),
      R"({"accessObjectId":10,"details":{"cardCode":"ffff","componentAccObjNo":0,"componentType":"reader",)"
      R"("eventSemantic":"access_action","readerDirection":"in","reasonCode":"deny.identifier_not_found"},)"
      R"("result":"denied","sessionId":"10-1"})");

  // Identifier 3 has no person, so the identifier itself becomes the actor, with its id written as
  // text. The empty direction leaves readerDirection out.
  json::Json no_person =
      AccessEventPayload(10, "s", "reader", 0, "", EvaluateCard(snap.get(), 10, 0, "c0de", at));
  EXPECT_EQ(no_person["details"]["actorType"], "identifier");
  EXPECT_EQ(no_person["details"]["actorId"], "3");
  EXPECT_EQ(no_person["details"]["actorLabel"], "идентификатор 3");
  EXPECT_FALSE(no_person["details"].contains("readerDirection"));

  runtime::Decision grant = EvaluateCard(snap.get(), 10, 0, "a1b2", at);
  json::Json granted = AccessEventPayload(10, "s", "reader", 0, "in", grant);
  EXPECT_EQ(granted["result"], "granted");
  EXPECT_EQ(granted["details"]["personLabel"], "Person 1");
  EXPECT_EQ(granted["details"]["passLabel"], "P-100");
  EXPECT_EQ(granted["details"]["matchedVia"], "accessObject");
  EXPECT_EQ(granted["details"]["actorType"], "person");

  // A blank name drops personLabel, and the actor label falls back to one built from the person
  // id. The grant is edited only after the previous payload was built from it.
  grant.person->display_name = "  ";
  grant.duress = true;
  grant.severity = "high";
  json::Json blank = AccessEventPayload(10, "s", "reader", 0, "", grant);
  EXPECT_FALSE(blank["details"].contains("personLabel"));
  EXPECT_EQ(blank["details"]["actorLabel"], "персона 1");
  EXPECT_EQ(blank["details"]["duress"], true);
  EXPECT_EQ(blank["details"]["severity"], "high");

  // Identifier 5 belongs to person 1, who holds pass 100 for this door, yet its control kind makes
  // the read a registration, and the event's semantic changes with it.
  json::Json registered =
      AccessEventPayload(10, "s", "reader", 0, "", EvaluateCard(snap.get(), 10, 0, "0002", at));
  EXPECT_EQ(registered["details"]["eventSemantic"], "registration_at_point");
}

}  // namespace
}  // namespace acs::behavior::engine
