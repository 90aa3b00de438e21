/*
 * Drives the hardware API through its router and checks what each request answers, stores,
 * publishes and journals. A request goes in through the fixture's Do; messages sent on collect in
 * published_ and events in journal_, so a refused change can be shown to leave both untouched.
 * Some tests reach past the router, to the database for state the API would not accept and to
 * plain functions for normalising and signing. Within a test the steps build on each other: rows,
 * message counts and journal positions depend on the requests before them.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json.h"
#include "common/testing/recorder.h"
#include "common/testing/temp_dir.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/device_props.h"
#include "svc_back/internal/hwapi/runtime.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/slices.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/hwapi/test_fixture.h"
#include "svc_back/internal/hwapi/test_writer.h"

namespace acs::hwapi {
namespace {

using HwapiTest = ApiTest;

// The messages are compared in full because clients see them. Values are not quietly repaired
// here: " normal" with its space is refused as a mode, and an empty body answers "EOF".
TEST_F(HwapiTest, LineValidationAnswers400) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"lineNo":1,"lineType":"USB","port":"/dev/ttyUSB0"})", 400, "baudrate must be > 0"},
      {R"({"lineNo":1,"lineType":"USB","baudrate":9600,"readTimeoutMs":10})", 400,
       "readTimeoutMs must be between 20 and 4000"},
      {R"({"lineNo":0,"lineType":"USB","baudrate":9600})", 400, "lineNo must be > 0"},
      {R"({"lineNo":1,"baudrate":9600})", 400, "lineType is required"},
      {R"({"lineNo":1,"lineType":"USB","baudrate":9600,"mode":"reserved"})", 400,
       "mode reserved is allowed only for lineType GATEWAY"},
      {R"({"lineNo":1,"lineType":"USB","baudrate":9600,"mode":" normal"})", 400,
       "invalid mode \" normal\" (expected normal|reserved)"},
      {R"({"lineNo":1,"lineType":"USB","baudrate":9600,"lineAdapter":"usr-dr134"})", 400,
       "lineAdapter is supported only for lineType TCP"},
      {R"({"lineNo":1,"lineType":"TCP","lineAdapter":"usr dr134"})", 400,
       "lineAdapter must be empty or usr-dr134"},
      {R"({"lineNo":1,"lineType":"USB","baudrate":9600,"bogus":1})", 400,
       "json: unknown field \"bogus\""},
      {R"({"controllerSerial":"77","lineNo":1,"lineType":"USB","baudrate":9600})", 400,
       "unknown controllerSerial: 77"},
      {R"({"lineNo":1,"lineType":"USB","baudrate":9600,"props":"x"})", 400,
       "json: cannot decode string into field \"props\" of type object"},
      {"", 400, "EOF"},
      // Only a speed the serial layer can set: another would leave the line dark.
      {R"({"lineNo":1,"lineType":"USB","port":"/dev/ttyUSB0","baudrate":12345})", 400,
       "baudrate 12345 is not a speed a serial port can be set to (one of 1200, 2400, 4800, "
       "9600, 19200, 38400, 57600, 115200, 230400, 460800)"},
      {R"({"lineNo":1,"lineType":"USB","port":"/dev/ttyUSB0","baudrate":1000000})", 400,
       "baudrate 1000000 is not a speed a serial port can be set to (one of 1200, 2400, 4800, "
       "9600, 19200, 38400, 57600, 115200, 230400, 460800)"},
      {R"({"lineNo":1,"lineType":"USB","port":"/dev/ttyUSB)" + std::string(100 << 10, '0') +
           R"(","baudrate":9600})",
       400, "port must be at most 255 bytes"},
  };
  for (const auto& c : cases) {
    // Cut short because one row holds a port of more than 100 KB, which would flood the output of
    // a failure.
    SCOPED_TRACE(c.body.substr(0, 200));
    auto w = Do("POST", "/api/v1/lines", c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.JSON()["error"], c.error);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json; charset=utf-8");
    // Compares the raw bytes, so the answer must be a single "error" key in compact form followed
    // by a newline.
    EXPECT_EQ(w.body(), json::Write(Json::object({{"error", c.error}})) + "\n");
  }
  // Checked once after the loop: not one of the refused bodies may have announced or journaled
  // anything.
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(journal_.events.empty());
}

// A port that the OSDP service would refuse to open is refused when a line is written (created or
// changed), before anything is stored or announced; ports it can open are taken.
TEST_F(HwapiTest, LinePortsTheServiceCannotOpenAreRefused) {
  // A pseudo-terminal gives the test a real terminal device without serial hardware. O_NOCTTY
  // keeps it from becoming the controlling terminal of the test process.
  int pty = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty, 0);
  // The slave side has to be granted and unlocked before anything can open it.
  ASSERT_EQ(::grantpt(pty), 0);
  ASSERT_EQ(::unlockpt(pty), 0);
  // Copied at once, since ptsname returns a static buffer. The path lasts while the master is
  // open, so the descriptor is closed after the port list has been checked.
  const std::string pts = ::ptsname(pty);
  const std::string named =
      " must name a terminal device (/dev/tty*, /dev/serial/..., /dev/pts/N) or be a "
      "tcp://host:port URL";
  // A path that merely begins like a terminal is not enough: "/dev/ttyS0/../../etc/shadow" is
  // refused. A terminal path that does not exist yet and an empty port are both accepted.
  struct Case {
    std::string type, port;
    int status;
    std::string error;
  } cases[] = {
      {"USB", "/dev/null", 400, "serial port \"/dev/null\"" + named},
      {"USB", "/etc/passwd", 400, "serial port \"/etc/passwd\"" + named},
      {"USB", "/dev/ttyS0/../../etc/shadow", 400,
       "serial port \"/dev/ttyS0/../../etc/shadow\"" + named},
      {"TCP", "10.0.0.5:4001", 400, "serial port \"10.0.0.5:4001\"" + named},
      {"TCP", "tcp://nohost", 400,
       "invalid tcp port \"tcp://nohost\" (missing port; expected tcp://host:port)"},
      {"GATEWAY", "gw", 400, "serial port \"gw\"" + named},
      {"USB", pts, 201, ""},
      {"USB", "/dev/ttyUSB7", 201, ""},  // not plugged in yet
      {"TCP", "tcp://10.0.0.5:4001", 201, ""},
      {"USB", "", 201, ""},  // no port yet
  };
  // Each case gets a line number of its own, so no case runs into the "already exists" answer
  // because of an earlier one.
  int64_t no = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.port);
    published_.clear();
    Json body = {{"lineNo", no}, {"lineType", c.type}, {"baudrate", 9600}, {"port", c.port}};
    auto w = Do("POST", "/api/v1/lines", json::Write(body));
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status != 201) {
      EXPECT_EQ(w.JSON()["error"], c.error);
      // The arrow goes through the Result to the optional inside it: the query itself worked and
      // found no row.
      EXPECT_FALSE(GetLine(*db_, "3905", no)->has_value());
      EXPECT_TRUE(published_.empty());
      // The same port given to a stored line leaves it as it was.
      ASSERT_EQ(Do("POST", "/api/v1/lines",
                   json::Write(Json{
                       {"lineNo", no}, {"lineType", c.type}, {"baudrate", 9600}, {"port", ""}}))
                    .status(),
                201);
      // Creating the line with an empty port published messages; they must not be counted against
      // the refused edit.
      published_.clear();
      w = Do("PUT", "/api/v1/lines/3905/" + std::to_string(no),
             json::Write(Json{{"port", c.port}}));
      EXPECT_EQ(w.status(), 400) << w.body();
      EXPECT_EQ(w.JSON()["error"], c.error);
      // The stored port is still the empty one, so the refusal came before the write.
      EXPECT_EQ((*GetLine(*db_, "3905", no))->port, "");
      EXPECT_TRUE(published_.empty());
    }
    ++no;
  }

  // The port list offers only what a line may be given: links to a terminal, not to a plain file
  // or to a device that is no terminal.
  testing::TempDir dev("hwapi-dev");
  ASSERT_TRUE(dev.ok());
  std::ofstream(dev.path() + "/plain") << "x";
  // Three links under names that look like serial ports, with different targets: a terminal, a
  // character device that is none, and a plain file. The first alone should be offered.
  ASSERT_EQ(::symlink(pts.c_str(), (dev.path() + "/ttyUSB0").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/null", (dev.path() + "/ttyUSB1").c_str()), 0);
  ASSERT_EQ(::symlink((dev.path() + "/plain").c_str(), (dev.path() + "/ttyACM0").c_str()), 0);
  server_->SetDevDirForTest(dev.path());
  auto ports = Do("GET", "/api/v1/ports");
  EXPECT_EQ(ports.status(), 200);
  // The entry is named under /dev even though the scan ran in the temporary directory.
  EXPECT_EQ(ports.body(), "[\"/dev/ttyUSB0\"]\n");
  ::close(pty);
}

// Follows one line from creation to deletion. Creating it sends a list change and then an item
// change, editing ends with an item change, and deleting ends with a list change that names the
// line as removed.
TEST_F(HwapiTest, LineLifecyclePublishesDataChanges) {
  // An empty list is answered as null and not as [].
  EXPECT_EQ(Do("GET", "/api/v1/lines").body(), "null\n");
  auto w = Do("POST", "/api/v1/lines",
              R"({"lineNo":2,"lineType":"usb","baudrate":9600,"port":" /dev/ttyUSB0 "})");
  ASSERT_EQ(w.status(), 201) << w.body();
  // Fatal, because the next checks index both messages.
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[0].topic, "FEMO/data_change/3905/line_list_change");
  EXPECT_EQ(json::Write(published_[0].body["payload"]),
            R"({"addedLineNos":[2],"removedLineNos":[]})");
  // The input "usb" and " /dev/ttyUSB0 " was upper-cased and trimmed before it was announced.
  EXPECT_EQ(published_[1].body["payload"]["line"]["lineType"], "USB");
  EXPECT_EQ(published_[1].body["payload"]["line"]["port"], "/dev/ttyUSB0");
  EXPECT_EQ(published_[1].body["source"], "svc_back");
  EXPECT_FALSE(published_[1].body.contains("traceId"));
  // The same line number again is refused in the API's words, not the store's.
  w = Do("POST", "/api/v1/lines",
         R"({"lineNo":2,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB1"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.JSON()["error"], "line 2 already exists");
  // Still the two messages of the first request; the refused duplicate added none.
  EXPECT_EQ(published_.size(), 2u);

  w = Do("GET", "/api/v1/lines/3905/2");
  ASSERT_EQ(w.status(), 200);
  // None of these three fields was sent, so the values are the defaults: disabled, a 40 ms read
  // timeout and normal mode.
  EXPECT_EQ(w.JSON()["enabled"], false);
  EXPECT_EQ(w.JSON()["readTimeoutMs"], 40);
  EXPECT_EQ(w.JSON()["mode"], "normal");

  // An edit may name a single field; the others keep their stored values.
  EXPECT_EQ(Do("PUT", "/api/v1/lines/3905/2", R"({"enabled":true})").status(), 200);
  EXPECT_EQ(published_.back().topic, "FEMO/data_change/3905/line_item_change");
  EXPECT_EQ(published_.back().body["payload"]["line"]["enabled"], true);

  // The missing line is reported before the port is judged, although "x" names no terminal either.
  EXPECT_EQ(Do("PUT", "/api/v1/lines/3905/9", R"({"port":"x"})").JSON()["error"],
            "line does not exist; provide baudrate to create");
  EXPECT_EQ(Do("PUT", "/api/v1/lines/abc/2", R"({"enabled":true})").status(), 400);
  // The whole segment has to be a number; "2x" is not read as 2.
  EXPECT_EQ(Do("GET", "/api/v1/lines/3905/2x").JSON()["error"], "invalid lineNo");
  EXPECT_EQ(Do("GET", "/api/v1/lines/3905/2/fix-baud").status(), 405);
  EXPECT_EQ(Do("GET", "/api/v1/lines/3905").status(), 400);

  // Deleting a line that is not there must publish nothing, so the count is taken just before.
  size_t before = published_.size();
  EXPECT_EQ(Do("DELETE", "/api/v1/lines/3905/7").status(), 404);
  EXPECT_EQ(published_.size(), before);
  EXPECT_EQ(Do("DELETE", "/api/v1/lines/3905/2").status(), 200);
  EXPECT_EQ(json::Write(published_.back().body["payload"]),
            R"({"addedLineNos":[],"removedLineNos":[2]})");
  // One event each for the creation, the edit and the deletion; the refused requests in between
  // left none.
  ASSERT_EQ(journal_.events.size(), 3u);
  EXPECT_EQ(journal_.events[0].type_code, "line.created");
  EXPECT_EQ(journal_.events[2].type_code, "line.deleted");
  // The source of an event is "api:" followed by the path of the request.
  EXPECT_EQ(journal_.events[2].source.topic, "api:/api/v1/lines/3905/2");
}

// Two GATEWAY lines on the same port form a pair, and the pair shares its settings. The test shows
// that an edit reaches the mate and that no third line can join the port.
TEST_F(HwapiTest, GatewayPairInvariants) {
  ASSERT_EQ(Do("POST", "/api/v1/lines",
               R"({"lineNo":1,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW0"})")
                .status(),
            201);
  ASSERT_EQ(Do("POST", "/api/v1/lines",
               R"({"lineNo":2,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW0"})")
                .status(),
            201);
  ASSERT_EQ(
      Do("PUT", "/api/v1/lines/3905/2", R"({"mode":"reserved","baudrate":19200,"enabled":true})")
          .status(),
      200);
  auto l1 = Do("GET", "/api/v1/lines/3905/1").JSON();
  EXPECT_EQ(l1["mode"], "reserved");
  EXPECT_EQ(l1["baudrate"], 19200);
  EXPECT_EQ(l1["enabled"], true);
  auto w = Do("POST", "/api/v1/lines",
              R"({"lineNo":3,"lineType":"USB","baudrate":9600,"port":"/dev/ttyGW0"})");
  EXPECT_EQ(w.JSON()["error"], "shared port is allowed only for lineType GATEWAY");
  // The right type this time, but the port already has its two lines.
  w = Do("POST", "/api/v1/lines",
         R"({"lineNo":3,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW0"})");
  EXPECT_EQ(w.JSON()["error"], "port \"/dev/ttyGW0\" already used by more than one other line");
}

// The hash stands for the settings of a running instance, so it has to stay the same for edits
// that do not concern it and change for those that do. In props the "redundancy" part counts,
// while a key beside it does not.
TEST_F(HwapiTest, SpecHashChangesOnlyWithRelevantSettings) {
  ASSERT_EQ(
      Do("POST", "/api/v1/lines",
         R"({"lineNo":2,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW1","enabled":true,"props":{"redundancy":{"b":1.5,"a":2}}})")
          .status(),
      201);
  ASSERT_EQ(Do("POST", "/api/v1/lines",
               R"({"lineNo":6,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW1"})")
                .status(),
            201);
  auto hash = [&] {
    auto inv = Do("GET", "/api/v1/runtime/inventory").JSON();
    EXPECT_EQ(inv["osdpInstances"].size(), 1u);
    EXPECT_EQ(inv["osdpInstances"][0]["mateLineNo"], 6);
    return inv["osdpInstances"][0]["specHash"].get<std::string>();
  };
  std::string h0 = hash();
  // SHA-1 has 20 bytes, written as 40 hex digits.
  EXPECT_EQ(h0.size(), 40u);
  struct Case {
    const char* path;
    const char* body;
    bool changes;
  } cases[] = {
      {"/api/v1/lines/3905/6", R"({"enabled":true})", false},
      {"/api/v1/lines/3905/2", R"({"props":{"redundancy":{"b":1.5,"a":2},"other":1}})", false},
      {"/api/v1/lines/3905/2", R"({"readTimeoutMs":50})", true},
      {"/api/v1/lines/3905/6", R"({"baudrate":19200})", true},
      {"/api/v1/lines/3905/2", R"({"props":{"redundancy":{"a":3}}})", true},
  };
  // Edits add up, so each hash is compared with the one just before it and not with the first.
  std::string prev = h0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_EQ(Do("PUT", c.path, c.body).status(), 200);
    std::string h = hash();
    EXPECT_EQ(h != prev, c.changes);
    prev = h;
  }
  // The hash is SHA-1 of the compact signature.
  LineDTO l;
  // Type and port are given unnormalised on purpose: the signature must upper-case "usb" and trim
  // " p ", or two spellings of the same line would hash differently.
  l.line_no = 1;
  l.line_type = "usb";
  l.port = " p ";
  l.baudrate = 9600;
  l.mode = "normal";
  l.read_timeout_ms = 40;
  Json sig = RuntimeLineSignatureFromDTO(l);
  // Key order is part of the check, since the hash is taken over this exact text. Without props
  // the signature has no redundancy key.
  EXPECT_EQ(
      json::Write(sig),
      R"({"lineNo":1,"lineType":"USB","port":"p","baudrate":9600,"mode":"normal","readTimeoutMs":40})");
}

TEST_F(HwapiTest, InventorySkipsLineWithoutType) {
  ASSERT_EQ(
      Do("POST", "/api/v1/lines", R"({"lineNo":1,"lineType":"USB","baudrate":9600,"enabled":true})")
          .status(),
      201);
  // A TCP line is accepted without a baudrate, which a USB line must have.
  ASSERT_EQ(Do("POST", "/api/v1/lines",
               R"({"lineNo":2,"lineType":"TCP","enabled":true,"port":"tcp://x:1"})")
                .status(),
            201);
  // Written straight to the table because the API refuses a line without a type. The type is kept
  // in props_json, so emptying that takes it away.
  ASSERT_TRUE(db_->Exec("UPDATE lines SET props_json='{}' WHERE line_no=2").ok());
  auto inv = Do("GET", "/api/v1/runtime/inventory").JSON();
  ASSERT_EQ(inv["osdpInstances"].size(), 1u);
  // The line with the type lost is left out without failing the whole inventory; the service id of
  // the other ends in its line number.
  EXPECT_EQ(inv["osdpInstances"][0]["serviceId"], "svc_osdp:1");
}

// The slice for the OSDP service must hold the channel key in clear, as that service needs it to
// talk to the device, while the ordinary JSON of a device hides it.
TEST_F(HwapiTest, OsdpSliceCarriesKeysButDataChangesDoNot) {
  ASSERT_EQ(
      Do("POST", "/api/v1/lines",
         R"({"lineNo":3,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW2","enabled":true})")
          .status(),
      201);
  ASSERT_EQ(Do("POST", "/api/v1/lines",
               R"({"lineNo":5,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW2"})")
                .status(),
            201);
  // Stored through CreateDevice and not through the API, so the test sets the key and the
  // capabilities directly.
  DeviceDTO d;
  d.controller_serial = "3905";
  d.line_no = 3;
  d.osdp_addr = 1;
  d.enabled = true;
  d.serial_number = 77;
  // Three forms of a count: a number, a number written as text, and a negative one. They give 2 +
  // 3 + 0 components, the 5 expected below.
  d.capabilities = Json::parse(R"({"readersCount":2,"contacts":"3","relaysCount":-1})");
  d.props = Json::parse(R"({"secureChannel":{"mode":"secure","confirmedScbk":"00112233"}})");
  auto id = CreateDevice(*db_, d);
  ASSERT_TRUE(id.ok()) << id.status().message();
  // A second device on the mate line, still in state "new"; the slice leaves it out, so one device
  // is expected below.
  DeviceDTO fresh;
  fresh.controller_serial = "3905";
  fresh.line_no = 5;
  fresh.state = "new";
  ASSERT_TRUE(CreateDevice(*db_, fresh).ok());

  // %2B is an encoded plus, so the server sees "+3" and takes it as 3.
  auto w = Do("GET", "/api/v1/osdp/config?lineNo=%2B3");
  ASSERT_EQ(w.status(), 200) << w.body();
  Json s = w.JSON();
  // Asking for the first line of a pair brings both of its lines.
  ASSERT_EQ(s["lines"].size(), 2u);
  ASSERT_EQ(s["devices"].size(), 1u);
  // Vendor, model and version were not set, so the passport leaves them out instead of sending
  // zeros.
  EXPECT_EQ(json::Write(s["devices"][0]["passport"]), R"({"serialNumber":77})");
  EXPECT_EQ(s["devices"][0]["props"]["secureChannel"]["confirmedScbk"], "00112233");
  EXPECT_EQ(s["deviceComponents"].size(), 5u);
  // The slice is handed out under the smaller number of a pair, and the message names the line to
  // ask for instead.
  EXPECT_EQ(Do("GET", "/api/v1/osdp/config?lineNo=5").JSON()["error"],
            "lineNo must be Line A (smaller lineNo of the pair); got 5 but paired line is 3");
  // A zero and a missing number get different messages.
  EXPECT_EQ(Do("GET", "/api/v1/osdp/config?lineNo=0").JSON()["error"], "invalid lineNo");
  EXPECT_EQ(Do("GET", "/api/v1/osdp/config").JSON()["error"], "lineNo is required");

  auto dev = GetDevice(*db_, *id);
  // Two conditions in one: the query succeeded, and it found the row.
  ASSERT_TRUE(dev.ok() && *dev);
  EXPECT_EQ((*dev)->ToJson()["props"]["secureChannel"]["confirmedScbk"], kRedactedSecret);

  // Lists without entries come out as null here too.
  auto b = Do("POST", "/api/v1/behavior/config").JSON();
  EXPECT_EQ(
      json::Write(b),
      R"({"accessObjectComponents":null,"accessObjectTags":null,"accessObjects":null,"bindings":null,"controllerSerial":"3905"})");
}

// Missing or unusable parts are filled with defaults, and keys that are not known are kept: a
// secureChannel that is the string "x" is replaced by the default object, while "k" survives.
// Values out of range are refused with their full path.
TEST(DevicePropsTest, Normalisation) {
  struct Case {
    const char* in;
    const char* out_or_error;
  } cases[] = {
      {"null", R"({"secureChannel":{"mode":"compatScbkd"}})"},
      {R"({"secureChannel":"x","k":1})", R"({"secureChannel":{"mode":"compatScbkd"},"k":1})"},
      {R"({"dalvJuv":null})", R"({"dalvJuv":null,"secureChannel":{"mode":"compatScbkd"}})"},
      {R"({"dalvJuv":{"readerProfile":{"rules":[{"slot":9}]}}})",
       "invalid device props: dalvJuv.readerProfile.rules[0].slot must be in 0..7"},
      {R"({"dalvJuv":{"readerProfile":{"rules":[{"storage":{"aid":"12345"}}]}}})",
       "invalid device props: dalvJuv.readerProfile.rules[0].storage.aid must be 6 hex chars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = NormalizeDeviceProps(Json::parse(c.in));
    if (r.ok()) {
      // Both sides are written with sorted keys, so the comparison does not depend on the order in
      // which defaults were added.
      EXPECT_EQ(json::Write(*r, json::WriteOptions{.sort_keys = true}),
                json::Write(Json::parse(c.out_or_error), json::WriteOptions{.sort_keys = true}));
    } else {
      EXPECT_EQ(r.status().message(), c.out_or_error);
      // Lets a caller tell bad input from other failures by the status itself, without comparing
      // text.
      EXPECT_TRUE(IsInvalidDeviceProps(r.status()));
    }
  }
  // An empty rule shows the defaults. The name counts from 1, "Rule 1", whereas the error paths
  // above count from 0, rules[0].
  auto r = NormalizeDeviceProps(Json::parse(R"({"dalvJuv":{"readerProfile":{"rules":[{}]}}})"));
  ASSERT_TRUE(r.ok());
  Json rule = (*r)["dalvJuv"]["readerProfile"]["rules"][0];
  EXPECT_EQ(rule["name"], "Rule 1");
  EXPECT_EQ(rule["isLast"], true);
  EXPECT_EQ(rule["storage"]["aid"], "000001");
  EXPECT_EQ(rule["output"]["speedMultiplier"], 1);
}

TEST_F(HwapiTest, ServiceCommandWhoseRecordFailsAnswersTheFailure) {
  // Makes the journal refuse the record while the rest of the server works as usual.
  journal_.fail_with = UnavailableError("database or disk is full");
  auto w = Do("POST", "/api/v1/runtime/services/svc_osdp:3/command", R"({"cmdType":"restart"})");
  // The answer is 500 although the journal's status was "unavailable"; the text says that the
  // change itself went through, so a client knows not to take it for undone.
  EXPECT_EQ(w.status(), 500) << w.body();
  EXPECT_EQ(w.JSON()["error"],
            "change stored, but its journal record failed: database or disk is full");
}

TEST_F(HwapiTest, ServiceCommandsAndControllers) {
  // The spaces around the command are trimmed before it is published.
  auto w = Do("POST", "/api/v1/runtime/services/svc_osdp:3/command", R"({"cmdType":" restart "})");
  ASSERT_EQ(w.status(), 202) << w.body();
  EXPECT_EQ(published_.back().topic, "FEMO/cmd/3905/service/svc_osdp:3");
  EXPECT_EQ(json::Write(published_.back().body["payload"]), R"({"cmdType":"restart"})");
  ASSERT_EQ(journal_.events.size(), 1u);
  EXPECT_EQ(journal_.events[0].type_code, "service.command_requested");
  EXPECT_EQ(journal_.events[0].result, "registered");
  EXPECT_EQ(journal_.events[0].severity_override, "warning");
  // Both references come from the service id: "svc_osdp:3" gives the instance "i-3" and the line
  // "3".
  EXPECT_EQ(journal_.events[0].refs[0].id, "i-3");
  EXPECT_EQ(journal_.events[0].refs[1].id, "3");
  // The id becomes a level of an MQTT topic, where a plus is a wildcard.
  EXPECT_EQ(Do("GET", "/api/v1/runtime/services/a+b/command").JSON()["error"], "invalid serviceId");
  EXPECT_EQ(Do("GET", "/api/v1/runtime/identity").body(), "{\"controllerSerial\":\"3905\"}\n");

  // An edit does not create a controller; an unknown serial answers 404.
  EXPECT_EQ(Do("PUT", "/api/v1/controllers/999", "{}").status(), 404);
  EXPECT_EQ(Do("PUT", "/api/v1/controllers/3905", R"({"enabled":false,"role":"x"})").status(), 200);
  auto c = Do("GET", "/api/v1/controllers/3905").JSON();
  EXPECT_EQ(c["role"], "x");
  // Puts the role back to "master" although the request above had set it to "x".
  ASSERT_TRUE(server_->EnsureMasterController().ok());
  EXPECT_EQ(Do("GET", "/api/v1/controllers").JSON()[0]["role"], "master");
  EXPECT_EQ(Do("GET", "/api/v1/controllers/a/b").JSON()["error"], "invalid controllerSerial");
}

TEST_F(HwapiTest, VendorsAndLineCommands) {
  EXPECT_EQ(Do("GET", "/api/v1/vendors").body(), "null\n");
  // Adding a model to a vendor that does not exist yet also creates the vendor, under a name made
  // from its code.
  auto w = Do("POST", "/api/v1/vendors/7/models", R"({"model":3,"modelName":"R3"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.JSON()["vendorName"], "Vendor 7");
  EXPECT_EQ(Do("GET", "/api/v1/vendors/0").JSON()["error"], "invalid vendorCode");
  // Seeds overwrite the names stored before. Entries with code 0 are passed over without an error:
  // the model "skip" and the vendor "zero" do not appear or fail the call.
  std::vector<VendorSeed> seeds{{7, "Seven", {{3, "R3b"}, {0, "skip"}}}, {0, "zero", {}}};
  ASSERT_TRUE(server_->UpsertVendorsFromConfig(seeds).ok());
  EXPECT_EQ(
      json::Write(Do("GET", "/api/v1/vendors/7").JSON()),
      R"({"vendorCode":7,"vendorName":"Seven","models":[{"vendorCode":7,"model":3,"modelName":"R3b"}]})");

  w = Do("POST", "/api/v1/lines/3905/4/fix-baud", R"({"instanceLineNo":3,"mode":"cancel"})");
  ASSERT_EQ(w.status(), 202) << w.body();
  EXPECT_EQ(published_.back().topic, "FEMO/cmd/3905/line/effective/4");
  // A cancel has no speeds to probe, and the field is still present as null.
  EXPECT_EQ(json::Write(published_.back().body["payload"]),
            R"({"cmdType":"fix_baud_cancel","params":{"lineNo":4,"probeBaudrates":null}})");
  // Both addresses are valid on their own, so it is their order that is refused.
  EXPECT_EQ(Do("POST", "/api/v1/lines/3905/4/discover",
               R"({"mode":"free_scan","addrStart":10,"addrEnd":5})")
                .JSON()["error"],
            "addrStart must be <= addrEnd");
  // A scan probes and assigns 0..125.
  struct ScanRange {
    std::string body, error;
  } ranges[] = {
      {R"({"mode":"free_scan","addrStart":-1})", "addrStart must be between 0 and 125"},
      {R"({"mode":"free_scan","addrStart":0,"addrEnd":126})", "addrEnd must be between 0 and 125"},
      {R"({"mode":"dalv","assignStart":126})", "assignStart must be between 0 and 125"},
      {R"({"mode":"free_scan","addrStart":0,"addrEnd":125})", ""},
  };
  // The last row sits exactly on both limits and is accepted, so 0 and 125 themselves belong to
  // the range.
  for (const ScanRange& c : ranges) {
    auto got = Do("POST", "/api/v1/lines/3905/4/discover", c.body);
    if (c.error.empty()) {
      EXPECT_EQ(got.status(), 202) << c.body << ": " << got.body();
    } else {
      EXPECT_EQ(got.status(), 400) << c.body;
      EXPECT_EQ(got.JSON()["error"], c.error) << c.body;
    }
  }
  // The mode has to be in lower case, unlike the lineType, which is taken in any case.
  EXPECT_EQ(Do("POST", "/api/v1/lines/3905/4/discover", R"({"mode":"FREE_SCAN"})").JSON()["error"],
            "invalid discovery mode");
  EXPECT_EQ(Do("POST", "/api/v1/lines/3x/4/logging", R"({"instanceLineNo":1})").JSON()["error"],
            "invalid controllerSerial");
  w = Do("POST", "/api/v1/lines/3905/1/logging", R"({"instanceLineNo":3,"level":" debug "})");
  ASSERT_EQ(w.status(), 202);
  EXPECT_EQ(published_.back().topic, "FEMO/cmd/3905/osdp/i-3");
  EXPECT_EQ(json::Write(published_.back().body["payload"]["params"]), R"({"level":"debug"})");
}

// The changes of a line that would break it or what rests on it: a speed no port takes (on an
// edit too), probe speeds of a baud repair that no port takes or that repeat, a device on a line
// that does not exist, deleting a line that still has devices, props beyond their bound.
TEST_F(HwapiTest, LineAndDeviceChangesThatWouldLeaveThemBroken) {
  ASSERT_EQ(Do("POST", "/api/v1/lines",
               R"({"lineNo":1,"lineType":"USB","port":"/dev/ttyUSB0","baudrate":9600})")
                .status(),
            201);
  // Limits that can be worked out: the port is 11 + 300 = 311 bytes against 255, and the props are
  // 9 + 1048576 + 2 = 1048587 bytes once the key and braces around the text are counted.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "/api/v1/lines/3905/1", R"({"baudrate":12345})", 400,
       "baudrate 12345 is not a speed a serial port can be set to (one of 1200, 2400, 4800, "
       "9600, 19200, 38400, 57600, 115200, 230400, 460800)"},
      {"PUT", "/api/v1/lines/3905/1", R"({"port":"/dev/ttyUSB)" + std::string(300, '1') + R"("})",
       400, "port must be at most 255 bytes"},
      {"POST", "/api/v1/lines/3905/1/fix-baud", R"({"instanceLineNo":1,"probeBaudrates":[0]})", 400,
       "probeBaudrates: 0 is not a speed a serial port can be set to (one of 1200, 2400, 4800, "
       "9600, 19200, 38400, 57600, 115200, 230400, 460800)"},
      {"POST", "/api/v1/lines/3905/1/fix-baud", R"({"instanceLineNo":1,"probeBaudrates":[-1]})",
       400,
       "probeBaudrates: -1 is not a speed a serial port can be set to (one of 1200, 2400, 4800, "
       "9600, 19200, 38400, 57600, 115200, 230400, 460800)"},
      {"POST", "/api/v1/lines/3905/1/fix-baud",
       R"({"instanceLineNo":1,"probeBaudrates":[9600,19200,9600]})", 400,
       "probeBaudrates: 9600 is given twice"},
      {"POST", "/api/v1/devices", R"({"deviceId":5,"lineNo":7,"osdpAddr":1})", 400,
       "line 7 does not exist on controller 3905"},
      {"POST", "/api/v1/devices",
       R"({"deviceId":5,"lineNo":1,"osdpAddr":1,"props":{"note":")" + std::string(1 << 20, 'x') +
           R"("}})",
       400, "invalid device props: props must be at most 65536 bytes of JSON, got 1048587"},
  };
  for (const auto& c : cases) {
    // Shortened because one of the bodies is larger than 1 MB.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 120));
    auto w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body().substr(0, 300);
    EXPECT_EQ(w.JSON()["error"], c.error);
  }
  // After the refusals the state is as before: device 5 does not exist and the line keeps its
  // speed.
  EXPECT_EQ(Do("GET", "/api/v1/devices/5").status(), 404);
  EXPECT_EQ(Do("GET", "/api/v1/lines/3905/1").JSON()["baudrate"], 9600);

  // The number 5 is still free, since both attempts to create it above were refused.
  ASSERT_EQ(Do("POST", "/api/v1/devices", R"({"deviceId":5,"lineNo":1,"osdpAddr":1})").status(),
            201);
  // Moving a device is held to the same rule as creating it: the target line must exist.
  EXPECT_EQ(Do("PUT", "/api/v1/devices/5", R"({"lineNo":8})").JSON()["error"],
            "line 8 does not exist on controller 3905");
  // Deleting a line does not take its devices along. The refusal leaves both the line and the
  // device's place on it, as the two reads below show.
  auto refused = Do("DELETE", "/api/v1/lines/3905/1");
  EXPECT_EQ(refused.status(), 409) << refused.body();
  EXPECT_EQ(refused.JSON()["error"],
            "line 1 still has 1 device(s): delete them or move them to another line first");
  EXPECT_EQ(Do("GET", "/api/v1/lines/3905/1").status(), 200);
  EXPECT_EQ(Do("GET", "/api/v1/devices/5").JSON()["lineNo"], 1);
  // The order matters: the line can go once its last device is gone.
  ASSERT_EQ(Do("DELETE", "/api/v1/devices/5").status(), 200);
  EXPECT_EQ(Do("DELETE", "/api/v1/lines/3905/1").status(), 200);
  // The counterpart of the refused probe lists: valid speeds without repeats are accepted, even
  // though the line was just deleted.
  auto good = Do("POST", "/api/v1/lines/3905/1/fix-baud",
                 R"({"instanceLineNo":1,"probeBaudrates":[9600,19200,115200]})");
  EXPECT_EQ(good.status(), 202) << good.body();
}

TEST_F(HwapiTest, HealthAndSchema) {
  auto h = Do("GET", "/health").JSON();
  EXPECT_EQ(h["status"], "ok");
  // Every migration of the directory is applied (other modules add their own files).
  EXPECT_GE(h["schemaVersion"].get<int64_t>(), 1);
  // The version is compared with the number of migration files found and not with a fixed value,
  // so adding a migration does not break the test.
  EXPECT_EQ(h["schemaVersion"], h["migrationsSeen"]);
  EXPECT_EQ(Do("GET", "/schema").JSON()[0]["version"], 1);
  // The port list has no items below it, so a longer path is not found.
  EXPECT_EQ(Do("GET", "/api/v1/ports/1").status(), 404);
}

}  // namespace
}  // namespace acs::hwapi
