#include "common/mqtt/mqtt.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "common/log/log.h"
#include "common/mqtt/nodelay.h"
#include "common/sync/mutex.h"
#include "common/testing/ack_holding_proxy.h"
#include "common/testing/child_process.h"
#include "common/testing/concurrently.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/wait.h"

namespace acs::mqtt {
namespace {

using namespace std::chrono_literals;
using ::acs::testing::MosquittoBroker;
using ::testing::ElementsAre;

// Short retries, so reconnecting after a broker restart takes no 2 s pauses.
constexpr auto kTestRetryInterval = 100ms;

std::string UniqueId(const std::string& name) {
  return "mqtt-test-" + name + "-" + std::to_string(::getpid());
}

// Filters of every SUBSCRIBE that `client_id` sent, in the order the broker received them.
std::vector<std::string> SubscribedFilters(const std::string& log, const std::string& client_id) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  bool in_subscribe = false;
  const std::string start = ": Received SUBSCRIBE from " + client_id;
  while (std::getline(in, line)) {
    if (line.size() >= start.size() &&
        line.compare(line.size() - start.size(), start.size(), start) == 0) {
      in_subscribe = true;
    } else if (line.find(": Sending SUBACK to ") != std::string::npos) {
      in_subscribe = false;
    } else if (in_subscribe) {
      size_t tab = line.find(": \t");
      size_t qos = line.rfind(" (QoS ");
      if (tab != std::string::npos && qos != std::string::npos && qos > tab) {
        out.push_back(line.substr(tab + 3, qos - tab - 3));
      }
    }
  }
  return out;
}

// How many SUBSCRIBE answers the broker sent `client_id`.
size_t SubscribeAnswers(const std::string& log, const std::string& client_id) {
  size_t n = 0;
  const std::string sent = ": Sending SUBACK to " + client_id;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= sent.size() &&
        line.compare(line.size() - sent.size(), sent.size(), sent) == 0)
      ++n;
  }
  return n;
}

// Everything the broker sent `sub` so far has gone through its handlers once this returns: a
// marker that `pub` sends now on `marker_topic` reaches `sub` after it, and Forget waits for the
// deliveries still under way. `sub`'s handlers receive nothing more.
void DrainAndForget(const std::shared_ptr<Client>& pub, const std::shared_ptr<Client>& sub,
                    const std::string& marker_topic) {
  std::atomic<bool> marked{false};
  ASSERT_TRUE(Subscribe(sub, marker_topic, [&](const std::string&, const std::string&) {
                marked = true;
              }).ok());
  ASSERT_TRUE(Publish(pub, marker_topic, "m", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return marked.load(); }));
  Forget(sub);
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view m) {
      MutexLock lock(mu_);
      lines_.emplace_back(m);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  int Count(const std::string& line) const {
    MutexLock lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Received messages, safe to fill from concurrent handlers.
class Inbox {
 public:
  MessageHandler Handler(std::string name) {
    return [this, name](const std::string& topic, const std::string& payload) {
      MutexLock lock(mu_);
      got_.push_back(name + "|" + topic + "|" + payload);
    };
  }
  std::vector<std::string> Got() const {
    MutexLock lock(mu_);
    return got_;
  }
  size_t Size() const { return Got().size(); }

 private:
  mutable Mutex mu_;
  std::vector<std::string> got_ GUARDED_BY(mu_);
};

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
  }

  std::shared_ptr<Client> MustDial(const std::string& id, std::optional<LastWill> will = {},
                                   const std::string& address = "") {
    DialOptions o;
    o.address = address.empty() ? broker_->host_port() : address;
    o.client_id = id;
    o.last_will = std::move(will);
    o.retry_interval = kTestRetryInterval;
    auto c = Dial(o);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : nullptr;
  }
  struct Wanted {
    std::string id;
    std::optional<LastWill> will{};
    std::string address{};
  };
  // MustDial of every entry at once (see RunConcurrently), in the given order.
  std::vector<std::shared_ptr<Client>> MustDialAll(const std::vector<Wanted>& wanted) {
    std::vector<std::shared_ptr<Client>> out(wanted.size());
    std::vector<std::function<Status()>> steps;
    for (size_t i = 0; i < wanted.size(); ++i) {
      steps.push_back([&, i] {
        out[i] = MustDial(wanted[i].id, wanted[i].will, wanted[i].address);
        return Status::Ok();
      });
    }
    testing::RunConcurrently(steps).IgnoreError();  // MustDial reports its own failures
    return out;
  }

  std::unique_ptr<MosquittoBroker> broker_;
};

TEST(NormalizeBrokerTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"127.0.0.1:1883", "tcp://127.0.0.1:1883"},
      {"  broker:1883 \n", "tcp://broker:1883"},
      {"tcp://h:1", "tcp://h:1"},
      {"ws://h:9001/mqtt", "ws://h:9001/mqtt"},
      {"wss://h:443", "wss://h:443"},
      {"ssl://h:8883", "ssl://h:8883"},
      {"tls://h:8883", "tls://h:8883"},
      {"mqtt://h:1883", "tcp://h:1883"},
      {"mqtts://h:8883", "ssl://h:8883"},
      {"TCP://h:1", "tcp://TCP://h:1"},
      {"http://h:1", "tcp://http://h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeBroker(c.in), c.want) << c.in;
}

TEST(EndpointOfURITest, Table) {
  struct Case {
    std::string uri, host, port;
  } cases[] = {
      {"tcp://127.0.0.1:1883", "127.0.0.1", "1883"},
      {"tcp://broker", "broker", "1883"},
      {"ssl://h", "h", "8883"},
      {"ws://h:9001/mqtt", "h", "9001"},
      {"ws://h/mqtt", "h", "80"},
      {"wss://h", "h", "443"},
      {"tcp://[::1]:1884", "::1", "1884"},
      {"tcp://[::1]", "::1", "1883"},
  };
  for (const auto& c : cases) {
    auto ep = EndpointOfURI(c.uri);
    ASSERT_TRUE(ep.has_value()) << c.uri;
    EXPECT_EQ(ep->host, c.host) << c.uri;
    EXPECT_EQ(ep->port, c.port) << c.uri;
  }
  for (const char* bad : {"tcp://", "tcp://:1883", "tcp://[::1", "tcp://h:"}) {
    EXPECT_FALSE(EndpointOfURI(bad).has_value()) << bad;
  }
}

TEST(KeepAliveTest, WholeSecondsOrDefault) {
  EXPECT_EQ(KeepAliveSeconds(1900ms), 1);
  EXPECT_EQ(KeepAliveSeconds(0s), 30);
  EXPECT_EQ(KeepAliveSeconds(-5s), 30);
  EXPECT_EQ(KeepAliveSeconds(30s), 30);
  EXPECT_EQ(KeepAliveSeconds(61999ms), 61);
}

// After a lost connection the wait between attempts doubles from the retry interval but never
// exceeds one second, however long the broker stays away.
TEST(ReconnectBackoffTest, DoublesUpToOneSecond) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<milliseconds, milliseconds>> cases = {
      {milliseconds(100), milliseconds(200)},   {milliseconds(400), milliseconds(800)},
      {milliseconds(800), milliseconds(1000)},  {milliseconds(1000), milliseconds(1000)},
      {milliseconds(2000), milliseconds(1000)}, {milliseconds(600000), milliseconds(1000)},
  };
  for (const auto& [backoff, want] : cases) {
    EXPECT_EQ(NextReconnectBackoff(backoff), want) << backoff.count();
  }
}

TEST(TopicTest, MatchesFilter) {
  struct Case {
    std::string filter, topic;
    bool want;
  } cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"a/+", "a/b", true},
      {"a/+", "a/b/c", false},
      {"a/+/c", "a//c", true},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"#", "a/b", true},
      {"+", "a", true},
      {"+/+", "/x", true},
      {"#", "$SYS/x", false},
      {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true},
      {"a/b ", "a/b", false},
      {"a/b ", "a/b ", true},
      {"FEMO/cmd/1/dev/+", "FEMO/cmd/1/dev/7", true},
      {"$share/g/FEMO/dev_detected/1", "FEMO/dev_detected/1", true},
      {"$share/g/a/+", "a/b", true},
      {"$share/g/a/+", "$share/g/a/b", false},
      {"$share/g", "g", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatchesFilter(c.filter, c.topic), c.want) << c.filter << " vs " << c.topic;
  }
  EXPECT_TRUE(ValidTopicFilter("a/+/#"));
  EXPECT_TRUE(ValidTopicFilter("#"));
  EXPECT_FALSE(ValidTopicFilter("a/#/b"));
  EXPECT_FALSE(ValidTopicFilter("a#"));
  EXPECT_FALSE(ValidTopicFilter("a/b+"));
}

TEST(MqttValidationTest, Errors) {
  DialOptions o;
  o.address = "  ";
  o.client_id = "x";
  EXPECT_EQ(Dial(o).status().message(), "missing Address");
  o.address = "127.0.0.1:1";
  o.client_id = " \t";
  EXPECT_EQ(Dial(o).status().message(), "missing ClientID");

  // An address the client library cannot use at all fails at once, not after the wait.
  o.address = "127.0.0.1:1";
  o.client_id = std::string("bad\xff\xfe", 5);
  auto bad = Dial(o);
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message(), "mqtt connect timeout");

  auto noop = [](const std::string&, const std::string&) {};
  EXPECT_EQ(Subscribe(nullptr, "a", noop).message(), "mqtt client is nil");
  EXPECT_EQ(Publish(nullptr, "a", "", false).message(), "mqtt client is nil");
}

TEST_F(MqttTest, ArgumentErrors) {
  auto c = MustDial(UniqueId("args"));
  ASSERT_TRUE(c);
  auto noop = [](const std::string&, const std::string&) {};
  EXPECT_EQ(Subscribe(c, " ", noop).message(), "empty topic filter");
  EXPECT_EQ(Subscribe(c, "a", nullptr).message(), "nil handler");
  EXPECT_EQ(Subscribe(c, "a/#/b", noop).message(), "invalid topic filter a/#/b");
  for (auto publish : {Publish, PublishNoWait}) {
    EXPECT_EQ(publish(nullptr, "a", "", false, QoS::kAtMostOnce).message(), "mqtt client is nil");
    EXPECT_EQ(publish(c, "\t", "x", false, QoS::kAtMostOnce).message(), "empty topic");
    EXPECT_EQ(publish(c, "a/+", "x", false, QoS::kAtLeastOnce).message(), "invalid topic a/+");
  }
  // The client is still usable after refused input.
  EXPECT_TRUE(Publish(c, "a/b", "x", false).ok());
  c->Disconnect();
}

TEST_F(MqttTest, TwoHandlersShareOneSubscribeAndSeeTheSameBytes) {
  const std::string id = UniqueId("two");
  auto clients = MustDialAll({{id}, {UniqueId("two-pub")}});
  auto sub = clients[0], pub = clients[1];
  ASSERT_TRUE(sub && pub);

  struct Calls {
    Mutex mu;
    std::vector<std::string> seen GUARDED_BY(mu);
    std::vector<const void*> buffers GUARDED_BY(mu);
  } calls;
  auto make = [&](std::string name) {
    return [&, name](const std::string& topic, const std::string& payload) {
      MutexLock lock(calls.mu);
      calls.seen.push_back(name + ":" + topic + ":" + payload);
      calls.buffers.push_back(payload.data());
    };
  };
  ASSERT_TRUE(Subscribe(sub, "two/x", make("A")).ok());
  ASSERT_TRUE(Subscribe(sub, "two/x", make("B")).ok());

  const std::string bytes("p\0\xff\x01q", 5);
  ASSERT_TRUE(Publish(pub, "two/x", bytes, false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] {
    MutexLock lock(calls.mu);
    return calls.seen.size() == 2;
  }));
  EXPECT_THAT(SubscribedFilters(broker_->ReadLog(), id), ElementsAre("two/x"));
  DrainAndForget(pub, sub, "two-marker");
  {
    MutexLock lock(calls.mu);
    EXPECT_THAT(calls.seen, ElementsAre("A:two/x:" + bytes, "B:two/x:" + bytes));
    ASSERT_EQ(calls.buffers.size(), 2u);
    EXPECT_EQ(calls.buffers[0], calls.buffers[1]);
  }
  sub->Disconnect();
  pub->Disconnect();
}

TEST_F(MqttTest, HandlersRunConcurrentlyOffTheLibraryThread) {
  auto clients = MustDialAll({{UniqueId("conc")}, {UniqueId("conc-pub")}});
  auto sub = clients[0], pub = clients[1];
  ASSERT_TRUE(sub && pub);
  std::atomic<bool> second_seen{false};
  std::atomic<bool> first_saw_second{false};
  ASSERT_TRUE(Subscribe(sub, "conc/x", [&](const std::string&, const std::string& payload) {
                if (payload == "1") {
                  // Waits for the next message: only possible when deliveries run in parallel.
                  first_saw_second = testing::WaitUntil([&] { return second_seen.load(); }, 10s);
                } else {
                  second_seen = true;
                }
              }).ok());
  ASSERT_TRUE(Publish(pub, "conc/x", "1", false).ok());
  ASSERT_TRUE(Publish(pub, "conc/x", "2", false).ok());
  EXPECT_TRUE(testing::WaitUntil([&] { return first_saw_second.load(); }));
  sub->Disconnect();
  pub->Disconnect();
}

TEST_F(MqttTest, BrokerRestartResubscribesInSortedOrderAndDeliversOnce) {
  LogCapture logs;
  const std::string id = UniqueId("restart");
  auto sub = MustDial(id);
  ASSERT_TRUE(sub);
  Inbox inbox;
  ASSERT_TRUE(Subscribe(sub, "rs/b", inbox.Handler("b1")).ok());
  ASSERT_TRUE(Subscribe(sub, "rs/a", inbox.Handler("a1")).ok());
  ASSERT_TRUE(Subscribe(sub, "rs/c/#", inbox.Handler("c1")).ok());
  ASSERT_TRUE(Subscribe(sub, "rs/a", inbox.Handler("a2")).ok());

  size_t log_before = broker_->ReadLog().size();
  ASSERT_TRUE(broker_->Restart().ok());
  // The publisher connects while the client restores its subscriptions.
  std::shared_ptr<Client> pub;
  Status restored = testing::RunConcurrently({
      [&] {
        return testing::WaitUntil(
                   [&] {
                     return SubscribedFilters(broker_->ReadLog().substr(log_before), id).size() ==
                            3;
                   },
                   20s)
                   ? Status::Ok()
                   : DeadlineExceededError("the subscriptions were not restored");
      },
      [&] {
        pub = MustDial(UniqueId("restart-pub"));
        return Status::Ok();
      },
  });
  ASSERT_TRUE(restored.ok()) << restored.message();
  EXPECT_THAT(SubscribedFilters(broker_->ReadLog().substr(log_before), id),
              ElementsAre("rs/a", "rs/b", "rs/c/#"));
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return logs.Count("mqtt: connected, restoring 3 subscription(s)") == 1; }));
  ASSERT_TRUE(pub);
  // The last SUBSCRIBE may still await its answer.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return sub->IsConnected() &&
               SubscribeAnswers(broker_->ReadLog().substr(log_before), id) >= 3;
      },
      20s))
      << broker_->ReadLog();
  ASSERT_TRUE(Publish(pub, "rs/a", "1", false).ok());
  ASSERT_TRUE(Publish(pub, "rs/b", "2", false).ok());
  ASSERT_TRUE(Publish(pub, "rs/c/d", "3", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return inbox.Size() >= 4; }));
  DrainAndForget(pub, sub, "rs-marker");
  auto got = inbox.Got();
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("a1|rs/a|1", "a2|rs/a|1", "b1|rs/b|2", "c1|rs/c/d|3"));
  sub->Disconnect();
  pub->Disconnect();
}

// The TCP sockets of this process whose peer is 127.0.0.1:<port>.
std::vector<int> SocketsTo(int port) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET)
      continue;
    if (ntohs(peer.sin_port) == port && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
      out.push_back(fd);
  }
  ::closedir(dir);
  return out;
}

// Small packets published back to back must not wait for the broker's delayed ACK: every
// connection to the broker, the first and the one after a restart, has Nagle's algorithm off,
// and a socket to another peer is left as it was.
TEST_F(MqttTest, ConnectionsToTheBrokerHaveNoDelay) {
  auto other = MosquittoBroker::Start();
  ASSERT_TRUE(other.ok()) << other.status().message();
  const int stray = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>((*other)->port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(stray, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  auto clients =
      MustDialAll({{UniqueId("nodelay-a")},
                   {UniqueId("nodelay-b"), {}, "localhost:" + std::to_string(broker_->port())}});
  auto a = clients[0], b = clients[1];
  ASSERT_TRUE(a && b);
  // `at_least`: a socket of the connection before a restart may linger until the library closes it;
  // it had the option set too, and every socket, the new ones included, must have it.
  auto all_no_delay = [&](size_t want, bool at_least) {
    auto fds = SocketsTo(broker_->port());
    if (at_least ? fds.size() < want : fds.size() != want) return false;
    return std::all_of(fds.begin(), fds.end(), [](int fd) { return NoDelaySet(fd); });
  };
  EXPECT_TRUE(all_no_delay(2, false));
  EXPECT_FALSE(NoDelaySet(stray));

  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return a->IsConnected() && b->IsConnected() && all_no_delay(2, true); }, 60s))
      << "sockets to the broker: " << SocketsTo(broker_->port()).size()
      << ", connected: " << a->IsConnected() << b->IsConnected();
  EXPECT_FALSE(NoDelaySet(stray));
  ::close(stray);
  a->Disconnect();
  b->Disconnect();
}

// Each restart races every client's reconnect against the library's handling of the lost
// connection; a client must come back every time (a lost race used to leave one waiting for good).
TEST_F(MqttTest, EveryClientComesBackAfterEachOfManyQuickBrokerRestarts) {
  std::vector<Wanted> wanted;
  for (int i = 0; i < 8; ++i) wanted.push_back({UniqueId("restarts-" + std::to_string(i))});
  auto clients = MustDialAll(wanted);
  for (const auto& c : clients) ASSERT_TRUE(c);
  // The clients not back yet: not connected, or not yet taken by the broker started after the
  // log had `from` bytes (a client that has not noticed the restart still says it is connected).
  auto not_back = [&](size_t from) {
    const std::string log = broker_->ReadLog();
    std::string out;
    for (size_t i = 0; i < clients.size(); ++i) {
      const bool taken = log.find(" as " + wanted[i].id + " (", from) != std::string::npos;
      if (!taken || !clients[i]->IsConnected()) out += " " + wanted[i].id;
    }
    return out;
  };
  for (int round = 0; round < 30; ++round) {
    const size_t from = broker_->ReadLog().size();
    // Killed and ended in turn: a dead broker drops every socket at once, an ending one closes
    // them.
    if (round % 2 == 0) {
      ASSERT_EQ(::kill(broker_->pid(), SIGKILL), 0);
    }
    ASSERT_TRUE(broker_->Restart().ok());
    ASSERT_TRUE(testing::WaitUntil([&] { return not_back(from).empty(); }, 20s))
        << "after restart " << round << " not back:" << not_back(from);
  }
  for (const auto& c : clients) c->Disconnect();
}

TEST_F(MqttTest, FailedFirstSubscribeIsRestoredOnReconnect) {
  const std::string id = UniqueId("down");
  auto sub = MustDial(id);
  ASSERT_TRUE(sub);
  ASSERT_TRUE(broker_->Stop().ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return !sub->IsConnected(); }));
  Inbox inbox;
  Status st = Subscribe(sub, "down/x", inbox.Handler("h"));
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(Publish(sub, "down/x", "lost", false).ok());

  ASSERT_TRUE(broker_->Restart().ok());
  // The publisher connects while the client makes its subscription.
  std::shared_ptr<Client> pub;
  Status restored = testing::RunConcurrently({
      [&] {
        return testing::WaitUntil(
                   [&] { return SubscribedFilters(broker_->ReadLog(), id).size() == 1; }, 20s)
                   ? Status::Ok()
                   : DeadlineExceededError("the subscription was not restored");
      },
      [&] {
        pub = MustDial(UniqueId("down-pub"));
        return Status::Ok();
      },
  });
  ASSERT_TRUE(restored.ok()) << restored.message();
  ASSERT_TRUE(pub);
  ASSERT_TRUE(
      testing::WaitUntil([&] { return SubscribeAnswers(broker_->ReadLog(), id) == 1; }, 20s))
      << broker_->ReadLog();
  ASSERT_TRUE(Publish(pub, "down/x", "back", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return inbox.Size() == 1; }));
  EXPECT_THAT(inbox.Got(), ElementsAre("h|down/x|back"));
  sub->Disconnect();
  pub->Disconnect();
}

TEST_F(MqttTest, TrailingBlankIsItsOwnKey) {
  const std::string id = UniqueId("blank");
  auto clients = MustDialAll({{id}, {UniqueId("blank-pub")}});
  auto sub = clients[0], pub = clients[1];
  ASSERT_TRUE(sub && pub);
  Inbox inbox;
  ASSERT_TRUE(Subscribe(sub, "bl/x", inbox.Handler("plain")).ok());
  ASSERT_TRUE(Subscribe(sub, "bl/x ", inbox.Handler("blank")).ok());
  EXPECT_THAT(SubscribedFilters(broker_->ReadLog(), id), ElementsAre("bl/x", "bl/x "));

  ASSERT_TRUE(Publish(pub, "bl/x", "1", false).ok());
  ASSERT_TRUE(Publish(pub, "bl/x ", "2", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return inbox.Size() >= 2; }));
  DrainAndForget(pub, sub, "bl-marker");
  auto got = inbox.Got();
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("blank|bl/x |2", "plain|bl/x|1"));
  sub->Disconnect();
  pub->Disconnect();
}

// The broker's acknowledgements of one topic's QoS 1 messages held back: a publisher that waits
// for none sends the next messages of that topic and of another at once, each topic in its order,
// and a publisher that waits is held.
TEST_F(MqttTest, APublishThatWaitsForNoAckIsNotHeldByAnEarlierOne) {
  auto proxy = testing::AckHoldingProxy::Start(broker_->port());
  ASSERT_TRUE(proxy.ok()) << proxy.status().message();
  auto clients = MustDialAll({{UniqueId("noack-pub"), {}, (*proxy)->host_port()},
                              {UniqueId("noack-wait"), {}, (*proxy)->host_port()},
                              {UniqueId("noack-sub")}});
  auto pub = clients[0], waiting = clients[1], sub = clients[2];
  ASSERT_TRUE(pub && waiting && sub);
  Inbox in;
  ASSERT_TRUE(Subscribe(sub, "noack/#", in.Handler("s"), QoS::kAtLeastOnce).ok());
  (*proxy)->HoldAcksOf("noack/notice");
  ASSERT_TRUE(PublishNoWait(pub, "noack/notice", "n1", false, QoS::kAtLeastOnce).ok());
  ASSERT_TRUE((*proxy)->WaitHeld(1, 20s));
  ASSERT_TRUE(PublishNoWait(pub, "noack/notice", "n2", false, QoS::kAtLeastOnce).ok());
  ASSERT_TRUE(PublishNoWait(pub, "noack/card", "c1", false, QoS::kAtLeastOnce).ok());
  ASSERT_TRUE(PublishNoWait(pub, "noack/card", "c2", false, QoS::kAtMostOnce).ok());
  std::atomic<bool> waited{false};
  std::thread held([&] {
    EXPECT_TRUE(Publish(waiting, "noack/notice", "w", false, QoS::kAtLeastOnce).ok());
    waited = true;
  });
  EXPECT_TRUE(testing::WaitUntil([&] { return in.Size() == 5; }, 20s));
  EXPECT_TRUE((*proxy)->WaitHeld(3, 20s));
  EXPECT_FALSE(waited.load());
  std::vector<std::string> notices, cards;
  for (const auto& m : in.Got()) {
    if (m.find("|noack/card|") != std::string::npos) cards.push_back(m);
    if (m.find("|noack/notice|n") != std::string::npos) notices.push_back(m);
  }
  EXPECT_THAT(cards, ElementsAre("s|noack/card|c1", "s|noack/card|c2"));
  EXPECT_THAT(notices, ElementsAre("s|noack/notice|n1", "s|noack/notice|n2"));
  (*proxy)->Release();
  held.join();
  EXPECT_TRUE(waited.load());
  for (auto& c : {pub, waiting, sub}) c->Disconnect();
}

TEST_F(MqttTest, EmptyRetainedPayloadClearsTheTopic) {
  auto clients = MustDialAll({{UniqueId("ret-pub")}, {UniqueId("ret-1")}, {UniqueId("ret-2")}});
  auto pub = clients[0], first = clients[1], second = clients[2];
  ASSERT_TRUE(pub && first && second);
  ASSERT_TRUE(Publish(pub, "ret/state", "online", true).ok());

  Inbox in1;
  ASSERT_TRUE(Subscribe(first, "ret/#", in1.Handler("1")).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return in1.Size() == 1; }));
  EXPECT_THAT(in1.Got(), ElementsAre("1|ret/state|online"));

  ASSERT_TRUE(Publish(pub, "ret/state", "", true).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return in1.Size() == 2; }))
      << broker_->ReadLog();  // the clear is delivered live

  Inbox in2;
  ASSERT_TRUE(Subscribe(second, "ret/#", in2.Handler("2")).ok());
  // A retained message would arrive right after the SUBSCRIBE answer, before this marker.
  ASSERT_TRUE(Publish(pub, "ret/marker", "m", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return in2.Size() >= 1; }));
  DrainAndForget(pub, second, "ret-marker");
  EXPECT_THAT(in2.Got(), ElementsAre("2|ret/marker|m"));
  for (auto& c : {pub, first, second}) c->Disconnect();
}

TEST_F(MqttTest, LiveHandlersSkipWhatArrivesRetained) {
  auto clients = MustDialAll({{UniqueId("live-pub")}, {UniqueId("live-sub")}});
  auto pub = clients[0], sub = clients[1];
  ASSERT_TRUE(pub && sub);
  ASSERT_TRUE(Publish(pub, "live/cmd", "stored", true).ok());

  // Both handlers share the filter's one subscription; only the plain one is handed the stored
  // message. A message sent while they listen reaches both, also one sent with the retain flag
  // (the broker delivers it live without the flag).
  Inbox inbox;
  ASSERT_TRUE(Subscribe(sub, "live/#", inbox.Handler("plain")).ok());
  ASSERT_TRUE(SubscribeLive(sub, "live/#", inbox.Handler("live")).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return inbox.Size() >= 1; }));
  ASSERT_TRUE(Publish(pub, "live/cmd", "sent-retained", true).ok());
  ASSERT_TRUE(Publish(pub, "live/cmd", "sent", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return inbox.Size() >= 5; }));
  auto got = inbox.Got();
  std::sort(got.begin(), got.end());
  EXPECT_THAT(
      got, ElementsAre("live|live/cmd|sent", "live|live/cmd|sent-retained", "plain|live/cmd|sent",
                       "plain|live/cmd|sent-retained", "plain|live/cmd|stored"));

  // A later subscriber that only listens live gets nothing from what the topic keeps.
  auto late = MustDial(UniqueId("live-late"));
  ASSERT_TRUE(late);
  Inbox late_inbox;
  ASSERT_TRUE(SubscribeLive(late, "live/#", late_inbox.Handler("late")).ok());
  ASSERT_TRUE(Subscribe(late, "live/marker", late_inbox.Handler("late")).ok());
  ASSERT_TRUE(Publish(pub, "live/marker", "m", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return late_inbox.Size() >= 2; }));
  got = late_inbox.Got();
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("late|live/marker|m", "late|live/marker|m"));
  ASSERT_TRUE(Publish(pub, "live/cmd", "", true).ok());
  for (auto& c : {pub, sub, late}) c->Disconnect();
}

TEST(MqttDialTest, NothingListeningTimesOutAndStopsTrying) {
  auto port = ::acs::testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  DialOptions o;
  o.address = "127.0.0.1:" + std::to_string(*port);
  o.client_id = UniqueId("timeout");
  o.connect_wait = 1s;
  o.retry_interval = kTestRetryInterval;
  auto c = Dial(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "mqtt connect timeout");

  // A broker that appears later never sees the abandoned client, which would have tried again
  // several times meanwhile.
  auto broker = MosquittoBroker::StartOnPort(*port);
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  std::this_thread::sleep_for(10 * kTestRetryInterval);
  EXPECT_EQ((*broker)->ReadLog().find(o.client_id), std::string::npos) << (*broker)->ReadLog();
}

// A socket listening on the loopback port `port` (a broker can take the port after it), or -1.
int ListenOn(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client of the loopback port `port` that Dial hands out after `wait` and that keeps trying.
DialOptions KeepTryingOn(int port, const std::string& name, std::chrono::nanoseconds wait) {
  DialOptions o;
  o.address = "127.0.0.1:" + std::to_string(port);
  o.client_id = UniqueId(name);
  o.connect_wait = wait;
  o.retry_interval = kTestRetryInterval;
  o.keep_trying = true;
  return o;
}

// The connection of a client's attempt on `listener`, taken within 10 s; -1 when none came.
int AcceptAttempt(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

TEST(MqttDialTest, FirstConnectionIsRetriedUntilTheBrokerComes) {
  auto port = ::acs::testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  DialOptions o;
  o.address = "mqtt://127.0.0.1:" + std::to_string(*port);
  o.client_id = UniqueId("late");
  o.connect_wait = 10s;
  o.retry_interval = kTestRetryInterval;
  // Until the broker comes, the port takes the client's first attempt and closes it unanswered.
  const int listener = ListenOn(*port);
  ASSERT_GE(listener, 0);
  // Dial blocks, so it runs on a helper thread; the broker starts here once it has tried.
  Result<std::shared_ptr<Client>> result = InternalError("not run");
  std::thread dialer([&] { result = Dial(o); });
  const int taken = AcceptAttempt(listener);
  if (taken >= 0) ::close(taken);
  ::close(listener);
  EXPECT_GE(taken, 0) << "the client did not try to connect";
  auto b = MosquittoBroker::StartOnPort(*port);
  ASSERT_TRUE(b.ok()) << b.status().message();
  dialer.join();
  ASSERT_TRUE(result.ok()) << result.status().message();
  EXPECT_TRUE((*result)->IsConnected());
  (*result)->Disconnect();
}

// A peer that takes the connection and never answers the CONNECT does not hold the client for the
// library's default half minute: the attempt is given up and the next one finds the broker that
// has taken the port meanwhile.
TEST(MqttDialTest, AConnectLeftUnansweredIsGivenUpAndTriedAgain) {
  auto port = ::acs::testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  const int listener = ListenOn(*port);
  ASSERT_GE(listener, 0);
  auto c = Dial(KeepTryingOn(*port, "unanswered", 100ms));
  ASSERT_TRUE(c.ok()) << c.status().message();
  // The attempt's connection is taken and held open, unanswered, while a broker takes the port.
  const int held = AcceptAttempt(listener);
  ::close(listener);
  ASSERT_GE(held, 0) << "the client did not try to connect";
  auto b = MosquittoBroker::StartOnPort(*port);
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_FALSE((*c)->IsConnected());
  EXPECT_TRUE(testing::WaitUntil([&] { return (*c)->IsConnected(); }, 20s))
      << "still waiting for the unanswered attempt";
  (*c)->Disconnect();
  ::close(held);
}

TEST(MqttDialTest, KeepTryingHandsOutTheClientAndConnectsLater) {
  auto port = ::acs::testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  auto c = Dial(KeepTryingOn(*port, "keep-trying", 300ms));
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_FALSE((*c)->IsConnected());
  Inbox inbox;
  // Refused while down, but the handler stays registered and is restored on connect.
  EXPECT_FALSE(Subscribe(*c, "late/x", inbox.Handler("h")).ok());
  auto b = MosquittoBroker::StartOnPort(*port);
  ASSERT_TRUE(b.ok()) << b.status().message();
  DialOptions po;
  po.address = (*b)->host_port();
  po.client_id = UniqueId("keep-trying-pub");
  po.retry_interval = kTestRetryInterval;
  // The publisher connects while the waiting client joins the broker.
  Result<std::shared_ptr<Client>> pub = InternalError("not dialled");
  Status joined = testing::RunConcurrently({
      [&] {
        return testing::WaitUntil([&] { return (*c)->IsConnected(); })
                   ? Status::Ok()
                   : DeadlineExceededError("never connected");
      },
      [&] {
        pub = Dial(po);
        return pub.status();
      },
  });
  ASSERT_TRUE(joined.ok()) << joined.message();
  ASSERT_TRUE(testing::WaitUntil([&] {
    (void)Publish(*pub, "late/x", "m", false);
    return inbox.Size() > 0;
  }));
  (*pub)->Disconnect();
  (*c)->Disconnect();
}

// A listener that reads each connection's CONNECT, notes its protocol name and level, and hangs up.
class HangingUpListener {
 public:
  HangingUpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HangingUpListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Seen() const {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  void Run() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[256];
      while (got.size() < 16) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
      // CONNECT: the fixed header (one byte, then the remaining length in 1 to 4 bytes), then the
      // protocol name (two bytes of length, the name) and its level.
      size_t at = 1;
      while (at < got.size() && (static_cast<uint8_t>(got[at]) & 0x80) != 0) ++at;
      ++at;
      std::string name = "?";
      if (at + 2 <= got.size()) {
        const size_t n = (static_cast<uint8_t>(got[at]) << 8) | static_cast<uint8_t>(got[at + 1]);
        if (at + 2 + n < got.size()) {
          name =
              got.substr(at + 2, n) + "/" + std::to_string(static_cast<uint8_t>(got[at + 2 + n]));
        }
      }
      MutexLock lock(mu_);
      seen_.push_back(name);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable Mutex mu_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

// A failed attempt is followed only by the client's own next attempt, in the one protocol version
// it speaks: the library does not try again by itself with an older version alongside it.
TEST(MqttDialTest, AFailedConnectIsTriedAgainOnlyByTheClientInItsOneVersion) {
  HangingUpListener listener;
  ASSERT_GT(listener.port(), 0);
  DialOptions o;
  o.address = "127.0.0.1:" + std::to_string(listener.port());
  o.client_id = UniqueId("hung-up");
  o.connect_wait = 100ms;
  o.retry_interval = kTestRetryInterval;
  o.keep_trying = true;
  auto c = Dial(o);
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_TRUE(testing::WaitUntil([&] { return listener.Seen().size() >= 4; }));
  const std::vector<std::string> seen = listener.Seen();  // before the client hangs up itself
  (*c)->Disconnect();
  for (const std::string& s : seen) EXPECT_EQ(s, "MQTT/4");
}

// Runs socat as a TCP relay to the broker; killing it cuts the client off without DISCONNECT.
class Relay {
 public:
  static std::unique_ptr<Relay> Start(int target_port) {
    // socat does not say which port it got for port 0: pick one.
    auto port = ::acs::testing::PickFreePort();
    if (!port.ok()) return nullptr;
    ::acs::testing::SpawnOptions o;
    o.argv = {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(*port) + ",bind=127.0.0.1,reuseaddr",
              "TCP:127.0.0.1:" + std::to_string(target_port)};
    auto child = ::acs::testing::ChildProcess::Spawn(std::move(o));
    if (!child.ok()) return nullptr;
    return std::unique_ptr<Relay>(new Relay(std::move(*child), *port));
  }
  void Kill() { child_.Stop(SIGKILL, 5s); }
  int port() const { return port_; }

 private:
  Relay(::acs::testing::ChildProcess child, int port) : child_(std::move(child)), port_(port) {}
  ::acs::testing::ChildProcess child_;
  int port_;
};

TEST_F(MqttTest, LastWillIsPublishedOnAbruptDisconnect) {
  auto relay = Relay::Start(broker_->port());
  ASSERT_TRUE(relay);
  DialOptions o;
  o.address = "127.0.0.1:" + std::to_string(relay->port());
  o.client_id = UniqueId("will");
  o.last_will = LastWill{"will/state", "offline", true};
  o.retry_interval = kTestRetryInterval;
  // The watcher, the subscriber that comes after the will, and the doomed client through the
  // relay, dialled at once (socat needs a moment to listen; Dial retries meanwhile).
  std::shared_ptr<Client> watcher, late, doomed;
  Status dialled = testing::RunConcurrently({
      [&] {
        watcher = MustDial(UniqueId("will-watch"));
        return Status::Ok();
      },
      [&] {
        late = MustDial(UniqueId("will-late"));
        return Status::Ok();
      },
      [&] {
        auto c = Dial(o);
        if (c.ok()) doomed = *c;
        return c.status();
      },
  });
  ASSERT_TRUE(dialled.ok()) << dialled.message();
  ASSERT_TRUE(watcher && late);
  Inbox inbox;
  ASSERT_TRUE(Subscribe(watcher, "will/state", inbox.Handler("w")).ok());
  ASSERT_TRUE(Publish(doomed, "will/state", "online", true).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return inbox.Size() == 1; }));

  relay->Kill();
  ASSERT_TRUE(testing::WaitUntil([&] { return inbox.Size() == 2; }));
  EXPECT_THAT(inbox.Got(), ElementsAre("w|will/state|online", "w|will/state|offline"));

  // Retained: a later subscriber sees the offline state.
  Inbox late_inbox;
  ASSERT_TRUE(Subscribe(late, "will/state", late_inbox.Handler("l")).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return late_inbox.Size() == 1; }));
  EXPECT_THAT(late_inbox.Got(), ElementsAre("l|will/state|offline"));
  doomed->Disconnect();
  watcher->Disconnect();
  late->Disconnect();
}

TEST_F(MqttTest, ForgetDropsHandlersAndDisconnectEndsPendingWork) {
  auto clients = MustDialAll({{UniqueId("forget")}, {UniqueId("forget-pub")}});
  auto sub = clients[0], pub = clients[1];
  ASSERT_TRUE(sub && pub);
  Inbox inbox;
  ASSERT_TRUE(Subscribe(sub, "fg/x", inbox.Handler("h")).ok());
  ASSERT_TRUE(Publish(pub, "fg/x", "1", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return inbox.Size() == 1; }));
  Forget(sub);
  ASSERT_TRUE(Publish(pub, "fg/x", "2", false).ok());
  DrainAndForget(pub, sub, "fg/marker");
  EXPECT_EQ(inbox.Size(), 1u);

  sub->Disconnect();
  EXPECT_FALSE(sub->IsConnected());
  EXPECT_EQ(Publish(sub, "fg/x", "3", false).message(), "mqtt client closed");
  pub->Disconnect();
}

// A handler's owner may go once Forget returns: a delivery under way finishes first, and a handler
// that forgets its own client does not wait for itself.
TEST_F(MqttTest, ForgetWaitsForDeliveriesUnderWay) {
  auto clients = MustDialAll(
      {{UniqueId("forget-wait")}, {UniqueId("forget-wait-pub")}, {UniqueId("forget-self")}});
  auto sub = clients[0], pub = clients[1], self = clients[2];
  ASSERT_TRUE(sub && pub && self);
  std::atomic<bool> entered{false}, finished{false};
  ASSERT_TRUE(Subscribe(sub, "fw/slow", [&](const std::string&, const std::string&) {
                entered = true;
                std::this_thread::sleep_for(500ms);
                finished = true;
              }).ok());
  ASSERT_TRUE(Publish(pub, "fw/slow", "1", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return entered.load(); }));
  Close(sub);
  EXPECT_TRUE(finished);

  std::atomic<bool> forgot{false};
  ASSERT_TRUE(Subscribe(self, "fw/self", [&](const std::string&, const std::string&) {
                Forget(self);
                forgot = true;
              }).ok());
  ASSERT_TRUE(Publish(pub, "fw/self", "1", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return forgot.load(); }));
  Close(self);
  Close(pub);
}

// Retained topics are listed once each; live messages are not; a collection beside a registry
// subscription of the same filter leaves that subscription working.
TEST_F(MqttTest, CollectRetainedTopicsListsRetainedOnly) {
  auto clients = MustDialAll({{UniqueId("col-pub")}, {UniqueId("col")}});
  auto pub = clients[0], col = clients[1];
  ASSERT_TRUE(pub && col);
  for (const char* t : {"col/a", "col/b", "col/c"}) ASSERT_TRUE(Publish(pub, t, "x", true).ok());
  ASSERT_TRUE(Publish(pub, "col/a", "y", true).ok());  // a second message on one topic
  ASSERT_TRUE(Publish(pub, "other/z", "x", true).ok());
  // A finished QoS 0 publication may still be on its way: wait until the broker holds the last.
  Inbox stored;
  ASSERT_TRUE(Subscribe(pub, "other/z", stored.Handler("s")).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return stored.Size() == 1; }));

  auto got = CollectRetainedTopics(col, "col/+", 5s, 150ms);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_THAT(*got, ::testing::UnorderedElementsAre("col/a", "col/b", "col/c"));

  auto none = CollectRetainedTopics(col, "empty/+", 300ms, 100ms);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  Inbox inbox;
  ASSERT_TRUE(Subscribe(col, "col/+", inbox.Handler("reg")).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return inbox.Size() == 3; }));
  auto again = CollectRetainedTopics(col, "col/+", 5s, 150ms);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 3u);
  const size_t before = inbox.Size();
  ASSERT_TRUE(Publish(pub, "col/live", "l", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (const std::string& m : inbox.Got()) {
      if (m == "reg|col/live|l") return true;
    }
    return false;
  })) << "the registry subscription ended with the collection";
  EXPECT_GT(inbox.Size(), before);

  EXPECT_EQ(CollectRetainedTopics(nullptr, "a", 1s, 1s).status().message(), "mqtt client is nil");
  EXPECT_EQ(CollectRetainedTopics(col, " ", 1s, 1s).status().message(), "empty topic filter");
  for (const char* t : {"col/a", "col/b", "col/c", "other/z"}) (void)Publish(pub, t, "", true);
  Close(pub);
  Close(col);
}

// A subscriber with a persistent session that is away (closed, then dialled again under the same
// id) gets the QoS 1 messages published meanwhile, although they reach the new client before it has
// subscribed again; a clean session gets none of them, nor does a QoS 0 message.
TEST_F(MqttTest, APersistentSessionGetsTheQoS1MessagesSentWhileItWasAway) {
  struct Case {
    bool persistent;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {true, {"s|away/x|one", "s|away/x|two"}},
      {false, {}},
  };
  auto pub = MustDial(UniqueId("away-pub"));
  ASSERT_TRUE(pub);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.persistent ? "persistent" : "clean");
    DialOptions o;
    o.address = broker_->host_port();
    o.client_id = UniqueId(c.persistent ? "away-kept" : "away-clean");
    o.retry_interval = kTestRetryInterval;
    o.persistent_session = c.persistent;
    Inbox first;
    {
      auto sub = Dial(o);
      ASSERT_TRUE(sub.ok()) << sub.status().message();
      ASSERT_TRUE(Subscribe(*sub, "away/#", first.Handler("s"), QoS::kAtLeastOnce).ok());
      Close(*sub);
    }
    // The broker reads the two connections apart: until it has ended the closed one, a message
    // published now can still go to it, whose handlers are gone. It logs the end either way the
    // connection went (a DISCONNECT, or the socket closed once the client's wait ran out).
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          const std::string log = broker_->ReadLog();
          return log.find("Client " + o.client_id + " disconnected") != std::string::npos ||
                 log.find("Client " + o.client_id + " closed its connection") != std::string::npos;
        },
        20s))
        << broker_->ReadLog();
    ASSERT_TRUE(Publish(pub, "away/x", "one", false, QoS::kAtLeastOnce).ok());
    ASSERT_TRUE(Publish(pub, "away/x", "zero", false).ok());
    ASSERT_TRUE(Publish(pub, "away/x", "two", false, QoS::kAtLeastOnce).ok());

    auto back = Dial(o);
    ASSERT_TRUE(back.ok()) << back.status().message();
    // The broker sends what it kept right after the connection, before this subscription.
    const std::string sent = "Sending PUBLISH to " + o.client_id + " ";
    ASSERT_TRUE(testing::WaitUntil([&] {
      const std::string log = broker_->ReadLog();
      size_t n = 0;
      for (size_t at = log.find(sent); at != std::string::npos; at = log.find(sent, at + 1)) ++n;
      return n >= c.want.size();
    }));
    Inbox second;
    ASSERT_TRUE(Subscribe(*back, "away/#", second.Handler("s"), QoS::kAtLeastOnce).ok());
    ASSERT_TRUE(Publish(pub, "away/x", "live", false, QoS::kAtLeastOnce).ok());
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto got = second.Got();
      return std::find(got.begin(), got.end(), "s|away/x|live") != got.end();
    }));
    std::vector<std::string> got = second.Got();
    got.erase(std::remove(got.begin(), got.end(), "s|away/x|live"), got.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << broker_->ReadLog();
    EXPECT_TRUE(first.Got().empty());
    Close(*back);
  }
  Close(pub);
}

TEST_F(MqttTest, CloseForgetsAndSendsNoWill) {
  auto clients = MustDialAll(
      {{UniqueId("close-watch")}, {UniqueId("close"), LastWill{"close/will", "gone", false}}});
  auto watch = clients[0], c = clients[1];
  ASSERT_TRUE(watch && c);
  Inbox wills;
  ASSERT_TRUE(Subscribe(watch, "close/will", wills.Handler("w")).ok());
  Inbox inbox;
  ASSERT_TRUE(Subscribe(c, "close/x", inbox.Handler("h")).ok());
  Close(c);
  Close(nullptr);
  EXPECT_FALSE(c->IsConnected());
  // A will would be sent when the broker ends the connection, before the marker reaches `watch`.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return broker_->ReadLog().find("Received DISCONNECT from " + UniqueId("close") + "\n") !=
               std::string::npos;
      },
      20s))
      << broker_->ReadLog();
  DrainAndForget(watch, watch, "close/marker");
  EXPECT_EQ(wills.Size(), 0u);
  EXPECT_EQ(inbox.Size(), 0u);
  Close(watch);
}

// How often each payload reached a handler; safe to fill from concurrent handlers.
class Tally {
 public:
  MessageHandler Handler() {
    return [this](const std::string&, const std::string& payload) {
      MutexLock lock(mu_);
      ++seen_[payload];
    };
  }
  int Count(const std::string& payload) const {
    MutexLock lock(mu_);
    auto it = seen_.find(payload);
    return it == seen_.end() ? 0 : it->second;
  }
  size_t Distinct() const {
    MutexLock lock(mu_);
    return seen_.size();
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, int> seen_ GUARDED_BY(mu_);
};

// A persistent subscriber closed while a stream of QoS 1 messages reaches it loses none of them:
// the library acknowledges what it reads, so every message either reaches the handler of the
// closed connection or stays unacknowledged at the broker and reaches the handler of the next
// connection under the same id. Asserted per message: it reached one of the two handlers, and
// neither saw it twice. One that both saw is allowed (at least once): the library queues a message
// for its handler and sends its PUBACK in one step, and when the connection ends before that
// PUBACK has reached the broker, the broker sends it again. Messages are published before, during
// and after the Close.
TEST_F(MqttTest, ClosingAPersistentSessionLosesNoQoS1MessageArrivingMeanwhile) {
  constexpr int kBeforeClose = 50;  // the first handler has seen this many when Close starts
  constexpr int kAfterClose = 200;  // published once Close has returned (the broker keeps them)
  constexpr int kMost = 20000;
  constexpr int kPublishers = 4;
  auto pub = MustDial(UniqueId("stream-pub"));
  ASSERT_TRUE(pub);
  DialOptions o;
  o.address = broker_->host_port();
  o.client_id = UniqueId("stream-kept");
  o.retry_interval = kTestRetryInterval;
  o.persistent_session = true;

  Tally first, second;
  auto sub = Dial(o);
  ASSERT_TRUE(sub.ok()) << sub.status().message();
  ASSERT_TRUE(Subscribe(*sub, "stream/#", first.Handler(), QoS::kAtLeastOnce).ok());

  // Several publishers at once, so that messages arrive while the Close is under way.
  std::atomic<int> next{0};
  std::atomic<int> stop_at{kMost};
  struct Publishing {
    Mutex mu;
    std::vector<int> done GUARDED_BY(mu);  // the messages published so far
  } publishing;
  std::vector<Status> errors(kPublishers);
  std::vector<std::thread> publishers;
  for (int t = 0; t < kPublishers; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = next++; i < stop_at.load(); i = next++) {
        Status st = Publish(pub, "stream/x", std::to_string(i), false, QoS::kAtLeastOnce);
        if (!st.ok()) {
          errors[t] = st;
          return;
        }
        MutexLock lock(publishing.mu);
        publishing.done.push_back(i);
      }
    });
  }
  const auto published_count = [&] {
    MutexLock lock(publishing.mu);
    return static_cast<int>(publishing.done.size());
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return first.Distinct() >= kBeforeClose; }));
  const int at_close = published_count();
  Close(*sub);
  const int after_close = published_count();
  stop_at = std::min(kMost, next.load() + kAfterClose);
  for (std::thread& t : publishers) t.join();
  for (const Status& st : errors) ASSERT_TRUE(st.ok()) << st.message();
  const int total = published_count();
  ASSERT_GT(total, after_close) << "nothing was published after the Close";
  std::vector<int> published;
  {
    MutexLock lock(publishing.mu);
    published = publishing.done;
  }
  std::sort(published.begin(), published.end());
  const size_t seen_by_first = first.Distinct();

  auto back = Dial(o);
  ASSERT_TRUE(back.ok()) << back.status().message();
  ASSERT_TRUE(Subscribe(*back, "stream/#", second.Handler(), QoS::kAtLeastOnce).ok());
  const auto all_seen = [&] {
    for (int i : published) {
      const std::string p = std::to_string(i);
      if (first.Count(p) + second.Count(p) == 0) return false;
    }
    return true;
  };
  testing::WaitUntil(all_seen, 20s);
  // A late redelivery would still come before a message published now.
  Inbox end;
  ASSERT_TRUE(Subscribe(*back, "stream-end", end.Handler("e"), QoS::kAtLeastOnce).ok());
  ASSERT_TRUE(Publish(pub, "stream-end", "end", false, QoS::kAtLeastOnce).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return end.Size() == 1; }));

  EXPECT_EQ(first.Distinct(), seen_by_first) << "the first handler ran after Close returned";
  std::vector<int> lost, twice;
  int both = 0;
  for (int i : published) {
    const std::string p = std::to_string(i);
    const int a = first.Count(p), b = second.Count(p);
    if (a + b == 0) lost.push_back(i);
    if (a > 1 || b > 1) twice.push_back(i);
    if (a == 1 && b == 1) ++both;
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << total << " lost, first " << lost.front()
                            << " (published before Close: " << at_close
                            << ", by its end: " << after_close << ")";
  EXPECT_TRUE(twice.empty()) << twice.size() << " delivered twice to one handler, first "
                             << twice.front();
  RecordProperty("seen_by_both_handlers", both);
  Close(*back);
  Close(pub);
}

}  // namespace
}  // namespace acs::mqtt
