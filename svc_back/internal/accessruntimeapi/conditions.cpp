// Person condition overlays: the active list, set and clear, and the sweep of expired overlays.
#include <cstdio>

#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_back/internal/accessruntimeapi/internal.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::accessruntimeapi {
namespace {

// Person 0 stands for a list over all persons, and the top-level personId is then left out; each
// item still names its own person.
json::Json ConditionList(const std::vector<accessruntime::PersonCondition>& rows, int64_t person) {
  json::Json items = json::Json::array();
  for (const auto& c : rows) {
    json::Json it = json::Json::object();
    it["personId"] = c.person_id;
    it["condition"] = c.condition_key;
    it["value"] = c.value;
    it["validUntil"] = c.valid_until;
    it["updatedAt"] = c.updated_at;
    items.push_back(std::move(it));
  }
  json::Json out = json::Json::object();
  if (person != 0) out["personId"] = person;
  out["items"] = std::move(items);
  return out;
}

// "manual:20261215T054102.123456789Z": a new id at every call.
std::string ManualSourceEventID() {
  const auto now = std::chrono::system_clock::now();
  // Rounding down, not to the nearest second, keeps the remainder between 0 and 999999999
  // nanoseconds, which fits the nine digits printed below.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::string base = UTCSeconds(secs);  // 2026-12-15T05:41:02Z
  std::string compact;
  // The first 19 characters leave out the closing "Z", which comes back after the fraction:
  // "2026-12-15T05:41:02" becomes "20261215T054102".
  for (char c : base.substr(0, 19))
    if (c != '-' && c != ':') compact += c;
  // The text takes 11 characters and the terminating zero: a dot, nine digits and "Z".
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lldZ", static_cast<long long>(nanos));
  return "manual:" + compact + frac;
}

}  // namespace

// Brings a time with any offset to UTC: "2026-12-15T08:41:02+03:00" becomes
// "2026-12-15T05:41:02Z". Blank input is not an error but gives an empty string, which lets
// HandleConditionSet fall back to ttlSec.
Result<std::string> NormalizeValidUntil(const std::string& s) {
  const std::string v = text::TrimSpace(s);
  if (v.empty()) return std::string();
  auto t = text::ParseRFC3339(v);
  if (!t.ok()) return InvalidArgumentError("invalid validUntil");
  return UTCSeconds(*t);
}

namespace {

// Fills in all but the references, which JournalConditionChange adds once it knows there is an
// operator.
journalapi::EventInput ConditionEvent(const std::string& serial, const char* type,
                                      const std::string& summary, json::Json context) {
  journalapi::EventInput ev;
  ev.controller_serial = serial;
  ev.type_code = type;
  ev.summary = summary;
  ev.context = std::move(context);
  return ev;
}

}  // namespace

// A request without an operator writes no event and returns Ok, so callers go on to their normal
// reply. The person's label is looked up after that check, when it is needed.
Status Server::JournalConditionChange(const http::Request& r, journalapi::EventInput ev,
                                      int64_t person, const std::string& condition) {
  auto op = OperatorOf(r);
  if (!op) return Status::Ok();
  ev.refs.push_back({"person", "person", std::to_string(person), LookupPersonLabel(person)});
  ev.refs.push_back({"condition", "condition", condition, condition});
  return AppendOperatorAudit(r, *op, std::move(ev));
}

void Server::HandleConditions(http::ResponseWriter& w, http::Request& r) {
  const auto now = std::chrono::system_clock::now();
  const std::string raw = text::TrimSpace(r.Query("personId"));
  int64_t person = 0;
  // A blank personId asks for all persons. An explicit 0 is refused like a negative number, which
  // keeps 0 free as the internal mark for "all".
  if (!raw.empty()) {
    auto id = text::ParseInt64(raw);
    if (!id.ok() || *id <= 0) return httpx::WriteError(w, 400, "invalid personId");
    person = *id;
  }
  auto rows =
      person != 0 ? store_->ActiveConditions(person, now) : store_->ListActiveConditions(now);
  if (!rows.ok()) return httpx::WriteServerError(w, rows.status());
  httpx::WriteJSON(w, 200, ConditionList(*rows, person));
}

// The order matters: input is checked and the validity settled before the append, and the journal
// is written after it, because whether there is anything to journal depends on the store's answer.
void Server::HandleConditionSet(http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  if (!DecodeBody(w, r, &body)) return;
  std::string serial, source, condition, value, valid_until;
  int64_t person = 0, ttl = 0, source_ao = 0;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("controllerSerial", &serial);
  rd.Str("sourceEventId", &source);
  rd.Int("personId", &person);
  rd.Str("condition", &condition);
  rd.Str("value", &value);
  rd.Int("ttlSec", &ttl);
  rd.Str("validUntil", &valid_until);
  rd.Int("sourceAoId", &source_ao);
  if (!Finish(w, rd)) return;
  source = text::TrimSpace(source);
  condition = text::TrimSpace(condition);
  if (BadRequest(w, source.empty(), "sourceEventId is required") ||
      BadRequest(w, condition.empty(), "condition is required") ||
      BadRequest(w, person <= 0, "personId is required")) {
    return;
  }
  value = text::TrimSpace(value);
  // A condition set without a value still gets a non-empty one, and the journal and the store see
  // the same default.
  if (value.empty()) value = "active";
  // Validities are kept in the one form the sweep compares as text (UTC, whole seconds, "Z").
  auto until = NormalizeValidUntil(valid_until);
  if (!until.ok()) return httpx::WriteBadRequest(w, until.status());
  std::string validity = *until;
  // An explicit validUntil wins over ttlSec. With none given, a ttl of 90 at 05:41:02Z gives
  // 05:42:32Z; a ttl of 0 or less leaves the validity empty.
  if (validity.empty() && ttl > 0)
    validity = UTCSeconds(std::chrono::system_clock::now() + std::chrono::seconds(ttl));
  serial = ResolveSerial(serial);
  auto res = store_->AppendConditionSet(serial, source,
                                        {person, condition, value, validity, 0, source_ao});
  if (!res.ok()) return httpx::WriteServerError(w, res.status());
  // A set that the store did not apply leaves no journal event, so a repeated request does not add
  // a second one.
  if (res->applied) {
    Status audited = JournalConditionChange(
        r,
        ConditionEvent(
            serial, "person.condition.set", "Установлено условие персоны: " + condition,
            json::Json{{"condition", condition}, {"value", value}, {"validUntil", validity}}),
        person, condition);
    // The condition has been stored by now; the failure reply is about the audit record, not about
    // the set itself.
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  }
  json::Json out = json::Json::object();
  out["applied"] = res->applied;
  // Source "ev7", person 42 and condition "escort" give "ev7:condition:set:42:escort".
  out["opId"] = source + ":condition:set:" + std::to_string(person) + ":" + condition;
  out["personId"] = person;
  out["condition"] = condition;
  // This is the normalized or ttl-derived time of the present request, so it can differ from the
  // text sent and, when "applied" is false, from what the store holds.
  out["validUntil"] = validity;
  httpx::WriteJSON(w, 200, out);
}

// Follows the same path as a set, but sourceEventId may be left out and there is no value or
// validity to settle.
void Server::HandleConditionClear(http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  if (!DecodeBody(w, r, &body)) return;
  std::string serial, source, condition, reason;
  int64_t person = 0;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("controllerSerial", &serial);
  rd.Str("sourceEventId", &source);
  rd.Int("personId", &person);
  rd.Str("condition", &condition);
  rd.Str("reason", &reason);
  if (!Finish(w, rd)) return;
  source = text::TrimSpace(source);
  // A generated id makes each such call an operation of its own. A caller that wants a retry
  // recognized as the same operation has to send its own id.
  if (source.empty()) source = ManualSourceEventID();
  condition = text::TrimSpace(condition);
  if (BadRequest(w, condition.empty(), "condition is required") ||
      BadRequest(w, person <= 0, "personId is required")) {
    return;
  }
  reason = text::TrimSpace(reason);
  if (reason.empty()) reason = "manual";
  serial = ResolveSerial(serial);
  auto res = store_->AppendConditionClear(serial, source, {person, condition, reason});
  if (!res.ok()) return httpx::WriteServerError(w, res.status());
  // As with a set, a clear that was not applied is answered with 200 and not journaled.
  if (res->applied) {
    Status audited = JournalConditionChange(
        r,
        ConditionEvent(serial, "person.condition.cleared", "Снято условие персоны: " + condition,
                       json::Json{{"condition", condition}, {"reason", reason}}),
        person, condition);
    if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  }
  json::Json out = json::Json::object();
  out["applied"] = res->applied;
  // Holds the generated id when none was sent, which is how the caller learns it.
  out["opId"] = source + ":condition:clear:" + std::to_string(person) + ":" + condition;
  out["personId"] = person;
  out["condition"] = condition;
  httpx::WriteJSON(w, 200, out);
}

void Server::SweepExpiredConditionOverlays(text::TimePoint now) {
  if (store_ == nullptr) return;
  // The time is passed in the form that stored validities have. With fixed width and UTC
  // throughout, text order is time order: "2026-12-15T05:41:02Z" sorts before
  // "2026-12-15T05:42:32Z". A failure is logged and left to the next housekeeping pass.
  if (auto n = store_->SweepExpiredConditions(UTCSeconds(now)); !n.ok()) {
    Logf("access_runtime condition sweep: failed: %s", n.status().message().c_str());
  }
}

}  // namespace acs::accessruntimeapi
