-- The text of each event kept for searches (its summary and its reference labels, one per line)
-- is kept case folded by the Unicode rules (casefold(), which every connection of the store
-- has): a search folds its own text the same way and looks for it in the stored one, so that
-- «иванова» finds what «Иванова» finds, in every script and not in ASCII alone. The trigram index
-- over the text folds case itself; folding first changes none of its pieces but the case. The
-- hashed event rows are not touched.
DROP TRIGGER IF EXISTS journal_event_texts_add;
CREATE TRIGGER journal_event_texts_add AFTER INSERT ON journal_events BEGIN
  INSERT INTO journal_event_texts (rowid, body)
  VALUES (NEW.event_id,
          casefold(NEW.summary || coalesce((SELECT group_concat(char(10) || r.label, '')
                                            FROM journal_event_refs r
                                            WHERE r.event_id = NEW.event_id AND r.label <> ''), '')));
  INSERT OR IGNORE INTO journal_event_ref_types (ref_type, ts_ms, event_id, audit, category)
  SELECT r.ref_type, NEW.ts_ms, NEW.event_id, NEW.category = 'audit', NEW.category FROM journal_event_refs r
  WHERE r.event_id = NEW.event_id;
END;

DROP TRIGGER IF EXISTS journal_event_texts_label;
CREATE TRIGGER journal_event_texts_label AFTER INSERT ON journal_event_refs
WHEN NEW.label <> '' BEGIN
  UPDATE journal_event_texts SET body = body || char(10) || casefold(NEW.label)
  WHERE rowid = NEW.event_id;
END;

-- The texts already kept, folded once (only those that change).
UPDATE journal_event_texts SET body = casefold(body)
WHERE rowid IN (SELECT id FROM journal_event_texts_content WHERE c0 <> casefold(c0));
