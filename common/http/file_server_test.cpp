/*
 * Checks FileServer from outside: each fixture test builds a small real directory tree, calls the
 * handler directly with a made-up request and compares the recorded status, headers and body.
 * SetUp creates the tree and the handler, Serve carries one request through it, and TearDown
 * deletes the tree, so tests share nothing and may change files freely. A file and two symbolic
 * links that lead out of the served root give the escape tests something real to reach. The last
 * test needs no tree and checks the HTML escaper alone.
 */
#include "common/http/file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/testing/recorder.h"

namespace acs::http {
namespace {

using ::acs::testing::NewRequest;
using ::acs::testing::ResponseRecorder;

namespace fs = std::filesystem;

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's trees.
    // remove_all then clears what a crashed run with the same id may have left.
    base_ = fs::temp_directory_path() / ("acs_fs_test_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub" / "deeper");
    fs::create_directories(root_ / "app");
    // Lies beside the root, not in it, so a response holding this text proves that a path got out.
    Put(base_ / "secret.txt", "top secret");
    Put(root_ / "index.html", "<html>root index</html>");
    Put(root_ / "app" / "index.html", "<html>app</html>");
    Put(root_ / "a.txt", "0123456789");
    Put(root_ / "style.css", "body{}");
    Put(root_ / "openapi-hw-v1.yaml", "openapi: 3.0.0\n");
    Put(root_ / "bundle.js.map", "{\"version\":3}");
    Put(root_ / "font.WOFF2", "wOF2....");
    Put(root_ / "noext", "plain words");
    // The explicit length is needed: the data starts with a zero byte, so the plain literal would
    // make an empty string.
    Put(root_ / "blob.bin", std::string("\x00\x01\x02\x03", 4));
    Put(root_ / "sub" / "b.json", "{}");
    // Two links lead out of the root, one to a file and one to a directory, and must give 404.
    // link_in stays inside and must be followed, which shows that links are not refused as such.
    fs::create_symlink(base_ / "secret.txt", root_ / "link_out");
    fs::create_symlink(base_, root_ / "dir_out");
    fs::create_symlink(root_ / "a.txt", root_ / "link_in");
    handler_ = FileServer(root_.string());
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Put(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
  }

  // Runs one request through handler_ and returns the recorder by value. Headers go in with Set,
  // so a name given twice keeps only its last value.
  ResponseRecorder Serve(const std::string& method, const std::string& target,
                         std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    ResponseRecorder w;
    Request r = NewRequest(method, target);
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    handler_(w, r);
    return w;
  }

  fs::path base_, root_;
  Handler handler_;
};

// font.WOFF2 shows that the extension's letter case does not matter, bundle.js.map that the last
// extension decides, and noext that the content is looked at when there is no extension. The two
// directory paths must return their index.html with status 200, not a redirect.
TEST_F(FileServerTest, FilesAndContentTypes) {
  struct Case {
    std::string path, type, body;
  } cases[] = {
      {"/a.txt", "text/plain; charset=utf-8", "0123456789"},
      {"/style.css", "text/css; charset=utf-8", "body{}"},
      {"/openapi-hw-v1.yaml", "application/yaml", "openapi: 3.0.0\n"},
      {"/bundle.js.map", "application/json", "{\"version\":3}"},
      {"/font.WOFF2", "font/woff2", "wOF2...."},
      {"/noext", "text/plain; charset=utf-8", "plain words"},
      {"/blob.bin", "application/octet-stream", std::string("\x00\x01\x02\x03", 4)},
      {"/link_in", "text/plain; charset=utf-8", "0123456789"},
      {"/", "text/html; charset=utf-8", "<html>root index</html>"},
      {"/app/", "text/html; charset=utf-8", "<html>app</html>"},
  };
  for (const auto& tc : cases) {
    auto w = Serve("GET", tc.path);
    EXPECT_EQ(w.code(), 200) << tc.path;
    EXPECT_EQ(w.result_headers().Get("Content-Type"), tc.type) << tc.path;
    EXPECT_EQ(w.body(), tc.body) << tc.path;
    EXPECT_EQ(w.result_headers().Get("Content-Length"), std::to_string(tc.body.size())) << tc.path;
    EXPECT_EQ(w.result_headers().Get("Accept-Ranges"), "bytes");
    EXPECT_TRUE(w.result_headers().Has("Last-Modified"));
  }
}

TEST_F(FileServerTest, PathsCannotLeaveTheTree) {
  // The last path is built with length 8 to keep its zero byte. Code that passed it on as a C
  // string would stop there and serve a.txt.
  for (const std::string& path :
       std::vector<std::string>{"/../secret.txt", "/../../secret.txt", "/sub/../../secret.txt",
                                "/link_out", "/dir_out/secret.txt", "/dir_out/", "/missing",
                                "/sub/deeper/../../../secret.txt", std::string("/a.txt\0x", 8)}) {
    auto w = Serve("GET", path);
    EXPECT_EQ(w.code(), 404) << path;
    // Also fails if the error text repeats a requested path that contains the word.
    EXPECT_EQ(w.body().find("secret"), std::string::npos) << path;
  }
}

// Locations are relative because the handler may sit behind a stripped prefix and cannot know the
// full path. The client resolves them: "sub/" against /sub gives /sub/, and "../a.txt" against
// /a.txt/ gives /a.txt. A query must survive the redirect.
TEST_F(FileServerTest, Redirects) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/index.html", "./"}, {"/app/index.html", "./"},  {"/app/index.html?x=1", "./?x=1"},
      {"/sub", "sub/"},      {"/sub/deeper", "deeper/"}, {"/a.txt/", "../a.txt"},
  };
  for (const auto& tc : cases) {
    auto w = Serve("GET", tc.target);
    EXPECT_EQ(w.code(), 301) << tc.target;
    EXPECT_EQ(w.result_headers().Get("Location"), tc.location) << tc.target;
  }
}

TEST_F(FileServerTest, DirectoryWithoutIndexIsListed) {
  auto w = Serve("GET", "/sub/");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.result_headers().Get("Content-Type"), "text/html; charset=utf-8");
  // Subdirectories are linked with their trailing "/", which saves the client a redirect.
  EXPECT_NE(w.body().find("<a href=\"b.json\">b.json</a>"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("<a href=\"deeper/\">deeper/</a>"), std::string::npos) << w.body();
}

// a.txt has 10 bytes, at offsets 0 to 9. "-3" means the last three, so 10-3=7 gives 7-9; "8-100"
// is cut to 8-9; "10-" starts just past the end and overlaps nothing. An empty content_range means
// the header must be absent, since Get returns "" for a missing one.
TEST_F(FileServerTest, Ranges) {
  struct Case {
    std::string range;
    int code;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", "bytes */10"},
      {"items=1-2", 416, "invalid range\n", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
  };
  for (const auto& tc : cases) {
    auto w = Serve("GET", "/a.txt", {{"Range", tc.range}});
    EXPECT_EQ(w.code(), tc.code) << tc.range;
    EXPECT_EQ(w.body(), tc.body) << tc.range;
    EXPECT_EQ(w.result_headers().Get("Content-Range"), tc.content_range) << tc.range;
  }
}

TEST_F(FileServerTest, ConditionalRequests) {
  auto first = Serve("GET", "/a.txt");
  // The later requests send back the server's own date, so it matches the file's time exactly as
  // the server rounds and formats it.
  std::string last_modified = first.result_headers().Get("Last-Modified");
  ASSERT_FALSE(last_modified.empty());

  auto same = Serve("GET", "/a.txt", {{"If-Modified-Since", last_modified}});
  EXPECT_EQ(same.code(), 304);
  EXPECT_EQ(same.body(), "");
  EXPECT_FALSE(same.result_headers().Has("Content-Type"));
  EXPECT_FALSE(same.result_headers().Has("Content-Length"));

  // The 1994 date is older than the file just written, so the file counts as modified since then:
  // sent in full here, refused with 412 for If-Unmodified-Since below.
  auto older = Serve("GET", "/a.txt", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(older.code(), 200);

  auto unmodified =
      Serve("GET", "/a.txt", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(unmodified.code(), 412);

  // A client whose partial copy is out of date must get the whole file, or it would join bytes of
  // two versions.
  auto stale_range = Serve("GET", "/a.txt",
                           {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(stale_range.code(), 200);
  EXPECT_EQ(stale_range.body(), "0123456789");
  auto fresh_range = Serve("GET", "/a.txt", {{"Range", "bytes=0-1"}, {"If-Range", last_modified}});
  EXPECT_EQ(fresh_range.code(), 206);
}

TEST_F(FileServerTest, HeadSendsHeadersOnly) {
  auto w = Serve("HEAD", "/a.txt");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "");
  // The length is that of the body a GET would send, although none is sent.
  EXPECT_EQ(w.result_headers().Get("Content-Length"), "10");
}

// A built file's precompressed sibling goes to clients that take gzip, with the file's own type;
// others, and byte ranges, get the file itself. Either way the answer varies by Accept-Encoding.
TEST_F(FileServerTest, PrecompressedSiblingForClientsThatTakeGzip) {
  Put(root_ / "app.js", "console.log(1)");
  // Not real gzip data: the handler has to pass the sibling's bytes on unchanged, and the distinct
  // text shows which file was sent.
  Put(root_ / "app.js.gz", "GZIPPED");
  Put(root_ / "app" / "index.html.gz", "GZINDEX");
  // An empty accept or range means that header is not sent; an empty encoding means the answer
  // must have no Content-Encoding. "gzip;q=0" names gzip but refuses it. "bytes=0-6" must count in
  // the plain file, giving the 7 bytes "console".
  struct Case {
    const char* path;
    const char* accept;
    const char* range;
    const char* encoding;
    const char* body;
  } cases[] = {
      {"/app.js", "gzip, br", "", "gzip", "GZIPPED"},
      {"/app.js", "", "", "", "console.log(1)"},
      {"/app.js", "gzip;q=0", "", "", "console.log(1)"},
      {"/app.js", "gzip", "bytes=0-6", "", "console"},
      {"/app/", "gzip", "", "gzip", "GZINDEX"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    Request r = NewRequest("GET", c.path);
    if (*c.accept) r.headers.Set("Accept-Encoding", c.accept);
    if (*c.range) r.headers.Set("Range", c.range);
    handler_(w, r);
    EXPECT_EQ(w.result_headers().Get("Content-Encoding"), c.encoding) << c.path << " " << c.accept;
    EXPECT_EQ(w.body(), c.body) << c.path << " " << c.accept;
    EXPECT_EQ(w.result_headers().Get("Vary"), "Accept-Encoding") << c.path;
  }
  auto js = Serve("GET", "/app.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(js.result_headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  // a.txt has no .gz sibling, so its answer is the same for every client and must not carry Vary.
  auto plain = Serve("GET", "/a.txt", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(plain.body(), "0123456789");
  EXPECT_FALSE(plain.result_headers().Has("Vary"));
}

TEST_F(FileServerTest, MissingRootAnswers404AndUnreadableFile403) {
  // Creating a handler for a missing directory must succeed; the failure shows only as a 404 per
  // request.
  Handler none = FileServer((base_ / "does-not-exist").string());
  ResponseRecorder w;
  Request r = NewRequest("GET", "/app/");
  none(w, r);
  EXPECT_EQ(w.code(), 404);
  // Root can read a file whatever its permission bits say, so the 403 could not be provoked.
  // Removing the file in TearDown still works, as that depends on the directory's permissions.
  if (::geteuid() != 0) {
    fs::permissions(root_ / "a.txt", fs::perms::none);
    auto denied = Serve("GET", "/a.txt");
    EXPECT_EQ(denied.code(), 403);
    EXPECT_EQ(denied.body(), "403 Forbidden\n");
  }
}

// The one escaper of the directory listings and the redirect notes.
TEST(HtmlEscapeTest, Table) {
  // Text that is already escaped is escaped again, so callers must pass raw text and do so once.
  // Bytes outside ASCII and "/" stay as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ÄÖ/ü", "plain ÄÖ/ü"},
      {"<a href=\"x\">&'", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HtmlEscape(in), out) << in;
}

}  // namespace
}  // namespace acs::http
