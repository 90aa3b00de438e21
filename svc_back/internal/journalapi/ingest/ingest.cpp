#include "svc_back/internal/journalapi/ingest/ingest.h"

#include <cmath>
#include <limits>

#include "common/json/text_bounds.h"
#include "common/log/log.h"
#include "common/mqtt/mqtt.h"
#include "common/mqtt/topics.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_back/internal/journalapi/changes.h"

namespace acs::journal::ingest {

using json::Json;

// Counts the handlers that are running so Stop() can wait for them; once stopped, Enter fails.
struct Ingest::Gate {
  Mutex mu;
  CondVar cv;
  bool stopped GUARDED_BY(mu) = false;
  int running GUARDED_BY(mu) = 0;

  bool Enter() {
    MutexLock lock(mu);
    if (stopped) return false;
    ++running;
    return true;
  }
  void Leave() {
    MutexLock lock(mu);
    if (--running == 0) cv.NotifyAll();
  }
  void Close() {
    MutexLock lock(mu);
    stopped = true;
    while (running != 0) cv.Wait(mu);
  }
};

// ---- Envelope -------------------------------------------------------------------------------

std::chrono::system_clock::time_point EnvelopeTime(const Envelope& env) {
  std::string t = text::TrimSpace(env.ts);
  if (t.empty()) return {};
  auto tp = text::ParseRFC3339(t);
  if (!tp.ok()) return {};
  return *tp;
}

std::chrono::system_clock::time_point EnvelopeTimeOrNow(const Envelope& env) {
  auto tp = EnvelopeTime(env);
  return tp == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now() : tp;
}

namespace {

const char* JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

// The value of the member whose name matches `key` in any letter case (the last one wins), or
// nullptr.
const Json* FindFold(const Json& obj, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (text::EqualFold(it.key(), key)) found = &it.value();
  return found;
}

Status ReadTextMember(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = FindFold(obj, key);
  if (!v || v->is_null()) return Status::Ok();
  if (!v->is_string())
    return InvalidArgumentError("json: cannot decode " + std::string(JsonKind(*v)) +
                                " into field " + text::Quote(key) + " of type string");
  *out = v->get<std::string>();
  return Status::Ok();
}

}  // namespace

int64_t UnixNanos(std::chrono::system_clock::time_point tp) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
}

Result<Envelope> DecodeEnvelope(std::string_view bytes) {
  auto parsed = json::Parse(bytes);
  if (!parsed.ok()) return parsed.status();
  const Json& root = *parsed;
  Envelope env;
  if (root.is_null()) return InvalidArgumentError("missing envelope payload");
  if (!root.is_object())
    return InvalidArgumentError("json: cannot decode " + std::string(JsonKind(root)) +
                                " into an envelope");
  ACS_RETURN_IF_ERROR(ReadTextMember(root, "schema", &env.schema));
  ACS_RETURN_IF_ERROR(ReadTextMember(root, "ts", &env.ts));
  ACS_RETURN_IF_ERROR(ReadTextMember(root, "controllerSerial", &env.controller_serial));
  ACS_RETURN_IF_ERROR(ReadTextMember(root, "source", &env.source));
  ACS_RETURN_IF_ERROR(ReadTextMember(root, "traceId", &env.trace_id));
  const Json* payload = FindFold(root, "payload");
  if (!payload) return InvalidArgumentError("missing envelope payload");
  for (const std::string* t :
       {&env.schema, &env.ts, &env.controller_serial, &env.source, &env.trace_id})
    if (t->size() > text::kMaxTextBytes)
      return InvalidArgumentError(
          Sprintf("envelope: text of %zu bytes, at most %zu", t->size(), text::kMaxTextBytes));
  // Every text of a message that can reach the journal is bounded; the first one too long
  // refuses the whole message.
  ACS_RETURN_IF_ERROR(json::CheckTextBounds(*payload, "payload"));
  env.payload = *payload;
  return env;
}

Result<Json> PayloadObject(const Json& payload) {
  if (payload.is_null()) return Json::object();
  if (!payload.is_object())
    return InvalidArgumentError("json: cannot decode " + std::string(JsonKind(payload)) +
                                " into an object");
  return payload;
}

// ---- Coercions ------------------------------------------------------------------------------

namespace {

int64_t TruncateDouble(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

int64_t Int64FromAny(const Json& v) {
  if (v.is_string()) {
    std::string t = text::TrimSpace(v.get<std::string>());
    auto n = text::ParseInt64(t);
    if (n.ok()) return *n;
    if (n.status().message().find("out of range") != std::string::npos)
      return !t.empty() && t[0] == '-' ? std::numeric_limits<int64_t>::min()
                                       : std::numeric_limits<int64_t>::max();
    return 0;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return TruncateDouble(v.get<double>());
  return 0;
}

std::optional<bool> BoolFromAny(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string t = text::ToLower(text::TrimSpace(v.get<std::string>()));
    if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
    if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  }
  return std::nullopt;
}

const Json& Member(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? kNull : *it;
}

std::optional<BoolChange> BoolChangeFromAny(const Json& v) {
  if (v.is_object()) {
    auto value = BoolFromAny(Member(v, "value"));
    if (!value) return std::nullopt;
    return BoolChange{*value, BoolFromAny(Member(v, "prev"))};
  }
  auto value = BoolFromAny(v);
  if (!value) return std::nullopt;
  return BoolChange{*value, std::nullopt};
}

std::string StringFromAny(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return std::to_string(TruncateDouble(v.get<double>()));
  return "";
}

std::string StringifyAny(const Json& v) {
  if (v.is_null()) return "—";
  if (v.is_boolean()) return v.get<bool>() ? "Да" : "Нет";
  if (v.is_string()) {
    std::string t = text::TrimSpace(v.get<std::string>());
    return t.empty() ? "—" : t;
  }
  auto out = json::TryWrite(v, json::WriteOptions{.sort_keys = true});
  if (out.ok()) return text::TrimSpace(*out);
  return v.dump();
}

namespace {

bool IsScalar(const Json& v) { return v.is_number() || v.is_boolean() || v.is_string(); }

}  // namespace

Json FlatContext(const Json& obj) {
  Json out = Json::object();
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Json& v = it.value();
    if (v.is_string()) {
      if (!text::TrimSpace(v.get<std::string>()).empty()) out[it.key()] = v;
    } else if (v.is_number() || v.is_boolean()) {
      out[it.key()] = v;
    } else if (v.is_array() && !v.empty()) {
      bool all_scalar = true;
      for (const Json& e : v) all_scalar = all_scalar && IsScalar(e);
      if (all_scalar) out[it.key()] = v;
    }
  }
  return out;
}

std::string TopicTail(std::string_view topic) {
  return std::string(mqtt::topics::LastLevel(text::TrimSpace(topic)));
}

std::string JoinNonEmpty(std::string_view sep, const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    std::string t = text::TrimSpace(p);
    if (t.empty()) continue;
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

Ref LineRef(int64_t line_no) {
  return {"line", "line", std::to_string(line_no), "линия " + std::to_string(line_no)};
}

bool ShouldSkipTechnicalJournalEvent(std::string_view event_type) {
  return text::ToLower(text::TrimSpace(event_type)).find("reload") != std::string::npos;
}

bool ShouldIngestOSDPInstanceEvent(std::string_view event_type) {
  if (ShouldSkipTechnicalJournalEvent(event_type)) return false;
  static constexpr std::string_view kAccepted[] = {
      "endpoint_up",           "endpoint_down",
      "line_rejoined",         "line_segmented",
      "segment_stable",        "segment_unstable",
      "logging_changed",       "service_started",
      "service_stopped",       "pd_route_changed",
      "transport_status",      "broadcast_blocked",
      "pair_polling_disabled", "transfer_abort_for_migration"};
  std::string t = text::TrimSpace(event_type);
  for (std::string_view a : kAccepted)
    if (a == t) return true;
  return false;
}

std::string FormatJournalDeviceLabel(const std::optional<std::string>& vendor_name,
                                     const std::optional<std::string>& model_name,
                                     std::optional<int64_t> model) {
  std::string vendor = vendor_name ? text::TrimSpace(*vendor_name) : "";
  std::string name = model_name ? text::TrimSpace(*model_name) : "";
  if (!vendor.empty() && !name.empty()) return vendor + " " + name;
  if (!name.empty()) return name;
  if (!vendor.empty()) return vendor;
  if (model && *model > 0) return "модель " + std::to_string(*model);
  return "устройство";
}

// ---- The server part ------------------------------------------------------------------------

Ingest::Ingest(Server& journal, std::shared_ptr<db::Store> hw_db,
               std::shared_ptr<db::Store> perm_db, std::shared_ptr<mqtt::Client> client)
    : journal_(journal),
      hw_db_(std::move(hw_db)),
      perm_db_(std::move(perm_db)),
      client_(std::move(client)),
      gate_(std::make_shared<Gate>()),
      retry_thread_([this] { RetryLoop(); }) {}

Ingest::~Ingest() { Stop(); }

void Ingest::Stop() {
  gate_->Close();
  {
    MutexLock lock(retry_mu_);
    retry_stop_ = true;
  }
  retry_cv_.NotifyAll();
  if (retry_thread_.joinable()) retry_thread_.join();
  MutexLock lock(retry_mu_);
  if (!retry_.empty())
    Logf("journalapi: mqtt ingest stopped with %zu message(s) not journaled", retry_.size());
}

size_t Ingest::RetryKept() {
  MutexLock lock(retry_mu_);
  return retry_.size();
}

void Ingest::Deliver(Handler handler, const std::string& topic, const std::string& payload) {
  Status err = (this->*handler)(topic, payload);
  if (err.ok()) return;
  if (err.code() != StatusCode::kUnavailable) {
    Logf("journalapi: mqtt ingest failed topic=%s err=%s", topic.c_str(), err.message().c_str());
    return;
  }
  Logf("journalapi: mqtt ingest failed topic=%s err=%s (kept, tried again)", topic.c_str(),
       err.message().c_str());
  {
    MutexLock lock(retry_mu_);
    if (retry_.size() >= kRetryKept) {
      Logf("journalapi: mqtt ingest retry queue full, dropped topic=%s",
           retry_.front().topic.c_str());
      retry_.pop_front();
    }
    retry_.push_back({handler, topic, payload});
  }
  retry_cv_.NotifyAll();
}

void Ingest::RetryLoop() {
  using namespace std::chrono_literals;
  constexpr auto kFirst = 1s, kLongest = 30s;
  std::chrono::milliseconds wait = kFirst;
  ReleasableMutexLock lock(retry_mu_);
  for (;;) {
    while (!retry_stop_ && retry_.empty()) retry_cv_.Wait(retry_mu_);
    if (retry_stop_) return;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!retry_stop_ && retry_cv_.WaitUntil(retry_mu_, until)) {
    }
    if (retry_stop_) return;
    // Oldest first; the first one the journal still cannot take ends the round.
    while (!retry_.empty() && !retry_stop_) {
      Kept k = retry_.front();
      lock.Unlock();
      Status err = InternalError("stopped");
      if (gate_->Enter()) {
        err = (this->*k.handler)(k.topic, k.payload);
        gate_->Leave();
      }
      lock.Lock();
      if (!err.ok() && err.code() == StatusCode::kUnavailable) {
        wait = std::min<std::chrono::milliseconds>(wait * 2, kLongest);
        break;
      }
      if (!err.ok())
        Logf("journalapi: mqtt ingest failed topic=%s err=%s", k.topic.c_str(),
             err.message().c_str());
      // The front is still the message just tried: only this thread removes from the front, and
      // Deliver drops the oldest only when the queue is full.
      if (!retry_.empty() && retry_.front().topic == k.topic && retry_.front().payload == k.payload)
        retry_.pop_front();
      wait = kFirst;
    }
  }
}

void Ingest::StartMQTT() {
  const std::string serial = journal_.serial();
  if (!client_ || text::TrimSpace(serial).empty()) return;
  const std::pair<std::string, Handler> filters[] = {
      {mqtt::topics::AccessEvents(serial), &Ingest::IngestAccessEventEnvelope},
      {mqtt::topics::EventFilter(serial, "behavior"), &Ingest::IngestBehaviorEventEnvelope},
      {mqtt::topics::EventFilter(serial, "osdp"), &Ingest::IngestOSDPInstanceEventEnvelope},
      {mqtt::topics::EventFilter(serial, "dev"), &Ingest::IngestOSDPDeviceEventEnvelope},
      {mqtt::topics::EventFilter(serial, "discover"), &Ingest::IngestDiscoverEventEnvelope},
  };
  for (const auto& [filter, handler] : filters) {
    // The gate, not `this`, decides whether a late delivery may touch the ingest.
    std::shared_ptr<Gate> gate = gate_;
    Status st = mqtt::Subscribe(
        client_, filter,
        [this, gate, handler = handler](const std::string& topic, const std::string& payload) {
          if (!gate->Enter()) return;
          Deliver(handler, topic, payload);
          gate->Leave();
        },
        mqtt::QoS::kAtLeastOnce);
    if (st.ok()) {
      Logf("journalapi: mqtt ingest enabled filter=%s", filter.c_str());
    } else {
      Logf("journalapi: mqtt subscribe failed filter=%s err=%s", filter.c_str(),
           st.message().c_str());
    }
  }
}

bool Ingest::SkipUnregisteredIngestType(const std::string& topic,
                                        const std::string& type_code) const {
  if (journal_.event_registry().Find(type_code)) return false;
  Logf("journalapi: ingest skipped unregistered type=%s topic=%s", type_code.c_str(),
       topic.c_str());
  return true;
}

EventInput Ingest::BaseInput(const Envelope& env, const std::string& topic) const {
  EventInput in;
  in.timestamp = EnvelopeTime(env);
  in.controller_serial = env.controller_serial;
  in.source = {env.source, "mqtt", topic};
  return in;
}

void Ingest::StampIngestID(EventInput& in, std::string_view family, const Json& payload,
                           std::string_view part) {
  const std::string id = text::TrimSpace(StringFromAny(Member(payload, "eventId")));
  if (id.empty()) return;
  in.ingest_id = std::string(family) + ":" + id;
  if (!part.empty()) in.ingest_id += ":" + std::string(part);
}

bool Ingest::BuildLiveOnly(const Envelope& env, const std::string& topic, Json context,
                           JournalEvent* out) const {
  if (!MarshalCanonical(context).ok()) return false;
  out->event_id = 0;
  out->ts_ms =
      std::chrono::floor<std::chrono::milliseconds>(EnvelopeTimeOrNow(env).time_since_epoch())
          .count();
  out->controller_serial = env.controller_serial;
  out->result = "observed";
  out->context = std::move(context);
  out->source_service = env.source;
  out->source_kind = "mqtt";
  out->source_topic = topic;
  out->live_only = true;
  return true;
}

DeviceInfo Ingest::LookupDeviceInfo(int64_t device_id) const {
  DeviceInfo info{"устройство " + std::to_string(device_id), 0, -1};
  if (!hw_db_) return info;
  auto row = hw_db_->QueryRow(
      "SELECT d.line_no, d.osdp_addr, d.pid_model, v.vendor_name, m.model_name FROM devices d "
      "LEFT JOIN vendors v ON v.vendor_code = d.pid_vendor_code "
      "LEFT JOIN vendor_models m ON m.vendor_code = d.pid_vendor_code AND m.model = d.pid_model "
      "WHERE d.device_id = ?",
      {device_id});
  if (!row.ok() || !row->has_value()) return info;
  const db::Row& r = **row;
  info.line_no = r.Int(0);
  info.osdp_addr = r.Int(1);
  info.label = FormatJournalDeviceLabel(r.OptText(3), r.OptText(4), r.OptInt(2));
  return info;
}

std::string Ingest::LookupLabel(const char* sql, int64_t id, const char* fallback) const {
  std::string def = std::string(fallback) + " " + std::to_string(id);
  if (!perm_db_) return def;
  auto row = perm_db_->QueryRow(sql, {id});
  if (!row.ok() || !row->has_value()) return def;
  std::string v = text::TrimSpace((*row)->Text(0));
  return v.empty() ? def : v;
}

std::string Ingest::LookupPersonLabel(int64_t id) const {
  return LookupLabel("SELECT display_name FROM persons WHERE person_id = ?", id, "персона");
}
std::string Ingest::LookupIdentifierLabel(int64_t id) const {
  return LookupLabel("SELECT code FROM identifiers WHERE identifier_id = ?", id, "идентификатор");
}
std::string Ingest::LookupPassLabel(int64_t id) const {
  return LookupLabel("SELECT number FROM passes WHERE pass_id = ?", id, "пропуск");
}

}  // namespace acs::journal::ingest
