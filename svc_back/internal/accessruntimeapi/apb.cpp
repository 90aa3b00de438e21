// Anti-passback: occupancy list, entries and exits, resets, and the stale-occupancy sweep.
#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_back/internal/accessruntimeapi/internal.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::accessruntimeapi {

// A blank perimeter is not rejected: ListOccupancy gets the empty string and the reply echoes it.
void Server::HandleAPBOccupancy(http::ResponseWriter& w, http::Request& r) {
  const std::string perimeter = text::TrimSpace(r.Query("perimeter"));
  auto rows = store_->ListOccupancy(perimeter);
  if (!rows.ok()) return httpx::WriteServerError(w, rows.status());
  // Created as an array up front, so that an empty occupancy list is written as [] and not as
  // null.
  json::Json items = json::Json::array();
  for (const auto& o : *rows) {
    json::Json it = json::Json::object();
    it["perimeterName"] = o.perimeter_name;
    it["personId"] = o.person_id;
    it["enteredAt"] = o.entered_at;
    it["lastAoId"] = o.last_ao_id;
    it["updatedAt"] = o.updated_at;
    items.push_back(std::move(it));
  }
  json::Json out = json::Json::object();
  out["perimeter"] = perimeter;
  out["items"] = std::move(items);
  httpx::WriteJSON(w, 200, out);
}

// Trims and checks the request before the store is touched, then appends an entry or an exit. A
// passage the store reports as not applied is still answered with 200; the caller tells the
// difference by "applied".
void Server::HandleAPBPassage(http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  if (!DecodeBody(w, r, &body)) return;
  std::string serial, source, perimeter, direction;
  int64_t person = 0, last_ao = 0;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("controllerSerial", &serial);
  rd.Str("sourceEventId", &source);
  rd.Str("perimeter", &perimeter);
  rd.Int("personId", &person);
  rd.Str("direction", &direction);
  rd.Int("lastAoId", &last_ao);
  if (!Finish(w, rd)) return;
  source = text::TrimSpace(source);
  perimeter = text::TrimSpace(perimeter);
  // The checks and the branch below compare this result, not the raw text, so whatever does not
  // come out as "in" or "out" is refused.
  direction = Direction(direction);
  // The || chain stops at the first failed check, so one error response is written at most.
  if (BadRequest(w, source.empty(), "sourceEventId is required") ||
      BadRequest(w, perimeter.empty(), "perimeter is required") ||
      BadRequest(w, person <= 0, "personId is required") ||
      BadRequest(w, direction != "in" && direction != "out", "direction must be in or out")) {
    return;
  }
  serial = ResolveSerial(serial);
  accessruntime::APBPayload p{perimeter, person, 0, direction};
  bool inside = false;  // read in the passage's own transaction
  // Direction is known to be "in" or "out" here, so the else branch means an exit. lastAoId is
  // passed on for entries alone.
  auto res = direction == "in" ? store_->AppendAPBEnter(serial, source, p, last_ao, &inside)
                               : store_->AppendAPBExit(serial, source, p, &inside);
  if (!res.ok()) return httpx::WriteServerError(w, res.status());
  json::Json out = json::Json::object();
  out["applied"] = res->applied;
  // Built from the trimmed request values, not read from the store's result: source "ev7",
  // direction "in" and perimeter "Main" give "ev7:apb:enter:Main".
  out["opId"] = source + ":apb:" + (direction == "in" ? "enter" : "exit") + ":" + perimeter;
  out["perimeter"] = perimeter;
  out["personId"] = person;
  out["direction"] = direction;
  out["inside"] = inside;
  httpx::WriteJSON(w, 200, out);
}

// Unlike a passage, a reset needs neither a person nor an operation id: personId may stay 0 and
// opId may be blank. The perimeter is the one required field.
void Server::HandleAPBReset(http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  if (!DecodeBody(w, r, &body)) return;
  std::string serial, perimeter, op_id, reason;
  int64_t person = 0;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("controllerSerial", &serial);
  rd.Str("perimeter", &perimeter);
  rd.Int("personId", &person);
  rd.Str("opId", &op_id);
  rd.Str("reason", &reason);
  if (!Finish(w, rd)) return;
  perimeter = text::TrimSpace(perimeter);
  if (BadRequest(w, perimeter.empty(), "perimeter is required")) return;
  serial = ResolveSerial(serial);
  reason = text::TrimSpace(reason);
  // The default goes into both the store's record and the audit context, so neither holds a blank
  // reason.
  if (reason.empty()) reason = "manual";
  op_id = text::TrimSpace(op_id);
  auto res = store_->AppendAPBReset(serial, op_id, {perimeter, person, reason});
  if (!res.ok()) return httpx::WriteServerError(w, res.status());
  // Starts as Ok so that a reset that was not applied, or a request without an operator, passes
  // the audit check below and gets the normal reply.
  Status audited = Status::Ok();
  if (res->applied) {
    if (auto op = OperatorOf(r)) {
      journalapi::EventInput ev;
      ev.controller_serial = serial;
      ev.type_code = "apb.reset";
      ev.summary = "Сброшено присутствие в периметре: " + perimeter;
      // With personId 0 there is no person to refer to, so the event carries the perimeter
      // reference alone; the context still records the 0.
      if (person > 0)
        ev.refs.push_back({"person", "person", std::to_string(person), LookupPersonLabel(person)});
      ev.refs.push_back({"perimeter", "perimeter", perimeter, perimeter});
      ev.context = json::Json{{"perimeter", perimeter}, {"personId", person}, {"reason", reason}};
      audited = AppendOperatorAudit(r, *op, std::move(ev));
    }
  }
  // The reset has already been appended at this point, so an audit failure changes the reply and
  // not the occupancy.
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  json::Json out = json::Json::object();
  out["applied"] = res->applied;
  // Without a caller's id the reply shows one made of the perimeter and person: "Main" and 0 give
  // "apb:reset:Main:0".
  out["opId"] = !op_id.empty() ? op_id : "apb:reset:" + perimeter + ":" + std::to_string(person);
  out["perimeter"] = perimeter;
  out["personId"] = person;
  httpx::WriteJSON(w, 200, out);
}

// Joins two stores: the time limits come from the permissions store, the occupancy rows are in the
// runtime store. The limits are collected first, so the sweeps run after that query has ended.
void Server::SweepStaleAPBOccupancy(text::TimePoint now) {
  if (store_ == nullptr || !perm_db_) return;
  struct PerimeterCutoff {
    std::string name;
    int64_t seconds;
  };
  std::vector<PerimeterCutoff> cutoffs;
  // The condition leaves out perimeters whose limit is 0, negative or NULL; their occupancy is not
  // swept by age.
  Status st = perm_db_->Query(
      "SELECT name, auto_clear_after_sec FROM perimeters WHERE auto_clear_after_sec > 0;", {},
      [&](const db::Row& row) {
        cutoffs.push_back({row.Text(0), row.Int(1)});
        return Status::Ok();
      });
  if (!st.ok()) {
    Logf("access_runtime apb sweep: load perimeters failed: %s", st.message().c_str());
    return;
  }
  for (const auto& c : cutoffs) {
    if (text::TrimSpace(c.name).empty()) continue;  // a blank name would sweep every perimeter
    // With now at 12:00:00Z and a limit of 3600 seconds the cutoff is 11:00:00Z of the same day,
    // passed as text.
    const std::string cutoff = UTCSeconds(now - std::chrono::seconds(c.seconds));
    // A failure is logged and the loop goes on, so one perimeter cannot hold up the others.
    if (auto n = store_->SweepStaleOccupancy(c.name, cutoff); !n.ok()) {
      Logf("access_runtime apb sweep: perimeter=%s failed: %s", c.name.c_str(),
           n.status().message().c_str());
    }
  }
}

}  // namespace acs::accessruntimeapi
