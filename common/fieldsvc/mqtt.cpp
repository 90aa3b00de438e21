#include "common/fieldsvc/mqtt.h"

#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"

namespace acs::fieldsvc {

void ApplyMqttTiming(const MqttTiming& timing, mqtt::DialOptions* options) {
  if (timing.connect_wait_ms > 0)
    options->connect_wait = std::chrono::milliseconds(timing.connect_wait_ms);
  if (timing.connect_retry_ms > 0) {
    options->retry_interval = std::chrono::milliseconds(timing.connect_retry_ms);
  }
}

void ApplyMqttLogin(const MqttLogin& login, mqtt::DialOptions* options) {
  options->username = login.username;
  options->password = login.password;
}

Result<std::shared_ptr<mqtt::Client>> DialWithWill(const DialSettings& settings) {
  mqtt::DialOptions o;
  o.address = settings.address;
  o.client_id = settings.client_id;
  o.keep_alive = settings.keep_alive;
  o.keep_trying = settings.keep_trying;
  ApplyMqttTiming(settings.timing, &o);
  ApplyMqttLogin(settings.login, &o);
  if (settings.will && !text::TrimSpace(settings.will->topic).empty()) {
    o.last_will =
        mqtt::LastWill{settings.will->topic, settings.will->payload, settings.will->retain};
  }
  return mqtt::Dial(o);
}

std::string MarshalEnvelope(std::string_view controller_serial, std::string_view source,
                            const json::Json& payload) {
  mqtt::EnvelopeFields f;
  f.controller_serial = std::string(controller_serial);
  f.source = std::string(source);
  f.payload = payload;
  return mqtt::BuildEnvelope(f);
}

Result<json::Json> DecodeEnvelopePayload(std::string_view message) {
  ACS_ASSIGN_OR_RETURN(mqtt::Envelope env, mqtt::ParseEnvelope(message));
  if (env.payload.is_null()) return InvalidArgumentError("missing envelope payload");
  return env.payload;
}

std::string TopicStateService(std::string_view serial, std::string_view service_id) {
  return mqtt::topics::ServiceState(text::TrimSpace(serial), text::TrimSpace(service_id));
}

std::string TopicStateServiceWildcard(std::string_view serial) {
  return mqtt::topics::ServiceStateFilter(text::TrimSpace(serial));
}

std::string TopicCmdServiceWildcard(std::string_view serial) {
  return mqtt::topics::ServiceCommandFilter(text::TrimSpace(serial));
}

}  // namespace acs::fieldsvc
