#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json/json.h"
#include "common/text/utf8.h"

namespace acs::json {
namespace {

using nlohmann::detail::value_t;

// Byte classes for string writing: 0 copy as it is, 1 escape (ASCII), 2 starts a multi-byte rune
// or is invalid.
constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();
constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
      const char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(b, 6);
    }
  }
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const uint8_t k = kClass[p[i]];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 1) {
      out.append(s.data() + start, i - start);
      AppendEscapedAscii(out, p[i]);
      start = ++i;
      continue;
    }
    size_t w;
    const char32_t r = text::DecodeRune(s, i, &w);
    if (w == 1) {  // invalid byte
      out.append(s.data() + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

template <typename Int>
void AppendInteger(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest round-trip digits, laid out as plain decimal for magnitudes in [1e-6, 1e21) and zero,
// else as d[.ddd]e±x with the exponent in as few digits as it needs. Zero of either sign is "0":
// "-0" would read back as the integer 0 and write differently the second time.
bool AppendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  if (f == 0) {
    out.push_back('0');
    return true;
  }
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)dd[d]
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  ++p;  // 'e'
  const bool neg_exp = *p == '-';
  ++p;
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (neg_exp) exp = -exp;

  const double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    AppendInteger(out, exp < 0 ? -exp : exp);
    return true;
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.", 2);
    out.append(size_t(-point), '0');
    out.append(digits, nd);
  } else if (point >= nd) {
    out.append(digits, nd);
    out.append(size_t(point - nd), '0');
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, nd - point);
  }
  return true;
}

class Writer {
 public:
  Writer(std::string& out, bool sort_keys) : out_(out), sort_keys_(sort_keys) {}

  // Returns false and sets error_ on a value that cannot be written.
  bool Value(const Json& v) {
    switch (v.type()) {
      case value_t::null: out_.append("null", 4); return true;
      case value_t::boolean:
        if (v.get_ref<const Json::boolean_t&>()) {
          out_.append("true", 4);
        } else {
          out_.append("false", 5);
        }
        return true;
      case value_t::number_integer:
        AppendInteger(out_, v.get_ref<const Json::number_integer_t&>());
        return true;
      case value_t::number_unsigned:
        AppendInteger(out_, v.get_ref<const Json::number_unsigned_t&>());
        return true;
      case value_t::number_float: {
        const double f = v.get_ref<const Json::number_float_t&>();
        if (AppendDouble(out_, f)) return true;
        error_ = std::isnan(f) ? "json: unsupported value: NaN"
                 : f > 0       ? "json: unsupported value: +Inf"
                               : "json: unsupported value: -Inf";
        return false;
      }
      case value_t::string: AppendString(out_, v.get_ref<const Json::string_t&>()); return true;
      case value_t::array: {
        out_.push_back('[');
        bool first = true;
        for (const Json& e : v.get_ref<const Json::array_t&>()) {
          if (!first) out_.push_back(',');
          first = false;
          if (!Value(e)) return false;
        }
        out_.push_back(']');
        return true;
      }
      case value_t::object: return Object(v.get_ref<const Json::object_t&>());
      case value_t::binary: error_ = "json: unsupported type: binary"; return false;
      case value_t::discarded:
      default: error_ = "json: unsupported type: discarded"; return false;
    }
  }

  const char* error() const { return error_; }

 private:
  bool Member(const std::string& key, const Json& value, bool first) {
    if (!first) out_.push_back(',');
    AppendString(out_, key);
    out_.push_back(':');
    return Value(value);
  }

  bool Object(const Json::object_t& obj) {
    out_.push_back('{');
    if (sort_keys_ && obj.size() > 1) {
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* m : members) {
        if (!Member(m->first, m->second, first)) return false;
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& m : obj) {
        if (!Member(m.first, m.second, first)) return false;
        first = false;
      }
    }
    out_.push_back('}');
    return true;
  }

  std::string& out_;
  bool sort_keys_;
  const char* error_ = nullptr;
};

}  // namespace

void Append(std::string& out, const Json& v, const WriteOptions& options) {
  const size_t mark = out.size();
  Writer w(out, options.sort_keys);
  if (!w.Value(v)) out.resize(mark);
}

Result<std::string> TryWrite(const Json& v, const WriteOptions& options) {
  std::string out;
  out.reserve(256);
  Writer w(out, options.sort_keys);
  if (!w.Value(v)) return InvalidArgumentError(w.error());
  return out;
}

std::string Write(const Json& v, const WriteOptions& options) {
  std::string out;
  out.reserve(256);
  Writer w(out, options.sort_keys);
  if (!w.Value(v)) return std::string();
  return out;
}

StreamWriter::StreamWriter(Sink sink, size_t chunk) : sink_(std::move(sink)), chunk_(chunk) {
  buf_.reserve(chunk_ + 1024);
}

StreamWriter::StreamWriter(TakePieces, TakingSink sink, size_t chunk)
    : taking_sink_(std::move(sink)), chunk_(chunk) {
  buf_.reserve(chunk_ + 1024);
}

void StreamWriter::Hand() {
  if (!failed_ && !(taking_sink_ ? taking_sink_(buf_) : sink_(buf_))) failed_ = true;
  buf_.clear();
  if (buf_.capacity() < chunk_) buf_.reserve(chunk_ + 1024);
}

void StreamWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) buf_.push_back(',');
    first_.back() = false;
  }
}

void StreamWriter::MaybeFlush() {
  if (buf_.size() >= chunk_) Hand();
}

void StreamWriter::BeginObject() {
  BeforeValue();
  buf_.push_back('{');
  first_.push_back(true);
}

void StreamWriter::EndObject() {
  buf_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  MaybeFlush();
}

void StreamWriter::BeginArray() {
  BeforeValue();
  buf_.push_back('[');
  first_.push_back(true);
}

void StreamWriter::EndArray() {
  buf_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  MaybeFlush();
}

void StreamWriter::Key(std::string_view key) {
  BeforeValue();
  AppendString(buf_, key);
  buf_.push_back(':');
  after_key_ = true;
}

void StreamWriter::String(std::string_view s) {
  BeforeValue();
  AppendString(buf_, s);
  MaybeFlush();
}

void StreamWriter::Int(int64_t v) {
  BeforeValue();
  AppendInteger(buf_, v);
}

void StreamWriter::Bool(bool v) {
  BeforeValue();
  buf_.append(v ? "true" : "false");
}

void StreamWriter::Null() {
  BeforeValue();
  buf_.append("null", 4);
}

void StreamWriter::Value(const Json& v) {
  BeforeValue();
  const size_t mark = buf_.size();
  Writer w(buf_, false);
  if (!w.Value(v)) {
    buf_.resize(mark);
    buf_.append("null", 4);
  }
  MaybeFlush();
}

void StreamWriter::WireValue(std::string_view wire) {
  BeforeValue();
  buf_.append(wire);
  MaybeFlush();
}

void StreamWriter::Raw(std::string_view bytes) { buf_.append(bytes); }

bool StreamWriter::Finish() {
  if (!buf_.empty()) Hand();
  return !failed_;
}

Json SortedObject(std::initializer_list<std::pair<std::string, Json>> members) {
  std::map<std::string, Json> m;
  for (const auto& [k, v] : members) m.insert_or_assign(k, v);
  return FromMap(m);
}

Json FromMap(const std::map<std::string, Json>& members) {
  Json obj = Json::object();
  auto& o = obj.get_ref<Json::object_t&>();
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.emplace_back(k, v);
  return obj;
}

}  // namespace acs::json
