/*
 * Checks gzip answers from both ends: handlers write through CompressLargeJson into a recorder,
 * and the recorded bytes are inflated with zlib and compared with the original text. The cases
 * cover an answer compressed whole after the handler returns, one that a flush turns into a gzip
 * stream, and those that must pass unchanged. Parsing of Accept-Encoding has its own table.
 */
#include "common/http/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "common/testing/recorder.h"

namespace acs::http {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// The text of a gzip member; with `whole` false, what its bytes so far decode to (a stream cut at
// a sync point).
std::string Gunzip(const std::string& gz, bool whole = true) {
  z_stream z{};
  // 15 is the largest window and adding 16 makes zlib accept only the gzip wrapper, so a bare zlib
  // stream fails here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<no inflater>";
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // The loop ends at Z_STREAM_END, at a data error, or at Z_BUF_ERROR, which inflate gives when it
  // can make no progress, as when a cut stream runs out of input.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  }
  inflateEnd(&z);
  // For a cut stream, running out of input is the expected end. With `whole` true the same state
  // yields "<not gzip>", so a member without its trailer fails the comparison.
  if (!whole && rc == Z_BUF_ERROR && z.avail_in == 0) return out;
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Names match in any letter case, "*" covers gzip, zero refuses however it is spelled, and
// "x-gzip2" shows that a name merely containing gzip does not count.
TEST(AcceptsGzipTest, Codings) {
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"deflate, GZIP;q=0.5", true},
      {"*", true},
      {"", false},
      {"br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, br", false},
      {"x-gzip2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

// A handler answering `body` as `type` with `status`, flushing first when `flush`.
Handler Answer(std::string body, std::string type, int status = 200, bool flush = false,
               bool encoded = false) {
  // Captures by copy, because the handler runs after Answer and its parameters are gone.
  return [=](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Type", type);
    if (encoded) w.headers().Set("Content-Encoding", "br");
    w.WriteHeader(status);
    // Flushes before any body byte is written, so nothing is held yet and the answer passes
    // through instead of becoming a gzip stream.
    if (flush) w.Flush();
    // Two writes make sure that a body arriving in pieces is put together in order.
    w.Write(body.substr(0, body.size() / 2));
    w.Write(body.substr(body.size() / 2));
  };
}

// 2000 objects of 22 bytes, 1999 commas and 2 brackets make 46001 bytes, well over the default
// threshold of 8192. Half of it, 23000 bytes, is over the threshold too, which the streaming test
// needs.
std::string LargeJson() {
  std::string s = "[";
  for (int i = 0; i < 2000; ++i) s += (i ? "," : "") + std::string("{\"personId\":1,\"n\":\"x\"}");
  return s + "]";
}

TEST(CompressLargeJsonTest, LargeJsonGoesOutCompressedToClientsThatTakeGzip) {
  const std::string body = LargeJson();
  ResponseRecorder w;
  Request r = NewRequest("GET", "/api/perm/api/v1/persons");
  r.headers.Set("Accept-Encoding", "gzip, deflate, br");
  CompressLargeJson(Answer(body, "application/json; charset=utf-8"))(w, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.result_headers().Get("Vary"), "Accept-Encoding");
  EXPECT_LT(w.body().size(), body.size() / 10);
  EXPECT_EQ(Gunzip(w.body()), body);
}

TEST(CompressLargeJsonTest, AJsonAnswerFlushedOnceLargeGoesOnAsAGzipStream) {
  const std::string body = LargeJson();
  const size_t half = body.size() / 2;
  ResponseRecorder w;
  std::string sent_at_flush;
  Handler streaming = [&](ResponseWriter& out, Request&) {
    out.headers().Set("Content-Type", "application/json");
    // The length of the uncompressed text, set so the test can see it removed: it would be wrong
    // for the compressed stream.
    out.headers().Set("Content-Length", std::to_string(body.size()));
    out.WriteHeader(200);
    out.Write(body.substr(0, half));
    EXPECT_TRUE(out.Flush());
    // Keeps a copy of what had gone out by the flush, before the second half is written.
    sent_at_flush = w.body();
    out.Write(body.substr(half));
  };
  Request r = NewRequest("GET", "/api/perm/api/v1/persons");
  r.headers.Set("Accept-Encoding", "gzip");
  CompressLargeJson(streaming)(w, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.result_headers().Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(w.result_headers().Has("Content-Length"));
  // What went out at the flush decodes to all that was written before it.
  EXPECT_EQ(Gunzip(sent_at_flush, false), body.substr(0, half));
  // Both halves must form one complete gzip member, not two separate answers.
  EXPECT_EQ(Gunzip(w.body()), body);
  EXPECT_GE(w.flushes(), 1);
}

TEST(CompressLargeJsonTest, EverythingElseGoesOutAsWritten) {
  const std::string large = LargeJson();
  struct Case {
    const char* name;
    const char* method;
    const char* accept;
    Handler handler;
  } cases[] = {
      {"no Accept-Encoding", "GET", "", Answer(large, "application/json")},
      {"gzip refused", "GET", "gzip;q=0", Answer(large, "application/json")},
      {"small JSON", "GET", "gzip", Answer("{\"ok\":true}", "application/json")},
      {"not JSON", "GET", "gzip", Answer(large, "text/csv; charset=utf-8")},
      {"an error", "GET", "gzip", Answer(large, "application/json", 400)},
      {"a stream (flushed early)", "GET", "gzip", Answer(large, "application/json", 200, true)},
      {"already encoded", "GET", "gzip", Answer(large, "application/json", 200, false, true)},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    Request r = NewRequest(c.method, "/x");
    // An empty `accept` means the header is absent, not present with an empty value.
    if (*c.accept) r.headers.Set("Accept-Encoding", c.accept);
    CompressLargeJson(c.handler)(w, r);
    EXPECT_NE(w.result_headers().Get("Content-Encoding"), "gzip") << c.name;
    // The small answer has a body of its own, so only its missing gzip encoding is checked.
    if (std::string(c.name) != "small JSON") {
      EXPECT_EQ(w.body(), large) << c.name;
    }
  }
}

}  // namespace
}  // namespace acs::http
