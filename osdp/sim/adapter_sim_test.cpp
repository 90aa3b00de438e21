// The simulated adapter on loopback UDP: the order in which it takes wakes and commands.
#include "osdp/sim/adapter_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/testing/free_port.h"

namespace acs::osdp::sim::adapter {
namespace {

constexpr const char* kKeyword = "tst.kw.456";

class Udp {
 public:
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { ::close(fd_); }
  int fd() const { return fd_; }
  static sockaddr_in To(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void Send(const char* ip, int port, const std::string& data) const {
    sockaddr_in a = To(ip, port);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Many datagrams in one system call, so that they wait together at the adapter.
  void SendMany(const char* ip, int port, const std::string& data, int count) const {
    sockaddr_in a = To(ip, port);
    std::vector<iovec> iov(count, iovec{const_cast<char*>(data.data()), data.size()});
    std::vector<mmsghdr> m(count);
    for (int i = 0; i < count; ++i) {
      m[i].msg_hdr.msg_name = &a;
      m[i].msg_hdr.msg_namelen = sizeof a;
      m[i].msg_hdr.msg_iov = &iov[i];
      m[i].msg_hdr.msg_iovlen = 1;
    }
    for (int sent = 0; sent < count;) {
      int n = ::sendmmsg(fd_, m.data() + sent, count - sent, 0);
      if (n <= 0) break;
      sent += n;
    }
  }
  // Datagrams until one holds "+OK" or "+ERR", or none came for the wait.
  std::string ReadReply(std::chrono::milliseconds wait) const {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
      char buf[1024];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return "";
      std::string s(buf, static_cast<size_t>(n));
      if (s.find("+OK") != std::string::npos || s.find("+ERR") != std::string::npos) return s;
    }
  }

 private:
  int fd_ = -1;
};

// A wake to the broadcast address and the command sent right after it to the adapter's own
// address are taken in that order, even while earlier broadcasts still wait to be read.
TEST(AdapterSim, CommandRightAfterABroadcastWakeIsAnsweredBehindWaitingBroadcasts) {
  struct Case {
    const char* name;
    int waiting_broadcasts;
  } cases[] = {{"idle adapter", 0}, {"busy network", 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int> port = InternalError("no port tried");
    Result<std::unique_ptr<Adapter>> adapter = InternalError("not started");
    // The port was free for TCP a moment ago; another program's UDP socket may hold it.
    for (int i = 0; i < 5 && !adapter.ok(); ++i) {
      port = testing::PickFreePort();
      ASSERT_TRUE(port.ok());
      adapter = Adapter::Start({.ip = "127.0.0.61",
                                .mac = "02:00:00:00:00:61",
                                .port = *port,
                                .keyword = kKeyword,
                                .serial = "SN61"});
    }
    ASSERT_TRUE(adapter.ok()) << adapter.status().message();
    Udp other, operator_tool;
    // Another peer's exits from AT mode, broadcast on the network; they change nothing here.
    other.SendMany("127.255.255.255", *port, "AT+ENTM\r", c.waiting_broadcasts);
    operator_tool.Send("127.255.255.255", *port, kKeyword);
    operator_tool.Send("127.0.0.61", *port, "AT+SN?\r");
    EXPECT_EQ(operator_tool.ReadReply(std::chrono::milliseconds(20000)), "+OK=SN61");
  }
}

}  // namespace
}  // namespace acs::osdp::sim::adapter
