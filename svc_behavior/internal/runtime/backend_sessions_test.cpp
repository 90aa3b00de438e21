// The session client against a real HTTP server on a free loopback port.
#include "svc_behavior/internal/runtime/backend_sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/http/server.h"
#include "common/sync/mutex.h"

namespace acs::behavior::runtime {
namespace {

struct Seen {
  std::string method, path, query, token, body;
};

// A loopback server that records each request and gives the configured answer. The handler runs on
// the server's side while the test thread calls Answer and Requests, so the shared fields are
// guarded by mu_.
class SessionServer {
 public:
  SessionServer() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, [this](http::ResponseWriter& w, http::Request& r) {
      Seen s{r.method, r.path, r.raw_query, r.headers.Get("X-VLX-Service-Token"),
             r.ReadBody().value_or("")};
      int status;
      std::string answer;
      {
        MutexLock lock(mu_);
        seen_.push_back(s);
        status = status_;
        // With no body configured the request body is echoed, so a PUT would get its own session
        // back. Status and answer are copied under the lock and written after it is released.
        answer = answer_.empty() ? s.body : answer_;
      }
      w.WriteHeader(status);
      (void)w.Write(answer);
    });
    // Listening comes before the thread starts, so the port chosen for ":0" is known by the time a
    // test asks for URL().
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { server_->Serve().IgnoreError(); });
  }
  ~SessionServer() {
    // Shutdown lets Serve return; without it the join below would wait on a server still running.
    server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)).IgnoreError();
    thread_.join();
  }
  std::string URL() const { return "http://" + server_->BoundAddress(); }
  void Answer(int status, std::string body = "") {
    MutexLock lock(mu_);
    status_ = status;
    answer_ = std::move(body);
  }
  std::vector<Seen> Requests() {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  Mutex mu_;
  int status_ GUARDED_BY(mu_) = 200;
  std::string answer_ GUARDED_BY(mu_);
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

TEST(BackendSessionStore, PutsAndDeletesSessionsWithTheServiceToken) {
  SessionServer srv;
  // The base ends in "/" and the session path begins with one; the path expected below has no
  // doubled slash.
  fieldsvc::BackClient back(srv.URL() + "/", "tok-1", std::chrono::seconds(10));
  BackendSessionStore store(back);
  AOSession s;
  s.access_object_id = 40;
  s.controller_serial = "CTL 1&2";
  s.session_type = "cabinet_service";
  s.actor_type = "person";
  s.started_at_ms = 1000;
  s.person_id = 7;
  s.person_label = "Иван";
  // The answer differs from the sent session in startedAtMs, 999 against 1000, and carries an
  // unknown field that lenient reading must accept.
  srv.Answer(
      200,
      R"({"accessObjectId":40,"controllerSerial":"CTL 1&2","sessionType":"cabinet_service",)"
      R"("actorType":"person","startedAtMs":999,"personId":7,"personLabel":"Иван","extra":1})");
  auto stored = store.PutAOSession(s);
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  EXPECT_EQ(stored->started_at_ms, 999) << "the stored session comes from the answer";
  // The server still gives the PUT's answer here, which does no harm because a delete looks only
  // at the status.
  ASSERT_TRUE(store.DeleteAOSession("CTL 1&2", 10, " door_service ").ok());

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/api/access-runtime/api/v1/ao-sessions/40");
  EXPECT_EQ(seen[0].query, "controllerSerial=CTL+1%262");
  EXPECT_EQ(seen[0].token, "tok-1");
  EXPECT_EQ(
      seen[0].body,
      R"({"accessObjectId":40,"controllerSerial":"CTL 1\u00262","sessionType":"cabinet_service",)"
      R"("actorType":"person","startedAtMs":1000,"personId":7,"personLabel":"Иван"})");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].path, "/api/access-runtime/api/v1/ao-sessions/10");
  EXPECT_EQ(seen[1].query, "controllerSerial=CTL+1%262&sessionType=door_service");
}

TEST(BackendSessionStore, AnyOtherStatusIsAnErrorWithTheBody) {
  SessionServer srv;
  fieldsvc::BackClient back(srv.URL(), "tok", std::chrono::seconds(10));
  BackendSessionStore store(back);
  // This answer stays in force until the next Answer call, so the delete and the put below both
  // get the 500.
  srv.Answer(500, "down");
  Status st = store.DeleteAOSession("CTL1", 10, "door_service");
  EXPECT_EQ(st.message(), "svc_back status 500: down");
  AOSession s;
  s.access_object_id = 1;
  auto put = store.PutAOSession(s);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.status().message(), "svc_back status 500: down");
  // A 200 alone is not enough for a put: the body must also parse as a session.
  srv.Answer(200, "not json");
  EXPECT_FALSE(store.PutAOSession(s).ok());

  // Port 1 is expected to have no listener, so this covers the path where the request fails before
  // there is a status.
  fieldsvc::BackClient gone("http://127.0.0.1:1", "tok");
  BackendSessionStore nobody(gone);
  EXPECT_FALSE(nobody.DeleteAOSession("CTL1", 10, "door_service").ok());
}

}  // namespace
}  // namespace acs::behavior::runtime
