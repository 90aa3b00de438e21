// Test and bench harness: the control-panel library on the slave side of a pseudo-terminal whose
// master side is served by simulated devices (or by the osdp-sim program). A Line refreshes the
// library on a thread of its own, every millisecond and at once when new input arrives on the
// line, and records every event.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/mutex.h"
#include "osdp/cp/osdp.h"

namespace acs::osdp::testing {

inline int OpenPtySlave(const std::string& path, int baud) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  speed_t sp = baud == 115200  ? B115200
               : baud == 57600 ? B57600
               : baud == 38400 ? B38400
               : baud == 19200 ? B19200
                               : B9600;
  cfsetspeed(&t, sp);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

inline int FdRecv(void* data, uint8_t* buf, int maxlen) {
  ssize_t n = read(int(reinterpret_cast<intptr_t>(data)), buf, size_t(maxlen));
  if (n < 0) return (errno == EAGAIN || errno == EINTR || errno == EIO) ? 0 : -1;
  return int(n);
}

inline int FdSend(void* data, uint8_t* buf, int len) {
  int fd = int(reinterpret_cast<intptr_t>(data));
  int off = 0;
  while (off < len) {
    ssize_t n = write(fd, buf + off, size_t(len - off));
    if (n > 0) {
      off += int(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      return -1;
    }
  }
  return off;
}

inline void FdFlush(void* data) { tcflush(int(reinterpret_cast<intptr_t>(data)), TCIFLUSH); }

inline osdp_channel FdChannel(int fd, int id = 1) {
  osdp_channel c{};
  c.data = reinterpret_cast<void*>(intptr_t(fd));
  c.id = id;
  c.recv = &FdRecv;
  c.send = &FdSend;
  c.flush = &FdFlush;
  return c;
}

struct RecordedEvent {
  int pd;
  osdp_event ev;
  int64_t at_ms;
};

// Event predicates shared by the test harnesses.
inline bool IsNotification(const RecordedEvent& e, int pd, uint32_t type, int a0, int a1 = -999) {
  return e.pd == pd && e.ev.type == OSDP_EVENT_NOTIFICATION && e.ev.notif.type == type &&
         e.ev.notif.arg0 == a0 && (a1 == -999 || e.ev.notif.arg1 == a1);
}
inline bool IsOnline(const RecordedEvent& e, int pd) {
  return IsNotification(e, pd, OSDP_NOTIFICATION_PD_STATUS, 1);
}
inline bool IsOffline(const RecordedEvent& e, int pd) {
  return IsNotification(e, pd, OSDP_NOTIFICATION_PD_STATUS, 0);
}
// The outcome notification of command `cmd_id`.
inline bool IsOutcome(const RecordedEvent& e, int pd, int cmd_id) {
  return IsNotification(e, pd, OSDP_NOTIFICATION_COMMAND, cmd_id);
}

inline int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One PD of a test line.
struct PdSpec {
  int address;
  int flags = OSDP_FLAG_ENABLE_NOTIFICATION;
  const uint8_t* scbk = nullptr;
};

inline osdp_pd_info_t PdInfo(const PdSpec& s, int baud, const osdp_channel& channel) {
  osdp_pd_info_t i{};
  i.baud_rate = baud;
  i.address = s.address;
  i.flags = s.flags;
  i.scbk = s.scbk;
  i.channel = channel;
  return i;
}

class Line {
 public:
  using PdSpec = testing::PdSpec;

  Line(int fd, int baud, const std::vector<PdSpec>& pds) : fd_(fd) {
    for (const auto& s : pds) info_.push_back(PdInfo(s, baud, FdChannel(fd)));
    ctx_ = osdp_cp_setup(int(info_.size()), info_.data());
    osdp_cp_set_event_callback(ctx_, &Line::OnEvent, this);
    thread_ = std::thread([this] { Run(); });
  }

  ~Line() {
    stop_ = true;
    thread_.join();
    osdp_cp_teardown(ctx_);
  }

  bool ok() const { return ctx_ != nullptr; }

  // Runs `f` with the context while the refresh loop is held off.
  template <typename F>
  auto With(F f) {
    MutexLock l(cp_mu_);
    return f(ctx_);
  }

  int Submit(int pd, const osdp_cmd& c) {
    return With([&](osdp_t* ctx) { return osdp_cp_submit_command(ctx, pd, &c); });
  }

  // Waits until an event matching `pred` has been recorded (from index `from` on).
  bool WaitEvent(const std::function<bool(const RecordedEvent&)>& pred, int timeout_ms,
                 size_t from = 0) {
    MutexLock l(ev_mu_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (bool more = true;; more = ev_cv_.WaitUntil(ev_mu_, until)) {
      for (; from < events_.size(); ++from) {
        if (pred(events_[from])) return true;
      }
      if (!more) return false;
    }
  }

  bool WaitNotification(int pd, uint32_t type, int a0, int timeout_ms, size_t from = 0,
                        int a1 = -999) {
    return WaitEvent([&](const RecordedEvent& e) { return IsNotification(e, pd, type, a0, a1); },
                     timeout_ms, from);
  }

  bool WaitOnline(int pd, int timeout_ms, size_t from = 0) {
    return WaitNotification(pd, OSDP_NOTIFICATION_PD_STATUS, 1, timeout_ms, from);
  }

  std::vector<RecordedEvent> Events() {
    MutexLock l(ev_mu_);
    return events_;
  }
  size_t EventCount() {
    MutexLock l(ev_mu_);
    return events_.size();
  }

  uint64_t refreshes() const { return refreshes_.load(); }

  // CPU time used so far by the refresh thread, in seconds.
  double CpuSeconds() {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread_.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0)
      return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  }

 private:
  static int OnEvent(void* arg, int pd, osdp_event* ev) {
    auto* self = static_cast<Line*>(arg);
    {
      MutexLock l(self->ev_mu_);
      self->events_.push_back({pd, *ev, MonoMs()});
    }
    self->ev_cv_.NotifyAll();
    return 0;
  }

  // Waits up to 1 ms for new input. Bytes that the last refresh left unread (input between
  // exchanges, which the next command's send throws away) are not new: they do not cut the wait.
  void WaitInput() {
    int unread = 0;
    if (ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0) {
      pollfd p{fd_, POLLIN, 0};
      // A hung-up line (its far side closed) reports at once and for ever: wait the period then.
      if (poll(&p, 1, 1) <= 0 || (p.revents & POLLIN) != 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void Run() {
    while (!stop_) {
      {
        MutexLock l(cp_mu_);
        osdp_cp_refresh(ctx_);
      }
      ++refreshes_;
      WaitInput();
    }
  }

  int fd_;
  std::vector<osdp_pd_info_t> info_;
  osdp_t* ctx_ PT_GUARDED_BY(cp_mu_) = nullptr;
  Mutex cp_mu_;
  Mutex ev_mu_;
  CondVar ev_cv_;
  std::vector<RecordedEvent> events_ GUARDED_BY(ev_mu_);
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> refreshes_{0};
  std::thread thread_;
};

}  // namespace acs::osdp::testing
