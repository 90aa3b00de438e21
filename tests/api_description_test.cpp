// The API descriptions of docs_site/ against what the back end serves.
//
// In process: every pattern each router answers is described in the file of its mount prefix, and
// every described path is routed. A router mounted later joins the table in RoutersAndFilesAgree.
// Against the real program: every mounted module prefix has a description, and every described
// route and method is answered (not the router's 404, 405 or the catch-all redirect), example
// bodies included (none is refused as undecodable).
#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/http/mux.h"
#include "common/json/json.h"
#include "common/testing/build_paths.h"
#include "svc_back/internal/accessruntimeapi/server.h"
#include "svc_back/internal/backupruntime/manager.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/accessobjects/routes.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/journalapi/archive/archive.h"
#include "svc_back/internal/journalapi/integrity/integrity.h"
#include "svc_back/internal/journalapi/reports/reports.h"
#include "svc_back/internal/journalapi/server.h"
#include "svc_back/internal/operatorapi/server.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/securitystore/store.h"
#include "svc_back/internal/systemapi/server.h"
#include "svc_back/internal/tlsruntime/manager.h"
#include "svc_back/internal/video/service.h"
#include "svc_back/internal/webui/webui.h"
#include "tests/support/openapi.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using testing::ApiDescription;

const std::string kDocs = acs::testing::SourceDir() + "/docs_site";

std::vector<ApiDescription> Descriptions() {
  auto d = testing::LoadApiDescriptions(kDocs);
  EXPECT_TRUE(d.ok()) << d.status().message();
  return d.ok() ? *d : std::vector<ApiDescription>{};
}

const ApiDescription* ForServer(const std::vector<ApiDescription>& all, const std::string& prefix) {
  for (const auto& d : all)
    if (d.server == prefix) return &d;
  return nullptr;
}

// The paths of every file with that server, as one description (a module may be described in
// several files); nullopt when there is none.
std::optional<ApiDescription> MergedForServer(const std::vector<ApiDescription>& all,
                                              const std::string& prefix) {
  std::optional<ApiDescription> out;
  for (const auto& d : all) {
    if (d.server != prefix) continue;
    if (!out) {
      out = d;
      continue;
    }
    out->file += ", " + d.file;
    for (const auto& [path, ops] : d.paths) out->paths[path] = ops;
  }
  return out;
}

class ApiDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stores_.ok()); }
  std::shared_ptr<db::Store> Store(const std::string& name) {
    auto s = stores_.Open(name);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return *s;
  }
  db::testing::TempStores stores_{"api_description"};
};

TEST_F(ApiDescriptionTest, RoutersAndFilesAgree) {
  auto config = Store("config");
  auto journals = Store("journals");
  auto permissions = Store("permissions");
  permapi::Server perm(permapi::Store{permissions, config}, stores_.Path("permissions"), "", "3905",
                       nullptr);
  hwapi::Server hw(config, stores_.Path("config"), "", "3905", nullptr);
  hwapi::accessobjects::Register(hw);
  video::Service video_service(hw);
  video_service.Register();
  auto journal = journalapi::Server::New(journals, stores_.Path("journals"), "", "3905");
  ASSERT_TRUE(journal.ok()) << journal.status().message();
  journalapi::reports::Reports reports(**journal, journals, nullptr, stores_.dir(), nullptr);
  reports.Register();
  journalapi::integrity::Integrity integrity(**journal, nullptr, nullptr);
  integrity.Register();
  journalarchive::SettingsStore archive_settings(journals, stores_.dir(), {}, nullptr);
  journalapi::archive::Archiver archiver(**journal, archive_settings, nullptr, &integrity);
  archiver.Register(nullptr);
  http::Mux web;
  webui::Register(web, webui::Options{});
  std::vector<std::string> front = {"/health"};
  for (const auto& p : web.Patterns())
    if (p.starts_with("/sse/")) front.push_back(p);

  // The HTTPS and backup settings are mounted with their full path under "/api/hw".
  std::vector<std::string> hw_patterns = hw.RoutePatterns();
  for (const std::string& p : tlsruntime::Manager::RoutePatterns())
    hw_patterns.push_back(p.substr(std::string("/api/hw").size()));
  for (const std::string& p : backupruntime::Manager::RoutePatterns())
    hw_patterns.push_back(p.substr(std::string("/api/hw").size()));
  const std::map<std::string, std::vector<std::string>> routers = {
      {"/api/hw", hw_patterns},
      {"/api/journal", (*journal)->RoutePatterns()},
      {"/api/auth", operatorapi::Server::RoutePatterns()},
      {"/api/perm", perm.RoutePatterns()},
      {"/api/access-runtime", accessruntimeapi::Server::RoutePatterns()},
      {"/api/security", securitystore::Server::RoutePatterns()},
      {"/api/system", systemapi::Server::RoutePatterns()},
      {"/", front},
  };
  auto all = Descriptions();
  ASSERT_FALSE(all.empty());
  for (const auto& [prefix, patterns] : routers) {
    SCOPED_TRACE(prefix);
    const std::optional<ApiDescription> d = MergedForServer(all, prefix);
    ASSERT_TRUE(d.has_value()) << "no openapi-*.yaml in docs_site/ has the server " << prefix;
    EXPECT_EQ(testing::UndescribedPatterns(patterns, *d), std::vector<std::string>{}) << d->file;
    EXPECT_EQ(testing::UnroutedPaths(patterns, *d), std::vector<std::string>{}) << d->file;
    EXPECT_EQ(testing::UnroutedOperations(patterns, *d), std::vector<std::string>{}) << d->file;
  }
  for (const auto& d : all)
    EXPECT_TRUE(routers.count(d.server)) << d.file << " describes no router: " << d.server;
}

// The check itself: a route's method must be described, and a described method of a path served by
// method must be routed.
TEST(ApiDescriptionCheckTest, RoutesWithMethodsAgreeWithTheOperations) {
  ApiDescription d;
  d.file = "openapi-test.yaml";
  d.paths["/api/v1/devices"] = {{"GET"}, {"POST"}};
  d.paths["/api/v1/devices/{deviceId}"] = {{"GET"}, {"PUT"}, {"DELETE"}};
  d.paths["/api/v1/lines"] = {{"GET"}};
  const std::vector<std::string> patterns = {
      "GET /api/v1/devices",        "POST /api/v1/devices",     "GET /api/v1/devices/{id}",
      "PATCH /api/v1/devices/{id}", "PUT /api/v1/devices/{id}", "/api/v1/lines",
      "HEAD /api/v1/devices/{id}",  "HEAD /api/v1/devices"};
  // A HEAD route is described by its path's GET.
  EXPECT_EQ(testing::UndescribedPatterns(patterns, d),
            std::vector<std::string>{"PATCH /api/v1/devices/{id}"});
  EXPECT_EQ(testing::UnroutedPaths(patterns, d), std::vector<std::string>{});
  EXPECT_EQ(testing::UnroutedOperations(patterns, d),
            std::vector<std::string>{"DELETE /api/v1/devices/{deviceId}"});
}

// The module prefixes the front may mount; one that answers must be described.
constexpr const char* kModulePrefixes[] = {
    "/api/access-runtime", "/api/auth",    "/api/security", "/api/hw",
    "/api/perm",           "/api/journal", "/api/system"};

bool CatchAll(const testing::HttpReply& r) {
  auto it = r.headers.find("location");
  return r.status == 308 && it != r.headers.end() && it->second == "/app/";
}

TEST_F(ApiDescriptionTest, MountedPrefixesAreDescribedAndDescribedRoutesAnswer) {
  auto server = testing::ServerProcess::Start();
  ASSERT_TRUE(server.ok()) << server.status().message();
  auto all = Descriptions();
  for (const char* prefix : kModulePrefixes) {
    auto r = (*server)->ServiceRequest("GET", std::string(prefix) + "/");
    ASSERT_TRUE(r.ok()) << r.status().message();
    if (CatchAll(*r)) continue;
    EXPECT_NE(ForServer(all, prefix), nullptr)
        << prefix << " is mounted but no openapi-*.yaml describes it";
  }
  for (const auto& d : all) {
    const std::string base = d.server == "/" ? "" : d.server;
    for (const auto& [path, ops] : d.paths) {
      for (const auto& op : ops) {
        if (op.event_stream) continue;  // a stream answers without end
        const std::string target = base + testing::ConcretePath(path);
        SCOPED_TRACE(d.file + ": " + op.method + " " + target);
        std::string body = op.example_body.value_or(
            op.method == "POST" || op.method == "PUT" || op.method == "PATCH" ? "{}" : "");
        auto r = (*server)->ServiceRequest(op.method, target, body);
        ASSERT_TRUE(r.ok()) << r.status().message();
        EXPECT_FALSE(CatchAll(*r)) << "not routed";
        EXPECT_FALSE(r->status == 404 && r->body == "404 page not found\n") << "not routed";
        EXPECT_NE(r->status, 405) << r->body;
        if (op.example_body && r->status == 400) {
          auto err = json::ParseFirst(r->body);
          std::string msg =
              err.ok() && err->contains("error") ? (*err)["error"].get<std::string>() : "";
          EXPECT_TRUE(msg.rfind("json:", 0) != 0 && msg != "EOF")
              << "the example does not decode: " << msg;
        }
      }
    }
  }
}

}  // namespace
}  // namespace acs
