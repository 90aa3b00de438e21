// Controllers store: the master controller upsert and the controller reads and updates.
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// ScanController reads these columns by position, 0 to 7, so a change of order or a new column
// must be made in both places. The trailing space lets callers append WHERE or ORDER BY directly.
constexpr const char* kControllerColumns =
    "SELECT controller_serial, enabled, role, ip_or_dns, fw_version, timezone_ntp_json, "
    "backup_config_json, "
    "props_json FROM controllers ";

ControllerDTO ScanController(const db::Row& r) {
  ControllerDTO c;
  c.controller_serial = r.Text(0);
  c.enabled = r.Int(1) != 0;
  c.role = r.Text(2);
  c.ip_or_dns = r.OptText(3);
  c.fw_version = r.OptText(4);
  c.timezone_ntp = ParseObjectColumn(r.OptText(5));
  c.backup_config = ParseObjectColumn(r.OptText(6));
  c.props = ParseObjectColumn(r.OptText(7));
  return c;
}

}  // namespace

// On an existing serial only enabled, role and updated_at are overwritten; the address, firmware
// version and JSON columns keep their values. Calling it again with the same serial therefore adds
// no second row.
Status UpsertMasterController(db::Store& db, const std::string& serial) {
  return db.Exec(
      "INSERT INTO controllers (controller_serial, enabled, role, updated_at) VALUES (?, 1, "
      "'master', datetime('now')) "
      "ON CONFLICT(controller_serial) DO UPDATE SET enabled=1, role='master', "
      "updated_at=datetime('now')",
      {serial});
}

Result<std::vector<ControllerDTO>> ListControllers(db::Store& db) {
  std::vector<ControllerDTO> out;
  ACS_RETURN_IF_ERROR(db.Query(std::string(kControllerColumns) + "ORDER BY controller_serial", {},
                               [&](const db::Row& r) {
                                 out.push_back(ScanController(r));
                                 return Status::Ok();
                               }));
  return out;
}

Result<std::optional<ControllerDTO>> GetController(db::Store& db, const std::string& serial) {
  ACS_ASSIGN_OR_RETURN(
      auto row,
      db.QueryRow(std::string(kControllerColumns) + "WHERE controller_serial=?", {serial}));
  // No row is a successful result with an empty optional, so callers can tell a missing controller
  // from a failed query.
  if (!row) return std::optional<ControllerDTO>();
  return std::optional<ControllerDTO>(ScanController(*row));
}

// Builds the SET list from the members that are present and returns the number of rows changed,
// which is 0 for an unknown serial.
Result<int64_t> UpdateController(db::Store& db, const std::string& serial,
                                 const ControllerUpdateDTO& upd) {
  std::vector<std::string> sets;
  std::vector<db::Value> args;
  if (upd.enabled) {
    sets.push_back("enabled=?");
    args.push_back(db::BoolValue(*upd.enabled));
  }
  // Both helpers push one fragment and one argument together, which keeps the n-th placeholder
  // matched to the n-th value. The fragments are literals from this function; request values
  // travel only as bound arguments.
  auto text = [&](const char* col, const std::optional<std::string>& v) {
    if (!v) return;
    sets.push_back(col);
    args.push_back(*v);
  };
  auto obj = [&](const char* col, const std::optional<Json>& v) {
    if (!v) return;
    sets.push_back(col);
    args.push_back(EncodeColumn(*v));
  };
  text("role=?", upd.role);
  text("ip_or_dns=?", upd.ip_or_dns);
  text("fw_version=?", upd.fw_version);
  obj("timezone_ntp_json=?", upd.timezone_ntp);
  obj("backup_config_json=?", upd.backup_config);
  obj("props_json=?", upd.props);
  // Leaves before any SQL runs, so an empty update does not move updated_at.
  if (sets.empty()) return int64_t{0};
  std::string sql = "UPDATE controllers SET ";
  // The comma after each fragment is valid because updated_at closes the list: enabled and role
  // give "SET enabled=?, role=?, updated_at=datetime('now') WHERE controller_serial=?".
  for (const auto& s : sets) sql += s + ", ";
  sql += "updated_at=datetime('now') WHERE controller_serial=?";
  // Pushed last because its placeholder is the last one in the statement.
  args.push_back(serial);
  return db.ExecChanges(sql, args);
}

}  // namespace acs::hwapi
