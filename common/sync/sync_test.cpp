#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/sync/bounded_queue.h"
#include "common/sync/cancel.h"
#include "common/sync/signals.h"

#include <signal.h>
#include <unistd.h>

namespace acs {
namespace {

using namespace std::chrono_literals;

TEST(CancelTest, ParentCancelsChildAndRunsCallbacks) {
  CancelSource root;
  CancelSource child(root.token());
  std::atomic<int> calls{0};
  child.token().OnCancel([&] { calls++; });
  EXPECT_FALSE(child.cancelled());
  root.Cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_EQ(calls.load(), 1);
  // Registering after cancellation runs at once.
  child.token().OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(child.token().WaitFor(1h));
}

TEST(CancelTest, ChildCancelLeavesParentAlone) {
  CancelSource root;
  CancelSource child(root.token());
  child.Cancel();
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(CancelToken().cancelled());
}

TEST(BoundedQueueTest, FullQueueDropsWithoutBlocking) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(*q.TryPop(), 1);
  EXPECT_EQ(*q.PopFor(1ms), 2);
  EXPECT_FALSE(q.PopFor(1ms).has_value());
}

TEST(BoundedQueueTest, CancelWakesWaitingConsumer) {
  BoundedQueue<int> q(1);
  CancelSource src;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    src.Cancel();
  });
  EXPECT_FALSE(q.PopFor(1h, src.token()).has_value());
  t.join();
}

TEST(SignalContextTest, FirstSignalCancelsLaterOnesAreSwallowed) {
  SignalContext sc;
  EXPECT_FALSE(sc.token().cancelled());
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(sc.token().WaitFor(5s));
  EXPECT_EQ(sc.signal(), SIGTERM);
  ::kill(::getpid(), SIGINT);  // swallowed: the process goes on
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sc.signal(), SIGTERM);
  sc.Release();
}

}  // namespace
}  // namespace acs
