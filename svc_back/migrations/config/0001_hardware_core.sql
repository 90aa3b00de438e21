-- Hardware configuration store: controllers, lines, devices, their components and pending
-- revisions, the vendor catalogue, and the access-object tables the configuration slices read.

CREATE TABLE IF NOT EXISTS server_settings (
  key        TEXT PRIMARY KEY,
  value      TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS controllers (
  id                 INTEGER PRIMARY KEY AUTOINCREMENT,
  controller_serial  TEXT NOT NULL UNIQUE,
  enabled            INTEGER NOT NULL DEFAULT 1,
  role               TEXT NOT NULL DEFAULT '',
  ip_or_dns          TEXT,
  fw_version         TEXT,
  timezone_ntp_json  TEXT,
  backup_config_json TEXT,
  props_json         TEXT,
  created_at         TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at         TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS lines (
  id                INTEGER PRIMARY KEY AUTOINCREMENT,
  controller_serial TEXT NOT NULL,
  line_no           INTEGER NOT NULL CHECK (line_no > 0),
  port              TEXT NOT NULL DEFAULT '',
  baudrate          INTEGER NOT NULL DEFAULT 0,
  enabled           INTEGER NOT NULL DEFAULT 1,
  mode              TEXT NOT NULL DEFAULT 'normal',
  read_timeout_ms   INTEGER NOT NULL DEFAULT 40,
  props_json        TEXT,
  created_at        TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at        TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (controller_serial, line_no)
);
CREATE INDEX IF NOT EXISTS lines_port ON lines (controller_serial, port);

CREATE TABLE IF NOT EXISTS vendors (
  vendor_code INTEGER NOT NULL UNIQUE,
  vendor_name TEXT NOT NULL,
  updated_at  TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS vendor_models (
  vendor_code INTEGER NOT NULL,
  model       INTEGER NOT NULL,
  model_name  TEXT NOT NULL,
  updated_at  TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (vendor_code, model)
);

-- Devices keep their rows when their line is deleted: an operator moves or removes them.
CREATE TABLE IF NOT EXISTS devices (
  device_id         INTEGER PRIMARY KEY AUTOINCREMENT,
  controller_serial TEXT NOT NULL,
  line_no           INTEGER NOT NULL DEFAULT 0,
  osdp_addr         INTEGER NOT NULL DEFAULT 0,
  enabled           INTEGER NOT NULL DEFAULT 0,
  pid_vendor_code   INTEGER,
  pid_model         INTEGER,
  pid_version       INTEGER,
  serial_number     INTEGER,
  fw_version        INTEGER,
  capabilities_json TEXT,
  device_props_json TEXT,
  state             TEXT NOT NULL DEFAULT 'unknown',
  created_at        TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at        TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS devices_line ON devices (controller_serial, line_no, osdp_addr);

CREATE TABLE IF NOT EXISTS device_components (
  device_id        INTEGER NOT NULL REFERENCES devices (device_id) ON DELETE CASCADE,
  component_type   TEXT NOT NULL,
  component_dev_no INTEGER NOT NULL,
  props_json       TEXT,
  PRIMARY KEY (device_id, component_type, component_dev_no)
);

CREATE TABLE IF NOT EXISTS device_revision (
  device_id         INTEGER PRIMARY KEY REFERENCES devices (device_id) ON DELETE CASCADE,
  detected_at       TEXT NOT NULL DEFAULT (datetime('now')),
  passport_json     TEXT,
  capabilities_json TEXT
);

CREATE TABLE IF NOT EXISTS access_objects (
  access_object_id  INTEGER PRIMARY KEY AUTOINCREMENT,
  controller_serial TEXT NOT NULL,
  type              TEXT NOT NULL,
  name              TEXT NOT NULL DEFAULT '',
  uao               TEXT,
  enabled           INTEGER NOT NULL DEFAULT 1,
  status            TEXT NOT NULL DEFAULT 'active',
  direction_mode    TEXT,
  props_json        TEXT,
  created_at        TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at        TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS access_objects_controller ON access_objects (controller_serial);

CREATE TABLE IF NOT EXISTS access_object_components (
  access_object_id     INTEGER NOT NULL REFERENCES access_objects (access_object_id) ON DELETE CASCADE,
  component_type       TEXT NOT NULL,
  component_acc_obj_no INTEGER NOT NULL,
  props_json           TEXT,
  PRIMARY KEY (access_object_id, component_type, component_acc_obj_no)
);

CREATE TABLE IF NOT EXISTS access_object_tags (
  access_object_id INTEGER NOT NULL REFERENCES access_objects (access_object_id) ON DELETE CASCADE,
  tag              TEXT NOT NULL,
  PRIMARY KEY (access_object_id, tag)
);

CREATE TABLE IF NOT EXISTS component_bindings (
  device_id            INTEGER NOT NULL REFERENCES devices (device_id) ON DELETE CASCADE,
  component_type       TEXT NOT NULL,
  component_dev_no     INTEGER NOT NULL,
  access_object_id     INTEGER NOT NULL REFERENCES access_objects (access_object_id) ON DELETE CASCADE,
  component_acc_obj_no INTEGER NOT NULL,
  PRIMARY KEY (device_id, component_type, component_dev_no, access_object_id, component_acc_obj_no)
);
CREATE INDEX IF NOT EXISTS component_bindings_ao ON component_bindings (access_object_id);
