-- Access-object model: type definitions, features, behaviour/binding/time templates, the bulk
-- draft and production calendars.

CREATE TABLE IF NOT EXISTS access_object_types (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  type            TEXT NOT NULL UNIQUE,
  type_name       TEXT NOT NULL DEFAULT '',
  components_json TEXT,
  updated_at      TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS access_object_features (
  id               INTEGER PRIMARY KEY AUTOINCREMENT,
  access_object_id INTEGER NOT NULL REFERENCES access_objects (access_object_id) ON DELETE CASCADE,
  feature_type     TEXT NOT NULL,
  enabled          INTEGER NOT NULL DEFAULT 1,
  config_json      TEXT NOT NULL DEFAULT '{}',
  updated_at       TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (access_object_id, feature_type)
);

CREATE TABLE IF NOT EXISTS access_object_behavior_templates (
  template_id INTEGER PRIMARY KEY AUTOINCREMENT,
  name        TEXT NOT NULL,
  type        TEXT NOT NULL,
  props_json  TEXT NOT NULL DEFAULT '{}',
  schema_ref  TEXT NOT NULL DEFAULT 'aoType.v2',
  updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS access_object_binding_templates (
  template_id INTEGER PRIMARY KEY AUTOINCREMENT,
  name        TEXT NOT NULL,
  type        TEXT NOT NULL,
  rows_json   TEXT NOT NULL DEFAULT '[]',
  updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS access_object_time_templates (
  template_id             INTEGER PRIMARY KEY AUTOINCREMENT,
  name                    TEXT NOT NULL,
  profiles_json           TEXT NOT NULL DEFAULT '{}',
  use_production_calendar INTEGER NOT NULL DEFAULT 0,
  schema_ref              TEXT NOT NULL DEFAULT 'aoTimeProfiles.v2',
  updated_at              TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS access_object_bulk_drafts (
  draft_key  TEXT PRIMARY KEY,
  draft_json TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS production_calendars (
  year             INTEGER PRIMARY KEY CHECK (year BETWEEN 2000 AND 2100),
  provider         TEXT NOT NULL,
  loaded_at        TEXT NOT NULL,
  source_days_json TEXT NOT NULL,
  days_json        TEXT NOT NULL,
  updated_at       TEXT NOT NULL DEFAULT (datetime('now'))
);
