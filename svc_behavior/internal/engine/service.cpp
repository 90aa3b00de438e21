/*
 * Turns MQTT messages into queued reloads and access decisions, and keeps the compiled snapshot
 * those decisions read. Change messages only queue a reason; a reload then fetches configuration
 * and permissions, swaps in a new snapshot and applies the session list to the machines. Until a
 * first snapshot is stored, device states, direct controls and access events are dropped. After
 * that, events go to the machines or the decision path, and the machines reach back through host_
 * for the snapshot, publishing and live policy checks. mu_ guards the snapshot and the session and
 * mode bookkeeping; reload_mu_ guards the queued reason.
 */
#include "svc_behavior/internal/engine/service.h"

#include <malloc.h>

#include <map>

#include "common/fieldsvc/mqtt.h"
#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_behavior/internal/engine/access_event.h"
#include "svc_behavior/internal/engine/modes.h"
#include "svc_behavior/internal/engine/policies.h"

namespace acs::behavior::engine {

namespace {

using json::Json;

// Given to the single back client that back_, sessions_, live_ and video_ are all built on, so a
// change here reaches all four.
constexpr std::chrono::milliseconds kBackTimeout{10000};

// Shared by LastWill and PublishServiceState: the offline will and the live state must land on the
// same topic, or one would not replace the other.
std::string ServiceStateTopic(const Config& cfg) {
  return mqtt::topics::BehaviorState(cfg.controller_serial, cfg.instance_id);
}
std::string ServiceEventTopic(const Config& cfg) {
  return mqtt::topics::Event(cfg.controller_serial, "behavior", cfg.instance_id);
}

int64_t NumberOf(const json::Json& obj, const char* key) { return MemberInt(obj, key); }
std::string TextOf(const json::Json& obj, const char* key) { return MemberText(obj, key); }

// A string code is returned as it stands, leading zeros included; a number becomes decimal text,
// with a fraction cut off, so 12345.0 gives "12345". Missing data, a missing cardCode or any other
// JSON type gives an empty string.
std::string CardCodeOf(const json::Json& data) {
  if (!data.is_object()) return "";
  auto it = data.find("cardCode");
  if (it == data.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_float()) return std::to_string(static_cast<int64_t>(it->get<double>()));
  return "";
}

// A blank or whitespace-only type counts as a reader. Any other value is returned untrimmed, since
// Trim serves only the test.
std::string ReaderComponentType(const std::string& raw) {
  return runtime::Trim(raw).empty() ? "reader" : raw;
}

std::string LocalDate(std::chrono::system_clock::time_point t) { return CheckTime::Local(t).date; }

}  // namespace

// Composed ahead of time and sent by the broker if the connection drops without a clean
// disconnect. The timestamp is therefore the moment of composing, not of the loss, and uptimeMs is
// a fixed 0.
fieldsvc::Will Service::LastWill(const Config& cfg) {
  mqtt::EnvelopeFields f;
  f.ts = text::FormatRFC3339(std::chrono::system_clock::now());
  f.controller_serial = cfg.controller_serial;
  f.source = "svc_behavior";
  f.payload = json::SortedObject({{"status", "offline"},
                                  {"uptimeMs", 0},
                                  {"details", json::SortedObject({{"service", "svc_behavior"},
                                                                  {"instance", cfg.instance_id},
                                                                  {"reason", "lwt_disconnect"}})}});
  return fieldsvc::Will{ServiceStateTopic(cfg), mqtt::BuildEnvelope(f), true};
}

// The clients are built from cfg_, not from the parameter, which has already been moved from. That
// relies on cfg_ being initialised before them.
Service::Service(Config cfg, std::shared_ptr<mqtt::Client> client, Clock now, SteadyClock steady,
                 runtime::Publisher* publisher)
    : cfg_(std::move(cfg)),
      back_client_(cfg_.BackBaseURL(), cfg_.service_token, kBackTimeout),
      back_(back_client_),
      sessions_(back_client_),
      live_(back_client_),
      video_(back_client_),
      mqtt_(std::move(client)),
      started_at_(std::chrono::steady_clock::now()) {
  host_.controller_serial = cfg_.controller_serial;
  // Asks Current() on each call instead of holding one snapshot, so the machines see a reload's
  // result without being rebuilt. It captures this, so it must not be called after the service is
  // gone.
  host_.snapshot = [this]() -> runtime::SnapshotPtr { return Current(); };
  host_.now = now;
  // The two anchors are read back to back so that they mark the same moment on the steady and the
  // wall clock. Without a steady clock, host_ keeps its own defaults for all three fields.
  if (steady) {
    host_.steady = steady;
    host_.steady_anchor = steady();
    host_.wall_anchor = now ? now() : std::chrono::system_clock::now();
  }
  if (mqtt_) {
    publisher_ = std::make_unique<runtime::EnvelopePublisher>(mqtt_, cfg_.controller_serial, now);
    host_.publisher = publisher_.get();
    device_states_ = std::make_unique<DeviceStateBook>();
    host_.retained = device_states_.get();
  }
  // Has to follow the MQTT block: a publisher passed in replaces the envelope publisher set there,
  // while the device state book stays in use. host_ holds a bare pointer, so the caller must keep
  // that publisher alive.
  if (publisher) host_.publisher = publisher;
  host_.back = &sessions_;
  host_.hooks = this;
  // Built last, once host_ has its clocks, publisher, back and hooks filled in.
  machines_ = std::make_unique<runtime::Machines>(host_);
}

Service::~Service() = default;

// Hands out a shared pointer copied under the lock, so a caller can go on using its snapshot while
// a reload swaps in the next. It is null until a reload has stored one, and callers must test for
// that.
CompiledPtr Service::Current() const {
  ReaderMutexLock lock(mu_);
  return snapshot_;
}

// False until a session list has been applied with this object in the snapshot. Each applied list
// replaces the whole set, so an object dropped from the configuration stops being known; a failed
// read leaves the set as it was.
bool Service::ModesKnown(int64_t ao) const {
  ReaderMutexLock lock(mu_);
  return modes_known_.count(ao) > 0;
}

// Pending changes count as stale only after a failed read; while the first read is still on its
// way the result is empty. The set may hold -1, which stands for a change announced without a
// usable object id.
std::set<int64_t> Service::ModesStale() const {
  ReaderMutexLock lock(mu_);
  if (!session_read_failed_) return {};
  return sessions_pending_;
}

// ---- Publications ------------------------------------------------------------------------------

json::Json Service::BaseDetails() const {
  std::map<std::string, json::Json> d{{"service", "svc_behavior"},
                                      {"instance", cfg_.instance_id},
                                      {"logLevel", cfg_.log_level},
                                      {"reloadPollSec", cfg_.reload_poll_sec}};
  return json::FromMap(d);
}

void Service::PublishServiceState(const std::string& status, json::Json details) {
  // Measured on the steady clock, so setting the wall clock does not make the uptime jump.
  auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_at_);
  // Writing with sorted keys and parsing back puts the keys in order whatever order the caller
  // added them in; ApplySessions, for one, appends its own after BaseDetails.
  json::Json sorted = json::Json::parse(json::Write(details, {.sort_keys = true}));
  host_.Publish(
      ServiceStateTopic(cfg_),
      json::SortedObject({{"status", status}, {"uptimeMs", uptime.count()}, {"details", sorted}}),
      true);
}

void Service::PublishServiceEvent(const std::string& event_type, json::Json data) {
  json::Json sorted = json::Json::parse(json::Write(data, {.sort_keys = true}));
  host_.Publish(
      ServiceEventTopic(cfg_),
      json::SortedObject(
          {{"data", sorted}, {"eventId", runtime::NewEventID()}, {"eventType", event_type}}),
      false);
}

void Service::PublishPlainState(int64_t ao, const std::string& status,
                                const std::string& session_id) {
  host_.PublishAOStateDetails(ao, status, session_id, json::Json::object());
}

void Service::PublishAccessEvent(int64_t ao, const std::string& session_id,
                                 const std::string& component_type, int64_t component_no,
                                 const runtime::Decision& d) {
  // The direction comes from the snapshot current at publishing time, which may be newer than the
  // one the decision was made on.
  runtime::SnapshotPtr snap = Current();
  std::string direction = host_.ComponentDirection(snap.get(), ao, component_type, component_no);
  host_.PublishAccessEventTopic(
      AccessEventPayload(ao, session_id, component_type, component_no, direction, d));
}

// The card decision of a key cabinet: the staged decision and the live anti-passback, condition and
// quota checks, so a blocked condition or a spent quota keeps the cabinet shut as it keeps a door
// shut. A cabinet records no passage (its presence goes through its sessions): the quota-spend and
// presence stamps are not made, and what the checks stamp is never recorded.
runtime::Decision Service::EvaluateCard(const runtime::Snapshot& snap, int64_t ao,
                                        int64_t reader_slot, const std::string& card_code) {
  const CompiledSnapshot& c = Compiled(snap);
  // The qualified name is needed: inside this member, a plain EvaluateCard would find the member
  // itself and hide the free function.
  runtime::Decision d =
      behavior::engine::EvaluateCard(&c, ao, reader_slot, card_code, CheckTime::Local(host_.Now()));
  // One context serves all three checks, so they judge by the same time and share one live budget.
  const PolicyContext ctx = PolicyContextAt(c, ao, "reader", reader_slot);
  d = EnforceAPB(ctx, std::move(d));
  d = EnforceConditions(ctx, std::move(d));
  return EnforceQuota(ctx, std::move(d));
}

std::string Service::IdentificationMode(const runtime::Snapshot& snap, int64_t ao) {
  return AOIdentificationMode(Compiled(snap), ao);
}

// The context keeps a bare pointer to snap, so the caller must hold the snapshot for as long as
// the context is used.
PolicyContext Service::PolicyContextAt(const CompiledSnapshot& snap, int64_t ao,
                                       const std::string& component_type, int64_t component_no) {
  PolicyContext c;
  c.snap = &snap;
  c.live = &live_;
  c.now = host_.Now();
  // The budget starts when the context is built and covers all the stages run with it, not each
  // one separately. It runs on the real steady clock even where host_ has been given clocks of its
  // own.
  c.deadline = std::chrono::steady_clock::now() + kDecisionLiveBudget;
  c.ao = ao;
  c.direction = PassageDirection(host_.ComponentDirection(&snap, ao, component_type, component_no));
  return c;
}

runtime::Decision Service::PolicyStages(const CompiledSnapshot& snap, int64_t ao,
                                        const std::string& component_type, int64_t component_no,
                                        runtime::Decision d) {
  return ApplyPolicyStages(PolicyContextAt(snap, ao, component_type, component_no), std::move(d));
}

// attempt_ms counts from the system clock's epoch: 1500 is one and a half seconds after it.
void Service::DoorAttemptSnapshot(int64_t attempt_ms, const runtime::AccessObject& ao) {
  video_actions_.TriggerDoorAttemptSnapshot(
      ao, text::FormatRFC3339Nano(
              std::chrono::system_clock::time_point(std::chrono::milliseconds(attempt_ms))));
}

void Service::CabinetSessionRecording(bool start, const runtime::AccessObject& ao) {
  video_actions_.TriggerCabinetSessionRecording(ao, start);
}

void Service::SnapshotDoorAttempt(const CompiledSnapshot& snap, int64_t ao, int64_t attempt_ms) {
  // A time of zero or less means there is no attempt to picture, and objects not handled as doors
  // take no snapshot. An object absent from the snapshot is passed over silently below.
  if (attempt_ms <= 0 || snap.Handler(ao) != "door") return;
  if (auto it = snap.access_objects.find(ao); it != snap.access_objects.end())
    DoorAttemptSnapshot(attempt_ms, it->second);
}

void Service::ConfirmedPassage(const runtime::Snapshot& snap,
                               const behavior::runtime::ConfirmedPassage& p) {
  RecordConfirmedPassage(Compiled(snap), &live_, p);
}

void Service::PresenceSessionBoundary(const std::string& key, int64_t ao, int64_t person_id,
                                      bool open) {
  // This hook is given no snapshot, unlike ConfirmedPassage, so it takes the latest. The pointer
  // passed on is null if none has been loaded yet.
  CompiledPtr snap = Current();
  RecordPresenceSessionBoundary(snap.get(), &live_, key, ao, person_id, open);
}

// Builds a new context through PolicyStages, so the live budget starts afresh with this call.
runtime::Decision Service::EnforceSponsoredStages(const runtime::Snapshot& snap, int64_t ao,
                                                  const std::string& component_type,
                                                  int64_t component_no, runtime::Decision d) {
  return PolicyStages(Compiled(snap), ao, component_type, component_no, std::move(d));
}

std::optional<std::pair<runtime::DecisionPass, int64_t>> Service::FindEscortHostPass(
    const runtime::Snapshot& snap, int64_t guest_person_id) {
  return behavior::engine::FindEscortHostPass(&Compiled(snap), guest_person_id,
                                              CheckTime::Local(host_.Now()).date);
}

// ---- Reloads -----------------------------------------------------------------------------------

void Service::QueueReload(const std::string& reason) {
  // Runs no reload itself, only stores the reason and wakes the waiter. Requests that arrive while
  // one waits are merged: perm_change followed by data_change leaves one reload, with the reason
  // perm_change.
  MutexLock lock(reload_mu_);
  if (pending_reload_) return;  // the waiting reason stands for both
  pending_reload_ = reason;
  reload_cv_.NotifyAll();
}

// The slice in hand is reused only if the back end confirms its version and the local date has not
// changed: version 7 fetched on Monday is downloaded again on Tuesday. A failed version query also
// leads to a download. The last_perm_ fields are used without a lock, so reloads must run one at a
// time.
Result<std::shared_ptr<const PermSlice>> Service::ResolvePermSlice(const CancelToken& cancel,
                                                                   bool* remembered) {
  *remembered = false;
  // Read before the fetches, so a download that runs past midnight is filed under the earlier day
  // and the next reload fetches again.
  std::string today = LocalDate(host_.Now());
  if (last_perm_) {
    auto version = back_.FetchPermVersion(cancel, cfg_.controller_serial);
    if (version.ok() && *version == last_perm_version_ && today == last_perm_date_) {
      *remembered = true;
      return last_perm_;
    }
  }
  ACS_ASSIGN_OR_RETURN(PermSlice slice, back_.FetchPermSlice(cancel, cfg_.controller_serial));
  last_perm_ = std::make_shared<const PermSlice>(std::move(slice));
  // Taken from the slice itself rather than from the version query, so it matches the data held
  // even if the version moved on between the two calls.
  last_perm_version_ = last_perm_->version;
  last_perm_date_ = today;
  return last_perm_;
}

// A failed fetch or compile returns before the swap, and the previous snapshot stays in service.
// Once swapped, the new snapshot stays even if applying the sessions then fails.
Status Service::Reload(const CancelToken& cancel, const std::string& reason) {
  ACS_ASSIGN_OR_RETURN(json::Json config,
                       back_.FetchBehaviorConfig(cancel, cfg_.controller_serial));
  bool remembered = false;
  ACS_ASSIGN_OR_RETURN(auto perm, ResolvePermSlice(cancel, &remembered));
  ACS_ASSIGN_OR_RETURN(auto snap, CompileSnapshot(&config, perm));
  if (remembered) {
    Logf("svc_behavior: reload (%s): perm version unchanged (v=%lld), skipped perm-slice download",
         reason.c_str(), static_cast<long long>(last_perm_version_));
  }
  CompiledPtr current = snap;
  {
    // The fetching and compiling are done by now, so readers are held up only for a pointer
    // assignment. The swap precedes ApplySessions so that machines asking host_ for the snapshot
    // during that step get the new one.
    WriterMutexLock lock(mu_);
    snapshot_ = current;
  }
  Status st = ApplySessions(cancel, *current, reason);
  // A downloaded slice leaves the download, the slice it replaced and the reading's scratch
  // freed behind it; the heap gives their pages back rather than keep twice the slice resident.
  if (!remembered) malloc_trim(0);
  return st;
}

// Spares the configuration and permission fetches by applying a newly read session list to the
// snapshot in place. With no snapshot yet there is nothing to apply it to, so a full reload runs
// instead.
Status Service::ReloadSessions(const CancelToken& cancel, const std::string& reason) {
  CompiledPtr snap = Current();
  if (!snap) return Reload(cancel, reason);
  return ApplySessions(cancel, *snap, "perm_change");
}

Status Service::ApplySessions(const CancelToken& cancel, const CompiledSnapshot& snap,
                              const std::string& reason) {
  std::set<int64_t> asked;  // the announced changes this read answers
  {
    // Copied before the fetch because the list may predate anything announced later. With object 5
    // pending and 9 first announced during the fetch, success clears 5 and leaves 9 for the next
    // read.
    ReaderMutexLock lock(mu_);
    asked = sessions_pending_;
  }
  Result<std::vector<runtime::AOSession>> fetched =
      back_.FetchAOSessions(cancel, cfg_.controller_serial);
  {
    // The flag and the clearing change under one lock, so ModesStale cannot see a successful read
    // with its answered changes still pending.
    WriterMutexLock lock(mu_);
    session_read_failed_ = !fetched.ok();
    if (fetched.ok())
      for (int64_t ao : asked) sessions_pending_.erase(ao);
  }
  // Returns before the machines are touched: after a failed read they keep the sessions and modes
  // they had.
  if (!fetched.ok()) return fetched.status();
  std::vector<runtime::AOSession> sessions = std::move(*fetched);
  runtime::Machines::Reload r;
  // Borrowed from this frame, as are the references captured by sync_modes below; the machines
  // must be done with both when ApplySessions returns.
  r.sessions = &sessions;
  r.reason = reason;
  SessionModes modes = ModesFromSessions(snap, sessions);
  r.door_modes = std::move(modes.doors);
  r.cabinet_modes = std::move(modes.cabinets);
  r.sync_modes = [&] { SyncPersistentModes(snap, host_, *machines_); };
  Status applied = machines_->ApplySessions(cancel, snap, r);
  {
    // The machines hold the modes of the list from the start of the step, whatever its end.
    std::set<int64_t> known;
    // Filled before the lock is taken, which then covers only the move. The end() hint speeds up
    // ascending ids and does not affect the result otherwise.
    for (const auto& [ao, object] : snap.access_objects) known.insert(known.end(), ao);
    WriterMutexLock lock(mu_);
    modes_known_ = std::move(known);
  }
  // Checked only after modes_known_ is stored. On an error neither the config_reloaded event nor
  // the ok state goes out.
  ACS_RETURN_IF_ERROR(applied);
  const int64_t objects = static_cast<int64_t>(snap.access_objects.size());
  PublishServiceEvent("config_reloaded",
                      json::Json::object({{"reason", reason},
                                          {"instance", cfg_.instance_id},
                                          {"accessObjects", objects},
                                          {"permVersion", snap.perm_version},
                                          {"controllerSerial", snap.controller_serial}}));
  json::Json details = BaseDetails();
  details["reason"] = "config_loaded";
  // The state's reason is the fixed config_loaded, so what set off the reload travels in trigger.
  details["trigger"] = reason;
  details["accessObjects"] = objects;
  details["permVersion"] = snap.perm_version;
  PublishServiceState("ok", details);
  Logf(
      "svc_behavior: reload succeeded (%s): controller=%s instance=%s accessObjects=%lld "
      "permVersion=%lld",
      reason.c_str(), cfg_.controller_serial.c_str(), cfg_.instance_id.c_str(),
      static_cast<long long>(objects), static_cast<long long>(snap.perm_version));
  return Status::Ok();
}

// ---- Handlers ----------------------------------------------------------------------------------

void Service::HandleDataChange(const std::string& topic, const std::string&) {
  // Only the end of the topic matters; the payload is ignored because a reload reads the whole
  // configuration anyway.
  if (topic.ends_with("/access_obj_list_change") || topic.ends_with("/access_obj_item_change") ||
      topic.ends_with("/bindings_change") || topic.ends_with("/ao_tags_change"))
    QueueReload("data_change");
}

void Service::HandlePermChange(const std::string& topic, const std::string& payload) {
  const bool sessions = topic.ends_with("/ao_session_change");
  if (sessions) {
    auto body = fieldsvc::DecodeEnvelopePayload(payload);
    // An unreadable payload or a missing id ends up as -1 in the set below. That still marks a
    // change as pending, and the next successful read clears it like any other entry.
    int64_t ao = body.ok() && body->is_object() ? NumberOf(*body, "accessObjectId") : 0;
    WriterMutexLock lock(mu_);
    sessions_pending_.insert(ao > 0 ? ao : -1);
  }
  // Queued after the change is recorded; the other way round, the reload could copy the pending
  // set without it and leave it uncleared.
  QueueReload(sessions ? "ao_session_change" : "perm_change");
}

void Service::HandleEffectiveDeviceState(const std::string& topic, const std::string& payload) {
  if (!Current()) return;
  auto parsed = runtime::ParseEffectiveDeviceStateMessage(topic, payload);
  if (!parsed) return;
  machines_->HandleDeviceReport(parsed->device_id, parsed->state);
}

void Service::HandleDirectControl(const std::string& topic, const std::string& payload) {
  auto body = fieldsvc::DecodeEnvelopePayload(payload);
  if (!body.ok() || !body->is_object()) {
    Logf("svc_behavior: decode direct_control failed topic=%s err=%s", topic.c_str(),
         body.ok() ? "payload is not an object" : body.status().message().c_str());
    return;
  }
  int64_t ao = NumberOf(*body, "accessObjectId");
  CompiledPtr snap = Current();
  // Objects outside the snapshot are ignored before the log line, so messages for them leave no
  // trace.
  if (ao <= 0 || !snap || !snap->access_objects.count(ao)) return;
  std::string action = TextOf(*body, "action");
  Logf("svc_behavior: direct_control ao=%lld action=%s", static_cast<long long>(ao),
       action.c_str());
  // Spaces around the action are tolerated, but any action other than unlock is logged and goes no
  // further.
  if (runtime::Trim(action) == "unlock") ProcessDirectUnlock(ao);
}

void Service::ProcessDirectUnlock(int64_t ao) {
  CompiledPtr snap = Current();
  if (!snap) return;
  if (auto it = snap->access_objects.find(ao);
      it != snap->access_objects.end() && !it->second.enabled) {
    // A disabled object opens for no one, an operator's remote unlock included.
    runtime::Decision d = runtime::DirectControlDecision();
    // Only the outcome fields are overwritten; everything else stays as in a granted direct
    // control, so the event still shows where the request came from.
    d.granted = false;
    d.result = "denied";
    d.reason_code = "deny.ao_disabled";
    PublishAccessEvent(ao, host_.NewSessionID(ao), "relay", 0, d);
    return;
  }
  // Cabinets, turnstiles and barriers run their own unlock. An object in none of these maps is
  // opened through its relay.
  if (snap->cabinets.count(ao)) return machines_->cabinets.ProcessDirectUnlock(*snap, ao);
  if (snap->turnstiles.count(ao)) return machines_->turnstiles.ProcessDirectUnlock(*snap, ao);
  if (snap->barriers.count(ao)) return machines_->barriers.ProcessDirectUnlock(*snap, ao);
  OpenThroughRelay(*snap, ao, "relay", 0, runtime::DirectControlDecision(), host_.NewSessionID(ao),
                   true, 0);
}

void Service::HandleAccessObjectEvent(const std::string& topic, const std::string& payload) {
  CompiledPtr snap = Current();
  if (!snap) return;
  auto body = fieldsvc::DecodeEnvelopePayload(payload);
  if (!body.ok() || !body->is_object()) {
    Logf("svc_behavior: decode access_obj event failed topic=%s err=%s", topic.c_str(),
         body.ok() ? "payload is not an object" : body.status().message().c_str());
    return;
  }
  const json::Json& p = *body;
  int64_t ao = NumberOf(p, "accessObjectId");
  if (ao <= 0 || !snap->access_objects.count(ao)) return;
  std::string event_type = TextOf(p, "eventType");
  std::string component_type = TextOf(p, "componentType");
  int64_t component_no = NumberOf(p, "componentAccObjNo");
  // Data that is missing or not an object becomes JSON null, for which CardCodeOf returns an empty
  // code.
  json::Json data = p.contains("data") && p["data"].is_object() ? p["data"] : json::Json(nullptr);
  Logf("svc_behavior: access_obj event ao=%lld eventType=%s", static_cast<long long>(ao),
       event_type.c_str());
  // An I/O change passes its component type on as received, while key presses and card reads fall
  // back to "reader" when it is blank. Other event types are logged above and then ignored.
  if (event_type == "io_change") {
    machines_->ProcessIOChange(ao, component_type, component_no, data);
  } else if (event_type == "key_press") {
    ProcessKeypress(ao, ReaderComponentType(component_type), component_no, KeypressKeys(data));
  } else if (event_type == "card_read") {
    const std::string code = CardCodeOf(data);
    // Checked before any decision is made; a code of exactly the limit still passes. The log gives
    // the length, not the code.
    if (code.size() > text::kMaxCardCodeBytes) {
      Logf("svc_behavior: card read refused ao=%lld: card code of %zu bytes, at most %zu",
           static_cast<long long>(ao), code.size(), text::kMaxCardCodeBytes);
      return;
    }
    ProcessAccessDecision(ao, ReaderComponentType(component_type), component_no, code);
  }
}

}  // namespace acs::behavior::engine
