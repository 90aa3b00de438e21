-- Copies of the journal's verification watermark (the last row the periodic checks confirmed),
-- kept here where a rewrite of the journal store cannot reach them: one row per controller
-- serial, written each time the watermark advances and never moved back.
CREATE TABLE IF NOT EXISTS journal_watermark_anchors (
  controller_serial    TEXT    NOT NULL PRIMARY KEY,
  verified_to_event_id INTEGER NOT NULL,
  verified_hash        TEXT    NOT NULL,
  updated_at           TEXT    NOT NULL
);
