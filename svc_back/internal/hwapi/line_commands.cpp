// Line instance commands: fix-baud, discover and logging become one MQTT command each.
#include <set>

#include "common/lineport/lineport.h"
#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/osdpaddr/osdpaddr.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"

namespace acs::hwapi {

namespace {

// An optional integer member: absent/null stays null; otherwise it must be an integer.
Status OptIntRaw(json::ObjectReader& rd, const char* key, Json* out) {
  bool present = false;
  Json v;
  rd.Raw(key, &v, &present);
  // Absent and null end up alike, as a JSON null that goes into the command's params as it is.
  if (!present || v.is_null()) {
    *out = nullptr;
    return Status::Ok();
  }
  // A number written with a fraction, such as 3.0, is refused too, so callers may read the value
  // as int64 once it is known not to be null.
  if (!v.is_number_integer()) {
    return InvalidArgumentError(std::string("json: cannot decode value into field \"") + key +
                                "\" of type int64");
  }
  *out = v;
  return Status::Ok();
}

// An optional list of integers: absent/null stays null.
Status OptIntList(json::ObjectReader& rd, const char* key, Json* out) {
  bool present = false;
  Json v;
  rd.Raw(key, &v, &present);
  if (!present || v.is_null()) {
    *out = nullptr;
    return Status::Ok();
  }
  // The loop also runs over the values of an object, but ok is already false by then and stays so:
  // {"a":9600} is refused although its value is an integer.
  bool ok = v.is_array();
  for (const Json& e : v) ok = ok && e.is_number_integer();
  if (!ok)
    return InvalidArgumentError(std::string("json: cannot decode value into field \"") + key +
                                "\" of type []int");
  *out = v;
  return Status::Ok();
}

// Each probe speed is one a serial port takes, and each is given once.
Status CheckProbeBaudrates(const Json& probe) {
  // A list that was not given arrives as null and passes; whether one is required is decided by
  // the caller.
  if (!probe.is_array()) return Status::Ok();
  std::set<int64_t> seen;
  for (const Json& b : probe) {
    // OptIntList has already made sure that the elements are integers, which this conversion
    // needs.
    const int64_t v = b.get<int64_t>();
    ACS_RETURN_IF_ERROR(lineport::CheckSerialBaudrate("probeBaudrates:", v));
    // The insert reports false for a value already in the set: [9600, 19200, 9600] fails at its
    // third element.
    if (!seen.insert(v).second)
      return InvalidArgumentError("probeBaudrates: " + std::to_string(v) + " is given twice");
  }
  return Status::Ok();
}

// A bound that was not given counts as in range. Any other value must be an integer, as OptIntRaw
// ensures.
bool InRange(const Json& v) { return v.is_null() || osdpaddr::ValidScan(v.get<int64_t>()); }

// Builds {"cmdType":...,"params":{...}}, the form shared by the three commands here; the
// publishing methods wrap it in the backend envelope.
Json CmdPayload(const std::string& cmd_type, const Json& params) {
  Json p = Json::object();
  p["cmdType"] = cmd_type;
  p["params"] = params;
  return p;
}

}  // namespace

// A blank serial in the path means the server's own controller. The check comes after that
// fallback, so the configured serial has to pass it too before it can become part of a topic.
Result<std::string> Server::CommandSerial(const std::string& path_serial) const {
  std::string s = text::TrimSpace(path_serial);
  if (s.empty()) s = controller_serial_;
  if (s.empty()) return InvalidArgumentError("missing controllerSerial");
  if (!ValidControllerSerial(s)) return InvalidArgumentError("invalid controllerSerial");
  return s;
}

// Each action decodes its members, checks them, and only then asks whether MQTT is on, so a bad
// request gets its 400 even with MQTT off. The first two branches return; the code after them
// treats whatever action is left as a logging change.
void Server::HandleLineAction(http::ResponseWriter& w, http::Request& r,
                              const std::string& path_serial, int64_t line_no,
                              const std::string& action) {
  auto body = DecodeBody(r);
  if (!body.ok()) return WriteBadRequest(w, body.status());
  auto serial = CommandSerial(path_serial);
  if (!serial.ok()) return WriteBadRequest(w, serial.status());
  // Commands need a broker: without one nothing could be sent.
  auto finish = [&](const Status& st) {
    // The 202 says that the command was published, not that the line has carried it out. A refusal
    // by the publishing method, such as an unknown mode, is turned into its HTTP status here.
    if (!st.ok()) return WriteError(w, HttpStatusFor(st), st.message());
    WriteJSON(w, 202, Json::object({{"status", "started"}}));
  };
  json::ObjectReader rd(*body, json::kStrict);
  if (action == "fix-baud") {
    int64_t instance_line_no = 0;
    std::string mode;
    Json probe;
    rd.Int("instanceLineNo", &instance_line_no);
    // The list's own error waits in pl until Finish has run, so that an error found by the reader
    // is reported first.
    Status pl = OptIntList(rd, "probeBaudrates", &probe);
    rd.Str("mode", &mode);
    Status st = rd.Finish();
    if (st.ok()) st = pl;
    if (!st.ok()) return WriteBadRequest(w, st);
    // Zero is also the starting value, so a body without instanceLineNo is refused here as well.
    if (instance_line_no <= 0) return WriteError(w, 400, "invalid instanceLineNo");
    mode = text::TrimSpace(mode);
    // Only a cancel can do without speeds. An unknown mode that brings speeds gets past this point
    // and is refused by PublishInstanceCmdFixBaud.
    if (mode != "cancel" && (probe.is_null() || probe.empty()))
      return WriteError(w, 400, "probeBaudrates is empty");
    if (Status speeds = CheckProbeBaudrates(probe); !speeds.ok()) return WriteBadRequest(w, speeds);
    if (!MQTTEnabled()) return WriteError(w, 503, "mqtt is disabled");
    return finish(PublishInstanceCmdFixBaud(*serial, instance_line_no, line_no, probe, mode));
  }
  if (action == "discover") {
    std::string mode;
    Json addr_start, addr_end, assign_start, probe;
    bool engage_now = false;
    rd.Str("mode", &mode);
    Status a = OptIntRaw(rd, "addrStart", &addr_start);
    Status b = OptIntRaw(rd, "addrEnd", &addr_end);
    Status c = OptIntRaw(rd, "assignStart", &assign_start);
    Status d = OptIntList(rd, "probeBaudrates", &probe);
    rd.Bool("engageNow", &engage_now);
    Status st = rd.Finish();
    // The first error wins, the reader's before these four, which go in the order listed: with
    // both addrEnd and assignStart of a wrong type, the answer names addrEnd.
    for (const Status* s : {&a, &b, &c, &d}) {
      if (st.ok() && !s->ok()) st = *s;
    }
    if (!st.ok()) return WriteBadRequest(w, st);
    mode = text::TrimSpace(mode);
    if (mode == "free_scan") {
      if (!InRange(addr_start))
        return WriteError(w, 400, osdpaddr::RangeError("addrStart", osdpaddr::kScanMax));
      if (!InRange(addr_end))
        return WriteError(w, 400, osdpaddr::RangeError("addrEnd", osdpaddr::kScanMax));
      // The order is compared only when both ends are given. Equal ends are allowed and scan one
      // address: 5 to 5 passes, 5 to 4 gets a 400.
      if (!addr_start.is_null() && !addr_end.is_null() &&
          addr_end.get<int64_t>() < addr_start.get<int64_t>()) {
        return WriteError(w, 400, "addrStart must be <= addrEnd");
      }
    }
    if (mode == "dalv" && !InRange(assign_start))
      return WriteError(w, 400, osdpaddr::RangeError("assignStart", osdpaddr::kScanMax));
    if (!MQTTEnabled()) return WriteError(w, 503, "mqtt is disabled");
    return finish(PublishControllerDiscover(*serial, line_no, mode, addr_start, addr_end,
                                            assign_start, probe, engage_now));
  }
  // The command goes to the instance named in the body; the line number from the path plays no
  // part in it.
  int64_t instance_line_no = 0;
  std::optional<std::string> level;
  std::optional<bool> mqtt_enabled, file_enabled;
  rd.Int("instanceLineNo", &instance_line_no);
  rd.OptStr("level", &level);
  rd.OptBool("mqttEnabled", &mqtt_enabled);
  rd.OptBool("fileEnabled", &file_enabled);
  Status st = rd.Finish();
  if (!st.ok()) return WriteBadRequest(w, st);
  if (instance_line_no <= 0) return WriteError(w, 400, "invalid instanceLineNo");
  if (!MQTTEnabled()) return WriteError(w, 503, "mqtt is disabled");
  finish(
      PublishInstanceCmdSetLogging(*serial, instance_line_no, level, mqtt_enabled, file_enabled));
}

// Checks its arguments itself, so it does not depend on the handler having done so. The mode is
// compared as it stands and has to arrive trimmed.
Status Server::PublishInstanceCmdFixBaud(const std::string& serial, int64_t instance_line_no,
                                         int64_t line_no, const Json& probe,
                                         const std::string& mode) {
  if (instance_line_no <= 0)
    return InvalidArgumentError("invalid instanceLineNo=" + std::to_string(instance_line_no));
  if (line_no <= 0) return InvalidArgumentError("invalid lineNo=" + std::to_string(line_no));
  std::string cmd;
  // A request without a mode starts the repair.
  if (mode.empty() || mode == "start") {
    cmd = "fix_baud";
  } else if (mode == "cancel") {
    cmd = "fix_baud_cancel";
  } else {
    return InvalidArgumentError("invalid fix_baud mode");
  }
  if (cmd == "fix_baud" && (probe.is_null() || probe.empty()))
    return InvalidArgumentError("probeBaudrates is empty");
  Json params = Json::object();
  params["lineNo"] = line_no;
  // A cancel sent without speeds carries null here.
  params["probeBaudrates"] = probe;
  std::string topic = mqtt::topics::LineCommand(serial, line_no);
  return PublishMQTT(topic, mqtt::BackendEnvelope(serial, CmdPayload(cmd, params)), false);
}

Status Server::PublishControllerDiscover(const std::string& serial, int64_t line_no,
                                         const std::string& mode, const Json& addr_start,
                                         const Json& addr_end, const Json& assign_start,
                                         const Json& probe, bool engage_now) {
  if (line_no <= 0) return InvalidArgumentError("invalid lineNo=" + std::to_string(line_no));
  std::string cmd;
  // Both ways of discovery share one command type; the mode in params tells them apart.
  if (mode == "free_scan" || mode == "dalv") {
    cmd = "discover";
  } else if (mode == "cancel") {
    cmd = "discover_cancel";
  } else {
    return InvalidArgumentError("invalid discovery mode");
  }
  Json params = Json::object();
  // Values that were not given are sent as null, so these members are present in each discover
  // message, a cancel included.
  params["addrEnd"] = addr_end;
  params["addrStart"] = addr_start;
  params["assignStart"] = assign_start;
  params["engageNow"] = engage_now;
  params["lineNo"] = line_no;
  params["mode"] = mode;
  params["probeBaudrates"] = probe;
  std::string topic = mqtt::topics::LineCommand(serial, line_no);
  return PublishMQTT(topic, mqtt::BackendEnvelope(serial, CmdPayload(cmd, params)), false);
}

// Goes to the topic of the OSDP instance, while the other two commands go to the topic of the
// line.
Status Server::PublishInstanceCmdSetLogging(const std::string& serial, int64_t instance_line_no,
                                            const std::optional<std::string>& level,
                                            std::optional<bool> mqtt_enabled,
                                            std::optional<bool> file_enabled) {
  if (instance_line_no <= 0)
    return InvalidArgumentError("invalid instanceLineNo=" + std::to_string(instance_line_no));
  Json params = Json::object();
  // Settings that were not given are left out rather than sent as null or false: a body with only
  // a level of "debug" yields params of {"level":"debug"}. With none given, params is an empty
  // object and is still published.
  if (file_enabled) params["fileEnabled"] = *file_enabled;
  if (level) params["level"] = text::TrimSpace(*level);
  if (mqtt_enabled) params["mqttEnabled"] = *mqtt_enabled;
  std::string topic = mqtt::topics::OsdpInstanceCommand(serial, instance_line_no);
  return PublishMQTT(topic, mqtt::BackendEnvelope(serial, CmdPayload("set_logging", params)),
                     false);
}

}  // namespace acs::hwapi
