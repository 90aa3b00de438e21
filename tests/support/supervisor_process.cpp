#include "tests/support/supervisor_process.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "common/testing/build_paths.h"
#include "common/testing/free_port.h"
#include "svc_ctrl/internal/runtime/broker_access.h"

namespace acs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

Result<std::unique_ptr<SupervisorProcess>> SupervisorProcess::Create(SupervisorOptions options) {
  std::unique_ptr<SupervisorProcess> p(new SupervisorProcess());
  p->options_ = std::move(options);
  if (!p->temp_.ok()) return InternalError("cannot make the installation directory");
  p->dir_ = p->temp_.path();
  ACS_ASSIGN_OR_RETURN(p->mqtt_port_, PickFreePort());
  ACS_ASSIGN_OR_RETURN(p->http_port_, PickFreePort());
  std::error_code ec;
  fs::create_directories(p->dir_ + "/bin", ec);
  fs::create_directories(p->dir_ + "/modes", ec);
  if (p->options_.back_stand_in) {
    ACS_RETURN_IF_ERROR(p->Install("tolm-server"));
  } else {
    fs::create_symlink(acs::testing::BuildRoot() + "/bin/tolm-server", p->dir_ + "/bin/tolm-server",
                       ec);
    if (ec) return InternalError("link tolm-server: " + ec.message());
  }
  for (const std::string& prog : p->options_.programs) ACS_RETURN_IF_ERROR(p->Install(prog));
  for (const std::string& prog : p->options_.real_programs) {
    fs::create_symlink(acs::testing::BuildRoot() + "/bin/" + prog, p->dir_ + "/bin/" + prog, ec);
    if (ec) return InternalError("link " + prog + ": " + ec.message());
  }
  const std::string http = "127.0.0.1:" + std::to_string(p->http_port_);
  const SupervisorOptions& o = p->options_;
  ACS_RETURN_IF_ERROR(WriteTextFile(
      p->dir_ + "/mosquitto.conf",
      "listener " + std::to_string(p->mqtt_port_) +
          " 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n"));
  ACS_RETURN_IF_ERROR(WriteTextFile(p->dir_ + "/service_token", p->token_ + "\n"));
  ACS_RETURN_IF_ERROR(
      WriteTextFile(p->dir_ + "/mqtt_site_passwd",
                    std::string(kObserver) + ":" +
                        svcctrl::runtime::BrokerPasswordHash(p->observer_password_) + "\n"));
  ACS_RETURN_IF_ERROR(
      WriteTextFile(p->dir_ + "/mqtt_site_acl",
                    "user " + std::string(kObserver) + "\ntopic read #\ntopic write bench/#\n"));
  std::ostringstream yaml;
  yaml << "MQTT:\n  location: " << p->mqtt_address()
       << "\n  embedded: " << (o.embedded_broker ? "true" : "false")
       << "\n  embeddedConfig: " << p->dir_ << "/mosquitto.conf\n"
       << "  connectWaitMs: " << o.mqtt_connect_wait_ms
       << "\n  connectRetryMs: " << o.mqtt_connect_retry_ms << "\n"
       << (o.gateway_base_url ? "GATEWAY:\n  baseUrl: http://" + http + "/\n" : std::string())
       << "SVC_BACK:\n  dataDir: \"" << (o.data_dir.empty() ? "data" : o.data_dir)
       << "\"\n  serviceTokenFile: service_token\n  combined:\n    addr: " << http << "\n"
       << o.security_yaml << "SVC_CTRL:\n  enabled: true\n  healthPollMs: " << o.health_poll_ms
       << "\n  startTimeoutMs: " << o.start_timeout_ms << "\n  stopTimeoutMs: " << o.stop_timeout_ms
       << "\n  restartBackoffMs: " << o.restart_backoff_ms
       << "\n  maxRestartBackoffMs: " << o.max_restart_backoff_ms << "\n"
       << o.extra_yaml;
  ACS_RETURN_IF_ERROR(WriteTextFile(p->config_path(), yaml.str()));
  return p;
}

Status SupervisorProcess::Install(const std::string& program) {
  std::error_code ec;
  fs::create_symlink(acs::testing::BuildRoot() + "/tests/ctrl_test_child", dir_ + "/bin/" + program,
                     ec);
  return ec ? InternalError("link " + program + ": " + ec.message()) : Status::Ok();
}

void SupervisorProcess::SetMode(const std::string& program, const std::string& mode) {
  WriteTextFile(dir_ + "/modes/" + program + ".mode", mode).IgnoreError();
}

Status SupervisorProcess::Start() {
  SpawnOptions o;
  o.argv = {acs::testing::BuildRoot() + "/bin/svc_ctrl", "-config", config_path()};
  o.output_path = dir_ + "/ctrl.log";
  o.env = {{"VLX_WORK_DIR", dir_}, {"ACS_TEST_CHILD_DIR", dir_ + "/modes"}};
  o.unset_env = {"VLX_SERVICE_TOKEN", "VLX_SERVICE_TOKEN_FILE"};
  ACS_ASSIGN_OR_RETURN(child_, ChildProcess::Spawn(std::move(o)));
  return Status::Ok();
}

int SupervisorProcess::Stop(int sig, std::chrono::milliseconds limit) {
  return child_.Stop(sig, limit);
}

SupervisorProcess::~SupervisorProcess() {
  if (child_.pid() > 0) Stop(SIGKILL, 5s);
  for (int pid : ProcessesLeft()) ::kill(pid, SIGKILL);
}

std::string SupervisorProcess::ReadLog() const { return ReadTextFile(dir_ + "/ctrl.log"); }

std::string SupervisorProcess::ProgramPassword(const std::string& program) const {
  std::istringstream in(ReadTextFile(dir_ + "/mqtt_logins"));
  std::string name, password;
  while (in >> name >> password) {
    if (name == program) return password;
  }
  return "";
}

int SupervisorProcess::StartsOf(const std::string& program) const {
  std::istringstream in(ReadTextFile(dir_ + "/modes/starts.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.starts_with(program + " ") ? 1 : 0;
  return n;
}

std::string SupervisorProcess::ModeOf(int pid) const {
  std::istringstream in(ReadTextFile(dir_ + "/modes/read.log"));
  std::string name, mode;
  int read_pid = 0;
  while (in >> name >> read_pid >> mode) {
    if (read_pid == pid) return mode;
  }
  return "";
}

Result<httpclient::ClientResponse> SupervisorProcess::Back(const std::string& method,
                                                           const std::string& path,
                                                           const std::string& body) const {
  httpclient::ClientOptions o;
  o.timeout = 5s;
  o.service_token = token_;
  httpclient::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(http_port_) + path;
  req.body = body;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  return httpclient::Client(o).Do(req);
}

bool SupervisorProcess::Healthy() const {
  auto r = Back("GET", "/health");
  return r.ok() && r->status == 200;
}

std::vector<int> SupervisorProcess::ProcessesLeft() const {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    const std::string base = "/proc/" + std::string(e->d_name);
    const std::string stat = ReadTextFile(base + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    if (ReadTextFile(base + "/cmdline").find(dir_) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

int SupervisorProcess::PidOf(const std::string& program) const {
  const std::string prefix = dir_ + "/bin/" + program + std::string(1, '\0');
  for (int pid : ProcessesLeft()) {
    if (ReadTextFile("/proc/" + std::to_string(pid) + "/cmdline").starts_with(prefix)) return pid;
  }
  return -1;
}

std::vector<int> SupervisorProcess::PidsOf(const std::string& program) const {
  std::vector<int> out;
  for (int pid : ProcessesLeft()) {
    std::string cmdline = ReadTextFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first = cmdline.substr(0, cmdline.find('\0'));
    // The broker's watch is a fork of svc_ctrl that keeps its command line: it is no program.
    const std::string comm = ReadTextFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm.rfind("broker-watch", 0) == 0) continue;
    if (first.substr(first.rfind('/') + 1) == program) out.push_back(pid);
  }
  return out;
}

}  // namespace acs::testing
