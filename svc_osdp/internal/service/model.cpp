/*
 * Turns the JSON configuration slice into typed records and picks from them, or from the seed
 * lines of the configuration file, the one or two lines a process serves. DecodeOsdpConfigSlice
 * fills an OsdpConfigSlice; SelectInstanceConfig filters it by controller serial, orders the lines
 * and checks the pair before it collects devices and bindings. SelectInstanceConfigFromSeed builds
 * the same Selection from seed lines alone, so its devices and bindings stay empty. Both seed
 * functions find line B through SeedPartner and so agree on the pair. No state is kept between
 * calls, and the first failure ends the work with a Status.
 */
#include "svc_osdp/internal/service/model.h"

#include <algorithm>
#include <set>

#include "common/text/text.h"

namespace acs::osdpsvc::service {

namespace {

std::string N(int64_t v) { return std::to_string(v); }

// Keeps the promise that props and capabilities are objects: a missing, null, array or scalar
// value becomes {}.
Json ObjectOrEmpty(const Json& j) { return j.is_object() ? j : Json::object(); }

Result<LineDTO> DecodeLine(const Json& j) {
  LineDTO l;
  json::ObjectReader r(j, json::kLenient);
  r.Str("controllerSerial", &l.controller_serial);
  r.Int("lineNo", &l.line_no);
  r.Str("port", &l.port);
  r.Str("lineType", &l.line_type);
  r.Str("lineAdapter", &l.line_adapter);
  r.Int("baudrate", &l.baudrate);
  r.Bool("enabled", &l.enabled);
  r.Str("mode", &l.mode);
  r.Int("readTimeoutMs", &l.read_timeout_ms);
  Json props;
  r.Raw("props", &props);
  ACS_RETURN_IF_ERROR(r.Finish());
  l.props = ObjectOrEmpty(props);
  return l;
}

Result<BindingDTO> DecodeBinding(const Json& j) {
  BindingDTO b;
  json::ObjectReader r(j, json::kLenient);
  r.Int("deviceId", &b.device_id);
  r.Str("componentType", &b.component_type);
  r.Int("componentDevNo", &b.component_dev_no);
  r.Int("accessObjectId", &b.access_object_id);
  r.Int("componentAccObjNo", &b.component_acc_obj_no);
  ACS_RETURN_IF_ERROR(r.Finish());
  return b;
}

// Appends the decoded elements of doc[key] to out. A missing or null member counts as an empty
// list, any other non-array is an error, and the first element that fails to decode fails the
// whole list.
template <typename T, typename F>
Status DecodeList(const Json& doc, const char* key, std::vector<T>* out, F decode) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return Status::Ok();
  if (!it->is_array())
    return InvalidArgumentError(std::string("json: cannot decode ") + key + ": not an array");
  for (const Json& e : *it) {
    ACS_ASSIGN_OR_RETURN(T v, decode(e));
    out->push_back(std::move(v));
  }
  return Status::Ok();
}

// Gives a seed line the shape of a slice line. The adapter and props keep their defaults because
// nothing is copied into them; a blank mode becomes "normal", and a read timeout below 1 becomes
// 40.
LineDTO SeedToLine(const SeedLine& s, const std::string& serial) {
  LineDTO l;
  l.controller_serial = serial;
  l.line_no = s.line_no;
  l.port = text::TrimSpace(s.port);
  l.line_type = NormalizeLineType(s.line_type);
  l.baudrate = s.baudrate;
  l.enabled = s.enabled;
  l.mode = text::TrimSpace(s.mode).empty() ? "normal" : text::TrimSpace(s.mode);
  l.read_timeout_ms = s.read_timeout_ms < 1 ? 40 : s.read_timeout_ms;
  return l;
}

// The partner of a GATEWAY seed line: among the seed lines with a larger number on the same port,
// the one with the smallest number.
const SeedLine* SeedPartner(const std::vector<SeedLine>& seeds, const SeedLine& a) {
  if (NormalizeLineType(a.line_type) != "GATEWAY") return nullptr;
  std::string port = text::TrimSpace(a.port);
  if (port.empty()) return nullptr;
  const SeedLine* best = nullptr;
  for (const auto& s : seeds) {
    if (s.line_no > a.line_no && text::TrimSpace(s.port) == port &&
        (!best || s.line_no < best->line_no))
      best = &s;
  }
  return best;
}

}  // namespace

Json DevicePassport::ToJson() const {
  // An unset member is left out rather than written as null, so a passport with nothing set gives
  // {}.
  Json o = Json::object();
  if (fw_version) o["fwVersion"] = *fw_version;
  if (model) o["model"] = *model;
  if (serial_number) o["serialNumber"] = *serial_number;
  if (vendor_code) o["vendorCode"] = *vendor_code;
  if (version) o["version"] = *version;
  return o;
}

Result<DeviceDTO> DecodeDevice(const Json& j) {
  DeviceDTO d;
  json::ObjectReader r(j, json::kLenient);
  r.Int("deviceId", &d.device_id);
  r.Int("lineNo", &d.line_no);
  r.Int("osdpAddr", &d.osdp_addr);
  r.Bool("enabled", &d.enabled);
  Json passport, caps, props;
  bool has_passport = false;
  r.Raw("passport", &passport, &has_passport);
  r.Raw("capabilities", &caps);
  r.Raw("props", &props);
  ACS_RETURN_IF_ERROR(r.Finish());
  // Only an object sets d.passport; null or another type leaves it unset without an error. An
  // error from the inner reader, however, fails the whole device.
  if (has_passport && passport.is_object()) {
    DevicePassport p;
    json::ObjectReader pr(passport, json::kLenient);
    pr.OptInt("vendorCode", &p.vendor_code);
    pr.OptInt("model", &p.model);
    pr.OptInt("version", &p.version);
    pr.OptInt("serialNumber", &p.serial_number);
    pr.OptInt("fwVersion", &p.fw_version);
    ACS_RETURN_IF_ERROR(pr.Finish());
    d.passport = p;
  }
  d.capabilities = ObjectOrEmpty(caps);
  d.props = ObjectOrEmpty(props);
  return d;
}

Result<OsdpConfigSlice> DecodeOsdpConfigSlice(const Json& doc) {
  if (!doc.is_object()) return InvalidArgumentError("json: cannot decode slice: not an object");
  OsdpConfigSlice s;
  json::ObjectReader r(doc, json::kLenient);
  r.Str("controllerSerial", &s.controller_serial);
  ACS_RETURN_IF_ERROR(r.Finish());
  // The three lists are read straight from doc and not through the reader, so each may be absent
  // or null without failing the slice.
  ACS_RETURN_IF_ERROR(DecodeList(doc, "lines", &s.lines, DecodeLine));
  ACS_RETURN_IF_ERROR(DecodeList(doc, "devices", &s.devices, DecodeDevice));
  ACS_RETURN_IF_ERROR(DecodeList(doc, "bindings", &s.bindings, DecodeBinding));
  return s;
}

// The ids are decimal: device 7, type "reader" and component 1 give "7|reader|1". The type goes in
// as it stands, with no trimming or change of case.
std::string BindingKey(int64_t device_id, const std::string& component_type, int64_t component_no) {
  return N(device_id) + "|" + component_type + "|" + N(component_no);
}

Result<Selection> SelectInstanceConfig(const OsdpConfigSlice* slice, const std::string& serial,
                                       int64_t line_a) {
  if (!slice) return InvalidArgumentError("nil slice");
  std::vector<LineDTO> lines;
  for (const auto& l : slice->lines) {
    // A line without a serial is taken as belonging to the requested controller; only a different,
    // non-empty serial excludes it.
    if (l.controller_serial.empty() || l.controller_serial == serial) lines.push_back(l);
  }
  if (lines.empty()) return NotFoundError("no lines in slice for controllerSerial=" + serial);
  if (lines.size() > 2)
    return InvalidArgumentError("expected 1 or 2 lines in slice, got " + N(lines.size()));
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LineDTO& a, const LineDTO& b) { return a.line_no < b.line_no; });
  // Asking for 4 in that pair is an invalid argument that names both lines, whereas asking for 9
  // is reported as not found, so a caller can tell the wrong half from an absent line.
  if (lines[0].line_no != line_a) {
    if (lines.size() == 2 && lines[1].line_no == line_a) {
      return InvalidArgumentError("lineNo must be Line A (smaller lineNo of the pair); got " +
                                  N(line_a) + " but slice has lineA=" + N(lines[0].line_no) +
                                  " lineB=" + N(lines[1].line_no));
    }
    return NotFoundError("slice does not contain lineNo=" + N(line_a));
  }
  Selection sel;
  sel.line_a = lines[0];
  std::string raw_type_a = sel.line_a.line_type;
  sel.line_a.line_type = NormalizeLineType(sel.line_a.line_type);
  if (sel.line_a.line_type.empty())
    return InvalidArgumentError("lineNo=" + N(line_a) + " missing lineType");
  if (lines.size() == 2) {
    sel.line_b = lines[1];
    sel.line_b->line_type = NormalizeLineType(sel.line_b->line_type);
    if (sel.line_b->line_type.empty()) {
      return InvalidArgumentError("lineNo=" + N(sel.line_b->line_no) + " missing lineType");
    }
  }
  // Taken from line A alone; for a pair, the mode comparison further down makes it hold for line B
  // too.
  sel.reserved = text::EqualFold(sel.line_a.mode, "reserved");
  sel.paired = sel.line_b.has_value();
  sel.serial_port = text::TrimSpace(sel.line_a.port);
  if (sel.serial_port.empty()) return InvalidArgumentError("missing port for lineNo=" + N(line_a));
  // The copy in sel.line_a keeps the configured value; only the selection's own timeout gets the
  // fallback of 40.
  sel.read_timeout_ms = sel.line_a.read_timeout_ms < 1 ? 40 : sel.line_a.read_timeout_ms;
  if (sel.paired) {
    if (sel.line_a.line_type != "GATEWAY") {
      return InvalidArgumentError(
          "multiple lines in slice are allowed only for lineType GATEWAY (lineNo=" + N(line_a) +
          " type=" + text::Quote(sel.line_a.line_type) + ")");
    }
    std::string port_b = text::TrimSpace(sel.line_b->port);
    if (port_b.empty())
      return InvalidArgumentError("missing port for lineB=" + N(sel.line_b->line_no));
    if (port_b != sel.serial_port) {
      return InvalidArgumentError("line ports differ: " + text::Quote(sel.serial_port) + " vs " +
                                  text::Quote(port_b));
    }
    // Case is ignored, so "Reserved" matches "reserved". A blank mode is not filled in here as it
    // is for seed lines, so "" and "normal" differ.
    if (!text::EqualFold(sel.line_a.mode, sel.line_b->mode)) {
      return InvalidArgumentError(
          "pair requires same mode on A and B (A=" + text::Quote(sel.line_a.mode) +
          " B=" + text::Quote(sel.line_b->mode) + ")");
    }
  }
  std::set<int64_t> ids;
  for (const auto& d : slice->devices) {
    // Devices of other lines are skipped before the address check, so a bad address there cannot
    // block this instance.
    if (d.line_no != sel.line_a.line_no && !(sel.line_b && d.line_no == sel.line_b->line_no))
      continue;
    if (!osdpaddr::Valid(d.osdp_addr)) {
      return InvalidArgumentError("device " + N(d.device_id) +
                                  " invalid osdpAddr=" + N(d.osdp_addr));
    }
    sel.devices.push_back(d);
    sel.configured.push_back(d);
    ids.insert(d.device_id);
  }
  // Needs the finished id set: a binding carries no line number, so its device decides whether it
  // belongs to the selection.
  for (const auto& b : slice->bindings) {
    if (ids.count(b.device_id)) sel.bindings.push_back(b);
  }
  if (sel.paired && sel.reserved) {
    std::map<int64_t, int64_t> by_addr;
    for (const auto& d : sel.devices) {
      // emplace leaves an existing entry alone, so it->second is the first device seen at the
      // address. Devices 10 and 11 both at address 5 fail; the same device id listed twice passes.
      auto [it, fresh] = by_addr.emplace(d.osdp_addr, d.device_id);
      if (!fresh && it->second != d.device_id) {
        return InvalidArgumentError(
            "reserved requires unique osdpAddr across both lines; duplicate addr=" +
            N(d.osdp_addr) + " (device " + N(it->second) + " and " + N(d.device_id) + ")");
      }
    }
  }
  return sel;
}

Result<Selection> SelectInstanceConfigFromSeed(const std::vector<SeedLine>& seeds,
                                               const std::string& serial, int64_t line_a) {
  if (seeds.empty()) return NotFoundError("seed has no lines for controllerSerial=" + serial);
  const SeedLine* a = nullptr;
  for (const auto& s : seeds) {
    if (s.line_no == line_a) {
      a = &s;
      break;
    }
  }
  if (!a) return NotFoundError("seed does not contain lineNo=" + N(line_a));
  if (text::TrimSpace(a->port).empty())
    return InvalidArgumentError("seed missing port for lineNo=" + N(line_a));
  Selection sel;
  sel.line_a = SeedToLine(*a, serial);
  if (const SeedLine* b = SeedPartner(seeds, *a)) sel.line_b = SeedToLine(*b, serial);
  // Compared after SeedToLine has filled in defaults, so a blank mode on A and "normal" on B count
  // as the same.
  if (sel.line_b && !text::EqualFold(sel.line_a.mode, sel.line_b->mode)) {
    return InvalidArgumentError(
        "pair requires same mode on A and B in seed (A=" + text::Quote(sel.line_a.mode) +
        " B=" + text::Quote(sel.line_b->mode) + ")");
  }
  // SeedToLine has already trimmed the port and applied the timeout fallback, so both are taken
  // over unchanged.
  sel.serial_port = sel.line_a.port;
  sel.read_timeout_ms = sel.line_a.read_timeout_ms;
  sel.paired = sel.line_b.has_value();
  sel.reserved = text::EqualFold(sel.line_a.mode, "reserved");
  return sel;
}

// Returns line A first and then its partner, if there is one, or nothing when line_a is not
// positive or not in the seed. Only the first seed line with that number counts.
std::vector<SeedLine> SeedLinesForInstance(const std::vector<SeedLine>& seeds, int64_t line_a) {
  std::vector<SeedLine> out;
  if (seeds.empty() || line_a <= 0) return out;
  for (const auto& s : seeds) {
    if (s.line_no != line_a) continue;
    out.push_back(s);
    if (const SeedLine* b = SeedPartner(seeds, s)) out.push_back(*b);
    break;
  }
  return out;
}

Json SeedLinesResult::ToJson() const {
  Json failures = Json::object();
  for (const auto& [n, why] : failed) failures[N(n)] = why;
  return Json::object(
      {{"createdLineNos", created}, {"skippedLineNos", skipped}, {"failed", failures}});
}

Status ValidateRequiredSeedResult(const SeedLinesResult* r) {
  // A null result is treated like one without failures.
  if (!r || r->failed.empty()) return Status::Ok();
  std::string text;
  for (const auto& [n, why] : r->failed) {  // std::map: ascending line numbers
    if (!text.empty()) text += "; ";
    text += N(n) + ": " + why;
  }
  return FailedPreconditionError("seed lines failed: " + text);
}

std::string NormalizeLineAdapter(std::string_view s) {
  std::string t = text::ToLower(text::TrimSpace(s));
  if (t == "usr-dr134" || t == "usr_dr134") return "usr-dr134";
  return "";
}

bool LineSupportsBaudrate(const LineDTO& l) {
  // Both fields are normalised first, so the spelling usr_dr134 counts too. A line that is not TCP
  // passes whatever its adapter.
  return !(NormalizeLineType(l.line_type) == "TCP" &&
           NormalizeLineAdapter(l.line_adapter) != "usr-dr134");
}

}  // namespace acs::osdpsvc::service
