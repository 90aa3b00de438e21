/*
 * Checks the stream format, the Writer's failure policy and the client queues. The Writer runs
 * against a recorder that can refuse from a chosen write or flush on, so the bytes kept and the
 * calls counted show where the stream stopped. The queue tests mostly pop with a deadline of now,
 * which takes what is queued without a real wait.
 */
#include "common/sse/sse.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/testing/recorder.h"

namespace acs::sse {
namespace {

using namespace std::chrono_literals;

TEST(SseFormatTest, FramesBecomeWellFormedDataLines) {
  struct Case {
    std::string frame;
    std::string want;
  };
  // CR LF counts as one break and a lone CR as another, while a break at the end leaves an empty
  // last line that still gets its own "data: ".
  const Case cases[] = {
      {"abc", "data: abc\n\n"},
      {"", "data: \n\n"},
      {"a\nb", "data: a\ndata: b\n\n"},
      {"a\r\nb\rc", "data: a\ndata: b\ndata: c\n\n"},
      {"x\n", "data: x\ndata: \n\n"},
      // A frame cannot forge a field or an event of its own.
      {"{}\n\nevent: forged\ndata: evil",
       "data: {}\ndata: \ndata: event: forged\ndata: data: evil\n\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendData(out, c.frame);
    EXPECT_EQ(out, c.want) << c.frame;
  }
  std::string named;
  AppendEvent(named, "device-events", "p\nq");
  EXPECT_EQ(named, "event: device-events\ndata: p\ndata: q\n\n");
  std::string comment;
  AppendComment(comment, "ping");
  EXPECT_EQ(comment, ": ping\n\n");
}

// A recorder whose client goes away at a given write or flush.
class DroppingWriter : public testing::ResponseRecorder {
 public:
  int fail_write_at = -1;  // 0-based index of the first write that fails
  int fail_flush_at = -1;
  int writes = 0, flush_calls = 0;

  bool Write(std::string_view data) override {
    // The counter moves only when a failing index is set, because && stops early otherwise. It
    // includes the refused call, and >= keeps refusing after it.
    if (fail_write_at >= 0 && writes++ >= fail_write_at) return false;
    return ResponseRecorder::Write(data);
  }
  bool Flush() override {
    if (fail_flush_at >= 0 && flush_calls++ >= fail_flush_at) return false;
    return ResponseRecorder::Flush();
  }
};

TEST(SseWriterTest, StartSetsStreamHeaders) {
  for (std::string_view cache : {"no-store", "no-cache, no-transform"}) {
    testing::ResponseRecorder rec;
    Writer out(rec);
    out.Start(cache);
    ASSERT_TRUE(out.Comment("ok"));
    EXPECT_EQ(rec.code(), 200);
    const auto& h = rec.result_headers();
    EXPECT_EQ(h.Get("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(h.Get("Cache-Control"), cache);
    EXPECT_EQ(h.Get("Connection"), "keep-alive");
    EXPECT_EQ(h.Get("X-Accel-Buffering"), "no");
    EXPECT_EQ(rec.body(), ": ok\n\n");
    // One flush in total, from the comment: Start flushes nothing itself.
    EXPECT_EQ(rec.flushes(), 1);
  }
}

TEST(SseWriterTest, FirstFailedWriteOrFlushEndsTheStream) {
  struct Case {
    const char* name;
    int fail_write_at, fail_flush_at;
    std::string sent;  // what reached the client
  };
  // In the last case "data: a" is in the body although its call fails: the write went through and
  // only the flush after it was refused.
  const Case cases[] = {
      {"no failure", -1, -1, ": ok\n\ndata: a\n\nevent: e\ndata: b\n\nx"},
      {"first write", 0, -1, ""},
      {"second write", 1, -1, ": ok\n\n"},
      {"second flush", -1, 1, ": ok\n\ndata: a\n\n"},
  };
  for (const auto& c : cases) {
    DroppingWriter w;
    w.fail_write_at = c.fail_write_at;
    w.fail_flush_at = c.fail_flush_at;
    Writer out(w);
    out.Start();
    // A braced list is evaluated left to right, so these four calls run in the order written.
    const bool results[] = {out.Comment("ok"), out.Data("a"), out.Event("e", "b"), out.Batch("x")};
    bool failed = false;
    for (size_t i = 0; i < std::size(results); ++i) {
      // Once a call failed, every later one fails too, whatever the connection says.
      failed = failed || !results[i];
      EXPECT_EQ(results[i], !failed) << c.name << " call " << i;
    }
    EXPECT_EQ(out.ok(), c.fail_write_at < 0 && c.fail_flush_at < 0) << c.name;
    // Nothing was handed to the connection after the failure (the recorder keeps what was
    // written, flushed or not).
    EXPECT_EQ(w.body(), c.sent) << c.name;
    // The index of the failing call plus one means that call was the last; a Writer that tried
    // again would count higher.
    if (c.fail_flush_at >= 0) {
      EXPECT_EQ(w.flush_calls, c.fail_flush_at + 1) << c.name;
    }
    if (c.fail_write_at >= 0) {
      EXPECT_EQ(w.writes, c.fail_write_at + 1) << c.name;
    }
  }
}

TEST(SseHubTest, FullQueueDropsAndOthersGetEverything) {
  Hub<int> hub;
  auto slow = std::make_shared<Conn<int>>();
  auto fast = std::make_shared<Conn<int>>();
  hub.Add({slow, 0});
  hub.Add({fast, 0});
  std::vector<int> fast_got;
  for (int i = 0; i < 200; ++i) {
    hub.Broadcast(i);
    // The item was queued by Broadcast on this thread, so a deadline already reached still yields
    // it.
    auto item = fast->WaitPop(std::chrono::steady_clock::now(), CancelToken());
    ASSERT_TRUE(item);
    fast_got.push_back(item->value);
  }
  EXPECT_EQ(fast_got.size(), 200u);
  EXPECT_EQ(fast_got.back(), 199);
  // Of 200 items the undrained queue holds 128; the other 72 were dropped without holding up the
  // fast client.
  EXPECT_EQ(slow->Queued(), kClientQueueItems);
  auto first = slow->WaitPop(std::chrono::steady_clock::now(), CancelToken());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, 0);  // the first 128 are kept, the rest lost
  {
    auto extra = std::make_shared<Conn<int>>();
    // Leaves the hub at the closing brace, which brings the count back to 2.
    Membership<int> member(hub, {extra, 0});
    EXPECT_EQ(hub.ClientCount(), 3u);
  }
  EXPECT_EQ(hub.ClientCount(), 2u);
  // A newly built entry matches the stored one, since entries compare by connection and kind.
  hub.Remove({slow, 0});
  hub.Remove({fast, 0});
  EXPECT_EQ(hub.ClientCount(), 0u);
}

TEST(SseConnTest, KindsTakeTurnsAndCancelWakesTheWaiter) {
  Conn<int> conn(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn.TryPush(0, i));
  ASSERT_TRUE(conn.TryPush(2, 20));
  ASSERT_TRUE(conn.TryPush(2, 21));
  EXPECT_FALSE(conn.TryPush(3, 30));  // no such kind
  std::vector<std::pair<size_t, int>> got;
  while (auto item = conn.WaitPop(std::chrono::steady_clock::now(), CancelToken()))
    got.emplace_back(item->kind, item->value);
  // After a pop the search starts at the following kind: from 0 it passes the empty 1 to reach 2,
  // then wraps to 0. Once kind 2 is drained, kind 0 gives its last item.
  EXPECT_EQ(got, (std::vector<std::pair<size_t, int>>{{0, 0}, {2, 20}, {0, 1}, {2, 21}, {0, 2}}));

  CancelSource cancel;
  std::thread t([&] { cancel.Cancel(); });
  // Cancelling may come before or during the wait and both must give nothing. The deadline of an
  // hour keeps a time-out from passing for a wake-up.
  EXPECT_FALSE(conn.WaitPop(std::chrono::steady_clock::now() + 1h, cancel.token()));
  t.join();
}

}  // namespace
}  // namespace acs::sse
