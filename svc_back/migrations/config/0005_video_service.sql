-- The video service integration: the service's base URL (one row, id 1), the saved camera
-- selection, and the one open recording session per camera.
CREATE TABLE IF NOT EXISTS video_service_config (
  id         INTEGER PRIMARY KEY CHECK (id = 1),
  base_url   TEXT DEFAULT '',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS video_service_cameras (
  camera_id  TEXT NOT NULL PRIMARY KEY,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS video_recording_sessions (
  camera_id        TEXT NOT NULL PRIMARY KEY,
  session_id       TEXT NOT NULL,
  access_object_id INTEGER,
  started_at       TEXT NOT NULL,
  updated_at       TEXT NOT NULL DEFAULT (datetime('now'))
);
