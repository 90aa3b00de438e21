// The system's MQTT topics and subscription filters, for producers and consumers alike. Every
// topic lives below "FEMO/" and names the controller serial; ids are inserted as given (callers
// trim them). A filter ending in "+" matches one level, one ending in "#" the whole tree below.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace acs::mqtt::topics {

namespace internal {
inline std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out = "FEMO";
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out;
}
}  // namespace internal

// Every topic of the system (observers and tests).
inline std::string All() { return "FEMO/#"; }

// ---- Service states and commands of the supervised programs ----
// "FEMO/state/<serial>/service/<id>" (retained).
inline std::string ServiceState(std::string_view serial, std::string_view service_id) {
  return internal::Join({"state", serial, "service", service_id});
}
// "FEMO/state/<serial>/service/+".
inline std::string ServiceStateFilter(std::string_view serial) { return ServiceState(serial, "+"); }
// "FEMO/cmd/<serial>/service/<id>".
inline std::string ServiceCommand(std::string_view serial, std::string_view service_id) {
  return internal::Join({"cmd", serial, "service", service_id});
}
// "FEMO/cmd/<serial>/service/+".
inline std::string ServiceCommandFilter(std::string_view serial) {
  return ServiceCommand(serial, "+");
}

// ---- Lines and devices ----
// "FEMO/state/<serial>/line/effective/": the prefix of every retained line and device state.
inline std::string LineStatePrefix(std::string_view serial) {
  return internal::Join({"state", serial, "line", "effective", ""});
}
// "FEMO/state/<serial>/line/effective/<line>" (retained).
inline std::string LineState(std::string_view serial, int64_t line_no) {
  return internal::Join({"state", serial, "line", "effective", std::to_string(line_no)});
}
// "FEMO/state/<serial>/line/effective/<line>/dev/<device>" (retained).
inline std::string DeviceState(std::string_view serial, int64_t line_no, int64_t device_id) {
  return internal::Join({"state", serial, "line", "effective", std::to_string(line_no), "dev",
                         std::to_string(device_id)});
}
// "FEMO/state/<serial>/line/effective/<line>/dev/#": the device states of one line.
inline std::string LineDeviceStateFilter(std::string_view serial, int64_t line_no) {
  return internal::Join(
      {"state", serial, "line", "effective", std::to_string(line_no), "dev", "#"});
}
// "FEMO/state/<serial>/line/effective/+" (retained line states).
inline std::string LineStateFilter(std::string_view serial) {
  return internal::Join({"state", serial, "line", "effective", "+"});
}
// "FEMO/state/<serial>/line/effective/+/dev/+" (retained device states).
inline std::string DeviceStateFilter(std::string_view serial) {
  return internal::Join({"state", serial, "line", "effective", "+", "dev", "+"});
}
// "FEMO/cmd/<serial>/line/effective/<line>".
inline std::string LineCommand(std::string_view serial, int64_t line_no) {
  return internal::Join({"cmd", serial, "line", "effective", std::to_string(line_no)});
}
// "FEMO/cmd/<serial>/osdp/<instance>": a command to the OSDP line service `instance` ("i-<line>").
inline std::string OsdpInstanceCommand(std::string_view serial, std::string_view instance_id) {
  return internal::Join({"cmd", serial, "osdp", instance_id});
}
// "FEMO/cmd/<serial>/osdp/i-<line>": a command to the OSDP line service of that line.
inline std::string OsdpInstanceCommand(std::string_view serial, int64_t instance_line_no) {
  return OsdpInstanceCommand(serial, "i-" + std::to_string(instance_line_no));
}
// "FEMO/cmd/<serial>/dev/<device>".
inline std::string DeviceCommand(std::string_view serial, int64_t device_id) {
  return internal::Join({"cmd", serial, "dev", std::to_string(device_id)});
}
// "FEMO/cmd/<serial>/dev/#": the commands to every device.
inline std::string DeviceCommandFilter(std::string_view serial) {
  return internal::Join({"cmd", serial, "dev", "#"});
}
// "FEMO/cmd_result/<serial>/<source>/<id>": the result of a command to `source` ("dev") `id`.
inline std::string CommandResult(std::string_view serial, std::string_view source,
                                 std::string_view id) {
  return internal::Join({"cmd_result", serial, source, id});
}
// "FEMO/cmd_result/<serial>/<source>/#": results of commands to `source` ("dev", "discover").
inline std::string CommandResultFilter(std::string_view serial, std::string_view source) {
  return CommandResult(serial, source, "#");
}
// "FEMO/log/osdp/<serial>/<instance>": the log lines of one OSDP line service.
inline std::string OsdpLog(std::string_view serial, std::string_view instance_id) {
  return internal::Join({"log", "osdp", serial, instance_id});
}
// "FEMO/log/osdp/<serial>/+": OSDP line service logs.
inline std::string OsdpLogFilter(std::string_view serial) { return OsdpLog(serial, "+"); }

// ---- Events ----
// "FEMO/event/<serial>/<source>/+": events of `source` ("dev", "osdp", "behavior", "discover").
inline std::string EventFilter(std::string_view serial, std::string_view source) {
  return internal::Join({"event", serial, source, "+"});
}
// "FEMO/event/<serial>/<source>/#": the same with every level below.
inline std::string EventTreeFilter(std::string_view serial, std::string_view source) {
  return internal::Join({"event", serial, source, "#"});
}
// "FEMO/access_events/<serial>": access decisions of the behaviour service.
inline std::string AccessEvents(std::string_view serial) {
  return internal::Join({"access_events", serial});
}

// True for the topics whose events the journal keeps: access events and the events of the
// behaviour, OSDP line, device and discovery sources ("FEMO/event/<serial>/<source>/<id>", one
// level below the source). Their publishers send them at QoS 1, so the broker keeps them for the
// journal's persistent session while the back end is away.
inline bool IsJournaled(std::string_view topic) {
  std::vector<std::string_view> l;
  for (size_t at = 0;;) {
    size_t slash = topic.find('/', at);
    l.push_back(
        topic.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  for (std::string_view level : l)
    if (level.empty()) return false;
  if (l[0] != "FEMO") return false;
  if (l.size() == 3) return l[1] == "access_events";
  return l.size() == 5 && l[1] == "event" &&
         (l[3] == "behavior" || l[3] == "osdp" || l[3] == "dev" || l[3] == "discover");
}

// "FEMO/state/<serial>/behavior/<instance>" (retained): the behaviour service's state.
inline std::string BehaviorState(std::string_view serial, std::string_view instance) {
  return internal::Join({"state", serial, "behavior", instance});
}
// "FEMO/event/<serial>/<source>/<id>": an event of one program or object of `source`.
inline std::string Event(std::string_view serial, std::string_view source, std::string_view id) {
  return internal::Join({"event", serial, source, id});
}
// "FEMO/direct_control/<serial>": direct openings of access objects.
inline std::string DirectControl(std::string_view serial) {
  return internal::Join({"direct_control", serial});
}

// ---- Access objects ----
// "FEMO/state/<serial>/access_obj/<ao>" (retained).
inline std::string AccessObjectState(std::string_view serial, int64_t access_object_id) {
  return internal::Join({"state", serial, "access_obj", std::to_string(access_object_id)});
}
// "FEMO/state/<serial>/access_obj/+".
inline std::string AccessObjectStateFilter(std::string_view serial) {
  return internal::Join({"state", serial, "access_obj", "+"});
}

// ---- Hardware configuration ----
// "FEMO/data_change/<serial>/": the prefix of every configuration change topic.
inline std::string DataChangePrefix(std::string_view serial) {
  return internal::Join({"data_change", serial, ""});
}
// "FEMO/data_change/<serial>/<type>".
inline std::string DataChange(std::string_view serial, std::string_view change_type) {
  return internal::Join({"data_change", serial, change_type});
}
// "FEMO/data_change/<serial>/#".
inline std::string DataChangeFilter(std::string_view serial) { return DataChange(serial, "#"); }
// "FEMO/perm_change/<serial>/<type>": a change of the permissions.
inline std::string PermChange(std::string_view serial, std::string_view change_type) {
  return internal::Join({"perm_change", serial, change_type});
}
// "FEMO/perm_change/<serial>/#".
inline std::string PermChangeFilter(std::string_view serial) { return PermChange(serial, "#"); }
// "FEMO/dev_replace/<serial>".
inline std::string DeviceReplace(std::string_view serial) {
  return internal::Join({"dev_replace", serial});
}
// "FEMO/dev_detected/<serial>".
inline std::string DeviceDetected(std::string_view serial) {
  return internal::Join({"dev_detected", serial});
}
// "$share/<group>/<filter>": a shared subscription; the broker hands each message of the filter
// to one subscriber of the group only.
inline std::string Shared(std::string_view group, std::string_view filter) {
  std::string out = "$share/";
  out += group;
  out += '/';
  out += filter;
  return out;
}
// The group of the hardware store's intake of detected devices: every program that takes them
// in (tolm-server, tolm-server-hw-bin) subscribes in it, so one of them stores each report.
inline constexpr std::string_view kDeviceIntakeGroup = "svc_back_device_intake";

// ---- Reading topics ----
// The levels of `topic`, cut at every "/": "a//b" has an empty middle level, "" is one empty
// level, and nothing is trimmed.
inline std::vector<std::string_view> Levels(std::string_view topic) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(topic.substr(start));
      return out;
    }
    out.push_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
}
// The last level of `topic` (all of it when it has no "/").
inline std::string_view LastLevel(std::string_view topic) {
  size_t slash = topic.rfind('/');
  return slash == std::string_view::npos ? topic : topic.substr(slash + 1);
}

// ---- The adapter discovery service, one instance per controller ----
// "FEMO/state/<serial>/discover/<instance>" (retained): the service's own state.
inline std::string DiscoverState(std::string_view serial, std::string_view instance_id) {
  return internal::Join({"state", serial, "discover", instance_id});
}
// "FEMO/event/<serial>/discover/<instance>": its instance events.
inline std::string DiscoverEvent(std::string_view serial, std::string_view instance_id) {
  return internal::Join({"event", serial, "discover", instance_id});
}
// "FEMO/cmd/<serial>/discover/<instance>": commands to it (results: CommandResult with "discover").
inline std::string DiscoverCommand(std::string_view serial, std::string_view instance_id) {
  return internal::Join({"cmd", serial, "discover", instance_id});
}

}  // namespace acs::mqtt::topics
