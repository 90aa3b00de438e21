// The background work of the back end between the access runtime and the permissions store: the
// reseeding of the overlays at start, the outbox drain, the periodic sweeps, and the drain of the
// passages' journal records into the journal.
//
// Each loop is a thread of its own that runs once at start and then on its period until Stop (or
// the parent token) ends it; runs of one loop never overlap. Stop cancels all loops and joins them
// in the order they were started, so no pass runs once it returns and the stores may close.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/sync/cancel.h"
#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/accessruntimeapi/server.h"
#include "svc_back/internal/db/db.h"

namespace acs::accessruntimeapi {

// Seeds every person condition of the permissions store that has no overlay row yet (base
// version 0). Failures are logged.
void ReseedConditionOverlay(accessruntime::Store* store, db::Store* perm);
// Makes every pass counter overlay follow the permissions store (FollowCounter with
// PermCounterAuthority): a missing row is seeded, one that differs rebased. Failures are logged.
void ReseedQuotaOverlay(accessruntime::Store* store, db::Store* perm);

// The remaining uses the permissions store holds for a pass, less the amounts of those `pending`
// debits it has not applied yet (its debit log, read in the same statement, tells); nullopt when
// the pass has no counter there.
Result<std::optional<int64_t>> PermCounterAuthority(
    db::Store* perm, int64_t pass_id, const std::vector<accessruntime::PendingDebit>& pending);

// One pass over the pending outbox rows in append order: each goes to the condition reconciler,
// then to the quota reconciler; an applied row is marked delivered, a failed one counts an
// attempt; a row whose payload can never apply is parked after a few attempts.
void DrainOutboxOnce(accessruntime::Store* store, db::Store* perm);

struct LoopPeriods {
  std::chrono::milliseconds outbox{5000};
  std::chrono::milliseconds quota{2000};
  std::chrono::milliseconds housekeeping{45000};
  // The journal records that passages queue (Server::DrainJournalOnce).
  std::chrono::milliseconds journal{100};
};

class BackgroundLoops {
 public:
  // `parent` is the server's shutdown token.
  BackgroundLoops(const CancelToken& parent, accessruntime::Store* store,
                  std::shared_ptr<db::Store> perm, Server* server, LoopPeriods periods = {});
  ~BackgroundLoops();

  BackgroundLoops(const BackgroundLoops&) = delete;
  BackgroundLoops& operator=(const BackgroundLoops&) = delete;

  // Starts the outbox drain, the quota sweep, the housekeeping sweep and the journal drain, in
  // this order.
  void Start();
  // Cancels the loops and waits for each to end, in start order.
  void Stop();

 private:
  void Run(std::chrono::milliseconds period, std::function<void(const CancelToken&)> pass);

  CancelSource cancel_;
  accessruntime::Store* store_;
  std::shared_ptr<db::Store> perm_;
  Server* server_;
  LoopPeriods periods_;
  std::vector<std::thread> threads_;
};

}  // namespace acs::accessruntimeapi
