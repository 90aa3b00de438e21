// The simulated devices' buses: the serial or TCP bus that answers a control panel in real time,
// and the in-memory bus that a test steps by its own clock.
#include "osdp/sim/pd_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/log/log.h"

namespace acs::osdp::sim {
namespace {

constexpr int64_t kSpinUs = 150;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int SpeedToBaud(speed_t s) {
  switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
  }
}

// Milliseconds that `bytes` take on the wire at `baud` (10 bits a byte).
int WireMs(size_t bytes, int baud) {
  if (baud <= 0) return 0;
  return int((bytes * 10 * 1000 + size_t(baud) - 1) / size_t(baud));
}

}  // namespace

int64_t ReplyDelayUs(size_t command_bytes, size_t reply_bytes, int baud, int extra_delay_ms) {
  int64_t wire_us = 0;
  if (baud > 0) {
    const int64_t bits = int64_t(command_bytes + reply_bytes) * 10;
    wire_us = (bits * 1000000 + baud - 1) / baud;
  }
  return wire_us + int64_t(extra_delay_ms) * 1000;
}

// ---- Bus ----

Bus::Bus(Options opt) : opt_(opt), scanner_(opt.max_frame_len) {}

Bus::~Bus() { Stop(); }

void Bus::SetNoise(Noise n) {
  MutexLock l(mu_);
  noise_ = n;
}

// A few stray bytes, a false start (start byte, a reply address and a length field of several
// hundred bytes that never come) and a few more stray bytes.
codec::Bytes Bus::NoiseBurst() {
  auto next = [this]() REQUIRES(mu_) {
    noise_seed_ ^= noise_seed_ << 13;
    noise_seed_ ^= noise_seed_ >> 17;
    noise_seed_ ^= noise_seed_ << 5;
    return noise_seed_;
  };
  codec::Bytes b;
  for (uint32_t i = 0, n = 1 + next() % 6; i < n; ++i) b.push_back(uint8_t(next()));
  const uint16_t len = uint16_t(300 + next() % 600);
  b.insert(b.end(), {codec::kSom, uint8_t(0x80 | (next() % 8)), uint8_t(len & 0xFF),
                     uint8_t(len >> 8), 0x04});
  for (uint32_t i = 0, n = next() % 6; i < n; ++i) b.push_back(uint8_t(next()));
  noise_bursts_.fetch_add(1);
  return b;
}

std::vector<Bus::HeardFrame> Bus::FrameLog() const {
  MutexLock l(mu_);
  return log_;
}

bool Bus::WaitFrameLog(size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock l(mu_);
  while (log_.size() <= count) {
    if (!log_cv_.WaitUntil(mu_, until)) return log_.size() > count;
  }
  return true;
}

void Bus::Add(std::shared_ptr<Device> d) {
  MutexLock l(mu_);
  devices_.push_back(std::move(d));
}

std::shared_ptr<Device> Bus::Find(uint8_t address) const {
  MutexLock l(mu_);
  for (const auto& d : devices_) {
    if (d->address() == address) return d;
  }
  return nullptr;
}

Result<std::string> Bus::StartPty() {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) return ErrnoError("posix_openpt", errno);
  if (grantpt(m) != 0 || unlockpt(m) != 0) {
    int e = errno;
    close(m);
    return ErrnoError("unlockpt", e);
  }
  char name[128];
  if (ptsname_r(m, name, sizeof name) != 0) {
    int e = errno;
    close(m);
    return ErrnoError("ptsname", e);
  }
  // Raw mode on the line, at the bus speed, so both ends agree from the start.
  int s = open(name, O_RDWR | O_NOCTTY);
  if (s >= 0) {
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    speed_t sp = B9600;
    switch (opt_.baud) {
      case 19200: sp = B19200; break;
      case 38400: sp = B38400; break;
      case 57600: sp = B57600; break;
      case 115200: sp = B115200; break;
      case 230400: sp = B230400; break;
      default: break;
    }
    cfsetspeed(&t, sp);
    tcsetattr(s, TCSANOW, &t);
    close(s);
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  if (pipe(wake_) != 0) {
    close(m);
    return ErrnoError("pipe", errno);
  }
  fd_ = m;
  is_pty_ = true;
  thread_ = std::thread([this] { Loop(); });
  return std::string(name);
}

Result<int> Bus::StartTcp(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return ErrnoError("socket", errno);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
    int e = errno;
    close(s);
    return ErrnoError("bind", e);
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (pipe(wake_) != 0) {
    close(s);
    return ErrnoError("pipe", errno);
  }
  listen_fd_ = s;
  thread_ = std::thread([this] { Loop(); });
  return int(ntohs(a.sin_port));
}

void Bus::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!write(wake_[1], &c, 1);
  }
  thread_.join();
  for (int* fd : {&fd_, &listen_fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

int Bus::LineBaud() const {
  if (is_pty_ && fd_ >= 0) {
    termios t{};
    if (tcgetattr(fd_, &t) == 0) {
      int b = SpeedToBaud(cfgetospeed(&t));
      if (b > 0) return b;
    }
  }
  return opt_.baud;
}

void RouteFrame(
    const std::vector<std::shared_ptr<Device>>& devs, const codec::Bytes& raw, int line_baud,
    bool check_baud,
    const std::function<void(const std::shared_ptr<Device>&, codec::Bytes, int)>& reply) {
  auto f = codec::DecodeFrame(raw);
  if (!f.ok() || f->is_reply()) return;
  const uint8_t addr = f->addr & 0x7F;
  for (const auto& d : devs) {
    if (addr != codec::kAddrBroadcast && d->address() != addr) continue;
    if (check_baud && d->baud() != line_baud) continue;
    auto r = d->HandleFrame(*f);
    if (!r) continue;
    reply(d, std::move(r->bytes), r->extra_delay_ms);
    // One answer to a broadcast, except to the reader family's bus scan, which every reader
    // answers.
    const bool family_scan = f->code == codec::kCmdMfg && f->data.size() >= 4 &&
                             f->data[0] == 0x0D && f->data[1] == 0x4C && f->data[2] == 0xA1 &&
                             f->data[3] == 0x87;
    if (addr == codec::kAddrBroadcast && !family_scan) break;
  }
}

// Each reply goes out when the command and the reply would have crossed the wire at the device's
// speed: the panel's write reaches a pseudo-terminal or socket at once, so the bus adds the time.
void Bus::Dispatch(const codec::Bytes& raw, int64_t now) {
  std::vector<std::shared_ptr<Device>> devs;
  {
    MutexLock l(mu_);
    devs = devices_;
    if (opt_.keep_frame_log) {
      if (auto f = codec::DecodeFrame(raw); f.ok() && !f->is_reply())
        log_.push_back({uint8_t(f->addr & 0x7F), f->code});
    }
  }
  if (opt_.keep_frame_log) log_cv_.NotifyAll();
  RouteFrame(devs, raw, LineBaud(), opt_.check_line_baud,
             [&](const std::shared_ptr<Device>& d, codec::Bytes bytes, int extra_ms) {
               const int64_t delay = ReplyDelayUs(raw.size(), bytes.size(), d->baud(), extra_ms);
               {
                 MutexLock l(mu_);
                 if (noise_.before_reply) {
                   codec::Bytes b = NoiseBurst();
                   b.insert(b.end(), bytes.begin(), bytes.end());
                   bytes = std::move(b);
                 }
                 if (noise_.idle)
                   out_.push_back(
                       {now + delay + int64_t(noise_.idle_delay_ms) * 1000, NoiseBurst(), nullptr});
               }
               out_.push_back({now + delay, std::move(bytes), d});
               std::stable_sort(
                   out_.begin(), out_.end(),
                   [](const TimedBytes& a, const TimedBytes& b) { return a.at < b.at; });
             });
}

// ---- MemoryBus ----

MemoryBus::MemoryBus(std::function<int64_t()> clock, int baud)
    : clock_(std::move(clock)), baud_(baud) {}

void MemoryBus::Add(std::shared_ptr<Device> d) {
  d->SetClock(clock_);
  devices_.push_back(std::move(d));
}

osdp_channel MemoryBus::Channel(int id) {
  osdp_channel c{};
  c.data = this;
  c.id = id;
  c.recv = &MemoryBus::Recv;
  c.send = &MemoryBus::Send;
  c.flush = &MemoryBus::Flush;
  return c;
}

void MemoryBus::Inject(codec::Bytes bytes) {
  out_.push_back({clock_(), std::move(bytes), nullptr});
}

// Replies whose time has come reach the panel's receive buffer, in the order they are due.
void MemoryBus::Deliver() {
  const int64_t now = clock_();
  std::stable_sort(out_.begin(), out_.end(),
                   [](const TimedBytes& a, const TimedBytes& b) { return a.at < b.at; });
  while (!out_.empty() && out_.front().at <= now) {
    TimedBytes o = std::move(out_.front());
    out_.pop_front();
    rx_.insert(rx_.end(), o.bytes.begin(), o.bytes.end());
    if (o.dev) o.dev->AfterReplySent();
  }
}

int MemoryBus::Send(void* data, uint8_t* buf, int len) {
  auto* self = static_cast<MemoryBus*>(data);
  const int64_t now = self->clock_();
  self->sent_.push_back({now, codec::Bytes(buf, buf + len)});
  self->scanner_.Append(std::span<const uint8_t>(buf, size_t(len)));
  for (;;) {
    auto o = self->scanner_.Next();
    if (o.step == codec::FrameScanner::Step::kNeedMore) break;
    if (o.step != codec::FrameScanner::Step::kFrame) continue;
    // On the stepped clock a reply is due in the millisecond after its wire time has passed.
    RouteFrame(self->devices_, o.frame, self->baud_, false,
               [&](const std::shared_ptr<Device>& d, codec::Bytes bytes, int extra_ms) {
                 const int delay = WireMs(o.frame.size() + bytes.size(), d->baud()) + 1 + extra_ms;
                 self->out_.push_back({now + delay, std::move(bytes), d});
               });
  }
  return len;
}

int MemoryBus::Recv(void* data, uint8_t* buf, int maxlen) {
  auto* self = static_cast<MemoryBus*>(data);
  self->Deliver();
  const size_t n = std::min(self->rx_.size(), size_t(std::max(maxlen, 0)));
  std::copy(self->rx_.begin(), self->rx_.begin() + n, buf);
  self->rx_.erase(self->rx_.begin(), self->rx_.begin() + n);
  return int(n);
}

void MemoryBus::Flush(void* data) {
  auto* self = static_cast<MemoryBus*>(data);
  self->Deliver();
  self->rx_.clear();
}

void Bus::Loop() {
  // Replies are timed to the microsecond: the kernel's default slack of 50 us on every timed
  // wait would be added to each one.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  codec::Bytes buf(512);
  while (!stop_) {
    const int64_t now = NowUs();
    while (!out_.empty() && out_.front().at <= now) {
      TimedBytes o = std::move(out_.front());
      out_.pop_front();
      if (fd_ >= 0) {
        size_t off = 0;
        while (off < o.bytes.size()) {
          ssize_t n = write(fd_, o.bytes.data() + off, o.bytes.size() - off);
          if (n > 0) {
            off += size_t(n);
          } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 10);
          } else {
            break;
          }
        }
      }
      if (o.dev) o.dev->AfterReplySent();
    }
    // Sleep until the next reply is due, to the microsecond, or until input or the stop.
    int64_t wait_us = 50000;
    if (!out_.empty()) {
      // The last stretch before a reply is due is spun, not slept: waking from a sleep takes tens
      // of microseconds more, which every exchange would add to the line.
      wait_us = out_.front().at - now - kSpinUs;
      if (wait_us <= 0) {
        while (NowUs() < out_.front().at) {
        }
        continue;
      }
    }
    const timespec timeout{time_t(wait_us / 1000000), long(wait_us % 1000000) * 1000};
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd_ >= 0 ? fd_ : listen_fd_, POLLIN, 0}};
    int n = ppoll(p, 2, &timeout, nullptr);
    if (n <= 0) continue;
    if (p[0].revents) break;
    if (fd_ < 0 && listen_fd_ >= 0 && (p[1].revents & POLLIN)) {
      int c = accept(listen_fd_, nullptr, nullptr);
      if (c >= 0) {
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        fd_ = c;
        scanner_.Clear();
      }
      continue;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = read(fd_, buf.data(), buf.size());
      if (r <= 0) {
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (is_pty_) {
          // The slave side is closed: wait for it to be opened again.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        close(fd_);
        fd_ = -1;
        out_.clear();
        continue;
      }
      scanner_.Append(std::span<const uint8_t>(buf.data(), size_t(r)));
      for (;;) {
        auto o = scanner_.Next();
        if (o.step == codec::FrameScanner::Step::kNeedMore) break;
        if (o.step == codec::FrameScanner::Step::kDropped) {
          if (std::strcmp(o.reason, "frame too long") == 0) {
            ++dropped_;
            Logf("osdp-sim: dropped input: frame length %zu exceeds the maximum %zu",
                 o.declared_len, opt_.max_frame_len);
          }
          continue;
        }
        Dispatch(o.frame, NowUs());
      }
    }
  }
}

}  // namespace acs::osdp::sim
