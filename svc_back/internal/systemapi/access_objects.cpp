// The access-objects domain: online, offline, not configured, disabled, held open, blocked, in
// service access and in sessions that have lasted too long.
#include <map>
#include <set>

#include "common/text/text.h"
#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/systemapi/internal.h"
#include "svc_back/internal/systemapi/reports.h"

namespace acs::systemapi {
namespace {

struct AORow {
  int64_t id = 0;
  std::string name;
  bool enabled = false;
};

// A null store gives an empty list rather than an error, so a controller without a hardware
// database reports zero objects. Only a failed query returns a status.
Result<std::vector<AORow>> LoadAccessObjects(db::Store* hw, const std::string& serial) {
  std::vector<AORow> out;
  if (hw == nullptr) return out;
  ACS_ASSIGN_OR_RETURN(std::vector<hwapi::AccessObjectDTO> objects,
                       hwapi::ListAccessObjects(*hw, serial));
  for (const hwapi::AccessObjectDTO& a : objects)
    out.push_back({a.access_object_id, a.name, a.enabled});
  return out;
}

// The devices bound to each access object's components, in binding order.
Result<std::map<int64_t, std::vector<int64_t>>> LoadAOBoundDeviceIDs(db::Store* hw,
                                                                     const std::string& serial) {
  // An object without bindings gets no key at all, so callers look it up with find and treat a
  // missing entry as "no devices".
  std::map<int64_t, std::vector<int64_t>> out;
  if (hw == nullptr) return out;
  ACS_ASSIGN_OR_RETURN(std::vector<hwapi::BindingDTO> bindings, hwapi::ListBindings(*hw, serial));
  for (const hwapi::BindingDTO& b : bindings) out[b.access_object_id].push_back(b.device_id);
  return out;
}

// Service sessions and unknown types give an empty kind. The caller therefore tests the service
// types by name.
std::string SessionKind(const std::string& type) {
  if (type == "door_blocked" || type == "cabinet_blocked") return "blocked";
  if (type == "door_hold_open" || type == "cabinet_hold_open") return "hold_open";
  return "";
}

// With n == 0 the probe is "ok" whatever sev says, and the threshold text is left out; a null
// threshold means there is none to show.
Probe Counted(const char* id, const char* label, size_t n, const char* sev, const char* threshold) {
  Probe p;
  p.probe_id = id;
  p.label = label;
  p.value = std::to_string(n);
  p.severity = n > 0 ? sev : "ok";
  if (n > 0 && threshold) p.threshold = threshold;
  return p;
}

void AddObject(Probe& p, int64_t id, std::string label) {
  p.objects.push_back({id, std::move(label), "", AOLink(id)});
}

}  // namespace

// Builds the probes from three independent sources: the hardware database, the runtime snapshot
// and the session store. Losing the object list or the bindings gives up the whole domain, since
// the other counts rest on them; losing another source only turns its own probes gray.
Domain BuildAccessObjectsDomain(const ProbeDeps& d) {
  const Domain fallback =
      FinishDomain("accessObjects", "Объекты доступа", "", {GrayProbe("ao.online", "Онлайн")});
  auto rows = LoadAccessObjects(d.hw_db.get(), d.controller_serial);
  if (!rows.ok()) return fallback;
  auto bound = LoadAOBoundDeviceIDs(d.hw_db.get(), d.controller_serial);
  if (!bound.ok()) return fallback;
  // The explicit Result in the second branch gives both sides of the conditional one type. Without
  // a database the list is empty and ok, so the probe shows 0 rather than gray.
  Result<std::vector<hwapi::accessobjects::UnconfiguredAccessObject>> unconfigured =
      d.hw_db ? hwapi::accessobjects::ListUnconfiguredAccessObjects(*d.hw_db, d.controller_serial)
              : Result<std::vector<hwapi::accessobjects::UnconfiguredAccessObject>>(
                    std::vector<hwapi::accessobjects::UnconfiguredAccessObject>{});
  std::set<int64_t> unconfigured_ids;
  if (unconfigured.ok())
    for (const auto& u : *unconfigured) unconfigured_ids.insert(u.access_object_id);

  std::map<int64_t, std::string> names;
  for (const AORow& r : *rows) names[r.id] = r.name;
  auto label_of = [&](int64_t id) {
    auto it = names.find(id);
    return AOLabel(it == names.end() ? "" : it->second, id);
  };

  const bool usable = d.RuntimeUsable();
  std::vector<AORow> enabled, disabled, offline;
  // Splits the rows so that a disabled object is never also counted as offline. Unconfigured
  // objects stay in enabled but are kept out of offline, so the subtraction for the online probe
  // does not take the same object away twice.
  for (const AORow& r : *rows) {
    if (!r.enabled) {
      disabled.push_back(r);
      continue;
    }
    enabled.push_back(r);
    if (unconfigured_ids.count(r.id) || !usable) continue;
    auto it = bound->find(r.id);
    // An object without bindings cannot be judged offline here, so it stays in the online count
    // unless it is listed as unconfigured.
    if (it == bound->end()) continue;
    for (int64_t dev : it->second) {
      auto comm = d.snapshot->DeviceComm(dev);
      // One silent device is enough to put the object offline, and a device the snapshot does not
      // know counts as silent. The break keeps an object with several such devices from being
      // added more than once.
      if (!comm || *comm == "offline") {
        offline.push_back(r);
        break;
      }
    }
  }

  // Stays empty when there is no session store or the query fails, which is kept apart from an
  // empty list: the first gives gray probes, the second zeros.
  std::optional<std::vector<accessruntime::AOSessionRecord>> sessions;
  if (d.access_runtime != nullptr) {
    auto s = d.access_runtime->ListAOSessions(d.controller_serial);
    if (s.ok()) sessions = std::move(*s);
  }
  std::vector<int64_t> unlocked, blocked;
  std::vector<accessruntime::AOSessionRecord> in_access, long_sessions;
  const int64_t long_min = d.thr().session_long_min;
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d.now.time_since_epoch()).count();
  if (sessions) {
    for (const auto& s : *sessions) {
      // Sessions of objects that are no longer in the database are dropped, so each remaining id
      // has an entry in names.
      if (!names.count(s.access_object_id)) continue;
      const std::string type = text::TrimSpace(s.session_type);
      const std::string kind = SessionKind(type);
      if (kind == "hold_open")
        unlocked.push_back(s.access_object_id);
      else if (kind == "blocked")
        blocked.push_back(s.access_object_id);
      if (type == "cabinet_service") in_access.push_back(s);
      // Blocked sessions are not candidates, however long they last.
      const bool candidate = kind == "hold_open" || type == "door_service" ||
                             type == "cabinet_service" || type == "turnstile_service";
      // A start time of 0 or less is treated as unknown; otherwise its age would be counted from
      // 1970. The limit must be exceeded: with 30 minutes, an age of 1800000 ms does not count and
      // 1800001 ms does.
      if (candidate && s.started_at_ms > 0 && now_ms - s.started_at_ms > long_min * 60000)
        long_sessions.push_back(s);
    }
  }

  std::vector<Probe> items;
  if (usable) {
    Probe online;
    online.probe_id = "ao.online";
    online.label = "Онлайн";
    // The sizes are cast to signed before subtracting, as size_t would wrap around below zero.
    // With 10 enabled, 2 unconfigured and 3 offline objects the value is 5.
    online.value = std::to_string(static_cast<int64_t>(enabled.size()) -
                                  static_cast<int64_t>(unconfigured_ids.size()) -
                                  static_cast<int64_t>(offline.size()));
    online.severity = "ok";
    items.push_back(online);
    Probe off = Counted("ao.offline", "Оффлайн", offline.size(), "red", nullptr);
    for (const AORow& r : offline) AddObject(off, r.id, AOLabel(r.name, r.id));
    items.push_back(off);
  } else {
    items.push_back(GrayProbe("ao.online", "Онлайн"));
    items.push_back(GrayProbe("ao.offline", "Оффлайн"));
  }
  if (unconfigured.ok()) {
    Probe p = Counted("ao.notConfigured", "Ненастроено", unconfigured->size(), "amber", "0");
    for (const auto& u : *unconfigured)
      AddObject(p, u.access_object_id, AOLabel(u.name, u.access_object_id));
    items.push_back(p);
  } else {
    items.push_back(GrayProbe("ao.notConfigured", "Ненастроено"));
  }
  Probe dis = Counted("ao.disabled", "Неактивно", disabled.size(), "amber", nullptr);
  for (const AORow& r : disabled) AddObject(dis, r.id, AOLabel(r.name, r.id));
  items.push_back(dis);
  if (sessions) {
    Probe un = Counted("ao.unlocked", "Разблокировано", unlocked.size(), "amber", "0");
    for (int64_t id : unlocked) AddObject(un, id, label_of(id));
    items.push_back(un);
    Probe bl = Counted("ao.blocked", "Заблокировано", blocked.size(), "amber", "0");
    for (int64_t id : blocked) AddObject(bl, id, label_of(id));
    items.push_back(bl);
    // Severity "ok" keeps this probe from raising a warning at any count, and it lists no objects.
    Probe ia = Counted("ao.inAccess", "В доступе", in_access.size(), "ok", nullptr);
    items.push_back(ia);
    const std::string long_threshold = "> " + std::to_string(long_min) + " мин";
    Probe ls = Counted("ao.longSessions", "Длинные сессии", long_sessions.size(), "amber",
                       long_threshold.c_str());
    for (const auto& s : long_sessions) {
      // The age is cut to whole minutes, so a session of 1859999 ms is shown as 30.
      AddObject(ls, s.access_object_id,
                label_of(s.access_object_id) + " — " +
                    std::to_string((now_ms - s.started_at_ms) / 60000) + " мин");
    }
    if (!ls.objects.empty()) ls.objects_title = "Долго в доступе";
    items.push_back(ls);
  } else {
    // The same four probes in the same order as above, so the layout of the domain does not change
    // when sessions cannot be read.
    for (auto [id, label] :
         {std::pair{"ao.unlocked", "Разблокировано"}, std::pair{"ao.blocked", "Заблокировано"},
          std::pair{"ao.inAccess", "В доступе"}, std::pair{"ao.longSessions", "Длинные сессии"}}) {
      items.push_back(GrayProbe(id, label));
    }
  }
  // Runs after the counts are set, so each value is based on the full list and not on the
  // shortened view.
  for (Probe& p : items) CutObjectsView(p);
  return FinishDomain("accessObjects", "Объекты доступа",
                      "Активных: " + std::to_string(enabled.size()), std::move(items));
}

// Maps each enabled, configured object to its bound devices. On a query error it writes
// failed_prefix to say which read failed and returns the status; on success failed_prefix is left
// untouched. A null store gives an empty map.
Result<std::map<int64_t, std::vector<int64_t>>> LinkLossAccessObjects(db::Store* hw,
                                                                      const std::string& serial,
                                                                      const StateSnapshot* snap,
                                                                      std::string* failed_prefix) {
  auto rows = LoadAccessObjects(hw, serial);
  if (!rows.ok()) {
    *failed_prefix = "список объектов доступа: ";
    return rows.status();
  }
  auto bound = LoadAOBoundDeviceIDs(hw, serial);
  if (!bound.ok()) {
    *failed_prefix = "привязки объектов доступа: ";
    return bound.status();
  }
  std::set<int64_t> unconfigured;
  if (hw != nullptr) {
    // A failure here is not reported: the set stays empty and no object is filtered out as
    // unconfigured.
    if (auto u = hwapi::accessobjects::ListUnconfiguredAccessObjects(*hw, serial); u.ok()) {
      for (const auto& x : *u) unconfigured.insert(x.access_object_id);
    }
  }
  // Without device states there is nothing to filter by, so every object that passed the checks on
  // the database side is kept.
  const bool known = snap != nullptr && snap->HasDeviceStates();
  std::map<int64_t, std::vector<int64_t>> out;
  for (const AORow& r : *rows) {
    if (!r.enabled || unconfigured.count(r.id)) continue;
    auto it = bound->find(r.id);
    if (it == bound->end() || it->second.empty()) continue;
    if (known) {
      // An object is kept once at least one of its devices has reported, either as online or as
      // offline. If none has, its state is unknown, and it is left out.
      bool reported = false;
      for (int64_t dev : it->second) {
        auto comm = snap->DeviceComm(dev);
        reported = reported || (comm && (*comm == "online" || *comm == "offline"));
      }
      if (!reported) continue;
    }
    // The full device list is stored, including devices that have not reported.
    out[r.id] = it->second;
  }
  return out;
}

}  // namespace acs::systemapi
