/*
 * Runs a mosquitto process of its own on a loopback port for as long as the object lives. Start()
 * makes a temporary directory with the configuration, and Launch() forks the broker and returns
 * once the port accepts a connection. The methods share pid_: it is above 0 while a child is owned
 * and -1 after that child has ended, and Launch() refuses to run while it is above 0. Stop() keeps
 * the directory and the port, so Restart() brings the broker back at the same address; only the
 * destructor removes the directory.
 */
#include "tests/support/mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace acs::testing {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);

// Opens a real connection and drops it at once. Success shows that something listens on the port,
// not who, so Launch() looks at its child's state before it asks.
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

Result<std::string> MakeTempDir() {
  // mkdtemp() replaces the six X characters in place, so this string is the final path afterwards.
  std::string base = std::filesystem::temp_directory_path().string() + "/acs-mosquitto-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) return ErrnoError("mkdtemp", errno);
  return base;
}

// Waits up to `d` for the child to exit; true when it did (or is not ours any more).
bool WaitExit(pid_t pid, std::chrono::steady_clock::duration d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    // Tested after waitpid(), so even a zero `d` looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A file that cannot be opened gives an empty string, so error messages can include a log that was
// perhaps not written yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, and getsockname() reads the number back.
// Nothing holds the port once the socket is closed, so the caller must be ready for a failed bind.
Result<int> PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so the cause is saved first.
    int e = errno;
    ::close(fd);
    return ErrnoError("bind", e);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("getsockname", e);
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

MosquittoBroker::MosquittoBroker(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}

// The child is killed and reaped before its files are removed, so it cannot write into the
// directory meanwhile. Errors of the removal are ignored, as a destructor cannot return them.
MosquittoBroker::~MosquittoBroker() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    WaitExit(pid_, kStopWait);
    pid_ = -1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::Start() {
  // Another process may take the picked port before the broker binds it; try a few ports.
  Status last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A failure to get a port ends the call at once. Only a failed StartOnPort() leads to another
    // round, with a new port and a new directory.
    ACS_ASSIGN_OR_RETURN(int port, PickFreePort());
    auto broker = StartOnPort(port);
    if (broker.ok()) return broker;
    last = broker.status();
  }
  return last;
}

Result<std::unique_ptr<MosquittoBroker>> MosquittoBroker::StartOnPort(int port) {
  ACS_ASSIGN_OR_RETURN(std::string dir, MakeTempDir());
  // From here on the object owns the directory, so any early return below removes it through the
  // destructor.
  std::unique_ptr<MosquittoBroker> broker(new MosquittoBroker(dir, port));
  {
    // The enclosing block closes the stream and thereby flushes the file before Launch() lets the
    // broker read it.
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "listener " << port << " 127.0.0.1\n"
         << "allow_anonymous true\n"
         << "persistence false\n"
         << "set_tcp_nodelay true\n"
         << "log_dest file " << dir << "/mosquitto.log\n"
         << "log_type all\n"
         << "connection_messages true\n";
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
  if (pid_ > 0) return FailedPreconditionError("mosquitto already running");
  // Built before fork(), because making a string may allocate memory, which the child must not do.
  std::string conf = dir_ + "/mosquitto.conf";
  std::string log = dir_ + "/mosquitto.out";
  // O_APPEND keeps the output of earlier runs when Restart() launches again in the same directory.
  // The copies dup2() makes in the child do not inherit O_CLOEXEC, so they stay open across exec.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return ErrnoError("open " + log, errno);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return ErrnoError("fork", e);
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork() and prctl(), the death signal would never come; a changed
    // parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDOUT_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    const char* argv[] = {kMosquitto, "-c", conf.c_str(), nullptr};
    ::execv(kMosquitto, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // A broker that cannot bind its port exits early, and this reports its logs at once instead of
    // waiting out kStartWait. waitpid() has reaped the child, so pid_ is cleared before a later
    // kill() could hit a reused process id.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return UnavailableError("mosquitto on port " + std::to_string(port_) +
                              " exited at start; log:\n" + ReadLog() + ReadFile(dir_ + "/mosquitto.out"));
    }
    if (PortAccepts(port_)) return Status::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  WaitExit(pid_, kStopWait);
  pid_ = -1;
  return DeadlineExceededError("mosquitto did not accept connections on port " +
                               std::to_string(port_));
}

// Does nothing when no child is owned, so it may be called twice. SIGTERM leaves the broker up to
// 5 seconds to end by itself before SIGKILL follows.
Status MosquittoBroker::Stop() {
  if (pid_ <= 0) return Status::Ok();
  ::kill(pid_, SIGTERM);
  if (!WaitExit(pid_, kStopWait)) {
    ::kill(pid_, SIGKILL);
    WaitExit(pid_, kStopWait);
  }
  pid_ = -1;
  return Status::Ok();
}

Status MosquittoBroker::Restart() {
  ACS_RETURN_IF_ERROR(Stop());
  // The old listener's port can linger for a moment; retry the start briefly.
  Status st;
  // A failed Launch() leaves no child in pid_, so the next try is not refused as already running.
  // The pauses add up to 2 seconds over 20 tries.
  for (int attempt = 0; attempt < 20; ++attempt) {
    st = Launch();
    if (st.ok()) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return st;
}

std::string MosquittoBroker::ReadLog() const { return ReadFile(dir_ + "/mosquitto.log"); }

}  // namespace acs::testing
