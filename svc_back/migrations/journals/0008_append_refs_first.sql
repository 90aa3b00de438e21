-- An append may store an event's references before the event itself (its foreign keys checked at
-- commit): the event's insert then writes its text row once, whole (summary and labels), and its
-- reference types, instead of the text row being written again for every label. References
-- stored after their event are still added by the triggers on journal_event_refs; either order
-- gives the same derived rows.
DROP TRIGGER IF EXISTS journal_event_texts_add;
CREATE TRIGGER journal_event_texts_add AFTER INSERT ON journal_events BEGIN
  INSERT INTO journal_event_texts (rowid, body)
  VALUES (NEW.event_id,
          NEW.summary || coalesce((SELECT group_concat(char(10) || r.label, '') FROM journal_event_refs r
                                   WHERE r.event_id = NEW.event_id AND r.label <> ''), ''));
  INSERT OR IGNORE INTO journal_event_ref_types (ref_type, ts_ms, event_id, audit, category)
  SELECT r.ref_type, NEW.ts_ms, NEW.event_id, NEW.category = 'audit', NEW.category FROM journal_event_refs r
  WHERE r.event_id = NEW.event_id;
END;
