/*
 * Checks the text helpers mostly with tables of input and expected result, covering Unicode edge
 * cases, invalid UTF-8 and integer limits, then formats and parses times. At builds the time
 * points from a date and a time of day. LocalZone changes the time zone of the whole process and
 * puts it back after its test, so tests that depend on the zone belong in that fixture.
 */
#include "common/text/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace acs::text {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(TrimSpace, RemovesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \t\n\v\f\r ", ""},
      {" a b ", "a b"},
      {"\u00a0x\u0085", "x"},              // NBSP, NEL
      {"\u2028\u3000a\u2029\u202f", "a"},  // line/paragraph separators, ideographic space
      {"\u1680\u2000\u200a b\u205f", "b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\xff a \xff", "\xff a \xff"},      // invalid bytes are not space
      {" \xe2\x80 ", "\xe2\x80"},          // truncated rune stays
      {"\xa0x\xa0", "\xa0x\xa0"},          // a bare 0xA0 byte is invalid, not NBSP
  };
  // Quote makes invisible and invalid bytes readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(Case, AsciiUpperChangesOnlyAsciiLetters) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows:
  // "\xffb" would be read as one oversized escape.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"tcp", "TCP"},
      {"ssb_Ip-2", "SSB_IP-2"},
      {"0a1b2cff", "0A1B2CFF"},
      {"привет àé", "привет àé"},  // not ASCII: unchanged
      {"a\xff"
       "b",
       "A\xff"
       "B"},  // invalid bytes stay
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AsciiUpper(in), want) << Quote(in);
}

TEST(Case, LowerAndFold) {
  EXPECT_EQ(ToLower("ПРИВЕТ World ÀÉ"), "привет world àé");
  // Unlike AsciiUpper, ToLower replaces the invalid byte with U+FFFD.
  EXPECT_EQ(ToLower("a\xff"
                    "B"),
            "a\uFFFDb");
  EXPECT_EQ(CaseFold("ПРОХОД"), CaseFold("проход"));
  EXPECT_EQ(CaseFold("ПРОХОД"), "проход");
  EXPECT_EQ(CaseFold("Ёлка"), "ёлка");

  // The Kelvin sign and long s rows pair runes of different byte lengths, so they fail if both
  // sides advance by the same width. The "a" and "ab" rows run in both orders, since either text
  // may be the one that ends first.
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Login", "login", true},
      {"ДВЕРЬ-1", "дверь-1", true},
      {"ΣΑΣ", "σας", true},          // final sigma folds like sigma
      {"\u212a", "k", true},         // Kelvin sign
      {"\u017f", "S", true},         // long s
      {"Straße", "STRASSE", false},  // simple folding only
      {"a", "ab", false},
      {"ab", "a", false},
      {"é", "e", false},
      {"\xff", "\xfe", false},  // invalid bytes match only themselves
      {"\xff"
       "A",
       "\xff"
       "a",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Runes, CountAndConvert) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("héllo"), 5u);
  EXPECT_EQ(RuneCount("日本語"), 3u);
  // Neither byte can start a rune, so each counts by itself.
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);  // truncated: each byte counts
  EXPECT_EQ(RuneCount("a\U0001F600"), 2u);

  EXPECT_EQ(ToRunes("aж\U0001F600"), (std::u32string{U'a', U'ж', U'\U0001F600'}));
  EXPECT_EQ(ToRunes("a\xff"), (std::u32string{U'a', kRuneError}));
  EXPECT_EQ(FromRunes(U"aж\U0001F600"), "aж\U0001F600");
  // 0xD800 is a surrogate and 0x110000 lies past the last code point; neither has a UTF-8 form.
  EXPECT_EQ(FromRunes(std::u32string{0xD800, 0x110000, U'x'}), "\uFFFD\uFFFDx");
}

TEST(Runes, Classes) {
  EXPECT_TRUE(IsLetter(U'a'));
  EXPECT_TRUE(IsLetter(U'Ж'));
  EXPECT_TRUE(IsLetter(U'日'));
  EXPECT_FALSE(IsLetter(U'3'));
  EXPECT_FALSE(IsLetter(U'_'));
  EXPECT_FALSE(IsLetter(U' '));
  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsDigit(U'\u0663'));   // Arabic-Indic three
  EXPECT_FALSE(IsDigit(U'\u00b2'));  // superscript two is No, not Nd
  EXPECT_FALSE(IsDigit(U'x'));
  EXPECT_TRUE(IsSpace(U'\u00a0'));
  EXPECT_FALSE(IsSpace(U'\u200b'));
}

TEST(Utf8, Validity) {
  // "0123456789\x80" is 11 bytes: ValidUtf8 takes eight in one step, then '8' and '9' singly, and
  // must still notice the last byte. The long plain row goes through several eight-byte steps.
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"€ and \U0010FFFF", true},
      {"\xc0\xaf", false},              // overlong "/"
      {"\xe0\x80\xaf", false},          // overlong, three bytes
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xe2\x82", false},              // truncated
      {"0123456789\x80", false},        // stray continuation after the fast path
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.s), c.valid) << Quote(c.s);
}

TEST(Quote, GoStyle) {
  // The row with \0 passes its length, 4, because a std::string built from the bare literal would
  // end before the NUL. In "a\xe2\x82z" the rune is cut short, so both of its bytes are escaped
  // separately.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x1f\x7f\0", 4), R"("\x01\x1f\x7f\x00")"},
      {"привет, мир", "\"привет, мир\""},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},
      {"\u00a0", R"("\u00a0")"},         // NBSP is not printable
      {"\u200b", R"("\u200b")"},         // format character
      {"\U0001F600", "\"\U0001F600\""},  // symbol kept
      {"\U000E0001", R"("\U000e0001")"},
      {"'", R"("'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(ParseInt, StrictDecimal) {
  // The limits come in pairs: the largest and smallest int64_t parse, and the values one beyond
  // them do not. The Arabic-Indic three is a digit for IsDigit, but the parser takes only ASCII
  // digits.
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"+3", true, 3},
      {"-3", true, -3},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {" 3", false, 0},
      {"3 ", false, 0},
      {"0x10", false, 0},
      {"1_000", false, 0},
      {"1.0", false, 0},
      {"٣", false, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseInt64(c.in);
    EXPECT_EQ(r.ok(), c.ok) << Quote(c.in);
    // Dereferences only when a value is both present and expected; a mismatch was already reported
    // above.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
  // The message quotes the whole input, blank included, not just the digits.
  EXPECT_EQ(ParseInt64(" 3").status().message(),
            R"(strconv.ParseInt: parsing " 3": invalid syntax)");
  EXPECT_EQ(ParseInt64("99999999999999999999").status().message(),
            R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)");
  EXPECT_EQ(ParseInt64("x").status().code(), StatusCode::kInvalidArgument);
}

TEST(ParseUint, StrictDecimal) {
  EXPECT_EQ(*ParseUint64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*ParseUint64("42"), 42u);
  // This is 2^64, one more than the largest uint64_t.
  EXPECT_EQ(ParseUint64("18446744073709551616").status().message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_EQ(ParseUint64("+1").status().message(),
            R"(strconv.ParseUint: parsing "+1": invalid syntax)");
  EXPECT_FALSE(ParseUint64("-1").ok());
  EXPECT_FALSE(ParseUint64("").ok());
}

// The sum counts nanoseconds. The explicit cast is needed where system_clock ticks more coarsely,
// as the standard library allows no implicit conversion that could lose precision.
TimePoint At(std::chrono::year_month_day d, std::chrono::nanoseconds since_midnight) {
  return std::chrono::time_point_cast<TimePoint::duration>(sys_days(d) + since_midnight);
}

TEST(Times, FormatUTC) {
  using std::chrono::year;
  // These slashes build a calendar date, year / month / day; nothing is divided.
  const auto day = year(2026) / 12 / 15;
  const auto base = 5h + 41min + 2s;
  // 120 ms must give ".12", without trailing zeros, while 1 ns needs all nine digits, leading
  // zeros included.
  struct Case {
    std::chrono::nanoseconds frac;
    std::string want;
  } cases[] = {
      {0ns, "2026-12-15T05:41:02Z"},           {500ms, "2026-12-15T05:41:02.5Z"},
      {1ns, "2026-12-15T05:41:02.000000001Z"}, {123456789ns, "2026-12-15T05:41:02.123456789Z"},
      {120ms, "2026-12-15T05:41:02.12Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(At(day, base + c.frac)), c.want);
  // 999 ms is cut off, not rounded up to second 03.
  EXPECT_EQ(FormatRFC3339(At(day, base + 999ms)), "2026-12-15T05:41:02Z");
  EXPECT_EQ(FormatSQLiteUTC(At(day, base + 999ms)), "2026-12-15 05:41:02");
  // Before the epoch the fraction still counts forward from the whole second.
  EXPECT_EQ(FormatRFC3339Nano(TimePoint{} - 500ms), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(FormatRFC3339Nano(TimePoint{}), "1970-01-01T00:00:00Z");
}

// Restores TZ after a test that changes it. saved_ is filled when the fixture is constructed,
// before the test body can call Use; an empty saved_ means TZ was not set, so TearDown unsets it
// instead of leaving an empty value.
class LocalZone : public ::testing::Test {
 protected:
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; changing the variable alone need not take effect.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Copies the text, because the pointer from getenv may stop being valid once setenv runs.
  std::optional<std::string> saved_ =
      getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
};

TEST_F(LocalZone, OffsetOrZ) {
  const auto tp = At(std::chrono::year(2026) / 12 / 15, 5h + 41min + 2s + 250ms);
  // POSIX zone strings count hours west of UTC, so the sign is reversed: "UTC-3" is three hours
  // ahead and 05:41 becomes 08:41, while "EST5" is five hours behind and gives 00:41.
  Use("UTC-3");
  EXPECT_EQ(FormatRFC3339Local(tp), "2026-12-15T08:41:02+03:00");
  Use("EST5");
  EXPECT_EQ(FormatRFC3339Local(tp), "2026-12-15T00:41:02-05:00");
  Use("IST-5:30");
  EXPECT_EQ(FormatRFC3339Local(tp), "2026-12-15T11:11:02+05:30");
  Use("UTC0");
  EXPECT_EQ(FormatRFC3339Local(tp), "2026-12-15T05:41:02Z");
}

TEST(Times, ParseRoundTrips) {
  // Each text is parsed and written again in UTC. An offset is subtracted: 23:11:02 on the 14th at
  // -06:30 is 05:41:02 on the 15th. The row with ten fraction digits loses its last one.
  struct Case {
    std::string in, canonical;
  } cases[] = {
      {"2026-12-15T05:41:02Z", "2026-12-15T05:41:02Z"},
      {"2026-12-15T05:41:02.5Z", "2026-12-15T05:41:02.5Z"},
      {"2026-12-15T05:41:02.500000000Z", "2026-12-15T05:41:02.5Z"},
      {"2026-12-15T05:41:02.123456789Z", "2026-12-15T05:41:02.123456789Z"},
      {"2026-12-15T05:41:02.1234567891Z", "2026-12-15T05:41:02.123456789Z"},
      {"2026-12-15T08:41:02.25+03:00", "2026-12-15T05:41:02.25Z"},
      {"2026-12-14T23:11:02-06:30", "2026-12-15T05:41:02Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    // Stops the test here, since the next line needs a value.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
    EXPECT_EQ(FormatRFC3339Nano(*r), c.canonical);
  }
  const auto now = std::chrono::system_clock::now();
  // The current time must survive the trip unchanged, down to the clock's own tick.
  EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(now)), now);
}

TEST(Times, ParseRefusesBadText) {
  // Many rows differ from a valid text in one place: a lower-case letter, a missing colon, a
  // trailing blank, or a field one past its range. 2023-02-29 is refused because 2023 is no leap
  // year, while 2024-02-29 is accepted in the test above. Second 60 is refused too, so leap
  // seconds cannot be written. In "+026" a sign takes the place of a digit without changing the
  // length.
  const char* bad[] = {
      "",
      "2026-12-15",
      "2026-12-15 05:41:02Z",
      "2999-01-01T00:00:00Z",  // beyond the clock's range
      "2026-12-15t05:41:02Z",
      "2026-12-15T05:41:02",
      "2026-12-15T05:41:02z",
      "2026-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T05:60:00Z",
      "2026-12-15T05:41:60Z",
      "2026-12-15T05:41:02+0300",
      "2026-12-15T05:41:02+24:00",
      "2026-12-15T05:41:02.Z",
      "2026-12-15T05:41:02Z ",
      "+026-12-15T05:41:02Z",
  };
  for (const char* s : bad) EXPECT_FALSE(ParseRFC3339(s).ok()) << s;
  EXPECT_EQ(ParseRFC3339("x").status().message(),
            R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": too short)");
}

}  // namespace
}  // namespace acs::text
