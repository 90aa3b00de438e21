// svc_ctrl, the supervisor of the installation: it runs the MQTT broker (when embedded), the back
// end tolm-server, svc_behavior, svc_discover and one svc_osdp per OSDP line the back end lists,
// restarts what dies with a growing delay, obeys the service commands on MQTT and publishes the
// retained state of every child and of itself.
//
// RunStandalone is the whole program: options, configuration, the supervision loop until SIGINT
// or SIGTERM, the orderly shutdown. The pure helpers below are the rules the loop applies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fieldsvc/config.h"
#include "common/status/status.h"

namespace acs::svcctrl::runtime {

// main of svc_ctrl; returns the exit status (0, 1 for a fatal error, 2 for bad options).
int RunStandalone(int argc, char** argv);

// What a child should be.
struct ProcessSpec {
  std::string service_id;
  std::string
      service_type;  // "svc_back", "svc_behavior", "svc_discover", "svc_osdp", "mqtt_broker"
  std::string instance_id;
  int64_t line_no = 0;
  std::string spec_hash;
};

struct Command {
  std::string path;
  std::vector<std::string> args;
};

// Program and arguments of a child below `work_dir`/bin; "unsupported service type \"x\"" for
// another type.
Result<Command> CommandFor(const ProcessSpec& spec, std::string_view work_dir,
                           std::string_view config_path);

// Restart delay after the `count`-th unexpected exit: the base, doubled count-1 times, stopping at
// the ceiling once a doubling reaches it; the first delay is the base even above the ceiling.
int64_t NextBackoffMs(int64_t base_ms, int64_t max_ms, int64_t count);

// Restart delay of the embedded broker after its `count`-th unexpected exit in a row: none after
// the first (every program of the installation waits for it), then NextBackoffMs of count-1.
int64_t BrokerRestartDelayMs(int64_t base_ms, int64_t max_ms, int64_t count);

// Whether a program that ran `ran_ms` before it exited has earned its first restart delay back:
// it ran for at least twice the longest delay, so the exits before no longer count.
bool BackoffResets(int64_t ran_ms, int64_t max_ms);

// The service id of "FEMO/cmd/<serial>/service/<id>" (trimmed), else "".
std::string ServiceIDFromTopic(std::string_view topic);
// The same for "FEMO/state/<serial>/service/<id>".
std::string ServiceIDFromStateTopic(std::string_view topic);

// "host:port" to probe for the broker at an MQTT location: the URL's host and port, port 1883
// when none is given (IPv6 hosts in brackets); a location without a scheme as it is.
std::string BrokerProbeAddr(std::string_view location);

// Returns once the broker at `location` has read what other connections had already sent it, such
// as the DISCONNECT of a client that was just closed: mosquitto, which publishes the last will of
// every client still connected when it terminates, must not be stopped before. A client of its own
// (no will) connects and leaves again: the broker serves every connection on one thread and reads
// whatever is waiting in each turn, so it answers a later connection only after that. Errors: the
// connection's, when none was made within `wait`.
Status SyncWithBroker(const std::string& location, const std::string& client_id,
                      std::chrono::milliseconds wait, const fieldsvc::MqttLogin& login = {});

// A duration in whole milliseconds in the short form of the logs: "0s", "750ms", "1.5s", "2s",
// "1m0s", "1h2m3.5s".
std::string FormatDurationMs(int64_t ms);

}  // namespace acs::svcctrl::runtime
