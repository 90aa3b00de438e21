/*
 * Turns decisions about access objects into MQTT messages, and reads device states back from the
 * broker. The Host methods build a JSON payload, choose its topic and pass it to Host::Publish;
 * EnvelopePublisher then adds the timestamp, serial and source and picks the delivery level.
 * Output commands take a detour through OutputLedger, which drops a command decided earlier than
 * one already sent to the same output and remembers when a pulse ends. Those pulse ends are on the
 * scale of Host::NowMs, which normally advances with the steady clock. Reading runs the other way:
 * MqttRetainedReader opens a connection of its own, collects states for a limited window and
 * closes it.
 */
#include "svc_behavior/internal/runtime/host.h"

#include <atomic>
#include <cstdio>
#include <random>

#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"

namespace acs::behavior::runtime {

// Any actor type other than "person" and "direct_control" leaves d as it was, so a consumer sees
// no actor keys rather than empty ones. The id goes out as a string: person 42 becomes "42".
void AppendPassageActor(Json& d, const std::string& actor_type, std::optional<int64_t> person_id,
                        const std::string& person_label) {
  std::string actor = Trim(actor_type);
  if (actor == "person") {
    d["actorType"] = "person";
    if (person_id) d["actorId"] = std::to_string(*person_id);
    if (!Trim(person_label).empty()) d["actorLabel"] = Trim(person_label);
  } else if (actor == "direct_control") {
    d["actorType"] = "operator";
    d["actorLabel"] = "Оператор";
  }
}

// Also knows "identifier", which the passage variant ignores. An unknown type returns before d is
// touched; a missing id or blank label leaves out its own key while actorType is still written.
void AppendLifecycleActor(Json& d, const std::string& actor_type, std::optional<int64_t> person_id,
                          const std::string& person_label, std::optional<int64_t> identifier_id,
                          const std::string& identifier_label) {
  std::string actor = Trim(actor_type), id, label;
  if (actor == "person") {
    id = person_id ? std::to_string(*person_id) : "";
    label = Trim(person_label);
  } else if (actor == "identifier") {
    id = identifier_id ? std::to_string(*identifier_id) : "";
    label = Trim(identifier_label);
  } else if (actor == "direct_control") {
    // Rewritten here because the shared tail below writes actor as it stands; id stays empty, so
    // an operator gets no actorId.
    actor = "operator";
    label = "Оператор";
  } else {
    return;
  }
  d["actorType"] = actor;
  if (!id.empty()) d["actorId"] = id;
  if (!label.empty()) d["actorLabel"] = label;
}

// Unlike the actor helpers, writes its keys even when a label is blank, so these fields are
// present in the event with an empty string.
void AppendHolderAndMode(Json& d, const std::string& person_label,
                         const std::string& identifier_label, const std::string& pass_label,
                         const AOModeState& shown) {
  d["personLabel"] = Trim(person_label);
  d["identifierLabel"] = Trim(identifier_label);
  d["passLabel"] = Trim(pass_label);
  d["mode"] = shown.mode;
  d["modeRu"] = shown.mode_ru;
  d["importance"] = shown.importance;
  d["sessionType"] = shown.session_type;
}

// Trimming serves the comparison alone: " breach_started " counts as observed, yet lifecycleEvent
// carries the name with its spaces. observed is written unconditionally and must not be null.
Json LifecycleEventStart(const std::string& name, bool* observed) {
  std::string trimmed = Trim(name);
  *observed = trimmed == "breach_started" || trimmed == "breach_cleared";
  Json d = Json::object();
  d["eventSemantic"] = *observed ? "observed_state" : "access_phase";
  d["lifecycleEvent"] = name;
  return d;
}

// ---- EnvelopePublisher -------------------------------------------------------------------------

EnvelopePublisher::EnvelopePublisher(std::shared_ptr<mqtt::Client> client, std::string serial,
                                     std::function<std::chrono::system_clock::time_point()> now)
    : client_(std::move(client)), controller_serial_(std::move(serial)), now_(std::move(now)) {}

void EnvelopePublisher::Publish(const std::string& topic, const Json& payload, bool retain) {
  // Without a client the message is dropped silently, with no log line.
  if (!client_) return;
  mqtt::EnvelopeFields f;
  f.ts = text::FormatRFC3339(now_ ? now_() : std::chrono::system_clock::now());
  f.controller_serial = controller_serial_;
  f.source = "svc_behavior";
  f.payload = payload;
  // A trial run: the text it produces is thrown away and its status alone matters. A payload that
  // cannot be serialised is logged and dropped here, before the envelope is built from it.
  if (auto body = json::TryWrite(payload); !body.ok()) {
    Logf("svc_behavior: marshal envelope failed topic=%s err=%s", topic.c_str(),
         body.status().message().c_str());
    return;
  }
  std::string env = mqtt::BuildEnvelope(f);
  // Events the journal keeps go at QoS 1: the broker holds them while the back end is away.
  const mqtt::QoS qos =
      mqtt::topics::IsJournaled(topic) ? mqtt::QoS::kAtLeastOnce : mqtt::QoS::kAtMostOnce;
  // A failure ends in the log; since Publish returns nothing, callers cannot tell that a message
  // did not go out.
  Status st = mqtt::Publish(client_, topic, std::move(env), retain, qos);
  if (!st.ok())
    Logf("svc_behavior: publish failed topic=%s err=%s", topic.c_str(), st.message().c_str());
}

// ---- MqttRetainedReader ------------------------------------------------------------------------

MqttRetainedReader::MqttRetainedReader(std::string address, std::chrono::milliseconds window)
    : address_(std::move(address)), window_(window) {}

// Returns once a state has arrived for each wanted device, or when the window ends, whichever is
// first. Running out of time is not an error: the result then lacks the silent devices, and the
// caller has to handle those gaps. Errors come from dialling, subscribing or cancellation. An
// empty device set returns at once without connecting.
Result<std::map<int64_t, EffectiveDeviceState>> MqttRetainedReader::Read(
    const CancelToken& cancel, const std::string& serial, const std::set<int64_t>& devices) {
  std::map<int64_t, EffectiveDeviceState> none;
  if (devices.empty()) return none;
  struct Shared {
    Mutex mu;
    CondVar cv;
    std::map<int64_t, EffectiveDeviceState> seen GUARDED_BY(mu);
    bool done GUARDED_BY(mu) = false, cancelled GUARDED_BY(mu) = false;
  };
  // The message and cancel callbacks each hold a reference, so one that runs late still writes to
  // live memory rather than to this function's finished stack frame.
  auto shared = std::make_shared<Shared>();
  static std::atomic<uint64_t> counter{0};
  mqtt::DialOptions opts;
  opts.address = address_;
  // A broker drops an existing session when a second client connects under the same id, so the
  // counter keeps concurrent reads in this process apart.
  opts.client_id = mqtt::NewTraceId("svc_behavior-baseline") + "-" + std::to_string(++counter);
  opts.connect_wait = std::chrono::seconds(5);
  auto client = mqtt::Dial(opts);
  if (!client.ok()) return client.status();
  // Each return after a successful dial has to run this, or the connection would outlive the read.
  auto finish = [&] {
    mqtt::Forget(*client);
    (*client)->Disconnect();
  };
  size_t want = devices.size();
  Status st = mqtt::Subscribe(
      *client, mqtt::topics::DeviceStateFilter(serial),
      [shared, devices, want](const std::string& topic, const std::string& payload) {
        auto parsed = ParseEffectiveDeviceStateMessage(topic, payload);
        // Filtering here is what makes the size test below valid: seen holds wanted devices only.
        // A repeated message overwrites its entry and does not count twice, so with three devices
        // wanted, messages from 1, 1 and 2 give size 2 and the wait goes on.
        if (!parsed || !devices.count(parsed->device_id)) return;
        MutexLock lock(shared->mu);
        shared->seen[parsed->device_id] = parsed->state;
        if (shared->seen.size() >= want) {
          shared->done = true;
          shared->cv.NotifyAll();
        }
      });
  if (!st.ok()) {
    finish();
    return st;
  }
  uint64_t reg = cancel.OnCancel([shared] {
    MutexLock lock(shared->mu);
    shared->cancelled = true;
    shared->cv.NotifyAll();
  });
  std::map<int64_t, EffectiveDeviceState> out;
  bool cancelled;
  {
    MutexLock lock(shared->mu);
    // A fixed end point, so wakeups that change nothing cannot stretch the window.
    const auto until = std::chrono::steady_clock::now() + window_;
    while (!shared->done && !shared->cancelled && shared->cv.WaitUntil(shared->mu, until)) {
    }
    cancelled = shared->cancelled;
    // Copied under the lock because the subscription is still live and may be adding entries.
    out = shared->seen;
  }
  // mu is already released here, so a cancel callback that is just running can take it and finish.
  cancel.Unregister(reg);
  finish();
  // Cancellation wins even if all the states had arrived.
  if (cancelled) return CancelledError("context canceled");
  return out;
}

// ---- Host
// -----------------------------------------------------------------------------------------

std::chrono::system_clock::time_point Host::Now() const {
  return now ? now() : std::chrono::system_clock::now();
}

int64_t Host::WallMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

// Milliseconds on the wall-clock scale, but moved forward by the steady clock: anchor plus elapsed
// ticks. With wall_anchor at 1,000,000 ms and 2,500 ms elapsed the result is 1,002,500, even if
// the system clock was set back meanwhile. Deadlines therefore neither jump nor stall when the
// time is corrected.
int64_t Host::NowMs() const {
  // An injected wall clock with no injected steady clock is used directly; otherwise real time
  // would keep running while the injected clock stood still.
  if (now && !steady) return WallMs();
  const auto ticks = (steady ? steady() : std::chrono::steady_clock::now()) - steady_anchor;
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (wall_anchor + std::chrono::duration_cast<std::chrono::system_clock::duration>(ticks))
                 .time_since_epoch())
      .count();
}

// Goes through NowMs, so it is cut to whole milliseconds and compares evenly with deadlines
// derived from that value.
std::chrono::system_clock::time_point Host::DeadlineNow() const {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(NowMs()));
}

// Stamps order the commands of one output. After stamp 7 was accepted, stamp 5 returns false and
// send is not called, while another 7 passes. True means that send ran, not that the message was
// delivered.
bool OutputLedger::Command(const Binding& b, int64_t value, int64_t duration_ms, int64_t now_ms,
                           uint64_t stamp, const std::function<void()>& send) {
  // Held across both the stamp check and send. Without it, two threads could pass the check in one
  // order and send in the other, leaving the output with the older command.
  MutexLock sending(send_mu_);
  {
    MutexLock lock(mu_);
    const auto key = std::make_pair(b.device_id, b.component_dev_no);
    // The first command to an output finds 0 here, so any stamp is accepted.
    uint64_t& last = last_stamp_[key];
    if (stamp < last) return false;
    last = stamp;
    // Only a non-zero value with a duration counts as a pulse: 3,000 ms sent at 10,000 ends at
    // 13,000. Switching off, or on without a duration, erases the earlier pulse, so its end is no
    // longer reported.
    if (value != 0 && duration_ms >= 1)
      pulse_end_[key] = now_ms + duration_ms;
    else
      pulse_end_.erase(key);
  }
  // mu_ is free by now, so PulseEnd can be answered while a slow send is still running.
  send();
  return true;
}

// A finished pulse is not removed until a later command to that output, so the value may lie in
// the past and must be compared with NowMs.
std::optional<int64_t> OutputLedger::PulseEnd(int64_t device_id, int64_t output_no) {
  MutexLock lock(mu_);
  auto it = pulse_end_.find({device_id, output_no});
  if (it == pulse_end_.end()) return std::nullopt;
  return it->second;
}

DecisionHooks& Host::Hooks() const {
  // One default object shared by the hosts that have no hooks set.
  static DecisionHooks defaults;
  return hooks ? *hooks : defaults;
}

// The time part strictly increases within the process, across access objects too. If the last id
// used 500 and the clock reads 500 or has gone back to 480, the next gets 501; a reading of 900 is
// used as it is.
std::string Host::NewSessionID(int64_t ao) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  // Two ids drawn within one clock reading stay distinct.
  static std::atomic<int64_t> last{0};
  int64_t prev = last.load();
  while (true) {
    int64_t next = ns > prev ? ns : prev + 1;
    // On failure this reloads prev with the value another thread stored, so next is worked out
    // afresh on the following turn.
    if (last.compare_exchange_weak(prev, next)) {
      ns = next;
      break;
    }
  }
  return std::to_string(ao) + "-" + std::to_string(ns);
}

// The snapshot's serial takes precedence; a null snapshot or a blank serial in it falls back to
// the host's own.
std::string Host::Serial(const Snapshot* snap) const {
  if (snap && !Trim(snap->controller_serial).empty()) return Trim(snap->controller_serial);
  return Trim(controller_serial);
}

void Host::Publish(const std::string& topic, const Json& payload, bool retain) const {
  if (publisher) publisher->Publish(topic, payload, retain);
}

void Host::PublishAOStateDetails(int64_t ao, const std::string& status,
                                 const std::string& session_id, const Json& details) const {
  Json p = Json::object();
  p["layer"] = "logic";
  p["accessObjectId"] = ao;
  p["status"] = status;
  std::string sid = Trim(session_id);
  p["sessionId"] = sid.empty() ? Json(nullptr) : Json(sid);
  // Merged last, so a key in details replaces a base field of the same name, status included.
  // Details that are not an object are ignored.
  if (details.is_object())
    for (auto it = details.begin(); it != details.end(); ++it) p[it.key()] = it.value();
  // Retained, so a client that subscribes later still gets the latest state.
  Publish(mqtt::topics::AccessObjectState(Trim(controller_serial), ao), p, true);
}

// decided is the stamp taken when the decision was made, letting the ledger recognise a command
// overtaken by a newer one. Zero means no such stamp, and one is drawn at the time of the call.
void Host::PublishDeviceCommandValue(const Binding& b, int64_t value, int64_t duration_ms,
                                     const std::string& request_id, uint64_t decided) const {
  Json p = Json::object();
  p["requestId"] = request_id;
  p["deviceId"] = b.device_id;
  p["componentType"] = b.component_type;
  p["componentDevNo"] = b.component_dev_no;
  p["cmdType"] = "set_output";
  p["params"] =
      Json::object({{"value", value}, {"durationMs", duration_ms >= 1 ? duration_ms : 0}});
  const std::string topic = mqtt::topics::DeviceCommand(Trim(controller_serial), b.device_id);
  // With no ledger the command goes out directly, without an order check or a record of its pulse.
  if (!outputs) return Publish(topic, p, false);
  // Publishing inside the callback keeps it under the ledger's sending lock, so the publish order
  // matches the stamps.
  const bool sent =
      outputs->Command(b, value, duration_ms, NowMs(), decided != 0 ? decided : outputs->Stamp(),
                       [&] { Publish(topic, p, false); });
  if (!sent) {
    Logf(
        "svc_behavior: output command dropped request=%s device=%lld output=%lld value=%lld: a "
        "command decided after it went out first",
        request_id.c_str(), static_cast<long long>(b.device_id),
        static_cast<long long>(b.component_dev_no), static_cast<long long>(value));
  }
}

void Host::PublishAccessEventTopic(const Json& payload) const {
  Json p = payload;
  // An id supplied by the caller is kept; one is made only where it is absent.
  if (p.is_object() && !p.contains("eventId")) p["eventId"] = NewEventID();
  Publish(mqtt::topics::AccessEvents(Trim(controller_serial)), p, false);
}

// Two 64-bit draws, each padded to 16 hex digits, give a fixed length of 32; the buffer's 33rd
// byte is the terminator. The generator is per thread, so no lock is needed.
std::string NewEventID() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(gen()),
                static_cast<unsigned long long>(gen()));
  return buf;
}

void Host::PublishObservedEvent(int64_t ao, const std::string& session_id,
                                const Json& details) const {
  Json p = Json::object();
  p["accessObjectId"] = ao;
  p["sessionId"] = session_id;
  p["result"] = "observed";
  p["details"] = details;
  PublishAccessEventTopic(p);
}

// Names in the observed set report a state, and any other name counts as a phase of the access.
// Only phases carry an actor. Both kinds are sent with result "observed", so eventSemantic is what
// tells them apart.
void Host::PublishPassageAccessEvent(int64_t ao, const std::string& direction,
                                     const std::string& lifecycle_event, const Json& extra,
                                     const PassageGrant& g) const {
  static const std::set<std::string> observed = {"passage_extra", "passage_without_grant",
                                                 "safety_hold_started", "safety_hold_cleared",
                                                 "safety_hold_timeout"};
  bool phase = !observed.count(lifecycle_event);
  Json d = Json::object();
  d["eventSemantic"] = phase ? "access_phase" : "observed_state";
  d["lifecycleEvent"] = lifecycle_event;
  d["directionMode"] = direction;
  // Placed between the base fields and the grant's: extra can replace the former, but a filled
  // grant field overwrites the same key from extra.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
  auto text = [&](const char* k, const std::string& v) {
    if (!Trim(v).empty()) d[k] = Trim(v);
  };
  text("reasonCode", g.reason_code);
  text("matchedVia", g.matched_via);
  text("timeMode", g.time_mode);
  if (g.person_id) d["personId"] = *g.person_id;
  text("personLabel", g.person_label);
  if (g.identifier_id) d["identifierId"] = *g.identifier_id;
  if (g.pass_id) d["passId"] = *g.pass_id;
  text("passLabel", g.pass_label);
  if (phase) AppendPassageActor(d, g.actor_type, g.person_id, g.person_label);
  PublishObservedEvent(ao, g.session_id, d);
}

void Host::PublishReaderCommand(const Binding& reader, const std::string& request_id, bool led,
                                const Json& params) const {
  Json p = Json::object();
  p["requestId"] = request_id;
  p["deviceId"] = reader.device_id;
  p["componentType"] = led ? "led" : "buzzer";
  p["componentDevNo"] = 0;
  p["cmdType"] = led ? "blink" : "beep";
  Json all = Json::object();
  // The reader's number travels inside params, while componentDevNo above stays 0.
  all["readerNo"] = reader.component_dev_no;
  for (auto it = params.begin(); it != params.end(); ++it) all[it.key()] = it.value();
  p["params"] = all;
  Publish(mqtt::topics::DeviceCommand(Trim(controller_serial), reader.device_id), p, false);
}

void Host::PublishReaderLed(const Binding& reader, const std::string& request_id,
                            const ReaderLed& led) const {
  PublishReaderCommand(reader, request_id, true,
                       Json::object({{"ledNo", 0},
                                     {"controlCode", led.control_code},
                                     {"onMs", led.on_ms},
                                     {"offMs", led.off_ms},
                                     {"durationMs", led.duration_ms},
                                     {"color", led.color},
                                     {"offColor", led.off_color}}));
}

void Host::PublishReaderBuzzer(const Binding& reader, const std::string& request_id,
                               const ReaderBuzzer& buzzer) const {
  PublishReaderCommand(reader, request_id, false,
                       Json::object({{"controlCode", buzzer.control_code},
                                     {"onMs", buzzer.on_ms},
                                     {"offMs", buzzer.off_ms},
                                     {"repCount", buzzer.rep_count}}));
}

// Sends one signal to the reader that was used or, failing that, to the access object's default
// reader; with neither, it does nothing. The door beep and grant LED are skipped unless the
// object's handler is "door", whereas the deny signals go out for any handler.
void Host::PublishReaderFeedback(const Snapshot& snap, int64_t ao,
                                 const std::string& component_type, int64_t component_no,
                                 const std::string& session_id, Feedback f) const {
  bool door_only = f == Feedback::kDoorBeep || f == Feedback::kGrantLED;
  if (door_only && snap.Handler(ao) != "door") return;
  std::optional<Binding> reader;
  if (text::EqualFold(Trim(component_type), "reader")) {
    auto it = snap.bindings_by_ao.find(ao);
    if (it != snap.bindings_by_ao.end())
      for (const auto& b : it->second)
        if (text::EqualFold(b.component_type, "reader") && b.component_acc_obj_no == component_no) {
          reader = b;
          break;
        }
  }
  if (!reader) {
    auto it = snap.reader_by_ao.find(ao);
    if (it == snap.reader_by_ao.end()) return;
    reader = it->second;
  }
  // The suffix gives each signal its own request id: session "12-900" yields "12-900-deny" and
  // "12-900-deny-led", so the pair sent for one refusal stays distinguishable.
  switch (f) {
    case Feedback::kDoorBeep:
      PublishReaderBuzzer(*reader, session_id + "-beep", {2, 120, 100, 2});
      break;
    case Feedback::kGrantLED:
      PublishReaderLed(*reader, session_id + "-grant-led", {2, 200, 0, 200, 2, 0});
      break;
    case Feedback::kDenyBeep:
      PublishReaderBuzzer(*reader, session_id + "-deny", {2, 1000, 100, 1});
      break;
    case Feedback::kDenyLED:
      PublishReaderLed(*reader, session_id + "-deny-led", {2, 1000, 0, 1000, 1, 0});
      break;
  }
}

// A last check to make before opening an output; open only on true. d is replaced by the hook's
// answer, so the caller must go on with the changed decision. A decision that was already denied
// returns false with no signal or event from here, while a grant withdrawn by the hook gets both
// deny signals and an access event.
bool Host::GuardOpen(const Snapshot& snap, int64_t ao, const std::string& component_type,
                     int64_t component_no, const std::string& session_id, Decision& d) const {
  if (!d.granted) return false;
  d = Hooks().GuardOpen(ao, component_type, component_no, std::move(d));
  if (d.granted) return true;
  Logf("svc_behavior: grant withdrawn before its output opened ao=%lld reason=%s",
       static_cast<long long>(ao), d.reason_code.c_str());
  PublishReaderFeedback(snap, ao, component_type, component_no, session_id, Feedback::kDenyBeep);
  PublishReaderFeedback(snap, ao, component_type, component_no, session_id, Feedback::kDenyLED);
  Hooks().PublishAccessEvent(ao, session_id, component_type, component_no, d);
  return false;
}

// An empty string covers all the cases with no answer: no snapshot, unknown object or component,
// or a direction that is absent or not a string. The first matching component settles it, even
// when it has no direction and a later one does.
std::string Host::ComponentDirection(const Snapshot* snap, int64_t ao,
                                     const std::string& component_type,
                                     int64_t component_no) const {
  if (!snap) return "";
  auto it = snap->components_by_ao.find(ao);
  if (it == snap->components_by_ao.end()) return "";
  for (const auto& c : it->second) {
    if (!text::EqualFold(c.component_type, component_type) ||
        c.component_acc_obj_no != component_no)
      continue;
    if (!c.props.is_object()) return "";
    auto d = c.props.find("direction");
    return d != c.props.end() && d->is_string() ? Trim(d->get<std::string>()) : "";
  }
  return "";
}

}  // namespace acs::behavior::runtime
