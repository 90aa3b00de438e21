// The video service client, the camera live-state cache with its poller, the camera state stream
// and recording.
#include "svc_back/internal/video/service.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/video/values.h"

namespace acs::video {

namespace {

constexpr size_t kJSONBodyLimit = 1 << 20;

// Common base for both HTTP clients; the constructor raises only the body limit for the snapshot
// client.
httpclient::ClientOptions ClientOptionsFor(const Options& o) {
  httpclient::ClientOptions c;
  c.timeout = o.request_timeout;
  c.max_body_bytes = kJSONBodyLimit;
  return c;
}

// "dial tcp host:port: <why>", with a time-out for the connection.
Status Dial(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  // An IPv6 address gets brackets so that its colons stay apart from the port: "::1" and "80" give
  // "[::1]:80".
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // On success the list in res belongs to this function, and each return further down has to free
  // it.
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0)
    return UnavailableError("dial tcp " + where + ": lookup " + host + ": " + gai_strerror(rc));
  // One deadline covers all addresses together, and it starts only once the lookup is done.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // A non-blocking socket makes connect return at once with EINPROGRESS, so that poll can limit
    // the wait. A blocking connect would follow the system's own time-out.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int c = connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = c == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // With no time left poll is not called at all, since a negative time-out would make it wait
      // without end. Running out of time ends the whole dial, because later addresses share the
      // same deadline.
      int n = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (n <= 0) {
        close(fd);
        freeaddrinfo(res);
        return DeadlineExceededError("dial tcp " + where + ": i/o timeout");
      }
      // A writable socket only means that the attempt is over. SO_ERROR tells whether it
      // succeeded, and it replaces EINPROGRESS in err.
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    // The connection served only as a test. The result is already in err, so close may change
    // errno without harm to the message below.
    close(fd);
    if (err == 0) {
      freeaddrinfo(res);
      return Status::Ok();
    }
    last = std::string("connect: ") + std::strerror(err);
  }
  freeaddrinfo(res);
  // When several addresses fail, only the reason of the last one is reported.
  return UnavailableError("dial tcp " + where + ": " + text::ToLower(last));
}

// Turns a reply outside 2xx into an error that carries the service's own text. A blank body with
// status 503 gives "video service returned HTTP 503".
Status ReplyError(int status, const std::string& body) {
  std::string msg = text::TrimSpace(CutRelayedBody(body));
  if (msg.empty()) msg = "video service returned HTTP " + std::to_string(status);
  return UnavailableError(msg);
}

std::string ObjectLabel(const hwapi::AccessObjectDTO& o) {
  std::string name = text::TrimSpace(o.name);
  return name.empty() ? "объект доступа" : name;
}

}  // namespace

// The two reachability flags are written in every case, the other members only when set. A zero
// count is left out too, so a missing "cameraCount" can mean an empty list as well as a probe that
// got no list.
Json ProbeStatus::ToJson() const {
  Json o = Json::object();
  o["networkReachable"] = network_reachable;
  o["restReachable"] = rest_reachable;
  if (http_status != 0) o["httpStatus"] = http_status;
  if (camera_count != 0) o["cameraCount"] = camera_count;
  if (stand_in) o["standIn"] = true;
  if (!checked_at.empty()) o["checkedAt"] = checked_at;
  if (!error.empty()) o["error"] = error;
  return o;
}

// This object is the reply for a live state and also the frame sent to stream clients.
// HandleStream filters frames by their "cameraId", so that member has to stay.
Json LiveState::ToJson() const {
  Json o = Json::object();
  o["cameraId"] = camera_id;
  o["reachable"] = reachable;
  o["recording"] = recording;
  o["webRtc"] = webrtc;
  if (!checked_at.empty()) o["checkedAt"] = checked_at;
  if (!error.empty()) o["error"] = error;
  if (!status.empty()) o["status"] = status;
  if (!status_text.empty()) o["statusText"] = status_text;
  return o;
}

// The first key with a value readable as a boolean decides: "recording" false with "isRecording"
// true gives false. If neither can be read, the camera counts as not recording.
bool StateRecording(const Json* state) {
  if (state == nullptr) return false;
  for (const char* key : {"recording", "isRecording"}) {
    auto [v, ok] = BoolFromAny(Member(*state, key));
    if (ok) return v;
  }
  return false;
}

bool StateWebRTC(const Json* state) {
  if (state == nullptr) return false;
  auto [v, ok] = BoolFromAny(Member(*state, "webRtc"));
  return ok && v;
}

// A failure decides alone: state is then not looked at and the flags keep their initial values. A
// null state without a failure counts as online and not recording.
LiveState BuildLiveState(const std::string& camera_id, const Json* state, const Status& failure,
                         text::TimePoint at) {
  LiveState s;
  s.camera_id = text::TrimSpace(camera_id);
  s.checked_at = text::FormatRFC3339(at);
  if (!failure.ok()) {
    s.error = failure.message();
    s.status = "offline";
    s.status_text = "Камера недоступна";
    return s;
  }
  s.reachable = true;
  s.recording = StateRecording(state);
  s.webrtc = StateWebRTC(state);
  s.status = s.recording ? "recording" : "online";
  s.status_text = s.recording ? "Камера доступна, идет запись" : "Камера доступна";
  return s;
}

// The server is kept by reference, so it has to outlive this object, whose poller thread uses its
// database.
Service::Service(hwapi::Server& hw, Options options)
    : hw_(hw), opt_(options), client_(ClientOptionsFor(options)), snapshot_client_([&] {
        auto c = ClientOptionsFor(options);
        c.max_body_bytes = (4 << 20) + 1;  // one byte more tells a cut reply
        return c;
      }()) {}

// The cancel must come before the join: it wakes PollLoop from its wait and makes RefreshAll stop
// before the next camera. A request already running is still waited for. Without StartPoller there
// is no thread to join.
Service::~Service() {
  stop_.Cancel();
  if (poller_.joinable()) poller_.join();
}

// Removes the user info of the stored address from a text meant for a client. The address is read
// anew on each call, so a changed setting takes effect at once.
std::string Service::Mask(std::string text) {
  auto base = GetBaseURL(hw_.db());
  if (base.ok()) text = MaskURLUserInfo(std::move(text), *base);
  return text;
}

// ---- client and settings ----

Result<Service::Reply> Service::DoJSON(const std::string& method, const std::string& url,
                                       const Json* payload) {
  // A null payload sends neither a body nor a content type. Replies outside 2xx come back as
  // errors, so a caller that holds a Reply knows the request succeeded.
  httpclient::ClientRequest req;
  req.method = method;
  req.url = url;
  if (payload != nullptr) {
    ACS_ASSIGN_OR_RETURN(req.body, json::TryWrite(*payload));
    req.headers.emplace_back("Content-Type", "application/json");
  }
  auto resp = client_.Do(req);
  if (!resp.ok())
    return Status(resp.status().code(), MaskURLUserInfo(resp.status().message(), url));
  Reply out;
  out.status = resp->status;
  out.headers = resp->headers;
  out.body = std::move(resp->body);
  if (out.body.size() > kJSONBodyLimit) out.body.resize(kJSONBodyLimit);
  if (out.status < 200 || out.status > 299) return ReplyError(out.status, out.body);
  return out;
}

Status Service::DoNoContent(const std::string& method, const std::string& url) {
  return DoJSON(method, url, nullptr).status();
}

Result<std::vector<std::string>> Service::FetchCameras(const std::string& base_url,
                                                       ProbeStatus* st) {
  // The probe status is filled step by step and shows how far the attempt got, also when an error
  // is returned. A reply with HTTP 500 leaves networkReachable true, httpStatus 500 and
  // restReachable false.
  std::string base = NormalizeBaseURL(base_url);
  *st = ProbeStatus{};
  st->checked_at = text::FormatRFC3339(std::chrono::system_clock::now());
  if (base.empty()) {
    st->error = "Адрес видеосервиса не задан";
    return InvalidArgumentError("video service baseUrl is empty");
  }
  auto u = ParseURL(base);
  if (!u.ok() || text::TrimSpace(u->host).empty()) {
    st->error = "Некорректный адрес видеосервиса";
    return InvalidArgumentError("invalid video service baseUrl");
  }
  // The dial needs an explicit port, so an address without one, or with an empty one, gets the
  // default of its scheme.
  std::string port = u->has_port && !u->port.empty() ? u->port : DefaultPortForScheme(u->scheme);
  // Dialling on its own first separates an unreachable host from a service that accepts
  // connections but fails over HTTP. The request below goes through the client with its own
  // time-out.
  if (Status d = Dial(u->host, port, opt_.dial_timeout); !d.ok()) {
    st->error = d.message();
    return d;
  }
  st->network_reachable = true;
  // The request does not go through DoJSON, which gives only an error for a reply outside 2xx,
  // while the probe status needs the HTTP status in that case too.
  httpclient::ClientRequest req;
  req.url = RequestURL(base, "/api/Live/cameras");
  auto resp = client_.Do(req);
  if (!resp.ok()) {
    Status e(resp.status().code(), MaskURLUserInfo(resp.status().message(), base));
    st->error = e.message();
    return e;
  }
  st->http_status = resp->status;
  std::string body = std::move(resp->body);
  if (body.size() > kJSONBodyLimit) body.resize(kJSONBodyLimit);
  if (resp->status < 200 || resp->status > 299) {
    st->error = "HTTP " + std::to_string(resp->status);
    return UnavailableError("video service returned HTTP " + std::to_string(resp->status));
  }
  st->rest_reachable = true;
  auto ids = ParseCameraList(body);
  if (!ids.ok()) {
    st->error = ids.status().message();
    return UnavailableError("decode video service cameras: " + ids.status().message());
  }
  st->camera_count = static_cast<int64_t>(ids->size());
  // The body is parsed a second time for its "standIn" flag, which only an object can carry; a
  // reply that is a bare array leaves the flag unset. The type is tested before get, which throws
  // for a value that is not a boolean.
  if (auto whole = json::Parse(body); whole.ok() && whole->is_object()) {
    auto it = whole->find("standIn");
    st->stand_in = it != whole->end() && it->is_boolean() && it->get<bool>();
  }
  return ids;
}

Result<Json> Service::SettingsView() {
  ACS_ASSIGN_OR_RETURN(std::string base, GetBaseURL(hw_.db()));
  ACS_ASSIGN_OR_RETURN(auto saved, ListSavedCameras(hw_.db()));
  Json view = Json::object();
  view["baseUrl"] = MaskURL(base);
  view["streamBaseUrl"] = StreamBaseURL(base);
  // Clients can tell two cases apart: null when no list is stored, and an empty array when the
  // stored list is empty.
  if (saved) {
    Json list = Json::array();
    for (const auto& id : *saved) list.push_back(Json{{"cameraId", id}});
    view["savedCameras"] = std::move(list);
  } else {
    view["savedCameras"] = nullptr;
  }
  if (!text::TrimSpace(base).empty()) {
    // The result of the probe is dropped on purpose: its error is in st, and the settings must
    // stay readable while the video service is down.
    ProbeStatus st;
    (void)FetchCameras(base, &st);
    view["status"] = st.ToJson();
  }
  return view;
}

// ---- camera state and cache ----

Result<Json> Service::FetchCameraState(const std::string& base_url, const std::string& camera_id) {
  std::string id = text::TrimSpace(camera_id);
  // The id is escaped so that it stays within its place in the path whatever characters it holds.
  std::string url =
      RequestURL(base_url, "/api/Live/cameras/" + httpclient::PathEscape(id) + "/state");
  if (url.empty()) return InvalidArgumentError("video service baseUrl is empty");
  ACS_ASSIGN_OR_RETURN(Reply reply, DoJSON("GET", url, nullptr));
  ACS_ASSIGN_OR_RETURN(Json obj, DecodeObject(reply.body));
  // UpdateCameraState takes the id from the state itself, so a reply without one is completed
  // here. An id that the service did send is kept.
  if (!obj.contains("cameraId") && !id.empty()) obj["cameraId"] = id;
  return obj;
}

// Posts the whole state and then reads it again, so the caller gets what the service reports
// afterwards and not what was sent. The body of the POST reply is ignored.
Result<Json> Service::UpdateCameraState(const std::string& base_url, const Json& state) {
  std::string id = text::TrimSpace(StringFromAny(Member(state, "cameraId")));
  if (id.empty()) return InvalidArgumentError("cameraId is required");
  std::string url = RequestURL(base_url, "/api/Live/cameras/state");
  if (url.empty()) return InvalidArgumentError("video service baseUrl is empty");
  ACS_RETURN_IF_ERROR(DoJSON("POST", url, &state).status());
  return FetchCameraState(base_url, id);
}

// Caches the state and sends it to the stream clients. Entries of saved cameras are kept out of
// lru_ and are not evicted here; the others are listed there with the latest first, up to
// max_unsaved_cached.
void Service::StoreLiveState(text::TimePoint at, const LiveState& state) {
  std::string id = text::TrimSpace(state.camera_id);
  if (id.empty()) return;
  // The text is written once and shared by all receivers of the broadcast.
  auto frame = std::make_shared<const std::string>(json::Write(state.ToJson()));
  if (frame->empty()) return;
  bool saved = false;
  // The database is read before the lock is taken, so that readers of the cache do not wait for a
  // query. If the read fails, the camera is treated as unsaved.
  if (auto list = ListSavedCameras(hw_.db()); list.ok() && *list) {
    // The binary search requires the saved list to be sorted by the bytes of the ids.
    saved = std::binary_search((*list)->begin(), (*list)->end(), id);
  }
  {
    MutexLock lock(cache_mu_);
    auto [it, inserted] = cache_.try_emplace(id);
    CacheEntry& e = it->second;
    // e.lru is valid only while the entry is unsaved, so the old flag must be tested before it is
    // overwritten below. Erasing here and pushing to the front later moves a known camera to the
    // front.
    if (!inserted && !e.saved) lru_.erase(e.lru);
    e.state = state;
    e.at = at;
    e.saved = saved;
    if (!saved) {
      lru_.push_front(id);
      e.lru = lru_.begin();
      // With a limit of 2 and the list c, b, a, camera a leaves both the map and the list. The map
      // goes first because the list still holds the key. With a limit of 0 the entry just stored
      // is dropped, so e must not be used after this loop.
      while (lru_.size() > opt_.max_unsaved_cached) {
        cache_.erase(lru_.back());
        lru_.pop_back();
      }
    }
  }
  // Sent after the lock is released, so delivery does not hold up the cache.
  hub_.Broadcast(frame);
}

// Returns a copy together with the time of the state, however old it is; GetLiveState judges the
// age.
std::optional<std::pair<LiveState, text::TimePoint>> Service::CachedLiveState(
    const std::string& camera_id) {
  std::string id = text::TrimSpace(camera_id);
  if (id.empty()) return std::nullopt;
  MutexLock lock(cache_mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::nullopt;
  return std::make_pair(it->second.state, it->second.at);
}

// A blank id selects all cameras, which is what a stream without a filter starts with.
std::vector<std::string> Service::CachedPayloads(const std::string& camera_id) {
  std::string id = text::TrimSpace(camera_id);
  std::vector<std::string> out;
  MutexLock lock(cache_mu_);
  for (const auto& [cam, e] : cache_) {  // the map is ordered by camera id bytes
    if (!id.empty() && cam != id) continue;
    std::string s = json::Write(e.state.ToJson());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

Result<LiveState> Service::RefreshLiveState(const std::string& base_url,
                                            const std::string& camera_id) {
  std::string id = text::TrimSpace(camera_id);
  if (id.empty()) return InvalidArgumentError("cameraId is required");
  // The time is taken before the request, so the age of a cached state also includes the time
  // spent waiting for the service.
  auto at = std::chrono::system_clock::now();
  auto state = FetchCameraState(base_url, id);
  LiveState live = BuildLiveState(id, state.ok() ? &*state : nullptr, state.status(), at);
  // A failure is stored as well: the camera appears as offline in the cache and in the stream
  // before the error goes back to the caller.
  StoreLiveState(at, live);
  if (!state.ok()) return state.status();
  return live;
}

Status Service::StoredBaseURL(std::string* base) {
  ACS_ASSIGN_OR_RETURN(*base, GetBaseURL(hw_.db()));
  if (text::TrimSpace(*base).empty()) return InvalidArgumentError("video service baseUrl is empty");
  return Status::Ok();
}

// Goes on after a camera fails and returns the first error. An unset address or a missing list is
// no error here, as the poller then simply has nothing to do.
Status Service::RefreshAll() {
  ACS_ASSIGN_OR_RETURN(std::string base, GetBaseURL(hw_.db()));
  if (text::TrimSpace(base).empty()) return Status::Ok();
  ACS_ASSIGN_OR_RETURN(auto saved, ListSavedCameras(hw_.db()));
  Status first;
  if (!saved) return first;
  for (const auto& id : *saved) {
    if (stop_.cancelled()) break;
    Status st = RefreshLiveState(base, id).status();
    if (first.ok() && !st.ok()) first = st;
  }
  return first;
}

Result<LiveState> Service::GetLiveState(const std::string& camera_id) {
  std::string id = text::TrimSpace(camera_id);
  if (id.empty()) return InvalidArgumentError("cameraId is required");
  // A recent state is returned without asking the service, and that includes a stored failure:
  // within fresh_for a second call gets the offline state instead of an error.
  if (auto cached = CachedLiveState(id);
      cached && std::chrono::system_clock::now() - cached->second < opt_.fresh_for) {
    return cached->first;
  }
  std::string base;
  ACS_RETURN_IF_ERROR(StoredBaseURL(&base));
  return RefreshLiveState(base, id);
}

void Service::StartPoller() {
  // Only the first call starts the thread. Assigning to poller_ while it is still joinable would
  // terminate the program.
  if (poller_started_.exchange(true)) return;
  poller_ = std::thread([this] { PollLoop(); });
}

void Service::PollLoop() {
  CancelToken stop = stop_.token();
  // The first refresh comes one full period after the start. The steady clock keeps the schedule
  // independent of changes to the system time.
  auto next = std::chrono::steady_clock::now() + opt_.poll_period;
  while (!stop.WaitFor(next - std::chrono::steady_clock::now())) {
    (void)RefreshAll();
    next = sse::NextTick(next, opt_.poll_period);
  }
}

// ---- stream ----

void Service::HandleStream(http::ResponseWriter& w, http::Request& r) {
  std::string filter = text::TrimSpace(r.Query("cameraId"));
  sse::Writer out(w);
  out.Start();
  using Frame = std::shared_ptr<const std::string>;
  auto conn = std::make_shared<sse::Conn<Frame>>(1);
  // The client joins the hub before the cached states are read. A state stored in between is thus
  // broadcast to it too; in the other order it could be missed.
  sse::Membership<Frame> member(hub_, sse::Client<Frame>{conn, 0});
  if (!out.Comment("ok")) return;
  std::string batch;
  // The known states go out in a single write, so that a new client has a picture before the next
  // change.
  for (const auto& p : CachedPayloads(filter)) sse::AppendData(batch, p);
  if (!batch.empty() && !out.Batch(batch)) return;
  auto next_ping = std::chrono::steady_clock::now() + opt_.stream_ping;
  while (!r.cancel.cancelled()) {
    auto item = conn->WaitPop(next_ping, r.cancel);
    if (item) {
      bool match = filter.empty();
      // The hub sends the frames of all cameras to every client, so a filtered stream has to read
      // the id out of each one.
      if (!match) {
        auto obj = json::Parse(*item->value);
        match = obj.ok() && obj->is_object() && StringFromAny(Member(*obj, "cameraId")) == filter;
      }
      if (match && !out.Data(*item->value)) return;
    }
    // Checked after frames too and not only when the wait ran out, so a busy or filtered stream
    // still gets its pings.
    if (std::chrono::steady_clock::now() >= next_ping && !r.cancel.cancelled()) {
      if (!out.Comment("ping")) return;
      next_ping = sse::NextTick(next_ping, opt_.stream_ping);
    }
  }
}

// ---- recording ----

Result<std::pair<std::string, hwapi::AccessObjectDTO>> Service::ResolveObjectCamera(
    int64_t access_object_id, const std::string& preferred) {
  if (access_object_id <= 0) return InvalidArgumentError("accessObjectId is required");
  ACS_ASSIGN_OR_RETURN(auto obj, hwapi::accessobjects::GetAccessObject(hw_.db(), access_object_id));
  // ObjectFailureStatus in the routes looks for "not found" and "not bound" in these messages to
  // choose 404 or 409, so the wording matters.
  if (!obj) return NotFoundError("access object not found");
  ACS_ASSIGN_OR_RETURN(
      std::string configured,
      hwapi::accessobjects::AccessObjectVideoJournalCameraID(hw_.db(), access_object_id));
  if (configured.empty()) return FailedPreconditionError("camera is not bound to access object");
  std::string want = text::TrimSpace(preferred);
  // A preferred camera must be the configured one or another one bound to the object. With "7"
  // configured, a blank preference gives "7", and "9" is accepted only if the object has it too.
  if (!want.empty() && want != configured &&
      !hwapi::accessobjects::AccessObjectVideoJournalHasCamera(hw_.db(), access_object_id, want)) {
    return FailedPreconditionError("camera is not bound to access object");
  }
  return std::make_pair(want.empty() ? configured : want, std::move(*obj));
}

// With an object the binding decides; without one the given id is used as it is, and only a blank
// one is refused.
Result<std::string> Service::ResolveRecordingCamera(const std::string& preferred,
                                                    int64_t access_object_id) {
  if (access_object_id > 0) {
    ACS_ASSIGN_OR_RETURN(auto r, ResolveObjectCamera(access_object_id, preferred));
    return r.first;
  }
  std::string id = text::TrimSpace(preferred);
  if (id.empty()) return InvalidArgumentError("cameraId or accessObjectId is required");
  return id;
}

std::vector<hwapi::AccessObjectDTO> Service::ObjectsByCamera(const std::string& camera_id) {
  std::string id = text::TrimSpace(camera_id);
  std::vector<hwapi::AccessObjectDTO> out;
  if (id.empty()) return out;
  std::vector<int64_t> ids;
  // The ids are collected first and the objects looked up after the query has ended. The order
  // matters to SetRecording, which takes the first object as the owner, hence the one with the
  // lowest id.
  Status st = hw_.db().Query(
      "SELECT access_object_id FROM access_objects WHERE controller_serial=? ORDER BY "
      "access_object_id;",
      {hw_.controller_serial()}, [&](const db::Row& row) {
        ids.push_back(row.Int(0));
        return Status::Ok();
      });
  if (!st.ok()) return out;
  for (int64_t oid : ids) {
    if (!hwapi::accessobjects::AccessObjectVideoJournalHasCamera(hw_.db(), oid, id)) continue;
    auto obj = hwapi::accessobjects::GetAccessObject(hw_.db(), oid);
    if (obj.ok() && *obj) out.push_back(std::move(**obj));
  }
  return out;
}

std::vector<hwapi::AccessObjectDTO> Service::ObjectsForRecording(
    const std::string& camera_id, int64_t preferred,
    const std::optional<RecordingSession>& session) {
  // The requested object comes first, then the one of the session, and at last all objects that
  // have the camera. With no requested object and a session for object 5, the result is object 5
  // alone; if it cannot be read, the search by camera follows.
  for (int64_t id : {preferred, session ? session->access_object_id : int64_t(0)}) {
    if (id <= 0) continue;
    auto obj = hwapi::accessobjects::GetAccessObject(hw_.db(), id);
    if (obj.ok() && *obj) return {std::move(**obj)};
  }
  return ObjectsByCamera(camera_id);
}

void Service::JournalRecording(const http::Request* r,
                               const std::vector<hwapi::AccessObjectDTO>& objects,
                               const std::string& camera_id, bool started,
                               const std::string& session_id, const std::string& started_at,
                               const std::string& ended_at) {
  std::string cam = text::TrimSpace(camera_id);
  if (cam.empty()) return;
  // Each object gets an event of its own, so a camera without objects leaves no entry in the
  // journal.
  for (const auto& o : objects) {
    if (o.access_object_id <= 0) continue;
    std::string label = ObjectLabel(o);
    journalapi::EventInput ev;
    ev.timestamp = std::chrono::system_clock::now();
    ev.type_code = started ? "access.recording_started" : "access.recording_stopped";
    ev.result = "observed";
    ev.summary =
        (started ? "Запись наблюдения началась: " : "Запись наблюдения остановлена: ") + label;
    ev.refs.push_back(journalapi::Ref{"access_object", "access_object",
                                      std::to_string(o.access_object_id), label});
    ev.refs.push_back(journalapi::Ref{"camera", "camera", cam, cam});
    Json ctx = Json::object();
    ctx["accessObjectId"] = o.access_object_id;
    ctx["accessObjectLabel"] = label;
    ctx["cameraId"] = cam;
    ctx["sessionId"] = text::TrimSpace(session_id);
    ctx["startedAt"] = text::TrimSpace(started_at);
    ctx["endedAt"] = text::TrimSpace(ended_at);
    ctx["recording"] = started;
    ctx["lifecycleEvent"] = started ? "started" : "ended";
    ctx["contextText"] = "Камера " + cam;
    ev.context = std::move(ctx);
    // The shared session id ties the start event of a recording to its stop event.
    ev.correlation_id = text::TrimSpace(session_id);
    // A failed append is only logged, because the recording and its session have already changed
    // by now.
    if (Status st = hw_.AppendChangeAudit(r, std::move(ev)); !st.ok()) {
      Logf("video: recording event append failed: %s", st.message().c_str());
    }
  }
}

namespace {

Json RecordingReply(const std::string& camera_id, const Json* state,
                    const RecordingSession* session, const std::string& ended_at) {
  Json o = Json::object();
  o["cameraId"] = text::TrimSpace(camera_id);
  // The flag comes from the state reported by the service, not from the requested value.
  bool rec = StateRecording(state);
  o["recording"] = rec;
  if (session != nullptr && !session->session_id.empty()) o["sessionId"] = session->session_id;
  if (session != nullptr && !session->started_at.empty()) o["startedAt"] = session->started_at;
  if (!text::TrimSpace(ended_at).empty()) o["endedAt"] = text::TrimSpace(ended_at);
  if (state != nullptr) {
    Json part = Json::object();
    for (const char* key : {"cameraId", "recording", "webRtc"}) {
      if (const Json* m = Member(*state, key)) part[key] = *m;
    }
    if (!part.empty()) o["state"] = std::move(part);
  }
  o["status"] = rec ? "recording" : "idle";
  o["statusText"] = rec ? "Идет запись" : "Запись остановлена";
  return o;
}

// Camera "12" at 1700000000000 ms since the epoch gives "12-1700000000000".
std::string SessionID(const std::string& camera_id, text::TimePoint at) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return text::TrimSpace(camera_id) + "-" + std::to_string(ms);
}

}  // namespace

Result<Json> Service::SetRecording(const http::Request* r, const std::string& camera_id,
                                   bool wanted, int64_t access_object_id) {
  ACS_ASSIGN_OR_RETURN(std::string cam, ResolveRecordingCamera(camera_id, access_object_id));
  std::string base;
  ACS_RETURN_IF_ERROR(StoredBaseURL(&base));
  ACS_ASSIGN_OR_RETURN(Json state, FetchCameraState(base, cam));
  // The resolved id replaces whatever the service sent, since UpdateCameraState addresses the
  // camera by this member.
  state["cameraId"] = cam;
  bool current = StateRecording(&state);
  // This one moment serves the cache entry, the session id and the start or end time, so they
  // agree with each other.
  auto now = std::chrono::system_clock::now();
  std::string now_text = text::FormatRFC3339Nano(now);
  // Read before the camera is changed, so that a failing database stops the call while nothing has
  // been altered.
  ACS_ASSIGN_OR_RETURN(auto session, GetRecordingSession(hw_.db(), cam));
  if (wanted == current) {
    StoreLiveState(now, BuildLiveState(cam, &state, Status::Ok(), now));
    // The camera has already stopped but its session is still stored, so it is closed now.
    // Deleting comes before the journal entry: if the delete fails, no stop event is written, and
    // a repeated call does not write it twice.
    if (!wanted && session) {
      auto objects = ObjectsForRecording(cam, access_object_id, session);
      ACS_RETURN_IF_ERROR(DeleteRecordingSession(hw_.db(), cam));
      JournalRecording(r, objects, cam, false, session->session_id, session->started_at, now_text);
      return RecordingReply(cam, &state, &*session, now_text);
    }
    // A recording that already runs without a stored session is left as it is: no session is
    // created and the reply has no "sessionId".
    return RecordingReply(cam, &state, current && session ? &*session : nullptr, "");
  }
  // Only "recording" (and "cameraId" above) change; every other member goes back as it was read.
  state["recording"] = wanted;
  ACS_ASSIGN_OR_RETURN(Json back, UpdateCameraState(base, state));
  StoreLiveState(now, BuildLiveState(cam, &back, Status::Ok(), now));
  if (wanted) {
    auto objects = ObjectsForRecording(cam, access_object_id, session);
    // The owner is the requested object, else the first one found, else 0 for a camera that
    // belongs to none.
    int64_t owner = access_object_id > 0 ? access_object_id
                                         : (objects.empty() ? 0 : objects.front().access_object_id);
    if (session) {
      // A session left over from a recording the service ended on its own is closed first.
      auto old_objects = ObjectsForRecording(cam, 0, session);
      JournalRecording(r, old_objects, cam, false, session->session_id, session->started_at,
                       now_text);
    }
    RecordingSession fresh{cam, SessionID(cam, now), owner, now_text};
    // Saved before the start event is written, so the journal does not name a session that could
    // not be stored.
    ACS_RETURN_IF_ERROR(
        UpsertRecordingSession(hw_.db(), cam, fresh.session_id, owner, fresh.started_at));
    JournalRecording(r, objects, cam, true, fresh.session_id, fresh.started_at, "");
    return RecordingReply(cam, &back, &fresh, "");
  }
  auto objects = ObjectsForRecording(cam, access_object_id, session);
  ACS_RETURN_IF_ERROR(DeleteRecordingSession(hw_.db(), cam));
  // A recording that was started without a session still gets its stop event, with an empty
  // session id and start time.
  JournalRecording(r, objects, cam, false, session ? session->session_id : "",
                   session ? session->started_at : "", now_text);
  return RecordingReply(cam, &back, session ? &*session : nullptr, now_text);
}

Result<Json> Service::GetRecordingState(const std::string& camera_id) {
  std::string cam = text::TrimSpace(camera_id);
  if (cam.empty()) return InvalidArgumentError("cameraId is required");
  std::string base;
  ACS_RETURN_IF_ERROR(StoredBaseURL(&base));
  ACS_ASSIGN_OR_RETURN(Json state, FetchCameraState(base, cam));
  auto now = std::chrono::system_clock::now();
  // The state is read from the service and not from the cache, and storing it also informs the
  // stream clients.
  StoreLiveState(now, BuildLiveState(cam, &state, Status::Ok(), now));
  ACS_ASSIGN_OR_RETURN(auto session, GetRecordingSession(hw_.db(), cam));
  bool rec = StateRecording(&state);
  // A session is shown only while the camera records. One left over stays stored until
  // SetRecording closes it.
  return RecordingReply(cam, &state, rec && session ? &*session : nullptr, "");
}

}  // namespace acs::video
