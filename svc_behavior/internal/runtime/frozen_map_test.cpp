// FrozenMap: entries added in any order are found once sealed, the last one added under a key
// wins, inserts through operator[] keep the order, and a sealed table keeps no spare room.
#include "svc_behavior/internal/runtime/frozen_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace acs::behavior::runtime {
namespace {

TEST(FrozenMap, AddedEntriesAreFoundOnceSealedAndTheLastOfAKeyWins) {
  FrozenMap<int64_t, std::string> m;
  for (int64_t k : {30, 10, 20, 10, 40, 30})
    m.Add(k, "v" + std::to_string(k) + "-" + std::to_string(m.size()));
  m.Seal();
  std::vector<std::pair<int64_t, std::string>> got(m.begin(), m.end());
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {10, "v10-3"}, {20, "v20-2"}, {30, "v30-5"}, {40, "v40-4"}}));
  EXPECT_EQ(m.find(25), m.end());
  ASSERT_NE(m.find(40), m.end());
  EXPECT_EQ(m.find(40)->second, "v40-4");
  EXPECT_EQ(m.count(10), 1u);
  EXPECT_EQ(m.count(11), 0u);
  EXPECT_THROW((void)m.at(11), std::out_of_range);
}

TEST(FrozenMap, InsertsKeepTheOrderAndFindTakesOtherKeyTypes) {
  FrozenMap<std::string, int> m;
  m["pin"] = 1;
  m["card"] = 2;
  m["pin"] = 3;  // the same entry
  EXPECT_FALSE(m.emplace(std::string("card"), 9).second);
  EXPECT_TRUE(m.insert({"face", 4}).second);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.begin()->first, "card");
  ASSERT_NE(m.find("pin"), m.end());  // a literal, no string made
  EXPECT_EQ(m.find(std::string_view("pin"))->second, 3);
  EXPECT_EQ(m.at("card"), 2);
  EXPECT_EQ(m.find("none"), m.end());
  m.clear();
  EXPECT_TRUE(m.empty());
}

TEST(FrozenMap, ASealedTableKeepsNoSpareRoom) {
  FrozenMap<int64_t, int> m;
  for (int64_t k = 1000; k > 0; --k) m.Add(k, static_cast<int>(k));
  m.Seal();
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_EQ(m.capacity(), 1000u);
  for (int64_t k = 1; k <= 1000; ++k) {
    auto it = m.find(k);
    ASSERT_NE(it, m.end()) << k;
    EXPECT_EQ(it->second, k);
  }
}

}  // namespace
}  // namespace acs::behavior::runtime
