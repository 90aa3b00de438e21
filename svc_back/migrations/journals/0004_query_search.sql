-- Newest-first lists filtered by category or by domain alone walk these in time order.
CREATE INDEX IF NOT EXISTS journal_events_by_category ON journal_events (category, ts_ms, event_id);
CREATE INDEX IF NOT EXISTS journal_events_by_domain ON journal_events (domain, ts_ms, event_id);

-- Text search: per event its summary and its reference labels, one per line, indexed by trigrams
-- (every run of three characters, case folded). The index only narrows the candidates of a search;
-- whether an event matches is still decided by the LIKE rule over the summary and each label.
CREATE VIRTUAL TABLE IF NOT EXISTS journal_event_texts USING fts5 (body, tokenize = 'trigram');

CREATE TRIGGER IF NOT EXISTS journal_event_texts_add AFTER INSERT ON journal_events BEGIN
  INSERT INTO journal_event_texts (rowid, body) VALUES (NEW.event_id, NEW.summary);
END;

CREATE TRIGGER IF NOT EXISTS journal_event_texts_label AFTER INSERT ON journal_event_refs
WHEN NEW.label <> '' BEGIN
  UPDATE journal_event_texts SET body = body || char(10) || NEW.label WHERE rowid = NEW.event_id;
END;

-- The reference types of each event in time order: a list of the events that refer to objects of
-- one type walks that type newest first instead of probing the references of every event.
CREATE TABLE IF NOT EXISTS journal_event_ref_types (
  ref_type TEXT    NOT NULL,
  ts_ms    INTEGER NOT NULL,
  event_id INTEGER NOT NULL,
  PRIMARY KEY (ref_type, ts_ms, event_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS journal_event_ref_types_by_event ON journal_event_ref_types (event_id);

CREATE TRIGGER IF NOT EXISTS journal_event_ref_types_add AFTER INSERT ON journal_event_refs BEGIN
  INSERT OR IGNORE INTO journal_event_ref_types (ref_type, ts_ms, event_id)
  SELECT NEW.ref_type, e.ts_ms, NEW.event_id FROM journal_events e WHERE e.event_id = NEW.event_id;
END;

CREATE TRIGGER IF NOT EXISTS journal_events_drop_derived AFTER DELETE ON journal_events BEGIN
  DELETE FROM journal_event_texts WHERE rowid = OLD.event_id;
  DELETE FROM journal_event_ref_types WHERE event_id = OLD.event_id;
END;

INSERT OR IGNORE INTO journal_event_ref_types (ref_type, ts_ms, event_id)
SELECT r.ref_type, e.ts_ms, r.event_id FROM journal_event_refs r JOIN journal_events e ON e.event_id = r.event_id;

INSERT INTO journal_event_texts (rowid, body)
SELECT e.event_id,
       e.summary || coalesce((SELECT group_concat(char(10) || r.label, '') FROM journal_event_refs r
                              WHERE r.event_id = e.event_id AND r.label <> ''), '')
FROM journal_events e;
