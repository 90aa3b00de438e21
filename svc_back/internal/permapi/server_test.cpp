// The server's life cycle: destroying it while its background link cleanup runs.
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/sync/mutex.h"
#include "common/testing/thread_state.h"
#include "common/testing/wait.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permapi/test_fixture.h"

namespace acs::permapi {
namespace {

// A gate the test opens once.
struct Gate {
  Mutex mu;
  CondVar cv;
  bool open GUARDED_BY(mu) = false;
  bool entered GUARDED_BY(mu) = false;
  void Open() {
    MutexLock lock(mu);
    open = true;
    cv.NotifyAll();
  }
};

// Everything the threads of the test share; kept alive by each of them, so a server that never
// finishes its destruction leaves nothing dangling behind a failed test.
struct Shared {
  db::testing::TempStores stores{"permapi-server"};
  std::shared_ptr<db::Store> hw;
  std::unique_ptr<Server> server;
  Gate hold;
  std::atomic<pid_t> destroyer{0};
  std::promise<void> destroyed;
};

TEST(ServerLifeCycle, DestroyingTheServerWhileACleanupRunsReturns) {
  auto sh = std::make_shared<Shared>();
  auto perm = sh->stores.Open("permissions");
  ASSERT_TRUE(perm.ok()) << perm.status().message();
  // The hardware store of one connection: while the test holds it, the cleanup waits for it.
  auto hw = db::Store::Open(":memory:");
  ASSERT_TRUE(hw.ok()) << hw.status().message();
  sh->hw = *hw;
  ASSERT_TRUE(sh->hw
                  ->Exec("CREATE TABLE access_objects (access_object_id INTEGER PRIMARY KEY, "
                         "controller_serial TEXT);")
                  .ok());
  sh->server =
      std::make_unique<Server>(Store{*perm, sh->hw}, "perm.db", "migrations", kSerial, nullptr);

  std::thread holder([sh] {
    Status st = sh->hw->Read([&](db::Conn&) {
      Gate& hold = sh->hold;
      MutexLock lock(hold.mu);
      hold.entered = true;
      hold.cv.NotifyAll();
      while (!hold.open) hold.cv.Wait(hold.mu);
      return Status::Ok();
    });
    EXPECT_TRUE(st.ok()) << st.message();
  });
  {
    Gate& hold = sh->hold;
    MutexLock lock(hold.mu);
    while (!hold.entered) hold.cv.Wait(hold.mu);
  }
  // The cleanup starts and waits for the hardware store.
  sh->server->ScheduleLazyCleanup();

  std::future<void> destroyed = sh->destroyed.get_future();
  std::thread destroyer([sh] {
    sh->destroyer = testing::CurrentThreadId();
    sh->server.reset();
    sh->destroyed.set_value();
  });
  // Once the destroying thread sleeps it waits for the cleanup; only then may the cleanup end.
  EXPECT_TRUE(testing::WaitUntil([&] {
    return (sh->destroyer != 0 && testing::ThreadSleeps(sh->destroyer)) ||
           destroyed.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  sh->hold.Open();
  holder.join();

  const bool returned = destroyed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the server's destruction never returned";
  if (returned) {
    destroyer.join();
  } else {
    destroyer.detach();  // stuck for good; `sh` stays alive with it
  }
}

}  // namespace
}  // namespace acs::permapi
