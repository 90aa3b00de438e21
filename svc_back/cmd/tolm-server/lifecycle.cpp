/*
 * Turns a service's start, stop or other lifecycle event into a journal record and appends it. One
 * function only builds the record and touches no journal; the other calls it and hands the result
 * to the appender. Neither keeps state between calls.
 */
#include "svc_back/cmd/tolm-server/lifecycle.h"

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::tolm_server {

journalapi::EventInput LocalServiceLifecycleEvent(const std::string& controller_serial,
                                                  const std::string& service_name,
                                                  const std::string& event_type,
                                                  nlohmann::ordered_json details) {
  // Trimmed once here, so type code, result and summary agree: " service_started " still gives
  // "back.service_started" and "ok".
  const std::string type = text::TrimSpace(event_type);
  journalapi::EventInput in;
  in.controller_serial = controller_serial;
  in.type_code = "back." + type;
  // Only a start counts as "ok"; a stop, like any other type, is "observed".
  in.result = type == "service_started" ? "ok" : "observed";
  in.actor = {"service", service_name, "Сервис " + service_name};
  // The back end is the system's server; another service keeps its name.
  const std::string words =
      service_name == "svc_back" ? "сервер системы" : "сервис " + service_name;
  if (type == "service_started") {
    in.summary = "Запущен " + words;
  } else if (type == "service_stopped") {
    in.summary = "Остановлен " + words;
  } else {
    in.summary = "Событие: " + words + ": " + type;
  }
  in.refs.push_back({"service", "service", service_name, words});
  in.context = std::move(details);
  in.source = {service_name, "process", "process:" + service_name};
  return in;
}

void AppendLocalServiceLifecycleEvent(JournalEventAppender* appender,
                                      const std::string& controller_serial,
                                      const std::string& service_name,
                                      const std::string& event_type,
                                      nlohmann::ordered_json details) {
  if (appender == nullptr) return;
  journalapi::EventInput in =
      LocalServiceLifecycleEvent(controller_serial, service_name, event_type, std::move(details));
  Status st = appender->AppendEvent(CancelToken(), std::move(in));
  // Logs the caller's own event_type, untrimmed, since `in` has been moved from by now.
  if (!st.ok()) Logf("svc_back: append %s failed: %s", event_type.c_str(), st.message().c_str());
}

}  // namespace acs::tolm_server
