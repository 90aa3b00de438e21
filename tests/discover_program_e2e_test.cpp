// The svc_discover program with a real broker and the adapter-sim program holding two simulated
// line adapters on loopback addresses: it learns its controller from the back end's identity
// route (a stand-in answers it here), announces its state, scans and finds both adapters, adopts
// one, whose TCP port then accepts connections at its new address, and stops in order. Without a
// back end it does not start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/build_paths.h"
#include "common/testing/child_process.h"
#include "common/testing/free_port.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/mqtt_inbox.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace acs {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Answers every HTTP request on a loopback port with one fixed JSON body.
class IdentityStandIn {
 public:
  explicit IdentityStandIn(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the value initialisation, so the kernel picks a free one at bind,
    // and getsockname below reads it back for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last because Serve uses fd_ at once; by now the socket is listening and
    // port_ is set.
    thread_ = std::thread([this] { Serve(); });
  }
  // The socket is closed only after the join, so Serve never polls or accepts on a closed
  // descriptor. An idle Serve sees stop_ when its current 50 ms poll ends.
  ~IdentityStandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts only requests that carried the service token; the others get the same answer but leave
  // the number as it was.
  int requests() const { return requests_; }

 private:
  // Handles one connection at a time on the thread: reads the request's headers, counts it if the
  // token is there, answers with body_ and closes. The path and method are not looked at.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[2048];
      // A request may arrive in several pieces, so it reads until the blank line that ends the
      // headers. A peer that closes early or a failed read ends the loop too, and the answer is
      // still tried.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // HTTP header names are case-insensitive and clients differ in how they write them, so both
      // spellings count. The value is the token that SetUp writes to the service_token file.
      if (req.find("X-VLX-Service-Token: tok") != std::string::npos ||
          req.find("x-vlx-service-token: tok") != std::string::npos) {
        requests_++;
      }
      const std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  // Both atomics are shared between the test's thread and the serving thread: the destructor sets
  // stop_, and Serve raises requests_ while the test reads it.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class DiscoverProgramTest : public ::testing::Test {
 protected:
  // The observer connects to the broker before a test spawns the service, so the startup
  // announcement cannot pass unseen.
  void SetUp() override {
    auto b = testing::MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
    ASSERT_TRUE(inbox_.Start(broker_->address(), "discover-e2e-observer").ok());
    ASSERT_TRUE(dir_.Write("service_token", "tok\n").ok());
    ASSERT_TRUE(dir_.Write("keyword", "e2e.kw.789\n").ok());
    auto p = testing::PickFreePort();
    ASSERT_TRUE(p.ok());
    // One port serves both simulated adapters, since each has its own loopback address; the scan
    // and adopt commands name the same port.
    at_port_ = *p;
  }
  void TearDown() override {
    if (discover_.pid() > 0) discover_.Stop(SIGTERM, 10s);
    if (sim_.pid() > 0) sim_.Stop(SIGTERM, 5s);
  }

  // The text of `extra` lands right after the SVC_DISCOVER keys, so its lines need that section's
  // two-space indent, as in "  enabled: false". Each call overwrites the file, and the temporary
  // stream has closed it before the path is returned.
  std::string WriteConfig(const std::string& back_url, const std::string& extra = "") {
    std::ofstream(dir_.File("acs.yaml"))
        << "MQTT:\n  location: \"" << broker_->host_port() << "\"\n"
        << "GATEWAY:\n  baseUrl: \"" << back_url << "/\"\n"
        << "SVC_BACK:\n  serviceTokenFile: service_token\n"
        << "SVC_DISCOVER:\n  factoryKeywordFile: keyword\n"
        << extra;
    return dir_.File("acs.yaml");
  }
  // Hands the process out through `out` because gtest's ASSERT macros need a function returning
  // void. Such a failure only leaves this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void Spawn(testing::ChildProcess* out, std::vector<std::string> argv, const std::string& log) {
    testing::SpawnOptions o;
    o.argv = std::move(argv);
    o.output_path = dir_.File(log);
    auto c = testing::ChildProcess::Spawn(std::move(o));
    ASSERT_TRUE(c.ok()) << c.status().message();
    *out = std::move(*c);
  }
  // A log that does not exist yet reads as an empty string, so it can be polled from the moment of
  // the spawn.
  std::string Log(const std::string& name) const {
    std::ifstream f(dir_.File(name));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::unique_ptr<testing::MosquittoBroker> broker_;
  testing::MqttInbox inbox_;
  testing::TempDir dir_{"discover-e2e"};
  int at_port_ = 0;
  // Declared last and so destroyed first, before the directory that holds their files and the
  // broker.
  testing::ChildProcess discover_, sim_;
};

TEST_F(DiscoverProgramTest, ScanFindsBothAdaptersAndAdoptionMovesOne) {
  IdentityStandIn back(R"({"controllerSerial":"SER9"})");
  const std::string port = std::to_string(at_port_);
  auto tcp = testing::PickFreePort();
  ASSERT_TRUE(tcp.ok());
  ASSERT_NO_FATAL_FAILURE(
      Spawn(&sim_,
            {acs::testing::BuildRoot() + "/bin/adapter-sim", "-keyword-file", dir_.File("keyword"),
             "ip=127.0.0.90,mac=02:00:00:00:00:90,serial=SNA,port=" + port,
             "ip=127.0.0.91,mac=02:00:00:00:00:91,serial=SNB,port=" + port},
            "sim.log"));
  // A scan sent before the simulator is up would find nothing, so the test waits for its ready
  // message first.
  ASSERT_TRUE(
      testing::WaitUntil([&] { return Log("sim.log").find("ready") != std::string::npos; }, 10s))
      << Log("sim.log");
  // The instance is passed with spaces around it, while the topics below use plain "2": the
  // service has to trim it.
  ASSERT_NO_FATAL_FAILURE(Spawn(&discover_,
                                {acs::testing::BuildRoot() + "/bin/svc_discover", "-config",
                                 WriteConfig(back.url()), "-instance", " 2 "},
                                "discover.log"));
  // SER9 is given to the service only in the identity answer, so a message on this topic shows
  // that the answer was used.
  auto state = inbox_.Wait("FEMO/state/SER9/discover/2", 1, nullptr, 20s);
  ASSERT_EQ(state.size(), 1u) << Log("discover.log");
  EXPECT_EQ(state[0]["payload"]["reason"], "startup");
  EXPECT_GE(back.requests(), 1);
  // The keyword is never logged.
  EXPECT_EQ(Log("discover.log").find("e2e.kw.789"), std::string::npos);

  mqtt::DialOptions o;
  o.address = broker_->address();
  o.client_id = "discover-e2e-back";
  auto pub = mqtt::Dial(o);
  ASSERT_TRUE(pub.ok());
  auto send = [&](const Json& payload) {
    mqtt::EnvelopeFields f;
    f.controller_serial = "SER9";
    f.source = "svc_back";
    f.trace_id = "trace-e2e";
    f.payload = payload;
    return mqtt::Publish(*pub, "FEMO/cmd/SER9/discover/2", mqtt::BuildEnvelope(f), false);
  };
  const Json params = {{"broadcast", "127.255.255.255"}, {"port", at_port_}};
  // The command subscription follows the start announcement: send until the scan is taken.
  std::vector<Json> scan;
  int n = 0;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // Each try has its own id, and with it its own result topic: late results of scan-0 cannot
        // be counted towards scan-1.
        const std::string id = "scan-" + std::to_string(n++);
        EXPECT_TRUE(send({{"cmdType", "scan_line"},
                          {"requestId", id},
                          {"timeoutMs", 600},
                          {"params", params}})
                        .ok());
        scan = inbox_.Wait("FEMO/cmd_result/SER9/discover/" + id, 2, nullptr, 5s);
        return scan.size() == 2;
      },
      30s))
      << Log("discover.log");
  const Json& done = scan[1]["payload"];
  EXPECT_EQ(done["status"], "completed");
  ASSERT_EQ(done["candidates"].size(), 2u) << Log("discover.log") << Log("sim.log");
  EXPECT_EQ(done["candidates"][0]["serialNumber"], "SNA");
  EXPECT_EQ(done["candidates"][1]["ip"], "127.0.0.91");
  EXPECT_EQ(scan[1]["traceId"], "trace-e2e");

  // Adoption starts from a copy of the scan's broadcast address and port, then adds which adapter
  // to move and its new settings.
  Json adopt_params = params;
  adopt_params.update({{"targetMac", "02:00:00:00:00:91"},
                       {"currentIp", "127.0.0.91"},
                       {"staticIp", "127.0.0.92"},
                       {"mask", "255.0.0.0"},
                       {"gateway", "127.0.0.1"},
                       {"tcpPort", *tcp}});
  ASSERT_TRUE(
      send({{"cmdType", "adopt_usr_dr134"}, {"requestId", "adopt-1"}, {"params", adopt_params}})
          .ok());
  auto adopted = inbox_.Wait("FEMO/cmd_result/SER9/discover/adopt-1", 2, nullptr, 60s);
  ASSERT_EQ(adopted.size(), 2u) << Log("discover.log");
  const Json& a = adopted[1]["payload"];
  EXPECT_EQ(a["status"], "completed") << a.dump();
  EXPECT_EQ(a["candidate"]["ip"], "127.0.0.92");
  EXPECT_EQ(a["candidate"]["tcpPort"], *tcp);
  // The adopt command carries no timeoutMs, unlike the scan with its 600, so this number comes
  // from the service.
  EXPECT_EQ(a["timeoutMs"], 60000);
  // The adopted adapter serves its TCP port at the new address.
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(*tcp));
  inet_pton(AF_INET, "127.0.0.92", &to.sin_addr);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(c);

  EXPECT_EQ(discover_.Stop(SIGTERM, 10s), 0);
  // The startup announcement came on this same topic, so the filter picks out the one sent on
  // stopping.
  auto off = inbox_.Wait("FEMO/state/SER9/discover/2", 1,
                         [](const Json& j) { return j["payload"]["reason"] == "shutdown"; });
  EXPECT_EQ(off.size(), 1u);
  mqtt::Close(*pub);
}

TEST_F(DiscoverProgramTest, DoesNotStartWhenDisabledOrWithoutItsController) {
  // The serial is two spaces rather than an empty string, so the second case also shows that
  // blanks do not pass for a serial.
  IdentityStandIn blank(R"({"controllerSerial":"  "})");
  struct Case {
    std::string back_url, extra, log_part;
  } cases[] = {
      {blank.url(), "  enabled: false\n", "svc_discover is disabled in SVC_DISCOVER.enabled"},
      {blank.url(), "",
       "svc_discover: runtime identity from svc_back: runtime identity: empty controllerSerial"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Spawn(&discover_,
                                  {acs::testing::BuildRoot() + "/bin/svc_discover", "-config",
                                   WriteConfig(c.back_url, c.extra)},
                                  "refused.log"));
    // A refusal to start must end the process by itself with status 1; the log text then tells
    // which of the two reasons it was.
    EXPECT_EQ(discover_.Wait(20s), 1) << c.log_part;
    EXPECT_NE(Log("refused.log").find(c.log_part), std::string::npos) << Log("refused.log");
  }
}

}  // namespace
}  // namespace acs
