// MainRoad: a whole installation for the main-road test and benchmark. Start() runs the simulator
// (its devices on one pseudo-terminal or TCP bus) and svc_ctrl in a fresh directory with the real
// tolm-server, svc_behavior and svc_osdp, waits for a healthy back end, starts an MQTT observer on
// the embedded broker and signs the operator in, changing the first password as the back end
// demands. Configure() creates, through the operator's HTTP API, the OSDP line on the simulator,
// one reader device and one I/O module device with their component slots, a door bound to the
// reader, the lock relay, the exit button and the door contact, and a person with a card and a
// pass to the door. Ready() waits until the behaviour service holds the door and the current
// permissions and the simulator sees both devices polled. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "common/status/status.h"
#include "common/testing/mqtt_inbox.h"
#include "tests/support/sim_process.h"
#include "tests/support/supervisor_process.h"

namespace acs::testing {

struct MainRoadOptions {
  std::vector<std::string> sim_args = {"--pty", "--device", "0", "--device", "1"};
  bool tcp = false;     // the line is the simulator's TCP port, not its pseudo-terminal
  int reader_addr = 0;  // bus address of the reader
  int io_addr = 1;      // bus address of the I/O module
  json::Json reader_props = json::Json{{"secureChannel", {{"mode", "plaintext"}}}};
  int64_t unlock_sec = 1;                        // the door's unlock time
  int64_t held_max_sec = 1;                      // how long the door may stand open
  json::Json door_props = json::Json::object();  // further props of the door
  // The access-object type of the door; another type gets only `door_props` (its contact reads
  // closed while the input is on, so SetDoorOpen(true) closes it).
  std::string door_type = "door";
  SupervisorOptions supervisor;  // its real_programs run beside svc_behavior and svc_osdp
};

struct HttpAnswer {
  int status = 0;
  json::Json body;
  std::string text;
};

class MainRoad {
 public:
  static constexpr int64_t kLine = 1;
  static constexpr int64_t kReader = 100;
  static constexpr int64_t kIO = 101;
  static constexpr const char* kCard = "0a1b2c3d";
  static constexpr const char* kOperatorPassword = "Main-Road-Pass-2026!";

  static Result<std::unique_ptr<MainRoad>> Start(MainRoadOptions options = {});
  ~MainRoad();
  MainRoad(const MainRoad&) = delete;
  MainRoad& operator=(const MainRoad&) = delete;

  Status Configure();
  Status Ready(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The steps of Configure() and Ready(), for installations of other shapes.
  struct DoorWiring {
    int64_t reader_device = 0;  // its reader 0 reads for the door
    int64_t relay_device = 0;   // its output `relay_no` is the lock
    int64_t relay_no = 0;
    int64_t contacts_device = 0;  // input 0 the exit button, input 1 the door contact; 0: none
  };
  Status AddLine(int64_t line_no, const SimProcess& sim, bool tcp);
  // A device with its component slots ({"reader", 0}, {"relay", 0}, ...).
  Status AddDevice(int64_t id, int64_t line_no, int addr, const json::Json& props,
                   const std::vector<std::pair<std::string, int64_t>>& slots);
  Result<int64_t> AddDoor(const std::string& name, const json::Json& props);
  Status WireDoor(int64_t door, const DoorWiring& w);
  // The person with the card kCard and a pass to the doors.
  Status Enroll(const std::vector<int64_t>& doors);
  // Waits until the behaviour service holds `objects` access objects and the current permissions.
  Status Loaded(size_t objects, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Whether the simulator has seen the device at `addr` polled.
  static bool Polled(SimProcess& sim, int addr);

  // One request of the signed-in operator; `timeout` bounds the whole exchange.
  HttpAnswer Op(const std::string& method, const std::string& path,
                const json::Json& body = json::Json(),
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The same under /api/hw/api/v1.
  HttpAnswer Hw(const std::string& method, const std::string& path,
                const json::Json& body = json::Json(),
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // A firmware image put into the firmware store, as the operator's multipart upload does.
  HttpAnswer UploadFirmware(const std::string& name, const std::string& content) const;
  // The back end's devices of a line, by OSDP address (empty when the list cannot be read).
  std::map<int64_t, json::Json> LineDevices(int64_t line_no) const;
  // Whether the OSDP service has reported the end of a bus scan ("discover_done").
  bool ScanDone();
  // The last part of every log of the installation, for failure messages.
  std::string Logs() const;
  Result<int64_t> PermVersion() const;

  // Presents a card at the reader.
  Status PresentCard(const std::string& code);
  // The lock relay's output at the I/O module.
  bool RelayOn();
  // The door contact's input at the I/O module (on: the door stands open).
  Status SetDoorOpen(bool open);

  SimProcess& sim() { return *sim_; }
  // The simulator ends, and another one starts at once with `args` (a TCP bus is given the same
  // port, so the line finds it there): the devices behind a TCP line restart, or are replaced.
  Status RestartSim(std::vector<std::string> args);
  SupervisorProcess& ctrl() { return *ctrl_; }
  MqttInbox& inbox() { return inbox_; }
  const std::string& serial() const { return serial_; }
  const std::string& session() const { return session_; }
  const MainRoadOptions& options() const { return options_; }
  int64_t door() const { return door_; }
  int64_t person() const { return person_; }
  int64_t card() const { return card_; }
  int64_t pass() const { return pass_; }

  std::string AccessEventsTopic() const { return "FEMO/access_events/" + serial_; }
  std::string DeviceCommandTopic(int64_t device) const {
    return "FEMO/cmd/" + serial_ + "/dev/" + std::to_string(device);
  }

 private:
  MainRoad() = default;
  Status SignIn();

  MainRoadOptions options_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<SupervisorProcess> ctrl_;
  MqttInbox inbox_;
  std::string serial_, session_;
  int64_t door_ = 0, person_ = 0, card_ = 0, pass_ = 0;
};

}  // namespace acs::testing
