/*
 * Mounts the static documentation and the live event streams on one router, then connects MQTT
 * messages to those streams. Registration picks the documentation directory, adds the file
 * handlers, creates one set of hubs, puts each stream route behind the guard and only then
 * subscribes. From there data flows one way: a message arrives on a topic, a frame builder turns
 * it into an event or yields nothing, and the hub broadcasts the result. Route handlers and MQTT
 * callbacks share the hubs through shared pointers.
 */
#include "svc_back/internal/webui/webui.h"

#include <sys/stat.h>

#include <array>

#include "common/http/file_server.h"
#include "common/httpjson/httpjson.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_back/internal/webui/frames.h"

namespace acs::webui {

namespace {

// Any stat failure counts as absent, a permission error included, and a symbolic link is judged by
// its target.
bool PathExists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A slash is added only when the text so far is non-empty and does not already end in one:
// {"Docs"} stays the relative "Docs", and {"/srv/docs/", "app"} gives "/srv/docs/app".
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
    // With the prefix "/docs/", the path "/docs/a.yaml" leaves "a.yaml" and becomes "/a.yaml",
    // while "/docs/" leaves nothing and becomes "/". The slash has to be put back because the
    // prefix took it along.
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
    // Set before the inner handler runs, so the header is in place when the answer starts and a
    // 404 from the file server carries it too.
    w.headers().Set("Cache-Control", "no-store");
    next(w, r);
  };
}

http::Handler Closed() {
  return [](http::ResponseWriter& w, http::Request&) {
    httpjson::WriteError(w, 401, "authentication required");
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

bool LooksLikeSvcBackDocsDir(const std::string& dir) {
  for (const char* rel : {"swagger-ui/index.html", "openapi-hw-v1.yaml", "app/index.html"}) {
    if (!PathExists(Join({dir, rel}))) return false;
  }
  return true;
}

// Works in two passes, so a complete directory further down the list beats an incomplete one
// nearer the top: with a partial Docs and a full Deploy/Docs, the first pass skips Docs and
// returns Deploy/Docs. The second pass runs only when no candidate is complete.
std::string AutodetectDocsDir() {
  const std::array<std::string, 5> candidates = {
      Join({"Docs"}),
      Join({"Deploy", "Docs"}),
      Join({"svc_back", "Docs"}),
      Join({"..", "svc_back", "Docs"}),
      Join({"..", "Docs"}),
  };
  for (const auto& c : candidates)
    if (LooksLikeSvcBackDocsDir(c)) return c;
  for (const auto& c : candidates)
    if (PathExists(c)) return c;
  return "Docs";
}

// Needs every hub in s to be set, because the callbacks use them without a null check. A failed
// subscription is logged and the next one is still attempted.
void SubscribeStreams(const std::shared_ptr<LiveStreams>& s,
                      const std::shared_ptr<mqtt::Client>& client, const std::string& serial_in) {
  const std::string serial = text::TrimSpace(serial_in);
  if (!client || serial.empty()) return;

  // Hubs are captured by shared pointer: the registry keeps the handlers for the process's life.
  {
    std::string f = mqtt::topics::EventTreeFilter(serial, "dev");
    auto hub = s->device_events;
    Status st = mqtt::Subscribe(client, f, [hub](const std::string&, const std::string& payload) {
      if (auto frame = DeviceEventFrame(payload)) hub->Broadcast(MakeFrame(std::move(*frame)));
    });
    LogSubscribe(st, "device events", f);
  }
  // This lambda is used only during the call and captures by reference; the callback it registers
  // outlives the call, so that one copies hub and tombstones.
  auto retained = [&](const char* name, std::string filter,
                      const std::shared_ptr<SSERetainedHub>& hub, bool tombstones) {
    Status st = mqtt::Subscribe(
        client, filter, [hub, tombstones](const std::string& topic, const std::string& payload) {
          // In MQTT an empty retained payload clears the value kept for a topic. With tombstones
          // on, the hub's entry for that topic is deleted and a removal frame is passed along;
          // with it off, the empty payload takes the ordinary path through MQTTSSEMessage.
          if (tombstones && payload.empty()) {
            hub->DeleteRetained(topic, MakeFrame(ServiceTombstone(topic)));
            return;
          }
          if (auto frame = MQTTSSEMessage(topic, payload))
            hub->BroadcastRetained(topic, MakeFrame(std::move(*frame)));
        });
    LogSubscribe(st, name, filter);
  };
  retained("device state", mqtt::topics::DeviceStateFilter(serial), s->device_state, false);
  retained("line state", mqtt::topics::LineStateFilter(serial), s->line_state, false);
  retained("access object state", mqtt::topics::AccessObjectStateFilter(serial), s->ao_state,
           false);
  retained("service state", mqtt::topics::ServiceStateFilter(serial), s->service_state, true);
  {
    std::string f = mqtt::topics::OsdpLogFilter(serial);
    auto hub = s->osdp_log;
    Status st =
        mqtt::Subscribe(client, f, [hub](const std::string& topic, const std::string& payload) {
          if (auto frame = MQTTSSEMessage(topic, payload))
            hub->Broadcast(MakeFrame(std::move(*frame)));
        });
    LogSubscribe(st, "osdp instance log", f);
  }
  {
    // Three subscriptions feed this one hub, told apart by the first argument of HWChangeEvent.
    // Only the first logs success; the other two log failures alone.
    auto hub = s->hw_change;
    const std::string prefix = mqtt::topics::DataChangePrefix(serial);
    std::string f = prefix + "#";
    Status st = mqtt::Subscribe(
        client, f, [hub, prefix](const std::string& topic, const std::string& payload) {
          // What follows the prefix becomes the change type: with a prefix of "a/", the topic
          // "a/users" gives "users". A topic that lacks the prefix is passed whole.
          std::string change_type = topic.starts_with(prefix) ? topic.substr(prefix.size()) : topic;
          if (auto frame = HWChangeEvent("data_change", change_type, "", payload))
            hub->Broadcast(MakeFrame(std::move(*frame)));
        });
    LogSubscribe(st, "hw-change", f);

    st = mqtt::Subscribe(client, mqtt::topics::DeviceReplace(serial),
                         [hub](const std::string&, const std::string& payload) {
                           if (auto frame = HWChangeEvent("dev_replace", "", "", payload))
                             hub->Broadcast(MakeFrame(std::move(*frame)));
                         });
    if (!st.ok())
      Logf("webui: dev_replace hw-change SSE disabled (mqtt subscribe failed): %s",
           st.message().c_str());

    st = mqtt::Subscribe(client, mqtt::topics::EventFilter(serial, "osdp"),
                         [hub](const std::string& topic, const std::string& payload) {
                           if (auto frame = HWChangeEvent("osdp_event", "", topic, payload))
                             hub->Broadcast(MakeFrame(std::move(*frame)));
                         });
    if (!st.ok())
      Logf("webui: osdp event hw-change SSE disabled (mqtt subscribe failed): %s",
           st.message().c_str());
  }
}

std::shared_ptr<LiveStreams> RegisterWithStreams(http::Mux& mux, const Options& options) {
  // Documentation and the web application.
  const std::string docs = options.docs_dir.empty() ? AutodetectDocsDir() : options.docs_dir;
  mux.Handle("/docs", PermanentRedirect("/docs/"));
  mux.Handle("/docs/", StripPathPrefix("/docs/", http::FileServer(docs)));
  mux.Handle("/api-docs", PermanentRedirect("/api-docs/index.html"));
  mux.Handle("/api-docs/", StripPathPrefix("/api-docs/", http::FileServer(docs + "/swagger-ui")));
  mux.Handle("/app", PermanentRedirect("/app/"));
  mux.Handle("/app/", NoStore(StripPathPrefix("/app/", http::FileServer(Join({docs, "app"})))));

  // Live streams.
  auto s = std::make_shared<LiveStreams>();
  const StreamTiming t = options.timing;
  s->device_events = std::make_shared<SSEHub>(t);
  s->device_state = std::make_shared<SSERetainedHub>(t);
  s->line_state = std::make_shared<SSERetainedHub>(t);
  s->ao_state = std::make_shared<SSERetainedHub>(t);
  s->service_state = std::make_shared<SSERetainedHub>(t);
  s->osdp_log = std::make_shared<SSEHub>(t);
  s->hw_change = std::make_shared<SSEHub>(t);
  s->stream =
      std::make_shared<SSEStream>(s->device_events, s->device_state, s->line_state, s->ao_state,
                                  s->service_state, s->osdp_log, s->hw_change, t);

  // Wraps a stream handler once, at registration. Without a guard the handler is dropped and
  // Closed takes its place, so the route still exists and answers 401 rather than 404.
  auto guarded = [&](http::Handler h) -> http::Handler {
    if (!options.sse_guard) return Closed();
    return options.sse_guard(std::move(h));
  };
  auto plain = [&](const std::shared_ptr<SSEHub>& hub) {
    return guarded([hub](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
  };
  auto kept = [&](const std::shared_ptr<SSERetainedHub>& hub) {
    return guarded([hub](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
  };
  mux.Handle("/sse/time",
             guarded([t](http::ResponseWriter& w, http::Request& r) { ServeTime(w, r, t); }));
  mux.Handle("/sse/device-events", plain(s->device_events));
  mux.Handle("/sse/device-state", kept(s->device_state));
  mux.Handle("/sse/line-state", kept(s->line_state));
  mux.Handle("/sse/access-object-state", kept(s->ao_state));
  mux.Handle("/sse/service-state", kept(s->service_state));
  mux.Handle("/sse/osdp-instance-log", plain(s->osdp_log));
  mux.Handle("/sse/hw-change", plain(s->hw_change));
  auto stream = s->stream;
  mux.Handle("/sse/stream", guarded([stream](http::ResponseWriter& w, http::Request& r) {
               stream->ServeHTTP(w, r);
             }));
  if (!options.sse_guard) LogLine("webui: no guard configured, live streams refuse every request");

  // Comes last because a callback may run as soon as its subscription exists, and it needs the
  // hubs created above.
  SubscribeStreams(s, options.mqtt_client, options.controller_serial);
  return s;
}

// Dropping the result frees only the LiveStreams struct; the hubs live on in the handlers and
// callbacks that captured them.
void Register(http::Mux& mux, const Options& options) { RegisterWithStreams(mux, options); }

}  // namespace acs::webui
