-- What the start-up check of the default operator password found, per stored password hash, so
-- that a restart does not derive again what an unchanged hash already answered. A row is keyed by
-- the SHA-256 of the stored hash and its cost descriptor (never the password); the answers hold
-- for the default password that the verifier row (an Argon2id hash of it, as any stored password
-- is kept) still matches, and are all dropped when it no longer does.
CREATE TABLE IF NOT EXISTS default_password_checks (
  credential_digest TEXT NOT NULL PRIMARY KEY,
  on_default        INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS default_password_verifier (
  id            INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
  password_hash TEXT NOT NULL,
  password_kdf  TEXT NOT NULL
);
