#include "tests/support/sim_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#ifndef ACS_ROOT_DIR
#error "ACS_ROOT_DIR must name the build root"
#endif

namespace acs::testing {

using namespace std::chrono_literals;

Result<std::unique_ptr<SimProcess>> SimProcess::Start(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<SimProcess> p(new SimProcess());
  int in[2], out[2];
  if (::pipe(in) != 0) return InternalError("pipe failed");
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return InternalError("pipe failed");
  }
  const std::string bin = std::string(ACS_ROOT_DIR) + "/bin/osdp-sim";
  const pid_t parent = ::getpid();
  p->pid_ = ::fork();
  if (p->pid_ < 0) return InternalError("fork failed");
  if (p->pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  p->to_ = ::fdopen(in[1], "w");
  p->from_ = ::fdopen(out[0], "r");
  const std::string first = p->ReadLine();
  const std::string ready = p->ReadLine();
  const size_t space = first.find(' ');
  if (space == std::string::npos || ready != "ready") {
    return InternalError("osdp-sim did not start: \"" + first + "\" \"" + ready + "\"");
  }
  p->endpoint_ = first.substr(space + 1);
  return p;
}

SimProcess::~SimProcess() {
  if (to_ != nullptr) {
    std::fputs("quit\n", to_);
    std::fclose(to_);
  }
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (from_ != nullptr) std::fclose(from_);
}

std::string SimProcess::ReadLine() {
  char buf[1024];
  if (from_ == nullptr || std::fgets(buf, sizeof buf, from_) == nullptr) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string SimProcess::Send(const std::string& line) {
  if (to_ == nullptr) return "";
  std::fputs((line + "\n").c_str(), to_);
  std::fflush(to_);
  return ReadLine();
}

std::string SimProcess::StateField(int addr, const std::string& field) {
  std::istringstream in(Send("state " + std::to_string(addr)));
  std::string word;
  in >> word;
  if (word != "state") return "";
  while (in >> word) {
    if (word.starts_with(field + "=")) return word.substr(field.size() + 1);
  }
  return "";
}

std::string SimProcess::Outputs(int addr) { return StateField(addr, "outputs"); }
std::string SimProcess::Secure(int addr) { return StateField(addr, "secure"); }

}  // namespace acs::testing
