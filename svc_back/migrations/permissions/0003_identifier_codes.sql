-- PIN identifiers may share a code (two persons may choose the same digits), so the uniqueness of
-- a code in use is the store's check, which exempts them, not the schema's; the index stays for
-- look-ups.

DROP INDEX IF EXISTS identifiers_type_code_in_use;

CREATE INDEX IF NOT EXISTS identifiers_type_code ON identifiers (type, code);
