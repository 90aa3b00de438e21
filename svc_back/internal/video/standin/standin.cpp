// The stand-in video service.
#include "svc_back/internal/video/standin/standin.h"

#include <stdexcept>

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::video::standin {

namespace {

// The content type is set before WriteHeader because headers go out with the status line. An empty
// `content_type` leaves the header unset, which a canned reply can use.
void Reply(http::ResponseWriter& w, int status, const std::string& content_type,
           const std::string& body) {
  if (!content_type.empty()) w.headers().Set("Content-Type", content_type);
  w.WriteHeader(status);
  w.Write(body);
}

void ReplyJSON(http::ResponseWriter& w, int status, const Json& v) {
  Reply(w, status, "application/json", json::Write(v));
}

// A missing key and a value that is not a string both give "", so a numeric id such as 7 is
// handled like an absent one.
std::string Text(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return text::TrimSpace(it->get<std::string>());
}

}  // namespace

std::string TinyPNG() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
      0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed explicitly because the image holds zero bytes, at which a C-string
  // constructor would stop.
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

// No lock is taken, as no other thread can hold the object yet. A repeated id collapses into one
// camera.
Standin::Standin(const std::vector<std::string>& camera_ids) {
  snapshot_ = Canned{200, "image/png", TinyPNG()};
  for (const auto& id : camera_ids) {
    Json s = Json::object();
    s["cameraId"] = id;
    s["recording"] = false;
    s["webRtc"] = true;
    cameras_[id] = s;
  }
}

// The handler captures a bare `this`, so the Standin must outlive whatever server runs it; Served
// keeps it in a shared_ptr for that.
http::Handler Standin::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); };
}

Json Standin::CameraState(const std::string& id) {
  MutexLock lock(mu_);
  auto it = cameras_.find(id);
  return it == cameras_.end() ? Json() : it->second;
}

// The map key is `id` alone; a different "cameraId" inside `state` is stored as given.
void Standin::SetCameraState(const std::string& id, const Json& state) {
  MutexLock lock(mu_);
  cameras_[id] = state;
}

void Standin::SetReply(const std::string& route, std::optional<Canned> reply) {
  MutexLock lock(mu_);
  if (reply)
    replies_[route] = *reply;
  else
    replies_.erase(route);
}

void Standin::SetSnapshot(Canned reply) {
  MutexLock lock(mu_);
  snapshot_ = std::move(reply);
}

std::vector<Seen> Standin::Requests() {
  MutexLock lock(mu_);
  return seen_;
}

// The match is exact and leaves out the query string, which Seen keeps in its own field.
size_t Standin::Count(const std::string& route) {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& s : seen_) n += (s.method + " " + s.path) == route;
  return n;
}

std::map<std::string, Json> Standin::Players() {
  MutexLock lock(mu_);
  return players_;
}

void Standin::Serve(http::ResponseWriter& w, http::Request& r) {
  // The body is read, up to 1 MiB, before the mutex is taken, so a slow sender does not hold up
  // other requests.
  auto body = r.ReadBody(1 << 20);
  std::string in = body.ok() ? *body : "";
  std::string route = r.method + " " + r.path;
  MutexLock lock(mu_);
  // Recorded ahead of every check, so Requests and Count also include canned, malformed and
  // unknown requests.
  seen_.push_back(Seen{r.method, r.path, r.raw_query, in});
  // Canned replies come before parsing, so a test gets its reply whatever the body holds.
  if (auto it = replies_.find(route); it != replies_.end()) {
    return Reply(w, it->second.status, it->second.content_type, it->second.body);
  }
  const std::string& p = r.path;
  // An empty body becomes an empty object, which lets requests without a body through.
  auto parsed = in.empty() ? Result<Json>(Json::object()) : json::Parse(in);
  if (!parsed.ok()) return Reply(w, 400, "text/plain", "bad json: " + parsed.status().message());
  const Json& req = *parsed;

  if (route == "GET /api/Live/cameras") {
    Json list = Json::array();
    for (const auto& [id, _] : cameras_) list.push_back(Json{{"cameraId", id}});
    // It says it is a stand-in, so that no one takes its cameras for the site's.
    return ReplyJSON(w, 200, Json{{"cameras", list}, {"standIn", true}});
  }
  constexpr std::string_view live = "/api/Live/cameras/";
  // The size test demands at least one character of id between the prefix and the 6 characters of
  // "/state". "/api/Live/cameras/cam1/state" has 28, so 28 - 18 - 6 = 4 remain: "cam1".
  if (r.method == "GET" && p.rfind(live, 0) == 0 && p.size() > live.size() + 6 &&
      p.compare(p.size() - 6, 6, "/state") == 0) {
    std::string id = p.substr(live.size(), p.size() - live.size() - 6);
    auto it = cameras_.find(id);
    if (it == cameras_.end()) return Reply(w, 404, "text/plain", "camera " + id + " is not known");
    return ReplyJSON(w, 200, it->second);
  }
  if (route == "POST /api/Live/cameras/state") {
    std::string id = Text(req, "cameraId");
    if (id.empty() || !cameras_.count(id))
      return Reply(w, 404, "text/plain", "camera " + id + " is not known");
    // The body replaces the whole state rather than being merged: fields the caller leaves out are
    // gone from the next read.
    cameras_[id] = req;
    return ReplyJSON(w, 200, Json{{"ok", true}});
  }
  if (route == "GET /api/Arch/players") {
    Json list = Json::array();
    for (const auto& [_, pl] : players_) list.push_back(pl);
    return ReplyJSON(w, 200, Json{{"players", list}});
  }
  if (route == "POST /api/Arch/players" || route == "POST /api/Arch/players/state") {
    std::string client = Text(req, "client_id"), camera = Text(req, "camera_id");
    if (client.empty() || camera.empty())
      return Reply(w, 400, "text/plain", "client_id and camera_id are required");
    // This must be read before `players_[client]` below, which inserts a null entry for a new
    // client.
    bool exists = players_.count(client) > 0;
    if (route == "POST /api/Arch/players/state" && !exists)
      return Reply(w, 404, "text/plain", "player not known");
    Json& pl = players_[client];
    // Only a new player starts paused; creating one that exists keeps its mode and speed and just
    // changes camera and position.
    if (!exists) pl = Json{{"camera_id", camera}, {"client_id", client}, {"mode", "pause"}};
    pl["camera_id"] = camera;
    pl["position_ts"] = Text(req, "position_ts");
    return ReplyJSON(w, 200, Json{{"ok", true}});
  }
  if (route == "GET /api/Arch/players/state") {
    std::string client = r.Query("clientId");
    auto it = players_.find(client);
    if (it == players_.end()) return Reply(w, 404, "text/plain", "player not known");
    return ReplyJSON(w, 200, it->second);
  }
  if (route == "POST /api/Arch/players/command") {
    std::string client = Text(req, "client_id");
    auto it = players_.find(client);
    if (it == players_.end()) return Reply(w, 404, "text/plain", "player not known");
    it->second["mode"] = Text(req, "command");
    // A command without a speed drops the earlier one, so speed 2 does not linger after a plain
    // command.
    if (req.contains("speed"))
      it->second["speed"] = req["speed"];
    else
      it->second.erase("speed");
    return ReplyJSON(w, 200, Json{{"ok", true}});
  }
  constexpr std::string_view players = "/api/Arch/players/";
  if (r.method == "DELETE" && p.rfind(players, 0) == 0) {
    // The id arrives as one escaped segment; the routed path holds it decoded.
    std::string client = p.substr(players.size());
    // A second DELETE of the same player erases nothing and gets 404.
    if (players_.erase(client) == 0) return Reply(w, 404, "text/plain", "player not known");
    w.WriteHeader(204);
    return;
  }
  if (route == "GET /api/Arch/snapshot") {
    if (!cameras_.count(r.Query("cameraId")))
      return Reply(w, 404, "text/plain", "camera is not known");
    return Reply(w, snapshot_.status, snapshot_.content_type, snapshot_.body);
  }
  Reply(w, 404, "text/plain", "no such path");
}

Served::Served(const std::vector<std::string>& camera_ids)
    : standin_(std::make_shared<Standin>(camera_ids)) {
  // Port 0 lets the system pick a free port, so several instances can run at once; the real
  // address is known only after Listen.
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  server_ = std::make_unique<http::Server>(o, standin_->Handler());
  // Listening happens before the constructor returns, so a caller can connect at once. A failure
  // throws before the thread exists, leaving nothing to join.
  if (Status st = server_->Listen(); !st.ok()) throw std::runtime_error(st.message());
  addr_ = server_->BoundAddress();
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

Served::~Served() {
  (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // Shutdown has to come first, as the join waits for Serve to return. The thread uses `this`, so
  // it must end before the members are destroyed.
  thread_.join();
}

}  // namespace acs::video::standin
