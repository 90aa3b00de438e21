/*
 * Turns adapter records into JSON, marks and recognises the "adapters busy" error, and keeps the
 * drivers by normalized name. The record writers share PutStr and PutObj, which drop empty values,
 * so a reader must treat a missing key as "not known". Registration and lookup both pass names
 * through NormalizeAdapter, so differently spelled forms of a name reach the same driver.
 */
#include "svc_discover/internal/adapters/adapters.h"

#include <map>
#include <mutex>

#include "common/text/text.h"

namespace acs::discover::adapters {

namespace {

void PutStr(json::Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

// Free-form objects (raw data, details) come out with their keys in ascending byte order.
json::Json Sorted(const json::Json& v) {
  // Array elements keep their order, since position carries meaning; only objects inside them are
  // reordered.
  if (v.is_array()) {
    json::Json a = json::Json::array();
    for (const auto& e : v) a.push_back(Sorted(e));
    return a;
  }
  if (!v.is_object()) return v;
  std::map<std::string, json::Json> m;
  for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = Sorted(it.value());
  return json::FromMap(m);
}

// A value that is not an object, such as an array or a string, is dropped without an error, just
// like an empty object.
void PutObj(json::Json& o, const char* key, const json::Json& v) {
  if (v.is_object() && !v.empty()) o[key] = Sorted(v);
}

}  // namespace

json::Json SortedJson(const json::Json& v) { return Sorted(v); }

json::Json CandidateJson(const Candidate& c) {
  json::Json o = json::Json::object();
  PutStr(o, "ip", c.ip);
  PutStr(o, "mac", c.mac);
  PutStr(o, "serialNumber", c.serial_number);
  PutStr(o, "model", c.model);
  PutStr(o, "firmware", c.firmware);
  if (c.tcp_port != 0) o["tcpPort"] = c.tcp_port;
  PutObj(o, "rs485", c.rs485);
  PutObj(o, "raw", c.raw);
  PutStr(o, "source", c.source);
  PutStr(o, "seenAt", c.seen_at);
  if (c.reachable) o["reachable"] = *c.reachable;
  if (c.local_subnet) o["localSubnet"] = *c.local_subnet;
  return o;
}

json::Json BatchAdoptItemResultJson(const BatchAdoptItemResult& r) {
  json::Json o = json::Json::object();
  PutStr(o, "targetMac", r.target_mac);
  PutStr(o, "currentIp", r.current_ip);
  // Written even when empty, unlike the members around it, so each item has a status key.
  o["status"] = r.status;
  PutStr(o, "message", r.message);
  PutStr(o, "error", r.error);
  PutStr(o, "errorCode", r.error_code);
  if (r.candidate) o["candidate"] = CandidateJson(*r.candidate);
  PutObj(o, "details", r.details);
  return o;
}

namespace {
constexpr std::string_view kAdaptersBusy = "the adapters are held by another discovery operation: ";
}  // namespace

Status AdaptersBusyError(const std::string& holder) {
  return UnavailableError(std::string(kAdaptersBusy) + holder);
}

// Both tests are needed: other failures may also be kUnavailable, and the text is searched for
// anywhere because Wrap puts prefixes before it while keeping the code.
bool IsAdaptersBusy(const Status& st) {
  return st.code() == StatusCode::kUnavailable &&
         st.message().find(kAdaptersBusy) != std::string::npos;
}

// Only the ends are trimmed: " Line_A 1 " becomes "line-a 1".
std::string NormalizeAdapter(std::string_view name) {
  std::string s = text::ToLower(text::TrimSpace(name));
  for (char& ch : s) {
    if (ch == '_') ch = '-';
  }
  return s;
}

Status Registry::Register(std::shared_ptr<Discoverer> driver) {
  if (!driver) return InvalidArgumentError("discoverer is nil");
  const std::string key = NormalizeAdapter(driver->Name());
  if (key.empty()) return InvalidArgumentError("discoverer name is empty");
  WriterMutexLock lock(mu_);
  // Checked under the same writer lock as the insertion, so of two concurrent registrations of one
  // key the first wins and the second fails.
  if (items_.count(key) > 0)
    return AlreadyExistsError("discoverer " + text::Quote(key) + " already registered");
  items_[key] = std::move(driver);
  return Status::Ok();
}

std::shared_ptr<Discoverer> Registry::Get(std::string_view name) const {
  ReaderMutexLock lock(mu_);
  auto it = items_.find(NormalizeAdapter(name));
  // The returned shared_ptr keeps the driver alive after the lock is released; an unknown name
  // gives null.
  return it == items_.end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Names() const {
  ReaderMutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) out.push_back(k);
  return out;
}

}  // namespace acs::discover::adapters
