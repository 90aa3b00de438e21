// AdapterSimProcess: the adapter-sim program of the build tree holding simulated serial-to-Ethernet
// line adapters on loopback addresses, for end-to-end tests of adapter discovery through the whole
// installation. Create() writes the factory keyword into a directory of its own; SupervisorYaml()
// is then the configuration section that enables the discovery service with it (the
// installation starts with it). Run() starts the program with the adapters given
// ("ip=127.0.0.70,mac=02:00:00:00:00:70,serial=SN70,port=48899"; "bridge=HOST:PORT" wires one to a
// simulated reader's TCP bus) and waits until it is ready. Stop() ends the program; the destructor
// kills it. Not thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/status/status.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"

namespace acs::testing {

class AdapterSimProcess {
 public:
  // The adapters' AT port: an adoption from the hardware API always goes to the adapters' own port.
  static constexpr int kATPort = 48899;

  static Result<std::unique_ptr<AdapterSimProcess>> Create(const std::string& keyword);
  Status Run(const std::vector<std::string>& adapters);
  AdapterSimProcess(const AdapterSimProcess&) = delete;
  AdapterSimProcess& operator=(const AdapterSimProcess&) = delete;

  // "SVC_DISCOVER:" enabled with the keyword file, for SupervisorOptions::extra_yaml.
  std::string SupervisorYaml() const;
  const std::string& KeywordFile() const { return keyword_file_; }
  std::string Log() const;
  // Sends SIGTERM and waits; the exit status (-1 when it had to be killed).
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  AdapterSimProcess() = default;

  TempDir dir_{"adapter-sim"};
  std::string keyword_file_;
  ChildProcess child_;
};

}  // namespace acs::testing
