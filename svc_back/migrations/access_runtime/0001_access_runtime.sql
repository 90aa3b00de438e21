-- Live access state: the append-only event log, its projections and the outbox towards the
-- permissions store. Times are RFC 3339 text in UTC with whole seconds ("...Z").
CREATE TABLE runtime_meta (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE runtime_event_log (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  origin_node_id TEXT NOT NULL,
  origin_seq INTEGER NOT NULL,
  op_id TEXT NOT NULL UNIQUE,
  controller_serial TEXT NOT NULL DEFAULT '',
  event_type TEXT NOT NULL,
  state_class INTEGER NOT NULL,
  subject_type TEXT,
  subject_ref TEXT,
  payload_json TEXT NOT NULL,
  source_event_id TEXT,
  created_at TEXT NOT NULL
);

CREATE TABLE apb_zone_occupancy (
  perimeter_name TEXT NOT NULL,
  person_id INTEGER NOT NULL,
  entered_at TEXT NOT NULL,
  last_ao_id INTEGER,
  source_event_id TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (perimeter_name, person_id)
);
CREATE INDEX apb_zone_occupancy_person ON apb_zone_occupancy (person_id);

CREATE TABLE presence_interval (
  zone_name TEXT NOT NULL,
  person_id INTEGER NOT NULL,
  entered_at TEXT NOT NULL,
  last_ao_id INTEGER,
  source_event_id TEXT,
  interval_kind TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (zone_name, person_id)
);
CREATE INDEX presence_interval_person ON presence_interval (person_id);

CREATE TABLE pass_counter_overlay (
  pass_id INTEGER NOT NULL,
  counter_code TEXT NOT NULL,
  base_version INTEGER NOT NULL DEFAULT 0,
  base_remaining INTEGER NOT NULL DEFAULT 0,
  delta_applied INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (pass_id, counter_code)
);

CREATE TABLE person_condition_overlay (
  person_id INTEGER NOT NULL,
  condition_key TEXT NOT NULL,
  value TEXT,
  valid_until TEXT,
  base_version INTEGER NOT NULL DEFAULT 0,
  op_id TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (person_id, condition_key)
);

CREATE TABLE quota_spend_hold (
  pass_id INTEGER NOT NULL,
  rule_name TEXT NOT NULL,
  person_id INTEGER,
  source_ao_id INTEGER,
  deadline TEXT NOT NULL,
  source_event_id TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (pass_id, rule_name)
);
CREATE INDEX quota_spend_hold_deadline ON quota_spend_hold (deadline);

CREATE TABLE ao_runtime_session (
  session_id TEXT NOT NULL PRIMARY KEY,
  controller_serial TEXT NOT NULL,
  ao_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  person_id INTEGER,
  operator_mode TEXT,
  state_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL,
  opened_at TEXT NOT NULL,
  last_activity_at TEXT NOT NULL,
  closed_at TEXT,
  source_event_id TEXT
);
CREATE INDEX ao_runtime_session_open ON ao_runtime_session (controller_serial, status, ao_id);

-- seq keeps the append order, in which the drain delivers the rows.
CREATE TABLE runtime_outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  op_id TEXT NOT NULL UNIQUE,
  target TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  delivered_at TEXT
);
CREATE INDEX runtime_outbox_pending ON runtime_outbox (status, seq);
