/*
 * Carries state both ways between the runtime store and the permissions store. The reseed
 * functions bring conditions and pass counters into the runtime overlays, while the outbox drain
 * offers pending runtime operations to the reconcilers and records the outcome of those they
 * handle. Counters are taken net of debits still waiting for delivery, so that following the
 * permissions store does not give back uses already spent. BackgroundLoops runs the drain and the
 * Server's sweeps on separate threads that share one cancel source; the reseeds are not among its
 * loops.
 */
#include "svc_back/internal/accessruntimeapi/background.h"

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/permoutbox/outbox.h"

namespace acs::accessruntimeapi {

void ReseedConditionOverlay(accessruntime::Store* store, db::Store* perm) {
  if (store == nullptr || perm == nullptr) return;
  auto rows = permoutbox::LoadAllPersonConditions(perm);
  if (!rows.ok()) {
    Logf("access_runtime condition reseed: load authoritative conditions failed: %s",
         rows.status().message().c_str());
    return;
  }
  int seeded = 0;
  for (const auto& c : *rows) {
    auto existing = store->GetPersonCondition(c.person_id, c.condition_name);
    // An overlay row that exists is kept even if its value differs from the permissions store. A
    // failed lookup does not count as existing, so the seed is still tried.
    if (existing.ok() && *existing) continue;
    if (Status st =
            store->SeedPersonCondition(c.person_id, c.condition_name, c.value, c.expires_at, 0);
        !st.ok()) {
      Logf("access_runtime condition reseed: seed person=%lld condition=%s failed: %s",
           static_cast<long long>(c.person_id), c.condition_name.c_str(), st.message().c_str());
      continue;
    }
    seeded++;
  }
  if (seeded > 0)
    Logf("access_runtime: reseeded %d person condition(s) from authoritative permissions", seeded);
}

void ReseedQuotaOverlay(accessruntime::Store* store, db::Store* perm) {
  if (store == nullptr || perm == nullptr) return;
  auto rows = permoutbox::LoadAllPassCounters(perm);
  if (!rows.ok()) {
    Logf("access_runtime quota reseed: load authoritative counters failed: %s",
         rows.status().message().c_str());
    return;
  }
  int followed = 0;
  for (const auto& c : *rows) {
    // Read just to tell below whether the counter changed; FollowCounter does not depend on it.
    auto before = store->GetPassCounterEffective(c.pass_id, c.counter_code);
    // The store supplies the pending debits and the callback turns them into the value to follow.
    // The callback refers to the loop's row, so it must not outlive this iteration.
    auto after = store->FollowCounter(c.pass_id, c.counter_code, [perm, &c](const auto& pending) {
      return PermCounterAuthority(perm, c.pass_id, pending);
    });
    if (!after.ok()) {
      Logf("access_runtime quota reseed: seed pass=%lld counter=%s failed: %s",
           static_cast<long long>(c.pass_id), c.counter_code.c_str(),
           after.status().message().c_str());
      continue;
    }
    // Equal means that both reads found a row with the same effective value. A row going from
    // missing to 5 is counted as reseeded, one that stays at 5 is not.
    const bool same =
        before.ok() && *before && *after && (*before)->effective == (*after)->effective;
    if (!same) followed++;
  }
  if (followed > 0)
    Logf("access_runtime: reseeded %d pass counter(s) from authoritative permissions", followed);
}

// Example: 10 uses remain and debits a=1 and b=2 are pending. If the log already holds a, the 10
// includes it, so b alone is subtracted and the result is 8. With no pending debits the SUM is
// NULL, which COALESCE turns into 0.
Result<std::optional<int64_t>> PermCounterAuthority(
    db::Store* perm, int64_t pass_id, const std::vector<accessruntime::PendingDebit>& pending) {
  if (perm == nullptr) return std::optional<int64_t>();
  // The pending debits as [[opId, amount], ...]; the debit log holds the op ids trimmed.
  json::Json list = json::Json::array();
  // An untrimmed id would not match its log entry, and a debit already applied would be subtracted
  // a second time.
  for (const auto& d : pending)
    list.push_back(json::Json::array({text::TrimSpace(d.op_id), d.amount}));
  // One statement reads the counter and the log together: a delivery commits both or neither.
  ACS_ASSIGN_OR_RETURN(
      auto row,
      perm->QueryRow("SELECT remaining_uses - COALESCE((SELECT SUM(json_extract(j.value, '$[1]')) "
                     "FROM json_each(?) j WHERE NOT EXISTS (SELECT 1 FROM pass_counter_debit_log l "
                     "WHERE l.op_id = json_extract(j.value, '$[0]'))), 0) FROM passes WHERE "
                     "pass_id=? AND remaining_uses IS NOT NULL;",
                     {json::Write(list), pass_id}));
  // The WHERE clause yields no row both for an unknown pass and for one whose remaining_uses is
  // NULL.
  if (!row || (*row).IsNull(0)) return std::optional<int64_t>();
  return std::optional<int64_t>((*row).Int(0));
}

void DrainOutboxOnce(accessruntime::Store* store, db::Store* perm) {
  if (store == nullptr || perm == nullptr) return;
  auto pending = store->ListPendingOutbox();
  if (!pending.ok()) {
    Logf("access_runtime outbox drain: list pending failed: %s",
         pending.status().message().c_str());
    return;
  }
  for (const auto& e : *pending) {
    permoutbox::ReconcileResult res =
        permoutbox::ReconcileConditionOutbox(perm, e.op_id, e.kind, e.payload_json);
    if (!res.handled) res = permoutbox::ReconcileQuotaOutbox(perm, e.op_id, e.kind, e.payload_json);
    // A row that neither reconciler handles stays pending, and no attempt is counted against it.
    if (!res.handled) continue;
    if (res.error.ok()) {
      // If this mark fails, the change is applied but the row is still pending and can come up
      // again, so the reconcilers must tolerate a repeated op id.
      if (Status st = store->MarkOutboxDelivered(e.op_id); !st.ok()) {
        Logf("access_runtime outbox drain: mark delivered op=%s: %s", e.op_id.c_str(),
             st.message().c_str());
      }
      continue;
    }
    // The stored count does not include the failure just seen, hence the + 1: a row with 2 earlier
    // attempts is judged as having 3.
    if (permoutbox::ShouldParkOutboxEntry(static_cast<int>(e.attempts) + 1, res.error)) {
      Logf("access_runtime outbox drain: parked op=%s after %lld attempts: %s", e.op_id.c_str(),
           static_cast<long long>(e.attempts) + 1, res.error.message().c_str());
      if (Status st = store->MarkOutboxParked(e.op_id, res.error.message()); !st.ok()) {
        Logf("access_runtime outbox drain: mark parked op=%s: %s", e.op_id.c_str(),
             st.message().c_str());
      }
      continue;
    }
    if (Status st = store->MarkOutboxAttemptFailed(e.op_id, res.error.message()); !st.ok()) {
      Logf("access_runtime outbox drain: mark attempt failed op=%s: %s", e.op_id.c_str(),
           st.message().c_str());
    }
  }
}

// The store and server are held as plain pointers and must outlive the loops; the permissions
// store is kept alive by shared ownership.
BackgroundLoops::BackgroundLoops(const CancelToken& parent, accessruntime::Store* store,
                                 std::shared_ptr<db::Store> perm, Server* server,
                                 LoopPeriods periods)
    : cancel_(parent), store_(store), perm_(std::move(perm)), server_(server), periods_(periods) {}

// Destroying a std::thread that is still joinable terminates the process, so the threads are
// joined first.
BackgroundLoops::~BackgroundLoops() { Stop(); }

void BackgroundLoops::Run(std::chrono::milliseconds period,
                          std::function<void(const CancelToken&)> pass) {
  threads_.emplace_back([token = cancel_.token(), period, pass = std::move(pass)] {
    auto next = std::chrono::steady_clock::now();
    while (!token.cancelled()) {
      pass(token);
      // Fixed rhythm; a pass longer than the period is followed at once by the next.
      next += period;
      const auto now = std::chrono::steady_clock::now();
      // Missed ticks are dropped, not made up. With a 5 s period, a 7 s pass moves the rhythm to
      // second 7 and the wait is zero; a 2 s pass waits the other 3 s.
      if (next < now) next = now;
      // The wait ends early on cancellation, so Stop need not sit out a long period.
      if (token.WaitFor(next - now)) return;
    }
  });
}

// What starts depends on what is present: nothing without a store, no drain without a permissions
// store, and no sweeps or journal drain without a server. Call it once, since a second call would
// add another set of threads.
void BackgroundLoops::Start() {
  if (store_ == nullptr) return;
  if (perm_) {
    Run(periods_.outbox, [this](const CancelToken&) { DrainOutboxOnce(store_, perm_.get()); });
  }
  if (server_ == nullptr) return;
  Run(periods_.quota, [this](const CancelToken& ctx) {
    server_->SweepQuotaSpendHolds(ctx, std::chrono::system_clock::now());
  });
  Run(periods_.housekeeping, [this](const CancelToken& ctx) {
    const auto now = std::chrono::system_clock::now();
    server_->SweepPresenceTimeouts(ctx, now);
    // The two sweeps that follow take no token, so this is the last point at which a pass can end
    // early.
    if (ctx.cancelled()) return;
    server_->SweepStaleAPBOccupancy(now);
    server_->SweepExpiredConditionOverlays(now);
  });
  Run(periods_.journal, [this](const CancelToken& ctx) { server_->DrainJournalOnce(ctx); });
}

// Cancelling before the first join lets all loops wind down together. It must not be called from a
// loop's own thread, which would then join itself. A later call, such as the destructor's, finds
// no threads left.
void BackgroundLoops::Stop() {
  cancel_.Cancel();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace acs::accessruntimeapi
