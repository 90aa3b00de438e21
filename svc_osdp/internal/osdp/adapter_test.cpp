// The serial adapter's ring, counters and taps; the serial client port's back-off, events and
// close; the command records and event translation; the library log pipeline and handles.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>

#include "common/log/log.h"
#include "common/sync/mutex.h"
#include "common/testing/thread_state.h"
#include "common/testing/wait.h"
#include "svc_osdp/internal/osdp/bridge.h"
#include "svc_osdp/internal/osdp/controller.h"
#include "svc_osdp/internal/osdp/serial_adapter.h"
#include "svc_osdp/internal/osdp/serial_port.h"
#include "svc_osdp/internal/osdp/sink_log.h"

namespace acs::osdpsvc::osdp {
namespace {

// A port whose reads come from a script and whose writes can fail after some bytes.
class ScriptPort final : public LinePort {
 public:
  IoResult Read(std::span<uint8_t> buf) override {
    MutexLock l(mu_);
    while (!closed_ && chunks_.empty()) cv_.Wait(mu_);
    if (closed_) return {0, EndOfStream()};
    Bytes c = std::move(chunks_.front());
    chunks_.pop_front();
    std::memcpy(buf.data(), c.data(), c.size());
    return {int(c.size()), Status()};
  }
  IoResult Write(std::span<const uint8_t> data) override {
    if (fail_after_ >= 0)
      return {std::min<int>(fail_after_, int(data.size())), UnavailableError("write failed")};
    written_.insert(written_.end(), data.begin(), data.end());
    return {int(data.size()), Status()};
  }
  Status Close() override {
    {
      MutexLock l(mu_);
      closed_ = true;
      ++closes_;
    }
    cv_.NotifyAll();
    return Status();
  }
  std::string TypeName() const override { return "*scriptPort"; }
  void Feed(Bytes b) {
    {
      MutexLock l(mu_);
      chunks_.push_back(std::move(b));
    }
    cv_.NotifyAll();
  }
  int Closes() {
    MutexLock l(mu_);
    return closes_;
  }
  int fail_after_ = -1;
  Bytes written_;

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<Bytes> chunks_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  int closes_ GUARDED_BY(mu_) = 0;
};

Bytes Seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

TEST(SerialAdapter, RingKeepsUnreadBytesAndCountsDrops) {
  struct Case {
    const char* name;
    size_t preload;
    size_t chunk;
    size_t stored;
    uint64_t drops;
  } cases[] = {
      {"fits", 100, 5, 5, 0},
      {"last two of five fit", 8190, 5, 2, 3},
      {"full ring drops the chunk whole", 8192, 7, 0, 7},
      {"chunk larger than the ring", 0, 9000, 8192, 808},
  };
  for (const auto& c : cases) {
    SerialAdapter a(nullptr);
    a.PushRx(Seq(c.preload));
    a.PushRx(Seq(c.chunk, 0x40));
    EXPECT_EQ(a.StatsSnapshot().rx_drops, c.drops) << c.name;
    Bytes out(9000);
    const int n = a.ReadFromBuffer(out);
    EXPECT_EQ(size_t(n), c.preload + c.stored) << c.name;
    if (c.stored > 0) {
      // The stored part is the end of the chunk.
      EXPECT_EQ(out[size_t(n) - 1], uint8_t(0x40 + c.chunk - 1)) << c.name;
    }
  }
}

TEST(SerialAdapter, RingWrapsAcrossTheEndOfStorage) {
  SerialAdapter a(nullptr);
  a.PushRx(Seq(8000));
  Bytes sink(8000);
  ASSERT_EQ(a.ReadFromBuffer(sink), 8000);
  a.PushRx(Seq(400, 7));  // 192 bytes at the end, 208 at the start
  Bytes out(400);
  EXPECT_EQ(a.ReadFromBuffer(std::span<uint8_t>(out.data(), 0)), 0);
  ASSERT_EQ(a.ReadFromBuffer(out), 400);
  EXPECT_EQ(out, Seq(400, 7));
  EXPECT_EQ(a.ReadFromBuffer(out), 0);
}

TEST(SerialAdapter, WritesCountAndReachTheTaps) {
  SerialAdapter none(nullptr);
  IoResult r = none.Write(Bytes{1});
  EXPECT_EQ(r.n, -1);
  EXPECT_EQ(r.status.message(), "nil port");

  auto port = std::make_shared<ScriptPort>();
  SerialAdapter a(port);
  std::vector<Bytes> tx;
  a.AddTxDataTap([&](WallTime, Bytes b) { tx.push_back(std::move(b)); });
  a.AddTxDataTap(nullptr);
  port->fail_after_ = 3;
  r = a.Write(Seq(10));
  EXPECT_FALSE(r.status.ok());
  auto s = a.StatsSnapshot();
  EXPECT_EQ(s.tx_bytes, 3u);
  EXPECT_EQ(s.write_errors, 1u);
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0], Seq(3));
  port->fail_after_ = 0;
  a.Write(Seq(4)).status.IgnoreError();
  EXPECT_EQ(tx.size(), 1u);  // nothing written, nothing tapped
}

TEST(SerialAdapter, ReceiveTaskFeedsTapsActivityAndRing) {
  auto port = std::make_shared<ScriptPort>();
  SerialAdapter a(port);
  EXPECT_EQ(a.LastRxActivity(), WallTime());
  struct Tapped {
    Mutex mu;
    CondVar cv;
    std::vector<Bytes> t1 GUARDED_BY(mu);
    std::vector<Bytes> t2 GUARDED_BY(mu);
    int activity GUARDED_BY(mu) = 0;
  } tapped;
  a.AddRxDataTap([&](WallTime, Bytes b) {
    b[0] = 0xFF;  // a tap may change its own copy
    MutexLock l(tapped.mu);
    tapped.t1.push_back(b);
  });
  a.AddRxDataTap([&](WallTime, Bytes b) {
    MutexLock l(tapped.mu);
    tapped.t2.push_back(b);
    tapped.cv.NotifyAll();
  });
  a.SetRxActivitySink([&](WallTime) {
    MutexLock l(tapped.mu);
    ++tapped.activity;
  });
  a.Start();
  port->Feed({1, 2, 3});
  {
    MutexLock l(tapped.mu);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (tapped.t2.empty() && tapped.cv.WaitUntil(tapped.mu, until)) {
    }
    ASSERT_FALSE(tapped.t2.empty());
  }
  Bytes out(8);
  int n = 0;
  acs::testing::WaitUntil([&] { return (n = a.ReadFromBuffer(out)) != 0; },
                          std::chrono::seconds(1));
  ASSERT_EQ(n, 3);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3}));
  {
    MutexLock l(tapped.mu);
    EXPECT_EQ(tapped.t2[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(tapped.t1[0], (Bytes{0xFF, 2, 3}));
    EXPECT_EQ(tapped.activity, 1);
  }
  EXPECT_NE(a.LastRxActivity(), WallTime());
  EXPECT_EQ(a.StatsSnapshot().rx_bytes, 3u);
  a.Stop();
  a.Stop();  // waits only; closes nothing again
  EXPECT_EQ(port->Closes(), 1);
}

TEST(SerialAdapter, ReceiveTaskDoesNotSpinOnAPortClosedUnderIt) {
  auto port = std::make_shared<ScriptPort>();
  SerialAdapter a(port);
  a.Start();
  port->Close().IgnoreError();
  ASSERT_TRUE(acs::testing::WaitUntil([&] { return a.StatsSnapshot().read_errors >= 1; },
                                      std::chrono::seconds(2)));
  // Kept as a sleep: the check is that nothing more happens (no read spinning on the closed
  // port); there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.StatsSnapshot().read_errors, 1u);
  a.Stop();
}

// ---- Serial client port ----

using testing::SinkLog;

// The master side of a new pseudo-terminal, and the path of its slave side.
int OpenPtyMaster(std::string* slave) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  char name[128];
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    if (m >= 0) close(m);
    return -1;
  }
  *slave = name;
  return m;
}

// A port is held by one process at a time. A port another program holds (here flock(1) on it) is
// refused with a message that says so; one this process holds is refused to another program,
// while this process may open it again (as a reopen does); closing every device frees it.
TEST(SerialClientPort, APortHeldByAnotherProgramIsRefused) {
  std::string slave;
  int master = OpenPtyMaster(&slave);
  ASSERT_GE(master, 0);
  // flock(1) on the port with `args`; returns its pid, and its standard output in *out.
  auto run_flock = [&](std::vector<std::string> args, int* out) {
    int fds[2];
    if (pipe(fds) != 0) return pid_t(-1);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      dup2(fds[1], 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("flock"));
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("flock", argv.data());
      _exit(127);
    }
    close(fds[1]);
    *out = fds[0];
    return pid;
  };
  // Whether another program can take the port's lock at once.
  auto other_takes_it = [&] {
    int out = -1;
    pid_t pid = run_flock({"-n", slave, "true"}, &out);
    close(out);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };

  int out = -1;
  pid_t holder = run_flock({"-o", slave, "-c", "echo held; exec sleep 60"}, &out);
  ASSERT_GT(holder, 0);
  char buf[8] = {};
  ASSERT_GT(read(out, buf, sizeof buf), 0);  // it holds the lock now
  close(out);
  auto refused = OpenPosixSerialDevice(slave, Mode8N1(9600));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "serial port " + slave + " is in use by another program");
  kill(-holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  {
    auto first = OpenPosixSerialDevice(slave, Mode8N1(9600));
    ASSERT_TRUE(first.ok()) << first.status().message();
    auto again = OpenPosixSerialDevice(slave, Mode8N1(9600));
    EXPECT_TRUE(again.ok()) << again.status().message();
    EXPECT_FALSE(other_takes_it());
  }
  EXPECT_TRUE(other_takes_it());
  close(master);
}

TEST(SerialClientPort, ConstructionChecks) {
  SerialMode m = Mode8N1(0);
  EXPECT_EQ(NewSerialClientPort("/dev/ttyX", &m, {}).status().message(), "invalid baudrate: 0");
  EXPECT_EQ(NewSerialClientPort("", &m, {}).status().message(), "empty serial port path");
  EXPECT_EQ(NewSerialClientPort("/dev/ttyX", nullptr, {}).status().message(), "nil serial mode");
  SerialClientPort p("/dev/ttyX", Mode8N1(9600), {});
  EXPECT_EQ(p.SetMode(nullptr).message(), "nil mode");
  SerialMode bad = Mode8N1(-1);
  EXPECT_EQ(p.SetMode(&bad).message(), "invalid baudrate: -1");
  EXPECT_FALSE(p.IsConnected());
}

// A port on a path that does not exist, with the given back-offs and a report period longer than
// any run; each open goes through the real opener, counted in `opens`, and the events go to `sink`.
std::shared_ptr<SerialClientPort> MissingDevicePort(std::chrono::milliseconds backoff_initial,
                                                    std::chrono::milliseconds backoff_max,
                                                    std::atomic<int>* opens, SinkLog* sink) {
  SerialClientPortConfig cfg;
  cfg.backoff_initial = backoff_initial;
  cfg.backoff_max = backoff_max;
  cfg.error_log_period = std::chrono::hours(1);
  auto port = std::make_shared<SerialClientPort>("/nonexistent/tty-osdp", Mode8N1(9600),
                                                 std::chrono::nanoseconds(0), cfg);
  port->SetOpenFn([opens](const std::string& path, const SerialMode& mode) {
    opens->fetch_add(1);
    return OpenPosixSerialDevice(path, mode);
  });
  port->SetEventSink([sink](const TransportEvent& e) { sink->Add(e); });
  return port;
}

// A writer gets the open error, then the back-off error for as long as the back-off lasts; a
// reader keeps trying through the back-offs while the failures are reported once per period; Close
// wakes a reader that waits out a back-off. The back-offs and the report period here are either
// far longer than the test runs or only counted, so that a slow run sees the same.
TEST(SerialClientPort, BackoffReportsAndCloseWakesTheReader) {
  {
    std::atomic<int> opens{0};
    SinkLog sink;
    auto port =
        MissingDevicePort(std::chrono::minutes(10), std::chrono::minutes(10), &opens, &sink);
    IoResult w = port->Write(Bytes{1});
    EXPECT_NE(w.status.message().find("open /nonexistent/tty-osdp"), std::string::npos)
        << w.status.message();
    EXPECT_EQ(port->Write(Bytes{1}).status.message(), "serial open backoff active");
    EXPECT_EQ(opens.load(), 1);
    ASSERT_EQ(sink.All().size(), 1u);
    EXPECT_EQ(sink.All()[0].backoff_ms, 600000);
    // The reader waits out the back-off without opening; Close ends that wait at once.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      tid = acs::testing::CurrentThreadId();
      uint8_t buf[8];
      IoResult r = port->Read(buf);
      EXPECT_TRUE(IsEndOfStream(r.status)) << r.status.message();
      done = true;
    });
    EXPECT_TRUE(acs::testing::WaitUntil(
        [&] { return tid.load() != 0 && acs::testing::ThreadSleeps(tid.load()); },
        std::chrono::seconds(10)));
    EXPECT_EQ(opens.load(), 1);
    ASSERT_TRUE(port->Close().ok());
    EXPECT_TRUE(acs::testing::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)))
        << "Close did not wake the reader";
    reader.join();
    EXPECT_EQ(port->Write(Bytes{1}).status.message(), "port closed");
    EXPECT_EQ(opens.load(), 1);
    EXPECT_EQ(sink.All().size(), 1u);
  }
  {
    std::atomic<int> opens{0};
    SinkLog sink;
    auto port = MissingDevicePort(std::chrono::milliseconds(20), std::chrono::milliseconds(80),
                                  &opens, &sink);
    std::thread reader([&] {
      uint8_t buf[8];
      IoResult r = port->Read(buf);
      EXPECT_TRUE(IsEndOfStream(r.status)) << r.status.message();
    });
    // The first open and one after each back-off of 20, 40, 80 and 80 ms.
    EXPECT_TRUE(acs::testing::WaitUntil([&] { return opens.load() >= 5; }));
    auto ev = sink.All();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].status, "connect_failed");
    EXPECT_EQ(ev[0].transport, "serial");
    EXPECT_EQ(ev[0].backoff_ms, 20);
    EXPECT_EQ(
        TransportEventJson(ev[0]).rfind(
            R"({"transport":"serial","target":"/nonexistent/tty-osdp","status":"connect_failed","backoffMs":20,"cause":")",
            0),
        0u);
    ASSERT_TRUE(port->Close().ok());
    reader.join();
    EXPECT_EQ(sink.All().size(), 1u);
  }
}

TEST(SerialClientPort, OpensAPseudoTerminalAndAnOrderlyCloseReportsNoFailure) {
  std::string name;
  const int m = OpenPtyMaster(&name);
  ASSERT_GE(m, 0);
  auto port = std::make_shared<SerialClientPort>(name, Mode8N1(9600), std::chrono::nanoseconds(0));
  SinkLog sink;
  port->SetEventSink([&](const TransportEvent& e) { sink.Add(e); });
  ASSERT_TRUE(port->Write(Bytes{0x53, 1, 2}).status.ok());
  EXPECT_TRUE(port->IsConnected());
  uint8_t got[3] = {};
  ASSERT_EQ(read(m, got, 3), 3);
  ASSERT_EQ(write(m, "\x01\x02", 2), 2);
  uint8_t buf[8];
  IoResult r = port->Read(buf);
  ASSERT_EQ(r.n, 2);
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = acs::testing::CurrentThreadId();
    uint8_t b[8];
    EXPECT_TRUE(IsEndOfStream(port->Read(b).status));
  });
  // The reader waits in its read before the close.
  EXPECT_TRUE(acs::testing::WaitUntil(
      [&] { return tid.load() != 0 && acs::testing::ThreadSleeps(tid.load()); },
      std::chrono::seconds(2)));
  port->Close().IgnoreError();
  reader.join();
  auto ev = sink.All();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].status, "connected");
  EXPECT_EQ(TransportEventJson(ev[0]), std::string(R"({"transport":"serial","target":")") + name +
                                           R"(","status":"connected"})");
  close(m);
}

// Input discarded between the wake-up of a read and the read itself (the library flushes before
// every command while replies and echoes keep coming) leaves nothing to read: that is no hang-up,
// and the port keeps its device. A real hang-up (the adapter goes away) still drops it.
TEST(SerialClientPort, InputFlushedUnderAReadKeepsTheDeviceAndAHangUpDropsIt) {
  std::string name;
  const int m = OpenPtyMaster(&name);
  ASSERT_GE(m, 0);
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  SerialClientPortConfig cfg;
  cfg.backoff_initial = std::chrono::seconds(30);  // never opens the freed terminal name again
  auto port =
      std::make_shared<SerialClientPort>(name, Mode8N1(115200), std::chrono::nanoseconds(0), cfg);
  SinkLog sink;
  port->SetEventSink([&](const TransportEvent& e) { sink.Add(e); });
  ASSERT_TRUE(port->Write(Bytes{0x53}).status.ok());
  uint8_t first;
  ASSERT_EQ(read(m, &first, 1), 1);

  std::atomic<int> chunks{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    uint8_t b[256];
    while (!IsEndOfStream(port->Read(b).status)) ++chunks;
    ended = true;
  });
  std::atomic<bool> stop_feed{false};
  std::thread feeder([&] {
    const uint8_t frame[8] = {0x53, 0x81, 0x08, 0x00, 0x04, 0x60, 0x00, 0x00};
    while (!stop_feed) (void)!write(m, frame, sizeof frame);
  });
  // Flush while bytes stream in, until plenty of reads have raced with the flushes.
  for (int i = 0; i < 200000 && chunks.load() < 20000; ++i)
    ASSERT_TRUE(port->ResetInputBuffer().ok());
  stop_feed = true;
  feeder.join();
  EXPECT_GT(chunks.load(), 0);
  EXPECT_EQ(sink.Count("connect_failed"), 0);
  EXPECT_EQ(sink.Count("connected"), 1);
  EXPECT_TRUE(port->IsConnected());

  close(m);  // the terminal hangs up
  acs::testing::WaitUntil([&] { return sink.Count("connect_failed") > 0; },
                          std::chrono::seconds(5));
  auto failed = sink.Last("connect_failed");
  ASSERT_TRUE(failed.has_value());
  // A terminal whose other end closed answers a read with 0 or with EIO, as the race falls.
  EXPECT_THAT(failed->cause,
              ::testing::AnyOf("serial device closed (EOF)", "serial read: Input/output error"));
  EXPECT_FALSE(ended.load());  // the reader waits out the back-off instead of failing
  port->Close().IgnoreError();
  reader.join();
}

TEST(Transport, StaleRxSwitchAndModeText) {
  struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true},      {"0", false}, {" 0\t", false},
               {"00", true},    {"false", true}, {"1", true}};
  for (const auto& c : cases)
    EXPECT_EQ(StaleRxToleranceFromValue(c.value), c.on) << (c.value ? c.value : "(unset)");
  SerialMode m = Mode8N1(19200);
  m.stop_bits = StopBits::kOnePointFive;
  m.parity = Parity::kEven;
  EXPECT_EQ(ModeString(&m), "baud=19200 dataBits=8 stopBits=1.5 parity=even");
  EXPECT_EQ(ModeString(nullptr), "<nil>");
}

// ---- Translations ----

TEST(Commands, WiegandParityRemoval) {
  struct {
    Bytes in;
    int bits;
    Bytes out;
    int out_bits;
  } cases[] = {
      {{0x12, 0x34, 0x56, 0x40}, 26, {0x24, 0x68, 0xAC}, 24},
      {{0xAB, 0xCD, 0xEF, 0x12, 0x80}, 34, {0x57, 0x9B, 0xDE, 0x25}, 32},
      {{1, 2, 3, 4}, 32, {1, 2, 3, 4}, 32},
      {{0x80}, 1, {0x80}, 1},
      {{}, 26, {}, 26},
  };
  for (const auto& c : cases) {
    auto [out, bits] = RemoveWiegandParityBits(c.in, c.bits);
    EXPECT_EQ(out, c.out) << c.bits;
    EXPECT_EQ(bits, c.out_bits) << c.bits;
  }
}

TEST(Commands, RecordLayout) {
  auto rec = [](const CommandPayload& p) {
    osdp_cmd r;
    std::memset(&r, 0, sizeof r);
    Status s = BuildCommandRecord(p, &r);
    EXPECT_TRUE(s.ok()) << s.message();
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
  };
  LEDCommand perm;
  perm.reader_no = 1;
  perm.led_no = 2;
  perm.permanent = LEDColor{1, 2, 3, 4, 5, 0x1234};
  Bytes b = rec(perm);
  EXPECT_EQ(b[0], OSDP_CMD_LED);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(b[9], 2);
  for (int i = 10; i < 18; ++i) EXPECT_EQ(b[size_t(i)], 0) << i;
  EXPECT_EQ((Bytes(b.begin() + 18, b.begin() + 23)), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(b[24], 0);  // the permanent timer is not sent
  EXPECT_EQ(b[25], 0);
  LEDCommand none;
  b = rec(none);
  for (int i = 10; i < 26; ++i) EXPECT_EQ(b[size_t(i)], 0) << i;

  b = rec(FileTxCommand{7, true});
  EXPECT_EQ(b[0], OSDP_CMD_FILE_TX);
  uint32_t flags, id;
  std::memcpy(&id, &b[8], 4);
  std::memcpy(&flags, &b[12], 4);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(flags, 0x80000000u);
  b = rec(CommunicationSetCommand{127, 115200});
  EXPECT_EQ(b[8], 127);
  uint32_t baud;
  std::memcpy(&baud, &b[12], 4);
  EXPECT_EQ(baud, 115200u);
  b = rec(MfgCommand{0xA14C0D, {9, 8}});
  EXPECT_EQ(b[76], 2);
  EXPECT_EQ(b[12], 9);
  b = rec(StatusCommand{kStatusReportLocal});
  EXPECT_EQ(b[0], 9);
  EXPECT_EQ(b[8], 2);
  b = rec(AbortCommand{});
  EXPECT_EQ(b[0], 11);
  b = rec(OutputCommand{3, 2, 0x10203});  // the timer is truncated to 16 bits
  EXPECT_EQ(b[10], 0x03);
  EXPECT_EQ(b[11], 0x02);

  struct {
    CommandPayload p;
    const char* err;
  } bad[] = {
      {TextCommand{0, 0, 0, 0, 0, Bytes(33)}, "text of 33 bytes exceeds 32"},
      {MfgCommand{1, Bytes(65)}, "manufacturer data of 65 bytes exceeds 64"},
      {KeySetCommand{1, 16, Bytes(10)},
       "key set length 16 does not fit (at most 32 and the 10 data bytes)"},
      {KeySetCommand{1, 33, Bytes(40)},
       "key set length 33 does not fit (at most 32 and the 40 data bytes)"},
      {CommandPayload{}, "unsupported command payload"},
      {EnablePDCommand{}, "unsupported command payload"},
  };
  for (const auto& c : bad) {
    osdp_cmd r{};
    EXPECT_EQ(BuildCommandRecord(c.p, &r).message(), c.err);
  }
}

class EventTranslation : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view s) { log_.emplace_back(s); });
    ctrl_ = Controller::NewController(std::make_shared<ScriptPort>());
  }
  void TearDown() override { SetLogSink({}); }
  OSDPEvent Translate(int type, const std::function<void(osdp_event&)>& fill) {
    osdp_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = type;
    fill(ev);
    return ctrl_->ProcessEvent(ev, 3);
  }
  std::vector<std::string> log_;
  std::unique_ptr<Controller> ctrl_;
};

TEST_F(EventTranslation, KindsAndPayloads) {
  OSDPEvent e = Translate(OSDP_EVENT_STATUS_LINK_STATS, [](osdp_event& ev) {
    ev.link_stats = {10, 50, 2, 1};
  });
  EXPECT_EQ(e.type, kEventLinkStats);
  EXPECT_EQ(std::get<LinkStatsEvent>(e.data).timeouts, 2u);
  EXPECT_EQ(e.device_id, 0);  // PD index 3 is not in the (empty) table
  e = Translate(OSDP_EVENT_NOTIFICATION, [](osdp_event& ev) { ev.notif = {2, 1, 0}; });
  EXPECT_EQ(e.type, kEventNotification);
  EXPECT_EQ(std::get<NotificationEvent>(e.data).type, kNotificationPDStatus);
  e = Translate(12, [](osdp_event&) {});
  EXPECT_EQ(e.type, kEventUnknown);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(e.data));
  e = Translate(OSDP_EVENT_STATUS, [](osdp_event& ev) {
    ev.status.type = OSDP_STATUS_REPORT_LOCAL;
    ev.status.nr_entries = 1;
    ev.status.report[0] = 1;
  });
  EXPECT_TRUE(std::get<LocalStatusReport>(e.data).tamper);
  EXPECT_FALSE(std::get<LocalStatusReport>(e.data).power_failure);
  e = Translate(OSDP_EVENT_STATUS, [](osdp_event& ev) {
    ev.status.type = OSDP_STATUS_REPORT_REMOTE;
    ev.status.nr_entries = 2;
    ev.status.report[1] = 5;
  });
  EXPECT_EQ(std::get<StatusEvent>(e.data).report, (Bytes{0, 5}));
  e = Translate(OSDP_EVENT_STATUS_COMSET, [](osdp_event& ev) { ev.comset = {38400, 9}; });
  EXPECT_EQ(std::get<COMSETEvent>(e.data).address, 9);
  EXPECT_EQ(std::get<COMSETEvent>(e.data).baud_rate, 38400);
  e = Translate(OSDP_EVENT_CARDREAD, [](osdp_event& ev) {
    ev.cardread.format = 0;
    ev.cardread.length = 26;
    ev.cardread.data[0] = 0x12;
  });
  EXPECT_EQ(std::get<CardReadEvent>(e.data).bit_count, 26);
  EXPECT_EQ(std::get<CardReadEvent>(e.data).data.size(), 4u);
  e = Translate(OSDP_EVENT_CARDREAD, [](osdp_event& ev) { ev.cardread.length = 600; });
  EXPECT_EQ(std::get<CardReadEvent>(e.data).data.size(), 64u);
  EXPECT_EQ(std::get<CardReadEvent>(e.data).bit_count, 600);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(),
            "osdp.ctrl: card data incomplete: expected 75 bytes for 600 bits, got 64 bytes");
}

TEST_F(EventTranslation, FullEventQueueDropsWithALog) {
  osdp_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = OSDP_EVENT_NOTIFICATION;
  void* arg = nullptr;
  (void)arg;
  for (int i = 0; i < 101; ++i) ctrl_->DeliverEvent(0, ev);
  EXPECT_EQ(ctrl_->Events().size(), 100u);
  EXPECT_EQ(log_.back(), "osdp.ctrl: event queue full, dropping event");
}

TEST(FileSource, CallbacksReadInFragments) {
  char tmpl[] = "/tmp/osdp_line_src_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  Bytes content = Seq(600);
  ASSERT_EQ(write(fd, content.data(), content.size()), 600);
  close(fd);
  FileTxSource src(tmpl, 1);
  uint64_t h = NewHandle(HandleKind::kFileSource, &src);
  void* arg = HandleToData(h);
  uint8_t buf[1000];
  EXPECT_EQ(FileRead(arg, buf, 1000, 0), -1);  // not open
  int size = 0;
  ASSERT_EQ(FileOpen(arg, 5, &size), 0);
  EXPECT_EQ(size, 600);
  EXPECT_EQ(src.file_id(), 5);
  EXPECT_EQ(FileOpen(arg, 5, &size), -1);  // already open
  EXPECT_EQ(FileRead(arg, buf, 1000, 0), 256);
  EXPECT_EQ(FileRead(arg, buf, 100, 550), 50);
  EXPECT_EQ(buf[0], content[550]);
  EXPECT_EQ(FileRead(arg, buf, 100, 600), 0);
  EXPECT_EQ(FileRead(arg, buf, 0, 0), -1);
  EXPECT_EQ(FileClose(arg), 0);
  EXPECT_EQ(FileClose(arg), 0);
  DeleteHandle(h);
  EXPECT_EQ(FileClose(arg), -1);
  unlink(tmpl);
}

// ---- Log pipeline and handles ----

TEST(LogPipeline, ThresholdAndSources) {
  auto [q, stop] = LoggerInitWithChannel(3);
  LibraryLogCallback(6, "x/osdp_phy.c", 10, "not forwarded");
  LibraryLogCallback(3, "/src/lib/osdp_phy.c", 11, "forwarded");
  SetLoggerLevel(9);
  LibraryLogCallback(6, "somefile.c", 12, "now forwarded");
  LibraryLogCallback(6, nullptr, 13, nullptr);
  auto a = q->TryPop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->message, "forwarded");
  EXPECT_EQ(a->source, "osdp.phy");
  auto b = q->TryPop();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->source, "osdp.lib");
  auto c = q->TryPop();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->message, "");
  EXPECT_FALSE(q->TryPop());
  stop();
  LibraryLogCallback(3, "osdp_cp.c", 1, "after the stop");
  EXPECT_FALSE(q->TryPop());
  for (const char* f : {"osdp_cp.c", "osdp_pd.c", "osdp_file.c", ""}) {
    EXPECT_EQ(SourceFromLibOSDPFile(f), std::string(*f ? "osdp." : "osdp.lib") +
                                            (*f ? std::string(f + 5, f + strlen(f) - 2) : ""));
  }
}

TEST(Handles, KindIsChecked) {
  int x = 0;
  uint64_t h = NewHandle(HandleKind::kChannel, &x);
  EXPECT_EQ(ResolveHandle(h, HandleKind::kChannel), &x);
  EXPECT_EQ(ResolveHandle(h, HandleKind::kController), nullptr);
  uint8_t buf[4];
  EXPECT_EQ(ChannelRecv(HandleToData(h + 1000), buf, 4), -1);
  EXPECT_EQ(EventCallback(HandleToData(h), 0, nullptr), -1);
  DeleteHandle(h);
  EXPECT_EQ(ResolveHandle(h, HandleKind::kChannel), nullptr);
}

}  // namespace
}  // namespace acs::osdpsvc::osdp
