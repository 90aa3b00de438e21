// The permission registry of operator security: 17 areas in five domains, four ordered levels and
// the 42 permission keys built from them ("iam.passes.issue_tpl" = area "iam.passes", level
// "issue_tpl"). A key of an area grants every lower level of that same area and nothing in any
// other area. The registry is compiled in and built once, on first use; everything here is
// read-only afterwards and safe to call from any thread.
//
// Also here: `Requirement`, what a request demands of its caller (the resolvers produce it, the
// guards evaluate it), and the list operations on keys used by operators, roles and the
// anti-escalation rules.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace acs::operatorapi {

// One entry of the registry.
struct PermissionDef {
  std::string key;             // "area.level"
  std::string domain;          // text of the area before its first full stop
  std::string area;            // "equipment.devices"
  std::string level;           // "read", "issue_tpl", "add", "full"
  int rank = 0;                // 1..4
  std::string title_ru;        // area title + " — " + level title
  std::string description_ru;  // description of the level in its area
};

// All 42 entries, areas in table order, levels in rank order.
const std::vector<PermissionDef>& PermissionRegistry();
// The keys of PermissionRegistry(), same order.
const std::vector<std::string>& PermissionKeys();
// The entry of a key, or nullptr when the text is no registry key (compared byte for byte).
const PermissionDef* FindPermission(std::string_view key);
// Rank of a level name (1..4), 0 when the name is no level.
int LevelRank(std::string_view level);

// One alternative of a requirement.
struct AreaLevel {
  std::string area;
  std::string level;
  friend bool operator==(const AreaLevel&, const AreaLevel&) = default;
};

// What a request demands of its caller. The zero value is met by any authenticated caller.
struct Requirement {
  std::string area;               // empty: no area condition
  std::string level;              // least level needed in `area`
  std::vector<AreaLevel> any_of;  // when not empty, one alternative must be met
  std::vector<Requirement> all;   // every nested requirement must be met
  bool service_only = false;      // only the service token passes
  bool deny = false;              // refused before any authentication
  std::string invalid;            // not empty: the request is refused with 400 and this message

  // Whether a caller holding `perms` meets the requirement (service_only is never met here; deny
  // is not consulted: the guard refuses on it before).
  bool SatisfiedBy(const std::vector<std::string>& perms) const;

  friend bool operator==(const Requirement&, const Requirement&) = default;
};

// A requirement of one area and level.
Requirement Req(std::string area, std::string level);

// Highest rank among the entries of `perms` that are registry keys of `area`; 0 when none.
int AreaLevelRank(const std::vector<std::string>& perms, std::string_view area);
// Whether `level` is a level and AreaLevelRank(perms, area) reaches its rank.
bool HasAreaLevel(const std::vector<std::string>& perms, std::string_view area,
                  std::string_view level);
// Whether `list` grants `key`: by area and rank for registry keys, by an identical entry otherwise.
bool HasPermission(const std::vector<std::string>& list, std::string_view key);
// Canonical stored form: entries trimmed, non-keys dropped, one key per area (highest level),
// sorted ascending by byte value.
std::vector<std::string> NormalizePermissions(const std::vector<std::string>& in);
// The personal keys that `role_perms` does not already cover (non-keys dropped, no trimming),
// sorted ascending; duplicates are kept.
std::vector<std::string> PrunePersonalPermissions(const std::vector<std::string>& personal,
                                                  const std::vector<std::string>& role_perms);
// Whether the actor's keys cover every target key (an unknown target key is never covered).
bool PermissionCovers(const std::vector<std::string>& actor,
                      const std::vector<std::string>& target);

}  // namespace acs::operatorapi
