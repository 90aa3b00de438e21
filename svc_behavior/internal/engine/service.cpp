#include "svc_behavior/internal/engine/service.h"

#include <malloc.h>

#include <map>
#include <thread>

#include "common/fieldsvc/mqtt.h"
#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_behavior/internal/engine/access_event.h"
#include "svc_behavior/internal/engine/modes.h"
#include "svc_behavior/internal/engine/policies.h"

namespace acs::behavior {

namespace {

using json::Json;

constexpr std::chrono::milliseconds kBackTimeout{10000};

std::string ServiceStateTopic(const Config& cfg) {
  return mqtt::topics::BehaviorState(cfg.controller_serial, cfg.instance_id);
}
std::string ServiceEventTopic(const Config& cfg) {
  return mqtt::topics::Event(cfg.controller_serial, "behavior", cfg.instance_id);
}


int64_t NumberOf(const Json& obj, const char* key) { return MemberInt(obj, key); }
std::string TextOf(const Json& obj, const char* key) { return MemberText(obj, key); }

std::string CardCodeOf(const Json& data) {
  if (!data.is_object()) return "";
  auto it = data.find("cardCode");
  if (it == data.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_float()) return std::to_string(static_cast<int64_t>(it->get<double>()));
  return "";
}

std::string ReaderComponentType(const std::string& raw) { return Trim(raw).empty() ? "reader" : raw; }

std::string LocalDate(std::chrono::system_clock::time_point t) { return CheckTime::Local(t).date; }

Decision DenyDecision(Decision d, const char* reason) {
  d.granted = false;
  d.result = "denied";
  d.reason_code = reason;
  return d;
}

}  // namespace

fieldsvc::Will Service::LastWill(const Config& cfg) {
  mqtt::EnvelopeFields f;
  f.ts = text::FormatRFC3339(std::chrono::system_clock::now());
  f.controller_serial = cfg.controller_serial;
  f.source = "svc_behavior";
  f.payload = json::SortedObject(
      {{"status", "offline"},
       {"uptimeMs", 0},
       {"details", json::SortedObject({{"service", "svc_behavior"}, {"instance", cfg.instance_id}, {"reason", "lwt_disconnect"}})}});
  return fieldsvc::Will{ServiceStateTopic(cfg), mqtt::BuildEnvelope(f), true};
}

Service::Service(Config cfg, std::shared_ptr<mqtt::Client> client, Clock now)
    : cfg_(std::move(cfg)),
      back_client_(cfg_.BackBaseURL(), cfg_.service_token, kBackTimeout),
      back_(back_client_),
      sessions_(back_client_),
      live_(back_client_),
      video_(back_client_),
      mqtt_(std::move(client)),
      started_at_(std::chrono::steady_clock::now()) {
  host_.controller_serial = cfg_.controller_serial;
  host_.snapshot = [this]() -> SnapshotPtr { return Current(); };
  host_.now = now;
  if (mqtt_) {
    publisher_ = std::make_unique<EnvelopePublisher>(mqtt_, cfg_.controller_serial, now);
    host_.publisher = publisher_.get();
    device_states_ = std::make_unique<DeviceStateBook>();
    host_.retained = device_states_.get();
  }
  host_.back = &sessions_;
  host_.hooks = this;
  machines_ = std::make_unique<Machines>(host_);
}

Service::~Service() = default;

CompiledPtr Service::Current() const {
  ReaderMutexLock lock(mu_);
  return snapshot_;
}

// ---- Publications ------------------------------------------------------------------------------

Json Service::BaseDetails() const {
  std::map<std::string, Json> d{{"service", "svc_behavior"},
                                {"instance", cfg_.instance_id},
                                {"logLevel", cfg_.log_level},
                                {"reloadPollSec", cfg_.reload_poll_sec}};
  return json::FromMap(d);
}

void Service::PublishServiceState(const std::string& status, Json details) {
  auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at_);
  Json sorted = Json::parse(json::Write(details, {.sort_keys = true}));
  host_.Publish(ServiceStateTopic(cfg_),
                json::SortedObject({{"status", status}, {"uptimeMs", uptime.count()}, {"details", sorted}}), true);
}

void Service::PublishServiceEvent(const std::string& event_type, Json data) {
  Json sorted = Json::parse(json::Write(data, {.sort_keys = true}));
  host_.Publish(ServiceEventTopic(cfg_), json::SortedObject({{"data", sorted}, {"eventType", event_type}}), false);
}

void Service::PublishPlainState(int64_t ao, const std::string& status, const std::string& session_id) {
  host_.PublishAOStateDetails(ao, status, session_id, Json::object());
}

void Service::PublishAccessEvent(int64_t ao, const std::string& session_id, const std::string& component_type,
                                 int64_t component_no, const Decision& d) {
  SnapshotPtr snap = Current();
  std::string direction = host_.ComponentDirection(snap.get(), ao, component_type, component_no);
  host_.PublishAccessEventTopic(AccessEventPayload(ao, session_id, component_type, component_no, direction, d));
}

// The card decision of a key cabinet: the staged decision and the live anti-passback, condition and
// quota checks, so a blocked condition or a spent quota keeps the cabinet shut as it keeps a door
// shut. A cabinet records no passage (its presence goes through its sessions): the quota-spend and
// presence stamps are not made, and what the checks stamp is never recorded.
Decision Service::EvaluateCard(const Snapshot& snap, int64_t ao, int64_t reader_slot, const std::string& card_code) {
  const CompiledSnapshot& c = Compiled(snap);
  Decision d = behavior::EvaluateCard(&c, ao, reader_slot, card_code, CheckTime::Local(host_.Now()));
  const PolicyContext ctx = PolicyContextAt(c, ao, "reader", reader_slot);
  d = EnforceAPB(ctx, std::move(d));
  d = EnforceConditions(ctx, std::move(d));
  return EnforceQuota(ctx, std::move(d));
}

std::string Service::IdentificationMode(const Snapshot& snap, int64_t ao) {
  return AOIdentificationMode(Compiled(snap), ao);
}

PolicyContext Service::PolicyContextAt(const CompiledSnapshot& snap, int64_t ao, const std::string& component_type,
                                       int64_t component_no) {
  PolicyContext c;
  c.snap = &snap;
  c.live = &live_;
  c.now = host_.Now();
  c.ao = ao;
  c.direction = PassageDirection(host_.ComponentDirection(&snap, ao, component_type, component_no));
  return c;
}

Decision Service::PolicyStages(const CompiledSnapshot& snap, int64_t ao, const std::string& component_type,
                               int64_t component_no, Decision d) {
  return ApplyPolicyStages(PolicyContextAt(snap, ao, component_type, component_no), std::move(d));
}

void Service::DoorAttemptSnapshot(int64_t attempt_ms, const AccessObject& ao) {
  video_actions_.TriggerDoorAttemptSnapshot(
      ao, text::FormatRFC3339Nano(std::chrono::system_clock::time_point(std::chrono::milliseconds(attempt_ms))));
}

void Service::CabinetSessionRecording(bool start, const AccessObject& ao) {
  video_actions_.TriggerCabinetSessionRecording(ao, start);
}

void Service::SnapshotDoorAttempt(const CompiledSnapshot& snap, int64_t ao, int64_t attempt_ms) {
  if (attempt_ms <= 0 || snap.Handler(ao) != "door") return;
  if (auto it = snap.access_objects.find(ao); it != snap.access_objects.end()) DoorAttemptSnapshot(attempt_ms, it->second);
}

void Service::ConfirmedPassage(const Snapshot& snap, const behavior::ConfirmedPassage& p) {
  RecordConfirmedPassage(Compiled(snap), &live_, p);
}

void Service::PresenceSessionBoundary(const std::string& key, int64_t ao, int64_t person_id, bool open) {
  CompiledPtr snap = Current();
  RecordPresenceSessionBoundary(snap.get(), &live_, key, ao, person_id, open);
}

Decision Service::EnforceSponsoredStages(const Snapshot& snap, int64_t ao, const std::string& component_type,
                                         int64_t component_no, Decision d) {
  return PolicyStages(Compiled(snap), ao, component_type, component_no, std::move(d));
}

std::optional<std::pair<DecisionPass, int64_t>> Service::FindEscortHostPass(const Snapshot& snap,
                                                                            int64_t guest_person_id) {
  return behavior::FindEscortHostPass(&Compiled(snap), guest_person_id, CheckTime::Local(host_.Now()).date);
}

// ---- Escort and sponsor ------------------------------------------------------------------------

bool Service::HandleEscortPairings(const Snapshot& snap, int64_t ao, const std::string& component_type,
                                   int64_t reader_slot, const std::string&, bool pin, const Decision& d) {
  return RunEscortPairings(Compiled(snap), ReadPlace{ao, component_type, reader_slot, host_.NowMs()}, pin, d);
}

bool Service::RunEscortPairings(const CompiledSnapshot& snap, const ReadPlace& place, bool pin, const Decision& d) {
  EscortRead r;
  r.place = place;
  r.decision = d;
  r.pin = pin;
  r.registration_open = snap.Handler(place.ao) == "door" &&
                        machines_->doors.OpenRegistrationSession(&snap, place.ao).has_value();
  if (d.person) {
    if (auto it = snap.persons.find(d.person->person_id); it != snap.persons.end()) r.reader = it->second;
  }
  r.fresh_session_id = host_.NewSessionID(place.ao);
  r.now = host_.Now();
  EscortStep step;
  if (snap.perm) {
    const std::string today = CheckTime::Local(r.now).date;
    step = escorts_.HandleSponsor(r, [&](int64_t guest) { return behavior::FindEscortHostPass(&snap, guest, today); });
  }
  if (!step.consumed()) step = escorts_.HandleEscort(r);
  if (!step.consumed()) return false;
  ExecuteEscortStep(snap, std::move(step));
  return true;
}

void Service::ExecuteEscortStep(const CompiledSnapshot& snap, EscortStep s) {
  using Kind = EscortStep::Kind;
  switch (s.kind) {
    case Kind::kNotConsumed:
    case Kind::kConsumed:
      return;
    case Kind::kExecute:
      return ExecuteEscortDecision(snap, s.place, s.decision, s.session_id);
    case Kind::kEscortPin:
      return BeginCompanionSecondFactor(snap, s.place, s.session_id, s.decision, *s.pin_person, std::nullopt);
    case Kind::kSponsoredOpen:
      return ExecuteSponsoredOpen(snap, *s.sponsor, std::move(s.decision), s.session_id);
    case Kind::kSponsorPin: {
      const Decision guest = s.sponsor->guest_decision;
      return BeginCompanionSecondFactor(snap, s.place, s.session_id, guest, *s.pin_person, std::move(s.sponsor));
    }
  }
}

void Service::ExecuteEscortDecision(const CompiledSnapshot& snap, const ReadPlace& place, const Decision& d,
                                    const std::string& session_id) {
  if (snap.cabinets.count(place.ao)) {
    if (d.granted) {
      machines_->cabinets.GrantSecondFactor(place.ao, place.component_type, place.component_no, session_id, d);
    } else {
      machines_->cabinets.DenySecondFactor(snap, place.ao, place.component_type, place.component_no, session_id, d);
    }
    return;
  }
  StageExecuteSession(snap, place.ao, place.component_type, place.component_no, d, session_id, place.attempt_ms);
}

void Service::ExecuteSponsoredOpen(const CompiledSnapshot& snap, const PendingSponsor& wait, Decision d,
                                   const std::string& session_id) {
  const PolicyContext c = PolicyContextAt(snap, wait.place.ao, wait.place.component_type, wait.place.component_no);
  d = EnforceAPB(c, std::move(d));
  d = EnforceConditions(c, std::move(d));
  d = EnforceQuota(c, std::move(d));
  d = StampQuotaSpend(c, std::move(d));
  ExecuteEscortDecision(snap, wait.place, d, session_id);
}

void Service::BeginCompanionSecondFactor(const CompiledSnapshot& snap, const ReadPlace& place,
                                         const std::string& session_id, const Decision& d,
                                         const PermPerson& companion, std::optional<PendingSponsor> sponsor) {
  PendingSecondFactor e;
  e.access_object_id = place.ao;
  e.component_type = place.component_type;
  e.component_no = place.component_no;
  e.session_id = session_id;
  e.attempt_ms = place.attempt_ms;
  e.person_id = companion.person_id;
  e.decision = d;
  e.companion = companion;
  e.sponsor = std::move(sponsor);
  e.expected_len = PersonPINExpectedLen(snap.perm.get(), companion.person_id);
  pins_.Begin(std::move(e), host_.Now());
}

void Service::ProcessEscortTimers() {
  std::vector<EscortStep> ended = escorts_.Sweep(host_.Now());
  if (ended.empty()) return;
  CompiledPtr snap = Current();
  if (!snap) return;  // dropped without an event
  for (EscortStep& s : ended) ExecuteEscortStep(*snap, std::move(s));
}

// ---- Reloads -----------------------------------------------------------------------------------

void Service::QueueReload(const std::string& reason) {
  MutexLock lock(reload_mu_);
  if (pending_reload_) return;  // the waiting reason stands for both
  pending_reload_ = reason;
  reload_cv_.NotifyAll();
}

Result<std::shared_ptr<const PermSlice>> Service::ResolvePermSlice(const CancelToken& cancel, bool* remembered) {
  *remembered = false;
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
  last_perm_version_ = last_perm_->version;
  last_perm_date_ = today;
  return last_perm_;
}

Status Service::Reload(const CancelToken& cancel, const std::string& reason) {
  ACS_ASSIGN_OR_RETURN(Json config, back_.FetchBehaviorConfig(cancel, cfg_.controller_serial));
  bool remembered = false;
  ACS_ASSIGN_OR_RETURN(auto perm, ResolvePermSlice(cancel, &remembered));
  ACS_ASSIGN_OR_RETURN(auto snap, CompileSnapshot(&config, perm));
  if (remembered) {
    Logf("svc_behavior: reload (%s): perm version unchanged (v=%lld), skipped perm-slice download", reason.c_str(),
         static_cast<long long>(last_perm_version_));
  }
  CompiledPtr current = snap;
  {
    WriterMutexLock lock(mu_);
    snapshot_ = current;
  }
  Status st = ApplySessions(cancel, *current, reason);
  // A downloaded slice leaves the download, the slice it replaced and the reading's scratch
  // freed behind it; the heap gives their pages back rather than keep twice the slice resident.
  if (!remembered) malloc_trim(0);
  return st;
}

Status Service::ReloadSessions(const CancelToken& cancel, const std::string& reason) {
  CompiledPtr snap = Current();
  if (!snap) return Reload(cancel, reason);
  return ApplySessions(cancel, *snap, "perm_change");
}

Status Service::ApplySessions(const CancelToken& cancel, const CompiledSnapshot& snap, const std::string& reason) {
  ACS_ASSIGN_OR_RETURN(std::vector<AOSession> sessions, back_.FetchAOSessions(cancel, cfg_.controller_serial));
  Machines::Reload r;
  r.sessions = &sessions;
  r.reason = reason;
  SessionModes modes = ModesFromSessions(snap, sessions);
  r.door_modes = std::move(modes.doors);
  r.cabinet_modes = std::move(modes.cabinets);
  r.sync_modes = [&] { SyncPersistentModes(snap, host_, *machines_); };
  ACS_RETURN_IF_ERROR(machines_->ApplySessions(cancel, snap, r));
  const int64_t objects = static_cast<int64_t>(snap.access_objects.size());
  PublishServiceEvent("config_reloaded", Json::object({{"reason", reason},
                                                       {"instance", cfg_.instance_id},
                                                       {"accessObjects", objects},
                                                       {"permVersion", snap.perm_version},
                                                       {"controllerSerial", snap.controller_serial}}));
  Json details = BaseDetails();
  details["reason"] = "config_loaded";
  details["trigger"] = reason;
  details["accessObjects"] = objects;
  details["permVersion"] = snap.perm_version;
  PublishServiceState("ok", details);
  Logf("svc_behavior: reload succeeded (%s): controller=%s instance=%s accessObjects=%lld permVersion=%lld",
       reason.c_str(), cfg_.controller_serial.c_str(), cfg_.instance_id.c_str(), static_cast<long long>(objects),
       static_cast<long long>(snap.perm_version));
  return Status::Ok();
}

// ---- Handlers ----------------------------------------------------------------------------------

void Service::HandleDataChange(const std::string& topic, const std::string&) {
  if (topic.ends_with("/access_obj_list_change") || topic.ends_with("/access_obj_item_change") ||
      topic.ends_with("/bindings_change") || topic.ends_with("/ao_tags_change"))
    QueueReload("data_change");
}

void Service::HandlePermChange(const std::string& topic, const std::string&) {
  QueueReload(topic.ends_with("/ao_session_change") ? "ao_session_change" : "perm_change");
}

void Service::HandleEffectiveDeviceState(const std::string& topic, const std::string& payload) {
  if (!Current()) return;
  auto parsed = ParseEffectiveDeviceStateMessage(topic, payload);
  if (!parsed) return;
  machines_->doors.HandleEffectiveDeviceState(parsed->device_id, parsed->state);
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
  if (ao <= 0 || !snap || !snap->access_objects.count(ao)) return;
  std::string action = TextOf(*body, "action");
  Logf("svc_behavior: direct_control ao=%lld action=%s", static_cast<long long>(ao), action.c_str());
  if (Trim(action) == "unlock") ProcessDirectUnlock(ao);
}

void Service::ProcessDirectUnlock(int64_t ao) {
  CompiledPtr snap = Current();
  if (!snap) return;
  if (snap->cabinets.count(ao)) return machines_->cabinets.ProcessDirectUnlock(*snap, ao);
  if (snap->turnstiles.count(ao)) return machines_->turnstiles.ProcessDirectUnlock(*snap, ao);
  if (snap->barriers.count(ao)) return machines_->barriers.ProcessDirectUnlock(*snap, ao);
  OpenThroughRelay(*snap, ao, "relay", 0, DirectControlDecision(), host_.NewSessionID(ao), true, 0);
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
  const Json& p = *body;
  int64_t ao = NumberOf(p, "accessObjectId");
  if (ao <= 0 || !snap->access_objects.count(ao)) return;
  std::string event_type = TextOf(p, "eventType");
  std::string component_type = TextOf(p, "componentType");
  int64_t component_no = NumberOf(p, "componentAccObjNo");
  Json data = p.contains("data") && p["data"].is_object() ? p["data"] : Json(nullptr);
  Logf("svc_behavior: access_obj event ao=%lld eventType=%s", static_cast<long long>(ao), event_type.c_str());
  if (event_type == "io_change") {
    machines_->ProcessIOChange(ao, component_type, component_no, data);
  } else if (event_type == "key_press") {
    ProcessKeypress(ao, ReaderComponentType(component_type), component_no, KeypressKeys(data));
  } else if (event_type == "card_read") {
    const std::string code = CardCodeOf(data);
    if (code.size() > text::kMaxCardCodeBytes) {
      Logf("svc_behavior: card read refused ao=%lld: card code of %zu bytes, at most %zu", static_cast<long long>(ao),
           code.size(), text::kMaxCardCodeBytes);
      return;
    }
    ProcessAccessDecision(ao, ReaderComponentType(component_type), component_no, code);
  }
}

// ---- Decision driver ---------------------------------------------------------------------------

void Service::ProcessAccessDecision(int64_t ao, const std::string& component_type, int64_t component_no,
                                    const std::string& card_code) {
  CompiledPtr snap = Current();
  if (!snap) return;
  const int64_t attempt_ms = host_.NowMs();
  if (snap->cabinets.count(ao)) {
    machines_->cabinets.ProcessAccessDecision(*snap, ao, component_type, component_no, card_code);
    return;
  }
  if (auto mode = machines_->doors.PersistentMode(ao); mode && Trim(mode->session_type) == "door_blocked") {
    std::string sid = host_.NewSessionID(ao);
    Decision d = DenyDecision(Decision{}, "deny.ao_blocked");
    d.description = "door blocked by session";
    d.card_code = Trim(card_code);
    machines_->doors.PublishState(ao, false);
    host_.PublishReaderFeedback(*snap, ao, component_type, component_no, sid, Host::Feedback::kDenyBeep);
    PublishAccessEvent(ao, sid, component_type, component_no, d);
    SnapshotDoorAttempt(*snap, ao, attempt_ms);
    machines_->doors.PublishState(ao, false);
    machines_->doors.PublishState(ao, true);
    return;
  }
  Decision d = behavior::EvaluateCard(snap.get(), ao, component_no, card_code, CheckTime::Local(host_.Now()));
  d = PolicyStages(*snap, ao, component_type, component_no, std::move(d));
  std::string direction = host_.ComponentDirection(snap.get(), ao, component_type, component_no);
  const bool exit_side = IsExitSideRead(direction);
  if (exit_side) d.second_factor_required = false;
  const std::string mode = AOIdentificationMode(*snap, ao);
  const bool pin = !exit_side && (mode == "card_pin_verify" || mode == "card_pin_escort");
  if (RunEscortPairings(*snap, ReadPlace{ao, component_type, component_no, attempt_ms}, pin, d)) return;

  if (snap->Handler(ao) == "door" &&
      machines_->doors.HandleSessionRegistration(snap.get(), ao, component_type, component_no, host_.NowMs(), d))
    return;
  // Never opened without its companion.
  if (d.granted && d.escort_required) d = DenyDecision(d, "deny.escort_required");
  if (d.granted && d.second_factor_required)
    return BeginSecondFactorRouted(*snap, ao, component_type, component_no, d, attempt_ms);
  StageExecuteSession(*snap, ao, component_type, component_no, d, host_.NewSessionID(ao), attempt_ms);
}

void Service::PublishDeniedState(const CompiledSnapshot& snap, int64_t ao, const std::string& status,
                                 const std::string& session_id) {
  std::string handler = snap.Handler(ao);
  if (handler == "door") {
    machines_->doors.PublishState(ao, false);
  } else if (handler == "turnstile" && snap.turnstiles.count(ao)) {
    machines_->turnstiles.PublishState(ao);
  } else if (handler == "barrier" && snap.barriers.count(ao)) {
    machines_->barriers.PublishState(ao);
  } else {
    PublishPlainState(ao, status, session_id);
  }
}

void Service::OpenThroughRelay(const CompiledSnapshot& snap, int64_t ao, const std::string& component_type,
                               int64_t component_no, const Decision& d, const std::string& sid, bool remote,
                               int64_t attempt_ms) {
  const bool door = snap.Handler(ao) == "door";
  auto target = EnsureAOAction(&snap, ao);
  if (!target.ok()) {
    if (door) machines_->doors.PublishState(ao, false); else PublishPlainState(ao, "error", sid);
    PublishAccessEvent(ao, sid, component_type, component_no, FailedDispatchDecision());
    if (door) machines_->doors.PublishState(ao, false); else PublishPlainState(ao, "idle", "");
    Logf("svc_behavior: %s target missing ao=%lld err=%s", remote ? "direct control" : "command",
         static_cast<long long>(ao), target.status().message().c_str());
    return;
  }
  const auto& [object, relay] = *target;
  const int64_t unlock_ms = UnlockDurationMs(remote, object);
  if (door) {
    machines_->doors.StartGrant(ao, sid, remote ? "direct_control" : "", unlock_ms, d);
    machines_->doors.PublishState(ao, false);
  } else {
    PublishPlainState(ao, "granted", sid);
  }
  host_.PublishDeviceCommandValue(relay, 1, unlock_ms, sid);
  host_.PublishReaderFeedback(snap, ao, component_type, component_no, sid, Host::Feedback::kDoorBeep);
  host_.PublishReaderFeedback(snap, ao, component_type, component_no, sid, Host::Feedback::kGrantLED);
  PublishAccessEvent(ao, sid, component_type, component_no, d);
  if (!door) return PublishPlainState(ao, "idle", "");
  SnapshotDoorAttempt(snap, ao, attempt_ms);
  machines_->doors.PublishState(ao, true);
}

void Service::StageExecuteSession(const CompiledSnapshot& snap, int64_t ao, const std::string& component_type,
                                  int64_t component_no, const Decision& d, const std::string& sid,
                                  int64_t attempt_ms) {
  const std::string handler = snap.Handler(ao);
  if (IsRegistrationDecision(d)) {
    PublishPlainState(ao, "idle", "");
    PublishAccessEvent(ao, sid, component_type, component_no, d);
    return;
  }
  if (d.granted && handler == "turnstile" && snap.turnstiles.count(ao)) {
    machines_->turnstiles.ExecuteGrant(snap, ao, component_type, component_no, d, sid);
    return;
  }
  if (d.granted && handler == "barrier" && snap.barriers.count(ao)) {
    machines_->barriers.ExecuteGrant(snap, ao, component_type, component_no, d, sid);
    return;
  }
  if (d.granted) {
    OpenThroughRelay(snap, ao, component_type, component_no, d, sid, false, attempt_ms);
    return;
  }
  PublishDeniedState(snap, ao, "denied", sid);
  host_.PublishReaderFeedback(snap, ao, component_type, component_no, sid, Host::Feedback::kDenyBeep);
  host_.PublishReaderFeedback(snap, ao, component_type, component_no, sid, Host::Feedback::kDenyLED);
  PublishAccessEvent(ao, sid, component_type, component_no, d);
  SnapshotDoorAttempt(snap, ao, attempt_ms);
  PublishDeniedState(snap, ao, "idle", "");
}

// ---- PIN second factor -------------------------------------------------------------------------

void Service::BeginSecondFactorRouted(const CompiledSnapshot& snap, int64_t ao, const std::string& component_type,
                                      int64_t component_no, const Decision& d, int64_t attempt_ms) {
  if (!d.person)
    return StageExecuteSession(snap, ao, component_type, component_no, d, host_.NewSessionID(ao), attempt_ms);
  PendingSecondFactor e;
  e.access_object_id = ao;
  e.component_type = component_type;
  e.component_no = component_no;
  e.session_id = host_.NewSessionID(ao);
  e.attempt_ms = attempt_ms;
  e.person_id = d.person->person_id;
  e.decision = d;
  e.expected_len = PersonPINExpectedLen(snap.perm.get(), e.person_id);
  pins_.Begin(std::move(e), host_.Now());
}

bool Service::BeginSecondFactor(const Snapshot& snap, int64_t ao, const std::string& component_type,
                                int64_t reader_slot, const std::string& session_id, const Decision& d) {
  if (!d.person) return false;
  PendingSecondFactor e;
  e.access_object_id = ao;
  e.component_type = component_type;
  e.component_no = reader_slot;
  e.session_id = session_id;
  e.person_id = d.person->person_id;
  e.decision = d;
  e.cabinet = true;
  e.expected_len = PersonPINExpectedLen(Compiled(snap).perm.get(), e.person_id);
  pins_.Begin(std::move(e), host_.Now());
  return true;
}

void Service::ProcessKeypress(int64_t ao, const std::string& component_type, int64_t component_no,
                              const std::string& keys) {
  bool expired = false;
  auto done = pins_.Keys(ReaderKey(ao, component_type, component_no), keys, host_.Now(), &expired);
  if (done) FinishSecondFactor(std::move(*done));
}

void Service::ProcessSecondFactorTimers() {
  for (auto& e : pins_.Sweep(host_.Now())) FinishSecondFactor(std::move(e));
}

void Service::FinishSecondFactor(PendingSecondFactor e) {
  CompiledPtr snap = Current();
  if (!snap) return;
  if (Trim(e.buffer).empty()) return DenySecondFactor(*snap, e, "deny.factor_required", false);
  PinOutcome o = VerifyPendingPIN(snap->perm.get(), e.person_id, e.buffer);
  const AOMeta* meta = snap->perm ? snap->perm->Meta(e.access_object_id) : nullptr;
  if (o.duress && meta && meta->deny_under_duress) return DenySecondFactor(*snap, e, "deny.duress", true);
  if (o.match || o.duress) return GrantSecondFactor(*snap, e, o.duress);
  DenySecondFactor(*snap, e, "deny.pin_invalid", false);
}

void Service::GrantSecondFactor(const CompiledSnapshot& snap, const PendingSecondFactor& e, bool duress) {
  const ReadPlace place{e.access_object_id, e.component_type, e.component_no, e.attempt_ms};
  Decision d;
  if (e.sponsor) {
    d = SponsorGrantDecision(*e.sponsor, e.companion ? &*e.companion : nullptr);
  } else if (e.companion) {
    d = EscortGrantDecision(&*e.companion, e.decision);
  } else {
    d = e.decision;
    d.granted = true;
    d.result = "granted";
    d.reason_code = "grant.card_pin";
    d.second_factor_required = false;
  }
  if (duress) {
    d.duress = true;
    d.reason_code = "grant.duress";
  }
  if (e.sponsor) return ExecuteSponsoredOpen(snap, *e.sponsor, std::move(d), e.session_id);
  // At a door that stands open in its session the completed read is registered there, as a
  // confirmed passage, instead of starting a grant of its own.
  if (!e.companion && !e.cabinet && snap.Handler(e.access_object_id) == "door" &&
      machines_->doors.HandleSessionRegistration(&snap, e.access_object_id, e.component_type, e.component_no,
                                                 e.attempt_ms, d))
    return;
  if (e.companion || !e.cabinet) return ExecuteEscortDecision(snap, place, d, e.session_id);
  machines_->cabinets.GrantSecondFactor(e.access_object_id, e.component_type, e.component_no, e.session_id, d);
}

void Service::DenySecondFactor(const CompiledSnapshot& snap, const PendingSecondFactor& e, const char* reason,
                               bool duress) {
  const ReadPlace place{e.access_object_id, e.component_type, e.component_no, e.attempt_ms};
  Decision d;
  if (e.sponsor) {
    d = SponsorDenyDecision(e.decision, reason);
  } else if (e.companion) {
    d = EscortDenyDecision(e.decision, reason);
  } else {
    d = e.decision;
    d.granted = false;
    d.result = "denied";
    d.reason_code = reason;
    d.time_mode.clear();
    d.matched_via.clear();
  }
  d.duress = duress;
  if (e.companion || !e.cabinet) return ExecuteEscortDecision(snap, place, d, e.session_id);
  machines_->cabinets.DenySecondFactor(snap, e.access_object_id, e.component_type, e.component_no, e.session_id, d);
}

// ---- Run loop ----------------------------------------------------------------------------------

void Service::Tick() {
  machines_->ProcessTimers();
  ProcessSecondFactorTimers();
  ProcessEscortTimers();
}

Status Service::Run(const CancelToken& cancel) {
  struct Closer {
    std::shared_ptr<mqtt::Client> c;
    ~Closer() {
      if (c) mqtt::Close(c);
    }
  } closer{mqtt_};
  uint64_t wake_id = cancel.OnCancel([this] {
    MutexLock lock(reload_mu_);
    wake_ = true;
    reload_cv_.NotifyAll();
  });

  // The device states are kept from the start, so the start-up reload reads its baselines from
  // them; the service's own handler of those topics goes with them.
  if (mqtt_) {
    Status st = device_states_->Subscribe(mqtt_, cfg_.controller_serial,
                                          [this](const std::string& t, const std::string& p) {
                                            HandleEffectiveDeviceState(t, p);
                                          });
    if (!st.ok()) {
      cancel.Unregister(wake_id);
      return st;
    }
  }

  if (Status st = Reload(cancel, "startup"); !st.ok()) {
    Logf("svc_behavior: startup reload failed: %s", st.message().c_str());
    Json details = BaseDetails();
    details["reason"] = "startup_reload_failed";
    details["error"] = st.message();
    PublishServiceState("degraded", details);
    PublishServiceEvent("reload_failed", Json::object({{"reason", "startup"}, {"error", st.message()}}));
  } else {
    PublishServiceState("ok", BaseDetails());
  }
  PublishServiceEvent("service_started", Json::object({{"instance", cfg_.instance_id}}));

  if (mqtt_) {
    const std::string& s = cfg_.controller_serial;
    using Handler = void (Service::*)(const std::string&, const std::string&);
    struct Sub {
      std::string filter;
      Handler handler;
      bool live_only;  // a command: acted on only when it arrives live, never from a retained copy
    };
    const std::vector<Sub> subs = {
        {mqtt::topics::EventTreeFilter(s, "access_obj"), &Service::HandleAccessObjectEvent, false},
        {mqtt::topics::DataChangeFilter(s), &Service::HandleDataChange, false},
        {mqtt::topics::PermChangeFilter(s), &Service::HandlePermChange, false},
        // Direct control opens any object without a credential and names no sender: it is trusted
        // because the broker's access list lets only the clients a site adds publish it.
        {mqtt::topics::DirectControl(s), &Service::HandleDirectControl, true},
    };
    for (const auto& [filter, handler, live_only] : subs) {
      auto subscribe = live_only ? mqtt::SubscribeLive : mqtt::Subscribe;
      Status st = subscribe(
          mqtt_, filter, [this, h = handler](const std::string& t, const std::string& p) { (this->*h)(t, p); },
          mqtt::QoS::kAtMostOnce);
      if (!st.ok()) {
        cancel.Unregister(wake_id);
        return st;
      }
    }
    // The device states that came before the first snapshot reach the doors now.
    if (Current())
      for (const auto& [device, state] : device_states_->All()) machines_->doors.HandleEffectiveDeviceState(device, state);
    // A change announced between the startup reload's reads and these subscriptions was missed:
    // one more reload picks it up now rather than at the next poll.
    QueueReload("subscribed");
  }
  {
    CompiledPtr snap = Current();
    Logf("svc_behavior: started successfully controller=%s instance=%s accessObjects=%lld permVersion=%lld "
         "mqttEnabled=%s stateTopic=%s",
         cfg_.controller_serial.c_str(), cfg_.instance_id.c_str(),
         static_cast<long long>(snap ? snap->access_objects.size() : 0),
         static_cast<long long>(snap ? snap->perm_version : 0), mqtt_ ? "true" : "false",
         ServiceStateTopic(cfg_).c_str());
  }

  using steady = std::chrono::steady_clock;
  // The timer rounds run on a task of their own, once a second, whatever the reloads do.
  std::thread timers([this] {
    auto next_tick = steady::now() + std::chrono::seconds(1);
    ReleasableMutexLock lock(reload_mu_);
    while (!wake_) {
      while (!wake_ && reload_cv_.WaitUntil(reload_mu_, next_tick)) {
      }
      if (wake_) break;
      lock.Unlock();
      Tick();
      lock.Lock();
      next_tick = steady::now() + std::chrono::seconds(1);
    }
  });
  const auto poll_period = std::chrono::seconds(cfg_.reload_poll_sec);
  auto next_poll = steady::now() + poll_period;
  while (!cancel.cancelled()) {
    std::optional<std::string> reason;
    {
      MutexLock lock(reload_mu_);
      while (!wake_ && !pending_reload_.has_value() && reload_cv_.WaitUntil(reload_mu_, next_poll)) {
      }
      if (wake_) break;
      reason.swap(pending_reload_);
    }
    if (reason) {
      Status st = *reason == "ao_session_change" ? ReloadSessions(cancel, *reason) : Reload(cancel, *reason);
      if (!st.ok()) {
        Logf("svc_behavior: reload failed (%s): %s", reason->c_str(), st.message().c_str());
        Json details = BaseDetails();
        details["reason"] = "reload_failed";
        details["trigger"] = *reason;
        details["error"] = st.message();
        PublishServiceState("degraded", details);
        PublishServiceEvent("reload_failed", Json::object({{"reason", *reason}, {"error", st.message()}}));
      }
      continue;
    }
    auto now = steady::now();
    if (now >= next_poll) {
      QueueReload("poll");
      next_poll = now + poll_period;
    }
  }
  {
    MutexLock lock(reload_mu_);
    wake_ = true;
    reload_cv_.NotifyAll();
  }
  timers.join();
  cancel.Unregister(wake_id);
  PublishServiceEvent("service_stopped", Json::object({{"instance", cfg_.instance_id}, {"reason", "shutdown"}}));
  PublishServiceState("offline", Json::object({{"service", "svc_behavior"}, {"instance", cfg_.instance_id}, {"reason", "shutdown"}}));
  return Status::Ok();
}

}  // namespace acs::behavior
