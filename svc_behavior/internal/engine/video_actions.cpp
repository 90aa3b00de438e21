/*
 * Decides from an object's props whether a camera action is wanted and runs each wanted request on
 * its own thread. The triggers check the service pointer and the props on the caller's thread,
 * then pass a closure to Start, which registers the thread in tasks_ under mu_.
 */
#include "svc_behavior/internal/engine/video_actions.h"

#include "common/log/log.h"
#include "common/sync/tasks.h"

namespace acs::behavior::engine {

std::string AccessObjectCameraID(const runtime::AccessObject& ao) {
  if (!ao.props.is_object()) return "";
  auto it = ao.props.find("cameraId");
  return it != ao.props.end() && it->is_string() ? runtime::Trim(it->get<std::string>()) : "";
}

bool DoorAttemptSnapshotEnabled(const runtime::AccessObject& ao) {
  // The camera check comes first, so StringProp is not reached when props is null or no object.
  return !AccessObjectCameraID(ao).empty() &&
         runtime::StringProp(ao.props, "snapshotOnAccessAttempt", "no") == "yes";
}

bool CabinetAccessSessionRecordingEnabled(const runtime::AccessObject& ao) {
  return !AccessObjectCameraID(ao).empty() &&
         runtime::StringProp(ao.props, "recordAccessSession", "no") == "yes";
}

VideoActions::~VideoActions() {
  std::list<Task> tasks;
  {
    MutexLock lock(mu_);
    tasks.swap(tasks_);
  }
  // Joined outside the lock, so mu_ is not held during a wait; destroying a std::thread that is
  // still joinable would terminate the process.
  for (auto& t : tasks) t.thread.join();
}

template <class Fn>
void VideoActions::Start(Fn fn) {
  MutexLock lock(mu_);
  // Ended tasks are cleared before counting, so they do not use up the limit: 32 entries with 3
  // ended leave room for a new request.
  JoinEndedTasks(tasks_);
  if (tasks_.size() >= kMaxVideoTasks) {
    Logf("svc_behavior: video request dropped: %zu requests already running", tasks_.size());
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void VideoActions::TriggerDoorAttemptSnapshot(const runtime::AccessObject& ao,
                                              const std::string& attempt_time) {
  if (!video_ || !DoorAttemptSnapshotEnabled(ao)) return;
  // Captures copies of the id and time, not ao, since the caller's object may be gone when the
  // thread runs.
  Start([video = video_, id = ao.access_object_id, at = runtime::Trim(attempt_time)] {
    if (Status st = video->CreateObservationSnapshot(id, at); !st.ok())
      Logf("svc_behavior: door access snapshot failed ao=%lld err=%s", static_cast<long long>(id),
           st.message().c_str());
  });
}

void VideoActions::TriggerCabinetSessionRecording(const runtime::AccessObject& ao, bool recording) {
  if (!video_ || !CabinetAccessSessionRecordingEnabled(ao)) return;
  Start([video = video_, id = ao.access_object_id, recording] {
    if (Status st = video->SetObservationRecording(id, recording); !st.ok())
      Logf("svc_behavior: cabinet recording toggle failed ao=%lld recording=%s err=%s",
           static_cast<long long>(id), recording ? "true" : "false", st.message().c_str());
  });
}

}  // namespace acs::behavior::engine
