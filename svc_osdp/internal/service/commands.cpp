/*
 * Carries out what arrives over MQTT: device commands, instance and line commands, change notices
 * and runtime patches. Subscribe ties each topic to its handler, which decodes the JSON, drops
 * what it cannot use and passes the rest to the runtime state, the controller, the maintenance
 * part or the reload and logging callbacks. Output, buzzer and LED commands go to the device with
 * times in 100 ms units, or to a simulated timer when the device's capabilities say that it cannot
 * time them itself. Device commands need a running controller and a device in the runtime state.
 */
#include "svc_osdp/internal/service/commands.h"

#include <cmath>

#include "common/fieldsvc/mqtt.h"
#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"

namespace acs::osdpsvc::service {

namespace {

// A JSON number truncated toward zero (clamped to the int64 range); anything else: the default.
int64_t Param(const Json& params, const char* key, int64_t def) {
  if (!params.is_object()) return def;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return def;
  // Integers skip the path through double, which would round values above 2^53. An unsigned number
  // beyond INT64_MAX is held at that limit.
  if (it->is_number_integer())
    return it->is_number_unsigned()
               ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
               : it->get<int64_t>();
  double d = std::trunc(it->get<double>());
  if (!std::isfinite(d)) return def;
  // The bound lies a little below 2^63 (about 9.223e18), because casting a double outside the
  // int64 range is undefined. So 1e19 gives INT64_MAX, while 1.9 gives 1 and -1.9 gives -1.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Both bounds must fit an int, as the cast comes last: 300 within 0 to 255 gives 255, and -5 gives
// 0.
int Clamp(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int>(std::max(lo, std::min(hi, v)));
}

// Returns {supported, known}. A missing or empty entry is {false, false}, which callers treat
// differently from a known "no": they still send the timed command. For "OutputControl" with level
// 3 the result is {true, true}.
std::pair<bool, bool> TimedSupport(const Json& caps, const char* key,
                                   const std::function<bool(int64_t)>& ok) {
  if (!caps.is_object() || caps.empty()) return {false, false};
  auto it = caps.find(key);
  if (it == caps.end() || !it->is_object() || it->empty()) return {false, false};
  int64_t level = 0;
  auto lv = it->find("complianceLevel");
  if (lv != it->end() && lv->is_number()) {
    level = lv->is_number_float() ? static_cast<int64_t>(lv->get<double>()) : lv->get<int64_t>();
  }
  // A level that is absent or not a number is still 0 here, so an entry that has members but no
  // usable level counts as a known "no".
  if (level < 1) return {false, true};
  return {ok(level), true};
}

// The line-maintenance commands that answer with a result; they are not built in this service.
const char* const kMaintenanceCommands[] = {
    "change_address",   "firmware_write",         "firmware_cancel",
    "dalv_io_map_read", "dalv_io_map_write",      "dalv_factory_reset",
    "dalv_clear_key",   "dalv_juv_read_settings", "dalv_juv_apply_settings"};

// Subscribe listens to each of these and HandleDataChange reloads on it without reading the
// payload.
const char* const kReloadChanges[] = {"dev_list_change", "dev_list_item_change", "line_list_change",
                                      "line_item_change", "bindings_change"};

}  // namespace

// Rounds up to units of 100 ms, so a short time does not become 0: 1 gives 1, 100 gives 1, 250
// gives 3. Zero and negative times give 0. Adding the remainder's unit separately avoids the
// overflow that adding 99 first could cause near INT64_MAX.
int64_t OsdpUnits(int64_t ms) { return ms > 0 ? (ms / 100) + (ms % 100 != 0 ? 1 : 0) : 0; }

// Levels 3 and 4 alone pass; a level of 5 is known but unsupported, unlike in the buzzer and LED
// checks, which accept everything above 1.
std::pair<bool, bool> OutputTimedSupportedFromCaps(const json::Json& caps) {
  return TimedSupport(caps, "OutputControl", [](int64_t l) { return l == 3 || l == 4; });
}
std::pair<bool, bool> BuzzerTimedSupportedFromCaps(const json::Json& caps) {
  return TimedSupport(caps, "AudibleControl", [](int64_t l) { return l > 1; });
}
std::pair<bool, bool> LEDTimedSupportedFromCaps(const json::Json& caps) {
  return TimedSupport(caps, "LEDControl", [](int64_t l) { return l > 1; });
}

// Both callbacks are called without a test for being empty, so the caller must supply callable
// ones.
CommandHandlers::CommandHandlers(RuntimeState& rt, std::function<void(const std::string&)> reload,
                                 std::function<Result<json::Json>(const json::Json&)> set_logging)
    : rt_(rt), reload_(std::move(reload)), set_logging_(std::move(set_logging)), maintenance_(rt) {}

// Decodes topic and envelope, takes a snapshot of the device and dispatches on componentType and
// cmdType. Messages with an unreadable id, envelope or payload are dropped without a log line or
// an answer.
void CommandHandlers::HandleDeviceCommand(const std::string& topic, const std::string& payload) {
  auto id = ParseDeviceIDFromTopic(topic);
  if (!id) return;
  auto msg = json::ParseFirst(payload);
  if (!msg.ok() || !msg->is_object()) return;
  std::string trace_id;
  if (auto t = msg->find("traceId"); t != msg->end() && t->is_string())
    trace_id = t->get<std::string>();
  auto p = msg->find("payload");
  if (p == msg->end() || !p->is_object()) return;
  auto str = [&](const char* key) {
    auto it = p->find(key);
    return it != p->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string component_type = str("componentType"), cmd_type = str("cmdType");
  // Only commands with a non-blank traceId log their arrival or why they were ignored.
  bool traced = !text::TrimSpace(trace_id).empty();
  if (traced) {
    ACS_LOGF(
        "device-cmd: received instance=%s topic=%s deviceId=%lld componentType=%s cmdType=%s "
        "traceId=%s",
        rt_.instance_id().c_str(), topic.c_str(), static_cast<long long>(*id),
        component_type.c_str(), cmd_type.c_str(), trace_id.c_str());
  }
  // Beep and Blink dereference the controller without their own check, so this test has to come
  // before the dispatch.
  if (!rt_.ctrl()) {
    if (traced) {
      ACS_LOGF(
          "device-cmd: ignored instance=%s deviceId=%lld cmdType=%s traceId=%s reason=ctrl_nil",
          rt_.instance_id().c_str(), static_cast<long long>(*id), cmd_type.c_str(),
          trace_id.c_str());
    }
    return;
  }
  auto d = rt_.SnapshotDevice(*id);
  if (!d) {
    if (traced) {
      ACS_LOGF(
          "device-cmd: ignored instance=%s deviceId=%lld cmdType=%s traceId=%s "
          "reason=not_in_runtime_slice",
          rt_.instance_id().c_str(), static_cast<long long>(*id), cmd_type.c_str(),
          trace_id.c_str());
    }
    return;
  }
  int64_t component_no = Param(*p, "componentDevNo", 0);
  // Params that are absent or not an object become an empty object, and the command then runs on
  // the defaults of its handler.
  Json params = Json::object();
  if (auto it = p->find("params"); it != p->end() && it->is_object()) params = *it;

  if (component_type == "relay" && cmd_type == "set_output")
    return SetOutput(*d, component_no, params);
  if (component_type == "buzzer" && cmd_type == "beep") return Beep(*d, params);
  if (component_type == "led" && cmd_type == "blink") return Blink(*d, params);
  if (component_type != "device") return;
  // The table is the gate: a device command not listed falls out of the loop and gets no answer,
  // while a listed one that no handler takes is refused with a result.
  for (const char* c : kMaintenanceCommands) {
    if (cmd_type != c) continue;
    if (cmd_type == "change_address") {
      int64_t line = Param(params, "lineNo", 0);
      // A target line that this instance does not own ends the command silently. Without lineNo
      // the value is 0 and the command goes on to the maintenance part.
      if (line >= 1 && !rt_.OwnsLineNo(line)) return;
      return maintenance_.HandleChangeAddress(*d, params, trace_id);
    }
    if (cmd_type == "firmware_write") return maintenance_.HandleFirmwareWrite(*d, params, trace_id);
    if (cmd_type == "firmware_cancel") return maintenance_.HandleFirmwareCancel(*d, trace_id);
    // True means that the vendor handler has taken the command; only otherwise is the refusal
    // published, so the two do not both answer.
    if (maintenance_.HandleVendorCommand(*d, cmd_type, params, trace_id)) return;
    return AnswerNotBuilt(*d, cmd_type, trace_id);
  }
}

// Publishes an error result under the command's trace id, so that the sender can match the refusal
// to its request.
void CommandHandlers::AnswerNotBuilt(const DeviceDTO& d, const std::string& cmd_type,
                                     const std::string& trace_id) {
  std::string why = cmd_type + " is not supported by this version of svc_osdp";
  ACS_LOGF(
      "device-cmd: refused instance=%s deviceId=%lld cmdType=%s traceId=%s reason=not_supported",
      rt_.instance_id().c_str(), static_cast<long long>(d.device_id), cmd_type.c_str(),
      trace_id.c_str());
  rt_.PublishDeviceCmdResult(trace_id, Json::object({{"deviceId", d.device_id},
                                                     {"componentType", "device"},
                                                     {"cmdType", cmd_type},
                                                     {"status", "error"},
                                                     {"error", why}}));
}

void CommandHandlers::SetOutput(const DeviceDTO& d, int64_t output_no, const json::Json& params) {
  int64_t v = Param(params, "value", 0), dur = Param(params, "durationMs", 0);
  if (dur > 0) {
    auto [supported, known] = OutputTimedSupportedFromCaps(d.capabilities);
    // Only a known lack of support leads to the simulation. With unknown capabilities the timed
    // command is sent to the device.
    if (known && !supported) {
      rt_.SimulateTimedOutput(d.device_id, static_cast<int>(output_no), v != 0,
                              std::chrono::milliseconds(dur));
      return;
    }
  }
  // A duration of 250 ms becomes 3 units; the limit of 65535 units is 6553.5 s. A positive
  // duration gives at least 1, so it cannot turn into a permanent switch below.
  int t = dur > 0 ? Clamp(OsdpUnits(dur), 0, 65535) : 0;
  // With a time, 5 switches on and 6 off; without one, 2 switches on and 1 off. A value of 1 for
  // 250 ms is thus sent as code 5 with 3 units.
  int code = t > 0 ? (v != 0 ? 5 : 6) : (v != 0 ? 2 : 1);
  if (Status st = rt_.SubmitOutput(
          d.device_id, osdpsvc::osdp::OutputCommand{static_cast<int>(output_no), code, t});
      !st.ok()) {
    ACS_LOGF("device-cmd: output submit failed deviceId=%lld output=%lld err=%s",
             static_cast<long long>(d.device_id), static_cast<long long>(output_no),
             st.message().c_str());
  }
}

void CommandHandlers::Beep(const DeviceDTO& d, const json::Json& params) {
  int64_t r = Param(params, "readerNo", 0), on = Param(params, "onMs", 200),
          off = Param(params, "offMs", 100), n = Param(params, "repCount", 1),
          c = Param(params, "controlCode", 2);
  // Only control code 2 with a positive count and on time can be simulated; other requests go to
  // the device whatever its capabilities.
  if (c == 2 && n > 0 && on > 0) {
    auto [supported, known] = BuzzerTimedSupportedFromCaps(d.capabilities);
    if (known && !supported) {
      // Pauses count only between beeps, not after the last: 200 ms on, 100 ms off and 3 beeps
      // make 600 + 200 = 800 ms. The simulation gets this total, not the separate beeps.
      int64_t total = on * n + (n > 1 && off > 0 ? off * (n - 1) : 0);
      rt_.SimulateTimedBuzzer(d.device_id, static_cast<int>(r), std::chrono::milliseconds(total));
      return;
    }
  }
  // On and off times are held at 255 units, so anything above 25.5 s is shortened to that.
  if (Status st = rt_.ctrl()->SubmitCommand(
          d.device_id,
          osdpsvc::osdp::BuzzerCommand{static_cast<int>(r), static_cast<int>(c),
                                       Clamp(OsdpUnits(on), 0, 255), Clamp(OsdpUnits(off), 0, 255),
                                       Clamp(n, 0, 255)});
      !st.ok()) {
    ACS_LOGF("device-cmd: buzzer submit failed deviceId=%lld err=%s",
             static_cast<long long>(d.device_id), st.message().c_str());
  }
}

void CommandHandlers::Blink(const DeviceDTO& d, const json::Json& params) {
  int64_t r = Param(params, "readerNo", 0), l = Param(params, "ledNo", 0),
          on = Param(params, "onMs", 100), off = Param(params, "offMs", 100),
          dur = Param(params, "durationMs", 500), color = Param(params, "color", 2),
          off_color = Param(params, "offColor", 0), c = Param(params, "controlCode", 2);
  // The simulation takes only the colour and the total duration; the on and off times and the off
  // colour are not passed to it.
  if (c == 2 && dur > 0) {
    auto [supported, known] = LEDTimedSupportedFromCaps(d.capabilities);
    if (known && !supported) {
      rt_.SimulateTimedLED(d.device_id, static_cast<int>(r), static_cast<int>(l),
                           Clamp(color, 0, 255), std::chrono::milliseconds(dur));
      return;
    }
  }
  osdpsvc::osdp::LEDCommand cmd;
  cmd.reader_no = static_cast<int>(r);
  cmd.led_no = static_cast<int>(l);
  // Fills the temporary setting only; other members of the command keep their initial values. The
  // defaults give 1 unit on, 1 unit off and 5 units in total, so 500 ms of blinking. The total may
  // reach 65535 units, but each phase only 255.
  cmd.temporary = osdpsvc::osdp::LEDColor{
      static_cast<int>(c),  Clamp(OsdpUnits(on), 0, 255), Clamp(OsdpUnits(off), 0, 255),
      Clamp(color, 0, 255), Clamp(off_color, 0, 255),     Clamp(OsdpUnits(dur), 0, 65535)};
  if (Status st = rt_.ctrl()->SubmitCommand(d.device_id, cmd); !st.ok()) {
    ACS_LOGF("device-cmd: LED submit failed deviceId=%lld err=%s",
             static_cast<long long>(d.device_id), st.message().c_str());
  }
}

// Serves the instance topic and the line topics alike and dispatches on cmdType alone. An unknown
// cmdType is ignored without a log line.
void CommandHandlers::HandleInstanceCommand(const std::string& topic, const std::string& payload) {
  auto body = fieldsvc::DecodeEnvelopePayload(payload);
  if (!body.ok() || !body->is_object()) {
    ACS_LOGF("instance-cmd: decode failed instance=%s topic=%s err=%s", rt_.instance_id().c_str(),
             topic.c_str(),
             body.ok() ? "payload is not an object" : body.status().message().c_str());
    return;
  }
  std::string cmd_type;
  if (auto it = body->find("cmdType"); it != body->end() && it->is_string())
    cmd_type = it->get<std::string>();
  Json params;
  if (auto it = body->find("params"); it != body->end()) params = *it;
  // An absent member, an explicit null and an empty object all count as missing, so set_logging
  // cannot be called with nothing to change.
  bool missing = params.is_null() || (params.is_object() && params.empty());
  const std::string& inst = rt_.instance_id();
  if (cmd_type == "reload_config") {
    reload_("cmd/reload_config");
  } else if (cmd_type == "set_logging") {
    if (missing)
      return ACS_LOGF("instance-cmd: set_logging missing params instance=%s", inst.c_str());
    if (!params.is_object()) {
      return ACS_LOGF(
          "instance-cmd: set_logging params decode failed instance=%s err=params is not an object",
          inst.c_str());
    }
    // On success the callback's answer, not the request, supplies the values logged below. A
    // failure is also published as an event, so the sender can learn of it.
    auto r = set_logging_(params);
    if (!r.ok()) {
      ACS_LOGF("instance-cmd: set_logging failed instance=%s err=%s", inst.c_str(),
               r.status().message().c_str());
      rt_.PublishInstanceEvent("logging_failed", Json::object({{"error", r.status().message()}}));
      return;
    }
    ACS_LOGF("instance-cmd: set_logging applied instance=%s level=%s mqtt=%s file=%s", inst.c_str(),
             r->value("levelName", "").c_str(), r->value("mqttEnabled", false) ? "true" : "false",
             r->value("fileEnabled", false) ? "true" : "false");
  } else if (cmd_type == "fix_baud_cancel") {
    if (missing) return ACS_LOGF("fix_baud: cancel missing params instance=%s", inst.c_str());
    int64_t line = Param(params, "lineNo", 0);
    auto [cancelled, kind] = rt_.CancelLineOperation(line, "fix_baud");
    // The event is published only if an operation was really cancelled; a cancel that finds none
    // stays silent.
    if (cancelled)
      rt_.PublishInstanceEvent("fix_baud_cancel_requested", Json::object({{"lineNo", line}}));
  } else if (cmd_type == "discover" || cmd_type == "discover_cancel") {
    // Here params are passed on unchecked and may be null or not an object, unlike in the branches
    // above that test for it.
    maintenance_.HandleDiscoverCommand(topic, cmd_type, params);
  } else if (cmd_type == "fix_baud") {
    maintenance_.HandleFixBaudCommand(params);
  }
}

// The topic's last level becomes part of the reload reason, as in "data_change/bindings_change".
void CommandHandlers::HandleDataChange(const std::string& topic) {
  reload_("data_change/" + std::string(mqtt::topics::LastLevel(topic)));
}

// Applies a device's new line and address to the runtime state, publishes the states this affects,
// and reloads if the device has moved. An id, line or address that is missing or invalid drops the
// patch before anything changes.
void CommandHandlers::HandleRuntimePatch(const std::string& topic, const std::string& payload) {
  auto body = fieldsvc::DecodeEnvelopePayload(payload);
  if (!body.ok() || !body->is_object()) {
    ACS_LOGF("runtime-patch: decode failed topic=%s err=%s", topic.c_str(),
             body.ok() ? "missing payload" : body.status().message().c_str());
    return;
  }
  int64_t id = Param(*body, "deviceId", 0), line = Param(*body, "lineNo", 0);
  Json device = Json::object();
  if (auto it = body->find("device"); it != body->end() && it->is_object()) device = *it;
  if (id == 0) id = Param(device, "deviceId", 0);
  if (id == 0) return;
  // The two sources rank differently: for the id the outer member wins, for the line the one
  // inside "device" does. With an outer lineNo of 1 and an inner one of 2, the line is 2.
  if (int64_t dl = Param(device, "lineNo", 0); dl != 0) line = dl;
  if (line == 0) return;
  // The default is -1 because 0 is a real OSDP address and could not mark an absent one.
  int64_t addr = Param(device, "osdpAddr", -1);
  if (!osdpaddr::Valid(addr)) return;
  auto patched = rt_.PatchDeviceRuntime(id, line, addr);
  if (!patched) return;
  rt_.PublishDevStateFull(patched->after);
  if (std::string m = rt_.GetLineMode(patched->before.line_no); !m.empty()) {
    rt_.PublishComputedLineState(patched->before.line_no, m);
  }
  if (patched->after.line_no != patched->before.line_no) {
    if (std::string m = rt_.GetLineMode(patched->after.line_no); !m.empty()) {
      rt_.PublishComputedLineState(patched->after.line_no, m);
    }
  }
  // The controller polls the device at its new address.
  if (patched->after.osdp_addr != patched->before.osdp_addr ||
      patched->after.line_no != patched->before.line_no) {
    // A patch that repeats the current line and address still publishes the states but causes no
    // reload.
    reload_("runtime_patch");
  }
}

// The handlers capture `this`, so this object must outlive their use by the client. A failed
// subscription is logged and the remaining ones are still tried.
void CommandHandlers::Subscribe(const std::shared_ptr<mqtt::Client>& client) {
  const std::string& s = rt_.serial();
  // Commands act only when they arrive live: one left retained on the broker is not carried out
  // again at every start.
  auto command = [&](const std::string& filter, mqtt::MessageHandler h) {
    if (Status st = mqtt::SubscribeLive(client, filter, std::move(h)); !st.ok()) {
      ACS_LOGF("reload: subscribe error topic=%s err=%s", filter.c_str(), st.message().c_str());
    }
  };
  // Change notices use the ordinary subscription, so a retained one can be delivered at start,
  // unlike a command.
  auto sub = [&](const std::string& filter, mqtt::MessageHandler h) {
    if (Status st = mqtt::Subscribe(client, filter, std::move(h)); !st.ok()) {
      ACS_LOGF("reload: subscribe error topic=%s err=%s", filter.c_str(), st.message().c_str());
    }
  };
  command(mqtt::topics::DeviceCommandFilter(s),
          [this](const std::string& t, const std::string& p) { HandleDeviceCommand(t, p); });
  std::vector<std::string> instance_topics = {
      mqtt::topics::OsdpInstanceCommand(s, rt_.instance_id()),
      mqtt::topics::LineCommand(s, rt_.line_a())};
  // The second line's topic is added only if there is one; a value of 0 or below means none.
  if (int64_t b = rt_.LineB(); b > 0) instance_topics.push_back(mqtt::topics::LineCommand(s, b));
  for (const auto& t : instance_topics) {
    command(t, [this](const std::string& topic, const std::string& p) {
      HandleInstanceCommand(topic, p);
    });
  }
  for (const char* c : kReloadChanges) {
    sub(mqtt::topics::DataChange(s, c),
        [this](const std::string& t, const std::string&) { HandleDataChange(t); });
  }
  sub(mqtt::topics::DataChange(s, "dev_runtime_patch"),
      [this](const std::string& t, const std::string& p) { HandleRuntimePatch(t, p); });
}

}  // namespace acs::osdpsvc::service
