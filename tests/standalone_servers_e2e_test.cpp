// End-to-end checks of the two standalone API servers, each started as a program on the data
// directory of a running tolm-server: they answer their routes with the bodies tolm-server gives
// for the same requests, write into the shared stores beside it without errors or lost writes,
// and, listening beyond loopback, refuse every request but "/health" without the service token
// and tell a caller without it only whether they are well.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/httpclient/httpclient.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/build_paths.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/wait.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/video/standin/standin.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using json::Json;
using namespace std::chrono_literals;
using testing::HttpReply;
using testing::ServerProcess;
using testing::ServerProcessOptions;

constexpr const char* kHwListening = "HW config server listening on http://127.0.0.1:";
constexpr const char* kPermListening = "Permissions server listening on http://127.0.0.1:";

Json Parse(const std::string& body) {
  auto j = json::ParseFirst(body);
  return j.ok() ? *j : Json();
}

class StandaloneServersE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ServerProcess::Start();
    ASSERT_TRUE(s.ok()) << s.status().message();
    combined_ = std::move(*s);
  }
  void TearDown() override {
    for (std::unique_ptr<ServerProcess>* p : {&hw_, &perm_, &combined_}) {
      if (*p && (*p)->Running()) {
        EXPECT_EQ((*p)->Stop(), 0) << (*p)->ReadLog();
      }
    }
  }

  // Starts a standalone program on tolm-server's directory.
  std::unique_ptr<ServerProcess> StartStandalone(const std::string& program,
                                                 const std::string& line, const std::string& log,
                                                 const std::string& host = "127.0.0.1") {
    ServerProcessOptions o;
    o.binary = acs::testing::BuildRoot() + "/bin/" + program;
    o.shared_dir = combined_->dir();
    o.listening_line = line;
    o.log_name = log;
    o.listen_host = host;
    auto s = ServerProcess::Start(o);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  HttpReply Call(const ServerProcess& s, const std::string& method, const std::string& path,
                 const std::string& body = "", bool token = true) {
    auto r = token ? s.ServiceRequest(method, path, body) : s.Request(method, path, body);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }

  int64_t JournalRows() {
    auto st = db::Store::Open(combined_->data_dir() + "/db/journals.sqlite");
    if (!st.ok()) return -1;
    int64_t n = -1;
    (*st)
        ->Query("SELECT COUNT(*) FROM journal_events;", {},
                [&](const db::Row& r) {
                  n = r.Int(0);
                  return Status::Ok();
                })
        .IgnoreError();
    return n;
  }

  std::unique_ptr<ServerProcess> combined_, hw_, perm_;
};

TEST_F(StandaloneServersE2ETest, SameAnswersAsTheCombinedServerOnOneDataDirectory) {
  // Configuration made through tolm-server.
  ASSERT_EQ(
      Call(*combined_, "POST", "/api/hw/api/v1/lines",
           R"({"lineNo":1,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB0","enabled":true})")
          .status,
      201);
  auto door =
      Call(*combined_, "POST", "/api/hw/api/v1/access-objects", R"({"type":"door","name":"Вход"})");
  ASSERT_EQ(door.status, 201) << door.body;
  auto person =
      Call(*combined_, "POST", "/api/perm/api/v1/persons", R"({"displayName":"Анна Петрова"})");
  ASSERT_EQ(person.status, 201) << person.body;
  const std::string person_id = std::to_string(Parse(person.body)["personId"].get<int64_t>());
  ASSERT_EQ(Call(*combined_, "PUT", "/api/hw/api/v1/video-service/cameras",
                 R"({"cameraIds":["cam2","cam1"]})")
                .status,
            200);

  hw_ = StartStandalone("tolm-server-hw-bin", kHwListening, "hw.log");
  perm_ = StartStandalone("tolm-server-perm-bin", kPermListening, "perm.log");
  ASSERT_TRUE(hw_ && perm_);

  // The same request to both programs answers the same status and body.
  struct Case {
    const ServerProcess* standalone;
    std::string path;  // as tolm-server mounts it; the standalone program serves the same path
  };
  const std::vector<Case> cases = {
      {hw_.get(), "/api/hw/api/v1/runtime/identity"},
      {hw_.get(), "/api/hw/api/v1/lines"},
      {hw_.get(), "/api/hw/api/v1/access-objects"},
      {hw_.get(), "/api/hw/api/v1/access-objects/" +
                      std::to_string(Parse(door.body)["accessObjectId"].get<int64_t>())},
      {hw_.get(), "/api/hw/api/v1/access-objects/999999"},
      {hw_.get(), "/api/hw/schema"},
      {hw_.get(), "/api/hw/api/v1/video-service"},
      {hw_.get(), "/api/hw/api/v1/video-service/cameras/cam1/live-state"},
      {perm_.get(), "/api/perm/api/v1/persons"},
      {perm_.get(), "/api/perm/api/v1/persons/" + person_id},
      {perm_.get(), "/api/perm/api/v1/persons/999999"},
      {perm_.get(), "/api/perm/api/v1/behavior/perm-version"},
      {perm_.get(), "/api/perm/schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply want = Call(*combined_, "GET", c.path);
    HttpReply got = Call(*c.standalone, "GET", c.path);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.body, want.body);
  }

  // "/health" and "/schema" also at the top; other paths are not found; no token is needed.
  for (const ServerProcess* s : {hw_.get(), perm_.get()}) {
    EXPECT_EQ(Call(*s, "GET", "/health", "", false).status, 200);
    EXPECT_EQ(Call(*s, "GET", "/schema", "", false).status, 200);
    EXPECT_EQ(Call(*s, "GET", "/api/journal/api/v1/events", "", false).status, 404);
  }
  EXPECT_EQ(Call(*hw_, "GET", "/api/hw/api/v1/runtime/identity", "", false).status, 200);
  EXPECT_EQ(Call(*perm_, "GET", "/api/perm/api/v1/persons", "", false).status, 200);
}

TEST_F(StandaloneServersE2ETest, WritesBesideARunningCombinedServerAreAllKept) {
  perm_ = StartStandalone("tolm-server-perm-bin", kPermListening, "perm.log");
  hw_ = StartStandalone("tolm-server-hw-bin", kHwListening, "hw.log");
  ASSERT_TRUE(hw_ && perm_);
  const int64_t journal_before = JournalRows();

  // Persons from both programs and access objects from both, at once.
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  auto writer = [&](const ServerProcess* s, const std::string& who) {
    for (int i = 0; i < kEach; ++i) {
      auto p = s->ServiceRequest("POST", "/api/perm/api/v1/persons",
                                 json::Write(Json{{"displayName", who + " " + std::to_string(i)}}));
      if (!p.ok() || p->status != 201) ++failures;
      auto d =
          s == perm_.get()
              ? hw_->ServiceRequest(
                    "POST", "/api/hw/api/v1/access-objects",
                    json::Write(
                        Json{{"type", "door"}, {"name", who + " дверь " + std::to_string(i)}}))
              : s->ServiceRequest("POST", "/api/hw/api/v1/access-objects",
                                  json::Write(Json{{"type", "door"},
                                                   {"name", who + " door " + std::to_string(i)}}));
      if (!d.ok() || d->status != 201) ++failures;
    }
  };
  std::thread a(writer, combined_.get(), "combined");
  std::thread b(writer, perm_.get(), "standalone");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);

  // Every write is in the stores, read back through either program.
  for (const ServerProcess* s : {combined_.get(), perm_.get()}) {
    Json persons = Parse(Call(*s, "GET", "/api/perm/api/v1/persons?limit=1000").body);
    const Json& items = persons.is_array() ? persons : persons["items"];
    EXPECT_EQ(items.size(), 2u * kEach);
  }
  for (const ServerProcess* s : {combined_.get(), hw_.get()}) {
    Json aos = Parse(Call(*s, "GET", "/api/hw/api/v1/access-objects").body);
    const Json& items = aos.is_array() ? aos : aos["items"];
    EXPECT_EQ(items.size(), 2u * kEach);
  }
  // The standalone programs journal nothing: only tolm-server's own changes add rows.
  EXPECT_EQ(JournalRows() - journal_before, 2 * kEach);
  for (const ServerProcess* s : {hw_.get(), perm_.get()}) {
    EXPECT_EQ(s->ReadLog().find("database is locked"), std::string::npos) << s->ReadLog();
  }
}

TEST_F(StandaloneServersE2ETest, BeyondLoopbackEveryRequestButHealthNeedsTheToken) {
  hw_ = StartStandalone("tolm-server-hw-bin",
                        "HW config server listening on http://0.0.0.0:", "hw.log", "0.0.0.0");
  perm_ = StartStandalone("tolm-server-perm-bin",
                          "Permissions server listening on http://0.0.0.0:", "perm.log", "0.0.0.0");
  ASSERT_TRUE(hw_ && perm_);
  struct Case {
    const ServerProcess* s;
    const char* path;
  };
  const Case cases[] = {{hw_.get(), "/api/hw/api/v1/lines"},
                        {hw_.get(), "/schema"},
                        {perm_.get(), "/api/perm/api/v1/persons"},
                        {perm_.get(), "/schema"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpReply refused = Call(*c.s, "GET", c.path, "", false);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(Parse(refused.body)["error"], "service token required");
    EXPECT_EQ(Call(*c.s, "GET", c.path).status, 200);
  }
  // "/health" without the token tells only the status: not where the store lies, nor the build.
  for (const ServerProcess* s : {hw_.get(), perm_.get()}) {
    HttpReply open = Call(*s, "GET", "/health", "", false);
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(Parse(open.body), Json({{"status", "ok"}})) << open.body;
    EXPECT_EQ(open.headers.count("x-vlx-git-sha"), 0u);
    HttpReply full = Call(*s, "GET", "/health");
    EXPECT_EQ(full.status, 200);
    EXPECT_TRUE(Parse(full.body).contains("databasePath")) << full.body;
  }
  auto forged = perm_->Request("POST", "/api/perm/api/v1/persons", R"({"displayName":"x"})",
                               {"X-VLX-Service-Token: not-the-token"});
  ASSERT_TRUE(forged.ok());
  EXPECT_EQ(forged->status, 401);
}

// On loopback too, neither a local process without the service token nor a web page in a local
// browser changes anything: a write without the token is refused 401, a body not declared JSON
// 415, a write that names another origin 403, and a request under another host name (a page whose
// name was made to resolve to this host) 403. Reads stay open on loopback names; the token's
// callers see no change.
TEST_F(StandaloneServersE2ETest, OnLoopbackWritesNeedTheTokenAndWebPagesReachNothing) {
  hw_ = StartStandalone("tolm-server-hw-bin", kHwListening, "hw.log");
  perm_ = StartStandalone("tolm-server-perm-bin", kPermListening, "perm.log");
  ASSERT_TRUE(hw_ && perm_);
  auto send = [](const ServerProcess& s, const std::string& method, const std::string& path,
                 const std::string& body,
                 std::vector<std::pair<std::string, std::string>> headers) {
    httpclient::Client client(httpclient::ClientOptions{});
    httpclient::ClientRequest req;
    req.method = method;
    req.url = s.base_url() + path;
    req.body = body;
    req.timeout = 20s;
    req.headers = std::move(headers);
    auto r = client.Do(req);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  struct Write {
    const ServerProcess* server;
    std::string path, body, list;
  };
  const std::vector<Write> writes = {
      {hw_.get(), "/api/hw/api/v1/access-objects", R"({"type":"door","name":"Вход"})",
       "/api/hw/api/v1/access-objects"},
      {hw_.get(), "/api/hw/api/v1/lines",
       R"({"lineNo":3,"lineType":"TCP","port":"tcp://127.0.0.1:9","enabled":true})",
       "/api/hw/api/v1/lines"},
      {perm_.get(), "/api/perm/api/v1/persons", R"({"displayName":"Анна Петрова"})",
       "/api/perm/api/v1/persons"},
  };
  const std::string json = "application/json";
  for (const Write& w : writes) {
    SCOPED_TRACE(w.path);
    const ServerProcess& s = *w.server;
    const std::string foreign = "http://127.0.0.1:" + std::to_string(s.port() + 1);
    const std::string list_before = Call(s, "GET", w.list).body;
    struct Refused {
      std::vector<std::pair<std::string, std::string>> headers;
      int status;
    };
    const Refused refused[] = {
        {{{"Content-Type", json}}, 401},
        {{{"Content-Type", "text/plain"}, {"Origin", foreign}}, 415},
        {{{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        {{{"Content-Type", json}, {"Origin", foreign}}, 403},
        {{{"Content-Type", json}, {"Sec-Fetch-Site", "same-site"}}, 403},
        {{{"Content-Type", json}, {"Host", "rebound.example:" + std::to_string(s.port())}}, 403},
    };
    for (const Refused& c : refused) {
      auto [status, body] = send(s, "POST", w.path, w.body, c.headers);
      EXPECT_EQ(status, c.status) << body;
    }
    EXPECT_EQ(Call(s, "GET", w.list).body, list_before) << "nothing was written";
    // A read under another name is refused too: a rebound page reads nothing.
    EXPECT_EQ(send(s, "GET", w.list, "", {{"Host", "rebound.example"}}).first, 403);
    EXPECT_EQ(send(s, "GET", w.list, "", {{"Host", "localhost:" + std::to_string(s.port())}}).first,
              200);
    // The token's callers write as before, also from a script that says nothing of its origin.
    EXPECT_EQ(send(s, "POST", w.path, w.body,
                   {{"Content-Type", json}, {"X-VLX-Service-Token", s.token()}})
                  .first,
              201);
  }
  // Hardware commands (a relay, a reader's address) are writes like any other.
  auto [status, body] =
      send(*hw_, "POST", "/api/hw/api/v1/devices/1/cmd",
           R"({"componentType":"relay","cmdType":"set_output"})", {{"Content-Type", json}});
  EXPECT_EQ(status, 401) << body;
  EXPECT_EQ(Parse(body)["error"], "service token required");
}

// On loopback the hardware server's reads ask no token, except for the OSDP configuration slice,
// which carries the readers' secure-channel keys: a local caller without the token gets none of it.
TEST_F(StandaloneServersE2ETest, OnLoopbackTheOsdpSliceStillNeedsTheToken) {
  hw_ = StartStandalone("tolm-server-hw-bin", kHwListening, "hw.log");
  ASSERT_TRUE(hw_);
  ASSERT_EQ(Call(*hw_, "POST", "/api/hw/api/v1/lines",
                 R"({"lineNo":1,"lineType":"TCP","port":"tcp://127.0.0.1:9","enabled":true})")
                .status,
            201);
  for (const char* path :
       {"/api/hw/api/v1/osdp/config?lineNo=1", "/api/hw/api/v1//osdp/./config?lineNo=1"}) {
    SCOPED_TRACE(path);
    HttpReply refused = Call(*hw_, "GET", path, "", false);
    EXPECT_EQ(refused.status, 401) << refused.body;
    EXPECT_EQ(Parse(refused.body)["error"], "service token required");
  }
  EXPECT_EQ(Call(*hw_, "GET", "/api/hw/api/v1/osdp/config?lineNo=1").status, 200);
  EXPECT_EQ(Call(*hw_, "GET", "/api/hw/api/v1/lines", "", false).status, 200);
}

// With the hardware server beside tolm-server on one broker and one store, each detection report
// of svc_osdp is taken in by one of the two, and every device is stored once.
TEST(StandaloneIntakeTest, ADetectionIsTakenInByOneProgram) {
  auto broker = testing::MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  ServerProcessOptions co;
  co.mqtt_location = (*broker)->address();
  auto combined = ServerProcess::Start(co);
  ASSERT_TRUE(combined.ok()) << combined.status().message();
  ServerProcessOptions ho = co;
  ho.binary = acs::testing::BuildRoot() + "/bin/tolm-server-hw-bin";
  ho.shared_dir = (*combined)->dir();
  ho.listening_line = kHwListening;
  ho.log_name = "hw.log";
  auto hw = ServerProcess::Start(ho);
  ASSERT_TRUE(hw.ok()) << hw.status().message();
  const std::string subscribed =
      "dev_detected subscribed topic=$share/svc_back_device_intake/FEMO/dev_detected/";
  for (const auto* s : {&*combined, &*hw}) {
    EXPECT_TRUE(testing::WaitUntil([&] {
      return (*s)->ReadLog().find(subscribed) != std::string::npos;
    })) << (*s)->ReadLog();
  }
  auto id = (*combined)->ServiceRequest("GET", "/api/hw/api/v1/runtime/identity");
  ASSERT_TRUE(id.ok() && id->status == 200);
  const std::string serial = Parse(id->body)["controllerSerial"].get<std::string>();

  mqtt::DialOptions d;
  d.address = (*broker)->address();
  d.client_id = "intake-e2e-osdp";
  auto osdp = mqtt::Dial(d);
  ASSERT_TRUE(osdp.ok()) << osdp.status().message();
  constexpr int kReports = 6;
  for (int r = 0; r < kReports; ++r) {
    Json devices = Json::array();
    for (int addr = 0; addr < 10; ++addr) devices.push_back({{"osdpAddr", addr}});
    Json envelope = {
        {"schema", "v1"},
        {"controllerSerial", serial},
        {"source", "svc_osdp"},
        {"payload", {{"lineNo", 1 + r % 2}, {"mode", "free_scan"}, {"devices", devices}}}};
    ASSERT_TRUE(
        mqtt::Publish(*osdp, "FEMO/dev_detected/" + serial, json::Write(envelope), false).ok());
  }
  auto stored = [&] {
    size_t n = 0;
    for (const auto* s : {&*combined, &*hw}) {
      const std::string log = (*s)->ReadLog();
      for (size_t at = log.find("dev_detected stored"); at != std::string::npos;
           at = log.find("dev_detected stored", at + 1))
        ++n;
    }
    return n;
  };
  EXPECT_TRUE(testing::WaitUntil([&] { return stored() >= kReports; }, 20s));
  std::this_thread::sleep_for(500ms);  // a report taken in twice would show by now
  EXPECT_EQ(stored(), static_cast<size_t>(kReports));
  for (int line : {1, 2}) {
    auto list =
        (*combined)->ServiceRequest("GET", "/api/hw/api/v1/devices?lineNo=" + std::to_string(line));
    ASSERT_TRUE(list.ok() && list->status == 200);
    EXPECT_EQ(Parse(list->body).size(), 10u) << list->body;
  }
  mqtt::Close(*osdp);
}

// The hardware server alone takes the configured video service as its first default and polls
// the saved cameras' states.
TEST_F(StandaloneServersE2ETest, HardwareServerTakesTheVideoDefaultAndPollsSavedCameras) {
  video::standin::Served vms({"cam1", "cam2"});
  ServerProcessOptions o;
  o.binary = acs::testing::BuildRoot() + "/bin/tolm-server-hw-bin";
  o.listening_line = kHwListening;
  o.log_name = "hw.log";
  o.extra_yaml = "SVC_VMS:\n  baseUrl: \" " + vms.BaseURL() + "/ \"\n";
  auto s = ServerProcess::Start(o);
  ASSERT_TRUE(s.ok()) << s.status().message();
  hw_ = std::move(*s);
  auto view = Call(*hw_, "GET", "/api/hw/api/v1/video-service");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(Parse(view.body)["baseUrl"], vms.BaseURL());
  EXPECT_EQ(Parse(view.body)["status"]["cameraCount"], 2);
  ASSERT_EQ(
      Call(*hw_, "PUT", "/api/hw/api/v1/video-service/cameras", R"({"cameraIds":["cam1"]})").status,
      200);
  EXPECT_TRUE(testing::WaitUntil([&] {
    return vms.standin().Count("GET /api/Live/cameras/cam1/state") >= 1;
  })) << hw_->ReadLog();
  EXPECT_EQ(vms.standin().Count("GET /api/Live/cameras/cam2/state"), 0u);
}

// A tag moved through the standalone hardware server has the effect it has through tolm-server:
// the permission version rises (the behaviour service downloads the slice again) and the pass
// link to a tag taken off its last object goes, so an object given the tag later is not opened
// by it.
TEST_F(StandaloneServersE2ETest, ATagMovedThroughTheHardwareServerKeepsThePermissionsInStep) {
  auto door = [&](const char* name) {
    auto r = Call(*combined_, "POST", "/api/hw/api/v1/access-objects",
                  json::Write(Json{{"type", "door"}, {"name", name}}));
    EXPECT_EQ(r.status, 201) << r.body;
    return Parse(r.body)["accessObjectId"].get<int64_t>();
  };
  const int64_t hall = door("Hall"), store = door("Store");
  auto tags = [](int64_t ao) {
    return "/api/hw/api/v1/access-objects/" + std::to_string(ao) + "/tags";
  };
  ASSERT_EQ(Call(*combined_, "PUT", tags(hall), R"({"tags":["Lobby"]})").status, 200);
  auto person = Call(*combined_, "POST", "/api/perm/api/v1/persons", R"({"displayName":"Анна"})");
  ASSERT_EQ(person.status, 201) << person.body;
  auto pass = Call(*combined_, "POST", "/api/perm/api/v1/passes",
                   json::Write(Json{{"personId", Parse(person.body)["personId"]}}));
  ASSERT_EQ(pass.status, 201) << pass.body;
  const std::string pass_id = std::to_string(Parse(pass.body)["passId"].get<int64_t>());
  ASSERT_EQ(Call(*combined_, "PUT", "/api/perm/api/v1/passes/" + pass_id + "/tags",
                 R"([{"tag":"lobby"}])")
                .status,
            200);
  auto slice = [&] {
    return Parse(Call(*combined_, "GET", "/api/perm/api/v1/behavior/perm-slice").body);
  };
  auto version = [&] {
    return Parse(Call(*combined_, "GET", "/api/perm/api/v1/behavior/perm-version").body)["version"];
  };
  ASSERT_EQ(slice()["passToTagIds"][pass_id], Json::array({"lobby"}));

  hw_ = StartStandalone("tolm-server-hw-bin", kHwListening, "hw.log");
  ASSERT_TRUE(hw_);
  const Json before = version();
  ASSERT_EQ(Call(*hw_, "PUT", tags(hall), R"({"tags":[]})").status, 200);
  EXPECT_GT(version().get<int64_t>(), before.get<int64_t>()) << "the untagging raised no version";
  const Json untagged = version();
  ASSERT_EQ(Call(*hw_, "PUT", tags(store), R"({"tags":["Lobby"]})").status, 200);
  EXPECT_GT(version().get<int64_t>(), untagged.get<int64_t>());
  Json now = slice();
  EXPECT_EQ(now["tagToAccessObjectIds"]["lobby"], Json::array({store}));
  EXPECT_EQ(now["passToTagIds"][pass_id], Json::array()) << "the stale link opens the new door";
}

}  // namespace
}  // namespace acs
