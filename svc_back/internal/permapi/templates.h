// Period rules and the two kinds of templates: pass templates (the preset a pass is issued from:
// validity rule, time mode, quota, access objects and tags) and identifier templates (card kind
// and validity rule of cards created in bulk), with the projection of a pass template onto a
// creation body.
//
// A template stores a period rule, never dates; the rule becomes a window (first and last day,
// local dates "YYYY-MM-DD") only when something is issued. Templates grant nothing by themselves:
// saving one raises no permission version. Store functions hold no lock; validation runs before any
// write, so a refused save changes nothing. Errors: validation kInvalidArgument with the rule's
// message, a missing row kNotFound, a stored JSON column that does not decode kDataLoss.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {

// ---- period rules ----
// Compared exactly (no trimming, case-sensitive).
const std::set<std::string>& PassTemplatePeriodRules();  // today, tomorrow, week, until_date
const std::set<std::string>&
IdentifierTemplateValidityRules();  // unlimited, 3m, 6m, 1y, until_date
const std::set<std::string>& AllPeriodRules();
const std::set<std::string>& IdentifierTemplateCardKinds();  // regular, internal, control

// The rule is one of `allowed`; "until_date" needs a valid end date, every other rule none (a
// blank end date counts as none). An end date in the past is not refused here.
Status ValidatePeriodRule(const std::string& rule, const std::optional<std::string>& until,
                          const std::set<std::string>& allowed);
struct PeriodWindow {
  std::optional<std::string> from, to;
};
// The window of a rule on the local date `today` ("YYYY-MM-DD"); "until_date" with an end date
// before today fails.
Result<PeriodWindow> ResolvePeriodRule(const std::string& rule,
                                       const std::optional<std::string>& until,
                                       const std::string& today);
// The same day `months` later, clamped to the last day of the target month.
std::string AddMonthsClamped(const std::string& date, int months);

// ---- pass templates ----
struct PassTemplateDTO {
  int64_t template_id = 0;
  std::string name, period_rule;
  std::optional<std::string> period_until;
  std::string time_mode;
  bool ignore_time = false;
  std::optional<int64_t> quota;
  std::vector<std::string> tags;
  std::vector<PassAccessObjectLink> access_objects;
  bool limited_issue_allowed = false;
  std::string created_at, updated_at;
  // `accessObjects` is null when `with_links` is false (the journal's before and after records).
  Json ToJson(bool with_links = true) const;
};
struct PassTemplateInput {
  std::string name, period_rule;
  std::optional<std::string> period_until;
  std::string time_mode;
  std::optional<bool> ignore_time;
  std::optional<int64_t> quota;
  std::vector<std::string> tags;
  std::vector<PassAccessObjectLink> access_objects;
  std::optional<bool> limited_issue_allowed;
};
// Strict decoding of a create or replace body.
Status ReadPassTemplateInput(const Json& body, PassTemplateInput* out);
Result<PassTemplateInput> NormalizePassTemplateInput(db::Store* hw, const std::string& serial,
                                                     const PassTemplateInput& in);
Result<std::vector<PassTemplateDTO>> ListPassTemplates(db::Store& db);
Result<std::optional<PassTemplateDTO>> GetPassTemplate(db::Store& db, int64_t id);
// Inserts (id 0) or replaces every field of the template; the template as stored.
Result<PassTemplateDTO> SavePassTemplate(const Store& s, const std::string& serial, int64_t id,
                                         const PassTemplateInput& in);
Status DeletePassTemplate(db::Store& db, int64_t id);

// ---- identifier templates ----
struct IdentifierTemplateDTO {
  int64_t template_id = 0;
  std::string name, kind;
  std::optional<std::string> card_kind;
  std::string validity_rule;
  std::optional<std::string> validity_until;
  std::string created_at, updated_at;
  Json ToJson() const;
};
struct IdentifierTemplateInput {
  std::string name, kind;
  std::optional<std::string> card_kind;
  std::string validity_rule;
  std::optional<std::string> validity_until;
};
Status ReadIdentifierTemplateInput(const Json& body, IdentifierTemplateInput* out);
Result<IdentifierTemplateInput> NormalizeIdentifierTemplateInput(const IdentifierTemplateInput& in);
Result<std::vector<IdentifierTemplateDTO>> ListIdentifierTemplates(db::Store& db);
Result<std::optional<IdentifierTemplateDTO>> GetIdentifierTemplate(db::Store& db, int64_t id);
Result<IdentifierTemplateDTO> SaveIdentifierTemplate(db::Store& db, int64_t id,
                                                     const IdentifierTemplateInput& in);
Status DeleteIdentifierTemplate(db::Store& db, int64_t id);

// ---- issue by template ----
// A body member that the template fixes was given another value: kPermissionDenied with the
// member's display name in the message.
bool IsIssueDeviation(const Status& st);
// The creation body projected through the template on the local date `today`: an active pass
// with the template's window, time mode, ignore-time flag and quota (also as remaining uses). The
// body may repeat these values; another value is a deviation.
Result<PassCreate> ResolveTemplateProjection(const std::string& today, const PassCreate& body,
                                             const PassTemplateDTO& tpl);
// The template's links as pass links (reduced as pass links are).
std::vector<PassAccessObjectLink> TemplateAccessObjectLinks(const PassTemplateDTO& tpl);
std::vector<PassTagLink> TemplateTagLinks(const PassTemplateDTO& tpl);
// Each identifier exists and is the owner's or nobody's ("идентификатор %d не найден",
// "идентификатор %s уже привязан к другой персоне").
Status ValidateIssueIdentifiers(const Store& s, int64_t person_id, const std::vector<int64_t>& ids);

}  // namespace acs::permapi
