// The routes of the video service integration under "/api/v1/video-service": the routes without an
// id by method in a router of their own, the paths with an id through one dispatcher; both decode
// requests, call the operations and map their failures to statuses.
#include <memory>
#include <string_view>

#include "common/http/mux.h"
#include "common/httpjson/httpjson.h"
#include "common/json/json.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/video/service.h"
#include "svc_back/internal/video/values.h"

namespace acs::video {

namespace {

constexpr std::string_view kPrefix = "/api/v1/video-service";

// The substr call clamps to the length of s, so a path shorter than the prefix compares unequal
// and does not throw.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test has to come first: with s shorter than p the subtraction would wrap around and
// substr would throw.
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The id between a route's prefix and suffix, decoded as one path segment; nullopt when it does
// not decode or is blank.
std::optional<std::string> PathID(std::string_view rest, std::string_view prefix,
                                  std::string_view suffix) {
  // The caller must have checked that rest is at least as long as prefix and suffix together, or
  // the length wraps. For "cameras/12/snapshot" that is 19 - 8 - 9 = 2 characters, "12". Slashes
  // inside the cut are kept, so an id may span segments.
  std::string_view raw = rest.substr(prefix.size(), rest.size() - prefix.size() - suffix.size());
  auto id = http::PathUnescape(raw);
  // Trimming serves the blank test alone; the id goes back with its outer spaces, and the service
  // methods trim it themselves.
  if (!id.ok() || text::TrimSpace(*id).empty()) return std::nullopt;
  return *id;
}

// 404 for "not found", 409 for "not bound", else 502.
int ObjectFailureStatus(const Status& st) {
  // The match is on the message texts that ResolveObjectCamera writes, "access object not found"
  // and "camera is not bound to access object". Rewording them there turns the 404 or 409 into a
  // 502.
  const std::string& m = st.message();
  if (m.find("not found") != std::string::npos) return 404;
  if (m.find("not bound") != std::string::npos) return 409;
  return 502;
}

// The optionals tell an absent member from false or 0. Both recording routes refuse a body without
// "recording"; only the route without a camera id in its path also insists on "accessObjectId".
struct RecordingBody {
  std::optional<bool> recording;
  std::optional<int64_t> access_object_id;
  std::string camera_id;
};

Result<RecordingBody> DecodeRecording(http::Request& r) {
  ACS_ASSIGN_OR_RETURN(Json body, hwapi::DecodeBody(r));
  RecordingBody b;
  json::ObjectReader rd(body, json::kStrict);
  rd.OptBool("recording", &b.recording);
  rd.OptInt("accessObjectId", &b.access_object_id);
  rd.Str("cameraId", &b.camera_id);
  ACS_RETURN_IF_ERROR(rd.Finish());
  return b;
}

}  // namespace

void Service::Register() {
  hw_.AddRoute("GET " + std::string(kPrefix) + "/camera-state/stream",
               http::BindHandler(this, &Service::HandleStream));
  // The routes without an id by method; the paths with an id through HandleRoutes.
  auto mux = std::make_shared<http::Mux>();
  mux->SetMethodNotAllowed(httpjson::MethodNotAllowedAnswer());
  http::RouteOptions options;
  options.trailing_slash = true;
  // This captures locals by reference and may only be called while Register runs. The handlers
  // that go into the mux outlive that, so they hold their own copies of fail and settings.
  auto route = [&](const char* method, const char* sub, http::Handler h) {
    mux->Handle(std::string(method) + " " + std::string(kPrefix) + sub, std::move(h), options);
  };
  auto fail = [this](http::ResponseWriter& w, int status, const Status& st) {
    hwapi::WriteError(w, status, Mask(st.message()));
  };
  // Shared by the GET and by both PUT routes, so a change is answered with the settings as read
  // back from the database. The view also probes the video service; a failed probe still gives
  // 200, with the reason in "status".
  auto settings = [this, fail](http::ResponseWriter& w) {
    auto view = SettingsView();
    if (!view.ok()) return fail(w, 500, view.status());
    hwapi::WriteJSON(w, 200, *view);
  };
  route("GET", "", [settings](http::ResponseWriter& w, http::Request&) { settings(w); });
  route("PUT", "", [this, fail, settings](http::ResponseWriter& w, http::Request& r) {
    auto body = hwapi::DecodeBody(r);
    if (!body.ok()) return hwapi::WriteBadRequest(w, body.status());
    std::string base;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("baseUrl", &base);
    if (Status st = rd.Finish(); !st.ok()) return hwapi::WriteBadRequest(w, st);
    if (Status st = UpdateBaseURL(hw_.db(), base); !st.ok()) return fail(w, 500, st);
    settings(w);
  });
  // Archive playback: route 1.
  route("POST", "/archive/playback", http::BindHandler(this, &Service::HandlePlaybackStart));
  route("POST", "/snapshot",
        [this](http::ResponseWriter& w, http::Request& r) { HandleSnapshot(w, r, ""); });
  route("POST", "/recording", [this, fail](http::ResponseWriter& w, http::Request& r) {
    auto body = DecodeRecording(r);
    if (!body.ok()) return hwapi::WriteBadRequest(w, body.status());
    if (!body->recording) return hwapi::WriteError(w, 400, "recording is required");
    // An absent, zero or negative id ends here, which is why the optional can be dereferenced in
    // the call below.
    if (body->access_object_id.value_or(0) <= 0)
      return hwapi::WriteError(w, 400, "accessObjectId is required");
    auto st = SetRecording(&r, body->camera_id, *body->recording, *body->access_object_id);
    if (!st.ok()) return fail(w, ObjectFailureStatus(st.status()), st.status());
    hwapi::WriteJSON(w, 200, *st);
  });
  route("PUT", "/cameras", [this, fail, settings](http::ResponseWriter& w, http::Request& r) {
    auto body = hwapi::DecodeBody(r);
    if (!body.ok()) return hwapi::WriteBadRequest(w, body.status());
    std::vector<std::string> ids;
    json::ObjectReader rd(*body, json::kStrict);
    rd.StrList("cameraIds", &ids);
    if (Status st = rd.Finish(); !st.ok()) return hwapi::WriteBadRequest(w, st);
    if (Status st = ReplaceSavedCameras(hw_.db(), ids); !st.ok()) return fail(w, 500, st);
    settings(w);
  });
  // Asks the service at the stored address and only reports the cameras; saving a choice of them
  // is left to PUT "/cameras".
  route("POST", "/cameras/fetch", [this, fail](http::ResponseWriter& w, http::Request&) {
    auto base = GetBaseURL(hw_.db());
    if (!base.ok()) return fail(w, 500, base.status());
    ProbeStatus probe;
    auto ids = FetchCameras(*base, &probe);
    // The probe's own text is preferred as the more telling one, for example "Адрес видеосервиса
    // не задан" over "video service baseUrl is empty". The code of the original status is kept.
    if (!ids.ok())
      return fail(w, 502,
                  probe.error.empty() ? ids.status() : Status(ids.status().code(), probe.error));
    Json list = Json::array();
    for (const auto& id : *ids) list.push_back(Json{{"cameraId", id}});
    Json out = Json::object();
    out["cameras"] = std::move(list);
    out["status"] = probe.ToJson();
    hwapi::WriteJSON(w, 200, out);
  });
  mux->Handle("/", http::BindHandler(this, &Service::HandleRoutes));
  http::Handler handler = http::SharedMuxHandler(mux);
  hw_.AddRoute(std::string(kPrefix), handler);
  hw_.AddRoute(std::string(kPrefix) + "/", handler);
}

// The paths with a playback client's or a camera's id (one or more segments) and the refusal of
// every other path.
void Service::HandleRoutes(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  // After this and the slash trimming, "/api/v1/video-service/cameras/12/snapshot/" is
  // "cameras/12/snapshot". The tests below count on there being no slash at either end.
  if (HasPrefix(rest, kPrefix)) rest.remove_prefix(kPrefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::string& m = r.method;
  auto fail = [&](int status, const Status& st) {
    hwapi::WriteError(w, status, Mask(st.message()));
  };

  // Archive playback: routes 2 to 4.
  if (HasPrefix(rest, "archive/playback/")) {
    constexpr std::string_view p = "archive/playback/";
    // The suffixes are tried before the plain id, so "archive/playback/c1/state" is the state of
    // client "c1" and not a client named "c1/state".
    for (std::string_view suffix : {std::string_view("/state"), std::string_view("/command")}) {
      // Prefix and suffix must not share a slash. "archive/playback/state" has 22 characters and
      // 22 > 17 + 6 - 1 fails, so "state" is taken as a client id below.
      if (rest.size() > p.size() + suffix.size() - 1 && HasSuffix(rest, suffix)) {
        auto id = PathID(rest, p, suffix);
        if (!id) return hwapi::WriteError(w, 400, "invalid clientId");
        return HandlePlayer(w, r, *id, std::string(suffix.substr(1)));
      }
    }
    auto id = PathID(rest, p, "");
    if (!id) return hwapi::WriteError(w, 400, "invalid clientId");
    // The id is checked before the method, so a bad id gives 400 whatever the method is.
    if (m != "DELETE") return hwapi::MethodNotAllowed(w);
    return HandlePlayer(w, r, *id, "");
  }
  // Routes 5 and 6: a camera's live state and snapshot.
  constexpr std::string_view cams = "cameras/";
  for (std::string_view suffix : {std::string_view("/live-state"), std::string_view("/snapshot"),
                                  std::string_view("/recording")}) {
    // The length test keeps the two slashes apart: "cameras/snapshot" has 16 characters, fewer
    // than 8 + 9, and falls through to the final 400.
    if (!(HasPrefix(rest, cams) && HasSuffix(rest, suffix) &&
          rest.size() >= cams.size() + suffix.size()))
      continue;
    auto id = PathID(rest, cams, suffix);
    if (!id) return hwapi::WriteError(w, 400, "invalid cameraId");
    if (suffix == "/live-state") {
      if (m != "GET") return hwapi::MethodNotAllowed(w);
      auto live = GetLiveState(*id);
      if (!live.ok()) return fail(502, live.status());
      return hwapi::WriteJSON(w, 200, live->ToJson());
    }
    if (suffix == "/snapshot") {
      if (m != "POST") return hwapi::MethodNotAllowed(w);
      return HandleSnapshot(w, r, *id);
    }
    if (m == "GET") {
      auto st = GetRecordingState(*id);
      if (!st.ok()) return fail(502, st.status());
      return hwapi::WriteJSON(w, 200, *st);
    }
    if (m != "POST") return hwapi::MethodNotAllowed(w);
    auto body = DecodeRecording(r);
    if (!body.ok()) return hwapi::WriteBadRequest(w, body.status());
    if (!body->recording) return hwapi::WriteError(w, 400, "recording is required");
    std::string cam = text::TrimSpace(*id).empty() ? body->camera_id : *id;
    // Here the object is optional. An absent id becomes 0, and SetRecording then takes the camera
    // from the path without checking that it is bound to an object.
    auto st = SetRecording(&r, cam, *body->recording, body->access_object_id.value_or(0));
    if (!st.ok()) return fail(ObjectFailureStatus(st.status()), st.status());
    return hwapi::WriteJSON(w, 200, *st);
  }
  hwapi::WriteError(w, 400, "invalid video service path");
}

}  // namespace acs::video
