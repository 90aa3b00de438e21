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

namespace acs::osdpsvc {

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

class RingAdapter final : public osdpline::RingPublisher {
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

// Joins a thread on scope exit.
struct Joiner {
  std::vector<std::thread> threads;
  ~Joiner() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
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

Status Run(const Options& opt, const CancelToken& signal_token) {
  // 2. Configuration (with the back end's file as the fallback of the default name).
  auto loaded = LoadConfig(opt.config);
  if (!loaded.ok() && opt.config == "quorvalen_acs.yaml" &&
      loaded.status().code() == StatusCode::kNotFound) {
    auto fallback = LoadConfig("../svc_back/quorvalen_acs.yaml");
    if (fallback.ok()) loaded = std::move(fallback);
  }
  if (!loaded.ok()) return loaded.status();
  Config cfg = std::move(*loaded);

  // 3. Line A.
  int64_t line_a = opt.line;
  if (line_a == 0) {
    auto v = text::ParseInt64(text::TrimSpace(cfg.osdp_line));
    line_a = v.ok() ? *v : 0;
  }
  if (line_a == 0) line_a = 1;
  if (line_a < 0) return InvalidArgumentError("invalid -line " + std::to_string(line_a));

  // 4-5. Back end and identity.
  std::string base =
      text::TrimSpace(opt.back).empty() ? cfg.BackBaseURL() : text::TrimSpace(opt.back);
  std::string token = text::TrimSpace(cfg.service_token);
  auto back = std::make_shared<BackAPI>(base, token);
  std::string serial;
  {
    fieldsvc::BackClient identity(base, token, std::chrono::seconds(10));
    auto id = identity.FetchRuntimeIdentity();
    if (!id.ok())
      return Status(id.status().code(),
                    "bootstrap: runtime identity from svc_back: " + id.status().message());
    serial = id->controller_serial;
  }
  ACS_LOGF("bootstrap: controller serial %s from %s", serial.c_str(), base.c_str());

  // 6-7. Seed lines.
  std::vector<SeedLine> owned = SeedLinesForInstance(cfg.seed_lines, line_a);
  std::optional<SeedLinesResult> seeded;
  if (opt.seed_lines) {
    seeded = back->SeedLinesCreateOnly(serial, owned);
    ACS_RETURN_IF_ERROR(ValidateRequiredSeedResult(&*seeded));
  }

  // 8-9. Selection.
  std::string selection_source = "slice";
  Result<Selection> sel = InternalError("no selection");
  {
    auto slice = back->FetchOsdpConfig(serial, line_a);
    sel = slice.ok() ? SelectInstanceConfig(&*slice, serial, line_a)
                     : Result<Selection>(slice.status());
  }
  if (!sel.ok()) {
    Status slice_err = sel.status();
    ACS_LOGF("bootstrap: initial osdp slice fetch failed for line %lld, falling back to seed: %s",
             static_cast<long long>(line_a), slice_err.message().c_str());
    sel = SelectInstanceConfigFromSeed(cfg.seed_lines, serial, line_a);
    if (!sel.ok()) {
      return Status(sel.status().code(), "bootstrap fallback failed after slice error (" +
                                             slice_err.message() + "): " + sel.status().message());
    }
    ACS_LOGF("bootstrap: using CONTROLLER.lines fallback for line %lld (paired=%s)",
             static_cast<long long>(line_a), sel->paired ? "true" : "false");
    selection_source = "seed";
  }

  // 10-13. Ring settings, port and baud.
  osdpline::LineRedundancyConfig ring = osdpline::LineRedundancyConfigFromProps(sel->line_a.props);
  ACS_ASSIGN_OR_RETURN(SerialSettings ss, ResolveSerialSettings(*sel, selection_source, opt.port,
                                                                opt.baud, cfg.osdp_baud, line_a));
  std::string rt_source = selection_source + ":line.readTimeoutMs";
  ACS_LOGF(
      "bootstrap_marker: lineA=%lld paired=%s selectionSource=%s port=%s portSource=%s baud=%lld "
      "baudSource=%s "
      "cpRespTimeoutMs=%lld cpRespTimeoutSource=%s portReadWaitMs=%lld",
      static_cast<long long>(line_a), sel->paired ? "true" : "false", selection_source.c_str(),
      text::Quote(ss.port).c_str(), ss.port_source.c_str(), static_cast<long long>(ss.baud),
      ss.baud_source.c_str(), static_cast<long long>(sel->read_timeout_ms), rt_source.c_str(),
      static_cast<long long>(opt.readwait));
  sel->serial_port = ss.port;
  ACS_LOGF("bootstrap: effective transport port=%s source=%s redundancyConfigEnabled=%s",
           text::Quote(ss.port).c_str(), ss.port_source.c_str(), ring.enabled ? "true" : "false");

  // 14-15. Instance, controller.
  std::string instance = "i-" + std::to_string(line_a);
  // Everything the tasks use is declared before the tasks, so on every way out the tasks are
  // cancelled and joined first, the MQTT client is closed next (no handler runs afterwards), and
  // only then do the objects go.
  std::shared_ptr<Commander> ctrl;
  std::unique_ptr<RuntimeState> rt;
  std::unique_ptr<ConfigSync> sync;
  std::unique_ptr<CommandHandlers> handlers;
  std::unique_ptr<EventProcessor> processor;
  std::unique_ptr<RingAdapter> ring_pub;
  struct MqttCloser {
    std::shared_ptr<mqtt::Client> c;
    ~MqttCloser() { mqtt::Close(c); }
  } closer;
  CancelSource cancel;
  Joiner joiner;
  struct CancelFirst {
    CancelSource& c;
    ConfigSync* const* sync;
    ~CancelFirst() {
      c.Cancel();
      if (*sync) (*sync)->Stop();
    }
  };
  ConfigSync* sync_raw = nullptr;
  CancelFirst cancel_first{cancel, &sync_raw};
  struct Endpoint {
    std::shared_ptr<osdpline::LinePort> port;
    std::string name;
  };
  std::vector<Endpoint> endpoints;
  if (sel->paired) {
    ctrl = std::make_shared<NoopCommander>();
  } else {
    std::string type = NormalizeLineType(sel->line_a.line_type);
    std::string adapter = NormalizeLineAdapter(sel->line_a.line_adapter);
    // A port the rule refuses keeps the service up: its transport reports say why (the primary's
    // in the line state), and the port is checked again in the background.
    auto log_refused = [](const char* which, const std::string& port) {
      if (Status rule = lineport::CheckLinePort(port); !rule.ok()) {
        ACS_LOGF("%s line port refused: %s; checked again every %lld ms", which,
                 rule.message().c_str(), static_cast<long long>(kRefusedPortRecheck.count()));
      }
    };
    log_refused("primary", ss.port);
    ACS_ASSIGN_OR_RETURN(auto primary, OpenLinePortOrWait(ss.port, ss.baud, opt.readwait, type,
                                                          adapter, kRefusedPortRecheck));
    std::shared_ptr<osdpline::LinePort> secondary;
    if (ring.enabled && !ring.secondary_port.empty()) {
      log_refused("secondary", ring.secondary_port);
      auto s = OpenLinePortOrWait(ring.secondary_port, ss.baud, opt.readwait, type, adapter,
                                  kRefusedPortRecheck);
      if (!s.ok()) {
        primary->Close().IgnoreError();  // the secondary's open error is the one returned
        return Status(s.status().code(), "redundancy: failed to init secondary port " +
                                             text::Quote(ring.secondary_port) + ": " +
                                             s.status().message());
      }
      secondary = *s;
      ACS_LOGF(
          "bootstrap: redundancy enabled line=%lld secondary=%s (route policy + echo comparator "
          "active)",
          static_cast<long long>(line_a), text::Quote(ring.secondary_port).c_str());
    } else if (ring.enabled) {
      ACS_LOGF(
          "bootstrap: redundancy.enabled without redundancy.secondaryPort; running single-channel "
          "line %lld",
          static_cast<long long>(line_a));
    }
    std::unique_ptr<osdpline::Controller> c =
        secondary ? osdpline::Controller::NewControllerWithSecondary(primary, secondary)
                  : osdpline::Controller::NewController(primary);
    c->SetOfflineAfter(std::chrono::milliseconds(cfg.offline_after_ms));
    if (secondary) {
      endpoints = {{primary, "primary"}, {secondary, "secondary"}};
    } else {
      endpoints = {{primary, ""}};
    }
    auto line_ctrl = std::make_shared<LineCommander>(std::move(c));
    ctrl = line_ctrl;
    osdpline::Controller* raw = line_ctrl->Line();
    CancelToken t = cancel.token();
    joiner.threads.emplace_back([raw, t] { raw->Run(t); });
  }

  // 16. MQTT with the last will.
  std::shared_ptr<mqtt::Client> client;
  if (!cfg.mqtt_location.empty()) {
    fieldsvc::DialSettings dial;
    dial.address = cfg.mqtt_location;
    dial.client_id =
        !opt.mqtt_client_id.empty() ? opt.mqtt_client_id : "svc_osdp_" + serial + "_" + instance;
    dial.keep_alive = std::chrono::seconds(30);
    dial.timing = cfg.mqtt_timing;
    dial.login = cfg.mqtt_login;
    Json will = BuildTerminalLineStatePayload(Clock::now(), line_a, sel->line_a.mode, instance,
                                              "lwt_disconnect");
    dial.will = fieldsvc::Will{mqtt::topics::LineState(serial, line_a),
                               fieldsvc::MarshalEnvelope(serial, kSource, will), true};
    // A broker that is not up yet is dialled again in the background: the process never runs
    // for good without its commands.
    dial.keep_trying = true;
    auto dialed = fieldsvc::DialWithWill(dial);
    if (!dialed.ok()) {
      ACS_LOGF("MQTT disabled: %s", dialed.status().message().c_str());
    } else {
      client = *dialed;
    }
  }
  closer.c = client;

  // 17. Runtime state.
  PublishFn publish;
  if (client) {
    publish = [client](const std::string& topic, const std::string& payload, bool retained) {
      // Events the journal keeps go at QoS 1: the broker holds them while the back end is away.
      return mqtt::Publish(
          client, topic, payload, retained,
          mqtt::topics::IsJournaled(topic) ? mqtt::QoS::kAtLeastOnce : mqtt::QoS::kAtMostOnce);
    };
  }
  RuntimeState::Identity ident{serial, line_a, instance, cfg.mqtt_location, cfg.mqtt_login};
  rt = std::make_unique<RuntimeState>(ident, *sel, publish, ctrl, back);
  {
    // Secure blocks the back end did not take before the last stop stay in force.
    auto keys = KeyStore::Open(KeyStorePath(cfg.data_dir, instance));
    if (!keys.ok()) return Status(keys.status().code(), "kept keys: " + keys.status().message());
    rt->SetKeyStore(std::shared_ptr<KeyStore>(std::move(*keys)));
    // Keys an older version kept here as text move into the secret store (or wait for it).
    (void)rt->MigrateKeptKeys();
    Selection kept = rt->CurrentSelection();
    rt->OverlayKeptSecureBlocks(&kept);
    rt->ApplySelection(std::move(kept));
  }
  if (osdpline::Controller* raw = ctrl->Line()) {
    RuntimeState* r = rt.get();
    raw->SetRXActivitySink([r](auto) { r->MarkLineRX(); });
  }

  // 18. Logging.
  int level = ParseLevel(cfg.osdp_log_level).value_or(7);
  bool mqtt_logs = opt.publish_logs_set
                       ? opt.publish_logs
                       : text::EqualFold(text::TrimSpace(cfg.osdp_publish_logs), "true");
  LogManager::Options lo;
  lo.config = LogConfig{level, mqtt_logs && client != nullptr, false,
                        DefaultLogFilePath(cfg.hw_db_path, instance)};
  auto mgr_result = LogManager::New(lo);
  if (!mgr_result.ok())
    return Status(mgr_result.status().code(),
                  "init logging manager: " + mgr_result.status().message());
  std::shared_ptr<LogManager> mgr = std::move(*mgr_result);
  // The service's own lines come with the file and line of their call.
  SetLocatedLogSink([mgr](std::string_view text, std::string_view file, int line) {
    mgr->EmitLocated(text, file, line);
  });
  struct LogRestore {
    std::shared_ptr<LogManager> m;
    ~LogRestore() {
      SetLogSink(nullptr);
      m->Close();
    }
  } log_restore{mgr};
  if (client) {
    RuntimeState* r = rt.get();
    mgr->SetMQTTSink([r](const std::string& line, const LogRecord& rec) {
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
  auto [lib_queue, lib_stop] = osdpline::LoggerInitWithChannel(level);
  struct LibStop {
    std::function<void()> f;
    ~LibStop() { f(); }
  } lib_stopper{lib_stop};
  {
    auto q = lib_queue;
    CancelToken t = cancel.token();
    joiner.threads.emplace_back([q, mgr, t] {
      while (!t.cancelled()) {
        auto m = q->PopFor(std::chrono::milliseconds(500), t);
        if (!m) continue;
        mgr->Emit(LogRecord{Clock::now(), m->level, "", m->source, m->file, m->line, m->message});
      }
    });
  }

  // 19. Transport reports. A line speed that could not be set at start (an adapter not reachable
  // yet) is set when the primary transport connects.
  auto baud_pending = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<BoundedQueue<osdpline::TransportEvent>>> tqueues;
  for (const auto& ep : endpoints) {
    auto* src = dynamic_cast<osdpline::TransportEventSource*>(ep.port.get());
    if (!src) continue;
    auto q = std::make_shared<BoundedQueue<osdpline::TransportEvent>>(64);
    std::string name = ep.name;
    src->SetEventSink([q, name](const osdpline::TransportEvent& e) {
      osdpline::TransportEvent copy = e;
      copy.endpoint = name;
      q->TryPush(std::move(copy));
    });
    RuntimeState* r = rt.get();
    CancelToken t = cancel.token();
    joiner.threads.emplace_back([q, r, t, baud_pending, line_a] {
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
        auto data = json::Parse(osdpline::TransportEventJson(*e));
        r->PublishInstanceEvent("transport_status", data.ok() ? *data : Json::object());
      }
    });
  }

  // 20. Baud and devices.
  if (auto target = rt->RuntimeTargetBaud(line_a); !target.ok()) {
    return Status(target.status().code(), "sync runtime baud: " + target.status().message());
  }
  if (Status st = rt->SyncRuntimeTargetBaud(line_a, "startup"); !st.ok()) {
    // The port's own reports (published and in the line state) say why the line is down; the
    // service runs and the port keeps reconnecting in the background.
    ACS_LOGF(
        "runtime-baud: startup sync failed line=%lld err=%s; tried again when the transport "
        "connects",
        static_cast<long long>(line_a), st.message().c_str());
    baud_pending->store(true);
  }
  if (Status st = rt->ApplyConfig(); !st.ok())
    return Status(st.code(), "apply config: " + st.message());

  // 21. Configuration sync and its poller.
  BackAPI* b = back.get();
  sync = std::make_unique<ConfigSync>(
      *rt, [b](const std::string& s, int64_t l) { return b->FetchOsdpConfig(s, l); });
  sync_raw = sync.get();
  sync->StartLoop();
  sync->Trigger("startup");
  {
    int64_t period = cfg.reload_poll_sec < 1 ? 30 : cfg.reload_poll_sec;
    CancelToken t = cancel.token();
    ConfigSync* s = sync.get();
    joiner.threads.emplace_back([s, t, period] {
      while (!t.WaitFor(std::chrono::seconds(period))) s->Trigger("poll");
    });
  }

  // 22. Subscriptions.
  RuntimeState* r = rt.get();
  ConfigSync* syncp = sync.get();
  handlers = std::make_unique<CommandHandlers>(
      *rt,
      [syncp](const std::string& reason) { syncp->Trigger(reason, reason == "runtime_patch"); },
      [r, mgr, client](const Json& params) -> Result<Json> {
        LogConfig c = mgr->Config();
        if (auto it = params.find("level"); it != params.end() && it->is_string()) {
          auto lv = ParseLevel(it->get<std::string>());
          if (!lv)
            return InvalidArgumentError("invalid log level " +
                                        text::Quote(text::TrimSpace(it->get<std::string>())));
          c.level = *lv;
        }
        if (auto it = params.find("mqttEnabled"); it != params.end() && it->is_boolean()) {
          c.mqtt_enabled = it->get<bool>() && client != nullptr;
        }
        if (auto it = params.find("fileEnabled"); it != params.end() && it->is_boolean())
          c.file_enabled = it->get<bool>();
        ACS_RETURN_IF_ERROR(mgr->SetConfig(c));
        osdpline::SetLoggerLevel(c.level);
        Json details = Json::object({{"level", c.level},
                                     {"levelName", LevelName(c.level)},
                                     {"mqttEnabled", c.mqtt_enabled},
                                     {"fileEnabled", c.file_enabled},
                                     {"filePath", c.file_path}});
        r->PublishInstanceEvent("logging_changed", details);
        return details;
      });
  if (client) handlers->Subscribe(client);

  // 23. Events.
  processor = std::make_unique<EventProcessor>(*rt);
  if (ctrl->Line()) {
    CancelToken t = cancel.token();
    Commander* c = ctrl.get();
    EventProcessor* p = processor.get();
    joiner.threads.emplace_back([p, c, t] { p->Run(c->Events(), t); });
  }

  // 24. Ring events.
  ring_pub = std::make_unique<RingAdapter>(*rt);
  if (osdpline::Controller* raw = ctrl->Line()) {
    joiner.threads.push_back(osdpline::RunRedundancyEventBridge(*raw, *ring_pub, cancel.token()));
  }

  // 25. Announcement.
  Json started = Json::object(
      {{"lines", Json::array({line_a, sel->LineBNo()})},
       {"paired", sel->paired},
       {"reserved", sel->reserved},
       {"serialPort", ss.port},
       {"serialBaud", ss.baud},
       {"readTimeoutMs", sel->read_timeout_ms},
       {"readTimeoutSource", rt_source},
       {"cpRespTimeoutMs", sel->read_timeout_ms},
       {"cpRespTimeoutSource", rt_source},
       {"portReadWaitMs", opt.readwait},
       {"selectionSource", selection_source},
       {"serialPortSource", ss.port_source},
       {"serialBaudSource", ss.baud_source},
       {"mqttEnabled", client != nullptr && client->IsConnected()},
       {"reloadPollSec", cfg.reload_poll_sec < 1 ? 30 : cfg.reload_poll_sec},
       {"backBaseURL", base},
       {"runtimeInstanceId", instance},
       {"redundancy",
        Json::object({{"enabled", ring.enabled}, {"secondaryPort", ring.secondary_port}})},
       {"seed", seeded ? seeded->ToJson() : SeedLinesResult{}.ToJson()}});
  rt->PublishInstanceEvent("service_started", started);

  // 26. Heartbeat (line states every second, device states every SVC_OSDP.deviceStatesEverySec,
  // ten) and the secure-channel
  // maintenance (every SVC_OSDP.secureMaintenanceMs, 10 s, on its own task: it may wait for the
  // back end).
  CancelSource heartbeat;
  std::thread hb;
  std::thread maint;
  if (rt->HasTransport()) {
    CancelToken t = heartbeat.token();
    const uint64_t device_states_every = static_cast<uint64_t>(cfg.device_states_every_sec);
    hb = std::thread([r, t, device_states_every] {
      for (uint64_t tick = 1; !t.WaitFor(std::chrono::seconds(1)); ++tick) {
        r->PublishAllLineStates();
        if (tick % device_states_every == 0) r->PublishAllDevStates();
      }
    });
    const auto maintenance_every = std::chrono::milliseconds(cfg.secure_maintenance_ms);
    CommandHandlers* h = handlers.get();
    maint = std::thread([r, h, t, maintenance_every] {
      while (!t.WaitFor(maintenance_every)) {
        r->RunSecureMaintenance();
        // An address change whose outcome is not known is read off the line when it is free.
        h->CheckMarkedAddresses();
      }
    });
  }

  // 27. Serve until the signal.
  signal_token.Wait();
  ACS_LOGF("Shutdown signal received...");
  rt->PublishInstanceEvent(
      "service_stopped",
      Json::object({{"reason", "signal"}, {"lines", Json::array({line_a, sel->LineBNo()})}}));
  rt->SetShuttingDown();
  // A scan cut short by the stop puts the line back to its configured speed before the
  // controller goes.
  handlers->StopMaintenance();
  // The heartbeat ends before the terminal states, so none of its states follows them.
  heartbeat.Cancel();
  if (hb.joinable()) hb.join();
  if (maint.joinable()) maint.join();
  rt->PublishShutdownLineStates();
  cancel.Cancel();
  sync->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (auto& t : joiner.threads) {
    if (t.joinable()) t.join();
  }
  ACS_LOGF("Server stopped.");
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

}  // namespace acs::osdpsvc
