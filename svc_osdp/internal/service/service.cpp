#include "svc_osdp/internal/service/service.h"

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "common/fieldsvc/backclient.h"
#include "common/fieldsvc/mqtt.h"
#include "common/flags/flags.h"
#include "common/lineport/lineport.h"
#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "common/sync/signals.h"
#include "common/text/text.h"
#include "svc_osdp/internal/osdp/bridge.h"
#include "svc_osdp/internal/osdp/ring_publish.h"
#include "svc_osdp/internal/service/applog.h"
#include "svc_osdp/internal/service/commands.h"
#include "svc_osdp/internal/service/configsync.h"
#include "svc_osdp/internal/service/events.h"
#include "svc_osdp/internal/service/ports.h"

namespace acs::osdpsvc::service {

namespace {

// How often a line port that the rule refuses is checked again.
constexpr std::chrono::milliseconds kRefusedPortRecheck{2000};

struct Options {
  std::string config = "quorvalen_acs.yaml";
  std::string back;
  int64_t line = 0;
  std::string port;
  int64_t baud = 0;
  std::string mqtt_client_id;
  bool publish_logs = false;
  bool publish_logs_set = false;
  int64_t readwait = 40;
  bool seed_lines = false;
};

class RingAdapter final : public osdpsvc::osdp::RingPublisher {
 public:
  explicit RingAdapter(RuntimeState& rt) : rt_(rt) {}
  bool HasTransport() override { return rt_.HasTransport(); }
  int64_t LineNo() override { return rt_.line_a(); }
  std::optional<int64_t> OsdpAddr(int64_t id) override {
    auto d = rt_.SnapshotDevice(id);
    return d ? std::optional<int64_t>(d->osdp_addr) : std::nullopt;
  }
  void PublishInstanceEvent(const std::string& t, const json::Json& data) override {
    rt_.PublishInstanceEvent(t, data);
  }
  void PublishAllLineStates() override { rt_.PublishAllLineStates(); }
  void PublishDevStateFull(int64_t id) override {
    if (auto d = rt_.SnapshotDevice(id)) rt_.PublishDevStateFull(*d);
  }

 private:
  RuntimeState& rt_;
};

// Joins its threads on scope exit.
struct Joiner {
  std::vector<std::thread> threads;
  void JoinAll() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  ~Joiner() { JoinAll(); }
};

int ParseOptions(int argc, char** argv, Options* o) {
  flags::FlagSet fs("svc_osdp");
  fs.String("config", &o->config, "quorvalen_acs.yaml",
            "path to quorvalen_acs.yaml (default: ./quorvalen_acs.yaml)");
  fs.String("back", &o->back, "",
            "svc_back base URL (default: GATEWAY.baseUrl from config, else http://localhost:8080)");
  fs.Int("line", &o->line, 0,
         "Line A number for this svc_osdp instance (default: SVC_OSDP.line from config, else 1)");
  fs.String("port", &o->port, "",
            "override serial port for COM->485 bridge (if not provided, uses config-slice from "
            "svc_back, else "
            "CONTROLLER.lines port)");
  fs.Int("baud", &o->baud, 0,
         "override serial baudrate (if not provided, uses config-slice from svc_back, else "
         "SVC_OSDP.baud)");
  fs.String(
      "mqtt-client-id", &o->mqtt_client_id, "",
      "override MQTT client id (if not provided, uses svc_osdp_{controllerSerial}_{instanceID})");
  fs.Bool("publish-logs", &o->publish_logs, false, "publish libOSDP logs (may be noisy)");
  fs.Int("readwait", &o->readwait, 40,
         "serial port read timeout in ms (port I/O only; default 40)");
  fs.Bool("seed-lines", &o->seed_lines, false,
          "seed owned lines into svc_back before startup; requires svc_back availability");
  switch (fs.Parse(argc, argv)) {
    case flags::ParseOutcome::kHelp: return 0;
    case flags::ParseOutcome::kError: return 2;
    case flags::ParseOutcome::kOk: break;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") break;
    std::string name = a.substr(a.rfind('-', 1) == 1 ? 2 : (a[0] == '-' ? 1 : 0));
    if (name == "publish-logs" || name.starts_with("publish-logs=")) o->publish_logs_set = true;
  }
  return -1;
}

// The "set_logging" command: the log manager's settings the params name, the library's level with
// them, and the new settings announced.
Result<Json> SetLogging(RuntimeState* r, LogManager* mgr, bool has_client, const Json& params) {
  LogConfig c = mgr->Config();
  if (auto it = params.find("level"); it != params.end() && it->is_string()) {
    auto lv = ParseLevel(it->get<std::string>());
    if (!lv)
      return InvalidArgumentError("invalid log level " +
                                  text::Quote(text::TrimSpace(it->get<std::string>())));
    c.level = *lv;
  }
  if (auto it = params.find("mqttEnabled"); it != params.end() && it->is_boolean()) {
    c.mqtt_enabled = it->get<bool>() && has_client;
  }
  if (auto it = params.find("fileEnabled"); it != params.end() && it->is_boolean())
    c.file_enabled = it->get<bool>();
  ACS_RETURN_IF_ERROR(mgr->SetConfig(c));
  osdpsvc::osdp::SetLoggerLevel(c.level);
  Json details = Json::object({{"level", c.level},
                               {"levelName", LevelName(c.level)},
                               {"mqttEnabled", c.mqtt_enabled},
                               {"fileEnabled", c.file_enabled},
                               {"filePath", c.file_path}});
  r->PublishInstanceEvent("logging_changed", details);
  return details;
}

// The program: its parts are members in the order the start-up builds them, so a failed phase
// leaves the ones built so far to go in reverse order: the tasks are cancelled and joined first,
// the MQTT client is closed next (no handler runs afterwards), and only then do the objects go.
// Each phase is one function; a failure it returns carries its context, with the texts operators
// know (and the supervisor's log shows) left exactly as they are.
class OsdpService {
 public:
  explicit OsdpService(const Options& opt) : opt_(opt) {}
  OsdpService(const OsdpService&) = delete;
  OsdpService& operator=(const OsdpService&) = delete;

  // Every phase of the start-up, in order; the first failure ends it.
  Status Start() {
    ACS_RETURN_IF_ERROR(LoadConfiguration());
    ACS_RETURN_IF_ERROR(FetchIdentity());
    ACS_RETURN_IF_ERROR(SelectLines());
    ACS_RETURN_IF_ERROR(ResolveTransport());
    ACS_RETURN_IF_ERROR(OpenLines());
    ConnectMqtt();
    ACS_RETURN_IF_ERROR(BuildState());
    ACS_RETURN_IF_ERROR(StartLogging());
    WatchTransports();
    ACS_RETURN_IF_ERROR(ApplyDevices());
    StartModules();
    Announce();
    StartHeartbeat();
    return Status::Ok();
  }

  // Serves until the signal, then runs the shutdown sequence.
  void Serve(const CancelToken& signal_token);

 private:
  struct Endpoint {
    std::shared_ptr<osdpsvc::osdp::LinePort> port;
    std::string name;
  };
  struct MqttCloser {
    std::shared_ptr<mqtt::Client> c;
    ~MqttCloser() { mqtt::Close(c); }
  };
  // Cancels the tasks and stops the configuration sync before the tasks are joined.
  struct CancelFirst {
    CancelSource& c;
    std::unique_ptr<ConfigSync>& sync;
    ~CancelFirst() {
      c.Cancel();
      if (sync) sync->Stop();
    }
  };
  struct LogRestore {
    std::shared_ptr<LogManager> m;
    ~LogRestore() {
      if (!m) return;
      SetLogSink(nullptr);
      m->Close();
    }
  };
  struct LibStop {
    std::function<void()> f;
    ~LibStop() {
      if (f) f();
    }
  };

  Status LoadConfiguration();
  Status FetchIdentity();
  Status SelectLines();
  Status ResolveTransport();
  Status OpenLines();
  void ConnectMqtt();
  Status BuildState();
  Status StartLogging();
  void WatchTransports();
  Status ApplyDevices();
  void StartModules();
  void Announce();
  void StartHeartbeat();

  // Options and configuration.
  const Options opt_;
  Config cfg_;
  int64_t line_a_ = 0;
  // Back end and identity.
  std::string base_;
  std::shared_ptr<BackAPI> back_;
  std::string serial_;
  // Selection and transport.
  std::optional<SeedLinesResult> seeded_;
  std::string selection_source_ = "slice";
  Selection sel_;
  osdpsvc::osdp::LineRedundancyConfig ring_;
  SerialSettings ss_;
  std::string rt_source_;
  std::string instance_;
  // The parts the tasks use; they go after the tasks and the MQTT client.
  std::shared_ptr<Commander> ctrl_;
  std::unique_ptr<RuntimeState> rt_;
  std::unique_ptr<ConfigSync> sync_;
  std::unique_ptr<CommandHandlers> handlers_;
  std::unique_ptr<EventProcessor> processor_;
  std::unique_ptr<RingAdapter> ring_pub_;
  MqttCloser closer_;
  // The tasks: cancelled (and the configuration sync stopped) before they are joined.
  CancelSource cancel_;
  Joiner joiner_;
  CancelFirst cancel_first_{cancel_, sync_};
  std::vector<Endpoint> endpoints_;
  std::shared_ptr<mqtt::Client> client_;
  // Logging: the library logger stops, then the manager closes, before the tasks are joined.
  std::shared_ptr<LogManager> mgr_;
  LogRestore log_restore_;
  LibStop lib_stopper_;
  // A line speed that could not be set at start (an adapter not reachable yet) is set when the
  // primary transport connects.
  std::shared_ptr<std::atomic<bool>> baud_pending_ = std::make_shared<std::atomic<bool>>(false);
  // The heartbeat and the secure-channel maintenance; they end before the terminal line states.
  CancelSource heartbeat_;
  Joiner heartbeat_tasks_;
};

Status OsdpService::LoadConfiguration() {
  // Configuration (with the back end's file as the fallback of the default name).
  auto loaded = LoadConfig(opt_.config);
  if (!loaded.ok() && opt_.config == "quorvalen_acs.yaml" &&
      loaded.status().code() == StatusCode::kNotFound) {
    auto fallback = LoadConfig("../svc_back/quorvalen_acs.yaml");
    if (fallback.ok()) loaded = std::move(fallback);
  }
  if (!loaded.ok()) return loaded.status();
  cfg_ = std::move(*loaded);

  // Line A.
  line_a_ = opt_.line;
  if (line_a_ == 0) {
    auto v = text::ParseInt64(text::TrimSpace(cfg_.osdp_line));
    line_a_ = v.ok() ? *v : 0;
  }
  if (line_a_ == 0) line_a_ = 1;
  if (line_a_ < 0) return InvalidArgumentError("invalid -line " + std::to_string(line_a_));
  return Status::Ok();
}

Status OsdpService::FetchIdentity() {
  base_ = text::TrimSpace(opt_.back).empty() ? cfg_.BackBaseURL() : text::TrimSpace(opt_.back);
  std::string token = text::TrimSpace(cfg_.service_token);
  back_ = std::make_shared<BackAPI>(base_, token);
  fieldsvc::BackClient identity(base_, token, std::chrono::seconds(10));
  auto id = identity.FetchRuntimeIdentity();
  if (!id.ok())
    return Status(id.status().code(),
                  "bootstrap: runtime identity from svc_back: " + id.status().message());
  serial_ = id->controller_serial;
  ACS_LOGF("bootstrap: controller serial %s from %s", serial_.c_str(), base_.c_str());
  return Status::Ok();
}

Status OsdpService::SelectLines() {
  // Seed lines.
  std::vector<SeedLine> owned = SeedLinesForInstance(cfg_.seed_lines, line_a_);
  if (opt_.seed_lines) {
    seeded_ = back_->SeedLinesCreateOnly(serial_, owned);
    ACS_RETURN_IF_ERROR(ValidateRequiredSeedResult(&*seeded_));
  }

  // Selection: the back end's slice, else CONTROLLER.lines.
  Result<Selection> sel = InternalError("no selection");
  {
    auto slice = back_->FetchOsdpConfig(serial_, line_a_);
    sel = slice.ok() ? SelectInstanceConfig(&*slice, serial_, line_a_)
                     : Result<Selection>(slice.status());
  }
  if (!sel.ok()) {
    Status slice_err = sel.status();
    ACS_LOGF("bootstrap: initial osdp slice fetch failed for line %lld, falling back to seed: %s",
             static_cast<long long>(line_a_), slice_err.message().c_str());
    sel = SelectInstanceConfigFromSeed(cfg_.seed_lines, serial_, line_a_);
    if (!sel.ok()) {
      return Status(sel.status().code(), "bootstrap fallback failed after slice error (" +
                                             slice_err.message() + "): " + sel.status().message());
    }
    ACS_LOGF("bootstrap: using CONTROLLER.lines fallback for line %lld (paired=%s)",
             static_cast<long long>(line_a_), sel->paired ? "true" : "false");
    selection_source_ = "seed";
  }
  sel_ = std::move(*sel);
  return Status::Ok();
}

Status OsdpService::ResolveTransport() {
  // Ring settings, port and baud.
  ring_ = osdpsvc::osdp::LineRedundancyConfigFromProps(sel_.line_a.props);
  ACS_ASSIGN_OR_RETURN(ss_, ResolveSerialSettings(sel_, selection_source_, opt_.port, opt_.baud,
                                                  cfg_.osdp_baud, line_a_));
  rt_source_ = selection_source_ + ":line.readTimeoutMs";
  ACS_LOGF(
      "bootstrap_marker: lineA=%lld paired=%s selectionSource=%s port=%s portSource=%s baud=%lld "
      "baudSource=%s "
      "cpRespTimeoutMs=%lld cpRespTimeoutSource=%s portReadWaitMs=%lld",
      static_cast<long long>(line_a_), sel_.paired ? "true" : "false", selection_source_.c_str(),
      text::Quote(ss_.port).c_str(), ss_.port_source.c_str(), static_cast<long long>(ss_.baud),
      ss_.baud_source.c_str(), static_cast<long long>(sel_.read_timeout_ms), rt_source_.c_str(),
      static_cast<long long>(opt_.readwait));
  sel_.serial_port = ss_.port;
  ACS_LOGF("bootstrap: effective transport port=%s source=%s redundancyConfigEnabled=%s",
           text::Quote(ss_.port).c_str(), ss_.port_source.c_str(),
           ring_.enabled ? "true" : "false");
  instance_ = "i-" + std::to_string(line_a_);
  return Status::Ok();
}

Status OsdpService::OpenLines() {
  if (sel_.paired) {
    ctrl_ = std::make_shared<NoopCommander>();
    return Status::Ok();
  }
  std::string type = NormalizeLineType(sel_.line_a.line_type);
  std::string adapter = NormalizeLineAdapter(sel_.line_a.line_adapter);
  // A port the rule refuses keeps the service up: its transport reports say why (the primary's
  // in the line state), and the port is checked again in the background.
  auto log_refused = [](const char* which, const std::string& port) {
    if (Status rule = lineport::CheckLinePort(port); !rule.ok()) {
      ACS_LOGF("%s line port refused: %s; checked again every %lld ms", which,
               rule.message().c_str(), static_cast<long long>(kRefusedPortRecheck.count()));
    }
  };
  log_refused("primary", ss_.port);
  ACS_ASSIGN_OR_RETURN(auto primary, OpenLinePortOrWait(ss_.port, ss_.baud, opt_.readwait, type,
                                                        adapter, kRefusedPortRecheck));
  std::shared_ptr<osdpsvc::osdp::LinePort> secondary;
  if (ring_.enabled && !ring_.secondary_port.empty()) {
    log_refused("secondary", ring_.secondary_port);
    auto s = OpenLinePortOrWait(ring_.secondary_port, ss_.baud, opt_.readwait, type, adapter,
                                kRefusedPortRecheck);
    if (!s.ok()) {
      primary->Close().IgnoreError();  // the secondary's open error is the one returned
      return Status(s.status().code(), "redundancy: failed to init secondary port " +
                                           text::Quote(ring_.secondary_port) + ": " +
                                           s.status().message());
    }
    secondary = *s;
    ACS_LOGF(
        "bootstrap: redundancy enabled line=%lld secondary=%s (route policy + echo comparator "
        "active)",
        static_cast<long long>(line_a_), text::Quote(ring_.secondary_port).c_str());
  } else if (ring_.enabled) {
    ACS_LOGF(
        "bootstrap: redundancy.enabled without redundancy.secondaryPort; running single-channel "
        "line %lld",
        static_cast<long long>(line_a_));
  }
  std::unique_ptr<osdpsvc::osdp::Controller> c =
      secondary ? osdpsvc::osdp::Controller::NewControllerWithSecondary(primary, secondary)
                : osdpsvc::osdp::Controller::NewController(primary);
  c->SetOfflineAfter(std::chrono::milliseconds(cfg_.offline_after_ms));
  if (secondary) {
    endpoints_ = {{primary, "primary"}, {secondary, "secondary"}};
  } else {
    endpoints_ = {{primary, ""}};
  }
  auto line_ctrl = std::make_shared<LineCommander>(std::move(c));
  ctrl_ = line_ctrl;
  osdpsvc::osdp::Controller* raw = line_ctrl->Line();
  CancelToken t = cancel_.token();
  joiner_.threads.emplace_back([raw, t] { raw->Run(t); });
  return Status::Ok();
}

void OsdpService::ConnectMqtt() {
  // MQTT with the last will.
  if (cfg_.mqtt_location.empty()) return;
  fieldsvc::DialSettings dial;
  dial.address = cfg_.mqtt_location;
  dial.client_id =
      !opt_.mqtt_client_id.empty() ? opt_.mqtt_client_id : "svc_osdp_" + serial_ + "_" + instance_;
  dial.keep_alive = std::chrono::seconds(30);
  dial.timing = cfg_.mqtt_timing;
  dial.login = cfg_.mqtt_login;
  Json will = BuildTerminalLineStatePayload(Clock::now(), line_a_, sel_.line_a.mode, instance_,
                                            "lwt_disconnect");
  dial.will = fieldsvc::Will{mqtt::topics::LineState(serial_, line_a_),
                             fieldsvc::MarshalEnvelope(serial_, kSource, will), true};
  // A broker that is not up yet is dialled again in the background: the process never runs
  // for good without its commands.
  dial.keep_trying = true;
  auto dialed = fieldsvc::DialWithWill(dial);
  if (!dialed.ok()) {
    ACS_LOGF("MQTT disabled: %s", dialed.status().message().c_str());
    return;
  }
  client_ = *dialed;
  closer_.c = client_;
}

Status OsdpService::BuildState() {
  PublishFn publish;
  if (client_) {
    publish = [client = client_](const std::string& topic, const std::string& payload,
                                 bool retained) {
      // Events the journal keeps go at QoS 1: the broker holds them while the back end is away.
      // No publication waits for the broker's acknowledgement of the one before: the event task
      // goes on to the next event (a card read a decision waits for) while the broker takes a
      // notice; the one connection keeps every topic's messages in order.
      return mqtt::PublishNoWait(
          client, topic, payload, retained,
          mqtt::topics::IsJournaled(topic) ? mqtt::QoS::kAtLeastOnce : mqtt::QoS::kAtMostOnce);
    };
  }
  RuntimeState::Identity ident{serial_, line_a_, instance_, cfg_.mqtt_location, cfg_.mqtt_login};
  rt_ = std::make_unique<RuntimeState>(ident, sel_, publish, ctrl_, back_);
  {
    // Secure blocks the back end did not take before the last stop stay in force.
    auto keys = KeyStore::Open(KeyStorePath(cfg_.data_dir, instance_));
    if (!keys.ok()) return Status(keys.status().code(), "kept keys: " + keys.status().message());
    rt_->SetKeyStore(std::shared_ptr<KeyStore>(std::move(*keys)));
    // Keys an older version kept here as text move into the secret store (or wait for it).
    (void)rt_->MigrateKeptKeys();
    Selection kept = rt_->CurrentSelection();
    rt_->OverlayKeptSecureBlocks(&kept);
    rt_->ApplySelection(std::move(kept));
  }
  if (osdpsvc::osdp::Controller* raw = ctrl_->Line()) {
    RuntimeState* r = rt_.get();
    raw->SetRXActivitySink([r](auto) { r->MarkLineRX(); });
  }
  return Status::Ok();
}

Status OsdpService::StartLogging() {
  int level = ParseLevel(cfg_.osdp_log_level).value_or(7);
  bool mqtt_logs = opt_.publish_logs_set
                       ? opt_.publish_logs
                       : text::EqualFold(text::TrimSpace(cfg_.osdp_publish_logs), "true");
  LogManager::Options lo;
  lo.config = LogConfig{level, mqtt_logs && client_ != nullptr, false,
                        DefaultLogFilePath(cfg_.hw_db_path, instance_)};
  auto mgr_result = LogManager::New(lo);
  if (!mgr_result.ok())
    return Status(mgr_result.status().code(),
                  "init logging manager: " + mgr_result.status().message());
  mgr_ = std::move(*mgr_result);
  // The service's own lines come with the file and line of their call.
  SetLocatedLogSink([mgr = mgr_](std::string_view text, std::string_view file, int line) {
    mgr->EmitLocated(text, file, line);
  });
  log_restore_.m = mgr_;
  if (client_) {
    RuntimeState* r = rt_.get();
    mgr_->SetMQTTSink([r](const std::string& line, const LogRecord& rec) {
      Json p = Json::object({{"time", text::FormatRFC3339Nano(rec.time)},
                             {"level", rec.level},
                             {"levelName", rec.level_name},
                             {"source", rec.source},
                             {"file", rec.file},
                             {"line", rec.line},
                             {"message", text::TrimSpace(rec.message)},
                             {"text", line}});
      return r->PublishRaw(mqtt::topics::OsdpLog(r->serial(), r->instance_id()),
                           fieldsvc::MarshalEnvelope(r->serial(), kSource, p), false);
    });
  }
  auto [lib_queue, lib_stop] = osdpsvc::osdp::LoggerInitWithChannel(level);
  lib_stopper_.f = lib_stop;
  CancelToken t = cancel_.token();
  joiner_.threads.emplace_back([q = lib_queue, mgr = mgr_, t] {
    while (!t.cancelled()) {
      auto m = q->PopFor(std::chrono::milliseconds(500), t);
      if (!m) continue;
      mgr->Emit(LogRecord{Clock::now(), m->level, "", m->source, m->file, m->line, m->message});
    }
  });
  return Status::Ok();
}

void OsdpService::WatchTransports() {
  for (const auto& ep : endpoints_) {
    auto* src = dynamic_cast<osdpsvc::osdp::TransportEventSource*>(ep.port.get());
    if (!src) continue;
    auto q = std::make_shared<BoundedQueue<osdpsvc::osdp::TransportEvent>>(64);
    std::string name = ep.name;
    src->SetEventSink([q, name](const osdpsvc::osdp::TransportEvent& e) {
      osdpsvc::osdp::TransportEvent copy = e;
      copy.endpoint = name;
      q->TryPush(std::move(copy));
    });
    RuntimeState* r = rt_.get();
    CancelToken t = cancel_.token();
    joiner_.threads.emplace_back([q, r, t, baud_pending = baud_pending_, line_a = line_a_] {
      while (!t.cancelled()) {
        auto e = q->PopFor(std::chrono::milliseconds(500), t);
        if (!e) continue;
        if (e->endpoint.empty() || e->endpoint == "primary") {
          r->ObserveTransportEvent(e->transport, e->target, e->status, e->cause, e->details_json);
          if (text::TrimSpace(e->status) == "connected" && baud_pending->exchange(false)) {
            if (Status st = r->SyncRuntimeTargetBaud(line_a, "transport_connected"); !st.ok()) {
              ACS_LOGF(
                  "runtime-baud: sync failed line=%lld err=%s; tried again at the next connection",
                  static_cast<long long>(line_a), st.message().c_str());
              baud_pending->store(true);
            }
          }
        }
        if (r->TransportStatusShieldActive() && text::TrimSpace(e->status) != "connected") continue;
        auto data = json::Parse(osdpsvc::osdp::TransportEventJson(*e));
        r->PublishInstanceEvent("transport_status", data.ok() ? *data : Json::object());
      }
    });
  }
}

Status OsdpService::ApplyDevices() {
  if (auto target = rt_->RuntimeTargetBaud(line_a_); !target.ok()) {
    return Status(target.status().code(), "sync runtime baud: " + target.status().message());
  }
  if (Status st = rt_->SyncRuntimeTargetBaud(line_a_, "startup"); !st.ok()) {
    // The port's own reports (published and in the line state) say why the line is down; the
    // service runs and the port keeps reconnecting in the background.
    ACS_LOGF(
        "runtime-baud: startup sync failed line=%lld err=%s; tried again when the transport "
        "connects",
        static_cast<long long>(line_a_), st.message().c_str());
    baud_pending_->store(true);
  }
  if (Status st = rt_->ApplyConfig(); !st.ok())
    return Status(st.code(), "apply config: " + st.message());
  return Status::Ok();
}

void OsdpService::StartModules() {
  // Configuration sync and its poller.
  BackAPI* b = back_.get();
  sync_ = std::make_unique<ConfigSync>(
      *rt_, [b](const std::string& s, int64_t l) { return b->FetchOsdpConfig(s, l); });
  sync_->StartLoop();
  sync_->Trigger("startup");
  {
    int64_t period = cfg_.reload_poll_sec < 1 ? 30 : cfg_.reload_poll_sec;
    CancelToken t = cancel_.token();
    ConfigSync* s = sync_.get();
    joiner_.threads.emplace_back([s, t, period] {
      while (!t.WaitFor(std::chrono::seconds(period))) s->Trigger("poll");
    });
  }

  // Subscriptions.
  ConfigSync* syncp = sync_.get();
  handlers_ = std::make_unique<CommandHandlers>(
      *rt_,
      [syncp](const std::string& reason) { syncp->Trigger(reason, reason == "runtime_patch"); },
      [r = rt_.get(), mgr = mgr_, client = client_](const Json& params) {
        return SetLogging(r, mgr.get(), client != nullptr, params);
      });
  if (client_) handlers_->Subscribe(client_);

  // Events.
  processor_ = std::make_unique<EventProcessor>(*rt_);
  if (ctrl_->Line()) {
    CancelToken t = cancel_.token();
    Commander* c = ctrl_.get();
    EventProcessor* p = processor_.get();
    joiner_.threads.emplace_back([p, c, t] { p->Run(c->Events(), t); });
  }

  // Ring events.
  ring_pub_ = std::make_unique<RingAdapter>(*rt_);
  if (osdpsvc::osdp::Controller* raw = ctrl_->Line()) {
    joiner_.threads.push_back(
        osdpsvc::osdp::RunRedundancyEventBridge(*raw, *ring_pub_, cancel_.token()));
  }
}

void OsdpService::Announce() {
  Json started = Json::object(
      {{"lines", Json::array({line_a_, sel_.LineBNo()})},
       {"paired", sel_.paired},
       {"reserved", sel_.reserved},
       {"serialPort", ss_.port},
       {"serialBaud", ss_.baud},
       {"readTimeoutMs", sel_.read_timeout_ms},
       {"readTimeoutSource", rt_source_},
       {"cpRespTimeoutMs", sel_.read_timeout_ms},
       {"cpRespTimeoutSource", rt_source_},
       {"portReadWaitMs", opt_.readwait},
       {"selectionSource", selection_source_},
       {"serialPortSource", ss_.port_source},
       {"serialBaudSource", ss_.baud_source},
       {"mqttEnabled", client_ != nullptr && client_->IsConnected()},
       {"reloadPollSec", cfg_.reload_poll_sec < 1 ? 30 : cfg_.reload_poll_sec},
       {"backBaseURL", base_},
       {"runtimeInstanceId", instance_},
       {"redundancy",
        Json::object({{"enabled", ring_.enabled}, {"secondaryPort", ring_.secondary_port}})},
       {"seed", seeded_ ? seeded_->ToJson() : SeedLinesResult{}.ToJson()}});
  rt_->PublishInstanceEvent("service_started", started);
}

void OsdpService::StartHeartbeat() {
  // Line states every second, device states every SVC_OSDP.deviceStatesEverySec (ten), and the
  // secure-channel maintenance (every SVC_OSDP.secureMaintenanceMs, 10 s, on its own task: it may
  // wait for the back end).
  if (!rt_->HasTransport()) return;
  RuntimeState* r = rt_.get();
  CancelToken t = heartbeat_.token();
  const uint64_t device_states_every = static_cast<uint64_t>(cfg_.device_states_every_sec);
  heartbeat_tasks_.threads.emplace_back([r, t, device_states_every] {
    for (uint64_t tick = 1; !t.WaitFor(std::chrono::seconds(1)); ++tick) {
      r->PublishAllLineStates();
      if (tick % device_states_every == 0) r->PublishAllDevStates();
    }
  });
  const auto maintenance_every = std::chrono::milliseconds(cfg_.secure_maintenance_ms);
  CommandHandlers* h = handlers_.get();
  heartbeat_tasks_.threads.emplace_back([r, h, t, maintenance_every] {
    while (!t.WaitFor(maintenance_every)) {
      r->RunSecureMaintenance();
      // An address change whose outcome is not known is read off the line when it is free.
      h->CheckMarkedAddresses();
    }
  });
}

// The shutdown is one ordered sequence, not destruction alone: what the world sees of the stop
// (the stopped event before the terminal line states, no heartbeat state after them, a scan put
// back to the line's speed while the controller still runs) needs the steps in this order, with
// every part still alive.
void OsdpService::Serve(const CancelToken& signal_token) {
  signal_token.Wait();
  ACS_LOGF("Shutdown signal received...");
  rt_->PublishInstanceEvent(
      "service_stopped",
      Json::object({{"reason", "signal"}, {"lines", Json::array({line_a_, sel_.LineBNo()})}}));
  rt_->SetShuttingDown();
  // A scan cut short by the stop puts the line back to its configured speed before the
  // controller goes.
  handlers_->StopMaintenance();
  // The heartbeat ends before the terminal states, so none of its states follows them.
  heartbeat_.Cancel();
  heartbeat_tasks_.JoinAll();
  rt_->PublishShutdownLineStates();
  cancel_.Cancel();
  sync_->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  joiner_.JoinAll();
  ACS_LOGF("Server stopped.");
}

Status Run(const Options& opt, const CancelToken& signal_token) {
  OsdpService service(opt);
  ACS_RETURN_IF_ERROR(service.Start());
  service.Serve(signal_token);
  return Status::Ok();
}

}  // namespace

int RunService(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options opt;
  if (int rc = ParseOptions(argc, argv, &opt); rc >= 0) return rc;
  SignalContext signals;
  ACS_LOGF("Starting svc_osdp...");
  Status st = Run(opt, signals.token());
  signals.Release();
  if (!st.ok()) {
    ACS_LOGF("%s", st.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace acs::osdpsvc::service
