// The stored settings of the video service integration in the hardware configuration store: the
// base URL (one row), the saved camera selection, and the open recording session of each camera.
// Operations take no lock of their own; the store serialises them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::video {

// The canonical base URL as stored ("" when none is set). A missing settings row is kNotFound.
Result<std::string> GetBaseURL(db::Store& db);
// Stores the canonical form of `base_url` ("" clears it).
Status UpdateBaseURL(db::Store& db, const std::string& base_url);
// Start-up default: when the settings row does not exist yet it is made with the canonical
// configured URL. A row that exists is left alone, so a URL an operator cleared stays cleared.
Status UpsertDefault(db::Store& db, const std::string& configured_base_url);

// Saved camera ids, ascending; nullopt when none is saved.
Result<std::optional<std::vector<std::string>>> ListSavedCameras(db::Store& db);
// Replaces the whole selection in one transaction (ids trimmed, blanks and repeats dropped).
Status ReplaceSavedCameras(db::Store& db, const std::vector<std::string>& camera_ids);

struct RecordingSession {
  std::string camera_id, session_id;
  int64_t access_object_id = 0;
  std::string started_at;
};
Result<std::optional<RecordingSession>> GetRecordingSession(db::Store& db,
                                                            const std::string& camera_id);
Status UpsertRecordingSession(db::Store& db, const std::string& camera_id,
                              const std::string& session_id, int64_t access_object_id,
                              const std::string& started_at);
Status DeleteRecordingSession(db::Store& db, const std::string& camera_id);

}  // namespace acs::video
