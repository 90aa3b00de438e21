// Period rules, pass and identifier templates through the real router, and issue by template: the
// projection rules, the limited-issue matrix, and one transaction for the pass with its links.
#include <gtest/gtest.h>

#include "svc_back/internal/permapi/templates.h"
#include "svc_back/internal/permapi/test_fixture.h"

namespace acs::permapi {
namespace {

// Runs each rule, end date and allowed set through ValidatePeriodRule and compares the message.
// The same rule can be legal in one set and refused in the other: "6m" belongs to identifier
// templates, "today" to pass templates, so every row names its set.
TEST(PeriodRules, Validation) {
  struct Case {
    std::string rule;
    std::optional<std::string> until;
    const std::set<std::string>* allowed;
    std::string error;  // empty: accepted
  };
  const auto* pass = &PassTemplatePeriodRules();
  const auto* ident = &IdentifierTemplateValidityRules();
  // Rule names are matched exactly while the end date is trimmed: " 6m" and "Week" are refused,
  // but " 2030-01-31 " is accepted. A blank end date counts as missing, so "  " passes with "week"
  // and fails with "until_date". The two malformed dates cover different checks: 2030-02-30 is
  // well formed but not a calendar day, and 2030-1-05 lacks the zero padding.
  const Case cases[] = {
      {"week", std::nullopt, pass, ""},
      {"unlimited", std::nullopt, pass, "invalid period rule \"unlimited\""},
      {"6m", std::nullopt, pass, "invalid period rule \"6m\""},
      {"today", std::nullopt, ident, "invalid period rule \"today\""},
      {" 6m", std::nullopt, ident, "invalid period rule \" 6m\""},
      {"Week", std::nullopt, pass, "invalid period rule \"Week\""},
      {"", std::nullopt, pass, "invalid period rule \"\""},
      {"until_date", std::nullopt, pass, "period until date is required for rule \"until_date\""},
      {"until_date", "  ", ident, "period until date is required for rule \"until_date\""},
      {"week", "  ", pass, ""},
      {"unlimited", "2030-01-31", ident,
       "period until date is only allowed with rule \"until_date\""},
      {"until_date", "2030-02-30", pass,
       "invalid period until date \"2030-02-30\" (want YYYY-MM-DD)"},
      {"until_date", "2030-1-05", pass,
       "invalid period until date \"2030-1-05\" (want YYYY-MM-DD)"},
      {"until_date", " 2030-01-31 ", ident, ""},
      {"until_date", "2001-01-01", pass, ""},  // a past end date is refused only when resolved
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + " / " + c.until.value_or("<none>"));
    // One comparison serves both outcomes, because an accepted row expects the empty message of an
    // OK status.
    EXPECT_EQ(ValidatePeriodRule(c.rule, c.until, *c.allowed).message(), c.error);
  }
}

// Resolves rules against a fixed `today`, so month ends, leap days and the turn of the year are
// tested whatever the real date is.
TEST(PeriodRules, Resolution) {
  struct Case {
    std::string rule;
    std::optional<std::string> until;
    std::string today;
    std::optional<std::string> from, to;
    std::string error;
  };
  // Both ends of a window are inclusive: "week" from 2024-06-03 ends six days later, on
  // 2024-06-09, which makes seven days. Month rules end on the same day number, clamped to the
  // target month: 2023-11-30 plus 3 months gives 2024-02-29, and 2024-02-29 plus a year gives
  // 2025-02-28. "unlimited" leaves the first day unset as well as the last. An end date equal to
  // today is still valid; one day earlier fails.
  const Case cases[] = {
      {"today", std::nullopt, "2024-03-10", "2024-03-10", "2024-03-10", ""},
      {"tomorrow", std::nullopt, "2024-12-31", "2025-01-01", "2025-01-01", ""},
      {"week", std::nullopt, "2024-06-03", "2024-06-03", "2024-06-09", ""},  // Monday to Sunday
      {"unlimited", std::nullopt, "2024-06-03", std::nullopt, std::nullopt, ""},
      {"1y", std::nullopt, "2024-02-29", "2024-02-29", "2025-02-28", ""},
      {"3m", std::nullopt, "2023-11-30", "2023-11-30", "2024-02-29", ""},
      {"6m", std::nullopt, "2024-08-31", "2024-08-31", "2025-02-28", ""},
      {"until_date", " 2024-06-03 ", "2024-06-03", "2024-06-03", "2024-06-03", ""},
      {"until_date", "2024-06-02", "2024-06-03", std::nullopt, std::nullopt,
       "period until date \"2024-06-02\" is in the past"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule + " on " + c.today);
    auto w = ResolvePeriodRule(c.rule, c.until, c.today);
    // A failed result holds no window, so an error row must stop here before the dereferences
    // below.
    if (!c.error.empty()) {
      EXPECT_EQ(w.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(w.ok()) << w.status().message();
    EXPECT_EQ(w->from, c.from);
    EXPECT_EQ(w->to, c.to);
  }
  // The first row spells out std::tuple because the list's element type is deduced from it; the
  // other braced rows convert to that type. The last row shows that the months are added in one
  // step: 2024-05-31 plus 3 is 2024-08-31, whereas clamping month by month would pass through
  // 06-30 and end on 08-30.
  for (auto [date, months, want] : {std::tuple{"2024-01-31", 1, "2024-02-29"},
                                    {"2023-01-31", 1, "2023-02-28"},
                                    {"2024-11-15", 3, "2025-02-15"},
                                    {"2024-05-31", 3, "2024-08-31"}}) {
    EXPECT_EQ(AddMonthsClamped(date, months), want) << date << " + " << months;
  }
}

// Adds to the API fixture a caller whose ranks a test can change between calls, two access objects
// and one person. The stores start empty, so these rows get the ids 1 and 2 and person id 1, which
// the request bodies below write as literals. Creating further objects or persons ahead of them in
// SetUp would break those bodies.
class TemplatesTest : public ApiTest {
 protected:
  // The base SetUp has to run first: it opens the stores and creates `server_`, both used below.
  void SetUp() override {
    ApiTest::SetUp();
    // The resolver captures the fixture and reads the rank members when it is called, so a test
    // changes the caller by assigning `rank_` or `templates_rank_`, without installing a new
    // resolver.
    server_->SetPrincipalRanksResolver([this](const http::Request&) {
      PrincipalRanks pr;
      // A negative rank returns the default value with `known` not set to true, which stands for a
      // request without a known operator.
      if (rank_ < 0) return pr;
      pr.known = true;
      pr.rank = [this](std::string_view area) {
        // Templates have a rank of their own, so a test can vary the right to edit templates apart
        // from the rank in the other areas.
        return area == "iam.templates" ? templates_rank_ : rank_;
      };
      return pr;
    });
    // The order fixes the ids: `door_` is 1 and `gate_` is 2. Their tags "lobby", "b" and "a" are
    // also the ones a template may name, since saving one with an unknown tag is refused.
    door_ = AddAccessObject(*s_.hw, kSerial, "door_2way", "{}", {"lobby", "b"});
    gate_ = AddAccessObject(*s_.hw, kSerial, "door_2way", "{}", {"a"});
    PersonCreate pc;
    pc.display_name = "Ann";
    owner_ = *CreatePerson(*s_.db, pc);
  }
  // Creates a pass template through the router and returns its id. A refusal marks the test as
  // failed but does not stop it; the caller then gets 0.
  int64_t NewTemplate(const std::string& body) {
    auto r = Call("POST", "/api/v1/pass-templates", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json()["templateId"].get<int64_t>() : 0;
  }
  // Returns -1 when the query fails, so that an unreadable table is not taken for an empty one.
  // The table name is pasted into the SQL, so pass literals.
  int64_t Count(const char* table) {
    auto row = s_.db->QueryRow(std::string("SELECT count(*) FROM ") + table + ";");
    return row.ok() && *row ? (*row)->Int(0) : -1;
  }
  std::string Today() { return LocalDate(std::chrono::system_clock::now()); }
  // Goes through the day number, so adding days crosses month and year ends correctly. Plus(6) is
  // the last day of a "week" window starting today.
  std::string Plus(int days) { return DateFromDayNumber(*DateDayNumber(Today()) + days); }

  // Starts as "no operator known"; a test sets it to 0 or more to bring ranks into play.
  int rank_ = -1;
  // Has an effect only once `rank_` is not negative, because the resolver returns before reading
  // it otherwise.
  int templates_rank_ = 4;
  int64_t door_ = 0, gate_ = 0, owner_ = 0;
};

// Takes pass templates through create, list, refusal, replacement and deletion in one database.
// The steps depend on each other: gamma, Beta and alpha get the ids 1, 2 and 3 in that order, and
// the later URLs use these numbers.
TEST_F(TemplatesTest, PassTemplateRoutes) {
  EXPECT_EQ(Call("GET", "/api/v1/pass-templates").body, "[]\n");
  // The body is untidy on purpose to show the normalization. The name and tags are trimmed, and
  // blank or repeated tags are dropped. Of two links to object 1 the later one wins, so components
  // [3,1,3] give way to [5]; the link with id 0 is dropped.
  auto created =
      Call("POST", "/api/v1/pass-templates",
           R"({"name":" gamma ","periodRule":"week","tags":[" b","a","b",""],"accessObjects":[)"
           R"({"accessObjectId":1,"components":[3,1,3]},{"accessObjectId":2},)"
           R"({"accessObjectId":1,"components":[5]},{"accessObjectId":0}]})");
  ASSERT_EQ(created.status, 201) << created.body;
  Json t = created.json();
  EXPECT_EQ(t["name"], "gamma");
  EXPECT_EQ(t["timeMode"], "normal");
  EXPECT_EQ(t["tags"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(t["accessObjects"],
            Json::parse(R"([{"accessObjectId":1,"components":[5]},{"accessObjectId":2}])"));
  // Unset optional values are left out of the JSON altogether; a null member would fail this
  // check.
  EXPECT_FALSE(t.contains("quota"));
  EXPECT_FALSE(t.contains("periodUntil"));
  NewTemplate(R"({"name":"Beta","periodRule":"today"})");
  NewTemplate(
      R"({"name":"alpha","periodRule":"until_date","periodUntil":" 2030-01-31 ","quota":3})");
  std::vector<std::string> names;
  for (const auto& x : Call("GET", "/api/v1/pass-templates/").json()) names.push_back(x["name"]);
  // Names are ordered without regard to case. A plain byte order would put "Beta" before "alpha",
  // and creation order would give the reverse of this list.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  EXPECT_EQ(Call("GET", "/api/v1/pass-templates/3").json()["periodUntil"], "2030-01-31");

  // An id that is zero, negative or not a number is answered as a missing template (404), not as a
  // bad request, while a trailing slash is tolerated. The bodies show what is not trimmed:
  // timeMode " short" is refused as it stands. With two unknown tags the message names "cellar",
  // although "zeta" comes first in the body.
  const std::vector<RouteCase> cases = {
      {"GET", "/api/v1/pass-templates/0", "", 404, "not found"},
      {"GET", "/api/v1/pass-templates/-3", "", 404, "not found"},
      {"GET", "/api/v1/pass-templates/abc", "", 404, "not found"},
      {"GET", "/api/v1/pass-templates/1/x", "", 404, "not found"},
      {"GET", "/api/v1/pass-templates/1/", "", 200, nullptr},
      {"GET", "/api/v1/pass-templates/9", "", 404, "not found"},
      {"PUT", "/api/v1/pass-templates/9", R"({"name":"x","periodRule":"today"})", 404, "not found"},
      {"DELETE", "/api/v1/pass-templates/9", "", 404, "not found"},
      {"PATCH", "/api/v1/pass-templates", "{}", 405, "method not allowed"},
      {"POST", "/api/v1/pass-templates/1", "{}", 405, "method not allowed"},
      {"POST", "/api/v1/pass-templates", R"({"name":"x","periodRule":"today","x":1})", 400,
       "json: unknown field \"x\""},
      {"POST", "/api/v1/pass-templates", R"({"name":" ","periodRule":"today"})", 400,
       "template name is required"},
      {"POST", "/api/v1/pass-templates", R"({"name":"x","periodRule":"6m"})", 400,
       "invalid period rule \"6m\""},
      {"POST", "/api/v1/pass-templates", R"({"name":"x","periodRule":"today","timeMode":" short"})",
       400, "invalid timeMode \" short\""},
      {"POST", "/api/v1/pass-templates", R"({"name":"x","periodRule":"today","quota":0})", 400,
       "quota must be > 0 (omit for unlimited)"},
      {"POST", "/api/v1/pass-templates",
       R"({"name":"x","periodRule":"today","accessObjects":[{"accessObjectId":9}]})", 400,
       "accessObjectId 9 not found"},
      {"POST", "/api/v1/pass-templates",
       R"({"name":"x","periodRule":"today","tags":["zeta","cellar"]})", 400,
       "tag \"cellar\" not found"},
  };
  ExpectRoutes(cases);
  // Still the three templates created above: no refused request added or removed a row.
  EXPECT_EQ(Count("pass_templates"), 3);

  // A replacement rewrites every field: a left-out quota is cleared.
  journal_.Clear();
  auto replaced =
      Call("PUT", "/api/v1/pass-templates/3", R"({"name":"alpha","periodRule":"today"})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_FALSE(replaced.json().contains("quota"));
  // Template 1 is gamma, the one with two links, which the checks of the deletion event below rely
  // on.
  ASSERT_EQ(Call("DELETE", "/api/v1/pass-templates/1").body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(EventTypes(),
            (std::vector<std::string>{"pass_template.updated", "pass_template.deleted"}));
  // Events() returns a copy of the list, so the element is taken by value; a reference into that
  // temporary would dangle after this statement.
  const auto updated = journal_.Events()[0];
  EXPECT_EQ((*updated.changes_before)["quota"], 3);
  // The before and after records carry null for the links, which are journaled separately as link
  // sets.
  EXPECT_TRUE((*updated.changes_after)["accessObjects"].is_null());
  EXPECT_EQ(updated.refs[0].type, "pass_template");
  EXPECT_EQ(updated.refs[0].label, "alpha");
  const auto deleted = journal_.Events()[1];
  EXPECT_EQ(deleted.summary, "Удалён шаблон доступа: gamma");
  ASSERT_EQ(deleted.link_sets.size(), 1u);
  // The link set counts both objects, but the scopes below list only object 1, because the link to
  // object 2 names no components.
  EXPECT_EQ(deleted.link_sets[0].before.size(), 2u);
  EXPECT_EQ((*deleted.context)["beforeAccessObjectScopes"], Json::parse(R"({"1":[5]})"));
  EXPECT_TRUE(published_.empty());  // templates grant nothing by themselves
}

// Rank 3 on templates is enough to create one, but setting the limited-issue flag to true takes
// rank 4. Sending the flag as false is not refused.
TEST_F(TemplatesTest, LimitedIssueFlagNeedsFullTemplateLevel) {
  rank_ = 3;
  templates_rank_ = 3;
  const std::string body = R"({"name":"guest","periodRule":"today","limitedIssueAllowed":true})";
  auto refused = Call("POST", "/api/v1/pass-templates", body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"],
            "флаг «разрешён для ограниченной выдачи» устанавливается только с полным уровнем прав "
            "на шаблоны");
  // The refusal comes without a write; otherwise the template would exist without its flag having
  // been permitted.
  EXPECT_EQ(Count("pass_templates"), 0);
  NewTemplate(R"({"name":"guest","periodRule":"today","limitedIssueAllowed":false})");
  templates_rank_ = 4;
  NewTemplate(body);
  rank_ = -1;  // no operator known: no rank refuses
  NewTemplate(body);
}

// Covers the defaults, normalization, refusals and journal events of identifier templates. A body
// with just a name gives kind "card" and rule "unlimited", and no card kind at all.
TEST_F(TemplatesTest, IdentifierTemplateRoutes) {
  auto r = Call("POST", "/api/v1/identifier-templates", R"({"name":"staff"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["kind"], "card");
  EXPECT_EQ(r.json()["validityRule"], "unlimited");
  EXPECT_FALSE(r.json().contains("cardKind"));
  // Unlike the rule, `kind` and `cardKind` are trimmed before they are checked, so " card " and "
  // internal " are accepted.
  r = Call(
      "POST", "/api/v1/identifier-templates",
      R"({"name":"b","kind":" card ","cardKind":" internal ","validityRule":"until_date","validityUntil":"2030-01-31"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["cardKind"], "internal");
  EXPECT_EQ(r.json()["validityUntil"], "2030-01-31");
  struct Case {
    const char* body;
    const char* error;
  };
  // Trimming does not relax the comparison: "Card" is still refused for its capital letter. "week"
  // is a valid period rule, but only for pass templates. An end date without a rule fails because
  // the missing rule becomes "unlimited", which takes none.
  const Case refused[] = {
      {R"({"name":"x","kind":"Card"})",
       "invalid identifier template kind \"Card\" (only card is supported)"},
      {R"({"name":"x","cardKind":"vip"})", "invalid identifier template card kind \"vip\""},
      {R"({"name":"x","validityRule":" 6m"})", "invalid period rule \" 6m\""},
      {R"({"name":"x","validityRule":"week"})", "invalid period rule \"week\""},
      {R"({"name":"x","validityUntil":"2030-01-31"})",
       "period until date is only allowed with rule \"until_date\""},
      {R"({"name":""})", "template name is required"},
  };
  for (const auto& c : refused) {
    auto x = Call("POST", "/api/v1/identifier-templates", c.body);
    EXPECT_EQ(x.status, 400) << c.body;
    EXPECT_EQ(x.json()["error"], c.error) << c.body;
  }
  // A blank value counts as left out: the card kind is cleared and the rule falls back to
  // "unlimited". That differs from " 6m" above, which has content and is refused. The old end date
  // must go too, as it would not fit the new rule.
  r = Call("PUT", "/api/v1/identifier-templates/2",
           R"({"name":"b","cardKind":" ","validityRule":"  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json().contains("cardKind"));
  EXPECT_EQ(r.json()["validityRule"], "unlimited");
  EXPECT_EQ(Call("DELETE", "/api/v1/identifier-templates/7").status, 404);
  EXPECT_EQ(Call("DELETE", "/api/v1/identifier-templates/1").status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/identifier-templates/1").status, 404);
  // Four events for four successful changes: the refused bodies and the deletion of the missing
  // template 7 leave no trace in the journal.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{
                              "identifier_template.created", "identifier_template.created",
                              "identifier_template.updated", "identifier_template.deleted"}));
  EXPECT_EQ(journal_.Events()[2].summary, "Изменён шаблон идентификатора: b");
  EXPECT_EQ((*journal_.Events()[2].changes_before)["cardKind"], "internal");
}

// Issues passes from three templates under different ranks and checks which body members may
// accompany a template. The templates are created while no operator is known, so ranks do not
// affect the preparation.
TEST_F(TemplatesTest, IssueByTemplate) {
  // The links are given as 2, 1 and are expected back as 1, 2 on the issued pass.
  const int64_t week = NewTemplate(
      R"({"name":"week","periodRule":"week","ignoreTime":true,"quota":10,"tags":["lobby"],"limitedIssueAllowed":true,)"
      R"("accessObjects":[{"accessObjectId":2},{"accessObjectId":1}]})");
  const int64_t plain = NewTemplate(R"({"name":"plain","periodRule":"today","timeMode":"short"})");
  // Saving a template whose end date has passed is allowed; the date is refused when a pass is
  // issued and the rule is resolved.
  const int64_t past =
      NewTemplate(R"({"name":"old","periodRule":"until_date","periodUntil":"2001-01-01"})");
  // `extra` is raw JSON spliced in after the template id: one or more members without braces or a
  // leading comma. Empty text adds no comma, which keeps the body valid.
  auto issue = [&](int64_t tpl, const std::string& extra) {
    return Call("POST", "/api/v1/passes",
                R"({"personId":1,"templateId":)" + std::to_string(tpl) +
                    (extra.empty() ? "" : "," + extra) + "}");
  };
  struct Case {
    int rank;
    int64_t tpl;
    std::string extra;
    int status;
    std::string error;  // empty: not checked
  };
  const std::string deviation = "выдача по шаблону: поле ";
  // Rank 2 issues only from a template that allows limited issue, and its deviations give 403
  // where rank 4 gets 400. A member may repeat the template's value: " today " with spaces passes,
  // and so does remainingUses 10 for quota 10, while 9 is refused. Plus(7) is one day beyond the
  // week. A blank timeMode or number and a null escort count as not given, but an empty validFrom
  // is a deviation. Only the last two rows succeed, so plain becomes pass 1 and week pass 2.
  const Case cases[] = {
      {2, plain, "", 403, "шаблон доступа не разрешён для ограниченной выдачи"},
      {2, 77, "", 400, "шаблон доступа не найден"},
      {2, week, R"("number":"N-1")", 403,
       deviation + "«номер» задаётся шаблоном и не может быть переопределено"},
      {4, week, R"("number":"N-1")", 400,
       deviation + "«номер» задаётся шаблоном и не может быть переопределено"},
      {4, week, R"("state":"request")", 400,
       "выдача по шаблону создаёт только действующий пропуск (state=active)"},
      {4, week, R"("state":"Active")", 400,
       "выдача по шаблону создаёт только действующий пропуск (state=active)"},
      {4, week, R"("passId":5)", 400,
       deviation + "«passId» задаётся шаблоном и не может быть переопределено"},
      {4, week, R"("escortHostPersonId":1)", 400,
       deviation + "«сопровождающий» задаётся шаблоном и не может быть переопределено"},
      {4, week, R"("validFrom":"")", 400,
       deviation + "«дата начала» задаётся шаблоном и не может быть переопределено"},
      {4, week, R"("validFrom":")" + Plus(1) + R"(")", 400,
       deviation + "«дата начала» задаётся шаблоном и не может быть переопределено"},
      {4, week, R"("validTo":")" + Plus(7) + R"(")", 400,
       deviation + "«дата окончания» задаётся шаблоном и не может быть переопределено"},
      {4, week, R"("ignoreTime":false)", 400,
       deviation + "«время доступа» задаётся шаблоном и не может быть переопределено"},
      {4, plain, R"("timeMode":"SHORT")", 400,
       deviation + "«время доступа» задаётся шаблоном и не может быть переопределено"},
      {4, plain, R"("quota":3)", 400,
       deviation + "«кратность» задаётся шаблоном и не может быть переопределено"},
      {4, week, R"("remainingUses":9)", 400,
       deviation + "«кратность» задаётся шаблоном и не может быть переопределено"},
      {4, past, "", 400, "шаблон доступа \"old\": period until date \"2001-01-01\" is in the past"},
      {4, plain, R"("timeMode":"  ","escortHostPersonId":null,"number":" ")", 201, ""},
      {2, week,
       R"("validFrom":" )" + Today() + R"( ","validTo":")" + Plus(6) +
           R"(","remainingUses":10,"state":"active")",
       201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rank) + " template " + std::to_string(c.tpl) + " " + c.extra);
    // Must be set before the call, since the resolver reads it while the request is handled.
    rank_ = c.rank;
    auto r = issue(c.tpl, c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json()["error"], c.error);
    }
  }
  // Refusals left nothing behind; the two issues made two passes.
  EXPECT_EQ(Count("passes"), 2);
  Json p = Call("GET", "/api/v1/passes/2").json();
  EXPECT_EQ(p["state"], "active");
  // The window runs from today to today plus six on whatever weekday the test runs, so "week"
  // means seven days from the issue, not a calendar week.
  EXPECT_EQ(p["validFrom"], Today());
  EXPECT_EQ(p["validTo"], Plus(6));
  EXPECT_EQ(p["ignoreTime"], true);
  EXPECT_EQ(p["quota"], 10);
  // The body gave no quota, just the remaining uses; both values on the pass are the template's
  // 10.
  EXPECT_EQ(p["remainingUses"], 10);
  EXPECT_EQ(Call("GET", "/api/v1/passes/1").json()["timeMode"], "short");
  EXPECT_EQ(Call("GET", "/api/v1/passes/2/access-objects").json(),
            Json::parse(R"([{"accessObjectId":1},{"accessObjectId":2}])"));
  EXPECT_EQ(Call("GET", "/api/v1/passes/2/tags").json(), Json::parse(R"([{"tag":"lobby"}])"));
  // The last event belongs to the last row, issued at rank 2, hence `limitedIssue` true in the
  // context below.
  const auto ev = journal_.Events().back();
  EXPECT_EQ(ev.type_code, "pass.created");
  ASSERT_EQ(ev.refs.size(), 4u);  // pass, owner, template, operator
  EXPECT_EQ(ev.refs[2].role, "pass_template");
  EXPECT_EQ(ev.refs[2].label, "week");
  EXPECT_EQ(*ev.context,
            (Json{{"templateId", week}, {"templateName", "week"}, {"limitedIssue", true}}));
}

// Checks that a refused issue leaves every table, the identifier's owner and the permission
// version as they were, and that a successful one writes the pass with all its links.
TEST_F(TemplatesTest, IssueIsOneTransaction) {
  const int64_t tpl = NewTemplate(
      R"({"name":"t","periodRule":"today","tags":["lobby"],"accessObjects":[{"accessObjectId":1}]})");
  IdentifierCreate ic;
  ic.type = "card";
  ic.code = "c-1";
  // Created before `person_id` is set on the reused struct, so this card, id 1, belongs to nobody;
  // the second one, id 2, is Bob's.
  const int64_t free_card = *CreateIdentifier(*s_.db, ic);
  PersonCreate other;
  other.display_name = "Bob";
  const int64_t bob = *CreatePerson(*s_.db, other);
  ic.code = "c-2";
  ic.person_id = bob;
  const int64_t bobs = *CreateIdentifier(*s_.db, ic);
  // The access object is gone from the controller since the template was saved: the issue is
  // refused after the identifier checks and leaves no pass, link or new owner behind.
  ASSERT_TRUE(s_.hw->Exec("DELETE FROM access_objects WHERE access_object_id=1;").ok());
  // Read after the preparation, so that a version raised by creating the persons and cards is not
  // mistaken for an effect of the issue.
  const int64_t v = Version(*s_.db);
  auto r = Call("POST", "/api/v1/passes",
                R"({"personId":1,"templateId":)" + std::to_string(tpl) + R"(,"identifierIds":[)" +
                    std::to_string(free_card) + "]}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["error"], "accessObjectId 1 not found");
  EXPECT_EQ(Count("passes") + Count("pass_identifiers") + Count("pass_access_objects") +
                Count("pass_tags"),
            0);
  // The issue would have made this card the owner's; it must still be free after the refusal.
  EXPECT_FALSE((*GetIdentifier(*s_.db, free_card))->person_id.has_value());
  EXPECT_EQ(Version(*s_.db), v);
  // Another person's identifier stops the creation before anything is written.
  r = Call("POST", "/api/v1/passes",
           R"({"personId":1,"identifierIds":[1,1,0,-1,)" + std::to_string(bobs) + "]}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "идентификатор c-2 уже привязан к другой персоне");
  EXPECT_EQ(Count("passes"), 0);
  // A repeated id is attached once, and a free identifier becomes the owner's.
  published_.clear();
  // Created after the published messages are cleared; this does not disturb the topic check below,
  // because saving a template publishes nothing. It links object 2, which still exists.
  const int64_t ok_tpl = NewTemplate(
      R"({"name":"ok","periodRule":"today","tags":["a"],"accessObjects":[{"accessObjectId":2}]})");
  r = Call("POST", "/api/v1/passes",
           R"({"personId":1,"templateId":)" + std::to_string(ok_tpl) +
               R"(,"identifierIds":[1,1,0,-1]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ((*GetIdentifier(*s_.db, free_card))->person_id, owner_);
  // The ids 1, 1, 0 and -1 come down to the single card 1. The pass itself has id 1, so the
  // refused attempts did not use up a number.
  EXPECT_EQ(*ListPassIdentifierLinks(*s_.db, 1), std::vector<int64_t>{1});
  // The order matters as well as the set: the payload checks below pick the access-object and tag
  // messages by position.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"pass_list_change", "pass_item_change",
                                                "pass_access_objects_change", "pass_tags_change",
                                                "pass_identifiers_change"}));
  EXPECT_EQ(published_[2].body["payload"], Json::parse(R"({"passId":1,"accessObjectIds":[2]})"));
  EXPECT_EQ(published_[3].body["payload"], Json::parse(R"({"passId":1,"tags":["a"]})"));
}

}  // namespace
}  // namespace acs::permapi
