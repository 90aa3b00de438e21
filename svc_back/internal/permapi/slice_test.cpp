// The permission slice: a golden document and hash for a small installation, the rules it applies
// on the way (grants of blacklisted persons, fail-closed time profiles, one tag rule), the time
// profile pool, the calendar window, and the hash's independence of version and build time.
#include "svc_back/internal/permapi/slice.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/testing/build_paths.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/policy.h"
#include "svc_back/internal/permapi/test_fixture.h"

namespace acs::permapi {
namespace {

using Clock = std::chrono::system_clock;
constexpr const char* kSerial = "1234";

std::string Profile(int from, int to) {
  std::string p(288, '0');
  for (int i = from; i < to; ++i) p[static_cast<size_t>(i)] = '1';
  return p;
}

Clock::time_point At(const std::string& rfc3339) { return *text::ParseRFC3339(rfc3339); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The calendar window and reissue dates are local dates: pin the zone.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    s_ = OpenTestStores(stores_);
    ASSERT_TRUE(s_.db && s_.hw);
  }
  db::Store& db() { return *s_.db; }
  db::Store& hw() { return *s_.hw; }

  int64_t Person(const std::string& name, const std::string& state = "active",
                 bool can_escort = false) {
    PersonCreate in;
    in.display_name = name;
    in.state = state;
    in.can_escort = can_escort;
    auto id = CreatePerson(db(), in);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }
  int64_t Card(int64_t person, const std::string& code, const std::string& type = "card") {
    IdentifierCreate in;
    in.person_id = person;
    in.type = type;
    in.code = code;
    auto id = CreateIdentifier(db(), in);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }
  int64_t Pass(int64_t person, const std::string& state = "active") {
    PassCreate in;
    in.person_id = person;
    in.state = state;
    if (state == "request") in.props = Json{{"requestComment", "на время ремонта"}};
    auto id = CreatePass(db(), in);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }

  db::testing::TempStores stores_{"permapi"};
  Store s_;
};

// A few persons (one with a PIN, one blacklisted, one escort), passes of both regimes, access
// objects of this and another controller with tags, component scopes and access classes, one of
// each policy, and a stored calendar: the document and its hash are exactly the expected ones.
TEST_F(SliceTest, GoldenDocumentAndHash) {
  const int64_t d2 =
      AddAccessObject(hw(), kSerial, "door_2way",
                      R"({"identificationMode":" card_pin_verify ","denyUnderDuress":"YES",)"
                      R"("timeProfiles":{"normal":")" +
                          Profile(96, 216) + R"("}})",
                      {"Lobby", "route:North", "perimeter:Hall A", "condition_set:night",
                       "quota_spend:obed", "presence:Main"});
  const int64_t turn =
      AddAccessObject(hw(), kSerial, "turnstile",
                      R"({"timeProfiles":{"normal":"0101","short":")" + Profile(0, 288) + R"("}})",
                      {"lobby", "condition_require_absent:night", "CONDITION_REQUIRE:badge"});
  const int64_t cab = AddAccessObject(hw(), kSerial, "cabinet", "not json", {"presence:Main"});
  const int64_t other = AddAccessObject(hw(), "999", "door", "{}", {"Lobby"});
  ASSERT_TRUE(hw().Exec("INSERT INTO access_object_components (access_object_id, component_type, "
                        "component_acc_obj_no) VALUES (?,'reader',0),(?,'reader',1);",
                        {d2, d2})
                  .ok());
  ASSERT_TRUE(hw().Exec("INSERT INTO production_calendars (year, provider, loaded_at, "
                        "source_days_json, days_json) "
                        "VALUES (2026,'manual','2026-01-01T00:00:00Z','{}',?);",
                        {std::string(R"({"2026-12-14":"Holiday ","2026-12-17":"short"})")})
                  .ok());

  const int64_t anna = Person("Анна <Смирнова>");
  const int64_t boris = Person("  ", "active", true);
  const int64_t viktor = Person("Виктор");
  ASSERT_TRUE(SetPersonAuthFactor(db(), anna, "pin",
                                  {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                                   "AAECAwQFBgcICQoLDA0ODw", kdf::Argon2Descriptor({})},
                                  4, "active")
                  .ok());
  const int64_t card_a = Card(anna, "1001");
  Card(boris, "2002");
  Card(viktor, "3003");

  PassCreate issued;
  issued.person_id = anna;
  issued.valid_from = "2026-12-01";
  issued.valid_to = "2026-12-31";
  issued.quota = 10;
  issued.remaining_uses = 7;
  issued.escort_host_person_id = boris;
  auto p1 = CreatePass(db(), issued);
  ASSERT_TRUE(p1.ok()) << p1.status().message();
  const int64_t p2 = Pass(anna, "request");
  const int64_t p3 = Pass(boris);

  ASSERT_TRUE(ReplacePassIdentifierLinks(db(), *p1, {card_a}).ok());
  ASSERT_TRUE(ReplacePassAccessObjectLinks(s_, *p1, {{d2, {1, 0}}}, kSerial).ok());
  ASSERT_TRUE(
      hw().Exec("UPDATE access_objects SET controller_serial='999' WHERE access_object_id=?;",
                {other})
          .ok());
  ASSERT_TRUE(db().Exec("INSERT INTO pass_access_objects (pass_id, access_object_id) VALUES (?,?);",
                        {p3, other})
                  .ok());
  ASSERT_TRUE(ReplacePassTagLinks(s_, *p1, {{"lobby", {{"turnstile", "in"}}}}, kSerial).ok());
  ASSERT_TRUE(ReplacePassTagLinks(s_, p3, {{"Lobby", {}}}, kSerial).ok());

  ConditionInput night;
  night.label = "night";
  night.ttl_sec = 3600;
  night.set_on = "in";
  ASSERT_TRUE(CreateCondition(db(), night).ok());
  PerimeterInput hall;
  hall.mode = "soft";
  ASSERT_TRUE(UpsertPerimeter(db(), "Hall A", hall).ok());
  QuotaRuleInput lunch;
  lunch.label = "Обед";
  lunch.grace_sec = 60;
  ASSERT_TRUE(CreateQuotaRule(db(), lunch).ok());
  RouteInput north;
  north.label = "North";
  ASSERT_TRUE(UpsertRoute(db(), "North", north).ok());
  PresenceZoneInput main_zone;
  main_zone.label = "Главный корпус";
  main_zone.timeout_sec = 900;
  ASSERT_TRUE(UpsertPresenceZone(db(), "Main", main_zone).ok());
  ASSERT_TRUE(ReplacePassRouteLinks(db(), *p1, {"North"}).ok());
  ASSERT_TRUE(ReplacePersonPresenceZones(db(), anna, {"Main"}).ok());

  // Viktor is blacklisted with a pass that names the lobby: he is granted nothing.
  const int64_t p4 = Pass(viktor);
  ASSERT_TRUE(ReplacePassTagLinks(s_, p4, {{"Lobby", {}}}, kSerial).ok());
  ASSERT_TRUE(UpdatePerson(db(), viktor, PersonUpdate{.state = "archived"}).ok());
  (void)p2;

  auto slice = BuildPermSlice(s_, kSerial, At("2026-12-15T10:30:00Z"));
  ASSERT_TRUE(slice.ok()) << slice.status().message();
  const std::string got = PermSliceText(*slice);
  const std::string golden_path =
      acs::testing::SourceDir() + "/svc_back/internal/permapi/testdata/golden_slice.json";
  if (std::getenv("ACS_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path) << got << "\n";
  std::string want = ReadFile(golden_path);
  ASSERT_FALSE(want.empty()) << golden_path;
  want.pop_back();  // the file ends with a line feed
  EXPECT_EQ(got, want);
  EXPECT_EQ(slice->content_hash,
            "40b8953cf43e2f74149ceb5bc397b6040e1a53c5c0d0c4f9cc20d08fdff8af0a");
  EXPECT_EQ(ComputePermSliceContentHash(*slice), slice->content_hash);
  // The text written once by the build is the text written afresh from the rows, in both forms.
  ASSERT_FALSE(slice->hash_form.empty());
  PermSlice afresh = *slice;
  afresh.hash_form.clear();
  EXPECT_EQ(PermSliceText(afresh), got);
  EXPECT_EQ(ComputePermSliceContentHash(afresh), slice->content_hash);
  std::string served = PermSliceReplyHead(*slice);
  ForEachPermSliceBodyPiece(*slice, [&](std::string_view piece) {
    served.append(piece);
    return true;
  });
  EXPECT_EQ(served, got);
  (void)turn;
  (void)cab;
}

// identifiersByCode holds one identifier per code: the one still in use over withdrawn ones
// (whichever id is higher), the highest of only withdrawn ones; card codes are compared in lower
// case, and a card code that two identifiers in use share (rows kept from before codes were
// lower-cased) is left out, so that it reads as unknown.
TEST_F(SliceTest, IdentifiersByCodePreferTheOneInUse) {
  const int64_t anna = Person("Анна"), boris = Person("Борис");
  auto row = [&](std::optional<int64_t> person, const std::string& state, const std::string& code) {
    auto id = db().ExecReturningId(
        "INSERT INTO identifiers (person_id, state, type, code) VALUES (?,?,'card',?);",
        {db::OptInt(person), state, code});
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  };
  const int64_t active_first = row(anna, "active", "a1");
  row(std::nullopt, "withdrawn", "a1");
  row(std::nullopt, "withdrawn", "a2");
  const int64_t active_last = row(boris, "active", "a2");
  row(std::nullopt, "withdrawn", "w1");
  const int64_t withdrawn_last = row(std::nullopt, "withdrawn", "w1");
  const int64_t blocked = row(anna, "blocked", "b1");
  row(std::nullopt, "withdrawn", "B1");
  row(anna, "active", "ABC1");
  row(boris, "active", "abc1");
  row(std::nullopt, "withdrawn", "abc1");
  row(anna, "active", "d1");
  row(boris, "lost", "D1");
  const int64_t upper = row(anna, "active", "EF01");
  struct Case {
    const char* key;
    int64_t want;  // 0: no entry
  } cases[] = {
      {"card|a1", active_first},
      {"card|a2", active_last},
      {"card|w1", withdrawn_last},
      {"card|b1", blocked},
      {"card|abc1", 0},
      {"card|ABC1", 0},
      {"card|d1", 0},
      {"card|D1", 0},
      {"card|ef01", upper},
      {"card|EF01", 0},
  };
  auto slice = BuildPermSlice(s_, kSerial, At("2026-12-15T10:30:00Z"));
  ASSERT_TRUE(slice.ok()) << slice.status().message();
  Json doc = Json::parse(PermSliceText(*slice));
  const Json& by_code = doc["identifiersByCode"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.want == 0) {
      EXPECT_FALSE(by_code.contains(c.key));
    } else {
      ASSERT_TRUE(by_code.contains(c.key));
      EXPECT_EQ(by_code[c.key]["identifierId"], c.want);
    }
  }
  EXPECT_EQ(by_code.size(), 5u);
  auto ambiguous = ListAmbiguousCardCodes(db());
  ASSERT_TRUE(ambiguous.ok()) << ambiguous.status().message();
  ASSERT_EQ(ambiguous->size(), 2u);
  EXPECT_EQ((*ambiguous)[0].code, "abc1");
  EXPECT_EQ((*ambiguous)[0].identifier_ids.size(), 2u);
  EXPECT_EQ((*ambiguous)[1].code, "d1");
}

// The hash ignores version and build time and follows content.
TEST_F(SliceTest, HashFollowsContentOnly) {
  ConditionInput c;
  c.label = "night";
  ASSERT_TRUE(CreateCondition(db(), c).ok());
  auto a = BuildPermSlice(s_, kSerial, At("2026-12-15T10:30:00Z"));
  ASSERT_TRUE(BumpPermVersion(&db()).ok());
  auto b = BuildPermSlice(s_, kSerial, At("2026-12-15T10:30:01Z"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->version, b->version);
  EXPECT_NE(a->generated_at, b->generated_at);
  EXPECT_EQ(a->content_hash, b->content_hash);
  c.label = "night shift";
  ASSERT_TRUE(UpsertCondition(db(), "night", c).ok());
  auto d = BuildPermSlice(s_, kSerial, At("2026-12-15T10:30:01Z"));
  ASSERT_TRUE(d.ok());
  EXPECT_NE(d->content_hash, b->content_hash);
}

// A slice built again into the object of one built before is exactly a fresh build of the stores
// as they are then: growing, changed and shrinking content alike, nothing of the slice before left.
TEST_F(SliceTest, BuildingIntoAnEarlierSliceGivesAFreshBuild) {
  PermSlice room;
  auto same_as_fresh = [&](const std::string& step, const std::string& at) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(BuildPermSliceInto(s_, kSerial, At(at), &room).ok());
    auto fresh = BuildPermSlice(s_, kSerial, At(at));
    ASSERT_TRUE(fresh.ok()) << fresh.status().message();
    EXPECT_EQ(PermSliceText(room), PermSliceText(*fresh));
    EXPECT_EQ(room.content_hash, fresh->content_hash);
    EXPECT_EQ(room.content_hash, ComputePermSliceContentHash(room));
  };
  same_as_fresh("empty", "2026-12-15T10:30:00Z");
  std::vector<int64_t> persons, passes;
  // Long names: the text of the grown slice takes more than one of the writer's chunks.
  for (int i = 0; i < 80; ++i) {
    const int64_t p = Person("Person " + std::to_string(i) + std::string(1000, 'x'));
    Card(p, "c" + std::to_string(i));
    persons.push_back(p);
    passes.push_back(Pass(p));
  }
  // Rows whose optional fields are set and whose lists are longer than their neighbours':
  // built again after the first rows go, each kept row holds what its neighbour held before.
  for (size_t i = 0; i < 10; ++i) {
    const int64_t p = persons[i * 2];
    ASSERT_TRUE(
        db().Exec("INSERT INTO person_auth_factors (person_id, factor_type, algorithm, "
                  "verifier, salt, status, updated_at, pin_length) VALUES (?,'pin',"
                  "'argon2id$v=1$m=65536,t=3,p=2','AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd',"
                  "'AAECAwQFBgcICQoLDA0ODw','active','2026-01-01T00:00:00Z',4);",
                  {p})
            .ok());
    ASSERT_TRUE(db().Exec("UPDATE identifiers SET valid_from = '2026-01-01', valid_to = "
                          "'2026-12-31' WHERE person_id = ?;",
                          {p})
                    .ok());
    ASSERT_TRUE(db().Exec("UPDATE passes SET number = ?, quota = 5 WHERE person_id = ?;",
                          {"N-" + std::to_string(p), p})
                    .ok());
  }
  ConditionInput c;
  c.label = "night";
  ASSERT_TRUE(CreateCondition(db(), c).ok());
  same_as_fresh("grown", "2026-12-15T10:31:00Z");
  ASSERT_TRUE(DeletePerson(db(), persons[0]).ok());
  same_as_fresh("moved by one", "2026-12-15T10:32:00Z");
  ASSERT_TRUE(db().Exec("DELETE FROM person_auth_factors;").ok());
  ASSERT_TRUE(db().Exec("UPDATE identifiers SET valid_from = NULL, valid_to = NULL;").ok());
  ASSERT_TRUE(db().Exec("UPDATE passes SET number = NULL, quota = NULL;").ok());
  same_as_fresh("optional fields cleared", "2026-12-15T10:33:00Z");
  c.label = "night shift";
  ASSERT_TRUE(UpsertCondition(db(), "night", c).ok());
  ASSERT_TRUE(DeletePass(db(), passes[3]).ok());
  same_as_fresh("changed", "2026-12-16T10:31:00Z");
  for (size_t i = 2; i < persons.size(); ++i) {
    ASSERT_TRUE(DeletePerson(db(), persons[i]).ok());
  }
  same_as_fresh("shrunk", "2026-12-16T10:32:00Z");
  Json doc = Json::parse(PermSliceText(room));
  EXPECT_EQ(doc["personsById"].size(), 1u);
  EXPECT_EQ(doc["passesById"].size(), 1u);
}

// An empty installation still carries every member, empty, without passTagAccessClasses, and a
// window of five days.
TEST_F(SliceTest, EmptyStores) {
  auto s = BuildPermSlice(s_, kSerial, At("2026-01-01T12:00:00Z"));
  ASSERT_TRUE(s.ok()) << s.status().message();
  Json doc = Json::parse(PermSliceText(*s));
  EXPECT_FALSE(doc.contains("passTagAccessClasses"));
  for (const char* key :
       {"identifiersByCode", "personsById", "passesById", "personToPassIds", "tagToAccessObjectIds",
        "aoMeta", "perimeters", "conditions", "routes", "presenceZones", "personPresence"}) {
    EXPECT_EQ(doc[key], Json::object()) << key;
  }
  EXPECT_EQ(doc["accessObjectTimeProfiles"], Json::parse(R"({"pool":[],"idx":{}})"));
  ASSERT_EQ(doc["productionCalendarWindow"].size(), 5u);
  EXPECT_EQ(doc["productionCalendarWindow"][0]["date"], "2025-12-30");
  EXPECT_EQ(doc["productionCalendarWindow"][4]["date"], "2026-01-03");
  EXPECT_EQ(doc["productionCalendarWindow"][0]["type"], "workday");
}

// Ids are walked as text: 7 and 30 share a triple, 12 has its own.
TEST_F(SliceTest, TimeProfilePoolWalksIdsAsText) {
  std::map<int64_t, TimeProfiles> profiles;
  const std::string open = Profile(0, 288), day = Profile(96, 216);
  profiles[7] = {open, open, open};
  profiles[30] = {open, open, open};
  profiles[12] = {day, open, open};
  PermSlice s;
  s.time_profiles = profiles;
  Json doc = Json::parse(PermSliceText(s));
  const Json& tp = doc["accessObjectTimeProfiles"];
  ASSERT_EQ(tp["pool"].size(), 2u);
  EXPECT_EQ(tp["pool"][0]["normal"], day);
  EXPECT_EQ(tp["idx"], Json::parse(R"({"12":0,"30":1,"7":1})"));
  EXPECT_EQ(tp["idx"].begin().key(), "12");
}

// Map keys are decimal texts in byte order: signs, prefixes and the widest ids included.
TEST(SliceOrder, IdKeysSortAsText) {
  const std::vector<int64_t> ids = {9,
                                    10,
                                    1,
                                    100,
                                    0,
                                    -5,
                                    -40,
                                    -4,
                                    19,
                                    2,
                                    INT64_MAX,
                                    INT64_MIN,
                                    99,
                                    91,
                                    900,
                                    1000000000000000000,
                                    999999999999999999};
  PermSlice s;
  for (int64_t id : ids) {
    s.persons.push_back({.person_id = id});
    s.passes.push_back({.pass_id = id, .person_id = id});
  }
  s.grants.resize(s.passes.size());
  std::vector<std::string> want;
  for (int64_t id : ids) want.push_back(std::to_string(id));
  std::sort(want.begin(), want.end());
  Json doc = Json::parse(PermSliceText(s));
  for (const char* member : {"personsById", "passesById"}) {
    std::vector<std::string> got;
    for (const auto& [key, v] : doc[member].items()) got.push_back(key);
    EXPECT_EQ(got, want) << member;
  }
}

// Props or profiles that are absent or null set no schedule (no entry, so the object is open);
// a present but malformed profile closes access for its key; undecodable props close all three.
TEST(SliceProps, TimeProfilesFailClosed) {
  const std::string open(288, '1'), shut(288, '0'), day = Profile(96, 216);
  struct Case {
    std::string props;
    std::optional<TimeProfiles> want;
    std::vector<std::string> closed;
  } cases[] = {
      {"", std::nullopt, {}},
      {"  ", std::nullopt, {}},
      {"null", std::nullopt, {}},
      {" null ", std::nullopt, {}},
      {"{}", std::nullopt, {}},
      {R"({"timeProfiles":null})", std::nullopt, {}},
      {R"({"identificationMode":"card_only"})", std::nullopt, {}},
      {R"({"timeProfiles":{}})", TimeProfiles{open, open, open}, {}},
      {R"({"timeProfiles":{"normal":")" + day + R"("}})", TimeProfiles{day, open, open}, {}},
      {R"({"timeProfiles":{"normal":"  )" + day + R"( "}})", TimeProfiles{day, open, open}, {}},
      {R"({"timeProfiles":{"normal":")" + day + R"(","short":null}})",
       TimeProfiles{day, open, open},
       {}},
      {R"({"timeProfiles":{"normal":")" + day.substr(1) + R"("}})",
       TimeProfiles{shut, open, open},
       {"normal"}},
      {R"({"timeProfiles":{"short":")" + std::string(287, '1') + R"(2"}})",
       TimeProfiles{open, shut, open},
       {"short"}},
      {R"({"timeProfiles":{"extended":5}})", TimeProfiles{open, open, shut}, {"extended"}},
      {R"({"timeProfiles":"x"})", TimeProfiles{shut, shut, shut}, {"timeProfiles"}},
      {R"({"timeProfiles":[]})", TimeProfiles{shut, shut, shut}, {"timeProfiles"}},
      {"[1]", TimeProfiles{shut, shut, shut}, {"props"}},
      {"not json", TimeProfiles{shut, shut, shut}, {"props"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props.substr(0, 60));
    std::vector<std::string> closed;
    EXPECT_EQ(ExtractTimeProfiles(c.props, &closed), c.want);
    EXPECT_EQ(closed, c.closed);
  }
}

// A door created without props, or whose props hold no profiles, has no time-profile entry in the
// slice (no schedule restriction) while its metadata is there; a door with a damaged profile
// keeps an entry that refuses.
TEST_F(SliceTest, AccessObjectsWithoutProfilesHaveNoScheduleEntry) {
  const int64_t bare = AddAccessObject(hw(), kSerial, "door", "null", {"Hall"});
  const int64_t empty = AddAccessObject(hw(), kSerial, "door", "{}", {"Hall"});
  const int64_t nulled =
      AddAccessObject(hw(), kSerial, "door", R"({"timeProfiles":null})", {"Hall"});
  const int64_t damaged =
      AddAccessObject(hw(), kSerial, "door", R"({"timeProfiles":{"normal":"01"}})", {"Hall"});
  const int64_t person = Person("Анна");
  const int64_t pass = Pass(person);
  ASSERT_TRUE(ReplacePassTagLinks(s_, pass, {{"Hall", {}}}, kSerial).ok());
  auto slice = BuildPermSlice(s_, kSerial, At("2026-12-15T10:30:00Z"));
  ASSERT_TRUE(slice.ok()) << slice.status().message();
  Json doc = Json::parse(PermSliceText(*slice));
  const Json& idx = doc["accessObjectTimeProfiles"]["idx"];
  for (int64_t id : {bare, empty, nulled}) {
    EXPECT_FALSE(idx.contains(std::to_string(id))) << id;
    EXPECT_TRUE(doc["aoMeta"].contains(std::to_string(id))) << id;
  }
  ASSERT_TRUE(idx.contains(std::to_string(damaged)));
  const Json& triple =
      doc["accessObjectTimeProfiles"]["pool"][idx[std::to_string(damaged)].get<size_t>()];
  EXPECT_EQ(triple["normal"], std::string(288, '0'));
  EXPECT_EQ(triple["short"], std::string(288, '1'));
}

TEST(SliceProps, MetaReaders) {
  EXPECT_EQ(ExtractIdentificationMode(Json::parse(R"({"identificationMode":" card_pin_verify "})")),
            "card_pin_verify");
  EXPECT_EQ(ExtractIdentificationMode(Json::parse(R"({"identificationMode":5})")), "card_only");
  for (auto [v, want] :
       {std::pair{R"(" YES ")", true}, std::pair{"0", false}, std::pair{"2", true},
        std::pair{R"("nope")", false}, std::pair{"true", true}, std::pair{"[]", false}}) {
    EXPECT_EQ(ExtractPropFlag(Json::parse(std::string(R"({"denyUnderDuress":)") + v + "}"),
                              "denyUnderDuress"),
              want)
        << v;
  }
  EXPECT_EQ(RuntimeHandlerFromAOCaps(" Static ", "door"), "static");
  EXPECT_EQ(RuntimeHandlerFromAOCaps("", "door_2way"), "");
  EXPECT_EQ(RuntimeHandlerFromAOCaps("", "door"), "door");
  EXPECT_EQ(NormalizeProductionCalendarDayType("Holiday "), "holiday");
  EXPECT_EQ(NormalizeProductionCalendarDayType("vacation"), "workday");
}

}  // namespace
}  // namespace acs::permapi
