/*
 * Runs MultipartReader over one hand-built two-part body and several broken ones, with the input
 * cut into chunks of a chosen size. TricklingBody feeds the reader, ParseAll loops NextPart and
 * ReadAll into a vector of ParsedPart, and the tests compare that vector or the status of the
 * first failure. Two tests drive the reader directly, to leave part data unread and to build it
 * from a request's Content-Type.
 */
#include "common/http/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/testing/recorder.h"

namespace acs::http {
namespace {

using ::acs::testing::NewRequest;

// Hands out the body a few bytes at a time, so boundaries fall across reads.
class TricklingBody : public BodyReader {
 public:
  TricklingBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  // Copies the smallest of the caller's room, the step and what is left. Once pos_ reaches the end
  // it returns 0, which marks the end of the body.
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

const char kBoundary[] = "XyZ123";

// The second delimiter carries two blanks before its CRLF. The second part's data starts with a
// CRLF and "--XyZ12", one character short of the delimiter, so a reader must compare to the end
// before it cuts. That data is 29 + 5000 = 5029 bytes.
std::string Body() {
  return "preamble to ignore\r\n"
         "--XyZ123\r\n"
         "Content-Disposition: form-data; name=\"meta\"\r\n"
         "\r\n"
         "{\"version\":\"1.2\"}\r\n"
         "--XyZ123  \r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"C/dir/fw.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n"
         "\r\n" +
         std::string("\r\n--XyZ12 almost a boundary\r\n") + std::string(5000, 'F') +
         "\r\n--XyZ123--\r\n"
         "epilogue";
}

struct ParsedPart {
  std::string name, filename, content_type, data;
};

// An error from NextPart or ReadAll is returned at once and drops the parts gathered so far.
Result<std::vector<ParsedPart>> ParseAll(BodyReader& body, MultipartLimits limits = {}) {
  MultipartReader mr(body, kBoundary, limits);
  std::vector<ParsedPart> out;
  for (;;) {
    ACS_ASSIGN_OR_RETURN(bool more, mr.NextPart());
    if (!more) return out;
    ParsedPart p;
    p.name = mr.part().FormName();
    p.filename = mr.part().FileName();
    p.content_type = mr.part().headers.Get("content-type");
    ACS_ASSIGN_OR_RETURN(p.data, mr.ReadAll());
    out.push_back(std::move(p));
  }
}

TEST(MultipartTest, PartsAcrossReadSizes) {
  for (size_t step : {1, 3, 7, 64, 100000}) {
    TricklingBody body(Body(), step);
    auto parts = ParseAll(body);
    ASSERT_TRUE(parts.ok()) << step << ": " << parts.status().message();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "meta");
    EXPECT_EQ((*parts)[0].data, "{\"version\":\"1.2\"}");
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].filename, "fw.bin");
    EXPECT_EQ((*parts)[1].content_type, "application/octet-stream");
    EXPECT_EQ((*parts)[1].data, "\r\n--XyZ12 almost a boundary\r\n" + std::string(5000, 'F'))
        << step;
  }
}

TEST(MultipartTest, SkippingUnreadParts) {
  TricklingBody body(Body(), 13);
  MultipartReader mr(body, kBoundary);
  ASSERT_TRUE(mr.NextPart().value());
  ASSERT_TRUE(mr.NextPart().value());  // the first part's data is skipped
  EXPECT_EQ(mr.part().FormName(), "file");
  EXPECT_FALSE(mr.NextPart().value());
  // The end is sticky: another call after the last part reports false again.
  EXPECT_FALSE(mr.NextPart().value());
}

// The 17 bytes of "meta" fit a part limit of 1000, the 5029 of "file" do not; the first header
// line alone is over 20 bytes. The last case passes because 5029 is under 5100 and the whole body
// is under 6000.
TEST(MultipartTest, Limits) {
  struct Case {
    MultipartLimits limits;
    StatusCode code;
  } cases[] = {
      {{.max_part_bytes = 1000}, StatusCode::kResourceExhausted},
      {{.max_total_bytes = 2000}, StatusCode::kResourceExhausted},
      {{.max_header_bytes = 20}, StatusCode::kResourceExhausted},
      {{.max_parts = 1}, StatusCode::kResourceExhausted},
      {{.max_part_bytes = 5100, .max_total_bytes = 6000}, StatusCode::kOk},
  };
  for (const auto& tc : cases) {
    TricklingBody body(Body(), 512);
    auto parts = ParseAll(body, tc.limits);
    EXPECT_EQ(parts.status().code(), tc.code) << parts.status().message();
  }
}

// In order: no delimiter, data without a closing delimiter, a header line without a colon, and
// text glued to the delimiter.
TEST(MultipartTest, MalformedBodies) {
  for (std::string bad :
       {std::string("no boundary at all"),
        std::string(
            "--XyZ123\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\ndata without end"),
        std::string("--XyZ123\r\nbroken header line\r\n\r\nx\r\n--XyZ123--"),
        std::string("--XyZ123garbage\r\n\r\nx\r\n--XyZ123--")}) {
    TricklingBody body(bad, 5);
    auto parts = ParseAll(body);
    EXPECT_EQ(parts.status().code(), StatusCode::kInvalidArgument) << bad;
  }
}

TEST(MultipartTest, ReaderFromRequestContentType) {
  Request r = NewRequest("POST", "/up", Body());
  r.headers.Set("Content-Type", "multipart/form-data; boundary=\"XyZ123\"");
  auto mr = NewMultipartReader(r);
  ASSERT_TRUE(mr.ok()) << mr.status().message();
  EXPECT_TRUE(mr->NextPart().value());
  EXPECT_EQ(mr->ReadAll().value(), "{\"version\":\"1.2\"}");

  Request plain = NewRequest("POST", "/up", "x");
  plain.headers.Set("Content-Type", "application/json");
  EXPECT_EQ(NewMultipartReader(plain).status().code(), StatusCode::kInvalidArgument);
  plain.headers.Set("Content-Type", "multipart/form-data");
  EXPECT_EQ(NewMultipartReader(plain).status().message(),
            "no multipart boundary param in Content-Type");
}

// A quoted value may hold blanks, a backslash escape inside it is undone, the name is matched
// without regard to case, and a missing parameter gives an empty string.
TEST(HeaderParamTest, Table) {
  EXPECT_EQ(HeaderParam("form-data; name=\"a b\"; filename=x.bin", "name"), "a b");
  EXPECT_EQ(HeaderParam("form-data; name=\"a b\"; filename=x.bin", "filename"), "x.bin");
  EXPECT_EQ(HeaderParam("form-data; NAME=\"q\\\"x\"", "name"), "q\"x");
  EXPECT_EQ(HeaderParam("form-data", "name"), "");
}

}  // namespace
}  // namespace acs::http
