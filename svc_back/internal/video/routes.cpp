// The routes of the video service integration under "/api/v1/video-service": one dispatcher that
// decodes requests, calls the operations and maps their failures to statuses.
#include <string_view>

#include "common/json/json.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/video/service.h"
#include "svc_back/internal/video/values.h"

namespace acs::video {

namespace {

constexpr std::string_view kPrefix = "/api/v1/video-service";

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The id between a route's prefix and suffix, decoded as one path segment; nullopt when it does
// not decode or is blank.
std::optional<std::string> PathID(std::string_view rest, std::string_view prefix,
                                  std::string_view suffix) {
  std::string_view raw = rest.substr(prefix.size(), rest.size() - prefix.size() - suffix.size());
  auto id = http::PathUnescape(raw);
  if (!id.ok() || text::TrimSpace(*id).empty()) return std::nullopt;
  return *id;
}

// 404 for "not found", 409 for "not bound", else 502.
int ObjectFailureStatus(const Status& st) {
  const std::string& m = st.message();
  if (m.find("not found") != std::string::npos) return 404;
  if (m.find("not bound") != std::string::npos) return 409;
  return 502;
}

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
  hw_.AddRoute(std::string(kPrefix) + "/camera-state/stream",
               http::BindHandler(this, &Service::HandleStream));
  hw_.AddRoute(std::string(kPrefix), http::BindHandler(this, &Service::HandleRoutes));
  hw_.AddRoute(std::string(kPrefix) + "/", http::BindHandler(this, &Service::HandleRoutes));
}

void Service::HandleRoutes(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (HasPrefix(rest, kPrefix)) rest.remove_prefix(kPrefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::string& m = r.method;
  auto fail = [&](int status, const Status& st) {
    hwapi::WriteError(w, status, Mask(st.message()));
  };

  // Archive playback: routes 1 to 4.
  if (rest == "archive/playback") {
    if (m != "POST") return hwapi::MethodNotAllowed(w);
    return HandlePlaybackStart(w, r);
  }
  if (HasPrefix(rest, "archive/playback/")) {
    constexpr std::string_view p = "archive/playback/";
    for (std::string_view suffix : {std::string_view("/state"), std::string_view("/command")}) {
      if (rest.size() > p.size() + suffix.size() - 1 && HasSuffix(rest, suffix)) {
        auto id = PathID(rest, p, suffix);
        if (!id) return hwapi::WriteError(w, 400, "invalid clientId");
        return HandlePlayer(w, r, *id, std::string(suffix.substr(1)));
      }
    }
    auto id = PathID(rest, p, "");
    if (!id) return hwapi::WriteError(w, 400, "invalid clientId");
    if (m != "DELETE") return hwapi::MethodNotAllowed(w);
    return HandlePlayer(w, r, *id, "");
  }
  // Routes 5 and 6: a camera's live state and snapshot.
  constexpr std::string_view cams = "cameras/";
  for (std::string_view suffix : {std::string_view("/live-state"), std::string_view("/snapshot"),
                                  std::string_view("/recording")}) {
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
    if (!body.ok()) return hwapi::WriteError(w, 400, body.status().message());
    if (!body->recording) return hwapi::WriteError(w, 400, "recording is required");
    std::string cam = text::TrimSpace(*id).empty() ? body->camera_id : *id;
    auto st = SetRecording(&r, cam, *body->recording, body->access_object_id.value_or(0));
    if (!st.ok()) return fail(ObjectFailureStatus(st.status()), st.status());
    return hwapi::WriteJSON(w, 200, *st);
  }
  if (rest == "snapshot") {
    if (m != "POST") return hwapi::MethodNotAllowed(w);
    return HandleSnapshot(w, r, "");
  }
  if (rest == "recording") {
    if (m != "POST") return hwapi::MethodNotAllowed(w);
    auto body = DecodeRecording(r);
    if (!body.ok()) return hwapi::WriteError(w, 400, body.status().message());
    if (!body->recording) return hwapi::WriteError(w, 400, "recording is required");
    if (body->access_object_id.value_or(0) <= 0)
      return hwapi::WriteError(w, 400, "accessObjectId is required");
    auto st = SetRecording(&r, body->camera_id, *body->recording, *body->access_object_id);
    if (!st.ok()) return fail(ObjectFailureStatus(st.status()), st.status());
    return hwapi::WriteJSON(w, 200, *st);
  }
  if (rest.empty()) {
    if (m == "PUT") {
      auto body = hwapi::DecodeBody(r);
      if (!body.ok()) return hwapi::WriteError(w, 400, body.status().message());
      std::string base;
      json::ObjectReader rd(*body, json::kStrict);
      rd.Str("baseUrl", &base);
      if (Status st = rd.Finish(); !st.ok()) return hwapi::WriteError(w, 400, st.message());
      if (Status st = UpdateBaseURL(hw_.db(), base); !st.ok()) return fail(500, st);
    } else if (m != "GET") {
      return hwapi::MethodNotAllowed(w);
    }
    auto view = SettingsView();
    if (!view.ok()) return fail(500, view.status());
    return hwapi::WriteJSON(w, 200, *view);
  }
  if (rest == "cameras") {
    if (m != "PUT") return hwapi::MethodNotAllowed(w);
    auto body = hwapi::DecodeBody(r);
    if (!body.ok()) return hwapi::WriteError(w, 400, body.status().message());
    std::vector<std::string> ids;
    json::ObjectReader rd(*body, json::kStrict);
    rd.StrList("cameraIds", &ids);
    if (Status st = rd.Finish(); !st.ok()) return hwapi::WriteError(w, 400, st.message());
    if (Status st = ReplaceSavedCameras(hw_.db(), ids); !st.ok()) return fail(500, st);
    auto view = SettingsView();
    if (!view.ok()) return fail(500, view.status());
    return hwapi::WriteJSON(w, 200, *view);
  }
  if (rest == "cameras/fetch") {
    if (m != "POST") return hwapi::MethodNotAllowed(w);
    auto base = GetBaseURL(hw_.db());
    if (!base.ok()) return fail(500, base.status());
    ProbeStatus probe;
    auto ids = FetchCameras(*base, &probe);
    if (!ids.ok())
      return fail(502,
                  probe.error.empty() ? ids.status() : Status(ids.status().code(), probe.error));
    Json list = Json::array();
    for (const auto& id : *ids) list.push_back(Json{{"cameraId", id}});
    Json out = Json::object();
    out["cameras"] = std::move(list);
    out["status"] = probe.ToJson();
    return hwapi::WriteJSON(w, 200, out);
  }
  hwapi::WriteError(w, 400, "invalid video service path");
}

}  // namespace acs::video
