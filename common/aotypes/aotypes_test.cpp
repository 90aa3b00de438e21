// The built-in type definitions as compiled in, and the bounds of their integer parameters.
#include "common/aotypes/aotypes.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace acs::aotypes {
namespace {

TEST(AoTypes, DocumentsAndDeclaredBounds) {
  std::vector<std::string> names;
  for (const Document& d : BuiltInDocuments()) {
    names.emplace_back(d.name);
    EXPECT_FALSE(d.content.empty()) << d.name;
  }
  // The whole list is compared, so adding or removing a definition means changing it here. Order
  // matters as well: "." sorts before "_", which puts cabinet.json ahead of cabinet_2way.json.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "ao_types/definitions/barrier.json", "ao_types/definitions/cabinet.json",
                "ao_types/definitions/cabinet_2way.json", "ao_types/definitions/door.json",
                "ao_types/definitions/door_2way.json", "ao_types/definitions/turnstile.json"}));
  // Bounds are given as min and max. " Door " exercises the trimming and lower-casing of the type,
  // and the last three cases each reach nullopt with a different type or key.
  struct Case {
    const char* type;
    const char* key;
    std::optional<std::pair<int64_t, int64_t>> bounds;
  } cases[] = {
      {"door", "localUnlockTimeSec", std::pair<int64_t, int64_t>{0, 600}},
      {" Door ", "localUnlockTimeSec", std::pair<int64_t, int64_t>{0, 600}},
      {"barrier", "autoCloseSec", std::pair<int64_t, int64_t>{1, 3600}},
      {"barrier", "drivePulseMs", std::pair<int64_t, int64_t>{100, 60000}},
      {"barrier", "driveMode", std::nullopt},  // a select
      {"door", "remoteUnlockTimeSec", std::nullopt},
      {"gate", "localUnlockTimeSec", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.key);
    auto b = IntParamBounds(c.type, c.key);
    // This has to be an ASSERT: past it, a found result guarantees that c.bounds holds a pair to
    // dereference below.
    ASSERT_EQ(b.has_value(), c.bounds.has_value());
    if (!b) continue;
    EXPECT_EQ(b->min, c.bounds->first);
    EXPECT_EQ(b->max, c.bounds->second);
  }
}

}  // namespace
}  // namespace acs::aotypes
