// The router of a batch: many adapter tasks talk over the one socket of a batch session (the
// socket that sent the batch wake, which the adapters expect their commands from). One reader
// thread hands each reply to the command that waits for the sender's IPv4 address; each adapter
// has at most one command in flight (a lock per address), so a reply from an address belongs to
// that address's current command. Discovery lines (answers to the wake) are kept per sender.
//
// Lock order: a target's lock, then mu_ (held only for single map operations and the fan-out of
// FailWaiters, never while sending, waiting or logging).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/log/log.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_discover/internal/usr_dr134/at.h"

namespace acs::discover::usr_dr134 {

// One reply slot of a waiting command.
struct ReplySlot {
  Mutex mu;
  CondVar cv;
  bool filled GUARDED_BY(mu) = false;
  std::string response GUARDED_BY(mu);
  Status err GUARDED_BY(mu);
};

class BatchTarget;

class BatchRouter {
 public:
  explicit BatchRouter(ATSession session) : session_(std::move(session)), conn_(session_.conn()) {
    conn_->SetDeadline(std::nullopt);
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~BatchRouter() { Close().IgnoreError(); }

  const ATClient& client() const { return session_.client(); }

  // The adapter at `ip` (error "invalid target ip ..."); targets of one address share its lock.
  Result<std::unique_ptr<BatchTarget>> Target(std::string_view ip) EXCLUDES(mu_);

  // The discovery line the adapter at `ip` answered the batch wake with, waiting for it until
  // the context or `limit` ends.
  std::optional<ParsedResponse> DiscoveryOf(const adapters::Context& ctx, uint32_t ip,
                                            std::chrono::milliseconds limit) EXCLUDES(mu_) {
    const adapters::SteadyTime until = ctx.Bound(adapters::SteadyClock::now() + limit);
    MutexLock lock(mu_);
    while (lines_.count(ip) == 0 && !done_) {
      if (!cv_.WaitUntil(mu_, until)) break;
    }
    auto it = lines_.find(ip);
    if (it == lines_.end()) return std::nullopt;
    return it->second;
  }

  Result<std::string> Exchange(const adapters::Context& ctx, uint32_t remote, const std::string& ip,
                               Mutex& target_lock, std::string_view command) EXCLUDES(mu_) {
    const std::string cmd = text::TrimSpace(command);
    if (cmd.empty()) return InvalidArgumentError("empty AT command");
    MutexLock serial(target_lock);
    auto slot = std::make_shared<ReplySlot>();
    {
      MutexLock lock(mu_);
      if (waiters_.count(remote) > 0)
        return FailedPreconditionError(ip + " already has an AT command in flight");
      waiters_[remote] = slot;
    }
    struct Unregister {
      BatchRouter* r;
      uint32_t key;
      std::shared_ptr<ReplySlot> slot;
      ~Unregister() {
        MutexLock lock(r->mu_);
        auto it = r->waiters_.find(key);
        if (it != r->waiters_.end() && it->second == slot) r->waiters_.erase(it);
      }
    } unregister{this, remote, slot};
    const std::string name = CommandName(cmd);
    const bool logged = IsWriteCommand(name);
    const std::string target = HostPort(remote, client().port), local = conn_->LocalAddr();
    const std::string wire = cmd + "\r";
    if (logged) {
      Logf(
          "svc_discover: usr-dr134 send %s target=%s local=%s command=%s expected=+OK "
          "shared-session=true",
          name.c_str(), target.c_str(), local.c_str(), text::Quote(wire).c_str());
    }
    Status st = conn_->SendTo(remote, client().port, wire);
    if (!st.ok()) return adapters::Wrap("send " + name, st);
    const auto timeout = client().timeout > std::chrono::milliseconds::zero()
                             ? client().timeout
                             : std::chrono::milliseconds(2000);
    const adapters::SteadyTime timer = adapters::SteadyClock::now() + timeout;
    ReplySlot& s = *slot;
    MutexLock lock(s.mu);
    for (;;) {
      if (s.filled) {
        if (!s.err.ok()) return adapters::Wrap("read " + name + " response", s.err);
        if (logged) {
          Logf(
              "svc_discover: usr-dr134 %s response target=%s local=%s response=%s "
              "shared-session=true",
              name.c_str(), target.c_str(), local.c_str(), text::Quote(s.response).c_str());
        }
        return s.response;
      }
      if (ctx.Done()) return ctx.Err();
      if (adapters::SteadyClock::now() >= timer) {
        if (logged) {
          Logf(
              "svc_discover: usr-dr134 %s failed target=%s local=%s err=i/o timeout "
              "shared-session=true",
              name.c_str(), target.c_str(), local.c_str());
        }
        return DeadlineExceededError("read " + name + " response from " + ip + ": i/o timeout");
      }
      s.cv.WaitUntil(s.mu, ctx.Bound(std::min(timer, adapters::SteadyClock::now() +
                                                         std::chrono::milliseconds(50))));
    }
  }

  Status Close() {
    std::call_once(close_once_, [this] {
      conn_->Close().IgnoreError();
      if (reader_.joinable()) reader_.join();
    });
    return Status::Ok();
  }

 private:
  void ReadLoop() EXCLUDES(mu_) {
    for (;;) {
      Result<UdpSocket::Datagram> d = conn_->Receive();
      if (!d.ok()) {
        FailWaiters(d.status());
        MutexLock lock(mu_);
        done_ = true;
        cv_.NotifyAll();
        return;
      }
      std::string t = text::TrimSpace(d->data);
      if (t.empty()) continue;
      if (auto line = ParseResponseLine(d->data)) {
        MutexLock lock(mu_);
        lines_.emplace(d->from_ip, *line);
        cv_.NotifyAll();
        continue;
      }
      std::shared_ptr<ReplySlot> slot;
      {
        MutexLock lock(mu_);
        auto it = waiters_.find(d->from_ip);
        if (it != waiters_.end()) slot = it->second;
      }
      if (!slot) continue;
      ReplySlot& s = *slot;
      MutexLock lock(s.mu);
      if (s.filled) continue;
      s.filled = true;
      s.response = t;
      s.cv.NotifyAll();
    }
  }

  void FailWaiters(const Status& err) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (auto& [key, slot] : waiters_) {
      ReplySlot& s = *slot;
      MutexLock sl(s.mu);
      if (!s.filled) {
        s.filled = true;
        s.err = err;
        s.cv.NotifyAll();
      }
    }
    waiters_.clear();
  }

  ATSession session_;
  std::shared_ptr<UdpSocket> conn_;
  Mutex mu_;
  CondVar cv_;
  std::map<uint32_t, std::shared_ptr<ReplySlot>> waiters_ GUARDED_BY(mu_);
  std::map<uint32_t, ParsedResponse> lines_
      GUARDED_BY(mu_);  // the first discovery line of each sender
  std::map<uint32_t, std::unique_ptr<Mutex>> locks_
      GUARDED_BY(mu_);  // one per target address, kept
  bool done_ GUARDED_BY(mu_) = false;
  std::once_flag close_once_;
  std::thread reader_;
};

class BatchTarget : public ATCommandSession {
 public:
  BatchTarget(BatchRouter& router, uint32_t remote, std::string ip, Mutex& lock)
      : router_(router), remote_(remote), ip_(std::move(ip)), lock_(lock) {}
  Result<std::string> Command(const adapters::Context& ctx, std::string_view command) override {
    return RequireOK(command, router_.Exchange(ctx, remote_, ip_, lock_, command));
  }
  Result<std::string> ReadCommand(const adapters::Context& ctx, std::string_view command) override {
    return ReadVariants(ctx, command, [&](std::string_view v) {
      return router_.Exchange(ctx, remote_, ip_, lock_, v);
    });
  }

 private:
  BatchRouter& router_;
  uint32_t remote_;
  std::string ip_;
  Mutex& lock_;
};

inline Result<std::unique_ptr<BatchTarget>> BatchRouter::Target(std::string_view ip_in) {
  const std::string ip = text::TrimSpace(ip_in);
  ACS_ASSIGN_OR_RETURN(uint32_t remote, RemoteAddr(ip));
  Mutex* lock = nullptr;
  {
    MutexLock guard(mu_);
    auto& slot = locks_[remote];
    if (!slot) slot = std::make_unique<Mutex>();
    lock = slot.get();
  }
  return std::make_unique<BatchTarget>(*this, remote, ip, *lock);
}

}  // namespace acs::discover::usr_dr134
