// The reconnect loop both client ports share, seen through each port kind: a serial port on a
// pseudo-terminal and a TCP port on a loopback listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/testing/thread_state.h"
#include "common/testing/wait.h"
#include "svc_osdp/internal/osdp/serial_port.h"
#include "svc_osdp/internal/osdp/sink_log.h"
#include "svc_osdp/internal/osdp/tcp_port.h"

namespace acs::osdpsvc::osdp {
namespace {

using testing::SinkLog;

// A port configuration (serial or TCP) whose back-off is far longer than any wait of these tests,
// so that a port in back-off stays there for the whole test.
template <typename Config>
Config LongBackoff() {
  Config cfg;
  cfg.backoff_initial = std::chrono::minutes(3);
  cfg.backoff_max = cfg.backoff_initial;
  cfg.error_log_period = std::chrono::hours(1);
  return cfg;
}

// A port of one kind and the far end of its link, which the test can hang up.
struct PeerEnd {
  std::shared_ptr<LinePort> port;
  std::function<void()> hang_up;  // the far end goes away once the port holds its link
  std::function<void()> release;  // frees what the far end still holds
};

PeerEnd SerialOnAPseudoTerminal() {
  PeerEnd p;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  char name[128] = {};
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    if (master >= 0) close(master);
    return p;
  }
  p.port = std::make_shared<SerialClientPort>(name, Mode8N1(9600), std::chrono::nanoseconds(0),
                                              LongBackoff<SerialClientPortConfig>());
  auto fd = std::make_shared<int>(master);
  p.hang_up = [fd] {
    close(*fd);
    *fd = -1;
  };
  p.release = [fd] {
    if (*fd >= 0) close(*fd);
  };
  return p;
}

PeerEnd TcpOnALoopbackListener() {
  PeerEnd p;
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (lfd >= 0) close(lfd);
    return p;
  }
  p.port = std::make_shared<TcpClientPort>("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), false,
                                           nullptr, LongBackoff<TcpClientPortConfig>());
  // The port's connection is in the listener's queue once the port holds it.
  p.hang_up = [lfd] {
    const int c = accept(lfd, nullptr, nullptr);
    if (c >= 0) close(c);
  };
  p.release = [lfd] { close(lfd); };
  return p;
}

// A reader whose link went away waits out the back-off before it opens the link again; Close ends
// that wait at once, for both port kinds (the back-off is minutes, the wait for the reader's end
// far shorter), and the reader sees the end of stream.
TEST(PortReconnect, CloseEndsAReadWaitingOutTheBackoff) {
  struct {
    const char* kind;
    PeerEnd (*make)();
  } cases[] = {
      {"serial", &SerialOnAPseudoTerminal},
      {"tcp", &TcpOnALoopbackListener},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    PeerEnd end = c.make();
    ASSERT_TRUE(end.port);
    SinkLog sink;
    auto* source = dynamic_cast<TransportEventSource*>(end.port.get());
    auto* state = dynamic_cast<ConnectionStateSource*>(end.port.get());
    ASSERT_NE(source, nullptr);
    ASSERT_NE(state, nullptr);
    source->SetEventSink([&](const TransportEvent& e) { sink.Add(e); });

    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    Status read_status;
    std::thread reader([&] {
      tid = acs::testing::CurrentThreadId();
      uint8_t buf[8];
      IoResult r = end.port->Read(buf);
      read_status = r.status;
      done = true;
    });
    ASSERT_TRUE(acs::testing::WaitUntil([&] { return state->IsConnected(); }));
    end.hang_up();
    // The loss is reported, and the reader then sleeps in the back-off.
    ASSERT_TRUE(acs::testing::WaitUntil([&] {
      return sink.Count("connect_failed") == 1 && acs::testing::ThreadSleeps(tid.load());
    }));
    EXPECT_FALSE(state->IsConnected());
    EXPECT_FALSE(done.load());

    ASSERT_TRUE(end.port->Close().ok());
    EXPECT_TRUE(acs::testing::WaitUntil([&] { return done.load(); }, std::chrono::seconds(60)))
        << "Close did not end the back-off of the " << c.kind << " port";
    reader.join();
    EXPECT_TRUE(IsEndOfStream(read_status)) << read_status.message();
    EXPECT_EQ(state->Connections(), 1u);
    EXPECT_EQ(sink.Count("connected"), 1);
    EXPECT_EQ(sink.Count("connect_failed"), 1);
    end.release();
  }
}

}  // namespace
}  // namespace acs::osdpsvc::osdp
