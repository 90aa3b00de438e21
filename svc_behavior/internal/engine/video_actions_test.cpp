// Camera actions: which objects ask for snapshots and recordings, and that the requests run in
// the background with their arguments.
#include "svc_behavior/internal/engine/video_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "common/sync/mutex.h"

namespace acs::behavior::engine {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The fixed id 7 is what the expected call texts begin with.
runtime::AccessObject Object(json::Json props) {
  runtime::AccessObject ao;
  ao.access_object_id = 7;
  ao.props = std::move(props);
  return ao;
}

// Records each call as text and answers with an error, so the tasks also go through their failure
// logging. Calls arrive on task threads while the test thread reads them, hence the mutex and the
// condition variable.
class FakeVideo : public VideoService {
 public:
  Status CreateObservationSnapshot(int64_t ao, const std::string& at) override {
    return Note(std::to_string(ao) + " snapshot '" + at + "'");
  }
  Status SetObservationRecording(int64_t ao, bool recording) override {
    return Note(std::to_string(ao) + (recording ? " recording on" : " recording off"));
  }
  // Returns once n calls are noted or 10 s have passed, whichever is first. After a time-out it
  // returns what has arrived, so the test fails on its comparison instead of hanging.
  std::vector<std::string> WaitFor(size_t n) {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (calls_.size() < n && cv_.WaitUntil(mu_, until)) {
    }
    return calls_;
  }

 private:
  Status Note(std::string call) {
    MutexLock lock(mu_);
    calls_.push_back(std::move(call));
    cv_.NotifyAll();
    return UnavailableError("video service unreachable");  // failures are only logged
  }
  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

TEST(VideoActions, PropsSwitchTheActions) {
  struct Case {
    json::Json props;
    // The rows show that " YES " counts as yes while "true" does not, and that a numeric camera
    // id, a blank one or null props switch both actions off, whatever the other props say.
    bool snapshot, recording;
  } cases[] = {
      {{{"cameraId", " cam-1 "},
        {"snapshotOnAccessAttempt", " YES "},
        {"recordAccessSession", "yes"}},
       true,
       true},
      {{{"cameraId", "cam-1"}, {"snapshotOnAccessAttempt", "true"}}, false, false},
      {{{"cameraId", 12}, {"snapshotOnAccessAttempt", "yes"}, {"recordAccessSession", "yes"}},
       false,
       false},
      {{{"cameraId", " "}, {"snapshotOnAccessAttempt", "yes"}}, false, false},
      {json::Json(nullptr), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DoorAttemptSnapshotEnabled(Object(c.props)), c.snapshot) << c.props.dump();
    EXPECT_EQ(CabinetAccessSessionRecordingEnabled(Object(c.props)), c.recording) << c.props.dump();
  }
  EXPECT_EQ(AccessObjectCameraID(Object({{"cameraId", " cam-1 "}})), "cam-1");
}

TEST(VideoActions, RequestsRunInTheBackground) {
  // Declared outside the block so that it outlives actions, whose threads call it through a plain
  // pointer.
  FakeVideo video;
  {
    VideoActions actions(&video);
    const runtime::AccessObject on = Object(
        {{"cameraId", "cam"}, {"snapshotOnAccessAttempt", "yes"}, {"recordAccessSession", "yes"}});
    actions.TriggerDoorAttemptSnapshot(Object({{"cameraId", "cam"}}),
                                       "2026-06-01T12:00:00Z");  // switched off
    // The blanks around the time are deliberate: the expected text has none, because the trigger
    // trims before it starts the task.
    actions.TriggerDoorAttemptSnapshot(on, " 2026-06-01T12:00:00.5Z ");
    actions.TriggerCabinetSessionRecording(on, true);
    auto calls = video.WaitFor(2);
    // The two requests run on separate threads and may finish in either order; sorting puts "7
    // recording on" before "7 snapshot".
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls,
              (std::vector<std::string>{"7 recording on", "7 snapshot '2026-06-01T12:00:00.5Z'"}));
  }  // the destructor waits for the tasks
  // The props enable recording here, so the null service is the only thing that stops the request.
  VideoActions none(nullptr);
  none.TriggerCabinetSessionRecording(Object({{"cameraId", "cam"}, {"recordAccessSession", "yes"}}),
                                      false);
}

}  // namespace
}  // namespace acs::behavior::engine
