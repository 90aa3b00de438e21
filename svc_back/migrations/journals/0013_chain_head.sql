-- The journal's head as the last append left it: the event id and row hash of the newest row,
-- written in the transaction of every append. Rows removed at the head (a cut tail) leave it
-- naming a row that is gone, and the next append or start-up check journals the alarm instead of
-- chaining on whatever row is newest. After every row was pruned it names the end of the newest
-- segment.
CREATE TABLE IF NOT EXISTS journal_chain_head (
  id       INTEGER PRIMARY KEY CHECK (id = 1),
  event_id INTEGER NOT NULL,
  row_hash TEXT    NOT NULL
);

INSERT OR IGNORE INTO journal_chain_head (id, event_id, row_hash)
SELECT 1, event_id, row_hash FROM journal_events
WHERE event_id = (SELECT MAX(event_id) FROM journal_events);

INSERT OR IGNORE INTO journal_chain_head (id, event_id, row_hash)
SELECT 1, to_event_id, root_hash FROM journal_segments
WHERE segment_id = (SELECT MAX(segment_id) FROM journal_segments);
