-- How many events each combination of the filterable event columns holds. A list filtered on those
-- columns alone (no time bounds, references, marks or text) is counted by adding up the few
-- matching rows here instead of reading one index entry per event. The triggers keep the numbers in
-- the same transaction as the events they count.
CREATE TABLE IF NOT EXISTS journal_event_counts (
  category       TEXT    NOT NULL,
  domain         TEXT    NOT NULL,
  severity       TEXT    NOT NULL,
  result         TEXT    NOT NULL,
  source_service TEXT    NOT NULL,
  type_code      TEXT    NOT NULL,
  n              INTEGER NOT NULL,
  PRIMARY KEY (category, domain, severity, result, source_service, type_code)
) WITHOUT ROWID;

INSERT OR REPLACE INTO journal_event_counts (category, domain, severity, result, source_service, type_code, n)
SELECT category, domain, severity, result, source_service, type_code, COUNT(*) FROM journal_events
GROUP BY category, domain, severity, result, source_service, type_code;

CREATE TRIGGER IF NOT EXISTS journal_event_counts_add AFTER INSERT ON journal_events BEGIN
  INSERT INTO journal_event_counts (category, domain, severity, result, source_service, type_code, n)
  VALUES (NEW.category, NEW.domain, NEW.severity, NEW.result, NEW.source_service, NEW.type_code, 1)
  ON CONFLICT (category, domain, severity, result, source_service, type_code) DO UPDATE SET n = n + 1;
END;

CREATE TRIGGER IF NOT EXISTS journal_event_counts_drop AFTER DELETE ON journal_events BEGIN
  UPDATE journal_event_counts SET n = n - 1
  WHERE category = OLD.category AND domain = OLD.domain AND severity = OLD.severity
    AND result = OLD.result AND source_service = OLD.source_service AND type_code = OLD.type_code;
END;

CREATE TRIGGER IF NOT EXISTS journal_event_counts_change
AFTER UPDATE OF category, domain, severity, result, source_service, type_code ON journal_events BEGIN
  UPDATE journal_event_counts SET n = n - 1
  WHERE category = OLD.category AND domain = OLD.domain AND severity = OLD.severity
    AND result = OLD.result AND source_service = OLD.source_service AND type_code = OLD.type_code;
  INSERT INTO journal_event_counts (category, domain, severity, result, source_service, type_code, n)
  VALUES (NEW.category, NEW.domain, NEW.severity, NEW.result, NEW.source_service, NEW.type_code, 1)
  ON CONFLICT (category, domain, severity, result, source_service, type_code) DO UPDATE SET n = n + 1;
END;
