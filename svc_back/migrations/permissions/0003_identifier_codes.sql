-- Card codes are kept in lower case, the way readers report them, and compared so. Codes stored
-- as typed are lower-cased here; two identifiers in use whose codes then coincide are left as
-- they are for an operator to resolve (the server logs them at start, and the permission slice
-- leaves such a code out, so it reads as unknown). PIN identifiers may share a code, so the
-- uniqueness of a code in use is the store's check, not the schema's; the index stays for look-ups.

DROP INDEX IF EXISTS identifiers_type_code_in_use;

UPDATE identifiers SET code = lower(code)
  WHERE lower(trim(type)) = 'card' AND code <> lower(code);

CREATE INDEX IF NOT EXISTS identifiers_type_code ON identifiers (type, code);

-- The slice changes with the codes: the behaviour service fetches it again.
UPDATE perm_meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) WHERE key = 'version';
