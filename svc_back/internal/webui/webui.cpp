#include "svc_back/internal/webui/webui.h"

#include <sys/stat.h>

#include <array>

#include "common/http/file_server.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_back/internal/webui/frames.h"

namespace acs::webui {

namespace {

bool PathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(p);
  }
  return out;
}

// Removes `prefix` from the routed path (keeping a leading "/"); 404 when the path lacks it.
http::Handler StripPathPrefix(std::string prefix, http::Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](http::ResponseWriter& w,
                                                              http::Request& r) {
    if (!r.path.starts_with(prefix)) return http::NotFound(w, r);
    std::string rest = r.path.substr(prefix.size());
    if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
    http::Request stripped = r.WithPath(std::move(rest));
    next(w, stripped);
  };
}

http::Handler PermanentRedirect(std::string location) {
  return [location = std::move(location)](http::ResponseWriter& w, http::Request& r) {
    http::Redirect(w, r, location, 308);
  };
}

http::Handler NoStore(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.headers().Set("Cache-Control", "no-store");
    next(w, r);
  };
}

http::Handler Closed() {
  return [](http::ResponseWriter& w, http::Request&) {
    w.headers().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(401);
    json::Json body = json::Json::object();
    body["error"] = "authentication required";
    w.Write(json::Write(body) + "\n");
  };
}

void LogSubscribe(const Status& st, const char* name, const std::string& filter) {
  if (st.ok()) {
    Logf("webui: %s SSE enabled (mqtt filter=%s)", name, filter.c_str());
  } else {
    Logf("webui: %s SSE disabled (mqtt subscribe failed): %s", name, st.message().c_str());
  }
}

}  // namespace

bool looksLikeSvcBackDocsDir(const std::string& dir) {
  for (const char* rel : {"swagger-ui/index.html", "openapi-hw-v1.yaml", "app/index.html"}) {
    if (!PathExists(Join({dir, rel}))) return false;
  }
  return true;
}

std::string autodetectDocsDir() {
  const std::array<std::string, 5> candidates = {
      Join({"Docs"}),
      Join({"Deploy", "Docs"}),
      Join({"svc_back", "Docs"}),
      Join({"..", "svc_back", "Docs"}),
      Join({"..", "Docs"}),
  };
  for (const auto& c : candidates)
    if (looksLikeSvcBackDocsDir(c)) return c;
  for (const auto& c : candidates)
    if (PathExists(c)) return c;
  return "Docs";
}

void SubscribeStreams(const std::shared_ptr<LiveStreams>& s,
                      const std::shared_ptr<mqtt::Client>& client, const std::string& serial_in) {
  const std::string serial = text::TrimSpace(serial_in);
  if (!client || serial.empty()) return;

  // Hubs are captured by shared pointer: the registry keeps the handlers for the process's life.
  {
    std::string f = mqtt::topics::EventTreeFilter(serial, "dev");
    auto hub = s->deviceEvents;
    Status st = mqtt::Subscribe(client, f, [hub](const std::string&, const std::string& payload) {
      if (auto frame = DeviceEventFrame(payload)) hub->Broadcast(MakeFrame(std::move(*frame)));
    });
    LogSubscribe(st, "device events", f);
  }
  auto retained = [&](const char* name, std::string filter,
                      const std::shared_ptr<sseRetainedHub>& hub, bool tombstones) {
    Status st = mqtt::Subscribe(
        client, filter, [hub, tombstones](const std::string& topic, const std::string& payload) {
          if (tombstones && payload.empty()) {
            hub->DeleteRetained(topic, MakeFrame(ServiceTombstone(topic)));
            return;
          }
          if (auto frame = mqttSSEMessage(topic, payload))
            hub->BroadcastRetained(topic, MakeFrame(std::move(*frame)));
        });
    LogSubscribe(st, name, filter);
  };
  retained("device state", mqtt::topics::DeviceStateFilter(serial), s->deviceState, false);
  retained("line state", mqtt::topics::LineStateFilter(serial), s->lineState, false);
  retained("access object state", mqtt::topics::AccessObjectStateFilter(serial), s->aoState, false);
  retained("service state", mqtt::topics::ServiceStateFilter(serial), s->serviceState, true);
  {
    std::string f = mqtt::topics::OsdpLogFilter(serial);
    auto hub = s->osdpLog;
    Status st =
        mqtt::Subscribe(client, f, [hub](const std::string& topic, const std::string& payload) {
          if (auto frame = mqttSSEMessage(topic, payload))
            hub->Broadcast(MakeFrame(std::move(*frame)));
        });
    LogSubscribe(st, "osdp instance log", f);
  }
  {
    auto hub = s->hwChange;
    const std::string prefix = mqtt::topics::DataChangePrefix(serial);
    std::string f = prefix + "#";
    Status st = mqtt::Subscribe(
        client, f, [hub, prefix](const std::string& topic, const std::string& payload) {
          std::string change_type =
              topic.starts_with(prefix) ? topic.substr(prefix.size()) : topic;
          if (auto frame = hwChangeEvent("data_change", change_type, "", payload))
            hub->Broadcast(MakeFrame(std::move(*frame)));
        });
    LogSubscribe(st, "hw-change", f);

    st = mqtt::Subscribe(client, mqtt::topics::DeviceReplace(serial),
                         [hub](const std::string&, const std::string& payload) {
                           if (auto frame = hwChangeEvent("dev_replace", "", "", payload))
                             hub->Broadcast(MakeFrame(std::move(*frame)));
                         });
    if (!st.ok())
      Logf("webui: dev_replace hw-change SSE disabled (mqtt subscribe failed): %s",
           st.message().c_str());

    st = mqtt::Subscribe(client, mqtt::topics::EventFilter(serial, "osdp"),
                         [hub](const std::string& topic, const std::string& payload) {
                           if (auto frame = hwChangeEvent("osdp_event", "", topic, payload))
                             hub->Broadcast(MakeFrame(std::move(*frame)));
                         });
    if (!st.ok())
      Logf("webui: osdp event hw-change SSE disabled (mqtt subscribe failed): %s",
           st.message().c_str());
  }
}

std::shared_ptr<LiveStreams> RegisterWithStreams(http::Mux& mux, const Options& options) {
  // Documentation and the web application.
  const std::string docs = options.DocsDir.empty() ? autodetectDocsDir() : options.DocsDir;
  mux.Handle("/docs", PermanentRedirect("/docs/"));
  mux.Handle("/docs/", StripPathPrefix("/docs/", http::FileServer(docs)));
  mux.Handle("/api-docs", PermanentRedirect("/api-docs/index.html"));
  mux.Handle("/api-docs/", StripPathPrefix("/api-docs/", http::FileServer(docs + "/swagger-ui")));
  mux.Handle("/app", PermanentRedirect("/app/"));
  mux.Handle("/app/", NoStore(StripPathPrefix("/app/", http::FileServer(Join({docs, "app"})))));

  // Live streams.
  auto s = std::make_shared<LiveStreams>();
  const StreamTiming t = options.Timing;
  s->deviceEvents = std::make_shared<sseHub>(t);
  s->deviceState = std::make_shared<sseRetainedHub>(t);
  s->lineState = std::make_shared<sseRetainedHub>(t);
  s->aoState = std::make_shared<sseRetainedHub>(t);
  s->serviceState = std::make_shared<sseRetainedHub>(t);
  s->osdpLog = std::make_shared<sseHub>(t);
  s->hwChange = std::make_shared<sseHub>(t);
  s->stream = std::make_shared<sseStream>(s->deviceEvents, s->deviceState, s->lineState,
                                          s->aoState, s->serviceState, s->osdpLog, s->hwChange, t);

  auto guarded = [&](http::Handler h) -> http::Handler {
    if (!options.SSEGuard) return Closed();
    return options.SSEGuard(std::move(h));
  };
  auto plain = [&](const std::shared_ptr<sseHub>& hub) {
    return guarded([hub](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
  };
  auto kept = [&](const std::shared_ptr<sseRetainedHub>& hub) {
    return guarded([hub](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
  };
  mux.Handle("/sse/time",
             guarded([t](http::ResponseWriter& w, http::Request& r) { ServeTime(w, r, t); }));
  mux.Handle("/sse/device-events", plain(s->deviceEvents));
  mux.Handle("/sse/device-state", kept(s->deviceState));
  mux.Handle("/sse/line-state", kept(s->lineState));
  mux.Handle("/sse/access-object-state", kept(s->aoState));
  mux.Handle("/sse/service-state", kept(s->serviceState));
  mux.Handle("/sse/osdp-instance-log", plain(s->osdpLog));
  mux.Handle("/sse/hw-change", plain(s->hwChange));
  auto stream = s->stream;
  mux.Handle("/sse/stream", guarded([stream](http::ResponseWriter& w, http::Request& r) {
               stream->ServeHTTP(w, r);
             }));
  if (!options.SSEGuard) LogLine("webui: no guard configured, live streams refuse every request");

  SubscribeStreams(s, options.MQTTClient, options.ControllerSerial);
  return s;
}

void Register(http::Mux& mux, const Options& options) { RegisterWithStreams(mux, options); }

}  // namespace acs::webui
