#include "tests/support/sim_process.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "common/testing/build_paths.h"

namespace acs::testing {

using namespace std::chrono_literals;

Result<std::unique_ptr<SimProcess>> SimProcess::Start(const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<SimProcess> p(new SimProcess());
  SpawnOptions o;
  o.argv = {acs::testing::BuildRoot() + "/bin/osdp-sim"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  ACS_ASSIGN_OR_RETURN(p->child_, ChildProcess::Spawn(std::move(o)));
  p->to_ = ::fdopen(p->child_.TakeStdin(), "w");
  p->from_ = ::fdopen(p->child_.TakeStdout(), "r");
  if (p->to_ == nullptr || p->from_ == nullptr) return InternalError("fdopen failed");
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
  // The program ends on "quit"; one that does not is killed.
  child_.Wait(2s);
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
  return StateField(std::to_string(addr), field);
}

std::string SimProcess::StateField(const std::string& device, const std::string& field) {
  std::istringstream in(Send("state " + device));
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
