-- Fewer pages written per passage, the same rows and the same reads.
--
-- The event log and the outbox number their rows as before (seq is the row id, one past the
-- highest), without AUTOINCREMENT, which rewrote sqlite_sequence in every commit. Nothing is ever
-- deleted from the log, so its numbers are those AUTOINCREMENT would give; the outbox keeps its
-- append order (a new row is always numbered past every row it holds).
--
-- The state tables are keyed by their primary key alone (WITHOUT ROWID): an upsert writes the
-- table and its person index, no separate key index beside a row-id table.
--
-- The outbox's pending index holds only the pending rows, by target: a delivery takes its row out
-- of the index instead of moving it to another status, and the drains read one target's rows in
-- append order straight from it.

CREATE TABLE runtime_event_log_new (
  seq INTEGER PRIMARY KEY,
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
INSERT INTO runtime_event_log_new (seq, origin_node_id, origin_seq, op_id, controller_serial,
    event_type, state_class, subject_type, subject_ref, payload_json, source_event_id, created_at)
  SELECT seq, origin_node_id, origin_seq, op_id, controller_serial, event_type, state_class,
    subject_type, subject_ref, payload_json, source_event_id, created_at
  FROM runtime_event_log ORDER BY seq;
DROP TABLE runtime_event_log;
ALTER TABLE runtime_event_log_new RENAME TO runtime_event_log;

CREATE TABLE runtime_outbox_new (
  seq INTEGER PRIMARY KEY,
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
INSERT INTO runtime_outbox_new (seq, op_id, target, kind, payload_json, status, attempts,
    last_error, created_at, delivered_at)
  SELECT seq, op_id, target, kind, payload_json, status, attempts, last_error, created_at,
    delivered_at
  FROM runtime_outbox ORDER BY seq;
DROP TABLE runtime_outbox;
ALTER TABLE runtime_outbox_new RENAME TO runtime_outbox;
-- seq keeps the append order, in which the drains deliver the pending rows of their target.
CREATE INDEX runtime_outbox_pending ON runtime_outbox (target, seq) WHERE status = 'pending';
-- The decision read of a pass counter sums the debits of that pass still waiting for delivery.
CREATE INDEX runtime_outbox_pending_debit ON runtime_outbox (json_extract(payload_json, '$.passId'))
  WHERE status = 'pending' AND kind = 'quota.debit';

CREATE TABLE apb_zone_occupancy_new (
  perimeter_name TEXT NOT NULL,
  person_id INTEGER NOT NULL,
  entered_at TEXT NOT NULL,
  last_ao_id INTEGER,
  source_event_id TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (perimeter_name, person_id)
) WITHOUT ROWID;
INSERT INTO apb_zone_occupancy_new
  SELECT perimeter_name, person_id, entered_at, last_ao_id, source_event_id, updated_at
  FROM apb_zone_occupancy;
DROP TABLE apb_zone_occupancy;
ALTER TABLE apb_zone_occupancy_new RENAME TO apb_zone_occupancy;
CREATE INDEX apb_zone_occupancy_person ON apb_zone_occupancy (person_id);

CREATE TABLE presence_interval_new (
  zone_name TEXT NOT NULL,
  person_id INTEGER NOT NULL,
  entered_at TEXT NOT NULL,
  last_ao_id INTEGER,
  source_event_id TEXT,
  interval_kind TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (zone_name, person_id)
) WITHOUT ROWID;
INSERT INTO presence_interval_new
  SELECT zone_name, person_id, entered_at, last_ao_id, source_event_id, interval_kind, updated_at
  FROM presence_interval;
DROP TABLE presence_interval;
ALTER TABLE presence_interval_new RENAME TO presence_interval;
CREATE INDEX presence_interval_person ON presence_interval (person_id);

CREATE TABLE pass_counter_overlay_new (
  pass_id INTEGER NOT NULL,
  counter_code TEXT NOT NULL,
  base_version INTEGER NOT NULL DEFAULT 0,
  base_remaining INTEGER NOT NULL DEFAULT 0,
  delta_applied INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (pass_id, counter_code)
) WITHOUT ROWID;
INSERT INTO pass_counter_overlay_new
  SELECT pass_id, counter_code, base_version, base_remaining, delta_applied, updated_at
  FROM pass_counter_overlay;
DROP TABLE pass_counter_overlay;
ALTER TABLE pass_counter_overlay_new RENAME TO pass_counter_overlay;

CREATE TABLE quota_spend_hold_new (
  pass_id INTEGER NOT NULL,
  rule_name TEXT NOT NULL,
  person_id INTEGER,
  source_ao_id INTEGER,
  deadline TEXT NOT NULL,
  source_event_id TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (pass_id, rule_name)
) WITHOUT ROWID;
INSERT INTO quota_spend_hold_new
  SELECT pass_id, rule_name, person_id, source_ao_id, deadline, source_event_id, updated_at
  FROM quota_spend_hold;
DROP TABLE quota_spend_hold;
ALTER TABLE quota_spend_hold_new RENAME TO quota_spend_hold;
CREATE INDEX quota_spend_hold_deadline ON quota_spend_hold (deadline);
