// Camera actions of access objects, asked of the video service through the back end in the
// background so that a slow or absent video service never delays a door or a cabinet: a snapshot
// of every card decision at a door whose "snapshotOnAccessAttempt" is "yes", and recording while
// a cabinet's access session lasts where "recordAccessSession" is "yes". Both need a text
// "cameraId". Failures are logged only; nothing is retried.
//
// Each request runs on a task of its own with an 8 s time-out; at most kMaxVideoTasks run at once
// (a request beyond that is logged and dropped). The destructor waits for the running tasks.
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "common/sync/mutex.h"
#include "svc_behavior/internal/engine/accessruntime.h"
#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior::engine {

inline constexpr size_t kMaxVideoTasks = 32;

// The trimmed "cameraId" text of the object; "" when absent, blank or not text.
std::string AccessObjectCameraID(const runtime::AccessObject& ao);
bool DoorAttemptSnapshotEnabled(const runtime::AccessObject& ao);
bool CabinetAccessSessionRecordingEnabled(const runtime::AccessObject& ao);

class VideoActions {
 public:
  // `video` null: nothing is asked.
  explicit VideoActions(VideoService* video) : video_(video) {}
  ~VideoActions();
  VideoActions(const VideoActions&) = delete;
  VideoActions& operator=(const VideoActions&) = delete;

  // `attempt_time` is the read's RFC 3339 time; blank: the body has no capture time.
  void TriggerDoorAttemptSnapshot(const runtime::AccessObject& ao, const std::string& attempt_time);
  void TriggerCabinetSessionRecording(const runtime::AccessObject& ao, bool recording);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  template <class Fn>
  void Start(Fn fn);

  VideoService* video_;
  Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace acs::behavior::engine
