// The raw Ethernet road: the frames it builds, the interface it chooses, and, inside network
// namespaces the test makes itself (a veth pair, nothing leaves the machine), adoption of an
// adapter that lies on no subnet of the host.
#include "svc_discover/internal/usr_dr134/raw.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "common/json/json.h"
#include "common/sync/mutex.h"
#include "common/testing/free_port.h"
#include "common/testing/wait.h"
#include "osdp/sim/adapter_sim.h"
#include "svc_discover/internal/usr_dr134/driver.h"

namespace acs::discover::usr_dr134 {
namespace {

using std::chrono::milliseconds;

// Checks a checksum without calling the code under test. Over data that includes its own correct
// checksum the folded sum is 0xffff, whose complement is 0.
uint16_t Verify16(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? uint32_t(p[i]) << 8 : p[i];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TEST(RawFrame, LayoutLengthsAndChecksums) {
  const std::array<uint8_t, 6> src{2, 0, 0, 0, 0, 1}, dst{2, 0, 0, 0, 1, 0x20};
  // The headers take 42 bytes, so payloads of 10 and 7 bytes are padded to 60, while 30 and 26
  // bytes give 72 and 68. The payload of 7 is the one of odd length and exercises the zero padding
  // of the UDP sum.
  struct Case {
    std::string payload;
    size_t frame_size;
  } cases[] = {{"tst.kw.123", 60},
               {"AT+SN?\r", 60},
               {std::string(30, 'x'), 72},
               {"AT+SOCK=TCPS,1.2.3.4,8899\r", 68}};
  for (const Case& c : cases) {
    auto f = BuildEthernetIPv4UDPFrame(src, dst, *ParseIPv4("10.0.0.1"), *ParseIPv4("192.168.1.20"),
                                       40000, 48899, c.payload, 0x1234);
    ASSERT_EQ(f.size(), c.frame_size) << c.payload;
    EXPECT_EQ(f[12], 0x08);
    EXPECT_EQ(f[14], 0x45);
    // The IP length leaves the Ethernet padding out: a payload of 10 must give 38 although 46
    // bytes follow the Ethernet header.
    EXPECT_EQ((f[16] << 8) | f[17], 28 + int(c.payload.size()));
    EXPECT_EQ((f[18] << 8) | f[19], 0x1234);
    EXPECT_EQ((f[20] << 8) | f[21], 0);
    EXPECT_EQ(f[22], 64);
    EXPECT_EQ(f[23], 17);
    EXPECT_EQ((f[38] << 8) | f[39], 8 + int(c.payload.size()));
    EXPECT_EQ(Verify16(f.data() + 14, 20, 0), 0) << "IP header checksum";
    // The UDP checksum with its pseudo-header, summed independently (odd lengths padded with 0).
    uint32_t pseudo = 0;
    for (int i = 26; i < 34; i += 2) pseudo += (f[i] << 8) | f[i + 1];
    pseudo += 17 + 8 + c.payload.size();
    EXPECT_EQ(Verify16(f.data() + 34, 8 + c.payload.size(), pseudo), 0) << c.payload;
    EXPECT_EQ(std::string(f.begin() + 42, f.begin() + 42 + c.payload.size()), c.payload);
  }
}

TEST(RawFrame, InterfaceChoice) {
  auto mk = [](std::string name, bool up, bool loop, bool hw, std::vector<IfAddr> v4) {
    NetInterface n;
    n.name = name;
    n.up = up;
    n.loopback = loop;
    if (hw) n.hw = std::array<uint8_t, 6>{2, 0, 0, 0, 0, static_cast<uint8_t>(name.size())};
    n.v4 = v4;
    return n;
  };
  // Only eth9 meets all the conditions: lo is a loopback without a hardware address, v6only has no
  // IPv4 address, and down0 is down. The lister holds `mk` by reference, so it must be replaced
  // before the test returns.
  SetInterfaceLister([&]() -> Result<std::vector<NetInterface>> {
    return std::vector<NetInterface>{
        mk("lo", true, true, false, {{*ParseIPv4("127.0.0.1"), 0xff000000}}),
        mk("v6only", true, false, true, {}),
        mk("down0", false, false, true, {{*ParseIPv4("10.1.0.1"), 0xffffff00}}),
        mk("eth9", true, false, true, {{*ParseIPv4("10.2.0.1"), 0xffffff00}})};
  });
  // The route lookup asks the real kernel while the table is made up. The answer is eth9 in either
  // case, since a source address found on another listed interface would not qualify.
  auto any = RawLinkInterfaceAndSource("", *ParseIPv4("203.0.113.9"));
  ASSERT_TRUE(any.ok()) << any.status().message();
  EXPECT_EQ(any->first.name, "eth9");
  EXPECT_EQ(FormatIPv4(any->second), "10.2.0.1");
  // A named interface that is down gives an error, though eth9 would be usable.
  auto down = RawLinkInterfaceAndSource("down0", *ParseIPv4("203.0.113.9"));
  EXPECT_EQ(down.status().message(),
            "raw L2 link unavailable: interface down0 has no usable IPv4 source for raw L2 config");
  EXPECT_TRUE(IsRawLinkUnavailable(down.status()));
  SetInterfaceLister([] { return Result<std::vector<NetInterface>>(std::vector<NetInterface>{}); });
  EXPECT_EQ(RawLinkInterfaceAndSource("", 1).status().message(),
            "raw L2 link unavailable: no active IPv4 interface for raw L2 config");
  // The lister is shared by the process; this puts the system's back for the tests that follow.
  SetInterfaceLister(nullptr);
}

// Runs `fn` on a thread of its own inside a new network namespace; the thread stays there until
// `Release`.
class NamespaceThread {
 public:
  // Returns only when the thread has tried to enter its namespace, so ok() and tid() give final
  // values from then on.
  explicit NamespaceThread() {
    thread_ = std::thread([this] {
      // Moves the calling thread alone; the rest of the process keeps its network. It fails
      // without the privilege, which ok() reports so that a test can skip.
      const bool ok = ::unshare(CLONE_NEWNET) == 0;
      ReleasableMutexLock lock(mu_);
      ok_ = ok;
      // The kernel's thread id, which `ip link ... netns` takes to name this thread's namespace.
      tid_ = static_cast<int>(::syscall(SYS_gettid));
      ready_ = true;
      cv_.NotifyAll();
      while (!released_) {
        while (!released_ && !job_) cv_.Wait(mu_);
        if (job_) {
          auto job = std::move(job_);
          // A moved-from std::function may still hold something, and the loop reads `job_` as the
          // sign of waiting work, so it is cleared explicitly.
          job_ = nullptr;
          // The job runs unlocked, so it can take as long as it needs while ok() and tid() stay
          // usable from other threads.
          lock.Unlock();
          job();
          lock.Lock();
          done_ = true;
          cv_.NotifyAll();
        }
      }
    });
    MutexLock lock(mu_);
    while (!ready_) cv_.Wait(mu_);
  }
  // The thread leaves its loop and is joined before the members it uses are destroyed. Whatever
  // lives in the namespace should be gone by then, which is why the tests destroy their adapters
  // through Run first.
  ~NamespaceThread() {
    {
      MutexLock lock(mu_);
      released_ = true;
      cv_.NotifyAll();
    }
    thread_.join();
  }
  bool ok() const {
    MutexLock lock(mu_);
    return ok_;
  }
  int tid() const {
    MutexLock lock(mu_);
    return tid_;
  }
  // Hands over one job and blocks until it has finished, so `fn` may capture the caller's locals
  // by reference. There is room for a single job, so calls must not overlap. Calling it from
  // inside a job would hang, as the worker would wait for itself.
  void Run(std::function<void()> fn) {
    MutexLock lock(mu_);
    done_ = false;
    job_ = std::move(fn);
    cv_.NotifyAll();
    while (!done_) cv_.Wait(mu_);
  }
  // A shell command inside the namespace.
  bool Sh(const std::string& cmd) {
    int rc = -1;
    // The shell is started from the worker thread and inherits that thread's network namespace.
    Run([&] { rc = std::system(cmd.c_str()); });
    return rc == 0;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool ready_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  bool ok_ GUARDED_BY(mu_) = false;
  int tid_ GUARDED_BY(mu_) = 0;
  std::function<void()> job_ GUARDED_BY(mu_);
  std::thread thread_;
};

TEST(RawRoad, AdoptionOfAnAdapterOnNoHostSubnetGoesByItsMAC) {
  NamespaceThread host, lan;
  if (!host.ok() || !lan.ok())
    GTEST_SKIP() << "cannot make network namespaces here (needs CAP_SYS_ADMIN)";
  const std::string mac = "02:00:00:00:01:20";
  ASSERT_TRUE(host.Sh("ip link set lo up && ip link add vh type veth peer name va netns " +
                      std::to_string(lan.tid()) +
                      " && ip addr add 10.0.0.1/24 dev vh && ip link set vh up && ip route add "
                      "192.168.1.0/24 dev vh"));
  ASSERT_TRUE(lan.Sh("ip link set lo up && ip link set va address " + mac +
                     " && ip addr add 192.168.1.20/24 dev va && ip addr add 192.168.1.30/24 dev va "
                     "&& ip link set va up"
                     " && ip route add 10.0.0.0/24 dev va"));
  SetFactoryKeyword("tst.kw.123");
  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  std::unique_ptr<acs::osdp::sim::adapter::Adapter> adapter;
  // Sockets belong to the namespace of the thread that creates them, so the simulated adapter has
  // to be started inside `lan`.
  lan.Run([&] {
    auto a = acs::osdp::sim::adapter::Adapter::Start(
        {.ip = "192.168.1.20", .mac = mac, .port = *port, .keyword = "tst.kw.123"});
    ASSERT_TRUE(a.ok()) << a.status().message();
    adapter = std::move(*a);
  });
  // A failed ASSERT inside the job returns from the lambda alone; this check stops the test
  // itself.
  ASSERT_TRUE(adapter);
  // The result starts as an error, and `local` below starts as true, so a job that sets neither
  // cannot pass for a success.
  Result<adapters::AdoptResult> r = InternalError("not run");
  Status preflight;
  bool local = true;
  // The interface list, the routes and the sockets are those of the calling thread's namespace, so
  // the driver runs in `host`. Results go to locals and are checked after the job, where a failed
  // ASSERT ends the test.
  host.Run([&] {
    local = AdoptTargetIsOnLocalIPv4Subnet("", "192.168.1.20");
    preflight = RawLinkPreflight("", *ParseIPv4("192.168.1.20"));
    Driver d;
    adapters::AdoptRequest req;
    req.params = json::Json::object({{"targetMac", mac},
                                     {"currentIp", "192.168.1.20"},
                                     {"staticIp", "192.168.1.30"},
                                     {"mask", "255.255.255.0"},
                                     {"gateway", "192.168.1.1"},
                                     {"port", *port},
                                     {"tcpPort", 18720}});
    r = d.Adopt(adapters::Context().WithTimeout(milliseconds(30000)), req);
  });
  EXPECT_FALSE(local);
  ASSERT_TRUE(preflight.ok()) << preflight.message();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, "completed") << r->error;
  // Shows which road was taken; the addresses alone would not tell.
  EXPECT_EQ(r->details["transport"], "raw-unicast-mac");
  ASSERT_TRUE(r->candidate);
  EXPECT_EQ(r->candidate->ip, "192.168.1.30");
  EXPECT_EQ(adapter->CurrentIP(), "192.168.1.30");
  EXPECT_EQ(adapter->ServingPort(), 18720);
  // The adapter takes the connection on its own thread, after the driver's dial has returned.
  EXPECT_TRUE(testing::WaitUntil([&] { return adapter->Connections() >= 1; }));
  // Destroyed in the namespace where it was started and before `lan` goes away.
  lan.Run([&] { adapter.reset(); });
  // The factory keyword is shared by the process, so it is cleared again for other tests.
  SetFactoryKeyword("");
}

// A batch with one adapter on no host subnet (raw road) and one on the host's subnet (the shared
// broadcast session): both are configured at once.
TEST(RawRoad, BatchTakesEachItemsRoad) {
  NamespaceThread host, lan;
  if (!host.ok() || !lan.ok())
    GTEST_SKIP() << "cannot make network namespaces here (needs CAP_SYS_ADMIN)";
  const std::string mac = "02:00:00:00:03:20";
  ASSERT_TRUE(host.Sh("ip link set lo up && ip link add vh type veth peer name va netns " +
                      std::to_string(lan.tid()) +
                      " && ip addr add 10.0.0.1/24 dev vh && ip link set vh up && ip route add "
                      "192.168.1.0/24 dev vh"));
  ASSERT_TRUE(lan.Sh("ip link set lo up && ip link set va address " + mac +
                     " && ip addr add 192.168.1.20/24 dev va && ip addr add 192.168.1.30/24 dev va"
                     " && ip addr add 10.0.0.21/24 dev va && ip addr add 10.0.0.31/24 dev va && ip "
                     "link set va up"));
  SetFactoryKeyword("tst.kw.123");
  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  std::vector<std::unique_ptr<acs::osdp::sim::adapter::Adapter>> adapters;
  lan.Run([&] {
    // The first adapter uses the real MAC of `va`, which raw unicast frames need in order to
    // arrive. The second MAC is known to the simulator alone, which is enough because that item is
    // reached by broadcast.
    for (auto [ip, m] : {std::pair{"192.168.1.20", mac},
                         std::pair{"10.0.0.21", std::string("02:00:00:00:03:21")}}) {
      auto a = acs::osdp::sim::adapter::Adapter::Start(
          {.ip = ip, .mac = m, .port = *port, .keyword = "tst.kw.123"});
      ASSERT_TRUE(a.ok()) << a.status().message();
      adapters.push_back(std::move(*a));
    }
  });
  // Catches a start that failed inside the job, before the code below indexes both adapters.
  ASSERT_EQ(adapters.size(), 2u);
  Result<adapters::BatchAdoptResult> r = InternalError("not run");
  host.Run([&] {
    Driver d;
    adapters::BatchAdoptRequest req;
    json::Json items = json::Json::array();
    items.push_back({{"targetMac", mac},
                     {"currentIp", "192.168.1.20"},
                     {"staticIp", "192.168.1.30"},
                     {"mask", "255.255.255.0"},
                     {"gateway", "192.168.1.1"}});
    items.push_back({{"targetMac", "02:00:00:00:03:21"},
                     {"currentIp", "10.0.0.21"},
                     {"staticIp", "10.0.0.31"},
                     {"mask", "255.255.255.0"},
                     {"gateway", "10.0.0.1"}});
    req.params = json::Json::object(
        {{"items", items}, {"port", *port}, {"broadcast", "10.0.0.255"}, {"tcpPort", 18730}});
    r = d.AdoptBatch(adapters::Context().WithTimeout(milliseconds(30000)), req);
  });
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->message, "USR-DR134 batch configuration completed: 2/2 successful");
  ASSERT_EQ(r->results.size(), 2u);
  EXPECT_EQ(r->results[0].status, "completed") << r->results[0].error;
  EXPECT_EQ(r->results[0].details["transport"], "raw-unicast-mac");
  EXPECT_EQ(r->results[1].status, "completed") << r->results[1].error;
  // The shared broadcast road records no transport, so the missing key tells that this item did
  // not go raw.
  EXPECT_FALSE(r->results[1].details.contains("transport"));
  EXPECT_EQ(adapters[0]->CurrentIP(), "192.168.1.30");
  EXPECT_EQ(adapters[1]->CurrentIP(), "10.0.0.31");
  lan.Run([&] { adapters.clear(); });
  SetFactoryKeyword("");
}

// The check's ARP probe on a veth pair: the host's own address and one a neighbour holds are
// occupied, a free one is not, subnet boundaries are refused.
TEST(RawRoad, CheckProbesThePlannedAddressWithARP) {
  NamespaceThread host, lan;
  if (!host.ok() || !lan.ok())
    GTEST_SKIP() << "cannot make network namespaces here (needs CAP_SYS_ADMIN)";
  const std::string neighbour = "02:00:00:00:02:05", own = "02:00:00:00:02:01";
  // Both ends get fixed MACs, since the expected messages name the holder of an occupied address.
  ASSERT_TRUE(host.Sh("ip link add vh type veth peer name va netns " + std::to_string(lan.tid()) +
                      " && ip link set vh address " + own +
                      " && ip addr add 10.0.0.1/24 dev vh && ip link set vh up"));
  ASSERT_TRUE(lan.Sh("ip link set va address " + neighbour +
                     " && ip addr add 10.0.0.5/24 dev va && ip link set va up"));
  // An empty `status` means that Check itself must fail with `error` as its message. Otherwise
  // Check succeeds and its result carries the status and error: an occupied address is a finding,
  // while one that cannot be probed is a failure.
  struct Case {
    std::string static_ip, status, error;
  } cases[] = {
      {"10.0.0.5", "error", "static IP 10.0.0.5 is already in use by " + neighbour},
      {"10.0.0.1", "error", "static IP 10.0.0.1 is already in use by " + own},
      {"10.0.0.9", "completed", ""},
      {"10.0.0.255", "",
       "verify static IP 10.0.0.255 availability: 10.0.0.255 is a subnet boundary address on "
       "interface vh"},
      {"10.9.0.1", "",
       "verify static IP 10.9.0.1 availability: no active IPv4 interface contains 10.9.0.1"},
  };
  for (const Case& c : cases) {
    Result<adapters::CheckResult> r = InternalError("not run");
    host.Run([&] {
      Driver d;
      adapters::CheckRequest req;
      req.params = json::Json::object({{"currentIp", "10.0.0.20"}, {"staticIp", c.static_ip}});
      r = d.Check(adapters::Context().WithTimeout(milliseconds(5000)), req);
    });
    // Must come before the ASSERT below, which would end the test on the two cases that are meant
    // to fail.
    if (c.status.empty()) {
      EXPECT_EQ(r.status().message(), c.error) << c.static_ip;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.static_ip << ": " << r.status().message();
    EXPECT_EQ(r->status, c.status) << c.static_ip;
    EXPECT_EQ(r->error, c.error) << c.static_ip;
  }
}

}  // namespace
}  // namespace acs::discover::usr_dr134
