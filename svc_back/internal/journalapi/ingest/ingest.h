// The journal's MQTT ingest: the events the field services publish for this controller become
// journal events (through the journal server's AppendBatch) or, for kinds that are never stored,
// records of the live journal stream only (PublishEvent).
//
//   "FEMO/access_events/<serial>"        access decisions and lifecycle steps  (access_events.cpp)
//   "FEMO/event/<serial>/behavior/+"     behaviour service start and stop      (service_events.cpp)
//   "FEMO/event/<serial>/osdp/+"         OSDP line service events              (service_events.cpp)
//   "FEMO/event/<serial>/dev/+"          device events and the derived access-object events
//                                                                              (device_events.cpp)
//   "FEMO/event/<serial>/discover/+"     discovery service events              (service_events.cpp)
//
// The broker is the trust boundary: what a message says of its sender, actor and time is journaled
// as it stands. A message only ever adds events: it never changes a stored one or the chain other
// than by appending.
//
// Nothing is acknowledged to the broker before it is committed. The ingest has a connection of its
// own (common/mqtt AckingSubscriber) on the back end's persistent session: the filters are
// subscribed at QoS 1, the broker keeps the events published while the back end is away, and a
// message is acknowledged only once its events are committed, or once it is known that it can
// never be journaled (undecodable, a required member missing, a refused event: dropped with one log
// line "journalapi: mqtt ingest failed topic=%s err=%v"). One the journal could not store (its
// store write failed: a full disk) stays unacknowledged and is tried again on the ingest's retry
// thread, after 1 s and then at growing intervals up to 30 s, until the journal takes it ("...
// (kept, tried again)"); should the process end first, however it ends, the broker delivers it
// again. An event of any journaled family (access, service, line and device events) that carries
// its own payload "eventId" is journaled once however often it is delivered. Labels come from fresh
// single-row reads of the hardware-configuration and permissions stores, with Russian defaults
// when a row cannot be read.
//
// Group commit: the messages that wait when a builder thread is free are taken together (up to
// kGroupMost each), their events built and appended in one AppendBatch, which the journal commits
// with whatever else waits for it; so a burst costs a few transactions while a lone message is
// committed at once.
//
// Wiring (start-up): construct after the journal server and the stores, call StartMQTT() once; at
// shutdown call Stop() before the journal server and the stores go away.
//
// Threads: the subscriber's I/O thread only queues deliveries; kBuilders builder threads decode,
// look up labels and append; the retry thread tries again what the journal could not store. They
// share the queues (one mutex each) and read-only state; appends serialise on the journal write
// lock. Stop() stops the deliveries, lets the groups being appended finish (and be acknowledged)
// and ends the threads; what is left unacknowledged stays with the broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/mqtt/acking_subscriber.h"
#include "common/mqtt/envelope.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalapi/event_input.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::journalapi::ingest {

// The message envelope (common/mqtt) as ingest reads it; unknown members are ignored.
using Envelope = mqtt::Envelope;

// The send time in UTC; the zero time point when `ts` is blank or not an RFC 3339 date-time.
std::chrono::system_clock::time_point EnvelopeTime(const Envelope& env);
// EnvelopeTime, or the current time when that is zero (live-only records).
std::chrono::system_clock::time_point EnvelopeTimeOrNow(const Envelope& env);

int64_t UnixNanos(std::chrono::system_clock::time_point tp);

// Decodes the payload bytes (exactly one JSON object). A missing or empty `payload` member fails
// with "missing envelope payload".
Result<Envelope> DecodeEnvelope(std::string_view bytes);

// A payload that must be a JSON object (null reads as an empty object).
Result<json::Json> PayloadObject(const json::Json& payload);

// Coercions of loosely typed JSON values (a missing value is passed as null).
int64_t Int64FromAny(const json::Json& v);
// Booleans, numbers (non-zero), and the texts 1/true/yes/on, 0/false/no/off; nullopt otherwise.
std::optional<bool> BoolFromAny(const json::Json& v);
struct BoolChange {
  bool value = false;
  std::optional<bool> prev;
};
// An object {value, prev} or a bare value; nullopt when the value is not a truth value.
std::optional<BoolChange> BoolChangeFromAny(const json::Json& v);
// Text as it is; numbers in decimal (truncated toward zero); "" for everything else.
std::string StringFromAny(const json::Json& v);
// Display text: "—" for null or blank text, "Да"/"Нет", trimmed text, compact JSON with sorted
// keys.
std::string StringifyAny(const json::Json& v);
// A member of an object, or null.
const json::Json& Member(const json::Json& obj, std::string_view key);

// The scalar members (non-blank text, numbers, booleans) and non-empty lists of scalars of `obj`.
json::Json FlatContext(const json::Json& obj);

// The last level of a topic.
std::string TopicTail(std::string_view topic);
// The trimmed non-empty texts joined with `sep`.
std::string JoinNonEmpty(std::string_view sep, const std::vector<std::string>& parts);
Ref LineRef(int64_t line_no);

bool ShouldSkipTechnicalJournalEvent(std::string_view event_type);
bool ShouldIngestOSDPInstanceEvent(std::string_view event_type);

struct DeviceInfo {
  std::string label;
  int64_t line_no = 0;
  int64_t osdp_addr = -1;
};

// A card identifier the permissions store knows, and who holds it.
struct CardHolder {
  int64_t identifier_id = 0;
  int64_t person_id = 0;  // 0: the card is free
  std::string person_label;
};

struct AccessObjectInfo {
  std::string label = "объект доступа";
  std::string type;
  std::string identification_mode;
  std::string side_label_group;
  bool enabled = true;
};

// Access events: pieces exposed for tests.
std::string DeriveAccessEventSemantic(const json::Json& details);
std::string NormalizeAccessActorType(std::string_view type);
bool IsDirectControlAccess(const json::Json& details);
bool IsDuressAccessEvent(const json::Json& details, std::string_view reason_code);
Actor DeriveAccessActor(const json::Json& details, int64_t person_id, int64_t identifier_id,
                        const std::string& person_label, const std::string& identifier_label);
std::string BuildAccessSummary(std::string_view result, std::string_view ao_label,
                               std::string_view participant);
std::string BuildAccessLifecycleSummary(std::string_view lifecycle_event,
                                        std::string_view ao_label);

// Service and line events.
std::string ServiceEventResult(std::string_view event_type);
Actor SystemSourceActor(std::string_view source);
std::string RedundancyPortRu(std::string_view port);
// A failed key install's reason, as the OSDP line service gives it (in its own English words), in
// Russian; a reason without words here comes back trimmed as it was.
std::string KeysetFailureRu(std::string_view reason);
std::string BuildOSDPInstanceSummary(std::string_view event_type, const json::Json& data,
                                     std::string_view device_label);
std::string BuildDiscoverSummary(std::string_view event_type, const json::Json& data);

// Device events.
struct DerivedDeviceEvent {
  std::string type_code;
  std::string result;
  std::string summary_prefix;  // the summary is this text followed by the access-object label
  std::string reason_code;
  std::string status_kind;
  json::Json status_value;
  std::optional<bool> status_prev;
};
std::vector<DerivedDeviceEvent> DeriveAccessObjectDeviceEvents(std::string_view event_type,
                                                               const json::Json& data);
struct LiveSummary {
  std::string summary;
  std::string severity;
};
LiveSummary LiveOnlyEquipmentSummary(std::string_view event_type, const json::Json& data);
std::string LiveOnlyValueChangeText(const json::Json& data);
std::string MeaningfulDeviceTopologyLabel(std::string_view label);
std::string ComponentContext(const json::Json& payload);

struct DeviceBinding {
  int64_t access_object_id = 0;
  std::string component_type;
  int64_t component_acc_obj_no = 0;
};
struct DeviceBindingGroup {
  int64_t access_object_id = 0;
  std::vector<DeviceBinding> bindings;
};
std::vector<DeviceBindingGroup> GroupDeviceBindings(const std::vector<DeviceBinding>& bindings);

class Ingest {
 public:
  // Messages a builder takes at once, and builder threads.
  static constexpr size_t kGroupMost = 64;
  static constexpr int kBuilders = 4;

  // `hw_db` and `perm_db` may be null (labels then take their defaults); `intake` names the
  // broker, the session's client id and the sign-in (the filters are the ingest's own); without it
  // no subscription is made. The journal server must outlive the Ingest or Stop() must run first.
  Ingest(Server& journal, std::shared_ptr<db::Store> hw_db, std::shared_ptr<db::Store> perm_db,
         std::optional<mqtt::AckingSubscriberOptions> intake = std::nullopt);
  ~Ingest();
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  // Opens the intake connection and subscribes the five filters (nothing without intake options
  // or a controller serial); logs "journalapi: mqtt ingest enabled filter=%s" for each, or
  // "journalapi: mqtt subscribe failed filter=%s err=%v".
  void StartMQTT();
  // Stops the intake (see the threads above). Idempotent.
  void Stop() EXCLUDES(queue_mu_, retry_mu_);
  // The messages kept for another try.
  size_t RetryKept() EXCLUDES(retry_mu_);
  // Waits until the intake connection's filters are subscribed; false after `limit` or without
  // one.
  bool WaitIntakeSubscribed(std::chrono::milliseconds limit) const;

  // The handlers, each called directly (tests, benchmarks): they build the message's events and
  // append them at once. Each returns the error that makes a message fail (nothing for skipped
  // messages); a store write that failed is kUnavailable.
  Status IngestAccessEventEnvelope(const std::string& topic, const std::string& payload);
  Status IngestBehaviorEventEnvelope(const std::string& topic, const std::string& payload);
  Status IngestOSDPInstanceEventEnvelope(const std::string& topic, const std::string& payload);
  Status IngestOSDPDeviceEventEnvelope(const std::string& topic, const std::string& payload);
  Status IngestDiscoverEventEnvelope(const std::string& topic, const std::string& payload);

  // Lookups (defaults when a store is missing, a row is missing or a read fails).
  DeviceInfo LookupDeviceInfo(int64_t device_id) const;
  AccessObjectInfo LookupAccessObjectInfo(int64_t access_object_id) const;
  std::string LookupAccessObjectTypeSideLabelGroup(std::string_view type) const;
  std::string LookupPersonLabel(int64_t id) const;
  std::string LookupIdentifierLabel(int64_t id) const;
  std::string LookupPassLabel(int64_t id) const;
  // The card identifier with `code` that is not withdrawn, and its holder (person_id 0 when the
  // card is free); nothing when the store does not know the card.
  std::optional<CardHolder> LookupCardHolder(const std::string& code) const;
  std::vector<DeviceBinding> LookupAccessObjectsByDevice(int64_t device_id) const;

 private:
  using Events = std::vector<EventInput>;
  // Builds the events of one message into `out` (live-only records go to the stream at once);
  // returns the error that makes the message fail.
  using Builder = Status (Ingest::*)(const std::string& topic, const std::string& payload,
                                     Events* out);
  struct Item {
    Builder builder;
    std::shared_ptr<mqtt::Delivery> delivery;
  };

  Status BuildAccessEvents(const std::string& topic, const std::string& payload, Events* out);
  Status BuildBehaviorEvents(const std::string& topic, const std::string& payload, Events* out);
  Status BuildOSDPInstanceEvents(const std::string& topic, const std::string& payload, Events* out);
  Status BuildOSDPDeviceEvents(const std::string& topic, const std::string& payload, Events* out);
  Status BuildDiscoverEvents(const std::string& topic, const std::string& payload, Events* out);
  // Builds and appends one message's events; the message's status.
  Status BuildAndAppend(Builder builder, const std::string& topic, const std::string& payload);
  // The builder of the filter `topic` falls under; null for none.
  Builder BuilderFor(const std::string& topic) const;

  // The subscriber's handler: queues the delivery (or acknowledges one of no filter of ours).
  void Receive(std::shared_ptr<mqtt::Delivery> d) EXCLUDES(queue_mu_);
  void BuildLoop() EXCLUDES(queue_mu_);
  // Builds and appends a group of messages in one AppendBatch; acknowledges what is done with and
  // keeps for the retry thread what the journal could not store.
  void AppendGroup(std::vector<Item> group) EXCLUDES(retry_mu_);
  // A message's outcome: acknowledged, or kept for another try.
  void Settle(Item item, const Status& st) EXCLUDES(retry_mu_);
  void RetryLoop() EXCLUDES(retry_mu_);

  // True when the type is unknown to the registry (logged once per message).
  bool SkipUnregisteredIngestType(const std::string& topic, const std::string& type_code) const;
  // The fields every stored ingest event carries.
  EventInput BaseInput(const Envelope& env, const std::string& topic) const;
  // Names the stored event by the message's own payload "eventId" (nothing when it has none), with
  // the family and, for one of several events a message makes, `part`.
  static void StampIngestID(EventInput& in, std::string_view family, const json::Json& payload,
                            std::string_view part = "");
  // A live-only record with the common fields; false when the context cannot be made canonical.
  bool BuildLiveOnly(const Envelope& env, const std::string& topic, json::Json context,
                     JournalEvent* out) const;
  void BuildDerivedAccessObjectDeviceEvents(const std::string& topic, const Envelope& env,
                                            int64_t device_id, const DeviceInfo& dev,
                                            const std::string& event_type, const json::Json& data,
                                            Events* out);
  std::string LookupLabel(const char* sql, int64_t id, const char* fallback) const;

  Server& journal_;
  std::shared_ptr<db::Store> hw_db_;
  std::shared_ptr<db::Store> perm_db_;
  std::unique_ptr<mqtt::AckingSubscriberOptions> intake_options_;
  std::vector<std::pair<std::string, Builder>> filters_;  // set by StartMQTT
  std::unique_ptr<mqtt::AckingSubscriber> subscriber_;

  Mutex queue_mu_;
  CondVar queue_cv_;
  std::deque<Item> queue_ GUARDED_BY(queue_mu_);
  bool stopping_ GUARDED_BY(queue_mu_) = false;
  std::vector<std::thread> builders_;

  Mutex retry_mu_;
  CondVar retry_cv_;
  std::deque<Item> retry_ GUARDED_BY(retry_mu_);
  bool retry_stop_ GUARDED_BY(retry_mu_) = false;
  std::thread retry_thread_;
};

}  // namespace acs::journalapi::ingest
