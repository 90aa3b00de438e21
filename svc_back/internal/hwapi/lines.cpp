// Line store: reading, creating, updating (with creation on demand), deleting, validation,
// adapter-identity uniqueness and the invariants of a port shared by a GATEWAY pair.
#include "common/lineport/lineport.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/line_types.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// ScanLine reads these columns by position, so their order can only change together with its
// indexes. The trailing space lets callers append a WHERE clause.
constexpr const char* kLineColumns =
    "SELECT controller_serial, line_no, port, baudrate, enabled, mode, read_timeout_ms, props_json "
    "FROM lines ";

// The line type and the adapter identity have no columns of their own and are derived from
// props_json. Props are therefore decoded first, and ApplyLineCapabilities comes last because it
// reads both.
LineDTO ScanLine(const db::Row& r) {
  LineDTO l;
  l.controller_serial = r.Text(0);
  l.line_no = r.Int(1);
  l.port = r.Text(2);
  l.baudrate = r.Int(3);
  l.enabled = r.Int(4) != 0;
  l.mode = r.Text(5);
  l.read_timeout_ms = r.Int(6);
  l.props = ParseObjectColumn(r.OptText(7));
  l.line_type = LineTypeFromProps(l.props);
  ApplyLineAdapterIdentityFromProps(l);
  ApplyLineCapabilities(l);
  return l;
}

// Fills only a blank mode and a timeout of exactly 0. A negative timeout is left for
// ValidateLineV5 to refuse.
void ApplyLineDefaults(LineDTO& l) {
  if (text::TrimSpace(l.mode).empty()) l.mode = "normal";
  if (l.read_timeout_ms == 0) l.read_timeout_ms = 40;
}

Status ApplyPairInvariantsTx(db::Tx& tx, const std::string& serial, const std::string& port_in,
                             int64_t source_no) {
  std::string port = text::TrimSpace(port_in);
  if (port.empty()) return Status::Ok();
  struct PairRow {
    int64_t line_no, baudrate, enabled;
    std::string mode;
  };
  std::vector<PairRow> rows;
  ACS_RETURN_IF_ERROR(
      tx.Query("SELECT line_no, baudrate, enabled, mode FROM lines WHERE controller_serial=? AND "
               "port=? ORDER BY line_no",
               {serial, port}, [&](const db::Row& r) {
                 rows.push_back({r.Int(0), r.Int(1), r.Int(2), r.Text(3)});
                 return Status::Ok();
               }));
  if (rows.size() < 2) return Status::Ok();
  // ValidateLineV5 counts the port's lines before the transaction begins; this applies the limit
  // again to the rows as they stand after the write.
  if (rows.size() > 2) {
    return InvalidArgumentError("invalid config: port " + text::Quote(port) +
                                " is used by more than two lines");
  }
  // When source_no is neither of the two rows, which is possible for a port the written line has
  // just left, the lower line number is the model.
  const PairRow& src = rows[1].line_no == source_no ? rows[1] : rows[0];
  if (rows[0].mode != src.mode || rows[1].mode != src.mode) {
    ACS_RETURN_IF_ERROR(tx.Exec(
        "UPDATE lines SET mode=?, updated_at=datetime('now') WHERE controller_serial=? AND port=?",
        {src.mode, serial, port}));
  }
  // Lines of a pair in normal mode keep their own enabled flag and baudrate; only a reserved pair
  // has to share them.
  if (src.mode == "reserved") {
    ACS_RETURN_IF_ERROR(
        tx.Exec("UPDATE lines SET enabled=?, baudrate=?, updated_at=datetime('now') WHERE "
                "controller_serial=? AND port=?",
                {src.enabled, src.baudrate, serial, port}));
  }
  return Status::Ok();
}

}  // namespace

Result<std::vector<LineDTO>> ListLines(db::Store& db, const std::string& serial) {
  std::vector<LineDTO> out;
  ACS_RETURN_IF_ERROR(
      db.Query(std::string(kLineColumns) + "WHERE controller_serial=? ORDER BY line_no", {serial},
               [&](const db::Row& r) {
                 out.push_back(ScanLine(r));
                 return Status::Ok();
               }));
  return out;
}

// A line that does not exist is a success with an empty optional, distinct from a failed query.
// UpdateLine depends on this to decide whether to create the line.
Result<std::optional<LineDTO>> GetLine(db::Store& db, const std::string& serial, int64_t line_no) {
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow(std::string(kLineColumns) + "WHERE controller_serial=? AND line_no=?",
                            {serial, line_no}));
  if (!row) return std::optional<LineDTO>();
  return std::optional<LineDTO>(ScanLine(*row));
}

// A blank port gives an empty list, so lines stored without a port never count as sharing one.
// Leaving out the excluded line keeps a line being updated from conflicting with its own stored
// row.
Result<std::vector<int64_t>> ListOtherLineNosByPort(db::Store& db, const std::string& serial,
                                                    const std::string& port_in, int64_t excluded) {
  std::vector<int64_t> out;
  std::string port = text::TrimSpace(port_in);
  if (port.empty()) return out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT line_no FROM lines WHERE controller_serial=? AND trim(port)=? AND "
               "line_no<>? ORDER BY line_no",
               {serial, port, excluded}, [&](const db::Row& r) {
                 out.push_back(r.Int(0));
                 return Status::Ok();
               }));
  return out;
}

// Uniqueness holds within one controller and among lines with the same adapter. A MAC or a serial
// alone is enough for a conflict, and both are compared without regard to case: "AB:01" collides
// with a stored "ab:01". A line with no adapter, or with neither value, has nothing to compare and
// passes.
Status ValidateLineAdapterIdentityUnique(db::Store& db, const LineDTO& line) {
  if (text::TrimSpace(line.line_adapter).empty()) return Status::Ok();
  std::string mac = NormalizeLineAdapterMac(line.line_adapter_mac);
  std::string serial = text::TrimSpace(line.line_adapter_serial);
  if (mac.empty() && serial.empty()) return Status::Ok();
  ACS_ASSIGN_OR_RETURN(auto lines, ListLines(db, line.controller_serial));
  for (const LineDTO& other : lines) {
    if (other.line_no == line.line_no) continue;
    if (!text::EqualFold(other.line_adapter, line.line_adapter)) continue;
    if (!mac.empty() && NormalizeLineAdapterMac(other.line_adapter_mac) == mac) {
      return InvalidArgumentError("lineAdapterMac " + text::Quote(mac) +
                                  " is already used by line " + std::to_string(other.line_no));
    }
    if (!serial.empty() && text::EqualFold(text::TrimSpace(other.line_adapter_serial), serial)) {
      return InvalidArgumentError("lineAdapterSerial " + text::Quote(serial) +
                                  " is already used by line " + std::to_string(other.line_no));
    }
  }
  return Status::Ok();
}

// Expects a line that already has its defaults and its normalised type, as PrepareLineForStore
// leaves it: a timeout of 0 or a blank mode is refused here, not filled in. The mode must match
// exactly, without surrounding spaces.
Status ValidateLineV5(db::Store& db, const LineDTO& line) {
  if (text::TrimSpace(line.controller_serial).empty())
    return InvalidArgumentError("controllerSerial is required");
  if (line.line_no <= 0) return InvalidArgumentError("lineNo must be > 0");
  if (line.read_timeout_ms < 20 || line.read_timeout_ms > 4000) {
    return InvalidArgumentError("readTimeoutMs must be between 20 and 4000");
  }
  std::string type = NormalizeLineType(line.line_type);
  // A baudrate of 0 or less passes only for TCP. A positive one goes through the speed check below
  // for every type, TCP included.
  if (line.baudrate <= 0 && type != "TCP") return InvalidArgumentError(kErrInvalidBaudrate);
  // A speed no port takes would leave the line dark, with the reason only in a log.
  if (line.baudrate > 0)
    ACS_RETURN_IF_ERROR(lineport::CheckSerialBaudrate("baudrate", line.baudrate));
  if (line.port.size() > kMaxLinePortBytes) {
    return InvalidArgumentError("port must be at most " + std::to_string(kMaxLinePortBytes) +
                                " bytes");
  }
  if (!text::TrimSpace(line.line_adapter).empty() && type != "TCP") {
    return InvalidArgumentError(kErrLineAdapterRequiresTCP);
  }
  ACS_RETURN_IF_ERROR(ValidateLineAdapterIdentityUnique(db, line));
  if (line.mode != "normal" && line.mode != "reserved") {
    return InvalidArgumentError("invalid mode " + text::Quote(line.mode) +
                                " (expected normal|reserved)");
  }
  ACS_ASSIGN_OR_RETURN(auto others,
                       ListOtherLineNosByPort(db, line.controller_serial, line.port, line.line_no));
  if (type.empty()) return InvalidArgumentError(kErrLineTypeRequired);
  if (line.mode == "reserved" && type != "GATEWAY") {
    return InvalidArgumentError("mode reserved is allowed only for lineType GATEWAY");
  }
  // The line itself is not in others, so one entry makes the permitted pair, while two would make
  // this the third line on the port.
  if (type == "GATEWAY" && others.size() > 1) {
    return InvalidArgumentError("port " + text::Quote(line.port) +
                                " already used by more than one other line");
  }
  if (type != "GATEWAY" && !others.empty()) return InvalidArgumentError(kErrGatewayOnlySharedPort);
  // A port the OSDP service would refuse to open is refused here, by the same rule; a line may be
  // stored without a port.
  if (!line.port.empty()) ACS_RETURN_IF_ERROR(lineport::CheckLinePort(line.port));
  return Status::Ok();
}

namespace {

// Fills the defaults, settles the adapter identity and the line type (which depends on whether
// the port is shared) and validates the line, as every write of a line does before storing it.
Status PrepareLineForStore(db::Store& db, LineDTO& line, const ClearFlags& clear) {
  ApplyLineDefaults(line);
  ACS_ASSIGN_OR_RETURN(auto others,
                       ListOtherLineNosByPort(db, line.controller_serial, line.port, line.line_no));
  // This step replaces line.props, and the type is resolved from the result, so the order matters:
  // the props that come out hold both the adapter identity and lineType.
  ACS_RETURN_IF_ERROR(NormalizeLineAdapterIdentityForStore(line, clear));
  ACS_ASSIGN_OR_RETURN(auto resolved, ResolveLineTypeForStore(line.line_type, line.props, line.port,
                                                              !others.empty()));
  line.line_type = resolved.type;
  line.props = std::move(resolved.props);
  return ValidateLineV5(db, line);
}

}  // namespace

// A plain INSERT, unlike the upsert in UpdateLine, so a line number the controller already has
// fails instead of being overwritten. Blank adapter fields are filled from props, since no clear
// flag is set.
Status CreateLine(db::Store& db, LineDTO line) {
  line.port = text::TrimSpace(line.port);
  ACS_RETURN_IF_ERROR(PrepareLineForStore(db, line, ClearFlags{}));
  return db.WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO lines (controller_serial, line_no, port, baudrate, enabled, mode, "
        "read_timeout_ms, props_json) "
        "VALUES (?,?,?,?,?,?,?,?)",
        {line.controller_serial, line.line_no, line.port, line.baudrate,
         db::BoolValue(line.enabled), line.mode, line.read_timeout_ms, EncodeColumn(line.props)}));
    return ApplyPairInvariantsTx(tx, line.controller_serial, line.port, line.line_no);
  });
}

Status UpdateLine(db::Store& db, const std::string& serial, int64_t line_no,
                  const LineUpdateDTO& upd) {
  ACS_ASSIGN_OR_RETURN(auto current, GetLine(db, serial, line_no));
  LineDTO next;
  if (!current) {
    if (!upd.baudrate)
      return InvalidArgumentError("line does not exist; provide baudrate to create");
    next.controller_serial = serial;
    next.line_no = line_no;
    next.port = upd.port ? text::TrimSpace(*upd.port) : "";
    next.baudrate = *upd.baudrate;
    next.enabled = true;
    next.mode = "normal";
    next.read_timeout_ms = 40;
    next.props = Json::object();
  } else {
    next = *current;
  }
  // Remembered before the update's port is applied, so that the lines left on the former port can
  // be brought into agreement after the write.
  std::string old_port = text::TrimSpace(next.port);
  next.port = old_port;
  ClearFlags clear;
  if (upd.port) next.port = text::TrimSpace(*upd.port);
  if (upd.baudrate) next.baudrate = *upd.baudrate;
  if (upd.enabled) next.enabled = *upd.enabled;
  if (upd.mode) next.mode = *upd.mode;
  if (upd.read_timeout_ms) next.read_timeout_ms = *upd.read_timeout_ms;
  if (upd.props) {
    // The new props replace the old ones entirely. The identity fields are read again from them;
    // otherwise the old adapter values would be written back into the new props on storing.
    next.props = *upd.props;
    next.line_adapter.clear();
    next.line_adapter_serial.clear();
    next.line_adapter_mac.clear();
    next.line_adapter_model.clear();
    ApplyLineAdapterIdentityFromProps(next);
  }
  if (upd.line_type) next.line_type = *upd.line_type;
  // Runs after the props, so a field given separately wins over the same key in them. An absent
  // value changes nothing, while a blank one also sets the clear flag. With an adapter serial of
  // "", the flag makes the store step erase lineAdapterSerial; without it the old serial would be
  // filled in again from props.
  auto take = [](const std::optional<std::string>& v, std::string& field, bool& flag) {
    if (!v) return;
    field = *v;
    if (text::TrimSpace(*v).empty()) flag = true;
  };
  take(upd.line_adapter, next.line_adapter, clear.adapter);
  take(upd.line_adapter_serial, next.line_adapter_serial, clear.serial);
  take(upd.line_adapter_mac, next.line_adapter_mac, clear.mac);
  take(upd.line_adapter_model, next.line_adapter_model, clear.model);
  ACS_RETURN_IF_ERROR(PrepareLineForStore(db, next, clear));
  return db.WithTx([&](db::Tx& tx) -> Status {
    // On conflict created_at is not among the updated columns, so an existing line keeps its
    // creation time.
    ACS_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO lines (controller_serial, line_no, port, baudrate, enabled, mode, "
        "read_timeout_ms, props_json, "
        "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,datetime('now'),datetime('now')) "
        "ON CONFLICT(controller_serial, line_no) DO UPDATE SET port=excluded.port, "
        "baudrate=excluded.baudrate, "
        "enabled=excluded.enabled, mode=excluded.mode, read_timeout_ms=excluded.read_timeout_ms, "
        "props_json=excluded.props_json, updated_at=datetime('now')",
        {serial, line_no, next.port, next.baudrate, db::BoolValue(next.enabled), next.mode,
         next.read_timeout_ms, EncodeColumn(next.props)}));
    ACS_RETURN_IF_ERROR(ApplyPairInvariantsTx(tx, serial, next.port, line_no));
    // The line's row already carries the new port, so it no longer counts here. A single line left
    // on the old port needs no change.
    if (!old_port.empty() && old_port != next.port) {
      ACS_RETURN_IF_ERROR(ApplyPairInvariantsTx(tx, serial, old_port, line_no));
    }
    return Status::Ok();
  });
}

// Returns the number of rows removed: 0 means there was no such line, which is not an error. The
// device count and the delete share one transaction, so the check and the removal belong together.
Result<int64_t> DeleteLine(db::Store& db, const std::string& serial, int64_t line_no) {
  int64_t changes = 0;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    // Device records never point at a line that is gone: a line with devices stays.
    ACS_ASSIGN_OR_RETURN(auto devices,
                         tx.QueryRow("SELECT COUNT(*) FROM devices WHERE controller_serial=? AND "
                                     "line_no=?",
                                     {serial, line_no}));
    const int64_t n = devices ? devices->Int(0) : 0;
    if (n > 0) {
      return FailedPreconditionError("line " + std::to_string(line_no) + " still has " +
                                     std::to_string(n) +
                                     " device(s): delete them or move them to another line first");
    }
    ACS_ASSIGN_OR_RETURN(changes,
                         tx.ExecChanges("DELETE FROM lines WHERE controller_serial=? AND line_no=?",
                                        {serial, line_no}));
    return Status::Ok();
  }));
  return changes;
}

}  // namespace acs::hwapi
