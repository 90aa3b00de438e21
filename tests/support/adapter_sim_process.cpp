#include "tests/support/adapter_sim_process.h"

#include <signal.h>

#include "common/testing/build_paths.h"
#include "common/testing/wait.h"

namespace acs::testing {

Result<std::unique_ptr<AdapterSimProcess>> AdapterSimProcess::Create(const std::string& keyword) {
  std::unique_ptr<AdapterSimProcess> p(new AdapterSimProcess());
  if (!p->dir_.ok()) return InternalError("adapter-sim: no temporary directory");
  ACS_RETURN_IF_ERROR(p->dir_.Write("keyword", keyword + "\n"));
  p->keyword_file_ = p->dir_.File("keyword");
  return p;
}

Status AdapterSimProcess::Run(const std::vector<std::string>& adapters) {
  SpawnOptions so;
  so.argv = {BuildRoot() + "/bin/adapter-sim", "-keyword-file", keyword_file_};
  so.argv.insert(so.argv.end(), adapters.begin(), adapters.end());
  so.output_path = dir_.File("adapters.log");
  ACS_ASSIGN_OR_RETURN(child_, ChildProcess::Spawn(std::move(so)));
  if (!WaitUntil([&] { return Log().find("ready") != std::string::npos; },
                 std::chrono::seconds(10))) {
    return InternalError("adapter-sim did not become ready: " + Log());
  }
  return Status::Ok();
}

std::string AdapterSimProcess::SupervisorYaml() const {
  return "SVC_DISCOVER:\n  enabled: true\n  factoryKeywordFile: \"" + keyword_file_ + "\"\n";
}

std::string AdapterSimProcess::Log() const { return ReadTextFile(dir_.File("adapters.log")); }

int AdapterSimProcess::Stop(std::chrono::milliseconds limit) { return child_.Stop(SIGTERM, limit); }

}  // namespace acs::testing
