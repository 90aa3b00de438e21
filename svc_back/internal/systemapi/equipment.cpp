// The equipment domain: the controller's OSDP devices by state and the quality of every line.
#include <algorithm>
#include <cstdio>
#include <map>

#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/systemapi/internal.h"

namespace acs::systemapi {
namespace {

// Both limits must be exceeded, and they are compared with a percentage already cut to a whole
// number.
constexpr int64_t kLinkBadAmberPct = 5;
constexpr int64_t kLinkBadRedPct = 20;

std::string DeviceLabel(const EquipmentDevice& d) {
  return "Линия " + std::to_string(d.line_no) + ", адрес " + std::to_string(d.osdp_addr);
}

// sort_pct is a sort key rather than a figure for display: 101 puts a line without connection
// above error rates up to 100, and -1 puts a disabled line below them.
struct LineProblem {
  int64_t line_no = 0, sort_pct = 0;
  std::string severity, state_text;
};

struct LineStatPick {
  int64_t line_no = 0, total = 0, bad = 0;
};

// Picks the enabled line with the highest share of bad exchanges, or nullopt when no line
// qualifies. An empty service state is taken as active. A total of 0 is skipped because it gives
// no ratio.
std::optional<LineStatPick> WorstActiveLineStats(const std::vector<EquipmentLine>& lines,
                                                 const std::map<int64_t, LineState>& states) {
  std::vector<LineStatPick> c;
  for (const EquipmentLine& l : lines) {
    if (!l.enabled) continue;
    auto it = states.find(l.line_no);
    if (it == states.end()) continue;
    const LineState& s = it->second;
    if (!(s.service_state.empty() || s.service_state == "active") || !s.has_link_stat ||
        s.link_total <= 0)
      continue;
    c.push_back({l.line_no, s.link_total, s.link_bad});
  }
  if (c.empty()) return std::nullopt;
  std::stable_sort(c.begin(), c.end(), [](const LineStatPick& a, const LineStatPick& b) {
    // Compares bad/total by cross-multiplying, which avoids rounding; this needs positive totals,
    // as ensured above. For 3 of 100 against 2 of 50 it compares 150 with 200, so the second is
    // worse. The 128-bit type holds the product of any two int64 values.
    const __int128 l = static_cast<__int128>(a.bad) * b.total,
                   r = static_cast<__int128>(b.bad) * a.total;
    if (l != r) return l > r;
    // Equal ratios, such as 2 of 100 and 4 of 200, go to the line with more errors, then to the
    // lower line number, so the choice does not depend on input order.
    if (a.bad != b.bad) return a.bad > b.bad;
    return a.line_no < b.line_no;
  });
  return c.front();
}

// Starts from a gray probe and changes it only when there is something to report: first any
// problems, then an "ok" backed by runtime data. A failed or empty line list leaves it gray.
Probe ProbeLinkQuality(const ProbeDeps& d) {
  Probe p = GrayProbe("equipment.linkQuality", "Качество связи");
  p.threshold = "ошибок > " + std::to_string(kLinkBadAmberPct) + "% / > " +
                std::to_string(kLinkBadRedPct) + "%";
  auto lines = LoadEquipmentLines(d.hw_db.get(), d.controller_serial);
  if (!lines.ok() || lines->empty()) return p;
  const bool usable = d.RuntimeUsable();
  std::map<int64_t, LineState> states;
  if (usable) {
    for (const LineState& s : d.snapshot->Lines()) states[s.line_no] = s;
  }
  std::vector<LineProblem> problems;
  bool any_runtime = false;
  for (const EquipmentLine& l : *lines) {
    if (!l.enabled) {
      // Comes before the usable check because it needs only the database, so disabled lines are
      // reported even when the runtime is down.
      problems.push_back({l.line_no, -1, "amber", "отключена"});
      continue;
    }
    if (!usable) continue;
    LineState s;
    if (auto it = states.find(l.line_no); it != states.end()) s = it->second;
    // Must precede the stopped check: a stopped line is not a problem, yet its state still proves
    // that the runtime has reported something.
    if (!s.comm.empty() || !s.service_state.empty() || s.has_link_stat) any_runtime = true;
    if (s.service_state == "stopped") continue;
    // The order sets the priority: an unavailable port hides the comm state, and either of them
    // hides the error percentage.
    if (s.service_state == "unavailable") {
      problems.push_back({l.line_no, 101, "red", "порт недоступен"});
    } else if (s.comm == "offline") {
      problems.push_back({l.line_no, 101, "red", "нет связи"});
    } else if (s.has_link_stat && s.link_total >= 1) {
      // Integer division drops the fraction: 11 bad of 200 gives 5 and passes, 12 of 200 gives 6
      // and is amber, and 42 of 200 gives 21 and is red.
      const int64_t pct = s.link_bad * 100 / s.link_total;
      if (pct > kLinkBadRedPct || pct > kLinkBadAmberPct) {
        problems.push_back({l.line_no, pct, pct > kLinkBadRedPct ? "red" : "amber",
                            "ошибок " + std::to_string(pct) + "%"});
      }
    }
  }
  if (!problems.empty()) {
    // Red comes before amber, then the larger sort_pct, then the lower line number. The summary
    // names only the first entries, so this order decides which lines appear there.
    std::sort(problems.begin(), problems.end(), [](const LineProblem& a, const LineProblem& b) {
      if (a.severity != b.severity) return a.severity == "red";
      if (a.sort_pct != b.sort_pct) return a.sort_pct > b.sort_pct;
      return a.line_no < b.line_no;
    });
    std::string names;
    bool red = false;
    for (size_t i = 0; i < problems.size(); ++i) {
      const LineProblem& pr = problems[i];
      red = red || pr.severity == "red";
      std::string name = "Линия " + std::to_string(pr.line_no);
      if (pr.state_text == "нет связи" || pr.state_text == "отключена" ||
          pr.state_text == "порт недоступен") {
        name += " (" + pr.state_text + ")";
      }
      // The limit applies to the text only. Every problem still goes into objects, and
      // CutObjectsView runs after the loop.
      if (i < kOverviewObjectsLimit) names += (i ? " · " : "") + name;
      p.objects.push_back(
          {pr.line_no, name, pr.state_text, LineLink(pr.line_no, d.controller_serial)});
    }
    p.severity = red ? "red" : "amber";
    p.value = "Хуже всех: " + names;
    CutObjectsView(p);
    return p;
  }
  // Without any runtime data the probe stays gray, since no reported problem is not the same as a
  // healthy line.
  if (usable && any_runtime) {
    p.severity = "ok";
    p.value = "все линии в норме";
    if (auto w = WorstActiveLineStats(*lines, states)) {
      p.value = "в норме · худшая: Линия " + std::to_string(w->line_no) + " — " +
                std::to_string(w->total) + " / " + std::to_string(w->bad);
    }
  }
  return p;
}

Probe CountProbe(const char* id, const char* label, const std::vector<EquipmentDevice>& group,
                 const char* sev, const char* threshold) {
  Probe p;
  p.probe_id = id;
  p.label = label;
  p.value = std::to_string(group.size());
  p.severity = "ok";
  // An empty group stays "ok" and shows no threshold.
  if (group.empty()) return p;
  p.severity = sev;
  if (threshold) p.threshold = threshold;
  for (const EquipmentDevice& dev : group) {
    std::string label_text = DeviceLabel(dev);
    if (dev.state == "revision") label_text += " (замена)";
    if (dev.state == "new") label_text += " (новое)";
    p.objects.push_back({dev.id, label_text, "", DeviceLink(dev.id)});
  }
  CutObjectsView(p);
  return p;
}

}  // namespace

// Returns the devices sorted by id, which fixes the order in the groups built from them. A null
// store gives an empty list and not an error.
Result<std::vector<EquipmentDevice>> LoadEquipmentDevices(db::Store* hw,
                                                          const std::string& serial) {
  std::vector<EquipmentDevice> out;
  if (hw == nullptr) return out;
  ACS_ASSIGN_OR_RETURN(std::vector<hwapi::DeviceDTO> devices, hwapi::ListDevices(*hw, serial));
  for (const hwapi::DeviceDTO& d : devices)
    out.push_back({d.device_id, d.line_no, d.osdp_addr, d.enabled, d.state});
  std::sort(out.begin(), out.end(),
            [](const EquipmentDevice& a, const EquipmentDevice& b) { return a.id < b.id; });
  return out;
}

Result<std::vector<EquipmentLine>> LoadEquipmentLines(db::Store* hw, const std::string& serial) {
  std::vector<EquipmentLine> out;
  if (hw == nullptr) return out;
  ACS_ASSIGN_OR_RETURN(std::vector<hwapi::LineDTO> lines, hwapi::ListLines(*hw, serial));
  for (const hwapi::LineDTO& l : lines) out.push_back({l.line_no, l.enabled});
  return out;
}

// Puts each device into exactly one group: provisional, active or disabled. Offline is a subset of
// active. The database alone decides the groups, so provisional and disabled are shown even when
// the runtime is unusable.
Domain BuildEquipmentDomain(const ProbeDeps& d) {
  auto devices = LoadEquipmentDevices(d.hw_db.get(), d.controller_serial);
  if (!devices.ok()) {
    return FinishDomain("equipment", "Оборудование", "", {GrayProbe("equipment.online", "Онлайн")});
  }
  const bool usable = d.RuntimeUsable();
  std::vector<EquipmentDevice> provisional, offline, disabled;
  int64_t active = 0;
  for (const EquipmentDevice& dev : *devices) {
    // Checked before the enabled flag, so a new or replaced device counts neither as active nor as
    // disabled, and its silence does not make it offline.
    if (dev.state == "new" || dev.state == "revision") {
      provisional.push_back(dev);
    } else if (dev.enabled) {
      ++active;
      if (usable) {
        auto comm = d.snapshot->DeviceComm(dev.id);
        // A device that is missing from the snapshot counts as offline, the same as one reported
        // so.
        if (!comm || *comm == "offline") offline.push_back(dev);
      }
    } else {
      disabled.push_back(dev);
    }
  }
  std::vector<Probe> items;
  Probe online = GrayProbe("equipment.online", "Онлайн");
  Probe off = GrayProbe("equipment.offline", "Оффлайн");
  if (usable) {
    // Cannot go below zero, since offline holds only devices already counted in active. With 12
    // active and 3 offline the value is 9.
    online.value = std::to_string(active - static_cast<int64_t>(offline.size()));
    online.severity = "ok";
    off = CountProbe("equipment.offline", "Оффлайн", offline, "red", "0");
  }
  items.push_back(online);
  items.push_back(off);
  items.push_back(CountProbe("equipment.provisional", "Замена", provisional, "amber", "0"));
  items.push_back(CountProbe("equipment.disabled", "Отключено", disabled, "amber", nullptr));
  items.push_back(ProbeLinkQuality(d));
  return FinishDomain("equipment", "Оборудование", "Устройств: " + std::to_string(devices->size()),
                      std::move(items));
}

}  // namespace acs::systemapi
