// Batch adoption: every target is configured at once over the single socket of one batch wake;
// a router hands each reply to the task that waits on the sender's address.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_discover/internal/usr_dr134/driver.h"
#include "svc_discover/internal/usr_dr134/raw.h"

namespace acs::discover::usr {

uint32_t ResolveBroadcastTarget(const std::string& iface, const std::string& broadcast);

namespace {

// One reply slot of a waiting command.
struct ReplySlot {
  std::mutex mu;
  std::condition_variable cv;
  bool filled = false;
  std::string response;
  Status err;
};

class BatchRouter {
 public:
  explicit BatchRouter(ATSession session) : session_(std::move(session)), conn_(session_.conn()) {
    conn_->SetDeadline(std::nullopt);
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~BatchRouter() { Close().IgnoreError(); }

  const ATClient& client() const { return session_.client(); }

  // The discovery line the adapter at `ip` answered the batch wake with, waiting for it until
  // the context or `limit` ends.
  std::optional<ParsedResponse> DiscoveryOf(const Context& ctx, uint32_t ip, std::chrono::milliseconds limit) {
    const SteadyTime until = ctx.Bound(SteadyClock::now() + limit);
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return lines_.count(ip) > 0 || done_; });
    auto it = lines_.find(ip);
    if (it == lines_.end()) return std::nullopt;
    return it->second;
  }

  Result<std::string> Exchange(const Context& ctx, uint32_t remote, const std::string& ip, std::mutex& target_lock,
                               std::string_view command) {
    const std::string cmd = text::TrimSpace(command);
    if (cmd.empty()) return InvalidArgumentError("empty AT command");
    std::lock_guard serial(target_lock);
    auto slot = std::make_shared<ReplySlot>();
    {
      std::lock_guard lock(mu_);
      if (waiters_.count(remote) > 0) return FailedPreconditionError(ip + " already has an AT command in flight");
      waiters_[remote] = slot;
    }
    struct Unregister {
      BatchRouter* r;
      uint32_t key;
      std::shared_ptr<ReplySlot> slot;
      ~Unregister() {
        std::lock_guard lock(r->mu_);
        auto it = r->waiters_.find(key);
        if (it != r->waiters_.end() && it->second == slot) r->waiters_.erase(it);
      }
    } unregister{this, remote, slot};
    const std::string name = CommandName(cmd);
    const bool logged = IsWriteCommand(name);
    const std::string target = HostPort(remote, client().port), local = conn_->LocalAddr();
    const std::string wire = cmd + "\r";
    if (logged) {
      Logf("svc_discover: usr-dr134 send %s target=%s local=%s command=%s expected=+OK shared-session=true",
           name.c_str(), target.c_str(), local.c_str(), text::Quote(wire).c_str());
    }
    Status st = conn_->SendTo(remote, client().port, wire);
    if (!st.ok()) return Wrap("send " + name, st);
    const auto timeout = client().timeout > std::chrono::milliseconds::zero() ? client().timeout : std::chrono::milliseconds(2000);
    const SteadyTime timer = SteadyClock::now() + timeout;
    std::unique_lock lock(slot->mu);
    for (;;) {
      if (slot->filled) {
        if (!slot->err.ok()) return Wrap("read " + name + " response", slot->err);
        if (logged) {
          Logf("svc_discover: usr-dr134 %s response target=%s local=%s response=%s shared-session=true", name.c_str(),
               target.c_str(), local.c_str(), text::Quote(slot->response).c_str());
        }
        return slot->response;
      }
      if (ctx.Done()) return ctx.Err();
      if (SteadyClock::now() >= timer) {
        if (logged) {
          Logf("svc_discover: usr-dr134 %s failed target=%s local=%s err=i/o timeout shared-session=true", name.c_str(),
               target.c_str(), local.c_str());
        }
        return DeadlineExceededError("read " + name + " response from " + ip + ": i/o timeout");
      }
      slot->cv.wait_until(lock, ctx.Bound(std::min(timer, SteadyClock::now() + std::chrono::milliseconds(50))));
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
  void ReadLoop() {
    for (;;) {
      Result<UdpSocket::Datagram> d = conn_->Receive();
      if (!d.ok()) {
        FailWaiters(d.status());
        std::lock_guard lock(mu_);
        done_ = true;
        cv_.notify_all();
        return;
      }
      std::string t = text::TrimSpace(d->data);
      if (t.empty()) continue;
      if (auto line = ParseResponseLine(d->data)) {
        std::lock_guard lock(mu_);
        lines_.emplace(d->from_ip, *line);
        cv_.notify_all();
        continue;
      }
      std::shared_ptr<ReplySlot> slot;
      {
        std::lock_guard lock(mu_);
        auto it = waiters_.find(d->from_ip);
        if (it != waiters_.end()) slot = it->second;
      }
      if (!slot) continue;
      std::lock_guard lock(slot->mu);
      if (slot->filled) continue;
      slot->filled = true;
      slot->response = t;
      slot->cv.notify_all();
    }
  }

  void FailWaiters(const Status& err) {
    std::lock_guard lock(mu_);
    for (auto& [key, slot] : waiters_) {
      std::lock_guard sl(slot->mu);
      if (!slot->filled) {
        slot->filled = true;
        slot->err = err;
        slot->cv.notify_all();
      }
    }
    waiters_.clear();
  }

  ATSession session_;
  std::shared_ptr<UdpSocket> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::shared_ptr<ReplySlot>> waiters_;
  std::map<uint32_t, ParsedResponse> lines_;  // the first discovery line of each sender
  bool done_ = false;
  std::once_flag close_once_;
  std::thread reader_;
};

class BatchTarget : public ATCommandSession {
 public:
  BatchTarget(BatchRouter& router, uint32_t remote, std::string ip, std::mutex& lock)
      : router_(router), remote_(remote), ip_(std::move(ip)), lock_(lock) {}
  Result<std::string> Command(const Context& ctx, std::string_view command) override {
    return RequireOK(command, router_.Exchange(ctx, remote_, ip_, lock_, command));
  }
  Result<std::string> ReadCommand(const Context& ctx, std::string_view command) override {
    return ReadVariants(ctx, command, [&](std::string_view v) { return router_.Exchange(ctx, remote_, ip_, lock_, v); });
  }

 private:
  BatchRouter& router_;
  uint32_t remote_;
  std::string ip_;
  std::mutex& lock_;
};

}  // namespace

Result<std::vector<AdoptParams>> ParseBatchAdoptParams(const json::Json& params) {
  if (!params.is_object()) return InvalidArgumentError("missing batch adoption params");
  auto items = params.find("items");
  if (items == params.end() || !items->is_array()) return InvalidArgumentError("batch adoption items must be an array");
  json::Json shared = json::Json::object();
  for (const char* k : {"broadcast", "port", "keyword", "atTimeoutMs", "tcpPort"}) {
    auto it = params.find(k);
    if (it != params.end()) shared[k] = *it;
  }
  std::vector<AdoptParams> out;
  for (size_t i = 0; i < items->size(); ++i) {
    const json::Json& e = (*items)[i];
    if (!e.is_object()) return InvalidArgumentError("batch adoption item " + std::to_string(i) + " must be an object");
    json::Json merged = shared;
    for (auto it = e.begin(); it != e.end(); ++it) merged[it.key()] = it.value();
    Result<AdoptParams> p = ParseAdoptParams(merged);
    if (!p.ok()) return Wrap("batch adoption item " + std::to_string(i), p.status());
    if (!out.empty() && (p->port != out[0].port || p->keyword != out[0].keyword || p->broadcast != out[0].broadcast)) {
      return InvalidArgumentError("batch adoption items must share broadcast, port, and keyword");
    }
    out.push_back(std::move(*p));
  }
  return out;
}

Result<BatchAdoptResult> Driver::AdoptBatch(const Context& ctx, const BatchAdoptRequest& req) {
  ACS_ASSIGN_OR_RETURN(std::vector<AdoptParams> items, ParseBatchAdoptParams(req.params));
  if (items.empty()) return InvalidArgumentError("batch adoption requires at least one item");
  ACS_RETURN_IF_ERROR(ValidateBatchIPAssignments(items));
  ACS_ASSIGN_OR_RETURN(auto turn, Turn(ctx));
  int raw_count = 0;
  std::vector<bool> use_raw(items.size(), false);
  std::optional<uint32_t> first_raw;
  for (size_t i = 0; i < items.size(); ++i) {
    const AdoptParams& p = items[i];
    if (p.mode == "static" && !AdoptTargetIsOnLocalIPv4Subnet(req.network_interface, p.current_ip)) {
      use_raw[i] = true;
      ++raw_count;
      if (!first_raw) first_raw = ParseIPv4(p.current_ip);
    }
  }
  if (raw_count > 0) {
    Status st = RawLinkPreflight(req.network_interface, *first_raw);
    if (!st.ok()) {
      Logf("svc_discover: usr-dr134 cross-subnet raw config unavailable for %d/%zu batch items err=%s; falling back to "
           "legacy broadcast/same-subnet flow (cross-subnet configuration needs raw socket privileges on macOS/Linux)",
           raw_count, items.size(), st.message().c_str());
      use_raw.assign(items.size(), false);
      raw_count = 0;
    }
  }
  const AdoptParams& first = items.front();
  ATClient client = NewATClient(first.port, first.at_timeout, FormatIPv4(ResolveBroadcastTarget(req.network_interface, first.broadcast)));
  client.wake = first.keyword;
  std::unique_ptr<BatchRouter> router;
  if (raw_count < static_cast<int>(items.size())) {
    ACS_ASSIGN_OR_RETURN(ATSession session,
                         EnterBatchNetworkATSession(client, ctx, static_cast<int>(items.size()) - raw_count));
    router = std::make_unique<BatchRouter>(session);
  }
  std::map<uint32_t, std::mutex> locks;
  for (const AdoptParams& p : items) locks[*ParseIPv4(p.current_ip)];

  std::vector<BatchAdoptItemResult> results(items.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < items.size(); ++i) {
    tasks.emplace_back([&, i] {
      const AdoptParams& p = items[i];
      const char* transport = use_raw[i] ? "raw-unicast-mac" : "broadcast";
      Logf("svc_discover: usr-dr134 configure start targetMac=%s currentIp=%s transport=%s", p.target_mac.c_str(),
           p.current_ip.c_str(), transport);
      BatchAdoptItemResult r;
      r.target_mac = p.target_mac;
      r.current_ip = p.current_ip;
      r.status = "error";
      const uint32_t remote = *ParseIPv4(p.current_ip);
      if (use_raw[i]) {
        r = ConfigureViaRawLink(ctx, req.network_interface, p);
      } else if (p.mode != "static") {
        r.error = "auto ip is not implemented";
      } else {
        // The adapter at the current address must be the one asked for: its answer to the wake
        // names its MAC.
        std::optional<ParsedResponse> line = router->DiscoveryOf(ctx, remote, client.timeout);
        if (!line || !MacsEqual(line->mac, p.target_mac)) {
          r.error = "target MAC " + p.target_mac + " was not found at current IP " + p.current_ip;
        } else {
          BatchTarget target(*router, remote, p.current_ip, locks[remote]);
          r = ConfigureAlreadyInATMode(ctx, target, p);
        }
      }
      Logf("svc_discover: usr-dr134 configure result targetMac=%s currentIp=%s transport=%s status=%s err=%s",
           p.target_mac.c_str(), p.current_ip.c_str(), transport, r.status.c_str(), r.error.c_str());
      results[i] = std::move(r);
    });
  }
  for (std::thread& t : tasks) t.join();
  if (router) router->Close().IgnoreError();
  int ok = 0;
  for (const auto& r : results) ok += r.status == "completed" ? 1 : 0;
  BatchAdoptResult out;
  out.status = ok > 0 ? "completed" : "error";
  out.message = "USR-DR134 batch configuration completed: " + std::to_string(ok) + "/" + std::to_string(items.size()) +
                " successful";
  out.results = std::move(results);
  return out;
}

}  // namespace acs::discover::usr
