/*
 * Pins down the text grammar of lines.h and the parameter parsers of params.h, mostly with tables
 * of input and expected result. A row with an error text expects exactly that message, and the
 * loop then skips the value checks; the other rows must parse and match their expected fields.
 * Struct defaults hold the usual outcome, so a short row still checks the default values. The
 * messages are compared in full, so rewording one in the parsers breaks these tests.
 */
#include "svc_discover/internal/usr_dr134/lines.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "svc_discover/internal/usr_dr134/params.h"

namespace acs::discover::usr_dr134 {
namespace {

// The first rows cover the space form, the comma form with a comma inside the firmware, and dashes
// in the MAC. The refused rows each break one rule, such as a space before the first comma, no
// firmware part, eleven MAC digits, dots as MAC separators, or an IPv6 address that is not a
// mapped IPv4 one.
TEST(ReplyLines, DiscoveryLineGrammar) {
  struct Case {
    std::string line;
    bool ok;
    std::string ip, model, mac, fw;
  } cases[] = {
      {"192.168.1.20 USR-DR134,AA:BB:CC:00:11:22,V1.0", true, "192.168.1.20", "USR-DR134",
       "aa:bb:cc:00:11:22", "V1.0"},
      {"192.168.1.20,USR-DR134,aabbcc001122,V1.0,b7", true, "192.168.1.20", "USR-DR134",
       "aa:bb:cc:00:11:22", "V1.0,b7"},
      {std::string("192.168.1.20 USR-DR134,AA-BB-CC-00-11-22,V1\r\n\0", 43), true, "192.168.1.20",
       "USR-DR134", "aa:bb:cc:00:11:22", "V1"},
      {"192.168.1.20 ,USR-DR134,AA:BB:CC:00:11:22,V1", false},
      {"192.168.1.20 USR-DR134,AA:BB:CC:00:11:22", false},
      {"192.168.1.20 USR-DR134,AA:BB:CC:00:11:2,V1", false},
      {"192.168.1.20 USR-DR134,aabb.cc00.1122,V1", false},
      {"::1 USR-DR134,AA:BB:CC:00:11:22,V1", false},
      {"+OK=SN1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto r = ParseResponseLine(c.line);
    // An ASSERT leaves the whole test at the first mismatch, so later rows do not run; it also
    // guards the use of r below.
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->ip, c.ip);
    EXPECT_EQ(r->model, c.model);
    EXPECT_EQ(r->mac, c.mac);
    EXPECT_EQ(r->firmware, c.fw);
    // The accepted rows spell the same MAC in different ways, so one key must come out of them
    // all.
    EXPECT_EQ(DedupKey(*r), "mac:aabbcc001122");
  }
}

TEST(ReplyLines, MacTexts) {
  EXPECT_TRUE(MacsEqual("AA-BB-CC-00-11-22", "aa:bb:cc:00:11:22"));
  EXPECT_TRUE(MacsEqual("aabbcc001122", "AA:BB:CC:00:11:22"));
  // Both sides are the same eleven digits: equal texts are not enough, they must be MACs.
  EXPECT_FALSE(MacsEqual("aabbcc00112", "aabbcc00112"));
  EXPECT_EQ(ParseMACBytes("aa:bb:cc:00:11:2").status().message(),
            "invalid target MAC \"aa:bb:cc:00:11:2\"");
  auto b = ParseMACBytes("AA-BB-CC-00-11-22");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)[0], 0xaa);
  EXPECT_EQ((*b)[5], 0x22);
}

// The last reply is built with an explicit length of 11, because a plain literal would end at its
// leading NUL. It shows that NUL bytes around the reply are ignored. The "+OK" row expects an
// empty value, which differs from none.
TEST(ReplyLines, ATReplyGrammarNamesAndVariants) {
  struct Case {
    std::string reply;
    std::optional<std::string> value;
  } cases[] = {{"+OK", ""},
               {"+ok=5", "5"},
               {"+OK= V1\r\n", "V1"},
               {"+OKAY", std::nullopt},
               {"+ERR=-2", std::nullopt},
               {std::string("\0+OK=saved\0", 11), "saved"}};
  for (const Case& c : cases) EXPECT_EQ(ParseOKValue(c.reply), c.value) << c.reply;
  // The cut falls at the first "=", so the commas and dots of the value do not matter.
  EXPECT_EQ(CommandName("AT+WANN=STATIC,1.2.3.4,255.255.255.0,1.2.3.1"), "AT+WANN");
  EXPECT_EQ(CommandName("AT+SN?"), "AT+SN");
  EXPECT_EQ(CommandName("AT+Z"), "AT+Z");
  EXPECT_EQ(ReadCommandVariants("AT+SN?"), (std::vector<std::string>{"AT+SN?", "AT+SN"}));
  EXPECT_EQ(ReadCommandVariants(" AT+Z "), (std::vector<std::string>{"AT+Z"}));
  EXPECT_TRUE(ReadCommandVariants("  ").empty());
  EXPECT_TRUE(IsWriteCommand("AT+WANN"));
  EXPECT_FALSE(IsWriteCommand("AT+SN"));
  // Names are compared with their letter case, unlike the "+OK" of a reply.
  EXPECT_FALSE(IsWriteCommand("at+z"));
}

TEST(ReplyLines, IPv4TextsAreComparedParsed) {
  EXPECT_EQ(CanonicalIPv4("::ffff:10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(CanonicalIPv4("10.0.0.5"), "10.0.0.5");
  // A leading zero is refused rather than read as octal or decimal.
  EXPECT_EQ(CanonicalIPv4("010.0.0.5"), std::nullopt);
  EXPECT_EQ(CanonicalIPv4("::1"), std::nullopt);
  // Four parts are required; the short forms that inet_aton takes are not accepted.
  EXPECT_EQ(CanonicalIPv4("10.0.0"), std::nullopt);
}

// The text must be valid JSON, since the parse result is dereferenced without a check.
json::Json J(const char* text) { return *json::Parse(text); }

// An atTimeoutMs of 500 is raised to 2000 while 5000 is kept, so small positive values meet a
// floor; zero and negative ones are errors. A port may be a number or a text with spaces around
// it, and 70000 gives the same message in both forms. A mapped broadcast address comes out dotted.
TEST(Params, ScanParameterTable) {
  struct Case {
    const char* params;
    std::string error;  // empty: ok
    int port = 48899;
    int at_ms = 2000;
    std::string broadcast;
  } cases[] = {
      {"null"},
      {R"({"atTimeoutMs":500})", "", 48899, 2000},
      {R"({"atTimeoutMs":5000})", "", 48899, 5000},
      {R"({"atTimeoutMs":0})", "atTimeoutMs must be a positive integer"},
      {R"({"atTimeoutMs":-1})", "atTimeoutMs must be a positive integer"},
      {R"({"atTimeoutMs":"abc"})", "atTimeoutMs must be a positive integer"},
      {R"({"port":70000})", "discovery port out of range: 70000"},
      {R"({"port":"70000"})", "discovery port out of range: 70000"},
      {R"({"port":1.5})", "invalid discovery port 1.5"},
      {R"({"port":"12a"})", "invalid discovery port \"12a\""},
      {R"({"port":" 8899 "})", "", 8899},
      {R"({"broadcast":"10.0.0.255"})", "", 48899, 2000, "10.0.0.255"},
      {R"({"broadcast":"::ffff:10.0.0.255"})", "", 48899, 2000, "10.0.0.255"},
      {R"({"broadcast":"::1"})", "invalid broadcast address \"::1\""},
  };
  for (const Case& c : cases) {
    auto p = ParseScanParams(J(c.params));
    if (!c.error.empty()) {
      EXPECT_EQ(p.status().message(), c.error) << c.params;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.params << ": " << p.status().message();
    EXPECT_EQ(p->port, c.port) << c.params;
    EXPECT_EQ(p->at_timeout.count(), c.at_ms) << c.params;
    EXPECT_EQ(p->broadcast, c.broadcast) << c.params;
  }
}

// With no mode given the result is "static", which "manual" also means; "DHCP" and "auto-ip" both
// become "auto". The address may come as staticIp, desiredIp or ip, and a blank staticIp gives way
// to ip. A null mask or blank gateway counts as not given. When both spellings of the baud rate
// are present, "baudRate" wins: 9600 and 19200 give 19200.
TEST(Params, AdoptionParameterTable) {
  const std::string base = R"("targetMac":"AA-BB-CC-00-11-22","currentIp":"127.0.0.20")";
  struct Case {
    std::string extra;
    std::string error;
    // These defaults are the expected result of a row that gives just its extra text.
    std::string mode = "static", static_ip = "127.0.0.40", mask, gateway;
    int tcp_port = 0;
    int64_t baud = 0;
  } cases[] = {
      {R"(,"mode":"manual","staticIp":"127.0.0.40")"},
      {R"(,"staticIp":"127.0.0.40")"},
      {R"(,"mode":"DHCP")", "", "auto", ""},
      {R"(,"mode":"auto-ip")", "", "auto", ""},
      {R"(,"mode":"bridge")", "", "bridge", ""},
      {"", "invalid staticIp"},
      {R"(,"desiredIp":"127.0.0.40")"},
      {R"(,"staticIp":" ","ip":"127.0.0.40")"},
      {R"(,"staticIp":"::ffff:127.0.0.40")"},
      {R"(,"staticIp":"127.0.0.40","mask":null,"gateway":" ")"},
      {R"(,"staticIp":"127.0.0.40","mask":"255.0.0.0","gateway":"127.0.0.1")", "", "static",
       "127.0.0.40", "255.0.0.0", "127.0.0.1"},
      {R"(,"staticIp":"127.0.0.40","gateway":"10.0.1")", "invalid gateway"},
      {R"(,"staticIp":"127.0.0.40","mask":"255.255.255.0,AT+Z")", "invalid mask"},
      {R"(,"staticIp":"127.0.0.40","port":70000)", "discovery port out of range: 70000"},
      {R"(,"staticIp":"127.0.0.40","port":1.5)", "invalid discovery port 1.5"},
      {R"(,"staticIp":"127.0.0.40","tcpPort":1.5)", "invalid tcp port 1.5"},
      {R"(,"staticIp":"127.0.0.40","tcpPort":true)", "invalid tcp port true"},
      {R"(,"staticIp":"127.0.0.40","setupPort":0)", "setup port out of range: 0"},
      {R"(,"staticIp":"127.0.0.40","tcpPort":"8899")", "", "static", "127.0.0.40", "", "", 8899},
      {R"(,"staticIp":"127.0.0.40","atTimeoutMs":0)", "atTimeoutMs must be a positive integer"},
      {R"(,"staticIp":"127.0.0.40","baudrate":9600)", "", "static", "127.0.0.40", "", "", 0, 9600},
      {R"(,"staticIp":"127.0.0.40","baudrate":9600,"baudRate":19200)", "", "static", "127.0.0.40",
       "", "", 0, 19200},
      {R"(,"staticIp":"127.0.0.40","baudrate":"fast")", "baudRate must be a positive integer"},
  };
  for (const Case& c : cases) {
    // The base has no braces and each non-empty extra starts with a comma, so the join is one
    // valid object.
    const std::string text = "{" + base + c.extra + "}";
    auto p = ParseAdoptParams(J(text.c_str()));
    if (!c.error.empty()) {
      EXPECT_EQ(p.status().message(), c.error) << text;
      continue;
    }
    ASSERT_TRUE(p.ok()) << text << ": " << p.status().message();
    EXPECT_EQ(p->target_mac, "aa:bb:cc:00:11:22");
    EXPECT_EQ(p->mode, c.mode) << text;
    // The other modes need no static address, so the field is left unchecked for them.
    if (c.mode == "static") {
      EXPECT_EQ(p->static_ip, c.static_ip) << text;
    }
    EXPECT_EQ(p->mask, c.mask) << text;
    EXPECT_EQ(p->gateway, c.gateway) << text;
    EXPECT_EQ(p->tcp_port, c.tcp_port) << text;
    EXPECT_EQ(p->baud_rate, c.baud) << text;
  }
  EXPECT_EQ(ParseAdoptParams(J("null")).status().message(), "missing adoption params");
  // A targetMac that is present but empty is an error; the valid mac beside it is not used
  // instead.
  EXPECT_EQ(ParseAdoptParams(J(R"({"targetMac":"","mac":"aabbcc001122","currentIp":"1.2.3.4"})"))
                .status()
                .message(),
            "invalid targetMac");
  // With no targetMac at all, mac takes its place.
  EXPECT_TRUE(
      ParseAdoptParams(J(R"({"mac":"aabbcc001122","currentIp":"1.2.3.4","staticIp":"1.2.3.5"})"))
          .ok());
  EXPECT_EQ(ParseAdoptParams(J(R"({"currentIp":"1.2.3.4"})")).status().message(),
            "missing targetMac");
  // There is no staticIp here either, so the message also shows that currentIp is judged first.
  EXPECT_EQ(ParseAdoptParams(J(R"({"mac":"aabbcc001122","currentIp":"1.2.3"})")).status().message(),
            "invalid currentIp");
}

// Here staticIp may be left out, but an empty one is an error. The MAC is optional too: a valid
// targetMac hides a junk mac, and a junk value is reported under the name of the field it came
// from. A missing currentIp is reported as invalid, not as missing.
TEST(Params, CheckParameterTable) {
  struct Case {
    const char* params;
    std::string error;
    std::string static_ip;
  } cases[] = {
      {"null", "missing check params"},
      {R"({"currentIp":"10.0.0.5"})", ""},
      {R"({"currentIp":"::ffff:10.0.0.5","staticIp":"::ffff:10.0.0.6"})", "", "10.0.0.6"},
      {R"({"currentIp":"10.0.0.5","staticIp":""})", "invalid staticIp"},
      {R"({"targetMac":"aabbcc001122","mac":"junk","currentIp":"10.0.0.5"})", ""},
      {R"({"targetMac":"junk","currentIp":"10.0.0.5"})", "invalid targetMac"},
      {R"({"mac":"junk","currentIp":"10.0.0.5"})", "invalid mac"},
      {R"({"staticIp":"10.0.0.6"})", "invalid currentIp"},
  };
  for (const Case& c : cases) {
    auto p = ParseCheckParams(J(c.params));
    if (!c.error.empty()) {
      EXPECT_EQ(p.status().message(), c.error) << c.params;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.params << ": " << p.status().message();
    EXPECT_EQ(p->static_ip, c.static_ip);
  }
}

}  // namespace
}  // namespace acs::discover::usr_dr134
