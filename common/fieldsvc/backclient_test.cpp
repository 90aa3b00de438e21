/*
 * Runs BackClient against an HTTP server inside the test process, so that address cleaning, the
 * token header, the mapping of statuses to errors and JSON decoding are checked over a real
 * connection. Tests with a server script a reply in FakeBack, call the client and compare the
 * outcome, in places also the request as it arrived. The server answers from outside the test's
 * thread, so the scripted replies and the recorded requests share one mutex. The last test has no
 * server and checks the error text of a failed connection.
 */
#include "common/fieldsvc/backclient.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "common/http/server.h"
#include "common/sync/mutex.h"

namespace acs::fieldsvc {
namespace {

// A back end stand-in: answers each path with a scripted status and body and records the path and
// token header of every request.
class FakeBack {
 public:
  FakeBack() {
    http::ServerOptions o;
    // Port 0 lets the system pick a free port, so no fixed port can clash; url() reads back the
    // one that was bound.
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, [this](http::ResponseWriter& w, http::Request& r) {
      // An unscripted path answers 404, so a client that asks for the wrong path fails its test.
      std::pair<int, std::string> reply{404, ""};
      {
        // The lock covers the record and the copy of the reply only; the response is written after
        // it is released.
        MutexLock lock(mu_);
        seen_.push_back(r.target + "|" + r.headers.Get("X-VLX-Service-Token"));
        auto it = replies_.find(r.path);
        if (it != replies_.end()) reply = it->second;
      }
      w.WriteHeader(reply.first);
      w.Write(reply.second);
    });
    // Listening comes before the thread starts, so the address is known once the constructor
    // returns.
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~FakeBack() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    // A std::thread destroyed while joinable ends the process. The join also keeps the handler
    // from touching mu_ and the containers while they are being destroyed.
    thread_.join();
  }
  std::string url() const { return "http://" + server_->BoundAddress(); }
  void Reply(const std::string& path, int status, std::string body) {
    MutexLock lock(mu_);
    replies_[path] = {status, std::move(body)};
  }
  std::string Last() {
    MutexLock lock(mu_);
    return seen_.empty() ? "" : seen_.back();
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  Mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_ GUARDED_BY(mu_);
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

TEST(BackClientTest, HealthStatusAndSigning) {
  FakeBack back;
  struct Case {
    int status;
    std::string body, want_error;
  };
  // Both status and body decide: 200 passes with any body, 204 fails although HTTP counts it as
  // success, and a "degraded:" body excuses 503 but not 500.
  const std::vector<Case> cases = {{200, "ok\n", ""},
                                   {200, "anything", ""},
                                   {204, "", "gateway health status=204"},
                                   {503, "down", "gateway health status=503"},
                                   // Serving, but the journal cannot append: alive all the same.
                                   {503, "degraded: journal cannot append since ...\n", ""},
                                   {500, "degraded: x", "gateway health status=500"}};
  // The blanks and the two slashes must go before "/health" is appended, or the recorded target
  // would not be exactly "/health".
  BackClient client(" " + back.url() + "// ", " tok ");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    back.Reply("/health", c.status, c.body);
    Status st = client.Health();
    EXPECT_EQ(st.message(), c.want_error);
    EXPECT_EQ(back.Last(), "/health|tok");
  }
  back.Reply("/health", 200, "ok");
  ASSERT_TRUE(BackClient(back.url(), "   ").Health().ok());
  EXPECT_EQ(back.Last(), "/health|");
}

TEST(BackClientTest, RuntimeIdentity) {
  FakeBack back;
  BackClient client(back.url(), "tok");
  const std::string path = "/api/hw/api/v1/runtime/identity";
  // The unknown key "extra" must not disturb decoding, and the serial comes back trimmed.
  back.Reply(path, 200, R"({"controllerSerial":" CTRL-1 ","extra":{"a":1}})");
  auto id = client.FetchRuntimeIdentity();
  ASSERT_TRUE(id.ok()) << id.status().message();
  EXPECT_EQ(id->controller_serial, "CTRL-1");
  EXPECT_EQ(back.Last(), path + "|tok");

  back.Reply(path, 200, R"({"controllerSerial":"   "})");
  EXPECT_EQ(client.FetchRuntimeIdentity().status().message(),
            "runtime identity: empty controllerSerial");
  // The body is valid JSON, yet the message carries only the status.
  back.Reply(path, 500, R"({"error":"x"})");
  EXPECT_EQ(client.FetchRuntimeIdentity().status().message(), "runtime identity status=500");
  back.Reply(path, 200, "not json");
  EXPECT_FALSE(client.FetchRuntimeIdentity().ok());
}

TEST(BackClientTest, RuntimeInventory) {
  FakeBack back;
  BackClient client(back.url(), "tok");
  const std::string path = "/api/hw/api/v1/runtime/inventory";
  // A missing, a null and an empty list all mean no instances. The last body also shows that the
  // inventory does not insist on a controllerSerial.
  for (const char* body :
       {R"({"controllerSerial":"C"})", R"({"controllerSerial":"C","osdpInstances":null})",
        R"({"osdpInstances":[]})"}) {
    back.Reply(path, 200, body);
    auto inv = client.FetchRuntimeInventory();
    ASSERT_TRUE(inv.ok()) << body << ": " << inv.status().message();
    EXPECT_TRUE(inv->osdp_instances.empty()) << body;
  }
  back.Reply(
      path, 200,
      R"({"controllerSerial":"C","osdpInstances":[{"serviceId":"svc_osdp:1","lineNo":1,"mateLineNo":2,)"
      R"("lineType":"GATEWAY","role":"primary","port":"10.0.0.5:4001","mode":"normal","specHash":"ab","x":1},)"
      R"({"serviceId":"svc_osdp:3","lineNo":3,"lineType":"RS485","port":"/dev/ttyS1","mode":"normal","specHash":"cd"}]})");
  auto inv = client.FetchRuntimeInventory();
  ASSERT_TRUE(inv.ok()) << inv.status().message();
  ASSERT_EQ(inv->osdp_instances.size(), 2u);
  const RuntimeOSDPTarget& a = inv->osdp_instances[0];
  EXPECT_EQ(a.service_id, "svc_osdp:1");
  EXPECT_EQ(a.line_no, 1);
  EXPECT_EQ(a.mate_line_no, 2);
  EXPECT_EQ(a.line_type, "GATEWAY");
  EXPECT_EQ(a.role, "primary");
  EXPECT_EQ(a.spec_hash, "ab");
  // An absent mateLineNo stays unset instead of becoming 0, so a caller can tell "no mate" from a
  // number.
  EXPECT_FALSE(inv->osdp_instances[1].mate_line_no.has_value());
  EXPECT_EQ(inv->osdp_instances[1].port, "/dev/ttyS1");

  back.Reply(path, 502, "");
  EXPECT_EQ(client.FetchRuntimeInventory().status().message(), "runtime inventory status=502");
  // One entry of the wrong type fails the whole call; it is not dropped from the list.
  back.Reply(path, 200, R"({"osdpInstances":[{"lineNo":"one"}]})");
  EXPECT_FALSE(client.FetchRuntimeInventory().ok());
}

TEST(BackClientTest, TransportErrorNamesTheRequest) {
  BackClient client("http://127.0.0.1:1", "tok", std::chrono::milliseconds(500));
  Status st = client.Health();
  ASSERT_FALSE(st.ok());
  // Searching with rfind from position 0 is a prefix test: the reason after the colon depends on
  // the system.
  EXPECT_EQ(st.message().rfind("GET http://127.0.0.1:1/health: ", 0), 0u) << st.message();
}

}  // namespace
}  // namespace acs::fieldsvc
