/*
 * Carries the AT dialogue with the adapters over UDP. An enter function opens a session towards
 * the wake target and sends the keyword; Addressed then derives copies aimed at single adapters,
 * which share the socket. Command and ReadCommand both go through Exchange, which sends one
 * datagram and lets ReadATResponse pick the reply out of late discovery traffic. The default
 * keyword is process-wide state behind a mutex, and a client copies it when it is made.
 */
#include "svc_discover/internal/usr_dr134/at.h"

#include "common/log/log.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"

namespace acs::discover::usr_dr134 {

namespace {

Mutex g_keyword_mu;
std::string g_keyword GUARDED_BY(g_keyword_mu);

// Upper-casing first lets "+err" count too, and the marker may stand anywhere in the text.
bool ContainsErr(std::string_view s) {
  return text::AsciiUpper(s).find("+ERR") != std::string::npos;
}

Status SendWake(const ATClient& c, const UdpSocket& conn, uint32_t remote) {
  // Fails before anything is sent, so a missing keyword shows up as a configuration error and not
  // as a time-out.
  if (c.wake.empty()) return FailedPreconditionError("network AT keyword is not configured");
  return conn.SendTo(remote, c.port, c.wake);
}

}  // namespace

std::string FactoryKeyword() {
  MutexLock lock(g_keyword_mu);
  return g_keyword;
}

void SetFactoryKeyword(std::string keyword) {
  MutexLock lock(g_keyword_mu);
  g_keyword = std::move(keyword);
}

Status ValidateKeyword(std::string_view keyword) {
  bool ok = keyword.size() == 10;
  // Space (0x20) and DEL (0x7f) fall outside the bounds. Bytes from 0x80 up fail either way: on
  // the first test where char is signed, on the second where it is unsigned.
  for (char c : keyword) ok = ok && c > 0x20 && c < 0x7f;
  return ok ? Status::Ok()
            : InvalidArgumentError("network AT keyword must be 10 printable ASCII characters");
}

ATClient NewATClient(int port, std::chrono::milliseconds timeout,
                     std::optional<std::string> wake_ip) {
  ATClient c;
  c.port = port <= 0 ? kDefaultDiscoveryPort : port;
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultATCommandTimeout;
  // Applied after the default, so 0 becomes the default, 500 ms is raised to 2000 ms and 5000 ms
  // stays.
  c.timeout = std::max(timeout, kMinATCommandTimeout);
  // A snapshot: a later SetFactoryKeyword does not reach this client. A caller with its own
  // keyword overwrites the field, as AdoptBatch does.
  c.wake = FactoryKeyword();
  if (wake_ip) {
    // An address that does not parse leaves wake_addr unset, so WakeTarget falls back to broadcast
    // without an error.
    if (auto a = ParseIPv4(*wake_ip)) c.wake_addr = *a;
  }
  return c;
}

uint32_t WakeTarget(const ATClient& c) { return c.wake_addr ? *c.wake_addr : 0xFFFFFFFFu; }

Result<uint32_t> RemoteAddr(std::string_view ip) {
  auto a = ParseIPv4(ip);
  if (!a) return InvalidArgumentError("invalid target ip " + text::Quote(ip));
  return *a;
}

Result<std::string> ReadATResponse(const adapters::Context& ctx, const UdpSocket& conn,
                                   std::string_view command) {
  // The loop has no limit of its own and relies on the deadline the caller has put on the socket
  // beforehand.
  for (;;) {
    Result<UdpSocket::Datagram> d = conn.Receive();
    if (!d.ok()) {
      // An ended context takes precedence, so callers see its error and not the socket failure it
      // led to.
      if (ctx.Done()) return ctx.Err();
      return adapters::Wrap("read " + CommandName(command) + " response", d.status());
    }
    std::string t = text::TrimSpace(d->data);
    if (t.empty()) continue;
    // Tested before the discovery check, so an ok or error reply is returned even if it would also
    // parse as a discovery line.
    if (ParseOKValue(t) || ContainsErr(t)) return t;
    // Other adapters answering the wake late share this socket; taking such a line for the reply
    // would fail the command.
    if (ParseResponseLine(d->data)) continue;
    return t;
  }
}

Result<std::string> ReadVariants(
    const adapters::Context& ctx, std::string_view command,
    const std::function<Result<std::string>(std::string_view)>& exchange) {
  // Returned only when there are no variants to try; otherwise each failed attempt replaces it and
  // the caller sees the last failure.
  Status last = InvalidArgumentError("empty AT command");
  for (const std::string& v : ReadCommandVariants(command)) {
    Result<std::string> r = exchange(v);
    if (!r.ok()) {
      if (ctx.Done()) return ctx.Err();
      last = r.status();
      continue;
    }
    // A reply that arrived but is not ok counts as a failed variant, and the next one is tried.
    if (ParseOKValue(*r)) return r;
    last = InvalidArgumentError(CommandName(v) + " unexpected response " + text::Quote(*r));
  }
  return last;
}

// Exchange succeeds for whatever reply text it gets, "+ERR" included; this turns a reply that is
// not ok into an error and passes transport failures on unchanged.
Result<std::string> RequireOK(std::string_view command, Result<std::string> reply) {
  if (!reply.ok()) return reply;
  if (ParseOKValue(*reply)) return reply;
  return InvalidArgumentError(CommandName(command) + " unexpected response " + text::Quote(*reply));
}

Result<ATSession> ATSession::Open(const ATClient& c, const adapters::Context& ctx) {
  const uint32_t target = WakeTarget(c);
  Result<UdpSocket> sock = UdpSocket::Open();
  if (!sock.ok()) return adapters::Wrap("open udp at socket", sock.status());
  ATSession s;
  s.client_ = c;
  s.ip_ = FormatIPv4(target);
  s.conn_ = std::make_shared<UdpSocket>(std::move(*sock));
  s.remote_ = target;
  // Must follow the assignments of client_ and conn_, since it uses the time-out of the one and
  // fails without the other.
  ACS_RETURN_IF_ERROR(s.SetDeadline(ctx));
  return s;
}

Result<ATSession> EnterNetworkATSession(const ATClient& c, const adapters::Context& ctx,
                                        std::optional<adapters::SteadyTime> read_until) {
  ACS_ASSIGN_OR_RETURN(ATSession s, ATSession::Open(c, ctx));
  const uint32_t target = s.remote_;
  const std::string remote = HostPort(target, c.port);
  Logf(
      "svc_discover: usr-dr134 enter network AT target=%s wakeTarget=%s local=%s "
      "expected=shared-session",
      remote.c_str(), remote.c_str(), s.conn_->LocalAddr().c_str());
  Status st = SendWake(c, *s.conn_, target);
  if (!st.ok()) {
    Logf("svc_discover: usr-dr134 enter network AT failed target=%s wakeTarget=%s local=%s err=%s",
         remote.c_str(), remote.c_str(), s.conn_->LocalAddr().c_str(), st.message().c_str());
    return adapters::Wrap("enter network at mode", st);
  }
  if (read_until && adapters::SteadyClock::now() < *read_until) {
    // With read_until 30 ms away the read waits at most 30 ms; with it 2 s away, 100 ms. The short
    // deadline does no harm later, because Exchange sets a new one for each command.
    s.conn_->SetDeadline(ctx.Bound(
        std::min(*read_until, adapters::SteadyClock::now() + std::chrono::milliseconds(100))));
    Result<UdpSocket::Datagram> d = s.conn_->Receive();
    if (!d.ok()) {
      if (ctx.Done()) return ctx.Err();
      // Silence is no failure here: the session is returned without a discovery line. Other socket
      // errors end the attempt.
      if (!adapters::IsTimeout(d.status()))
        return adapters::Wrap("capture initial discovery response", d.status());
    } else if (auto r = ParseResponseLine(d->data)) {
      r->from_ip = FormatIPv4(d->from_ip);
      s.discovery_ = *r;
      Logf(
          "svc_discover: usr-dr134 initial discovery response captured target=%s local=%s "
          "response=%s",
          remote.c_str(), s.conn_->LocalAddr().c_str(), text::Quote(r->raw_line).c_str());
    }
  }
  return s;
}

// One wake is sent whatever the count, which only goes into the log. The replies are left on the
// socket for the caller to read.
Result<ATSession> EnterBatchNetworkATSession(const ATClient& c, const adapters::Context& ctx,
                                             int count) {
  ACS_ASSIGN_OR_RETURN(ATSession s, ATSession::Open(c, ctx));
  const uint32_t target = s.remote_;
  Logf("svc_discover: usr-dr134 batch enter network AT target=%s local=%s count=%d",
       HostPort(target, c.port).c_str(), s.conn_->LocalAddr().c_str(), count);
  Status st = SendWake(c, *s.conn_, target);
  if (!st.ok()) return adapters::Wrap("batch enter network at mode", st);
  return s;
}

Result<ATSession> ATSession::Addressed(std::string_view ip) const {
  const std::string t = text::TrimSpace(ip);
  ACS_ASSIGN_OR_RETURN(uint32_t remote, RemoteAddr(t));
  // Copies the shared_ptr, not the socket, so a deadline set through one copy holds for all of
  // them.
  ATSession c = *this;
  c.ip_ = t;
  c.remote_ = remote;
  // The captured line may come from a different adapter than the one now addressed.
  c.discovery_.reset();
  return c;
}

Status ATSession::SetDeadline(const adapters::Context& ctx) {
  if (!conn_) return FailedPreconditionError("network AT session is not open");
  conn_->SetDeadline(ctx.Bound(adapters::SteadyClock::now() + client_.timeout));
  return Status::Ok();
}

Result<std::string> ATSession::Exchange(const adapters::Context& ctx, std::string_view command) {
  const std::string cmd = text::TrimSpace(command);
  if (cmd.empty()) return InvalidArgumentError("empty AT command");
  std::shared_ptr<UdpSocket> conn = conn_;
  std::optional<UdpSocket> own;
  if (!conn) {  // a session without a socket: one socket per attempt, no logging
    // Without a socket no wake target was stored in remote_, so it is derived from ip_ on each
    // attempt. The new socket is held only by the local conn and goes away when the call returns.
    ACS_ASSIGN_OR_RETURN(remote_, RemoteAddr(ip_));
    Result<UdpSocket> s = UdpSocket::Open();
    if (!s.ok()) return s.status();
    conn = std::make_shared<UdpSocket>(std::move(*s));
  }
  // Each command gets the full time-out again, whatever time earlier commands used up.
  conn->SetDeadline(ctx.Bound(adapters::SteadyClock::now() + client_.timeout));
  const std::string name = CommandName(cmd);
  const bool logged = conn_ && IsWriteCommand(name);
  const std::string remote = HostPort(remote_, client_.port);
  // The terminator is added after trimming, so a command passed with trailing white space still
  // ends in a single "\r".
  const std::string wire = cmd + "\r";
  if (logged) {
    Logf("svc_discover: usr-dr134 send %s target=%s local=%s command=%s expected=+OK", name.c_str(),
         remote.c_str(), conn->LocalAddr().c_str(), text::Quote(wire).c_str());
  }
  Status st = conn->SendTo(remote_, client_.port, wire);
  if (!st.ok()) return adapters::Wrap("send " + name, st);
  Result<std::string> r = ReadATResponse(ctx, *conn, cmd);
  if (!r.ok()) {
    if (logged) {
      Logf("svc_discover: usr-dr134 %s failed target=%s local=%s err=%s", name.c_str(),
           remote.c_str(), conn->LocalAddr().c_str(), r.status().message().c_str());
    }
    return r;
  }
  if (logged) {
    Logf("svc_discover: usr-dr134 %s response target=%s local=%s response=%s", name.c_str(),
         remote.c_str(), conn->LocalAddr().c_str(), text::Quote(*r).c_str());
  }
  return r;
}

Result<std::string> ATSession::Command(const adapters::Context& ctx, std::string_view command) {
  return RequireOK(command, Exchange(ctx, command));
}

Result<std::string> ATSession::ReadCommand(const adapters::Context& ctx, std::string_view command) {
  return ReadVariants(ctx, command, [&](std::string_view v) { return Exchange(ctx, v); });
}

// Closes the socket for every addressed copy as well, but clears conn_ only in this object. A
// later command on this session would take the path in Exchange that opens a socket per attempt.
Status ATSession::Close() {
  if (conn_) conn_->Close().IgnoreError();
  conn_.reset();
  return Status::Ok();
}

}  // namespace acs::discover::usr_dr134
