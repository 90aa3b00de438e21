-- Every column an event list filters on, in one index: a count over several of them (a category
-- with a severity, a severity with a result, any of them within a time window) is read from this
-- index alone instead of fetching each candidate event's row. Pages still walk the time-ordered
-- indexes; this one serves only when it covers the whole condition.
CREATE INDEX IF NOT EXISTS journal_events_by_facets
  ON journal_events (category, domain, severity, result, source_service, type_code, ts_ms);
