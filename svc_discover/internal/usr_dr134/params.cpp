/*
 * Turns a JSON parameter object into the typed parameters of a scan, a check or an adoption. The
 * three parsers share small readers for the members they have in common, so a port, keyword,
 * broadcast address or timeout is judged alike in each. Reading stops at the first member that
 * does not parse, so the order of the reads decides which error a caller sees. A missing optional
 * member leaves the default set in the struct. A JSON null is not treated alike everywhere: the
 * text members handled with "<nil>" take it as missing, while the numeric ones refuse it.
 */
#include "svc_discover/internal/usr_dr134/params.h"

#include <cmath>

#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_discover/internal/usr_dr134/at.h"
#include "svc_discover/internal/usr_dr134/lines.h"

namespace acs::discover::usr_dr134 {

namespace {

// Null means either that `o` is no object or that the key is missing. A member holding JSON null
// still gives a pointer, so callers must deal with that case themselves. The pointer leads into
// `o` and is good only while `o` lives unchanged.
const json::Json* Find(const json::Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string FirstString(const json::Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string t = TextForm(Find(o, k));
    if (!t.empty() && t != "<nil>") return t;
  }
  return "";
}

bool WholeNumber(const json::Json& v, double* out) {
  if (v.is_number_integer()) {
    *out = static_cast<double>(v.get<int64_t>());
    return true;
  }
  if (v.is_number_unsigned()) {
    *out = static_cast<double>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 80.0 counts as whole and 80.5 does not. The finite test is needed for infinity, which equals
    // its own floor.
    if (std::isfinite(d) && d == std::floor(d)) {
      *out = d;
      return true;
    }
  }
  return false;
}

// At least 2000 ms.
Result<std::chrono::milliseconds> ATTimeout(const json::Json* v) {
  // A missing member gives the default, but a null one goes on to ParsePositiveInt and is refused.
  if (v == nullptr) return std::chrono::milliseconds(2000);
  ACS_ASSIGN_OR_RETURN(int64_t ms, ParsePositiveInt(*v, "atTimeoutMs"));
  // Raises short values instead of refusing them: 500 becomes 2000, 5000 stays 5000.
  return std::chrono::milliseconds(std::max<int64_t>(ms, 2000));
}

// The members that several operations read alike, each where the parameters give it.

// "broadcast": a dotted IPv4 address in its canonical form; "" when absent, null or empty.
Result<std::string> ReadBroadcast(const json::Json& params) {
  const json::Json* v = Find(params, "broadcast");
  if (v == nullptr) return std::string();
  std::string t = TextForm(v);
  if (t == "<nil>" || t.empty()) return std::string();
  auto c = CanonicalIPv4(t);
  if (!c) return InvalidArgumentError("invalid broadcast address " + text::Quote(t));
  return *c;
}

// "port": the discovery port, left as it is when absent.
Status ReadDiscoveryPort(const json::Json& params, int* port) {
  if (const json::Json* v = Find(params, "port")) {
    // A null "port" is present, so it fails here as "invalid discovery port <nil>" and does not
    // fall back to the default.
    ACS_ASSIGN_OR_RETURN(*port, ParsePositivePort(*v, "discovery port"));
  }
  return Status::Ok();
}

// "keyword": the wake keyword, left as it is when absent, null or empty.
void ReadKeyword(const json::Json& params, std::string* keyword) {
  if (const json::Json* v = Find(params, "keyword")) {
    std::string t = TextForm(v);
    if (!t.empty() && t != "<nil>") *keyword = t;
  }
}

// "targetMac", else "mac": the normalised MAC; "" when neither is given.
Result<std::string> ReadTargetMac(const json::Json& params) {
  // The first key present decides. A bad "targetMac" is an error even when "mac" holds a good
  // address.
  for (const char* key : {"targetMac", "mac"}) {
    const json::Json* v = Find(params, key);
    if (v == nullptr) continue;
    auto m = NormalizeMAC(TextForm(v));
    if (!m) return InvalidArgumentError(std::string("invalid ") + key);
    return *m;
  }
  return std::string();
}

}  // namespace

// Numbers and strings are both brought to `n` and then share one range check; booleans, nulls,
// arrays and objects are refused by type. `label` opens the range messages and follows "invalid"
// in the others.
Result<int> ParsePositivePort(const json::Json& v, std::string_view label) {
  const std::string l(label);
  int64_t n = 0;
  double d = 0;
  if (v.is_number()) {
    if (!WholeNumber(v, &d)) return InvalidArgumentError("invalid " + l + " " + json::Write(v));
    // Must come before the cast, since converting a double that does not fit int64_t is undefined.
    // A value such as 1e300 is whole and would otherwise reach it.
    if (d < -1e15 || d > 1e15) return InvalidArgumentError(l + " out of range: " + json::Write(v));
    n = static_cast<int64_t>(d);
  } else if (v.is_string()) {
    Result<int64_t> p = text::ParseInt64(text::TrimSpace(v.get<std::string>()));
    if (!p.ok())
      return InvalidArgumentError("invalid " + l + " " + text::Quote(v.get<std::string>()));
    n = *p;
  } else {
    return InvalidArgumentError("invalid " + l + " " +
                                (v.is_null() ? std::string("<nil>") : json::Write(v)));
  }
  // 1 and 65535 pass, 0 and 65536 do not; after this the narrowing to int loses nothing.
  if (n < 1 || n > 65535) return InvalidArgumentError(l + " out of range: " + std::to_string(n));
  return static_cast<int>(n);
}

// Gives one message for every kind of failure, unlike ParsePositivePort, which tells a malformed
// value from one out of range.
Result<int64_t> ParsePositiveInt(const json::Json& v, std::string_view label) {
  const Status bad = InvalidArgumentError(std::string(label) + " must be a positive integer");
  double d = 0;
  if (v.is_number()) {
    // 9e15 lies below 2^53, up to which a double holds whole numbers exactly, so the cast gives
    // back the number as written. The string branch parses straight to int64_t and needs no such
    // bound.
    if (!WholeNumber(v, &d) || d <= 0 || d > 9e15) return bad;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    Result<int64_t> p = text::ParseInt64(text::TrimSpace(v.get<std::string>()));
    if (!p.ok() || *p <= 0) return bad;
    return *p;
  }
  return bad;
}

// Null parameters are accepted: Find then gives nothing for each key and the result is made of
// defaults. The factory keyword is set first because ReadKeyword writes only when a keyword is
// given.
Result<ScanParams> ParseScanParams(const json::Json& params) {
  ScanParams p;
  p.keyword = FactoryKeyword();
  ACS_ASSIGN_OR_RETURN(p.broadcast, ReadBroadcast(params));
  ACS_RETURN_IF_ERROR(ReadDiscoveryPort(params, &p.port));
  ReadKeyword(params, &p.keyword);
  ACS_ASSIGN_OR_RETURN(p.at_timeout, ATTimeout(Find(params, "atTimeoutMs")));
  return p;
}

// An object is required because "currentIp" has no default. The MAC is optional here and stays
// empty when not given, which adoption does not allow.
Result<CheckParams> ParseCheckParams(const json::Json& params) {
  if (!params.is_object()) return InvalidArgumentError("missing check params");
  CheckParams p;
  ACS_ASSIGN_OR_RETURN(p.target_mac, ReadTargetMac(params));
  auto cur = CanonicalIPv4(TextForm(Find(params, "currentIp")));
  if (!cur) return InvalidArgumentError("invalid currentIp");
  p.current_ip = *cur;
  if (const json::Json* v = Find(params, "staticIp")) {
    auto s = CanonicalIPv4(TextForm(v));
    if (!s) return InvalidArgumentError("invalid staticIp");
    p.static_ip = *s;
  }
  ACS_RETURN_IF_ERROR(ReadDiscoveryPort(params, &p.port));
  ACS_ASSIGN_OR_RETURN(p.at_timeout, ATTimeout(Find(params, "atTimeoutMs")));
  return p;
}

Result<AdoptParams> ParseAdoptParams(const json::Json& params) {
  if (!params.is_object()) return InvalidArgumentError("missing adoption params");
  AdoptParams p;
  p.keyword = FactoryKeyword();
  ACS_ASSIGN_OR_RETURN(p.target_mac, ReadTargetMac(params));
  // ReadTargetMac reports a missing MAC as an empty string, not as an error, so the requirement is
  // enforced here.
  if (p.target_mac.empty()) return InvalidArgumentError("missing targetMac");
  auto cur = CanonicalIPv4(TextForm(Find(params, "currentIp")));
  if (!cur) return InvalidArgumentError("invalid currentIp");
  p.current_ip = *cur;
  if (const json::Json* v = Find(params, "mode")) {
    std::string m = text::ToLower(TextForm(v));
    if (m == "<nil>") m.clear();
    // Spellings are reduced to "static" and "auto": "Manual" becomes "manual" and then "static",
    // "DHCP" becomes "dhcp" and then "auto". Another word stays as it is, in lower case.
    if (m.empty() || m == "manual") m = "static";
    if (m == "dhcp" || m == "auto" || m == "auto-ip") m = "auto";
    p.mode = m;
  }
  // "staticIp" wins over "desiredIp", which wins over "ip". Mode "static" demands an IPv4 address
  // and stores its canonical form; in other modes the text is stored unchecked, so readers must
  // look at `mode` before they rely on it.
  const std::string s = FirstString(params, {"staticIp", "desiredIp", "ip"});
  if (p.mode == "static") {
    auto c = CanonicalIPv4(s);
    if (!c) return InvalidArgumentError("invalid staticIp");
    p.static_ip = *c;
  } else {
    p.static_ip = s;
  }
  // Pairs each key with the field it fills and its fixed message. An empty or null member is
  // skipped and leaves the field empty.
  for (auto [key, out, msg] : {std::tuple{"mask", &p.mask, "invalid mask"},
                               std::tuple{"gateway", &p.gateway, "invalid gateway"}}) {
    std::string t = TextForm(Find(params, key));
    if (t.empty() || t == "<nil>") continue;
    auto c = CanonicalIPv4(t);
    if (!c) return InvalidArgumentError(msg);
    *out = *c;
  }
  ACS_ASSIGN_OR_RETURN(p.broadcast, ReadBroadcast(params));
  ACS_RETURN_IF_ERROR(ReadDiscoveryPort(params, &p.port));
  // The setup port keeps 1901 and the TCP port keeps 0 when not given. As ParsePositivePort starts
  // at 1, a `tcp_port` of 0 can only mean that none was given.
  if (const json::Json* v = Find(params, "setupPort")) {
    ACS_ASSIGN_OR_RETURN(p.setup_port, ParsePositivePort(*v, "setup port"));
  }
  if (const json::Json* v = Find(params, "tcpPort")) {
    ACS_ASSIGN_OR_RETURN(p.tcp_port, ParsePositivePort(*v, "tcp port"));
  }
  ReadKeyword(params, &p.keyword);
  ACS_ASSIGN_OR_RETURN(p.at_timeout, ATTimeout(Find(params, "atTimeoutMs")));
  const json::Json* baud = Find(params, "baudRate");
  // The lower-case key is tried only when "baudRate" is missing altogether, and errors name
  // "baudRate" for both spellings. A `baud_rate` of 0 means not given.
  if (baud == nullptr) baud = Find(params, "baudrate");
  if (baud != nullptr) {
    ACS_ASSIGN_OR_RETURN(p.baud_rate, ParsePositiveInt(*baud, "baudRate"));
  }
  return p;
}

}  // namespace acs::discover::usr_dr134
