// The product and platform domains of the attention reply.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_back/internal/buildinfo/buildinfo.h"
#include "svc_back/internal/systemapi/dates.h"
#include "svc_back/internal/systemapi/internal.h"

namespace acs::systemapi {
namespace {

// The back end's own service id: it answers this request, so it runs, and it is counted once
// whether or not the supervisor keeps a state for it.
constexpr const char* kBackendServiceID = "svc_back";

Probe OkProbe(std::string id, std::string label, std::string value) {
  Probe p;
  p.probe_id = std::move(id);
  p.label = std::move(label);
  p.value = std::move(value);
  p.severity = "ok";
  return p;
}

// Starts gray and stays so unless MQTT is available and a snapshot exists. With three other
// services, one of them not running, the value is "3/4" and the severity red.
Probe ProbeServices(const ProbeDeps& d) {
  Probe p = GrayProbe("platform.services", "Сервисы");
  p.threshold = "все запущены";
  if (!d.RuntimeUsable()) return p;
  int64_t running = 1, total = 1;
  for (const ServiceState& s : d.snapshot->Services()) {
    if (s.service_id == kBackendServiceID) continue;
    ++total;
    if (s.actual_state == "running") {
      ++running;
    } else {
      // Services have no numeric id, so the label carries both the service id and its state, and
      // the link opens the tool without an object.
      p.objects.push_back(
          {0, s.service_id + " (" + s.actual_state + ")", "", {"maintenance", "", 0, ""}});
    }
  }
  // Sorting has to come before the cut: it decides which three services remain visible, and it
  // makes that choice independent of the order in which they were collected.
  std::sort(p.objects.begin(), p.objects.end(),
            [](const ProblemObject& a, const ProblemObject& b) { return a.label < b.label; });
  p.value = std::to_string(running) + "/" + std::to_string(total);
  p.severity = p.objects.empty() ? "ok" : "red";
  CutObjectsView(p);
  return p;
}

// The JSON object stored under `key`: nullopt when there is no store or row; an error for a
// failed read or a text that is not a JSON object.
Result<std::optional<json::Json>> MaintenanceSetting(db::Store* store, const std::string& key) {
  // An absent store or row is not an error. ProbeSchedule relies on the difference: absent
  // settings read as switched off, an error leaves the probe gray.
  if (store == nullptr) return std::optional<json::Json>();
  auto row = store->QueryRow("SELECT value FROM maintenance_settings WHERE key = ?;", {key});
  if (!row.ok()) return row.status();
  if (!*row) return std::optional<json::Json>();
  auto v = json::ParseFirst((*row)->Text(0));
  if (!v.ok()) return InternalError("maintenance_settings[" + key + "]: " + v.status().message());
  if (!v->is_object()) return InternalError("maintenance_settings[" + key + "]: not an object");
  return std::optional<json::Json>(*v);
}

// A missing member and one of another type both give "". The argument must be a JSON object, which
// MaintenanceSetting has already checked.
std::string StrMember(const json::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// What distinguishes one scheduled job from another: where its settings and runtime records are
// stored, and the texts for its on and off states. It is filled by position, so member order
// matters.
struct ScheduleProbe {
  const char* id;
  const char* label;
  const char* settings_key;
  const char* enabled_member;
  const char* runtime_key;
  const char* off_value;
  const char* off_threshold;
  const char* on_value;
  const char* tool;
};

// Combines two records: the settings say whether the job is on, the runtime record says how it
// last went. Switched off is tested before a failed run, so a disabled job is amber even if its
// last run failed.
Probe ProbeSchedule(db::Store* store, const ScheduleProbe& s) {
  Probe p = GrayProbe(s.id, s.label);
  auto settings = MaintenanceSetting(store, s.settings_key);
  // Returned before the action link is set, so an unreadable settings record gives a gray probe
  // without a link.
  if (!settings.ok()) return p;
  std::string last, last_status;
  // A missing or unreadable runtime record does not gray the probe; it only loses the last run's
  // time and status.
  if (auto rt = MaintenanceSetting(store, s.runtime_key); rt.ok() && *rt) {
    last = FormatLastRun(StrMember(**rt, "lastRunAt"));
    last_status = StrMember(**rt, "lastStatus");
  }
  bool enabled = false;
  if (*settings) {
    auto it = (*settings)->find(s.enabled_member);
    // On only for a boolean true; a missing member, or a value such as "true" or 1, counts as off.
    enabled = it != (*settings)->end() && it->is_boolean() && it->get<bool>();
  }
  p.action_link = ActionLink{s.tool, "", 0, ""};
  if (!enabled) {
    p.value = s.off_value;
    p.severity = "amber";
    p.threshold = s.off_threshold;
  } else if (last_status == "failed") {
    p.value = "последний прогон с ошибкой" + (last.empty() ? "" : " " + last);
    p.severity = "red";
  } else {
    // The time is appended only when it could be parsed, so no dangling "последний" appears for a
    // job that has not run yet.
    p.value = std::string(s.on_value) + (last.empty() ? "" : " · последний " + last);
    p.severity = "ok";
  }
  return p;
}

}  // namespace

std::string FormatLastRun(const std::string& text) {
  auto tp = text::ParseRFC3339(text::TrimSpace(text));
  if (!tp.ok()) return "";
  const std::time_t t = std::chrono::system_clock::to_time_t(*tp);
  std::tm tm{};
  {
    // The lock covers only the conversion; formatting works on the local tm copy. LocalDate takes
    // the same mutex.
    MutexLock lock(LocalTimeMutex());
    localtime_r(&t, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  return buf;
}

// Severity compares the unrounded figure: with amber 80 and red 90, 92 is red and 85 amber, while
// 79.6 is displayed as "80 %" and stays ok. An unmeasured figure returns gray, without a threshold
// text.
Probe HostPctProbe(const std::string& id, const std::string& label, Measured m, int64_t amber,
                   int64_t red) {
  Probe p = GrayProbe(id, label);
  if (!m.measured) return p;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f %%", m.pct);
  p.value = buf;
  if (red > 0) {
    std::snprintf(buf, sizeof buf, "≥ %lld %% / ≥ %lld %%", static_cast<long long>(amber),
                  static_cast<long long>(red));
  } else {
    std::snprintf(buf, sizeof buf, "≥ %lld %%", static_cast<long long>(amber));
  }
  p.threshold = buf;
  // Red is tested first because a figure at the red level normally meets the amber one as well.
  if (red > 0 && m.pct >= static_cast<double>(red)) {
    p.severity = "red";
  } else if (m.pct >= static_cast<double>(amber)) {
    p.severity = "amber";
  } else {
    p.severity = "ok";
  }
  return p;
}

Domain BuildProductDomain(const ProbeDeps&) {
  const buildinfo::Info b = buildinfo::Current();
  std::vector<Probe> items;
  items.push_back(OkProbe("product.version", "Версия", b.build_version));
  Probe build = OkProbe("product.build", "Сборка", b.git_sha);
  // Without a known revision the probe turns gray, which adds nothing to the domain's attention
  // count.
  if (b.git_sha.empty() || b.git_sha == "unknown") {
    build.value = "неизвестна";
    build.severity = "gray";
  }
  items.push_back(build);
  items.push_back(OkProbe("product.distribution", "Дистрибутив",
                          b.edition.empty() ? "Оригинальный пакет Quorvalen" : b.edition));
  const std::string group = "Профиль бренда — " + b.brand_name;
  const std::pair<const char*, std::pair<const char*, std::string>> brand[] = {
      {"product.brandProduct", {"Название", b.brand_product_name}},
      {"product.brandLogo", {"Логотип", b.brand_logo}},
      {"product.brandScheme", {"Цветовая схема", b.brand_color_scheme}},
      {"product.brandSite", {"Сайт / поддержка", b.brand_support_site}},
  };
  // The four brand probes carry the same group text, which names the brand profile they belong to.
  for (const auto& [id, lv] : brand) {
    Probe p = OkProbe(id, lv.first, lv.second);
    p.group = group;
    items.push_back(p);
  }
  items.push_back(
      OkProbe("product.vendor", "Разработчик и правообладатель", "ООО «Кворвален Системы»"));
  return FinishDomain("product", "Продукт", "Версия " + b.build_version, std::move(items));
}

Domain BuildPlatformDomain(const ProbeDeps& d) {
  const Thresholds thr = d.thr();
  std::vector<Probe> items;
  // Must stay the first item: the domain's neutral fact below is taken from items.front().
  items.push_back(ProbeServices(d));
  items.push_back(ProbeSchedule(
      d.hw_db.get(),
      {"platform.backup", "Бэкап", "backup_settings", "autoBackupEnabled", "backup_runtime_state",
       "выключен", "автобэкап включён", "включён", "maintenance"}));
  items.push_back(ProbeSchedule(d.journal_db.get(),
                                {"platform.archive", "Архивация", "journal_archive_settings",
                                 "autoArchiveEnabled", "journal_archive_runtime_state", "выключена",
                                 "автоархивация включена", "включена", "journals"}));
  // Stands in for a reading when there is no metrics collector; its measured flag is false, so the
  // probe comes out gray.
  const Measured none{};
  items.push_back(HostPctProbe("platform.diskDb", "Диск БД",
                               d.host_metrics ? d.host_metrics->DiskUsagePct() : none,
                               thr.disk_db_amber_pct, thr.disk_db_red_pct));
  // The thresholds hold no red level for memory or CPU; passing 0 limits these probes to amber.
  items.push_back(HostPctProbe("platform.memory", "Память",
                               d.host_metrics ? d.host_metrics->MemoryUsagePct() : none,
                               thr.memory_amber_pct, 0));
  // Each call moves the collector's previous sample forward, so the figure covers the time since
  // the last call, and the first one is gray.
  items.push_back(HostPctProbe("platform.cpu", "CPU",
                               d.host_metrics ? d.host_metrics->CPUUsagePct() : none,
                               thr.cpu_amber_pct, 0));
  // Copied out before items is moved into FinishDomain. It reads "Сервисы 3/4", or "Сервисы нет
  // данных" when the probe is gray.
  const std::string fact = "Сервисы " + items.front().value;
  return FinishDomain("platform", "Платформа", fact, std::move(items));
}

}  // namespace acs::systemapi
