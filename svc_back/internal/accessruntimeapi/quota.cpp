// Quota spend: holds on entry, clear or debit on exit, the 2 s sweep of due holds, the direct
// debit and the pass-counter read of decisions.
#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_back/internal/accessruntimeapi/background.h"
#include "svc_back/internal/accessruntimeapi/internal.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::accessruntimeapi {

// Spends pass uses. An entry sets a hold with a deadline, an exit either clears that hold or
// debits one use, and a timer sweep debits the holds whose deadline has come. Op ids are built
// from the source event, rule and pass, so a repeated request or sweep names the same operation
// again. Debits by exit and by timer carry a note for the journal queue, from which the event is
// built later. Decisions read the counter through a path that first brings it in line with the
// permissions store.
constexpr const char* kRemainingUses = "remaining_uses";

// Gives 0 without a permissions database, on a failed query or for an unknown rule, and raises a
// negative value to 0. With 0 the hold's deadline is the entry time itself, so the next sweep
// already finds it due.
int64_t Server::QuotaRuleGraceSec(const std::string& rule) {
  if (!perm_db_) return 0;
  auto row = perm_db_->QueryRow("SELECT grace_sec FROM quota_rules WHERE name=?;", {rule});
  if (!row.ok() || !*row) return 0;
  return std::max<int64_t>((*row)->Int(0), 0);
}

// An empty result means no label is known; the event then leaves the label out.
std::string Server::QuotaRuleLabel(const std::string& rule) {
  if (!perm_db_) return "";
  auto row = perm_db_->QueryRow("SELECT label FROM quota_rules WHERE name=?;", {rule});
  if (!row.ok() || !*row) return "";
  return text::TrimSpace((*row)->Text(0));
}

// Without a journal there is no note, and the debit is stored alone. The note also carries the
// pass and counter code beside the facts, because the remaining uses are not known yet when it is
// built. Its member names must match those QuotaDebitEvent reads.
std::optional<accessruntime::JournalNote> Server::QuotaDebitNote(
    const std::string& serial, int64_t pass_id, int64_t person_id, int64_t ao_id,
    const std::string& rule, const std::string& trigger, const std::string& source_event_id) const {
  if (journal_ == nullptr) return std::nullopt;
  const json::Json facts = {{"atMs", NowUnixMs()}, {"serial", serial},
                            {"passId", pass_id},   {"personId", person_id},
                            {"aoId", ao_id},       {"rule", rule},
                            {"trigger", trigger},  {"sourceEventId", source_event_id}};
  return accessruntime::JournalNote{kQuotaDebitedType, json::Write(facts), pass_id, kRemainingUses};
}

// Builds the event from facts written at the debit; labels are looked up now. The timestamp comes
// from atMs, so a late drain does not shift the time of the debit.
journalapi::EventInput Server::QuotaDebitEvent(const json::Json& facts,
                                               std::optional<int64_t> remaining) {
  const int64_t pass_id = facts.value("passId", int64_t{0});
  const int64_t person_id = facts.value("personId", int64_t{0});
  const int64_t ao_id = facts.value("aoId", int64_t{0});
  const std::string rule = facts.value("rule", std::string());
  const std::string source_event_id = facts.value("sourceEventId", std::string());
  const std::string pass_label = LookupPassLabel(pass_id);
  journalapi::EventInput ev;
  ev.timestamp = FromUnixMs(facts.value("atMs", int64_t{0}));
  ev.type_code = kQuotaDebitedType;
  ev.result = "observed";
  ev.controller_serial = facts.value("serial", std::string());
  ev.summary = "Списан проход по пропуску: " + pass_label;
  if (ao_id > 0)
    ev.refs.push_back(
        {"access_object", "access_object", std::to_string(ao_id), LookupAOLabel(ao_id)});
  if (person_id > 0) {
    ev.refs.push_back(
        {"person", "person", std::to_string(person_id), LookupPersonLabel(person_id)});
  }
  ev.refs.push_back({"pass", "pass", std::to_string(pass_id), pass_label});
  json::Json ctx = json::Json::object();
  ctx["quotaRule"] = rule;
  ctx["quotaTrigger"] = facts.value("trigger", std::string());
  if (std::string label = QuotaRuleLabel(rule); !label.empty()) ctx["quotaRuleLabel"] = label;
  // A counter below zero is shown as 0; when no counter value came with the record the member is
  // left out, so that unknown does not look like used up.
  if (remaining) ctx["quotaRemaining"] = std::max<int64_t>(*remaining, 0);
  ev.context = std::move(ctx);
  // Both ids are the source event id, which ties the debit to the passage that caused it. For a
  // timer debit this is the base id chosen by the sweep.
  ev.session_id = source_event_id;
  ev.correlation_id = source_event_id;
  ev.source = journalapi::Source{"svc_back", "runtime", "access_runtime:quota_spend"};
  return ev;
}

// Applies one rule to one passage and names the action taken: "hold_set" for an entry,
// "hold_cleared" or "debited" for an exit. An entry never debits by itself.
Result<Server::QuotaRuleResult> Server::ApplyQuotaSpendRule(const std::string& serial,
                                                            const std::string& rule,
                                                            text::TimePoint now,
                                                            const QuotaSpendRequest& req) {
  const std::string pass = std::to_string(req.pass_id);
  if (req.direction == "in") {
    // The deadline is the entry time plus the rule's grace: a grace of 300 s and an entry at
    // 10:00:00 give 10:05:00.
    const std::string deadline = UTCSeconds(now + std::chrono::seconds(QuotaRuleGraceSec(rule)));
    auto res = store_->AppendQuotaHoldSet(
        serial, req.source_event_id,
        {req.pass_id, rule, req.person_id, req.access_object_id, deadline});
    if (!res.ok()) return res.status();
    return QuotaRuleResult{rule, "hold_set"};
  }
  if (req.direction != "out") return QuotaRuleResult{rule, "none"};
  // The hold is looked up in the exit's own transaction: a repeated exit is answered as the
  // first, and never spends a use that the first exit's clearing of the hold spared.
  // The debit's journal record is queued in the same transaction.
  const auto note = QuotaDebitNote(serial, req.pass_id, req.person_id, req.access_object_id, rule,
                                   "exit", req.source_event_id);
  // Both op ids are passed because the store decides inside the transaction which operation
  // happens. For event "e7", rule "day" and pass 42 they are "e7:quota:hold:clear:day:42" and
  // "e7:quota:spend:day:42".
  auto res = store_->AppendQuotaExit(serial, req.source_event_id,
                                     req.source_event_id + ":quota:hold:clear:" + rule + ":" + pass,
                                     {req.pass_id, rule, "exit_within_grace"},
                                     req.source_event_id + ":quota:spend:" + rule + ":" + pass,
                                     {req.pass_id, kRemainingUses, 1}, note ? &*note : nullptr);
  if (!res.ok()) return res.status();
  if (res->hold_cleared) return QuotaRuleResult{rule, "hold_cleared"};
  return QuotaRuleResult{rule, "debited"};
}

// Applies the rules in the order given, each through its own store call. An error ends the request
// at that rule, with the earlier ones already written.
void Server::HandleQuotaSpendPassage(http::ResponseWriter& w, http::Request& r) {
  if (StoreMissing(w, *this)) return;
  json::Json body;
  if (!DecodeBody(w, r, &body)) return;
  std::string serial;
  QuotaSpendRequest req;
  std::vector<std::string> rules;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("controllerSerial", &serial);
  rd.Str("sourceEventId", &req.source_event_id);
  rd.Int("passId", &req.pass_id);
  rd.Int("personId", &req.person_id);
  rd.Int("accessObjectId", &req.access_object_id);
  rd.Str("direction", &req.direction);
  rd.StrList("rules", &rules);
  if (!Finish(w, rd)) return;
  req.source_event_id = text::TrimSpace(req.source_event_id);
  req.direction = Direction(req.direction);
  if (BadRequest(w, req.source_event_id.empty(), "sourceEventId is required") ||
      BadRequest(w, req.pass_id <= 0, "passId is required") ||
      BadRequest(w, req.direction != "in" && req.direction != "out", "direction must be in|out")) {
    return;
  }
  serial = ResolveSerial(serial);
  // Taken once, so the deadlines of all rules count from the same moment.
  const auto now = std::chrono::system_clock::now();
  json::Json results = json::Json::array();
  for (const std::string& raw : rules) {
    const std::string rule = text::TrimSpace(raw);
    // A blank name is skipped without an entry in results, so results can be shorter than the list
    // sent.
    if (rule.empty()) continue;
    auto res = ApplyQuotaSpendRule(serial, rule, now, req);
    if (!res.ok()) return httpx::WriteServerError(w, res.status());
    json::Json it = json::Json::object();
    it["rule"] = res->rule;
    it["action"] = res->action;
    results.push_back(std::move(it));
  }
  json::Json out = json::Json::object();
  out["results"] = std::move(results);
  httpx::WriteJSON(w, 200, out);
}

// Debits holds whose time ran out before an exit cleared them. Each hold is handled separately: a
// failure is logged and the sweep goes on to the next.
void Server::SweepQuotaSpendHolds(const CancelToken& ctx, text::TimePoint now) {
  if (store_ == nullptr) return;
  auto due = store_->ListDueQuotaSpendHolds(UTCSeconds(now));
  if (!due.ok()) {
    Logf("access_runtime quota-spend sweep: list due holds failed: %s",
         due.status().message().c_str());
    return;
  }
  for (const auto& h : *due) {
    if (ctx.cancelled()) return;
    const std::string pass = std::to_string(h.pass_id);
    std::string base = text::TrimSpace(h.source_event_id);
    // A hold without a source event gets an id made from its own fields. Since these include the
    // deadline, repeated sweeps of one hold agree on the id, while a later hold with another
    // deadline differs.
    if (base.empty()) base = "quota:hold:" + h.rule_name + ":" + pass + ":" + h.deadline;
    const std::string op_id = base + ":quota:spend:" + h.rule_name + ":" + pass;
    const auto note =
        QuotaDebitNote(serial_, h.pass_id, h.person_id, h.source_ao_id, h.rule_name, "timer", base);
    // The debit comes before the clear. If it fails, the hold is kept and a later sweep can try
    // again; in the reverse order a failure in between would lose the use. If only the clear
    // fails, the next sweep meets the hold again and sends the debit under the same op id.
    auto debit = store_->AppendQuotaDebitOp(serial_, op_id, base, {h.pass_id, kRemainingUses, 1},
                                            note ? &*note : nullptr);
    if (!debit.ok()) {
      Logf("access_runtime quota-spend sweep: debit pass=%lld rule=%s failed: %s",
           static_cast<long long>(h.pass_id), h.rule_name.c_str(),
           debit.status().message().c_str());
      continue;
    }
    auto clear = store_->AppendQuotaHoldClear(serial_, op_id + ":clear", base,
                                              {h.pass_id, h.rule_name, "expired"});
    if (!clear.ok()) {
      Logf("access_runtime quota-spend sweep: clear hold pass=%lld rule=%s failed: %s",
           static_cast<long long>(h.pass_id), h.rule_name.c_str(),
           clear.status().message().c_str());
    }
  }
}

// Debits a counter directly, outside rules and holds, and passes no journal note. The answer shows
// the counter as it stands after the debit.
void Server::HandleQuotaDebit(http::ResponseWriter& w, http::Request& r) {
  if (StoreMissing(w, *this)) return;
  json::Json body;
  if (!DecodeBody(w, r, &body)) return;
  std::string serial, source, code;
  int64_t pass = 0, amount = 0;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("controllerSerial", &serial);
  rd.Str("sourceEventId", &source);
  rd.Int("passId", &pass);
  rd.Str("counterCode", &code);
  rd.Int("amount", &amount);
  if (!Finish(w, rd)) return;
  source = text::TrimSpace(source);
  if (BadRequest(w, source.empty(), "sourceEventId is required") ||
      BadRequest(w, pass <= 0, "passId is required")) {
    return;
  }
  code = text::TrimSpace(code);
  // A blank code means the remaining uses, and below an amount of 0 means one use.
  if (code.empty()) code = kRemainingUses;
  if (amount == 0) amount = 1;
  auto res = store_->AppendQuotaDebit(ResolveSerial(serial), source, {pass, code, amount});
  if (!res.ok()) return httpx::WriteServerError(w, res.status());
  // The debit is already written, so a failed read here does not turn the answer into an error; it
  // reports hasCounter false and effective 0.
  auto counter = store_->GetPassCounterEffective(pass, code);
  const bool has = counter.ok() && counter->has_value();
  json::Json out = json::Json::object();
  out["applied"] = res->applied;
  out["opId"] = source + ":quota:debit:" + std::to_string(pass);
  out["hasCounter"] = has;
  out["effective"] = has ? (*counter)->effective : 0;
  httpx::WriteJSON(w, 200, out);
}

// Gives the counter a decision should rely on. Only the remaining uses are followed from the
// permissions store; other codes, and servers without that database, read the stored counter as it
// is.
Result<std::optional<accessruntime::PassCounter>> Server::DecisionCounter(int64_t pass_id,
                                                                          const std::string& code) {
  if (!perm_db_ || code != kRemainingUses) return store_->GetPassCounterEffective(pass_id, code);
  // The overlay follows the permissions store, up (a top-up, a pass issued after start) and down
  // (a restore of an older store, an edited pass), less the debits that store has not applied yet.
  db::Store* perm = perm_db_.get();
  // The store hands over the debits still pending, and the callback works out the authoritative
  // value from them and the permissions database.
  auto followed = store_->FollowCounter(pass_id, code, [perm, pass_id](const auto& pending) {
    return PermCounterAuthority(perm, pass_id, pending);
  });
  // When following fails, the last stored counter is used, so trouble with the permissions
  // database does not by itself make the read fail.
  if (followed.ok()) return followed;
  Logf("access_runtime pass counter: follow pass=%lld failed: %s", static_cast<long long>(pass_id),
       followed.status().message().c_str());
  return store_->GetPassCounterEffective(pass_id, code);
}

void Server::HandlePassCounter(http::ResponseWriter& w, http::Request& r) {
  if (StoreMissing(w, *this)) return;
  auto parsed = text::ParseInt64(text::TrimSpace(r.Query("passId")));
  // A missing or malformed passId becomes 0 and gets the same 400 answer as a non-positive one.
  const int64_t pass = parsed.ok() ? *parsed : 0;
  if (BadRequest(w, pass <= 0, "passId is required")) return;
  std::string code = text::TrimSpace(r.Query("counterCode"));
  if (code.empty()) code = kRemainingUses;
  // Goes through DecisionCounter, so a top-up in the permissions store shows here without waiting
  // for a debit.
  auto counter = DecisionCounter(pass, code);
  if (!counter.ok()) return httpx::WriteServerError(w, counter.status());
  json::Json out = json::Json::object();
  out["hasCounter"] = counter->has_value();
  out["passId"] = pass;
  out["counterCode"] = code;
  // Without a counter the three numbers are 0; hasCounter tells that case from a counter that has
  // run down to 0.
  out["baseRemaining"] = *counter ? (**counter).base_remaining : 0;
  out["deltaApplied"] = *counter ? (**counter).delta_applied : 0;
  out["effective"] = *counter ? (**counter).effective : 0;
  httpx::WriteJSON(w, 200, out);
}

}  // namespace acs::accessruntimeapi
