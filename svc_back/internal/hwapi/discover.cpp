// Adapter discovery: request normalisation, command payloads, final results, budgets, networks.
#include "svc_back/internal/hwapi/discover.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "common/text/text.h"
#include "svc_back/internal/hwapi/device_commands.h"
#include "svc_back/internal/hwapi/reply.h"

namespace acs::hwapi {

namespace {

using json::Json;

// Turns a discovery request body into a command payload for an adapter, and supplies what a caller
// needs to wait for its result. BuildDiscoverCommand reads the body strictly, normalises the
// shared fields and then the fields of the given kind, and returns the payload with its request id
// and timeout. That timeout feeds DiscoverWaitBudget, DiscoverResultIsFinal tells when a result
// ends the wait, and DiscoverTimeoutMessage words a wait that ran out. Separately,
// HostInterfaceAddresses lists the host's IPv4 addresses and DiscoverIPv4Networks groups them into
// networks.
std::string Quoted(const std::string& s) { return text::Quote(s); }

// Case, outer blanks and underscores don't matter: " USR_DR134 " becomes "usr-dr134", which is
// also the value for a blank name.
std::string NormalizeAdapter(const std::string& a) {
  std::string out = text::ToLower(text::TrimSpace(a));
  std::replace(out.begin(), out.end(), '_', '-');
  return out.empty() ? "usr-dr134" : out;
}

// Dotted IPv4, or an IPv4-mapped IPv6 text.
bool HasIPv4Form(const std::string& s) {
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return true;
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) return IN6_IS_ADDR_V4MAPPED(&a6);
  return false;
}

// The request id: trimmed and of the caller ids' form, or a new one with `prefix`.
Result<std::string> RequestID(const std::string& given, const char* prefix) {
  std::string id = text::TrimSpace(given);
  // Blank counts as not given, so it gets a new id instead of an error.
  if (id.empty()) return NewTraceID(prefix);
  if (!ValidCallerID(id)) return InvalidArgumentError("invalid requestId");
  return id;
}

// Fields shared by the four kinds of request. BuildDiscoverCommand normalises them once, before
// any payload is built.
struct Common {
  std::string request_id, adapter, network_interface, broadcast;
  int64_t timeout_ms = 0;
};

// broadcast is read just for the adoption kinds; scan and check requests leave it empty.
void ReadCommon(json::ObjectReader& rd, Common* c, bool with_broadcast) {
  rd.Str("requestId", &c->request_id);
  rd.Str("adapter", &c->adapter);
  rd.Str("networkInterface", &c->network_interface);
  if (with_broadcast) rd.Str("broadcast", &c->broadcast);
  rd.Int("timeoutMs", &c->timeout_ms);
}

// Parameters of one adoption, used for a single request and for each batch item. Empty text and 0
// mean not given, and AdoptParams leaves such optional values out.
struct Adopt {
  std::string target_mac, current_ip, mode, static_ip, mask, gateway;
  int64_t baud_rate = 0, tcp_port = 0;
};

void ReadAdopt(json::ObjectReader& rd, Adopt* a) {
  rd.Str("targetMac", &a->target_mac);
  rd.Str("currentIp", &a->current_ip);
  rd.Str("mode", &a->mode);
  rd.Str("staticIp", &a->static_ip);
  rd.Str("mask", &a->mask);
  rd.Str("gateway", &a->gateway);
  rd.Int("baudRate", &a->baud_rate);
  rd.Int("tcpPort", &a->tcp_port);
}

// Trims and maps first, then validates, so a field of blanks counts as missing. The first failing
// check decides the message.
Status NormalizeAdopt(Adopt* a, const std::string& broadcast) {
  a->target_mac = text::TrimSpace(a->target_mac);
  a->current_ip = text::TrimSpace(a->current_ip);
  a->mode = text::ToLower(text::TrimSpace(a->mode));
  // The aliases collapse to two names: blank and "manual" become "static", "dhcp" and "auto-ip"
  // become "auto". This must precede the staticIp check below, which compares with "static".
  if (a->mode.empty() || a->mode == "manual") a->mode = "static";
  if (a->mode == "dhcp" || a->mode == "auto-ip") a->mode = "auto";
  a->static_ip = text::TrimSpace(a->static_ip);
  a->mask = text::TrimSpace(a->mask);
  a->gateway = text::TrimSpace(a->gateway);
  if (a->target_mac.empty()) return InvalidArgumentError("targetMac is required");
  if (!broadcast.empty() && !HasIPv4Form(broadcast)) {
    return InvalidArgumentError("invalid broadcast address " + Quoted(broadcast));
  }
  if (a->current_ip.empty()) return InvalidArgumentError("currentIp is required");
  if (a->mode == "static" && a->static_ip.empty())
    return InvalidArgumentError("staticIp is required");
  if (a->baud_rate < 0)
    return InvalidArgumentError("invalid baudRate " + std::to_string(a->baud_rate));
  // 0 passes as "not given" and is later omitted; -1 and 65536 are refused.
  if (a->tcp_port < 0 || a->tcp_port > 65535)
    return InvalidArgumentError("invalid tcpPort " + std::to_string(a->tcp_port));
  return Status::Ok();
}

// One adoption's parameters; with `broadcast` for a single adoption.
std::map<std::string, Json> AdoptParams(const Adopt& a, const std::string& broadcast) {
  // These three are always sent; the rest only when set, so the receiver can tell an absent value
  // from a given one.
  std::map<std::string, Json> p = {
      {"currentIp", a.current_ip}, {"mode", a.mode}, {"targetMac", a.target_mac}};
  if (!a.static_ip.empty()) p["staticIp"] = a.static_ip;
  if (!a.mask.empty()) p["mask"] = a.mask;
  if (!a.gateway.empty()) p["gateway"] = a.gateway;
  if (!broadcast.empty()) p["broadcast"] = broadcast;
  if (a.baud_rate > 0) p["baudRate"] = a.baud_rate;
  if (a.tcp_port > 0) p["tcpPort"] = a.tcp_port;
  return p;
}

// Expects c to be normalised already, as its values are copied unchanged. An unset params leaves
// the member out altogether.
Json Payload(const Common& c, const char* cmd_type, std::optional<Json> params) {
  std::map<std::string, Json> m = {{"adapter", c.adapter},
                                   {"cmdType", cmd_type},
                                   {"requestId", c.request_id},
                                   {"timeoutMs", c.timeout_ms}};
  if (!c.network_interface.empty()) m["networkInterface"] = c.network_interface;
  if (params) m["params"] = std::move(*params);
  return json::FromMap(m);
}

// Objects of the caller's params with their keys in lexical order, at every depth.
Json SortedDeep(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, Json> m;
    // The std::map does the sorting, and the recursion reaches objects nested in arrays too.
    for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = SortedDeep(*it);
    return json::FromMap(m);
  }
  if (v.is_array()) {
    Json out = Json::array();
    // Array elements keep their order, since position carries meaning there.
    for (const auto& e : v) out.push_back(SortedDeep(e));
    return out;
  }
  return v;
}

}  // namespace

// Works in a fixed order: read all members, finish the strict reader, normalise the shared fields,
// then check and build for the kind. Errors from reading the body therefore win over errors about
// values.
Result<DiscoverCommand> BuildDiscoverCommand(DiscoverKind kind, const Json& body) {
  // Indexed by kind, so the order must follow the values of DiscoverKind.
  static const char* const kPrefixes[] = {"discover-line", "discover-check", "discover-adopt",
                                          "discover-batch-adopt"};
  Common c;
  json::ObjectReader rd(body, json::kStrict);
  ReadCommon(rd, &c, kind == kDiscoverAdopt || kind == kDiscoverBatchAdopt);
  std::optional<Json> scan_params;
  std::string check_mac, check_current, check_static;
  Adopt adopt;
  Json items;
  if (kind == kDiscoverScan) {
    Json p;
    bool present = false;
    rd.Raw("params", &p, &present);
    // An explicit null is treated like a missing member. Other types are kept for the object check
    // after Finish.
    if (present && !p.is_null()) scan_params = p;
  } else if (kind == kDiscoverCheck) {
    rd.Str("targetMac", &check_mac);
    rd.Str("currentIp", &check_current);
    rd.Str("staticIp", &check_static);
  } else if (kind == kDiscoverAdopt) {
    ReadAdopt(rd, &adopt);
  } else {
    rd.Raw("items", &items);
  }
  ACS_RETURN_IF_ERROR(rd.Finish());
  if (scan_params && !scan_params->is_object()) {
    return InvalidArgumentError("json: cannot decode value into field \"params\" of type object");
  }
  ACS_ASSIGN_OR_RETURN(c.request_id, RequestID(c.request_id, kPrefixes[kind]));
  c.adapter = NormalizeAdapter(c.adapter);
  c.network_interface = text::TrimSpace(c.network_interface);
  c.broadcast = text::TrimSpace(c.broadcast);
  DiscoverCommand out;
  if (kind == kDiscoverScan || kind == kDiscoverCheck) {
    // Zero or negative selects the default before the floor is tested, so the floor catches small
    // positive values only. For a check, 0 becomes 5000, 500 is refused and 90000 is cut to 60000;
    // a scan accepts 500.
    if (c.timeout_ms <= 0) c.timeout_ms = 5000;
    if (c.timeout_ms > 60000) c.timeout_ms = 60000;
    const int64_t floor = kind == kDiscoverScan ? 100 : 1000;
    if (c.timeout_ms < floor)
      return InvalidArgumentError("timeoutMs must be at least " + std::to_string(floor));
  } else {
    // Adoptions ignore the caller's timeoutMs and always run with this value.
    c.timeout_ms = 60000;
  }
  if (kind == kDiscoverScan) {
    std::optional<Json> params;
    // An empty params object is dropped, giving the same payload as no params.
    if (scan_params && !scan_params->empty()) params = SortedDeep(*scan_params);
    out.payload = Payload(c, "scan_line", std::move(params));
  } else if (kind == kDiscoverCheck) {
    check_mac = text::TrimSpace(check_mac);
    check_current = text::TrimSpace(check_current);
    check_static = text::TrimSpace(check_static);
    if (check_current.empty()) return InvalidArgumentError("currentIp is required");
    if (!HasIPv4Form(check_current))
      return InvalidArgumentError("invalid currentIp " + Quoted(check_current));
    if (!check_static.empty() && !HasIPv4Form(check_static)) {
      return InvalidArgumentError("invalid staticIp " + Quoted(check_static));
    }
    // currentIp is the one required address of a check; the MAC and static IP are added when
    // given.
    std::map<std::string, Json> p = {{"currentIp", check_current}};
    if (!check_mac.empty()) p["targetMac"] = check_mac;
    if (!check_static.empty()) p["staticIp"] = check_static;
    out.payload = Payload(c, "check_usr_dr134", json::FromMap(p));
  } else if (kind == kDiscoverAdopt) {
    ACS_RETURN_IF_ERROR(NormalizeAdopt(&adopt, c.broadcast));
    out.payload = Payload(c, "adopt_usr_dr134", json::FromMap(AdoptParams(adopt, c.broadcast)));
  } else {
    // The type is tested before emptiness, so an object or string gets the type error, while null,
    // a missing member and an empty list get the "required" one.
    if (!items.is_null() && !items.is_array()) {
      return InvalidArgumentError("json: cannot decode value into field \"items\" of type list");
    }
    if (items.is_null() || items.empty()) return InvalidArgumentError("items are required");
    if (!c.broadcast.empty() && !HasIPv4Form(c.broadcast)) {
      return InvalidArgumentError("invalid broadcast address " + Quoted(c.broadcast));
    }
    Json list = Json::array();
    // One bad item refuses the whole batch, and no payload is built. The index in the message
    // counts from 0, as in "item 0: targetMac is required".
    for (size_t i = 0; i < items.size(); ++i) {
      Common ignored;  // the batch's own values stand for every item
      Adopt a;
      json::ObjectReader ir(items[i], json::kStrict);
      ReadCommon(ir, &ignored, true);
      ReadAdopt(ir, &a);
      Status st = ir.Finish();
      // Normalising runs only after a clean read, so the read error is the one reported.
      if (st.ok()) st = NormalizeAdopt(&a, c.broadcast);
      if (!st.ok()) return InvalidArgumentError("item " + std::to_string(i) + ": " + st.message());
      // The empty broadcast keeps that member out of the items; the batch carries it once, beside
      // the list.
      list.push_back(json::FromMap(AdoptParams(a, "")));
    }
    std::map<std::string, Json> p = {{"items", std::move(list)}};
    if (!c.broadcast.empty()) p["broadcast"] = c.broadcast;
    out.payload = Payload(c, "batch_adopt_usr_dr134", json::FromMap(p));
  }
  out.request_id = c.request_id;
  out.timeout_ms = c.timeout_ms;
  return out;
}

// Either field can end the wait. "rejected" counts only as a phase, "error" and "timeout" only as
// a status, and "completed" as both. Missing or non-string fields read as empty and so aren't
// final.
bool DiscoverResultIsFinal(const Json& result) {
  auto text_of = [&](const char* k) {
    auto it = result.find(k);
    return it != result.end() && it->is_string() ? text::TrimSpace(it->get<std::string>())
                                                 : std::string();
  };
  const std::string phase = text_of("phase"), status = text_of("status");
  return phase == "completed" || phase == "rejected" || status == "completed" ||
         status == "error" || status == "timeout";
}

std::chrono::milliseconds DiscoverWaitBudget(DiscoverKind kind, int64_t timeout_ms) {
  // Adds five seconds to the command's own timeout, so the adapter can report its timeout before
  // the caller gives up. A scan with 5000 waits 10000 ms; one with 100 gives 5100 and is raised to
  // 8000. Batches skip the clamp.
  int64_t ms = timeout_ms + 5000;
  if (kind != kDiscoverBatchAdopt) ms = std::clamp<int64_t>(ms, 8000, 65000);
  return std::chrono::milliseconds(ms);
}

const char* DiscoverTimeoutMessage(DiscoverKind kind) {
  switch (kind) {
    case kDiscoverScan: return "timeout waiting for discovery result";
    case kDiscoverCheck: return "timeout waiting for discovery check result";
    case kDiscoverAdopt: return "timeout waiting for discovery adoption result";
    default: return "timeout waiting for batch discovery adoption result";
  }
}

Result<std::vector<InterfaceAddress>> HostInterfaceAddresses() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return InternalError(std::string("list network interfaces: ") + std::strerror(errno));
  std::vector<InterfaceAddress> out;
  for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before its family
    // is read. The casts below rely on the AF_INET test.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr)
      continue;
    InterfaceAddress a;
    a.interface_name = i->ifa_name;
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.broadcast = (i->ifa_flags & IFF_BROADCAST) != 0;
    a.ip = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    a.mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    out.push_back(std::move(a));
  }
  // The entries hold their own copies of the names and addresses, so the list can be released
  // here.
  freeifaddrs(list);
  return out;
}

// Works on the passed addresses alone, without asking the system, so the result depends only on
// its input.
Json DiscoverIPv4Networks(const std::vector<InterfaceAddress>& addrs) {
  auto dotted = [](uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
           std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
  };
  struct Entry {
    uint32_t network = 0;
    int prefix = 0;
    std::string broadcast;
    std::vector<std::string> ips, names;
  };
  std::map<std::pair<uint32_t, int>, Entry> nets;
  // Skips blanks and repeats, as several addresses of one interface would otherwise list its name
  // more than once.
  auto add_unique = [](std::vector<std::string>& v, const std::string& s) {
    std::string t = text::TrimSpace(s);
    if (!t.empty() && std::find(v.begin(), v.end(), t) == v.end()) v.push_back(t);
  };
  for (const auto& a : addrs) {
    if (!a.up || a.loopback || !a.broadcast) continue;
    // Only contiguous masks.
    const uint32_t inv = ~a.mask;
    if ((inv & (inv + 1)) != 0) continue;
    const int prefix = __builtin_popcount(a.mask);
    const uint32_t network = a.ip & a.mask;
    Entry& e = nets[{network, prefix}];
    e.network = network;
    e.prefix = prefix;
    e.broadcast = dotted(a.ip | inv);
    add_unique(e.ips, dotted(a.ip));
    add_unique(e.names, a.interface_name);
  }
  Json list = Json::array();
  for (auto& [key, e] : nets) {
    std::sort(e.ips.begin(), e.ips.end());
    std::sort(e.names.begin(), e.names.end());
    Json o = Json::object();
    o["network"] = dotted(e.network) + "/" + std::to_string(e.prefix);
    o["broadcast"] = e.broadcast;
    if (!e.ips.empty()) o["localIps"] = e.ips;
    if (!e.names.empty()) o["interfaceNames"] = e.names;
    list.push_back(std::move(o));
  }
  return json::SortedObject({{"networks", std::move(list)}});
}

}  // namespace acs::hwapi
