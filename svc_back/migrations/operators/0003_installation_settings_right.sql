-- The right to change the installation's settings (the attention thresholds, the interface
-- settings), held by the administrator role.
INSERT OR IGNORE INTO operator_role_permissions (role_id, permission_key)
SELECT id, 'equipment.settings.full' FROM operator_roles WHERE code = 'admin';
