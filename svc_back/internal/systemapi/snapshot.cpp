// The retained service, line and device states of the installation, kept in memory.
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_back/internal/systemapi/internal.h"

namespace acs::systemapi {
namespace {

// Keeps the latest service, line and device states received over MQTT and answers queries from
// memory. Subscribe() routes messages to two handlers, which split the topic, decode the payload
// and check member types before taking the writer lock. A message that fails a check is dropped
// and the earlier state stays. A message without a payload removes a service or line but leaves
// devices alone. The query methods copy data out under a reader lock on the same mutex.
std::vector<std::string> Levels(const std::string& topic) {
  std::vector<std::string> out;
  const std::string t = text::TrimSpace(topic);
  size_t start = 0;
  for (;;) {
    size_t slash = t.find('/', start);
    // Empty levels are kept, so "a//b" gives three entries and an empty topic gives one. The
    // handlers rely on this when they test the level count and index by position.
    out.push_back(t.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// The envelope's payload object: nullopt for an empty body or an envelope without payload; an
// error when the body or the payload does not decode.
Result<std::optional<json::Json>> DecodeStatePayload(const std::string& body) {
  if (body.empty()) return std::optional<json::Json>();
  auto env = json::ParseFirst(body);
  if (!env.ok()) return env.status();
  if (!env->is_object()) return InvalidArgumentError("json: cannot decode into an envelope");
  auto it = env->find("payload");
  if (it == env->end()) return std::optional<json::Json>();
  // A null payload is let through as a present value, which differs from a missing one: {} removes
  // a service, while {"payload":null} stores it with empty fields.
  if (!it->is_object() && !it->is_null())
    return InvalidArgumentError("json: payload is not an object");
  return std::optional<json::Json>(*it);
}

// Absent, null and non-string members all read as "", so callers that must tell a wrong type apart
// run TypesOK() first.
std::string Str(const json::Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? text::TrimSpace(it->get<std::string>()) : "";
}

// Absent or non-integer members read as 0, which OnLineState() uses to spot a missing deviceId.
int64_t Int(const json::Json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Type checks of the members read: a member of the wrong type makes the message undecodable.
bool TypesOK(const json::Json& o, std::initializer_list<const char*> strings,
             std::initializer_list<const char*> ints, std::initializer_list<const char*> objects) {
  // Null is accepted for the whole object and for each member, as if absent: {"comm":null} passes,
  // {"comm":5} does not.
  if (o.is_null()) return true;
  for (const char* k : strings)
    if (o.contains(k) && !o[k].is_string() && !o[k].is_null()) return false;
  for (const char* k : ints)
    if (o.contains(k) && !o[k].is_number_integer() && !o[k].is_null()) return false;
  for (const char* k : objects)
    if (o.contains(k) && !o[k].is_object() && !o[k].is_null()) return false;
  return true;
}

}  // namespace

Status StateSnapshot::Subscribe(const std::shared_ptr<StateSnapshot>& self,
                                const std::shared_ptr<mqtt::Client>& client,
                                const std::string& serial) {
  // With no client or a blank serial this succeeds without subscribing, and the snapshot simply
  // receives nothing through this call.
  if (!client) return Status::Ok();
  const std::string s = text::TrimSpace(serial);
  if (s.empty()) return Status::Ok();
  // The callbacks capture the shared pointer by value, so the snapshot stays alive as long as a
  // handler is held. If this subscription fails, the line one is not attempted.
  ACS_RETURN_IF_ERROR(mqtt::Subscribe(
      client, mqtt::topics::ServiceStateFilter(s),
      [self](const std::string& t, const std::string& b) { self->OnServiceState(t, b); }));
  return mqtt::Subscribe(
      client, mqtt::topics::LineStatePrefix(s) + "#",
      [self](const std::string& t, const std::string& b) { self->OnLineState(t, b); });
}

void StateSnapshot::OnServiceState(const std::string& topic, const std::string& body) {
  const std::vector<std::string> lv = Levels(topic);
  if (lv.size() != 5 || lv[3] != "service") return;
  const std::string id = text::TrimSpace(lv[4]);
  if (id.empty()) return;
  auto payload = DecodeStatePayload(body);
  if (!payload.ok()) return;
  if (*payload &&
      !TypesOK(**payload, {"serviceId", "actualState", "desiredState", "health"}, {}, {}))
    return;
  WriterMutexLock lock(mu_);
  if (!*payload) {
    services_.erase(id);
    return;
  }
  const json::Json& p = **payload;
  // Replaces the whole entry: a member left out of the new message becomes empty and does not keep
  // its previous value.
  services_[id] = ServiceState{id, Str(p, "actualState"), Str(p, "desiredState"), Str(p, "health")};
}

void StateSnapshot::OnLineState(const std::string& topic, const std::string& body) {
  const std::vector<std::string> lv = Levels(topic);
  // A line state has six levels; a device state has eight, with "dev" at index 6. Index 5 holds
  // the line number in both.
  if (lv.size() != 6 && lv.size() != 8) return;
  auto line_no = text::ParseInt64(lv[5]);
  if (!line_no.ok() || *line_no <= 0) return;
  for (char c : lv[5])
    if (c < '0' || c > '9') return;  // decimal digits only
  auto payload = DecodeStatePayload(body);
  if (!payload.ok()) return;
  if (lv.size() == 8 && lv[6] == "dev") {
    if (!*payload) return;  // a device's state is never removed
    const json::Json& p = **payload;
    if (!TypesOK(p, {"comm"}, {"deviceId", "lineNo"}, {})) return;
    // The device is identified by the payload, not by its topic. A missing or null deviceId reads
    // as 0 and the message is dropped.
    const int64_t device_id = Int(p, "deviceId");
    if (device_id <= 0) return;
    WriterMutexLock lock(mu_);
    devices_[device_id] = DeviceState{device_id, Int(p, "lineNo"), Str(p, "comm")};
    return;
  }
  // Uses the parsed number, so "7" and "007" share an entry, while the same number under another
  // third topic level gets its own.
  const std::string key = lv[2] + "|" + std::to_string(*line_no);
  if (!*payload) {
    WriterMutexLock lock(mu_);
    lines_.erase(key);
    return;
  }
  const json::Json& p = **payload;
  if (!TypesOK(p, {"comm"}, {"lineNo"}, {"linkStats", "display"})) return;
  LineState st;
  // The number comes from the topic; the payload's lineNo is only checked for its type.
  st.line_no = *line_no;
  st.comm = Str(p, "comm");
  if (p.contains("linkStats") && p["linkStats"].is_object()) {
    if (!TypesOK(p["linkStats"], {}, {"total", "bad"}, {})) return;
    // Lets readers tell a line that sent no statistics from one whose counts are zero.
    st.has_link_stat = true;
    st.link_total = Int(p["linkStats"], "total");
    st.link_bad = Int(p["linkStats"], "bad");
  }
  if (p.contains("display") && p["display"].is_object()) {
    if (!TypesOK(p["display"], {"serviceState"}, {}, {})) return;
    st.service_state = Str(p["display"], "serviceState");
  }
  // The state is built in a local first, so a bad nested member above returns before anything is
  // stored, and the lock covers just the assignment.
  WriterMutexLock lock(mu_);
  lines_[key] = st;
}

std::vector<ServiceState> StateSnapshot::Services() const {
  ReaderMutexLock lock(mu_);
  std::vector<ServiceState> out;
  for (const auto& [id, s] : services_) out.push_back(s);
  return out;
}

// The map key is not returned, so two entries with the same line_no can appear when their third
// topic levels differ.
std::vector<LineState> StateSnapshot::Lines() const {
  ReaderMutexLock lock(mu_);
  std::vector<LineState> out;
  for (const auto& [key, s] : lines_) out.push_back(s);
  return out;
}

// Returns nullopt for a device with no stored state, and an empty string for a known device whose
// message had no comm.
std::optional<std::string> StateSnapshot::DeviceComm(int64_t device_id) const {
  ReaderMutexLock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  return it->second.comm;
}

// The handlers never erase from devices_, so once a device state has been stored this stays true.
bool StateSnapshot::HasDeviceStates() const {
  ReaderMutexLock lock(mu_);
  return !devices_.empty();
}

}  // namespace acs::systemapi
