#include "common/mqtt/mqtt.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <vector>

#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"

namespace acs::mqtt {

struct ClientAccess {
  static Status SubscribeAndWait(Client& c, const std::string& filter, Client::Route route,
                                 QoS qos) {
    return c.SubscribeAndWait(filter, std::move(route), qos);
  }
};

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectRetryInterval = 2s;  // default of DialOptions::retry_interval
// A lost connection is tried again at least this often, so that every client is back within about
// a second of its broker's return (a restarted embedded broker, for one).
constexpr auto kMaxReconnectInterval = std::chrono::duration_cast<std::chrono::nanoseconds>(1s);
// How long one connection attempt waits for the broker's answer (connection and CONNACK). A broker
// that answers at all does so within milliseconds; an attempt that got stuck (the library lost it,
// or the peer took the connection and never answered) is given up and made again, instead of
// keeping the client away for the library's default half minute after its broker is back.
constexpr int kNetworkConnectTimeoutSeconds = 5;
constexpr int kDefaultKeepAliveSeconds = 30;
constexpr auto kTokenPoll = 100ms;         // how fast a pending wait notices a lost connection
constexpr auto kDisconnectWait = 2s;       // how long Disconnect waits beyond its own allowance
constexpr auto kConnectedReportWait = 5s;  // connect done, connected handler not yet called
// A connect the library has not answered by its own time-out plus this is taken as dropped.
constexpr auto kConnectAnswerMargin = 2s;

// ---------------------------------------------------------------------------------------------
// Worker pool for message delivery and resubscription. It grows while every worker is busy (up to
// kMaxThreads) and idle workers above kMinThreads end after kIdleTime. Process-wide and never
// destroyed, so late tasks at process exit find it intact.

class TaskPool {
 public:
  void Post(std::function<void()> fn) {
    MutexLock lock(mu_);
    queue_.push_back(std::move(fn));
    if (queue_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { Run(); }).detach();
    }
    cv_.NotifyOne();
  }

 private:
  static constexpr size_t kMinThreads = 2;
  static constexpr size_t kMaxThreads = 128;
  static constexpr auto kIdleTime = 30s;

  void Run() EXCLUDES(mu_) {
    ReleasableMutexLock lock(mu_);
    for (;;) {
      ++idle_;
      const auto until = std::chrono::steady_clock::now() + kIdleTime;
      while (queue_.empty() && cv_.WaitUntil(mu_, until)) {
      }
      const bool got = !queue_.empty();
      --idle_;
      if (!got) {
        if (threads_ > kMinThreads) {
          --threads_;
          return;
        }
        continue;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        Logf("mqtt: handler failed: %s", e.what());
      } catch (...) {
        Logf("mqtt: handler failed");
      }
      fn = nullptr;  // release captures outside the lock
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t threads_ GUARDED_BY(mu_) = 0;
};

TaskPool& Pool() {
  static TaskPool* pool = new TaskPool();
  return *pool;
}

// ---------------------------------------------------------------------------------------------
// The process-wide registry.

struct SubKey {
  uint64_t client;
  std::string filter;
  friend bool operator<(const SubKey& a, const SubKey& b) {
    if (a.client != b.client) return a.client < b.client;
    return a.filter < b.filter;
  }
};

// A registered handler; a live-only one is not given messages that arrive retained.
struct SubHandler {
  MessageHandler fn;
  bool live_only = false;
};

struct SubEntry {
  bool subscribed = false;
  QoS qos = QoS::kAtMostOnce;  // the highest asked for by its handlers
  std::vector<std::shared_ptr<const SubHandler>> handlers;
};

// The handlers of every (client, filter). `mu` guards subs and every entry in it and is held only
// for map and list work; `resub_mu` lets one resubscription run at a time in the process.
// `running` counts, per client, the deliveries whose handlers were taken from the registry and
// have not returned yet: Forget waits for them, so a handler's owner may be destroyed once Forget
// (or Close) returns.
struct SubRegistry {
  Mutex resub_mu ACQUIRED_BEFORE(mu);
  Mutex mu;
  CondVar idle;  // signalled whenever a count in `running` falls
  std::map<SubKey, SubEntry> subs GUARDED_BY(mu);
  std::map<uint64_t, int> running GUARDED_BY(mu);
};

SubRegistry& Registry() {
  static auto* r = new SubRegistry();
  return *r;
}

std::atomic<uint64_t> next_client_key{1};

uint64_t ClientKey(const Client& client) { return client.key(); }

// The deliveries of each client running on this thread (a handler that forgets its own client
// must not wait for itself).
thread_local std::map<uint64_t, int> running_here;
// The same for the deliveries a client posted (a handler that disconnects its own client).
thread_local std::map<uint64_t, int> posted_here;

// The per-filter callback handed to the client for `key`'s SUBSCRIBE.
auto DispatchHandler(SubKey key) {
  return [key = std::move(key)](const std::string& topic,
                                std::shared_ptr<const std::string> payload, bool retained) {
    const std::string buf = payload ? *payload : std::string();
    std::vector<std::shared_ptr<const SubHandler>> handlers;
    SubRegistry& reg = Registry();
    {
      MutexLock lock(reg.mu);
      auto it = reg.subs.find(key);
      if (it == reg.subs.end()) return;
      handlers = it->second.handlers;
      ++reg.running[key.client];
    }
    ++running_here[key.client];
    struct Done {
      SubRegistry& reg;
      uint64_t client;
      ~Done() {
        if (--running_here[client] == 0) running_here.erase(client);
        MutexLock lock(reg.mu);
        if (--reg.running[client] == 0) reg.running.erase(client);
        reg.idle.NotifyAll();
      }
    } done{reg, key.client};
    for (const auto& h : handlers) {
      if (retained && h->live_only) continue;
      h->fn(topic, buf);
    }
  };
}

void ResubscribeClient(const std::shared_ptr<Client>& client,
                       std::vector<std::pair<std::string, QoS>> filters);

// The filters of every registry entry of the client, with their QoS.
std::vector<std::pair<std::string, QoS>> ClientFilters(uint64_t client_key) {
  std::vector<std::pair<std::string, QoS>> filters;
  SubRegistry& reg = Registry();
  MutexLock lock(reg.mu);
  auto& m = reg.subs;
  for (auto it = m.lower_bound(SubKey{client_key, std::string()});
       it != m.end() && it->first.client == client_key; ++it) {
    filters.emplace_back(it->first.filter, it->second.qos);
  }
  return filters;
}

// The connect handler. It takes the list of filters to restore at once, so that a Subscribe made
// after the connection is reported is not sent twice, and leaves the SUBSCRIBEs to a task of
// their own, so that the client's connection handling is never blocked.
void OnConnectResubscribe(std::shared_ptr<Client> client) {
  std::vector<std::pair<std::string, QoS>> filters = ClientFilters(ClientKey(*client));
  if (filters.empty()) return;
  Pool().Post([client = std::move(client), filters = std::move(filters)]() mutable {
    ResubscribeClient(client, std::move(filters));
  });
}

bool HasWildcard(std::string_view topic) {
  return topic.find_first_of("+#") != std::string_view::npos;
}

// Paho knows "ssl://" but not "tls://" for the same thing.
std::string PahoURI(const std::string& normalized) {
  if (normalized.starts_with("tls://")) return "ssl://" + normalized.substr(6);
  return normalized;
}

bool IsSecureURI(const std::string& uri) {
  return uri.starts_with("ssl://") || uri.starts_with("wss://");
}

// Waits for `tok` one poll at a time; after each poll without an answer `check` may end the wait
// with its own answer (a closed client, a lost connection).
template <typename Check>
Status PollToken(const std::shared_ptr<::mqtt::token>& tok, Check check) {
  for (;;) {
    try {
      if (tok->wait_for(kTokenPoll)) return Status::Ok();
    } catch (const ::mqtt::exception& e) {
      return UnavailableError(e.what());
    }
    if (std::optional<Status> end = check()) return *end;
  }
}

// Completion of the publications nobody waits for: a failure is logged with its topic. One for
// the process, never destroyed (the library may complete a token while the process exits).
class UnwaitedPublications final : public ::mqtt::iaction_listener {
 public:
  static UnwaitedPublications& Get() {
    static auto* const one = new UnwaitedPublications;
    return *one;
  }

 private:
  void on_success(const ::mqtt::token&) override {}
  void on_failure(const ::mqtt::token& tok) override {
    std::string topic = "?";
    if (const auto* d = dynamic_cast<const ::mqtt::delivery_token*>(&tok); d && d->get_message())
      topic = d->get_message()->get_topic();
    ACS_LOGF("mqtt: publish to %s failed: return code %d", topic.c_str(), tok.get_return_code());
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free functions.

std::string NormalizeBroker(std::string_view address) {
  std::string a = text::TrimSpace(address);
  for (std::string_view p : {"tcp://", "ws://", "wss://", "ssl://", "tls://"}) {
    if (a.starts_with(p)) return a;
  }
  if (a.starts_with("mqtt://")) return "tcp://" + a.substr(7);
  if (a.starts_with("mqtts://")) return "ssl://" + a.substr(8);
  return "tcp://" + a;
}

int KeepAliveSeconds(std::chrono::nanoseconds keep_alive) {
  if (keep_alive <= std::chrono::nanoseconds::zero()) return kDefaultKeepAliveSeconds;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count();
  return static_cast<int>(std::min<int64_t>(s, 65535));
}

bool ValidTopicFilter(std::string_view filter) {
  if (filter.empty()) return false;
  auto levels = topics::Levels(filter);
  for (size_t i = 0; i < levels.size(); ++i) {
    std::string_view l = levels[i];
    if (l.find('#') != std::string_view::npos && (l != "#" || i + 1 != levels.size())) return false;
    if (l.find('+') != std::string_view::npos && l != "+") return false;
  }
  return true;
}

bool TopicMatchesFilter(std::string_view filter, std::string_view topic) {
  // A shared subscription "$share/<group>/<filter>" receives the topics of its filter.
  constexpr std::string_view kShare = "$share/";
  if (filter.starts_with(kShare)) {
    const size_t slash = filter.find('/', kShare.size());
    if (slash == std::string_view::npos) return false;
    filter.remove_prefix(slash + 1);
  }
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  auto f = topics::Levels(filter);
  auto t = topics::Levels(topic);
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return f.size() == t.size();
}

Result<std::shared_ptr<Client>> Dial(const DialOptions& options) {
  if (text::TrimSpace(options.address).empty()) return InvalidArgumentError("missing Address");
  if (text::TrimSpace(options.client_id).empty()) return InvalidArgumentError("missing ClientID");
  const std::string uri = PahoURI(NormalizeBroker(options.address));

  std::unique_ptr<::mqtt::async_client> cli;
  auto opts = std::make_unique<::mqtt::connect_options>();
  try {
    cli = std::make_unique<::mqtt::async_client>(uri, options.client_id);
    opts->set_clean_session(!options.persistent_session);
    opts->set_keep_alive_interval(KeepAliveSeconds(options.keep_alive));
    opts->set_connect_timeout(kNetworkConnectTimeoutSeconds);
    // One protocol version only: with the default the library answers a failed attempt by trying
    // again on its own with the older version, beside this client's own next attempt, and one of
    // the two can then be dropped without an answer, leaving the client disconnected for good.
    opts->set_mqtt_version(MQTTVERSION_3_1_1);
    if (!options.username.empty()) {
      opts->set_user_name(options.username);
      opts->set_password(options.password);
    }
    // Reconnection is driven by the client's own loop, which also retries the first connection.
    opts->set_automatic_reconnect(false);
    if (options.last_will) {
      const LastWill& w = *options.last_will;
      opts->set_will(
          ::mqtt::will_options(w.topic, w.payload.data(), w.payload.size(), 0, w.retained));
    }
    if (IsSecureURI(uri)) {
      ::mqtt::ssl_options ssl;
      ssl.set_enable_server_cert_auth(true);
      ssl.set_verify(true);
      opts->set_ssl(std::move(ssl));
    }
  } catch (const ::mqtt::exception& e) {
    return InvalidArgumentError(e.what());
  }

  std::shared_ptr<Client> client(
      new Client(options.client_id, std::move(cli), std::move(opts), EndpointOfURI(uri),
                 options.retry_interval > std::chrono::nanoseconds::zero()
                     ? options.retry_interval
                     : std::chrono::nanoseconds(kConnectRetryInterval),
                 options.persistent_session));
  client->Start();

  Status err;
  {
    MutexLock lock(client->mu_);
    const auto until = std::chrono::steady_clock::now() + options.connect_wait;
    while (!client->connected_ && !client->fatal_.has_value() &&
           client->cv_.WaitUntil(client->mu_, until)) {
    }
    if (client->connected_) return client;
    if (options.keep_trying && !client->fatal_) return client;
    err = client->fatal_ ? *client->fatal_ : DeadlineExceededError("mqtt connect timeout");
  }
  // Nobody gets this client: stop its attempts so it never connects or delivers anything.
  client->Disconnect();
  return err;
}

namespace {

Status AddSubscription(const std::shared_ptr<Client>& client, std::string filter,
                       MessageHandler handler, bool live_only, QoS qos);

}  // namespace

Status Subscribe(const std::shared_ptr<Client>& client, std::string filter, MessageHandler handler,
                 QoS qos) {
  return AddSubscription(client, std::move(filter), std::move(handler), false, qos);
}

Status SubscribeLive(const std::shared_ptr<Client>& client, std::string filter,
                     MessageHandler handler, QoS qos) {
  return AddSubscription(client, std::move(filter), std::move(handler), true, qos);
}

namespace {

Status AddSubscription(const std::shared_ptr<Client>& client, std::string filter,
                       MessageHandler handler, bool live_only, QoS qos) {
  if (!client) return InvalidArgumentError("mqtt client is nil");
  if (text::TrimSpace(filter).empty()) return InvalidArgumentError("empty topic filter");
  if (!handler) return InvalidArgumentError("nil handler");
  if (!ValidTopicFilter(filter)) return InvalidArgumentError("invalid topic filter " + filter);

  SubKey key{ClientKey(*client), filter};
  bool subscribed = false;
  SubRegistry& reg = Registry();
  {
    MutexLock lock(reg.mu);
    SubEntry& e = reg.subs[key];
    e.handlers.push_back(
        std::make_shared<const SubHandler>(SubHandler{std::move(handler), live_only}));
    // A higher QoS than the key has is sent again, so the broker takes it.
    subscribed = e.subscribed && qos <= e.qos;
    if (qos > e.qos) e.qos = qos;
    qos = e.qos;
  }
  if (subscribed) return Status::Ok();

  ACS_RETURN_IF_ERROR(ClientAccess::SubscribeAndWait(*client, filter, DispatchHandler(key), qos));
  {
    MutexLock lock(reg.mu);
    auto it = reg.subs.find(key);
    if (it != reg.subs.end()) it->second.subscribed = true;
  }
  return Status::Ok();
}

}  // namespace

namespace {

Status CheckPublication(const std::shared_ptr<Client>& client, const std::string& topic) {
  if (!client) return InvalidArgumentError("mqtt client is nil");
  if (text::TrimSpace(topic).empty()) return InvalidArgumentError("empty topic");
  if (HasWildcard(topic)) return InvalidArgumentError("invalid topic " + topic);
  return Status::Ok();
}

}  // namespace

Status Publish(const std::shared_ptr<Client>& client, std::string topic, std::string payload,
               bool retain, QoS qos) {
  ACS_RETURN_IF_ERROR(CheckPublication(client, topic));
  return client->PublishAndWait(topic, payload, retain, qos);
}

Status PublishNoWait(const std::shared_ptr<Client>& client, std::string topic, std::string payload,
                     bool retain, QoS qos) {
  ACS_RETURN_IF_ERROR(CheckPublication(client, topic));
  return client->PublishQueued(topic, payload, retain, qos);
}

void Forget(const std::shared_ptr<Client>& client) {
  if (!client) return;
  const uint64_t k = ClientKey(*client);
  {
    SubRegistry& reg = Registry();
    MutexLock lock(reg.mu);
    auto& m = reg.subs;
    auto it = m.lower_bound(SubKey{k, std::string()});
    while (it != m.end() && it->first.client == k) it = m.erase(it);
    // Deliveries already under way finish first; none starts any more.
    const auto here = running_here.find(k);
    const int own = here == running_here.end() ? 0 : here->second;
    for (;;) {
      const auto r = reg.running.find(k);
      if (r == reg.running.end() || r->second <= own) break;
      reg.idle.Wait(reg.mu);
    }
  }
  client->ClearRoutes();
}

void Close(const std::shared_ptr<Client>& client, std::chrono::milliseconds broker_wait) {
  if (!client) return;
  client->Disconnect(broker_wait);
  Forget(client);
}

Result<std::vector<std::string>> CollectRetainedTopics(const std::shared_ptr<Client>& client,
                                                       std::string filter,
                                                       std::chrono::nanoseconds total,
                                                       std::chrono::nanoseconds quiet) {
  if (!client) return InvalidArgumentError("mqtt client is nil");
  if (text::TrimSpace(filter).empty()) return InvalidArgumentError("empty topic filter");
  if (!ValidTopicFilter(filter)) return InvalidArgumentError("invalid topic filter " + filter);
  if (total <= std::chrono::nanoseconds::zero()) total = 900ms;
  if (quiet <= std::chrono::nanoseconds::zero()) quiet = 150ms;

  struct Seen {
    Mutex mu;
    CondVar cv;
    std::vector<std::string> topics GUARDED_BY(mu);
    uint64_t activity GUARDED_BY(mu) = 0;
  };
  auto seen = std::make_shared<Seen>();
  static std::atomic<uint64_t> next_tap{1};
  const uint64_t id = next_tap.fetch_add(1);
  Status st =
      client->SubscribeTapAndWait(filter, id, [seen](const std::string& topic, bool retained) {
        if (!retained) return;
        {
          MutexLock lock(seen->mu);
          if (std::find(seen->topics.begin(), seen->topics.end(), topic) == seen->topics.end()) {
            seen->topics.push_back(topic);
          }
          ++seen->activity;
        }
        seen->cv.NotifyAll();
      });
  if (!st.ok()) {
    client->RemoveTap(filter, id);
    return st;
  }

  const auto deadline = std::chrono::steady_clock::now() + total;
  std::vector<std::string> topics;
  {
    MutexLock lock(seen->mu);
    uint64_t last = 0;
    for (;;) {
      auto quiet_end = std::chrono::steady_clock::now() + quiet;
      const auto until = std::min(deadline, quiet_end);
      while (seen->activity == last && seen->cv.WaitUntil(seen->mu, until)) {
      }
      const bool active = seen->activity != last;
      if (active) {
        last = seen->activity;
        if (std::chrono::steady_clock::now() >= deadline) break;
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      if (last != 0) break;  // quiet after at least one retained message
    }
    topics = seen->topics;
  }
  client->RemoveTap(filter, id);
  return topics;
}

namespace {

void ResubscribeClient(const std::shared_ptr<Client>& client,
                       std::vector<std::pair<std::string, QoS>> filters) {
  const uint64_t k = ClientKey(*client);
  if (filters.empty()) return;
  std::sort(filters.begin(), filters.end());

  SubRegistry& reg = Registry();
  MutexLock resub(reg.resub_mu);
  Logf("mqtt: connected, restoring %d subscription(s)", static_cast<int>(filters.size()));
  for (const auto& [filter, qos] : filters) {
    SubKey key{k, filter};
    Status st = ClientAccess::SubscribeAndWait(*client, filter, DispatchHandler(key), qos);
    {
      MutexLock lock(reg.mu);
      auto it = reg.subs.find(key);
      if (it != reg.subs.end()) it->second.subscribed = st.ok();
    }
    if (!st.ok()) {
      Logf("mqtt: resubscribe failed filter=%s err=%s", filter.c_str(), st.message().c_str());
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client.

Client::Client(std::string client_id, std::unique_ptr<::mqtt::async_client> cli,
               std::unique_ptr<::mqtt::connect_options> opts, std::optional<BrokerEndpoint> broker,
               std::chrono::nanoseconds retry_interval, bool persistent_session)
    : client_id_(std::move(client_id)),
      key_(next_client_key.fetch_add(1)),
      cli_(std::move(cli)),
      opts_(std::move(opts)),
      broker_(std::move(broker)),
      retry_interval_(retry_interval),
      persistent_session_(persistent_session),
      posted_(std::make_shared<PostedDeliveries>()) {}

Client::~Client() {
  Disconnect();
  // Paho may still be inside a callback that started before Disconnect; let it finish.
  {
    MutexLock lock(mu_);
    while (callbacks_running_ != 0) cv_.Wait(mu_);
  }
  // A Disconnect made by a handler of this client did not wait for its own delivery.
  WaitPostedDeliveries();
}

void Client::Start() {
  cli_->set_connected_handler([this](const std::string&) { OnConnected(); });
  cli_->set_connection_lost_handler([this](const std::string&) { OnConnectionLost(); });
  cli_->set_message_callback([this](::mqtt::const_message_ptr msg) {
    if (!msg) return;
    // Shares the library's message instead of copying it here; each delivery copies it once.
    std::shared_ptr<const std::string> payload(msg, &msg->get_payload_str());
    OnMessage(msg->get_topic(), std::move(payload), msg->is_retained());
  });
  connector_ = std::thread([this] { ConnectLoop(); });
}

bool Client::IsConnected() const {
  MutexLock lock(mu_);
  return connected_ && !closed_;
}

void Client::Disconnect(std::chrono::milliseconds broker_wait) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.NotifyAll();
  if (connector_.joinable()) {
    if (connector_.get_id() == std::this_thread::get_id()) {
      connector_.detach();
    } else {
      connector_.join();
    }
  }
  {
    MutexLock lock(mu_);
    while (callbacks_running_ != 0) cv_.Wait(mu_);
    connected_ = false;
  }
  // The library acknowledges every QoS 1 message it reads, so the routes stay until it has ended
  // the connection: what arrives meanwhile is delivered, and what it never read stays with the
  // broker.
  bool ended = true;
  try {
    if (cli_->is_connected()) {
      ended = cli_->disconnect(static_cast<int>(broker_wait.count()))
                  ->wait_for(broker_wait + kDisconnectWait);
    }
  } catch (const ::mqtt::exception&) {
    // Already gone; nothing to end.
  }
  if (!ended) Logf("mqtt: disconnect of %s did not finish in time", client_id_.c_str());
  {
    MutexLock lock(mu_);
    muted_ = true;
    while (callbacks_running_ != 0) cv_.Wait(mu_);
  }
  ClearRoutes();
  WaitPostedDeliveries();
}

struct Client::PostedDeliveries {
  Mutex mu;
  CondVar cv;
  int count GUARDED_BY(mu) = 0;
};

void Client::PostDelivery(Route route, std::string topic,
                          std::shared_ptr<const std::string> payload, bool retained) {
  {
    MutexLock lock(mu_);
    if (muted_) return;  // Disconnect has waited for the deliveries; none may start any more
    MutexLock count_lock(posted_->mu);
    ++posted_->count;
  }
  Pool().Post([posted = posted_, key = key_, route = std::move(route), topic = std::move(topic),
               payload = std::move(payload), retained] {
    ++posted_here[key];
    struct Done {
      PostedDeliveries& posted;
      uint64_t key;
      ~Done() {
        if (--posted_here[key] == 0) posted_here.erase(key);
        {
          MutexLock lock(posted.mu);
          --posted.count;
        }
        posted.cv.NotifyAll();
      }
    } done{*posted, key};
    route(topic, payload, retained);
  });
}

void Client::WaitPostedDeliveries() {
  const auto here = posted_here.find(key_);
  const int own = here == posted_here.end() ? 0 : here->second;
  MutexLock lock(posted_->mu);
  while (posted_->count > own) posted_->cv.Wait(posted_->mu);
}

void Client::ClearRoutes() {
  MutexLock lock(routes_mu_);
  routes_.clear();
  taps_.clear();
  unrouted_.clear();
}

std::chrono::nanoseconds NextReconnectBackoff(std::chrono::nanoseconds backoff) {
  return std::min(backoff * 2, kMaxReconnectInterval);
}

void Client::ConnectLoop() {
  bool ever_connected = false;
  std::chrono::nanoseconds backoff = retry_interval_;
  ReleasableMutexLock lock(mu_);
  while (!closed_) {
    if (connected_) {
      ever_connected = true;
      backoff = retry_interval_;
      while (!closed_ && connected_) cv_.Wait(mu_);
      continue;  // lost: the first reconnect attempt goes out at once
    }
    const uint64_t generation = generation_;
    lock.Unlock();
    bool fatal = false;
    Status st = AttemptConnect(&fatal);
    lock.Lock();
    if (closed_) break;
    if (st.ok()) {
      // The connected handler reports the connection (and starts the resubscription) right after
      // the connect completes; a loss in between leaves the client disconnected.
      const auto until = std::chrono::steady_clock::now() + kConnectedReportWait;
      while (!closed_ && !connected_ && generation_ == generation && cv_.WaitUntil(mu_, until)) {
      }
      if (!closed_ && !connected_ && generation_ == generation) {
        DisableNagle();  // touches no member under mu_
        connected_ = true;
        cv_.NotifyAll();
      }
      continue;
    }
    if (fatal && !ever_connected) {
      fatal_ = st;
      cv_.NotifyAll();
      break;
    }
    std::chrono::nanoseconds delay = retry_interval_;
    if (ever_connected) {
      delay = std::min(backoff, kMaxReconnectInterval);
      backoff = NextReconnectBackoff(backoff);
    }
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!closed_ && cv_.WaitUntil(mu_, until)) {
    }
  }
}

Status Client::AttemptConnect(bool* fatal) {
  std::shared_ptr<::mqtt::token> tok;
  try {
    tok = cli_->connect(*opts_);
  } catch (const ::mqtt::exception& e) {
    *fatal = true;
    return UnavailableError(e.what());
  }
  const auto give_up = std::chrono::steady_clock::now() +
                       std::chrono::seconds(kNetworkConnectTimeoutSeconds) + kConnectAnswerMargin;
  return PollToken(tok, [&]() -> std::optional<Status> {
    MutexLock lock(mu_);
    if (closed_) return CancelledError("mqtt client closed");
    if (connected_) return Status::Ok();  // reported by the connected handler
    if (std::chrono::steady_clock::now() >= give_up) {
      return UnavailableError("mqtt connect got no answer");
    }
    return std::nullopt;
  });
}

Status Client::WaitToken(const std::shared_ptr<::mqtt::token>& tok, uint64_t generation) {
  return PollToken(tok, [&]() -> std::optional<Status> {
    MutexLock lock(mu_);
    if (closed_) return UnavailableError("mqtt client closed");
    if (generation_ != generation) return UnavailableError("mqtt connection lost");
    return std::nullopt;
  });
}

Status Client::SubscribeAndWait(const std::string& filter, Route route, QoS qos) {
  return SendSubscribe(
      filter,
      [&] {
        // Installed before the SUBSCRIBE goes out, so retained messages right after the answer are
        // not missed. Repeating it replaces the filter's callback, so deliveries never double.
        std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> held;
        {
          MutexLock lock(routes_mu_);
          for (auto it = unrouted_.begin(); it != unrouted_.end();) {
            if (TopicMatchesFilter(filter, it->first)) {
              held.push_back(std::move(*it));
              it = unrouted_.erase(it);
            } else {
              ++it;
            }
          }
          routes_[filter] = route;
        }
        for (auto& [topic, payload] : held) {
          PostDelivery(route, std::move(topic), std::move(payload), false);
        }
      },
      qos);
}

Status Client::SendSubscribe(const std::string& filter, const std::function<void()>& install,
                             QoS qos) {
  uint64_t generation;
  {
    MutexLock lock(mu_);
    if (closed_) return UnavailableError("mqtt client closed");
    generation = generation_;
  }
  install();
  std::shared_ptr<::mqtt::token> tok;
  try {
    tok = cli_->subscribe(filter, static_cast<int>(qos));
  } catch (const ::mqtt::exception& e) {
    return UnavailableError(e.what());
  }
  return WaitToken(tok, generation);
}

Status Client::PublishAndWait(const std::string& topic, const std::string& payload, bool retain,
                              QoS qos) {
  uint64_t generation;
  {
    MutexLock lock(mu_);
    if (closed_) return UnavailableError("mqtt client closed");
    generation = generation_;
  }
  std::shared_ptr<::mqtt::token> tok;
  try {
    tok = cli_->publish(topic, payload.data(), payload.size(), static_cast<int>(qos), retain);
  } catch (const ::mqtt::exception& e) {
    return UnavailableError(e.what());
  }
  return WaitToken(tok, generation);
}

Status Client::PublishQueued(const std::string& topic, const std::string& payload, bool retain,
                             QoS qos) {
  {
    MutexLock lock(mu_);
    if (closed_) return UnavailableError("mqtt client closed");
  }
  try {
    // The library keeps the token until the message is done with.
    cli_->publish(topic, payload.data(), payload.size(), static_cast<int>(qos), retain, nullptr,
                  UnwaitedPublications::Get());
  } catch (const ::mqtt::exception& e) {
    return UnavailableError(e.what());
  }
  return Status::Ok();
}

Status Client::SubscribeTapAndWait(const std::string& filter, uint64_t id, Tap tap) {
  return SendSubscribe(filter, [&] {
    MutexLock lock(routes_mu_);
    taps_[id] = {filter, std::move(tap)};
  });
}

void Client::RemoveTap(const std::string& filter, uint64_t id) {
  {
    MutexLock lock(routes_mu_);
    taps_.erase(id);
    if (routes_.count(filter) != 0) return;
    for (const auto& [other, tap] : taps_) {
      if (tap.first == filter) return;  // another collection still needs the subscription
    }
  }
  uint64_t generation;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    generation = generation_;
  }
  try {
    (void)WaitToken(cli_->unsubscribe(filter), generation);
  } catch (const ::mqtt::exception&) {
    // The outcome does not matter: the connection is gone or the filter is.
  }
}

bool Client::EnterCallback() {
  MutexLock lock(mu_);
  if (closed_) return false;
  ++callbacks_running_;
  return true;
}

bool Client::EnterDelivery() {
  MutexLock lock(mu_);
  if (muted_) return false;
  ++callbacks_running_;
  return true;
}

void Client::LeaveCallback() {
  {
    MutexLock lock(mu_);
    --callbacks_running_;
  }
  cv_.NotifyAll();
}

void Client::DisableNagle() {
  if (broker_) SetNoDelayTowards(*broker_);
}

void Client::OnConnected() {
  if (!EnterCallback()) return;
  // Before the connection is reported, so nothing published on it waits behind Nagle's algorithm.
  DisableNagle();
  if (auto self = weak_from_this().lock()) OnConnectResubscribe(std::move(self));
  {
    MutexLock lock(mu_);
    connected_ = true;
  }
  cv_.NotifyAll();
  LeaveCallback();
}

void Client::OnConnectionLost() {
  if (!EnterCallback()) return;
  {
    MutexLock lock(mu_);
    connected_ = false;
    ++generation_;
  }
  cv_.NotifyAll();
  LeaveCallback();
}

void Client::OnMessage(const std::string& topic, std::shared_ptr<const std::string> payload,
                       bool retained) {
  if (!EnterDelivery()) return;
  std::vector<Route> matched;
  std::vector<Tap> taps;
  {
    MutexLock lock(routes_mu_);
    for (const auto& [filter, route] : routes_) {
      if (TopicMatchesFilter(filter, topic)) matched.push_back(route);
    }
    for (const auto& [id, tap] : taps_) {
      if (TopicMatchesFilter(tap.first, topic)) taps.push_back(tap.second);
    }
    // A persistent session's messages that arrive before their filter is subscribed again in
    // this process wait for it.
    if (matched.empty() && persistent_session_ && !retained) {
      if (unrouted_.size() >= kHeldUnrouted) unrouted_.pop_front();
      unrouted_.emplace_back(topic, payload);
    }
  }
  for (const Tap& tap : taps) tap(topic, retained);
  for (Route& route : matched) PostDelivery(std::move(route), topic, payload, retained);
  LeaveCallback();
}

}  // namespace acs::mqtt
