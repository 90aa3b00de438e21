#include "common/testing/mosquitto_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/testing/wait.h"

namespace acs::testing {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);
// What mosquitto logs once its listeners are open ("mosquitto version 2.0.11 running").
constexpr const char* kRunningLine = " running\n";

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

MosquittoBroker::~MosquittoBroker() = default;

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start(const std::string& extra_config) {
  return StartOnFreePorts(extra_config, std::nullopt);
}

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::StartWithSecondListener(
    const std::string& listener_settings) {
  return StartOnFreePorts("", listener_settings);
}

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::StartOnFreePorts(
    const std::string& extra_config, const std::optional<std::string>& second_listener) {
  // Another process may take a picked port before the broker binds it, and two picks in a row can
  // give one port twice: try a few.
  Status last = UnavailableError("no two free loopback ports for the broker");
  for (int attempt = 0; attempt < 5; ++attempt) {
    ACS_ASSIGN_OR_RETURN(int port, PickFreePort());
    int second = 0;
    std::string config = extra_config;
    if (second_listener) {
      ACS_ASSIGN_OR_RETURN(second, PickFreePort());
      if (second == port) continue;
      config += "listener " + std::to_string(second) + " 127.0.0.1\n" + *second_listener;
    }
    auto broker = StartOn(port, second, config);
    if (broker.ok()) return broker;
    last = broker.status();
  }
  return last;
}

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::StartOnPort(
    int port, const std::string& extra_config) {
  return StartOn(port, 0, extra_config);
}

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::StartOn(int port, int second_port,
                                                                  const std::string& extra_config) {
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker(port));
  broker->second_port_ = second_port;
  const std::string dir = broker->dir_.path();
  if (!broker->dir_.ok()) return InternalError("cannot make the broker's directory");
  {
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "listener " << port << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         << "set_tcp_nodelay true\n"
         << "log_dest file " << dir << "/mosquitto.log\n"
         << "log_type all\n"
         << "connection_messages true\n"
         // No cap on the messages kept for an absent persistent session (mosquitto keeps 1,000 by
         // default and drops the rest): a test of what a client loses must not see the broker's
         // own limit, which a slow run reaches while a close is under way.
         << "max_queued_messages 0\n"
         << extra_config;
    // Run as root, mosquitto would switch to its own user; keep the current one.
    if (::geteuid() == 0) conf << "user root\n";
    if (!conf) return InternalError("write mosquitto.conf in " + dir);
  }
  ACS_RETURN_IF_ERROR(broker->Launch());
  return broker;
}

std::string MosquittoBroker::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

std::string MosquittoBroker::address() const { return "tcp://" + host_port(); }

Status MosquittoBroker::Launch() {
  if (running()) return FailedPreconditionError("mosquitto already running");
  SpawnOptions o;
  o.argv = {kMosquitto, "-c", dir_.File("mosquitto.conf")};
  o.output_path = dir_.File("mosquitto.out");
  // The log is appended to by every run: this run's lines begin where it ends now.
  const size_t log_start = ReadLog().size();
  ACS_ASSIGN_OR_RETURN(child_, ChildProcess::Spawn(std::move(o)));

  // mosquitto says it runs once every listener is open; a listener it cannot open ends it, even
  // after an earlier one has begun to accept (and another process may hold a later one's port).
  bool exited = false;
  bool accepts = WaitUntil(
      [&] {
        exited = !child_.Running();
        return exited ||
               (ReadLog().find(kRunningLine, log_start) != std::string::npos && PortAccepts(port_));
      },
      kStartWait);
  if (exited) {
    return UnavailableError("mosquitto on port " + std::to_string(port_) +
                            " exited at start; log:\n" + ReadLog() +
                            ReadTextFile(dir_.File("mosquitto.out")));
  }
  if (accepts) return Status::Ok();
  child_.Stop(SIGKILL, kStopWait);
  return DeadlineExceededError("mosquitto did not accept connections on port " +
                               std::to_string(port_) +
                               (second_port_ ? " and " + std::to_string(second_port_) : ""));
}

Status MosquittoBroker::Stop() {
  if (!running()) return Status::Ok();
  // Stop kills the broker when SIGTERM has not ended it in time.
  child_.Stop(SIGTERM, kStopWait);
  return Status::Ok();
}

Status MosquittoBroker::Restart() {
  ACS_RETURN_IF_ERROR(Stop());
  // The old listener's port can linger for a moment; retry the start briefly.
  Status st;
  for (int attempt = 0; attempt < 20; ++attempt) {
    st = Launch();
    if (st.ok()) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return st;
}

std::string MosquittoBroker::ReadLog() const { return ReadTextFile(dir_.File("mosquitto.log")); }

}  // namespace acs::testing
