-- A search of two characters is shorter than the trigrams of the text index: its events are found
-- in an index of words instead, per event each pair of adjacent characters of its kept text (folded,
-- a line break in no pair) and one word per filterable event column and per reference type the
-- event has, each word the value's bytes in hexadecimal behind a letter naming what it is
-- (text_pairs() writes the pairs). A count of such a search with filters on those columns and on
-- reference types is then one query of the words, answered from the index alone.
--
-- The index is not written by the append: the journal server's indexer adds the events above
-- journal_event_search_state.indexed_to in small batches of its own and moves that mark, and a
-- search reads the index for the events up to the mark and the events above it one by one. The
-- index keeps no copy of the words: a row is taken out with the very words it went in with, so a
-- change of an indexed event (deleted, its columns changed, a reference stored after it) takes the
-- row's words out before it (from the same view) and writes them again after it.
CREATE VIRTUAL TABLE IF NOT EXISTS journal_event_search USING fts5 (
  words, content = '', detail = none, columnsize = 0, tokenize = 'ascii');

CREATE TABLE IF NOT EXISTS journal_event_search_state (
  only       INTEGER PRIMARY KEY CHECK (only = 1),
  indexed_to INTEGER NOT NULL
);
INSERT OR IGNORE INTO journal_event_search_state (only, indexed_to) VALUES (1, 0);

DROP VIEW IF EXISTS journal_event_search_words;
CREATE VIEW journal_event_search_words (event_id, words) AS
SELECT e.event_id,
       text_pairs((SELECT c.c0 FROM journal_event_texts_content c WHERE c.id = e.event_id)) ||
       ' c' || hex(e.category) || ' d' || hex(e.domain) || ' s' || hex(e.severity) ||
       ' r' || hex(e.result) || ' t' || hex(e.type_code) || ' v' || hex(e.source_service) ||
       coalesce((SELECT group_concat(' k' || hex(t.ref_type), '') FROM journal_event_ref_types t
                 WHERE t.event_id = e.event_id), '')
FROM journal_events e;

-- An indexed event that goes leaves the index; when it is the newest, the mark goes down to the
-- newest one left, so that an event stored later under the same id is indexed again.
DROP TRIGGER IF EXISTS journal_event_search_drop;
CREATE TRIGGER journal_event_search_drop BEFORE DELETE ON journal_events
WHEN OLD.event_id <= (SELECT indexed_to FROM journal_event_search_state) BEGIN
  INSERT INTO journal_event_search (journal_event_search, rowid, words)
  SELECT 'delete', w.event_id, w.words FROM journal_event_search_words w WHERE w.event_id = OLD.event_id;
  UPDATE journal_event_search_state
  SET indexed_to = coalesce((SELECT MAX(e.event_id) FROM journal_events e
                             WHERE e.event_id < OLD.event_id), 0)
  WHERE NOT EXISTS (SELECT 1 FROM journal_events e WHERE e.event_id > OLD.event_id);
END;

DROP TRIGGER IF EXISTS journal_event_search_before_change;
CREATE TRIGGER journal_event_search_before_change
BEFORE UPDATE OF category, domain, severity, result, source_service, type_code ON journal_events
WHEN OLD.event_id <= (SELECT indexed_to FROM journal_event_search_state) BEGIN
  INSERT INTO journal_event_search (journal_event_search, rowid, words)
  SELECT 'delete', w.event_id, w.words FROM journal_event_search_words w WHERE w.event_id = OLD.event_id;
END;

DROP TRIGGER IF EXISTS journal_event_search_after_change;
CREATE TRIGGER journal_event_search_after_change
AFTER UPDATE OF category, domain, severity, result, source_service, type_code ON journal_events
WHEN NEW.event_id <= (SELECT indexed_to FROM journal_event_search_state) BEGIN
  INSERT INTO journal_event_search (rowid, words)
  SELECT w.event_id, w.words FROM journal_event_search_words w WHERE w.event_id = NEW.event_id;
END;

-- A reference stored after its indexed event changes the event's kept text and reference types:
-- its words are taken out first and written again once both have changed (one trigger, in order).
-- The append stores an event's references before the event, above the mark: for those the steps
-- on the index find nothing to do.
DROP TRIGGER IF EXISTS journal_event_texts_label;
DROP TRIGGER IF EXISTS journal_event_ref_types_add;
CREATE TRIGGER journal_event_ref_types_add AFTER INSERT ON journal_event_refs BEGIN
  INSERT INTO journal_event_search (journal_event_search, rowid, words)
  SELECT 'delete', w.event_id, w.words FROM journal_event_search_words w
  WHERE w.event_id = NEW.event_id AND NEW.event_id <= (SELECT indexed_to FROM journal_event_search_state);
  UPDATE journal_event_texts SET body = body || char(10) || casefold(NEW.label)
  WHERE rowid = NEW.event_id AND NEW.label <> '';
  INSERT OR IGNORE INTO journal_event_ref_types (ref_type, ts_ms, event_id, audit, category)
  SELECT NEW.ref_type, e.ts_ms, NEW.event_id, e.category = 'audit', e.category FROM journal_events e
  WHERE e.event_id = NEW.event_id;
  INSERT INTO journal_event_search (rowid, words)
  SELECT w.event_id, w.words FROM journal_event_search_words w
  WHERE w.event_id = NEW.event_id AND NEW.event_id <= (SELECT indexed_to FROM journal_event_search_state);
END;
