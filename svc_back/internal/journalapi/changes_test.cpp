/*
 * Checks the diff, label, canonical JSON and display functions against exact expected text. Most
 * diff tests run BuildChanges and compare its canonical JSON with a literal, so they also depend
 * on ChangesToJson and MarshalCanonical. The label texts expected in the display test come from
 * the displaymeta dictionary and must change along with it.
 */
#include "svc_back/internal/journalapi/changes.h"

#include <gtest/gtest.h>

namespace acs::journalapi {
namespace {

using json::Json;

// Canonical output sorts object keys, which is why "after" stands before "before" in the expected
// literals. The result is dereferenced unchecked, so the changes must be writable.
std::string Canon(const std::vector<Change>& c) { return *MarshalCanonical(ChangesToJson(c)); }

TEST(BuildChanges, ServiceFieldsSkippedAndSorted) {
  Json before = {{"name", "a"}, {"updatedAt", "1"}};
  Json after = {{"name", "b"}, {"updatedAt", "2"}};
  auto c = BuildChanges(before, after);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Canon(*c), R"([{"after":"b","before":"a","field":"name"}])");

  // With no before state, each leaf appears with an after side only, and the nested mode is
  // reported under its dotted path.
  Json created = {{"props", {{"mode", "x"}}}, {"name", "n"}};
  auto d = BuildChanges(std::nullopt, created);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(Canon(*d), R"([{"after":"n","field":"name"},{"after":"x","field":"props.mode"}])");
}

TEST(BuildChanges, MaskingAndEquality) {
  struct Case {
    Json before, after;
    std::string want;
  };
  // The cases cover a masked change, a masked value that stayed equal, array order, number kind,
  // null on both sides and a nested object that became empty. In the 1 against 1.0 case a change
  // is reported although both sides print as 1, since the kinds differ.
  const Case cases[] = {
      {{{"passwordSecretRef", "a"}},
       {{"passwordSecretRef", "b"}},
       R"([{"after":"***","before":"***","field":"passwordSecretRef"}])"},
      {{{"passwordSecretRef", "a"}}, {{"passwordSecretRef", "a"}}, "[]"},
      {{{"pinStatus", "none"}},
       {{"pinStatus", "active"}},
       R"([{"after":"***","before":"***","field":"pinStatus"}])"},
      {{{"list", {1, 2}}},
       {{"list", {2, 1}}},
       R"([{"after":[2,1],"before":[1,2],"field":"list"}])"},
      {{{"n", 1}}, {{"n", 1.0}}, R"([{"after":1,"before":1,"field":"n"}])"},
      {{{"n", nullptr}}, {{"n", nullptr}}, "[]"},
      {{{"a", {{"b", 1}}}}, {{"a", Json::object()}}, R"([{"before":1,"field":"a.b"}])"},
  };
  for (const auto& c : cases) {
    auto got = BuildChanges(c.before, c.after);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(Canon(*got), c.want) << c.before.dump() << " -> " << c.after.dump();
  }
}

TEST(BuildChanges, DeepAndWideValuesAreComparedWithinBounds) {
  // As deep as the readers allow: the walk stops early and compares the rest as one value.
  Json deep = 1;
  for (int i = 0; i < json::kMaxDepth - 1; ++i) deep = Json{{"a", std::move(deep)}};
  auto c = BuildChanges(std::nullopt, Json{{"props", deep}});
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].field.rfind("props.a.a.", 0), 0u);
  // A stop at depth 32 leaves "props" and 31 times ".a", which is 5 + 62 = 67 characters.
  EXPECT_LT((*c)[0].field.size(), 100u);

  // Long names under many members would make the dotted paths huge: bounded as well.
  Json wide = Json::object();
  for (int i = 0; i < 5000; ++i) wide["m" + std::to_string(i)] = i;
  const std::string long_name(2000, 'k');
  // The inner object sits at a path of 4001 bytes, so expanding its 5000 members would cost 5000 *
  // 4002, about 20 million bytes. That exceeds the budget of 4194304, and the object is kept as
  // one value.
  auto w = BuildChanges(std::nullopt, Json{{long_name, Json{{long_name, wide}}}});
  ASSERT_TRUE(w.ok()) << w.status().message();
  size_t path_bytes = 0;
  for (const auto& change : *w) path_bytes += change.field.size();
  EXPECT_LT(path_bytes, size_t{8} << 20);
}

TEST(BuildChanges, NonObjectFails) {
  auto r = BuildChanges(Json::array({1}), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "changes: before: expected object, got []interface {}");
  // A present JSON null is not the same as an absent side: it is an error, while std::nullopt
  // means an empty object.
  auto s = BuildChanges(std::nullopt, Json(nullptr));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "changes: after: expected object, got <nil>");
}

TEST(BuildLinkChanges, AddedThenRemoved) {
  std::vector<LinkRef> before = {{"device", "1", "A"}, {"device", "2", "B"}};
  // Device 2 is in both lists with a new label, which must not show up as a change.
  std::vector<LinkRef> after = {{"device", "2", "B2"}, {"device", "3", "C"}};
  auto c = BuildLinkChanges("devices", before, after);
  EXPECT_EQ(
      *MarshalCanonical(LinkChangesToJson(c)),
      R"([{"op":"added","ref":{"id":"3","label":"C","type":"device"},"relation":"devices"},)"
      R"({"op":"removed","ref":{"id":"1","label":"A","type":"device"},"relation":"devices"}])");
  EXPECT_TRUE(BuildLinkChanges("x", after, after).empty());
}

TEST(ApplyChangeLabels, FirstMatchWinsEmptyIgnored) {
  std::vector<Change> changes = {{"state", Json("blocked"), Json("active"), "", ""},
                                 {"n", Json(5), Json(6.5), "", ""}};
  // The blank label is skipped, so the second entry is the first usable one and "second" comes too
  // late. The padded field name " state " still matches after trimming.
  ApplyChangeLabels(changes, {{"state", Json("active"), " "},
                              {"state", Json("active"), "Активен"},
                              {"state", Json("active"), "second"},
                              {" state ", Json("blocked"), "Заблокирован"},
                              {"n", Json(5), "five"},
                              {"n", Json(6.5), "six and a half"}});
  EXPECT_EQ(changes[0].after_label, "Активен");
  EXPECT_EQ(changes[0].before_label, "Заблокирован");
  EXPECT_EQ(changes[1].before_label, "five");
  EXPECT_EQ(changes[1].after_label, "six and a half");
}

TEST(MarshalCanonical, Golden) {
  EXPECT_EQ(*MarshalCanonical(Json{{"b", 1}, {"a", "<x>&\xE2\x80\xA8"}}),
            R"({"a":"\u003cx\u003e\u0026\u2028","b":1})");
  EXPECT_EQ(*MarshalCanonical(std::nullopt), "null");
  EXPECT_EQ(*MarshalCanonical(Json::array()), "[]");
  EXPECT_EQ(*MarshalCanonical(Json{{"x", 1.5}, {"y", 2.0}}), R"({"x":1.5,"y":2})");
  EXPECT_EQ(*MarshalCanonical(Json("\xFF")), R"("\ufffd")");
}

TEST(BuildEventDisplay, Cases) {
  auto d = BuildEventDisplay(R"({"side":"in","reasonCode":"deny.schedule"})");
  // Indexing the map adds an empty string for a missing key, so a missing label fails the
  // comparison instead of crashing.
  EXPECT_EQ(d["side"], "Вход");
  EXPECT_EQ(d["reasonText"], "Доступ запрещён: вне разрешённого расписания");
  auto cab = BuildEventDisplay(R"({"side":"front","sideLabelGroup":"accessObject.side.cabinet"})");
  EXPECT_EQ(cab["side"], "Передняя");
  EXPECT_TRUE(BuildEventDisplay(R"({"statusValue":1})").empty());  // "1" is not in the group
  EXPECT_EQ(BuildEventDisplay(R"({"duress":true})")["duress"], "Да");
  EXPECT_TRUE(BuildEventDisplay(R"({"other":"x"})").empty());
  EXPECT_TRUE(BuildEventDisplay("").empty());
  // This text parses, but an array has no members to label.
  EXPECT_TRUE(BuildEventDisplay("[1]").empty());
  EXPECT_EQ(DisplayValueString(Json(1.0)), "1");
  EXPECT_EQ(DisplayValueString(Json(1.25)), "1.25");
}

TEST(Fields, MaskedAndService) {
  EXPECT_TRUE(IsMaskedField("a.apiKey"));
  EXPECT_TRUE(IsMaskedField("TOKEN"));
  EXPECT_FALSE(IsMaskedField("secret.name"));
  EXPECT_TRUE(IsServiceField("x.CreatedAt"));
  EXPECT_FALSE(IsServiceField("createdAtX"));
}

}  // namespace
}  // namespace acs::journalapi
