// The firmware store and the firmware write through the hardware API router: file names, listing,
// uploads with eviction and limits, delete, download, and the write and cancel commands.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/temp_dir.h"
#include "svc_back/internal/hwapi/firmware.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/hwapi/test_fixture.h"
#include "svc_back/internal/hwapi/test_writer.h"

namespace acs::hwapi {
namespace {

namespace fs = std::filesystem;

class FirmwareTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the steps below would go on with a fixture that is only half built.
    if (HasFatalFailure()) return;
    StoreLines({1});
    // The fixture does not create this subdirectory itself, so the first listing of a test runs
    // before anything was put there.
    server_->SetFirmwareDir(dir_.path() + "/firmware");
  }
  // A multipart upload of `content` with the part's file name and an optional "name" field.
  RecordingWriter Upload(const std::string& file_name, const std::string& content,
                         const std::string& name = "", const std::string& query = "") {
    // Must not occur inside any content or name passed in, since both go into the body unescaped;
    // the short texts and runs of one letter used here cannot contain it.
    const std::string b = "XbOuNdArY";
    std::string body;
    // An empty name sends no field at all, which is how a test lets the file name of the part or
    // the query decide.
    if (!name.empty()) {
      body +=
          "--" + b + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n";
    }
    // The line break before the closing boundary belongs to the delimiter and not to the content,
    // so "image-one" arrives as 9 bytes and an empty content as a truly empty image.
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            file_name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content +
            "\r\n--" + b + "--\r\n";
    http::Request r = testing::NewRequest("POST", "/api/v1/firmware" + query, body);
    // The header gives the boundary bare; in the body each use has two more dashes in front, and
    // the last one two more behind.
    r.headers.Set("Content-Type", "multipart/form-data; boundary=" + b);
    RecordingWriter w;
    handler_(w, r);
    return w;
  }
  // Every directory entry counts, temporary files included, so comparing this list also shows
  // whether a refused upload left something behind. The iterator throws when the directory is
  // missing, so call it after an upload has succeeded.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path() + "/firmware"))
      out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare whole lists. Byte order puts
    // a leading dot before upper case and upper case before lower case.
    std::sort(out.begin(), out.end());
    return out;
  }
  // GoogleTest builds a new fixture object for each test, so images never carry over from one test
  // to the next.
  testing::TempDir dir_{"hwapi-firmware"};
};

// The exact message is compared because it tells which rule stopped the name. An overflowing
// number is reported like a negative one: 99999999999999999999 does not fit int64_t and gives
// "invalid model".
TEST(FirmwareNames, Grammar) {
  struct Case {
    std::string name, error;  // error empty: parses
  } cases[] = {
      {"A14C0D_7_1_fw1.2.3.bin", ""},
      {" 0xa14c0d_7_1_FW01.02.003.BIN ", ""},
      {"", "empty filename"},
      {"a/A1_1_1_fw1.2.3.bin", "filename must not contain path separators"},
      {"a\\A1_1_1_fw1.2.3.bin", "filename must not contain path separators"},
      {"A1_1_1_fw1.2.3.img", "filename must end with .bin"},
      {"A1_1_fw1.2.3.bin", "expected vendorCodeHex_model_version_fwM.m.b.bin"},
      {"A1_1_1_1_fw1.2.3.bin", "expected vendorCodeHex_model_version_fwM.m.b.bin"},
      {"0_1_1_fw1.2.3.bin", "invalid vendorCode hex"},
      {"0x_1_1_fw1.2.3.bin", "invalid vendorCode hex"},
      {"A1_-1_1_fw1.2.3.bin", "invalid model"},
      {"A1_1_-2_fw1.2.3.bin", "invalid device version"},
      {"A1_1_1_fw1.2.bin", "invalid firmware version, expected M.m.b"},
      {"A1_1_1_fw1.2.3.4.bin", "invalid firmware version, expected M.m.b"},
      {"A1_99999999999999999999_1_fw1.2.3.bin", "invalid model"},
  };
  for (const auto& c : cases) {
    auto id = ParseFirmwareFilename(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(id.ok()) << c.name << ": " << id.status().message();
    } else {
      EXPECT_EQ(id.status().message(), c.error) << c.name;
    }
  }
  // Follows one loosely written name through the parser: the leading and trailing space go, "0x"
  // is dropped, the hex is upper-cased, "FW" and ".BIN" match in any case, and 01.02.003 is read
  // as numbers, so it prints as 1.2.3.
  auto id = ParseFirmwareFilename(" 0xa14c0d_7_1_FW01.02.003.BIN ");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->vendor_code, 0xA14C0D);
  EXPECT_EQ(id->vendor_code_hex, "A14C0D");
  EXPECT_EQ(id->FwVersion(), "1.2.3");
  EXPECT_EQ(id->CanonicalName(), "A14C0D_7_1_fw1.2.3.bin");
}

// One store is carried through all the steps, so their order matters: later lists and downloads
// rely on which images the earlier uploads replaced, evicted or kept.
TEST_F(FirmwareTest, UploadListEvictDeleteAndDownload) {
  auto empty = Do("GET", "/api/v1/firmware");
  ASSERT_EQ(empty.status(), 200) << empty.body();
  EXPECT_EQ(empty.body(), "{\"items\":[]}\n");

  // The names have to be in the database before the upload, because the answer and the journal
  // label below show them beside the codes.
  ASSERT_TRUE(UpsertVendor(*db_, 0xA14C0D, "Dalv").ok());
  ASSERT_TRUE(UpsertVendorModel(*db_, 0xA14C0D, 7, "Juv").ok());
  // The "name" field wins over the file name of the part; "ignored.bin" alone would fail the
  // grammar, as it lacks the four parts.
  auto up = Upload("ignored.bin", "image-one", "0XA14C0D_7_1_FW01.02.003.BIN");
  ASSERT_EQ(up.status(), 201) << up.body();
  Json item = up.JSON()["item"];
  // The image keeps the name as it was sent, while the fields taken from it are normalised.
  // CanonicalName would give A14C0D_7_1_fw1.2.3.bin instead.
  EXPECT_EQ(item["name"], "0XA14C0D_7_1_FW01.02.003.BIN");
  EXPECT_EQ(item["vendorCodeHex"], "A14C0D");
  EXPECT_EQ(item["fwVersion"], "1.2.3");
  EXPECT_EQ(item["vendorName"], "Dalv");
  EXPECT_EQ(item["modelName"], "Juv");
  EXPECT_EQ(item["size"], 9);
  // SHA-256 has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(item["sha256"].get<std::string>().size(), 64u);
  // With nothing evicted the answer holds null, not an empty array; a client has to accept both
  // null and a list.
  EXPECT_TRUE(up.JSON()["evicted"].is_null());
  ASSERT_EQ(journal_.events.size(), 1u);
  EXPECT_EQ(journal_.events[0].type_code, "firmware.uploaded");
  EXPECT_EQ(journal_.events[0].refs[0].label, "Dalv Juv");

  // The same triple under another name evicts the first image once the new one is in place; the
  // same name again replaces it and evicts nothing.
  auto second = Upload("dir/A14C0D_7_1_fw2.0.0.bin", "image-two");
  // "dir/" is cut off before the grammar sees the name, which would otherwise refuse the
  // separator; the file list further down shows the bare name.
  ASSERT_EQ(second.status(), 201) << second.body();
  // Eviction goes by the parsed vendor, model and device version, so "0XA14C0D" and "A14C0D" count
  // as the same vendor although the names differ.
  EXPECT_EQ(json::Write(second.JSON()["evicted"]), R"(["0XA14C0D_7_1_FW01.02.003.BIN"])");
  // One byte longer than the image before it, so the download below can tell that the content was
  // really replaced.
  auto again = Upload("A14C0D_7_1_fw2.0.0.bin", "image-two!");
  ASSERT_EQ(again.status(), 201);
  EXPECT_TRUE(again.JSON()["evicted"].is_null());
  // Here the name comes from the query. Device version 2 makes it another triple, so the image for
  // version 1 stays in place.
  ASSERT_EQ(Upload("x.bin", "v2", "", "?name=A14C0D_7_2_fw1.0.0.bin").status(), 201);

  // Refused uploads keep nothing behind.
  struct Refused {
    // An empty name means that no field is sent and file_name is judged instead, as in the first
    // two rows.
    std::string file_name, content, name;
    int status;
    std::string error;
  } refused[] = {
      {"A14C0D_7_3_fw1.0.0.bin", "", "", 400, "empty firmware image"},
      {"readme.txt", "x", "", 400, "invalid firmware filename: filename must end with .bin"},
      {"x.bin", "x", "A14C0D_ 7_3_fw1.0.0.bin", 400,
       "invalid firmware filename: filename must not contain control characters or white space"},
      {"x.bin", "x", "A14C0D_7_3\t_fw1.0.0.bin", 400,
       "invalid firmware filename: filename must not contain control characters or white space"},
  };
  for (const auto& c : refused) {
    auto w = Upload(c.file_name, c.content, c.name);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.JSON()["error"], c.error) << c.name;
  }
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"A14C0D_7_1_fw2.0.0.bin", "A14C0D_7_2_fw1.0.0.bin"}));
  {
    // Built without Upload so that the test sets no multipart content type. Just the start of the
    // message is compared; the rest comes from the form parser.
    http::Request r = testing::NewRequest("POST", "/api/v1/firmware", "plain");
    RecordingWriter w;
    handler_(w, r);
    EXPECT_EQ(w.status(), 400);
    EXPECT_TRUE(w.JSON()["error"].get<std::string>().starts_with("invalid multipart form: "));
  }
  // Hand-placed files that do not follow the grammar never show.
  ASSERT_TRUE(testing::WriteTextFile(dir_.path() + "/firmware/readme.txt", "x").ok());
  ASSERT_TRUE(testing::WriteTextFile(dir_.path() + "/firmware/.upload-1.tmp", "x").ok());
  // The trailing slash reaches the same listing as the bare path used at the start of the test.
  auto list = Do("GET", "/api/v1/firmware/");
  ASSERT_EQ(list.status(), 200);
  ASSERT_EQ(list.JSON()["items"].size(), 2u);
  EXPECT_EQ(list.JSON()["items"][0]["deviceVersion"], 1);
  EXPECT_EQ(list.JSON()["items"][1]["deviceVersion"], 2);

  // The refusals come in kinds: 405 for a method the path does not take, 400 for a path, encoding
  // or name that is malformed, and 404 for a well-formed name with no image behind it.
  struct Route {
    std::string method, target;
    int status;
    std::string error;
  } routes[] = {
      {"DELETE", "/api/v1/firmware/", 405, "method not allowed"},
      {"GET", "/api/v1/firmware/A14C0D_7_1_fw2.0.0.bin", 405, "method not allowed"},
      {"DELETE", "/api/v1/firmware/A14C0D_7_1_fw2.0.0.bin/content", 405, "method not allowed"},
      {"GET", "/api/v1/firmware/a/b", 400, "invalid firmware path"},
      {"GET", "/api/v1/firmware/A14C0D_7_1_fw2.0.0.bin%zz/content", 400,
       "invalid firmware name encoding"},
      {"GET", "/api/v1/firmware/readme.txt/content", 400, "filename must end with .bin"},
      {"GET", "/api/v1/firmware/A14C0D_7_9_fw1.0.0.bin/content", 404, "firmware not found"},
      {"DELETE", "/api/v1/firmware/A14C0D_7_9_fw1.0.0.bin", 404, "firmware not found"},
  };
  for (const auto& c : routes) {
    auto w = Do(c.method, c.target);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target << " " << w.body();
    EXPECT_EQ(w.JSON()["error"], c.error) << c.target;
  }
  // %5F is an underscore: the segment is decoded before the lookup, and the download header below
  // carries the decoded name.
  auto content = Do("GET", "/api/v1/firmware/A14C0D%5F7_1_fw2.0.0.bin/content");
  ASSERT_EQ(content.status(), 200);
  EXPECT_EQ(content.body(), "image-two!");
  EXPECT_EQ(content.headers().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(content.headers().Get("Content-Disposition"),
            "attachment; filename=\"A14C0D_7_1_fw2.0.0.bin\"");
  EXPECT_FALSE(content.headers().Get("Last-Modified").empty());

  // Drops the events of the uploads so that the count below covers the deletion alone.
  journal_.events.clear();
  ASSERT_EQ(Do("DELETE", "/api/v1/firmware/A14C0D_7_2_fw1.0.0.bin").status(), 200);
  ASSERT_EQ(journal_.events.size(), 1u);
  EXPECT_EQ(journal_.events[0].type_code, "firmware.deleted");
  // Deleting takes away the named image and leaves the hand-placed files, which the listing hid,
  // where they are.
  EXPECT_EQ(Files(),
            (std::vector<std::string>{".upload-1.tmp", "A14C0D_7_1_fw2.0.0.bin", "readme.txt"}));
}

// Each byte of the image is the digit of its own offset, so a body shows at once which range was
// served. "bytes=-30" asks for more than the 10 bytes there are, is cut to 0-9 and still answers
// 206. The unit matches in any case, but a space before "=" makes the header malformed, so it is
// ignored.
TEST_F(FirmwareTest, DownloadServesOneByteRange) {
  ASSERT_EQ(Upload("A14C0D_7_1_fw2.0.0.bin", "0123456789").status(), 201);
  const std::string target = "/api/v1/firmware/A14C0D_7_1_fw2.0.0.bin/content";
  // Taken from the server's own answer, so the If-Range and If-Modified-Since dates match to the
  // letter whatever the clock says.
  const std::string modified = Do("GET", target).headers().Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  struct Case {
    std::string range, if_range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-5", "", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", "", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-40", "", 206, "89", "bytes 8-9/10"},
      {"Bytes=0-0", "", 206, "0", "bytes 0-0/10"},
      {"bytes = 0-0", "", 200, "0123456789", ""},
      {"bytes=4-4", modified, 206, "4", "bytes 4-4/10"},
      // An image changed since the client's part was read: the whole image.
      {"bytes=4-4", "Thu, 01 Jan 1970 00:00:00 GMT", 200, "0123456789", ""},
      {"bytes=10-", "", 416, "", "bytes */10"},
      {"bytes=-0", "", 416, "", "bytes */10"},
      // Several ranges, other units and malformed ranges are ignored: the whole image.
      {"bytes=0-1,4-5", "", 200, "0123456789", ""},
      {"items=0-1", "", 200, "0123456789", ""},
      {"bytes=5-2", "", 200, "0123456789", ""},
      {"bytes=x-", "", 200, "0123456789", ""},
      {"bytes=", "", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    http::Request r = testing::NewRequest("GET", target);
    r.headers.Set("Range", c.range);
    if (!c.if_range.empty()) r.headers.Set("If-Range", c.if_range);
    RecordingWriter w;
    handler_(w, r);
    EXPECT_EQ(w.status(), c.status) << c.range;
    EXPECT_EQ(w.headers().Get("Content-Range"), c.content_range) << c.range;
    // Sent with 200, 206 and 416 alike, so a client learns that ranges work even when its own was
    // ignored.
    EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes") << c.range;
    // A 416 carries a JSON error in place of image bytes, so neither the body nor its length is
    // compared with the table.
    if (c.status == 416) {
      EXPECT_EQ(w.JSON()["error"], "requested range not satisfiable") << c.range;
    } else {
      EXPECT_EQ(w.body(), c.body) << c.range;
      // The length is that of the part sent, 4 for "bytes=2-5"; the full size of 10 stands in
      // Content-Range.
      EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(c.body.size())) << c.range;
    }
  }
  // An unchanged image answers 304 before any range is looked at.
  http::Request r = testing::NewRequest("GET", target);
  r.headers.Set("If-Modified-Since", modified);
  r.headers.Set("Range", "bytes=0-1");
  RecordingWriter w;
  handler_(w, r);
  EXPECT_EQ(w.status(), 304);
}

TEST_F(FirmwareTest, SizeLimit) {
  // The limit is inclusive: 64 << 20 = 67108864 bytes pass and one more is refused.
  const std::string exact(kMaxFirmwareBytes, 'a');
  auto ok = Upload("A1_1_1_fw1.0.0.bin", exact);
  ASSERT_EQ(ok.status(), 201) << ok.body();
  // A different device version keeps this image from evicting the first one, so had it been
  // stored, the list below would show two files.
  auto big = Upload("A1_1_2_fw1.0.0.bin", exact + "b");
  EXPECT_EQ(big.status(), 413);
  EXPECT_EQ(big.JSON()["error"], "firmware image exceeds size limit");
  EXPECT_EQ(Files(), (std::vector<std::string>{"A1_1_1_fw1.0.0.bin"}));
}

// An image for the device's own version is preferred; otherwise one for another version of the
// same vendor and model is taken. Device 1 (version 2) gets the version 2 image, while device 2
// (version 3) and device 3 (no version) get the one for version 1.
TEST_F(FirmwareTest, WriteAndCancelPickTheImageAndPublish) {
  ASSERT_EQ(Upload("A14C0D_7_1_fw1.0.0.bin", "v1").status(), 201);
  ASSERT_EQ(Upload("A14C0D_7_2_fw1.0.0.bin", "v2").status(), 201);
  // 10570765 is 0xA14C0D, the vendor in the file names. Device 6 has neither an image nor a serial
  // number and answers 404, so the image is looked up before the serial is checked; device 5 lacks
  // a model and fails before both.
  const std::string devices[] = {
      R"({"deviceId":1,"lineNo":1,"osdpAddr":1,"pidVendorCode":10570765,"pidModel":7,"pidVersion":2,"serialNumber":55})",
      R"({"deviceId":2,"lineNo":1,"osdpAddr":2,"pidVendorCode":10570765,"pidModel":7,"pidVersion":3,"serialNumber":56})",
      R"({"deviceId":3,"lineNo":1,"osdpAddr":3,"pidVendorCode":10570765,"pidModel":7,"serialNumber":57})",
      R"({"deviceId":4,"lineNo":1,"osdpAddr":4,"pidVendorCode":10570765,"pidModel":7,"serialNumber":0})",
      R"({"deviceId":5,"lineNo":1,"osdpAddr":5,"pidVendorCode":10570765})",
      R"({"deviceId":6,"lineNo":1,"osdpAddr":6,"pidVendorCode":10570765,"pidModel":8,"serialNumber":0})",
  };
  for (const auto& d : devices) ASSERT_EQ(Do("POST", "/api/v1/devices", d).status(), 201) << d;
  // Creating the devices publishes and journals too; clearing here lets the final count of events
  // cover the commands alone.
  published_.clear();
  journal_.events.clear();
  struct Case {
    std::string route, body;
    int status;
    std::string error, image;  // image: the name published for a write
  } cases[] = {
      {"firmware-write", R"({"deviceId":1,"fileId":3})", 202, "", "A14C0D_7_2_fw1.0.0.bin"},
      {"firmware-write", R"({"deviceId":2})", 202, "", "A14C0D_7_1_fw1.0.0.bin"},
      {"firmware-write", R"({"deviceId":3,"fileId":null})", 202, "", "A14C0D_7_1_fw1.0.0.bin"},
      {"firmware-write", R"({"deviceId":4})", 409,
       "device serial number is unknown; required for activation", ""},
      {"firmware-write", R"({"deviceId":5})", 409,
       "device passport (vendor/model) is unknown; cannot match firmware", ""},
      {"firmware-write", R"({"deviceId":6})", 404,
       "no firmware file uploaded for this device (vendor/model)", ""},
      {"firmware-write", R"({"deviceId":9})", 404, "device not found", ""},
      {"firmware-write", R"({"deviceId":0})", 400, "deviceId is required", ""},
      {"firmware-write", R"({"deviceId":1,"x":1})", 400, "json: unknown field \"x\"", ""},
      {"firmware-cancel", R"({"deviceId":1,"fileId":1})", 400, "json: unknown field \"fileId\"",
       ""},
      {"firmware-cancel", R"({"deviceId":5})", 202, "", ""},
  };
  for (const auto& c : cases) {
    published_.clear();
    auto w = Do("POST", "/api/v1/" + c.route, c.body);
    EXPECT_EQ(w.status(), c.status) << c.route << " " << c.body << " " << w.body();
    if (c.status != 202) {
      EXPECT_EQ(w.JSON()["error"], c.error) << c.body;
      EXPECT_TRUE(published_.empty());
      continue;
    }
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(published_.size(), 1u);
    Json cmd = published_[0].body;
    EXPECT_EQ(cmd["traceId"], w.JSON()["traceId"]);
    const bool write = c.route == "firmware-write";
    // The whole id must match: a prefix that tells the two commands apart, then 16 lower-case hex
    // digits.
    EXPECT_TRUE(
        std::regex_match(cmd["traceId"].get<std::string>(),
                         std::regex(write ? "fw-write-[0-9a-f]{16}" : "fw-cancel-[0-9a-f]{16}")));
    // A cancel picks no image and so needs no passport: device 5, refused for a write, is accepted
    // here with empty params.
    if (!write) {
      EXPECT_EQ(json::Write(cmd["payload"]["params"]), "{}");
      continue;
    }
    Json params = cmd["payload"]["params"];
    EXPECT_EQ(params["name"], c.image);
    // A fileId that is absent or null is published as 0; just the first row sends a 3.
    EXPECT_EQ(params["fileId"], c.body.find("\"fileId\":3") != std::string::npos ? 3 : 0);
    EXPECT_EQ(params["vendorCode"], 10570765);
    EXPECT_EQ(params["sha256"], w.JSON()["firmware"]["sha256"]);
    // Both images, "v1" and "v2", are two bytes long.
    EXPECT_EQ(params["size"], 2);
    EXPECT_EQ(w.JSON()["firmware"]["name"], c.image);
  }
  // Three accepted writes and one cancel; the refused requests leave no event.
  ASSERT_EQ(journal_.events.size(), 4u);
  EXPECT_EQ(journal_.events[0].type_code, "firmware.write.requested");
  EXPECT_EQ(json::Write(journal_.events[0].context.value_or(Json()))
                .find("\"firmware\":\"A14C0D_7_2_fw1.0.0.bin\""),
            json::Write(journal_.events[0].context.value_or(Json())).find("\"firmware\":\""));
  EXPECT_EQ(journal_.events[3].type_code, "firmware.write.cancelled");

  // A second server that is given no publisher, unlike the one of the fixture: both commands then
  // answer 503 instead of accepting what could not be sent.
  auto bare = std::make_unique<Server>(db_, stores_.Path("config"),
                                       db::testing::MigrationsDir("config"), "3905", nullptr);
  auto h = bare->Handler();
  for (const char* route : {"/api/v1/firmware-write", "/api/v1/firmware-cancel"}) {
    http::Request r = testing::NewRequest("POST", route, R"({"deviceId":1})");
    RecordingWriter w;
    h(w, r);
    EXPECT_EQ(w.status(), 503) << route;
    EXPECT_EQ(w.JSON()["error"], "mqtt is not configured");
  }
  EXPECT_EQ(Do("GET", "/api/v1/firmware-write").status(), 405);
}

}  // namespace
}  // namespace acs::hwapi
