/*
 * Holds the selection in force together with lookup tables for devices and bindings, all behind
 * one reader/writer lock. Install replaces everything at once from a new selection, and the other
 * methods look things up or change single devices. A device exists both in the id table and in the
 * selection's lists, so each update of a device changes all the copies under one writer lock.
 * Lookups return copies, so a caller never holds a reference into the tables. A counter of local
 * changes lets Install refuse a selection that was read before such a change.
 */
#include "svc_osdp/internal/service/devtables.h"

#include "common/json/json.h"

namespace acs::osdpsvc::service {

Selection DeviceTables::CurrentSelection() const {
  ReaderMutexLock l(mu_);
  return sel_;
}

int64_t DeviceTables::LineB() const {
  ReaderMutexLock l(mu_);
  return line_b_;
}

// Read this before fetching a new selection and hand it to Install as unchanged_since.
uint64_t DeviceTables::LocalChanges() const {
  ReaderMutexLock l(mu_);
  return local_changes_;
}

// Returns a copy of the new device table, or nothing when the selection was refused as stale; in
// that case the tables are untouched. Without unchanged_since it always installs.
std::optional<std::map<int64_t, DeviceDTO>> DeviceTables::Install(
    Selection sel, std::optional<uint64_t> unchanged_since) {
  std::map<int64_t, DeviceDTO> devs;
  std::map<std::string, BindingDTO> binds;
  for (const auto& b : sel.bindings)
    binds[BindingKey(b.device_id, b.component_type, b.component_dev_no)] = b;
  WriterMutexLock l(mu_);
  // Compared under the writer lock, so no Patch or LocalUpdateProps can slip in between the check
  // and the replacement. If the count was 4 at the fetch and is 5 now, the fetched data may lack
  // that change and is dropped.
  if (unchanged_since && *unchanged_since != local_changes_) return std::nullopt;
  for (auto* list : {&sel.devices, &sel.configured}) {
    for (auto& d : *list) {
      auto old = dev_by_id_.find(d.device_id);
      if (old == dev_by_id_.end()) continue;
      // What a device has reported of itself survives a reload that brings no value for it.
      // Without this, a passport already learned would be lost whenever the new selection has it
      // empty.
      if (d.capabilities.empty()) d.capabilities = old->second.capabilities;
      if (!d.passport || !d.passport->Any()) d.passport = old->second.passport;
    }
  }
  // Only sel.devices becomes reachable by id; entries found just in sel.configured stay in the
  // selection. This must come after the loop above, so that the copies include the values carried
  // over.
  for (const auto& d : sel.devices) devs[d.device_id] = d;
  // Has to be read before sel is moved from in the next statement.
  line_b_ = sel.LineBNo();
  sel_ = std::move(sel);
  dev_by_id_ = devs;
  bindings_ = std::move(binds);
  return devs;
}

void DeviceTables::SetRefused(std::map<int64_t, std::string> refused) {
  WriterMutexLock l(mu_);
  refused_ = std::move(refused);
}

// On a paired, unreserved selection the two lines share one address space, told apart by bit 7.
// Address 5 becomes 0x85 on line B, and any other line gets the bit cleared. Otherwise the address
// passes unchanged.
int64_t DeviceTables::ToWireAddr(int64_t line, int64_t addr) const {
  ReaderMutexLock l(mu_);
  if (sel_.reserved || !sel_.paired || line_b_ == 0) return addr;
  return line == line_b_ ? (addr | 0x80) : (addr & 0x7F);
}

std::optional<DeviceDTO> DeviceTables::Device(int64_t id) const {
  ReaderMutexLock l(mu_);
  auto it = dev_by_id_.find(id);
  if (it == dev_by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<BindingDTO> DeviceTables::Binding(int64_t id, const std::string& type,
                                                int64_t no) const {
  ReaderMutexLock l(mu_);
  auto it = bindings_.find(BindingKey(id, type, no));
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

std::vector<DeviceDTO> DeviceTables::Devices() const {
  ReaderMutexLock l(mu_);
  std::vector<DeviceDTO> out;
  for (const auto& [id, d] : dev_by_id_) out.push_back(d);
  return out;
}

std::vector<int64_t> DeviceTables::DeviceIdsOnLine(int64_t line) const {
  ReaderMutexLock l(mu_);
  std::vector<int64_t> ids;
  for (const auto& [id, d] : dev_by_id_) {
    if (d.line_no == line) ids.push_back(id);
  }
  return ids;
}

// What a device reports of itself holds at once for everything that reads the selection (a bus
// scan tells the configured reader from a stranger on its address by the serial number), not only
// after the next reload brings it back from the back end.
void DeviceTables::UpdatePassport(int64_t id, const DevicePassport& p) {
  // Unlike Patch this leaves the change counter alone, so a reported passport does not make a
  // reload in progress stale. Install carries the passport over if the new selection has none.
  WriterMutexLock l(mu_);
  auto it = dev_by_id_.find(id);
  if (it != dev_by_id_.end()) it->second.passport = p;
  for (auto* list : {&sel_.devices, &sel_.configured}) {
    for (auto& d : *list) {
      if (d.device_id == id) d.passport = p;
    }
  }
}

void DeviceTables::UpdateCapabilities(int64_t id, const json::Json& caps) {
  // Anything but an object is stored as an empty object, which Install treats as having no
  // capabilities. The copy is made before the lock is taken to keep the locked part short.
  Json copy = caps.is_object() ? caps : Json::object();
  WriterMutexLock l(mu_);
  for (auto* list : {&sel_.devices, &sel_.configured}) {
    for (auto& d : *list) {
      if (d.device_id == id) d.capabilities = copy;
    }
  }
  auto it = dev_by_id_.find(id);
  if (it != dev_by_id_.end()) it->second.capabilities = std::move(copy);
}

// Moves a device to another line and address at run time and returns its entry as it was along
// with the changed one. The counter goes up only for a known device, so an unknown id cannot make
// a reload stale.
std::optional<DeviceTables::Patched> DeviceTables::Patch(int64_t id, int64_t line, int64_t addr) {
  WriterMutexLock l(mu_);
  auto it = dev_by_id_.find(id);
  if (it == dev_by_id_.end()) return std::nullopt;
  ++local_changes_;
  Patched p{it->second, it->second};
  p.after.line_no = line;
  p.after.osdp_addr = addr;
  it->second = p.after;
  for (auto* list : {&sel_.devices, &sel_.configured}) {
    for (auto& d : *list) {
      if (d.device_id == id) {
        d.line_no = line;
        d.osdp_addr = addr;
        break;
      }
    }
  }
  return p;
}

bool DeviceTables::OwnsLineNo(int64_t line_a, int64_t line) const {
  ReaderMutexLock l(mu_);
  return line >= 1 && (line == line_a || (line_b_ > 0 && line == line_b_));
}

std::string DeviceTables::LineMode(int64_t line) const {
  ReaderMutexLock l(mu_);
  if (line == sel_.line_a.line_no && line != 0) return sel_.line_a.mode;
  if (sel_.line_b && line == sel_.line_b->line_no) return sel_.line_b->mode;
  return "";
}

void DeviceTables::LocalUpdateProps(int64_t id, const json::Json& props) {
  WriterMutexLock l(mu_);
  auto it = dev_by_id_.find(id);
  if (it == dev_by_id_.end()) return;
  ++local_changes_;
  it->second.props = props;
  for (auto* list : {&sel_.devices, &sel_.configured}) {
    for (auto& d : *list) {
      if (d.device_id == id) {
        d.props = props;
        break;
      }
    }
  }
}

// True only if an enabled device sits on an enabled line of the selection. An enabled device on a
// disabled line, or on a line not in the selection, does not count.
bool DeviceTables::HasPollTargets() const {
  ReaderMutexLock l(mu_);
  std::map<int64_t, bool> lines;
  if (sel_.line_a.line_no > 0) lines[sel_.line_a.line_no] = sel_.line_a.enabled;
  if (sel_.line_b && sel_.line_b->line_no > 0) lines[sel_.line_b->line_no] = sel_.line_b->enabled;
  for (const auto& d : sel_.devices) {
    auto it = lines.find(d.line_no);
    if (d.enabled && it != lines.end() && it->second) return true;
  }
  return false;
}

Result<int64_t> DeviceTables::RuntimeTargetBaud(int64_t line) const {
  ReaderMutexLock l(mu_);
  if (sel_.paired) return int64_t{0};
  const LineDTO* ln = nullptr;
  if (line == 0 || line == sel_.line_a.line_no) {
    ln = &sel_.line_a;
  } else if (sel_.line_b && line == sel_.line_b->line_no) {
    ln = &*sel_.line_b;
  } else {
    return NotFoundError("line " + std::to_string(line) + " is not configured in selection");
  }
  // A rate of 0 is valid only for a line that does not support a baud rate; a negative one never
  // is.
  if (ln->baudrate < 0 || (ln->baudrate == 0 && LineSupportsBaudrate(*ln))) {
    return InvalidArgumentError("invalid runtime baudrate for line " + std::to_string(ln->line_no));
  }
  return ln->baudrate;
}

}  // namespace acs::osdpsvc::service
