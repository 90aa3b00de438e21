/*
 * Runs discovery commands that arrive over MQTT and reports on them. A delivered message is
 * decoded, normalized and matched to a registered driver; it is then accepted and run on its own
 * thread, which publishes the final result and an event. Meanwhile Run keeps the retained state
 * fresh until it is told to stop. Outgoing messages pass through one publish function, and the
 * command threads share a cancel source and a task list, which the destructor uses to end and join
 * them.
 */
#include "svc_discover/internal/runtime/service.h"

#include <unistd.h>

#include <algorithm>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/sync/tasks.h"
#include "common/text/text.h"
#include "svc_discover/internal/usr_dr134/driver.h"

namespace acs::discover::runtime {

namespace {

using SystemClock = std::chrono::system_clock;
// Upper bound for a command's time-out, and the fixed time-out of the three adoption commands.
constexpr int64_t kMaxTimeoutMs = 60000;

std::string T(std::string_view s) { return text::TrimSpace(s); }

// An empty trace_id marks a message that answers no command, such as a state or an instance event.
std::string Envelope(const std::string& serial, const std::string& trace_id, json::Json payload) {
  mqtt::EnvelopeFields f;
  f.controller_serial = serial;
  f.source = std::string(kSource);
  f.trace_id = trace_id;
  f.payload = std::move(payload);
  return mqtt::BuildEnvelope(f);
}

json::Json Names(const std::vector<std::string>& names) {
  json::Json a = json::Json::array();
  for (const auto& n : names) a.push_back(n);
  return a;
}

// Request ids name a topic level: only letters, digits and . _ : - are taken.
bool ValidRequestID(std::string_view id) {
  // The empty id is refused here too; Normalize has by then replaced a blank one by a generated
  // id.
  if (id.empty() || id.size() > 128) return false;
  // The unsigned type matters: std::isalnum is undefined for a negative char, which a byte above
  // 127 could be.
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == '-')) return false;
  }
  return true;
}

// Holds the payload's members as they were sent until Normalize rewrites them in place.
struct Command {
  std::string cmd_type, request_id, adapter, network_interface;
  int64_t timeout_ms = 0;
  json::Json params;  // null when absent
  bool has_params = false;
};

// The result message's members in their order; empty ones are left out.
struct ResultMsg {
  // One structure serves the acceptance, the rejection and the final result; the latter starts as
  // a copy of the acceptance and so repeats its identifying members.
  std::string request_id, cmd_type, adapter, status, phase, network_interface;
  int64_t timeout_ms = 0;
  std::vector<adapters::Candidate> candidates;
  std::optional<adapters::Candidate> candidate;
  std::string message, error;
  json::Json details;
  std::string started_at, completed_at;
  int64_t duration_ms = 0;
  std::vector<std::string> supported;

  json::Json ToJson() const {
    json::Json o = json::Json::object();
    o["requestId"] = request_id;
    o["cmdType"] = cmd_type;
    o["adapter"] = adapter;
    o["status"] = status;
    o["phase"] = phase;
    if (!network_interface.empty()) o["networkInterface"] = network_interface;
    if (timeout_ms != 0) o["timeoutMs"] = timeout_ms;
    json::Json list = json::Json::array();
    for (const adapters::Candidate& c : candidates) list.push_back(adapters::CandidateJson(c));
    // Written even when empty, so a reader finds a list in rejections and acceptances as well.
    o["candidates"] = list;
    if (candidate) o["candidate"] = adapters::CandidateJson(*candidate);
    if (!message.empty()) o["message"] = message;
    if (!error.empty()) o["error"] = error;
    // The default null and an empty object are both left out; other details go out with sorted
    // keys.
    if (details.is_object() && !details.empty()) o["details"] = adapters::SortedJson(details);
    if (!started_at.empty()) o["startedAt"] = started_at;
    if (!completed_at.empty()) o["completedAt"] = completed_at;
    // A run of less than one millisecond counts as 0 and therefore has no durationMs.
    if (duration_ms != 0) o["durationMs"] = duration_ms;
    if (!supported.empty()) o["supportedAdapters"] = Names(supported);
    return o;
  }
};

// Trims, checks and completes a command in place, and stops at the first error. The members after
// that point keep their raw values, so a rejection must not rely on them: with a missing cmdType
// neither the request id nor the adapter has been treated yet.
Status Normalize(int64_t default_timeout, Command* c) {
  c->cmd_type = T(c->cmd_type);
  if (c->cmd_type.empty()) return InvalidArgumentError("missing cmdType");
  // Compared exactly, so "SCAN_LINE" is unsupported although adapter names are taken in other
  // spellings.
  static const char* kTypes[] = {"scan_line", "check_usr_dr134", "adopt_usr_dr134",
                                 "batch_adopt_usr_dr134", "adopt_line_port"};
  if (std::none_of(std::begin(kTypes), std::end(kTypes),
                   [&](const char* t) { return c->cmd_type == t; })) {
    return InvalidArgumentError("unsupported cmdType " + text::Quote(c->cmd_type));
  }
  c->request_id = T(c->request_id);
  if (c->request_id.empty()) {
    // The nanoseconds since the epoch make the generated id; its letters, digits and hyphen pass
    // the check that follows.
    c->request_id =
        "discover-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         SystemClock::now().time_since_epoch())
                                         .count());
  }
  if (!ValidRequestID(c->request_id))
    return InvalidArgumentError("invalid requestId " + text::Quote(c->request_id));
  // A blank adapter means "usr-dr134"; a spelling such as "USR_DR134" is brought to that same
  // form, under which the registry is asked.
  c->adapter = adapters::NormalizeAdapter(fieldsvc::FirstNonEmpty({c->adapter, "usr-dr134"}));
  c->network_interface = T(c->network_interface);
  if (c->cmd_type == "adopt_usr_dr134" || c->cmd_type == "batch_adopt_usr_dr134" ||
      c->cmd_type == "adopt_line_port") {
    // The sender's timeoutMs is not used for adoptions: 5000 becomes 60000.
    c->timeout_ms = kMaxTimeoutMs;
  } else {
    // Scans and checks take the sent value, or the default when it is below 1, and are then
    // capped: 0 with a default of 3000 gives 3000, and 120000 gives 60000.
    if (c->timeout_ms < 1) c->timeout_ms = default_timeout < 1 ? 3000 : default_timeout;
    c->timeout_ms = std::min(c->timeout_ms, kMaxTimeoutMs);
  }
  return Status::Ok();
}

// Parameters of the wrong type do not reject the command here. They reach the driver as an object
// with the member _decodeError; a JSON string, for instance, gives "json: cannot decode string
// into an object". Absent and null parameters are both passed on as null.
json::Json CommandParams(const Command& c) {
  if (!c.has_params || c.params.is_null()) return nullptr;
  if (c.params.is_object()) return c.params;
  return json::Json::object(
      {{"_decodeError",
        "json: cannot decode " + std::string(c.params.type_name()) + " into an object"}});
}

}  // namespace

std::string TopicStateInstance(std::string_view serial, std::string_view instance) {
  return mqtt::topics::DiscoverState(T(serial), T(instance));
}
std::string TopicEventInstance(std::string_view serial, std::string_view instance) {
  return mqtt::topics::DiscoverEvent(T(serial), T(instance));
}
std::string TopicCmdInstance(std::string_view serial, std::string_view instance) {
  return mqtt::topics::DiscoverCommand(T(serial), T(instance));
}
std::string TopicCmdResult(std::string_view serial, std::string_view request_id) {
  return mqtt::topics::CommandResult(T(serial), "discover", T(request_id));
}

// A given `publish` takes precedence over the client, which then serves for subscribing and
// closing. With neither, publish_ stays empty and Publish does nothing.
Service::Service(Config cfg, std::shared_ptr<mqtt::Client> client, PublishFn publish)
    : cfg_(std::move(cfg)),
      client_(std::move(client)),
      publish_(std::move(publish)),
      started_(SystemClock::now()) {
  registry_.Register(std::make_shared<usr_dr134::Driver>()).IgnoreError();
  if (!publish_ && client_) {
    // The lambda holds its own reference to the client, not `this`.
    publish_ = [c = client_](const std::string& topic, const std::string& payload, bool retain) {
      // Journaled topics (the instance events) go at least once, as every journaled source's do.
      return mqtt::Publish(
          c, topic, payload, retain,
          mqtt::topics::IsJournaled(topic) ? mqtt::QoS::kAtLeastOnce : mqtt::QoS::kAtMostOnce);
    };
  }
}

// The order matters: cancelling first lets the running operations end early, and their threads use
// this object's members, so they must be joined before those are destroyed. A std::thread
// destroyed while still joinable would also terminate the process.
Service::~Service() {
  tasks_cancel_.Cancel();
  std::vector<Task> tasks;
  {
    // The list is taken out under the lock and joined without it, so tasks_mu_ is not held while a
    // slow operation ends.
    MutexLock lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

// The actual state follows from the health: "offline" gives "offline", any other value "running".
// LastWill builds the same members by hand, so a change here belongs there too.
json::Json Service::StatePayload(const std::string& health, const std::string& reason) const {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock::now() - started_).count();
  return json::SortedObject({{"serviceId", "svc_discover:" + cfg_.instance_id},
                             {"serviceType", "svc_discover"},
                             {"desiredState", "running"},
                             {"actualState", health == "offline" ? "offline" : "running"},
                             {"health", health},
                             {"pid", static_cast<int64_t>(::getpid())},
                             {"reason", reason},
                             {"instanceId", cfg_.instance_id},
                             {"uptimeMs", static_cast<int64_t>(uptime)},
                             {"supportedAdapters", Names(registry_.Names())}});
}

// Static because an MQTT will is handed over when connecting, before a Service with that client
// can exist. For the same reason the adapter name is written out instead of read from the
// registry, and uptimeMs is frozen at the time of this call.
fieldsvc::Will Service::LastWill(const Config& cfg, std::chrono::system_clock::time_point started) {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock::now() - started).count();
  json::Json state =
      json::SortedObject({{"serviceId", "svc_discover:" + cfg.instance_id},
                          {"serviceType", "svc_discover"},
                          {"desiredState", "running"},
                          {"actualState", "offline"},
                          {"health", "offline"},
                          {"pid", static_cast<int64_t>(::getpid())},
                          {"reason", "lwt_disconnect"},
                          {"instanceId", cfg.instance_id},
                          {"uptimeMs", static_cast<int64_t>(uptime)},
                          {"supportedAdapters", Names({std::string(usr_dr134::kAdapterName)})}});
  return {TopicStateInstance(cfg.controller_serial, cfg.instance_id),
          Envelope(cfg.controller_serial, "", state), true};
}

void Service::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (!publish_) return;
  // A failed publication is dropped: neither the heartbeat loop nor a running command stops for
  // it.
  publish_(topic, payload, retain).IgnoreError();
}

void Service::PublishState(const std::string& health, const std::string& reason) {
  // Retained, so that a later subscriber gets the current state without waiting for the next
  // heartbeat.
  Publish(TopicStateInstance(cfg_.controller_serial, cfg_.instance_id),
          Envelope(cfg_.controller_serial, "", StatePayload(health, reason)), true);
}

void Service::PublishEvent(const std::string& type, const json::Json& data) {
  // The event id is made anew for each call, which lets a receiver tell two events of the same
  // type apart.
  json::Json payload = json::Json::object({{"eventType", type},
                                           {"data", adapters::SortedJson(data)},
                                           {"eventId", mqtt::NewTraceId("discover")}});
  Publish(TopicEventInstance(cfg_.controller_serial, cfg_.instance_id),
          Envelope(cfg_.controller_serial, "", payload), false);
}

// Carries the command's trace id back to the sender. Not retained, so a result reaches those
// subscribed at that moment.
void Service::PublishResult(const std::string& trace_id, const std::string& request_id,
                            const json::Json& result) {
  Publish(TopicCmdResult(cfg_.controller_serial, request_id),
          Envelope(cfg_.controller_serial, trace_id, result), false);
}

Status Service::Run(const CancelToken& stop) {
  PublishState("ok", "startup");
  PublishEvent("service_started",
               json::Json::object({{"instance", cfg_.instance_id},
                                   {"supportedAdapters", Names(registry_.Names())}}));
  const std::string cmd_topic = TopicCmdInstance(cfg_.controller_serial, cfg_.instance_id);
  if (client_) {
    // Subscribed after the startup event, so seeing that event does not yet mean that commands are
    // taken. The handler uses `this`, so the service must outlive the deliveries.
    Status st = mqtt::SubscribeLive(client_, cmd_topic,
                                    [this](const std::string& topic, const std::string& payload) {
                                      HandleCommand(topic, payload);
                                    });
    if (!st.ok()) {
      mqtt::Close(client_);
      return st;
    }
  }
  std::string names;
  for (const std::string& n : registry_.Names()) names += (names.empty() ? "" : " ") + n;
  Logf(
      "svc_discover: started controller=%s instance=%s mqttEnabled=%s cmdTopic=%s stateTopic=%s "
      "supportedAdapters=[%s]",
      cfg_.controller_serial.c_str(), cfg_.instance_id.c_str(), client_ ? "true" : "false",
      cmd_topic.c_str(), TopicStateInstance(cfg_.controller_serial, cfg_.instance_id).c_str(),
      names.c_str());
  // WaitFor is both the pause and the stop check: a period that passes without a stop sends a
  // heartbeat, a stop ends the loop.
  const auto period = std::chrono::seconds(cfg_.status_period_sec);
  while (!stop.WaitFor(period)) PublishState("ok", "heartbeat");
  // Both farewells go out before the client is closed. The offline state replaces the retained
  // "ok", which later subscribers would otherwise still read.
  PublishEvent("service_stopped",
               json::Json::object({{"instance", cfg_.instance_id}, {"reason", "shutdown"}}));
  PublishState("offline", "shutdown");
  if (client_) mqtt::Close(client_);
  return Status::Ok();
}

// Takes one command from raw payload to running thread. The answers depend on how far it gets: an
// undecodable payload gets none, an invalid command or unknown adapter gets one rejection, and an
// accepted command gets the acceptance followed by a second message. The operation itself runs on
// its own thread, so the MQTT delivery is not held up by it.
void Service::HandleCommand(const std::string& topic, const std::string& payload) {
  Result<mqtt::Envelope> env = mqtt::ParseEnvelope(payload);
  Command c;
  Status decoded = env.ok() ? Status::Ok() : env.status();
  if (decoded.ok() && env->payload.is_null())
    decoded = InvalidArgumentError("missing envelope payload");
  if (decoded.ok()) {
    // A member of the wrong type, such as a number for cmdType, makes Finish fail and the whole
    // command undecodable.
    json::ObjectReader r(env->payload, false);
    r.Str("cmdType", &c.cmd_type);
    r.Str("requestId", &c.request_id);
    r.Str("adapter", &c.adapter);
    r.Str("networkInterface", &c.network_interface);
    r.Int("timeoutMs", &c.timeout_ms);
    r.Raw("params", &c.params, &c.has_params);
    decoded = r.Finish();
  }
  if (!decoded.ok()) {
    // Logged and dropped: without a decoded request there is no id to answer under.
    Logf("svc_discover: command decode failed topic=%s err=%s", topic.c_str(),
         decoded.message().c_str());
    return;
  }
  const std::string trace_id = T(env->trace_id);
  // Kept from before Normalize, which may fail before it has trimmed or checked the id.
  const std::string sent_id = T(c.request_id);
  Status valid = Normalize(cfg_.default_timeout_ms, &c);
  if (!valid.ok()) {
    ResultMsg m;
    // The id becomes a topic level, so an unusable one is replaced: "a/b" would add a level of its
    // own, and the rejection goes to ".../invalid" instead. A good id is kept even when another
    // member caused the error.
    m.request_id = sent_id.empty() || !ValidRequestID(sent_id) ? "invalid" : sent_id;
    m.cmd_type = T(c.cmd_type);
    m.status = "error";
    m.phase = "rejected";
    m.error = valid.message();
    m.supported = registry_.Names();
    PublishResult(trace_id, m.request_id, m.ToJson());
    return;
  }
  // The shared pointer is handed to the thread below and keeps the driver alive for the whole
  // operation.
  std::shared_ptr<adapters::Discoverer> driver = registry_.Get(c.adapter);
  if (!driver) {
    ResultMsg m;
    m.request_id = c.request_id;
    m.cmd_type = c.cmd_type;
    m.adapter = c.adapter;
    m.status = "error";
    m.phase = "rejected";
    m.network_interface = c.network_interface;
    m.timeout_ms = c.timeout_ms;
    m.error = "unsupported adapter";
    m.supported = registry_.Names();
    PublishResult(trace_id, c.request_id, m.ToJson());
    return;
  }
  const auto accepted_wall = SystemClock::now();
  // Two clocks: the wall clock for the time shown in startedAt, the steady one for the duration,
  // which a clock adjustment must not distort.
  const auto accepted_steady = std::chrono::steady_clock::now();
  ResultMsg accepted;
  accepted.request_id = c.request_id;
  accepted.cmd_type = c.cmd_type;
  accepted.adapter = c.adapter;
  accepted.status = "accepted";
  accepted.phase = "started";
  accepted.network_interface = c.network_interface;
  accepted.timeout_ms = c.timeout_ms;
  accepted.started_at = text::FormatRFC3339Nano(accepted_wall);
  // Sent before the thread exists, so the acceptance is published ahead of the final result.
  PublishResult(trace_id, c.request_id, accepted.ToJson());
  PublishEvent("command_started", json::Json::object({{"requestId", c.request_id},
                                                      {"cmdType", c.cmd_type},
                                                      {"adapter", c.adapter},
                                                      {"networkInterface", c.network_interface},
                                                      {"timeoutMs", c.timeout_ms}}));
  const bool is_scan = c.cmd_type == "scan_line";
  const bool is_check = c.cmd_type == "check_usr_dr134";
  const bool is_batch = c.cmd_type == "batch_adopt_usr_dr134";
  // The abilities beyond scanning are optional interfaces of the driver, and a null pointer means
  // it lacks one. Scanning needs no cast since Discover belongs to the base interface.
  auto* checker = dynamic_cast<adapters::Checker*>(driver.get());
  auto* adopter = dynamic_cast<adapters::Adopter*>(driver.get());
  auto* batcher = dynamic_cast<adapters::BatchAdopter*>(driver.get());
  // Each command type must have its pointer checked here, because the thread uses it without a
  // further test. A new type that needs another interface needs its own line.
  std::string missing;
  if (is_check && !checker) missing = "adapter does not support read-only check";
  if (is_batch && !batcher) missing = "adapter does not support batch adoption";
  if (!is_scan && !is_check && !is_batch && !adopter) missing = "adapter does not support adoption";
  if (!missing.empty()) {
    // The acceptance is already out, so the sender sees "started" and then "rejected" for the same
    // id. No command_completed event follows.
    ResultMsg m = accepted;
    m.status = "error";
    m.phase = "rejected";
    m.error = missing;
    PublishResult(trace_id, c.request_id, m.ToJson());
    return;
  }
  // Held to the end of the function, so reaping the finished threads and adding the new one are
  // one step for concurrent deliveries.
  MutexLock lock(tasks_mu_);
  JoinEndedTasks(tasks_);
  // Shared between the thread and its list entry, since the thread may end before the entry is
  // made or after the list has been changed.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The command, the acceptance and the trace id are captured by value because HandleCommand
  // returns while the thread runs. The raw interface pointers stay valid through the captured
  // driver.
  std::thread task([this, c, trace_id, accepted, accepted_steady, driver, checker, adopter, batcher,
                    done] {
    // Sets the flag on leaving the thread's function by whichever way, including the early return
    // on cancellation; an entry whose flag stayed false would not be seen as finished.
    struct MarkDone {
      std::atomic<bool>& d;
      ~MarkDone() { d = true; }
    } mark{*done};
    // The time-out starts here, on the new thread, while durationMs counts from the acceptance and
    // can therefore come out slightly longer. The token ties the operation to the destructor's
    // cancel.
    const adapters::Context ctx = adapters::Context(tasks_cancel_.token())
                                      .WithTimeout(std::chrono::milliseconds(c.timeout_ms));
    adapters::OperationRequest req;
    req.request_id = c.request_id;
    req.adapter = c.adapter;
    req.network_interface = c.network_interface;
    req.timeout = std::chrono::milliseconds(c.timeout_ms);
    req.params = CommandParams(c);
    ResultMsg m = accepted;
    // Stays Ok when the driver answered, even if that answer has an error text of its own; it is
    // set when the call itself failed.
    Status failed;
    // A check and an adoption answer one candidate at the most.
    auto take_single = [&m, &failed](const auto& r) {
      if (!r.ok()) {
        failed = r.status();
        return;
      }
      m.status = r->status;
      m.message = r->message;
      m.error = r->error;
      m.details = r->details;
      if (r->candidate) {
        m.candidate = r->candidate;
        // The single candidate is also put into the list, so the list and the event's
        // candidateCount agree with it.
        m.candidates = {*r->candidate};
      }
    };
    if (c.cmd_type == "scan_line") {
      Result<adapters::ScanResult> r = driver->Discover(ctx, req);
      if (r.ok()) {
        m.status = r->status;
        m.message = r->message;
        m.candidates = r->candidates;
      } else {
        failed = r.status();
      }
    } else if (c.cmd_type == "check_usr_dr134") {
      take_single(checker->Check(ctx, req));
    } else if (c.cmd_type == "batch_adopt_usr_dr134") {
      Result<adapters::BatchAdoptResult> r = batcher->AdoptBatch(ctx, req);
      if (r.ok()) {
        m.status = r->status;
        m.message = r->message;
        json::Json results = json::Json::array();
        for (const adapters::BatchAdoptItemResult& it : r->results) {
          results.push_back(adapters::BatchAdoptItemResultJson(it));
          // An item without a candidate still has its entry in the details, so the candidates may
          // be fewer than the results.
          if (it.candidate) m.candidates.push_back(*it.candidate);
        }
        m.details = json::Json::object({{"results", results}});
      } else {
        failed = r.status();
      }
    } else {
      take_single(adopter->Adopt(ctx, req));
    }
    // Checked before anything is published, as an operation cut short by the shutdown would
    // otherwise be reported as a failure.
    if (tasks_cancel_.cancelled()) return;  // the service is stopping: no result
    m.phase = "completed";
    m.completed_at = text::FormatRFC3339Nano(SystemClock::now());
    m.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - accepted_steady)
                        .count();
    // Must come before the deadline check: a command that waited for held adapters has used up its
    // time as well and would be called a time-out, losing the name of the holder.
    if (adapters::IsAdaptersBusy(failed)) {
      // The command's whole budget went on waiting for the adapters: say for whom.
      m.status = "busy";
      m.error = failed.message();
    } else if (!failed.ok()) {
      m.status = "error";
      m.error = failed.message();
      // Past the deadline the time-out replaces whatever error the driver gave: "adapter went
      // away" after the limit reads "context deadline exceeded". A failure before the deadline
      // keeps its own message.
      if (ctx.deadline() && std::chrono::steady_clock::now() >= *ctx.deadline()) {
        m.status = "timeout";
        m.error = "context deadline exceeded";
      }
    } else {
      // The driver's own status wins; a blank one becomes "completed".
      m.status = fieldsvc::FirstNonEmpty({m.status, "completed"});
    }
    PublishResult(trace_id, c.request_id, m.ToJson());
    PublishEvent("command_completed",
                 json::Json::object({{"requestId", c.request_id},
                                     {"cmdType", c.cmd_type},
                                     {"adapter", c.adapter},
                                     {"status", m.status},
                                     {"candidateCount", static_cast<int64_t>(m.candidates.size())},
                                     {"error", m.error},
                                     {"durationMs", m.duration_ms}}));
  });
  // The lock taken above is still held, so the destructor's swap cannot fall between starting the
  // thread and listing it.
  tasks_.push_back(Task{std::move(task), done});
}

}  // namespace acs::discover::runtime
