/*
 * Tests the hubs and stream handlers without a network. Each served handler runs on its own thread
 * inside Running and writes to a StreamWriter, which shows the test only text that has been
 * flushed, as a browser would see it. The test waits for parsed events, feeds the hubs, and then
 * either cancels the request through Stop or makes writes fail through Hangup. Stop joins the
 * thread, so client counts read after it are final.
 */
#include "svc_back/internal/webui/sse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/sync/mutex.h"
#include "common/testing/raw_http.h"
#include "common/testing/recorder.h"
#include "common/testing/wait.h"

namespace acs::webui {
namespace {

using namespace std::chrono_literals;
using testing::ParseSse;
using testing::SseEvent;

// A response writer that a stream handler writes on its own thread while the test reads what was
// flushed so far.
class StreamWriter : public http::ResponseWriter {
 public:
  // Handed out without the lock. The test reads the headers only after it has seen a flushed
  // event, and the mutex taken by that flush orders the handler's earlier header writes before the
  // read.
  http::Headers& headers() override { return headers_; }
  void WriteHeader(int status) override {
    MutexLock l(mu_);
    // The first status wins; a later call changes nothing.
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    MutexLock l(mu_);
    if (gone_) return false;
    // A body written without an explicit status implies 200.
    if (status_ == 0) status_ = 200;
    // Held back until Flush, so a handler that forgets to flush makes the waiting test time out.
    pending_.append(data);
    return true;
  }
  bool Flush() override {
    {
      MutexLock l(mu_);
      if (gone_) return false;
      flushed_ += pending_;
      pending_.clear();
      ++flushes_;
    }
    // Notified after the lock's scope has closed, so the woken reader does not run straight into a
    // mutex still held here.
    cv_.NotifyAll();
    return true;
  }
  int status() const override {
    MutexLock l(mu_);
    return status_;
  }
  bool header_written() const override { return status() != 0; }

  // Waits until the flushed text holds at least `n` complete SSE blocks; returns them.
  std::vector<SseEvent> WaitEvents(size_t n, std::chrono::milliseconds timeout = 3s) {
    MutexLock l(mu_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Parses the whole flushed text again after each wake-up. On timeout the loop ends and the
    // events so far are returned, so callers must check the size before they index the result.
    while (ParseSse(flushed_).size() < n && cv_.WaitUntil(mu_, until)) {
    }
    return ParseSse(flushed_);
  }
  std::string flushed() const {
    MutexLock l(mu_);
    return flushed_;
  }
  int flushes() const {
    MutexLock l(mu_);
    return flushes_;
  }
  // The client goes away: every later write and flush fails.
  void Hangup() {
    MutexLock l(mu_);
    // Wakes nobody: the handler learns of it only from the result of its next write or flush.
    gone_ = true;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  http::Headers headers_;
  int status_ GUARDED_BY(mu_) = 0;
  std::string pending_ GUARDED_BY(mu_);
  std::string flushed_ GUARDED_BY(mu_);
  int flushes_ GUARDED_BY(mu_) = 0;
  bool gone_ GUARDED_BY(mu_) = false;
};

// Runs a stream handler on a thread until Stop().
class Running {
 public:
  template <typename Fn>
  explicit Running(Fn serve) : req_(testing::NewRequest("GET", "/sse/x")) {
    // Set before the thread starts, since the handler reads the token from its first loop test on.
    req_.cancel = cancel_.token();
    thread_ = std::thread([this, serve] {
      serve(writer_, req_);
      // Set however the handler ends, so it proves an end by itself only as long as Stop has not
      // been called.
      returned_ = true;
    });
  }
  // True once the handler returned by itself.
  bool returned() const { return returned_; }
  ~Running() { Stop(); }
  void Stop() {
    cancel_.Cancel();
    // After the first join the thread is no longer joinable, so the destructor can call Stop again
    // after a test has done so.
    if (thread_.joinable()) thread_.join();
  }
  StreamWriter& w() { return writer_; }

 private:
  CancelSource cancel_;
  StreamWriter writer_;
  http::Request req_;
  std::atomic<bool> returned_{false};
  // Started in the constructor's body, when all members it uses exist, and joined by the
  // destructor before any of them is destroyed.
  std::thread thread_;
};

TEST(SseRetainedHubTest, KeepsLastPerTopicAndForgetsOnDelete) {
  SSERetainedHub hub;
  auto c = std::make_shared<SSEConn>(1);
  hub.Add({c, 0});
  hub.BroadcastRetained("a", MakeFrame("a1"));
  hub.BroadcastRetained("a", MakeFrame("a2"));
  hub.BroadcastRetained("b", MakeFrame("b1"));
  auto snap = hub.snapshot();
  std::vector<std::string> kept;
  for (const auto& f : snap) kept.push_back(*f);
  // Sorted because snapshot promises no order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"a2", "b1"}));

  hub.DeleteRetained("a", MakeFrame("tomb-a"));
  ASSERT_EQ(hub.snapshot().size(), 1u);
  EXPECT_EQ(*hub.snapshot()[0], "b1");
  std::vector<std::string> seen;
  // With the deadline already reached, each call takes what is queued and the first empty result
  // ends the loop.
  while (auto item = c->WaitPop(std::chrono::steady_clock::now(), CancelToken()))
    seen.push_back(*item->value);
  // The queue gets every frame offered, including "a1", which "a2" replaced in the kept set, and
  // the delete frame, which is never kept.
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "b1", "tomb-a"}));
}

TEST(SseHubTest, ServeSendsOkFramesAndPings) {
  auto hub = std::make_shared<SSEHub>(StreamTiming{.ping = 60ms, .clock = 1s});
  Running run([hub](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
  auto evs = run.w().WaitEvents(1);
  ASSERT_GE(evs.size(), 1u);
  EXPECT_EQ(evs[0].comment, "ok");
  // A plain hub keeps nothing for later, so the client must have joined before the broadcast
  // below.
  ASSERT_TRUE(testing::WaitUntil([&] { return hub->ClientCount() == 1; }));
  EXPECT_EQ(run.w().headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(run.w().headers().Get("Cache-Control"), "no-store");
  EXPECT_EQ(run.w().headers().Get("Connection"), "keep-alive");
  EXPECT_EQ(run.w().headers().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(run.w().status(), 200);

  // The line break makes the writer send two data lines; the parser must join them back into the
  // same body.
  hub->Broadcast(MakeFrame("line1\nline2"));
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (const auto& e : ParseSse(run.w().flushed()))
      if (e.has_data) return true;
    return false;
  }));
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (const auto& e : ParseSse(run.w().flushed()))
      if (e.comment == "ping") return true;
    return false;
  }));
  for (const auto& e : ParseSse(run.w().flushed())) {
    if (e.has_data) {
      EXPECT_EQ(e.data, "line1\nline2");
    }
  }
  EXPECT_EQ(run.w().flushed().find("id:"), std::string::npos);
  EXPECT_EQ(run.w().flushed().find("retry:"), std::string::npos);
  run.Stop();
  // No wait is needed here: Stop has joined the handler's thread, whose membership ended with it.
  EXPECT_EQ(hub->ClientCount(), 0u);
}

TEST(SseRetainedHubTest, ServeReplaysSnapshotAfterOk) {
  auto hub = std::make_shared<SSERetainedHub>();
  hub->BroadcastRetained("t1", MakeFrame("one"));
  hub->BroadcastRetained("t2", MakeFrame("two"));
  Running run([hub](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
  auto evs = run.w().WaitEvents(3);
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].comment, "ok");
  std::vector<std::string> data = {evs[1].data, evs[2].data};
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector<std::string>{"one", "two"}));
  // The exact count holds because the default ping period of 15 s is far longer than this test has
  // run, so no ping adds a flush.
  EXPECT_EQ(run.w().flushes(), 2);  // ": ok", then the batch
  ASSERT_TRUE(testing::WaitUntil([&] { return hub->ClientCount() == 1; }));
  hub->DeleteRetained("t1", MakeFrame("gone"));
  evs = run.w().WaitEvents(4);
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[3].data, "gone");
}

TEST(SseStreamTest, CombinedStreamOrderNamesClockAndPing) {
  auto de = std::make_shared<SSEHub>();
  auto ds = std::make_shared<SSERetainedHub>();
  auto ls = std::make_shared<SSERetainedHub>();
  auto ao = std::make_shared<SSERetainedHub>();
  auto ss = std::make_shared<SSERetainedHub>();
  auto ol = std::make_shared<SSEHub>();
  auto hw = std::make_shared<SSEHub>();
  // Filled in the order S, D, L, A, while the replay below is expected as D, L, A, S: the order
  // comes from the handler, not from the time of broadcast.
  ss->BroadcastRetained("s", MakeFrame("S"));
  ds->BroadcastRetained("d", MakeFrame("D"));
  ls->BroadcastRetained("l", MakeFrame("L"));
  ao->BroadcastRetained("a", MakeFrame("A"));
  auto stream = std::make_shared<SSEStream>(de, ds, ls, ao, ss, ol, hw,
                                            StreamTiming{.ping = 150ms, .clock = 40ms});
  Running run([stream](http::ResponseWriter& w, http::Request& r) { stream->ServeHTTP(w, r); });
  auto evs = run.w().WaitEvents(6);
  ASSERT_GE(evs.size(), 6u);
  EXPECT_EQ(evs[0].comment, "ok");
  EXPECT_EQ(evs[1].event, "time");
  // The bound also checks the unit: the same time in seconds would be a thousand times smaller and
  // fail.
  EXPECT_GT(std::stoll(evs[1].data), 1700000000000LL);
  EXPECT_EQ(evs[2].event, "device-state");
  EXPECT_EQ(evs[2].data, "D");
  EXPECT_EQ(evs[3].event, "line-state");
  EXPECT_EQ(evs[4].event, "access-object-state");
  EXPECT_EQ(evs[5].event, "service-state");

  // The handler joins device-events first and hw-change last, so these two counts show that it is
  // in all seven hubs. Frames sent to the plain hubs earlier would be lost.
  ASSERT_TRUE(testing::WaitUntil([&] { return hw->ClientCount() == 1 && de->ClientCount() == 1; }));
  const std::vector<std::pair<std::function<void()>, std::string>> sends = {
      {[&] { de->Broadcast(MakeFrame("de")); }, "device-events"},
      {[&] { ds->BroadcastRetained("d", MakeFrame("ds")); }, "device-state"},
      {[&] { ls->BroadcastRetained("l", MakeFrame("ls")); }, "line-state"},
      {[&] { ao->BroadcastRetained("a", MakeFrame("ao")); }, "access-object-state"},
      {[&] { ss->DeleteRetained("s", MakeFrame("ss")); }, "service-state"},
      {[&] { ol->Broadcast(MakeFrame("ol")); }, "osdp-instance-log"},
      {[&] { hw->Broadcast(MakeFrame("hw")); }, "hw-change"},
  };
  for (const auto& [send, name] : sends) send();
  ASSERT_TRUE(testing::WaitUntil([&] {
    size_t named = 0, times = 0, pings = 0;
    for (const auto& e : ParseSse(run.w().flushed())) {
      if (e.event == "time") ++times;
      if (e.comment == "ping") ++pings;
      if (!e.event.empty() && e.event != "time") ++named;
    }
    // Eleven named events are four replayed and seven live ones; the clock and ping counts show
    // that the timers run beside them.
    return named >= 4 + 7 && times >= 3 && pings >= 1;
  }));
  std::map<std::string, std::string> live;
  auto all = ParseSse(run.w().flushed());
  // Starts after the opening six blocks: ": ok", the time and four replayed states. A replayed "D"
  // therefore cannot stand in for a live "ds" that failed to arrive.
  for (size_t i = 6; i < all.size(); ++i)
    if (!all[i].event.empty() && all[i].event != "time") live[all[i].event] = all[i].data;
  EXPECT_EQ(live, (std::map<std::string, std::string>{{"device-events", "de"},
                                                      {"device-state", "ds"},
                                                      {"line-state", "ls"},
                                                      {"access-object-state", "ao"},
                                                      {"service-state", "ss"},
                                                      {"osdp-instance-log", "ol"},
                                                      {"hw-change", "hw"}}));
  run.Stop();
  for (size_t n : {de->ClientCount(), ds->ClientCount(), ls->ClientCount(), ao->ClientCount(),
                   ss->ClientCount(), ol->ClientCount(), hw->ClientCount()})
    EXPECT_EQ(n, 0u);
}

// A client that goes away ends its stream at the next write, before the request ends, and the
// connection leaves every hub.
TEST(SseStreamTest, FailedWriteEndsEveryStream) {
  const StreamTiming timing{.ping = 20ms, .clock = 20ms};
  auto plain = std::make_shared<SSEHub>(timing);
  auto kept = std::make_shared<SSERetainedHub>(timing);
  std::vector<std::shared_ptr<SSEHub>> plains;
  std::vector<std::shared_ptr<SSERetainedHub>> keeps;
  // These hubs keep their default periods, because the combined stream runs on the timing passed
  // to it, here 20 ms.
  for (int i = 0; i < 3; ++i) plains.push_back(std::make_shared<SSEHub>());
  for (int i = 0; i < 4; ++i) keeps.push_back(std::make_shared<SSERetainedHub>());
  auto combined = std::make_shared<SSEStream>(plains[0], keeps[0], keeps[1], keeps[2], keeps[3],
                                              plains[1], plains[2], timing);
  const std::vector<std::pair<std::string, http::Handler>> streams = {
      {"plain hub", [plain](http::ResponseWriter& w, http::Request& r) { plain->ServeHTTP(w, r); }},
      {"retained hub",
       [kept](http::ResponseWriter& w, http::Request& r) { kept->ServeHTTP(w, r); }},
      {"combined",
       [combined](http::ResponseWriter& w, http::Request& r) { combined->ServeHTTP(w, r); }},
      {"time", [timing](http::ResponseWriter& w, http::Request& r) { ServeTime(w, r, timing); }},
  };
  for (const auto& [name, serve] : streams) {
    Running run(serve);
    // Proves that the handler is running and has written before the client hangs up.
    ASSERT_GE(run.w().WaitEvents(1).size(), 1u) << name;
    run.w().Hangup();
    // The next ping or clock tick finds the client gone.
    EXPECT_TRUE(testing::WaitUntil([&] { return run.returned(); })) << name;
    run.Stop();
  }
  EXPECT_EQ(plain->ClientCount(), 0u);
  EXPECT_EQ(kept->ClientCount(), 0u);
  for (const auto& h : plains) EXPECT_EQ(h->ClientCount(), 0u);
  for (const auto& h : keeps) EXPECT_EQ(h->ClientCount(), 0u);
}

TEST(SseTimeTest, ClockOnlyNoCommentsNoPings) {
  Running run([](http::ResponseWriter& w, http::Request& r) {
    // Pings at 10 ms would fall due before the second tick at 30 ms, so a handler that sent them
    // would show a comment among the first events.
    ServeTime(w, r, StreamTiming{.ping = 10ms, .clock = 30ms});
  });
  auto evs = run.w().WaitEvents(3);
  ASSERT_GE(evs.size(), 3u);
  for (const auto& e : evs) {
    EXPECT_TRUE(e.comment.empty());
    EXPECT_TRUE(e.event.empty());
    EXPECT_GT(std::stoll(e.data), 1700000000000LL);
  }
  // rfind with position 0 tests for a prefix: the stream opens with data, with no ": ok" before
  // it.
  EXPECT_EQ(run.w().flushed().rfind("data: ", 0), 0u);
}

}  // namespace
}  // namespace acs::webui
