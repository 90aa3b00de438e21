// MQTT client and the process-wide subscription registry.
//
// Dial connects one client to the broker (clean session and QoS 0 unless asked otherwise) and keeps
// it connected: a failed first connection is retried every 2 s (the retry interval) until the
// connect wait ends, a lost connection is retried at once and then with a back-off from the retry
// interval doubling up to 1 s, so a client is back within about a second of its broker's return.
// An attempt that has no answer (connection and CONNACK) within 5 s is given up and made again.
//
// The registry maps (client, topic filter) to the handlers subscribed for it, in registration
// order. The first handler of a key sends the one SUBSCRIBE; later handlers only join the list.
// Because the session is clean, the broker forgets subscriptions when the connection drops; on
// every successful connection the client subscribes all of its filters again, one at a time, in
// ascending byte order ("mqtt: connected, restoring %d subscription(s)").
//
// Delivery: every incoming message is matched against the client's filters (MQTT wildcard rules)
// and, for each matching filter, handed to a worker task of its own. Handlers therefore run
// concurrently and unordered across messages and must be thread-safe; within one message the
// handlers of one filter run in registration order and see the same payload bytes. Handlers never
// run on the MQTT library's thread, so they may call Publish and Subscribe.
//
// Waits for SUBSCRIBE and PUBLISH have no time-out of their own but end with an error as soon as
// the connection is lost or the client is closed.
//
// Delivery guarantees: QoS 0 unless a call asks for QoS 1 (at least once). A client dialled with a
// persistent session (clean session off, under a fixed client id) keeps its subscriptions at the
// broker while it is away, and the broker keeps the QoS 1 messages that arrive meanwhile and
// delivers them on the next connection. Such messages may come before this process has subscribed
// the filter again: they are held (at most kHeldUnrouted, oldest first) and handed to the filter's
// handlers as soon as it is subscribed. The client library acknowledges a QoS 1 message as soon as
// it reads it, before its handlers run; a handler that must not lose it keeps it itself.
//
// Thread safety: every function here may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mqtt/nodelay.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"

namespace mqtt {
class async_client;
class connect_options;
class token;
}  // namespace mqtt

namespace acs::mqtt {

enum class QoS { kAtMostOnce = 0, kAtLeastOnce = 1 };

// Messages of a persistent session held for filters not subscribed yet.
inline constexpr size_t kHeldUnrouted = 10000;

// Called with the message's topic and payload (bytes in a std::string).
using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

// The message the broker publishes (QoS 0) when the client goes away without disconnecting.
struct LastWill {
  std::string topic;
  std::string payload;
  bool retained = true;
};

struct DialOptions {
  std::string address;    // "host:port", "tcp://host:port", "ssl://...", "ws://...", ...
  std::string client_id;  // used as given (not trimmed)
  // Sign-in at the broker; an empty user name connects without one (anonymously).
  std::string username;
  std::string password;
  // Whole seconds are used (fractions cut off); zero or less means 30 s.
  std::chrono::nanoseconds keep_alive{0};
  std::optional<LastWill> last_will;
  // How long Dial waits for the first connection before "mqtt connect timeout".
  std::chrono::nanoseconds connect_wait = std::chrono::seconds(10);
  // How long a failed attempt of the first connection waits before the next one, and the first
  // back-off after a lost connection (zero or less means 2 s).
  std::chrono::nanoseconds retry_interval = std::chrono::seconds(2);
  // When the first connection does not come within connect_wait, hand the client out anyway and
  // keep connecting in the background (subscriptions made meanwhile are restored on connect).
  // Only an address that cannot be used at all still fails Dial.
  bool keep_trying = false;
  // Clean session off: the broker keeps the subscriptions and the QoS 1 messages for them while
  // the client is away (the client id must stay the same from one run to the next).
  bool persistent_session = false;
};

// The wait after a failed reconnection attempt that waited `backoff`: doubled, at most 1 s (the
// first wait is the retry interval, also at most 1 s).
std::chrono::nanoseconds NextReconnectBackoff(std::chrono::nanoseconds backoff);

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the connection (a clean DISCONNECT, so no last will) and stops reconnecting, allowing
  // `broker_wait` for the broker to take the DISCONNECT and for QoS 1 publications still in
  // flight. Pending waits fail at once. The client library acknowledges a QoS 1 message as soon as
  // it reads it, so every message that arrives until the connection has ended still goes to its
  // handlers, and Disconnect returns once those deliveries are done (except one running on the
  // calling thread): no message is delivered to handlers afterwards, and what the broker sent but
  // the client did not read is left unacknowledged (a persistent session gets it again on its next
  // connection). Idempotent. Registry entries stay (see Forget).
  void Disconnect(std::chrono::milliseconds broker_wait = std::chrono::seconds(2));

  bool IsConnected() const;
  const std::string& client_id() const { return client_id_; }
  // The identity of this client in the registry; never reused within the process.
  uint64_t key() const { return key_; }

 private:
  friend Result<std::shared_ptr<Client>> Dial(const DialOptions&);
  friend Status Subscribe(const std::shared_ptr<Client>&, std::string, MessageHandler, QoS);
  friend Status Publish(const std::shared_ptr<Client>&, std::string, std::string, bool, QoS);
  friend Status PublishNoWait(const std::shared_ptr<Client>&, std::string, std::string, bool, QoS);
  friend void Forget(const std::shared_ptr<Client>&);
  friend Result<std::vector<std::string>> CollectRetainedTopics(const std::shared_ptr<Client>&,
                                                                std::string,
                                                                std::chrono::nanoseconds,
                                                                std::chrono::nanoseconds);
  friend struct ClientAccess;

  Client(std::string client_id, std::unique_ptr<::mqtt::async_client> cli,
         std::unique_ptr<::mqtt::connect_options> opts, std::optional<BrokerEndpoint> broker,
         std::chrono::nanoseconds retry_interval, bool persistent_session);

  // Callback for messages of one filter (see DispatchHandler), with the retain flag the message
  // arrived with.
  using Route = std::function<void(const std::string& topic, std::shared_ptr<const std::string>,
                                   bool retained)>;
  // Sees the topic and retained flag of every message of its filter, on the library's thread
  // (it must be short and must not block); outside the registry.
  using Tap = std::function<void(const std::string& topic, bool retained)>;

  void Start();
  void ConnectLoop();
  Status AttemptConnect(bool* fatal);
  // Sends SUBSCRIBE for `filter` and waits for the answer; installs `route` for the filter and
  // hands it the held messages that match it.
  Status SubscribeAndWait(const std::string& filter, Route route, QoS qos);
  // Runs `install` (unless the client is closed), then sends SUBSCRIBE and waits for the answer.
  Status SendSubscribe(const std::string& filter, const std::function<void()>& install,
                       QoS qos = QoS::kAtMostOnce);
  Status PublishAndWait(const std::string& topic, const std::string& payload, bool retain, QoS qos);
  // Hands the message to the library and returns (see PublishNoWait).
  Status PublishQueued(const std::string& topic, const std::string& payload, bool retain, QoS qos);
  // Installs `tap` under `id` and sends SUBSCRIBE for `filter` (replacing the broker's
  // subscription of the same filter, which makes it send the retained messages again).
  Status SubscribeTapAndWait(const std::string& filter, uint64_t id, Tap tap);
  // Removes the tap; sends UNSUBSCRIBE and waits for it unless the registry subscribed the same
  // filter on this client (its delivery must go on).
  void RemoveTap(const std::string& filter, uint64_t id);
  // Waits for a token that was issued while the connection had generation `generation`.
  Status WaitToken(const std::shared_ptr<::mqtt::token>& tok, uint64_t generation);
  void ClearRoutes();
  // TCP_NODELAY on the connection to the broker (see nodelay.h).
  void DisableNagle();

  // Paho callbacks (Paho's thread).
  void OnConnected();
  void OnConnectionLost();
  void OnMessage(const std::string& topic, std::shared_ptr<const std::string> payload,
                 bool retained);
  bool EnterCallback();
  // As EnterCallback for OnMessage, which goes on after Disconnect has begun (see Disconnect).
  bool EnterDelivery();
  void LeaveCallback();
  // Hands `route` the message on a worker task, counted in `posted_` until it has returned
  // (nothing once the client is muted).
  void PostDelivery(Route route, std::string topic, std::shared_ptr<const std::string> payload,
                    bool retained);
  // Waits until every delivery this client posted has returned, except those on this thread.
  void WaitPostedDeliveries();

  const std::string client_id_;
  const uint64_t key_;
  std::unique_ptr<::mqtt::async_client> cli_;
  std::unique_ptr<::mqtt::connect_options> opts_;
  const std::optional<BrokerEndpoint> broker_;     // whose sockets get TCP_NODELAY after a connect
  const std::chrono::nanoseconds retry_interval_;  // DialOptions::retry_interval
  const bool persistent_session_;                  // DialOptions::persistent_session

  mutable Mutex mu_;
  CondVar cv_;
  bool connected_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // Set by Disconnect once the library's connection has ended: messages are not delivered any more.
  bool muted_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // bumped on every connection loss
  int callbacks_running_ GUARDED_BY(mu_) = 0;
  std::optional<Status> fatal_ GUARDED_BY(mu_);  // the first connection cannot be made at all
  std::thread connector_;
  // Counts the deliveries posted to the worker pool that have not returned yet; shared with them,
  // since the last of them may outlive the client.
  struct PostedDeliveries;
  const std::shared_ptr<PostedDeliveries> posted_;

  Mutex routes_mu_;  // never held while a handler runs
  std::map<std::string, Route> routes_ GUARDED_BY(routes_mu_);
  std::map<uint64_t, std::pair<std::string, Tap>> taps_
      GUARDED_BY(routes_mu_);  // id → (filter, tap)
  // Messages of a persistent session that matched no route yet: (topic, payload), oldest first.
  std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> unrouted_
      GUARDED_BY(routes_mu_);
};

// Connects a client. Fails with "missing Address" / "missing ClientID" for blank input, with the
// client library's error for an address that cannot be used at all, and with "mqtt connect
// timeout" when no connection was made within connect_wait (that client is closed: it stops
// trying and delivers nothing).
Result<std::shared_ptr<Client>> Dial(const DialOptions& options);

// Adds `handler` for (client, filter), subscribed at `qos` (the highest asked for the key). Errors:
// "mqtt client is nil", "empty topic filter", "nil handler", "invalid topic filter <filter>" (a '#'
// or '+' that is not a whole level, or '#' not last: the broker would drop the connection), or the
// client's SUBSCRIBE error, in which case the handler stays registered and the next Subscribe of
// the key or the next reconnect tries again.
Status Subscribe(const std::shared_ptr<Client>& client, std::string filter, MessageHandler handler,
                 QoS qos = QoS::kAtMostOnce);

// Subscribe for a handler that acts only on messages sent while it listens: a message that arrives
// with the retain flag set (a stored message the broker hands out on subscribing, also after every
// reconnect) is not given to it. Commands subscribe this way, so a command left retained on the
// broker is never carried out again at a start. Shares the registry entry of (client, filter) with
// Subscribe; errors as Subscribe.
Status SubscribeLive(const std::shared_ptr<Client>& client, std::string filter,
                     MessageHandler handler, QoS qos = QoS::kAtMostOnce);

// Publishes at `qos` and waits until the client has sent it (QoS 1: until the broker has taken
// it). An empty payload with retain set
// clears the topic's retained message. Errors: "mqtt client is nil", "empty topic", "invalid topic
// <topic>" (wildcards), or the client's error.
Status Publish(const std::shared_ptr<Client>& client, std::string topic, std::string payload,
               bool retain, QoS qos = QoS::kAtMostOnce);

// Publishes at `qos` without waiting: the message is handed to the client, which sends what it is
// handed in that order on its one connection, so the messages of one topic reach the broker in the
// order of the calls, and returns before the broker has taken it (QoS 1: the acknowledgement of one
// message holds up no later one). Errors as Publish, and the client's error for a message it cannot
// take (no connection); a QoS 1 message the broker does not take once it went out is logged
// ("mqtt: publish to <topic> failed: ..."). Disconnect allows its wait for what is still in flight.
Status PublishNoWait(const std::shared_ptr<Client>& client, std::string topic, std::string payload,
                     bool retain, QoS qos = QoS::kAtMostOnce);

// Drops every registry entry of the client; its handlers receive nothing more. Deliveries already
// under way finish before it returns (except one running on the calling thread), so what the
// handlers use may be destroyed afterwards.
void Forget(const std::shared_ptr<Client>& client);

// Ends a client for good: a clean disconnect that allows `broker_wait` for work in progress (the
// messages that arrive meanwhile still reach their handlers, see Client::Disconnect), then
// Forget. A null client is ignored; a client that lost its connection is still forgotten.
void Close(const std::shared_ptr<Client>& client,
           std::chrono::milliseconds broker_wait = std::chrono::milliseconds(250));

// The topics under `filter` for which the broker holds a retained message. Subscribes the filter
// directly (outside the registry), notes the topic of every message that arrives with the
// retained flag, and stops one `quiet` interval after the last of them, or at the `total`
// deadline, whichever comes first (with none seen it lasts the whole deadline). Then unsubscribes,
// unless the registry holds the same filter for this client: its subscription stays, and its
// handlers see the retained messages once more. Zero or negative durations mean 900 ms and
// 150 ms. Each topic is listed once, in no defined order. Errors: "mqtt client is nil", "empty
// topic filter", "invalid topic filter <filter>" or the SUBSCRIBE error.
Result<std::vector<std::string>> CollectRetainedTopics(const std::shared_ptr<Client>& client,
                                                       std::string filter,
                                                       std::chrono::nanoseconds total,
                                                       std::chrono::nanoseconds quiet);

// The broker address with a scheme: trimmed; kept when it starts with "tcp://", "ws://", "wss://",
// "ssl://" or "tls://"; "mqtt://" becomes "tcp://" and "mqtts://" becomes "ssl://"; anything else
// gets "tcp://" in front.
std::string NormalizeBroker(std::string_view address);

// Keep-alive in whole seconds as sent to the broker: fractions cut off, zero or less gives 30.
int KeepAliveSeconds(std::chrono::nanoseconds keep_alive);

// MQTT topic matching: '+' is one level, a last '#' is the parent level and everything below it;
// topics starting with '$' are not matched by a wildcard in the first level. A shared
// subscription "$share/<group>/<filter>" matches what its filter matches.
bool TopicMatchesFilter(std::string_view filter, std::string_view topic);

// True when `filter` is a well-formed MQTT topic filter.
bool ValidTopicFilter(std::string_view filter);

}  // namespace acs::mqtt
