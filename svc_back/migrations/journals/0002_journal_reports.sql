-- Saved journal reports: the definition an operator keeps (name, zone, period, persons, filters,
-- extra columns, delimiter) and what the last non-empty build produced. Every column has a value:
-- a new row starts with no build ('' texts, 0 numbers, '[]' person list).
CREATE TABLE IF NOT EXISTS journal_reports (
  report_id             INTEGER PRIMARY KEY AUTOINCREMENT,
  name                  TEXT    NOT NULL,
  kind                  TEXT    NOT NULL DEFAULT 'presence',
  zone                  TEXT    NOT NULL DEFAULT '',
  period_kind           TEXT    NOT NULL DEFAULT 'yesterday',
  custom_from_ms        INTEGER NOT NULL DEFAULT 0,
  custom_to_ms          INTEGER NOT NULL DEFAULT 0,
  person_ids_json       TEXT    NOT NULL DEFAULT '[]',
  personnel_filter_json TEXT    NOT NULL DEFAULT '[]',
  include_fields_json   TEXT    NOT NULL DEFAULT '[]',
  delimiter             TEXT    NOT NULL DEFAULT ';',
  file_name             TEXT    NOT NULL DEFAULT '',
  file_size_bytes       INTEGER NOT NULL DEFAULT 0,
  built_at              TEXT    NOT NULL DEFAULT '',
  built_zone            TEXT    NOT NULL DEFAULT '',
  built_period_kind     TEXT    NOT NULL DEFAULT '',
  built_from_ms         INTEGER NOT NULL DEFAULT 0,
  built_to_ms           INTEGER NOT NULL DEFAULT 0,
  built_person_ids_json TEXT    NOT NULL DEFAULT '[]',
  built_row_count       INTEGER NOT NULL DEFAULT 0,
  created_at            TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  updated_at            TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
