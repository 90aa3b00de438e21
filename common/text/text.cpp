/*
 * Classifies, trims, folds, counts, quotes and validates UTF-8 text, and parses strict decimal
 * integers. The loops over text move a byte index: ASCII bytes mostly take a short path, others go
 * through DecodeRune, whose width advances the index. kRuneError with width 1 means an invalid
 * byte, while a genuine U+FFFD is three bytes wide, so code that must tell them apart tests both.
 * Failed parses put the input through Quote, so the message stays readable for odd bytes.
 */
#include "common/text/text.h"

#include <unicode/uchar.h>

#include <limits>

namespace acs::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// '\t' to '\r' is the unbroken range 9 to 13: \t \n \v \f \r.
inline bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Applies map to every rune of s; ASCII-only text takes a fast path with ascii_map.
template <typename AsciiMap, typename RuneMap>
std::string MapRunes(std::string_view s, AsciiMap ascii_map, RuneMap rune_map) {
  std::string out;
  // Only a first guess: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(ascii_map(c)));
      ++i;
      continue;
    }
    size_t w;
    const char32_t r = DecodeRune(s, i, &w);
    AppendRune(out, r == kRuneError ? kRuneError : rune_map(r));
    i += w;
  }
  return out;
}

inline unsigned char AsciiLower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Folds one rune to one rune, so "ß" does not become "ss". A non-ASCII rune may fold to ASCII:
// U+212A gives 'k'.
inline char32_t FoldRune(char32_t r) {
  if (r < 0x80) return AsciiLower(static_cast<unsigned char>(r));
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Separators, controls and format characters are left out, which is why Quote escapes U+00A0 and
  // U+200B.
  constexpr uint32_t kMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kMask) != 0;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first: 0xA0 with four digits uses shifts 12, 8, 4, 0 and gives "00a0".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// Accumulates base-10 digits into an unsigned value no greater than limit. Returns false for a
// syntax error; *overflow is set when the digits are valid but the value exceeds limit.
bool ParseDigits(std::string_view digits, uint64_t limit, uint64_t* value, bool* overflow) {
  *overflow = false;
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests v * 10 + d > limit without computing it, as that could wrap. With the int64 maximum
    // and v = 922337203685477580, d = 7 passes and d = 8 overflows. limit must be at least 9, or
    // limit - d would wrap.
    if (v > (limit - d) / 10) {
      *overflow = true;  // reported at once, like strconv, even if a bad byte follows
      return true;
    }
    v = v * 10 + d;
  }
  *value = v;
  return true;
}

Status NumError(const char* fn, std::string_view s, const char* what) {
  std::string m = "strconv.";
  m += fn;
  m += ": parsing ";
  m += Quote(s);
  m += ": ";
  m += what;
  return InvalidArgumentError(std::move(m));
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r < 0x80) return IsAsciiSpace(static_cast<unsigned char>(r));
  if (r == 0x85 || r == 0xA0) return true;
  return u_isUWhiteSpace(static_cast<UChar32>(r)) != 0;
}

Status CheckTextBytes(std::string_view field, std::string_view value, size_t max_bytes) {
  // Counts bytes, not runes, and a value of exactly max_bytes passes.
  if (value.size() <= max_bytes) return Status::Ok();
  return InvalidArgumentError(std::string(field) + " must be at most " + std::to_string(max_bytes) +
                              " bytes");
}

std::string TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[begin]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      ++begin;
      continue;
    }
    size_t w;
    const char32_t r = DecodeRune(s, begin, &w);
    if (r == kRuneError || !IsSpace(r)) break;
    begin += w;
  }
  size_t end = s.size();
  while (end > begin) {
    const unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      --end;
      continue;
    }
    // Find the start of the last rune: at most three continuation bytes back.
    size_t start = end - 1;
    // Steps back at most three bytes, as a UTF-8 rune has at most four.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t w;
    const char32_t r = DecodeRune(s, start, &w);
    // The rune found must end exactly at end. In U+00A0 followed by a stray 0x80, the step back
    // reaches the space, but its width 2 stops short of end, so the stray byte stays and trimming
    // stops.
    if (start + w != end || r == kRuneError || !IsSpace(r)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, AsciiLower, [](char32_t r) {
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
  });
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte runes are 0x80 or above, so they cannot fall in this range.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string CaseFold(std::string_view s) { return MapRunes(s, AsciiLower, FoldRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  // Separate indexes, because runes that fold alike may differ in length: U+212A takes three
  // bytes, 'k' one.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = static_cast<unsigned char>(a[i]);
    const unsigned char cb = static_cast<unsigned char>(b[j]);
    // Both must be ASCII; a mixed pair such as U+017F and 's' has to be folded below.
    if (ca < 0x80 && cb < 0x80) {
      if (AsciiLower(ca) != AsciiLower(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    size_t wa, wb;
    const char32_t ra = DecodeRune(a, i, &wa);
    const char32_t rb = DecodeRune(b, j, &wb);
    if ((ra == kRuneError && wa == 1) || (rb == kRuneError && wb == 1)) {
      // Invalid bytes match only themselves.
      if (wa != wb || a[i] != b[j]) return false;
    } else if (ra != rb && FoldRune(ra) != FoldRune(rb)) {
      return false;
    }
    i += wa;
    j += wb;
  }
  // Both must be used up, or "a" would equal "ab".
  return i == a.size() && j == b.size();
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      size_t w;
      DecodeRune(s, i, &w);
      i += w;
    }
    ++n;
  }
  return n;
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 maps A..Z onto a..z; the neighbours '@' and '[' become 0x60 and 0x7B, just
  // outside.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return u_isalpha(static_cast<UChar32>(r)) != 0;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return u_isdigit(static_cast<UChar32>(r)) != 0;
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t w;
    out.push_back(DecodeRune(s, i, &w));
    i += w;
  }
  return out;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t chunk;
      __builtin_memcpy(&chunk, s.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes, so byte order does not matter.
      // After a hit, the code below handles one rune and the fast loop is tried again.
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t w;
    // Without the width test, a genuine U+FFFD in the text would be refused.
    if (DecodeRune(s, i, &w) == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t w = 1;
    char32_t r = c;
    if (c >= 0x80) {
      r = DecodeRune(s, i, &w);
      if (r == kRuneError && w == 1) {
        // Writes the original byte, not U+FFFD, so the message shows what really came in.
        out += "\\x";
        AppendHex(out, c, 2);
        ++i;
        continue;
      }
    }
    i += w;
    // Must come before IsPrint, which would let both through unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
      continue;
    }
    // Here continue goes on with the while loop; only default reaches the hex forms below.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The negative side reaches one further: 2^63 is allowed after "-" but not without it.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t v = 0;
  bool overflow = false;
  if (!ParseDigits(digits, limit, &v, &overflow)) return NumError("ParseInt", s, "invalid syntax");
  if (overflow) return NumError("ParseInt", s, "value out of range");
  // Negated while unsigned, since 2^63 has no positive int64_t; 0 - 2^63 wraps to 2^63, which
  // converts to the minimum.
  if (negative) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

Result<uint64_t> ParseUint64(std::string_view s) {
  uint64_t v = 0;
  bool overflow = false;
  // No sign is stripped here, so "+1" fails as a non-digit.
  if (!ParseDigits(s, std::numeric_limits<uint64_t>::max(), &v, &overflow)) {
    return NumError("ParseUint", s, "invalid syntax");
  }
  if (overflow) return NumError("ParseUint", s, "value out of range");
  return v;
}

}  // namespace acs::text
