-- One device per OSDP address of a line: a new record, or a record moved to another line or
-- address, is refused while another device of the same controller holds that line and address
-- (devices on no line, line 0, are not counted). Triggers rather than a unique index, so that a
-- store that already holds such twins (two programs took in one detection each) still opens:
-- the twins stay as they are, and editing one without moving it is not refused, until an
-- operator resets, deletes or moves the one too many.
CREATE TRIGGER IF NOT EXISTS devices_address_unique_insert
BEFORE INSERT ON devices
WHEN NEW.line_no > 0 AND EXISTS (
  SELECT 1 FROM devices
  WHERE controller_serial = NEW.controller_serial AND line_no = NEW.line_no
    AND osdp_addr = NEW.osdp_addr)
BEGIN
  SELECT RAISE(ABORT, 'requested address is already used on this line');
END;

CREATE TRIGGER IF NOT EXISTS devices_address_unique_update
BEFORE UPDATE OF controller_serial, line_no, osdp_addr ON devices
WHEN NEW.line_no > 0
  AND (NEW.controller_serial IS NOT OLD.controller_serial OR NEW.line_no IS NOT OLD.line_no
       OR NEW.osdp_addr IS NOT OLD.osdp_addr)
  AND EXISTS (
    SELECT 1 FROM devices
    WHERE controller_serial = NEW.controller_serial AND line_no = NEW.line_no
      AND osdp_addr = NEW.osdp_addr AND device_id <> NEW.device_id)
BEGIN
  SELECT RAISE(ABORT, 'requested address is already used on this line');
END;
