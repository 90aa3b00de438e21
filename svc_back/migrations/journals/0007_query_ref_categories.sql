-- The category of each event beside its reference types: a list of the events of some categories
-- that refer to objects of a type is counted from the reference-type index alone instead of
-- probing the references of every event of those categories. An event's category never changes.
ALTER TABLE journal_event_ref_types ADD COLUMN category TEXT NOT NULL DEFAULT '';

UPDATE journal_event_ref_types
SET category = coalesce((SELECT e.category FROM journal_events e WHERE e.event_id = journal_event_ref_types.event_id), '');

-- Replaces the index by type and audit mark: its leading columns serve what that one served.
DROP INDEX IF EXISTS journal_event_ref_types_by_audit;
CREATE INDEX IF NOT EXISTS journal_event_ref_types_by_category ON journal_event_ref_types (ref_type, audit, category);

DROP TRIGGER IF EXISTS journal_event_ref_types_add;
CREATE TRIGGER journal_event_ref_types_add AFTER INSERT ON journal_event_refs BEGIN
  INSERT OR IGNORE INTO journal_event_ref_types (ref_type, ts_ms, event_id, audit, category)
  SELECT NEW.ref_type, e.ts_ms, NEW.event_id, e.category = 'audit', e.category FROM journal_events e
  WHERE e.event_id = NEW.event_id;
END;
