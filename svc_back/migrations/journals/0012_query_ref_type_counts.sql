-- How many reference-type rows each reference type holds, per audit mark and category: a list of
-- the events that refer to objects of one type, with no other condition than categories, is counted
-- by adding up these few rows instead of reading one index entry per event. The triggers keep the
-- numbers in the same transaction as the rows they count.
CREATE TABLE IF NOT EXISTS journal_event_ref_type_counts (
  ref_type TEXT    NOT NULL,
  audit    INTEGER NOT NULL,
  category TEXT    NOT NULL,
  n        INTEGER NOT NULL,
  PRIMARY KEY (ref_type, audit, category)
) WITHOUT ROWID;

INSERT OR REPLACE INTO journal_event_ref_type_counts (ref_type, audit, category, n)
SELECT ref_type, audit, category, COUNT(*) FROM journal_event_ref_types GROUP BY ref_type, audit, category;

CREATE TRIGGER IF NOT EXISTS journal_event_ref_type_counts_add AFTER INSERT ON journal_event_ref_types BEGIN
  INSERT INTO journal_event_ref_type_counts (ref_type, audit, category, n)
  VALUES (NEW.ref_type, NEW.audit, NEW.category, 1)
  ON CONFLICT (ref_type, audit, category) DO UPDATE SET n = n + 1;
END;

CREATE TRIGGER IF NOT EXISTS journal_event_ref_type_counts_drop AFTER DELETE ON journal_event_ref_types BEGIN
  UPDATE journal_event_ref_type_counts SET n = n - 1
  WHERE ref_type = OLD.ref_type AND audit = OLD.audit AND category = OLD.category;
END;

CREATE TRIGGER IF NOT EXISTS journal_event_ref_type_counts_change
AFTER UPDATE OF ref_type, audit, category ON journal_event_ref_types BEGIN
  UPDATE journal_event_ref_type_counts SET n = n - 1
  WHERE ref_type = OLD.ref_type AND audit = OLD.audit AND category = OLD.category;
  INSERT INTO journal_event_ref_type_counts (ref_type, audit, category, n)
  VALUES (NEW.ref_type, NEW.audit, NEW.category, 1)
  ON CONFLICT (ref_type, audit, category) DO UPDATE SET n = n + 1;
END;
