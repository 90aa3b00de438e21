-- The references of an event in the order of its row image (role, type, id), with their labels:
-- a verification reads the references of every row, 500 events at a time, from this index alone,
-- without a sort and without a lookup of each reference's row. It serves every lookup by event id
-- that the plain index served, so that one goes.
CREATE INDEX IF NOT EXISTS journal_event_refs_by_event_image
  ON journal_event_refs (event_id, role, ref_type, ref_id, label);
DROP INDEX IF EXISTS journal_event_refs_by_event;
