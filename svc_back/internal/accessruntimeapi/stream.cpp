// The current-access stream: a snapshot of anti-passback occupancy, active conditions and open
// sessions with labels, sent when it changes (checked every 1.5 s), a heartbeat every 15 s.
#include <map>

#include "common/json/json.h"
#include "common/sse/sse.h"
#include "svc_back/internal/accessruntimeapi/internal.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::accessruntimeapi {
namespace {

using Labels = std::map<int64_t, std::string>;

// Fills the map from a query whose first column is an id and second a name. A null store is not an
// error: the map stays empty and the label functions below fall back to the bare id. Rows with an
// id of zero or less, or a blank name, are skipped, and a repeated id keeps its last name.
Status LoadIDLabels(const std::shared_ptr<db::Store>& db, const char* sql,
                    const std::vector<db::Value>& args, Labels* out) {
  if (!db) return Status::Ok();
  return db->Query(sql, args, [&](const db::Row& row) {
    std::string name = text::TrimSpace(row.Text(1));
    if (row.Int(0) > 0 && !name.empty()) (*out)[row.Int(0)] = name;
    return Status::Ok();
  });
}

// Ids of zero or less all read "ID 0"; id 7 without a loaded name reads "ID 7", so there is text
// to show in either case.
std::string PersonLabel(const Labels& m, int64_t id) {
  if (id <= 0) return "ID 0";
  auto it = m.find(id);
  return it != m.end() ? it->second : "ID " + std::to_string(id);
}

// Unlike PersonLabel this may return an empty string, for an id of zero or less; the presence loop
// relies on that to leave the label out. Id 12 without a name gives "АО #12".
std::string AOLabel(const Labels& m, int64_t id) {
  if (id <= 0) return "";
  auto it = m.find(id);
  return it != m.end() ? it->second : "АО #" + std::to_string(id);
}

// The lookup uses the trimmed type, but a type not in the table comes back exactly as it was
// passed, so a new session type still shows as its own key. A blank type gets the generic word.
std::string SessionTypeLabel(const std::string& type) {
  static const std::map<std::string, std::string> labels = {
      {"door_blocked", "Заблокировано"},        {"door_service", "Сервис двери"},
      {"door_hold_open", "Открыто оператором"}, {"cabinet_blocked", "Заблокировано"},
      {"cabinet_service", "Сервис шкафа"},      {"cabinet_hold_open", "Открыто оператором"},
      {"turnstile_service", "Сервис турникета"}};
  const std::string t = text::TrimSpace(type);
  if (t.empty()) return "Сессия";
  auto it = labels.find(t);
  return it != labels.end() ? it->second : type;
}

int64_t UnixMs(text::TimePoint tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

}  // namespace

// Reads the runtime lists first and then the labels, and any failing query fails the whole
// snapshot. A null perm_db or hw_db costs only the labels. The one `now` selects the active
// conditions and is also sent as the server time, so the two agree.
Result<json::Json> BuildCurrentAccessSnapshot(Server& s, const std::shared_ptr<db::Store>& perm_db,
                                              const std::shared_ptr<db::Store>& hw_db,
                                              text::TimePoint now) {
  accessruntime::Store& store = *s.store();
  ACS_ASSIGN_OR_RETURN(auto occupancy, store.ListOccupancy(""));
  ACS_ASSIGN_OR_RETURN(auto conditions, store.ListActiveConditions(now));
  ACS_ASSIGN_OR_RETURN(auto sessions, store.ListAOSessions(s.serial()));
  Labels persons, aos;
  std::map<std::string, std::string> condition_labels;
  ACS_RETURN_IF_ERROR(LoadIDLabels(
      perm_db, "SELECT person_id, COALESCE(display_name, '') FROM persons ORDER BY person_id;", {},
      &persons));
  if (perm_db) {
    // Conditions are keyed by name rather than by a number, so LoadIDLabels cannot serve here. A
    // row with a blank label is skipped, and its condition is then shown by its key.
    ACS_RETURN_IF_ERROR(perm_db->Query(
        "SELECT name, COALESCE(label, '') FROM conditions ORDER BY name;", {},
        [&](const db::Row& row) {
          std::string n = text::TrimSpace(row.Text(0)), l = text::TrimSpace(row.Text(1));
          if (!n.empty() && !l.empty()) condition_labels[n] = l;
          return Status::Ok();
        }));
  }
  // Only this controller's access objects are loaded; an id outside them is labelled by its
  // number.
  ACS_RETURN_IF_ERROR(
      LoadIDLabels(hw_db,
                   "SELECT access_object_id, COALESCE(name, '') FROM access_objects WHERE "
                   "controller_serial=? ORDER BY access_object_id;",
                   {text::TrimSpace(s.serial())}, &aos));
  json::Json presence = json::Json::array();
  for (const auto& o : occupancy) {
    json::Json it = json::Json::object();
    it["perimeterName"] = o.perimeter_name;
    it["personId"] = o.person_id;
    it["personLabel"] = PersonLabel(persons, o.person_id);
    it["enteredAt"] = o.entered_at;
    it["lastAoId"] = o.last_ao_id;
    if (std::string l = AOLabel(aos, o.last_ao_id); !l.empty()) it["lastAoLabel"] = l;
    it["updatedAt"] = o.updated_at;
    presence.push_back(std::move(it));
  }
  json::Json conds = json::Json::array();
  for (const auto& c : conditions) {
    const std::string key = text::TrimSpace(c.condition_key);
    std::string label = key.empty() ? "Условие" : key;
    // The label is the stored one if there is one, else the trimmed key, else the generic word for
    // a blank key. The "condition" field below still carries the key untrimmed.
    if (auto it = condition_labels.find(key); !key.empty() && it != condition_labels.end())
      label = it->second;
    json::Json it = json::Json::object();
    it["personId"] = c.person_id;
    it["personLabel"] = PersonLabel(persons, c.person_id);
    it["condition"] = c.condition_key;
    it["conditionLabel"] = label;
    it["value"] = c.value;
    it["validUntil"] = c.valid_until;
    it["updatedAt"] = c.updated_at;
    conds.push_back(std::move(it));
  }
  json::Json sess = json::Json::array();
  for (const auto& x : sessions) {
    json::Json it = json::Json::object();
    it["accessObjectId"] = x.access_object_id;
    it["accessObjectLabel"] = AOLabel(aos, x.access_object_id);
    it["controllerSerial"] = x.controller_serial;
    it["sessionType"] = x.session_type;
    it["sessionTypeLabel"] = SessionTypeLabel(x.session_type);
    if (!x.importance.empty()) it["importance"] = x.importance;
    if (!x.actor_type.empty()) it["actorType"] = x.actor_type;
    it["startedAtMs"] = x.started_at_ms;
    // Zero counts as "no value" here, as it does for identifierId and passId below, while personId
    // is sent whenever it is set.
    if (x.last_grant_at_ms && *x.last_grant_at_ms != 0) it["lastGrantAtMs"] = *x.last_grant_at_ms;
    if (x.person_id) it["personId"] = *x.person_id;
    std::string person_label = text::TrimSpace(x.person_label);
    // A label stored with the session wins over the persons table. Only a blank one is replaced,
    // and only when there is a person id; with neither, the field is left out.
    if (person_label.empty() && x.person_id) person_label = PersonLabel(persons, *x.person_id);
    if (!person_label.empty()) it["personLabel"] = person_label;
    if (x.identifier_id && *x.identifier_id != 0) it["identifierId"] = *x.identifier_id;
    if (!x.identifier_label.empty()) it["identifierLabel"] = x.identifier_label;
    if (x.pass_id && *x.pass_id != 0) it["passId"] = *x.pass_id;
    if (!x.pass_label.empty()) it["passLabel"] = x.pass_label;
    if (!x.updated_at.empty()) it["updatedAt"] = x.updated_at;
    sess.push_back(std::move(it));
  }
  json::Json out = json::Json::object();
  out["presence"] = std::move(presence);
  out["conditions"] = std::move(conds);
  out["sessions"] = std::move(sess);
  out["serverTimeMs"] = UnixMs(now);
  return out;
}

// Keeps the request open until the client leaves, the server shuts down or a step fails. The first
// snapshot goes out before any waiting; after that one wait serves both the check and the
// heartbeat deadline.
void Server::HandleCurrentAccessEvents(http::ResponseWriter& w, http::Request& r) {
  sse::Writer out(w);
  out.Start("no-cache, no-transform");
  std::string previous;
  // One emit step; false ends the stream (a failure was reported or the client is gone).
  auto emit = [&]() -> bool {
    auto snap =
        BuildCurrentAccessSnapshot(*this, perm_db_, hw_db_, std::chrono::system_clock::now());
    if (!snap.ok()) {
      (void)out.Event("error", text::Quote(snap.status().message()));  // the stream ends either way
      return false;
    }
    // The server time differs at every check, so it is zeroed in a copy used only for comparing.
    // Two snapshots that differ in nothing but serverTimeMs give the same key, and the second is
    // not sent.
    json::Json keyed = *snap;
    keyed["serverTimeMs"] = 0;
    std::string key = json::Write(keyed);
    if (key == previous) return true;
    if (!out.Event("snapshot", json::Write(*snap))) return false;
    // Remembered only after a successful send, so the key describes what the client has received.
    previous = std::move(key);
    return true;
  };
  if (!emit()) return;
  using Clock = std::chrono::steady_clock;
  // Deadlines run on the steady clock, so a change of the wall clock neither stalls nor hurries
  // them.
  auto next_check = Clock::now() + stream_timings_.check;
  auto next_beat = Clock::now() + stream_timings_.heartbeat;
  for (;;) {
    const auto wake = std::min(next_check, next_beat);
    // The request token is cancelled when the client goes away and at shutdown.
    if (r.cancel.WaitFor(std::max(Clock::duration::zero(), wake - Clock::now()))) return;
    const auto now = Clock::now();
    if (now >= next_check) {
      if (!emit()) return;
      // Counted from before the emit, so slow queries use up part of the interval. If they outlast
      // it, the wait above is clamped to zero and the next check follows at once; missed checks
      // are not made up.
      next_check = now + stream_timings_.check;
    }
    // Both deadlines may fall due in one pass. The heartbeat is sent even if a snapshot has just
    // gone out.
    if (now >= next_beat) {
      if (!out.Comment("heartbeat")) return;
      next_beat = now + stream_timings_.heartbeat;
    }
  }
}

}  // namespace acs::accessruntimeapi
