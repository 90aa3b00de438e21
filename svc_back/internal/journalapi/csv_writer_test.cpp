// CSV cells: quoting and formula neutralising.
#include "svc_back/internal/journalapi/csv_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace acs::journalapi {
namespace {

// The separator under test is ';', so "a;b" is quoted while "a,b" passes unchanged. A formula
// prefix alone brings the apostrophe without quotes. The bytes C2 A0 are a UTF-8 no-break space,
// which counts as leading white space.
TEST(CsvCell, Quoting) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a;b", "\"a;b\""},
      {"a,b", "a,b"},
      {"q\"q", "\"q\"\"q\""},
      {" lead", "\" lead\""},
      {"\\.", "\"\\.\""},
      {"=1+1", "'=1+1"},
      {"+7", "'+7"},
      {"@x", "'@x"},
      {"-", "'-"},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"line\r\nx", "\"line\r\nx\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvWriter::FormatCell(c.in, ';'), c.want) << c.in;
}

}  // namespace
}  // namespace acs::journalapi
