// Threads that wait: a test that must let one thread go on only once another one waits (for a
// lock, a store's write lock, a join) asks the kernel for that thread's scheduler state.
//
//   std::atomic<pid_t> tid{0};
//   std::thread t([&] { tid = testing::CurrentThreadId(); Contend(); });
//   testing::WaitUntil([&] { return tid != 0 && testing::ThreadSleeps(tid); });
#pragma once

#include <sys/types.h>

namespace acs::testing {

// The kernel's id of the calling thread.
pid_t CurrentThreadId();

// True when thread `tid` of this process sleeps (waits for a lock, a condition, a child, a timer),
// false when it runs, is runnable or is gone.
bool ThreadSleeps(pid_t tid);

}  // namespace acs::testing
