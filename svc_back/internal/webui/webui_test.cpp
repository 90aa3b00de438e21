// Documentation routes, directory detection and the stream guard, over a real HTTP server.
#include "svc_back/internal/webui/webui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "common/http/server.h"
#include "common/testing/build_paths.h"
#include "common/testing/raw_http.h"
#include "common/testing/temp_dir.h"

namespace acs::webui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

void MakeDocs(const fs::path& dir) {
  WriteFile(dir / "app" / "index.html", "<html>app</html>");
  WriteFile(dir / "app" / "app.js", "console.log(1)");
  WriteFile(dir / "swagger-ui" / "index.html", "<html>swagger</html>");
  WriteFile(dir / "openapi-hw-v1.yaml", "openapi: 3.0.3\n");
}

// Changes the working directory for one test.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  // The working directory belongs to the whole process, so it is put back for later tests.
  // Declared after a TempDir, this object is destroyed first and leaves the directory before the
  // TempDir goes.
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Runs a handler on a real server in a background thread for as long as the object lives. Listen
// is called in the constructor, before the thread starts, so addr() can be used right after
// construction.
class Served {
 public:
  explicit Served(http::Handler h) {
    http::ServerOptions o;
    // Port 0 lets the kernel pick a free port; BoundAddress reports the one chosen.
    o.addr = "127.0.0.1:0";
    o.base_cancel = base_.token();
    server_ = std::make_unique<http::Server>(o, std::move(h));
    EXPECT_TRUE(server_->Listen().ok());
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~Served() {
    // The token is cancelled before Shutdown so that handlers watching it can finish within the
    // two-second limit; get() then waits for the Serve thread, which still uses this object.
    base_.Cancel();
    server_->Shutdown(std::chrono::steady_clock::now() + 2s).IgnoreError();
    serve_.get().IgnoreError();
  }
  std::string addr() const { return server_->BoundAddress(); }

 private:
  CancelSource base_;
  std::unique_ptr<http::Server> server_;
  std::future<Status> serve_;
};

struct Answer {
  int status = 0;
  std::string location, cache_control, body;
};

// Fetches one finite answer. A status of 0 means that connecting or reading the head failed, so
// the caller's status check fails. An endless stream would hold ReadAll until its time-out.
Answer Fetch(const std::string& addr, const std::string& target,
             const std::vector<std::string>& headers = {}) {
  testing::RawHttpClient c;
  Answer a;
  if (!c.Connect(addr)) return a;
  auto h = headers;
  h.push_back("Connection: close");
  c.Get(target, h);
  if (!c.ReadHead()) return a;
  c.ReadAll();
  a.status = c.status();
  a.location = c.Header("location");
  a.cache_control = c.Header("cache-control");
  a.body = c.body();
  return a;
}

TEST(DocsDirTest, LooksLikeNeedsAllThreeMarkers) {
  testing::TempDir t("webui-test");
  MakeDocs(fs::path(t.path()) / "full");
  WriteFile(fs::path(t.path()) / "part" / "app" / "index.html", "x");
  WriteFile(fs::path(t.path()) / "part" / "openapi-hw-v1.yaml", "x");
  EXPECT_TRUE(LooksLikeSvcBackDocsDir((fs::path(t.path()) / "full").string()));
  EXPECT_FALSE(LooksLikeSvcBackDocsDir((fs::path(t.path()) / "part").string()));
  EXPECT_FALSE(LooksLikeSvcBackDocsDir((fs::path(t.path()) / "none").string()));
}

TEST(DocsDirTest, AutodetectOrder) {
  struct Case {
    std::vector<std::string> complete, incomplete;
    std::string cwd, want;
  };
  // In the first case w/Docs holds just app/index.html, so the complete Deploy/Docs wins despite
  // coming later in the search. In the fourth nothing is complete, and the second pass meets
  // svc_back/Docs before ../Docs.
  const Case cases[] = {
      {{"w/Deploy/Docs"}, {"w/Docs"}, "w", "Deploy/Docs"},
      {{"w/Docs", "w/Deploy/Docs"}, {}, "w", "Docs"},
      {{"svc_back/Docs"}, {}, "w", "../svc_back/Docs"},
      {{}, {"w/svc_back/Docs", "Docs"}, "w", "svc_back/Docs"},  // first existing one
      {{}, {}, "w", "Docs"},
  };
  for (const auto& c : cases) {
    testing::TempDir t("webui-test");
    fs::create_directories(fs::path(t.path()) / c.cwd);
    for (const auto& d : c.complete) MakeDocs(fs::path(t.path()) / d);
    for (const auto& d : c.incomplete)
      WriteFile(fs::path(t.path()) / d / "app" / "index.html", "x");
    ScopedCwd cwd(fs::path(t.path()) / c.cwd);
    EXPECT_EQ(AutodetectDocsDir(), c.want);
  }
}

TEST(WebRoutesTest, DocsAppAndApiDocs) {
  testing::TempDir t("webui-test");
  MakeDocs(fs::path(t.path()) / "Docs");
  // Lies beside Docs, one level above the served root, where the escape targets below point.
  WriteFile(fs::path(t.path()) / "secret.txt", "top secret");
  http::Mux mux;
  Options o;
  o.docs_dir = (fs::path(t.path()) / "Docs").string();
  Register(mux, o);
  Served s(mux.AsHandler());

  struct Case {
    std::string target;
    int status;
    std::string location, body_has, cache_control;
  };
  // An empty string means the field is not checked. "/api-docs" takes two hops: 308 to index.html,
  // which is answered with 301 to "./", and that resolves to "/api-docs/" with the page itself.
  const Case cases[] = {
      {"/app", 308, "/app/", "", ""},
      {"/app/", 200, "", "<html>app</html>", "no-store"},
      {"/app/app.js", 200, "", "console.log(1)", "no-store"},
      {"/app/nothing-here", 404, "", "", "no-store"},
      {"/docs", 308, "/docs/", "", ""},
      {"/docs/openapi-hw-v1.yaml", 200, "", "openapi: 3.0.3", ""},
      {"/api-docs", 308, "/api-docs/index.html", "", ""},
      {"/api-docs/index.html", 301, "./", "", ""},
      {"/api-docs/", 200, "", "<html>swagger</html>", ""},
  };
  for (const auto& c : cases) {
    Answer a = Fetch(s.addr(), c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    if (!c.location.empty()) {
      EXPECT_EQ(a.location, c.location) << c.target;
    }
    if (!c.body_has.empty()) {
      EXPECT_NE(a.body.find(c.body_has), std::string::npos) << c.target;
    }
    if (!c.cache_control.empty()) {
      EXPECT_EQ(a.cache_control, c.cache_control) << c.target;
    }
  }
  // The raw client sends these targets unaltered, where a usual HTTP library might fold the dots
  // first. The exact status is left open: it must not be 200, and the file's content must not
  // appear.
  for (const char* escape : {"/docs/../secret.txt", "/docs/%2e%2e/secret.txt",
                             "/docs/..%2fsecret.txt", "/app/../../secret.txt"}) {
    Answer a = Fetch(s.addr(), escape);
    EXPECT_EQ(a.body.find("top secret"), std::string::npos) << escape;
    EXPECT_NE(a.status, 200) << escape;
  }
}

// The shipped documentation page offers every API description of the shipped directory: the
// fallback text links each file and the page's start script loads each one, and each is served.
TEST(WebRoutesTest, ShippedDocsPageLinksEveryApiDescription) {
  const fs::path shipped = fs::path(acs::testing::SourceDir()) / "docs_site";
  http::Mux mux;
  Options o;
  o.docs_dir = shipped.string();
  Register(mux, o);
  Served s(mux.AsHandler());

  std::vector<std::string> files;
  // The list comes from the directory itself, so a newly added description is covered without
  // changing the test.
  for (const auto& e : fs::directory_iterator(shipped)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("openapi-") && name.ends_with(".yaml")) files.push_back(name);
  }
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(files.empty());
  Answer page = Fetch(s.addr(), "/api-docs/");
  Answer init = Fetch(s.addr(), "/api-docs/docs-init.js");
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(init.status, 200);
  for (const auto& f : files) {
    const std::string url = "/docs/" + f;
    // Both searches match exact text, double quotes around the link here and single quotes after
    // "url: " in the script, so a change of quoting or spacing fails the test.
    EXPECT_NE(page.body.find("href=\"" + url + "\""), std::string::npos)
        << "the page does not link " << f;
    EXPECT_NE(init.body.find("url: '" + url + "'"), std::string::npos)
        << "the page's script does not load " << f;
    EXPECT_EQ(Fetch(s.addr(), url).status, 200) << url;
  }
}

TEST(WebRoutesTest, MissingDocsDirAnswers404) {
  testing::TempDir t("webui-test");
  // From this empty directory the search is meant to find nothing and fall back to the relative
  // "Docs". Registration still goes through, and the absence shows only when a file is requested.
  ScopedCwd cwd(t.path());
  http::Mux mux;
  Register(mux, Options{});
  Served s(mux.AsHandler());
  for (const char* p : {"/app/", "/docs/openapi-hw-v1.yaml", "/api-docs/"})
    EXPECT_EQ(Fetch(s.addr(), p).status, 404) << p;
}

TEST(StreamGuardTest, GuardDecidesAndNoGuardRefuses) {
  {
    http::Mux mux;
    Options o;
    // The returned wrapper runs on each request and calls the stream only when the header matches,
    // so 403 against 200 shows that a route really passes through the guard.
    o.sse_guard = [](http::Handler next) -> http::Handler {
      return [next](http::ResponseWriter& w, http::Request& r) {
        if (r.headers.Get("X-Test-Auth") != "yes") return http::PlainError(w, 403, "denied");
        next(w, r);
      };
    };
    Register(mux, o);
    Served s(mux.AsHandler());
    for (const char* p : {"/sse/time", "/sse/device-events", "/sse/device-state", "/sse/line-state",
                          "/sse/access-object-state", "/sse/service-state",
                          "/sse/osdp-instance-log", "/sse/hw-change", "/sse/stream"}) {
      // A refusal is a finite answer, so Fetch can read it whole; the admitted stream is read by
      // hand, only up to its first block.
      EXPECT_EQ(Fetch(s.addr(), p).status, 403) << p;
      testing::RawHttpClient c;
      ASSERT_TRUE(c.Connect(s.addr()));
      c.Get(p, {"X-Test-Auth: yes"});
      ASSERT_TRUE(c.ReadHead()) << p;
      EXPECT_EQ(c.status(), 200) << p;
      EXPECT_EQ(c.Header("content-type"), "text/event-stream; charset=utf-8");
      auto evs = c.ReadEvents(1);
      // ReadEvents returns what it has on time-out or close, possibly nothing, so the size is
      // asserted before evs[0] is used.
      ASSERT_GE(evs.size(), 1u) << p;
      if (std::string(p) == "/sse/time") {
        EXPECT_TRUE(evs[0].has_data);
      } else {
        EXPECT_EQ(evs[0].comment, "ok") << p;
      }
    }
  }
  {
    http::Mux mux;
    Register(mux, Options{});
    Served s(mux.AsHandler());
    Answer a = Fetch(s.addr(), "/sse/stream");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "{\"error\":\"authentication required\"}\n");
  }
}

}  // namespace
}  // namespace acs::webui
