// The MQTT side that every field service shares: a client with a retained last will, the message
// envelope the services write and read, and the topics of the service states and commands.
// Subscriptions and publications go through the process-wide registry of common/mqtt
// (mqtt::Subscribe, mqtt::Publish); mqtt::Close ends a client, mqtt::CollectRetainedTopics lists
// retained topics.
//
// All functions are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fieldsvc/config.h"
#include "common/json/json_fwd.h"
#include "common/mqtt/mqtt.h"
#include "common/status/status.h"

namespace acs::fieldsvc {

// The last will: published by the broker when the connection breaks without a DISCONNECT.
struct Will {
  std::string topic;  // blank: no will
  std::string payload;
  bool retain = true;
};

struct DialSettings {
  std::string address;                     // MQTT.location
  std::string client_id;                   // e.g. "svc_ctrl_<serial>"
  std::chrono::nanoseconds keep_alive{0};  // whole seconds; zero or less: 30 s
  std::optional<Will> will{};
  // Hand out the client when the first connection has not come within the connect wait (10 s)
  // and keep connecting in the background (subscriptions made meanwhile are restored on
  // connect). Otherwise the client is given up and the result is "mqtt connect timeout".
  bool keep_trying = false;
  MqttTiming timing{};  // the configuration's MQTT.connectWaitMs and MQTT.connectRetryMs
  MqttLogin login{};    // the program's sign-in at the broker (BaseConfig::mqtt_login)
};

// `login` on dial options.
void ApplyMqttLogin(const MqttLogin& login, mqtt::DialOptions* options);

// `timing` on dial options: the values above zero replace the defaults.
void ApplyMqttTiming(const MqttTiming& timing, mqtt::DialOptions* options);

// Dials with clean session, first connection retried every 2 s and waited for 10 s (unless
// `timing` says otherwise), reconnection with back-off up to 10 min, resubscription of the
// registry on every connection, and the will (QoS 0) when its topic is not blank. Errors: "missing
// Address", "missing ClientID", "mqtt connect timeout", the client library's error.
Result<std::shared_ptr<mqtt::Client>> DialWithWill(const DialSettings& settings);

// {"schema":"v1","ts":<now, RFC 3339 nano>,"controllerSerial":...,"source":...,"payload":...}
std::string MarshalEnvelope(std::string_view controller_serial, std::string_view source,
                            const json::Json& payload);

// The payload of an envelope, to be read with json::ObjectReader (lenient: members the reader
// does not ask for are ignored). schema, ts, controllerSerial and source are not checked.
// Errors: the JSON reader's, "missing envelope payload" (absent, null or empty).
Result<json::Json> DecodeEnvelopePayload(std::string_view message);

// "FEMO/state/<serial>/service/<id>", serial and id trimmed.
std::string TopicStateService(std::string_view serial, std::string_view service_id);
// "FEMO/state/<serial>/service/+".
std::string TopicStateServiceWildcard(std::string_view serial);
// "FEMO/cmd/<serial>/service/+".
std::string TopicCmdServiceWildcard(std::string_view serial);

}  // namespace acs::fieldsvc
