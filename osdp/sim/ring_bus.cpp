/*
 * Simulates a bus with a panel port at both ends, so that breaks in the line can be tested. Each
 * end is a pseudo-terminal behind a symbolic link, with the devices between them in the order they
 * were added. One thread reads both ends, passes the bytes across and hands decoded commands to
 * the devices still wired to the sender. Replies wait in a queue sorted by due time, then go to
 * the ends wired to the device at that moment. One mutex guards ends, cuts, devices and queue,
 * since cutting and plugging happen while the thread runs.
 */
#include "osdp/sim/ring_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace acs::osdp::sim {
namespace {

int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Rounds up, so a reply is not early: 16 bytes at 9600 baud are 160 bits, 16.67 ms, and give 17.
int WireTimeMs(size_t bytes, int baud) {
  if (baud <= 0) return 0;
  return int((bytes * 10 * 1000 + size_t(baud) - 1) / size_t(baud));
}

}  // namespace

RingBus::RingBus(int baud) : baud_(baud) {}

RingBus::~RingBus() { Stop(); }

void RingBus::Add(std::shared_ptr<Device> d) {
  MutexLock l(mu_);
  devices_.push_back(std::move(d));
}

Status RingBus::OpenEnd(int e) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) return ErrnoError("posix_openpt", errno);
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    int err = errno;
    close(m);
    return ErrnoError("pty", err);
  }
  // Raw mode on the line before anyone opens it: bytes that wait for the port must not be echoed
  // back onto the bus by a cooked terminal.
  int s = open(name, O_RDWR | O_NOCTTY);
  if (s >= 0) {
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    close(s);
    s = -1;
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  // The new link is made under a temporary name and renamed over the old one, so the path switches
  // in one step. A leftover temporary link would make symlink fail, hence the unlink first.
  const std::string tmp = ends_[e].link + ".new";
  unlink(tmp.c_str());
  if (symlink(name, tmp.c_str()) != 0 || rename(tmp.c_str(), ends_[e].link.c_str()) != 0) {
    int err = errno;
    close(m);
    return ErrnoError("link " + ends_[e].link, err);
  }
  MutexLock l(mu_);
  ends_[e].fd = m;
  // Half a frame from the previous connection must not be joined to the first bytes of the new
  // one.
  ends_[e].scanner.Clear();
  ends_[e].quiet_until = 0;
  return Status();
}

Result<std::pair<std::string, std::string>> RingBus::Start(const std::string& dir) {
  ends_[0].link = dir + "/end-a";
  ends_[1].link = dir + "/end-b";
  for (int e : {0, 1}) ACS_RETURN_IF_ERROR(OpenEnd(e));
  if (pipe(wake_) != 0) return ErrnoError("pipe", errno);
  thread_ = std::thread([this] { Loop(); });
  return std::make_pair(ends_[0].link, ends_[1].link);
}

void RingBus::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  char c = 1;
  (void)!write(wake_[1], &c, 1);
  // Once the thread has ended, nothing else here polls the descriptors, so they can be closed.
  thread_.join();
  for (End& e : ends_) {
    if (e.fd >= 0) close(e.fd);
    e.fd = -1;
    unlink(e.link.c_str());
  }
  for (int* fd : {&wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void RingBus::Cut(int position) {
  MutexLock l(mu_);
  cuts_.insert(position);
}

void RingBus::Join(int position) {
  MutexLock l(mu_);
  cuts_.erase(position);
}

// Unplugging an end that is already out succeeds and changes nothing. While it is out, WriteEnd
// discards what is meant for it.
Status RingBus::Unplug(int end) {
  MutexLock l(mu_);
  End& e = ends_[end];
  if (e.fd < 0) return Status();
  unlink(e.link.c_str());
  close(e.fd);
  e.fd = -1;
  return Status();
}

Status RingBus::Plug(int end) {
  {
    MutexLock l(mu_);
    // The lock is released before OpenEnd, which takes the same mutex itself.
    if (ends_[end].fd >= 0) return Status();
  }
  Status s = OpenEnd(end);
  // Wakes the loop so that it polls the new descriptor now, not after its current wait.
  char c = 1;
  (void)!write(wake_[1], &c, 1);
  return s;
}

// Cut c lies between elements c and c + 1. With a = 1 and b = 3, cuts 1 and 2 separate them, while
// cuts 0 and 3 do not.
bool RingBus::Wired(size_t a, size_t b) const {
  if (a > b) std::swap(a, b);
  for (int c : cuts_) {
    if (size_t(c) >= a && size_t(c) < b) return false;
  }
  return true;
}

// Called with the mutex held, so the wait is bounded: after 50 tries of up to 5 ms each, the
// remaining bytes are dropped.
void RingBus::WriteEnd(int e, const codec::Bytes& b) {
  const int fd = ends_[e].fd;
  if (fd < 0) return;
  size_t off = 0;
  for (int tries = 0; off < b.size() && tries < 50; ++tries) {
    ssize_t n = write(fd, b.data() + off, b.size() - off);
    if (n > 0) {
      off += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 5);
    } else {
      return;
    }
  }
}

void RingBus::OnBytes(int e, const uint8_t* data, size_t n, int64_t now) {
  MutexLock l(mu_);
  const size_t me = EndElement(e);
  // The echo: what one end sends reaches the other end over an intact bus.
  if (Wired(me, EndElement(1 - e))) WriteEnd(1 - e, codec::Bytes(data, data + n));
  End& end = ends_[e];
  end.scanner.Append(std::span<const uint8_t>(data, n));
  for (;;) {
    auto o = end.scanner.Next();
    if (o.step == codec::FrameScanner::Step::kNeedMore) break;
    if (o.step != codec::FrameScanner::Step::kFrame) continue;
    auto f = codec::DecodeFrame(o.frame);
    if (!f.ok() || f->is_reply()) continue;
    const uint8_t addr = f->addr & 0x7F;
    // Device i is element i + 1 of the line.
    for (size_t i = 0; i < devices_.size(); ++i) {
      auto& d = devices_[i];
      if (addr != codec::kAddrBroadcast && d->address() != addr) continue;
      if (!Wired(me, i + 1)) continue;
      auto r = d->HandleFrame(*f);
      if (!r) continue;
      const int delay = WireTimeMs(o.frame.size() + r->bytes.size(), baud_) + 1 + r->extra_delay_ms;
      out_.push_back({now + delay, std::move(r->bytes), i + 1, d});
      std::stable_sort(out_.begin(), out_.end(),
                       [](const Out& a, const Out& b) { return a.at_ms < b.at_ms; });
      if (addr == codec::kAddrBroadcast) break;
    }
  }
}

void RingBus::Loop() {
  uint8_t buf[512];
  while (!stop_) {
    const int64_t now = MonoMs();
    std::vector<Out> due;
    {
      MutexLock l(mu_);
      while (!out_.empty() && out_.front().at_ms <= now) {
        due.push_back(std::move(out_.front()));
        out_.pop_front();
      }
      for (const Out& o : due) {
        // The wiring is tested when the reply is due, so a cut made during the delay still loses
        // it.
        for (int e : {0, 1}) {
          if (Wired(o.element, EndElement(e))) WriteEnd(e, o.bytes);
        }
      }
    }
    // Runs even if no end got the reply: the device applies its new settings regardless.
    for (const Out& o : due) o.dev->AfterReplySent();
    int timeout = 20;
    pollfd p[3];
    int np = 0;
    // Maps poll slots to ends, because an absent or quiet end takes no slot: with end 0 out, slot
    // 1 is end 1.
    int which[3];
    p[np] = {wake_[0], POLLIN, 0};
    which[np++] = -1;
    {
      MutexLock l(mu_);
      if (!out_.empty()) timeout = int(std::clamp<int64_t>(out_.front().at_ms - now, 0, 20));
      for (int e : {0, 1}) {
        if (ends_[e].fd < 0 || ends_[e].quiet_until > now) continue;
        p[np] = {ends_[e].fd, POLLIN, 0};
        which[np++] = e;
      }
    }
    if (poll(p, nfds_t(np), timeout) <= 0) continue;
    if (p[0].revents & POLLIN) {
      char c;
      (void)!read(wake_[0], &c, 1);
      continue;
    }
    for (int i = 1; i < np; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int e = which[i];
      ssize_t r = 0;
      int err = 0;
      {
        // Read under the lock: Unplug closes the end's descriptor under it, and one closed beside
        // the read may already be another file's. The read does not block (O_NONBLOCK).
        MutexLock l(mu_);
        if (ends_[e].fd < 0) continue;
        r = read(ends_[e].fd, buf, sizeof buf);
        err = errno;
      }
      if (r > 0) {
        // OnBytes takes the mutex itself, so the lock for the read must have ended.
        OnBytes(e, buf, size_t(r), MonoMs());
      } else if (r < 0 && err != EAGAIN && err != EINTR) {
        // Nobody holds the slave side: look again shortly instead of spinning.
        MutexLock l(mu_);
        ends_[e].quiet_until = MonoMs() + 10;
      }
    }
  }
}

}  // namespace acs::osdp::sim
