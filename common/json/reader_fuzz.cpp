// Fuzz target of the JSON readers: any bytes are read without a crash, what is read writes back
// to text that reads back to the same wire form, and the record decoder takes any tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace acs::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool whole : {false, true}) {
    auto parsed = whole ? Parse(text) : ParseFirst(text);
    if (!parsed.ok()) continue;
    auto written = TryWrite(*parsed);
    if (written.ok()) {
      auto again = Parse(*written);
      if (!again.ok() || Write(*again) != *written) std::abort();
    }
    (void)RefuseCaseTwins(*parsed);
    ObjectReader reader(*parsed, kStrict);
    std::string s;
    std::optional<std::string> os;
    int64_t i = 0;
    std::optional<int64_t> oi;
    bool b = false;
    double d = 0;
    std::vector<std::string> list;
    Json raw;
    reader.Str("login", &s);
    reader.OptStr("name", &os);
    reader.Int("lineNo", &i);
    reader.OptInt("id", &oi);
    reader.Bool("enabled", &b);
    reader.Double("value", &d);
    reader.StrList("scope", &list);
    reader.Raw("props", &raw);
    (void)reader.Has("x");
    (void)reader.Finish();
  }
  return 0;
}
