-- Indexes for the event query's filters that the first migration left to a scan: severity, result
-- and source service (each answers its count and its newest-first page from the index), and the
-- reference types of one event (the "has a reference of type" filter probes it per event).
CREATE INDEX IF NOT EXISTS journal_events_by_severity ON journal_events (severity, ts_ms, event_id);
CREATE INDEX IF NOT EXISTS journal_events_by_result ON journal_events (result, ts_ms, event_id);
CREATE INDEX IF NOT EXISTS journal_events_by_source ON journal_events (source_service, ts_ms, event_id);
CREATE INDEX IF NOT EXISTS journal_event_refs_by_event_type ON journal_event_refs (event_id, ref_type);
