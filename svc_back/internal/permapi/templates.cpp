// Period rules, pass and identifier templates in the permissions store, and the projection of a
// pass template onto a creation body.
#include "svc_back/internal/permapi/templates.h"

#include <algorithm>

#include "common/json/json.h"
#include "common/json/text_bounds.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {

// ---- period rules ----

const std::set<std::string>& PassTemplatePeriodRules() {
  // Built on the first call and kept for the life of the program, so callers may hold the returned
  // reference.
  static const std::set<std::string> rules = {"today", "tomorrow", "week", "until_date"};
  return rules;
}

const std::set<std::string>& IdentifierTemplateValidityRules() {
  static const std::set<std::string> rules = {"unlimited", "3m", "6m", "1y", "until_date"};
  return rules;
}

// The union of the two sets above, used by ResolvePeriodRule. A rule added here also needs its own
// branch there, because the last branch treats whatever is left as until_date and dereferences the
// until date.
const std::set<std::string>& AllPeriodRules() {
  static const std::set<std::string> rules = {"today",     "tomorrow", "week", "until_date",
                                              "unlimited", "3m",       "6m",   "1y"};
  return rules;
}

const std::set<std::string>& IdentifierTemplateCardKinds() {
  static const std::set<std::string> kinds = {"regular", "internal", "control"};
  return kinds;
}

namespace {

// Treats an absent and a blank date alike and returns the rest trimmed, so validation and
// resolution judge the same text.
std::optional<std::string> GivenUntil(const std::optional<std::string>& until) {
  if (!until) return std::nullopt;
  std::string t = text::TrimSpace(*until);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// The rule is compared as given, without trimming, so " week" is refused. The date is mandatory
// for until_date and forbidden for the other rules, but a blank one counts as not given: "week"
// with an empty date passes.
Status ValidatePeriodRule(const std::string& rule, const std::optional<std::string>& until,
                          const std::set<std::string>& allowed) {
  if (!allowed.count(rule)) return InvalidArgumentError("invalid period rule " + text::Quote(rule));
  const auto given = GivenUntil(until);
  if (rule == "until_date") {
    if (!given)
      return InvalidArgumentError("period until date is required for rule \"until_date\"");
    if (!DateDayNumber(*given)) {
      return InvalidArgumentError("invalid period until date " + text::Quote(*given) +
                                  " (want YYYY-MM-DD)");
    }
    return Status::Ok();
  }
  if (given)
    return InvalidArgumentError("period until date is only allowed with rule \"until_date\"");
  return Status::Ok();
}

// Moves a date forward by whole months and cuts the day to the length of the target month:
// 2024-01-31 plus 1 month gives 2024-02-29. A date that cannot be read comes back unchanged.
std::string AddMonthsClamped(const std::string& date, int months) {
  // This check must come before the fixed-position substr and stoi calls, which would throw on
  // short or non-numeric text.
  auto day = DateDayNumber(date);
  if (!day) return date;
  const int y = std::stoi(date.substr(0, 4)), m = std::stoi(date.substr(5, 2)),
            d = std::stoi(date.substr(8, 2));
  // Counting months from year 0 lets the division carry the year: 2024-11 plus 3 is 24288 + 10 + 3
  // = 24301, which gives year 2025 and remainder 1, so February.
  const int index = (y * 12 + (m - 1)) + months;
  const int ty = index / 12, tm = index % 12 + 1;
  // Days of the target month: the day before the first of the month after it.
  const int ny = tm == 12 ? ty + 1 : ty, nm = tm == 12 ? 1 : tm + 1;
  // The difference of two day numbers takes leap years into account without a table of month
  // lengths; for a December target the next month is January of the following year.
  const int64_t next_first = *DateDayNumber(Sprintf("%04d-%02d-01", ny, nm));
  const int64_t first = *DateDayNumber(Sprintf("%04d-%02d-01", ty, tm));
  const int last = static_cast<int>(next_first - first);
  return Sprintf("%04d-%02d-%02d", ty, tm, std::min(d, last));
}

// Turns a rule into concrete dates counted from today, which the caller supplies, so the result
// does not depend on a clock read here. Both ends belong to the window, as the "today" rule shows
// by setting them equal.
Result<PeriodWindow> ResolvePeriodRule(const std::string& rule,
                                       const std::optional<std::string>& until,
                                       const std::string& today) {
  ACS_RETURN_IF_ERROR(ValidatePeriodRule(rule, until, AllPeriodRules()));
  const auto day = DateDayNumber(today);
  // A bad reference date is an internal error rather than an invalid argument, because it does not
  // come from the template.
  if (!day) return InternalError("invalid reference date " + text::Quote(today));
  PeriodWindow w;
  // Returns before either end is set, so an unlimited window has no start date either.
  if (rule == "unlimited") return w;
  w.from = today;
  if (rule == "today") {
    w.to = today;
  } else if (rule == "tomorrow") {
    // Both ends move, overriding the start set above to today.
    w.from = w.to = DateFromDayNumber(*day + 1);
  } else if (rule == "week") {
    // Adds 6 and not 7 because both ends count: from 2024-03-01 the week ends on 2024-03-07, seven
    // days in all.
    w.to = DateFromDayNumber(*day + 6);
  } else if (rule == "3m" || rule == "6m" || rule == "1y") {
    // The end keeps the day number where the month allows it: 3m from 2024-11-30 ends on
    // 2025-02-28.
    w.to = AddMonthsClamped(today, rule == "3m" ? 3 : rule == "6m" ? 6 : 12);
  } else {  // until_date
    // The dereference relies on ValidatePeriodRule above having refused until_date without a date.
    const std::string end = *GivenUntil(until);
    // Year-first dates of fixed width sort as text in calendar order, so a string comparison is
    // enough. An end equal to today is accepted and gives a one-day window.
    if (end < today)
      return InvalidArgumentError("period until date " + text::Quote(end) + " is in the past");
    w.to = end;
  }
  return w;
}

// ---- pass templates ----

namespace {

// ScanPassTemplate reads these columns by position, so a change of order or number here must be
// made there too. The trailing space lets callers append WHERE or ORDER BY directly.
constexpr std::string_view kPassTemplateColumns =
    "SELECT template_id, name, period_rule, period_until, time_mode, ignore_time, quota, "
    "tags_json, "
    "access_objects_json, limited_issue_allowed, created_at, updated_at FROM pass_templates ";

// Produces both the stored column and the answer to clients. An empty component list is left out,
// and ScanPassTemplate reads a missing list back as empty, so links survive the round trip.
Json LinksJson(const std::vector<PassAccessObjectLink>& links) {
  Json a = Json::array();
  for (const auto& l : links) {
    Json j = Json{{"accessObjectId", l.access_object_id}};
    if (!l.components.empty()) j["components"] = l.components;
    a.push_back(std::move(j));
  }
  return a;
}

// Only blank text is dropped; other text is returned untrimmed, which is why the normalizers trim
// it themselves afterwards.
std::optional<std::string> BlankAsAbsent(const std::optional<std::string>& s) {
  if (!s || text::TrimSpace(*s).empty()) return std::nullopt;
  return s;
}

// Inserts the row (id 0) or rewrites it; the row's id. A rewrite that matches no row: not found.
Result<int64_t> WriteTemplateRow(db::Store& db, const std::string& what, int64_t id,
                                 std::string_view insert_sql, std::string_view update_sql,
                                 std::vector<db::Value> values) {
  // Both statements share one value list, so the columns set by the INSERT and by the UPDATE must
  // come in the same order.
  if (id == 0) {
    auto created = db.ExecReturningId(insert_sql, values);
    if (!created.ok())
      return Status(created.status().code(), "create " + what + ": " + created.status().message());
    return *created;
  }
  // The id goes last to match the final placeholder, the one in WHERE template_id=?.
  values.push_back(id);
  auto n = db.ExecChanges(update_sql, values);
  if (!n.ok()) return Status(n.status().code(), "update " + what + ": " + n.status().message());
  // No changed row means the id does not exist, so replacing an unknown template does not create
  // it.
  if (*n == 0) return ErrNotFound();
  return id;
}

// Rebuilds a template from a row. Columns whose JSON is broken or not a list fail the read with a
// data loss error, while single elements of the wrong type inside a list are skipped.
Result<PassTemplateDTO> ScanPassTemplate(const db::Row& r) {
  PassTemplateDTO t;
  t.template_id = r.Int(0);
  t.name = r.Text(1);
  t.period_rule = r.Text(2);
  t.period_until = BlankAsAbsent(r.OptText(3));
  t.time_mode = r.Text(4);
  t.ignore_time = r.Int(5) != 0;
  t.quota = r.OptInt(6);
  auto tags = json::Parse(r.Text(7));
  if (!tags.ok() || !tags->is_array()) {
    return DataLossError("decode template tags: " +
                         (tags.ok() ? std::string("not a list") : tags.status().message()));
  }
  for (const auto& v : *tags) {
    if (v.is_string()) t.tags.push_back(v.get<std::string>());
  }
  auto links = json::Parse(r.Text(8));
  if (!links.ok() || !links->is_array()) {
    return DataLossError("decode template access objects: " +
                         (links.ok() ? std::string("not a list") : links.status().message()));
  }
  for (const auto& v : *links) {
    // A stored link without an integer accessObjectId has no target and is passed over; the other
    // links are still returned.
    if (!v.is_object() || !v.contains("accessObjectId") || !v["accessObjectId"].is_number_integer())
      continue;
    PassAccessObjectLink l;
    l.access_object_id = v["accessObjectId"].get<int64_t>();
    if (v.contains("components") && v["components"].is_array()) {
      for (const auto& c : v["components"]) {
        if (c.is_number_integer()) l.components.push_back(c.get<int64_t>());
      }
    }
    t.access_objects.push_back(std::move(l));
  }
  t.limited_issue_allowed = r.Int(9) != 0;
  t.created_at = r.Text(10);
  t.updated_at = r.Text(11);
  return t;
}

}  // namespace

// Absent optional fields are left out of the object, but accessObjects stays as a key: without
// links its value is null, not an empty list.
Json PassTemplateDTO::ToJson(bool with_links) const {
  Json j = Json::object();
  j["templateId"] = template_id;
  j["name"] = name;
  j["periodRule"] = period_rule;
  if (period_until) j["periodUntil"] = *period_until;
  j["timeMode"] = time_mode;
  j["ignoreTime"] = ignore_time;
  if (quota) j["quota"] = *quota;
  j["tags"] = tags;
  j["accessObjects"] = with_links ? LinksJson(access_objects) : Json();
  j["limitedIssueAllowed"] = limited_issue_allowed;
  if (!created_at.empty()) j["createdAt"] = created_at;
  if (!updated_at.empty()) j["updatedAt"] = updated_at;
  return j;
}

// Decodes the body and checks its shape only; defaults and the rules between fields are left to
// NormalizePassTemplateInput. Links are appended to out, so it should start empty, and it may be
// partly filled when an error is returned.
Status ReadPassTemplateInput(const Json& body, PassTemplateInput* out) {
  ACS_RETURN_IF_ERROR(json::CheckTextBounds(body, ""));
  json::ObjectReader rd(body, json::kStrict);
  std::optional<std::string> mode;
  rd.Str("name", &out->name);
  rd.Str("periodRule", &out->period_rule);
  rd.OptStr("periodUntil", &out->period_until);
  rd.OptStr("timeMode", &mode);
  rd.OptBool("ignoreTime", &out->ignore_time);
  rd.OptInt("quota", &out->quota);
  rd.StrList("tags", &out->tags);
  Json links;
  bool has_links = false;
  rd.Raw("accessObjects", &links, &has_links);
  rd.OptBool("limitedIssueAllowed", &out->limited_issue_allowed);
  ACS_RETURN_IF_ERROR(rd.Finish());
  // An absent time mode becomes empty text, which the normalizer later replaces with "normal".
  out->time_mode = mode.value_or("");
  // Without the key the list stays empty, so replacing a template with a body that omits
  // accessObjects clears its links.
  if (!has_links) return Status::Ok();
  const Status bad = InvalidArgumentError(
      "json: cannot decode accessObjects: expected a list of access-object links");
  // The raw value is taken over without a type check, so its shape must be tested before the loop.
  if (!links.is_array()) return bad;
  for (const auto& item : links) {
    json::ObjectReader lr(item, json::kStrict);
    PassAccessObjectLink l;
    lr.Int("accessObjectId", &l.access_object_id);
    Json comps;
    bool has_comps = false;
    lr.Raw("components", &comps, &has_comps);
    ACS_RETURN_IF_ERROR(lr.Finish());
    if (has_comps) {
      if (!comps.is_array()) return bad;
      for (const auto& c : comps) {
        // One component that is not an integer refuses the whole body, stricter than
        // ScanPassTemplate, which skips such values in stored rows.
        if (!c.is_number_integer()) return bad;
        l.components.push_back(c.get<int64_t>());
      }
    }
    out->access_objects.push_back(std::move(l));
  }
  return Status::Ok();
}

// Returns a cleaned copy ready to store or the first error found. Checks that need no lookup come
// first; access objects and tags are checked last, against the given hardware store and serial.
Result<PassTemplateInput> NormalizePassTemplateInput(db::Store* hw, const std::string& serial,
                                                     const PassTemplateInput& in) {
  PassTemplateInput out = in;
  out.name = text::TrimSpace(in.name);
  if (out.name.empty()) return InvalidArgumentError("template name is required");
  ACS_RETURN_IF_ERROR(
      ValidatePeriodRule(in.period_rule, in.period_until, PassTemplatePeriodRules()));
  // ValidatePeriodRule judged the trimmed date, so the trimmed form is stored; otherwise a padded
  // date would reach the table and the later comparisons.
  out.period_until = BlankAsAbsent(in.period_until);
  if (out.period_until) out.period_until = text::TrimSpace(*out.period_until);
  if (text::TrimSpace(in.time_mode).empty()) {
    out.time_mode = "normal";
  } else {
    // A mode that is not blank is checked and kept exactly as given.
    ACS_RETURN_IF_ERROR(ValidateTimeMode(in.time_mode));
  }
  // An absent quota means unlimited, so 0 is refused rather than read as "no limit".
  if (in.quota && *in.quota < 1)
    return InvalidArgumentError("quota must be > 0 (omit for unlimited)");
  out.tags = NormalizedStringSet(in.tags);
  // Repeated links are merged before their ids are collected, so the check below works on the list
  // that will be stored.
  out.access_objects = UniquePassAccessObjectLinks(in.access_objects);
  std::vector<int64_t> ids;
  for (const auto& l : out.access_objects) ids.push_back(l.access_object_id);
  ACS_RETURN_IF_ERROR(ValidateAccessObjectIDs(hw, serial, ids));
  ACS_RETURN_IF_ERROR(ValidateTags(hw, serial, out.tags));
  return out;
}

Result<std::vector<PassTemplateDTO>> ListPassTemplates(db::Store& db) {
  // NOCASE in SQLite folds ASCII letters only, so Cyrillic names differing in case are sorted
  // apart. The id settles equal names and keeps the order stable.
  std::vector<PassTemplateDTO> out;
  ACS_RETURN_IF_ERROR(
      db.Query(std::string(kPassTemplateColumns) + "ORDER BY name COLLATE NOCASE, template_id;", {},
               [&](const db::Row& r) -> Status {
                 // An error from one unreadable row is passed on and fails the whole list instead
                 // of leaving that template out unnoticed.
                 ACS_ASSIGN_OR_RETURN(auto t, ScanPassTemplate(r));
                 out.push_back(std::move(t));
                 return Status::Ok();
               }));
  return out;
}

// A missing template is a successful, empty result; an error means that the query or the decoding
// failed. Callers must test both.
Result<std::optional<PassTemplateDTO>> GetPassTemplate(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow(std::string(kPassTemplateColumns) + "WHERE template_id=?;", {id}));
  if (!row) return std::optional<PassTemplateDTO>();
  ACS_ASSIGN_OR_RETURN(auto t, ScanPassTemplate(*row));
  return std::optional<PassTemplateDTO>(std::move(t));
}

// Normalizes, writes, then reads the row back, so the answer carries the timestamps set by the
// database. An id of 0 inserts; another id must match an existing row.
Result<PassTemplateDTO> SavePassTemplate(const Store& s, const std::string& serial, int64_t id,
                                         const PassTemplateInput& raw) {
  ACS_ASSIGN_OR_RETURN(PassTemplateInput in, NormalizePassTemplateInput(s.hw.get(), serial, raw));
  // The order must match the first nine placeholders of both statements below. Absent flags are
  // stored as false, so a replace that omits ignoreTime or limitedIssueAllowed turns it off.
  const std::vector<db::Value> values = {in.name,
                                         in.period_rule,
                                         db::OptText(in.period_until),
                                         in.time_mode,
                                         db::BoolValue(in.ignore_time.value_or(false)),
                                         db::OptInt(in.quota),
                                         MarshalStringArray(in.tags),
                                         json::Write(LinksJson(in.access_objects)),
                                         db::BoolValue(in.limited_issue_allowed.value_or(false))};
  // After an insert id holds the new row's key, which the read below needs.
  ACS_ASSIGN_OR_RETURN(
      id,
      WriteTemplateRow(*s.db, "pass template", id,
                       "INSERT INTO pass_templates (name, period_rule, period_until, time_mode, "
                       "ignore_time, quota, tags_json, access_objects_json, limited_issue_allowed, "
                       "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,datetime('now'),"
                       "datetime('now'));",
                       "UPDATE pass_templates SET name=?, period_rule=?, period_until=?, "
                       "time_mode=?, ignore_time=?, quota=?, tags_json=?, access_objects_json=?, "
                       "limited_issue_allowed=?, updated_at=datetime('now') WHERE template_id=?;",
                       values));
  ACS_ASSIGN_OR_RETURN(auto saved, GetPassTemplate(*s.db, id));
  // Reached if the row was deleted between the write and this read.
  if (!saved) return ErrNotFound();
  return std::move(*saved);
}

Status DeletePassTemplate(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(int64_t n,
                       db.ExecChanges("DELETE FROM pass_templates WHERE template_id=?;", {id}));
  // Deleting an id that matches no row answers not found, so a second delete of the same template
  // does not report success.
  return n == 0 ? ErrNotFound() : Status::Ok();
}

// ---- identifier templates ----

namespace {

// ScanIdentifierTemplate reads these by position, so both must change together.
constexpr std::string_view kIdentifierTemplateColumns =
    "SELECT template_id, name, kind, card_kind, validity_rule, validity_until, created_at, "
    "updated_at "
    "FROM identifier_templates ";

// Has no JSON columns to decode, so unlike ScanPassTemplate it returns a plain value and not a
// Result.
IdentifierTemplateDTO ScanIdentifierTemplate(const db::Row& r) {
  IdentifierTemplateDTO t;
  t.template_id = r.Int(0);
  t.name = r.Text(1);
  t.kind = r.Text(2);
  t.card_kind = BlankAsAbsent(r.OptText(3));
  t.validity_rule = r.Text(4);
  t.validity_until = BlankAsAbsent(r.OptText(5));
  t.created_at = r.Text(6);
  t.updated_at = r.Text(7);
  return t;
}

}  // namespace

Json IdentifierTemplateDTO::ToJson() const {
  Json j = Json::object();
  j["templateId"] = template_id;
  j["name"] = name;
  j["kind"] = kind;
  if (card_kind) j["cardKind"] = *card_kind;
  j["validityRule"] = validity_rule;
  if (validity_until) j["validityUntil"] = *validity_until;
  if (!created_at.empty()) j["createdAt"] = created_at;
  if (!updated_at.empty()) j["updatedAt"] = updated_at;
  return j;
}

// Kind and validity rule may be missing; they become empty text here and get their defaults,
// "card" and "unlimited", in NormalizeIdentifierTemplateInput.
Status ReadIdentifierTemplateInput(const Json& body, IdentifierTemplateInput* out) {
  ACS_RETURN_IF_ERROR(json::CheckTextBounds(body, ""));
  json::ObjectReader rd(body, json::kStrict);
  std::optional<std::string> kind, rule;
  rd.Str("name", &out->name);
  rd.OptStr("kind", &kind);
  rd.OptStr("cardKind", &out->card_kind);
  rd.OptStr("validityRule", &rule);
  rd.OptStr("validityUntil", &out->validity_until);
  ACS_RETURN_IF_ERROR(rd.Finish());
  out->kind = kind.value_or("");
  out->validity_rule = rule.value_or("");
  return Status::Ok();
}

// Needs no store, since nothing in an identifier template refers to other records. It returns a
// cleaned copy or the first rule broken.
Result<IdentifierTemplateInput> NormalizeIdentifierTemplateInput(
    const IdentifierTemplateInput& in) {
  IdentifierTemplateInput out = in;
  out.name = text::TrimSpace(in.name);
  if (out.name.empty()) return InvalidArgumentError("template name is required");
  out.kind = text::TrimSpace(in.kind);
  if (out.kind.empty()) out.kind = "card";
  if (out.kind != "card") {
    return InvalidArgumentError("invalid identifier template kind " + text::Quote(out.kind) +
                                " (only card is supported)");
  }
  out.card_kind = BlankAsAbsent(in.card_kind);
  if (out.card_kind) {
    // The trimmed kind is both checked and stored, so " control " is saved as "control"; a blank
    // one was already dropped as absent.
    out.card_kind = text::TrimSpace(*out.card_kind);
    if (!IdentifierTemplateCardKinds().count(*out.card_kind)) {
      return InvalidArgumentError("invalid identifier template card kind " +
                                  text::Quote(*out.card_kind));
    }
  }
  // Only a blank rule gets the default. A padded one such as " 3m" stays as it is and is refused
  // by ValidatePeriodRule.
  if (text::TrimSpace(in.validity_rule).empty()) out.validity_rule = "unlimited";
  ACS_RETURN_IF_ERROR(
      ValidatePeriodRule(out.validity_rule, in.validity_until, IdentifierTemplateValidityRules()));
  out.validity_until = BlankAsAbsent(in.validity_until);
  if (out.validity_until) out.validity_until = text::TrimSpace(*out.validity_until);
  return out;
}

Result<std::vector<IdentifierTemplateDTO>> ListIdentifierTemplates(db::Store& db) {
  std::vector<IdentifierTemplateDTO> out;
  ACS_RETURN_IF_ERROR(db.Query(
      std::string(kIdentifierTemplateColumns) + "ORDER BY name COLLATE NOCASE, template_id;", {},
      [&](const db::Row& r) {
        out.push_back(ScanIdentifierTemplate(r));
        return Status::Ok();
      }));
  return out;
}

Result<std::optional<IdentifierTemplateDTO>> GetIdentifierTemplate(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(
      auto row,
      db.QueryRow(std::string(kIdentifierTemplateColumns) + "WHERE template_id=?;", {id}));
  if (!row) return std::optional<IdentifierTemplateDTO>();
  return std::optional<IdentifierTemplateDTO>(ScanIdentifierTemplate(*row));
}

// Follows the same path as SavePassTemplate: normalize, write with id 0 meaning insert, then read
// back for the timestamps.
Result<IdentifierTemplateDTO> SaveIdentifierTemplate(db::Store& db, int64_t id,
                                                     const IdentifierTemplateInput& raw) {
  ACS_ASSIGN_OR_RETURN(IdentifierTemplateInput in, NormalizeIdentifierTemplateInput(raw));
  // These five values fill the placeholders of both statements in this order; WriteTemplateRow
  // adds the id for the update.
  const std::vector<db::Value> values = {in.name, in.kind, db::OptText(in.card_kind),
                                         in.validity_rule, db::OptText(in.validity_until)};
  ACS_ASSIGN_OR_RETURN(
      id,
      WriteTemplateRow(db, "identifier template", id,
                       "INSERT INTO identifier_templates (name, kind, card_kind, validity_rule, "
                       "validity_until, created_at, updated_at) VALUES "
                       "(?,?,?,?,?,datetime('now'),datetime('now'));",
                       "UPDATE identifier_templates SET name=?, kind=?, card_kind=?, "
                       "validity_rule=?, validity_until=?, updated_at=datetime('now') "
                       "WHERE template_id=?;",
                       values));
  ACS_ASSIGN_OR_RETURN(auto saved, GetIdentifierTemplate(db, id));
  if (!saved) return ErrNotFound();
  return std::move(*saved);
}

Status DeleteIdentifierTemplate(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(
      int64_t n, db.ExecChanges("DELETE FROM identifier_templates WHERE template_id=?;", {id}));
  return n == 0 ? ErrNotFound() : Status::Ok();
}

// ---- issue by template ----

namespace {

// Also the mark by which IsIssueDeviation recognises these errors, so a deviation message must
// begin with it.
constexpr std::string_view kDeviationPrefix = "выдача по шаблону: поле ";

Status ErrIssueDeviation(std::string_view display) {
  return PermissionDeniedError(std::string(kDeviationPrefix) + std::string(display) +
                               " задаётся шаблоном и не может быть переопределено");
}

// Both texts, trimmed, are the same; an absent text counts as empty.
bool SameOptString(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return text::TrimSpace(a.value_or("")) == text::TrimSpace(b.value_or(""));
}

}  // namespace

bool IsIssueDeviation(const Status& st) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. Other permission errors have the same code and are told apart by the text.
  return st.code() == StatusCode::kPermissionDenied && st.message().rfind(kDeviationPrefix, 0) == 0;
}

// Builds the pass to create from the body and the template. The caller may repeat a value that the
// template sets, but a different one is refused as a deviation. The period is resolved first, so a
// template whose end date has passed fails whatever the body holds.
Result<PassCreate> ResolveTemplateProjection(const std::string& today, const PassCreate& body,
                                             const PassTemplateDTO& tpl) {
  auto window = ResolvePeriodRule(tpl.period_rule, tpl.period_until, today);
  if (!window.ok()) {
    return InvalidArgumentError("шаблон доступа " + text::Quote(tpl.name) + ": " +
                                window.status().message());
  }
  if (body.pass_id_present) return ErrIssueDeviation("«passId»");
  // A blank number is tolerated as not given; any other text is refused.
  if (body.number && !text::TrimSpace(*body.number).empty()) return ErrIssueDeviation("«номер»");
  const std::string state = text::TrimSpace(body.state);
  // Answers with an invalid argument, so IsIssueDeviation is false for this refusal, unlike for
  // the fields around it.
  if (!state.empty() && state != "active") {
    return InvalidArgumentError(
        "выдача по шаблону создаёт только действующий пропуск (state=active)");
  }
  if (body.escort_host_person_id) return ErrIssueDeviation("«сопровождающий»");
  // Dates are compared with the resolved window, not with the rule. If the template is unlimited,
  // a blank date still matches the absent end, while a real date is a deviation.
  if (body.valid_from && !SameOptString(body.valid_from, window->from))
    return ErrIssueDeviation("«дата начала»");
  if (body.valid_to && !SameOptString(body.valid_to, window->to))
    return ErrIssueDeviation("«дата окончания»");
  const std::string mode = text::TrimSpace(body.time_mode);
  if (!mode.empty() && mode != tpl.time_mode) return ErrIssueDeviation("«время доступа»");
  if (body.ignore_time && *body.ignore_time != tpl.ignore_time)
    return ErrIssueDeviation("«время доступа»");
  // With a template quota of 5 a body quota of 5 passes and 3 is refused; with no template quota,
  // any number is refused.
  if (body.quota && (!tpl.quota || *tpl.quota != *body.quota))
    return ErrIssueDeviation("«кратность»");
  // The uses left must equal the full quota, so a pass cannot be issued from a template as already
  // partly used.
  if (body.remaining_uses && (!tpl.quota || *tpl.quota != *body.remaining_uses)) {
    return ErrIssueDeviation("«кратность»");
  }
  // Starts from the body, so fields that are not overwritten below reach the result as the caller
  // sent them.
  PassCreate out = body;
  out.state = "active";
  out.valid_from = window->from;
  out.valid_to = window->to;
  out.time_mode = tpl.time_mode;
  out.ignore_time = tpl.ignore_time;
  out.quota = tpl.quota;
  // A new pass starts with its whole quota unspent; without a quota both fields stay absent.
  out.remaining_uses = tpl.quota;
  return out;
}

std::vector<PassAccessObjectLink> TemplateAccessObjectLinks(const PassTemplateDTO& tpl) {
  // A template read from the store has not passed through the normalizer on that read, so repeats
  // are removed here again.
  return UniquePassAccessObjectLinks(tpl.access_objects);
}

std::vector<PassTagLink> TemplateTagLinks(const PassTemplateDTO& tpl) {
  std::vector<PassTagLink> links;
  // The template stores bare tag names, so the second member of the link is left empty.
  for (const auto& t : tpl.tags) links.push_back({t, {}});
  return UniquePassTagLinks(links);
}

// Checks that the identifiers can be given to this person and changes nothing. Free ones and those
// already bound to the same person pass; the first that is unknown or bound to someone else ends
// the check with an error.
Status ValidateIssueIdentifiers(const Store& s, int64_t person_id,
                                const std::vector<int64_t>& ids) {
  std::vector<int64_t> seen;
  for (int64_t id : ids) {
    // Ids below 1 and repeats are skipped, not refused: {0, 7, 7, 9} leads to lookups of 7 and 9
    // alone.
    if (id < 1 || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(id);
    ACS_ASSIGN_OR_RETURN(auto ident, GetIdentifier(*s.db, id));
    if (!ident)
      return InvalidArgumentError(
          Sprintf("идентификатор %lld не найден", static_cast<long long>(id)));
    if (ident->person_id && *ident->person_id != person_id) {
      return InvalidArgumentError("идентификатор " + IdentifierAuditLabel(*ident) +
                                  " уже привязан к другой персоне");
    }
  }
  return Status::Ok();
}

}  // namespace acs::permapi
