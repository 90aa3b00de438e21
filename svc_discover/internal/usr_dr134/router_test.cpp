// The batch router against plain UDP sockets that stand in for adapters on loopback addresses.
#include "svc_discover/internal/usr_dr134/router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "common/testing/free_port.h"

namespace acs::discover::usr_dr134 {
namespace {

using std::chrono::milliseconds;

class Peer {
 public:
  Peer(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip;
  }
  ~Peer() { ::close(fd_); }
  // The next datagram's text; "" when none comes within 5 s.
  std::string Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "";
    char buf[1100];
    socklen_t len = sizeof from_;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // To the sender of the last datagram received (or of `other`'s).
  void Reply(const std::string& text, const Peer* other = nullptr) {
    const sockaddr_in& to = other ? other->from_ : from_;
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  sockaddr_in from_{};
};

TEST(BatchRouter, RoutesRepliesBySenderAndFailsWaitersOnClose) {
  SetFactoryKeyword("tst.kw.123");
  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  Peer a("127.0.0.101", *port), b("127.0.0.102", *port), stray("127.0.0.103", *port);
  ATClient client = NewATClient(*port, milliseconds(2000), std::string("127.0.0.101"));
  auto session = EnterBatchNetworkATSession(client, adapters::Context(), 2);
  ASSERT_TRUE(session.ok()) << session.status().message();
  EXPECT_EQ(a.Receive(), "tst.kw.123");
  BatchRouter router(*session);
  auto ta = router.Target(" 127.0.0.101 ");
  auto tb = router.Target("127.0.0.102");
  ASSERT_TRUE(ta.ok() && tb.ok());
  EXPECT_EQ(router.Target("::1").status().message(), "invalid target ip \"::1\"");

  // Two commands in flight at once; the replies come in the other order, a discovery line and a
  // datagram from an address nobody waits for come in between.
  auto ra = std::async(std::launch::async,
                       [&] { return (*ta)->ReadCommand(adapters::Context(), "AT+SN?"); });
  auto rb =
      std::async(std::launch::async, [&] { return (*tb)->Command(adapters::Context(), "AT+Z"); });
  EXPECT_EQ(a.Receive(), "AT+SN?\r");
  EXPECT_EQ(b.Receive(), "AT+Z\r");
  stray.Reply("+OK=stray", &a);
  b.Reply("+OK");
  a.Reply("127.0.0.101 USR-DR134,02:00:00:00:01:01,V1");
  a.Reply("+OK=SNA");
  auto got_a = ra.get();
  ASSERT_TRUE(got_a.ok()) << got_a.status().message();
  EXPECT_EQ(*got_a, "+OK=SNA");
  auto got_b = rb.get();
  ASSERT_TRUE(got_b.ok()) << got_b.status().message();
  EXPECT_EQ(*got_b, "+OK");
  auto line = router.DiscoveryOf(adapters::Context(), *ParseIPv4("127.0.0.101"), milliseconds(100));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->mac, "02:00:00:00:01:01");

  // No answer within the AT time-out.
  auto silent = (*ta)->Command(adapters::Context(), "AT+Z");
  EXPECT_EQ(silent.status().message(), "read AT+Z response from 127.0.0.101: i/o timeout");

  // Closing wakes the waiting command with the read error; later commands fail to send.
  auto waiting = std::async(std::launch::async,
                            [&] { return (*tb)->Command(adapters::Context(), "AT+CFGTF"); });
  EXPECT_EQ(b.Receive(), "AT+CFGTF\r");
  ASSERT_TRUE(router.Close().ok());
  EXPECT_EQ(waiting.get().status().message(),
            "read AT+CFGTF response: use of closed network connection");
  EXPECT_TRUE(router.Close().ok());
  EXPECT_EQ((*tb)->Command(adapters::Context(), "AT+Z").status().message(),
            "send AT+Z: use of closed network connection");
  SetFactoryKeyword("");
}

}  // namespace
}  // namespace acs::discover::usr_dr134
