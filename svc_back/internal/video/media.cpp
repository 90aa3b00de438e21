// Archive playback players and snapshots for access events.

#include <string_view>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/base64.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/video/service.h"
#include "svc_back/internal/video/values.h"

namespace acs::video {

namespace {

// 4 << 20 is 4194304 bytes. FetchSnapshot spells the same number out in its error text, so change
// both together.
constexpr size_t kSnapshotLimit = 4 << 20;

// Chooses the reply code from the wording of the message, so rewording those errors changes the
// HTTP status. "not found" is tested first and wins if both phrases occur; anything unrecognised
// counts as a failure of the video service.
int ObjectFailureStatus(const Status& st) {
  const std::string& m = st.message();
  if (m.find("not found") != std::string::npos) return 404;
  if (m.find("not bound") != std::string::npos) return 409;
  return 502;
}

// ---- players ----

struct Player {
  // Neither is empty in a player returned by ParsePlayers.
  std::string camera_id, client_id;
};

// Skips keys whose text is empty: {"camera_id":"","cameraId":"7"} gives "7". FirstMember below
// stops at the first key present instead.
std::string FirstText(const Json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string s = StringFromAny(Member(obj, k));
    if (!s.empty()) return s;
  }
  return "";
}

// Accepts three shapes of answer: a bare array, an object that wraps the array under a known key,
// or a single player object. Entries that are not objects or lack an id are dropped without an
// error.
Result<std::vector<Player>> ParsePlayers(std::string_view body) {
  std::vector<Player> out;
  // A blank body means no players, while a body that is not valid JSON is an error.
  if (text::TrimSpace(body).empty()) return out;
  ACS_ASSIGN_OR_RETURN(Json v, json::Parse(body));
  Json entries = Json::array();
  if (v.is_array()) {
    entries = v;
  } else if (v.is_object()) {
    bool found = false;
    // The order decides when several keys hold arrays. A key with another kind of value is passed
    // over.
    for (const char* key : {"players", "items", "data", "result"}) {
      const Json* m = Member(v, key);
      if (m != nullptr && m->is_array()) {
        entries = *m;
        found = true;
        break;
      }
    }
    // Without a list the object itself is tried as a player; something like {"ok":true} is then
    // dropped below for lack of ids. An empty list counts as found, so its wrapper is not mistaken
    // for a player.
    if (!found) entries.push_back(v);
  }
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    // "id" comes last, so it is used only when neither client id key has text.
    Player p{FirstText(e, {"camera_id", "cameraId"}),
             FirstText(e, {"client_id", "clientId", "id"})};
    // The insert is evaluated last, so an incomplete entry does not reserve its client id. Of
    // several entries with the same client id the first one stays.
    if (p.camera_id.empty() || p.client_id.empty() || !seen.insert(p.client_id).second) continue;
    out.push_back(std::move(p));
  }
  return out;
}

// The value of the first listed key present in the object, even when empty.
const Json* FirstMember(const Json& obj, std::initializer_list<const char*> keys) {
  // The pointer refers into obj and is valid only while obj lives unchanged.
  for (const char* k : keys) {
    if (const Json* m = Member(obj, k)) return m;
  }
  return nullptr;
}

// Translates the service's answer into the camelCase form of this API, accepting both spellings on
// input. Empty texts are left out, so a client has to treat missing members as unknown.
Json PlayerState(const Json& obj, const std::string& asked) {
  Json o = Json::object();
  auto text_field = [&](const char* out, std::initializer_list<const char*> keys) {
    std::string s = StringFromAny(FirstMember(obj, keys));
    if (!s.empty()) o[out] = s;
  };
  text_field("cameraId", {"camera_id", "cameraId"});
  std::string client = StringFromAny(FirstMember(obj, {"client_id", "clientId"}));
  // The service may omit the id; the one asked for is then reported, so the reply still names its
  // player.
  if (client.empty()) client = text::TrimSpace(asked);
  if (!client.empty()) o["clientId"] = client;
  text_field("positionTs", {"position_ts", "positionTs"});
  text_field("filePath", {"file_path", "filePath"});
  text_field("startTs", {"start_ts", "startTs"});
  auto [dur, dur_ok] = Int64FromAny(FirstMember(obj, {"duration_ms", "durationMs"}));
  // Zero is left out just like a missing or unreadable value, so the absence of durationMs or
  // positionMs does not tell these cases apart.
  if (dur_ok && dur != 0) o["durationMs"] = dur;
  auto [pos, pos_ok] = Int64FromAny(FirstMember(obj, {"position_ms", "positionMs"}));
  if (pos_ok && pos != 0) o["positionMs"] = pos;
  text_field("mode", {"mode"});
  return o;
}

// streamCameraId repeats the client id, not the camera id. The speed member appears only when a
// speed was set.
Json PlaybackReply(const std::string& camera_id, const std::string& client_id,
                   const std::string& timestamp, const std::string& command,
                   const std::optional<double>& speed) {
  Json o = Json::object();
  o["cameraId"] = camera_id;
  o["clientId"] = client_id;
  o["streamCameraId"] = client_id;
  o["timestamp"] = timestamp;
  o["command"] = command;
  if (speed) o["speed"] = *speed;
  return o;
}

// ---- snapshots ----

bool IsImageDataURL(std::string_view s) {
  // Lower case is used for the comparison only. Callers return the original text, because base64
  // data is case-sensitive.
  return text::ToLower(text::TrimSpace(s)).rfind("data:image/", 0) == 0;
}

// Searches depth first and returns the first match. Arrays are searched element by element,
// objects only under the four listed keys: [{"dataUrl":"data:image/png;base64,AA"}] is found, the
// same URL under "picture" is not.
std::string ExtractDataURL(const Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return IsImageDataURL(s) ? text::TrimSpace(s) : "";
  }
  if (v.is_object()) {
    for (const char* k : {"dataUrl", "imageDataUrl", "snapshotDataUrl", "screenshotDataUrl"}) {
      if (const Json* m = Member(v, k)) {
        std::string s = ExtractDataURL(*m);
        if (!s.empty()) return s;
      }
    }
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      std::string s = ExtractDataURL(e);
      if (!s.empty()) return s;
    }
  }
  return "";
}

// The image type told by the first bytes (the image signatures of MIME sniffing), or "".
std::string SniffImageType(std::string_view b) {
  // substr shortens itself to the data there is, so input shorter than a signature simply does not
  // match.
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts(std::string_view("\xff\xd8\xff", 3))) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("BM")) return "image/bmp";
  // The explicit length is essential: without it the view would end at the leading zero byte, be
  // empty and match every input.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  // Four bytes "RIFF", four bytes of length and six bytes "WEBPVP" make 14. The size test must
  // stay first, since substr(8) throws when fewer than 8 bytes are present.
  if (b.size() >= 14 && starts("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

}  // namespace

// ---- playback ----

void Service::HandlePlaybackStart(http::ResponseWriter& w, http::Request& r) {
  // Playback takes three calls to the video service: list the players, position one of them or
  // create it, then send the command. The reply names the client id actually used, which may
  // differ from the one requested.
  auto body = hwapi::DecodeBody(r);
  if (!body.ok()) return hwapi::WriteError(w, 400, body.status().message());
  std::string camera, client, timestamp, command;
  std::optional<double> speed;
  json::ObjectReader rd(*body, json::kStrict);
  rd.Str("cameraId", &camera);
  rd.Str("clientId", &client);
  rd.Str("timestamp", &timestamp);
  rd.Str("command", &command);
  double sp = 0;
  // Tells a missing speed from an explicit 0, which the number alone could not do.
  bool has_speed = rd.Has("speed");
  rd.Double("speed", &sp);
  if (Status st = rd.Finish(); !st.ok()) return hwapi::WriteError(w, 400, st.message());
  if (has_speed) speed = sp;
  // The lambda gives the error macros a function to return from, so every failure inside it leaves
  // through the single masked 502 reply below.
  auto out = [&]() -> Result<Json> {
    camera = text::TrimSpace(camera);
    timestamp = text::TrimSpace(timestamp);
    client = text::TrimSpace(client);
    // A caller that names no client gets one derived from the camera: camera "12" gives client
    // "12_arc".
    if (client.empty() && !camera.empty()) client = camera + "_arc";
    command = text::TrimSpace(command);
    if (command.empty()) command = "play";
    // Normal speed is filled in for "play" only; another command without a speed is sent without
    // one.
    if (!speed && command == "play") speed = 1;
    if (camera.empty()) return InvalidArgumentError("cameraId is required");
    if (timestamp.empty()) return InvalidArgumentError("timestamp is required");
    std::string base;
    ACS_RETURN_IF_ERROR(StoredBaseURL(&base));
    ACS_ASSIGN_OR_RETURN(Reply list, DoJSON("GET", RequestURL(base, "/api/Arch/players"), nullptr));
    ACS_ASSIGN_OR_RETURN(auto players, ParsePlayers(list.body));
    // A player already open for this camera is reused under its own client id, which replaces the
    // requested one. If there are several, the first in the list is taken.
    std::string in_use = client;
    bool found = false;
    for (const auto& p : players) {
      if (p.camera_id == camera) {
        in_use = p.client_id;
        found = true;
        break;
      }
    }
    Json pos = Json::object();
    pos["camera_id"] = camera;
    pos["client_id"] = in_use;
    pos["position_ts"] = timestamp;
    // The same body serves both cases: an existing player is moved to the timestamp, a new one is
    // created at it.
    ACS_RETURN_IF_ERROR(
        DoJSON("POST", RequestURL(base, found ? "/api/Arch/players/state" : "/api/Arch/players"),
               &pos)
            .status());
    Json cmd = Json::object();
    cmd["client_id"] = in_use;
    cmd["command"] = command;
    if (speed) cmd["speed"] = *speed;
    // Sent after the position, so that the command acts at the requested time. If it fails, the
    // player stays created or moved; nothing is rolled back.
    ACS_RETURN_IF_ERROR(
        DoJSON("POST", RequestURL(base, "/api/Arch/players/command"), &cmd).status());
    return PlaybackReply(camera, in_use, timestamp, command, speed);
  }();
  if (!out.ok()) return hwapi::WriteError(w, 502, Mask(out.status().message()));
  hwapi::WriteJSON(w, 200, *out);
}

// Serves the calls on one player: reading or moving its position, sending it a command, and
// closing it when the action is empty. Bad bodies are answered with 400 before the service is
// contacted; failures after that share the masked 502 at the end.
void Service::HandlePlayer(http::ResponseWriter& w, http::Request& r, const std::string& client_id,
                           const std::string& action) {
  std::string client = text::TrimSpace(client_id);
  // Shared by the read and the move, which both answer with the player's state as the service
  // reports it. The base address is passed in because each branch loads it inside its own lambda.
  auto state_of = [&](const std::string& base) -> Result<Json> {
    ACS_ASSIGN_OR_RETURN(Reply reply, DoJSON("GET",
                                             RequestURL(base, "/api/Arch/players/state") +
                                                 "?clientId=" + httpclient::QueryEscape(client),
                                             nullptr));
    ACS_ASSIGN_OR_RETURN(Json obj, DecodeObject(reply.body));
    return PlayerState(obj, client);
  };
  // A placeholder value: each branch below either assigns a result or has already written its
  // reply and returned.
  Result<Json> out = Json();
  if (action == "state" && r.method == "GET") {
    out = [&]() -> Result<Json> {
      std::string base;
      ACS_RETURN_IF_ERROR(StoredBaseURL(&base));
      return state_of(base);
    }();
  } else if (action == "state" && r.method == "POST") {
    auto body = hwapi::DecodeBody(r);
    if (!body.ok()) return hwapi::WriteError(w, 400, body.status().message());
    std::string camera, timestamp;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("cameraId", &camera);
    rd.Str("timestamp", &timestamp);
    if (Status st = rd.Finish(); !st.ok()) return hwapi::WriteError(w, 400, st.message());
    // Checked here rather than in the lambda, so that a missing timestamp gives 400 and not 502.
    if (text::TrimSpace(timestamp).empty())
      return hwapi::WriteError(w, 400, "timestamp is required");
    out = [&]() -> Result<Json> {
      std::string base;
      ACS_RETURN_IF_ERROR(StoredBaseURL(&base));
      camera = text::TrimSpace(camera);
      // The camera is optional when moving an existing player: its current one is looked up, at
      // the cost of one more request.
      if (camera.empty()) {
        ACS_ASSIGN_OR_RETURN(Json cur, state_of(base));
        camera = StringFromAny(Member(cur, "cameraId"));
      }
      if (camera.empty()) return InvalidArgumentError("cameraId is required");
      Json pos = Json::object();
      pos["camera_id"] = camera;
      pos["client_id"] = client;
      pos["position_ts"] = text::TrimSpace(timestamp);
      ACS_RETURN_IF_ERROR(
          DoJSON("POST", RequestURL(base, "/api/Arch/players/state"), &pos).status());
      // Reads the state back instead of echoing the request, so the caller sees the position the
      // service really took.
      return state_of(base);
    }();
  } else if (action == "command") {
    // Tested inside the branch, whereas the state branches include the method in their conditions
    // and fall through to the last one.
    if (r.method != "POST") return hwapi::MethodNotAllowed(w);
    auto body = hwapi::DecodeBody(r);
    if (!body.ok()) return hwapi::WriteError(w, 400, body.status().message());
    std::string command;
    double sp = 0;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("command", &command);
    bool has_speed = rd.Has("speed");
    rd.Double("speed", &sp);
    if (Status st = rd.Finish(); !st.ok()) return hwapi::WriteError(w, 400, st.message());
    if (text::TrimSpace(command).empty()) return hwapi::WriteError(w, 400, "command is required");
    std::optional<double> speed;
    if (has_speed) speed = sp;
    out = [&]() -> Result<Json> {
      std::string base;
      ACS_RETURN_IF_ERROR(StoredBaseURL(&base));
      Json cmd = Json::object();
      cmd["client_id"] = client;
      cmd["command"] = text::TrimSpace(command);
      if (speed) cmd["speed"] = *speed;
      ACS_RETURN_IF_ERROR(
          DoJSON("POST", RequestURL(base, "/api/Arch/players/command"), &cmd).status());
      // The request carries only a command and a speed, so the reply has no camera or timestamp to
      // report.
      return PlaybackReply("", client, "", text::TrimSpace(command), speed);
    }();
  } else if (action.empty()) {
    out = [&]() -> Result<Json> {
      std::string base;
      ACS_RETURN_IF_ERROR(StoredBaseURL(&base));
      // Here the id is part of the path, not a query value as in the state request, hence the
      // different escaping.
      ACS_RETURN_IF_ERROR(DoNoContent(
          "DELETE", RequestURL(base, "/api/Arch/players/" + httpclient::PathEscape(client))));
      Json o = Json::object();
      o["ok"] = true;
      // Echoes the id exactly as the caller wrote it; the service was given the trimmed form.
      o["clientId"] = client_id;
      return o;
    }();
  } else {
    return hwapi::MethodNotAllowed(w);
  }
  if (!out.ok()) return hwapi::WriteError(w, 502, Mask(out.status().message()));
  hwapi::WriteJSON(w, 200, *out);
}

// ---- snapshots ----

Result<std::pair<std::string, size_t>> Service::FetchSnapshot(const std::string& base_url,
                                                              const std::string& camera_id,
                                                              const std::string& time_text) {
  // Fetches one archive image and returns it as a data URL with the size of the reply body. Three
  // kinds of reply are understood: raw image bytes, a plain data URL, and JSON that holds one.
  std::string cam = text::TrimSpace(camera_id);
  if (cam.empty()) return InvalidArgumentError("cameraId is required");
  std::string url = RequestURL(base_url, "/api/Arch/snapshot");
  // Must be tested before the query is added, after which the text could no longer be empty.
  if (url.empty()) return InvalidArgumentError("video service baseUrl is empty");
  url += "?cameraId=" + httpclient::QueryEscape(cam);
  std::string t = text::TrimSpace(time_text);
  // Without a time the parameter is left out and the choice of image is up to the service.
  if (!t.empty()) url += "&timestamp=" + httpclient::QueryEscape(t);
  httpclient::ClientRequest req;
  req.url = url;
  auto resp = snapshot_client_.Do(req);
  if (!resp.ok())
    return Status(resp.status().code(), MaskURLUserInfo(resp.status().message(), url));
  const std::string& body = resp->body;
  if (resp->status < 200 || resp->status > 299) {
    // The service's own words are preferred, cut to a relayed length; a blank body yields a text
    // such as "video service returned HTTP 503".
    std::string msg = text::TrimSpace(CutRelayedBody(body));
    if (msg.empty()) msg = "video service returned HTTP " + std::to_string(resp->status);
    return UnavailableError(msg);
  }
  if (body.empty()) return UnavailableError("empty snapshot response");
  // A reply beyond the limit is cut by the client: a cut image is no capture.
  if (body.size() > kSnapshotLimit)
    return UnavailableError("snapshot response exceeds 4194304 bytes");
  std::string type = resp->Header("Content-Type");
  // Drops parameters: "image/jpeg; charset=binary" becomes "image/jpeg". Without a semicolon find
  // returns npos and the whole value is kept.
  type = text::TrimSpace(type.substr(0, type.find(';')));
  // The bytes are consulted only when the declared type is missing or generic, so a specific type
  // is never overridden. Unrecognised bytes leave the type as it was, and the search for a data
  // URL below takes over.
  if (type.empty() || type == "application/octet-stream") {
    std::string sniffed = SniffImageType(std::string_view(body).substr(0, 512));
    if (!sniffed.empty()) type = sniffed;
  }
  // Base64 turns 3 bytes into 4 characters, so a body at the limit of 4194304 bytes yields 5592408
  // characters plus the prefix.
  if (type.rfind("image/", 0) == 0)
    return std::make_pair("data:" + type + ";base64," + text::Base64Encode(body), body.size());
  // A bare data URL is not valid JSON, so the body is first tried as plain text. A quoted one
  // fails that test because of its leading quote and is found after parsing.
  std::string found = ExtractDataURL(Json(text::TrimSpace(body)));
  if (found.empty()) {
    if (auto v = json::Parse(body); v.ok()) found = ExtractDataURL(*v);
  }
  // The size is that of the reply as received, including any JSON around the image, not that of
  // the decoded image.
  if (!found.empty()) return std::make_pair(found, body.size());
  return UnavailableError("unsupported snapshot response format");
}

// Resolves the object's camera, fetches the image and then appends the journal event, in that
// order, so a failed fetch leaves no event behind. Returns the id of the camera used.
Result<std::string> Service::CreateSnapshotEvent(const http::Request* r,
                                                 const std::string& path_camera,
                                                 int64_t access_object_id,
                                                 const std::string& body_camera,
                                                 const std::string& captured_at) {
  if (access_object_id < 1) return InvalidArgumentError("accessObjectId is required");
  // The camera in the path takes precedence; the one in the body counts only when the path gives
  // none.
  std::string preferred = text::TrimSpace(path_camera);
  if (preferred.empty()) preferred = text::TrimSpace(body_camera);
  ACS_ASSIGN_OR_RETURN(auto resolved, ResolveObjectCamera(access_object_id, preferred));
  auto now = std::chrono::system_clock::now();
  text::TimePoint captured = now;
  std::string given = text::TrimSpace(captured_at);
  if (!given.empty()) {
    auto t = text::ParseRFC3339(given);
    if (!t.ok())
      return InvalidArgumentError("capturedAt must be RFC3339Nano: " + t.status().message());
    // With now at 12:00:00, a given 11:50:00 is kept, while 11:49:59 and 12:00:01 are both
    // replaced by now.
    captured = *t;
    // The journal keeps events in time order: a time from the future or more than ten minutes
    // back is not taken from the caller.
    if (captured > now || now - captured > std::chrono::minutes(10)) captured = now;
  }
  // The image is requested for one second before the event: an event at 12:00:00 asks for
  // 11:59:59. Both times are recorded in the context below.
  text::TimePoint service_time = captured - std::chrono::seconds(1);
  std::string base;
  ACS_RETURN_IF_ERROR(StoredBaseURL(&base));
  ACS_ASSIGN_OR_RETURN(auto shot,
                       FetchSnapshot(base, resolved.first, text::FormatRFC3339Nano(service_time)));
  const auto& obj = resolved.second;
  // An object without a name still needs a readable label, because it goes into the summary, the
  // reference and the context.
  std::string label =
      text::TrimSpace(obj.name).empty() ? "объект доступа" : text::TrimSpace(obj.name);
  journalapi::EventInput ev;
  ev.timestamp = captured;
  ev.type_code = "access.snapshot_captured";
  ev.result = "observed";
  ev.summary = "Скриншот наблюдения сохранен: " + label;
  ev.refs.push_back(journalapi::Ref{"access_object", "access_object",
                                    std::to_string(obj.access_object_id), label});
  ev.refs.push_back(journalapi::Ref{"camera", "camera", resolved.first, resolved.first});
  Json ctx = Json::object();
  ctx["accessObjectId"] = obj.access_object_id;
  ctx["accessObjectLabel"] = label;
  ctx["cameraId"] = resolved.first;
  ctx["capturedAt"] = text::FormatRFC3339Nano(captured);
  ctx["videoServiceCapturedAt"] = text::FormatRFC3339Nano(service_time);
  ctx["byteSize"] = static_cast<int64_t>(shot.second);
  ctx["captureSource"] = "video_service_api";
  ev.context = std::move(ctx);
  // A failed append is logged and the camera id is returned all the same, so a successful result
  // does not prove that the event was stored. The event is moved from here and must not be used
  // afterwards.
  if (Status st = hw_.AppendChangeAudit(r, std::move(ev)); !st.ok()) {
    Logf("video: snapshot event append failed: %s", st.message().c_str());
  }
  return resolved.first;
}

// Unpacks and checks the body, then leaves the work to CreateSnapshotEvent. The reply names the
// camera that was resolved, which may not be the one requested.
void Service::HandleSnapshot(http::ResponseWriter& w, http::Request& r,
                             const std::string& path_camera) {
  auto body = hwapi::DecodeBody(r);
  if (!body.ok()) return hwapi::WriteError(w, 400, body.status().message());
  std::optional<int64_t> id;
  std::string camera, captured;
  json::ObjectReader rd(*body, json::kStrict);
  rd.OptInt("accessObjectId", &id);
  rd.Str("cameraId", &camera);
  rd.Str("capturedAt", &captured);
  if (Status st = rd.Finish(); !st.ok()) return hwapi::WriteError(w, 400, st.message());
  // Covers a missing id as well as zero and negative ones, and answers 400 before the object is
  // looked up.
  if (id.value_or(0) <= 0) return hwapi::WriteError(w, 400, "accessObjectId is required");
  auto cam = CreateSnapshotEvent(&r, path_camera, *id, camera, captured);
  // Unlike the player calls, this one distinguishes an unknown object (404) and a missing binding
  // (409) from a failure of the video service (502).
  if (!cam.ok())
    return hwapi::WriteError(w, ObjectFailureStatus(cam.status()), Mask(cam.status().message()));
  Json o = Json::object();
  o["ok"] = true;
  o["cameraId"] = *cam;
  o["accessObjectId"] = *id;
  hwapi::WriteJSON(w, 201, o);
}

}  // namespace acs::video
