/*
 * Turns MQTT envelopes into journal events and acknowledges a matched message once the journal has
 * taken it or finally refused it. Receive only queues a delivery; builder threads take groups off
 * the queue, run the builder chosen by topic and append the events in one batch, after which
 * Settle acknowledges the message or hands it to the retry thread. kUnavailable is the one status
 * that keeps a message. queue_mu_ guards the queue and stopping_, retry_mu_ guards the retry list
 * and retry_stop_. The JSON helpers turn loosely typed payload values into fixed types, and the
 * lookups fall back to generic labels when a store gives nothing.
 */
#include "svc_back/internal/journalapi/ingest/ingest.h"

#include <cmath>
#include <limits>

#include "common/json/text_bounds.h"
#include "common/log/log.h"
#include "common/mqtt/acking_subscriber.h"
#include "common/mqtt/mqtt.h"
#include "common/mqtt/topics.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_back/internal/journalapi/changes.h"
#include "svc_back/internal/journalapi/device_label.h"

namespace acs::journalapi::ingest {

using json::Json;

// ---- Envelope -------------------------------------------------------------------------------

std::chrono::system_clock::time_point EnvelopeTime(const Envelope& env) {
  // An empty or unparsable ts gives the default time point, the epoch, which EnvelopeTimeOrNow
  // takes to mean that no time was sent.
  std::string t = text::TrimSpace(env.ts);
  if (t.empty()) return {};
  auto tp = text::ParseRFC3339(t);
  if (!tp.ok()) return {};
  return *tp;
}

std::chrono::system_clock::time_point EnvelopeTimeOrNow(const Envelope& env) {
  auto tp = EnvelopeTime(env);
  return tp == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : tp;
}

namespace {

const char* JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// The value of the member whose name matches `key` in any letter case (the last one wins), or
// nullptr.
const Json* FindFold(const Json& obj, std::string_view key) {
  // The result points into obj, so it is valid only while obj lives and stays unchanged.
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (text::EqualFold(it.key(), key)) found = &it.value();
  return found;
}

// A missing or null member leaves *out as it was, empty for a fresh Envelope; a value of any other
// type than text is an error.
Status ReadTextMember(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = FindFold(obj, key);
  if (!v || v->is_null()) return Status::Ok();
  if (!v->is_string())
    return InvalidArgumentError("json: cannot decode " + std::string(JsonKind(*v)) +
                                " into field " + text::Quote(key) + " of type string");
  *out = v->get<std::string>();
  return Status::Ok();
}

}  // namespace

// Signed 64-bit nanoseconds reach about 292 years either side of 1970; times before the epoch come
// out negative.
int64_t UnixNanos(std::chrono::system_clock::time_point tp) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
}

// Member names match in any letter case and unknown members are ignored. The first failing check
// refuses the whole message.
Result<Envelope> DecodeEnvelope(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed.ok()) return parsed.status();
  const Json& root = *parsed;
  Envelope env;
  if (root.is_null()) return InvalidArgumentError("missing envelope payload");
  if (!root.is_object())
    return InvalidArgumentError("json: cannot decode " + std::string(JsonKind(root)) +
                                " into an envelope");
  ACS_RETURN_IF_ERROR(ReadTextMember(root, "schema", &env.schema));
  ACS_RETURN_IF_ERROR(ReadTextMember(root, "ts", &env.ts));
  ACS_RETURN_IF_ERROR(ReadTextMember(root, "controllerSerial", &env.controller_serial));
  ACS_RETURN_IF_ERROR(ReadTextMember(root, "source", &env.source));
  ACS_RETURN_IF_ERROR(ReadTextMember(root, "traceId", &env.trace_id));
  const Json* payload = FindFold(root, "payload");
  // A payload of null passes here, because the member exists; PayloadObject later reads it as an
  // empty object.
  if (!payload) return InvalidArgumentError("missing envelope payload");
  for (const std::string* t :
       {&env.schema, &env.ts, &env.controller_serial, &env.source, &env.trace_id})
    if (t->size() > text::kMaxTextBytes)
      return InvalidArgumentError(
          Sprintf("envelope: text of %zu bytes, at most %zu", t->size(), text::kMaxTextBytes));
  // Every text of a message that can reach the journal is bounded; the first one too long
  // refuses the whole message.
  ACS_RETURN_IF_ERROR(json::CheckTextBounds(*payload, "payload"));
  // Copied, because payload points into the parsed document, which is gone once this function
  // returns.
  env.payload = *payload;
  return env;
}

// Null becomes an empty object, so later reads through Member simply find nothing; an array, text,
// number or boolean is refused.
Result<Json> PayloadObject(const Json& payload) {
  if (payload.is_null()) return Json::object();
  if (!payload.is_object())
    return InvalidArgumentError("json: cannot decode " + std::string(JsonKind(payload)) +
                                " into an object");
  return payload;
}

// ---- Coercions ------------------------------------------------------------------------------

namespace {

int64_t TruncateDouble(double d) {
  if (std::isnan(d)) return 0;
  // As a double this constant rounds up to 2^63, one past the maximum, so the test needs >= and
  // not >.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

// Out-of-range input is clamped and unreadable input gives 0, so a caller cannot tell "abc" from
// "0".
int64_t Int64FromAny(const Json& v) {
  if (v.is_string()) {
    std::string t = text::TrimSpace(v.get<std::string>());
    auto n = text::ParseInt64(t);
    if (n.ok()) return *n;
    // Overflow is recognised by the wording of the ParseInt64 message, so a change of that text
    // would turn such values into 0. The leading sign picks the limit: "-99999999999999999999"
    // gives the minimum.
    if (n.status().message().find("out of range") != std::string::npos)
      return !t.empty() && t[0] == '-' ? std::numeric_limits<int64_t>::min()
                                       : std::numeric_limits<int64_t>::max();
    return 0;
  }
  // Tested before is_number_integer, which is also true for unsigned values; a value above the
  // int64_t maximum would otherwise wrap to a negative number.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return TruncateDouble(v.get<double>());
  return 0;
}

// nullopt means the value cannot be read as a boolean, which is distinct from false. The number 2
// is true, but the text "2" is nullopt.
std::optional<bool> BoolFromAny(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  // A large unsigned value may wrap to a negative number here, but it stays non-zero, so the
  // answer holds.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string t = text::ToLower(text::TrimSpace(v.get<std::string>()));
    if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
    if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  }
  return std::nullopt;
}

// Unlike FindFold, this matches the exact letter case. The reference leads into obj or to a shared
// static null, so obj must outlive it.
const Json& Member(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? kNull : *it;
}

// Takes two forms: {"value": 1, "prev": 0} gives true with a previous false, and a bare "on" gives
// true with no previous value. An unreadable prev does not refuse the change, an unreadable value
// does.
std::optional<BoolChange> BoolChangeFromAny(const Json& v) {
  if (v.is_object()) {
    auto value = BoolFromAny(Member(v, "value"));
    if (!value) return std::nullopt;
    return BoolChange{*value, BoolFromAny(Member(v, "prev"))};
  }
  auto value = BoolFromAny(v);
  if (!value) return std::nullopt;
  return BoolChange{*value, std::nullopt};
}

// Numbers lose their fraction, so 12.7 gives "12"; null, booleans, arrays and objects give an
// empty string. Text is returned untrimmed.
std::string StringFromAny(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return std::to_string(TruncateDouble(v.get<double>()));
  return "";
}

std::string StringifyAny(const Json& v) {
  if (v.is_null()) return "—";
  if (v.is_boolean()) return v.get<bool>() ? "Да" : "Нет";
  if (v.is_string()) {
    std::string t = text::TrimSpace(v.get<std::string>());
    // Blank text shows the same dash as null.
    return t.empty() ? "—" : t;
  }
  // Sorted keys make equal objects read the same whatever order their members arrived in.
  auto out = json::TryWrite(v, json::WriteOptions{.sort_keys = true});
  if (out.ok()) return text::TrimSpace(*out);
  return v.dump();
}

namespace {

// Null does not count as a scalar, so FlatContext drops an array such as [1, null].
bool IsScalar(const Json& v) { return v.is_number() || v.is_boolean() || v.is_string(); }

}  // namespace

// Keeps one level of plain values: {"a": " ", "b": 0, "c": [1, "x"], "d": {"e": 1}, "f": []}
// becomes {"b": 0, "c": [1, "x"]}. Zero and false are kept; kept text is not trimmed.
Json FlatContext(const Json& obj) {
  Json out = Json::object();
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Json& v = it.value();
    if (v.is_string()) {
      if (!text::TrimSpace(v.get<std::string>()).empty()) out[it.key()] = v;
    } else if (v.is_number() || v.is_boolean()) {
      out[it.key()] = v;
    } else if (v.is_array() && !v.empty()) {
      // An array is kept whole or dropped whole; its elements are not filtered one by one.
      bool all_scalar = true;
      for (const Json& e : v) all_scalar = all_scalar && IsScalar(e);
      if (all_scalar) out[it.key()] = v;
    }
  }
  return out;
}

std::string TopicTail(std::string_view topic) {
  return std::string(mqtt::topics::LastLevel(text::TrimSpace(topic)));
}

// The separator goes only between parts that are kept: " a ", "" and "b" joined with ", " give "a,
// b".
std::string JoinNonEmpty(std::string_view sep, const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    std::string t = text::TrimSpace(p);
    if (t.empty()) continue;
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

Ref LineRef(int64_t line_no) {
  return {"line", "line", std::to_string(line_no), "линия " + std::to_string(line_no)};
}

// Matches anywhere in the name and in any letter case, so "Config_Reloaded" is skipped too.
bool ShouldSkipTechnicalJournalEvent(std::string_view event_type) {
  return text::ToLower(text::TrimSpace(event_type)).find("reload") != std::string::npos;
}

// Accepts only the listed names, compared in exact letter case after trimming. A name containing
// "reload" would be refused even if it were added to the list.
bool ShouldIngestOSDPInstanceEvent(std::string_view event_type) {
  if (ShouldSkipTechnicalJournalEvent(event_type)) return false;
  static constexpr std::string_view kAccepted[] = {
      "endpoint_up",           "endpoint_down",
      "line_rejoined",         "line_segmented",
      "segment_stable",        "segment_unstable",
      "logging_changed",       "service_started",
      "service_stopped",       "pd_route_changed",
      "transport_status",      "broadcast_blocked",
      "pair_polling_disabled", "transfer_abort_for_migration"};
  std::string t = text::TrimSpace(event_type);
  for (std::string_view a : kAccepted)
    if (a == t) return true;
  return false;
}

// ---- The server part ------------------------------------------------------------------------

namespace {

// The status of a message from its events': a store write that failed first (the message is kept
// and tried again), then any other failure.
Status Worse(const Status& a, const Status& b) {
  // One unavailable event decides for the whole message, even beside successes. The retry then
  // builds and appends the message again in full, including the events that had succeeded.
  if (a.code() == StatusCode::kUnavailable) return a;
  if (b.code() == StatusCode::kUnavailable) return b;
  // Between two other failures the earlier one is kept.
  return a.ok() ? b : a;
}

}  // namespace

// Starts no threads; StartMQTT does that, and returns at once when no intake options were given.
// Either store may be null, and the lookups then return their fallbacks.
Ingest::Ingest(Server& journal, std::shared_ptr<db::Store> hw_db,
               std::shared_ptr<db::Store> perm_db,
               std::optional<mqtt::AckingSubscriberOptions> intake)
    : journal_(journal),
      hw_db_(std::move(hw_db)),
      perm_db_(std::move(perm_db)),
      intake_options_(intake ? std::make_unique<mqtt::AckingSubscriberOptions>(std::move(*intake))
                             : nullptr) {}

// The threads hold this, so they must be joined before the members are destroyed.
Ingest::~Ingest() { Stop(); }

// Can be called again, or without a start: joined builders are cleared, the retry thread is
// checked for joinable and the subscriber may be null.
void Ingest::Stop() {
  // First no new deliveries; then the groups being appended finish and are acknowledged.
  if (subscriber_) subscriber_->StopDelivering();
  {
    MutexLock lock(queue_mu_);
    // Set under the mutex so that a builder between its check and its wait cannot miss the
    // wake-up.
    stopping_ = true;
  }
  queue_cv_.NotifyAll();
  // Builders are joined before the retry thread is told to stop, because their last groups may
  // still add to retry_ through Settle.
  for (std::thread& t : builders_) t.join();
  builders_.clear();
  {
    MutexLock lock(retry_mu_);
    retry_stop_ = true;
  }
  retry_cv_.NotifyAll();
  if (retry_thread_.joinable()) retry_thread_.join();
  // What remains in both lists is counted and dropped without an acknowledgement.
  size_t left = 0;
  {
    MutexLock lock(queue_mu_);
    left += queue_.size();
    queue_.clear();
  }
  {
    MutexLock lock(retry_mu_);
    left += retry_.size();
    retry_.clear();
  }
  // The acknowledgements given go out before the connection ends.
  if (subscriber_) {
    subscriber_->Close();
    subscriber_.reset();
  }
  if (left > 0)
    Logf("journalapi: mqtt ingest stopped with %zu message(s) not journaled, left with the broker",
         left);
}

// Includes the message being tried at the moment, since RetryLoop removes it only after the
// attempt.
size_t Ingest::RetryKept() {
  MutexLock lock(retry_mu_);
  return retry_.size();
}

bool Ingest::WaitIntakeSubscribed(std::chrono::milliseconds limit) const {
  return subscriber_ && subscriber_->WaitSubscribed(limit);
}

// The path for a single message, shared by the Ingest...Envelope methods and RetryLoop;
// AppendGroup does the same work for several messages at once.
Status Ingest::BuildAndAppend(Builder builder, const std::string& topic,
                              const std::string& payload) {
  Events events;
  // A failed build returns before the append, so none of the message's events reach the journal.
  ACS_RETURN_IF_ERROR((this->*builder)(topic, payload, &events));
  Status worst;
  // A builder may succeed with no events; the message then counts as done.
  if (events.empty()) return worst;
  for (const Status& st : journal_.AppendBatch(CancelToken(), std::move(events)))
    worst = Worse(worst, st);
  return worst;
}

// This and the next four methods bypass the queue and the retry list: they run on the caller's
// thread, and a kUnavailable result is the caller's to handle.
Status Ingest::IngestAccessEventEnvelope(const std::string& topic, const std::string& payload) {
  return BuildAndAppend(&Ingest::BuildAccessEvents, topic, payload);
}
Status Ingest::IngestBehaviorEventEnvelope(const std::string& topic, const std::string& payload) {
  return BuildAndAppend(&Ingest::BuildBehaviorEvents, topic, payload);
}
Status Ingest::IngestOSDPInstanceEventEnvelope(const std::string& topic,
                                               const std::string& payload) {
  return BuildAndAppend(&Ingest::BuildOSDPInstanceEvents, topic, payload);
}
Status Ingest::IngestOSDPDeviceEventEnvelope(const std::string& topic, const std::string& payload) {
  return BuildAndAppend(&Ingest::BuildOSDPDeviceEvents, topic, payload);
}
Status Ingest::IngestDiscoverEventEnvelope(const std::string& topic, const std::string& payload) {
  return BuildAndAppend(&Ingest::BuildDiscoverEvents, topic, payload);
}

// The first matching filter in the order of filters_ wins.
Ingest::Builder Ingest::BuilderFor(const std::string& topic) const {
  for (const auto& [filter, builder] : filters_)
    if (mqtt::TopicMatchesFilter(filter, topic)) return builder;
  return nullptr;
}

// Called for each delivery by the subscriber; building and appending are left to the builder
// threads, so a slow store does not hold up this call.
void Ingest::Receive(std::shared_ptr<mqtt::Delivery> d) {
  const Builder builder = BuilderFor(d->topic());
  if (builder == nullptr) {
    // A topic of none of the filters (a subscription the session kept from an earlier use).
    d->Acknowledge();
    return;
  }
  MutexLock lock(queue_mu_);
  if (stopping_) return;  // unacknowledged: the broker delivers it again
  queue_.push_back({builder, std::move(d)});
  queue_cv_.NotifyOne();
}

void Ingest::BuildLoop() {
  for (;;) {
    std::vector<Item> group;
    {
      MutexLock lock(queue_mu_);
      while (!stopping_ && queue_.empty()) queue_cv_.Wait(queue_mu_);
      // Stopping comes before a non-empty queue: items not yet taken stay there for Stop to count.
      if (stopping_) return;
      // Takes what is waiting, up to kGroupMost, without waiting for a group to fill.
      while (!queue_.empty() && group.size() < kGroupMost) {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    // Runs after the lock's scope has ended, so Receive can go on queueing during the append.
    AppendGroup(std::move(group));
  }
}

// ends[i] marks where the events of message i stop. If three messages give 2 events, a failed
// build and 1 event, ends is 2, 2, 3: statuses 0 and 1 belong to the first message and status 2 to
// the third.
void Ingest::AppendGroup(std::vector<Item> group) {
  Events events;
  std::vector<Status> built(group.size());
  std::vector<size_t> ends(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    const size_t before = events.size();
    built[i] = (this->*group[i].builder)(group[i].delivery->topic(), group[i].delivery->payload(),
                                         &events);
    // Removes whatever a failing builder had already added, so a message is not journaled in part
    // and the ranges stay aligned.
    if (!built[i].ok()) events.resize(before);
    ends[i] = events.size();
  }
  std::vector<Status> appended;
  // The loop below relies on one status per event, in the same order. With no events every range
  // is empty and appended is not read.
  if (!events.empty()) appended = journal_.AppendBatch(CancelToken(), std::move(events));
  size_t at = 0;
  for (size_t i = 0; i < group.size(); ++i) {
    Status st = built[i];
    for (; at < ends[i]; ++at) st = Worse(st, appended[at]);
    Settle(std::move(group[i]), st);
  }
}

void Ingest::Settle(Item item, const Status& st) {
  const std::string& topic = item.delivery->topic();
  // Any other failure is final: it is logged and acknowledged like a success, so one bad message
  // cannot come round forever.
  if (st.code() != StatusCode::kUnavailable) {
    if (!st.ok())
      Logf("journalapi: mqtt ingest failed topic=%s err=%s", topic.c_str(), st.message().c_str());
    item.delivery->Acknowledge();
    return;
  }
  // Logged before the item is handed over, because topic refers into the delivery, which the retry
  // thread may release once it has it.
  Logf("journalapi: mqtt ingest failed topic=%s err=%s (kept, tried again)", topic.c_str(),
       st.message().c_str());
  {
    MutexLock lock(retry_mu_);
    retry_.push_back(std::move(item));
  }
  retry_cv_.NotifyAll();
}

void Ingest::RetryLoop() {
  using namespace std::chrono_literals;
  // The pause doubles after each round that ends unavailable: 1, 2, 4, 8, 16, then 30 seconds. A
  // settled message brings it back to 1.
  constexpr auto kFirst = 1s, kLongest = 30s;
  std::chrono::milliseconds wait = kFirst;
  ReleasableMutexLock lock(retry_mu_);
  for (;;) {
    while (!retry_stop_ && retry_.empty()) retry_cv_.Wait(retry_mu_);
    if (retry_stop_) return;
    // The deadline is fixed once per round, so wake-ups from newly kept messages do not shorten
    // the pause; only retry_stop_ ends it early.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!retry_stop_ && retry_cv_.WaitUntil(retry_mu_, until)) {
    }
    if (retry_stop_) return;
    // Oldest first; the first one the journal still cannot take ends the round. Only this thread
    // removes from the front (Settle adds at the back), so the front is still the one tried.
    while (!retry_.empty() && !retry_stop_) {
      // A copy, so that the entry stays in the list, and in the counts of RetryKept and Stop,
      // while the lock is released.
      Item k = retry_.front();
      if (!k.delivery->Current()) {
        // Its connection is gone: the broker delivers it again on the next one.
        retry_.pop_front();
        continue;
      }
      // Released during the store work so that Settle can add messages meanwhile.
      lock.Unlock();
      Status err = BuildAndAppend(k.builder, k.delivery->topic(), k.delivery->payload());
      lock.Lock();
      if (err.code() == StatusCode::kUnavailable) {
        wait = std::min<std::chrono::milliseconds>(wait * 2, kLongest);
        // The message stays at the front and is tried first in the next round.
        break;
      }
      if (!err.ok())
        Logf("journalapi: mqtt ingest failed topic=%s err=%s", k.delivery->topic().c_str(),
             err.message().c_str());
      retry_.pop_front();
      k.delivery->Acknowledge();
      wait = kFirst;
    }
  }
}

// Does nothing without intake options, with a blank serial or when a subscriber already exists.
void Ingest::StartMQTT() {
  const std::string serial = journal_.serial();
  if (!intake_options_ || text::TrimSpace(serial).empty() || subscriber_) return;
  // Filled before the subscription starts, because BuilderFor reads it without a lock from the
  // delivery callback.
  filters_ = {
      {mqtt::topics::AccessEvents(serial), &Ingest::BuildAccessEvents},
      {mqtt::topics::EventFilter(serial, "behavior"), &Ingest::BuildBehaviorEvents},
      {mqtt::topics::EventFilter(serial, "osdp"), &Ingest::BuildOSDPInstanceEvents},
      {mqtt::topics::EventFilter(serial, "dev"), &Ingest::BuildOSDPDeviceEvents},
      {mqtt::topics::EventFilter(serial, "discover"), &Ingest::BuildDiscoverEvents},
  };
  mqtt::AckingSubscriberOptions o = *intake_options_;
  o.filters.clear();
  // Subscribing from the same table that BuilderFor searches keeps a builder behind every filter
  // asked for.
  for (const auto& f : filters_) o.filters.push_back(f.first);
  {
    MutexLock lock(queue_mu_);
    stopping_ = false;
  }
  for (int i = 0; i < kBuilders; ++i) builders_.emplace_back([this] { BuildLoop(); });
  retry_thread_ = std::thread([this] { RetryLoop(); });
  auto sub = mqtt::AckingSubscriber::Start(
      o, [this](std::shared_ptr<mqtt::Delivery> d) { Receive(std::move(d)); });
  if (!sub.ok()) {
    for (const auto& f : filters_)
      Logf("journalapi: mqtt subscribe failed filter=%s err=%s", f.first.c_str(),
           sub.status().message().c_str());
    return;
  }
  subscriber_ = std::move(*sub);
  for (const auto& f : filters_) Logf("journalapi: mqtt ingest enabled filter=%s", f.first.c_str());
}

// True means the caller should skip the event: its type is not in the journal's registry.
bool Ingest::SkipUnregisteredIngestType(const std::string& topic,
                                        const std::string& type_code) const {
  if (journal_.event_registry().Find(type_code)) return false;
  Logf("journalapi: ingest skipped unregistered type=%s topic=%s", type_code.c_str(),
       topic.c_str());
  return true;
}

// A missing or unreadable ts leaves the timestamp at the epoch here, whereas BuildLiveOnly puts in
// the current time.
EventInput Ingest::BaseInput(const Envelope& env, const std::string& topic) const {
  EventInput in;
  in.timestamp = EnvelopeTime(env);
  in.controller_serial = env.controller_serial;
  in.source = {env.source, "mqtt", topic};
  return in;
}

// The id depends only on the message, so a repeated delivery gets the same one: family "f",
// eventId 17 and part "p" give "f:17:p". The part tells apart several events of one message.
// Without an eventId, ingest_id is left alone.
void Ingest::StampIngestID(EventInput& in, std::string_view family, const Json& payload,
                           std::string_view part) {
  const std::string id = text::TrimSpace(StringFromAny(Member(payload, "eventId")));
  if (id.empty()) return;
  in.ingest_id = std::string(family) + ":" + id;
  if (!part.empty()) in.ingest_id += ":" + std::string(part);
}

bool Ingest::BuildLiveOnly(const Envelope& env, const std::string& topic, Json context,
                           JournalEvent* out) const {
  // Checked before anything is written, so *out is untouched when this returns false.
  if (!MarshalCanonical(context).ok()) return false;
  out->event_id = 0;
  // floor rounds towards the past even before 1970, where a plain cast would round towards zero.
  out->ts_ms =
      std::chrono::floor<std::chrono::milliseconds>(EnvelopeTimeOrNow(env).time_since_epoch())
          .count();
  out->controller_serial = env.controller_serial;
  out->result = "observed";
  out->context = std::move(context);
  out->source_service = env.source;
  out->source_kind = "mqtt";
  out->source_topic = topic;
  out->live_only = true;
  return true;
}

DeviceInfo Ingest::LookupDeviceInfo(int64_t device_id) const {
  // The answer when there is no store, the query fails or the device is unknown: a label made from
  // the id alone, with 0 and -1 as defaults.
  DeviceInfo info{journalapi::DeviceLabel(device_id, std::nullopt, std::nullopt), 0, -1};
  if (!hw_db_) return info;
  // The left joins keep the device row, with its line and address, when the vendor or model is not
  // listed; those names are then NULL, hence OptText below.
  auto row = hw_db_->QueryRow(
      "SELECT d.line_no, d.osdp_addr, v.vendor_name, m.model_name FROM devices d "
      "LEFT JOIN vendors v ON v.vendor_code = d.pid_vendor_code "
      "LEFT JOIN vendor_models m ON m.vendor_code = d.pid_vendor_code AND m.model = d.pid_model "
      "WHERE d.device_id = ?",
      {device_id});
  if (!row.ok() || !row->has_value()) return info;
  const db::Row& r = **row;
  info.line_no = r.Int(0);
  info.osdp_addr = r.Int(1);
  info.label = journalapi::DeviceLabel(device_id, r.OptText(2), r.OptText(3));
  return info;
}

// The sql must take the id as its one parameter and return the label in its first column. A
// missing store, failed query, absent row or blank label all give the fallback, such as "персона
// 12".
std::string Ingest::LookupLabel(const char* sql, int64_t id, const char* fallback) const {
  std::string def = std::string(fallback) + " " + std::to_string(id);
  if (!perm_db_) return def;
  auto row = perm_db_->QueryRow(sql, {id});
  if (!row.ok() || !row->has_value()) return def;
  std::string v = text::TrimSpace((*row)->Text(0));
  return v.empty() ? def : v;
}

std::string Ingest::LookupPersonLabel(int64_t id) const {
  return LookupLabel("SELECT display_name FROM persons WHERE person_id = ?", id, "персона");
}
std::string Ingest::LookupIdentifierLabel(int64_t id) const {
  return LookupLabel("SELECT code FROM identifiers WHERE identifier_id = ?", id, "идентификатор");
}
std::string Ingest::LookupPassLabel(int64_t id) const {
  return LookupLabel("SELECT number FROM passes WHERE pass_id = ?", id, "пропуск");
}
// nullopt covers no store, a failed query and no matching card alike. Among several matches the
// lowest identifier_id wins.
std::optional<CardHolder> Ingest::LookupCardHolder(const std::string& code) const {
  if (!perm_db_) return std::nullopt;
  auto row = perm_db_->QueryRow(
      "SELECT i.identifier_id, i.person_id, p.display_name FROM identifiers i LEFT JOIN persons p "
      "ON p.person_id = i.person_id WHERE i.type = 'card' AND i.code = ? AND i.state <> "
      "'withdrawn' ORDER BY i.identifier_id LIMIT 1",
      {text::ToLower(code)});
  if (!row.ok() || !row->has_value()) return std::nullopt;
  const db::Row& r = **row;
  CardHolder h;
  h.identifier_id = r.Int(0);
  // A card without a person is still found; its person_id is 0 and its label stays empty.
  h.person_id = r.OptInt(1).value_or(0);
  h.person_label = text::TrimSpace(r.OptText(2).value_or(""));
  if (h.person_id > 0 && h.person_label.empty())
    h.person_label = "персона " + std::to_string(h.person_id);
  return h;
}

}  // namespace acs::journalapi::ingest
