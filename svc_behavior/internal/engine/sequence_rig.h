// Tests and benchmarks only: seeded random sequences of field and operator events driven through
// the real behaviour engine and state machines, with both clocks stepped by the sequence, the back
// end a stand-in on loopback (whose live-check route can answer late and let an operator act
// meanwhile), simulated devices that carry out the commands and report their outputs, and the
// invariants checked after every step:
//   - nothing opens for a decision that the current state refuses (holder, escort, host, block,
//     deleted or disabled object);
//   - once the machines have caught up (a quiet minute of timer passes and device reports) no
//     output is on without a live reason (a hold-open mode of a door that still drives it, a
//     barrier held by an active or unknown input);
//   - the two drives of the open_close barrier are never on together;
//   - no close is commanded while a safety input is active or unknown, or a passage input is
//     unknown or asserted for less than the hold time-out.
//
// The site: door 10 ("card_pin_escort": a guest who needs an escort, an escort with a PIN, a
// sponsored guest whose pass names the escort as host, a person with a PIN), door 11 (card only,
// a hard anti-passback perimeter, may be held open, deleted, disabled or unbound), barrier 30
// (open_close drive, 1 s pulses, no open hold) and barrier 31 (hold drive), whose safety and
// passage inputs are on device 8.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/fieldsvc/mqtt.h"
#include "common/json/json.h"
#include "common/kdf/kdf.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_behavior/internal/engine/service.h"
#include "svc_behavior/internal/engine/standin_back.h"

namespace acs::behavior::engine::sequence {

using json::Json;

// One command or publication the service made.
struct Sent {
  std::string topic;
  json::Json payload;
};

class Recorder : public runtime::Publisher {
 public:
  void Publish(const std::string& topic, const json::Json& payload, bool) override {
    MutexLock lock(mu_);
    sent_.push_back({topic, payload});
  }
  std::vector<Sent> Take() {
    MutexLock lock(mu_);
    std::vector<Sent> out;
    out.swap(sent_);
    return out;
  }

 private:
  Mutex mu_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
};

struct Output {
  bool on = false;
  std::optional<int64_t> until;  // a pulse's end on the steady clock
  bool On(int64_t now) const { return on && (!until || now < *until); }
};

struct Device {
  bool online = true;
  std::map<int64_t, Output> outputs;
  std::map<int64_t, bool> inputs;  // raw levels; true is at rest
};

// The sequence's view of what is true: the operator's changes and the field's inputs.
struct Truth {
  std::map<std::string, bool> card_active{{"g1", true}, {"e2", true}, {"s3", true}, {"p4", true}};
  std::map<int64_t, bool> pass_active{{100, true}, {200, true}, {300, true}, {400, true}};
  std::set<int64_t> blocked;  // doors 10, 11
  bool hold_open_11 = false;
  bool door11_exists = true, door11_enabled = true, door11_relay_bound = true;
  int64_t version = 1;
};

inline const std::map<std::string, std::pair<int64_t, int64_t>>& Cards() {
  // card -> person, pass
  static const std::map<std::string, std::pair<int64_t, int64_t>> cards = {
      {"g1", {1, 100}}, {"e2", {2, 200}}, {"s3", {3, 300}}, {"p4", {4, 400}}};
  return cards;
}

class Rig {
 public:
  static constexpr int64_t kWall0Ms = 1798000000000;  // 2026-12-22, a Tuesday
  static constexpr int64_t kSafetyTimeoutMs = 60000;

  explicit Rig(uint64_t seed) : rng_(seed) {
    devices_[5];
    devices_[6];
    devices_[7];
    devices_[9];
    Device& io = devices_[8];
    for (int64_t in : {1, 2, 3, 4}) io.inputs[in] = true;
    back_.Set("/api/hw/api/v1/video-service/snapshot", {{"status", "ok"}});
    Publish();
    StartService();
  }
  ~Rig() { service_.reset(); }

  // Runs `episodes` random episodes and a last quiet minute; true when no invariant failed.
  bool Run(int episodes) {
    for (int i = 0; i < episodes; ++i) Episode();
    Settle();
    return violations_.empty();
  }
  // Each kind of violation found, first occurrence, with where it happened.
  const std::map<std::string, std::string>& Violations() const { return violations_; }
  // The violations and the steps that led to the first of them.
  // `all`: every step, else up to the first violation.
  std::string Report(bool all = false) const {
    std::ostringstream out;
    for (const auto& [kind, where] : violations_) out << kind << ": " << where << "\n";
    out << "steps:";
    for (size_t i = 0; i < log_.size() && (all || i <= first_violation_step_); ++i)
      out << "\n  " << log_[i];
    return out.str();
  }

 private:
  // ---- Clocks --------------------------------------------------------------------------------
  std::chrono::system_clock::time_point Wall() const {
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(kWall0Ms + steady_ms_.load() + wall_offset_ms_.load()));
  }
  std::chrono::steady_clock::time_point Steady() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_ms_.load()));
  }
  int64_t Now() const { return steady_ms_.load(); }

  // ---- The back end's documents --------------------------------------------------------------
  static json::Json Comp(int64_t ao, const char* type, int64_t no,
                         json::Json props = json::Json::object()) {
    return {{"accessObjectId", ao},
            {"componentType", type},
            {"componentAccObjNo", no},
            {"props", std::move(props)}};
  }
  static json::Json Bind(int64_t dev, const char* type, int64_t dev_no, int64_t ao, int64_t no) {
    return {{"deviceId", dev},
            {"componentType", type},
            {"componentDevNo", dev_no},
            {"accessObjectId", ao},
            {"componentAccObjNo", no}};
  }
  json::Json ConfigDoc() const {
    json::Json objects = json::Json::array(), comps = json::Json::array(),
               binds = json::Json::array();
    objects.push_back({{"accessObjectId", 10},
                       {"type", "door"},
                       {"name", "Hall"},
                       {"enabled", true},
                       {"props", {{"localUnlockTimeSec", 3}}}});
    comps.push_back(Comp(10, "reader", 0));
    comps.push_back(Comp(10, "relay", 0));
    binds.push_back(Bind(5, "reader", 0, 10, 0));
    binds.push_back(Bind(5, "relay", 1, 10, 0));
    if (truth_.door11_exists) {
      objects.push_back({{"accessObjectId", 11},
                         {"type", "door"},
                         {"name", "Store"},
                         {"enabled", truth_.door11_enabled},
                         {"props", {{"localUnlockTimeSec", 3}}}});
      comps.push_back(Comp(11, "reader", 0, {{"direction", "in"}}));
      comps.push_back(Comp(11, "relay", 0));
      binds.push_back(Bind(6, "reader", 0, 11, 0));
      if (truth_.door11_relay_bound) binds.push_back(Bind(5, "relay", 2, 11, 0));
    }
    auto barrier = [&](int64_t ao, const char* mode, int64_t reader_dev, int64_t drive_out,
                       std::optional<int64_t> close_out, int64_t safety_in, int64_t passage_in) {
      objects.push_back({{"accessObjectId", ao},
                         {"type", "barrier"},
                         {"name", "Gate"},
                         {"enabled", true},
                         {"props",
                          {{"driveMode", mode},
                           {"drivePulseMs", 1000},
                           {"openHoldSec", 0},
                           {"passageWaitSec", 20},
                           {"autoCloseSec", 30},
                           {"safetyHoldTimeoutSec", kSafetyTimeoutMs / 1000},
                           {"passageSensorMode", "single"}}}});
      comps.push_back(Comp(ao, "reader", 0, {{"direction", "in"}}));
      comps.push_back(Comp(ao, "relay", 0, {{"role", "drive"}}));
      comps.push_back(Comp(ao, "contact", 2, {{"role", "safety"}}));
      comps.push_back(Comp(ao, "contact", 3, {{"role", "passage"}}));
      binds.push_back(Bind(reader_dev, "reader", 0, ao, 0));
      binds.push_back(Bind(7, "relay", drive_out, ao, 0));
      if (close_out) {
        comps.push_back(Comp(ao, "relay", 1, {{"role", "driveClose"}}));
        binds.push_back(Bind(7, "relay", *close_out, ao, 1));
      }
      binds.push_back(Bind(8, "contact", safety_in, ao, 2));
      binds.push_back(Bind(8, "contact", passage_in, ao, 3));
    };
    barrier(30, "open_close", 7, 1, 2, 1, 2);
    barrier(31, "hold", 9, 3, std::nullopt, 3, 4);
    return {{"controllerSerial", "C1"},
            {"accessObjects", objects},
            {"accessObjectComponents", comps},
            {"bindings", binds},
            {"accessObjectTags", json::Json::array()}};
  }
  json::Json Slice() const {
    json::Json ids = json::Json::object(), persons = json::Json::object(),
               passes = json::Json::object();
    int64_t id = 0;
    for (const auto& [code, pp] : Cards()) {
      ids["card|" + code] = {{"identifierId", ++id},
                             {"personId", pp.first},
                             {"state", truth_.card_active.at(code) ? "active" : "blocked"},
                             {"kind", "ordinary"}};
    }
    persons["1"] = {
        {"personId", 1}, {"state", "active"}, {"displayName", "Guest"}, {"requiresEscort", true}};
    persons["2"] = {{"personId", 2},
                    {"state", "active"},
                    {"displayName", "Escort"},
                    {"canEscort", true},
                    {"authFactors", PinFactors("1357")}};
    persons["3"] = {{"personId", 3}, {"state", "active"}, {"displayName", "Visitor"}};
    persons["4"] = {{"personId", 4},
                    {"state", "active"},
                    {"displayName", "Staff"},
                    {"authFactors", PinFactors("2468")}};
    for (const auto& [code, pp] : Cards()) {
      json::Json p = {{"passId", pp.second},
                      {"personId", pp.first},
                      {"state", truth_.pass_active.at(pp.second) ? "active" : "suspended"},
                      {"number", "P-" + std::to_string(pp.second)},
                      {"timeMode", "normal"}};
      if (pp.second == 300) p["escortHostPersonId"] = 2;
      passes[std::to_string(pp.second)] = p;
    }
    return {
        {"schema", "permSlice.v2"},
        {"controllerSerial", "C1"},
        {"version", truth_.version},
        {"identifiersByCode", ids},
        {"personsById", persons},
        {"passesById", passes},
        {"personToPassIds", {{"1", {100}}, {"2", {200}}, {"3", {300}}, {"4", {400}}}},
        {"passToAccessObjectIds", {{"100", {10}}, {"200", {10, 11}}, {"400", {10, 11, 30, 31}}}},
        {"aoMeta", {{"10", {{"identificationMode", "card_pin_escort"}}}}},
        {"aoPerimeters", {{"11", {"store"}}}},
        {"perimeters", {{"store", {{"mode", "hard"}}}}},
        {"accessObjectTimeProfiles",
         {{"pool", json::Json::array()}, {"idx", json::Json::object()}}}};
  }
  static json::Json PinFactors(const std::string& pin) {
    static std::map<std::string, json::Json> cache;
    static Mutex mu;
    MutexLock lock(mu);
    auto it = cache.find(pin);
    if (it != cache.end()) return it->second;
    const std::string salt = "fedcba9876543210";
    auto key = kdf::DeriveBoundedArgon2idKey(pin, salt, kdf::Argon2Params{1, 64, 1});
    if (!key.ok()) std::abort();
    json::Json f = {{"pin",
                     {{"factorType", "pin"},
                      {"algorithm", "argon2id$v=1$m=64,t=1,p=1"},
                      {"verifier", standin::Base64Raw(*key)},
                      {"salt", standin::Base64Raw(salt)},
                      {"status", "active"},
                      {"pinLength", 4}}}};
    cache[pin] = f;
    return f;
  }
  json::Json Sessions() const { return SessionsOf(truth_); }
  static json::Json SessionsOf(const Truth& t) {
    json::Json items = json::Json::array();
    auto session = [&](int64_t ao, const char* type) {
      items.push_back({{"accessObjectId", ao},
                       {"controllerSerial", "C1"},
                       {"sessionType", type},
                       {"importance", "warning"},
                       {"actorType", "operator"},
                       {"startedAtMs", 1}});
    };
    for (int64_t ao : t.blocked) session(ao, "door_blocked");
    if (t.hold_open_11) session(11, "door_hold_open");
    return {{"controllerSerial", "C1"}, {"items", items}};
  }
  void Publish() {
    back_.Set("/api/hw/api/v1/behavior/config", ConfigDoc());
    back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice());
    back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", truth_.version}});
    back_.Set("/api/access-runtime/api/v1/ao-sessions", Sessions());
  }

  // ---- The service ---------------------------------------------------------------------------
  void StartService() {
    behavior::engine::Config cfg;
    cfg.controller_serial = "C1";
    cfg.gateway_base_url = back_.URL();
    cfg.service_token = "t";
    cfg.reload_poll_sec = 3600;
    service_ = std::make_unique<Service>(
        cfg, nullptr, [this] { return Wall(); }, [this] { return Steady(); }, &recorder_);
    inputs_reported_.clear();
    Step("start", [&] { service_->Reload(CancelToken(), "startup").IgnoreError(); });
  }
  void Reload(const char* reason) {
    Step(std::string("reload ") + reason, [&] {
      std::string r = reason;
      if (r == "ao_session_change") {
        service_->ReloadSessions(CancelToken(), r).IgnoreError();
      } else {
        service_->Reload(CancelToken(), r).IgnoreError();
      }
    });
  }
  static std::string Envelope(const json::Json& payload) {
    return fieldsvc::MarshalEnvelope("C1", "svc_osdp", payload);
  }
  void Field(int64_t ao, const char* event, int64_t no, json::Json data,
             const char* type = "reader") {
    service_->HandleAccessObjectEvent("FEMO/event/C1/access_obj/" + std::to_string(ao),
                                      Envelope({{"accessObjectId", ao},
                                                {"eventType", event},
                                                {"componentType", type},
                                                {"componentAccObjNo", no},
                                                {"data", std::move(data)}}));
  }
  void CardAt(const std::string& code, int64_t ao) {
    Step("card " + code + " at " + std::to_string(ao), [&] {
      Field(ao, "card_read", 0, {{"cardCode", code}});
    });
  }
  void KeysAt(const std::string& keys, int64_t ao) {
    Step("keys " + keys + " at " + std::to_string(ao), [&] {
      Field(ao, "key_press", 0, {{"keys", keys}});
    });
  }
  // The device's effective state as the OSDP service publishes it.
  void ReportDevice(int64_t dev) {
    const Device& d = devices_[dev];
    json::Json outs = json::Json::object(), ins = json::Json::object();
    for (const auto& [no, o] : d.outputs) outs[std::to_string(no)] = o.On(Now());
    for (const auto& [no, level] : d.inputs) ins[std::to_string(no)] = level;
    service_->HandleEffectiveDeviceState(
        "FEMO/state/C1/line/1/dev/" + std::to_string(dev),
        Envelope({{"deviceId", dev},
                  {"comm", d.online ? "online" : "offline"},
                  {"details", {{"inputs", ins}, {"outputs", outs}}}}));
    if (dev == 8 && d.online)
      for (const auto& [no, level] : d.inputs) inputs_reported_.insert(no);
    if (dev == 8 && !d.online) inputs_reported_.clear();
  }
  void ReportAll() {
    Step("device reports", [&] {
      for (const auto& [dev, d] : devices_) ReportDevice(dev);
    });
  }
  // An input of device 8 changes (raw level; true is at rest) and its contact event follows.
  void Input(int64_t in, bool level) {
    Step("input " + std::to_string(in) + (level ? " clear" : " asserted"), [&] {
      Device& d = devices_[8];
      if (d.inputs[in] == level) return;
      d.inputs[in] = level;
      if (level) passage_since_.erase(in);
      if (!level && (in == 2 || in == 4)) passage_since_[in] = Now();
      if (!d.online) return;
      const int64_t ao = in <= 2 ? 30 : 31;
      const int64_t slot = in % 2 == 1 ? 2 : 3;
      Field(ao, "io_change", slot, {{"value", level}}, "contact");
      inputs_reported_.insert(in);
    });
  }
  void Advance(int64_t ms) {
    Step("advance " + std::to_string(ms) + " ms", [&] {
      const int64_t until = Now() + ms;
      while (Now() < until) {
        const int64_t next_tick = (Now() / 1000 + 1) * 1000;
        steady_ms_ = std::min(until, next_tick);
        CarryOut();
        if (Now() == next_tick) {
          service_->machines().ProcessTimers();
          service_->ProcessSecondFactorTimers();
          service_->ProcessEscortTimers();
          if (next_tick % 3000 == 0)
            for (const auto& [dev, d] : devices_) ReportDevice(dev);
        }
      }
    });
  }

  // ---- Steps and invariants -----------------------------------------------------------------
  void Step(const std::string& what, const std::function<void()>& f) {
    if (in_step_) return f();
    in_step_ = true;
    log_.push_back("t=" + std::to_string(Now()) + " " + what);
    f();
    CarryOut();
    in_step_ = false;
  }
  void Violation(const std::string& kind, const std::string& what) {
    if (violations_.empty()) first_violation_step_ = log_.size();
    violations_.emplace(kind, what + " (at t=" + std::to_string(Now()) + ", step " +
                                  std::to_string(log_.size()) + ")");
  }
  bool Refused(const std::string& code, int64_t ao, const json::Json& details) const {
    auto card = Cards().find(code);
    if (card == Cards().end()) return false;
    if (ao == 10 || ao == 11) {
      // Of a door's operator modes the later session is in force: door 11's hold-open follows its
      // block in the list.
      if (truth_.blocked.count(ao) && !(ao == 11 && truth_.hold_open_11)) return true;
      if (ao == 11 && (!truth_.door11_exists || !truth_.door11_enabled)) return true;
    }
    if (!truth_.card_active.at(code) || !truth_.pass_active.at(card->second.second)) return true;
    return false;
  }
  // The service's publications since the last look: device commands carried out, access events
  // checked.
  void CarryOut() {
    if (blocked_during_read_.exchange(false)) {
      truth_.blocked.insert(11);
      read_in_flight_blocked_ = true;
    }
    for (const Sent& s : recorder_.Take()) {
      if (s.topic == "FEMO/access_events/C1") CheckEvent(s.payload);
      const std::string cmd = "FEMO/cmd/C1/dev/";
      if (s.topic.rfind(cmd, 0) != 0) continue;
      json::Json p = s.payload;
      if (p["cmdType"] != "set_output") continue;
      const int64_t dev = p["deviceId"].get<int64_t>(), out = p["componentDevNo"].get<int64_t>();
      const int64_t value = p["params"]["value"].get<int64_t>(),
                    dur = p["params"]["durationMs"].get<int64_t>();
      // What the service commanded, lost or not: the drive interlock and the closes are checked
      // against it.
      CheckDrive(dev, out, value);
      Output& c = commanded_[{dev, out}];
      c.on = value != 0;
      c.until.reset();
      if (value != 0 && dur > 0) c.until = Now() + dur;
      if (drop_next_ && rng_() % 2 == 0) {
        drop_next_ = false;
        log_.push_back("  (command lost) " + p.dump());
        continue;
      }
      Device& d = devices_[dev];
      if (!d.online) continue;
      Output& o = d.outputs[out];
      o.on = value != 0;
      o.until.reset();
      if (value != 0 && dur > 0) o.until = Now() + dur;
    }
  }
  void CheckEvent(json::Json e) {
    if (e["result"] != "granted") return;
    const int64_t ao = e["accessObjectId"].get<int64_t>();
    json::Json d = e["details"];
    const std::string code = d["cardCode"].is_string() ? d["cardCode"].get<std::string>() : "";
    if (code.empty()) return;
    if (Refused(code, ao, d) && read_in_flight_blocked_ && ao == 11)
      Violation("opened at a door blocked during the read's live checks",
                "card " + code + " granted at 11 (" + d["reasonCode"].get<std::string>() + ")");
    else if (Refused(code, ao, d))
      Violation("opened for a refused holder", "card " + code + " granted at " +
                                                   std::to_string(ao) + " (" +
                                                   d["reasonCode"].get<std::string>() + ")");
    if (d["escortPersonId"] == 2 && Refused("e2", ao, d))
      Violation("opened for a refused escort or host",
                "card " + code + " granted at " + std::to_string(ao) + " on escort 2 (" +
                    d["reasonCode"].get<std::string>() + ")");
  }
  // A drive command of a barrier (device 7): interlock and closes onto an input.
  void CheckDrive(int64_t dev, int64_t out, int64_t value) {
    if (dev != 7) return;
    auto commanded_on = [&](int64_t o) {
      auto it = commanded_.find({7, o});
      return it != commanded_.end() && it->second.On(Now());
    };
    if (value != 0 && (out == 1 || out == 2) && commanded_on(out == 1 ? 2 : 1))
      Violation("both drives on", "barrier 30 output " + std::to_string(out) +
                                      " commanded on while the other drive runs");
    const bool close = (out == 2 && value != 0) || (out == 3 && value == 0 && commanded_on(3));
    if (!close) return;
    const int64_t safety = out == 2 ? 1 : 3, passage = out == 2 ? 2 : 4;
    Device& io = devices_[8];
    const bool safety_unknown = !io.online || !inputs_reported_.count(safety);
    const bool passage_unknown = !io.online || !inputs_reported_.count(passage);
    auto since = passage_since_.find(passage);
    const bool passage_held =
        since != passage_since_.end() && Now() - since->second < kSafetyTimeoutMs;
    if (!io.inputs[safety] || safety_unknown || passage_unknown || passage_held)
      Violation("close onto an input",
                "barrier " + std::string(out == 2 ? "30" : "31") +
                    " closed with its safety or passage input " +
                    (safety_unknown || passage_unknown ? "unknown" : "active"));
  }
  // A quiet minute: inputs clear, devices online, timers and reports; then every output that is
  // on must have a live reason.
  void Settle() {
    for (int64_t in : {1, 2, 3, 4}) Input(in, true);
    if (!devices_[8].online) {
      devices_[8].online = true;
      ReportAll();
    }
    Advance(60000);
    for (const auto& [dev, d] : devices_)
      for (const auto& [out, o] : d.outputs) {
        if (!o.On(Now())) continue;
        const bool door11_relay = dev == 5 && out == 2;
        if (door11_relay && truth_.hold_open_11 && truth_.door11_exists && truth_.door11_enabled &&
            truth_.door11_relay_bound)
          continue;
        std::string why = "device " + std::to_string(dev) + " output " + std::to_string(out);
        if (door11_relay)
          why += !truth_.door11_exists        ? " (door 11 deleted)"
                 : !truth_.door11_relay_bound ? " (unbound from door 11)"
                 : !truth_.door11_enabled     ? " (door 11 disabled)"
                                              : " (door 11, no hold-open)";
        if (dev == 7)
          why += wall_stepped_ ? " (barrier drive, after a wall-clock step)" : " (barrier drive)";
        Violation("output on without a reason" + why.substr(why.find(" (")), why);
      }
  }

  // ---- Episodes -----------------------------------------------------------------------------
  int64_t Pick(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(rng_() % (hi - lo + 1)); }
  bool Chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  void Operator(const std::string& what, const std::function<void()>& change, const char* reason) {
    Step("operator: " + what, [&] {
      change();
      if (std::string(reason) == "perm_change") ++truth_.version;
      Publish();
    });
    if (service_) Reload(reason);
  }
  // A change to a person that the escort or host rests on, or to the holder, or to the door.
  void MaybeRefuse(const std::string& holder, int64_t ao) {
    switch (Pick(0, 5)) {
      case 0:
        return Operator(
            "block card e2", [&] { truth_.card_active["e2"] = false; }, "perm_change");
      case 1:
        return Operator(
            "suspend pass 200", [&] { truth_.pass_active[200] = false; }, "perm_change");
      case 2:
        return Operator(
            "block card " + holder, [&] { truth_.card_active[holder] = false; }, "perm_change");
      case 3:
        return Operator(
            "block door " + std::to_string(ao), [&] { truth_.blocked.insert(ao); },
            "ao_session_change");
      default: return;
    }
  }
  void Noise() {
    switch (Pick(0, 9)) {
      case 0: return Advance(Pick(50, 1500));
      case 1: return ReportAll();
      case 2: return Reload("poll");
      case 3: drop_next_ = true; return;
      case 4: return Advance(Pick(1000, 6000));
      default: return;
    }
  }
  void Restore() {
    Operator(
        "restore",
        [&] {
          truth_.card_active = Truth().card_active;
          truth_.pass_active = Truth().pass_active;
          truth_.blocked.clear();
          truth_.door11_exists = truth_.door11_enabled = truth_.door11_relay_bound = true;
        },
        "perm_change");
    Reload("data_change");
  }
  void Episode() {
    if (Chance(30)) Restore();
    switch (Pick(0, 7)) {
      case 0: {  // escorted passage: guest, escort, the escort's PIN
        CardAt("g1", 10);
        Noise();
        CardAt("e2", 10);
        if (Chance(60)) MaybeRefuse("g1", 10);
        Advance(Pick(100, 2000));
        KeysAt(Chance(85) ? "1357" : "0000", 10);
        break;
      }
      case 1: {  // sponsored guest: the host reads and gives his PIN
        CardAt("s3", 10);
        Noise();
        CardAt("e2", 10);
        if (Chance(60)) MaybeRefuse("s3", 10);
        KeysAt("1357", 10);
        break;
      }
      case 2: {  // card and PIN
        CardAt("p4", 10);
        if (Chance(50)) MaybeRefuse("p4", 10);
        KeysAt("2468", 10);
        break;
      }
      case 3: {  // a read whose anti-passback read answers late, with the door blocked meanwhile
        const bool block = Chance(60);
        standin::StandInBack::Reply late;
        late.body = {{"items", json::Json::array()}};
        Truth blocked = truth_;
        blocked.blocked.insert(11);
        const json::Json sessions = SessionsOf(blocked);
        Service* service = service_.get();
        late.before = [this, block, sessions, service] {
          if (!block) return;
          back_.Set("/api/access-runtime/api/v1/ao-sessions", sessions);
          service->ReloadSessions(CancelToken(), "ao_session_change").IgnoreError();
          blocked_during_read_ = true;
        };
        back_.Answer("/api/access-runtime/api/v1/apb/occupancy", late);
        if (block) log_.push_back("  (door 11 is blocked while the next read's live checks run)");
        CardAt("p4", 11);
        back_.Remove("/api/access-runtime/api/v1/apb/occupancy");
        read_in_flight_blocked_ = false;
        break;
      }
      case 4: {  // door 11 held open, then taken away in one of several ways
        if (!truth_.door11_exists || !truth_.door11_enabled || !truth_.door11_relay_bound) {
          Operator(
              "door 11 as configured",
              [&] {
                truth_.door11_exists = truth_.door11_enabled = truth_.door11_relay_bound = true;
              },
              "data_change");
        }
        Operator(
            "hold door 11 open", [&] { truth_.hold_open_11 = true; }, "ao_session_change");
        Noise();
        const int how = static_cast<int>(Pick(0, 4));
        const bool down = Chance(50);
        if (down) {
          Step("service stops", [&] { service_.reset(); });
        }
        switch (how) {
          case 0:
            Operator(
                "delete door 11", [&] { truth_.door11_exists = false; }, "data_change");
            break;
          case 1:
            Operator(
                "unbind the relay of door 11", [&] { truth_.door11_relay_bound = false; },
                "data_change");
            break;
          case 2:
            Operator(
                "disable door 11", [&] { truth_.door11_enabled = false; }, "data_change");
            break;
          default: break;
        }
        if (Chance(60))
          Operator(
              "end the hold-open of door 11", [&] { truth_.hold_open_11 = false; },
              "ao_session_change");
        if (down) StartService();
        // What the change left behind shows once the machines have caught up.
        Settle();
        break;
      }
      case 5: {  // barrier 30: a vehicle passes soon after the open pulse starts
        CardAt("p4", 30);
        Advance(Pick(0, 400));
        Input(2, false);
        Advance(Pick(50, 300));
        Input(2, true);
        Advance(Pick(100, 2500));
        break;
      }
      case 6: {  // barrier 31 open, the wall clock stepped
        CardAt("p4", 31);
        Advance(Pick(100, 1500));
        if (Chance(60)) {
          const int64_t step = Chance(50) ? -3600000 : 3600000;
          Step("wall clock stepped " + std::to_string(step / 60000) + " min",
               [&] { wall_offset_ms_ += step; });
          wall_stepped_ = true;
        }
        if (Chance(50)) {
          Input(4, false);
          Advance(Pick(100, 800));
          Input(4, true);
        }
        break;
      }
      default: {  // the inputs' device and the safety contact
        if (Chance(50)) {
          Step("device 8 offline", [&] {
            devices_[8].online = false;
            ReportDevice(8);
          });
          Advance(Pick(500, 5000));
          Step("device 8 online", [&] { devices_[8].online = true; });
          if (Chance(70)) ReportAll();
        } else {
          const int64_t in = Chance(50) ? 1 : 3;
          Input(in, false);
          Advance(Pick(500, 4000));
          Input(in, true);
        }
        break;
      }
    }
    Noise();
    if (Chance(15)) Settle();
  }

  std::mt19937_64 rng_;
  std::atomic<int64_t> steady_ms_{1000000};
  std::atomic<int64_t> wall_offset_ms_{0};
  standin::StandInBack back_;
  Recorder recorder_;
  std::unique_ptr<Service> service_;
  Truth truth_;
  std::map<int64_t, Device> devices_;
  std::map<std::pair<int64_t, int64_t>, Output> commanded_;  // by device and output
  std::set<int64_t> inputs_reported_;  // inputs of device 8 the service has heard since start
  std::map<int64_t, int64_t> passage_since_;  // asserted passage inputs
  bool drop_next_ = false, wall_stepped_ = false, in_step_ = false;
  std::vector<std::string> log_;
  std::map<std::string, std::string> violations_;
  size_t first_violation_step_ = 0;
  // Set from the stand-in's thread while a read waits for its live check: the door was blocked.
  std::atomic<bool> blocked_during_read_{false};
  bool read_in_flight_blocked_ = false;
};

}  // namespace acs::behavior::engine::sequence
