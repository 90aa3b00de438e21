// Test doubles of the engine seams for the state-machine tests: a fake clock, a publisher that
// records every message, a back-end session store and decision hooks that record their calls, a
// retained-state reader with canned states, and builders of snapshots.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/mqtt/topics.h"
#include "common/sync/mutex.h"
#include "svc_behavior/internal/runtime/host.h"

namespace acs::behavior::runtime::testing {

inline constexpr int64_t kT0 = 1'800'000'000'000;  // the fake clock's start, Unix ms
// Rig puts this serial into both the host and the snapshot; States and Events build their topics
// from it, so messages published under another serial show up only in All and the command lists.
inline const std::string kSerial = "CTL1";

struct FakeClock {
  // Time stands still until a test writes this field, usually through Rig::At.
  int64_t ms = kT0;
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
};

struct Message {
  std::string topic;
  Json payload;
  bool retain = false;
};

class RecordingPublisher : public Publisher {
 public:
  // Records the message under the lock, then runs the callback with the lock released, so the
  // callback may itself call All or Commands and finds the message already there.
  void Publish(const std::string& topic, const Json& payload, bool retain) override {
    {
      MutexLock lock(mu_);
      all_.push_back({topic, payload, retain});
    }
    if (on_publish) on_publish({topic, payload, retain});
  }
  // Runs after each message is recorded, on the publishing thread (set before the machines run).
  std::function<void(const Message&)> on_publish;
  // Returns a copy; the filters below walk that copy, so other threads can go on publishing
  // meanwhile.
  std::vector<Message> All() {
    MutexLock lock(mu_);
    return all_;
  }
  void Clear() {
    MutexLock lock(mu_);
    all_.clear();
  }
  // Retained states of one object, oldest first.
  std::vector<Json> States(int64_t ao) { return On(mqtt::topics::AccessObjectState(kSerial, ao)); }
  // Gives a default Json when the object has published no state yet, so a test need not check for
  // an empty list first.
  Json LastState(int64_t ao) {
    auto s = States(ao);
    return s.empty() ? Json() : s.back();
  }
  std::vector<Json> Events() { return On(mqtt::topics::AccessEvents(kSerial)); }
  // Lifecycle events by name.
  std::vector<Json> Lifecycle(const std::string& name) {
    // Events without a "details" member are passed over; the rest are compared by their
    // "lifecycleEvent" text.
    std::vector<Json> out;
    for (auto& e : Events())
      if (e.contains("details") && e["details"].value("lifecycleEvent", "") == name)
        out.push_back(e);
    return out;
  }
  // Device commands of every device, oldest first.
  std::vector<Json> Commands() {
    // Keeps the payloads alone: the topic is dropped, so a test that must know which topic a
    // command went to reads All instead.
    std::vector<Json> out;
    for (auto& m : All())
      if (m.topic.starts_with("FEMO/cmd/")) out.push_back(m.payload);
    return out;
  }
  std::vector<Json> SetOutputs() {
    std::vector<Json> out;
    for (auto& c : Commands())
      if (c["cmdType"] == "set_output") out.push_back(c);
    return out;
  }
  // Request ids in publishing order, which lets a test compare a whole sequence of output commands
  // with one list.
  std::vector<std::string> SetOutputIds() {
    std::vector<std::string> out;
    for (auto& c : SetOutputs()) out.push_back(c["requestId"].get<std::string>());
    return out;
  }
  // Reader LED and buzzer commands, oldest first: "<requestId> <params as written>".
  std::vector<std::string> ReaderCommandParams() {
    // Id and parameters share one string, so a single comparison checks both, along with the order
    // of blinks and beeps.
    std::vector<std::string> out;
    for (auto& c : Commands())
      if (c["cmdType"] == "blink" || c["cmdType"] == "beep")
        out.push_back(c["requestId"].get<std::string>() + " " + json::Write(c["params"]));
    return out;
  }
  // Covers every command type, so it shows how output commands and reader signals interleave,
  // which the narrower lists cannot.
  std::vector<std::string> CommandIds() {
    std::vector<std::string> out;
    for (auto& c : Commands()) out.push_back(c["requestId"].get<std::string>());
    return out;
  }

 private:
  // Matches the whole topic and does not look at the retain flag; a test that cares about the flag
  // checks Message::retain through All.
  std::vector<Json> On(const std::string& topic) {
    std::vector<Json> out;
    for (auto& m : All())
      if (m.topic == topic) out.push_back(m.payload);
    return out;
  }
  Mutex mu_;
  std::vector<Message> all_ GUARDED_BY(mu_);
};

// A back end that logs each call and then answers with the configured status. Puts and deletes
// have lists of their own, while order_ keeps the sequence across both kinds.
class FakeSessionStore : public SessionStore {
 public:
  struct Delete {
    std::string serial;
    int64_t ao;
    std::string type;
  };
  Result<AOSession> PutAOSession(const AOSession& s) override {
    // Runs before the lock is taken: a callback that blocks here keeps the call in flight while
    // the test can still use Order, Puts or Fail. The call is not logged until the callback
    // returns.
    if (hold) hold();
    MutexLock lock(mu_);
    // Logged before the failure check, so failed attempts count too and retries can be seen.
    puts_.push_back(s);
    order_.push_back("put " + std::to_string(s.started_at_ms));
    if (!fail_.ok()) return fail_;
    return s;
  }
  Status DeleteAOSession(const std::string& serial, int64_t ao, const std::string& type) override {
    if (hold) hold();
    MutexLock lock(mu_);
    deletes_.push_back({serial, ao, type});
    order_.push_back("delete " + type);
    return fail_;
  }
  // "put <startedAtMs>" and "delete <type>", as they came.
  std::vector<std::string> Order() {
    MutexLock lock(mu_);
    return order_;
  }
  std::vector<AOSession> Puts() {
    MutexLock lock(mu_);
    return puts_;
  }
  // Without `ao` the deletes of all objects count. After deletes of one type for objects 7, 7 and
  // 8, the result is 3 for the type alone and 2 with ao = 7.
  int DeletesOf(const std::string& type, std::optional<int64_t> ao = std::nullopt) {
    MutexLock lock(mu_);
    int n = 0;
    for (auto& d : deletes_) n += d.type == type && (!ao || d.ao == *ao);
    return n;
  }
  // With no delete logged the result has empty strings and object id 0.
  Delete LastDelete() {
    MutexLock lock(mu_);
    return deletes_.empty() ? Delete{} : deletes_.back();
  }
  // The answer of every later call (doors call from a thread of their own).
  void Fail(Status st) {
    MutexLock lock(mu_);
    fail_ = std::move(st);
  }
  std::function<void()> hold;  // run before each call, outside the store's lock, when set

 private:
  Mutex mu_;
  Status fail_ GUARDED_BY(mu_);
  std::vector<AOSession> puts_ GUARDED_BY(mu_);
  std::vector<Delete> deletes_ GUARDED_BY(mu_);
  std::vector<std::string> order_ GUARDED_BY(mu_);
};

// Plays the decision side for the machines: the notifications are stored under the mutex for later
// inspection, while the questions are answered from the public fields without evaluating the
// snapshot.
class RecordingHooks : public DecisionHooks {
 public:
  struct AccessEvent {
    int64_t ao;
    std::string session_id, component_type;
    int64_t component_no;
    Decision decision;
  };
  void PublishAccessEvent(int64_t ao, const std::string& sid, const std::string& type, int64_t no,
                          const Decision& d) override {
    MutexLock lock(mu_);
    access_events_.push_back({ao, sid, type, no, d});
  }
  // The type is written with its namespace because this method has the same name and hides it
  // inside the class.
  void ConfirmedPassage(const Snapshot&, const behavior::runtime::ConfirmedPassage& p) override {
    MutexLock lock(mu_);
    passages_.push_back(p);
  }
  void DoorAttemptSnapshot(int64_t, const AccessObject& ao) override {
    MutexLock lock(mu_);
    attempt_snapshots_.push_back(ao.access_object_id);
  }
  void CabinetSessionRecording(bool start, const AccessObject&) override {
    MutexLock lock(mu_);
    recordings_.push_back(start);
  }
  // Only the direction and the key are kept, as in "open K" then "close K"; the two numbers are
  // not recorded.
  void PresenceSessionBoundary(const std::string& key, int64_t, int64_t, bool open) override {
    MutexLock lock(mu_);
    presence_.push_back((open ? "open " : "close ") + key);
  }
  // The mark shows only when the incoming decision has another apb_direction; PersonGrant already
  // sets "in", so clear or change it first.
  Decision EnforceSponsoredStages(const Snapshot&, int64_t, const std::string&, int64_t,
                                  Decision d) override {
    d.apb_direction = "in";  // marks that the stages ran
    return d;
  }
  std::optional<std::pair<DecisionPass, int64_t>> FindEscortHostPass(const Snapshot&,
                                                                     int64_t) override {
    return host_pass;
  }
  // Whatever the card, the answer is card_decision with the presented code stamped on it, so a
  // test can follow which card led to a result.
  Decision EvaluateCard(const Snapshot&, int64_t, int64_t, const std::string& card) override {
    Decision d = card_decision;
    d.card_code = card;
    return d;
  }
  std::string IdentificationMode(const Snapshot&, int64_t) override { return identification_mode; }
  // Counts every call, even one answered false; the answer is true only for a decision that names
  // a person, so Denied gives false.
  bool BeginSecondFactor(const Snapshot&, int64_t ao, const std::string&, int64_t,
                         const std::string&, const Decision& d) override {
    second_factor_begun++;
    return d.person.has_value();
  }

  std::vector<AccessEvent> AccessEvents() {
    MutexLock lock(mu_);
    return access_events_;
  }
  std::vector<behavior::runtime::ConfirmedPassage> Passages() {
    MutexLock lock(mu_);
    return passages_;
  }
  void ClearPassages() {
    MutexLock lock(mu_);
    passages_.clear();
  }
  std::vector<int64_t> AttemptSnapshots() {
    MutexLock lock(mu_);
    return attempt_snapshots_;
  }
  std::vector<bool> Recordings() {
    MutexLock lock(mu_);
    return recordings_;
  }
  std::vector<std::string> Presence() {
    MutexLock lock(mu_);
    return presence_;
  }

  // The canned answers and the counter below are not guarded by mu_, so set or read them while no
  // other thread is calling the hooks.
  std::optional<std::pair<DecisionPass, int64_t>> host_pass;
  Decision card_decision;
  std::string identification_mode = "card_only";
  int second_factor_begun = 0;

 private:
  Mutex mu_;
  std::vector<AccessEvent> access_events_ GUARDED_BY(mu_);
  std::vector<behavior::runtime::ConfirmedPassage> passages_ GUARDED_BY(mu_);
  std::vector<int64_t> attempt_snapshots_ GUARDED_BY(mu_);
  std::vector<bool> recordings_ GUARDED_BY(mu_);
  std::vector<std::string> presence_ GUARDED_BY(mu_);
};

// Serves device states from a map the test fills. It has no lock, so the fields must not be
// changed while another thread reads.
class FakeRetainedReader : public RetainedStateReader {
 public:
  Result<std::map<int64_t, EffectiveDeviceState>> Read(const CancelToken& cancel,
                                                       const std::string&,
                                                       const std::set<int64_t>& devices) override {
    // The count and the device set are stored before the failure check, so a failed read is
    // visible as well.
    reads++;
    asked = devices;
    if (!fail.ok()) return fail;
    std::map<int64_t, EffectiveDeviceState> out;
    // A device without a canned state is left out, not given a default one: asked for 1 and 2 with
    // only 1 set, the result holds just 1, and device 2 counts as not seen.
    for (auto d : devices)
      if (states.count(d)) out[d] = states[d];
    return out;
  }
  // Also marks the device online, since OnlineInputLevel gives no level otherwise. Inputs are
  // keyed by their decimal text, so input 3 is stored under "3"; levels set earlier for other
  // inputs stay.
  void SetInput(int64_t device, int64_t input, bool level) {
    states[device].comm = "online";
    states[device].inputs[std::to_string(input)] = level;
  }
  // `comm` applies to the whole device and replaces what an earlier call set, so passing another
  // value than "online" here also takes the device's inputs offline.
  void SetOutput(int64_t device, int64_t output, bool on, std::string comm = "online") {
    states[device].comm = std::move(comm);
    states[device].outputs[std::to_string(output)] = on;
  }
  std::map<int64_t, EffectiveDeviceState> states;
  Status fail;
  int reads = 0;
  std::set<int64_t> asked;
};

// Device side first, then object side: Bind(10, "relay", 2, 7, 0) ties output 2 of device 10 to
// slot 0 of object 7.
inline Binding Bind(int64_t device, std::string type, int64_t dev_no, int64_t ao, int64_t slot) {
  return Binding{device, std::move(type), dev_no, ao, slot};
}

inline Component Comp(int64_t ao, std::string type, int64_t slot, Json props) {
  Component c;
  c.access_object_id = ao;
  c.component_type = std::move(type);
  c.component_acc_obj_no = slot;
  c.props = std::move(props);
  return c;
}

inline AccessObject Object(int64_t ao, std::string type, Json props = Json()) {
  AccessObject o;
  o.access_object_id = ao;
  // Copied, not moved, because the next line still needs the text: type "door" and id 7 give the
  // name "door 7".
  o.type = type;
  o.name = type + " " + std::to_string(ao);
  o.props = std::move(props);
  return o;
}

// The harness every state-machine test starts from.
struct Rig {
  FakeClock clock;
  RecordingPublisher pub;
  FakeSessionStore back;
  RecordingHooks hooks;
  FakeRetainedReader retained;
  // The host hands out this same object, so edits are seen even through pointers taken earlier.
  // Finish them before other threads read, or assign a new Snapshot, which the next
  // host.snapshot() call picks up.
  std::shared_ptr<Snapshot> snap = std::make_shared<Snapshot>();
  Host host;

  // The host's callbacks capture `this` and its pointers lead to the members above, so a Rig must
  // stay where it was built and outlive the machines using its host.
  Rig() {
    snap->controller_serial = kSerial;
    host.controller_serial = kSerial;
    host.snapshot = [this] { return SnapshotPtr(snap); };
    host.now = [this] { return clock.Now(); };
    host.publisher = &pub;
    host.back = &back;
    host.hooks = &hooks;
    host.retained = &retained;
  }
  // Counts from kT0, not from the current time: At(5000) twice still leaves the clock 5 s after
  // the start.
  void At(int64_t offset_ms) { clock.ms = kT0 + offset_ms; }
  // From here on the deadline clock runs on a steady clock of its own, started now: `Elapse`
  // advances it and sets the wall clock apart, as a step of the system clock would.
  int64_t steady_ms = 0;
  // Pairs the present wall time with steady zero. Call it while steady_ms is 0, or the steady
  // clock appears to have run already.
  void UseSteadyClock() {
    host.wall_anchor = clock.Now();
    host.steady_anchor = std::chrono::steady_clock::time_point{};
    host.steady = [this] {
      return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(steady_ms);
    };
  }
  // Both offsets are absolute, not increments. After UseSteadyClock at kT0, Elapse(3000, 63000)
  // means 3 s really passed while the wall clock moved 63 s, a forward step of 60 s.
  void Elapse(int64_t steady_offset_ms, int64_t wall_offset_ms) {
    steady_ms = steady_offset_ms;
    At(wall_offset_ms);
  }
  // Registers the object with its handler and bindings (relay and reader slot 0 become the
  // object's relay and reader).
  void AddObject(const AccessObject& o, const std::string& handler,
                 const std::vector<Binding>& bindings,
                 const std::vector<Component>& components = {}) {
    // Fills only the general maps; the per-family records such as `doors` or `cabinets` must be
    // set on `snap` by the test that needs them.
    snap->access_objects[o.access_object_id] = o;
    snap->handler_by_ao[o.access_object_id] = handler;
    snap->bindings_by_ao[o.access_object_id] = bindings;
    snap->components_by_ao[o.access_object_id] = components;
    // Bindings on other slots stay reachable through bindings_by_ao alone. If several of one type
    // sit on slot 0, the last in the list wins.
    for (const auto& b : bindings) {
      if (b.component_type == "relay" && b.component_acc_obj_no == 0)
        snap->relay_by_ao[o.access_object_id] = b;
      if (b.component_type == "reader" && b.component_acc_obj_no == 0)
        snap->reader_by_ao[o.access_object_id] = b;
    }
  }
};

// The ids derive from the person but differ, so a mix-up shows: person 7 gets identifier 70, pass
// 700 and number "P-7". The anti-passback stamps are set so that tests can see them carried on or
// cleared.
inline Decision PersonGrant(int64_t person, std::string name = "Иван Петров") {
  Decision d;
  d.granted = true;
  d.result = "granted";
  d.reason_code = "grant.schedule";
  d.matched_via = "card";
  d.person = DecisionPerson{person, std::move(name)};
  d.identifier = DecisionIdentifier{person * 10, ""};
  d.pass = DecisionPass{person * 100, "P-" + std::to_string(person), ""};
  d.apb_perimeter = "main";
  d.apb_direction = "in";
  return d;
}

// `granted` keeps its default false, and no person, pass or stamps are set.
inline Decision Denied(std::string reason) {
  Decision d;
  d.result = "denied";
  d.reason_code = std::move(reason);
  return d;
}

// Wraps a level in the shape EventValue reads: Value(true) gives an object whose "value" member is
// true.
inline Json Value(Json v) { return Json::object({{"value", std::move(v)}}); }

}  // namespace acs::behavior::runtime::testing
