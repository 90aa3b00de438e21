/*
 * Formats cells as CSV and collects records in a buffer that is passed on once it reaches
 * kBufferSize. Callers must finish with Flush, or the last records stay in the buffer. The first
 * failure is remembered and later calls return false.
 */
#include "svc_back/internal/journalapi/csv_writer.h"

#include "common/text/text.h"

namespace acs::journalapi {

std::string CsvWriter::FormatCell(std::string_view cell, char separator) {
  std::string value;
  // A leading apostrophe makes spreadsheets show the cell as text, not run it as a formula: "=1+1"
  // becomes "'=1+1".
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@')) {
    value.reserve(cell.size() + 1);
    value.push_back('\'');
  }
  value.append(cell);
  bool quote = false;
  if (!value.empty()) {
    if (value == "\\.") {
      quote = true;
    } else if (value.find_first_of(std::string{separator, '"', '\r', '\n'}) != std::string::npos) {
      quote = true;
    } else {
      // Four bytes are enough for any first UTF-8 character; leading white space forces quotes.
      std::u32string first =
          text::ToRunes(std::string_view(value).substr(0, std::min<size_t>(4, value.size())));
      if (!first.empty() && text::IsSpace(first[0])) quote = true;
    }
  }
  if (!quote) return value;
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool CsvWriter::WriteRecord(const std::vector<std::string>& cells) {
  if (failed_) return false;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) buf_.push_back(sep_);
    buf_ += FormatCell(cells[i], sep_);
  }
  buf_.push_back('\n');
  if (buf_.size() >= kBufferSize) return Drain();
  return true;
}

bool CsvWriter::Drain() {
  if (failed_) return false;
  if (!buf_.empty() && !w_.Write(buf_)) failed_ = true;
  buf_.clear();
  return !failed_;
}

bool CsvWriter::Flush() {
  if (!Drain()) return false;
  if (!w_.Flush()) failed_ = true;
  return !failed_;
}

}  // namespace acs::journalapi
