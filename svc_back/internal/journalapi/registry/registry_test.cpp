/*
 * Pins down the built-in table of journal event types and the rules by which a registry document
 * is accepted or refused. The first two tests read the table through Load(), checking its totals
 * and then single entries through Get(). The last one feeds hand-written JSON to LoadDocument()
 * and compares error messages word for word, so a reworded message or a changed order of checks
 * fails here. The tests share no state, since each loads its own registry.
 */
#include "svc_back/internal/journalapi/registry/registry.h"

#include <gtest/gtest.h>

#include <map>

namespace acs::journalapi::registry {
namespace {

TEST(Registry, BuiltinLoadsWithStatedCounts) {
  auto reg = Load();
  ASSERT_TRUE(reg.ok()) << reg.status().message();
  EXPECT_EQ(reg->version, "journal-registry.v1");
  // The four category counts below add up to this total (35 + 145 + 30 + 16 = 226), which leaves
  // no room for a fifth category. A new type changes both its category's count and this number.
  ASSERT_EQ(reg->types.size(), 226u);
  std::map<std::string, int> per_category;
  int alarms = 0, dynamic = 0;
  for (const auto& t : reg->types) {
    per_category[t.category]++;
    alarms += t.alarm;
    dynamic += t.dynamic_severity;
  }
  EXPECT_EQ(per_category["access"], 35);
  EXPECT_EQ(per_category["audit"], 145);
  EXPECT_EQ(per_category["tech"], 30);
  EXPECT_EQ(per_category["live"], 16);
  EXPECT_EQ(alarms, 12);
  EXPECT_EQ(dynamic, 8);
  EXPECT_EQ(reg->types.front().type_code, "access.granted");
  EXPECT_EQ(reg->types.back().type_code, "discover.command_completed");
}

TEST(Registry, GetTrimsAndIsCaseSensitive) {
  auto reg = Load();
  ASSERT_TRUE(reg.ok());
  auto t = reg->Get("  pass.updated \t");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->category, "audit");
  EXPECT_EQ(t->domain, "iam");
  EXPECT_EQ(t->severity, "notice");
  EXPECT_EQ(t->changes, "attributes");
  EXPECT_EQ(t->ref_roles, (std::vector<std::string>{"operator", "pass", "person"}));
  // Only the surrounding blanks are forgiven. The letters must match exactly, and an unknown or
  // empty code gives an empty optional instead of an error.
  EXPECT_FALSE(reg->Get("PASS.UPDATED").has_value());
  EXPECT_FALSE(reg->Get("").has_value());
  auto started = reg->Get("back.service_started");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->title_ru, "Запущен сервер системы");
  EXPECT_EQ(started->category, "tech");
  auto violation = reg->Get("journal.integrity_violation");
  ASSERT_TRUE(violation.has_value());
  EXPECT_TRUE(violation->alarm);
  EXPECT_EQ(violation->severity, "critical");
  EXPECT_TRUE(reg->Get("access.granted")->dynamic_severity);
}

TEST(Registry, ValidationErrors) {
  auto doc = [](const std::string& types) {
    return std::string("{\"version\":\"v\",\"types\":[") + types + "]}";
  };
  // A complete, valid entry. Listed twice it triggers the duplicate check, and paired with a
  // second code it loads.
  const std::string ok =
      "{\"typeCode\":\"pass.updated\",\"category\":\"audit\",\"domain\":\"iam\",\"severity\":"
      "\"notice\","
      "\"titleRu\":\"Изменён пропуск\",\"changes\":\"attributes\"}";
  struct Case {
    std::string document, error;
  };
  // The "x.y" entries also fix the order of the checks: category, domain, severity, changes, then
  // title. The one with category "Live" has no severity or title either, yet only its category is
  // reported. The first live entry breaks two rules, and its changes are named before its alarm.
  const Case cases[] = {
      {"{\"types\":[]}", "registry: missing version"},
      {"[1]", "registry: parse: json: cannot unmarshal array into registry"},
      {"{\"version\":\"v\",\"types\":[{\"typeCode\":5}]}",
       "registry: parse: json: cannot unmarshal number into field \"typeCode\" of type string"},
      {doc("{\"typeCode\":\" \"}"), "registry: entry 0: empty typeCode"},
      {doc(ok + "," + ok), "registry: duplicate typeCode \"pass.updated\""},
      {doc("{\"typeCode\":\"x.y\",\"category\":\"Live\",\"domain\":\"iam\"}"),
       "registry: x.y: invalid category \"Live\""},
      {doc("{\"typeCode\":\"x.y\",\"category\":\"audit\",\"domain\":\"moon\"}"),
       "registry: x.y: invalid domain \"moon\""},
      {doc("{\"typeCode\":\"x.y\",\"category\":\"audit\",\"domain\":\"iam\",\"severity\":"
           "\"urgent\"}"),
       "registry: x.y: invalid severity \"urgent\""},
      {doc("{\"typeCode\":\"x.y\",\"category\":\"audit\",\"domain\":\"iam\",\"severity\":\"info\","
           "\"changes\":\"all\"}"),
       "registry: x.y: invalid changes \"all\""},
      {doc("{\"typeCode\":\"x.y\",\"category\":\"audit\",\"domain\":\"iam\",\"severity\":\"info\","
           "\"changes\":\"none\","
           "\"titleRu\":\" \"}"),
       "registry: x.y: empty titleRu"},
      {doc("{\"typeCode\":\"x.y\",\"category\":\"live\",\"domain\":\"equipment\",\"severity\":"
           "\"info\","
           "\"changes\":\"attributes\",\"alarm\":true,\"titleRu\":\"t\"}"),
       "registry: x.y: live events cannot carry changes"},
      {doc("{\"typeCode\":\"x.y\",\"category\":\"live\",\"domain\":\"equipment\",\"severity\":"
           "\"info\","
           "\"changes\":\"none\",\"alarm\":true,\"titleRu\":\"t\"}"),
       "registry: x.y: live events cannot be alarms"},
  };
  for (const auto& c : cases) {
    auto r = LoadDocument(c.document);
    ASSERT_FALSE(r.ok()) << c.document;
    EXPECT_EQ(r.status().message(), c.error) << c.document;
  }
  // The unknown key "extra" must be ignored, not refused.
  auto good = LoadDocument(
      doc(ok + ",{\"typeCode\":\"a.b\",\"category\":\"tech\",\"domain\":\"platform\","
               "\"severity\":\"info\",\"changes\":\"none\",\"titleRu\":\"t\",\"extra\":1}"));
  ASSERT_TRUE(good.ok()) << good.status().message();
  EXPECT_EQ(good->types.size(), 2u);
}

}  // namespace
}  // namespace acs::journalapi::registry
