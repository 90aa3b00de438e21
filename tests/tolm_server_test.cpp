// End-to-end checks of the tolm-server program: start-up, the HTTP front, stores, controller
// serial, MQTT with a real broker, options and orderly shutdown.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/mqtt/mqtt.h"
#include "common/testing/build_paths.h"
#include "common/testing/free_port.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/small_disk.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using namespace std::chrono_literals;
using testing::MosquittoBroker;
using testing::ServerProcess;
using testing::ServerProcessOptions;
using testing::WaitUntil;

std::unique_ptr<ServerProcess> MustStart(ServerProcessOptions o = {}) {
  auto s = ServerProcess::Start(std::move(o));
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? std::move(*s) : nullptr;
}

std::string Serial(const ServerProcess& s) {
  auto r = s.ServiceRequest("GET", "/api/hw/api/v1/runtime/identity");
  if (!r.ok() || r->status != 200) return "";
  std::smatch m;
  if (std::regex_search(r->body, m, std::regex("\"controllerSerial\":\"([0-9]+)\""))) return m[1];
  return "";
}

std::vector<std::string> JournalTypesAt(const std::string& path) {
  std::vector<std::string> out;
  auto store = db::Store::Open(path);
  if (!store.ok()) return out;
  (void)(*store)->Query("SELECT type_code FROM journal_events ORDER BY event_id", {},
                        [&](const db::Row& row) {
                          out.push_back(row.Text(0));
                          return Status::Ok();
                        });
  (*store)->Close();
  return out;
}

std::vector<std::string> JournalTypes(const ServerProcess& s) {
  return JournalTypesAt(s.data_dir() + "/db/journals.sqlite");
}

TEST(TolmServerTest, ServesTheFrontAndLaysOutTheStores) {
  auto s = MustStart();
  ASSERT_TRUE(s);

  auto health = s->Request("GET", "/health");
  ASSERT_TRUE(health.ok());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  EXPECT_EQ(health->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_FALSE(health->headers["x-vlx-build-version"].empty());
  EXPECT_FALSE(health->headers["x-vlx-git-sha"].empty());
  for (const char* method : {"HEAD", "POST"}) {
    auto r = s->Request(method, "/health");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200) << method;
  }

  struct Case {
    std::string method, path;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/", 308, "/app/"},
      {"GET", "/unknown", 308, "/app/"},
      {"POST", "/api/nothing/here", 308, "/app/"},
      {"GET", "/api/hw", 301, "/api/hw/"},
  };
  for (const Case& c : cases) {
    auto r = s->Request(c.method, c.path);
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->headers["location"], c.location) << c.path;
  }

  // A module API needs a session or the service token.
  auto denied = s->Request("GET", "/api/hw/api/v1/lines");
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "{\"error\":\"authentication required\"}\n");

  for (const char* store :
       {"config", "permissions", "journals", "operators", "security", "access_runtime"}) {
    struct stat st {};
    EXPECT_EQ(::stat((s->data_dir() + "/db/" + store + ".sqlite").c_str(), &st), 0) << store;
  }
  const std::string serial = Serial(*s);
  ASSERT_FALSE(serial.empty());
  EXPECT_NE(s->ReadLog().find("Combined server listening on http://127.0.0.1:" +
                              std::to_string(s->port()) + " (controllerSerial=" + serial + ")"),
            std::string::npos)
      << s->ReadLog();
}

TEST(TolmServerTest, SigtermStopsInOrderAndRestartKeepsTheSerial) {
  auto s = MustStart();
  ASSERT_TRUE(s);
  const std::string serial = Serial(*s);
  ASSERT_FALSE(serial.empty());

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->Stop(SIGTERM, 15s), 0) << s->ReadLog();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The server's own records frame its life; other modules' audit records may land in between.
  std::vector<std::string> own;
  for (const std::string& t : JournalTypes(*s)) {
    if (t.starts_with("back.")) own.push_back(t);
  }
  EXPECT_EQ(own, (std::vector<std::string>{"back.service_started", "back.service_stopped"}));

  ASSERT_TRUE(s->Restart().ok()) << s->ReadLog();
  EXPECT_EQ(Serial(*s), serial);
  EXPECT_EQ(s->Stop(SIGTERM), 0);
}

TEST(TolmServerTest, BadOptionsAndBrokenStoresEndTheProcess) {
  const std::string bin = acs::testing::BuildRoot() + "/bin/tolm-server";
  auto help = testing::RunProgram({bin, "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.stderr_text.find("-config"), std::string::npos) << help.stderr_text;
  EXPECT_NE(help.stderr_text.find("path to quorvalen_acs.yaml (default: ./quorvalen_acs.yaml)"),
            std::string::npos);

  auto bad = testing::RunProgram({bin, "--no-such-option"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.stderr_text.find("flag provided but not defined"), std::string::npos)
      << bad.stderr_text;
  EXPECT_NE(bad.stderr_text.find("-addr"), std::string::npos);

  auto missing_value = testing::RunProgram({bin, "-config"});
  EXPECT_EQ(missing_value.status, 2);

  auto no_config = testing::RunProgram({bin, "-config", "/nonexistent/quorvalen_acs.yaml"});
  EXPECT_EQ(no_config.status, 1);

  // A store path in a directory that does not exist, and a missing migration directory.
  auto s = MustStart();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Stop(SIGTERM), 0);
  const std::map<std::string, std::string> env = {{"VLX_GATEWAY_ADDR", "127.0.0.1:0"}};
  auto bad_store = testing::RunProgram(
      {bin, "-config", s->config_path(), "-perm-db", "/nonexistent/dir/permissions.sqlite"}, env);
  EXPECT_EQ(bad_store.status, 1) << bad_store.stderr_text;
  auto bad_dir = testing::RunProgram(
      {bin, "-config", s->config_path(), "-security-dir", "/nonexistent/migrations"}, env);
  EXPECT_EQ(bad_dir.status, 1) << bad_dir.stderr_text;
}

// Every store option reaches its own store: each file named on the command line holds its own
// store's tables and none of the others', and no store falls back to its default file.
TEST(TolmServerTest, EachStoreOptionOpensItsOwnStore) {
  acs::testing::TempDir tmp("tolm-stores");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.path();
  struct Case {
    const char* flag;
    const char* store;
    const char* table;  // one table only this store has (null: a store without tables)
  } cases[] = {
      {"-hw-db", "config", "controllers"},
      {"-perm-db", "permissions", "persons"},
      {"-journal-db", "journals", "journal_events"},
      {"-operators-db", "operators", "operators"},
      {"-security-db", "security", nullptr},
      {"-access-runtime-db", "access_runtime", "runtime_event_log"},
  };
  ServerProcessOptions o;
  for (const Case& c : cases) {
    o.extra_args.push_back(c.flag);
    o.extra_args.push_back(dir + "/given-" + c.store + ".sqlite");
  }
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Stop(SIGTERM), 0) << s->ReadLog();

  for (const Case& c : cases) {
    const std::string path = dir + "/given-" + c.store + ".sqlite";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << c.flag;
    auto store = db::Store::Open(path);
    ASSERT_TRUE(store.ok()) << c.flag << ": " << store.status().message();
    std::set<std::string> tables;
    ASSERT_TRUE((*store)
                    ->Query("SELECT name FROM sqlite_master WHERE type = 'table'", {},
                            [&](const db::Row& row) {
                              tables.insert(row.Text(0));
                              return Status::Ok();
                            })
                    .ok());
    (*store)->Close();
    for (const Case& other : cases) {
      if (other.table == nullptr) continue;
      EXPECT_EQ(tables.count(other.table), &other == &c ? 1u : 0u)
          << c.flag << " file, table " << other.table;
    }
    EXPECT_NE(::stat((s->data_dir() + "/db/" + c.store + ".sqlite").c_str(), &st), 0)
        << c.store << " was opened at its default path";
  }
  // The journal server itself writes into the journal file given.
  std::vector<std::string> types = JournalTypesAt(dir + "/given-journals.sqlite");
  EXPECT_NE(std::find(types.begin(), types.end(), "back.service_started"), types.end());
}

TEST(TolmServerTest, ListenAddressInUseIsFatal) {
  auto s = MustStart();
  ASSERT_TRUE(s);
  const std::string bin = acs::testing::BuildRoot() + "/bin/tolm-server";
  auto second = testing::RunProgram(
      {bin, "-config", s->config_path(), "-addr", "127.0.0.1:" + std::to_string(s->port())});
  EXPECT_EQ(second.status, 1) << second.stderr_text;
}

// One back end per data directory: a second one on the same configuration, even on another
// listen address, exits before it writes anything, with a message that says why.
TEST(TolmServerTest, ASecondServerOnTheSameDataDirectoryExits) {
  auto s = MustStart();
  ASSERT_TRUE(s);
  // The first server's own start-up records (the built-in account it creates) land first.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const std::vector<std::string> types = JournalTypes(*s);
        return std::find(types.begin(), types.end(), "auth.operator_created") != types.end();
      },
      10s));
  const std::vector<std::string> before = JournalTypes(*s);
  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  const std::string bin = acs::testing::BuildRoot() + "/bin/tolm-server";
  auto second = testing::RunProgram(
      {bin, "-config", s->config_path(), "-addr", "127.0.0.1:" + std::to_string(*port)}, {}, 10s);
  EXPECT_EQ(second.status, 1) << second.stderr_text;
  EXPECT_NE(second.stderr_text.find("data directory " + s->data_dir() +
                                    " is in use by another tolm-server"),
            std::string::npos)
      << second.stderr_text;
  EXPECT_EQ(JournalTypes(*s), before) << "the second server journaled";
}

TEST(TolmServerTest, MqttSubscriptionsComeBackAfterTheBrokerRestarts) {
  auto broker = MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  ServerProcessOptions o;
  o.mqtt_location = (*broker)->host_port();
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  const std::string serial = Serial(*s);
  // The client id is built from the listen address as given; the fixture asks for port 0.
  const std::string client_id = "svc_back_" + serial + "_127.0.0.1_0";
  EXPECT_TRUE(WaitUntil([&] {
    return (*broker)->ReadLog().find("Received SUBSCRIBE from " + client_id) != std::string::npos;
  })) << (*broker)->ReadLog();

  ASSERT_TRUE((*broker)->Restart().ok());
  EXPECT_TRUE(WaitUntil(
      [&] {
        return std::regex_search(s->ReadLog(),
                                 std::regex("mqtt: connected, restoring [1-9][0-9]* subscription"));
      },
      40s))
      << s->ReadLog();
  EXPECT_TRUE(WaitUntil([&] {
    return (*broker)->ReadLog().find("Received SUBSCRIBE from " + client_id) != std::string::npos;
  }));
  EXPECT_EQ(s->Stop(SIGTERM), 0);
}

TEST(TolmServerTest, BrokerDownAtStartIsJoinedLater) {
  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  ServerProcessOptions o;
  o.mqtt_location = "mqtt://127.0.0.1:" + std::to_string(*port);
  o.mqtt_connect_wait_ms = 300;  // how long the start waits for the broker before it serves
  auto s = MustStart(o);         // serves although the broker is not there yet
  ASSERT_TRUE(s);
  EXPECT_NE(s->ReadLog().find("retrying in the background"), std::string::npos) << s->ReadLog();
  auto broker = MosquittoBroker::StartOnPort(*port);
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  EXPECT_TRUE(WaitUntil(
      [&] { return s->ReadLog().find("mqtt: connected, restoring") != std::string::npos; }, 40s))
      << s->ReadLog();
  EXPECT_EQ(s->Stop(SIGTERM), 0);
}

// While the journal's store refuses every write (as a full disk does), "/health" answers 503 and
// says so, and an access event that arrives meanwhile is not acknowledged to the broker: killed
// then (kill -9) and started again, the server still gets it, and once the store writes again it is
// journaled (once) and "/health" is 200 "ok" again.
TEST(TolmServerTest, AJournalThatCannotAppendShowsInHealthAndItsEventsLandLater) {
  auto broker = MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  ServerProcessOptions o;
  o.mqtt_location = (*broker)->host_port();
  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  o.port = *port;  // the same session after the restart
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  const std::string serial = Serial(*s);
  const std::string client_id = "svc_back_" + serial + "_127.0.0.1_" + std::to_string(*port);
  ASSERT_TRUE(WaitUntil([&] {
    return (*broker)->ReadLog().find("Received SUBSCRIBE from " + client_id) != std::string::npos;
  }));
  const std::string journal = s->data_dir() + "/db/journals.sqlite";
  auto store = db::Store::Open(journal);
  ASSERT_TRUE(store.ok()) << store.status().message();
  ASSERT_TRUE((*store)
                  ->Exec("CREATE TRIGGER test_journal_full BEFORE INSERT ON journal_events "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END")
                  .ok());

  mqtt::DialOptions d;
  d.address = (*broker)->host_port();
  d.client_id = "tolm-server-test-pub";
  auto pub = mqtt::Dial(d);
  ASSERT_TRUE(pub.ok()) << pub.status().message();
  const std::string event =
      "{\"schema\":\"v1\",\"ts\":\"2026-12-15T10:00:00Z\",\"controllerSerial\":\"" + serial +
      "\",\"source\":\"svc_behavior\",\"payload\":{\"accessObjectId\":3,\"result\":\"granted\","
      "\"sessionId\":\"3-1\",\"eventId\":\"kept-1\",\"details\":{\"cardCode\":\"77\"}}}";
  ASSERT_TRUE(
      mqtt::Publish(*pub, "FEMO/access_events/" + serial, event, false, mqtt::QoS::kAtLeastOnce)
          .ok());
  auto health = [&] {
    auto r = s->Request("GET", "/health");
    return r.ok() ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  EXPECT_TRUE(WaitUntil([&] {
    return health().starts_with("503 degraded: journal cannot append since ");
  })) << health();
  EXPECT_NE(health().find("database or disk is full"), std::string::npos) << health();
  EXPECT_TRUE(WaitUntil([&] {
    return s->ReadLog().find("(kept, tried again)") != std::string::npos;
  })) << s->ReadLog();
  auto granted = [&] {
    const auto types = JournalTypesAt(journal);
    return std::count(types.begin(), types.end(), "access.granted");
  };
  EXPECT_EQ(granted(), 0);

  // Killed while it holds the event, and started again: the broker delivers the event again.
  EXPECT_EQ(s->Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(s->Restart().ok()) << s->ReadLog();
  EXPECT_TRUE(WaitUntil([&] { return health().starts_with("503 degraded: "); })) << health();

  ASSERT_TRUE((*store)->Exec("DROP TRIGGER test_journal_full").ok());
  (*store)->Close();
  EXPECT_TRUE(WaitUntil([&] { return granted() == 1; }, 60s)) << s->ReadLog();
  EXPECT_TRUE(WaitUntil([&] { return health() == "200 ok\n"; })) << health();
  mqtt::Close(*pub);
  EXPECT_EQ(s->Stop(SIGTERM), 0);
  EXPECT_EQ(granted(), 1);
}

// With its data directory on a file system that is full, the server answers writes and sign-in
// with 507 and a text of its own (never SQLite's), "/health" answers 503 while the journal cannot
// append, and all is well again once there is room. The file system is a small one of the test's
// own (a tmpfs, which needs root to mount).
TEST(TolmServerTest, OnAFullDiskWritesAndSignInAnswer507AndHealth503) {
  auto disk = testing::SmallDisk::Mount(64 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.status().message();
  auto broker = MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  ServerProcessOptions o;
  o.mqtt_location = (*broker)->host_port();
  o.data_dir = (*disk)->path() + "/data";
  auto s = MustStart(o);
  ASSERT_TRUE(s);
  auto health = [&] {
    auto r = s->Request("GET", "/health");
    return r.ok() ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  ASSERT_EQ(health(), "200 ok\n");
  // The stores' write-ahead logs give back the room they hold, so that the next write needs new
  // room on the disk; then the disk is filled.
  for (const char* name : {"journals", "operators", "config"}) {
    auto st = db::Store::Open(o.data_dir + "/db/" + name + ".sqlite");
    ASSERT_TRUE(st.ok()) << st.status().message();
    ASSERT_TRUE((*st)->Exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    (*st)->Close();
  }
  ASSERT_TRUE((*disk)->Fill().ok());

  struct Case {
    std::string name, method, path, body;
  };
  const Case writes[] = {
      {"sign-in", "POST", "/api/auth/api/v1/login", R"({"login":"admin","password":"908172"})"},
      {"a vendor", "POST", "/api/hw/api/v1/vendors",
       R"({"vendorCode":77,"vendorName":"Full disk vendor"})"},
  };
  for (const Case& c : writes) {
    SCOPED_TRACE(c.name);
    auto r = c.path.starts_with("/api/auth")
                 ? s->Request(c.method, c.path, c.body, {"Content-Type: application/json"})
                 : s->ServiceRequest(c.method, c.path, c.body);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 507) << r->body;
    EXPECT_NE(r->body.find("Недостаточно места на диске контроллера"), std::string::npos)
        << r->body;
    EXPECT_NE(r->body.find("\"code\":\"insufficient_storage\""), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find("database or disk is full"), std::string::npos) << r->body;
  }
  // An access event that arrives now cannot be journaled.
  mqtt::DialOptions d;
  d.address = (*broker)->host_port();
  d.client_id = "tolm-server-full-disk-pub";
  auto pub = mqtt::Dial(d);
  ASSERT_TRUE(pub.ok()) << pub.status().message();
  const std::string serial = Serial(*s);
  ASSERT_TRUE(mqtt::Publish(*pub, "FEMO/access_events/" + serial,
                            "{\"schema\":\"v1\",\"ts\":\"2026-12-15T10:00:00Z\",\"source\":"
                            "\"svc_behavior\",\"payload\":{\"accessObjectId\":3,\"result\":"
                            "\"granted\",\"eventId\":\"full-1\"}}",
                            false, mqtt::QoS::kAtLeastOnce)
                  .ok());
  EXPECT_TRUE(WaitUntil([&] {
    return health().starts_with("503 degraded: journal cannot append");
  })) << health();
  EXPECT_NE(health().find(std::string(kStorageFullMessage)), std::string::npos) << health();

  ASSERT_TRUE((*disk)->Free().ok());
  auto granted = [&] {
    const auto types = JournalTypesAt(o.data_dir + "/db/journals.sqlite");
    return std::count(types.begin(), types.end(), "access.granted");
  };
  EXPECT_TRUE(WaitUntil([&] { return granted() == 1; }, 60s)) << s->ReadLog();
  mqtt::Close(*pub);
  auto vendor = s->ServiceRequest("POST", "/api/hw/api/v1/vendors",
                                  R"({"vendorCode":78,"vendorName":"Room again"})");
  ASSERT_TRUE(vendor.ok());
  EXPECT_LT(vendor->status, 300) << vendor->body;
  EXPECT_TRUE(WaitUntil([&] { return health() == "200 ok\n"; })) << health();
  EXPECT_EQ(s->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace acs
