// UTF-8 decoding and encoding with the rules every text routine of this system shares: a byte that
// does not start a valid, complete, shortest-form sequence of a scalar value (no surrogates, at
// most U+10FFFF) decodes as U+FFFD with a width of one byte, so the next call resumes at the next
// byte. Header-only, allocation-free, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace acs::text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes the rune that starts at s[i] (i < s.size()). *width receives the number of bytes used:
// 1..4, and 1 for an invalid byte (then the result is kRuneError).
inline char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned char c0 = p[0];
  *width = 1;
  if (c0 < 0x80) return c0;
  if (c0 < 0xC2 || c0 > 0xF4) return kRuneError;
  if (c0 < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return kRuneError;
    *width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 < 0xF0) {
    if (n < 3) return kRuneError;
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return kRuneError;
    *width = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (n < 4) return kRuneError;
  const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
  if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return kRuneError;
  *width = 4;
  return (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// True for a Unicode scalar value (not a surrogate, not above U+10FFFF).
inline bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Appends the UTF-8 form of r; a value that is not a scalar value is written as U+FFFD.
inline void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    const char b[2] = {char(0xC0 | (r >> 6)), char(0x80 | (r & 0x3F))};
    out.append(b, 2);
  } else if (r < 0x10000) {
    const char b[3] = {char(0xE0 | (r >> 12)), char(0x80 | ((r >> 6) & 0x3F)),
                       char(0x80 | (r & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {char(0xF0 | (r >> 18)), char(0x80 | ((r >> 12) & 0x3F)),
                       char(0x80 | ((r >> 6) & 0x3F)), char(0x80 | (r & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace acs::text
