/*
 * Runs a real mosquitto through start, stop and restart, and provokes one start that must be
 * refused. Success is judged by the returned status and by lines in the broker's log, so the
 * checks depend on mosquitto's own wording for an opened listener. For the refused start, a socket
 * made here keeps a known port occupied while the broker is told to listen on it.
 */
#include "common/testing/mosquitto_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace acs::testing {
namespace {

TEST(MosquittoBrokerTest, StartsStopsAndRestartsOnTheSamePort) {
  auto broker = MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  MosquittoBroker& b = **broker;
  int port = b.port();
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.address(), "tcp://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(b.Stop().ok());
  EXPECT_FALSE(b.running());
  ASSERT_TRUE(b.Restart().ok());
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.port(), port);
  // The log spans all runs, so a match proves that some run opened this port, not which one.
  EXPECT_NE(b.ReadLog().find("Opening ipv4 listen socket on port " + std::to_string(port)),
            std::string::npos)
      << b.ReadLog();
}

// A listening socket on a free loopback port; -1 when none could be made.
int HoldPort(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port stays 0, which makes bind pick a free one; getsockname then writes the chosen port
  // into addr.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// mosquitto opens its listeners in order and exits when one cannot be opened, the first one having
// begun to accept: a start is not done until every listener is open.
TEST(MosquittoBrokerTest, AStartWhoseLaterListenerCannotOpenFailsAndASecondListenerIsItsOwn) {
  int held = 0;
  const int fd = HoldPort(held);
  ASSERT_GE(fd, 0);
  auto port = PickFreePort();
  ASSERT_TRUE(port.ok());
  // The first port is free and the second is taken by fd, so fd must stay open until this call
  // returns.
  auto refused = MosquittoBroker::StartOnPort(
      *port, "listener " + std::to_string(held) + " 127.0.0.1\nprotocol websockets\n");
  ::close(fd);
  // The held socket is closed before this check because a failing ASSERT leaves the test at once.
  ASSERT_FALSE(refused.ok()) << "a broker that could not open its second listener was started";
  EXPECT_NE(refused.status().message().find("exited at start"), std::string::npos)
      << refused.status().message();

  auto broker = MosquittoBroker::StartWithSecondListener("protocol websockets\n");
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  MosquittoBroker& b = **broker;
  EXPECT_GT(b.second_port(), 0);
  EXPECT_NE(b.second_port(), b.port());
  EXPECT_NE(b.ReadLog().find("Opening websockets listen socket on port " +
                             std::to_string(b.second_port())),
            std::string::npos)
      << b.ReadLog();
  ASSERT_TRUE(b.Restart().ok());
}

}  // namespace
}  // namespace acs::testing
