-- Identifier types are kept trimmed and in lower case, as card codes are, and compared so. Types
-- stored as typed are normalised here; two identifiers in use whose type and code then coincide
-- are left as they are for an operator to resolve (the server logs such cards at start, and the
-- permission slice leaves such a code out, so it reads as unknown).

UPDATE identifiers SET type = lower(trim(type)) WHERE type <> lower(trim(type));

-- The slice changes with the types: the behaviour service fetches it again.
UPDATE perm_meta SET value = CAST(CAST(value AS INTEGER) + 1 AS TEXT) WHERE key = 'version';
