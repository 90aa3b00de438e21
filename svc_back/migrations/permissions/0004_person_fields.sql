-- Custom person fields: definitions, the values persons hold, and the field templates that group
-- definitions. A value whose definition is deleted keeps its name and text (field_definition_id
-- becomes NULL); template items go with their template or their definition.
CREATE TABLE IF NOT EXISTS person_field_definitions (
  field_definition_id INTEGER PRIMARY KEY AUTOINCREMENT,
  name                TEXT NOT NULL,
  data_type           TEXT NOT NULL,
  category            TEXT NOT NULL DEFAULT 'other',
  required            INTEGER NOT NULL DEFAULT 0,
  is_unique           INTEGER NOT NULL DEFAULT 0,
  enum_options_json   TEXT NOT NULL DEFAULT '[]',
  created_at          TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at          TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS person_field_values (
  value_id            INTEGER PRIMARY KEY AUTOINCREMENT,
  person_id           INTEGER NOT NULL REFERENCES persons (person_id) ON DELETE CASCADE,
  field_definition_id INTEGER REFERENCES person_field_definitions (field_definition_id) ON DELETE SET NULL,
  field_name          TEXT NOT NULL,
  value               TEXT NOT NULL DEFAULT '',
  unique_key          TEXT,
  created_at          TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at          TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_person_field_values_person_field
  ON person_field_values (person_id, field_definition_id);
CREATE UNIQUE INDEX IF NOT EXISTS ux_person_field_values_unique_key
  ON person_field_values (field_definition_id, unique_key) WHERE unique_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS ix_person_field_values_field
  ON person_field_values (field_definition_id, person_id, value);
CREATE INDEX IF NOT EXISTS ix_person_field_values_name_value
  ON person_field_values (field_name COLLATE NOCASE, value);

CREATE TABLE IF NOT EXISTS person_field_templates (
  template_id INTEGER PRIMARY KEY AUTOINCREMENT,
  name        TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at  TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS person_field_template_items (
  template_id         INTEGER NOT NULL REFERENCES person_field_templates (template_id) ON DELETE CASCADE,
  field_definition_id INTEGER NOT NULL REFERENCES person_field_definitions (field_definition_id) ON DELETE CASCADE,
  position            INTEGER NOT NULL,
  PRIMARY KEY (template_id, field_definition_id)
);
CREATE INDEX IF NOT EXISTS ix_person_field_template_items_field
  ON person_field_template_items (field_definition_id);

-- Saved searches by field values: one to three conditions each, in their order.
CREATE TABLE IF NOT EXISTS person_field_search_templates (
  search_template_id INTEGER PRIMARY KEY AUTOINCREMENT,
  name               TEXT NOT NULL,
  created_at         TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at         TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS person_field_search_template_items (
  search_template_id  INTEGER NOT NULL REFERENCES person_field_search_templates (search_template_id) ON DELETE CASCADE,
  field_definition_id INTEGER NOT NULL,
  value               TEXT NOT NULL,
  position            INTEGER NOT NULL,
  PRIMARY KEY (search_template_id, position)
);

-- Saved settings of the bulk import, kept for the web application as one JSON object each.
CREATE TABLE IF NOT EXISTS person_import_templates (
  template_id   INTEGER PRIMARY KEY AUTOINCREMENT,
  name          TEXT NOT NULL,
  settings_json TEXT NOT NULL DEFAULT '{}',
  created_at    TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at    TEXT NOT NULL DEFAULT (datetime('now'))
);
