// The operator server's audit queue keeps the record of every committed change: when the queue is
// full (the request waits for room, while a failed sign-in's record is dropped instead), when the
// server is destroyed with records still queued, and when the request was cancelled before its
// record reached the journal.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "common/testing/recorder.h"
#include "svc_back/internal/operatorapi/audit.h"
#include "svc_back/internal/operatorapi/test_fixture.h"

namespace acs::operatorapi::testing {
namespace {

class AuditQueueTest : public OperatorServerFixture {
 protected:
  void SetUp() override {
    OperatorServerFixture::SetUp();
    // Every delivery waits until the gate opens.
    srv_->SetAuditSink([this](const AuditEvent& ev) {
      MutexLock lock(gate_mu_);
      while (!gate_open_) gate_cv_.Wait(gate_mu_);
      delivered_.push_back(ev.type);
    });
    handler_ = srv_->Handler();
    token_ = AddSession(AddOperator("boss", admin_role_));
    clerk_ = AddOperator("clerk", AddRole("plain", {}));
  }
  void OpenGate() {
    {
      MutexLock lock(gate_mu_);
      gate_open_ = true;
    }
    gate_cv_.NotifyAll();
  }
  std::vector<std::string> Delivered() {
    MutexLock lock(gate_mu_);
    return delivered_;
  }
  // A committed change of the clerk's display name, made in-process; returns the status.
  int Rename(int n, const CancelToken& cancel = CancelToken()) {
    acs::testing::ResponseRecorder rec;
    http::Request req =
        acs::testing::NewRequest("PATCH", "/api/v1/operators/" + std::to_string(clerk_),
                                 R"({"displayName":"clerk )" + std::to_string(n) + R"("})");
    req.headers.Set("Cookie", std::string(kSessionCookie) + "=" + token_);
    req.cancel = cancel;
    handler_(rec, req);
    return rec.code();
  }

  http::Handler handler_;
  std::string token_;
  int64_t clerk_ = 0;
  Mutex gate_mu_;
  CondVar gate_cv_;
  bool gate_open_ GUARDED_BY(gate_mu_) = false;
  std::vector<std::string> delivered_ GUARDED_BY(gate_mu_);
};

TEST_F(AuditQueueTest, AFullQueueHoldsTheChangeAndDropsOnlyFailedSignIns) {
  // At most one record sits in the held sink, so once capacity + 1 changes have returned the
  // queue is full and the next change waits for room.
  const int changes = static_cast<int>(kAuditQueueCapacity) + 4;
  struct Progress {
    Mutex mu;
    CondVar cv;
    int returned GUARDED_BY(mu) = 0;
  } progress;
  std::vector<int> statuses(changes);
  std::thread writer([&] {
    for (int i = 0; i < changes; ++i) {
      statuses[i] = Rename(i);
      MutexLock lock(progress.mu);
      ++progress.returned;
      progress.cv.NotifyAll();
    }
  });
  {
    MutexLock lock(progress.mu);
    while (progress.returned < static_cast<int>(kAuditQueueCapacity) + 1) {
      progress.cv.Wait(progress.mu);
    }
  }
  // Anyone can cause failed sign-ins at any rate: with the queue full their record is dropped and
  // the answer does not wait.
  auto failed = Call("POST", "/api/auth/api/v1/login", R"({"login":"nobody","password":"x"})");
  EXPECT_EQ(failed.status, 401);
  OpenGate();
  writer.join();
  srv_->DrainAudits();
  for (int i = 0; i < changes; ++i) EXPECT_EQ(statuses[i], 200) << i;
  EXPECT_EQ(Delivered(), std::vector<std::string>(changes, "operator_updated"));
}

TEST_F(AuditQueueTest, DestroyingTheServerDeliversWhatIsQueued) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Rename(i), 200);
  http_->Shutdown(std::chrono::steady_clock::now()).IgnoreError();
  serve_.join();
  // The destructor waits for the held sink and then for the rest of the queue.
  std::thread destroy([this] { srv_.reset(); });
  OpenGate();
  destroy.join();
  EXPECT_EQ(Delivered(), std::vector<std::string>(5, "operator_updated"));
}

// The journal refuses an append whose token is cancelled, as a journal bound to the request would:
// the record of a change whose request was cancelled still arrives, since the sink appends
// without the request's token.
class CancelRefusingJournal : public journalapi::EventAppender {
 public:
  Status AppendEvent(const CancelToken& cancel, journalapi::EventInput in) override {
    if (cancel.cancelled()) return CancelledError("request cancelled");
    MutexLock lock(mu);
    types.push_back(in.type_code);
    return Status::Ok();
  }
  Mutex mu;
  std::vector<std::string> types GUARDED_BY(mu);
};

TEST_F(AuditQueueTest, ACancelledRequestKeepsItsRecord) {
  CancelRefusingJournal journal;
  srv_->SetAuditSink(
      [&journal](const AuditEvent& ev) { AppendOperatorSystemEvent(&journal, "1234", ev); });
  CancelSource gone;
  gone.Cancel();
  ASSERT_EQ(Rename(1, gone.token()), 200);
  srv_->DrainAudits();
  MutexLock lock(journal.mu);
  EXPECT_EQ(journal.types, std::vector<std::string>{"auth.operator_updated"});
}

}  // namespace
}  // namespace acs::operatorapi::testing
