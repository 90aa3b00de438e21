// The live streams end to end: messages published on a real mosquitto broker, read as SSE frames
// over HTTP from a real server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/http/server.h"
#include "common/log/log.h"
#include "common/sync/mutex.h"
#include "common/testing/concurrently.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/raw_http.h"
#include "common/testing/wait.h"
#include "svc_back/internal/webui/webui.h"

namespace acs::webui {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;
using testing::SseEvent;

// The serial is a level of the MQTT topics below, so published topics and expected filters must
// both carry it.
constexpr const char* kSerial = "S1";

// Fixture with a broker, a server and two MQTT clients, one used by the server and one for
// publishing. Tests call StartServer themselves, so that a test can leave retained messages on the
// broker before the server subscribes.
class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSink([this](std::string_view line) {
      // Locked because lines can be logged from other threads while a test reads them.
      MutexLock l(log_mu_);
      log_.emplace_back(line);
    });
    auto b = acs::testing::MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
    // The server's client and the publisher, dialled at once: the MQTT library's wait for a
    // second connection is paid once.
    auto dial = [this](const char* id, std::shared_ptr<mqtt::Client>* out) {
      // Fills the output pointer only on success. After a failed dial it stays null, which
      // TearDown checks for.
      mqtt::DialOptions d;
      d.address = broker_->host_port();
      d.client_id = id;
      auto c = mqtt::Dial(d);
      if (c.ok()) *out = *c;
      return c.status();
    };
    Status dialled = acs::testing::RunConcurrently({
        [&] { return dial("webui-test-back", &back_); },
        [&] { return dial("webui-test-pub", &pub_); },
    });
    ASSERT_TRUE(dialled.ok()) << dialled.message();
  }

  void StartServer() {
    Options o;
    // The spaces are deliberate: the filters expected in SubscriptionsAreLoggedInOrder hold a
    // plain "S1", so the serial has to be trimmed on the way.
    o.controller_serial = std::string(" ") + kSerial + " ";
    o.mqtt_client = back_;
    o.docs_dir = "/nonexistent";
    o.timing = StreamTiming{.ping = 300ms, .clock = 1s};
    // Wraps the stream handlers: a request without the test header gets 401 and never reaches
    // them. Open sends the header and expects 200.
    o.sse_guard = [](http::Handler next) -> http::Handler {
      return [next](http::ResponseWriter& w, http::Request& r) {
        if (r.headers.Get("X-Test-Auth") != "yes") return http::PlainError(w, 401, "no");
        next(w, r);
      };
    };
    streams_ = RegisterWithStreams(mux_, o);
    http::ServerOptions so;
    // Port 0 lets the system pick a free one; clients get the real address from BoundAddress.
    so.addr = "127.0.0.1:0";
    so.base_cancel = base_.token();
    server_ = std::make_unique<http::Server>(so, mux_.AsHandler());
    ASSERT_TRUE(server_->Listen().ok());
    // Serve blocks until the server is shut down, so it runs on its own thread and TearDown
    // collects its result.
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    // Cancelled before Shutdown: a stream with a live client ends only through its cancel token,
    // so open streams would otherwise use up the 2 s allowed for shutting down.
    base_.Cancel();
    if (server_) {
      server_->Shutdown(std::chrono::steady_clock::now() + 2s).IgnoreError();
      serve_.get().IgnoreError();
    }
    if (back_) {
      mqtt::Forget(back_);
      back_->Disconnect();
    }
    if (pub_) pub_->Disconnect();
    // The sink captures this fixture, so it must be removed before the fixture is destroyed, and
    // after the server has stopped.
    SetLogSink(nullptr);
  }

  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    Status st = mqtt::Publish(pub_, topic, payload, retain);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  std::unique_ptr<RawHttpClient> Open(const std::string& path, int rcvbuf = 0) {
    auto c = std::make_unique<RawHttpClient>();
    // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that
    // returns void. The stream's events, from ": ok" on, are left for the caller to read.
    EXPECT_TRUE(c->Connect(server_->BoundAddress(), rcvbuf));
    c->Get(path, {"X-Test-Auth: yes"});
    EXPECT_TRUE(c->ReadHead());
    EXPECT_EQ(c->status(), 200);
    return c;
  }

  // Reads until an event with data satisfying `match` arrives; returns it (or an empty event).
  static SseEvent ReadData(RawHttpClient& c, const std::function<bool(const SseEvent&)>& match,
                           std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // Events that do not match are dropped, which skips ": ok", pings and clock ticks. Callers
      // must therefore ask for events in the order they arrive. The short read time lets the loop
      // test its own deadline.
      for (const auto& e : c.ReadEvents(1, 200ms))
        if (e.has_data && match(e)) return e;
    }
    return SseEvent{};
  }

  std::vector<std::string> Logs() {
    MutexLock l(log_mu_);
    return log_;
  }

  std::unique_ptr<acs::testing::MosquittoBroker> broker_;
  std::shared_ptr<mqtt::Client> back_, pub_;
  http::Mux mux_;
  std::shared_ptr<LiveStreams> streams_;
  CancelSource base_;
  std::unique_ptr<http::Server> server_;
  std::future<Status> serve_;
  Mutex log_mu_;
  std::vector<std::string> log_ GUARDED_BY(log_mu_);
};

TEST_F(StreamsTest, SubscriptionsAreLoggedInOrder) {
  StartServer();
  std::vector<std::string> got;
  for (const auto& l : Logs())
    if (l.starts_with("webui: ")) got.push_back(l);
  // The order is the one of the queue numbers in SSEStream. In a filter "+" stands for exactly one
  // topic level and "#" for all that remain, so ".../line/effective/+" takes ".../effective/3" but
  // not ".../effective/3/dev/7", which belongs to device state.
  const std::vector<std::string> want = {
      "webui: device events SSE enabled (mqtt filter=FEMO/event/S1/dev/#)",
      "webui: device state SSE enabled (mqtt filter=FEMO/state/S1/line/effective/+/dev/+)",
      "webui: line state SSE enabled (mqtt filter=FEMO/state/S1/line/effective/+)",
      "webui: access object state SSE enabled (mqtt filter=FEMO/state/S1/access_obj/+)",
      "webui: service state SSE enabled (mqtt filter=FEMO/state/S1/service/+)",
      "webui: osdp instance log SSE enabled (mqtt filter=FEMO/log/osdp/S1/+)",
      "webui: hw-change SSE enabled (mqtt filter=FEMO/data_change/S1/#)",
  };
  EXPECT_EQ(got, want);
}

TEST_F(StreamsTest, ServiceStateReplayTombstoneAndPing) {
  const std::string a = "FEMO/state/S1/service/svc_osdp";
  const std::string b = "FEMO/state/S1/service/svc_behavior";
  // Retained and published before the server subscribes, so the broker has to deliver both states
  // on subscription.
  Publish(a, R"({"state":"running"})", true);
  Publish(b, R"({"state":"stopped"})", true);
  StartServer();
  // Delivery from the broker runs in the background; connecting earlier could find one state or
  // none to replay.
  ASSERT_TRUE(testing::WaitUntil([&] { return streams_->service_state->snapshot().size() == 2; }));

  auto c = Open("/sse/service-state");
  auto evs = c->ReadEvents(3);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].comment, "ok");
  // A set, because the replay order is not part of the contract.
  std::set<std::string> replay = {evs[1].data, evs[2].data};
  EXPECT_EQ(replay,
            (std::set<std::string>{
                R"({"topic":"FEMO/state/S1/service/svc_osdp","env":{"state":"running"}})",
                R"({"topic":"FEMO/state/S1/service/svc_behavior","env":{"state":"stopped"}})"}));

  // Clearing the retained state sends the tombstone; a later client gets nothing for it.
  Publish(a, "", true);
  auto tomb =
      ReadData(*c, [](const SseEvent& e) { return e.data.find("tombstone") != e.data.npos; });
  EXPECT_EQ(tomb.data, R"({"tombstone":true,"topic":"FEMO/state/S1/service/svc_osdp"})");
  // Opened only after the tombstone was read. DeleteRetained erases the kept frame before it
  // offers the tombstone, so this client's snapshot can no longer hold the cleared service: it
  // gets ": ok" and the one state left.
  auto late = Open("/sse/service-state");
  auto late_evs = late->ReadEvents(2);
  ASSERT_EQ(late_evs.size(), 2u);
  EXPECT_EQ(late_evs[1].data,
            R"({"topic":"FEMO/state/S1/service/svc_behavior","env":{"state":"stopped"}})");

  // Quiet stream: pings.
  bool pinged = false;
  // Up to ten reads of 500 ms, about 5 s in all, against a ping period of 300 ms.
  for (int i = 0; i < 10 && !pinged; ++i)
    for (const auto& e : late->ReadEvents(1, 500ms)) pinged |= e.comment == "ping";
  EXPECT_TRUE(pinged);
  Publish(b, "", true);  // leave the broker clean
}

TEST_F(StreamsTest, ClearedLineStateIsKeptAsNull) {
  StartServer();
  auto c = Open("/sse/line-state");
  // The client joins the hub before ": ok" is written, so once that is read the publish below
  // finds it there.
  ASSERT_EQ(c->ReadEvents(1)[0].comment, "ok");
  const std::string topic = "FEMO/state/S1/line/effective/3";
  Publish(topic, R"({"lineNo":3})", true);
  EXPECT_EQ(ReadData(*c, [](const SseEvent&) { return true; }).data,
            R"({"topic":"FEMO/state/S1/line/effective/3","env":{"lineNo":3}})");
  // An empty retained payload removes the message from the broker. For a line the hub still keeps
  // a frame, with a null env, where a cleared service state is forgotten.
  Publish(topic, "", true);
  const std::string cleared = R"({"topic":"FEMO/state/S1/line/effective/3","env":null})";
  EXPECT_EQ(ReadData(*c, [](const SseEvent&) { return true; }).data, cleared);
  // A client that connects after the clearing must get the null state as replay, not silence.
  auto late = Open("/sse/line-state");
  auto evs = late->ReadEvents(2);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].data, cleared);
}

TEST_F(StreamsTest, DeviceEventsHwChangeAndCombinedStream) {
  StartServer();
  auto events = Open("/sse/device-events");
  auto hw = Open("/sse/hw-change");
  auto all = Open("/sse/stream");
  ASSERT_EQ(events->ReadEvents(1)[0].comment, "ok");
  ASSERT_EQ(hw->ReadEvents(1)[0].comment, "ok");
  auto head = all->ReadEvents(2);
  ASSERT_EQ(head.size(), 2u);
  EXPECT_EQ(head[0].comment, "ok");
  EXPECT_EQ(head[1].event, "time");
  // One client is the hw-change stream, the other the combined stream. The latter joins this hub
  // last, so a count of two means it is in all the others as well.
  ASSERT_TRUE(testing::WaitUntil([&] { return streams_->hw_change->ClientCount() == 2; }));

  // Pretty-printed payload: several data lines, the same bytes after joining, one event.
  const std::string dev = "{\n  \"payload\": {\"eventType\": \"card_read\"}\n}";
  Publish("FEMO/event/S1/dev/7", dev);
  EXPECT_EQ(ReadData(*events, [](const SseEvent&) { return true; }).data, dev);
  // Clock ticks arrive on this connection too, so the event is picked by its name.
  auto named = ReadData(*all, [](const SseEvent& e) { return e.event == "device-events"; });
  EXPECT_EQ(named.data, dev);

  // Keypad digits never reach a stream.
  Publish("FEMO/event/S1/dev/7",
          R"({"payload":{"eventType":"key_press","data":{"keys":"1234","keysHex":"31323334"}}})");
  auto key = ReadData(*events, [](const SseEvent&) { return true; });
  // Both values become the same three characters, though one had four and the other eight, so the
  // length is hidden too; the rest of the JSON is unchanged.
  EXPECT_EQ(key.data,
            R"({"payload":{"eventType":"key_press","data":{"keys":"***","keysHex":"***"}}})");

  Publish(
      "FEMO/data_change/S1/dev_list_item_change",
      R"({"device":{"id":1,"props":{"secureChannel":{"confirmedScbk":"00112233445566778899AABBCCDDEEFF"}}}})");
  auto change = ReadData(*hw, [](const SseEvent&) { return true; });
  // The key's value is replaced by a flag that only says one is set.
  EXPECT_EQ(change.data,
            R"({"kind":"data_change","changeType":"dev_list_item_change","env":{"device":{"id":1,)"
            R"("props":{"secureChannel":{"confirmedScbkSet":true}}}}})");
  // All topic levels after the serial form the change type, so "a/b" keeps its slash.
  Publish("FEMO/data_change/S1/a/b", "{}");
  EXPECT_EQ(ReadData(*hw, [](const SseEvent&) { return true; }).data,
            R"({"kind":"data_change","changeType":"a/b","env":{}})");
  // The hw-change hub is fed from further topics as well, told apart by "kind": this one has no
  // change type, and the osdp event below carries its full topic instead.
  Publish("FEMO/dev_replace/S1", R"({"x":1})");
  EXPECT_EQ(ReadData(*hw, [](const SseEvent&) { return true; }).data,
            R"({"kind":"dev_replace","env":{"x":1}})");
  Publish("FEMO/event/S1/osdp/2", R"({"y":2})");
  EXPECT_EQ(ReadData(*hw, [](const SseEvent&) { return true; }).data,
            R"({"kind":"osdp_event","topic":"FEMO/event/S1/osdp/2","env":{"y":2}})");
  Publish("FEMO/data_change/S1/bad", "{not json");  // dropped
  Publish("FEMO/log/osdp/S1/1", R"({"line":"hello"})");
  auto log = ReadData(*all, [](const SseEvent& e) { return e.event == "osdp-instance-log"; });
  EXPECT_EQ(log.data, R"({"topic":"FEMO/log/osdp/S1/1","env":{"line":"hello"}})");
  // Absence can only be tested against a deadline: the empty event returned after 300 ms has no
  // data.
  auto hw_named = ReadData(
      *all,
      [](const SseEvent& e) { return e.event == "hw-change" && e.data.find("bad") != e.data.npos; },
      300ms);
  EXPECT_FALSE(hw_named.has_data);
}

TEST_F(StreamsTest, SlowReaderDoesNotDelayFastOne) {
  StartServer();
  // A small receive buffer makes the kernel take in little for the client that does not read.
  auto slow = Open("/sse/device-events", 4096);
  auto fast = Open("/sse/device-events");
  ASSERT_EQ(slow->ReadEvents(1)[0].comment, "ok");
  ASSERT_EQ(fast->ReadEvents(1)[0].comment, "ok");
  ASSERT_TRUE(testing::WaitUntil([&] { return streams_->device_events->ClientCount() == 2; }));

  // Large events, so the slow client's socket and queue fill up while it does not read.
  constexpr int kEvents = 200;
  // The 200 events come to about 13 MB. The slow client's queue holds 128 of them, so to lose none
  // its connection would have to absorb some 72 more, about 4.5 MB.
  const std::string pad(64 * 1024, 'x');
  // Publishes on its own thread so that the fast client is read at the same time; left unread, its
  // queue would fill up and lose frames too.
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i)
      Publish("FEMO/event/S1/dev/1", "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
  });
  int fast_got = 0;
  // Ends the loop if frames go missing, so the test fails on the count instead of hanging.
  auto end = std::chrono::steady_clock::now() + 20s;
  while (fast_got < kEvents && std::chrono::steady_clock::now() < end) {
    for (const auto& e : fast->ReadEvents(1, 500ms))
      if (e.has_data) ++fast_got;
  }
  // Reached on every path, as no fatal assertion stands between the start and here; destroying a
  // thread that is still joinable would end the process.
  publisher.join();
  EXPECT_EQ(fast_got, kEvents);

  // Drain the slow client until no data has come for a while (pings keep coming).
  int slow_got = 0;
  auto last_data = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_data < 1500ms) {
    for (const auto& e : slow->ReadEvents(1, 200ms)) {
      if (e.has_data) {
        ++slow_got;
        // Moved on by data only. Pings keep arriving, so counting them as activity would keep the
        // loop from ending.
        last_data = std::chrono::steady_clock::now();
      }
    }
  }
  // Some data shows that the slow client stayed connected; fewer than 200 events shows that frames
  // were dropped for it rather than making the publisher wait.
  EXPECT_GT(slow_got, 0);
  EXPECT_LT(slow_got, kEvents);
}

TEST(StreamsNoMqttTest, CombinedStreamServesClockAndPingsOnly) {
  http::Mux mux;
  // No MQTT client is set, so no messages feed the hubs, yet the stream must still be served.
  Options o;
  o.docs_dir = "/nonexistent";
  o.timing = StreamTiming{.ping = 250ms, .clock = 100ms};
  o.sse_guard = [](http::Handler next) { return next; };
  auto streams = RegisterWithStreams(mux, o);
  CancelSource base;
  http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.base_cancel = base.token();
  http::Server server(so, mux.AsHandler());
  ASSERT_TRUE(server.Listen().ok());
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });
  {
    RawHttpClient c;
    ASSERT_TRUE(c.Connect(server.BoundAddress()));
    c.Get("/sse/stream");
    ASSERT_TRUE(c.ReadHead());
    // With ticks every 100 ms and a ping at 250 ms, eight blocks are about ": ok", the times at 0,
    // 100 and 200, the ping, then 300, 400 and 500, so a ping falls well inside them.
    auto evs = c.ReadEvents(8);
    ASSERT_GE(evs.size(), 8u);
    EXPECT_EQ(evs[0].comment, "ok");
    bool ping = false;
    for (size_t i = 1; i < evs.size(); ++i) {
      if (evs[i].comment == "ping") {
        ping = true;
        continue;
      }
      EXPECT_EQ(evs[i].event, "time");
    }
    EXPECT_TRUE(ping);
  }
  // Same order as in the fixture: cancel the streams, shut down, then collect Serve, which uses
  // the local server by reference and must finish before it goes out of scope.
  base.Cancel();
  server.Shutdown(std::chrono::steady_clock::now() + 2s).IgnoreError();
  serve.get().IgnoreError();
}

}  // namespace
}  // namespace acs::webui
