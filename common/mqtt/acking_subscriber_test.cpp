// The acknowledging subscriber against a real mosquitto broker: a message is the broker's until it
// is acknowledged (whatever ends the connection before), PUBACKs follow the arrival order, the
// session keeps what is published while the subscriber is away, reading pauses at the bound of
// unacknowledged messages, the subscriber comes back after the broker's restart, and it speaks
// over WebSocket and TLS as over TCP.
#include "common/mqtt/acking_subscriber.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/mqtt.h"
#include "common/sync/mutex.h"
#include "common/testing/child_process.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace acs::mqtt {
namespace {

using namespace std::chrono_literals;

// The deliveries one subscriber got, in order.
class Inbox {
 public:
  // The returned function captures `this`, so an inbox must outlive the subscriber that uses it;
  // the tests declare the inbox first, and locals are destroyed in reverse order. It only stores
  // the delivery, because it runs on the subscriber's I/O thread and must not hold it up.
  AckingSubscriber::Handler Handler() {
    return [this](std::shared_ptr<Delivery> d) {
      MutexLock lock(mu_);
      got_.push_back(std::move(d));
    };
  }
  size_t Count() const {
    MutexLock lock(mu_);
    return got_.size();
  }
  // Returns once at least `n` deliveries are in, or false after 10 s. More than `n` also passes,
  // so a test that needs an exact number checks Count() or Payloads() as well.
  bool WaitCount(size_t n) const {
    return testing::WaitUntil([&] { return Count() >= n; }, 10s);
  }
  std::shared_ptr<Delivery> At(size_t i) const {
    MutexLock lock(mu_);
    // at() throws when the index is not filled yet, so a WaitCount for it comes first.
    return got_.at(i);
  }
  std::vector<std::string> Payloads() const {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& d : got_) out.push_back(d->payload());
    return out;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Delivery>> got_ GUARDED_BY(mu_);
};

class AckingSubscriberTest : public ::testing::Test {
 protected:
  // Every test gets a plain broker here; the WebSocket and TLS tests call StartBroker again, which
  // replaces it.
  void SetUp() override { StartBroker(""); }

  // With `second_listener` (its settings), the broker also listens on a port of its own for it.
  void StartBroker(const std::string& second_listener) {
    // The publisher belongs to the broker about to be replaced, so it is closed while that broker
    // still runs.
    if (pub_) Close(pub_);
    auto b = second_listener.empty()
                 ? testing::MosquittoBroker::Start()
                 : testing::MosquittoBroker::StartWithSecondListener(second_listener);
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
    DialOptions o;
    o.address = broker_->host_port();
    // A broker drops the older of two connections with the same client id, so publisher and
    // subscriber carry different prefixes.
    o.client_id = "acking-pub-" + std::to_string(::getpid());
    o.retry_interval = 100ms;
    auto p = Dial(o);
    ASSERT_TRUE(p.ok()) << p.status().message();
    pub_ = *p;
  }
  void TearDown() override {
    if (pub_) Close(pub_);
  }

  AckingSubscriberOptions Options(const std::string& address = "") {
    AckingSubscriberOptions o;
    o.address = address.empty() ? broker_->host_port() : address;
    // The id is the same on every call within the process. That is what lets a second subscriber
    // in a test take up the session, and the unacknowledged messages, of the first.
    o.client_id = "acking-sub-" + std::to_string(::getpid());
    o.retry_interval = 100ms;
    o.filters = {"t/#"};
    return o;
  }
  // Null when Start fails, so callers assert the result before using it. Waiting for the
  // SUBSCRIBE's answer matters on a new session: the broker keeps nothing for a filter it does not
  // know yet.
  std::unique_ptr<AckingSubscriber> Subscribed(Inbox& inbox, AckingSubscriberOptions o) {
    auto s = AckingSubscriber::Start(std::move(o), inbox.Handler());
    EXPECT_TRUE(s.ok()) << s.status().message();
    if (!s.ok()) return nullptr;
    EXPECT_TRUE((*s)->WaitSubscribed(10s));
    return std::move(*s);
  }
  void Send(const std::string& payload) {
    // At QoS 1 a successful Publish means the broker has taken the message, so successive calls
    // arrive in order. The assertion ends only this helper, not the calling test.
    ASSERT_TRUE(Publish(pub_, "t/x", payload, false, QoS::kAtLeastOnce).ok());
  }

  // Declared before `pub_`, so the client is destroyed before its broker.
  std::unique_ptr<testing::MosquittoBroker> broker_;
  std::shared_ptr<Client> pub_;
};

TEST_F(AckingSubscriberTest, AMessageIsTheBrokersUntilItAndEveryEarlierOneAreAcknowledged) {
  Inbox first;
  auto sub = Subscribed(first, Options());
  ASSERT_TRUE(sub);
  for (const char* m : {"m1", "m2", "m3"}) Send(m);
  ASSERT_TRUE(first.WaitCount(3));
  EXPECT_EQ(first.Payloads(), (std::vector<std::string>{"m1", "m2", "m3"}));
  // m3 acknowledged before m2, which never is: m3's PUBACK waits behind it.
  first.At(0)->Acknowledge();
  first.At(2)->Acknowledge();
  EXPECT_TRUE(first.At(1)->Current());
  // Only m1's PUBACK has gone out by now: m3's waits for m2, and closing does not release it. The
  // broker therefore still holds m2 and m3.
  sub->Close();
  EXPECT_FALSE(first.At(1)->Current());
  first.At(1)->Acknowledge();  // too late: the connection is gone

  Inbox second;
  auto again = Subscribed(second, Options());
  ASSERT_TRUE(again);
  // A fresh message behind the two redelivered ones. Had m1 been kept by the broker, or m3
  // forgotten, the list of three below would differ.
  Send("m4");
  ASSERT_TRUE(second.WaitCount(3));
  EXPECT_EQ(second.Payloads(), (std::vector<std::string>{"m2", "m3", "m4"}));
  EXPECT_TRUE(second.At(0)->duplicate());
  EXPECT_FALSE(second.At(2)->duplicate());
}

TEST_F(AckingSubscriberTest, WhatIsPublishedWhileTheSubscriberIsAwayOrNotDeliveringComesNextTime) {
  Inbox first;
  auto sub = Subscribed(first, Options());
  ASSERT_TRUE(sub);
  Send("before");
  ASSERT_TRUE(first.WaitCount(1));
  first.At(0)->Acknowledge();
  sub->StopDelivering();
  Send("not delivered");
  // Nothing signals that a message was withheld, so the test allows time for a wrong delivery to
  // show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first.Count(), 1u);
  sub->Close();
  for (int i = 0; i < 5; ++i) Send("away " + std::to_string(i));

  Inbox second;
  auto again = Subscribed(second, Options());
  ASSERT_TRUE(again);
  // Six: the one withheld from the first subscriber, still unacknowledged, and the five sent while
  // nobody was connected.
  ASSERT_TRUE(second.WaitCount(6));
  EXPECT_EQ(second.Payloads(), (std::vector<std::string>{"not delivered", "away 0", "away 1",
                                                         "away 2", "away 3", "away 4"}));
}

TEST_F(AckingSubscriberTest, ReadingPausesWhileTheBoundOfUnacknowledgedMessagesIsReached) {
  Inbox inbox;
  AckingSubscriberOptions o = Options();
  o.max_unacknowledged = 2;
  auto sub = Subscribed(inbox, o);
  ASSERT_TRUE(sub);
  // All five sends succeed although the subscriber stops reading after two, since the broker
  // answers the publisher on its own.
  for (int i = 0; i < 5; ++i) Send("m" + std::to_string(i));
  ASSERT_TRUE(inbox.WaitCount(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inbox.Count(), 2u);
  // Acknowledged out of order, m1 still counts against the bound of 2, so no room is made for m2.
  inbox.At(1)->Acknowledge();  // still behind m0
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inbox.Count(), 2u);
  // Releases m0 and, with it, the waiting m1. Both places become free at once, so exactly m2 and
  // m3 can follow, which makes four.
  inbox.At(0)->Acknowledge();
  ASSERT_TRUE(inbox.WaitCount(4));
  inbox.At(2)->Acknowledge();
  inbox.At(3)->Acknowledge();
  ASSERT_TRUE(inbox.WaitCount(5));
  EXPECT_EQ(inbox.Payloads(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
}

TEST_F(AckingSubscriberTest, ComesBackAndSubscribesAgainAfterTheBrokersRestart) {
  Inbox inbox;
  auto sub = Subscribed(inbox, Options());
  ASSERT_TRUE(sub);
  ASSERT_TRUE(broker_->Restart().ok());
  // The test broker keeps nothing across its restart: the session is made anew and subscribed.
  ASSERT_TRUE(testing::WaitUntil([&] { return sub->IsConnected(); }, 10s));
  ASSERT_TRUE(sub->WaitSubscribed(10s));
  // The publisher lost its connection too, and Send would fail until it is back.
  ASSERT_TRUE(testing::WaitUntil([&] { return pub_->IsConnected(); }, 10s));
  Send("after");
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(inbox.At(0)->payload(), "after");
}

TEST_F(AckingSubscriberTest, SpeaksOverWebSocketAsOverTcp) {
  // The publisher stays on the plain TCP port, so a message crosses from one transport to the
  // other inside the broker.
  StartBroker("protocol websockets\n");
  const std::string port = std::to_string(broker_->second_port());
  Inbox first;
  auto sub = Subscribed(first, Options("ws://127.0.0.1:" + port));
  ASSERT_TRUE(sub);
  Send("over websocket");
  ASSERT_TRUE(first.WaitCount(1));
  EXPECT_EQ(first.At(0)->topic(), "t/x");
  sub->Close();  // unacknowledged

  Inbox second;
  // The first address had no path and this one names "/mqtt", the default. The unacknowledged
  // message arriving here shows that both reach the same session.
  auto again = Subscribed(second, Options("ws://127.0.0.1:" + port + "/mqtt"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(second.WaitCount(1));
  EXPECT_EQ(second.At(0)->payload(), "over websocket");
}

// Over TLS the broker's certificate is checked against the trust store (here one certificate the
// test makes, named by SSL_CERT_FILE) and the host name: an untrusted broker, or a trusted one
// under another name, gets no connection.
TEST_F(AckingSubscriberTest, SpeaksOverTlsToATrustedBrokerOnly) {
  testing::TempDir dir("acking-tls");
  ASSERT_TRUE(dir.ok());
  const std::string cert = dir.File("cert.pem"), key = dir.File("key.pem");
  testing::ProgramRun made = testing::RunProgram(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
       "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.stderr_text;
  StartBroker("certfile " + cert + "\nkeyfile " + key + "\n");
  const std::string port = std::to_string(broker_->second_port());
  const std::string address = "ssl://127.0.0.1:" + port;

  Inbox untrusted;
  auto refused = AckingSubscriber::Start(Options(address), untrusted.Handler());
  // Start succeeds even so: it checks only the options and connects in the background, so a
  // refused certificate shows only as a subscription that never comes.
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE((*refused)->WaitSubscribed(1500ms)) << "connected to a broker it cannot trust";
  (*refused)->Close();

  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // Trusted, but not for that name.
  Inbox misnamed;
  // "localhost" leads to the same listener, but the certificate does not list it, so the name
  // check alone can refuse it.
  auto wrong_name = AckingSubscriber::Start(Options("ssl://localhost:" + port), misnamed.Handler());
  ASSERT_TRUE(wrong_name.ok());
  EXPECT_FALSE((*wrong_name)->WaitSubscribed(1500ms)) << "connected to a broker of another name";
  (*wrong_name)->Close();
  Inbox trusted;
  // The variable has to stay set until the handshake is over, which Subscribed waits for. It is
  // removed before the assertion, so a failure here does not leave it to later tests.
  auto sub = Subscribed(trusted, Options(address));
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(sub);
  Send("over tls");
  ASSERT_TRUE(trusted.WaitCount(1));
  EXPECT_EQ(trusted.At(0)->payload(), "over tls");
}

TEST(AckingSubscriberStart, RefusesOptionsItCannotUse) {
  struct Case {
    std::string name;
    AckingSubscriberOptions o;
    std::string error;
  };
  // Each case has one defect and is otherwise usable, so the message can only come from that
  // defect. A client id of one space counts as missing.
  const Case cases[] = {
      {"no address", {.client_id = "c", .filters = {"a"}}, "missing Address"},
      {"no client id",
       {.address = "127.0.0.1:1", .client_id = " ", .filters = {"a"}},
       "missing ClientID"},
      {"no filter", {.address = "127.0.0.1:1", .client_id = "c"}, "no topic filter"},
      {"bad filter",
       {.address = "127.0.0.1:1", .client_id = "c", .filters = {"a/#/b"}},
       "invalid topic filter a/#/b"},
      {"no host",
       {.address = "tcp://:1883", .client_id = "c", .filters = {"a"}},
       "mqtt: unsupported address tcp://:1883"},
  };
  for (const Case& c : cases) {
    auto s = AckingSubscriber::Start(c.o, [](std::shared_ptr<Delivery>) {});
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.status().message(), c.error) << c.name;
  }
  // The options are valid here, so only the null handler can be refused.
  auto s = AckingSubscriber::Start({.address = "127.0.0.1:1", .client_id = "c", .filters = {"a"}},
                                   nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "nil handler");
}

}  // namespace
}  // namespace acs::mqtt
