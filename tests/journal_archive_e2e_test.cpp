// End-to-end checks of the journal archive settings in the real tolm-server: the archive directory
// stays below the data directory unless the configuration file names further directories.
#include <string>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/temp_dir.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using json::Json;
using testing::ServerProcess;

constexpr const char* kSettings = "/api/journal/api/v1/journal/archive/settings";
constexpr const char* kRefused =
    "archiveDir must lie below the data directory or an allowed directory";

TEST(JournalArchiveE2ETest, DirectoryOutsideTheDataDirIsRefusedUntilTheConfigurationNamesIt) {
  testing::TempDir outside("acs-archive-outside");
  ASSERT_TRUE(outside.ok());
  const std::string allowed = outside.path() + "/allowed";
  auto server = ServerProcess::Start();
  ASSERT_TRUE(server.ok()) << server.status().message();
  ServerProcess& s = **server;

  struct Case {
    std::string dir;
    int before, after;  // the answer without and with the directory in the configuration
  };
  const Case cases[] = {
      {allowed, 400, 200},
      {allowed + "/nested/deeper", 400, 200},
      {allowed + "/../other", 400, 400},
      {outside.path(), 400, 400},
      {allowed + "-sibling", 400, 400},
      {s.data_dir() + "/archives", 200, 200},
  };
  auto put = [&](const std::string& dir) {
    return s.ServiceRequest("PUT", kSettings, json::Write(Json{{"archiveDir", dir}}));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = put(c.dir);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r->status, c.before) << r->body;
    if (c.before == 400) {
      EXPECT_EQ(json::ParseFirst(r->body)->at("error"), kRefused);
    }
  }

  // The same installation, with the directory named in the configuration file.
  ASSERT_EQ(s.Stop(), 0);
  std::string yaml = testing::ReadTextFile(s.config_path());
  ASSERT_FALSE(yaml.empty());
  yaml += "  archive:\n    allowedDirs: [\"" + allowed + "\"]\n";
  ASSERT_TRUE(testing::WriteTextFile(s.config_path(), yaml).ok());
  ASSERT_TRUE(s.Restart().ok()) << s.ReadLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = put(c.dir);
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r->status, c.after) << r->body;
    if (c.after == 200) {
      EXPECT_EQ(json::ParseFirst(r->body)->at("archiveDir"), c.dir);
    } else {
      EXPECT_EQ(json::ParseFirst(r->body)->at("error"), kRefused);
    }
  }
  // The last accepted directory is the one in force after a restart.
  ASSERT_EQ(put(allowed)->status, 200);
  ASSERT_EQ(s.Stop(), 0);
  ASSERT_TRUE(s.Restart().ok()) << s.ReadLog();
  auto status = s.ServiceRequest("GET", "/api/journal/api/v1/journal/archive/status");
  ASSERT_TRUE(status.ok());
  ASSERT_EQ(status->status, 200) << status->body;
  EXPECT_EQ(json::ParseFirst(status->body)->at("settings").at("archiveDir"), allowed);
}

}  // namespace
}  // namespace acs
