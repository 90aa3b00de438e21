// The operators' web application, the API documentation and the live streams of tolm-server.
//
// Register adds to the back end's router:
//  - "/docs" (308 → "/docs/"), "/docs/..." files of the documentation directory;
//  - "/api-docs" (308 → "/api-docs/index.html"), "/api-docs/..." files of <docs>/swagger-ui;
//  - "/app" (308 → "/app/"), "/app/..." files of <docs>/app, every answer "Cache-Control: no-store"
//    (no fall-back to the entry page: a path without a file is 404);
//  - the live streams "/sse/time", "/sse/device-events", "/sse/device-state", "/sse/line-state",
//    "/sse/access-object-state", "/sse/service-state", "/sse/osdp-instance-log", "/sse/hw-change"
//    and the combined "/sse/stream", each behind Options::sse_guard.
// With an MQTT client and a non-blank controller serial, the hubs are subscribed to their topic
// filters through the process-wide registry (a failed subscription is logged and recovers at the
// next reconnect). Without them the streams serve only their comments (and the clock).
//
// Live streams carry no secrets: key members are replaced by flags and keypad digits masked (see
// frames.h). Every frame is written as well-formed SSE whatever its payload holds.
//
// The documentation directory is chosen once at Register; files are read on every request.
// Hubs and subscriptions live as long as the router's handlers (start-up keeps the router for the
// life of the process). Register must run before serving starts (the router is not thread-safe
// while patterns are added).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/http/mux.h"
#include "common/mqtt/mqtt.h"
#include "svc_back/internal/webui/sse.h"

namespace acs::webui {

// Puts a guard in front of a handler (operatorapi::Server::Require({...}) has this shape).
using Guard = std::function<http::Handler(http::Handler next)>;

// The permission key that opens the live streams.
inline constexpr std::string_view kStreamsPermission = "equipment.devices.read";

struct Options {
  // The documentation directory; empty: AutodetectDocsDir() decides.
  std::string docs_dir;
  std::string controller_serial;
  // The back end's MQTT client; null: streams without feeds.
  std::shared_ptr<mqtt::Client> mqtt_client;
  // Guard of every "/sse/" route: it must let through only a live operator session holding
  // kStreamsPermission, or the service token. Unset: every "/sse/" request is answered
  // 401 {"error":"authentication required"} (the streams stay closed rather than open).
  Guard sse_guard;
  // Ping and clock periods (15 s and 1 s; tests shorten them).
  StreamTiming timing;
};

// The hubs behind the stream routes (tests and benchmarks reach them through LiveStreams).
struct LiveStreams {
  std::shared_ptr<SSEHub> device_events;
  std::shared_ptr<SSERetainedHub> device_state;
  std::shared_ptr<SSERetainedHub> line_state;
  std::shared_ptr<SSERetainedHub> ao_state;
  std::shared_ptr<SSERetainedHub> service_state;
  std::shared_ptr<SSEHub> osdp_log;
  std::shared_ptr<SSEHub> hw_change;
  std::shared_ptr<SSEStream> stream;
};

// Adds every route above. Cannot fail.
void Register(http::Mux& mux, const Options& options);

// As Register, returning the hubs (for tests and benchmarks).
std::shared_ptr<LiveStreams> RegisterWithStreams(http::Mux& mux, const Options& options);

// The documentation directory when none is given: the first of Docs, Deploy/Docs, svc_back/Docs,
// ../svc_back/Docs, ../Docs (relative to the working directory) that LooksLikeSvcBackDocsDir,
// else the first that exists at all, else "Docs".
std::string AutodetectDocsDir();

// Whether `dir` holds swagger-ui/index.html, openapi-hw-v1.yaml and app/index.html (checked in
// this order; the first that cannot be examined makes the answer false).
bool LooksLikeSvcBackDocsDir(const std::string& dir);

// Feeds a hub set from MQTT: subscribes every filter for `serial` (trimmed) and logs one line per
// stream. Register calls it; exposed for tests.
void SubscribeStreams(const std::shared_ptr<LiveStreams>& streams,
                      const std::shared_ptr<mqtt::Client>& client, const std::string& serial);

}  // namespace acs::webui
