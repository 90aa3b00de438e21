// Presence accounting: open intervals per zone and person from passages and cabinet sessions,
// resets, the time-out sweep and the journal event of every closed interval.
#include <map>

#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_back/internal/accessruntimeapi/internal.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::accessruntimeapi {
namespace {

// Keeps presence intervals per zone and person. Passages, sessions, resets and the time-out sweep
// each change the store under the same locks: first the zone's lock, shared for one person's
// change and exclusive for a whole-zone reset, then the lock of the key built here. Code that
// closes an interval reads it beforehand, because the journal event needs its entry time and last
// access object. A passage exit queues that event with its own write, while the other closings
// append it to the journal directly after theirs.
std::string PresenceKey(const std::string& zone, int64_t person) {
  return zone + '\x1f' + std::to_string(person);
}

json::Json PresenceReply(bool applied, const std::string& op_id, const std::string& zone,
                         int64_t person) {
  json::Json out = json::Json::object();
  out["applied"] = applied;
  out["opId"] = op_id;
  out["zone"] = zone;
  out["personId"] = person;
  return out;
}

}  // namespace

// Blank and malformed text both give nullopt, so callers handle one case of an unknown time.
std::optional<text::TimePoint> ParsePresenceTime(const std::string& s) {
  const std::string t = text::TrimSpace(s);
  if (t.empty()) return std::nullopt;
  auto parsed = text::ParseRFC3339(t);
  if (!parsed.ok()) return std::nullopt;
  return *parsed;
}

// Whole seconds, with the fraction dropped: entered at 10:00:00Z and left at 10:01:30.9Z gives 90.
// An unreadable entry time gives 0, and so does an exit earlier than the entry, as when a clock
// was set back.
int64_t PresenceDurationSec(const std::string& entered_at, text::TimePoint exit) {
  auto entered = ParsePresenceTime(entered_at);
  if (!entered) return 0;
  const auto d = std::chrono::duration_cast<std::chrono::seconds>(exit - *entered).count();
  return d < 0 ? 0 : d;
}

// Falls back to the trimmed zone name when there is no permissions database, the query fails, the
// zone has no row or its label is blank, so a lookup problem never stops an event from being
// built.
std::string Server::PresenceZoneLabel(const std::string& zone_in) {
  const std::string zone = text::TrimSpace(zone_in);
  if (!perm_db_ || zone.empty()) return zone;
  auto row = perm_db_->QueryRow("SELECT label FROM presence_zones WHERE name=?;", {zone});
  if (!row.ok() || !*row) return zone;
  std::string label = text::TrimSpace((*row)->Text(0));
  return label.empty() ? zone : label;
}

// Collects what the event needs while the interval is still at hand. The member names must match
// those PresenceClosedEvent reads, since queued facts pass between the two as JSON text. atMs is
// the moment the facts are built and becomes the event's timestamp; exitedAt is the exit the
// caller passes.
json::Json Server::PresenceClosedFacts(const std::string& serial,
                                       const accessruntime::PresenceInterval& iv,
                                       text::TimePoint exit, const std::string& closed_by,
                                       bool by_timeout) const {
  json::Json facts = json::Json::object();
  facts["atMs"] = NowUnixMs();
  facts["serial"] = ResolveSerial(serial);
  facts["zone"] = iv.zone_name;
  facts["personId"] = iv.person_id;
  facts["lastAoId"] = iv.last_ao_id;
  facts["intervalKind"] = iv.interval_kind;
  facts["enteredAt"] = iv.entered_at;
  facts["exitedAt"] = UTCSeconds(exit);
  facts["closedBy"] = closed_by;
  facts["closedByTimeout"] = by_timeout;
  // For a time-out the exit is the sweep's time and not a seen departure, so the duration is
  // written as null instead of a misleading number.
  facts["durationSec"] =
      by_timeout ? json::Json(nullptr) : json::Json(PresenceDurationSec(iv.entered_at, exit));
  return facts;
}

// Serves both the queue drain and the direct append, so both give events of the same form. A
// member absent from the facts takes its default, and labels are looked up here, not stored in the
// facts.
journalapi::EventInput Server::PresenceClosedEvent(const json::Json& facts) {
  const std::string zone = facts.value("zone", std::string());
  const int64_t person_id = facts.value("personId", int64_t{0});
  const int64_t last_ao_id = facts.value("lastAoId", int64_t{0});
  const std::string label = PresenceZoneLabel(zone);
  std::string kind = text::TrimSpace(facts.value("intervalKind", std::string()));
  if (kind.empty()) kind = "zone";
  journalapi::EventInput ev;
  ev.timestamp = FromUnixMs(facts.value("atMs", int64_t{0}));
  ev.type_code = kIntervalClosedType;
  ev.result = "observed";
  ev.controller_serial = facts.value("serial", std::string());
  ev.summary = "Закрыт интервал учёта присутствия: " + (label.empty() ? zone : label);
  // An id of 0 or less means there is no such object to refer to, so the reference is left out;
  // the zone is always referred to.
  if (person_id > 0) {
    ev.refs.push_back(
        {"person", "person", std::to_string(person_id), LookupPersonLabel(person_id)});
  }
  if (last_ao_id > 0) {
    ev.refs.push_back(
        {"access_object", "access_object", std::to_string(last_ao_id), LookupAOLabel(last_ao_id)});
  }
  ev.refs.push_back({"presence_zone", "presence_zone", zone, label});
  json::Json ctx = json::Json::object();
  ctx["zone"] = zone;
  ctx["personId"] = person_id;
  ctx["enteredAt"] = facts.value("enteredAt", std::string());
  ctx["exitedAt"] = facts.value("exitedAt", std::string());
  ctx["closedBy"] = facts.value("closedBy", std::string());
  ctx["closedByTimeout"] = facts.value("closedByTimeout", false);
  ctx["intervalKind"] = kind;
  // Missing facts give null, the same as an unknown duration, and not a false 0.
  ctx["durationSec"] = facts.contains("durationSec") ? facts["durationSec"] : json::Json(nullptr);
  ev.context = std::move(ctx);
  ev.source = journalapi::Source{"svc_back", "runtime", "access_runtime:presence"};
  return ev;
}

// Appends at once, without the queue, for closings by session, operator and time-out. It runs
// after the store has closed the interval, so a failed append is only logged and the closing
// stands.
void Server::JournalPresenceIntervalClosed(const std::string& serial,
                                           const accessruntime::PresenceInterval& iv,
                                           text::TimePoint exit, const std::string& closed_by,
                                           bool by_timeout) {
  if (journal_ == nullptr) return;
  CancelToken background;
  if (Status st = journal_->AppendEvent(background, PresenceClosedEvent(PresenceClosedFacts(
                                                        serial, iv, exit, closed_by, by_timeout)));
      !st.ok()) {
    Logf("access_runtime presence: journal interval_closed failed zone=%s person=%lld: %s",
         iv.zone_name.c_str(), static_cast<long long>(iv.person_id), st.message().c_str());
  }
}

// Takes no presence lock, so a passage being written at the same moment may or may not show in the
// list.
void Server::HandlePresenceOccupancy(http::ResponseWriter& w, http::Request& r) {
  const std::string zone = text::TrimSpace(r.Query("zone"));
  auto rows = store_->ListPresence(zone);
  if (!rows.ok()) return httpx::WriteServerError(w, rows.status());
  json::Json items = json::Json::array();
  for (const auto& p : *rows) {
    json::Json it = json::Json::object();
    it["zoneName"] = p.zone_name;
    it["personId"] = p.person_id;
    it["enteredAt"] = p.entered_at;
    it["lastAoId"] = p.last_ao_id;
    it["updatedAt"] = p.updated_at;
    items.push_back(std::move(it));
  }
  json::Json out = json::Json::object();
  out["zone"] = zone;
  out["items"] = std::move(items);
  httpx::WriteJSON(w, 200, out);
}

// Records one entry or exit. Input is checked and normalised before a lock is taken, the change is
// made under the locks, and the answer is written after they are released.
void Server::HandlePresencePassage(http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  if (!DecodeBody(w, r, &body)) return;
  std::string serial, source, zone, direction;
  int64_t person = 0, last_ao = 0;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("controllerSerial", &serial);
  rd.Str("sourceEventId", &source);
  rd.Str("zone", &zone);
  rd.Int("personId", &person);
  rd.Str("direction", &direction);
  rd.Int("lastAoId", &last_ao);
  if (!Finish(w, rd)) return;
  source = text::TrimSpace(source);
  zone = text::TrimSpace(zone);
  // Normalised before the check below, so " IN " is accepted as "in". The op id in the answer uses
  // this form too.
  direction = Direction(direction);
  if (BadRequest(w, source.empty(), "sourceEventId is required") ||
      BadRequest(w, zone.empty(), "zone is required") ||
      BadRequest(w, person <= 0, "personId is required") ||
      BadRequest(w, direction != "in" && direction != "out", "direction must be in or out")) {
    return;
  }
  serial = ResolveSerial(serial);
  accessruntime::PresencePayload p{zone, person, 0, direction, ""};
  Result<accessruntime::AppendResult> res = accessruntime::AppendResult{};
  bool inside = false;  // read in the passage's own transaction
  {
    // The shared zone lock lets different persons of one zone pass in parallel, yet holds off a
    // whole-zone reset. The person's lock then puts that person's changes in sequence. Keep this
    // order, zone before person, in every path; the reverse could deadlock.
    auto zone_guard = presence_zone_locks_.LockShared(zone);
    auto guard = presence_locks_.Lock(PresenceKey(zone, person));
    if (direction == "in") {
      res = store_->AppendPresenceEnter(serial, source, p, last_ao, &inside);
    } else {
      // The interval the exit closes (read under the person's lock) is journaled through the
      // queue, in the exit's own transaction.
      auto open = store_->GetPresenceInterval(zone, person);
      // Stays empty without a journal, when the read fails or when no interval is open. The exit
      // is appended in those cases too, only without a journal record.
      std::optional<accessruntime::JournalNote> note;
      if (journal_ != nullptr && open.ok() && *open) {
        note = accessruntime::JournalNote{
            kIntervalClosedType,
            json::Write(PresenceClosedFacts(serial, **open, std::chrono::system_clock::now(),
                                            "passage", false))};
      }
      res = store_->AppendPresenceExit(serial, source, p, &inside, note ? &*note : nullptr);
    }
  }
  if (!res.ok()) return httpx::WriteServerError(w, res.status());
  // For source "e1", direction "in" and zone "lab" the op id is "e1:presence:in:lab".
  json::Json out =
      PresenceReply(res->applied, source + ":presence:" + direction + ":" + zone, zone, person);
  out["direction"] = direction;
  out["inside"] = inside;
  httpx::WriteJSON(w, 200, out);
}

// Opens or closes presence by a session key, where a passage uses a source event id. It takes the
// same two locks, so sessions and passages of one person in a zone do not interleave.
void Server::HandlePresenceSession(http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  if (!DecodeBody(w, r, &body)) return;
  std::string serial, key, zone;
  int64_t person = 0, last_ao = 0;
  bool open = false;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("controllerSerial", &serial);
  rd.Str("sessionKey", &key);
  rd.Str("zone", &zone);
  rd.Int("personId", &person);
  rd.Int("lastAoId", &last_ao);
  rd.Bool("open", &open);
  if (!Finish(w, rd)) return;
  key = text::TrimSpace(key);
  zone = text::TrimSpace(zone);
  if (BadRequest(w, key.empty(), "sessionKey is required") ||
      BadRequest(w, zone.empty(), "zone is required") ||
      BadRequest(w, person <= 0, "personId is required")) {
    return;
  }
  serial = ResolveSerial(serial);
  accessruntime::PresencePayload p{zone, person, 0, "", ""};
  Result<accessruntime::AppendResult> res = accessruntime::AppendResult{};
  {
    auto zone_guard = presence_zone_locks_.LockShared(zone);
    auto guard = presence_locks_.Lock(PresenceKey(zone, person));
    if (open) {
      res = store_->AppendPresenceSessionOpen(serial, key, p, last_ao);
    } else {
      // Read before the close, since afterwards the interval may be gone and the event would lack
      // its entry time.
      auto interval = store_->GetPresenceInterval(zone, person);
      res = store_->AppendPresenceSessionClose(serial, key, p);
      // Journaled only when the store applied the close and an interval was open before it, so a
      // close that changed nothing leaves no event.
      if (res.ok() && res->applied && interval.ok() && *interval) {
        JournalPresenceIntervalClosed(serial, **interval, std::chrono::system_clock::now(),
                                      "session", false);
      }
    }
  }
  if (!res.ok()) return httpx::WriteServerError(w, res.status());
  // Read after the locks are released, so it can already reflect a later change. A failed read is
  // answered as not inside, because the session change itself has succeeded.
  auto inside = store_->IsInPresenceZone(zone, person);
  json::Json out = PresenceReply(
      res->applied, key + ":presence:session:" + (open ? "open" : "close") + ":" + zone, zone,
      person);
  out["open"] = open;
  out["inside"] = inside.ok() && *inside;
  httpx::WriteJSON(w, 200, out);
}

// Clears one person's presence, or the whole zone's when personId is 0. The intervals found before
// the write are journaled one by one afterwards, and an operator's request also gets one audit
// entry for the reset as a whole.
void Server::HandlePresenceReset(http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  if (!DecodeBody(w, r, &body)) return;
  std::string serial, zone, op_id, reason;
  int64_t person = 0;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("controllerSerial", &serial);
  rd.Str("zone", &zone);
  rd.Int("personId", &person);
  rd.Str("opId", &op_id);
  rd.Str("reason", &reason);
  if (!Finish(w, rd)) return;
  zone = text::TrimSpace(zone);
  if (BadRequest(w, zone.empty(), "zone is required")) return;
  serial = ResolveSerial(serial);
  reason = text::TrimSpace(reason);
  if (reason.empty()) reason = "manual";
  op_id = text::TrimSpace(op_id);
  // Filled under the same lock as the write that follows, so it holds the intervals this reset
  // closes.
  std::vector<accessruntime::PresenceInterval> closing;
  Result<accessruntime::AppendResult> res = accessruntime::AppendResult{};
  if (person != 0) {
    // A reset of one person takes that person's lock, as its passages do.
    auto zone_guard = presence_zone_locks_.LockShared(zone);
    auto guard = presence_locks_.Lock(PresenceKey(zone, person));
    auto one = store_->GetPresenceInterval(zone, person);
    if (one.ok() && *one) closing.push_back(**one);
    res = store_->AppendPresenceReset(serial, op_id, {zone, person, reason, "operator"});
  } else {
    // A reset of the whole zone waits for every write of its persons and holds them off until
    // it is written, so what it read is exactly what it removes.
    auto zone_guard = presence_zone_locks_.Lock(zone);
    auto all = store_->ListPresence(zone);
    if (!all.ok()) return httpx::WriteServerError(w, all.status());
    closing = std::move(all).value();
    // Runs, when set, between the read and the write with the zone's exclusive lock held, so it
    // must not wait for a presence change in this zone.
    if (presence_zone_reset_hook_) presence_zone_reset_hook_();
    res = store_->AppendPresenceReset(serial, op_id, {zone, person, reason, "operator"});
  }
  if (!res.ok()) return httpx::WriteServerError(w, res.status());
  Status audited = Status::Ok();
  // A reset the store did not apply closes nothing and therefore leaves neither interval events
  // nor an audit entry.
  if (res->applied) {
    // One time for all, so the intervals of a zone reset share the same exit.
    const auto now = std::chrono::system_clock::now();
    for (const auto& iv : closing)
      JournalPresenceIntervalClosed(serial, iv, now, "operator", false);
    if (auto op = OperatorOf(r)) {
      journalapi::EventInput ev;
      ev.controller_serial = serial;
      ev.type_code = "presence.reset";
      ev.summary = "Сброшено присутствие в зоне учёта: " + PresenceZoneLabel(zone);
      if (person > 0)
        ev.refs.push_back({"person", "person", std::to_string(person), LookupPersonLabel(person)});
      ev.refs.push_back({"presence_zone", "presence_zone", zone, PresenceZoneLabel(zone)});
      ev.context = json::Json{{"zone", zone},
                              {"personId", person},
                              {"reason", reason},
                              {"closedIntervals", static_cast<int64_t>(closing.size())}};
      audited = AppendOperatorAudit(r, *op, std::move(ev));
    }
  }
  // The reset is already written here; a failed audit changes the answer, not the presence state.
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  // Without an opId from the caller the answer carries a built one: a whole-zone reset of "lab"
  // gives "presence:reset:lab:0".
  httpx::WriteJSON(
      w, 200,
      PresenceReply(
          res->applied,
          !op_id.empty() ? op_id : "presence:reset:" + zone + ":" + std::to_string(person), zone,
          person));
}

// Closes intervals that have reached their zone's time-out. Candidates come from a list read
// without locks, so each is checked again under its locks before it is closed. Failures are logged
// and skip only the zone or person concerned.
void Server::SweepPresenceTimeouts(const CancelToken& ctx, text::TimePoint now) {
  if (store_ == nullptr || !perm_db_) return;
  std::map<std::string, int64_t> timeouts;
  // Loaded on each sweep, so a changed time-out takes effect at the next one. Zones without a
  // positive time-out are not swept.
  Status st = perm_db_->Query("SELECT name, timeout_sec FROM presence_zones WHERE timeout_sec > 0;",
                              {}, [&](const db::Row& row) {
                                timeouts[text::TrimSpace(row.Text(0))] = row.Int(1);
                                return Status::Ok();
                              });
  if (!st.ok()) {
    Logf("access_runtime presence sweep: load zone timeouts failed: %s", st.message().c_str());
    return;
  }
  for (const auto& [zone, seconds] : timeouts) {
    if (seconds <= 0 || zone.empty()) continue;
    auto intervals = store_->ListPresence(zone);
    if (!intervals.ok()) {
      Logf("access_runtime presence sweep: list intervals zone=%s failed: %s", zone.c_str(),
           intervals.status().message().c_str());
      continue;
    }
    // With a time-out of 3600 s and now at 12:00:00 the cutoff is 11:00:00: an entry at exactly
    // 11:00:00 is closed, one at 11:00:01 stays.
    const auto cutoff = now - std::chrono::seconds(seconds);
    for (const auto& listed : *intervals) {
      if (ctx.cancelled()) return;
      auto entered = ParsePresenceTime(listed.entered_at);
      // An entry time that cannot be read gives no age to judge, so that interval is left open.
      if (!entered || *entered > cutoff) continue;
      // Taken per interval and released at the end of each pass, so a long sweep does not hold up
      // the zone.
      auto zone_guard = presence_zone_locks_.LockShared(zone);
      auto guard = presence_locks_.Lock(PresenceKey(zone, listed.person_id));
      // Read again under the lock: an exit or a reset may have closed it meanwhile.
      auto current = store_->GetPresenceInterval(zone, listed.person_id);
      // A different entry time means the person left and came in again since the list was read;
      // the new stay has its own time-out and must not be closed for the old one.
      if (!current.ok() || !*current || (*current)->entered_at != listed.entered_at) continue;
      // The entry time makes the id belong to one stay: sweeping the same stay again gives the
      // same id, while a later stay of the same person gets a new one.
      const std::string op_id = "presence:timeout:" + zone + ":" +
                                std::to_string(listed.person_id) + ":" + listed.entered_at;
      auto res = store_->AppendPresenceReset(serial_, op_id,
                                             {zone, listed.person_id, "timeout", "timeout"});
      if (!res.ok()) {
        Logf("access_runtime presence sweep: close zone=%s person=%lld failed: %s", zone.c_str(),
             static_cast<long long>(listed.person_id), res.status().message().c_str());
        continue;
      }
      if (res->applied) JournalPresenceIntervalClosed(serial_, **current, now, "timeout", true);
    }
  }
}

}  // namespace acs::accessruntimeapi
