-- Settings kept as JSON rows by key (the backup settings and the state of the last backup run);
-- they live in the hardware-configuration store so that they travel with every backup.
CREATE TABLE IF NOT EXISTS maintenance_settings (
  key        TEXT PRIMARY KEY,
  value      TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
