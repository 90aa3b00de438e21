// What the runtime state publishes: device and access-object events, retained device and line
// states, instance events, replacement notices and command results.
#include <algorithm>

#include "common/fieldsvc/mqtt.h"
#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_osdp/internal/osdp/ring_publish.h"
#include "svc_osdp/internal/service/state.h"

namespace acs::osdpsvc::service {

namespace {

// The runtime state's publications are notices no caller waits on: a failure is logged here and
// goes no further (the broker client reconnects by itself; retained states go out again with the
// next change).
void LogFailedPublish(const Status& st, const char* what) {
  if (!st.ok()) ACS_LOGF("mqtt: %s publish failed: %s", what, st.message().c_str());
}

// The parse error is dropped and becomes nullopt, so the topic parsers below can reject a
// non-numeric level with a plain test.
std::optional<int64_t> ParseLevelInt(std::string_view s) {
  auto v = text::ParseInt64(s);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// "bad" is derived, not counted separately: 3 timeouts and 2 errors give 5.
Json LinkStatsJson(const LinkStatsWindow& w) {
  return Json::object({{"windowSec", w.window_sec},
                       {"total", w.total},
                       {"timeouts", w.timeouts},
                       {"errors", w.errors},
                       {"bad", static_cast<uint32_t>(w.timeouts + w.errors)}});
}

// JSON object keys are strings, so {0: true, 3: false} becomes {"0": true, "3": false}. An empty
// map gives an empty object rather than null.
Json MapToJson(const std::map<int, bool>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[std::to_string(k)] = v;
  return o;
}

// Folds free-form status text into three words. Blank text counts as "ok", " OK " also gives "ok",
// and a word it does not know, such as "degraded", gives "malfunction".
std::string NormalizeServiceStatus(const std::string& s) {
  std::string t = text::ToLower(text::TrimSpace(s));
  if (t.empty() || t == "ok") return "ok";
  if (t == "offline") return "offline";
  return "malfunction";
}

// The order of the tests is the priority: an active line operation shows as suspended even when
// the status is offline. The "ok" result carries no label, and a status that is neither "offline"
// nor "ok", such as "malfunction", falls through to unavailable.
Json LineDisplay(const std::string& status, bool op_active) {
  if (op_active)
    return Json::object({{"serviceState", "suspended"}, {"serviceLabel", "Приостановлено"}});
  std::string s = text::TrimSpace(status);
  if (text::EqualFold(s, "offline"))
    return Json::object({{"serviceState", "stopped"}, {"serviceLabel", "Не обслуживается"}});
  if (text::EqualFold(s, "ok")) return Json::object({{"serviceState", "active"}});
  return Json::object({{"serviceState", "unavailable"}, {"serviceLabel", "Порт недоступен"}});
}

}  // namespace

// Checks only that there are at least five levels and that the fifth is a number: a/b/c/d/17 gives
// 17, and so does a longer topic with 17 in that place. The caller has to know already that the
// topic is of a kind that carries a device id there.
std::optional<int64_t> ParseDeviceIDFromTopic(std::string_view topic) {
  auto levels = mqtt::topics::Levels(topic);
  if (levels.size() < 5) return std::nullopt;
  return ParseLevelInt(levels[4]);
}

// What follows the line-state prefix must be exactly line, "dev", device: 2/dev/17 gives the pair
// (2, 17). A line's own state topic has no such tail and gives nullopt.
std::optional<std::pair<int64_t, int64_t>> ParseLineEffectiveDeviceStateTopic(
    const std::string& serial, std::string_view topic) {
  const std::string prefix = mqtt::topics::LineStatePrefix(serial);
  // substr clamps its length, so a topic shorter than the prefix simply compares unequal. Past
  // this test the topic is at least as long as the prefix, which keeps the next substr in range.
  if (topic.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::vector<std::string_view> parts = mqtt::topics::Levels(topic.substr(prefix.size()));
  if (parts.size() != 3 || parts[1] != "dev") return std::nullopt;
  auto line = ParseLevelInt(parts[0]);
  auto dev = ParseLevelInt(parts[2]);
  // Tests whether the numbers were parsed, not their values, so an id of 0 is accepted.
  if (!line || !dev) return std::nullopt;
  return std::make_pair(*line, *dev);
}

// Wraps a payload for the broker. The "ts" field is the time of this call; times of the reported
// facts belong in the payload.
std::string MapEnvelope(const std::string& serial, const json::Json& payload,
                        const std::string* trace_id) {
  Json env = Json::object({{"schema", "v1"},
                           {"ts", text::FormatRFC3339Nano(Clock::now())},
                           {"controllerSerial", serial},
                           {"source", kSource},
                           {"payload", payload}});
  // A null pointer leaves the field out, while a blank trace id still writes an empty "traceId".
  if (trace_id) env["traceId"] = text::TrimSpace(*trace_id);
  return json::Write(env, json::WriteOptions{.sort_keys = true});
}

// Depends only on its arguments, the time included. It keeps the main shape of a live line state
// but fixes the values: offline, zero errors, no poll targets, no failover. Live-only parts such
// as link statistics and transport details are left out.
json::Json BuildTerminalLineStatePayload(TimePoint now, int64_t line, const std::string& mode,
                                         const std::string& instance_id,
                                         const std::string& reason) {
  Json service =
      Json::object({{"status", "offline"}, {"lastSeenTs", text::FormatRFC3339Nano(now)}});
  // A blank reason leaves the key out instead of sending an empty string.
  if (std::string r = text::TrimSpace(reason); !r.empty()) service["reason"] = r;
  return Json::object({{"lineNo", line},
                       {"mode", mode},
                       {"comm", "offline"},
                       {"errors", 0},
                       {"publisher", Json::object({{"runtimeInstanceId", instance_id}})},
                       {"service", service},
                       {"runtime", Json::object({{"phase", "normal"},
                                                 {"transitionKind", ""},
                                                 {"switchLocked", false},
                                                 {"failoverAllowed", false},
                                                 {"hasPollTargets", false}})},
                       {"display", Json::object({{"serviceState", "stopped"},
                                                 {"serviceLabel", "Не обслуживается"}})}});
}

// Neither takes the order lock nor looks at the shutting-down flag. The terminal line states rely
// on this, since they go out while the lock is held exclusively and the flag is already set.
Status RuntimeState::PublishRaw(const std::string& topic, const std::string& payload,
                                bool retained) {
  return publication_.Publish(topic, payload, retained);
}

void RuntimeState::PublishDevEvent(const DeviceDTO& d, int64_t component_no,
                                   const std::string& component_type, const std::string& event_type,
                                   const json::Json& data) {
  if (!HasTransport()) return;
  // The shield holds back only communication-status events here; other device events still go out
  // while it is active.
  if (event_type == "comm_status" && ConsumerStatusShieldActive()) return;
  Json p = Json::object({{"deviceId", d.device_id},
                         {"lineNo", d.line_no},
                         {"osdpAddr", d.osdp_addr},
                         {"componentType", component_type},
                         {"componentDevNo", component_no},
                         {"eventType", event_type},
                         {"data", data},
                         {"eventId", mqtt::NewTraceId("dev")}});
  LogFailedPublish(PublishRaw(mqtt::topics::Event(serial(), "dev", std::to_string(d.device_id)),
                              MapEnvelope(serial(), p), false),
                   "device event");
}

// Reports a device component's event in terms of the access object it is bound to. The top level
// carries the number within the access object and "origin" the number on the device: a contact
// that is input 3 on the device and 1 in the object is published as 1, with 3 under "origin".
void RuntimeState::PublishAOEvent(const BindingDTO& b, const std::string& component_type,
                                  const DeviceDTO& d, const std::string& event_type,
                                  const json::Json& data) {
  if (!HasTransport()) return;
  Json p = Json::object({{"accessObjectId", b.access_object_id},
                         {"componentType", component_type},
                         {"componentAccObjNo", b.component_acc_obj_no},
                         {"eventType", event_type},
                         {"data", data},
                         {"origin", Json::object({{"deviceId", d.device_id},
                                                  {"componentDevNo", b.component_dev_no},
                                                  {"lineNo", d.line_no},
                                                  {"osdpAddr", d.osdp_addr}})}});
  LogFailedPublish(
      PublishRaw(mqtt::topics::Event(serial(), "access_obj", std::to_string(b.access_object_id)),
                 MapEnvelope(serial(), p), false),
      "access-object event");
}

// The position in the vector is the component number: {true, false} becomes the pairs (0, true)
// and (1, false). Being a full report, it also marks this kind of status as received.
void RuntimeState::PublishStatusChanges(const DeviceDTO& d, const std::vector<bool>& states,
                                        bool inputs) {
  std::vector<std::pair<int, bool>> updates;
  for (size_t i = 0; i < states.size(); ++i) updates.emplace_back(static_cast<int>(i), states[i]);
  PublishStateUpdates(d, updates, inputs, true);
}

// Passes full_report as false because one settled output says nothing about the others, so
// got_ostat stays as it was.
void RuntimeState::PublishOutputSettled(const DeviceDTO& d, int output, bool on) {
  PublishStateUpdates(d, {{output, on}}, false, false);
}

// Works in two steps: the stored table is updated and real changes are collected inside
// hw_.Update, then the events are published from that list. With {0: false} stored, updates (0,
// true) and (1, true) give one event for 0; 1 is only stored, as it has no previous value.
void RuntimeState::PublishStateUpdates(const DeviceDTO& d,
                                       const std::vector<std::pair<int, bool>>& updates,
                                       bool inputs, bool full_report) {
  struct Change {
    int index;
    bool prev, now;
  };
  std::vector<Change> changes;
  hw_.Update(d.device_id, [&](DevHWState& hw) {
    if (full_report) (inputs ? hw.got_istat : hw.got_ostat) = true;
    auto& table = inputs ? hw.inputs : hw.outputs;
    for (const auto& [idx, now] : updates) {
      auto it = table.find(idx);
      // The old value must be compared and copied before the assignment below overwrites it.
      if (it != table.end() && it->second != now) changes.push_back({idx, it->second, now});
      table[idx] = now;
    }
  });
  // Publishing waits until hw_.Update has returned, because the order lock is the only lock that
  // may be held while publishing.
  for (const auto& c : changes) {
    Json data = Json::object({{"value", c.now}, {"prev", c.prev}});
    PublishDevEvent(d, c.index, inputs ? "input" : "output", "io_change", data);
    // Only inputs are mapped to access objects, as their "contact" component. An input without a
    // binding yields the device event alone.
    if (inputs) {
      if (auto b = SnapshotBinding(d.device_id, "contact", c.index))
        PublishAOEvent(*b, "contact", d, "io_change", data);
    }
  }
  // Sent even when nothing changed, so a first report, which raises no events, still reaches the
  // retained state.
  PublishDevStateFull(d);
}

void RuntimeState::PublishInputStatus(const DeviceDTO& d, const std::vector<bool>& states) {
  PublishStatusChanges(d, states, true);
}
void RuntimeState::PublishOutputStatus(const DeviceDTO& d, const std::vector<bool>& states) {
  PublishStatusChanges(d, states, false);
}

// Both flags share one event, holding only those that changed: a stored tamper of false followed
// by true gives "tamper" with value true and prev false. A flag with no stored value is recorded
// without an event.
void RuntimeState::PublishLocalStatus(const DeviceDTO& d, bool tamper, bool power_failure) {
  Json change = Json::object();
  hw_.Update(d.device_id, [&](DevHWState& s) {
    if (s.tamper && *s.tamper != tamper)
      change["tamper"] = Json::object({{"value", tamper}, {"prev", *s.tamper}});
    if (s.power_failure && *s.power_failure != power_failure) {
      change["powerFailure"] = Json::object({{"value", power_failure}, {"prev", *s.power_failure}});
    }
    // Assigned after the comparisons above, which need the previous values.
    s.tamper = tamper;
    s.power_failure = power_failure;
  });
  if (!change.empty()) PublishDevEvent(d, 0, "device", "status_local", change);
  PublishDevStateFull(d);
}

// Builds the retained state from a local copy of the hardware state, so no lock on that state is
// needed while the message is assembled and sent. "status" is fixed at "ok"; the condition of the
// link is in "comm" and "lastSeenTs".
void RuntimeState::PublishDevStateFull(const DeviceDTO& d) {
  if (!HasTransport() || ConsumerStatusShieldActive()) return;
  DevHWState s = HWState(d.device_id);
  Json details = Json::object({{"inputs", MapToJson(s.inputs)}, {"outputs", MapToJson(s.outputs)}});
  details["secure"] = SecureStatusSnapshot(d);
  // Left out until a value has been reported, so that consumers can tell an unknown flag from
  // false.
  if (s.tamper) details["tamper"] = *s.tamper;
  if (s.power_failure) details["powerFailure"] = *s.power_failure;
  if (!s.refused.empty()) {
    Json refused = Json::object();
    for (const auto& [name, r] : s.refused) {
      refused[name] = Json::object({{"nakCode", r.nak_code}, {"ts", FormatTime(r.at)}});
    }
    details["refusedCommands"] = refused;
  }
  Json p = Json::object({{"deviceId", d.device_id},
                         {"lineNo", d.line_no},
                         {"status", "ok"},
                         {"comm", s.comm.empty() ? "unknown" : s.comm},
                         {"lastSeenTs", FormatTime(s.last_seen)},
                         {"details", details},
                         {"publisher", Json::object({{"runtimeInstanceId", instance_id()}})}});
  if (s.link_stats) p["linkStats"] = LinkStatsJson(*s.link_stats);
  // The port is added only when there is a controller and it knows a route for this device.
  if (auto route = ctrl_ ? ctrl_->RoutePort(d.device_id) : std::nullopt) p["routePort"] = *route;
  LogFailedPublish(PublishRaw(mqtt::topics::DeviceState(serial(), d.line_no, d.device_id),
                              MapEnvelope(serial(), p), true),
                   "device state");
}

// Keeps, per kind of feedback command, the latest refusal by the device. An outcome of -3 stores
// NAK code 3 under the command's name, a positive outcome removes the entry, and -256 or below
// changes nothing. A command that is neither LED nor buzzer is filed as "text".
void RuntimeState::NoteFeedbackOutcome(const DeviceDTO& d, int command, int outcome) {
  const char* name = command == osdpsvc::osdp::kLibraryCommandLed      ? "led"
                     : command == osdpsvc::osdp::kLibraryCommandBuzzer ? "buzzer"
                                                                       : "text";
  // Outcomes of 0 down to -255 are the device's NAK codes; the library's own (offline, session
  // ended, flushed, too long) say nothing about what the device takes.
  const bool refused = outcome <= 0 && outcome > -256;
  if (outcome <= 0 && !refused) return;
  // The lambda's result decides whether to publish. A refusal counts as a change even when
  // repeated, since its time is new; a positive outcome counts only if it removed an entry, so
  // ordinary successes do not resend the device state.
  const bool changed = hw_.Update(d.device_id, [&](DevHWState& s) {
    if (refused) {
      s.refused[name] = RefusedCommand{-outcome, Clock::now()};
      return true;
    }
    return s.refused.erase(name) != 0;
  });
  if (!changed) return;
  if (refused) {
    ACS_LOGF("feedback command refused by device deviceId=%lld command=%s nak=%d",
             static_cast<long long>(d.device_id), name, -outcome);
  }
  PublishDevStateFull(d);
}

void RuntimeState::PublishAllDevStates() {
  // Tested here to spare the device snapshot. PublishDevStateFull tests again for each device, so
  // a shield raised midway stops the remaining ones.
  if (!HasTransport() || ConsumerStatusShieldActive()) return;
  for (const auto& d : SnapshotDevices()) PublishDevStateFull(d);
}

// Sends a notice when the passport or capabilities just read differ from the stored ones. A device
// that is not in the tables has nothing to compare with and is published at once. The stored data
// is not updated here, so the same difference is announced again on the next call.
void RuntimeState::PublishDevReplace(int64_t id, const DevicePassport& p, const json::Json& caps) {
  if (!HasTransport()) return;
  if (auto d = SnapshotDevice(id)) {
    bool passport_changed = false;
    // A passport with no data is no evidence of a replacement and never counts as a change.
    if (p.Any()) {
      const DevicePassport stored = d->passport.value_or(DevicePassport{});
      passport_changed = !(stored.vendor_code == p.vendor_code && stored.model == p.model &&
                           stored.version == p.version && stored.serial_number == p.serial_number &&
                           stored.fw_version == p.fw_version) ||
                         !stored.Any();
    }
    // Null, a non-object or an empty object means no capabilities were read, not that the device
    // lost them.
    bool caps_changed = caps.is_object() && !caps.empty() && caps != d->capabilities;
    if (!passport_changed && !caps_changed) return;
  }
  // Carries both parts in full, even when only one of them differs.
  Json body = Json::object({{"deviceId", id}, {"passport", p.ToJson()}, {"capabilities", caps}});
  std::string topic = mqtt::topics::DeviceReplace(serial());
  if (Status st = PublishRaw(topic, MapEnvelope(serial(), body), false); !st.ok()) {
    ACS_LOGF("dev_replace: mqtt publish error topic=%s deviceId=%lld err=%s", topic.c_str(),
             static_cast<long long>(id), st.message().c_str());
  }
}

void RuntimeState::PublishInstanceEvent(const std::string& event_type, const json::Json& data) {
  if (!HasTransport()) return;
  Json p = Json::object(
      {{"eventType", event_type}, {"data", data}, {"eventId", mqtt::NewTraceId("osdp")}});
  LogFailedPublish(PublishRaw(mqtt::topics::Event(serial(), "osdp", instance_id()),
                              fieldsvc::MarshalEnvelope(serial(), kSource, p), false),
                   "instance event");
}

void RuntimeState::PublishLineState(int64_t line, const std::string& mode, const std::string& comm,
                                    int64_t errors, const std::optional<LinkStatsWindow>& stats) {
  if (!HasTransport()) return;
  // Held while publishing, so that no line state overtakes the terminal one.
  publication_.LineState([&] {
    // Everything from here on is read under the shared order lock, as close to sending as
    // possible. If shutdown has begun, the lambda does not run and nothing is read or sent.
    TimePoint now = Clock::now();
    // Read once and reused below, so that "switchLocked", "lineOperation" and the display text
    // agree within one message.
    std::optional<Json> op = CurrentLineOperationStatus();
    PhaseStatus phase = CurrentPhaseStatus();
    std::string status = NormalizeServiceStatus(CurrentOperationalStatus());
    Json runtime = Json::object({{"phase", phase.phase},
                                 {"transitionKind", phase.transition_kind},
                                 {"failoverAllowed", phase.failover_allowed},
                                 {"switchLocked", op.has_value()},
                                 {"hasPollTargets", LineHasPollTargets()}});
    if (op) runtime["lineOperation"] = *op;
    Json p = Json::object({{"lineNo", line},
                           {"mode", mode},
                           {"comm", comm},
                           {"errors", errors},
                           {"publisher", Json::object({{"runtimeInstanceId", instance_id()}})},
                           {"service", Json::object({{"status", status},
                                                     {"lastSeenTs", text::FormatRFC3339Nano(now)},
                                                     {"transport", TransportDetails()}})},
                           {"runtime", runtime},
                           {"display", LineDisplay(status, op.has_value())}});
    // The operation appears twice in the message, here and under "runtime"; both copies must stay
    // the same.
    if (op) p["lineOperation"] = *op;
    if (stats) p["linkStats"] = LinkStatsJson(*stats);
    if (auto ring = ctrl_ ? ctrl_->RingSnapshot() : std::nullopt)
      p["redundancy"] = osdpsvc::osdp::BuildRingRedundancyPayload(*ring);
    LogFailedPublish(
        PublishRaw(mqtt::topics::LineState(serial(), line), MapEnvelope(serial(), p), true),
        "line state");
  });
}

// Derives the line's state from its devices and its last received traffic, then hands it to
// PublishLineState. The "errors" value is the number of devices counted offline: with three
// devices, one of them silent for 70 seconds, it is 1.
void RuntimeState::PublishComputedLineState(int64_t line, const std::string& mode) {
  if (!HasTransport()) return;
  // A disabled line is offline by definition, so its devices are not consulted and count as no
  // errors.
  if (text::EqualFold(mode, "disabled")) {
    PublishLineState(line, mode, "offline", 0, std::nullopt);
    return;
  }
  // Fetched before entering hw_.Read, so the table and hardware-state locks are taken one after
  // the other, never nested.
  std::vector<int64_t> ids = tables_.DeviceIdsOnLine(line);
  TimePoint now = Clock::now();
  int64_t offline = 0;
  // Stays empty unless some device has statistics, so that "linkStats" is left out rather than
  // sent as zeros.
  std::optional<LinkStatsWindow> sums;
  hw_.Read([&](const std::map<int64_t, DevHWState>& states) {
    for (int64_t id : ids) {
      auto it = states.find(id);
      // A device on the line with no hardware state has not been heard from and counts as offline.
      if (it == states.end()) {
        ++offline;
        continue;
      }
      const DevHWState& s = it->second;
      if (s.link_stats) {
        if (!sums) sums = LinkStatsWindow{};
        sums->total += s.link_stats->total;
        sums->timeouts += s.link_stats->timeouts;
        sums->errors += s.link_stats->errors;
        // Counters add up across devices but the window does not: totals of 100 and 80 over
        // 60-second windows give 180 over 60 seconds. The first non-zero window is used.
        if (sums->window_sec == 0) sums->window_sec = s.link_stats->window_sec;
      }
      // A stored "online" is not enough, because it may be stale: the device must also have been
      // seen less than 60 seconds ago. Exactly 60 seconds counts as offline.
      bool online = s.comm == "online" && s.last_seen != TimePoint{} &&
                    now - s.last_seen < std::chrono::seconds(60);
      if (!online) ++offline;
    }
  });
  // Line traffic is judged apart from the devices, so a line can be "online" while all its devices
  // count as offline. Without recent traffic it is "offline" if it has devices or was ever heard,
  // and "unknown" if neither holds.
  TimePoint rx = LineLastRXAt(line);
  std::string comm = "unknown";
  if (rx != TimePoint{} && now - rx < std::chrono::seconds(60)) {
    comm = "online";
  } else if (!ids.empty() || rx != TimePoint{}) {
    comm = "offline";
  }
  PublishLineState(line, mode, comm, offline, sums);
}

// A line number of 0 or an empty mode marks a line that is not configured and is skipped. Each
// line takes the order lock on its own, so a shutdown may fall between the two; the second is then
// dropped and its terminal state stands.
void RuntimeState::PublishAllLineStates() {
  Selection sel = CurrentSelection();
  if (sel.line_a.line_no != 0 && !sel.line_a.mode.empty())
    PublishComputedLineState(sel.line_a.line_no, sel.line_a.mode);
  if (sel.line_b && sel.line_b->line_no != 0 && !sel.line_b->mode.empty()) {
    PublishComputedLineState(sel.line_b->line_no, sel.line_b->mode);
  }
}

// Must not go through Publication::LineState: PublishShutdownLineStates calls it with the order
// lock held exclusively, and taking the lock again on the same thread would deadlock. It is
// retained on the same topic as the live state and so replaces it.
void RuntimeState::PublishTerminalLineState(int64_t line, const std::string& mode,
                                            const std::string& reason) {
  if (!HasTransport()) return;
  Json p = BuildTerminalLineStatePayload(Clock::now(), line, mode, instance_id(), reason);
  LogFailedPublish(PublishRaw(mqtt::topics::LineState(serial(), line),
                              fieldsvc::MarshalEnvelope(serial(), kSource, p), true),
                   "line state");
}

void RuntimeState::PublishShutdownLineStates() {
  // Publications of line states still under way end first; none starts after this.
  publication_.Terminal([&] {
    // Read under the exclusive lock, with the same tests as in PublishAllLineStates, so that the
    // lines published there are the ones ended here. Without a transport nothing is sent, but the
    // shutting-down flag is still set.
    Selection sel = CurrentSelection();
    if (sel.line_a.line_no != 0 && !sel.line_a.mode.empty()) {
      PublishTerminalLineState(sel.line_a.line_no, sel.line_a.mode, "shutdown");
    }
    if (sel.line_b && sel.line_b->line_no != 0 && !sel.line_b->mode.empty()) {
      PublishTerminalLineState(sel.line_b->line_no, sel.line_b->mode, "shutdown");
    }
  });
}

void RuntimeState::PublishDeviceCmdResult(const std::string& trace_id, const json::Json& result) {
  if (!HasTransport()) return;
  // A result without "deviceId" is still published, under device 0, so the outcome is not lost.
  int64_t id = result.value("deviceId", int64_t{0});
  LogFailedPublish(PublishRaw(mqtt::topics::CommandResult(serial(), "dev", std::to_string(id)),
                              MapEnvelope(serial(), result, &trace_id), false),
                   "command result");
}

}  // namespace acs::osdpsvc::service
