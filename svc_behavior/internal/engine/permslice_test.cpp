// The permission slice read from its text without a tree of the whole document: for a table of
// documents (every map, wrong member types, members named twice, letter-case twins and other
// keys that name one entry, bad time profiles, text that is not JSON) it gives exactly the slice
// or the error that the reading of the document's tree gives.
#include "svc_behavior/internal/engine/permslice.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/json/json.h"

namespace acs::behavior::engine {
namespace {

// The slice's hash maps promise no iteration order, so Dump goes through this ordered copy.
// Without it two equal slices could print their lines in different orders and compare as different
// text.
template <class K, class V>
std::map<K, V> Sorted(const std::unordered_map<K, V>& m) {
  return std::map<K, V>(m.begin(), m.end());
}
// The same ordered copy for a FrozenMap. Overload resolution picks between the two by container
// type, which lets the lambda in Dump pass either kind without naming it.
template <class K, class V>
std::map<K, V> Sorted(const runtime::FrozenMap<K, V>& m) {
  return std::map<K, V>(m.begin(), m.end());
}

// An absent value prints as "-", so it stays distinct from a stored 0. A reader that turned a
// missing personId into 0 would therefore change the text.
std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "-"; }

// Each element is followed by a comma: {1,2} gives "[1,2,]" and an empty vector gives "[]". The
// order is kept as stored, so two readings that hold the same ids in a different order do not
// compare equal.
template <class T>
std::string List(const std::vector<T>& v) {
  std::ostringstream o;
  o << '[';
  for (const auto& e : v) o << e << ',';
  o << ']';
  return o.str();
}

// Every field of the slice as text, maps in key order.
std::string Dump(const PermSlice& s) {
  // A field takes part in the comparison only if it is written here. A field added to PermSlice
  // has to be added to this text as well, or the two readings could differ in it unnoticed.
  std::ostringstream o;
  o << "schema=" << s.schema << " serial=" << s.controller_serial << " version=" << s.version
    << '\n';
  for (const auto& [k, v] : Sorted(s.identifiers_by_code))
    o << "id " << k << ' ' << v.identifier_id << ' ' << Opt(v.person_id) << ' ' << v.state << ' '
      << v.kind << ' ' << v.valid_from << ' ' << v.valid_to << '\n';
  // The map key and the person_id are printed side by side because they come from different
  // places, the member name and the object's own personId. In the table below the key "01" carries
  // personId 2, so neither can stand in for the other.
  for (const auto& [k, p] : Sorted(s.persons)) {
    o << "person " << k << ' ' << p.person_id << ' ' << p.state << ' ' << p.display_name << ' '
      << p.kind << ' ' << p.requires_escort << p.can_escort << '\n';
    // The factors are walked in the map's own order, without Sorted. The documents of this test
    // give a person one factor at most, so that order does not affect the text.
    for (const auto& [t, f] : p.auth_factors)
      o << "  factor " << t << ' ' << f.factor_type << ' ' << f.algorithm << ' ' << f.verifier
        << ' ' << f.salt << ' ' << f.status << ' ' << f.pin_length << '\n';
  }
  for (const auto& [k, p] : Sorted(s.passes))
    o << "pass " << k << ' ' << p.pass_id << ' ' << p.person_id << ' ' << p.state << ' ' << p.number
      << ' ' << p.valid_from << ' ' << p.valid_to << ' ' << p.time_mode << ' ' << p.ignore_time
      << ' ' << Opt(p.remaining_uses) << ' ' << Opt(p.escort_host_person_id) << '\n';
  // Takes maps with number or text keys and lists of either, since Sorted and List are both
  // templates. The name starts each line and keeps equal entries of different maps apart. A key
  // with an empty list still prints, as in "p2p 2 []", so it differs from a missing key.
  auto ints = [&](const char* name, const auto& m) {
    for (const auto& [k, v] : Sorted(m)) o << name << ' ' << k << ' ' << List(v) << '\n';
  };
  ints("p2p", s.person_to_pass_ids);
  ints("p2i", s.pass_to_identifier_ids);
  ints("p2ao", s.pass_to_access_object_ids);
  ints("p2c", s.pass_to_ao_components);
  ints("p2t", s.pass_to_tag_ids);
  ints("proutes", s.pass_routes);
  ints("t2ao", s.tag_to_access_object_ids);
  ints("aoroutes", s.ao_routes);
  ints("aoper", s.ao_perimeters);
  ints("aoset", s.ao_condition_sets);
  ints("aoabs", s.ao_condition_requires_absent);
  ints("aopres", s.ao_condition_requires_present);
  ints("aoquota", s.ao_quota_spend);
  ints("ppres", s.person_presence);
  // A std::map is already in key order, so this one is walked directly, as are the time profiles,
  // perimeters and conditions below.
  for (const auto& [k, v] : s.ao_presence) o << "aopresence " << k << ' ' << List(v) << '\n';
  // Only the outer map needs sorting, because the two inside are ordered. One line is written for
  // each class, so a pass or tag that holds no class leaves no line.
  for (const auto& [pass, tags] : Sorted(s.pass_tag_access_classes))
    for (const auto& [tag, classes] : tags)
      for (const auto& [type, cls] : classes)
        o << "class " << pass << ' ' << tag << ' ' << type << ' ' << cls << '\n';
  // The keys are decimal text and sort as text, so "10" comes before "9". That is harmless here,
  // as both readings are printed the same way.
  for (const auto& [k, p] : s.time_profiles)
    o << "profile " << k << ' ' << p.normal << ' ' << p.short_day << ' ' << p.extended << '\n';
  for (const auto& [k, m] : Sorted(s.ao_meta))
    o << "meta " << k << ' ' << m.identification_mode << ' ' << m.runtime_handler << ' '
      << m.mode_model << ' ' << m.use_production_calendar << m.deny_under_duress << '\n';
  // The window is a vector and is printed in stored order, so a change in the order of the days
  // shows as a difference.
  for (const auto& [d, t] : s.calendar_window) o << "day " << d << ' ' << t << '\n';
  // The last column has three values: "1", "0" and "-" for a policy that leaves the member out.
  // Absent and false must not merge, since absent counts as true.
  for (const auto& [k, p] : s.perimeters)
    o << "perimeter " << k << ' ' << p.mode << ' ' << p.repeat_entry_cooldown_sec << ' '
      << p.auto_clear_after_sec << ' '
      << (p.deny_internal_exit ? (*p.deny_internal_exit ? "1" : "0") : "-") << '\n';
  for (const auto& [k, c] : s.conditions)
    o << "condition " << k << ' ' << c.label << ' ' << c.ttl_sec << ' ' << c.set_on << ' '
      << c.clear_on << '\n';
  return o.str();
}

// Folds success and failure into one string, so a single comparison covers both the contents and
// the exact error message.
std::string Outcome(const Result<PermSlice>& r) {
  return r.ok() ? Dump(*r) : "error: " + r.status().message();
}

// What the tree reading gives for the text: the JSON reader's error, or the slice (or its error).
std::string ThroughTree(const std::string& text) {
  // ParseFirst takes the first value of the text, which is also what the text reading promises. A
  // stricter parser here would make the case with trailing text disagree.
  auto doc = json::ParseFirst(text);
  if (!doc.ok()) return "error: " + doc.status().message();
  return Outcome(ParsePermSlice(*doc));
}

// Besides ordinary entries it holds values that need care: a card code in upper case, the list
// [10,11,12.9,-3], an empty pass list, a calendar day without a type and a profile without two of
// its texts. It also has members for which PermSlice has no field, such as contentHash, quota,
// features and quotaRules, which a reader must step over without losing its place.
const char* kFull =
    R"({"schema":"permSlice.v2","controllerSerial":"C1","version":7,"contentHash":"h","generatedAt":"t",
 "identifiersByCode":{"card|00AB":{"identifierId":1,"personId":1,"state":"active","kind":"ordinary","validFrom":"2020-01-01","validTo":"2099-01-01"},
   "pin|1234":{"identifierId":2,"state":"blocked","kind":"control","verificationFlags":["x"]}},
 "personsById":{"1":{"personId":1,"state":"active","displayName":"Анна","kind":"guest","requiresEscort":true,"canEscort":false,
   "authFactors":{"pin":{"factorType":"pin","algorithm":"argon2id","verifier":"v","salt":"s","status":"active","pinLength":4}}},
   "2":{"personId":2,"state":"inactive","canEscort":true}},
 "passesById":{"1":{"passId":1,"personId":1,"state":"active","number":"N1","timeMode":"short","ignoreTime":true,"remainingUses":3,
   "escortHostPersonId":2,"quota":9}},
 "personToPassIds":{"1":[1],"2":[]},"passToIdentifierIds":{"1":[1,2]},"passToAccessObjectIds":{"1":[10,11,12.9,-3]},
 "passToAccessObjectComponents":{"1:10":[0,1]},"passToTagIds":{"1":["lab","hall"]},
 "passTagAccessClasses":{"1":{"lab":{"door":"full","cabinet":"none"}}},"tagToAccessObjectIds":{"lab":[10,11]},
 "accessObjectTimeProfiles":{"pool":[{"normal":"1","short":"2","extended":"3"},{"normal":"4"}],"idx":{"10":0,"11":1}},
 "aoMeta":{"10":{"identificationMode":"card_pin_verify","runtimeHandler":"door","modeModel":"door","useProductionCalendar":true,
   "denyUnderDuress":true,"features":{"antiPassback":true}}},
 "productionCalendarWindow":[{"date":"2026-01-01","type":"holiday"},{"date":"2026-01-02"}],
 "aoPerimeters":{"10":["main"]},"perimeters":{"main":{"mode":"soft","repeatEntryCooldownSec":5,"autoClearAfterSec":60,"denyInternalExit":false}},
 "conditions":{"alc":{"label":"A","ttlSec":30,"setOn":"x","clearOn":"y"}},"aoConditionSets":{"10":["alc"]},
 "aoConditionRequiresAbsent":{"11":["alc"]},"aoConditionRequiresPresent":{"12":["alc"]},"quotaRules":{"q":{"label":"Q","graceSec":1}},
 "aoQuotaSpend":{"10":["q"]},"routes":{"r":{"label":"R"}},"aoRoutes":{"r":[10,11]},"passRoutes":{"1":["r"]},
 "presenceZones":{"z":{"label":"Z","timeoutSec":5}},"aoPresence":{"z":[10]},"personPresence":{"1":["z"]}})";

TEST(PermSliceTextTest, ReadsAsTheTreeReadingDoes) {
  // Keys such as "1", "01" and "+1" are different member names, so they test how entries for one
  // id combine, while a name repeated exactly tests the path through the tree. The invalid UTF-8
  // text is split before its "b" because that letter is a hexadecimal digit and would otherwise be
  // taken into the escape "\xfe".
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"every map", kFull},
      {"card codes in either case, both orders",
       R"({"identifiersByCode":{"card|AB":{"identifierId":1},"card|ab":{"identifierId":2},"card| Cd ":{"identifierId":3},"card|cd":{"identifierId":4}}})"},
      {"keys that name one id",
       R"({"personsById":{"1":{"personId":1},"01":{"personId":2},"+1":{"personId":3}},"personToPassIds":{"01":[1],"1":[2]}})"},
      {"a map member named twice",
       R"({"personsById":{"1":{"personId":1,"state":"a"},"2":{"personId":2},"1":{"personId":3}},"passesById":{"5":{"passId":5}}})"},
      {"a list member named twice", R"({"passToAccessObjectIds":{"1":[1],"01":[2],"1":[3]}})"},
      {"classes of one pass under two keys",
       R"({"passTagAccessClasses":{"1":{"a":{"door":"x"}},"01":{"a":{"cabinet":"y"},"b":{"door":"z"}}}})"},
      {"a map named twice",
       R"({"personsById":{"1":{"personId":1}},"version":1,"personsById":{"2":{"personId":2}},"version":2})"},
      {"fields named twice",
       R"({"personsById":{"1":{"state":"a","personId":1,"state":5,"displayName":"x","displayName":"y"}}})"},
      {"members of the wrong type",
       R"({"schema":5,"version":"7","identifiersByCode":"x","personsById":[{"1":{}}],"passesById":{"1":"pass","2":[1],"3":null},
          "personToPassIds":{"1":"x","2":{"a":[1]},"3":[1,[2,3],{"a":4},"5",true,null,-6,1.5e3,18446744073709551615]},
          "passToTagIds":{"1":["a",1,["b"],{"c":"d"},null]},"aoMeta":{"x":{},"10":5},"perimeters":{"p":{"denyInternalExit":"no"}},
          "productionCalendarWindow":{"date":"x"},"conditions":{"c":[]}})"},
      {"numbers as floats",
       R"({"version":7.9,"passesById":{"1":{"passId":1.9,"remainingUses":-2.5,"escortHostPersonId":"x"}}})"},
      {"keys of the maps inside other members",
       R"({"quotaRules":{"personsById":{"1":{"personId":1}}},"routes":[{"passesById":{}}],"personsById":{"2":{"personId":2}}})"},
      {"a profile index out of range",
       R"({"accessObjectTimeProfiles":{"idx":{"10":0,"11":2,"12":-1},"pool":[{"normal":"1"},{}]}})"},
      {"a profile index that is not a number",
       R"({"accessObjectTimeProfiles":{"pool":[{}],"idx":{"10":"0"}}})"},
      {"the pool after the index",
       R"({"accessObjectTimeProfiles":{"idx":{"10":1,"9":0},"pool":[{"normal":"a"},{"normal":"b"}]}})"},
      {"profiles named twice",
       R"({"accessObjectTimeProfiles":{"pool":[],"idx":{"1":0}},"accessObjectTimeProfiles":{"pool":[{}],"idx":{"1":0}}})"},
      {"invalid UTF-8",
       "{\"personsById\":{\"1\":{\"displayName\":\"a\xff\xfe"
       "b\"}}}"},
      {"text after the document", R"({"version":3} trailing)"},
      {"an empty object", "{}"},
      {"a list", R"([{"personsById":{"1":{}}}])"},
      {"a string", R"("personsById")"},
      {"a number", "5"},
      {"empty text", ""},
      {"truncated text", R"({"personsById":{"1":{"personId":)"},
      {"a syntax error", R"({"personsById":{"1":{"personId":1,}}})"},
      {"nesting too deep",
       "{\"personsById\":{\"1\":" + std::string(300, '[') + std::string(300, ']') + "}}"},
  };
  for (const auto& [name, text] : cases) {
    // The tree reading supplies the expected text, so the table needs no hand-written results, and
    // a new case is just a name and a document.
    const std::string want = ThroughTree(text);
    EXPECT_EQ(Outcome(ParsePermSliceText(text)), want) << name;
  }
  // The table reaches the slice's contents, not only its errors.
  EXPECT_NE(ThroughTree(kFull).find("class 1 lab door full"), std::string::npos);
  // Traced from the document: the member "card|00AB" is stored under "card|00ab", followed by
  // identifier 1, person 1 and the state.
  EXPECT_NE(ThroughTree(kFull).find("id card|00ab 1 1 active"), std::string::npos);
}

}  // namespace
}  // namespace acs::behavior::engine
