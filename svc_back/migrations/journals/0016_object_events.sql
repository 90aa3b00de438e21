-- The events that refer to each object, in time order, with the event columns a list filters on
-- (category, domain, severity, result, source service and type code): a list of the events of one
-- object, filtered on those columns besides, is counted and paged from this object's own rows in
-- one range of this table, instead of reading every event the object's references name from the
-- wide event rows. One row per event and object (an event that names an object in two roles has
-- one row for it).
--
-- The rows follow the references whichever is stored first: a reference stored after its event
-- adds its row from the event's columns, an event stored after its references adds theirs. A
-- reference that goes (pruned, or with its event) takes its row along once no other reference of
-- the event names the object; its row is found by the event's time, which the reference-type rows
-- keep until the event is gone. An event whose columns change moves its rows' columns along.
CREATE TABLE IF NOT EXISTS journal_object_events (
  ref_type       TEXT    NOT NULL,
  ref_id         TEXT    NOT NULL,
  ts_ms          INTEGER NOT NULL,
  event_id       INTEGER NOT NULL,
  category       TEXT    NOT NULL,
  domain         TEXT    NOT NULL,
  severity       TEXT    NOT NULL,
  result         TEXT    NOT NULL,
  source_service TEXT    NOT NULL,
  type_code      TEXT    NOT NULL,
  PRIMARY KEY (ref_type, ref_id, ts_ms, event_id)
) WITHOUT ROWID;

INSERT OR IGNORE INTO journal_object_events
  (ref_type, ref_id, ts_ms, event_id, category, domain, severity, result, source_service, type_code)
SELECT r.ref_type, r.ref_id, e.ts_ms, e.event_id, e.category, e.domain, e.severity, e.result,
       e.source_service, e.type_code
FROM journal_event_refs r JOIN journal_events e ON e.event_id = r.event_id
ORDER BY r.ref_type, r.ref_id, e.ts_ms, e.event_id;

CREATE TRIGGER IF NOT EXISTS journal_object_events_by_ref AFTER INSERT ON journal_event_refs BEGIN
  INSERT OR IGNORE INTO journal_object_events
    (ref_type, ref_id, ts_ms, event_id, category, domain, severity, result, source_service, type_code)
  SELECT NEW.ref_type, NEW.ref_id, e.ts_ms, e.event_id, e.category, e.domain, e.severity, e.result,
         e.source_service, e.type_code
  FROM journal_events e WHERE e.event_id = NEW.event_id;
END;

CREATE TRIGGER IF NOT EXISTS journal_object_events_by_event AFTER INSERT ON journal_events BEGIN
  INSERT OR IGNORE INTO journal_object_events
    (ref_type, ref_id, ts_ms, event_id, category, domain, severity, result, source_service, type_code)
  SELECT r.ref_type, r.ref_id, NEW.ts_ms, NEW.event_id, NEW.category, NEW.domain, NEW.severity,
         NEW.result, NEW.source_service, NEW.type_code
  FROM journal_event_refs r WHERE r.event_id = NEW.event_id;
END;

CREATE TRIGGER IF NOT EXISTS journal_object_events_drop AFTER DELETE ON journal_event_refs
WHEN NOT EXISTS (SELECT 1 FROM journal_event_refs r WHERE r.event_id = OLD.event_id
                 AND r.ref_type = OLD.ref_type AND r.ref_id = OLD.ref_id) BEGIN
  DELETE FROM journal_object_events
  WHERE ref_type = OLD.ref_type AND ref_id = OLD.ref_id AND event_id = OLD.event_id
    AND ts_ms IN (SELECT t.ts_ms FROM journal_event_ref_types t WHERE t.event_id = OLD.event_id
                  UNION SELECT e.ts_ms FROM journal_events e WHERE e.event_id = OLD.event_id);
END;

CREATE TRIGGER IF NOT EXISTS journal_object_events_change
AFTER UPDATE OF category, domain, severity, result, source_service, type_code ON journal_events BEGIN
  UPDATE journal_object_events
  SET category = NEW.category, domain = NEW.domain, severity = NEW.severity, result = NEW.result,
      source_service = NEW.source_service, type_code = NEW.type_code
  WHERE (ref_type, ref_id) IN (SELECT r.ref_type, r.ref_id FROM journal_event_refs r
                               WHERE r.event_id = NEW.event_id)
    AND ts_ms = OLD.ts_ms AND event_id = OLD.event_id;
END;
