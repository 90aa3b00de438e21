// ServerProcess: runs the real tolm-server binary of the build tree for end-to-end tests.
//
// Start() makes a fresh directory with a configuration file, a service token file and a data
// directory, starts the program on loopback port 0 with its output in server.log, reads the port it
// got from its "Combined server listening on http://127.0.0.1:PORT" line, and waits until
// "/health" answers. Restart() runs the program again on the same directory and port.
// The destructor kills a program that is still running. The child also dies with the test
// process (see ChildProcess), so no server is left behind.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/status/status.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "tests/support/hashing_cost.h"

namespace acs::testing {

struct ServerProcessOptions {
  std::string mqtt_location;  // MQTT.location; empty: no MQTT
  // MQTT.connectWaitMs and MQTT.connectRetryMs (0: the program's defaults, 10 s and 2 s). A
  // broker that restarts or comes late is joined within a tenth of a second.
  int64_t mqtt_connect_wait_ms = 0;
  int64_t mqtt_connect_retry_ms = 100;
  std::string token = "e2e-service-token";
  std::string back_yaml;  // lines of the SVC_BACK section, indented by two spaces
  // Lines of SVC_BACK.security: a low Argon2id cost (hashing_cost.h); empty: the program's default.
  std::string security_yaml = kLowHashingCostYaml;
  std::string extra_yaml;  // appended to the configuration file
  std::vector<std::string> extra_args;
  std::map<std::string, std::string> env;  // added to the environment of the program
  std::string binary;                      // default: <build root>/bin/tolm-server
  // Another program of the tree (a standalone API server) on the directory of a running one:
  // `shared_dir` names that directory (its configuration, token and data are used as they are),
  // `listening_line` what the program writes before the port it got, `log_name` its own log.
  std::string shared_dir;
  std::string listening_line = "Combined server listening on http://127.0.0.1:";
  std::string log_name = "server.log";
  std::string listen_host = "127.0.0.1";  // the host of the -addr given to the program
};

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case, last value wins
  std::string body;
};

class ServerProcess {
 public:
  static Result<std::unique_ptr<ServerProcess>> Start(ServerProcessOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Sends `sig` and waits up to `limit` for the exit; returns the exit status, 128+signal for a
  // program killed by a signal, or -1 when it did not end in time (it is then killed).
  int Stop(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(15));
  Status Restart();
  bool Running();
  // The program started again by itself in the same process (it does so after a restore when no
  // supervisor restarts it): waits for the listening line written after `log_from` (the log's
  // size before), takes the port from it and waits until "/health" answers.
  Status WaitStartedAgain(size_t log_from, std::chrono::milliseconds limit);
  // The environment of the next start (Restart), replacing the options' `env`.
  void SetEnv(std::map<std::string, std::string> env) { options_.env = std::move(env); }
  int pid() const { return child_.pid(); }

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  std::string data_dir() const { return dir_ + "/data"; }
  std::string config_path() const { return dir_ + "/quorvalen_acs.yaml"; }
  const std::string& token() const { return options_.token; }
  std::string ReadLog() const;

  // One HTTP request to the program. `headers` as "Name: value" lines.
  Result<HttpReply> Request(const std::string& method, const std::string& path,
                            const std::string& body = "",
                            const std::vector<std::string>& headers = {}) const;
  // The same with the service token header.
  Result<HttpReply> ServiceRequest(const std::string& method, const std::string& path,
                                   const std::string& body = "") const;

 private:
  ServerProcess() = default;
  // Starts the program on `port` (0: any) and waits until it listens and answers "/health".
  Status Launch(int port);
  Status WaitListening(size_t log_from, std::chrono::milliseconds limit);
  Status WaitHealthy(std::chrono::milliseconds limit);

  ServerProcessOptions options_;
  TempDir temp_{"acs-e2e"};
  std::string dir_;
  int port_ = 0;
  ChildProcess child_;
};

}  // namespace acs::testing
