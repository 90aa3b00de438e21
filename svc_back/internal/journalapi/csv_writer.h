// A buffered CSV writer in front of an HTTP answer, with the quoting of the journal export: a cell
// is quoted when it is not empty and contains the separator, a double quote, CR or LF, begins with
// a white-space character, or is exactly "\."; inside quotes a double quote is doubled. Records end
// with LF. Cells that begin with "=", "+", "-" or "@" get a leading apostrophe so that a
// spreadsheet shows them as text instead of evaluating them as formulas.
//
// Not thread-safe: one writer per export.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http/response.h"

namespace acs::journalapi {

class CsvWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  CsvWriter(http::ResponseWriter& w, char separator) : w_(w), sep_(separator) {}

  // False once a write to the answer has failed.
  bool WriteRecord(const std::vector<std::string>& cells);
  // Sends the buffered bytes and flushes the answer; false on failure.
  bool Flush();
  bool failed() const { return failed_; }

  // The cell as written (neutralised and quoted as needed), without separator.
  static std::string FormatCell(std::string_view cell, char separator);

 private:
  bool Drain();

  http::ResponseWriter& w_;
  char sep_;
  std::string buf_;
  bool failed_ = false;
};

}  // namespace acs::journalapi
