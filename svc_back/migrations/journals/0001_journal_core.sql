-- Journal core: events, their references, the chain header, operator marks, and the segment table
-- on which the chain continues once archived rows have been pruned.

-- event_id is AUTOINCREMENT so that an id is never handed out twice, also after every row has been
-- pruned: the hash chain, the segments and all paging go by event id.
CREATE TABLE IF NOT EXISTS journal_events (
  event_id          INTEGER PRIMARY KEY AUTOINCREMENT,
  ts_ms             INTEGER NOT NULL,
  controller_serial TEXT    NOT NULL,
  category          TEXT    NOT NULL,
  domain            TEXT    NOT NULL,
  type_code         TEXT    NOT NULL,
  severity          TEXT    NOT NULL,
  result            TEXT    NOT NULL,
  alarm_relevant    INTEGER NOT NULL DEFAULT 0,
  actor_type        TEXT    NOT NULL DEFAULT '',
  actor_id          TEXT    NOT NULL DEFAULT '',
  actor_label       TEXT    NOT NULL DEFAULT '',
  summary           TEXT    NOT NULL DEFAULT '',
  context_json      TEXT    NOT NULL DEFAULT '{}',
  changes_json      TEXT    NOT NULL DEFAULT '[]',
  link_changes_json TEXT    NOT NULL DEFAULT '[]',
  session_id        TEXT    NOT NULL DEFAULT '',
  correlation_id    TEXT    NOT NULL DEFAULT '',
  request_id        TEXT    NOT NULL DEFAULT '',
  source_service    TEXT    NOT NULL DEFAULT '',
  source_kind       TEXT    NOT NULL DEFAULT '',
  source_topic      TEXT    NOT NULL DEFAULT '',
  row_hash          TEXT    NOT NULL DEFAULT '',
  hash_v            INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS journal_events_by_time ON journal_events (ts_ms DESC, event_id DESC);
CREATE INDEX IF NOT EXISTS journal_events_by_type ON journal_events (type_code, ts_ms);
CREATE INDEX IF NOT EXISTS journal_events_by_scope ON journal_events (category, domain, ts_ms);
CREATE INDEX IF NOT EXISTS journal_events_alarms ON journal_events (ts_ms DESC, event_id DESC) WHERE alarm_relevant = 1;

CREATE TABLE IF NOT EXISTS journal_event_refs (
  event_id INTEGER NOT NULL REFERENCES journal_events (event_id) ON DELETE CASCADE,
  role     TEXT    NOT NULL,
  ref_type TEXT    NOT NULL,
  ref_id   TEXT    NOT NULL,
  label    TEXT    NOT NULL DEFAULT ''
);

CREATE INDEX IF NOT EXISTS journal_event_refs_by_event ON journal_event_refs (event_id);
CREATE INDEX IF NOT EXISTS journal_event_refs_by_ref ON journal_event_refs (ref_type, ref_id, event_id);

CREATE TABLE IF NOT EXISTS journal_chain_header (
  id                INTEGER PRIMARY KEY CHECK (id = 1),
  controller_serial TEXT    NOT NULL,
  hash_v            INTEGER NOT NULL,
  genesis_hash      TEXT    NOT NULL,
  created_at        TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);

-- Marks are outside the hash chain; (event_id, tag) is unique so a repeated add changes nothing.
CREATE TABLE IF NOT EXISTS journal_event_marks (
  event_id   INTEGER NOT NULL REFERENCES journal_events (event_id) ON DELETE CASCADE,
  tag        TEXT    NOT NULL,
  created_by TEXT    NOT NULL DEFAULT '',
  created_at TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  PRIMARY KEY (event_id, tag)
);

CREATE INDEX IF NOT EXISTS journal_event_marks_by_tag ON journal_event_marks (tag);

CREATE TABLE IF NOT EXISTS journal_segments (
  segment_id           INTEGER PRIMARY KEY AUTOINCREMENT,
  from_event_id        INTEGER NOT NULL,
  to_event_id          INTEGER NOT NULL,
  from_ts_ms           INTEGER NOT NULL,
  to_ts_ms             INTEGER NOT NULL,
  count                INTEGER NOT NULL,
  prev_segment_root    TEXT    NOT NULL,
  root_hash            TEXT    NOT NULL,
  hash_v               INTEGER NOT NULL,
  sealed_at            TEXT    NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  archived_at          TEXT    NOT NULL DEFAULT '',
  archive_file         TEXT    NOT NULL DEFAULT '',
  pruned_at            TEXT    NOT NULL DEFAULT '',
  compromised_at       TEXT    NOT NULL DEFAULT '',
  compromised_event_id INTEGER NOT NULL DEFAULT 0,
  compromised_count    INTEGER NOT NULL DEFAULT 0,
  compromised_detail   TEXT    NOT NULL DEFAULT ''
);

CREATE TABLE IF NOT EXISTS maintenance_settings (
  key        TEXT PRIMARY KEY,
  value      TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
