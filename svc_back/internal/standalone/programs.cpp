#include "svc_back/internal/standalone/programs.h"

#include <chrono>

#include "common/fieldsvc/mqtt.h"
#include "common/log/log.h"
#include "svc_back/internal/config/config.h"
#include "svc_back/internal/standalone/standalone.h"

namespace acs::standalone {

http::Handler Guard(const config::Config& cfg, const std::string& addr, http::Handler handler) {
  if (IsLoopbackAddr(addr)) return handler;
  Logf("listening beyond loopback (%s): every request but /health needs the service token",
       addr.c_str());
  return RequireServiceToken(cfg.service_token, std::move(handler));
}

std::shared_ptr<mqtt::Client> DialBroker(const config::Config& cfg, const std::string& client_id,
                                         const std::string& disabled_prefix) {
  if (cfg.mqtt_location.empty()) return nullptr;
  mqtt::DialOptions dial;
  dial.address = cfg.mqtt_location;
  dial.client_id = client_id;
  dial.keep_alive = std::chrono::seconds(30);
  fieldsvc::ApplyMqttTiming(cfg.mqtt_timing, &dial);
  dial.keep_trying = true;
  Result<std::shared_ptr<mqtt::Client>> c = mqtt::Dial(dial);
  if (!c.ok()) {
    LogLine(disabled_prefix + c.status().message());
    return nullptr;
  }
  return *c;
}

}  // namespace acs::standalone
