#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync/bounded_queue.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "common/sync/signals.h"
#include "common/sync/tasks.h"
#include "common/testing/thread_state.h"
#include "common/testing/wait.h"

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

// A registration that goes while cancellation runs its callback on another thread waits for the
// callback, so the callback never touches what the registration's owner frees next.
TEST(CancelTest, UnregisterWaitsForTheRunningCallback) {
  CancelSource source;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> done{false};
  auto reg = std::make_unique<CancelRegistration>(source.token(), [&] {
    entered.set_value();
    released.wait();
    done = true;
  });
  std::thread canceller([&] { source.Cancel(); });
  entered.get_future().wait();
  bool done_at_return = false;
  auto unregistered = std::async(std::launch::async, [&] {
    reg.reset();
    done_at_return = done;
  });
  // The registration cannot go while the callback is held; let it finish after a while.
  EXPECT_EQ(unregistered.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  unregistered.wait();
  canceller.join();
  EXPECT_TRUE(done_at_return);

  // A callback may drop its own registration on its thread without waiting for itself.
  CancelSource self;
  std::unique_ptr<CancelRegistration> own;
  own = std::make_unique<CancelRegistration>(self.token(), [&] { own.reset(); });
  self.Cancel();
  EXPECT_EQ(own, nullptr);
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
  const pid_t consumer = testing::CurrentThreadId();
  // Cancels once the consumer waits in PopFor.
  std::thread t([&] {
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::ThreadSleeps(consumer); }));
    src.Cancel();
  });
  EXPECT_FALSE(q.PopFor(1h, src.token()).has_value());
  t.join();
}

// A releasable lock lets go of its mutex once: after Unlock, another thread takes the mutex, and
// the end of the scope does not let go of it a second time (a callback that throws while the
// lock is let go leaves the mutex as it was).
TEST(ReleasableMutexLockTest, LetsGoOnceAndOnlyWhenHeld) {
  Mutex mu;
  for (const bool relock : {false, true}) {
    SCOPED_TRACE(relock ? "taken again" : "let go");
    try {
      ReleasableMutexLock lock(mu);
      EXPECT_FALSE(std::async(std::launch::async, [&] {
                     const bool got = mu.TryLock();
                     if (got) mu.Unlock();
                     return got;
                   }).get());
      lock.Unlock();
      EXPECT_TRUE(std::async(std::launch::async, [&] {
                    const bool got = mu.TryLock();
                    if (got) mu.Unlock();
                    return got;
                  }).get());
      if (relock) {
        lock.Lock();
      } else {
        throw std::runtime_error("callback failed");
      }
    } catch (const std::runtime_error&) {
    }
    // Free again: neither left held nor let go twice.
    const bool free_again = mu.TryLock();
    if (free_again) mu.Unlock();
    ASSERT_TRUE(free_again);
  }
}

TEST(SignalContextTest, FirstSignalCancelsLaterOnesAreSwallowed) {
  SignalContext sc;
  EXPECT_FALSE(sc.token().cancelled());
  ::kill(::getpid(), SIGTERM);
  EXPECT_TRUE(sc.token().WaitFor(5s));
  EXPECT_EQ(sc.signal(), SIGTERM);
  // Swallowed: the process goes on. A signal is taken off the pending set only by the waiter, and
  // the second one only after it has dealt with the first.
  auto taken = [] {
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 0;
  };
  for (int i = 0; i < 2; ++i) {
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(testing::WaitUntil(taken));
  }
  EXPECT_EQ(sc.signal(), SIGTERM);
  sc.Release();
}

// Only the tasks whose done flag is set are joined and removed; a running one stays listed.
TEST(Tasks, JoinEndedTasksKeepsTheRunningOnes) {
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks;
  std::atomic<bool> release{false};
  for (bool ends : {true, false, true}) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back({std::thread([ends, done, &release] {
                       while (!ends && !release.load()) std::this_thread::yield();
                       done->store(true);
                     }),
                     done});
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return tasks[0].done->load() && tasks[2].done->load(); }));
  JoinEndedTasks(tasks);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_FALSE(tasks[0].done->load());
  release = true;
  ASSERT_TRUE(testing::WaitUntil([&] { return tasks[0].done->load(); }));
  JoinEndedTasks(tasks);
  EXPECT_TRUE(tasks.empty());
}

}  // namespace
}  // namespace acs
