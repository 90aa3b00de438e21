-- Whether the event of a reference type row is an audit event: a "has a reference of type" list
-- with no other condition is counted from this index (audit events count anyway, the others once
-- per event) instead of probing the references of every event.
ALTER TABLE journal_event_ref_types ADD COLUMN audit INTEGER NOT NULL DEFAULT 0;

UPDATE journal_event_ref_types SET audit = 1
WHERE event_id IN (SELECT event_id FROM journal_events WHERE category = 'audit');

CREATE INDEX IF NOT EXISTS journal_event_ref_types_by_audit ON journal_event_ref_types (ref_type, audit);

DROP TRIGGER IF EXISTS journal_event_ref_types_add;
CREATE TRIGGER journal_event_ref_types_add AFTER INSERT ON journal_event_refs BEGIN
  INSERT OR IGNORE INTO journal_event_ref_types (ref_type, ts_ms, event_id, audit)
  SELECT NEW.ref_type, e.ts_ms, NEW.event_id, e.category = 'audit' FROM journal_events e WHERE e.event_id = NEW.event_id;
END;
