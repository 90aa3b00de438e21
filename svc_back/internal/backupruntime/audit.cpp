/*
 * Writes backup activity to the journal along two paths. One wraps the HTTP handler: it notes the
 * settings before the request, lets the manager answer, and appends a record only when a manual
 * run or a settings change succeeded. The other turns the manager's own events into records. On
 * both paths a failed append is only logged, so journaling does not alter the response or the
 * outcome of the backup. A null journal switches the records off.
 */
#include "svc_back/internal/backupruntime/audit.h"

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::backupruntime {
namespace {

using json::Json;

const journalapi::Ref kBackupRef{"backup", "backup", "backup-runtime", "Бэкап и восстановление"};

// Cuts the API prefix and the outer slashes, so "/api/hw/api/v1/backup/settings/" becomes
// "settings" and the bare prefix becomes an empty string.
std::string SubPath(const std::string& path) {
  constexpr std::string_view kPrefix = "/api/hw/api/v1/backup";
  std::string_view p = path;
  if (p.starts_with(kPrefix)) p.remove_prefix(kPrefix.size());
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

// The returned handler copies the bare journal and manager pointers, so both must outlive it. The
// manager is used on every request and must not be null.
http::Handler AuditedHandler(journalapi::EventAppender* journal,
                             std::function<journalapi::Actor(const http::Request&)> actor_of,
                             Manager* manager,
                             std::function<bool(const http::Request&)> may_replace_operators) {
  return [=](http::ResponseWriter& w, http::Request& r) {
    const std::string sub = SubPath(r.path);
    const bool settings_change = r.method == "PUT" && sub == "settings";
    std::string before;
    // The old settings must be read before Handle runs, because afterwards only the new ones can
    // be had. If the read fails, default settings stand in the record.
    if (settings_change) {
      Result<Settings> s = manager->CurrentSettings();
      before = SettingsAuditJSON(s.ok() ? *s : Settings{});
    }
    manager->Handle(w, r, may_replace_operators);
    // A status of 0 means the handler set none, which counts as a 200.
    const int status = w.status() == 0 ? 200 : w.status();
    if (status >= 300 || journal == nullptr) return;
    const bool run = r.method == "POST" && sub == "run";
    if (!run && !settings_change) return;
    journalapi::EventInput in;
    in.actor = actor_of ? actor_of(r) : journalapi::Actor{};
    in.refs.push_back(kBackupRef);
    // The record refers to the backup as such and, when a signed-in operator with a non-blank id
    // acted, to that operator as well.
    if (in.actor.type == "operator" && !text::TrimSpace(in.actor.id).empty()) {
      in.refs.push_back({"operator", "operator", in.actor.id, in.actor.label});
    }
    in.source = {"svc_back", "http", "api:" + r.path};
    if (run) {
      in.type_code = "back.backup_requested";
      in.summary = "Запрошено создание резервной копии";
      in.context = nlohmann::ordered_json{{"trigger", "manual"}};
    } else {
      in.type_code = "back.settings_updated";
      in.summary = "Изменены настройки резервного копирования";
      // Read back from the manager instead of taken from the request body, so the record shows the
      // settings in force after the change.
      Result<Settings> after = manager->CurrentSettings();
      in.changes_before = *json::ParseFirst(before);
      in.changes_after = *json::ParseFirst(SettingsAuditJSON(after.ok() ? *after : Settings{}));
    }
    // Copied first because the input is moved into AppendEvent, and the log line below still needs
    // the type.
    const std::string type = in.type_code;
    // The change is made: its record is written even when the client has gone.
    if (Status st = journal->AppendEvent(CancelToken(), std::move(in)); !st.ok()) {
      Logf("svc_back: append %s failed: %s", type.c_str(), st.message().c_str());
    }
  };
}

void AppendBackupEvent(journalapi::EventAppender* journal, const std::string& controller_serial,
                       const Event& ev) {
  if (journal == nullptr) return;
  const std::string type = text::TrimSpace(ev.type);
  if (type.empty()) return;
  Json details = Json::object();
  // Details that do not parse or are not an object are dropped, and the event is still recorded
  // without them.
  if (!ev.details_json.empty()) {
    Result<Json> d = json::ParseFirst(ev.details_json);
    if (d.ok() && d->is_object()) details = *d;
  }
  std::string name;
  // The contains test comes first because operator[] on a mutable JSON object would insert the
  // missing key, and empty details would then no longer count as empty.
  if (details.contains("name") && details["name"].is_string())
    name = text::TrimSpace(details["name"].get<std::string>());
  journalapi::EventInput in;
  in.controller_serial = controller_serial;
  in.type_code = "back." + type;
  std::string result = text::TrimSpace(ev.result);
  // A blank result becomes "observed" and "accepted" becomes "registered"; any other goes through
  // trimmed.
  if (result.empty()) result = "observed";
  if (result == "accepted") result = "registered";
  in.result = result;
  in.summary = text::TrimSpace(ev.summary);
  in.refs.push_back({"backup", "backup", name.empty() ? "backup-runtime" : name,
                     name.empty() ? "Бэкап и восстановление" : name});
  if (!details.empty()) in.context = details;
  in.actor = {"service", "svc_back", "Сервис svc_back"};
  in.source = {"svc_back", "process", "process:svc_back/backup"};
  if (Status st = journal->AppendEvent(CancelToken(), std::move(in)); !st.ok()) {
    Logf("svc_back: append backup event %s failed: %s", type.c_str(), st.message().c_str());
  }
}

}  // namespace acs::backupruntime
