-- Named DALV reader settings that operators keep for later use on devices of that family. The
-- models and settings are stored normalised as JSON; the kind (full or partial) is worked out on
-- every read and never stored.
CREATE TABLE IF NOT EXISTS equipment_settings_templates (
  template_id   INTEGER PRIMARY KEY AUTOINCREMENT,
  name          TEXT NOT NULL,
  vendor_code   INTEGER NOT NULL,
  models_json   TEXT NOT NULL DEFAULT '["all"]',
  settings_json TEXT NOT NULL DEFAULT '{}',
  schema_ref    TEXT NOT NULL,
  updated_at    TEXT NOT NULL DEFAULT (datetime('now'))
);
