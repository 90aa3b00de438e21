// The TCP client port over loopback: URLs, back-off and reconnect with the controller against the
// simulator's TCP bus, the gateway hello, the baud-control packet, stale-input draining.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "common/log/log.h"
#include "common/testing/thread_state.h"
#include "common/testing/wait.h"
#include "svc_osdp/internal/osdp/line_fixture.h"
#include "svc_osdp/internal/osdp/sink_log.h"
#include "svc_osdp/internal/osdp/tcp_port.h"

namespace acs::osdpsvc::osdp {
namespace {

using testing::EventRecorder;

using testing::SinkLog;

// A loopback listener whose connections a test serves itself.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero here, so the system picks a free port, which getsockname reads back
    // below. No test depends on a fixed number.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // With a backlog the kernel completes a handshake on its own, so a client's connect can
    // succeed before a test thread has reached Accept.
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  // Closes the listening socket only; a descriptor returned by Accept belongs to the test that
  // took it.
  ~Listener() { close(fd); }
  // Blocks until a client connects, which is why the tests call it on a thread of their own.
  int Accept() { return accept(fd, nullptr, nullptr); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// A loopback port nobody listens on.
int ClosedPort() {
  // The number is copied into the return value before the destructor closes the socket, so the
  // caller gets a port that was just given up, and a connect to it is refused.
  Listener l;
  return l.port;
}

// Short waits keep the reconnect tests quick: doubling from 50 ms under a cap of 200 ms gives 50,
// 100, 200, 200 ms.
TcpClientPortConfig Fast() {
  TcpClientPortConfig c;
  c.backoff_initial = std::chrono::milliseconds(50);
  c.backoff_max = std::chrono::milliseconds(200);
  c.post_apply_settle = std::chrono::milliseconds(10);
  return c;
}

TEST(TcpUrl, Parsing) {
  struct {
    const char* url;
    // Holds the address when parsing succeeds and the whole error text when it fails. The loop
    // compares whichever the result offers, so a case with the wrong outcome fails too.
    const char* addr_or_error;
  } cases[] = {
      {" tcp://10.0.0.5:4001 ", "10.0.0.5:4001"},
      {"tcp://gw.local:4001/x", "gw.local:4001"},
      {"tcp://[::1]:4001", "[::1]:4001"},
      {"tcp://gw.local", "invalid tcp url \"tcp://gw.local\" (expected tcp://host:port)"},
      {"tcp://:4001", "invalid tcp url \"tcp://:4001\" (expected tcp://host:port)"},
      {"udp://gw:1", "unsupported scheme \"udp\""},
      {"gw:1", "unsupported scheme \"\""},
  };
  for (const auto& c : cases) {
    auto r = ParseTcpUrl(c.url);
    EXPECT_EQ(r.ok() ? *r : r.status().message(), c.addr_or_error) << c.url;
  }
  auto p = NewUSRDR134TCPClientPort("tcp://127.0.0.1:1");
  ASSERT_TRUE(p.ok());
  // Callers find optional operations by dynamic_cast, so these three checks pin what a caller may
  // use on this port: mode changes and waiting for readiness, but no read timeout. Nothing has to
  // listen on port 1 for this.
  EXPECT_NE(dynamic_cast<ModeSetter*>(p->get()), nullptr);
  EXPECT_NE(dynamic_cast<ReadyWaiter*>(p->get()), nullptr);
  EXPECT_EQ(dynamic_cast<ReadTimeoutSetter*>(p->get()), nullptr);
}

TEST(GatewayHello, Checks) {
  // The controlPort cases sit on both sides of each limit: 1 and 65535 pass, 0 and 65536 do not.
  // The lower-case magic shows that the comparison is case-sensitive, and the vendor of two blanks
  // that blanks do not count as an identity.
  struct {
    const char* line;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"magic":"VLX-GW-HELLO","protocolVersion":1,"vendor":"V","model":"M","controlPort":1})",
       ""},
      {R"({"magic":"VLX-GW-HELLO","protocolVersion":1,"vendor":"V","model":"M","controlPort":65535})",
       ""},
      {R"({"magic":"vlx-gw-hello","protocolVersion":1,"vendor":"V","model":"M","controlPort":1})",
       "ssb_ip hello invalid magic \"vlx-gw-hello\""},
      {R"({"magic":"VLX-GW-HELLO","protocolVersion":2,"vendor":"V","model":"M","controlPort":1})",
       "ssb_ip hello unsupported protocolVersion 2"},
      {R"({"magic":"VLX-GW-HELLO","protocolVersion":1,"vendor":"  ","model":"M","controlPort":1})",
       "ssb_ip hello missing identity"},
      {R"({"magic":"VLX-GW-HELLO","protocolVersion":1,"vendor":"V","model":"M","controlPort":0})",
       "ssb_ip hello invalid controlPort 0"},
      {R"({"magic":"VLX-GW-HELLO","protocolVersion":1,"vendor":"V","model":"M","controlPort":65536})",
       "ssb_ip hello invalid controlPort 65536"},
  };
  for (const auto& c : cases) {
    auto h = ParseSSBGatewayHello(c.line);
    EXPECT_EQ(h.ok() ? std::string() : h.status().message(), c.error) << c.line;
  }
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text is left open.
  EXPECT_EQ(
      ParseSSBGatewayHello("not json").status().message().rfind("ssb_ip hello decode failed: ", 0),
      0u);
  // Texts lose control characters and are cut; empty capabilities give no key.
  auto h = ParseSSBGatewayHello(
      R"({"magic":"VLX-GW-HELLO","protocolVersion":1,"vendor":"Evil\nosdp.ctrl: forged","model":"M","controlPort":7,"capabilities":{},"serial":")" +
      std::string(100, 'S') + "\"}");
  ASSERT_TRUE(h.ok()) << h.status().message();
  // The JSON escape decodes to a real newline. Once it is removed, the words after it stay on the
  // same line when the vendor is printed.
  EXPECT_EQ(h->vendor, "Evilosdp.ctrl: forged");
  // The serial sent has 100 characters, of which 64 are kept.
  EXPECT_EQ(h->serial.size(), 64u);
  EXPECT_EQ(GatewayDetailsJson(*h).find("capabilities"), std::string::npos);
  auto c = ParseSSBGatewayHello(
      R"({"magic":"VLX-GW-HELLO","protocolVersion":1,"vendor":"V","model":"M","controlPort":7,"capabilities":{"rs485":true}})");
  ASSERT_TRUE(c.ok());
  // The comparison is on the whole text, so it also pins the key order and shows that the absent
  // fwVersion and serial are written as empty strings, while capabilities appears because it has
  // content.
  EXPECT_EQ(
      GatewayDetailsJson(*c),
      R"({"magic":"VLX-GW-HELLO","protocolVersion":1,"vendor":"V","model":"M","fwVersion":"","serial":"","controlPort":7,"capabilities":{"rs485":true}})");
}

TEST(BaudControl, Packet) {
  // 9600 is 0x002580, sent as three bytes with the highest first. The last byte is the sum of the
  // four before it: 00 + 25 + 80 + 03 = A8 in hex.
  EXPECT_EQ(*UsrSimilarRfc2217Packet(9600),
            (Bytes{0x55, 0xAA, 0x55, 0x00, 0x25, 0x80, 0x03, 0xA8}));
  // 115200 is 0x01C200, which fills the top byte as well; 01 + C2 + 00 + 03 = C6.
  EXPECT_EQ(*UsrSimilarRfc2217Packet(115200),
            (Bytes{0x55, 0xAA, 0x55, 0x01, 0xC2, 0x00, 0x03, 0xC6}));
  // 0x1000000 is the first rate that no longer fits into the three rate bytes.
  EXPECT_EQ(UsrSimilarRfc2217Packet(0x1000000).status().message(),
            "baudrate out of usr similar rfc2217 range: 16777216");
  EXPECT_EQ(UsrSimilarRfc2217Packet(0).status().message(), "invalid baudrate: 0");
}

TEST(TcpPort, RefusedGatewayBacksOffAndReportsOnce) {
  const std::string addr = "127.0.0.1:" + std::to_string(ClosedPort());
  auto port = std::make_shared<TcpClientPort>(addr, false, nullptr, Fast());
  SinkLog sink;
  port->SetEventSink([&](const TransportEvent& e) { sink.Add(e); });
  // A write makes one connection attempt itself, so the refusal comes back in its own status.
  IoResult w = port->Write(Bytes{1});
  EXPECT_NE(w.status.message().find("dial tcp " + addr), std::string::npos) << w.status.message();
  // This call follows well within the 50 ms back-off, so it is answered with the back-off text and
  // not with a second dial error.
  EXPECT_EQ(port->Write(Bytes{1}).status.message(), "tcp dial backoff active");
  auto ev = sink.Last("connect_failed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->transport, "tcp");
  EXPECT_EQ(ev->backoff_ms, 50);
  // The wait is longer than the first back-off steps of 50 and 100 ms together, which leaves room
  // for more failed dials; the count below shows that they raise no further event.
  Status s = port->WaitReady(std::chrono::milliseconds(300));
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(sink.Count("connect_failed"), 1);  // at most one report per 5 s
  port->Close().IgnoreError();
  // Closing is final: a later wait gets the closed error instead of running into its timeout.
  EXPECT_EQ(port->WaitReady(std::chrono::milliseconds(10)).message(), "port closed");
}

TEST(TcpPort, ControllerReconnectsWhenTheGatewayReturns) {
  acs::osdp::sim::Bus::Options o;
  o.baud = 115200;
  o.check_line_baud = false;
  auto bus = std::make_unique<acs::osdp::sim::Bus>(o);
  acs::osdp::sim::DeviceConfig dc;
  dc.address = 2;
  dc.baud = 115200;
  auto dev = std::make_shared<acs::osdp::sim::Device>(dc);
  bus->Add(dev);
  // Port 0 leaves the choice to the system. The number returned is used again for the second bus,
  // because the client port keeps dialling the address it was built with.
  auto tcp = bus->StartTcp(0);
  ASSERT_TRUE(tcp.ok());
  auto port =
      std::make_shared<TcpClientPort>("127.0.0.1:" + std::to_string(*tcp), false, nullptr, Fast());
  SinkLog sink;
  // The sink goes in before the controller starts, so the very first connection is counted.
  port->SetEventSink([&](const TransportEvent& e) { sink.Add(e); });
  auto ctrl = Controller::NewController(port);
  EventRecorder events(ctrl->Events());
  CancelSource stop;
  // Run occupies its thread until the token is cancelled, hence the Cancel and join at the end of
  // the test.
  std::thread run([&] { ctrl->Run(stop.token()); });
  // 21 is the id the notifications carry, 2 the address given to the simulated device above. The
  // baud rate equals that of the bus and the device.
  ASSERT_TRUE(
      ctrl->SubmitCommand(0, ReconfigureCommand{{{21, 2, {}, kFlagEnableNotification}}, 115200})
          .ok());
  // The device must have answered over the first connection before the gateway is taken away, or
  // the test would not show a recovery.
  ASSERT_TRUE(events.Wait(
      [](const OSDPEvent& e) { return testing::IsNotification(e, 21, kNotificationPDStatus, 1); },
      5000));
  EXPECT_EQ(sink.Count("connected"), 1);
  // The gateway goes away and comes back on the same port.
  bus->Stop();
  ASSERT_TRUE(acs::testing::WaitUntil([&] { return sink.Count("connect_failed") >= 1; },
                                      std::chrono::milliseconds(3000)));
  EXPECT_FALSE(port->IsConnected());
  bus = std::make_unique<acs::osdp::sim::Bus>(o);
  // The same device object moves to the new bus, so its poll counter carries on across the
  // restart.
  bus->Add(dev);
  ASSERT_TRUE(bus->StartTcp(*tcp).ok());
  // The count includes the first connection, so two means one successful reconnect.
  ASSERT_TRUE(acs::testing::WaitUntil([&] { return sink.Count("connected") >= 2; },
                                      std::chrono::milliseconds(5000)));
  // Polling goes on over the new connection.
  const int polls = dev->State().polls;
  // The snapshot was taken after the reconnect, so at least six further polls must have come over
  // the new link.
  EXPECT_TRUE(acs::testing::WaitUntil([&] { return dev->State().polls > polls + 5; },
                                      std::chrono::milliseconds(5000)));
  stop.Cancel();
  run.join();
  bus->Stop();
}

TEST(TcpPort, GatewayHelloThenOsdpBytes) {
  Listener l;
  std::atomic<bool> done{false};
  std::thread gw([&] {
    int c = l.Accept();
    // The hello line, its newline and two line bytes leave in a single write. The port therefore
    // has to split at the newline and keep what follows for the first Read.
    std::string hello =
        R"({"magic":"VLX-GW-HELLO","protocolVersion":1,"vendor":"Acme","model":"G2","fwVersion":"1.2","serial":"S9","controlPort":4002})"
        "\n\x53\x01";
    (void)!write(c, hello.data(), hello.size());
    // The gateway stays connected until the test has read what it sent.
    acs::testing::WaitUntil([&] { return done.load(); }, std::chrono::seconds(10));
    close(c);
  });
  // The second argument is true here, so the port expects a hello line first and its events name
  // the transport ssb_ip instead of tcp.
  auto port = std::make_shared<TcpClientPort>(l.Addr(), true, nullptr, Fast());
  SinkLog sink;
  port->SetEventSink([&](const TransportEvent& e) { sink.Add(e); });
  ASSERT_TRUE(port->WaitReady(std::chrono::seconds(3)).ok());
  auto ev = sink.Last("connected");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->transport, "ssb_ip");
  EXPECT_EQ(
      ev->details_json,
      R"({"magic":"VLX-GW-HELLO","protocolVersion":1,"vendor":"Acme","model":"G2","fwVersion":"1.2","serial":"S9","controlPort":4002})");
  ASSERT_TRUE(port->GatewayDetails());
  uint8_t buf[8];
  IoResult r = port->Read(buf);
  // A read may return one or both of the bytes, so only the first is checked.
  ASSERT_GE(r.n, 1);
  EXPECT_EQ(buf[0], 0x53);
  // Must be set before the join; the gateway thread would otherwise hold on until its own 10 s
  // limit.
  done = true;
  port->Close().IgnoreError();
  gw.join();
}

TEST(TcpPort, BaudControlSendsThePacketAndReportsFailures) {
  Listener l;
  // Written by the adapter thread and read only after its join, which orders the two accesses
  // without a lock.
  Bytes got;
  std::thread adapter([&] {
    int data = l.Accept();  // the data connection, closed by the port for the change
    int ctl = l.Accept();
    uint8_t b[8];
    size_t n = 0;
    // TCP may hand over the packet in pieces. An early end or an error leaves n below 8, and the
    // comparison then fails instead of the thread hanging.
    while (n < 8) {
      ssize_t r = read(ctl, b + n, 8 - n);
      if (r <= 0) break;
      n += size_t(r);
    }
    got.assign(b, b + n);
    close(ctl);
    close(data);
  });
  auto port = std::make_shared<TcpClientPort>(
      l.Addr(), false, std::make_unique<UsrSimilarRfc2217BaudControl>(), Fast());
  // The data connection must exist before SetMode runs, because the adapter tells the two
  // connections apart by their order alone.
  ASSERT_TRUE(port->WaitReady(std::chrono::seconds(3)).ok());
  SerialMode m = Mode8N1(9600);
  ASSERT_TRUE(port->SetMode(&m).ok());
  adapter.join();
  EXPECT_EQ(got, (Bytes{0x55, 0xAA, 0x55, 0x00, 0x25, 0x80, 0x03, 0xA8}));
  SerialMode zero = Mode8N1(0);
  EXPECT_EQ(port->SetMode(&zero).message(), "invalid baudrate: 0");
  port->Close().IgnoreError();

  // An adapter that refuses the control connection: the change fails, is reported once per 5 s.
  const std::string addr = "127.0.0.1:" + std::to_string(ClosedPort());
  auto bad = std::make_shared<TcpClientPort>(
      addr, false, std::make_unique<UsrSimilarRfc2217BaudControl>(), Fast());
  SinkLog sink;
  bad->SetEventSink([&](const TransportEvent& e) { sink.Add(e); });
  Status s1 = bad->SetMode(&m);
  Status s2 = bad->SetMode(&m);
  // Only the start is compared; what follows names the address and the cause and is printed if the
  // check fails.
  EXPECT_EQ(s1.message().rfind("usr_similar_rfc2217 connect: dial tcp", 0), 0u) << s1.message();
  EXPECT_FALSE(s2.ok());
  EXPECT_EQ(sink.Count("baud_control_failed"), 1);
  auto ev = sink.Last("baud_control_failed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->details_json, R"({"control":"usr_similar_rfc2217","baud":9600})");
  // A port without a baud control changes nothing.
  auto plain = std::make_shared<TcpClientPort>(addr, false, nullptr, Fast());
  // addr still names the closed port, so success here also shows that the call depends on no
  // connection.
  EXPECT_TRUE(plain->SetMode(&m).ok());
}

// An orderly Close wakes the reader inside its read and reports no failure; a gateway that hangs
// up does.
TEST(TcpPort, OrderlyCloseReportsNoFailureAndAHangUpDoes) {
  // Each round builds its own listener, port and sink, so the event counts start from zero.
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "gateway hangs up" : "orderly close");
    Listener l;
    int served = -1;
    std::thread gw([&] { served = l.Accept(); });
    auto port = std::make_shared<TcpClientPort>(l.Addr(), false, nullptr, Fast());
    SinkLog sink;
    port->SetEventSink([&](const TransportEvent& e) { sink.Add(e); });
    ASSERT_TRUE(port->WaitReady(std::chrono::seconds(3)).ok());
    gw.join();
    std::atomic<bool> ended{false};
    std::atomic<pid_t> tid{0};
    std::thread reader([&] {
      tid = acs::testing::CurrentThreadId();
      uint8_t b[8];
      // Holds in both rounds: a lost connection does not end the read, only Close does.
      EXPECT_TRUE(IsEndOfStream(port->Read(b).status));
      ended = true;
    });
    if (hang_up) {
      // Only the accepted connection is closed. The listener stays open, so a redial can still
      // complete through its backlog. Setting served to -1 keeps the last line of the loop from
      // closing the descriptor twice.
      close(served);
      served = -1;
      ASSERT_TRUE(acs::testing::WaitUntil([&] { return sink.Count("connect_failed") == 1; },
                                          std::chrono::milliseconds(3000)));
      EXPECT_FALSE(ended.load());  // the reader redials rather than failing
    } else {
      // The reader waits in its read before the close.
      EXPECT_TRUE(acs::testing::WaitUntil(
          [&] { return tid.load() != 0 && acs::testing::ThreadSleeps(tid.load()); },
          std::chrono::seconds(3)));
    }
    port->Close().IgnoreError();
    reader.join();
    // The hang-up was counted before the close, so an unchanged 1 shows that Close itself adds no
    // report.
    EXPECT_EQ(sink.Count("connect_failed"), hang_up ? 1 : 0);
    if (served >= 0) close(served);
  }
}

TEST(TcpPort, ResetInputBufferDrainsStaleBytes) {
  Listener l;
  std::atomic<bool> written{false}, done{false};
  std::thread gw([&] {
    int c = l.Accept();
    Bytes junk(3000, 0xEE);
    (void)!write(c, junk.data(), junk.size());
    written = true;
    // The gateway stays connected until the test has drained the bytes.
    acs::testing::WaitUntil([&] { return done.load(); }, std::chrono::seconds(10));
    close(c);
  });
  auto port = std::make_shared<TcpClientPort>(l.Addr(), false, nullptr, Fast());
  std::vector<std::string> log;
  // The sink refers to the local log vector, so it is taken out again before the vector is
  // searched and goes out of scope.
  SetLogSink([&](std::string_view s) { log.emplace_back(s); });
  ASSERT_TRUE(port->WaitReady(std::chrono::seconds(3)).ok());
  // On loopback the bytes are in the port's socket once the gateway's write has returned.
  ASSERT_TRUE(acs::testing::WaitUntil([&] { return written.load(); }, std::chrono::seconds(3)));
  // The reset must succeed with the tolerance off as well as on; the log check below then wants
  // all 3000 bytes named in one message.
  port->SetStaleRxToleranceForTest(false);
  ASSERT_TRUE(port->ResetInputBuffer().ok());
  port->SetStaleRxToleranceForTest(true);
  ASSERT_TRUE(port->ResetInputBuffer().ok());
  SetLogSink({});
  bool drained = false;
  for (const auto& s : log)
    drained = drained || s.find("dropped 3000 stale bytes") != std::string::npos;
  EXPECT_TRUE(drained);
  done = true;
  port->Close().IgnoreError();
  gw.join();
}

}  // namespace
}  // namespace acs::osdpsvc::osdp
