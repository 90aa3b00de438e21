// The device command channel: trace ids, the commands the channel carries, their publication and
// the command exchange of the operations that wait for the device's outcome.
#include "svc_back/internal/hwapi/device_commands.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"

namespace acs::hwapi {

namespace {

struct CmdPair {
  std::string_view component_type, cmd_type;
  bool operator_route;  // may be sent through the generic command route
};

// The complete list for the channel: PublishDeviceCmd refuses a pair that has no row here. Rows
// with false can be sent by the server's own operations but not through the generic route, so a
// new command should start as false unless it needs no checks of its own.
constexpr CmdPair kCommands[] = {
    {"relay", "set_output", true},
    {"buzzer", "beep", true},
    {"led", "blink", true},
    {"device", "change_address", false},
    {"device", "dalv_clear_key", false},
    {"device", "dalv_juv_read_settings", false},
    {"device", "dalv_juv_apply_settings", false},
    {"device", "dalv_io_map_read", false},
    {"device", "dalv_io_map_write", false},
    {"device", "dalv_factory_reset", false},
    {"device", "firmware_write", false},
    {"device", "firmware_cancel", false},
};

// Only surrounding spaces are forgiven; letter case must match. The pointer leads into the
// constant table, so it stays valid after the call.
const CmdPair* FindCommand(std::string_view component_type, std::string_view cmd_type) {
  std::string c = text::TrimSpace(component_type), t = text::TrimSpace(cmd_type);
  for (const auto& p : kCommands) {
    if (p.component_type == c && p.cmd_type == t) return &p;
  }
  return nullptr;
}

// The path of the first inline key ("keyHex" with a value) in a command's parameters, "" when
// there is none.
std::string InlineKeyPath(const Json& v, const std::string& at) {
  // Searches depth first through objects and arrays. With at = "params",
  // {"cards":[{"keyHex":"AB"}]} gives "params.cards[0].keyHex".
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string here = at.empty() ? it.key() : at + "." + it.key();
      // A null or blank "keyHex" holds no key and is let through; a value of any other kind counts
      // as a key, even a number.
      if (it.key() == "keyHex" && !it->is_null() &&
          !(it->is_string() && text::TrimSpace(it->get<std::string>()).empty()))
        return here;
      if (std::string p = InlineKeyPath(*it, here); !p.empty()) return p;
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (std::string p = InlineKeyPath(v[i], at + "[" + std::to_string(i) + "]"); !p.empty())
        return p;
    }
  }
  return "";
}

}  // namespace

Result<std::string> NewTraceID(std::string_view prefix) {
  unsigned char b[8];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from where it stopped until all 8 bytes are filled.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return InternalError("trace id: random source failed");
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  if (!out.empty()) out.push_back('-');
  for (unsigned char c : b) {
    // The high half comes first, so byte 0x4f becomes "4f" and 8 bytes make 16 digits.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

bool ValidCallerID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // The ASCII ranges are spelled out, so "/", "+", "#" and bytes outside ASCII are refused
    // whatever the locale.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool AllowedDeviceCommand(std::string_view component_type, std::string_view cmd_type) {
  return FindCommand(component_type, cmd_type) != nullptr;
}

bool OperatorDeviceCommand(std::string_view component_type, std::string_view cmd_type) {
  const CmdPair* p = FindCommand(component_type, cmd_type);
  // An unknown pair is refused just like a known one that has its own route.
  return p != nullptr && p->operator_route;
}

// Checks everything first and publishes last, so a refused command leaves no trace on the broker.
// The checks return invalid-argument errors, while a failed publication returns the status of
// PublishMQTT. Success means only that the message was published, not that the device has acted;
// RunCmdExchange adds the wait for that.
Status Server::PublishDeviceCmd(int64_t device_id, DeviceCmd cmd) {
  if (device_id <= 0) return InvalidArgumentError("invalid deviceId=" + std::to_string(device_id));
  std::string serial = text::TrimSpace(cmd.controller_serial);
  // The command's own serial wins; the server's is only the fallback, and it has to pass the same
  // check below.
  if (serial.empty()) serial = text::TrimSpace(controller_serial_);
  if (serial.empty()) return InvalidArgumentError("missing controllerSerial");
  std::string component_type = text::TrimSpace(cmd.component_type);
  std::string cmd_type = text::TrimSpace(cmd.cmd_type);
  if (component_type.empty() || cmd_type.empty())
    return InvalidArgumentError("missing componentType/cmdType");
  if (!AllowedDeviceCommand(component_type, cmd_type)) {
    return InvalidArgumentError("unsupported command " + component_type + "/" + cmd_type);
  }
  if (cmd.component_dev_no < 0) {
    return InvalidArgumentError("invalid componentDevNo=" + std::to_string(cmd.component_dev_no));
  }
  // The serial names a topic level: only a serial as the store keeps them.
  if (!ValidControllerSerial(serial)) return InvalidArgumentError("invalid controllerSerial");
  std::string trace_id = text::TrimSpace(cmd.trace_id);
  // Null becomes an empty object, so the payload has a "params" member also for commands without
  // parameters.
  Json params = cmd.params.is_null() ? Json::object() : std::move(cmd.params);
  // Commands cross the broker in the clear: a key never rides in one. The field service resolves
  // card keys from the secret store by their reference.
  if (std::string at = InlineKeyPath(params, "params"); !at.empty()) {
    return InvalidArgumentError(at +
                                ": keys are not sent in device commands; store the key in the "
                                "secret store and name it by secretRef");
  }
  Json payload = json::FromMap({
      {"cmdType", cmd_type},
      {"componentDevNo", cmd.component_dev_no},
      {"componentType", component_type},
      {"params", std::move(params)},
  });
  std::string body = json::Write(json::FromMap({
      {"controllerSerial", serial},
      {"payload", std::move(payload)},
      {"schema", std::string(mqtt::kEnvelopeSchema)},
      {"source", std::string(mqtt::kBackendSource)},
      {"traceId", trace_id},
      {"ts", text::FormatRFC3339Nano(std::chrono::system_clock::now())},
  }));
  std::string topic = mqtt::topics::DeviceCommand(serial, device_id);
  Status st = PublishMQTT(topic, body, false);
  if (!st.ok()) {
    Logf("device cmd publish error topic=%s err=%s", topic.c_str(), st.message().c_str());
    return st;
  }
  Logf(
      "device cmd published topic=%s controllerSerial=%s deviceId=%lld componentType=%s cmdType=%s "
      "traceId=%s",
      topic.c_str(), serial.c_str(), static_cast<long long>(device_id), component_type.c_str(),
      cmd_type.c_str(), trace_id.c_str());
  return Status::Ok();
}

// Creates a trace id, registers a waiter under it, publishes the command and waits. An empty
// return means that the error answer is already written and the caller must write nothing more. A
// result that came back is returned as it is, also when it reports failure, so the caller has to
// check it.
std::optional<Json> Server::RunCmdExchange(http::ResponseWriter& w, http::Request& r,
                                           int64_t device_id, DeviceCmd cmd,
                                           std::string_view prefix,
                                           std::string_view timeout_message,
                                           std::string* trace_out) {
  auto trace_id = NewTraceID(prefix);
  if (!trace_id.ok()) {
    WriteServerError(w, trace_id.status());
    return std::nullopt;
  }
  if (trace_out != nullptr) *trace_out = *trace_id;
  // Registered before the command goes out; the other way round, a quick device could answer
  // before anyone was waiting and its result would be lost.
  std::shared_ptr<Waiter> waiter = RegisterCmdResultWaiter(*trace_id);
  // Removes the waiter on each way out of the function, including a failed publication and a
  // timeout. It holds references to trace_id and waiter, which are declared earlier and so are
  // destroyed after it.
  struct Leave {
    Server* s;
    const std::string& id;
    const std::shared_ptr<Waiter>& own;
    ~Leave() { s->UnregisterCmdResultWaiter(id, own); }
  } leave{this, *trace_id, waiter};
  cmd.trace_id = *trace_id;
  Status st = PublishDeviceCmd(device_id, std::move(cmd));
  if (!st.ok()) {
    WriteBadRequest(w, st);
    return std::nullopt;
  }
  // Waits up to 12 seconds; the caller's request is held open for that time.
  std::optional<Json> result = WaitResult(*waiter, r.cancel, kCmdResultWait);
  if (!result) {
    WriteError(w, 504, timeout_message);
    return std::nullopt;
  }
  return result;
}

}  // namespace acs::hwapi
