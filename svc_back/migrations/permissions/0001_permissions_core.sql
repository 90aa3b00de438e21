-- Permissions store: the permission version, persons, identifiers, passes with their links, PIN
-- factors, access policies and the per-person and per-pass policy rows.
--
-- Ids that other rows, programs or the field services keep (persons, identifiers, passes, zones,
-- routes) use AUTOINCREMENT, so an id is never given out twice. Link and policy rows of a person or
-- pass go with it; an identifier of a deleted person stays in stock without owner.

CREATE TABLE IF NOT EXISTS perm_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS persons (
  person_id                INTEGER PRIMARY KEY AUTOINCREMENT,
  state                    TEXT NOT NULL DEFAULT 'active',
  display_name             TEXT NOT NULL DEFAULT '',
  kind                     TEXT NOT NULL DEFAULT 'person',
  person_field_template_id INTEGER,
  requires_escort          INTEGER NOT NULL DEFAULT 0,
  can_escort               INTEGER NOT NULL DEFAULT 0,
  props_json               TEXT NOT NULL DEFAULT '{}',
  created_at               TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at               TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS identifiers (
  identifier_id           INTEGER PRIMARY KEY AUTOINCREMENT,
  person_id               INTEGER REFERENCES persons (person_id) ON DELETE SET NULL,
  state                   TEXT NOT NULL DEFAULT 'active',
  type                    TEXT NOT NULL,
  code                    TEXT NOT NULL,
  format                  TEXT,
  kind                    TEXT NOT NULL DEFAULT 'card',
  verification_flags_json TEXT NOT NULL DEFAULT '[]',
  valid_from              TEXT,
  valid_to                TEXT,
  props_json              TEXT NOT NULL DEFAULT '{}',
  created_at              TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at              TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS identifiers_person ON identifiers (person_id);
-- A credential code presented at a reader names one identifier that is still in use.
CREATE UNIQUE INDEX IF NOT EXISTS identifiers_type_code_in_use ON identifiers (type, code)
  WHERE state <> 'withdrawn';

CREATE TABLE IF NOT EXISTS passes (
  pass_id               INTEGER PRIMARY KEY AUTOINCREMENT,
  person_id             INTEGER NOT NULL REFERENCES persons (person_id) ON DELETE CASCADE,
  state                 TEXT NOT NULL DEFAULT 'active',
  number                TEXT,
  valid_from            TEXT,
  valid_to              TEXT,
  time_mode             TEXT NOT NULL DEFAULT 'normal',
  ignore_time           INTEGER NOT NULL DEFAULT 0,
  quota                 INTEGER,
  remaining_uses        INTEGER,
  escort_host_person_id INTEGER REFERENCES persons (person_id) ON DELETE SET NULL,
  props_json            TEXT NOT NULL DEFAULT '{}',
  created_at            TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at            TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS passes_person ON passes (person_id);
CREATE INDEX IF NOT EXISTS passes_escort_host ON passes (escort_host_person_id);

CREATE TABLE IF NOT EXISTS pass_identifiers (
  pass_id       INTEGER NOT NULL REFERENCES passes (pass_id) ON DELETE CASCADE,
  identifier_id INTEGER NOT NULL REFERENCES identifiers (identifier_id) ON DELETE CASCADE,
  PRIMARY KEY (pass_id, identifier_id)
);
CREATE INDEX IF NOT EXISTS pass_identifiers_identifier ON pass_identifiers (identifier_id);

CREATE TABLE IF NOT EXISTS pass_access_objects (
  pass_id          INTEGER NOT NULL REFERENCES passes (pass_id) ON DELETE CASCADE,
  access_object_id INTEGER NOT NULL,
  components_json  TEXT,
  PRIMARY KEY (pass_id, access_object_id)
);
CREATE INDEX IF NOT EXISTS pass_access_objects_ao ON pass_access_objects (access_object_id);

CREATE TABLE IF NOT EXISTS pass_tags (
  pass_id             INTEGER NOT NULL REFERENCES passes (pass_id) ON DELETE CASCADE,
  tag                 TEXT NOT NULL,
  access_classes_json TEXT,
  PRIMARY KEY (pass_id, tag)
);
CREATE INDEX IF NOT EXISTS pass_tags_tag ON pass_tags (tag);

CREATE TABLE IF NOT EXISTS perm_tag_usage (
  controller_serial TEXT NOT NULL,
  tag               TEXT NOT NULL,
  last_used_at      TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (controller_serial, tag)
);

CREATE TABLE IF NOT EXISTS person_auth_factors (
  person_id   INTEGER NOT NULL REFERENCES persons (person_id) ON DELETE CASCADE,
  factor_type TEXT NOT NULL,
  algorithm   TEXT NOT NULL,
  verifier    TEXT NOT NULL,
  salt        TEXT NOT NULL,
  status      TEXT NOT NULL,
  updated_at  TEXT NOT NULL,
  pin_length  INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (person_id, factor_type)
);

CREATE TABLE IF NOT EXISTS conditions (
  condition_id INTEGER PRIMARY KEY AUTOINCREMENT,
  name         TEXT NOT NULL UNIQUE,
  label        TEXT NOT NULL DEFAULT '',
  ttl_sec      INTEGER NOT NULL DEFAULT 0 CHECK (ttl_sec >= 0),
  description  TEXT NOT NULL DEFAULT '',
  set_on       TEXT NOT NULL DEFAULT 'passage',
  clear_on     TEXT NOT NULL DEFAULT 'never',
  created_at   TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at   TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS perimeters (
  perimeter_id              INTEGER PRIMARY KEY AUTOINCREMENT,
  name                      TEXT NOT NULL UNIQUE,
  mode                      TEXT NOT NULL DEFAULT 'hard',
  repeat_entry_cooldown_sec INTEGER NOT NULL DEFAULT 0 CHECK (repeat_entry_cooldown_sec >= 0),
  auto_clear_after_sec      INTEGER NOT NULL DEFAULT 0 CHECK (auto_clear_after_sec >= 0),
  deny_internal_exit        INTEGER NOT NULL DEFAULT 1,
  created_at                TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at                TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS quota_rules (
  quota_rule_id INTEGER PRIMARY KEY AUTOINCREMENT,
  name          TEXT NOT NULL UNIQUE,
  label         TEXT NOT NULL DEFAULT '',
  grace_sec     INTEGER NOT NULL DEFAULT 0 CHECK (grace_sec >= 0),
  description   TEXT NOT NULL DEFAULT '',
  created_at    TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at    TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS presence_zones (
  zone_id     INTEGER PRIMARY KEY AUTOINCREMENT,
  name        TEXT NOT NULL UNIQUE,
  label       TEXT NOT NULL DEFAULT '',
  timeout_sec INTEGER NOT NULL DEFAULT 0 CHECK (timeout_sec >= 0),
  description TEXT NOT NULL DEFAULT '',
  created_at  TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS routes (
  route_id         INTEGER PRIMARY KEY AUTOINCREMENT,
  name             TEXT NOT NULL UNIQUE,
  label            TEXT NOT NULL DEFAULT '',
  description      TEXT NOT NULL DEFAULT '',
  max_duration_sec INTEGER NOT NULL DEFAULT 0 CHECK (max_duration_sec >= 0),
  created_at       TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at       TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS pass_routes (
  pass_id  INTEGER NOT NULL REFERENCES passes (pass_id) ON DELETE CASCADE,
  route_id INTEGER NOT NULL REFERENCES routes (route_id) ON DELETE CASCADE,
  PRIMARY KEY (pass_id, route_id)
);
CREATE INDEX IF NOT EXISTS pass_routes_route ON pass_routes (route_id);

-- Conditions set on persons by the access runtime (no reference: a set may name a person the
-- store no longer has; the person delete clears the rows itself).
CREATE TABLE IF NOT EXISTS person_conditions (
  person_id      INTEGER NOT NULL,
  condition_name TEXT NOT NULL,
  value          TEXT NOT NULL DEFAULT 'active',
  set_at         TEXT NOT NULL DEFAULT (datetime('now')),
  expires_at     TEXT,
  source_ao_id   INTEGER,
  op_id          TEXT,
  updated_at     TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (person_id, condition_name)
);

-- Memberships go with their person and with their zone, so a zone created later under the same
-- name starts empty.
CREATE TABLE IF NOT EXISTS person_presence_zones (
  person_id INTEGER NOT NULL REFERENCES persons (person_id) ON DELETE CASCADE,
  zone_name TEXT NOT NULL REFERENCES presence_zones (name) ON DELETE CASCADE,
  PRIMARY KEY (person_id, zone_name)
);
CREATE INDEX IF NOT EXISTS person_presence_zones_zone ON person_presence_zones (zone_name);

CREATE TABLE IF NOT EXISTS pass_counter_debit_log (
  op_id        TEXT PRIMARY KEY,
  pass_id      INTEGER NOT NULL,
  counter_code TEXT NOT NULL,
  amount       INTEGER NOT NULL CHECK (amount >= 1),
  applied_at   TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS pass_counter_debit_log_pass ON pass_counter_debit_log (pass_id);
