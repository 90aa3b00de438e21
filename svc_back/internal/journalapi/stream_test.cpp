// Live streams: the operational stream over HTTP and the hub that feeds its clients.
#include "svc_back/internal/journalapi/test_fixture.h"

#include <thread>

#include "common/http/server.h"
#include "common/testing/raw_http.h"
#include "common/testing/wait.h"

namespace acs::journalapi::testing {
namespace {

// Both clients send the same query and differ only in the X-Live header, so the test shows that
// the permission, not the query parameter alone, lets live-only records through.
TEST_F(JournalTest, OperationalStreamOverHttp) {
  server_->SetPermissionChecker([](const http::Request& r, const std::string& key) {
    return key == "equipment.devices.read" && r.headers.Get("X-Live") == "1";
  });
  http::ServerOptions opts;
  // Port 0 lets the system choose a free port; BoundAddress() reports it once Listen() has
  // succeeded.
  opts.addr = "127.0.0.1:0";
  http::Server srv(opts, handler_);
  ASSERT_TRUE(srv.Listen().ok());
  std::thread serve([&] { srv.Serve().IgnoreError(); });
  auto open_stream = [&](const std::string& query, bool live) {
    auto c = std::make_unique<acs::testing::RawHttpClient>(srv.BoundAddress());
    c->Send("GET /api/v1/journal/stream/operational?" + query + " HTTP/1.1\r\nHost: x\r\n" +
            (live ? "X-Live: 1\r\n" : "") + "\r\n");
    // The handler subscribes to the hub before it sends this comment, so a client that has read it
    // will get later events.
    auto hello = c->ReadUntil(": ok\n\n");
    EXPECT_TRUE(hello.has_value());
    if (hello) {
      EXPECT_NE(hello->find("text/event-stream"), std::string::npos);
    }
    return c;
  };
  auto with_live = open_stream("category=access&includeLiveOnlyEquipment=yes", true);
  auto without = open_stream("category=access&includeLiveOnlyEquipment=yes", false);
  // A stream carries only what is broadcast after its subscription, so both must be registered
  // before the first Append.
  ASSERT_TRUE(::acs::testing::WaitUntil([&] { return server_->hub().ClientCount() >= 2; }));
  Append(Simple("person.updated", 1000, "audit-event"));
  JournalEvent live;
  live.category = "live";
  live.domain = "equipment";
  live.type_code = "device.card_read";
  live.summary = "live-card";
  live.live_only = true;
  live.live_key = "k1";
  server_->PublishEvent(live);
  // This event matches both filters and is sent last. Reading up to it shows what became of the
  // earlier two, so their absence can be checked without a timeout.
  Append(Simple("access.denied", 2000, "access-event"));

  auto got = with_live->ReadUntil("access-event");
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("\"liveOnly\":true"), std::string::npos);
  EXPECT_EQ(got->find("audit-event"), std::string::npos);
  EXPECT_NE(got->find("data: {\"eventId\":"), std::string::npos);
  auto other = without->ReadUntil("access-event");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->find("live-card"), std::string::npos);

  acs::testing::RawHttpClient post(srv.BoundAddress());
  post.Send(
      "POST /api/v1/journal/stream/operational HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  auto answer = post.ReadUntil("\r\n");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("405"), std::string::npos);

  // The two streams are still open here, hence the short deadline; join() needs Serve() to have
  // returned.
  srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)).IgnoreError();
  serve.join();
}

// Of 130 messages 128 stay queued and two are lost. The test does not check which two, only that a
// drained queue takes message 131 again.
TEST(HubTest, SlowClientLosesOverflowThenResumes) {
  Hub hub;
  auto q = hub.Subscribe();
  auto make = [](int64_t id) {
    JournalEvent e;
    e.event_id = id;
    return HubMessage{std::make_shared<const JournalEvent>(e),
                      std::make_shared<const std::string>("x")};
  };
  for (int i = 1; i <= 130; ++i) hub.Broadcast(make(i));
  EXPECT_EQ(q->Queued(), 128u);
  for (int i = 0; i < 128; ++i) q->TryPop();
  hub.Broadcast(make(131));
  auto m = q->TryPop();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->value.event->event_id, 131);
  hub.Unsubscribe(q);
  EXPECT_EQ(hub.ClientCount(), 0u);
}

}  // namespace
}  // namespace acs::journalapi::testing
