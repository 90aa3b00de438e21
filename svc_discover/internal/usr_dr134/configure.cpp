// The configuration sequence of one adapter in AT mode, and the single adoption.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_discover/internal/usr_dr134/driver.h"
#include "svc_discover/internal/usr_dr134/raw.h"

namespace acs::discover::usr_dr134 {

// Gives an adapter a fixed address over AT commands and checks that its TCP port answers there
// after the restart. Driver::Adopt takes the driver's single change turn, then reaches the adapter
// either over a raw link by MAC or, after a scan, through a network AT session aimed at its
// current IP. Both ways end in RunSequence, which needs a session already in AT mode: it reads the
// settings, writes, saves, restarts and waits for the endpoint. SequenceOutcome carries what was
// done, so a failure halfway still tells how far the adapter got. The replaceable dialer sits
// behind g_dial_mu, the turn's state behind turn_mu_.
uint32_t ResolveBroadcastTarget(const std::string& iface, const std::string& broadcast);

namespace {

// Pause after a written AT+WANN, before the next command goes to the adapter.
constexpr auto kNetworkConfigSettleTime = std::chrono::seconds(1);
// The log line in WaitForTCPEndpoint spells out 300ms by hand, so change both together.
constexpr auto kDialAttempt = std::chrono::milliseconds(300);
constexpr auto kDialTick = std::chrono::milliseconds(250);

Mutex g_dial_mu;
TCPDialer g_dialer GUARDED_BY(g_dial_mu);

struct SocketConfig {
  std::string mode, addr;
  int port = 0;
};

struct NetworkConfig {
  std::string mode, ip, mask, gateway;
  bool dhcp_enabled = false;
  // Either answer is enough: the mode field of AT+WANN or the separate AT+DHCPEN switch.
  bool IsDHCP() const { return dhcp_enabled || text::AsciiUpper(mode) == "DHCP"; }
};

// Empty fields are kept, so "a,,b" gives three entries and an empty string gives one. Callers can
// therefore read the first entry without a size check.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t k = s.find(',', at);
    out.push_back(s.substr(at, k == std::string::npos ? std::string::npos : k - at));
    if (k == std::string::npos) return out;
    at = k + 1;
  }
}

// Adapter-reported texts that go back into a command must not carry control characters or
// separators of the command line.
bool SafeField(std::string_view s) {
  // Read as unsigned char so that bytes from 0x80 up do not turn negative and fail the test
  // against 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ',' || c == '=') return false;
  }
  return true;
}

// Expects at least three fields and ignores later ones. Port 0 is accepted here; RunSequenceSteps
// treats it as not set.
Result<SocketConfig> ParseSocketConfig(const std::string& value) {
  std::vector<std::string> f = SplitComma(value);
  if (f.size() < 3)
    return InvalidArgumentError("AT+SOCK response is not a <mode,address,port> triple: " +
                                text::Quote(value));
  const std::string pf = text::TrimSpace(f[2]);
  // Nine digits at most keep std::stoi from overflowing: 999999999 still fits an int, and the
  // range test below then rejects it.
  bool digits = !pf.empty() && pf.size() <= 9;
  for (char c : pf) digits = digits && c >= '0' && c <= '9';
  if (!digits) return InvalidArgumentError("invalid AT+SOCK port " + text::Quote(pf));
  const int port = std::stoi(pf);
  if (port > 65535)
    return InvalidArgumentError("AT+SOCK port out of range: " + std::to_string(port));
  return SocketConfig{text::AsciiUpper(text::TrimSpace(f[0])), text::TrimSpace(f[1]), port};
}

// Only tests whether the port accepts a connection; the socket is closed without sending anything.
// The address must be an IPv4 address, a colon and a numeric port, as WaitForTCPEndpoint builds
// it.
Status DefaultDial(const adapters::Context& ctx, const std::string& host_port,
                   std::chrono::milliseconds timeout) {
  const size_t colon = host_port.rfind(':');
  auto ip = ParseIPv4(host_port.substr(0, colon));
  if (!ip) return InvalidArgumentError("dial tcp " + host_port + ": invalid address");
  // A blocking connect could last far longer than the timeout, so the connection is started here
  // and awaited with poll.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("dial tcp " + host_port, errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(*ip);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(host_port.substr(colon + 1))));
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno != EINPROGRESS) {
    Status st = ErrnoError("dial tcp " + host_port, errno);
    ::close(fd);
    return st;
  }
  if (r != 0) {
    const adapters::SteadyTime deadline = ctx.Bound(adapters::SteadyClock::now() + timeout);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - adapters::SteadyClock::now());
    pollfd p{fd, POLLOUT, 0};
    int pr = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (pr <= 0) {
      ::close(fd);
      return DeadlineExceededError("dial tcp " + host_port + ": i/o timeout");
    }
    // poll also reports a refused connection as writable, so the socket's own error decides
    // whether the connection was made.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      ::close(fd);
      return ErrnoError("dial tcp " + host_port, err);
    }
  }
  ::close(fd);
  return Status::Ok();
}

// Dials until one attempt succeeds or the context ends; there is no limit on attempts, so the
// caller's context sets how long a restarting adapter may take.
Status WaitForTCPEndpoint(const adapters::Context& ctx, const std::string& ip_in, int port) {
  const std::string ip = text::TrimSpace(ip_in);
  if (!ParseIPv4(ip))
    return InvalidArgumentError("wait TCP endpoint: invalid final IP " + text::Quote(ip));
  if (port < 1 || port > 65535)
    return InvalidArgumentError("wait TCP endpoint " + ip + ": missing TCP server port");
  const std::string addr = ip + ":" + std::to_string(port);
  Logf("svc_discover: usr-dr134 waiting TCP endpoint after reboot target=%s attemptTimeout=300ms",
       addr.c_str());
  TCPDialer dial;
  {
    MutexLock lock(g_dial_mu);
    dial = g_dialer;
  }
  // With no dialer installed the real TCP one is used.
  if (!dial) dial = DefaultDial;
  Status last;
  // Attempts start on a 250 ms beat. One refused after 5 ms sleeps until 250; one that times out
  // at 300 has passed that tick, so the next starts at once and the tick moves on to 500.
  adapters::SteadyTime next_tick = adapters::SteadyClock::now() + kDialTick;
  for (;;) {
    last = dial(ctx, addr, kDialAttempt);
    if (last.ok()) {
      Logf("svc_discover: usr-dr134 TCP endpoint available after reboot target=%s", addr.c_str());
      return Status::Ok();
    }
    const auto now = adapters::SteadyClock::now();
    Status waited = now < next_tick ? ctx.Sleep(next_tick - now) : ctx.Err();
    while (next_tick <= adapters::SteadyClock::now()) next_tick += kDialTick;
    if (!waited.ok()) {
      Logf("svc_discover: usr-dr134 TCP endpoint wait failed target=%s err=%s lastDialErr=%s",
           addr.c_str(), waited.message().c_str(), last.message().c_str());
      // Keeps the code of the ended wait, so callers can still tell a timeout from a cancellation,
      // and adds the last dial error as the likely reason.
      return Status(waited.code(), "wait TCP endpoint " + addr + " after reboot: " +
                                       waited.message() + "; last dial error: " + last.message());
    }
  }
}

// Sends the commands in order and stops at the first failure. Names go into `applied` only after
// the adapter has accepted the command, and the result messages are built from that list; a null
// `applied` is allowed.
Status RunATCommands(const adapters::Context& ctx, ATCommandSession& s,
                     const std::vector<std::string>& cmds, std::vector<std::string>* applied) {
  for (const std::string& cmd : cmds) {
    const std::string name = CommandName(cmd);
    Result<std::string> r = s.Command(ctx, cmd);
    if (!r.ok()) return adapters::Wrap(name + " failed", r.status());
    // An OK answer is not enough for the save: its value must be "saved" in any letter case.
    // Otherwise the run ends here and the restart that follows in the list is not sent.
    if (name == "AT+CFGTF") {
      auto v = ParseOKValue(*r);
      if (!v || text::ToLower(text::TrimSpace(*v)) != "saved") {
        return FailedPreconditionError(name + " failed: settings were not saved, response " +
                                       text::Quote(*r));
      }
    }
    if (applied) applied->push_back(name);
    // The "=" tells a write from a query; only a write changes the network settings and needs the
    // pause.
    if (name == "AT+WANN" && cmd.find('=') != std::string::npos) {
      ACS_RETURN_IF_ERROR(ctx.Sleep(kNetworkConfigSettleTime));
    }
  }
  return Status::Ok();
}

// Changes only the baud rate and repeats the adapter's other fields. With 9600 wanted and a
// reported value of "115200,8,1,NONE", the command becomes "AT+UART=9600,8,1,NONE".
Result<std::string> BuildUARTSetCommand(const adapters::Context& ctx, ATCommandSession& s,
                                        int64_t baud) {
  Result<std::string> r = s.ReadCommand(ctx, "AT+UART?");
  if (!r.ok()) return adapters::Wrap("read UART settings", r.status());
  const std::string value = ParseOKValue(*r).value_or("");
  std::vector<std::string> f = SplitComma(value);
  if (f.size() < 4)
    return InvalidArgumentError("read UART settings: unexpected AT+UART value " +
                                text::Quote(value));
  std::string cmd = "AT+UART=" + std::to_string(baud);
  for (size_t i = 1; i < f.size(); ++i) {
    const std::string t = text::TrimSpace(f[i]);
    // These fields come from the adapter, and a comma, "=" or line break in one would change the
    // command being built.
    if (!SafeField(t))
      return InvalidArgumentError("read UART settings: unexpected AT+UART value " +
                                  text::Quote(value));
    cmd += "," + t;
  }
  return cmd;
}

// The mask and gateway of the final address: the given ones, else the host's subnet that holds
// the address and the default route's gateway on it.
Status ResolveMaskAndGateway(const std::string& final_ip, std::string* mask, std::string* gateway) {
  // With both values given the host is not consulted, so the final address may then lie on a
  // subnet the host does not have.
  if (!mask->empty() && !gateway->empty()) return Status::Ok();
  auto ip = ParseIPv4(final_ip);
  std::optional<IfAddr> net = ip ? HostSubnetOf(*ip) : std::nullopt;
  if (!net) {
    return InvalidArgumentError("mask and gateway are required for " + final_ip +
                                ": it lies on no subnet of this host");
  }
  // A given mask must already be a valid dotted address here, as the parse result is used without
  // a test.
  const uint32_t m = mask->empty() ? net->mask : *ParseIPv4(*mask);
  if (mask->empty()) *mask = FormatIPv4(m);
  if (gateway->empty()) {
    for (uint32_t gw : DefaultGateways()) {
      if ((gw & m) == (*ip & m)) {
        *gateway = FormatIPv4(gw);
        break;
      }
    }
    if (gateway->empty())
      return InvalidArgumentError("gateway is required for " + final_ip +
                                  ": no default route of this host lies on its subnet");
  }
  return Status::Ok();
}

// What one run of the sequence did: the commands the adapter took, where it is to answer
// afterwards, whether its TCP endpoint answered there, and the sequence's own error (ok when the
// endpoint answered).
struct SequenceOutcome {
  std::string final_ip;
  // Stays 0 until a port has been settled; SequenceDetails leaves out the endpoint while it is 0.
  int tcp_port = 0;
  // Command names without their arguments, in the order sent.
  std::vector<std::string> applied;
  bool answered = false;
  Status error;
};

// The sequence's steps up to the endpoint wait; `out` keeps what was done when one fails.
Status RunSequenceSteps(const adapters::Context& ctx, ATCommandSession& s, const AdoptParams& p,
                        bool item_form, SequenceOutcome* out) {
  // All reads, the UART one included, come before the first write. If one fails, `applied` is
  // still empty and ConfigureAdapter can return a plain error.
  Result<std::string> sock = s.ReadCommand(ctx, "AT+SOCK?");
  if (!sock.ok()) {
    // Only ConfigureAdapter's form names the old IP as unreachable; the item form keeps the
    // general message below.
    if (!item_form && (adapters::IsTimeout(sock.status()) || ctx.Done())) {
      return adapters::Wrap("old IP " + p.current_ip + " is unreachable/addressed AT timed out",
                            sock.status());
    }
    return adapters::Wrap("read socket config", sock.status());
  }
  Result<SocketConfig> sc = ParseSocketConfig(ParseOKValue(*sock).value_or(""));
  if (!sc.ok()) return adapters::Wrap("read socket config", sc.status());
  // The requested port wins over the one the adapter reports. With neither there would be no known
  // port to wait on after the restart, so the run stops before any write.
  if (p.tcp_port > 0) {
    out->tcp_port = p.tcp_port;
  } else if (sc->port > 0) {
    out->tcp_port = sc->port;
  } else {
    return FailedPreconditionError(
        "target TCP server port is not set: adapter reports mode " + sc->mode +
        " with port 0 (random local port); pass tcpPort in adoption params");
  }
  Result<std::string> wann = s.ReadCommand(ctx, "AT+WANN?");
  if (!wann.ok()) return adapters::Wrap("read network config", wann.status());
  NetworkConfig nc;
  {
    std::vector<std::string> f = SplitComma(ParseOKValue(*wann).value_or(""));
    // Missing fields become empty strings, so the four reads below stay in bounds on a short
    // answer.
    f.resize(std::max<size_t>(f.size(), 4));
    nc.mode = text::AsciiUpper(text::TrimSpace(f[0]));
    nc.ip = text::TrimSpace(f[1]);
    nc.mask = text::TrimSpace(f[2]);
    nc.gateway = text::TrimSpace(f[3]);
  }
  Result<std::string> dhcp = s.ReadCommand(ctx, "AT+DHCPEN?");
  if (!dhcp.ok()) return adapters::Wrap("read DHCP mode", dhcp.status());
  nc.dhcp_enabled = text::AsciiUpper(text::TrimSpace(ParseOKValue(*dhcp).value_or(""))) == "ON";

  // The new address when one is given and differs, else the current one. Everything below, and the
  // endpoint wait, uses this address.
  out->final_ip = p.static_ip != p.current_ip && !p.static_ip.empty() ? p.static_ip : p.current_ip;
  std::vector<std::string> cmds = {"AT+UARTTL=0,1024", "AT+RFCEN=ON", "AT+UARTCLBUF=ON"};
  if (p.baud_rate > 0) {
    ACS_ASSIGN_OR_RETURN(std::string uart, BuildUARTSetCommand(ctx, s, p.baud_rate));
    cmds.push_back(uart);
  }
  // The socket is already set to the final address, although the adapter still answers at the
  // current one until it restarts.
  cmds.push_back("AT+SOCK=TCPS," + out->final_ip + "," + std::to_string(out->tcp_port));
  // An address change needs a full AT+WANN. If the address stays but DHCP is on, the same address
  // is written as static, so a new lease cannot move it. If it stays and is already static, no
  // AT+WANN is sent.
  if (out->final_ip != p.current_ip) {
    std::string mask = p.mask, gateway = p.gateway;
    ACS_RETURN_IF_ERROR(ResolveMaskAndGateway(out->final_ip, &mask, &gateway));
    cmds.push_back("AT+WANN=STATIC," + out->final_ip + "," + mask + "," + gateway);
  } else if (nc.IsDHCP()) {
    // The adapter's own mask and gateway are sent back only when they are addresses.
    std::string mask = CanonicalIPv4(nc.mask).value_or(""),
                gateway = CanonicalIPv4(nc.gateway).value_or("");
    if (mask.empty()) mask = p.mask;
    if (gateway.empty()) gateway = p.gateway;
    ACS_RETURN_IF_ERROR(ResolveMaskAndGateway(out->final_ip, &mask, &gateway));
    cmds.push_back("AT+WANN=STATIC," + out->final_ip + "," + mask + "," + gateway);
  }
  // The save has to precede the restart, and AT+Z has to stay last: FailedSequenceMessage takes it
  // as the sign that every command was accepted.
  cmds.push_back("AT+CFGTF");
  cmds.push_back("AT+Z");
  return RunATCommands(ctx, s, cmds, &out->applied);
}

// Waits for the endpoint only when all commands went through. The outcome is returned whole on
// failure too, with `applied` showing how far it got.
SequenceOutcome RunSequence(const adapters::Context& ctx, ATCommandSession& s, const AdoptParams& p,
                            bool item_form) {
  SequenceOutcome out;
  out.error = RunSequenceSteps(ctx, s, p, item_form, &out);
  if (!out.error.ok()) return out;
  out.error = WaitForTCPEndpoint(ctx, out.final_ip, out.tcp_port);
  out.answered = out.error.ok();
  return out;
}

// Meant for an outcome whose endpoint answered, which is why `reachable` is set without another
// test. Identity fields come from `base`, address and port from the outcome; the requested MAC
// fills in when `base` has none.
adapters::Candidate AdoptedCandidate(const adapters::Candidate& base, const AdoptParams& p,
                                     const SequenceOutcome& o) {
  adapters::Candidate c;
  c.ip = o.final_ip;
  c.mac = text::TrimSpace(base.mac).empty() ? p.target_mac : base.mac;
  c.serial_number = base.serial_number;
  c.model = base.model;
  c.firmware = base.firmware;
  c.tcp_port = o.tcp_port;
  // The scan's raw data is kept and extended. Anything but an object is replaced by an empty one,
  // so that the key below can be set.
  c.raw = base.raw.is_object() ? base.raw : json::Json::object();
  c.raw["postRebootCheck"] = "tcp-endpoint";
  c.source = std::string(kAdapterName);
  c.seen_at = text::FormatRFC3339Nano(std::chrono::system_clock::now());
  c.reachable = true;
  c.local_subnet = AdoptTargetIsOnLocalIPv4Subnet("", o.final_ip);
  return c;
}

// What the sequence did, for the result whether it succeeded or not: the commands the adapter
// took, and once it was told where to answer, that address and whether it answered there.
json::Json SequenceDetails(const SequenceOutcome& o) {
  json::Json cmds = json::Json::array();
  for (const std::string& n : o.applied) cmds.push_back(n);
  json::Json d = json::Json::object({{"commands", cmds}, {"mode", "static"}});
  if (o.tcp_port > 0) d["tcpPort"] = o.tcp_port;
  // The port is settled before the final address, so a failure while reading the network settings
  // reports tcpPort without an endpoint.
  if (!o.final_ip.empty() && o.tcp_port > 0) {
    d["endpoint"] = o.final_ip + ":" + std::to_string(o.tcp_port);
    d["endpointAnswered"] = o.answered;
  }
  return d;
}

// The message of a sequence that failed: whether the adapter took its new settings and where it
// did not answer.
std::string FailedSequenceMessage(const SequenceOutcome& o) {
  // With AT+Z as the last accepted command, the failure can only come from the endpoint wait.
  const bool restarted = !o.applied.empty() && o.applied.back() == "AT+Z";
  if (restarted) {
    return "USR-DR134 saved its new settings and restarted, but its TCP endpoint did not answer "
           "at " +
           o.final_ip + ":" + std::to_string(o.tcp_port);
  }
  if (!o.applied.empty()) {
    return "USR-DR134 configuration stopped after " + o.applied.back() +
           "; the adapter was not restarted";
  }
  return "USR-DR134 configuration failed before any setting was changed";
}

constexpr const char* kAdoptedMessage =
    "USR-DR134 static IP adoption completed and TCP endpoint is available";

// The outcome of the sequence as an item result: completed with the adopted candidate, or an
// error with what was done and the sequence's own error.
adapters::BatchAdoptItemResult SequenceResult(const SequenceOutcome& o, const AdoptParams& p,
                                              const adapters::Candidate& base) {
  adapters::BatchAdoptItemResult r;
  r.target_mac = p.target_mac;
  r.current_ip = p.current_ip;
  r.details = SequenceDetails(o);
  if (!o.error.ok()) {
    r.status = "error";
    r.message = FailedSequenceMessage(o);
    r.error = o.error.message();
    return r;
  }
  r.status = "completed";
  r.message = kAdoptedMessage;
  r.candidate = AdoptedCandidate(base, p, o);
  return r;
}

}  // namespace

// An empty dialer restores DefaultDial. A wait already running keeps the dialer it copied at its
// start.
void SetTCPDialer(TCPDialer dialer) {
  MutexLock lock(g_dial_mu);
  g_dialer = std::move(dialer);
}

// The session must already be in AT mode and aimed at the right adapter. There is no scan result
// on this path, so the candidate starts from the requested IP and MAC. Failures are put into the
// item, not returned as a status.
adapters::BatchAdoptItemResult ConfigureAlreadyInATMode(const adapters::Context& ctx,
                                                        ATCommandSession& session,
                                                        const AdoptParams& p) {
  adapters::BatchAdoptItemResult r;
  r.target_mac = p.target_mac;
  r.current_ip = p.current_ip;
  r.status = "error";
  if (p.mode != "static") {
    r.error = "auto ip is not implemented";
    return r;
  }
  adapters::Candidate base;
  base.ip = p.current_ip;
  base.mac = p.target_mac;
  base.source = std::string(kAdapterName);
  return SequenceResult(RunSequence(ctx, session, p, true), p, base);
}

// The form for a network session with a scanned candidate as `base`. A failed sequence can come
// back in two ways, as a bad status or as a result with status "error", so callers have to look at
// both.
Result<adapters::AdoptResult> ConfigureAdapter(const adapters::Context& ctx,
                                               ATCommandSession& session, const AdoptParams& p,
                                               const adapters::Candidate& base) {
  SequenceOutcome o = RunSequence(ctx, session, p, false);
  // Nothing was changed on the adapter: the plain error. Once it took a setting, what it took
  // and where it answers (or does not) are the result.
  if (!o.error.ok() && o.applied.empty()) return o.error;
  adapters::BatchAdoptItemResult item = SequenceResult(o, p, base);
  adapters::AdoptResult r;
  r.status = item.status;
  r.message = item.message;
  r.error = item.error;
  r.candidate = item.candidate;
  r.details = item.details;
  return r;
}

// Opens the link, enters AT mode, verifies, then configures. Each of the first three can end the
// item with status "error" before any command of the sequence is sent.
adapters::BatchAdoptItemResult ConfigureViaRawLink(const adapters::Context& ctx,
                                                   const std::string& iface, const AdoptParams& p) {
  adapters::BatchAdoptItemResult r;
  r.target_mac = p.target_mac;
  r.current_ip = p.current_ip;
  r.status = "error";
  Result<std::unique_ptr<RawATSession>> s = RawATSession::Open(iface, p);
  if (!s.ok()) {
    r.error = s.status().message();
    return r;
  }
  Logf(
      "svc_discover: usr-dr134 batch configure via raw unicast-by-MAC targetMac=%s currentIp=%s "
      "iface=%s",
      p.target_mac.c_str(), p.current_ip.c_str(), (*s)->interface_name().c_str());
  Status st = (*s)->EnterATMode(ctx);
  if (!st.ok()) {
    r.error = "enter raw addressed AT mode on " + p.current_ip + " (mac " + p.target_mac +
              "): " + st.message();
    return r;
  }
  st = (*s)->Verify(p);
  if (!st.ok()) {
    r.error = st.message();
    return r;
  }
  // Replaces the whole item prepared above, so the transport note has to be added afterwards.
  r = ConfigureAlreadyInATMode(ctx, **s, p);
  // For a mode other than "static" the sequence never ran and left no details object to add to.
  if (!r.details.is_object()) r.details = json::Json::object();
  r.details["transport"] = "raw-unicast-mac";
  return r;
}

namespace {

// The single-adoption counterpart of ConfigureViaRawLink. Failures before the sequence return as a
// status, which Adopt may answer by falling back. Once the sequence has run, its failure is a
// result with status "error", so Adopt does not configure the adapter a second time by the other
// way.
Result<adapters::AdoptResult> AdoptCrossSubnetViaRawLink(const adapters::Context& ctx,
                                                         const std::string& iface,
                                                         const AdoptParams& p) {
  ACS_ASSIGN_OR_RETURN(std::unique_ptr<RawATSession> s, RawATSession::Open(iface, p));
  Logf("svc_discover: usr-dr134 adopt via raw unicast-by-MAC targetMac=%s currentIp=%s iface=%s",
       p.target_mac.c_str(), p.current_ip.c_str(), s->interface_name().c_str());
  Status st = s->EnterATMode(ctx);
  if (!st.ok()) {
    // An ended context is returned as it is, without the text about entering AT mode.
    if (ctx.Done()) return ctx.Err();
    return adapters::Wrap(
        "enter raw addressed AT mode on " + p.current_ip + " (mac " + p.target_mac + ")", st);
  }
  ACS_RETURN_IF_ERROR(s->Verify(p));
  adapters::BatchAdoptItemResult item = ConfigureAlreadyInATMode(ctx, *s, p);
  adapters::AdoptResult r;
  r.status = item.status;
  r.message = item.message;
  r.error = item.error;
  r.error_code = item.error_code;
  r.candidate = item.candidate;
  r.details = item.details.is_object() ? item.details : json::Json::object();
  r.details["transport"] = "raw-unicast-mac";
  return r;
}

}  // namespace

// Addresses are compared parsed, MACs with MacsEqual. Two adapters at the current IP are refused
// even when one has the wanted MAC, because the network session is aimed by IP and could not tell
// them apart.
Result<adapters::Candidate> SelectAdoptionTarget(const std::vector<adapters::Candidate>& candidates,
                                                 const AdoptParams& p) {
  int counted = 0;
  std::optional<adapters::Candidate> target;
  const auto want = ParseIPv4(p.current_ip);
  for (const adapters::Candidate& c : candidates) {
    auto ip = ParseIPv4(text::TrimSpace(c.ip));
    if (!ip || !want || *ip != *want) continue;
    ++counted;
    if (MacsEqual(c.mac, p.target_mac)) target = c;
  }
  if (counted > 1) {
    return FailedPreconditionError("current IP " + p.current_ip +
                                   " is ambiguous: " + std::to_string(counted) +
                                   " adapters were discovered with the same current IP");
  }
  if (!target) {
    return NotFoundError("target MAC " + p.target_mac + " was not found at current IP " +
                         p.current_ip);
  }
  return *target;
}

// Lets one change run at a time and waits while another holds the turn. `what` names the holder in
// the errors other waiters get. The context is looked at only while waiting, so a free turn is
// granted at once.
Result<Driver::ChangeTurn> Driver::Turn(const adapters::Context& ctx, std::string what) {
  MutexLock lock(turn_mu_);
  const adapters::SteadyTime asked = adapters::SteadyClock::now();
  while (changing_) {
    if (ctx.Done()) {
      // A cancelled caller gets its plain cancellation. One that ran out of time learns who holds
      // the turn, for how long, and how long it waited itself.
      if (!adapters::IsTimeout(ctx.Err())) return ctx.Err();
      const auto ms = [](adapters::SteadyClock::duration d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      };
      const adapters::SteadyTime now = adapters::SteadyClock::now();
      return adapters::AdaptersBusyError(holder_ + " (running for " + ms(now - held_since_) +
                                         " ms; this " + what + " waited " + ms(now - asked) +
                                         " ms)");
    }
    // Short slices: a cancelled context is seen without a wake-up.
    turn_cv_.WaitUntil(turn_mu_,
                       ctx.Bound(adapters::SteadyClock::now() + std::chrono::milliseconds(10)));
  }
  changing_ = true;
  holder_ = std::move(what);
  held_since_ = adapters::SteadyClock::now();
  return ChangeTurn(this);
}

// One wake-up is enough, as only one waiter can take the turn. Flag and holder change under the
// same lock that Turn reads them with.
void Driver::EndTurn() {
  MutexLock lock(turn_mu_);
  changing_ = false;
  holder_.clear();
  turn_cv_.NotifyOne();
}

Result<adapters::AdoptResult> Driver::Adopt(const adapters::Context& ctx,
                                            const adapters::AdoptRequest& req) {
  ACS_ASSIGN_OR_RETURN(AdoptParams p, ParseAdoptParams(req.params));
  // Refused before the turn is taken, so such a request neither waits for a running adoption nor
  // holds one up.
  if (p.mode != "static") {
    adapters::AdoptResult r;
    r.status = "not_implemented";
    r.message = "USR-DR134 DHCP/auto-IP adoption is not implemented yet";
    r.error = "auto ip is not implemented";
    return r;
  }
  // Held in a local variable until Adopt returns, so scan, session and sequence all fall within
  // one turn.
  ACS_ASSIGN_OR_RETURN(auto turn, Turn(ctx, "adoption " + req.request_id));
  if (!AdoptTargetIsOnLocalIPv4Subnet(req.network_interface, p.current_ip)) {
    Result<adapters::AdoptResult> raw = AdoptCrossSubnetViaRawLink(ctx, req.network_interface, p);
    // Only an unavailable raw link leads on to the network way below. Any other failure is final,
    // as is a result that reports an error.
    if (raw.ok() || !IsRawLinkUnavailable(raw.status())) return raw;
    Logf(
        "svc_discover: usr-dr134 cross-subnet raw config unavailable targetMac=%s currentIp=%s "
        "err=%s; falling back "
        "to legacy broadcast/same-subnet flow (cross-subnet configuration needs raw socket "
        "privileges on macOS/Linux)",
        p.target_mac.c_str(), p.current_ip.c_str(), raw.status().message().c_str());
  }
  const uint32_t bc = ResolveBroadcastTarget(req.network_interface, p.broadcast);
  // The scan gets 3000 ms, or a third of a request timeout of at most 3000 ms, to leave time for
  // the configuration. A timeout of 2400 ms gives 800; one of 9000, or none, gives 3000.
  auto scan_timeout = std::chrono::milliseconds(3000);
  if (req.timeout > std::chrono::milliseconds::zero() &&
      req.timeout <= std::chrono::milliseconds(3000)) {
    scan_timeout = req.timeout / 3;
  }
  adapters::ScanRequest sr;
  sr.request_id = req.request_id;
  sr.adapter = req.adapter;
  sr.network_interface = req.network_interface;
  sr.timeout = scan_timeout;
  sr.params =
      json::Json::object({{"broadcast", p.broadcast}, {"port", p.port}, {"keyword", p.keyword}});
  Result<adapters::ScanResult> scan = ScanLocked(ctx.WithTimeout(scan_timeout), sr);
  if (!scan.ok()) return adapters::Wrap("pre-adoption scan", scan.status());
  Result<adapters::Candidate> target = SelectAdoptionTarget(scan->candidates, p);
  // An ambiguous IP ends here, but a missing target is held back until the session has been
  // entered and aimed, so errors from those two steps are reported first. No setting is written
  // without a target.
  if (!target.ok() && target.status().code() != StatusCode::kNotFound) return target.status();
  ATClient client = NewATClient(p.port, p.at_timeout, FormatIPv4(bc));
  client.wake = p.keyword;
  ACS_ASSIGN_OR_RETURN(ATSession session, EnterNetworkATSession(client, ctx, std::nullopt));
  // `aimed` is derived from `session`, which stays open until the configuration is over. From here
  // on each return closes the session first.
  Result<ATSession> aimed = session.Addressed(p.current_ip);
  if (!aimed.ok()) {
    session.Close().IgnoreError();
    return aimed.status();
  }
  if (!target.ok()) {
    session.Close().IgnoreError();
    return target.status();
  }
  Result<adapters::AdoptResult> r = ConfigureAdapter(ctx, *aimed, p, *target);
  session.Close().IgnoreError();
  return r;
}

}  // namespace acs::discover::usr_dr134
