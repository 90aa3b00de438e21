-- Operator accounts, their local passwords and personal permission keys, roles and their keys,
-- sign-in sessions and the security settings.

CREATE TABLE IF NOT EXISTS operator_roles (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  code        TEXT NOT NULL UNIQUE,
  name        TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  built_in    INTEGER NOT NULL DEFAULT 0,
  created_at  TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS operator_role_permissions (
  role_id        INTEGER NOT NULL REFERENCES operator_roles(id) ON DELETE CASCADE,
  permission_key TEXT NOT NULL,
  PRIMARY KEY (role_id, permission_key)
);

CREATE TABLE IF NOT EXISTS operators (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  login         TEXT NOT NULL UNIQUE,
  display_name  TEXT NOT NULL DEFAULT '',
  status        TEXT NOT NULL DEFAULT 'active',
  role_id       INTEGER REFERENCES operator_roles(id),
  auth_provider TEXT NOT NULL DEFAULT 'local',
  created_at    TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at    TEXT NOT NULL DEFAULT (datetime('now')),
  last_login_at TEXT
);
CREATE INDEX IF NOT EXISTS operators_role_id ON operators(role_id);

CREATE TABLE IF NOT EXISTS operator_local_credentials (
  operator_id          INTEGER NOT NULL UNIQUE REFERENCES operators(id) ON DELETE CASCADE,
  password_hash        TEXT NOT NULL,
  password_kdf         TEXT NOT NULL,
  password_changed_at  TEXT,
  must_change_password INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS operator_permissions (
  operator_id    INTEGER NOT NULL REFERENCES operators(id) ON DELETE CASCADE,
  permission_key TEXT NOT NULL,
  PRIMARY KEY (operator_id, permission_key)
);

CREATE TABLE IF NOT EXISTS operator_sessions (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id_hash TEXT NOT NULL UNIQUE,
  operator_id     INTEGER NOT NULL REFERENCES operators(id) ON DELETE CASCADE,
  created_at      TEXT NOT NULL,
  expires_at      TEXT NOT NULL,
  last_seen_at    TEXT NOT NULL,
  user_agent      TEXT NOT NULL DEFAULT '',
  remote_addr     TEXT NOT NULL DEFAULT '',
  revoked_at      TEXT
);
CREATE INDEX IF NOT EXISTS operator_sessions_operator_id ON operator_sessions(operator_id);

CREATE TABLE IF NOT EXISTS security_settings (
  key        TEXT NOT NULL PRIMARY KEY,
  value      TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- The administrator role: the highest level of every area.
INSERT INTO operator_roles (code, name, description, built_in)
VALUES ('admin', 'Администратор', 'Полный доступ ко всем разделам системы', 1);

INSERT INTO operator_role_permissions (role_id, permission_key)
SELECT r.id, k.key FROM operator_roles r, (
  SELECT 'equipment.devices.full' AS key UNION ALL
  SELECT 'equipment.firmware.full' UNION ALL
  SELECT 'equipment.backup.full' UNION ALL
  SELECT 'equipment.tls.full' UNION ALL
  SELECT 'access.config.full' UNION ALL
  SELECT 'access.runtime.full' UNION ALL
  SELECT 'iam.persons.full' UNION ALL
  SELECT 'iam.passes.full' UNION ALL
  SELECT 'iam.templates.full' UNION ALL
  SELECT 'security.operators.full' UNION ALL
  SELECT 'security.roles.full' UNION ALL
  SELECT 'security.secrets.full' UNION ALL
  SELECT 'security.audit.read' UNION ALL
  SELECT 'journal.events.read' UNION ALL
  SELECT 'journal.alarms.full' UNION ALL
  SELECT 'journal.archive.full' UNION ALL
  SELECT 'journal.integrity.read'
) k WHERE r.code = 'admin';
