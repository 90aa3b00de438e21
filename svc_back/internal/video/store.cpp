// Stored settings, camera selection and recording sessions of the video service integration.
#include "svc_back/internal/video/store.h"

#include "common/text/text.h"
#include "svc_back/internal/video/values.h"

namespace acs::video {

Result<std::string> GetBaseURL(db::Store& db) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       db.QueryRow("SELECT base_url FROM video_service_config WHERE id=1;"));
  if (!row) return NotFoundError("sql: no rows in result set");
  return NormalizeBaseURL(row->Text(0));
}

Status UpdateBaseURL(db::Store& db, const std::string& base_url) {
  return db.Exec(
      "INSERT INTO video_service_config (id, base_url, updated_at) VALUES (1, ?, datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET base_url=excluded.base_url, updated_at=excluded.updated_at;",
      {NormalizeBaseURL(base_url)});
}

Status UpsertDefault(db::Store& db, const std::string& configured_base_url) {
  return db.Exec(
      "INSERT INTO video_service_config (id, base_url) VALUES (1, ?) ON CONFLICT(id) DO NOTHING;",
      {NormalizeBaseURL(configured_base_url)});
}

Result<std::optional<std::vector<std::string>>> ListSavedCameras(db::Store& db) {
  std::vector<std::string> ids;
  ACS_RETURN_IF_ERROR(db.Query("SELECT camera_id FROM video_service_cameras ORDER BY camera_id;",
                               {}, [&](const db::Row& row) {
                                 std::string id = text::TrimSpace(row.Text(0));
                                 if (!id.empty()) ids.push_back(std::move(id));
                                 return Status::Ok();
                               }));
  if (ids.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(ids));
}

Status ReplaceSavedCameras(db::Store& db, const std::vector<std::string>& camera_ids) {
  std::vector<std::string> ids = NormalizedStringSet(camera_ids);
  return db.WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM video_service_cameras;"));
    for (const auto& id : ids) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO video_service_cameras (camera_id, updated_at) VALUES (?, datetime('now'));",
          {id}));
    }
    return Status::Ok();
  });
}

Result<std::optional<RecordingSession>> GetRecordingSession(db::Store& db,
                                                            const std::string& camera_id) {
  std::string id = text::TrimSpace(camera_id);
  if (id.empty()) return std::optional<RecordingSession>();
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow("SELECT camera_id, session_id, access_object_id, started_at FROM "
                            "video_recording_sessions WHERE camera_id=?;",
                            {id}));
  if (!row) return std::optional<RecordingSession>();
  RecordingSession s;
  s.camera_id = text::TrimSpace(row->Text(0));
  s.session_id = text::TrimSpace(row->Text(1));
  s.access_object_id = row->IsNull(2) ? 0 : row->Int(2);
  s.started_at = text::TrimSpace(row->Text(3));
  return std::optional<RecordingSession>(std::move(s));
}

Status UpsertRecordingSession(db::Store& db, const std::string& camera_id,
                              const std::string& session_id, int64_t access_object_id,
                              const std::string& started_at) {
  std::string cam = text::TrimSpace(camera_id), sid = text::TrimSpace(session_id),
              at = text::TrimSpace(started_at);
  if (cam.empty() || sid.empty() || at.empty()) {
    return InvalidArgumentError(
        "camera recording session requires cameraId, sessionId and startedAt");
  }
  return db.Exec(
      "INSERT INTO video_recording_sessions (camera_id, session_id, access_object_id, started_at, "
      "updated_at) "
      "VALUES (?,?,?,?,datetime('now')) ON CONFLICT(camera_id) DO UPDATE SET "
      "session_id=excluded.session_id, "
      "access_object_id=excluded.access_object_id, started_at=excluded.started_at, "
      "updated_at=excluded.updated_at;",
      {cam, sid, access_object_id, at});
}

Status DeleteRecordingSession(db::Store& db, const std::string& camera_id) {
  std::string id = text::TrimSpace(camera_id);
  if (id.empty()) return Status::Ok();
  return db.Exec("DELETE FROM video_recording_sessions WHERE camera_id=?;", {id});
}

}  // namespace acs::video
