// A stand-in for the site's video service, for tests and for running the system without one. It
// keeps cameras (each with its state object), archive players and answers stills, in memory, on
// the paths the back end calls: the camera list, a camera's state read and write, the player
// list, create, position, state, command and delete, and the still of a camera at a time.
// Tests can make a path fail, change the still reply, and read which requests arrived.
//
// Thread-safe: one mutex guards all state; the handler runs on any number of request threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/http/server.h"
#include "common/json/json.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"

namespace acs::video::standin {

using json::Json;

struct Canned {
  int status = 200;
  std::string content_type;
  std::string body;
};

struct Seen {
  std::string method, path, query, body;
};

class Standin {
 public:
  // Cameras with the state {"cameraId": id, "recording": false, "webRtc": true}.
  explicit Standin(const std::vector<std::string>& camera_ids = {});

  http::Handler Handler();

  // State of a camera (null when unknown); replacing it adds the camera.
  Json CameraState(const std::string& id);
  void SetCameraState(const std::string& id, const Json& state);
  // Answers every request whose "METHOD path" is `route` with `reply` until cleared (nullopt).
  void SetReply(const std::string& route, std::optional<Canned> reply);
  // The still answered by GET /api/Arch/snapshot (a small PNG unless set).
  void SetSnapshot(Canned reply);
  // Requests seen so far; and how many had this "METHOD path".
  std::vector<Seen> Requests();
  size_t Count(const std::string& route);
  // The players, client id to {"camera_id", "client_id", "position_ts", ...}.
  std::map<std::string, Json> Players();

 private:
  void Serve(http::ResponseWriter& w, http::Request& r);

  Mutex mu_;
  std::map<std::string, Json> cameras_ GUARDED_BY(mu_);
  std::map<std::string, Json> players_ GUARDED_BY(mu_);
  std::map<std::string, Canned> replies_ GUARDED_BY(mu_);
  Canned snapshot_ GUARDED_BY(mu_);
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

// A Standin served on a loopback port (tests).
class Served {
 public:
  explicit Served(const std::vector<std::string>& camera_ids = {});
  ~Served();
  Standin& standin() { return *standin_; }
  std::string BaseURL() const { return "http://" + addr_; }

 private:
  std::shared_ptr<Standin> standin_;
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  std::thread thread_;
};

// A small valid PNG image.
std::string TinyPNG();

}  // namespace acs::video::standin
