/*
 * Checks the built-in dictionary through its public functions: first that it parses and has the
 * expected size, then field and value look-ups against fixed labels. The expected labels are the
 * document's own texts, so rewording one there means changing it here.
 */
#include "svc_back/internal/displaymeta/displaymeta.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace acs::displaymeta {
namespace {

// The counts are exact, so adding or removing an entry needs the number changed here too.
TEST(Dictionary, LoadsWithStatedCounts) {
  ASSERT_TRUE(DictionaryStatus().ok()) << DictionaryStatus().message();
  const auto& doc = JournalDictionaryDocument();
  EXPECT_EQ(DictionaryVersion(), "journal-display.v3");
  EXPECT_EQ(doc["fields"].size(), 276u);
  EXPECT_EQ(doc["aliases"].size(), 220u);
  EXPECT_EQ(doc["values"].size(), 70u);
  EXPECT_EQ(doc["permissions"]["areas"].size(), 18u);
  // An alias to a key that is not in `fields` would leave its look-up without a label.
  for (const auto& [alias, target] : doc["aliases"].items())
    EXPECT_TRUE(doc["fields"].contains(target.get<std::string>())) << alias;
}

TEST(FieldLabel, Cases) {
  struct Case {
    const char* path;
    std::optional<std::string> want;
  };
  // Covers trimming, aliases, an empty part in the path, and unknown parts: kept raw beside a
  // known one, no label when alone.
  const Case cases[] = {
      {"person.personId", "ID персоны"},
      {"personId", "ID персоны"},
      {"  personId ", "ID персоны"},
      {"name", "Название"},  // common.name, not condition.name
      {"condition.name", "Условие"},
      {"props.personId", "Свойства / ID персоны"},
      {"zzz.personId", "zzz / ID персоны"},
      {"props..personId", "Свойства / ID персоны"},
      {"zzz.yyy", std::nullopt},
      {"zzz", std::nullopt},
      {"", std::nullopt},
      {"ao.param.localUnlockTimeSec.door", "Время закрытия замка"},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupJournalFieldLabel(c.path), c.want) << c.path;
}

// Group and value are trimmed but not case-folded: " live " is found, "OK" is not.
TEST(ValueLabel, Cases) {
  EXPECT_EQ(LookupJournalValueLabel("journal.result", "ok"), "Успешно");
  EXPECT_EQ(LookupJournalValueLabel("journal.result", "OK"), std::nullopt);
  EXPECT_EQ(LookupJournalValueLabel("no.such.group", "ok"), std::nullopt);
  EXPECT_EQ(LookupJournalValueLabel(" journal.category ", " live "), "Пусконаладка");
  EXPECT_EQ(LookupJournalValueLabel("accessObject.side.cabinet", "front"), "Передняя");
  EXPECT_EQ(LookupJournalValueLabel("journal.reasonCode", "deny.schedule"),
            "Доступ запрещён: вне разрешённого расписания");
  EXPECT_EQ(LookupJournalValueLabel("", "ok"), std::nullopt);
}

}  // namespace
}  // namespace acs::displaymeta
