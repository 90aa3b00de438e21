-- Pass and identifier templates: named presets that operators issue passes and cards from. A
-- template stores a period rule, never concrete dates; the links of a pass template are kept as
-- JSON and checked against the controller when the template is saved.

CREATE TABLE IF NOT EXISTS pass_templates (
  template_id           INTEGER PRIMARY KEY AUTOINCREMENT,
  name                  TEXT NOT NULL,
  period_rule           TEXT NOT NULL,
  period_until          TEXT,
  time_mode             TEXT NOT NULL DEFAULT 'normal',
  ignore_time           INTEGER NOT NULL DEFAULT 0,
  quota                 INTEGER,
  tags_json             TEXT NOT NULL DEFAULT '[]',
  access_objects_json   TEXT NOT NULL DEFAULT '[]',
  limited_issue_allowed INTEGER NOT NULL DEFAULT 0,
  created_at            TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at            TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS identifier_templates (
  template_id    INTEGER PRIMARY KEY AUTOINCREMENT,
  name           TEXT NOT NULL,
  kind           TEXT NOT NULL DEFAULT 'card',
  card_kind      TEXT,
  validity_rule  TEXT NOT NULL DEFAULT 'unlimited',
  validity_until TEXT,
  created_at     TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at     TEXT NOT NULL DEFAULT (datetime('now'))
);
