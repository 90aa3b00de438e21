#include "svc_back/internal/journalapi/ingest/broker_drops.h"

#include <string>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/mqtt/mqtt.h"
#include "common/text/text.h"

namespace acs::journalapi::ingest {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr const char* kGapType = "journal.ingest_gap";
// How far two computations of one broker run's start may lie apart (the uptime comes in whole
// seconds and is published every few seconds).
constexpr auto kSameRun = 60s;

// The leading decimal number of a report ("17", "3600 seconds"); nullopt for anything else.
std::optional<int64_t> LeadingNumber(std::string_view payload) {
  std::string t = text::TrimSpace(payload);
  const size_t end = t.find_first_not_of("0123456789");
  auto n = text::ParseInt64(t.substr(0, end));
  if (!n.ok() || *n < 0) return std::nullopt;
  return *n;
}

}  // namespace

void BrokerDrops::Watch(const std::shared_ptr<mqtt::Client>& client) {
  if (!client) return;
  const std::pair<std::string_view, void (BrokerDrops::*)(std::string_view, Clock::time_point)>
      reports[] = {{kBrokerUptimeTopic, &BrokerDrops::OnUptime},
                   {kBrokerDroppedTopic, &BrokerDrops::OnDropped}};
  for (const auto& [topic, on] : reports) {
    Status st = mqtt::Subscribe(
        client, std::string(topic),
        [self = shared_from_this(), on = on](const std::string&, const std::string& payload) {
          ((*self).*on)(payload, Clock::now());
        });
    if (!st.ok())
      Logf("journalapi: broker report subscribe failed topic=%s err=%s", std::string(topic).c_str(),
           st.message().c_str());
  }
}

void BrokerDrops::OnDropped(std::string_view payload, Clock::time_point) {
  auto n = LeadingNumber(payload);
  if (!n) return;
  {
    MutexLock lock(mu_);
    total_ = *n;
  }
  Evaluate();
}

void BrokerDrops::OnUptime(std::string_view payload, Clock::time_point now) {
  auto n = LeadingNumber(payload);
  if (!n) return;
  {
    MutexLock lock(mu_);
    const Clock::time_point started = now - std::chrono::seconds(*n);
    // The first computation of a run is kept while later ones agree with it, so that the start
    // compared with the record does not creep with the reports' delays.
    if (!broker_started_) {
      broker_started_ = started;
    } else if (started - *broker_started_ > kSameRun || *broker_started_ - started > kSameRun) {
      // Another run of the broker: its count is not known until it reports one.
      broker_started_ = started;
      total_.reset();
    }
  }
  Evaluate();
}

BrokerDrops::Recorded BrokerDrops::LoadRecorded() const {
  Recorded r;
  if (!journal_.db()) return r;
  auto row = journal_.db()->QueryRow(
      "SELECT context_json FROM journal_events WHERE type_code = ? ORDER BY ts_ms DESC, event_id "
      "DESC LIMIT 1",
      {std::string(kGapType)});
  if (!row.ok() || !row->has_value()) return r;
  auto ctx = json::Parse((*row)->Text(0));
  if (!ctx.ok() || !ctx->is_object()) return r;
  if (ctx->contains("droppedTotal") && (*ctx)["droppedTotal"].is_number_integer())
    r.total = (*ctx)["droppedTotal"].get<int64_t>();
  if (ctx->contains("brokerStartedAt") && (*ctx)["brokerStartedAt"].is_string()) {
    auto t = text::ParseRFC3339((*ctx)["brokerStartedAt"].get<std::string>());
    if (t.ok()) r.broker_started = *t;
  }
  return r;
}

void BrokerDrops::Evaluate() {
  int64_t total = 0;
  Clock::time_point started;
  Recorded recorded;
  {
    MutexLock lock(mu_);
    if (!total_ || !broker_started_ || appending_) return;
    total = *total_;
    started = *broker_started_;
    if (!recorded_) recorded_ = LoadRecorded();
    recorded = *recorded_;
    appending_ = true;
  }
  const bool same_run = recorded.broker_started && started - *recorded.broker_started <= kSameRun &&
                        *recorded.broker_started - started <= kSameRun;
  int64_t base = same_run ? recorded.total : 0;
  if (total < base) base = 0;  // the count began again without a start seen to change
  const int64_t dropped = total - base;
  Status st;
  if (dropped > 0) {
    EventInput in;
    in.type_code = kGapType;
    in.result = "failed";
    in.summary = "Брокер MQTT отбросил сообщений: " + std::to_string(dropped) +
                 "; события этого времени могут отсутствовать в журнале";
    in.refs.push_back({"service", "service", "svc_back", "svc_back"});
    in.context = Json{{"droppedCount", dropped},
                      {"droppedTotal", total},
                      {"brokerStartedAt", text::FormatRFC3339(started)}};
    in.source = {"svc_back", "mqtt", std::string(kBrokerDroppedTopic)};
    st = journal_.AppendEvent(CancelToken(), std::move(in));
    if (st.ok()) {
      Logf("journalapi: the broker dropped %lld message(s) (%lld since its start); gap journaled",
           static_cast<long long>(dropped), static_cast<long long>(total));
    } else {
      Logf("journalapi: the broker dropped %lld message(s); the gap event failed: %s",
           static_cast<long long>(dropped), st.message().c_str());
    }
  }
  MutexLock lock(mu_);
  appending_ = false;
  if (st.ok()) recorded_ = Recorded{started, total};
}

}  // namespace acs::journalapi::ingest
