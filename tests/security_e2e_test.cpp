// End-to-end checks of the real tolm-server against hostile or unlucky input: oversized headers and
// sign-ins, deeply nested bodies, ambiguous export bodies, key-carrying slices read by operators,
// damaged store files, clients that hang up right after a write and a stop in the middle of
// writes (every acknowledged write keeps its journal record), and the security headers.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/sync/mutex.h"
#include "common/testing/raw_http.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::HttpReply;
using testing::ServerProcess;
using testing::ServerProcessOptions;
using testing::WaitUntil;

// Starts the server as a separate process for each test, sends it HTTP requests with an operator's
// session cookie, with the service token or with neither, and judges it by its replies and by what
// its SQLite stores hold. The store readers open the database files directly from the data
// directory, so they work while the server runs and after it has stopped. Tests that compare
// journal and configuration stop the server first, so no late write can change the result. A test
// may leave the server stopped, and teardown stops only a process that still runs.
Json JsonOf(const HttpReply& r) {
  auto j = json::ParseFirst(r.body);
  return j.ok() ? *j : Json();
}

struct Row {
  int64_t id;
  std::string type, context;
};

// Journal rows of the stopped or running program, in chain order.
std::vector<Row> JournalRows(const ServerProcess& s) {
  // A store that does not open gives an empty list, which is why the stop test asserts that there
  // are rows before it looks at the last one.
  std::vector<Row> out;
  auto store = db::Store::Open(s.data_dir() + "/db/journals.sqlite");
  if (!store.ok()) return out;
  (void)(*store)->Query(
      "SELECT event_id, type_code, context_json FROM journal_events ORDER BY event_id", {},
      [&](const db::Row& row) {
        out.push_back({row.Int(0), row.Text(1), row.Text(2)});
        return Status::Ok();
      });
  (*store)->Close();
  return out;
}

size_t CountType(const std::vector<Row>& rows, const std::string& type) {
  size_t n = 0;
  for (const auto& r : rows) n += r.type == type;
  return n;
}

// Line numbers of the stored lines.
std::set<int64_t> StoredLines(const ServerProcess& s) {
  std::set<int64_t> out;
  auto store = db::Store::Open(s.data_dir() + "/db/config.sqlite");
  if (!store.ok()) return out;
  (void)(*store)->Query("SELECT line_no FROM lines", {}, [&](const db::Row& row) {
    out.insert(row.Int(0));
    return Status::Ok();
  });
  (*store)->Close();
  return out;
}

// Line numbers named by the line.created records.
std::set<int64_t> JournaledLines(const ServerProcess& s) {
  // A set holds each line once, so comparing it with StoredLines shows which lines have a record,
  // not how many records each has. The reference is read as text and converted to a number.
  std::set<int64_t> out;
  auto store = db::Store::Open(s.data_dir() + "/db/journals.sqlite");
  if (!store.ok()) return out;
  (void)(*store)->Query(
      "SELECT r.ref_id FROM journal_events e JOIN journal_event_refs r ON r.event_id = e.event_id "
      "WHERE e.type_code = 'line.created' AND r.ref_type = 'line'",
      {}, [&](const db::Row& row) {
        out.insert(std::stoll(row.Text(0)));
        return Status::Ok();
      });
  (*store)->Close();
  return out;
}

// Each number gets its own port, so lines made in a loop differ in both fields. For 7 the body is
// {"lineNo":7,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW7"}.
std::string LineBody(int64_t no) {
  return R"({"lineNo":)" + std::to_string(no) +
         R"(,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW)" + std::to_string(no) +
         R"("})";
}

class SecurityE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VLX_DEFAULT_OPERATOR_PASSWORD");
    // The variable is cleared before this call because a child process takes over the environment
    // at its start, and OperatorWith signs in with a fixed first password.
    auto s = ServerProcess::Start();
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // The pointer is null when SetUp failed, since teardown runs even then. A server still running
    // here must also exit with 0, so an unclean end fails a test whose own checks passed.
    if (server_ && server_->Running()) {
      EXPECT_EQ(server_->Stop(), 0) << server_->ReadLog();
    }
  }

  // Sends no service token, so the server sees an operator or, with an empty cookie, a caller
  // without a session. A failed transfer marks the test as failed but returns a default reply, so
  // the caller can go on reading fields.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& cookie = "",
                 const std::string& body = "") {
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back("Cookie: vlx_operator_session=" + cookie);
    auto r = server_->Request(method, path, body, headers);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }
  HttpReply Service(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    auto r = server_->ServiceRequest(method, path, body);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }
  // Both values are pasted into the JSON unescaped, so they must not hold quotes or backslashes.
  // An empty result means that no session was given.
  std::string Login(const std::string& login, const std::string& password) {
    HttpReply r = Call("POST", "/api/auth/api/v1/login", "",
                       R"({"login":")" + login + R"(","password":")" + password + R"("})");
    if (r.status != 200) return "";
    const std::string& c = r.headers["set-cookie"];
    const std::string prefix = "vlx_operator_session=";
    if (c.rfind(prefix, 0) != 0) return "";
    // Cuts the value out between the prefix and the first semicolon. From
    // "vlx_operator_session=abc; Path=/" the prefix takes 21 characters and the semicolon is at
    // 24, which leaves 3, "abc". Without a semicolon substr stops at the end of the text.
    return c.substr(prefix.size(), c.find(';') - prefix.size());
  }
  // Signs the first account in, sets its own password, and makes an operator holding only `keys`;
  // returns that operator's session.
  std::string OperatorWith(const std::string& keys_json) {
    // The request below replaces this first password, and the new login name is fixed, so call
    // this helper at most once for each started server.
    std::string admin = Login("admin", "908172");
    EXPECT_FALSE(admin.empty());
    EXPECT_EQ(Call("POST", "/api/auth/api/v1/me/password", admin,
                   R"({"currentPassword":"908172","newPassword":"Admin-Pass-2024!"})")
                  .status,
              200);
    // The keys go in as they are, so the argument must be a whole JSON array, brackets included.
    HttpReply role = Call("POST", "/api/auth/api/v1/roles", admin,
                          R"({"name":"Узкая роль","permissions":)" + keys_json + "}");
    EXPECT_EQ(role.status, 201) << role.body;
    HttpReply op =
        Call("POST", "/api/auth/api/v1/operators", admin,
             R"({"login":"narrow","displayName":"Узкий","password":"narrow-pass-1","roleId":)" +
                 std::to_string(JsonOf(role)["id"].get<int64_t>()) + "}");
    EXPECT_EQ(op.status, 201) << op.body;
    return Login("narrow", "narrow-pass-1");
  }
  bool Healthy() { return Call("GET", "/health").status == 200; }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(SecurityE2ETest, OversizedHeadersDeepBodiesAndHugeSignInsAreRefusedAndTheServerGoesOn) {
  const std::string addr = "127.0.0.1:" + std::to_string(server_->port());
  // The first request is oversized in a header's value, the second in a header's name.
  const std::string heads[] = {
      "GET /health HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: t\r\n" + std::string(65534, 'n') + ": v\r\n\r\n",
  };
  for (const auto& raw : heads) {
    testing::RawHttpClient c(addr);
    ASSERT_TRUE(c.ok());
    c.Send(raw);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(Healthy());
  }

  // Props nested far deeper than any walk may go: refused, not a crash.
  std::string deep;
  // Opening and closing braces match, as two rounds would give {"a":{"a":1}}, so the body is valid
  // JSON and only its depth can be the reason for the refusal.
  for (int i = 0; i < 9990; ++i) deep += R"({"a":)";
  deep += "1" + std::string(9990, '}');
  HttpReply dev = Service("POST", "/api/hw/api/v1/devices",
                          R"({"deviceId":5,"lineNo":1,"osdpAddr":1,"props":{"x":)" + deep + "}}");
  EXPECT_EQ(dev.status, 400) << dev.body;
  EXPECT_NE(dev.body.find("exceeded max depth"), std::string::npos) << dev.body;
  EXPECT_TRUE(Healthy());

  // An 8 MiB login is refused before any work and journals nothing.
  HttpReply big = Call("POST", "/api/auth/api/v1/login", "",
                       R"({"login":")" + std::string(8 << 20, 'a') + R"(","password":"x"})");
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(Healthy());
  // The journal is counted after the stop, when no delayed record can still arrive.
  ASSERT_EQ(server_->Stop(), 0) << server_->ReadLog();
  EXPECT_EQ(CountType(JournalRows(*server_), "auth.login_failed"), 0u);
}

TEST_F(SecurityE2ETest, NarrowOperatorsReachNeitherForeignEventsNorDeviceKeys) {
  std::string narrow = OperatorWith(R"(["access.config.read","equipment.devices.read"])");
  ASSERT_FALSE(narrow.empty());
  const std::string exp = "/api/journal/api/v1/journal/events/export";
  // Its own scope exports; a body that could be read two ways is refused wherever it goes.
  EXPECT_EQ(Call("POST", exp, narrow, R"({"scope":["access"]})").status, 200);
  // The bodies name the scope twice in different letter case and in both orders. If the permission
  // check took one field and the export the other, an operator allowed only "access" could receive
  // "audit".
  for (const char* body :
       {R"({"scope":["access"],"SCOPE":null})", R"({"SCOPE":null,"scope":["access"]})",
        R"({"scope":["access"],"Scope":["audit"]})"}) {
    HttpReply r = Call("POST", exp, narrow, body);
    EXPECT_EQ(r.status, 400) << body << ": " << r.body;
    EXPECT_NE(r.body.find("duplicate field"), std::string::npos) << r.body;
    // The service token gets the same refusal, so it comes from the body and not from the
    // operator's narrow rights.
    EXPECT_EQ(Service("POST", exp, body).status, 400) << body;
  }
  EXPECT_EQ(Call("POST", exp, narrow, R"({"scope":["audit"]})").status, 403);

  // The OSDP slice carries raw keys: the service token alone reads it.
  ASSERT_EQ(Service("POST", "/api/hw/api/v1/lines", LineBody(1)).status, 201);
  const std::string slice = "/api/hw/api/v1/osdp/config?lineNo=1";
  EXPECT_EQ(Call("GET", slice, narrow).status, 403);
  EXPECT_EQ(Service("GET", slice).status, 200);
  // The same session may list the lines, so the 403 above concerns the slice and not a bad
  // session.
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", narrow).status, 200);
}

TEST_F(SecurityE2ETest, AnswersCarryTheSecurityHeaders) {
  // The paths mix a health check, a page, API routes called without a session and an unknown path,
  // because the headers must be there whatever the status.
  for (const char* path :
       {"/health", "/app/", "/api/auth/api/v1/me", "/api/hw/api/v1/lines", "/nowhere"}) {
    HttpReply r = Call("GET", path);
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << path;
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer") << path;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << path;
    EXPECT_NE(r.headers["content-security-policy"].find("frame-ancestors 'none'"),
              std::string::npos)
        << path;
  }
  EXPECT_NE(Call("GET", "/app/").headers["content-security-policy"].find("default-src 'self'"),
            std::string::npos);
  // Without a session the health answer of the operator API does not tell where the store is.
  EXPECT_EQ(Call("GET", "/api/auth/health").body.find("sqlite"), std::string::npos);
}

TEST_F(SecurityE2ETest, ADamagedStoreStopsTheStartAndStaysAsItWas) {
  ASSERT_EQ(server_->Stop(), 0) << server_->ReadLog();
  const std::string path = server_->data_dir() + "/db/operators.sqlite";
  // The "-wal" and "-shm" files belong to the old database and must go with it, so that the server
  // meets nothing but an empty file.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  std::ofstream(path).close();  // 0 bytes
  Status st = server_->Restart();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("store " + path + " is empty"), std::string::npos) << st.message();
  // Still 0 bytes: the failed start did not build a new database over the damaged one.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // Store files the program makes are for its own account only.
  auto fresh = ServerProcess::Start();
  ASSERT_TRUE(fresh.ok()) << fresh.status().message();
  for (const auto& entry : std::filesystem::directory_iterator((*fresh)->data_dir() + "/db")) {
    auto perms = std::filesystem::status(entry.path()).permissions();
    // Keeps only the group and other bits, so mode 0600 gives none, while 0640 would leave the
    // group's read bit and fail.
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << entry.path();
  }
  // TearDown knows only server_, so this second server is stopped here.
  EXPECT_EQ((*fresh)->Stop(), 0);
}

TEST_F(SecurityE2ETest, ClientsThatHangUpRightAfterAWriteLoseNoRecord) {
  const std::string addr = "127.0.0.1:" + std::to_string(server_->port());
  constexpr int kWrites = 20;
  for (int no = 1; no <= kWrites; ++no) {
    testing::RawHttpClient c(addr);
    ASSERT_TRUE(c.ok());
    std::string body = LineBody(no);
    ASSERT_TRUE(c.Send("POST /api/hw/api/v1/lines HTTP/1.1\r\nHost: t\r\nX-VLX-Service-Token: " +
                       server_->token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    c.Close();  // gone before the answer
  }
  // Wait until the writes that arrived are done, then stop: every stored line is journaled.
  std::set<int64_t> stored;
  // Settled means that two polls in a row saw the same lines: after 18, 20 and 20 lines the third
  // poll can end the wait. The first poll compares with an empty set and never can. The outcome is
  // not asserted, as the checks after the stop decide.
  WaitUntil([&] {
    auto now = StoredLines(*server_);
    bool settled = !now.empty() && now == stored;
    stored = now;
    return settled && JournaledLines(*server_).size() >= stored.size();
  });
  ASSERT_EQ(server_->Stop(), 0) << server_->ReadLog();
  stored = StoredLines(*server_);
  EXPECT_FALSE(stored.empty());
  // Equality works both ways: no stored line lacks a record, and no record names a line that was
  // not stored. The number sent is not compared, because a write cut off early may never be
  // stored.
  EXPECT_EQ(JournaledLines(*server_), stored);
}

TEST_F(SecurityE2ETest, AStopDuringWritesJournalsEveryAcknowledgedWriteBeforeTheStopRecord) {
  struct Acknowledged {
    Mutex mu;
    std::set<int64_t> lines GUARDED_BY(mu);
  } acked;
  std::atomic<bool> stop{false};
  std::atomic<int> next{1};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop) {
        // The atomic counter gives each request its own number across the threads, so no writer is
        // refused for a line another one made.
        int64_t no = next++;
        auto r = server_->ServiceRequest("POST", "/api/hw/api/v1/lines", LineBody(no));
        if (!r.ok()) continue;  // refused or cut while stopping
        if (r->status == 201) {
          MutexLock lock(acked.mu);
          acked.lines.insert(no);
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] {
    MutexLock lock(acked.mu);
    return acked.lines.size() >= 10;
  }));
  // The writers are still sending here. Setting the flag first would let them finish, and the stop
  // would meet an idle server.
  EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->ReadLog();
  stop = true;
  for (auto& w : writers) w.join();
  std::set<int64_t> acknowledged;
  {
    MutexLock lock(acked.mu);
    acknowledged = acked.lines;
  }

  std::vector<Row> rows = JournalRows(*server_);
  std::set<int64_t> journaled = JournaledLines(*server_);
  // Checked in one direction only: a line may be stored and journaled although its answer was cut
  // off by the stop.
  for (int64_t no : acknowledged)
    EXPECT_TRUE(journaled.count(no)) << "line " << no << " acknowledged, not journaled";
  EXPECT_EQ(journaled, StoredLines(*server_));
  // Nothing is journaled after the stop record.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().type, "back.service_stopped");
}

}  // namespace
}  // namespace acs
