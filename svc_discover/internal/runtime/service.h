// The svc_discover service: its retained state with heartbeat, its instance events, and the
// commands it takes on "FEMO/cmd/<serial>/discover/<instance>": each is checked, answered at once
// with a rejection or an acceptance, run under its time-out on a thread of its own, and answered
// with its result on "FEMO/cmd_result/<serial>/discover/<requestId>".
//
// Threads: Run's loop (states, start and stop events), the MQTT client's delivery (HandleCommand,
// possibly several at once) and one thread per command under execution. The record is read-only
// after construction except the list of command threads (guarded by tasks_mu_). Destruction
// cancels the commands still running (they publish no result) and joins their threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fieldsvc/mqtt.h"
#include "common/json/json_fwd.h"
#include "common/mqtt/mqtt.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_discover/internal/adapters/adapters.h"
#include "svc_discover/internal/runtime/config.h"

namespace acs::discover::runtime {

inline constexpr std::string_view kSource = "svc_discover";

// "FEMO/state|event|cmd/<serial>/discover/<instance>", "FEMO/cmd_result/<serial>/discover/<id>";
// both arguments trimmed.
std::string TopicStateInstance(std::string_view serial, std::string_view instance);
std::string TopicEventInstance(std::string_view serial, std::string_view instance);
std::string TopicCmdInstance(std::string_view serial, std::string_view instance);
std::string TopicCmdResult(std::string_view serial, std::string_view request_id);

class Service {
 public:
  // topic, payload, retain.
  using PublishFn = std::function<Status(const std::string&, const std::string&, bool)>;

  // Registers the USR-DR134 driver. `client` may be null (no MQTT): then nothing is published or
  // received unless `publish` is given (tests).
  Service(Config cfg, std::shared_ptr<mqtt::Client> client, PublishFn publish = nullptr);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The last will: the "offline"/"lwt_disconnect" state as it reads at this moment.
  static fieldsvc::Will LastWill(const Config& cfg, std::chrono::system_clock::time_point started);

  // Publishes the startup state and event, subscribes the command topic, heartbeats every status
  // period until `stop`, then publishes the stopped event and the offline state and closes the
  // client.
  Status Run(const CancelToken& stop);

  void HandleCommand(const std::string& topic, const std::string& payload);

  adapters::Registry& registry() { return registry_; }

 private:
  json::Json StatePayload(const std::string& health, const std::string& reason) const;
  void PublishState(const std::string& health, const std::string& reason);
  void PublishEvent(const std::string& type, const json::Json& data);
  void PublishResult(const std::string& trace_id, const std::string& request_id,
                     const json::Json& result);
  void Publish(const std::string& topic, const std::string& payload, bool retain);

  const Config cfg_;
  std::shared_ptr<mqtt::Client> client_;
  PublishFn publish_;
  const std::chrono::system_clock::time_point started_;
  adapters::Registry registry_;
  CancelSource tasks_cancel_;
  Mutex tasks_mu_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_
      GUARDED_BY(tasks_mu_);  // finished ones are joined when the next command starts
};

}  // namespace acs::discover::runtime
