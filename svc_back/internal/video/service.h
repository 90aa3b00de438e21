// The back end's side of the video service integration, served inside the hardware API: the
// client of the site's video service (settings, camera list probe, camera state read and write),
// the live-state cache of cameras with its poller, the camera state stream, recording switched per
// camera with its sessions and journal events, archive playback players and snapshots for access
// events, and the routes under "/api/v1/video-service".
//
// Threads: request threads call every operation at once; one poller thread (started by
// StartPoller, stopped by the destructor) refreshes the saved cameras every 10 s. The cache is
// guarded by its own mutex, the stream hub by its own; neither is held during a call to the video
// service or while the other is held. Calls to the service do not depend on the incoming request:
// a client that goes away does not cancel them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/httpclient/httpclient.h"
#include "common/json/json_fwd.h"
#include "common/sse/sse.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/video/store.h"

namespace acs::video {

using json::Json;

// The outcome of one probe of the service.
struct ProbeStatus {
  bool network_reachable = false, rest_reachable = false;
  int http_status = 0;
  int64_t camera_count = 0;
  // The service said it is the stand-in (video-standin), not a video service of the site's.
  bool stand_in = false;
  std::string checked_at, error;
  Json ToJson() const;
};

// The live state of one camera as operators see it.
struct LiveState {
  std::string camera_id;
  bool reachable = false, recording = false, webrtc = false;
  std::string checked_at, error, status, status_text;
  Json ToJson() const;
};
LiveState BuildLiveState(const std::string& camera_id, const Json* state, const Status& failure,
                         text::TimePoint at);
bool StateRecording(const Json* state);
bool StateWebRTC(const Json* state);

struct Options {
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds dial_timeout{2000};
  std::chrono::milliseconds poll_period{10000};
  std::chrono::milliseconds fresh_for{12000};
  std::chrono::milliseconds stream_ping{15000};
  // Cameras outside the saved selection whose live state the cache keeps (least recently used out).
  size_t max_unsaved_cached = 256;
};

class Service {
 public:
  Service(hwapi::Server& hw, Options options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Adds the routes to the hardware API's router.
  void Register();
  // Starts the poller thread (at most once).
  void StartPoller();

  // ---- client and settings ----
  // (body, status); a non-2xx status is an error whose message is the trimmed body (cut at 4 KiB)
  // or "video service returned HTTP <code>". `payload` null: no body.
  struct Reply {
    std::string body;
    int status = 0;
    httpclient::HeaderList headers;
  };
  Result<Reply> DoJSON(const std::string& method, const std::string& url, const Json* payload);
  Status DoNoContent(const std::string& method, const std::string& url);
  // The camera list of the service with the probe's status record (always filled).
  Result<std::vector<std::string>> FetchCameras(const std::string& base_url, ProbeStatus* status);
  Result<Json> SettingsView();

  // ---- camera state and cache ----
  Result<Json> FetchCameraState(const std::string& base_url, const std::string& camera_id);
  Result<Json> UpdateCameraState(const std::string& base_url, const Json& state);
  void StoreLiveState(text::TimePoint at, const LiveState& state);
  std::optional<std::pair<LiveState, text::TimePoint>> CachedLiveState(
      const std::string& camera_id);
  std::vector<std::string> CachedPayloads(const std::string& camera_id);
  Result<LiveState> RefreshLiveState(const std::string& base_url, const std::string& camera_id);
  Status RefreshAll();
  Result<LiveState> GetLiveState(const std::string& camera_id);

  // ---- recording ----
  Result<Json> SetRecording(const http::Request* r, const std::string& camera_id, bool wanted,
                            int64_t access_object_id);
  Result<Json> GetRecordingState(const std::string& camera_id);

  // The stream hub (tests count its clients).
  sse::Hub<std::shared_ptr<const std::string>>& hub() { return hub_; }

  // ---- snapshots ----
  // (image data URL, reply size) of the still at `time_text`.
  Result<std::pair<std::string, size_t>> FetchSnapshot(const std::string& base_url,
                                                       const std::string& camera_id,
                                                       const std::string& time_text);
  // Takes the still of the access object's camera and journals it; returns the camera used.
  Result<std::string> CreateSnapshotEvent(const http::Request* r, const std::string& path_camera,
                                          int64_t access_object_id, const std::string& body_camera,
                                          const std::string& captured_at);

  // The handlers.
  void HandleStream(http::ResponseWriter& w, http::Request& r);
  void HandleRoutes(http::ResponseWriter& w, http::Request& r);

 private:
  struct CacheEntry {
    LiveState state;
    text::TimePoint at;
    bool saved = false;
    std::list<std::string>::iterator lru;  // valid when not saved
  };
  Status StoredBaseURL(std::string* base);  // fails on a blank one
  Result<std::pair<std::string, hwapi::AccessObjectDTO>> ResolveObjectCamera(
      int64_t access_object_id, const std::string& preferred);
  Result<std::string> ResolveRecordingCamera(const std::string& preferred,
                                             int64_t access_object_id);
  std::vector<hwapi::AccessObjectDTO> ObjectsByCamera(const std::string& camera_id);
  std::vector<hwapi::AccessObjectDTO> ObjectsForRecording(
      const std::string& camera_id, int64_t preferred,
      const std::optional<RecordingSession>& session);
  void JournalRecording(const http::Request* r, const std::vector<hwapi::AccessObjectDTO>& objects,
                        const std::string& camera_id, bool started, const std::string& session_id,
                        const std::string& started_at, const std::string& ended_at);
  std::string Mask(std::string text);
  void HandlePlaybackStart(http::ResponseWriter& w, http::Request& r);
  void HandlePlayer(http::ResponseWriter& w, http::Request& r, const std::string& client_id,
                    const std::string& action);
  void HandleSnapshot(http::ResponseWriter& w, http::Request& r, const std::string& path_camera);
  void PollLoop();

  hwapi::Server& hw_;
  Options opt_;
  httpclient::Client client_;
  httpclient::Client snapshot_client_;

  Mutex cache_mu_;
  std::map<std::string, CacheEntry> cache_ GUARDED_BY(cache_mu_);
  std::list<std::string> lru_ GUARDED_BY(cache_mu_);  // unsaved cameras, most recent first

  sse::Hub<std::shared_ptr<const std::string>> hub_;

  std::atomic<bool> poller_started_{false};
  CancelSource stop_;
  std::thread poller_;
};

}  // namespace acs::video
