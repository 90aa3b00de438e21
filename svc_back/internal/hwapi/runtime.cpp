/*
 * Describes the enabled lines of a controller as runtime instances and sends commands to its
 * services over MQTT. For the inventory, each saved line is reduced to a signature, the signature
 * is hashed, and a changed hash shows that the settings of that instance changed. For a command,
 * the handler checks the body, publishes the message, records the request in the journal and only
 * then answers. Both sides share the service id form "svc_osdp:<line number>", which the inventory
 * builds and the journal helpers take apart.
 */
#include "svc_back/internal/hwapi/runtime.h"

#include <openssl/sha.h>

#include <algorithm>

#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/line_types.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// Numbers of a parsed value as doubles, objects with sorted keys: the hashed form of "redundancy".
Json Canonical(const Json& v) {
  if (v.is_object()) {
    // Going through a sorted map keeps the order in which members were stored from affecting the
    // hash. Nested values get the same treatment by recursion.
    std::map<std::string, Json> m;
    for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = Canonical(it.value());
    return json::FromMap(m);
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& e : v) out.push_back(Canonical(e));
    return out;
  }
  // 5 and 5.0 become the same double, so a change of notation alone does not change the hash.
  if (v.is_number()) return Json(v.get<double>());
  return v;
}

}  // namespace

Json RuntimeOSDPInstanceDTO::ToJson() const {
  Json out = Json::object();
  out["serviceId"] = service_id;
  out["lineNo"] = line_no;
  // 0 stands for "no paired line", and the member is then left out.
  if (mate_line_no != 0) out["mateLineNo"] = mate_line_no;
  out["lineType"] = line_type;
  out["port"] = port;
  out["mode"] = mode;
  out["specHash"] = spec_hash;
  return out;
}

// Picks the settings that count towards an instance's hash. A field added here changes the hash of
// the lines, and a setting left out can change unnoticed. Type, port and mode are normalized or
// trimmed, so stray spaces do not look like a new configuration.
Json RuntimeLineSignatureFromDTO(const LineDTO& line) {
  Json sig = Json::object();
  sig["lineNo"] = line.line_no;
  sig["lineType"] = NormalizeLineType(line.line_type);
  sig["port"] = text::TrimSpace(line.port);
  sig["baudrate"] = line.baudrate;
  sig["mode"] = text::TrimSpace(line.mode);
  sig["readTimeoutMs"] = line.read_timeout_ms;
  // "redundancy" is the only member of the line's props that enters the signature; edits to other
  // props leave the hash alone.
  if (line.props.is_object() && line.props.contains("redundancy")) {
    sig["supervisorProps"] = Json::object({{"redundancy", line.props["redundancy"]}});
  }
  return sig;
}

// Returns the SHA-1 of the written signature as 40 lower-case hex characters. Without a mate the
// "mate" member is missing altogether, so a line hashes differently once it is paired, even if its
// own settings are unchanged.
Result<std::string> HashRuntimeInstanceSignature(const Json& primary, const Json* mate) {
  Json sig = Json::object();
  // Works on a copy because the inputs are const. Only "redundancy" needs the canonical form,
  // since it is free-form JSON taken from the props while the other members are built by
  // RuntimeLineSignatureFromDTO.
  auto prep = [](const Json& s) {
    Json c = s;
    if (c.contains("supervisorProps"))
      c["supervisorProps"]["redundancy"] = Canonical(c["supervisorProps"]["redundancy"]);
    return c;
  };
  sig["primary"] = prep(primary);
  if (mate != nullptr) sig["mate"] = prep(*mate);
  ACS_ASSIGN_OR_RETURN(std::string bytes, json::TryWrite(sig));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The high half of each byte is written first: 0xAF gives "af".
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<std::vector<RuntimeOSDPInstanceDTO>> BuildRuntimeInventory(db::Store& db,
                                                                  const std::string& serial) {
  ACS_ASSIGN_OR_RETURN(auto lines, ListLines(db, serial));
  std::vector<RuntimeOSDPInstanceDTO> out;
  for (const LineDTO& line : lines) {
    if (!line.enabled) continue;
    std::string type = NormalizeLineType(line.line_type);
    // A line without a usable type is logged and left out, so one bad line does not cost the
    // caller the whole inventory.
    if (type.empty()) {
      Logf("hwapi: inventory skips line %lld: lineType is required",
           static_cast<long long>(line.line_no));
      continue;
    }
    RuntimeOSDPInstanceDTO inst;
    inst.service_id = "svc_osdp:" + std::to_string(line.line_no);
    inst.line_no = line.line_no;
    inst.line_type = type;
    inst.port = text::TrimSpace(line.port);
    inst.mode = text::TrimSpace(line.mode);
    Json primary = RuntimeLineSignatureFromDTO(line);
    std::optional<Json> mate;
    if (type == "GATEWAY") {
      ACS_ASSIGN_OR_RETURN(auto others,
                           ListOtherLineNosByPort(db, serial, line.port, line.line_no));
      if (!others.empty()) {
        if (others[0] < line.line_no) continue;
        ACS_ASSIGN_OR_RETURN(auto m, GetLine(db, serial, others[0]));
        // The mate is read by a separate query after its number was found, so it may be gone by
        // then. The whole inventory fails in that case, because a hash without the mate would
        // describe a different instance.
        if (!m)
          return InternalError("line " + std::to_string(line.line_no) +
                               ": paired line disappeared");
        inst.mate_line_no = m->line_no;
        mate = RuntimeLineSignatureFromDTO(*m);
      }
    }
    ACS_ASSIGN_OR_RETURN(inst.spec_hash,
                         HashRuntimeInstanceSignature(primary, mate ? &*mate : nullptr));
    out.push_back(std::move(inst));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.line_no != b.line_no ? a.line_no < b.line_no : a.service_id < b.service_id;
  });
  return out;
}

// "/" separates the levels of an MQTT topic and "+" and "#" are its wildcards. The id is used to
// build the command topic, so none of them may appear in it.
bool ValidRuntimeServiceID(std::string_view id_in) {
  std::string id = text::TrimSpace(id_in);
  return !id.empty() && id.find_first_of("/+#") == std::string::npos;
}

// Maps a service id to a journal reference: "svc_osdp:5" gives osdp_instance "i-5", "svc_osdp:5:2"
// gives "i-5-2", and "svc_behavior:x" gives behavior_instance "x". Other ids keep the general
// "service" type with the full id. Reading parts[0] needs no check, as SplitAt returns at least
// one part.
journalapi::Ref RuntimeServiceInstanceRef(const std::string& id) {
  auto parts = SplitAt(id, ':');
  journalapi::Ref ref{"service", "service", id, id};
  if (parts[0] == "svc_osdp" && parts.size() >= 2) {
    ref.type = "osdp_instance";
    ref.id = "i-" + parts[1];
    if (parts.size() >= 3 && !parts[2].empty()) ref.id += "-" + parts[2];
  } else if (parts[0] == "svc_behavior" && parts.size() >= 2 && !parts[1].empty()) {
    ref.type = "behavior_instance";
    ref.id = parts[1];
  } else if (parts[0] == "svc_discover" && parts.size() >= 2 && !parts[1].empty()) {
    ref.type = "discover_instance";
    ref.id = parts[1];
  }
  return ref;
}

// Returns 0 when the id names no line. The digit test turns down signs and spaces before parsing,
// so "svc_osdp:12" gives 12 while "svc_osdp:-3" and "svc_behavior:12" give 0.
int64_t RuntimeServiceLineNo(const std::string& id) {
  auto parts = SplitAt(id, ':');
  if (parts[0] != "svc_osdp" || parts.size() < 2) return 0;
  bool digits = !parts[1].empty() && std::all_of(parts[1].begin(), parts[1].end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return 0;
  auto v = text::ParseInt64(parts[1]);
  return v.ok() ? *v : 0;
}

void Server::HandleRuntimeIdentity(http::ResponseWriter& w, http::Request& r) {
  WriteJSON(w, 200, Json::object({{"controllerSerial", controller_serial_}}));
}

void Server::HandleRuntimeInventory(http::ResponseWriter& w, http::Request& r) {
  std::string serial = r.Query("controllerSerial");
  // A request that names no controller gets the inventory of this server's own one.
  if (serial.empty()) serial = controller_serial_;
  auto inv = BuildRuntimeInventory(*db_, serial);
  if (!inv.ok()) return WriteServerError(w, inv.status());
  Json out = Json::object();
  out["controllerSerial"] = serial;
  out["osdpInstances"] = ListOrEmpty(*inv);
  WriteJSON(w, 200, out);
}

// Checks everything before it builds the message: MQTT must be enabled, and the service id, the
// command and the controller serial must be valid. A blank request id is left out of the payload.
// Success covers the publishing only, not what the service does with the command.
Status Server::PublishRuntimeServiceCommand(const std::string& service_id_in,
                                            const std::string& cmd_in,
                                            const std::string& request_id_in) {
  if (!MQTTEnabled()) return UnavailableError("mqtt is disabled");
  std::string id = text::TrimSpace(service_id_in);
  if (!ValidRuntimeServiceID(id)) return InvalidArgumentError("invalid serviceId");
  std::string cmd = text::TrimSpace(cmd_in);
  if (cmd != "start" && cmd != "stop" && cmd != "restart" && cmd != "restart_all") {
    return InvalidArgumentError("invalid cmdType");
  }
  if (!ValidControllerSerial(text::TrimSpace(controller_serial_)))
    return FailedPreconditionError("invalid controllerSerial");
  Json payload = Json::object();
  payload["cmdType"] = cmd;
  std::string request_id = text::TrimSpace(request_id_in);
  if (!request_id.empty()) payload["requestId"] = request_id;
  std::string topic = mqtt::topics::ServiceCommand(text::TrimSpace(controller_serial_), id);
  return PublishMQTT(topic, mqtt::BackendEnvelope(controller_serial_, payload), false);
}

void Server::HandleRuntimeServiceCommand(http::ResponseWriter& w, http::Request& r) {
  const std::string id = text::TrimSpace(r.PathValue("serviceId"));
  auto body = DecodeBody(r);
  if (!body.ok()) return WriteBadRequest(w, body.status());
  std::string cmd, request_id;
  json::ObjectReader rd(*body, json::kStrict);
  rd.Str("cmdType", &cmd);
  rd.Str("requestId", &request_id);
  if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
  cmd = text::TrimSpace(cmd);
  // Repeats the check in PublishRuntimeServiceCommand because failures of that call are answered
  // with 500, while a wrong command is the caller's 400. kNames.at below also throws on a key it
  // lacks, so a new command has to be added in all three places.
  if (cmd != "start" && cmd != "stop" && cmd != "restart" && cmd != "restart_all") {
    return WriteError(w, 400, "invalid cmdType");
  }
  // Publishing comes before the journal, so no event is recorded for a command that was not sent.
  // If the journal write then fails, the command has already gone out.
  if (Status st = PublishRuntimeServiceCommand(id, cmd, request_id); !st.ok()) {
    return WriteServerError(w, st);
  }
  static const std::map<std::string, std::string> kNames = {{"start", "запуск"},
                                                            {"stop", "остановка"},
                                                            {"restart", "перезапуск"},
                                                            {"restart_all", "перезапуск всех"}};
  journalapi::EventInput ev;
  ev.type_code = "service.command_requested";
  ev.result = "registered";
  // "start" keeps the default severity of the event type; the commands that stop or interrupt a
  // service are raised to a warning.
  if (cmd != "start") ev.severity_override = "warning";
  ev.summary = "Запрошена команда сервису " + id + ": " + kNames.at(cmd);
  ev.refs.push_back(RuntimeServiceInstanceRef(id));
  // Ids that carry a line number also get a reference to that line, so the event is tied to the
  // line as well as to the service instance.
  if (int64_t n = RuntimeServiceLineNo(id); n > 0) {
    ev.refs.push_back(
        journalapi::Ref{"line", "line", std::to_string(n), "линия " + std::to_string(n)});
  }
  Json ctx = Json::object();
  ctx["cmdType"] = cmd;
  ctx["serviceId"] = id;
  if (!text::TrimSpace(request_id).empty()) ctx["requestId"] = text::TrimSpace(request_id);
  ev.context = ctx;
  if (Status audited = AppendChangeAudit(&r, std::move(ev)); !audited.ok())
    return WriteAuditFailure(w, audited);
  Json out = Json::object();
  out["cmdType"] = cmd;
  out["serviceId"] = id;
  out["status"] = "accepted";
  // 202 and "accepted" say that the command was published and journalled; the service may not have
  // acted on it yet.
  WriteJSON(w, 202, out);
}

}  // namespace acs::hwapi
