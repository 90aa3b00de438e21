/*
 * Assembles two JSON configuration documents from the store and serves each over HTTP. The
 * handlers read the query parameters, fall back to the server's own controller serial, call the
 * matching builder and write either its JSON or its error status. The builders keep no state
 * between calls and run several separate reads, so a write that lands between two of them can show
 * in one part of the result and not in another. Any failed read ends the build, so no partial
 * document is returned.
 */
#include "svc_back/internal/hwapi/slices.h"

#include <map>
#include <set>

#include "common/text/text.h"
#include "svc_back/internal/hwapi/line_types.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// Anything but a non-empty object becomes JSON null, so "{}" and a missing column look the same to
// callers.
Json PropsOrOmit(const std::optional<std::string>& text) {
  Json p = ParseObjectColumn(text);
  return p.is_object() && !p.empty() ? p : Json(nullptr);
}

}  // namespace

// Resolves the line first, then its possible partner; the resulting one or two lines decide which
// devices, components and bindings are read.
Result<Json> BuildOsdpConfigSlice(db::Store& db, const std::string& serial, int64_t n) {
  ACS_ASSIGN_OR_RETURN(auto line, GetLine(db, serial, n));
  if (!line) return NotFoundError("lineNo=" + std::to_string(n) + " not found");
  std::vector<LineDTO> lines{*line};
  if (line->line_type == "GATEWAY") {
    ACS_ASSIGN_OR_RETURN(auto others, ListOtherLineNosByPort(db, serial, line->port, n));
    // The list excludes line n itself, so two entries mean three lines on one port.
    if (others.size() > 1) {
      return FailedPreconditionError("invalid config: port " + text::Quote(line->port) +
                                     " is used by more than two lines");
    }
    if (others.size() == 1) {
      if (others[0] < n) {
        return InvalidArgumentError("lineNo must be Line A (smaller lineNo of the pair); got " +
                                    std::to_string(n) + " but paired line is " +
                                    std::to_string(others[0]));
      }
      ACS_ASSIGN_OR_RETURN(auto mate, GetLine(db, serial, others[0]));
      // The partner's number and its row come from separate reads, so the row can be gone by now.
      if (!mate) return InternalError("internal: paired line disappeared");
      lines.push_back(*mate);
    }
  }
  std::map<int64_t, bool> line_enabled;
  for (const auto& l : lines) line_enabled[l.line_no] = l.enabled;

  // Only the devices of the slice's lines are read (in line order, as the lines are sorted).
  std::vector<DeviceDTO> devices;
  for (const auto& l : lines) {
    // A disabled line adds no devices but still appears under "lines".
    if (!l.enabled) continue;
    ACS_ASSIGN_OR_RETURN(auto on_line, ListDevices(db, serial, l.line_no));
    for (auto& d : on_line) devices.push_back(std::move(d));
  }
  Json devs = Json::array();
  std::set<int64_t> kept;
  for (const DeviceDTO& d : devices) {
    // Skipping before the insert below also keeps this device's bindings out of the result.
    if (d.state == "new") continue;
    kept.insert(d.device_id);
    Json o = Json::object();
    o["capabilities"] = d.capabilities.is_object() ? d.capabilities : Json(nullptr);
    o["deviceId"] = d.device_id;
    o["enabled"] = d.enabled;
    o["lineNo"] = d.line_no;
    o["osdpAddr"] = d.osdp_addr;
    // Positional initialisation: the values must follow the member order of DevicePassport. Its
    // members share one type, so a swapped pair would still compile.
    DevicePassport p{d.pid_vendor_code, d.pid_model, d.pid_version, d.serial_number, d.fw_version};
    // With no member known, the "passport" key is left out; otherwise just the known members are
    // written.
    if (p.any()) {
      Json pj = Json::object();
      if (p.fw_version) pj["fwVersion"] = *p.fw_version;
      if (p.model) pj["model"] = *p.model;
      if (p.serial_number) pj["serialNumber"] = *p.serial_number;
      if (p.vendor_code) pj["vendorCode"] = *p.vendor_code;
      if (p.version) pj["version"] = *p.version;
      o["passport"] = pj;
    }
    // The OSDP service needs the secure-channel keys: this slice is the one place they travel.
    o["props"] = d.props.is_object() ? d.props : Json(nullptr);
    devs.push_back(std::move(o));
  }

  std::string sql =
      "SELECT device_id, component_type, component_dev_no, props_json FROM device_components WHERE "
      "device_id IN "
      "(SELECT device_id FROM devices WHERE controller_serial=? AND line_no IN (?, ?)) "
      "ORDER BY device_id, component_type, component_dev_no";
  int64_t mate_no = lines.size() > 1 ? lines[1].line_no : n;
  Json comps = Json::array();
  ACS_RETURN_IF_ERROR(db.Query(sql, {serial, n, mate_no}, [&](const db::Row& r) {
    DeviceComponentDTO c{r.Int(0), r.Text(1), r.Int(2), PropsOrOmit(r.OptText(3))};
    comps.push_back(c.ToJson());
    return Status::Ok();
  }));

  ACS_ASSIGN_OR_RETURN(auto bindings, ListBindings(db, serial, std::make_pair(n, mate_no)));
  Json binds = Json::array();
  for (const auto& b : bindings) {
    // ListBindings selects by line alone; this check drops bindings whose device was skipped
    // above, whether for its state or its disabled line.
    if (kept.count(b.device_id)) binds.push_back(b.ToJson());
  }
  Json line_list = Json::array();
  for (const auto& l : lines) line_list.push_back(l.ToJson());

  Json out = Json::object();
  out["bindings"] = binds;
  out["controllerSerial"] = serial;
  // Only this list turns into null when empty; the other lists stay arrays.
  out["deviceComponents"] = comps.empty() ? Json(nullptr) : comps;
  out["devices"] = devs;
  out["lines"] = line_list;
  return out;
}

// Covers the whole controller, with no line filter. Components and tags are reached through their
// access object, the row that carries the controller serial.
Result<Json> BuildBehaviorConfigSlice(db::Store& db, const std::string& serial) {
  ACS_ASSIGN_OR_RETURN(auto objects, ListAccessObjects(db, serial));
  Json comps = Json::array();
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT access_object_id, component_type, component_acc_obj_no, props_json FROM "
               "access_object_components "
               "WHERE access_object_id IN (SELECT access_object_id FROM access_objects WHERE "
               "controller_serial=?) "
               "ORDER BY access_object_id, component_type, component_acc_obj_no;",
               {serial}, [&](const db::Row& r) {
                 Json c = Json::object();
                 c["accessObjectId"] = r.Int(0);
                 c["componentType"] = r.Text(1);
                 c["componentAccObjNo"] = r.Int(2);
                 Json p = PropsOrOmit(r.OptText(3));
                 // The key is absent, not null, when there are no props.
                 if (!p.is_null()) c["props"] = p;
                 comps.push_back(std::move(c));
                 return Status::Ok();
               }));
  // Without a line pair, this returns bindings for the devices of all the controller's lines.
  ACS_ASSIGN_OR_RETURN(auto bindings, ListBindings(db, serial));
  Json tags = Json::array();
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT access_object_id, tag FROM access_object_tags WHERE access_object_id IN "
               "(SELECT access_object_id FROM "
               "access_objects WHERE controller_serial=?) ORDER BY access_object_id, tag;",
               {serial}, [&](const db::Row& r) {
                 Json t = Json::object();
                 t["accessObjectId"] = r.Int(0);
                 t["tag"] = r.Text(1);
                 tags.push_back(std::move(t));
                 return Status::Ok();
               }));
  Json out = Json::object();
  // An empty result is sent as null rather than an empty array.
  out["accessObjectComponents"] = comps.empty() ? Json(nullptr) : comps;
  out["accessObjectTags"] = tags.empty() ? Json(nullptr) : tags;
  out["accessObjects"] = ListOrNull(objects);
  out["bindings"] = ListOrNull(bindings);
  out["controllerSerial"] = serial;
  return out;
}

void Server::HandleOsdpConfig(http::ResponseWriter& w, http::Request& r) {
  std::string serial = r.Query("controllerSerial");
  if (serial.empty()) serial = controller_serial_;
  std::string no_text = text::TrimSpace(r.Query("lineNo"));
  // The text is trimmed first, so a blank value counts as missing.
  if (no_text.empty()) return WriteError(w, 400, "lineNo is required");
  auto no = text::ParseInt64(no_text);
  // Zero, negative and non-numeric values stop here, before any store read.
  if (!no.ok() || *no <= 0) return WriteError(w, 400, "invalid lineNo");
  auto slice = BuildOsdpConfigSlice(*db_, serial, *no);
  if (!slice.ok()) return WriteServerError(w, slice.status());
  WriteJSON(w, 200, *slice);
}

void Server::HandleBehaviorConfig(http::ResponseWriter& w, http::Request& r) {
  std::string serial = r.Query("controllerSerial");
  if (serial.empty()) serial = controller_serial_;
  auto slice = BuildBehaviorConfigSlice(*db_, serial);
  if (!slice.ok()) return WriteServerError(w, slice.status());
  WriteJSON(w, 200, *slice);
}

}  // namespace acs::hwapi
