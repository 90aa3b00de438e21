-- How many reference-type rows each reference type holds per combination of the filterable event
-- columns (the audit mark, category, domain, severity, result, source service and type code): a
-- list of the events that refer to objects of one type, filtered on any of those columns besides,
-- is counted by adding up the few matching rows here instead of probing the references of every
-- event those columns leave. Replaces the counts by type, audit mark and category alone (their
-- sums are these rows' sums). The triggers keep the numbers in the same transaction as the rows
-- they count: a reference-type row is counted under its event's columns when it is written (its
-- event is stored by then), uncounted when its event is deleted, and moved when its event's
-- columns change.
DROP TRIGGER IF EXISTS journal_event_ref_type_counts_add;
DROP TRIGGER IF EXISTS journal_event_ref_type_counts_drop;
DROP TRIGGER IF EXISTS journal_event_ref_type_counts_change;
DROP TABLE IF EXISTS journal_event_ref_type_counts;

CREATE TABLE journal_event_ref_type_counts (
  ref_type       TEXT    NOT NULL,
  audit          INTEGER NOT NULL,
  category       TEXT    NOT NULL,
  domain         TEXT    NOT NULL,
  severity       TEXT    NOT NULL,
  result         TEXT    NOT NULL,
  source_service TEXT    NOT NULL,
  type_code      TEXT    NOT NULL,
  n              INTEGER NOT NULL,
  PRIMARY KEY (ref_type, audit, category, domain, severity, result, source_service, type_code)
) WITHOUT ROWID;

INSERT INTO journal_event_ref_type_counts
  (ref_type, audit, category, domain, severity, result, source_service, type_code, n)
SELECT t.ref_type, t.audit, t.category, e.domain, e.severity, e.result, e.source_service, e.type_code,
       COUNT(*)
FROM journal_event_ref_types t JOIN journal_events e ON e.event_id = t.event_id
GROUP BY t.ref_type, t.audit, t.category, e.domain, e.severity, e.result, e.source_service, e.type_code;

CREATE TRIGGER journal_event_ref_type_counts_add AFTER INSERT ON journal_event_ref_types BEGIN
  INSERT INTO journal_event_ref_type_counts
    (ref_type, audit, category, domain, severity, result, source_service, type_code, n)
  SELECT NEW.ref_type, NEW.audit, NEW.category, e.domain, e.severity, e.result, e.source_service,
         e.type_code, 1
  FROM journal_events e WHERE e.event_id = NEW.event_id
  ON CONFLICT (ref_type, audit, category, domain, severity, result, source_service, type_code)
  DO UPDATE SET n = n + 1;
END;

-- The event's reference-type rows are uncounted under its columns before they go with it.
DROP TRIGGER IF EXISTS journal_events_drop_derived;
CREATE TRIGGER journal_events_drop_derived AFTER DELETE ON journal_events BEGIN
  DELETE FROM journal_event_texts WHERE rowid = OLD.event_id;
  UPDATE journal_event_ref_type_counts SET n = n - 1
  WHERE (ref_type, audit, category) IN (SELECT ref_type, audit, category FROM journal_event_ref_types
                                        WHERE event_id = OLD.event_id)
    AND domain = OLD.domain AND severity = OLD.severity AND result = OLD.result
    AND source_service = OLD.source_service AND type_code = OLD.type_code;
  DELETE FROM journal_event_ref_types WHERE event_id = OLD.event_id;
END;

-- An event whose columns change takes its reference-type rows (and their counts) along.
CREATE TRIGGER journal_event_ref_type_counts_change
AFTER UPDATE OF category, domain, severity, result, source_service, type_code ON journal_events BEGIN
  UPDATE journal_event_ref_type_counts SET n = n - 1
  WHERE (ref_type, audit, category) IN (SELECT ref_type, audit, category FROM journal_event_ref_types
                                        WHERE event_id = OLD.event_id)
    AND domain = OLD.domain AND severity = OLD.severity AND result = OLD.result
    AND source_service = OLD.source_service AND type_code = OLD.type_code;
  UPDATE journal_event_ref_types SET audit = NEW.category = 'audit', category = NEW.category
  WHERE event_id = NEW.event_id;
  INSERT INTO journal_event_ref_type_counts
    (ref_type, audit, category, domain, severity, result, source_service, type_code, n)
  SELECT t.ref_type, t.audit, t.category, NEW.domain, NEW.severity, NEW.result, NEW.source_service,
         NEW.type_code, COUNT(*)
  FROM journal_event_ref_types t WHERE t.event_id = NEW.event_id
  GROUP BY t.ref_type, t.audit, t.category
  ON CONFLICT (ref_type, audit, category, domain, severity, result, source_service, type_code)
  DO UPDATE SET n = n + excluded.n;
END;
