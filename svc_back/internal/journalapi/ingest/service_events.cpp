// Instance events of the behaviour, OSDP line and discovery services: technical journal events with
// the sending service as actor and the instance (last topic level) as reference; the discovery
// commands go to the live stream only.
#include <chrono>

#include "common/text/text.h"
#include "svc_back/internal/journalapi/ingest/ingest.h"

namespace acs::journalapi::ingest {

using json::Json;

namespace {

// The type and data one message carries. The defaults, an empty type and an empty object, are what
// a message without a payload yields, so later lookups in data always work on an object.
struct InstanceEvent {
  std::string event_type;  // trimmed
  Json data = Json::object();
};

// {eventType: text, data: object}; absent or null members read as empty.
Result<InstanceEvent> DecodeInstancePayload(const Json& payload) {
  InstanceEvent ev;
  // A null payload is no error: the empty type it gives makes the behaviour and discovery builders
  // drop the message quietly.
  if (payload.is_null()) return ev;
  if (!payload.is_object())
    return InvalidArgumentError("json: cannot decode " + std::string(payload.type_name()) +
                                " into an object");
  const Json& type = Member(payload, "eventType");
  if (!type.is_null()) {
    if (!type.is_string())
      return InvalidArgumentError("json: cannot decode " + std::string(type.type_name()) +
                                  " into field \"eventType\" of type string");
    // Trimmed here once because the type is appended to a prefix to form the registry code; a
    // stray space would make the lookup miss.
    ev.event_type = text::TrimSpace(type.get<std::string>());
  }
  const Json& data = Member(payload, "data");
  if (!data.is_null()) {
    if (!data.is_object())
      return InvalidArgumentError("json: cannot decode " + std::string(data.type_name()) +
                                  " into field \"data\" of type object");
    ev.data = data;
  }
  return ev;
}

// Keeps the envelope next to the decoded event, since the builders still need its source, time and
// whole payload after decoding. ev holds its own copy of data.
struct InstanceMessage {
  Envelope env;
  InstanceEvent ev;
};

// Decodes in two stages, envelope first and then its payload, and passes on the status of
// whichever stage fails. A builder then returns that status before it has added anything to its
// output.
Result<InstanceMessage> DecodeInstanceMessage(std::string_view bytes) {
  auto env = DecodeEnvelope(bytes);
  if (!env.ok()) return env.status();
  auto ev = DecodeInstancePayload(env->payload);
  if (!ev.ok()) return ev.status();
  // Moving the envelope out is possible only now, after its payload has been read; ev has copies
  // and keeps no reference into it.
  return InstanceMessage{std::move(*env), std::move(*ev)};
}

// The members every stored service event sets: type, result, the sender as actor, the instance
// reference first and the flattened data as context.
EventInput ServiceEvent(EventInput in, const InstanceMessage& m, std::string code,
                        std::string result, std::string instance_type,
                        const std::string& instance) {
  in.type_code = std::move(code);
  in.result = std::move(result);
  in.actor = SystemSourceActor(m.env.source);
  // The instance serves as both identifier and label, as it has no separate name. Builders append
  // line and device references later, so this one stays first.
  in.refs.push_back({instance_type, instance_type, instance, instance});
  // The live-only path of BuildDiscoverEvents dereferences the context, so it has to be set here
  // for every event.
  in.context = FlatContext(m.ev.data);
  return in;
}

// Reads one data member as trimmed text. The summary builders take an empty result to mean that
// the part is to be left out or replaced by a generic wording.
std::string DataText(const Json& data, std::string_view key) {
  return text::TrimSpace(StringFromAny(Member(data, key)));
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Handles the types whose names do not tell the outcome before falling back on the substring rule
// of ServiceEventResult. Without this, endpoint_down would read "observed", as it contains neither
// "failed" nor "started".
std::string OSDPInstanceResult(const std::string& type, const Json& data) {
  if (type == "transport_status") {
    // For the transport the outcome is in the data, not in the type: "connected" gives "ok",
    // "connect_failed" gives "failed", and another status such as "disconnected" gives "observed".
    std::string status = DataText(data, "status");
    return status == "connected" ? "ok" : status == "connect_failed" ? "failed" : "observed";
  }
  if (type == "endpoint_up" || type == "line_rejoined" || type == "segment_stable") return "ok";
  if (type == "endpoint_down" || type == "line_segmented" || type == "segment_unstable" ||
      type == "transfer_abort_for_migration")
    return "failed";
  return ServiceEventResult(type);
}

}  // namespace

// Derives the result from substrings of the type: command_started gives "ok" and command_completed
// gives "observed". "failed" is tested first, so a type holding both words counts as failed.
std::string ServiceEventResult(std::string_view event_type) {
  if (Contains(event_type, "failed")) return "failed";
  if (Contains(event_type, "started")) return "ok";
  return "observed";
}

// A blank source gives a system actor with an empty identifier; otherwise the trimmed source is
// the identifier and also the end of the label.
Actor SystemSourceActor(std::string_view source) {
  std::string s = text::TrimSpace(source);
  if (s.empty()) return {"system", "", "Система"};
  return {"service", s, "Сервис " + s};
}

// Other values come back trimmed but untranslated. An empty port therefore stays empty, which the
// route text relies on to drop a missing side.
std::string RedundancyPortRu(std::string_view port) {
  std::string p = text::TrimSpace(port);
  if (p == "primary") return "основной";
  if (p == "secondary") return "резервный";
  return p;
}

// Translates in three steps: whole texts, then texts with a known beginning, then the NAK form. A
// reason that matches none is returned trimmed in its own wording, so no detail is lost.
std::string KeysetFailureRu(std::string_view reason) {
  const std::string r = text::TrimSpace(reason);
  static constexpr std::pair<std::string_view, std::string_view> kWhole[] = {
      {"invalid pending key format", "новый ключ записан в неверном формате"},
      {"timeout waiting for secure restart",
       "устройство не перезапустило защищённый канал за отведённое время"},
      {"the reader takes neither the new key nor the default key: it holds another key",
       "считыватель не принимает ни новый ключ, ни ключ по умолчанию: в нём записан другой ключ"},
      {"keyset not sent: the device was not ready for it",
       "ключ не отправлен: устройство не было готово его принять"},
      {"keyset dropped before it was sent", "ключ снят с отправки до того, как ушёл на устройство"},
      {"keyset not sent: the frame exceeds the device's receive buffer",
       "ключ не отправлен: кадр больше приёмного буфера устройства"},
  };
  for (const auto& [en, ru] : kWhole)
    if (r == en) return std::string(ru);
  // Reasons with a detail of their own, kept as it came.
  static constexpr std::pair<std::string_view, std::string_view> kLead[] = {
      {"the new key cannot be kept in the secret store: ",
       "новый ключ не удалось сохранить в хранилище секретов: "},
      {"the new key cannot be kept: ", "новый ключ не удалось сохранить: "},
  };
  // Only the lead is replaced: "the new key cannot be kept: disk full" becomes "новый ключ не
  // удалось сохранить: disk full". Neither lead is a prefix of the other, so their order does not
  // matter.
  for (const auto& [en, ru] : kLead)
    if (r.starts_with(en)) return std::string(ru) + r.substr(en.size());
  constexpr std::string_view kRefused = "keyset refused by the device (NAK ";
  // Cuts the code out between the lead and the closing bracket: "(NAK 3)" leaves "3". The lead
  // ends in a space, so a text that also ends in ")" is at least one character longer and the
  // length cannot go below zero.
  if (r.starts_with(kRefused) && r.ends_with(")"))
    return "устройство отказалось принять ключ (код отказа " +
           r.substr(kRefused.size(), r.size() - kRefused.size() - 1) + ")";
  return r;
}

// Picks the text by type; a type with no branch of its own ends at the generic line with its name.
// The caller passes an empty device_label when the event names no device.
std::string BuildOSDPInstanceSummary(std::string_view event_type, const Json& data,
                                     std::string_view device_label) {
  std::string t = text::TrimSpace(event_type);
  std::string device = text::TrimSpace(device_label);
  // Adds the label only when there is one, so that no summary ends in a dangling colon for want of
  // a device.
  auto with_device = [&](std::string s) { return device.empty() ? s : s + ": " + device; };
  if (t == "endpoint_up")
    return "Адаптер линии восстановлен: " + RedundancyPortRu(DataText(data, "endpoint"));
  if (t == "endpoint_down")
    return "Потерян адаптер линии: " + RedundancyPortRu(DataText(data, "endpoint"));
  if (t == "line_rejoined") return "Кольцо линии восстановлено";
  if (t == "line_segmented") return "Кольцо линии разорвано: опрос по сегментам";
  if (t == "segment_stable") return with_device("Сегмент линии стабилизировался");
  if (t == "segment_unstable")
    return with_device("Нестабильный сегмент линии: частые переключения маршрута");
  if (t == "logging_changed") return "Изменены настройки логирования OSDP";
  if (t == "service_started") return "Запущен сервис линий OSDP";
  if (t == "service_stopped") return "Остановлен сервис линий OSDP";
  if (t == "pd_route_changed") {
    std::string s = "Изменён маршрут опроса устройства";
    // JoinNonEmpty drops an empty side together with the arrow. From primary to secondary on
    // "Reader 1" the whole text ends in ": основной → резервный / Reader 1"; with only toPort
    // known it has just "резервный".
    std::string route = JoinNonEmpty(" → ", {RedundancyPortRu(DataText(data, "fromPort")),
                                             RedundancyPortRu(DataText(data, "toPort"))});
    if (!route.empty()) s += ": " + route;
    if (!device.empty()) s += " / " + device;
    return s;
  }
  if (t == "transport_status") {
    std::string status = DataText(data, "status"), target = DataText(data, "target");
    // Without both status and target there is nothing to tell, and control falls through to the
    // generic line at the end.
    if (!status.empty() && !target.empty()) {
      // A status outside the three known ones is shown as it came.
      std::string word = status == "connected"        ? "подключён"
                         : status == "disconnected"   ? "отключён"
                         : status == "connect_failed" ? "ошибка подключения"
                                                      : status;
      std::string s = "Статус транспорта OSDP " + word + ": " + target;
      std::string endpoint = DataText(data, "endpoint");
      if (!endpoint.empty()) s += " (" + RedundancyPortRu(endpoint) + ")";
      return s;
    }
  } else if (t == "broadcast_blocked") {
    return "Broadcast-операция отклонена (кольцо линии разорвано): " + DataText(data, "reason");
  } else if (t == "pair_polling_disabled") {
    return "Отключён polling в парном режиме OSDP";
  } else if (t == "transfer_abort_for_migration") {
    return with_device("Передача файла прервана для миграции устройства");
  }
  return "Событие OSDP: " + t;
}

// Command summaries carry details, service start and stop do not. With cmdType "scan" and adapter
// "eth0", command_started ends in ": scan, адаптер eth0"; with neither, the colon is left out too.
std::string BuildDiscoverSummary(std::string_view event_type, const Json& data) {
  std::string t = text::TrimSpace(event_type);
  std::string adapter = DataText(data, "adapter");
  std::string details =
      JoinNonEmpty(", ", {DataText(data, "cmdType"), adapter.empty() ? "" : "адаптер " + adapter});
  auto with_details = [&](std::string s) { return details.empty() ? s : s + ": " + details; };
  if (t == "service_started") return "Запущен сервис поиска устройств";
  if (t == "service_stopped") return "Остановлен сервис поиска устройств";
  if (t == "command_started") return with_details("Начата операция сетевого обнаружения");
  if (t == "command_completed") return with_details("Завершена операция сетевого обнаружения");
  return "Событие сервиса поиска устройств: " + t;
}

// Turns one message into at most one stored event. A malformed message returns an error, while a
// filtered or unregistered type returns Ok and leaves out untouched.
Status Ingest::BuildBehaviorEvents(const std::string& topic, const std::string& bytes,
                                   Events* out) {
  auto m = DecodeInstanceMessage(bytes);
  if (!m.ok()) return m.status();
  const std::string& type = m->ev.event_type;
  if (type.empty() || ShouldSkipTechnicalJournalEvent(type)) return Status::Ok();
  const std::string code = "behavior." + type;
  // Checked before the event is built, so a type outside the registry costs no further work.
  if (SkipUnregisteredIngestType(topic, code)) return Status::Ok();
  EventInput in = ServiceEvent(BaseInput(m->env, topic), *m, code, ServiceEventResult(type),
                               "behavior_instance", TopicTail(topic));
  StampIngestID(in, "behavior", m->env.payload);
  in.summary = type == "service_started" ? "Запущен сервис логики доступа"
               : type == "service_stopped" ? "Остановлен сервис логики доступа"
                                           : "Событие сервиса логики доступа: " + type;
  out->push_back(std::move(in));
  return Status::Ok();
}

// Follows the same steps as BuildBehaviorEvents, but has its own filter and takes the result from
// the data as well. It also adds references to the line and device that the data names.
Status Ingest::BuildOSDPInstanceEvents(const std::string& topic, const std::string& bytes,
                                       Events* out) {
  auto m = DecodeInstanceMessage(bytes);
  if (!m.ok()) return m.status();
  const std::string& type = m->ev.event_type;
  const Json& data = m->ev.data;
  if (!ShouldIngestOSDPInstanceEvent(type)) return Status::Ok();
  const std::string code = "osdp." + type;
  if (SkipUnregisteredIngestType(topic, code)) return Status::Ok();
  EventInput in = ServiceEvent(BaseInput(m->env, topic), *m, code, OSDPInstanceResult(type, data),
                               "osdp_instance", TopicTail(topic));
  StampIngestID(in, "osdp", m->env.payload);
  const int64_t line_no = Int64FromAny(Member(data, "lineNo"));
  // Only a positive number names a line; zero or less adds no reference.
  if (line_no > 0) in.refs.push_back(LineRef(line_no));
  std::string device_label;
  const int64_t device_id = Int64FromAny(Member(data, "deviceId"));
  // The lookup is made only for a positive id. Its label goes into both the reference and the
  // summary, so it has to come before the summary is built.
  if (device_id > 0) {
    device_label = LookupDeviceInfo(device_id).label;
    in.refs.push_back({"device", "device", std::to_string(device_id), device_label});
  }
  in.summary = BuildOSDPInstanceSummary(type, data, device_label);
  out->push_back(std::move(in));
  return Status::Ok();
}

// Builds the event as the other services do, then splits by registry category: "live" types are
// published at once and never reach out, others are handed to the caller for storing.
Status Ingest::BuildDiscoverEvents(const std::string& topic, const std::string& bytes,
                                   Events* out) {
  auto m = DecodeInstanceMessage(bytes);
  if (!m.ok()) return m.status();
  const std::string& type = m->ev.event_type;
  if (type.empty() || ShouldSkipTechnicalJournalEvent(type)) return Status::Ok();
  const std::string code = "discover." + type;
  // Looked up directly because the entry itself is needed below: its category picks the path, and
  // its domain and severity fill the live event.
  const registry::EventType* reg = journal_.event_registry().Find(code);
  if (!reg) {
    // The answer is not needed here, since the failed lookup has already settled that the event is
    // dropped.
    SkipUnregisteredIngestType(topic, code);
    return Status::Ok();
  }
  const std::string instance = TopicTail(topic);
  EventInput in = ServiceEvent(BaseInput(m->env, topic), *m, code, ServiceEventResult(type),
                               "discover_instance", instance);
  StampIngestID(in, "discover", m->env.payload);
  in.summary = BuildDiscoverSummary(type, m->ev.data);
  if (reg->category != "live") {
    out->push_back(std::move(in));
    return Status::Ok();
  }

  JournalEvent e;
  // Takes the context out of in, which must not be read for it afterwards. A failure returns
  // before anything is published.
  if (!BuildLiveOnly(m->env, topic, std::move(*in.context), &e))
    return InvalidArgumentError("journalapi: live-only context cannot be made canonical");
  e.category = reg->category;
  e.domain = reg->domain;
  e.severity = reg->severity;
  e.type_code = code;
  e.summary = std::move(in.summary);
  e.refs = std::move(in.refs);
  // Instance, time in nanoseconds and type together make the key, for example
  // "live:discover:d1:1700000000000000000:command_started". Two events of one instance share a key
  // only if both type and time agree.
  e.live_key = "live:discover:" + instance + ":" +
               std::to_string(UnixNanos(EnvelopeTimeOrNow(m->env))) + ":" + type;
  journal_.PublishEvent(std::move(e));
  return Status::Ok();
}

}  // namespace acs::journalapi::ingest
