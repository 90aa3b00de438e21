-- Copies of the journal's sealed segment roots, kept here where a rewrite of the journal store
-- cannot reach them. An anchor is written once and never changed: a second insert for the same
-- segment of the same controller serial is ignored.
CREATE TABLE IF NOT EXISTS journal_segment_anchors (
  segment_id        INTEGER NOT NULL,
  controller_serial TEXT    NOT NULL,
  to_event_id       INTEGER NOT NULL,
  root_hash         TEXT    NOT NULL,
  hash_v            INTEGER NOT NULL,
  sealed_at         TEXT    NOT NULL,
  PRIMARY KEY (controller_serial, segment_id)
);
