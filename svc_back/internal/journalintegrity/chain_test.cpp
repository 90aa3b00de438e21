/*
 * Pins the journal chain's byte format: the genesis hash, the canonical image, the chain step and
 * the parsing of an image back into a row. Expected values are literals or digests taken straight
 * from OpenSSL, so a mistake in the package's own hashing cannot cancel itself out. SampleRow
 * feeds the golden, stored-hash, hasher and round-trip tests, and kSampleImage is its image
 * written out by hand, so the two must stay in step. The tests share only constants and can run in
 * any order.
 */
#include "svc_back/internal/journalintegrity/chain.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

namespace acs::journalintegrity {
namespace {

// Independent SHA-256 over literal bytes (OpenSSL's one-shot call, not the package's helper).
std::string ShaHex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // High four bits first, so the byte 0xb0 gives "b0"; the other order would match no stored hash.
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The refs stand out of image order: by bytes "Person" sorts before "operator" and "pass", because
// upper-case letters come before lower-case ones. The stored-hash rows are edited copies of this
// row, so changing a value here breaks those hashes as well as kSampleImage.
Row SampleRow() {
  Row r;
  r.event_id = 42;
  r.ts_ms = 1765777262500;
  r.controller_serial = "CTRL-1";
  r.category = "audit";
  r.domain = "iam";
  r.type_code = "pass.updated";
  r.severity = "notice";
  r.result = "ok";
  r.alarm_relevant = false;
  r.actor_type = "operator";
  r.actor_id = "7";
  r.actor_label = "admin";
  r.summary = "Изменён пропуск \"A&B\"\t<1>\\";
  // The space after the first colon and the line feed with its space disappear from the image, the
  // "<" is rewritten, and the keys stay in the order b, a: members are not sorted.
  r.context_json = "{\"b\": 1,\n \"a\": \"x<y\"}";
  r.changes_json = "[]";
  r.link_changes_json = "";
  r.refs = {{"pass", "pass", "5", "P-5"},
            {"operator", "operator", "7", "admin"},
            {"Person", "person", "3", ""}};
  r.source_service = "svc_back";
  r.source_kind = "http";
  r.source_topic = "api:/api/v1/passes/5";
  return r;
}

const char kSampleImage[] =
    "{\"eventId\":42,\"tsMs\":1765777262500,\"controllerSerial\":\"CTRL-1\",\"category\":\"audit\","
    "\"domain\":\"iam\",\"typeCode\":\"pass.updated\",\"severity\":\"notice\",\"result\":\"ok\","
    "\"alarmRelevant\":false,\"actorType\":\"operator\",\"actorId\":\"7\",\"actorLabel\":\"admin\","
    "\"summary\":\"Изменён пропуск \\\"A\\u0026B\\\"\\t\\u003c1\\u003e\\\\\","
    "\"context\":{\"b\":1,\"a\":\"x\\u003cy\"},\"changes\":[],\"linkChanges\":null,"
    "\"refs\":[{\"role\":\"Person\",\"type\":\"person\",\"id\":\"3\",\"label\":\"\"},"
    "{\"role\":\"operator\",\"type\":\"operator\",\"id\":\"7\",\"label\":\"admin\"},"
    "{\"role\":\"pass\",\"type\":\"pass\",\"id\":\"5\",\"label\":\"P-5\"}],"
    "\"sessionId\":\"\",\"correlationId\":\"\",\"requestId\":\"\",\"sourceService\":\"svc_back\","
    "\"sourceKind\":\"http\",\"sourceTopic\":\"api:/api/v1/passes/5\"}";

TEST(GenesisHash, GoldenValues) {
  EXPECT_EQ(GenesisHash("CTRL-1", 1),
            "b048ba5d2c22257820340cd5c13a5dc2480551e8bb7e814669f3129694dcc4ff");
  // An empty serial is still hashed with its separator: the seed is followed directly by a line
  // feed and "1".
  EXPECT_EQ(GenesisHash("", 1), "e21221ff3ad1322bdf2f8cd46405689b779458c815babbbd244d4a1ca089ff25");
  // Spells out the hashed bytes, which ties the golden value above to the formula and not just to
  // a past result.
  EXPECT_EQ(GenesisHash("CTRL-1", 1), ShaHex(std::string("vlx-journal-chain.v1\nCTRL-1\n1")));
  EXPECT_NE(GenesisHash("CTRL-2", 1), GenesisHash("CTRL-1", 1));
  // 20 visible characters and the closing line feed.
  EXPECT_EQ(kChainSeed.size(), 21u);
}

TEST(CanonicalImage, GoldenImageAndHash) {
  auto image = CanonicalImage(SampleRow());
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(*image, kSampleImage);
  std::string prev = GenesisHash("CTRL-1", 1);
  auto h = RowHash(prev, SampleRow());
  ASSERT_TRUE(h.ok());
  // The previous hash enters the digest as its 64 hex characters, not as the 32 bytes they stand
  // for.
  EXPECT_EQ(*h, ShaHex(prev + "\n" + kSampleImage));
  EXPECT_EQ(h->size(), 64u);
}

TEST(CanonicalImage, EmptyRowHasAllMembers) {
  auto image = CanonicalImage(Row{});
  ASSERT_TRUE(image.ok());
  // An unset string is written as "", an unset embedded text as null and a missing ref list as [],
  // so no member is ever left out.
  EXPECT_EQ(
      *image,
      "{\"eventId\":0,\"tsMs\":0,\"controllerSerial\":\"\",\"category\":\"\",\"domain\":\"\","
      "\"typeCode\":\"\",\"severity\":\"\",\"result\":\"\",\"alarmRelevant\":false,"
      "\"actorType\":\"\",\"actorId\":\"\",\"actorLabel\":\"\",\"summary\":\"\",\"context\":null,"
      "\"changes\":null,\"linkChanges\":null,\"refs\":[],\"sessionId\":\"\",\"correlationId\":\"\","
      "\"requestId\":\"\",\"sourceService\":\"\",\"sourceKind\":\"\",\"sourceTopic\":\"\"}");
}

TEST(CanonicalImage, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"\xFF", "\"\\ufffd\""},
      {"a\xE2\x82", "\"a\\ufffd\\ufffd\""},           // incomplete sequence: one per byte
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},             // overlong
      {"/\x7F", "\"/\x7F\""},
      {"Ж€😀", "\"Ж€😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendImageString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(CanonicalImage, EmbeddedJSONRules) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "null"},
      {"null", "null"},
      {"   ", "null"},
      {"{\"a\":", "null"},
      {"{\"a\":\"x\ty\"}", "null"},  // raw tab inside a string
      {"{} {}", "null"},
      {"[1,]", "null"},
      {"01", "null"},
      {" { \"b\" : [ 1 , 2.50 , -0e+3 ] ,\n\"a\" : true } ", "{\"b\":[1,2.50,-0e+3],\"a\":true}"},
      {"{\"a\":\"<&>\",\"a\":\"\\u003c\"}", "{\"a\":\"\\u003c\\u0026\\u003e\",\"a\":\"\\u003c\"}"},
      {"\"\xE2\x80\xA8\"", "\"\\u2028\""},
      {"\"\xFF\"", "\"\xFF\""},  // bytes >= 0x80 are accepted and copied
      {"[\"\\/\"]", "[\"\\/\"]"},
  };
  for (const auto& c : cases) {
    Row r;
    r.context_json = c.in;
    auto image = CanonicalImage(r);
    // A refused text is not an error: the image is still made, with null in its place.
    ASSERT_TRUE(image.ok());
    // Including the next member's name makes the whole value count; otherwise a wanted value could
    // match just the beginning of a longer one.
    std::string needle = "\"context\":" + c.want + ",\"changes\"";
    EXPECT_NE(image->find(needle), std::string::npos) << "input: " << c.in << "\nimage: " << *image;
  }
}

TEST(CanonicalImage, NestingLimit) {
  std::string ok(10000, '['), bad(10001, '[');
  ok += std::string(10000, ']');
  bad += std::string(10001, ']');
  std::string out;
  EXPECT_TRUE(AppendEmbeddedJSON(out, ok));
  EXPECT_FALSE(AppendEmbeddedJSON(out, bad));
}

TEST(CanonicalImage, HashCoversContentNotStoredHash) {
  Row a = SampleRow();
  Row b = a;
  // The stored hash and version lie outside the image, so filling them in does not alter what is
  // hashed.
  b.row_hash = "ff";
  b.hash_v = 9;
  EXPECT_EQ(*CanonicalImage(a), *CanonicalImage(b));
  Row c = a;
  c.refs[0].label = "P-6";
  EXPECT_NE(*RowHash("x", a), *RowHash("x", c));
  // The same row on another previous hash gets another hash, which is what binds a row to its
  // place in the chain.
  EXPECT_NE(*RowHash("x", a), *RowHash("y", a));
  Row d = a;
  // Swapping the outer refs gives Person, operator, pass; sorting brings both rows to the same
  // image.
  std::swap(d.refs[0], d.refs[2]);
  EXPECT_EQ(*CanonicalImage(a), *CanonicalImage(d));
}

// Rows whose hashes were taken from stored chains: whatever way an image is written, these rows
// keep these hashes, so chains already stored go on verifying. Long texts, every escape, embedded
// texts that are rewritten or refused, references out of order and more of them than fit inline.
TEST(CanonicalImage, HashesOfStoredChainsStay) {
  // Each call edits a fresh SampleRow, so edits do not carry over from one row to the next.
  auto row = [](auto&& edit) {
    Row r = SampleRow();
    edit(r);
    return r;
  };
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "Дверь <" + std::to_string(i) + "> & \"x\"\n\x01\xFF";
  std::string long_json = "{\"items\": [";
  // The std::string is needed for the concatenation: two plain character pointers cannot be added.
  for (int i = 0; i < 200; ++i) long_json += (i ? ", " : "") + std::string("\"a&b\xE2\x80\xA8\"");
  long_json += "]}";
  const Row rows[] = {
      SampleRow(),
      Row{},
      row([](Row& r) {
        r.alarm_relevant = true;
        // The lowest int64 value is written as a subtraction because 9223372036854775808 without
        // its sign does not fit the type.
        r.event_id = -9223372036854775807 - 1;
        r.ts_ms = 9223372036854775807;
      }),
      row([&](Row& r) {
        r.summary = long_text;
        r.actor_label = long_text;
        r.source_topic = long_text;
      }),
      row([&](Row& r) {
        r.context_json = long_json;
        r.changes_json = "[{\"field\":\"name\",\"old\":\"<a>\",\"new\":\"b\"}]";
        r.link_changes_json = " [ ] ";
      }),
      row([](Row& r) {
        r.context_json = "{\"a\":1} x";
        r.changes_json = "nul";
        r.link_changes_json = "\"\xE2\x80\xA9\"";
      }),
      row([](Row& r) {
        r.refs.clear();
        // Roles repeat every three refs, so the type has to break ties. Types compare as bytes,
        // not as numbers: within role0, "t<12" comes before "t<3".
        for (int i = 0; i < 40; ++i)
          r.refs.push_back({"role" + std::to_string(i % 3), "t<" + std::to_string(39 - i), "\xC0",
                            "L\t" + std::to_string(i)});
      }),
      row([](Row& r) {
        r.session_id = "s\"1";
        r.correlation_id = "c\\2";
        r.request_id = "\xE2\x82";
        r.source_service = "\x7F/";
        r.source_kind = "\xF0\x9F\x98\x80";
      }),
  };
  // Digests of the bare images, with no previous hash in front, matched to the rows by position.
  // If one differs, the image format has changed; replacing the digest would only hide that stored
  // chains no longer verify.
  const char* const want[] = {
      "2581a7648cfdce189829b44ca13c9895fb1abc30fb2f416c872cf3051f3d3391",
      "91d83194cf923323e174044e47e8b7eefea5c1f61d1681d606b83bf0faa050d2",
      "9f87a292b7b779711833f979478a56c17c55973672519e42a76deb6480af0ea2",
      "2a259eb1ee8a2fcb039b0f7e9bc1f9b7989f1b087e1a6ae2eaca90eece306945",
      "c1757684b165099ba092545b907c8d503fc6ed8f17ee29f17616f17b584f6de8",
      "d4fee64ffef22ec67f266edfe85a749d99dc75e03e8e6a5dddda53088e1bbe4b",
      "3b7141118815a370d4588d5ef5c6ab0c781080ed3fa742c6b18fe85b885a9163",
      "a17b212fbba6233ba276b8eed7f761132118bb4f2871ee1aaef465f06f457747",
  };
  // Stops the test before the loop could index past the shorter list.
  ASSERT_EQ(std::size(rows), std::size(want));
  for (size_t i = 0; i < std::size(rows); ++i) {
    auto image = CanonicalImage(rows[i]);
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(ShaHex(*image), want[i]) << "row " << i;
  }
}

// The row hasher keeps its buffers from row to row and gives every row the hash of the one-shot
// form: rows with refs out of order or more of them than fit its inline list, a row whose embedded
// JSON is refused half way, an empty row.
TEST(RowHasher, SameHashAsTheOneShotFormRowAfterRow) {
  Row sample = SampleRow();
  Row many = SampleRow();
  for (int i = 0; i < 40; ++i) many.refs.push_back({"r" + std::to_string(39 - i), "t", "1", ""});
  Row refused = SampleRow();
  refused.context_json = "{\"a\":[1,2,";
  Row reversed = SampleRow();
  std::reverse(reversed.refs.begin(), reversed.refs.end());
  const Row empty;
  RowHasher hasher;
  // The second round runs on buffers already grown by the first. Short rows follow long ones, so
  // bytes left over from an earlier row would show up as a wrong hash.
  for (int round = 0; round < 2; ++round) {
    for (const Row* r :
         std::initializer_list<const Row*>{&sample, &many, &refused, &empty, &reversed}) {
      auto got = hasher.Hash("prev", *r);
      ASSERT_TRUE(got.ok());
      // The returned view lasts only until the hasher's next call, so it is copied and compared
      // within the same pass.
      EXPECT_EQ(std::string(*got), *RowHash("prev", *r));
      EXPECT_EQ(std::string(*got), ShaHex("prev\n" + *CanonicalImage(*r)));
    }
  }
  // An image in parts, an empty one among them (a row without refs), hashes as the whole image.
  const std::string image = *CanonicalImage(sample);
  const std::string_view parts[] = {std::string_view(image).substr(0, 20), "",
                                    std::string_view(image).substr(20)};
  EXPECT_EQ(std::string(hasher.HashImage("prev", parts, 3)), ShaHex("prev\n" + image));
  EXPECT_EQ(*CanonicalImage(reversed), *CanonicalImage(sample));
  EXPECT_NE(CanonicalImage(refused)->find("\"context\":null,"), std::string::npos);
  // Text already in the buffer shows that a refusal takes back just what the call itself added.
  std::string out = "kept";
  EXPECT_FALSE(AppendEmbeddedJSON(out, "{\"a\":[1,"));
  EXPECT_EQ(out, "kept");
}

TEST(ParseImage, RoundTrip) {
  Row r = SampleRow();
  r.link_changes_json = "[{\"op\":\"added\"}]";
  auto image = CanonicalImage(r);
  ASSERT_TRUE(image.ok());
  auto back = ParseImage(*image);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->event_id, 42);
  EXPECT_EQ(back->summary, r.summary);
  EXPECT_EQ(back->context_json, "{\"b\":1,\"a\":\"x\\u003cy\"}");
  EXPECT_EQ(back->refs.size(), 3u);
  EXPECT_EQ(back->refs[0].role, "Person");
  auto again = CanonicalImage(*back);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *image);

  Row empty_ctx;
  auto img2 = CanonicalImage(empty_ctx);
  // Null reads back as an empty text, which would again be written as null.
  EXPECT_EQ(ParseImage(*img2)->context_json, "");
}

TEST(ParseImage, Errors) {
  // In turn: no text, an array, a string for a number, a number for a string, an object for the
  // refs list, and text after the object.
  for (const char* bad :
       {"", "[]", "{\"eventId\":\"x\"}", "{\"summary\":5}", "{\"refs\":{}}", "{} x"}) {
    auto r = ParseImage(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Searching backwards from position 0 can match only at the start, so this checks the
    // message's prefix.
    EXPECT_EQ(r.status().message().rfind("journalintegrity: parse image: ", 0), 0u);
  }
  EXPECT_TRUE(ParseImage("{\"unknown\":[1,{}]}").ok());
}

}  // namespace
}  // namespace acs::journalintegrity
