// Text helpers with the Unicode rules every program of this system uses: white space, letter case,
// character classes and rune counts by Unicode properties (ICU), quoting for error messages, strict
// decimal integer parsing and the time formats written to APIs, envelopes and stores.
//
// All functions are pure and safe from any thread. Input is UTF-8; invalid bytes are never a
// crash: they count and decode as one U+FFFD each (see utf8.h), and functions that build new text
// write them as U+FFFD unless said otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status/status.h"
#include "common/text/utf8.h"

namespace acs::text {

// Length bounds, in bytes, of the texts the system takes from a message into its decisions and its
// journal: a card code as a reader reports it (the hex digits of a card of up to 1024 bits), and
// every other text (names, labels, codes, reasons).
inline constexpr size_t kMaxCardCodeBytes = 256;
inline constexpr size_t kMaxTextBytes = 1024;

// Refuses a text longer than its bound with InvalidArgument "<field> must be at most <n> bytes":
// the check of every place that writes a text the field services or the journal will read.
Status CheckTextBytes(std::string_view field, std::string_view value,
                      size_t max_bytes = kMaxTextBytes);

// ---- Strings --------------------------------------------------------------------------------

// True for Unicode white space: \t \n \v \f \r, space, U+0085 (NEL), U+00A0 (NBSP) and every other
// code point with the White_Space property (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsSpace(char32_t r);

// Removes leading and trailing Unicode white space. Invalid bytes are not white space and stay.
std::string TrimSpace(std::string_view s);

// Lower-cases every rune (simple, locale-independent mapping). Invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// Upper-cases the ASCII letters a..z only; every other byte (other letters, invalid bytes) stays.
// For codes and keywords of configuration and stored records ("tcp" -> "TCP", hex digits).
std::string AsciiUpper(std::string_view s);

// Simple Unicode case folding of every rune, for comparing "in any letter case" ("ПРОХОД" and
// "проход" fold to the same text). Invalid bytes become U+FFFD.
std::string CaseFold(std::string_view s);

// True when a and b are equal under simple case folding. Does not allocate.
bool EqualFold(std::string_view a, std::string_view b);

// Number of runes; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// Unicode general category L (letters of any script).
bool IsLetter(char32_t r);

// Unicode general category Nd (decimal digits of any script).
bool IsDigit(char32_t r);

// The runes of s; each invalid byte gives one U+FFFD.
std::u32string ToRunes(std::string_view s);

// UTF-8 text of the runes; values that are not Unicode scalar values become U+FFFD.
std::string FromRunes(std::u32string_view runes);

// True when s is entirely valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool ValidUtf8(std::string_view s);

// Double-quoted form for messages: \" and \\ escaped; \a \b \f \n \r \t \v as such; printable
// runes (letters, marks, numbers, punctuation, symbols, ASCII space) kept; other control bytes and
// invalid bytes as \xhh; other runes as \uhhhh or \Uhhhhhhhh (lower-case hex).
std::string Quote(std::string_view s);

// ---- Integers -------------------------------------------------------------------------------

// Strict base-10 parse: an optional "+" or "-", then one or more ASCII digits, nothing else (no
// blanks, no "0x", no "_"); leading zeros allowed. Errors (kInvalidArgument):
//   strconv.ParseInt: parsing "<quoted input>": invalid syntax
//   strconv.ParseInt: parsing "<quoted input>": value out of range
Result<int64_t> ParseInt64(std::string_view s);

// Like ParseInt64 for unsigned values; no sign is accepted. Messages start "strconv.ParseUint: ".
Result<uint64_t> ParseUint64(std::string_view s);

// ---- Times ----------------------------------------------------------------------------------

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-15T05:41:02.5Z": UTC, up to nine fraction digits with trailing zeros dropped, no
// fraction at all when it is zero.
std::string FormatRFC3339Nano(TimePoint tp);

// "2026-12-15T05:41:02Z": UTC, whole seconds (the fraction is truncated).
std::string FormatRFC3339(TimePoint tp);

// "2026-12-15T08:41:02+03:00": the process's local time zone, whole seconds, "Z" when the offset
// at that instant is zero.
std::string FormatRFC3339Local(TimePoint tp);

// "2026-12-15 05:41:02": UTC, whole seconds, the form of SQLite's datetime('now').
std::string FormatSQLiteUTC(TimePoint tp);

// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)" (upper-case T and Z, fields range
// checked, days checked against the month). Fraction digits past the ninth are ignored. Error
// (kInvalidArgument): parsing time "<input>" as "2006-01-02T15:04:05Z07:00": <reason>.
Result<TimePoint> ParseRFC3339(std::string_view s);

}  // namespace acs::text
