#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The text being written: a std::string (Write, Append), room made in a StreamWriter (RawOut) or a
// StreamWriter's chunk (ChunkOut). Each takes push_back and append(pointer, length).
template <typename Out>
void AppendEscapedAscii(Out& out, unsigned char c) {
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

// Copies n bytes (n <= 16) as at most two overlapping fixed-size moves, which the compiler writes
// inline; most pieces of a document are that short.
inline void CopyShort(char* to, const char* from, size_t n) {
  if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (size_t k = 0; k < n; ++k) to[k] = from[k];
  }
}

#if defined(__SSE2__)
// The bytes of 16 that the string writer does not copy as they are, as a bit mask. A signed
// comparison with the space finds the control characters and every byte from 0x80 up.
inline int CareMask(__m128i v) {
  __m128i care =
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  care = _mm_or_si128(care, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  care = _mm_or_si128(care, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
  care = _mm_or_si128(care, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_movemask_epi8(care);
}
#endif

// The first byte at or after i that the string writer does not copy as it is (n when there is
// none): sixteen bytes at a time where the processor has SSE2 (every x86-64 does), the last few
// one by one.
inline size_t SkipPlain(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const int mask = CareMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && kClass[p[i]] == 0) ++i;
  return i;
}

template <typename Out>
void AppendString(Out& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    i = SkipPlain(p, i, n);
    if (i == n) break;
    const uint8_t k = kClass[p[i]];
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

template <typename Out, typename Int>
void AppendInteger(Out& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// Shortest round-trip digits, laid out as plain decimal for magnitudes in [1e-6, 1e21) and zero,
// else as d[.ddd]e±x with the exponent in as few digits as it needs. Zero of either sign is "0":
// "-0" would read back as the integer 0 and write differently the second time.
template <typename Out>
bool AppendDouble(Out& out, double f) {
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
    for (int z = 0; z < -point; ++z) out.push_back('0');
    out.append(digits, nd);
  } else if (point >= nd) {
    out.append(digits, nd);
    for (int z = 0; z < point - nd; ++z) out.push_back('0');
  } else {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, nd - point);
  }
  return true;
}

template <typename Out>
class Writer {
 public:
  Writer(Out& out, bool sort_keys) : out_(out), sort_keys_(sort_keys) {}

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

  Out& out_;
  bool sort_keys_;
  const char* error_ = nullptr;
};

}  // namespace

void Append(std::string& out, const Json& v, const WriteOptions& options) {
  const size_t mark = out.size();
  Writer<std::string> w(out, options.sort_keys);
  if (!w.Value(v)) out.resize(mark);
}

Result<std::string> TryWrite(const Json& v, const WriteOptions& options) {
  std::string out;
  out.reserve(256);
  Writer<std::string> w(out, options.sort_keys);
  if (!w.Value(v)) return InvalidArgumentError(w.error());
  return out;
}

std::string Write(const Json& v, const WriteOptions& options) {
  std::string out;
  out.reserve(256);
  Writer<std::string> w(out, options.sort_keys);
  if (!w.Value(v)) return std::string();
  return out;
}

// Text written straight into memory that the caller has made room for (StreamWriter::Room): no
// bounds are checked per character. The room a value needs at the most: a string's bytes each
// write at most six ("\\u00XX", "\\ufffd"; a three-byte U+2028 writes six), plus its quotes.
struct RawOut {
  char* at;
  void push_back(char c) { *at++ = c; }
  void append(const char* p, size_t n) {
    if (n <= 16) {
      CopyShort(at, p, n);
    } else {
      std::memcpy(at, p, n);
    }
    at += n;
  }
};
constexpr size_t RoomForString(size_t n) { return 6 * n + 2; }
// Longer strings, and whole trees, are written through ChunkOut instead, which checks the room at
// every write, so that one large value does not grow the chunk to six times its size.
constexpr size_t kLongString = 4096;

// A StreamWriter's chunk written at its end (`len`) with the room checked at every write.
class ChunkOut {
 public:
  ChunkOut(std::string& buf, size_t& len) : buf_(buf), len_(len) {}
  void push_back(char c) { append(&c, 1); }
  void append(const char* p, size_t n) {
    if (n > buf_.size() - len_) buf_.resize(std::max(buf_.size() * 2, len_ + n));
    std::memcpy(buf_.data() + len_, p, n);
    len_ += n;
  }

 private:
  std::string& buf_;
  size_t& len_;
};

StreamWriter::StreamWriter(Sink sink, size_t chunk) : sink_(std::move(sink)), chunk_(chunk) {
  buf_.resize(chunk_ + 1024);
}

inline char* StreamWriter::Room(size_t n) {
  if (n > buf_.size() - len_) [[unlikely]]
    buf_.resize(std::max(buf_.size() * 2, len_ + n));
  return buf_.data() + len_;
}

void StreamWriter::Hand() {
  if (!failed_ && !sink_(std::string_view(buf_.data(), len_))) failed_ = true;
  len_ = 0;
}

// The comma before a value or key that is not its container's first, into room made for it.
inline char* StreamWriter::BeforeValue(char* at) {
  if (after_key_) {
    after_key_ = false;
  } else if (!first_.empty()) {
    if (!first_.back()) *at++ = ',';
    first_.back() = false;
  }
  return at;
}

inline void StreamWriter::MaybeFlush() {
  if (len_ >= chunk_) Hand();
}

void StreamWriter::Open(char bracket) {
  char* at = BeforeValue(Room(2));
  *at++ = bracket;
  len_ = static_cast<size_t>(at - buf_.data());
  first_.push_back(true);
}

void StreamWriter::Close(char bracket) {
  *Room(1) = bracket;
  ++len_;
  if (!first_.empty()) first_.pop_back();
  MaybeFlush();
}

void StreamWriter::BeginObject() { Open('{'); }
void StreamWriter::EndObject() { Close('}'); }
void StreamWriter::BeginArray() { Open('['); }
void StreamWriter::EndArray() { Close(']'); }

void StreamWriter::Text(std::string_view s, std::string_view after) {
  if (s.size() > kLongString) {
    len_ = static_cast<size_t>(BeforeValue(Room(1)) - buf_.data());
    ChunkOut out(buf_, len_);
    AppendString(out, s);
    out.append(after.data(), after.size());
    return;
  }
  RawOut out{BeforeValue(Room(1 + RoomForString(s.size()) + after.size()))};
  AppendString(out, s);
  out.append(after.data(), after.size());
  len_ = static_cast<size_t>(out.at - buf_.data());
}

void StreamWriter::Key(std::string_view key) {
  Text(key, ":");
  after_key_ = true;
}

void StreamWriter::String(std::string_view s) {
  Text(s, "");
  MaybeFlush();
}

void StreamWriter::Int(int64_t v) {
  RawOut out{BeforeValue(Room(1 + 20))};
  AppendInteger(out, v);
  len_ = static_cast<size_t>(out.at - buf_.data());
}

void StreamWriter::Literal(std::string_view word) {
  RawOut out{BeforeValue(Room(1 + word.size()))};
  out.append(word.data(), word.size());
  len_ = static_cast<size_t>(out.at - buf_.data());
}

void StreamWriter::Bool(bool v) { Literal(v ? "true" : "false"); }
void StreamWriter::Null() { Literal("null"); }

void StreamWriter::Value(const Json& v) {
  len_ = static_cast<size_t>(BeforeValue(Room(1)) - buf_.data());
  const size_t mark = len_;
  ChunkOut out(buf_, len_);
  Writer<ChunkOut> w(out, false);
  if (!w.Value(v)) {
    len_ = mark;
    out.append("null", 4);
  }
  MaybeFlush();
}

void StreamWriter::WireValue(std::string_view wire) {
  char* at = BeforeValue(Room(1 + wire.size()));
  std::memcpy(at, wire.data(), wire.size());
  len_ = static_cast<size_t>(at + wire.size() - buf_.data());
  MaybeFlush();
}

// Kept text written through Raw is handed on chunk by chunk like any other write.
void StreamWriter::Raw(std::string_view bytes) {
  std::memcpy(Room(bytes.size()), bytes.data(), bytes.size());
  len_ += bytes.size();
  MaybeFlush();
}

bool StreamWriter::Finish() {
  if (len_ != 0) Hand();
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
