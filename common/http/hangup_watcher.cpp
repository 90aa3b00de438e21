/*
 * Runs one thread that blocks in epoll_wait and turns a hang-up on a registered socket into a
 * cancel of the request armed on its slot. Events carry a connection id, not a pointer, so one
 * that arrives after Unregister finds no slot and is dropped. mu_ guards the map and slot->mu the
 * running request; Run never holds both.
 */
#include "common/http/hangup_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace acs::http::internal {

HangupWatcher::HangupWatcher() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connection ids start at 1
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev);
  thread_ = std::thread([this] { Run(); });
}

HangupWatcher::~HangupWatcher() {
  uint64_t one = 1;
  ssize_t r = ::write(stop_fd_, &one, sizeof(one));
  (void)r;
  thread_.join();
  ::close(stop_fd_);
  ::close(epoll_fd_);
}

std::shared_ptr<WatchSlot> HangupWatcher::Register(int fd) {
  auto slot = std::make_shared<WatchSlot>();
  slot->fd = fd;
  {
    MutexLock lock(mu_);
    // The slot enters the map before epoll knows the socket. Otherwise an early hang-up would find
    // no slot and, being one-shot, be lost.
    slot->id = ++next_id_;
    slots_[slot->id] = slot;
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = slot->id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) slot->fd = -1;
  return slot;
}

void HangupWatcher::Unregister(WatchSlot& slot) {
  if (slot.fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, slot.fd, nullptr);
  MutexLock lock(mu_);
  slots_.erase(slot.id);
}

void HangupWatcher::Run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == 0) return;  // stopping
      std::shared_ptr<WatchSlot> slot;
      {
        MutexLock lock(mu_);
        auto it = slots_.find(id);
        if (it != slots_.end()) slot = it->second;
      }
      if (!slot) continue;
      std::shared_ptr<RequestState> running;
      {
        // One lock covers both steps, so a concurrent Arm is either taken here or sees hung_up and
        // fires itself.
        MutexLock lock(slot->mu);
        slot->hung_up = true;
        running.swap(slot->running);
      }
      if (running) Fire(*running);
    }
  }
}

}  // namespace acs::http::internal
