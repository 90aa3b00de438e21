-- The secret store: one row per secret, its value sealed with AES-256-GCM under the master key
-- (ciphertext followed by the tag, with its own 12-byte nonce). Times are SQLite's datetime('now')
-- form in UTC, which the listing sorts on.
CREATE TABLE IF NOT EXISTS secrets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ref TEXT NOT NULL UNIQUE,
  provider TEXT NOT NULL DEFAULT 'local',
  external_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  material_type TEXT NOT NULL,
  algorithm TEXT NOT NULL,
  encoding TEXT NOT NULL,
  length_bytes INTEGER NOT NULL DEFAULT 0,
  usages_json TEXT NOT NULL DEFAULT 'null',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  value_ciphertext BLOB NOT NULL,
  nonce BLOB NOT NULL,
  key_version INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
