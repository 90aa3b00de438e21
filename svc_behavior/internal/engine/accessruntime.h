// The live access state the behaviour engine reads and records at the back end's access runtime
// (who is inside each anti-passback perimeter, the persons' condition marks, pass counters,
// quota spending and presence) and the video service's snapshot and recording requests:
//
//   GET  /api/access-runtime/api/v1/apb/occupancy?perimeter=<name>
//   POST /api/access-runtime/api/v1/apb/passage
//   GET  /api/access-runtime/api/v1/conditions?personId=<id>
//   POST /api/access-runtime/api/v1/conditions/set
//   POST /api/access-runtime/api/v1/conditions/clear
//   GET  /api/access-runtime/api/v1/pass-counter?passId=<id>&counterCode=<code>
//   POST /api/access-runtime/api/v1/quota-spend/passage
//   POST /api/access-runtime/api/v1/presence/passage
//   POST /api/access-runtime/api/v1/presence/session
//   POST /api/hw/api/v1/video-service/snapshot
//   POST /api/hw/api/v1/video-service/recording
//
// GETs accept exactly 200 and POSTs any 2xx; any other status is "svc_back status <code>:
// <body>". Each live read of a decision is bounded by the time the caller gives it (at most
// kLiveReadTimeout), the video requests by kVideoRequestTimeout, the recordings by the back-end
// client's own time-out. Nothing is retried.
// The interfaces let the policy stages run against a stand-in; the HTTP clients hold no changing
// state and may be shared by all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fieldsvc/backclient.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"

namespace acs::behavior::engine {

inline constexpr std::chrono::milliseconds kLiveReadTimeout{3000};
inline constexpr std::chrono::milliseconds kVideoRequestTimeout{8000};

struct APBOccupancyItem {
  std::string perimeter_name;
  int64_t person_id = 0;
  std::string entered_at;
  int64_t last_ao_id = 0;
  std::string updated_at;
};

struct PersonConditionItem {
  int64_t person_id = 0;
  std::string condition, value, valid_until, updated_at;
};

struct PassCounter {
  bool has_counter = false;
  int64_t pass_id = 0;
  std::string counter_code;
  int64_t base_remaining = 0, delta_applied = 0, effective = 0;
};

struct APBPassageRequest {
  std::string controller_serial, source_event_id, perimeter;
  int64_t person_id = 0;
  std::string direction;
  int64_t last_ao_id = 0;
};

struct QuotaSpendPassageRequest {
  std::string controller_serial, source_event_id;
  int64_t pass_id = 0;
  int64_t person_id = 0;  // left out when 0
  int64_t access_object_id = 0;
  std::string direction;
  std::vector<std::string> rules;
};

struct PresencePassageRequest {
  std::string controller_serial, source_event_id, zone;
  int64_t person_id = 0;
  std::string direction;
  int64_t last_ao_id = 0;
};

struct PresenceSessionRequest {
  std::string controller_serial, session_key, zone;
  int64_t person_id = 0;
  int64_t last_ao_id = 0;
  bool open = false;
};

struct ConditionSetRequest {
  std::string controller_serial, source_event_id;
  int64_t person_id = 0;
  std::string condition;
  std::string value;         // left out when empty
  int64_t ttl_sec = 0;       // left out when 0
  int64_t source_ao_id = 0;  // left out when 0
};

struct ConditionClearRequest {
  std::string controller_serial, source_event_id;  // source event left out when empty
  int64_t person_id = 0;
  std::string condition, reason;  // reason left out when empty
};

class AccessRuntime {
 public:
  virtual ~AccessRuntime() = default;
  virtual Result<std::vector<APBOccupancyItem>> GetPerimeterOccupancy(
      const CancelToken& cancel, std::chrono::milliseconds timeout,
      const std::string& perimeter) = 0;
  virtual Status RecordAPBPassage(const APBPassageRequest& r) = 0;
  virtual Result<std::vector<PersonConditionItem>> GetPersonConditions(
      const CancelToken& cancel, std::chrono::milliseconds timeout, int64_t person_id) = 0;
  virtual Status RecordConditionSet(const ConditionSetRequest& r) = 0;
  virtual Status ClearPersonCondition(const ConditionClearRequest& r) = 0;
  virtual Result<PassCounter> GetPassCounter(const CancelToken& cancel,
                                             std::chrono::milliseconds timeout, int64_t pass_id,
                                             const std::string& counter_code) = 0;
  virtual Status RecordQuotaSpendPassage(const QuotaSpendPassageRequest& r) = 0;
  virtual Status RecordPresencePassage(const PresencePassageRequest& r) = 0;
  virtual Status RecordPresenceSession(const PresenceSessionRequest& r) = 0;
};

class VideoService {
 public:
  virtual ~VideoService() = default;
  // `captured_at` is trimmed and left out when blank.
  virtual Status CreateObservationSnapshot(int64_t ao, const std::string& captured_at) = 0;
  virtual Status SetObservationRecording(int64_t ao, bool recording) = 0;
};

class AccessRuntimeClient : public AccessRuntime {
 public:
  explicit AccessRuntimeClient(const fieldsvc::BackClient& back) : back_(back) {}

  Result<std::vector<APBOccupancyItem>> GetPerimeterOccupancy(
      const CancelToken& cancel, std::chrono::milliseconds timeout,
      const std::string& perimeter) override;
  Status RecordAPBPassage(const APBPassageRequest& r) override;
  Result<std::vector<PersonConditionItem>> GetPersonConditions(const CancelToken& cancel,
                                                               std::chrono::milliseconds timeout,
                                                               int64_t person_id) override;
  Status RecordConditionSet(const ConditionSetRequest& r) override;
  Status ClearPersonCondition(const ConditionClearRequest& r) override;
  Result<PassCounter> GetPassCounter(const CancelToken& cancel, std::chrono::milliseconds timeout,
                                     int64_t pass_id, const std::string& counter_code) override;
  Status RecordQuotaSpendPassage(const QuotaSpendPassageRequest& r) override;
  Status RecordPresencePassage(const PresencePassageRequest& r) override;
  Status RecordPresenceSession(const PresenceSessionRequest& r) override;

 private:
  const fieldsvc::BackClient& back_;
};

class VideoClient : public VideoService {
 public:
  explicit VideoClient(const fieldsvc::BackClient& back) : back_(back) {}
  Status CreateObservationSnapshot(int64_t ao, const std::string& captured_at) override;
  Status SetObservationRecording(int64_t ao, bool recording) override;

 private:
  const fieldsvc::BackClient& back_;
};

}  // namespace acs::behavior::engine
