// Policy names made from labels, unique names, and the policy tags of access objects.
#include <map>
#include <set>

#include "common/text/text.h"
#include "svc_back/internal/accessrules/rules.h"
#include "svc_back/internal/permapi/policy.h"

namespace acs::permapi {
namespace {

// Keys are lowercase, so the caller must lowercase the text before looking a letter up. The hard
// and soft signs map to an empty string, which makes them vanish instead of turning into a
// separator.
const std::map<char32_t, std::string_view>& CyrillicTranslit() {
  static const std::map<char32_t, std::string_view> m = {
      {U'а', "a"},  {U'б', "b"},  {U'в', "v"},   {U'г', "g"}, {U'д', "d"}, {U'е', "e"},
      {U'ё', "e"},  {U'ж', "zh"}, {U'з', "z"},   {U'и', "i"}, {U'й', "y"}, {U'к', "k"},
      {U'л', "l"},  {U'м', "m"},  {U'н', "n"},   {U'о', "o"}, {U'п', "p"}, {U'р', "r"},
      {U'с', "s"},  {U'т', "t"},  {U'у', "u"},   {U'ф', "f"}, {U'х', "h"}, {U'ц', "ts"},
      {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "sch"}, {U'ъ', ""},  {U'ы', "y"}, {U'ь', ""},
      {U'э', "e"},  {U'ю', "yu"}, {U'я', "ya"}};
  return m;
}

// Only the tag is trimmed and lowercased; the prefix is compared as given and so must be written
// in lowercase. For example, " Route:gate" matches "route:".
bool HasPolicyPrefix(std::string_view tag, std::string_view prefix) {
  return text::ToLower(text::TrimSpace(tag)).starts_with(prefix);
}

// Base name of a kind whose fallback replaces the condition fallback for a non-blank label.
std::string SlugWithFallback(std::string_view label, std::string_view fallback) {
  std::string slug = SlugifyConditionName(label);
  // The test is on the finished slug: "!!!" has nothing to keep and gives the fallback, while a
  // blank label stays "condition".
  if (slug == "condition" && !text::TrimSpace(label).empty()) return std::string(fallback);
  return slug;
}

// The closing colon is part of each prefix. It keeps "condition_require:" from matching a
// "condition_require_absent:" tag, so the three can be tested in any order.
constexpr std::string_view kConditionSet = "condition_set:";
constexpr std::string_view kConditionRequireAbsent = "condition_require_absent:";
constexpr std::string_view kConditionRequire = "condition_require:";

}  // namespace

// Works in two passes: the first turns each character into Latin text, a digit or an underscore,
// the second squeezes the underscores. "склад №2" becomes "sklad__2" and then "sklad_2".
std::string SlugifyConditionName(std::string_view label) {
  const std::u32string runes = text::ToRunes(text::ToLower(text::TrimSpace(label)));
  std::string raw;
  for (char32_t r : runes) {
    auto it = CyrillicTranslit().find(r);
    if (it != CyrillicTranslit().end()) {
      // May append nothing, so "объект" gives "obekt" with no gap where the hard sign stood.
      raw += it->second;
    } else if ((r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9')) {
      raw.push_back(static_cast<char>(r));
    } else {
      raw.push_back('_');
    }
  }
  // Copies the runs between underscores and joins them with a single one, which drops leading,
  // trailing and repeated underscores.
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '_') {
      ++i;
      continue;
    }
    size_t j = raw.find('_', i);
    if (j == std::string::npos) j = raw.size();
    if (!out.empty()) out.push_back('_');
    out.append(raw, i, j - i);
    i = j;
  }
  // The result is never empty, so a label made only of punctuation still gets a usable name.
  return out.empty() ? "condition" : out;
}

std::string SlugifyPresenceZoneName(std::string_view label) {
  return SlugWithFallback(label, "presence");
}
std::string SlugifyRouteName(std::string_view label) { return SlugWithFallback(label, "route"); }

// Reads the names in the table once and picks the first free one in memory, comparing exactly.
// With "gate" and "gate_2" taken, base "gate" gives "gate_3"; numbering starts at 2 because the
// bare base counts as the first.
Result<std::string> UniquePolicyName(db::Store& db, std::string_view table,
                                     const std::string& base) {
  std::set<std::string> taken;
  // `table` is one of the program's policy tables, never request input.
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT name FROM " + std::string(table) + ";", {}, [&](const db::Row& r) {
        taken.insert(r.Text(0));
        return Status::Ok();
      }));
  if (!taken.count(base)) return base;
  // Needs no upper bound: the set is finite and each n gives a different candidate.
  for (int n = 2;; ++n) {
    std::string candidate = base + "_" + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
}

bool IsConditionTag(std::string_view tag) {
  return HasPolicyPrefix(tag, kConditionSet) || HasPolicyPrefix(tag, kConditionRequireAbsent) ||
         HasPolicyPrefix(tag, kConditionRequire);
}
bool IsPerimeterTag(std::string_view tag) { return HasPolicyPrefix(tag, "perimeter:"); }
bool IsQuotaSpendTag(std::string_view tag) { return HasPolicyPrefix(tag, "quota_spend:"); }
bool IsPresenceTag(std::string_view tag) { return HasPolicyPrefix(tag, "presence:"); }
bool IsRouteTag(std::string_view tag) { return HasPolicyPrefix(tag, "route:"); }
// A new kind of policy tag has to be added to this list as well as getting its own test.
bool IsPolicyTag(std::string_view tag) {
  return IsConditionTag(tag) || IsPerimeterTag(tag) || IsQuotaSpendTag(tag) || IsPresenceTag(tag) ||
         IsRouteTag(tag);
}

std::string PerimeterNameFromTag(std::string_view tag) {
  return accessrules::AccessObjectTagName(tag, "perimeter:");
}
std::string QuotaRuleNameFromTag(std::string_view tag) {
  return accessrules::AccessObjectTagName(tag, "quota_spend:");
}
std::string PresenceZoneNameFromTag(std::string_view tag) {
  return accessrules::AccessObjectPresenceZoneNameFromTag(tag);
}
std::string RouteNameFromTag(std::string_view tag) {
  return accessrules::AccessObjectRouteNameFromTag(tag);
}

// Returns the name and the binding word, such as "require_absent" for a
// "condition_require_absent:" tag. Any other tag gives two empty strings, so callers can test the
// binding to see whether the tag matched.
std::pair<std::string, std::string> ConditionNameFromTag(std::string_view tag) {
  for (auto [prefix, binding] :
       {std::pair{kConditionSet, "set"}, std::pair{kConditionRequireAbsent, "require_absent"},
        std::pair{kConditionRequire, "require"}}) {
    if (HasPolicyPrefix(tag, prefix))
      return {accessrules::AccessObjectTagName(tag, prefix), binding};
  }
  return {"", ""};
}

}  // namespace acs::permapi
