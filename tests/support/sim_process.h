// SimProcess: the osdp-sim program of the build tree as a child process, driven over its standard
// input, for end-to-end tests and benchmarks that put simulated readers and I/O modules on a line.
//
// Start() runs it with the given arguments ("--pty --device 0 --device 1,key=..." and the like)
// and reads its announcement: Endpoint() is then the pseudo-terminal path ("pty PATH") or the TCP
// port ("tcp PORT"). Send() writes one control line and returns the one line that answers it. The
// destructor asks the program to quit, then kills it if it does not end; it also dies with the
// test process. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/status/status.h"
#include "common/testing/child_process.h"

namespace acs::testing {

class SimProcess {
 public:
  static Result<std::unique_ptr<SimProcess>> Start(const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // "PATH" of a pseudo-terminal bus or "PORT" of a TCP bus.
  const std::string& Endpoint() const { return endpoint_; }
  // One control line and its answer ("" when the program has ended).
  std::string Send(const std::string& line);
  // The output states of the device at `addr` from its "state" line ("0100"), "" on error.
  std::string Outputs(int addr);
  // The secure-channel state of the device ("off", "scbkd", "scbk"), "" on error.
  std::string Secure(int addr);
  // One field ("outputs", "secure", "polls", ...) of the device's "state" line, "" when missing.
  std::string StateField(int addr, const std::string& field);
  // The same for the device a control line names ("serial=N" or an address).
  std::string StateField(const std::string& device, const std::string& field);

 private:
  SimProcess() = default;
  std::string ReadLine();

  ChildProcess child_;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string endpoint_;
};

}  // namespace acs::testing
