// The journal records that passages queue with their changes, and their drain into the journal.
#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_back/internal/accessruntimeapi/internal.h"

namespace acs::accessruntimeapi {

// Moves journal records that were stored together with passage changes into the journal. A drain
// lists pending records page by page, rebuilds each into an event by its kind, and appends the
// events in one batch or one by one. The answer to each append decides whether the record is
// removed, parked or marked with a failed attempt. The op id ties a record, its event and its
// answer together throughout.
int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

text::TimePoint FromUnixMs(int64_t ms) {
  return text::TimePoint(
      std::chrono::duration_cast<text::TimePoint::duration>(std::chrono::milliseconds(ms)));
}

// Only the stored facts and the time in them are fixed; the event builders look up labels now, at
// drain time. A wrong shape or kind comes back as an error, which the drain parks.
Result<journalapi::EventInput> Server::QueuedJournalEvent(const accessruntime::QueuedJournal& q) {
  auto facts = json::Parse(q.facts_json);
  if (!facts.ok() || !facts->is_object())
    return InvalidArgumentError("queued journal record " + q.op_id + ": facts are not an object");
  if (q.kind == kQuotaDebitedType) return QuotaDebitEvent(*facts, q.counter_effective);
  if (q.kind == kIntervalClosedType) return PresenceClosedEvent(*facts);
  return InvalidArgumentError("queued journal record " + q.op_id + ": unknown kind " +
                              text::Quote(q.kind));
}

// Returns how many records were both appended and removed from the queue, 0 without a store or a
// journal.
size_t Server::DrainJournalOnce(const CancelToken& ctx) {
  if (store_ == nullptr || journal_ == nullptr) return 0;
  size_t appended = 0;
  auto park = [&](const std::string& op_id, const Status& why) {
    Logf("access_runtime journal drain: parked %s: %s", op_id.c_str(), why.message().c_str());
    if (Status st = store_->MarkOutboxParked(op_id, why.message()); !st.ok()) {
      Logf("access_runtime journal drain: mark parked %s: %s", op_id.c_str(), st.message().c_str());
    }
  };
  // Cancellation is checked between batches only, so a batch once listed is finished.
  while (!ctx.cancelled()) {
    auto queued = store_->ListPendingJournal(kJournalDrainBatch);
    if (!queued.ok()) {
      Logf("access_runtime journal drain: list pending failed: %s",
           queued.status().message().c_str());
      return appended;
    }
    std::vector<journalapi::EventInput> events;
    std::vector<std::string> op_ids;
    for (const accessruntime::QueuedJournal& q : *queued) {
      auto ev = QueuedJournalEvent(q);
      // The skipped record enters neither list, so events and op_ids stay parallel.
      if (!ev.ok()) {
        park(q.op_id, ev.status());
        continue;
      }
      // Under its op id: appended again after a crash before its removal, it is not stored twice.
      ev->ingest_id = q.op_id;
      events.push_back(std::move(ev).value());
      op_ids.push_back(q.op_id);
    }
    // The records are committed ones: their append never rides on a cancellation.
    std::vector<Status> appends;
    if (journal_batch_) {
      appends = journal_batch_(std::move(events));
    } else {
      for (journalapi::EventInput& ev : events)
        appends.push_back(journal_->AppendEvent(CancelToken(), std::move(ev)));
    }
    // Answers are matched to op ids by position. With a different count none can be attributed, so
    // nothing is removed.
    if (appends.size() != op_ids.size()) {
      Logf("access_runtime journal drain: %zu answers for %zu records", appends.size(),
           op_ids.size());
      return appended;
    }
    std::vector<std::string> done;
    bool failed = false;
    for (size_t i = 0; i < appends.size(); ++i) {
      // An invalid argument is parked; other errors are recorded as a failed attempt.
      if (appends[i].ok()) {
        done.push_back(op_ids[i]);
      } else if (appends[i].code() == StatusCode::kInvalidArgument) {
        park(op_ids[i], appends[i]);
      } else {
        failed = true;
        if (Status st = store_->MarkOutboxAttemptFailed(op_ids[i], appends[i].message()); !st.ok())
          Logf("access_runtime journal drain: mark attempt failed %s: %s", op_ids[i].c_str(),
               st.message().c_str());
      }
    }
    if (Status st = store_->RemoveQueuedJournal(done); !st.ok()) {
      Logf("access_runtime journal drain: remove appended records: %s", st.message().c_str());
      return appended;
    }
    appended += done.size();
    // A short page means the queue was exhausted. A retryable failure also ends the drain, so the
    // same record is not retried in a tight loop.
    if (failed || queued->size() < kJournalDrainBatch) return appended;
  }
  return appended;
}

}  // namespace acs::accessruntimeapi
