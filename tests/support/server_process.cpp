#include "tests/support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/httpclient/httpclient.h"
#include "tests/support/mosquitto_broker.h"

#ifndef ACS_ROOT_DIR
#error "ACS_ROOT_DIR must name the build root"
#endif

namespace acs::testing {
namespace {

using namespace std::chrono_literals;

std::string MakeTempDir() {
  std::string tmpl = "/tmp/acs-e2e-XXXXXX";
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  return static_cast<bool>(f);
}

// Forks and execs argv with `env` added; stderr (and stdout) go to `log_path` when given.
int Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& log_path, int* stderr_pipe) {
  int pipefd[2] = {-1, -1};
  if (stderr_pipe != nullptr && ::pipe(pipefd) != 0) return -1;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) {
    if (stderr_pipe != nullptr) {
      ::close(pipefd[1]);
      *stderr_pipe = pipefd[0];
    }
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // The test runner may block signals; the program must see SIGTERM normally.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (stderr_pipe != nullptr) {
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
  } else if (!log_path.empty()) {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Waits for `pid` up to `limit`; returns the status as ServerProcess::Stop describes it.
int WaitExit(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
      return -1;
    }
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(ServerProcessOptions options) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  p->options_ = std::move(options);
  if (p->options_.binary.empty()) p->options_.binary = std::string(ACS_ROOT_DIR) + "/bin/tolm-server";
  p->dir_ = MakeTempDir();
  if (p->dir_.empty()) return InternalError("mkdtemp failed");
  Result<int> port = PickFreePort();
  if (!port.ok()) return port.status();
  p->port_ = *port;
  std::ostringstream yaml;
  yaml << "MQTT:\n  location: \"" << p->options_.mqtt_location << "\"\n"
       << "SVC_BACK:\n  dataDir: data\n  serviceTokenFile: service_token\n"
       << p->options_.back_yaml << p->options_.extra_yaml;
  if (!WriteFile(p->config_path(), yaml.str()) ||
      !WriteFile(p->dir_ + "/service_token", p->options_.token + "\n")) {
    return InternalError("cannot write the test configuration");
  }
  ACS_RETURN_IF_ERROR(p->Launch());
  return p;
}

Status ServerProcess::Launch() {
  std::vector<std::string> argv = {options_.binary, "-config", config_path(), "-addr",
                                   "127.0.0.1:" + std::to_string(port_)};
  argv.insert(argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  pid_ = Spawn(argv, options_.env, dir_ + "/server.log", nullptr);
  if (pid_ < 0) return InternalError("fork failed");
  return WaitHealthy(30s);
}

Status ServerProcess::WaitHealthy(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return UnavailableError("tolm-server exited during start:\n" + ReadLog());
    Result<HttpReply> r = Request("GET", "/health");
    if (r.ok() && r->status == 200) return Status::Ok();
    std::this_thread::sleep_for(50ms);
  }
  return DeadlineExceededError("tolm-server did not answer /health:\n" + ReadLog());
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGKILL, 5s);
  if (!dir_.empty() && std::getenv("ACS_KEEP_TEST_DIRS") == nullptr) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
}

bool ServerProcess::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

int ServerProcess::Stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = WaitExit(pid_, limit);
  pid_ = -1;
  return status;
}

Status ServerProcess::Restart() {
  if (pid_ > 0) Stop();
  return Launch();
}

std::string ServerProcess::ReadLog() const {
  std::ifstream f(dir_ + "/server.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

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
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(h.substr(0, colon), value);
  }
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  Result<httpclient::ClientResponse> r = client.Do(req);
  if (!r.ok()) return r.status();
  HttpReply out;
  out.status = r->status;
  out.body = r->body;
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

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds limit) {
  ProgramRun run;
  int fd = -1;
  int pid = Spawn(argv, env, "", &fd);
  if (pid < 0) return run;
  std::string text;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  });
  run.status = WaitExit(pid, limit);
  reader.join();
  ::close(fd);
  run.stderr_text = std::move(text);
  return run;
}

}  // namespace acs::testing
