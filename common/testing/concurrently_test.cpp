#include "common/testing/concurrently.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/testing/wait.h"

namespace acs::testing {
namespace {

// Every step runs while the others run (each waits until all have begun), and the first failure
// in the given order is the answer, whichever step ended first.
TEST(RunConcurrentlyTest, RunsEveryStepAtOnceAndAnswersTheFirstFailure) {
  std::atomic<int> begun{0};
  auto step = [&](Status result) {
    return [&, result]() -> Status {
      ++begun;
      if (!WaitUntil([&] { return begun.load() == 3; }, std::chrono::seconds(30))) {
        return InternalError("the steps did not run at once");
      }
      return result;
    };
  };
  Status st = RunConcurrently(
      {step(Status::Ok()), step(NotFoundError("second")), step(InternalError("third"))});
  EXPECT_EQ(st.message(), "second");
  EXPECT_EQ(begun.load(), 3);

  EXPECT_TRUE(RunConcurrently({}).ok());
  EXPECT_TRUE(RunConcurrently({[] { return Status::Ok(); }}).ok());
}

}  // namespace
}  // namespace acs::testing
