-- The own ids of the messages the MQTT ingest has journaled: a message the broker delivers twice
-- (QoS 1 after a lost acknowledgement) is recognised by its id and stored once. Written in the
-- transaction of the event it produced, so an id is kept exactly when its event is.
CREATE TABLE IF NOT EXISTS journal_ingest_ids (
  ingest_id TEXT    PRIMARY KEY,
  event_id  INTEGER NOT NULL
) WITHOUT ROWID;
