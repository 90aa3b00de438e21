-- The last journal row whose chain the periodic checks have confirmed (at most one row).
CREATE TABLE IF NOT EXISTS journal_integrity_watermark (
  id                   INTEGER PRIMARY KEY CHECK (id = 1),
  verified_to_event_id INTEGER NOT NULL,
  verified_hash        TEXT    NOT NULL,
  updated_at           TEXT    NOT NULL
);
