// The scan: wake every adapter one datagram reaches, collect their discovery replies for the
// command's time-out, ask each adapter on a host subnet for its serial number, then send them out
// of AT mode.
#include <map>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_discover/internal/usr_dr134/driver.h"

namespace acs::discover::usr_dr134 {

namespace {

constexpr auto kReadSlice = std::chrono::milliseconds(100);
// The serial queries and the exit from AT mode after the collection window share this much time
// in all, so that a scan answers within its time-out plus the margin its sender allows (5 s).
constexpr auto kAfterWindowBudget = std::chrono::milliseconds(4000);

struct BroadCandidate {
  ParsedResponse response;
  int count = 0;
  std::string last_line;
};

void Merge(std::map<std::string, BroadCandidate>& m, const ParsedResponse& r) {
  const std::string key = DedupKey(r);
  if (key.empty()) return;
  auto it = m.find(key);
  if (it == m.end()) {
    m[key] = BroadCandidate{r, 1, r.raw_line};
    return;
  }
  BroadCandidate& e = it->second;
  e.count++;
  e.last_line = r.raw_line;
  for (auto [have, got] :
       {std::pair{&e.response.ip, &r.ip}, std::pair{&e.response.from_ip, &r.from_ip},
        std::pair{&e.response.model, &r.model}, std::pair{&e.response.mac, &r.mac},
        std::pair{&e.response.serial, &r.serial}, std::pair{&e.response.firmware, &r.firmware},
        std::pair{&e.response.raw_line, &r.raw_line}}) {
    if (have->empty()) *have = *got;
  }
}

// The AT time-out, but never past the command's deadline.
adapters::Context ATLimit(const adapters::Context& ctx, std::chrono::milliseconds at_timeout) {
  return ctx.WithoutDeadline()
      .WithTimeout(at_timeout)
      .WithDeadline(ctx.deadline().value_or(adapters::SteadyClock::now() + at_timeout));
}

void Annotate(adapters::Candidate& c, const std::string& iface, const ScanParams& p,
              const ATSession& session, const adapters::Context& ctx) {
  const bool local = AdoptTargetIsOnLocalIPv4Subnet(iface, c.ip);
  c.local_subnet = local;
  c.reachable = false;
  if (!local) {
    c.raw["addressable"] = false;
    c.raw["addressabilityCheck"] = "skipped-cross-subnet";
    return;
  }
  c.raw["addressabilityCheck"] = "AT+SN?";
  adapters::Context limit = ATLimit(ctx, p.at_timeout);
  Result<ATSession> aimed = session.Addressed(c.ip);
  Result<std::string> reply =
      aimed.ok() ? aimed->ReadCommand(limit, "AT+SN?") : Result<std::string>(aimed.status());
  if (!reply.ok()) {
    c.raw["addressable"] = false;
    c.raw["addressabilityError"] = reply.status().message();
    return;
  }
  const std::string serial = ShownText(ParseOKValue(*reply).value_or(""));
  c.serial_number = serial;
  c.raw["serialNumber"] = serial;
  c.raw["serialSource"] = "addressed-at";
  c.raw["addressable"] = true;
  c.reachable = true;
}

}  // namespace

// The probe target: the named interface's broadcast, else an explicit broadcast other than the
// limited one, else 255.255.255.255. None when a named interface has no IPv4 broadcast.
std::optional<uint32_t> ProbeTarget(const std::string& iface_in, const std::string& broadcast_in) {
  const std::string iface = text::TrimSpace(iface_in);
  const auto explicit_bc = ParseIPv4(text::TrimSpace(broadcast_in));
  if (!iface.empty()) return InterfaceBroadcast(iface);
  if (explicit_bc && *explicit_bc != 0xFFFFFFFFu) return *explicit_bc;
  return 0xFFFFFFFFu;
}

uint32_t ResolveBroadcastTarget(const std::string& iface, const std::string& broadcast) {
  return ProbeTarget(iface, broadcast).value_or(0xFFFFFFFFu);
}

Result<adapters::ScanResult> Driver::Discover(const adapters::Context& ctx,
                                              const adapters::ScanRequest& req) {
  ACS_ASSIGN_OR_RETURN(auto turn, Turn(ctx, "scan " + req.request_id));
  return ScanLocked(ctx, req);
}

Result<adapters::ScanResult> Driver::ScanLocked(const adapters::Context& ctx,
                                                const adapters::ScanRequest& req) {
  ACS_ASSIGN_OR_RETURN(ScanParams p, ParseScanParams(req.params));
  std::optional<uint32_t> target = ProbeTarget(req.network_interface, p.broadcast);
  if (!target) return InvalidArgumentError("send discovery probe: no probe targets");
  ATClient client = NewATClient(p.port, p.at_timeout, FormatIPv4(*target));
  client.wake = p.keyword;

  adapters::SteadyTime until;
  const auto now = adapters::SteadyClock::now();
  if (ctx.deadline()) {
    until = req.timeout > std::chrono::milliseconds::zero()
                ? std::min(*ctx.deadline(), now + req.timeout)
                : *ctx.deadline();
  } else {
    until =
        now + (req.timeout > std::chrono::milliseconds::zero() ? req.timeout
                                                               : std::chrono::milliseconds(2000));
  }

  Result<ATSession> session = EnterNetworkATSession(client, ctx, until);
  if (!session.ok()) return adapters::Wrap("send discovery probe", session.status());
  std::map<std::string, BroadCandidate> found;
  if (session->discovery()) Merge(found, *session->discovery());
  std::shared_ptr<UdpSocket> conn = session->conn();
  while (!ctx.Done() && adapters::SteadyClock::now() < until) {
    conn->SetDeadline(ctx.Bound(std::min(until, adapters::SteadyClock::now() + kReadSlice)));
    Result<UdpSocket::Datagram> d = conn->Receive();
    if (d.ok()) {
      if (auto r = ParseResponseLine(d->data)) {
        r->from_ip = FormatIPv4(d->from_ip);
        Merge(found, *r);
      }
      continue;
    }
    if (adapters::IsTimeout(d.status())) continue;
    if (ctx.Done()) break;
  }

  const adapters::Context after = ctx.WithoutDeadline().WithDeadline(until + kAfterWindowBudget);
  adapters::ScanResult out;
  out.status = "completed";
  for (auto& [key, e] : found) {
    adapters::Candidate c;
    // Listed, and later reached, at the address its reply came from; what it claims is shown
    // beside it when that differs.
    c.ip = e.response.from_ip.empty() ? e.response.ip : e.response.from_ip;
    c.mac = e.response.mac;
    c.model = e.response.model;
    c.firmware = e.response.firmware;
    c.source = std::string(kAdapterName);
    c.seen_at = text::FormatRFC3339Nano(std::chrono::system_clock::now());
    c.raw = json::Json::object();
    c.raw["line"] = e.response.raw_line;
    if (CanonicalIPv4(e.response.ip).value_or(e.response.ip) != c.ip)
      c.raw["claimedIp"] = e.response.ip;
    c.raw["dedupeKey"] = key;
    c.raw["responseCount"] = e.count;
    if (e.count > 1) c.raw["lastLine"] = e.last_line;
    Annotate(c, req.network_interface, p, *session, after);
    out.candidates.push_back(std::move(c));
  }
  if (!found.empty()) {
    session->Command(ATLimit(after, p.at_timeout), "AT+ENTM").status().IgnoreError();
  }
  session->Close().IgnoreError();
  out.message = "USR-DR134 read-only UDP broadcast scan completed; targets: " +
                HostPort(*target, client.port);
  return out;
}

}  // namespace acs::discover::usr_dr134
