/*
 * Pins the behaviour of the permission registry, the key-list functions and
 * Requirement::SatisfiedBy with literal keys. Several tests loop over a table of inputs and
 * expected results, the others check single calls. No fixture is needed, because they all read the
 * same static registry.
 */
#include "svc_back/internal/operatorapi/permissions.h"

#include <gtest/gtest.h>

namespace acs::operatorapi {
namespace {

using Keys = std::vector<std::string>;

// The size, first key and last key fix the extent of the table, so adding or removing a key, or
// moving a row at either end, has to be matched here.
TEST(PermissionRegistry, HasFortyThreeKeysInTableOrder) {
  const auto& keys = PermissionKeys();
  ASSERT_EQ(keys.size(), 43u);
  EXPECT_EQ(keys.front(), "equipment.devices.read");
  EXPECT_EQ(keys.back(), "journal.integrity.read");
  // This area has a single level, yet its rank is 4: rank follows the level's name, not its
  // position in the row.
  const PermissionDef* alarms = FindPermission("journal.alarms.full");
  ASSERT_NE(alarms, nullptr);
  EXPECT_EQ(alarms->title_ru, "Журнал: тревоги — Полный контроль");
  EXPECT_EQ(alarms->domain, "journal");
  EXPECT_EQ(alarms->rank, 4);
  const PermissionDef* tpl = FindPermission("iam.passes.issue_tpl");
  ASSERT_NE(tpl, nullptr);
  EXPECT_EQ(tpl->title_ru, "Пропуска и идентификаторы — Выдача по шаблону");
  EXPECT_EQ(tpl->rank, 2);
  EXPECT_EQ(tpl->description_ru, "Выдача пропуска строго по шаблону с флагом ограниченной выдачи");
  for (const auto& def : PermissionRegistry()) {
    EXPECT_FALSE(def.description_ru.empty()) << def.key;
    EXPECT_EQ(def.key, def.area + "." + def.level);
  }
  // The lookup does not trim, so a leading space makes the key unknown.
  EXPECT_EQ(FindPermission(" iam.passes.read"), nullptr);
}

TEST(PermissionRegistry, LevelRanks) {
  EXPECT_EQ(LevelRank("read"), 1);
  EXPECT_EQ(LevelRank("issue_tpl"), 2);
  EXPECT_EQ(LevelRank("add"), 3);
  EXPECT_EQ(LevelRank("full"), 4);
  // Letter case matters; "Full" is as unknown as "owner".
  EXPECT_EQ(LevelRank("Full"), 0);
  EXPECT_EQ(LevelRank("owner"), 0);
}

// Rows cover lower levels granted by a higher one, no grant across areas, and strings outside the
// registry, which match by identity. In the last row a leading space leaves a registry key
// granting nothing.
TEST(HasPermission, Table) {
  struct Case {
    Keys list;
    std::string key;
    bool want;
  } cases[] = {
      {{}, "iam.passes.read", false},
      {{"iam.passes.full"}, "iam.passes.add", true},
      {{"iam.passes.full"}, "iam.passes.issue_tpl", true},
      {{"iam.passes.full"}, "iam.passes.read", true},
      {{"iam.passes.issue_tpl"}, "iam.passes.add", false},
      {{"iam.persons.full"}, "iam.passes.read", false},
      {{"journal.alarms.full"}, "journal.events.read", false},
      {{"custom.thing"}, "custom.thing", true},
      {{" custom.thing"}, "custom.thing", false},
      {{"iam.passes.full"}, "custom.thing", false},
      {{" iam.passes.full"}, "iam.passes.read", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasPermission(c.list, c.key), c.want) << c.key;
  }
}

// In the first row "iam.passes.add" (3) displaces "iam.passes.read" (1) and the unknown string
// disappears. The last row shows a trailing tab trimmed and the output sorted rather than kept in
// input order.
TEST(NormalizePermissions, Table) {
  struct Case {
    Keys in, want;
  } cases[] = {
      {{" iam.passes.read", "iam.passes.add", "journal.events.read", "no key"},
       {"iam.passes.add", "journal.events.read"}},
      {{"iam.passes.read", "iam.passes.full", "iam.passes.read"}, {"iam.passes.full"}},
      {{"nothing", "else"}, {}},
      {{"security.roles.read", "equipment.devices.add\t"},
       {"equipment.devices.add", "security.roles.read"}},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePermissions(c.in), c.want);
}

// The third row drops " iam.persons.read" because this function, unlike NormalizePermissions,
// looks entries up untrimmed. The last row shows that equal rank counts as already covered.
TEST(PrunePersonalPermissions, Table) {
  struct Case {
    Keys personal, role, want;
  } cases[] = {
      {{"iam.passes.add", "journal.events.read"}, {"iam.passes.full"}, {"journal.events.read"}},
      {{"iam.passes.full"}, {"iam.passes.add"}, {"iam.passes.full"}},
      {{"bogus", " iam.persons.read", "iam.persons.add"}, {}, {"iam.persons.add"}},
      {{"iam.persons.read"}, {"iam.persons.read"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrunePersonalPermissions(c.personal, c.role), c.want);
}

TEST(PermissionCovers, Table) {
  EXPECT_TRUE(PermissionCovers({}, {}));
  EXPECT_TRUE(PermissionCovers({"iam.persons.full"}, {"iam.persons.read", "iam.persons.add"}));
  EXPECT_FALSE(PermissionCovers({"iam.persons.read"}, {"iam.persons.full"}));
  EXPECT_FALSE(PermissionCovers({"iam.persons.full"}, {"iam.passes.read"}));
  // An unregistered target fails even when the actor holds the identical string, whereas
  // HasPermission would accept that pair.
  EXPECT_FALSE(PermissionCovers({"x.y.full", "custom"}, {"custom"}));
  EXPECT_TRUE(PermissionCovers({"bogus", "journal.events.read"}, {"journal.events.read"}));
}

TEST(Requirement, SatisfiedBy) {
  Keys all = PermissionKeys();
  Requirement zero;
  EXPECT_TRUE(zero.SatisfiedBy({}));

  Requirement service;
  service.service_only = true;
  EXPECT_FALSE(service.SatisfiedBy(all));

  EXPECT_TRUE(Req("journal.events", "read").SatisfiedBy({"journal.events.read"}));
  EXPECT_FALSE(Req("journal.events", "read").SatisfiedBy({}));
  // Even the full key set cannot meet a level that does not exist.
  EXPECT_FALSE(Req("journal.events", "owner").SatisfiedBy(all));
  EXPECT_TRUE(Req("iam.passes", "issue_tpl").SatisfiedBy({"iam.passes.add"}));
  // An (area, level) pair need not be a registry key.
  EXPECT_TRUE(Req("equipment.tls", "add").SatisfiedBy({"equipment.tls.full"}));

  Requirement any;
  any.any_of = {{"journal.events", "read"}, {"iam.persons", "read"}};
  // One alternative is enough: full on iam.persons (4) exceeds the read (1) it asks for.
  EXPECT_TRUE(any.SatisfiedBy({"iam.persons.full"}));
  EXPECT_FALSE(any.SatisfiedBy({}));

  Requirement nested = Req("journal.events", "read");
  nested.all.push_back(Req("iam.persons", "full"));
  // The own area is met here but the nested requirement is not, and both must hold.
  EXPECT_FALSE(nested.SatisfiedBy({"journal.events.read"}));
  EXPECT_TRUE(nested.SatisfiedBy({"journal.events.read", "iam.persons.full"}));

  Requirement nested_service;
  nested_service.all.push_back(service);
  EXPECT_FALSE(nested_service.SatisfiedBy(all));
}

}  // namespace
}  // namespace acs::operatorapi
