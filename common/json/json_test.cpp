/*
 * Pins down the exact text of the JSON writers and readers: trees built by hand or parsed are
 * written and compared byte for byte, and failures are compared by message. EscapeCases feeds both
 * the tree writer's tests and the streaming ones, so a case added there is checked through both.
 * The ObjectReader tests parse with Body and then fill a Request through Decode, whose preset
 * fields show what a read left alone. The streaming tests produce one value twice, as a tree and
 * as writer calls, and require equal output at several chunk sizes.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace acs::json {
namespace {

// Strings and what the wire writer makes of them.
struct EscapeCase {
  // in holds raw bytes and may be invalid UTF-8; want includes the surrounding quotes.
  std::string in, want;
};
const std::vector<EscapeCase>& EscapeCases() {
  // The entry with a zero byte passes its length, because a std::string built from the bare
  // literal would end at the zero.
  static const std::vector<EscapeCase> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"<b>", R"("\u003cb\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"€ ж \U0001F600", "\"€ ж \U0001F600\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},  // truncated three-byte rune
      {"\xe2\x82"
       "z",
       R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  return cases;
}

TEST(Write, StringEscaping) {
  const auto& cases = EscapeCases();
  // On failure want is printed rather than in, which may hold control bytes or invalid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(Write(Json(c.in)), c.want) << c.want;
  // Keys use the same escaping.
  Json obj = Json::object();
  obj["<k>\xff"] = 1;
  EXPECT_EQ(Write(obj), R"({"\u003ck\u003e\ufffd":1})");
}

// A double with an integral value writes like the integer, and negative zero loses its sign.
// Magnitudes from 1e-6 up to but not including 1e21 are written plainly, padded with zeros where
// the digits run out: 1.2345678901234567e20 has 17 digits and gets four zeros. Outside that range
// the exponent form is used, with a plus sign for positive exponents and no leading zero, as in
// 1e-7.
TEST(Write, Numbers) {
  struct Case {
    // The C++ type of each initializer picks the kind of JSON number: 0 is stored as an integer,
    // 0.0 as a double.
    Json in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {0.0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {1.0, "1"},
      {2.0, "2"},
      {-2.0, "-2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {12345678.9, "12345678.9"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.25e-6, "0.00000125"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.in), c.want);
}

TEST(Write, DoublesReadBackExactly) {
  // Random bit patterns over the whole finite range: the text reads back to the same value, and
  // its form follows the plain/exponent rule.
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  // Counts finite values alone, so skipped patterns do not shorten the test.
  int checked = 0;
  while (checked < 20000) {
    // A xorshift step: from a nonzero state it does not reach zero, and the fixed seed gives the
    // same sequence on each run, so a failure can be repeated.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    double d;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&d, &state, sizeof d);
    // Patterns whose exponent bits are all ones are infinities or NaN, which the writer refuses.
    if (!std::isfinite(d)) continue;
    ++checked;
    const std::string text = Write(Json(d));
    // ASSERT ends the test at the first bad value instead of reporting thousands. The comparison
    // treats 0 and -0 as equal, which it must, since the sign of zero is not written.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    const double a = std::fabs(d);
    // Zero lies below 1e-6 but is written plainly, so it is taken out of the rule.
    const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(text.find('e') != std::string::npos, exponent) << text;
    // The length check comes first because size() - 2 would wrap around for a one-character text
    // such as "5", and substr would throw.
    ASSERT_FALSE(text.size() > 2 && text.substr(text.size() - 2) == ".0") << text;
  }
}

TEST(Write, WhatIsReadWritesTheSameBytesTwice) {
  // Numbers the reader turns into another kind: an underflow to negative zero, integers past
  // 64 bits, the largest unsigned integer.
  const std::string in =
      "[0,-541.5e-345,-0.0,-0,789012345678901234567890,18446744074709551610,1e21,"
      "18446744073709551615,-92292653589790]";
  // 18446744074709551610 looks close to the largest uint64_t, 18446744073709551615, but is above
  // it, so it is read as a double and loses its last digits.
  auto first = Parse(in);
  ASSERT_TRUE(first.ok());
  const std::string once = Write(*first);
  // The second reading may pick other number kinds than the first: the underflowed value was a
  // double, but its text "0" now reads as an integer. The bytes must still agree.
  auto second = Parse(once);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Write(*second), once);
  EXPECT_EQ(once,
            "[0,0,0,0,7.890123456789013e+23,18446744074709553000,1e+21,18446744073709551615,"
            "-92292653589790]");
}

TEST(Write, NonFiniteCannotBeWritten) {
  struct Case {
    double v;
    std::string message;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The bad value stands last and nested, after members that can be written, so the checks below
    // also show that no partial text gets out.
    Json doc = {{"ok", 1}, {"bad", Json::array({1, c.v})}};
    auto r = TryWrite(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.message);
    EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument);
    // Write has no status to return, so an empty string is its sign of failure; a written value
    // has at least one character.
    EXPECT_EQ(Write(doc), "");
    std::string out = "prefix";
    // Append must leave the text already in out as it was, without the part of doc that precedes
    // the bad value.
    Append(out, doc);
    EXPECT_EQ(out, "prefix");
  }
  // Binary values have no JSON text and are refused too.
  EXPECT_FALSE(TryWrite(Json::binary({1, 2})).ok());
}

TEST(Write, MemberOrder) {
  // A record keeps insertion order at every depth.
  Json rec = Json::object();
  rec["zeta"] = 1;
  rec["alpha"] = Json::object();
  rec["alpha"]["y"] = "y";
  rec["alpha"]["b"] = "b";
  // The braces around the pairs make an object, so this is an array holding one record; it checks
  // that order is also kept inside arrays.
  rec["mid"] = Json::array({Json{{"k2", 2}, {"k1", 1}}});
  EXPECT_EQ(Write(rec), R"({"zeta":1,"alpha":{"y":"y","b":"b"},"mid":[{"k2":2,"k1":1}]})");
  // sort_keys reaches nested objects, including those inside arrays, while array elements keep
  // their places.
  EXPECT_EQ(Write(rec, {.sort_keys = true}),
            R"({"alpha":{"b":"b","y":"y"},"mid":[{"k1":1,"k2":2}],"zeta":1})");

  // Maps come out in ascending byte order; a repeated key keeps the last value.
  EXPECT_EQ(Write(SortedObject({{"z", 1}, {"é", 3}, {"a", 2}, {"Z", 0}, {"z", 9}})),
            "{\"Z\":0,\"a\":2,\"z\":9,\"é\":3}");
  EXPECT_EQ(Write(FromMap({{"b", "x"}, {"a", nullptr}})), R"({"a":null,"b":"x"})");
  // A map nested in a record stays sorted while the record keeps its order.
  Json outer = Json::object();
  outer["name"] = "n";
  outer["props"] = SortedObject({{"speed", 2.0}, {"color", "red"}});
  EXPECT_EQ(Write(outer), R"({"name":"n","props":{"color":"red","speed":2}})");
}

// A null member is written out, not dropped, and it differs from an empty array, object or string.
// A default-built Json is null.
TEST(Write, NullAndEmptyKeptApart) {
  Json rec = Json::object();
  rec["absent"] = nullptr;
  rec["empty"] = Json::array();
  rec["obj"] = Json::object();
  rec["str"] = "";
  EXPECT_EQ(Write(rec), R"({"absent":null,"empty":[],"obj":{},"str":""})");
  EXPECT_EQ(Write(Json::array()), "[]");
  EXPECT_EQ(Write(Json()), "null");
}

TEST(Write, AppendAddsToTheEnd) {
  std::string out = "x=";
  Append(out, Json{{"a", 1}});
  EXPECT_EQ(out, R"(x={"a":1})");
}

// Results are compared through Write, so they show the writer's forms: 1.0 comes back as 1 and 1e2
// as 100. A repeated key keeps its last value. One literal is split after \xff because the b that
// follows is a hex digit and would be taken into the escape.
TEST(ParseFirst, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"name":"a"} {"x":1})", R"({"name":"a"})"},
      {R"([1,2]garbage)", "[1,2]"},
      {R"(  "s" tail)", R"("s")"},
      {"12 34", "12"},
      {R"({"z":1,"a":2,"m":{"y":1,"b":2}})", R"({"z":1,"a":2,"m":{"y":1,"b":2}})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"f":1.0,"g":1e2,"h":-0.5})", R"({"f":1,"g":100,"h":-0.5})"},
      {"\"a\xff"
       "b\"",
       "\"a\uFFFDb\""},  // invalid UTF-8 read as U+FFFD
      {R"("\u003c\u2028")", R"("\u003c\u2028")"},
  };
  for (const auto& c : cases) {
    auto r = ParseFirst(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
    EXPECT_EQ(Write(*r), c.want);
  }
}

TEST(ParseFirst, Errors) {
  // Input that stops too early, even in the middle of a word such as "tru", gets one fixed message
  // without a position.
  for (const char* in : {"", "   ", "\n", R"({"a":)", R"("abc)", "tru", "[1,", R"({"a")"}) {
    auto r = ParseFirst(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.status().message(), "unexpected end of JSON input") << in;
    EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument);
  }
  // Here a wrong character is met before the input ends. "x" is the edge case: the error is at the
  // last byte, not past it.
  for (const char* in : {R"({"a" 1})", "x", "[1 2]", R"({"a":tx})", "{,}"}) {
    auto r = ParseFirst(in);
    ASSERT_FALSE(r.ok()) << in;
    // rfind from position 0 tests for a prefix; the column and the library's wording after it are
    // left open.
    EXPECT_EQ(r.status().message().rfind("invalid JSON: parse error at line 1, column ", 0), 0u)
        << r.status().message();
  }
}

TEST(ParseFirst, NestingLimit) {
  const int kLimit = kMaxDepth;
  // Exactly kMaxDepth open arrays are still accepted; the text built below has one more. Both are
  // balanced, so depth alone can make the second fail.
  std::string ok = std::string(kLimit, '[') + std::string(kLimit, ']');
  auto r = ParseFirst(ok);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(Write(*r), ok);
  std::string deep = std::string(kLimit + 1, '[') + std::string(kLimit + 1, ']');
  EXPECT_EQ(ParseFirst(deep).status().message(), "json: exceeded max depth");
}

// Unlike ParseFirst, Parse refuses a second value or stray text after the first; whitespace around
// the value is allowed.
TEST(Parse, WholeText) {
  auto r = Parse("  {\"a\":[1,null]}  \n");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Write(*r), R"({"a":[1,null]})");
  EXPECT_FALSE(Parse(R"({"a":1} x)").ok());
  EXPECT_FALSE(Parse(R"({"a":1} {})").ok());
  EXPECT_EQ(Parse("").status().message(), "unexpected end of JSON input");
}

// Parses the body for an ObjectReader test. If that fails, the test is marked failed and null is
// returned, so the caller goes on without touching a missing value.
Json Body(std::string_view text) {
  auto r = ParseFirst(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

// The presets differ from what the test bodies set, so a test can tell a field left alone from one
// that was written.
struct Request {
  std::string name = "keep";
  std::optional<std::string> note = "preset";
  int64_t line_no = -1;
  std::optional<int64_t> port;
  bool enabled = false;
  std::optional<bool> flag;
  double speed = 0;
  std::vector<std::string> tags = {"old"};
  bool tags_present = false;
  Json extra;
  bool extra_present = false;
};

// The read calls return nothing; errors are gathered in the reader and come out of Finish, so
// Finish has to come last. body must live as long as the reader, which points into it; a temporary
// passed by a test lasts until Decode returns.
Status Decode(const Json& body, bool strict, Request* req) {
  ObjectReader r(body, strict);
  r.Str("name", &req->name);
  r.OptStr("note", &req->note);
  r.Int("lineNo", &req->line_no);
  r.OptInt("port", &req->port);
  r.Bool("enabled", &req->enabled);
  r.OptBool("flag", &req->flag);
  r.Double("speed", &req->speed);
  r.StrList("tags", &req->tags, &req->tags_present);
  r.Raw("capabilities", &req->extra, &req->extra_present);
  return r.Finish();
}

TEST(ObjectReader, ReadsTypedMembers) {
  Request req;
  // Covers the edges of each type: the smallest int64, an integer read into a double, and a null
  // list element, which becomes an empty string.
  ASSERT_TRUE(Decode(Body(R"({"name":"a","note":"n","lineNo":-9223372036854775808,"port":8080,
      "enabled":true,"flag":false,"speed":3,"tags":["x",null,"y"],"capabilities":{"b":1,"a":[2.5]}})"),
                     kStrict, &req)
                  .ok());
  EXPECT_EQ(req.name, "a");
  EXPECT_EQ(req.note, "n");
  EXPECT_EQ(req.line_no, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(req.port, 8080);
  EXPECT_TRUE(req.enabled);
  EXPECT_EQ(req.flag, false);
  EXPECT_EQ(req.speed, 3.0);
  EXPECT_EQ(req.tags, (std::vector<std::string>{"x", "", "y"}));
  EXPECT_TRUE(req.tags_present);
  EXPECT_TRUE(req.extra_present);
  EXPECT_EQ(Write(req.extra), R"({"b":1,"a":[2.5]})");
}

TEST(ObjectReader, NullMeansAbsent) {
  // Null affects fields by their kind: plain ones keep their preset, optional ones are emptied,
  // the list is cleared and the raw value becomes null. Both presence flags stay false.
  Request req;
  ASSERT_TRUE(Decode(Body(R"({"name":null,"note":null,"lineNo":null,"port":null,"tags":null,
      "capabilities":null,"enabled":null})"),
                     kStrict, &req)
                  .ok());
  EXPECT_EQ(req.name, "keep");
  EXPECT_EQ(req.note, std::nullopt);
  EXPECT_EQ(req.line_no, -1);
  EXPECT_TRUE(req.tags.empty());
  EXPECT_FALSE(req.tags_present);
  EXPECT_FALSE(req.extra_present);
  EXPECT_TRUE(req.extra.is_null());

  // A missing member, unlike a null one, leaves even the optional field and the list at their
  // presets.
  Request untouched;
  ASSERT_TRUE(Decode(Body("{}"), kStrict, &untouched).ok());
  EXPECT_EQ(untouched.note, "preset");
  EXPECT_EQ(untouched.tags, std::vector<std::string>{"old"});
  EXPECT_FALSE(untouched.tags_present);

  // A top-level null reads as an empty object.
  EXPECT_TRUE(Decode(Body("null"), kStrict, &untouched).ok());
}

// An int64 field refuses a number written with a fraction or exponent even when its value is
// whole; 1.0 appears as 1 in the message because the writer drops the fraction. The number itself
// is shown for int64 fields alone, so a number in "name" is reported without it.
// 9223372036854775808 is one above the largest int64.
TEST(ObjectReader, Errors) {
  struct Case {
    std::string body;
    bool strict;
    std::string want;  // "" = no error
  } cases[] = {
      {R"({"name":"a","extra":1})", kStrict, R"(json: unknown field "extra")"},
      {R"({"name":"a","extra":1})", kLenient, ""},
      {R"({"Name":"a","LINENO":3})", kStrict, ""},  // any letter case
      {R"({"lineNo":"5"})", kStrict,
       R"(json: cannot decode string into field "lineNo" of type int64)"},
      {R"({"lineNo":1.5})", kStrict,
       R"(json: cannot decode number 1.5 into field "lineNo" of type int64)"},
      {R"({"lineNo":1.0})", kStrict,
       R"(json: cannot decode number 1 into field "lineNo" of type int64)"},
      {R"({"lineNo":1e2})", kStrict,
       R"(json: cannot decode number 100 into field "lineNo" of type int64)"},
      {R"({"port":9223372036854775808})", kStrict,
       R"(json: cannot decode number 9223372036854775808 into field "port" of type int64)"},
      {R"({"name":5})", kLenient, R"(json: cannot decode number into field "name" of type string)"},
      {R"({"enabled":"true"})", kStrict,
       R"(json: cannot decode string into field "enabled" of type bool)"},
      {R"({"speed":"fast"})", kStrict,
       R"(json: cannot decode string into field "speed" of type float64)"},
      {R"({"tags":"x"})", kStrict,
       R"(json: cannot decode string into field "tags" of type []string)"},
      {R"({"tags":["x",1]})", kStrict,
       R"(json: cannot decode number into field "tags" of type string)"},
      {R"({"note":{}})", kStrict, R"(json: cannot decode object into field "note" of type string)"},
      // The member that comes first in the document decides.
      {R"({"extra":1,"lineNo":"x"})", kStrict, R"(json: unknown field "extra")"},
      {R"({"lineNo":"x","extra":1})", kStrict,
       R"(json: cannot decode string into field "lineNo" of type int64)"},
      {R"({"speed":"x","lineNo":"x"})", kStrict,
       R"(json: cannot decode string into field "speed" of type float64)"},
      {R"([1])", kStrict, "json: cannot decode array into an object"},
      {R"("s")", kLenient, "json: cannot decode string into an object"},
  };
  for (const auto& c : cases) {
    // A fresh Request for each case, so no field carries over.
    Request req;
    Status st = Decode(Body(c.body), c.strict, &req);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.body << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want) << c.body;
      EXPECT_EQ(st.code(), StatusCode::kInvalidArgument);
    }
  }
}

TEST(ObjectReader, TypeErrorLeavesTargetAndCaseInsensitiveLastWins) {
  Request req;
  EXPECT_FALSE(Decode(Body(R"({"lineNo":"x"})"), kStrict, &req).ok());
  EXPECT_EQ(req.line_no, -1);

  // body is a named variable because the reader keeps pointing into it for the rest of the test.
  Json body = Body(R"({"name":"a","NAME":"b","other":null})");
  ObjectReader r(body, kStrict);
  EXPECT_TRUE(r.Has("name"));
  // Has treats a null member like a missing one.
  EXPECT_FALSE(r.Has("other"));
  EXPECT_FALSE(r.Has("missing"));
  std::string name;
  r.Str("name", &name);
  // Both "name" and "NAME" match the key, and the later one in the document fills the field.
  EXPECT_EQ(name, "b");
  // "other" was asked about with Has but not read, and Has does not count as reading, so the
  // strict reader still reports it.
  EXPECT_EQ(r.Finish().message(), R"(json: unknown field "other")");
}

}  // namespace
}  // namespace acs::json

namespace acs::json {
namespace {

// The streamed text equals the tree writer's for the same value, whatever the chunk size, raw bytes
// are handed on chunk by chunk, and a refusing sink is reported.
TEST(StreamWriter, SameBytesAsTheTreeWriter) {
  const Json tree =
      Json::parse(R"({"a":[1,{"b":"x<y&z\u2028"},[],{}],"c":true,"d":null,"e":"\u00e9"})");
  // A chunk of 1 splits the output as finely as possible, 7 cuts it at uneven places, and the last
  // is far larger than the whole text.
  for (size_t chunk : {size_t(1), size_t(7), size_t(1 << 16)}) {
    SCOPED_TRACE(chunk);
    std::string out;
    int pieces = 0;
    StreamWriter w(
        [&](std::string_view p) {
          out.append(p);
          ++pieces;
          return true;
        },
        chunk);
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    w.Int(1);
    w.BeginObject();
    w.Key("b");
    w.String("x<y&z\u2028");
    w.EndObject();
    w.BeginArray();
    w.EndArray();
    // Value puts a finished tree into the stream, here as an array element, and the comma before
    // it must come out as it does for the single calls.
    w.Value(Json::object());
    w.EndArray();
    w.Key("c");
    w.Bool(true);
    w.Key("d");
    w.Null();
    w.Key("e");
    w.Value("\u00e9");
    w.EndObject();
    // Raw adds bytes as they are, here a line end after the finished value, without quotes or a
    // comma.
    w.Raw("\n");
    // out is compared after Finish, since with a chunk larger than the text the sink need not have
    // been called before.
    EXPECT_TRUE(w.Finish());
    EXPECT_EQ(out, Write(tree) + "\n");
    if (chunk == 1) {
      // Shows that a small chunk really splits the output instead of handing it over in one go at
      // the end.
      EXPECT_GT(pieces, 3);
    }
  }
  // Raw bytes are handed on chunk by chunk too: kept text written through Raw never piles up in
  // one block of its whole size.
  std::string raw_out;
  size_t largest = 0;
  StreamWriter raw(
      [&](std::string_view p) {
        raw_out.append(p);
        largest = std::max(largest, p.size());
        return true;
      },
      16);
  for (int i = 0; i < 10; ++i) raw.Raw("0123456789");
  EXPECT_TRUE(raw.Finish());
  EXPECT_EQ(raw_out.size(), 100u);
  // A piece may exceed the chunk of 16 by at most one ten-byte Raw call, far below the 100 bytes
  // written in total.
  EXPECT_LE(largest, 16u + 10u);
  // The sink answers false to refuse bytes; the writing calls can still be made afterwards, and
  // Finish reports the refusal.
  StreamWriter refused([](std::string_view) { return false; }, 1);
  refused.BeginArray();
  refused.EndArray();
  EXPECT_FALSE(refused.Finish());
}

// Keys and strings come out as the tree writer writes them wherever the bytes that need escaping
// stand: at every place of a sixteen-byte block and of the short end after it, and in strings long
// enough to be written apart (over 4 KiB); the chunk grows past a value larger than itself.
TEST(StreamWriter, StringsAsTheTreeWriterWritesThem) {
  std::vector<std::string> texts;
  for (const auto& c : EscapeCases()) {
    // These lengths put the tested bytes at the start, middle and last place of a sixteen-byte
    // block and just past it, in the first block and the next.
    for (size_t before : {0, 1, 7, 15, 16, 17, 31}) {
      for (size_t after : {0, 1, 15, 16}) {
        texts.push_back(std::string(before, 'a') + c.in + std::string(after, 'b'));
      }
    }
    // 5000 bytes of filler take the string over the 4 KiB mark, with the bytes to escape near its
    // end.
    texts.push_back(std::string(5000, 'x') + c.in + std::string(3, 'y'));
  }
  for (size_t chunk : {size_t(1), size_t(64), size_t(1 << 16)}) {
    SCOPED_TRACE(chunk);
    std::string out;
    StreamWriter w(
        [&](std::string_view p) {
          out.append(p);
          return true;
        },
        chunk);
    // The tree is built in step with the streamed calls, with each text used both as a key and as
    // a value, so one comparison at the end covers all of them.
    Json tree = Json::array();
    w.BeginArray();
    for (const std::string& t : texts) {
      w.BeginObject();
      w.Key(t);
      w.String(t);
      w.EndObject();
      Json member = Json::object();
      member[t] = t;
      tree.push_back(std::move(member));
    }
    // The 200000-byte string is larger than the largest chunk used here, 65536.
    const Json big = Json::array({std::string(200000, 'z'), 1, true});
    w.Value(big);
    // WireValue takes text that is already written JSON, while Value takes the tree; both must
    // give the same bytes, hence the two copies of big added to the tree.
    w.WireValue(Write(big));
    tree.push_back(big);
    tree.push_back(big);
    w.EndArray();
    EXPECT_TRUE(w.Finish());
    EXPECT_EQ(out, Write(tree));
  }
}

}  // namespace
}  // namespace acs::json
