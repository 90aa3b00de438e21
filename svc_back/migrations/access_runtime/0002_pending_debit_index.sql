-- The decision read of a pass counter sums the debits of that pass still waiting for delivery.
CREATE INDEX runtime_outbox_pending_debit ON runtime_outbox (json_extract(payload_json, '$.passId'))
  WHERE status = 'pending' AND kind = 'quota.debit';
