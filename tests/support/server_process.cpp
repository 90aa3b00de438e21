/*
 * Launches a server program as a child process and talks to it over HTTP. Start prepares the
 * directory and Restart reuses it; both go through Launch, which spawns the child and then waits
 * in two steps. The child's log file is the only channel for the port: WaitListening parses it
 * into port_, from which base_url builds the address of each Request. WaitHealthy therefore has to
 * come second. Error messages of both waits carry the whole log.
 */
#include "tests/support/server_process.h"

#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "common/httpclient/httpclient.h"
#include "common/testing/build_paths.h"

namespace acs::testing {
namespace {

using namespace std::chrono_literals;

}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(ServerProcessOptions options) {
  // The constructor is private, so std::make_unique cannot reach it. On an early error return, p's
  // destructor kills a child that was already spawned.
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->options_ = std::move(options);
  if (p->options_.binary.empty())
    p->options_.binary = acs::testing::BuildRoot() + "/bin/tolm-server";
  // Nothing is written to a shared directory, so the YAML and MQTT options have no effect here.
  // ServiceRequest still sends options_.token, which must equal the token the running program
  // uses.
  if (!p->options_.shared_dir.empty()) {
    p->dir_ = p->options_.shared_dir;
    ACS_RETURN_IF_ERROR(p->Launch(0));
    return p;
  }
  if (!p->temp_.ok()) return InternalError("cannot make the server's directory");
  p->dir_ = p->temp_.path();
  std::ostringstream yaml;
  // SVC_BACK stays the open section at the end of the fixed text, so security_yaml and back_yaml
  // continue it by their indentation. extra_yaml comes last and can open sections of its own.
  yaml << "MQTT:\n  location: \"" << p->options_.mqtt_location << "\"\n"
       << "  connectWaitMs: " << p->options_.mqtt_connect_wait_ms << "\n"
       << "  connectRetryMs: " << p->options_.mqtt_connect_retry_ms << "\n"
       << "SVC_BACK:\n  dataDir: \""
       << (p->options_.data_dir.empty() ? "data" : p->options_.data_dir)
       << "\"\n  serviceTokenFile: service_token\n"
       << p->options_.security_yaml << p->options_.back_yaml << p->options_.extra_yaml;
  ACS_RETURN_IF_ERROR(WriteTextFile(p->config_path(), yaml.str()));
  ACS_RETURN_IF_ERROR(WriteTextFile(p->dir_ + "/service_token", p->options_.token + "\n"));
  ACS_RETURN_IF_ERROR(p->Launch(p->options_.port));
  return p;
}

Status ServerProcess::Launch(int port) {
  SpawnOptions o;
  o.argv = {options_.binary, "-config", config_path(), "-addr",
            options_.listen_host + ":" + std::to_string(port)};
  o.argv.insert(o.argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  o.env = options_.env;
  o.output_path = dir_ + "/" + options_.log_name;
  // A restart appends to the same log; only its own listening line counts.
  const size_t log_from = ReadLog().size();
  // The log size has to be taken before this spawn: measured later, it could lie beyond a
  // listening line the new child had already written.
  ACS_ASSIGN_OR_RETURN(child_, ChildProcess::Spawn(std::move(o)));
  ACS_RETURN_IF_ERROR(WaitListening(log_from, 30s));
  return WaitHealthy(30s);
}

Status ServerProcess::WaitListening(size_t log_from, std::chrono::milliseconds limit) {
  bool exited = false;
  int port = 0;
  WaitUntil(
      [&] {
        // Sampled before the log is read, so that once the exit is seen, the log read next holds
        // all the program wrote.
        exited = !Running();
        const std::string log = ReadLog();
        const size_t at = log.find(options_.listening_line, log_from);
        if (at != std::string::npos) {
          // A poll can catch a half-written line: a log ending in ":401" gives no port yet, while
          // ":40123" plus a newline gives 40123.
          const size_t digits = at + options_.listening_line.size();
          size_t end = digits;
          while (end < log.size() && std::isdigit(static_cast<unsigned char>(log[end]))) ++end;
          // The line is complete once something follows the port.
          if (end > digits && end < log.size()) port = std::atoi(log.c_str() + digits);
        }
        return exited || port > 0;
      },
      limit);
  // The port is tested before the exit; a program that printed its line and then ended is reported
  // by WaitHealthy.
  if (port > 0) {
    port_ = port;
    return Status::Ok();
  }
  if (exited) return UnavailableError(options_.binary + " exited during start:\n" + ReadLog());
  return DeadlineExceededError(options_.binary + " did not say where it listens:\n" + ReadLog());
}

Status ServerProcess::WaitHealthy(std::chrono::milliseconds limit) {
  bool exited = false;
  bool healthy = WaitUntil(
      [&] {
        exited = !Running();
        if (exited) return true;
        Result<HttpReply> r = Request("GET", "/health");
        // A journal that cannot append (a full disk) answers 503 "degraded: ...": the program
        // serves all the same, as its supervisor sees it.
        return r.ok() &&
               (r->status == 200 || (r->status == 503 && r->body.starts_with("degraded: ")));
      },
      limit);
  // An exit also ends the wait with true, so it must be ruled out before healthy is believed.
  if (exited) return UnavailableError(options_.binary + " exited during start:\n" + ReadLog());
  if (healthy) return Status::Ok();
  return DeadlineExceededError(options_.binary + " did not answer /health:\n" + ReadLog());
}

// Runs before the members are destroyed, so the program is stopped while temp_ still holds its
// directory.
ServerProcess::~ServerProcess() {
  if (child_.pid() > 0) child_.Stop(SIGKILL, 5s);
}

bool ServerProcess::Running() { return child_.Running(); }

int ServerProcess::Stop(int sig, std::chrono::milliseconds limit) {
  return child_.Stop(sig, limit);
}

// The limit applies to each wait separately, so the call can take about twice as long.
Status ServerProcess::WaitStartedAgain(size_t log_from, std::chrono::milliseconds limit) {
  ACS_RETURN_IF_ERROR(WaitListening(log_from, limit));
  return WaitHealthy(limit);
}

Status ServerProcess::Restart() {
  if (child_.pid() > 0) Stop();
  // Passing the old port keeps base_url unchanged for callers. The configuration file is not
  // rewritten, so changes a test made to it take effect.
  return Launch(port_);
}

std::string ServerProcess::ReadLog() const { return ReadTextFile(dir_ + "/" + options_.log_name); }

Result<HttpReply> ServerProcess::Request(const std::string& method, const std::string& path,
                                         const std::string& body,
                                         const std::vector<std::string>& headers) const {
  httpclient::Client client(httpclient::ClientOptions{});
  httpclient::ClientRequest req;
  req.method = method;
  req.url = base_url() + path;
  req.body = body;
  req.timeout = std::chrono::seconds(20);
  for (const std::string& h : headers) {
    // Splits at the first colon only: "X-A: b:c" gives the name "X-A" and the value "b:c". A line
    // without a colon is skipped silently.
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(h.substr(0, colon), value);
  }
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  Result<httpclient::ClientResponse> r = client.Do(req);
  // Only a failed exchange is an error; an HTTP status such as 503 comes back as a reply, which
  // WaitHealthy relies on.
  if (!r.ok()) return r.status();
  HttpReply out;
  out.status = r->status;
  out.body = std::move(r->body);
  for (const auto& [k, v] : r->headers) {
    std::string name = k;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = v;
  }
  return out;
}

Result<HttpReply> ServerProcess::ServiceRequest(const std::string& method, const std::string& path,
                                                const std::string& body) const {
  return Request(method, path, body, {"X-VLX-Service-Token: " + options_.token});
}

}  // namespace acs::testing
