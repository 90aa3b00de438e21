// MosquittoBroker: a real mosquitto broker for tests, listening on a free loopback port.
//
// Start() writes a configuration ("listener <port> 127.0.0.1", anonymous access, no cap on the
// messages kept for an absent persistent session, every log type to a log file) into a temporary
// directory of its own, starts /usr/sbin/mosquitto with it and returns once mosquitto has logged
// that it runs (every listener open) and the port accepts TCP connections. mosquitto cannot say
// which port it got for "listener 0", so the port is picked beforehand; a start that loses it to
// another process is retried on another port. Stop() ends the broker (SIGTERM, then SIGKILL);
// Restart() starts it again on the same port. The destructor kills a running broker and removes the
// temporary directory, so no process is left behind.
//
// The broker's log (all runs appended, written line by line) is kept in a file; ReadLog() returns
// it, for tests that look for lines like "Received SUBSCRIBE from <client id>".
//
// The broker is tied to the thread that started it (it is killed if that thread ends, see
// ChildProcess), so start it from the test body, not from a short-lived helper thread. Not
// thread-safe: use one broker from one test thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "common/status/status.h"
#include "common/testing/child_process.h"
#include "common/testing/free_port.h"
#include "common/testing/temp_dir.h"

namespace acs::testing {

class MosquittoBroker {
 public:
  // Starts a broker on a free loopback port; `extra_config` (whole lines) is added to its
  // configuration (a second listener, a queue bound).
  static Result<std::unique_ptr<MosquittoBroker>> Start(const std::string& extra_config = "");
  // Starts a broker with a second loopback listener on a free port of its own (never the first
  // listener's), `listener_settings` (whole lines: "protocol websockets", a certificate) following
  // its listener line.
  static Result<std::unique_ptr<MosquittoBroker>> StartWithSecondListener(
      const std::string& listener_settings);
  // Starts a broker on the given loopback port (for tests that must know the port in advance).
  static Result<std::unique_ptr<MosquittoBroker>> StartOnPort(int port,
                                                              const std::string& extra_config = "");

  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const { return port_; }
  // The second listener's port; 0 without one.
  int second_port() const { return second_port_; }
  // "127.0.0.1:<port>".
  std::string host_port() const;
  // "tcp://127.0.0.1:<port>".
  std::string address() const;
  bool running() const { return child_.pid() > 0; }
  // The broker's process id (for tests that stall it with SIGSTOP); -1 when it does not run.
  pid_t pid() const { return child_.pid(); }

  // Ends the broker and waits for it; OK when it was not running.
  Status Stop();
  // Starts the broker again on the same port and waits until it accepts connections.
  Status Restart();

  // The whole broker log so far.
  std::string ReadLog() const;

 private:
  explicit MosquittoBroker(int port) : port_(port) {}
  static Result<std::unique_ptr<MosquittoBroker>> StartOnFreePorts(
      const std::string& extra_config, const std::optional<std::string>& second_listener);
  static Result<std::unique_ptr<MosquittoBroker>> StartOn(int port, int second_port,
                                                          const std::string& extra_config);
  Status Launch();

  TempDir dir_{"acs-mosquitto"};
  int port_;
  int second_port_ = 0;
  ChildProcess child_;
};

}  // namespace acs::testing
