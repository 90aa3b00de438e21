// SupervisorProcess: the real svc_ctrl of the build tree in a fresh installation directory, for
// end-to-end tests and benchmarks.
//
// Create() makes the directory: bin/ with a link to the real tolm-server, links to the real
// programs of the build tree named in `real_programs`, and links named after the field services
// to the stand-in program tests/ctrl_test_child (those in `programs`), the
// embedded broker's configuration on a free loopback port, the service token and
// quorvalen_acs.yaml (back end on another free port, SVC_CTRL with the given numbers, then
// `extra_yaml` as written). Both ports are picked beforehand: the supervisor passes them on to the
// broker, the back end and the field services, so they cannot be left to the system. Start()
// runs svc_ctrl there with VLX_WORK_DIR set and the stand-ins' mode directory in
// ACS_TEST_CHILD_DIR ("<dir>/modes"), output appended to "<dir>/ctrl.log". The destructor kills
// the supervisor and everything started from the directory, and removes it (unless
// ACS_KEEP_TEST_DIRS is set). Not thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/status/status.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "tests/support/hashing_cost.h"

namespace acs::testing {

struct SupervisorOptions {
  std::vector<std::string> programs = {"svc_behavior", "svc_discover"};  // stand-ins in bin/
  std::vector<std::string> real_programs;  // links to <build root>/bin/<program>
  bool back_stand_in = false;              // bin/tolm-server is the stand-in too (no real back end)
  std::string extra_yaml;                  // further sections of quorvalen_acs.yaml
  std::string data_dir;  // SVC_BACK.dataDir, absolute; empty: "data" in the installation
  // Lines of SVC_BACK.security: a low Argon2id cost (hashing_cost.h); empty: the program's default.
  std::string security_yaml = kLowHashingCostYaml;
  bool embedded_broker = true;   // false: the test runs the broker on mqtt_port() itself
  bool gateway_base_url = true;  // false: no GATEWAY.baseUrl, the back end's listen address only
  // MQTT.connectWaitMs and MQTT.connectRetryMs of every program (0: their defaults, 10 s and 2 s).
  int64_t mqtt_connect_wait_ms = 0;
  int64_t mqtt_connect_retry_ms = 100;
  int64_t health_poll_ms = 300;
  int64_t start_timeout_ms = 30000;
  int64_t stop_timeout_ms = 1500;
  int64_t restart_backoff_ms = 300;
  int64_t max_restart_backoff_ms = 1200;
};

class SupervisorProcess {
 public:
  static Result<std::unique_ptr<SupervisorProcess>> Create(SupervisorOptions options = {});
  ~SupervisorProcess();
  SupervisorProcess(const SupervisorProcess&) = delete;
  SupervisorProcess& operator=(const SupervisorProcess&) = delete;

  Status Start();
  // Sends `sig` and waits up to `limit`; the exit status, 128+signal, or -1 (then killed).
  int Stop(int sig, std::chrono::milliseconds limit);
  int pid() const { return child_.pid(); }

  const std::string& dir() const { return dir_; }
  std::string config_path() const { return dir_ + "/quorvalen_acs.yaml"; }
  std::string data_dir() const {
    return options_.data_dir.empty() ? dir_ + "/data" : options_.data_dir;
  }
  std::string mqtt_address() const { return "127.0.0.1:" + std::to_string(mqtt_port_); }
  int mqtt_port() const { return mqtt_port_; }
  const std::string& token() const { return token_; }
  // The test's own client of the embedded broker, which the installation lists as a site client
  // that may read every topic and write only under "bench/" (the benchmarks' bare round trip; a
  // site client never publishes on a program's topics: a test that stands in for a program signs
  // in with that program's login).
  static constexpr const char* kObserver = "acs-test-observer";
  const std::string& observer_password() const { return observer_password_; }
  // The login the supervisor made for `program` ("svc_osdp", ...); empty before its first start.
  std::string ProgramPassword(const std::string& program) const;
  int http_port() const { return http_port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  // Adds a stand-in under `program` to bin/.
  Status Install(const std::string& program);
  // Writes the mode file of a stand-in ("run", "crash 3", "hang").
  void SetMode(const std::string& program, const std::string& mode);
  std::string ReadLog() const;
  // Number of lines of "modes/starts.log" for `program`.
  int StartsOf(const std::string& program) const;
  // The mode that the stand-in with process id `pid` read at its start ("" before it has read it).
  std::string ModeOf(int pid) const;

  // One request to the back end with the service token.
  Result<httpclient::ClientResponse> Back(const std::string& method, const std::string& path,
                                          const std::string& body = "") const;
  bool Healthy() const;

  // Live (not zombie) processes whose command line names the directory.
  std::vector<int> ProcessesLeft() const;
  // The live process of <dir>/bin/<program>, or -1.
  int PidOf(const std::string& program) const;
  // Every live process of the directory whose program file is named `program` ("tolm-server",
  // "svc_behavior", "mosquitto").
  std::vector<int> PidsOf(const std::string& program) const;

 private:
  SupervisorProcess() = default;

  SupervisorOptions options_;
  TempDir temp_{"ctrl-e2e"};
  std::string dir_;
  std::string token_ = "ctrl-e2e-token";
  std::string observer_password_ = "ctrl-e2e-observer";
  int mqtt_port_ = 0;
  int http_port_ = 0;
  ChildProcess child_;
};

}  // namespace acs::testing
