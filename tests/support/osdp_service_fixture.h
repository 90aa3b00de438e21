// OsdpServiceRig: the OSDP service program on a bench of real parts, for end-to-end tests and
// benchmarks. A real broker on a free loopback port, a stand-in back end (a real HTTP server on a
// free loopback port answering the identity, the OSDP slice, secret resolution and device
// property writes, recording what it was sent), simulated devices on a pseudo-terminal bus, an
// observer on "FEMO/#", and the real svc_osdp binary started with "-config" and "-line" as the
// supervisor starts it, its output in a log file.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http/server.h"
#include "common/json/json.h"
#include "common/sync/mutex.h"
#include "common/testing/build_paths.h"
#include "common/testing/child_process.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/mqtt_inbox.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "osdp/sim/pd_sim.h"

extern char** environ;

namespace acs::testing {

inline constexpr const char* kRigSerial = "7001";
inline constexpr const char* kRigToken = "rig-service-token";

class StandInBackEnd {
 public:
  struct Call {
    std::string method, path, body;
  };
  StandInBackEnd() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(
        o, [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    listen_ = server_->Listen();
    thread_ = std::thread([this] { server_->Serve().IgnoreError(); });
  }
  ~StandInBackEnd() {
    server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)).IgnoreError();
    thread_.join();
  }
  bool ok() const { return listen_.ok(); }
  std::string URL() const { return "http://" + server_->BoundAddress(); }
  void SetSlice(json::Json slice) {
    MutexLock l(mu_);
    slice_ = std::move(slice);
  }
  json::Json Slice() {
    MutexLock l(mu_);
    return slice_;
  }
  void SetSecret(const std::string& ref, const std::string& value,
                 json::Json meta = json::Json::object()) {
    MutexLock l(mu_);
    secrets_[ref] = value;
    secret_meta_[ref] = std::move(meta);
  }
  // While set, every secret creation is refused (503), as a back end that cannot be reached.
  void SetRefuseSecretCreation(bool refuse) {
    MutexLock l(mu_);
    refuse_secret_creation_ = refuse;
  }
  // Every secret the service created: reference to value.
  std::map<std::string, std::string> CreatedSecrets() {
    MutexLock l(mu_);
    std::map<std::string, std::string> out;
    for (const auto& ref : created_) out[ref] = secrets_[ref];
    return out;
  }
  std::string SecretValue(const std::string& ref) {
    MutexLock l(mu_);
    auto it = secrets_.find(ref);
    return it == secrets_.end() ? "" : it->second;
  }
  // While set, every device props write is refused (500), as a back end whose store fails.
  void SetRefuseDeviceWrites(bool refuse) {
    MutexLock l(mu_);
    refuse_device_writes_ = refuse;
  }
  // Served at /api/hw/api/v1/firmware/<name>/content.
  void SetFirmware(const std::string& name, std::string content) {
    MutexLock l(mu_);
    firmware_[name] = std::move(content);
  }
  std::vector<Call> Calls() {
    MutexLock l(mu_);
    return calls_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadBody();
    std::string b = body.ok() ? *body : "";
    MutexLock l(mu_);
    calls_.push_back({r.method, r.path, b});
    w.headers().Set("Content-Type", "application/json");
    if (r.headers.Get("X-VLX-Service-Token") != kRigToken) {
      w.WriteHeader(401);
      (void)w.Write(R"({"error":"permission denied"})");
      return;
    }
    if (r.path == "/api/hw/api/v1/runtime/identity") {
      w.WriteHeader(200);
      (void)w.Write(std::string(R"({"controllerSerial":")") + kRigSerial + "\"}");
    } else if (r.path == "/api/hw/api/v1/osdp/config") {
      w.WriteHeader(200);
      (void)w.Write(json::Write(slice_));
    } else if (r.method == "PUT" && r.path.starts_with("/api/hw/api/v1/devices/") &&
               refuse_device_writes_) {
      w.WriteHeader(500);
      (void)w.Write(R"({"error":"store unavailable"})");
    } else if (r.method == "PUT" && r.path.starts_with("/api/hw/api/v1/devices/")) {
      // Stores the props in the slice, as the back end does, and answers ok.
      int64_t id = std::stoll(r.path.substr(23));
      auto parsed = json::Parse(b);
      for (auto& d : slice_["devices"]) {
        if (d["deviceId"] == id && parsed.ok()) d["props"] = (*parsed)["props"];
      }
      w.WriteHeader(200);
      (void)w.Write(R"({"status":"ok"})");
    } else if (r.method == "GET" && r.path.starts_with("/api/hw/api/v1/firmware/") &&
               r.path.ends_with("/content")) {
      auto it = firmware_.find(r.path.substr(24, r.path.size() - 24 - 8));
      w.headers().Set("Content-Type", "application/octet-stream");
      w.WriteHeader(it == firmware_.end() ? 404 : 200);
      (void)w.Write(it == firmware_.end() ? std::string("no such firmware") : it->second);
    } else if (r.method == "POST" && r.path == "/api/security/api/v1/secrets") {
      // Creates a secure-channel key as the secret store does for the service.
      auto parsed = json::Parse(b);
      if (refuse_secret_creation_) {
        w.WriteHeader(503);
        (void)w.Write(R"({"error":"unavailable"})");
      } else if (!parsed.ok() || (*parsed).value("materialType", "") != "osdp_scbk" ||
                 (*parsed).value("value", "").size() != 32) {
        w.WriteHeader(400);
        (void)w.Write(R"({"error":"bad secret"})");
      } else {
        char ref[32];
        std::snprintf(ref, sizeof ref, "sec_%024zx", created_.size() + 1);
        secrets_[ref] = (*parsed)["value"].get<std::string>();
        secret_meta_[ref] = json::Json::object({{"materialType", "osdp_scbk"}});
        created_meta_[ref] = (*parsed).value("metadata", json::Json::object());
        created_.push_back(ref);
        w.WriteHeader(201);
        (void)w.Write(json::Write(json::Json::object({{"ref", ref}})));
      }
    } else if (r.method == "GET" && r.path == "/api/security/api/v1/secrets") {
      // The created secrets' descriptions with their metadata, as the store lists them.
      json::Json items = json::Json::array();
      for (const auto& ref : created_)
        items.push_back(
            {{"ref", ref}, {"materialType", "osdp_scbk"}, {"metadata", created_meta_[ref]}});
      w.WriteHeader(200);
      (void)w.Write(json::Write(json::Json::object({{"items", items}})));
    } else if (r.method == "POST" && r.path.starts_with("/api/security/api/v1/secrets/")) {
      std::string ref = r.path.substr(29, r.path.size() - 29 - 8);
      auto it = secrets_.find(ref);
      if (it == secrets_.end()) {
        w.WriteHeader(404);
        (void)w.Write(R"({"error":"not found"})");
      } else {
        w.WriteHeader(200);
        (void)w.Write(json::Write(
            json::Json::object({{"value", it->second}, {"secret", secret_meta_[ref]}})));
      }
    } else {
      w.WriteHeader(404);
      (void)w.Write(R"({"error":"not found"})");
    }
  }

  std::unique_ptr<http::Server> server_;
  Status listen_;
  std::thread thread_;
  Mutex mu_;
  json::Json slice_ GUARDED_BY(mu_) = json::Json::object();
  std::map<std::string, std::string> secrets_ GUARDED_BY(mu_);
  std::map<std::string, std::string> firmware_ GUARDED_BY(mu_);
  std::map<std::string, json::Json> secret_meta_ GUARDED_BY(mu_);
  // The metadata each creation sent.
  std::map<std::string, json::Json> created_meta_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  bool refuse_device_writes_ GUARDED_BY(mu_) = false;
  bool refuse_secret_creation_ GUARDED_BY(mu_) = false;
  std::vector<std::string> created_ GUARDED_BY(mu_);
};

class OsdpServiceRig {
 public:
  ~OsdpServiceRig() {
    Stop();
    if (bus) bus->Stop();
  }

  // Broker, back end, observer and the simulated bus (devices added before).
  Status Start(int baud = 9600) {
    auto b = MosquittoBroker::Start();
    if (!b.ok()) return b.status();
    broker = std::move(*b);
    if (!back.ok()) return InternalError("stand-in back end did not listen");
    ACS_RETURN_IF_ERROR(inbox.Start(broker->address(), "osdp-rig-" + std::to_string(::getpid())));
    osdp::sim::Bus::Options o;
    o.baud = baud;
    bus = std::make_unique<osdp::sim::Bus>(o);
    for (auto& d : devices) bus->Add(d);
    auto p = bus->StartPty();
    if (!p.ok()) return p.status();
    pty = *p;
    tmp_dir = std::make_unique<TempDir>("osdp-rig");
    if (!tmp_dir->ok()) return InternalError("cannot make the rig's temporary directory");
    dir = tmp_dir->path();
    return Status::Ok();
  }

  std::shared_ptr<osdp::sim::Device> AddDevice(uint8_t address, int baud = 9600) {
    osdp::sim::DeviceConfig c;
    c.address = address;
    c.baud = baud;
    devices.push_back(std::make_shared<osdp::sim::Device>(c));
    return devices.back();
  }
  std::shared_ptr<osdp::sim::Device> AddDevice(osdp::sim::DeviceConfig c) {
    devices.push_back(std::make_shared<osdp::sim::Device>(c));
    return devices.back();
  }

  // A slice with line 1 on the pseudo-terminal.
  json::Json LineSlice(json::Json devices_json, json::Json bindings, int baud = 9600) const {
    return json::Json::object(
        {{"controllerSerial", kRigSerial},
         {"lines", json::Json::array({json::Json::object({{"controllerSerial", kRigSerial},
                                                          {"lineNo", 1},
                                                          {"port", pty},
                                                          {"lineType", "USB"},
                                                          {"baudrate", baud},
                                                          {"enabled", true},
                                                          {"mode", "normal"},
                                                          {"readTimeoutMs", 40}})})},
         {"devices", devices_json},
         {"bindings", bindings}});
  }

  // Starts the program; `extra_yaml` adds lines to the SVC_OSDP section.
  void StartService(const std::string& extra_yaml = "") {
    config = dir + "/quorvalen_acs.yaml";
    {
      std::ofstream f(config);
      f << "MQTT:\n  location: \"" << (mqtt_location.empty() ? broker->host_port() : mqtt_location)
        << "\"\n  connectRetryMs: 100\n"
        << "GATEWAY:\n  baseUrl: \"" << back.URL() << "\"\n"
        << "SVC_BACK:\n  serviceTokenFile: service_token\n  dataDir: data\n"
        << "SVC_OSDP:\n  reloadPollSec: 3600\n  logLevel: INFO\n"
        << extra_yaml;
      std::ofstream t(dir + "/service_token");
      t << kRigToken << "\n";
    }
    log = dir + "/svc_osdp.log";
    SpawnOptions o;
    o.argv = {acs::testing::BuildRoot() + "/bin/svc_osdp", "-config", config, "-line", "1"};
    o.output_path = log;
    o.unset_env = {"VLX_SERVICE_TOKEN", "VLX_SERVICE_TOKEN_FILE"};
    Result<ChildProcess> started = ChildProcess::Spawn(std::move(o));
    spawned = started.ok();
    if (spawned) child = std::move(*started);
  }

  // Signals the program and answers its exit status (-1 when it had to be killed).
  int Stop(int sig = SIGTERM) {
    if (child.pid() <= 0) return 0;
    return child.Stop(sig, std::chrono::seconds(10));
  }

  std::string Log() const {
    std::ifstream f(log);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  std::string Topic(const std::string& rest) const { return std::string("FEMO/") + rest; }
  std::string EventTopic() const { return std::string("FEMO/event/") + kRigSerial + "/osdp/i-1"; }
  std::string DeviceStateTopic(int64_t id) const {
    return std::string("FEMO/state/") + kRigSerial + "/line/effective/1/dev/" + std::to_string(id);
  }
  std::string LineStateTopic() const {
    return std::string("FEMO/state/") + kRigSerial + "/line/effective/1";
  }

  std::unique_ptr<MosquittoBroker> broker;
  StandInBackEnd back;
  MqttInbox inbox;
  std::vector<std::shared_ptr<osdp::sim::Device>> devices;
  std::unique_ptr<osdp::sim::Bus> bus;
  std::unique_ptr<TempDir> tmp_dir;  // removed with the rig
  std::string pty, dir, config, log;
  std::string mqtt_location;  // where the program finds the broker; empty: the broker itself
  ChildProcess child;
  bool spawned = false;
};

// The payload of an envelope, or null.
inline json::Json PayloadOf(const json::Json& env) {
  return env.is_object() && env.contains("payload") ? env["payload"] : json::Json();
}

}  // namespace acs::testing
