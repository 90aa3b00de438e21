// Lifecycle settings through the real router, the lenient time parsing, and purge runs: which
// passes and persons go, their journal events and notifications, and rows already gone.

#include <gtest/gtest.h>

#include "common/testing/wait.h"
#include "svc_back/internal/permapi/lifecycle.h"
#include "svc_back/internal/permapi/test_fixture.h"

namespace acs::permapi {
namespace {

// Checks which rows a lifecycle purge takes, what it leaves, and what it journals and announces.
// Most tests switch a purge on through the settings route, insert rows with chosen dates by SQL,
// call RunLifecyclePurge directly and then compare the returned stats with the tables, the journal
// and the published messages. Row dates are mostly counted back from the current local day, so the
// expected results do not depend on when the tests run. Only the last test goes through the
// scheduler thread. SQLite triggers stand in for failing deletions.
TEST(LifecycleParseTime, Forms) {
  const auto at = [](const char* rfc) { return *text::ParseRFC3339(rfc); };
  // The outer spaces have to be trimmed first: with the leading one in place, index 10 would hold
  // the last digit of the date instead of the separator.
  EXPECT_EQ(LifecycleParseTime(" 2024-05-01 13:45:00 "), at("2024-05-01T13:45:00Z"));
  EXPECT_EQ(LifecycleParseTime("2024-05-01 13:45:00.250"), at("2024-05-01T13:45:00.25Z"));
  EXPECT_EQ(LifecycleParseTime("2024-05-01T13:45:00Z"), at("2024-05-01T13:45:00Z"));
  // 16:45 at +03:00 is 13:45 UTC, so an offset is applied and not just skipped.
  EXPECT_EQ(LifecycleParseTime("2024-05-01T16:45:00+03:00"), at("2024-05-01T13:45:00Z"));
  EXPECT_EQ(LifecycleParseTime("2024-05-01"), at("2024-05-01T00:00:00Z"));
  // "01.05.2024" and "2024-02-30" both have ten characters and are refused by the calendar check,
  // while "yesterday" has nine and reaches the RFC 3339 parser unchanged.
  for (const char* bad : {"", "  ", "01.05.2024", "2024-02-30", "yesterday"}) {
    EXPECT_FALSE(LifecycleParseTime(bad).has_value()) << bad;
  }
}

// Rows are inserted by SQL and not through the API, so that updated_at and valid_to can be set to
// any past or future value, even to text that is no time at all.
class LifecycleTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    server_->SetRuntimeCleanup(&purges_);
  }
  // Uses the same local day and day-number arithmetic as the purge, so a row meant to lie exactly
  // on the limit does so in any time zone.
  std::string DaysAgo(int days) {
    return DateFromDayNumber(*DateDayNumber(LocalDate(std::chrono::system_clock::now())) - days);
  }
  // For a person without passes, updated_at alone decides whether it is stale. Tests about passes
  // give the owner a date in 2099 to rule that out.
  int64_t Person(const std::string& name, const std::string& updated_at,
                 const std::string& state = "active") {
    auto id = s_.db->ExecReturningId(
        "INSERT INTO persons (display_name, state, updated_at) VALUES (?,?,?);",
        {name, state, updated_at});
    EXPECT_TRUE(id.ok()) << id.status().message();
    return *id;
  }
  // The default updated_at in 2001 adds no recent activity to the owner, which leaves valid_to and
  // the state to decide the outcome.
  int64_t Pass(int64_t owner, std::optional<std::string> valid_to,
               const std::string& state = "active",
               const std::string& updated_at = "2001-01-01 00:00:00") {
    auto id = s_.db->ExecReturningId(
        "INSERT INTO passes (person_id, state, valid_to, updated_at) VALUES (?,?,?,?);",
        {owner, state, db::OptText(valid_to), updated_at});
    EXPECT_TRUE(id.ok()) << id.status().message();
    return *id;
  }
  // Table and column names cannot be bound as SQL parameters, so they are joined into the text;
  // the callers pass literals.
  bool Exists(const char* table, const char* key, int64_t id) {
    auto row =
        s_.db->QueryRow(std::string("SELECT 1 FROM ") + table + " WHERE " + key + "=?;", {id});
    return row.ok() && row->has_value();
  }
  // The update itself journals a pass_lifecycle.settings_updated event, so tests that compare the
  // full list of events clear the journal after calling this.
  void Enable(const std::string& body) {
    ASSERT_EQ(Call("PUT", "/api/v1/lifecycle-settings", body).status, 200);
  }

  // Records the ids whose runtime data the server asks to remove. A test can then tell that the
  // cleanup ran for exactly the deleted rows.
  struct Purges : RuntimeCleanup {
    Status PurgePassRuntime(int64_t id) override {
      passes.push_back(id);
      return Status::Ok();
    }
    Status PurgePersonRuntime(int64_t id) override {
      persons.push_back(id);
      return Status::Ok();
    }
    std::vector<int64_t> passes, persons;
  } purges_;
};

// Follows one settings row from absent, through saved, to damaged; the later steps build on the
// row that the first update creates.
TEST_F(LifecycleTest, SettingsRoute) {
  auto r = Call("GET", "/api/v1/lifecycle-settings");
  EXPECT_EQ(r.json(),
            Json::parse(R"({"purgeExpiredPassesEnabled":false,"purgeExpiredPassesAfterDays":30,)"
                        R"("purgeStalePersonsEnabled":false,"purgeStalePersonsAfterDays":180})"));
  // With both purges off the run returns before it lists anything. It leaves no event either,
  // which the exact event list below depends on.
  ASSERT_TRUE(server_->RunLifecyclePurge(std::chrono::system_clock::now()).ok());
  r = Call("PUT", "/api/v1/lifecycle-settings", R"({"purgeExpiredPassesEnabled":true})");
  EXPECT_EQ(r.json()["purgeExpiredPassesEnabled"], true);
  EXPECT_EQ(r.json()["purgeExpiredPassesAfterDays"], 30);
  Call("PUT", "/api/v1/lifecycle-settings", R"({"purgeExpiredPassesEnabled":true})");  // no change
  // Two updates but one event: the second finds the settings equal to the stored ones and returns
  // before saving and journaling.
  EXPECT_EQ(EventTypes(), std::vector<std::string>{"pass_lifecycle.settings_updated"});
  EXPECT_EQ(journal_.Events()[0].summary, "Изменены настройки жизненного цикла пропусков");
  EXPECT_EQ((*journal_.Events()[0].changes_before)["purgeExpiredPassesEnabled"], false);
  // 4294967296 is 2^32 and would be 0 if cut to 32 bits. The "<= 36500" answer, not ">= 1", shows
  // that the value is checked at full width. The case with two zeros shows that only the first
  // refusal is reported.
  const std::vector<RouteCase> cases = {
      {"PUT", "/api/v1/lifecycle-settings", R"({"purgeStalePersonsAfterDays":0})", 400,
       "purgeStalePersonsAfterDays must be >= 1"},
      {"PUT", "/api/v1/lifecycle-settings",
       R"({"purgeExpiredPassesAfterDays":0,"purgeStalePersonsAfterDays":0})", 400,
       "purgeExpiredPassesAfterDays must be >= 1"},
      {"PUT", "/api/v1/lifecycle-settings", R"({"purgeExpiredPassesAfterDays":36501})", 400,
       "purgeExpiredPassesAfterDays must be <= 36500"},
      {"PUT", "/api/v1/lifecycle-settings", R"({"purgeStalePersonsAfterDays":4294967296})", 400,
       "purgeStalePersonsAfterDays must be <= 36500"},
      {"PUT", "/api/v1/lifecycle-settings",
       R"({"purgeExpiredPassesAfterDays":9223372036854775807})", 400,
       "purgeExpiredPassesAfterDays must be <= 36500"},
      {"PUT", "/api/v1/lifecycle-settings", R"({"x":1})", 400, "json: unknown field \"x\""},
      {"POST", "/api/v1/lifecycle-settings", "{}", 405, "method not allowed"},
      {"GET", "/api/v1/lifecycle-settings/", "", 404, nullptr},
  };
  ExpectRoutes(cases);
  // A stored value below 1 written by other means reads as its default.
  ASSERT_TRUE(s_.db
                  ->Exec("UPDATE perm_meta SET value='{\"purgeStalePersonsAfterDays\":0}' WHERE "
                         "key='lifecycle_settings';")
                  .ok());
  EXPECT_EQ(Call("GET", "/api/v1/lifecycle-settings").json()["purgeStalePersonsAfterDays"], 180);
  ASSERT_TRUE(
      s_.db->Exec("UPDATE perm_meta SET value='not json' WHERE key='lifecycle_settings';").ok());
  // Unreadable text gives the defaults, in which both purges are off, so a damaged row cannot
  // start a purge.
  EXPECT_EQ(Call("GET", "/api/v1/lifecycle-settings").json()["purgeExpiredPassesEnabled"], false);
}

// Surrounds the default limit of 30 days: the pass that ended 31 days ago is before the cutoff and
// goes, the one that ended 30 days ago equals it and stays, and the one without an end date stays
// although it is suspended.
TEST_F(LifecycleTest, ExpiredPasses) {
  Enable(R"({"purgeExpiredPassesEnabled":true})");
  const int64_t owner = Person("Ann", "2099-01-01 00:00:00");
  const int64_t old = Pass(owner, DaysAgo(31), "revoked");
  const int64_t edge = Pass(owner, DaysAgo(30));
  const int64_t open = Pass(owner, std::nullopt, "suspended");
  journal_.Clear();
  auto stats = server_->RunLifecyclePurge(std::chrono::system_clock::now());
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->removed_pass_ids, std::vector<int64_t>{old});
  EXPECT_FALSE(Exists("passes", "pass_id", old));
  EXPECT_TRUE(Exists("passes", "pass_id", edge));
  EXPECT_TRUE(Exists("passes", "pass_id", open));
  // The runtime cleanup follows a successful deletion, so the two kept passes must not appear
  // here.
  EXPECT_EQ(purges_.passes, std::vector<int64_t>{old});
  ASSERT_EQ(EventTypes(), std::vector<std::string>{"pass.purged"});
  const auto ev = journal_.Events()[0];
  EXPECT_EQ(ev.actor.type, "service");
  EXPECT_EQ(ev.actor.id, "svc_back");
  EXPECT_EQ(ev.source.kind, "scheduler");
  EXPECT_EQ(ev.source.topic, "lifecycle:purge");
  EXPECT_EQ(ev.summary, "Пропуск удалён по сроку хранения: пропуск " + std::to_string(old));
  EXPECT_EQ(*ev.context, (Json{{"validTo", DaysAgo(31)}, {"afterDays", 30}}));
  ASSERT_EQ(Topics(), std::vector<std::string>{"pass_list_change"});
  EXPECT_EQ(published_[0].body["payload"], (Json{{"reason", "lifecycle_purge"},
                                                 {"addedPassIds", Json::array()},
                                                 {"removedPassIds", {old}}}));
}

// One person who goes stands beside four who stay, each for a different reason: archived, holding
// a usable pass, a recently ended pass, and an unreadable time. Both purges are on, so their order
// shows as well.
TEST_F(LifecycleTest, StalePersons) {
  Enable(R"({"purgeStalePersonsEnabled":true,"purgeExpiredPassesEnabled":true})");
  const std::string long_ago = DaysAgo(200) + " 10:00:00";
  const int64_t stale = Person("Stale", long_ago);
  const int64_t card = *s_.db->ExecReturningId(
      "INSERT INTO identifiers (person_id, type, code) VALUES (?, 'card', 'S-1');", {stale});
  // 190 days is past the 30-day pass limit, so the pass purge takes this one. Its owner is then
  // judged by updated_at alone, 200 days old against a limit of 180.
  const int64_t stale_pass = Pass(stale, DaysAgo(190), "active", long_ago);
  const int64_t archived = Person("Archived", long_ago, "archived");
  const int64_t forever = Person("Forever", long_ago);
  Pass(forever, std::nullopt, "active", long_ago);
  const int64_t recent = Person("Recent", long_ago);
  // Ended yesterday, so it is no longer usable, yet it is too recent for the 30-day pass purge.
  Pass(recent, DaysAgo(1), "active", long_ago);  // the end of validity counts as activity
  // "some day" gives no time and there is no pass to supply one, so the person is kept and not
  // taken for very old.
  const int64_t unparsed = Person("Odd", "some day");
  published_.clear();
  journal_.Clear();
  auto stats = server_->RunLifecyclePurge(std::chrono::system_clock::now());
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  // The expired pass of the stale person went first; the person then had no pass left.
  EXPECT_EQ(stats->removed_person_ids, std::vector<int64_t>{stale});
  EXPECT_EQ(stats->removed_pass_ids, std::vector<int64_t>{stale_pass});
  EXPECT_EQ(stats->identifiers_purged, 1);
  EXPECT_FALSE(Exists("persons", "person_id", stale));
  EXPECT_FALSE(Exists("identifiers", "identifier_id", card));
  for (int64_t kept : {archived, forever, recent, unparsed})
    EXPECT_TRUE(Exists("persons", "person_id", kept)) << kept;
  EXPECT_EQ(purges_.persons, std::vector<int64_t>{stale});
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"pass.purged", "person.purged"}));
  const auto ev = journal_.Events()[1];
  EXPECT_EQ(ev.summary, "Персона удалена по сроку хранения: Stale");
  EXPECT_EQ((*ev.context)["afterDays"], 180);
  EXPECT_EQ((*ev.context)["deletedIdentifierIds"], Json::array({card}));
  // Empty because the pass purge had already deleted the only pass, which has its own pass.purged
  // event before this one.
  EXPECT_EQ((*ev.context)["deletedPassIds"], Json::array());
  // The stored "10:00:00" is read as UTC and written back in RFC 3339 form, without a shift to
  // local time.
  EXPECT_EQ((*ev.context)["lastActivity"], DaysAgo(200) + "T10:00:00Z");
  EXPECT_EQ(Topics(), (std::vector<std::string>{"pass_list_change", "person_list_change"}));
  EXPECT_EQ(published_[1].body["payload"]["removedPersonIds"], Json::array({stale}));
}

// Only the person purge is on. The pass has no end date, but it is revoked and so does not protect
// its owner. It is deleted with the person, and its id has to reach pass_list_change although the
// pass purge never ran.
TEST_F(LifecycleTest, PassesOfAPurgedPersonAreAnnounced) {
  Enable(R"({"purgeStalePersonsEnabled":true})");
  const std::string long_ago = DaysAgo(400) + " 10:00:00";
  const int64_t stale = Person("Stale", long_ago);
  const int64_t revoked = Pass(stale, std::nullopt, "revoked", long_ago);
  auto stats = server_->RunLifecyclePurge(std::chrono::system_clock::now());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->removed_pass_ids, std::vector<int64_t>{revoked});
  ASSERT_EQ(Topics(), (std::vector<std::string>{"pass_list_change", "person_list_change"}));
  EXPECT_EQ(published_[0].body["payload"]["removedPassIds"], Json::array({revoked}));
}

// A pass whose deletion fails stops only that row: the run goes on, and what it removed is
// journaled and announced.
TEST_F(LifecycleTest, FailedRowDoesNotStopTheRun) {
  Enable(R"({"purgeExpiredPassesEnabled":true})");
  const int64_t owner = Person("Ann", "2099-01-01 00:00:00");
  const int64_t stuck = Pass(owner, DaysAgo(40));
  const int64_t next = Pass(owner, DaysAgo(40));
  // RAISE(ABORT) makes SQLite undo and fail the deletion of this one pass, while other deletions
  // from the table work as usual.
  ASSERT_TRUE(s_.db
                  ->Exec("CREATE TRIGGER keep_pass BEFORE DELETE ON passes WHEN old.pass_id=" +
                         std::to_string(stuck) + " BEGIN SELECT RAISE(ABORT, 'kept'); END;")
                  .ok());
  auto stats = server_->RunLifecyclePurge(std::chrono::system_clock::now());
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->removed_pass_ids, std::vector<int64_t>{next});
  EXPECT_TRUE(Exists("passes", "pass_id", stuck));
  EXPECT_EQ(Topics(), std::vector<std::string>{"pass_list_change"});
}

// Days settings of any size never wrap into a recent date: a stored value beyond the bound (kept
// from before the bound) reads as the bound, and neither a pass that ended two days ago nor a
// person created now is purged. The largest accepted value purges nothing recent either.
TEST_F(LifecycleTest, LargeDaysNeverPurgeRecentRows) {
  // Cut to 32 bits, 4294967297 would be 1 and 4294967295 would be -1. One day back would take the
  // pass that ended two days ago, and minus one would put the threshold at tomorrow and take the
  // person created now.
  struct Case {
    const char* name;
    std::string settings;
    int64_t want_days;
  } cases[] = {
      {"2^32 + 1 and 2^32 - 1",
       R"({"purgeExpiredPassesEnabled":true,"purgeExpiredPassesAfterDays":4294967297,)"
       R"("purgeStalePersonsEnabled":true,"purgeStalePersonsAfterDays":4294967295})",
       36500},
      {"2^63 - 1",
       R"({"purgeExpiredPassesEnabled":true,"purgeExpiredPassesAfterDays":9223372036854775807,)"
       R"("purgeStalePersonsEnabled":true,"purgeStalePersonsAfterDays":9223372036854775807})",
       36500},
      {"the bound",
       R"({"purgeExpiredPassesEnabled":true,"purgeExpiredPassesAfterDays":36500,)"
       R"("purgeStalePersonsEnabled":true,"purgeStalePersonsAfterDays":36500})",
       36500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving what was loaded makes sure that the row exists, as the UPDATE below would change
    // nothing without it. The large values are written by SQL because the route refuses those
    // above 36500.
    ASSERT_TRUE(SaveLifecycleSettings(*s_.db, *LoadLifecycleSettings(*s_.db)).ok());
    ASSERT_TRUE(
        s_.db->Exec("UPDATE perm_meta SET value=? WHERE key='lifecycle_settings';", {c.settings})
            .ok());
    auto settings = Call("GET", "/api/v1/lifecycle-settings").json();
    EXPECT_EQ(settings["purgeExpiredPassesAfterDays"], c.want_days);
    EXPECT_EQ(settings["purgeStalePersonsAfterDays"], c.want_days);
    const int64_t fresh = Person("Fresh", text::FormatSQLiteUTC(std::chrono::system_clock::now()));
    const int64_t owner = Person("Ann", "2099-01-01 00:00:00");
    const int64_t ended = Pass(owner, DaysAgo(2), "active", "2099-01-01 00:00:00");
    journal_.Clear();
    auto stats = server_->RunLifecyclePurge(std::chrono::system_clock::now());
    ASSERT_TRUE(stats.ok()) << stats.status().message();
    EXPECT_TRUE(stats->removed_pass_ids.empty());
    EXPECT_TRUE(stats->removed_person_ids.empty());
    EXPECT_TRUE(Exists("persons", "person_id", fresh));
    EXPECT_TRUE(Exists("passes", "pass_id", ended));
    EXPECT_TRUE(journal_.Events().empty());
  }
}

// A purge of a person that fails after its identifiers were taken leaves the person and every
// identifier in place, journals nothing, and the next run purges them all.
TEST_F(LifecycleTest, FailedPersonPurgeLeavesThePersonWhole) {
  Enable(R"({"purgeStalePersonsEnabled":true})");
  const int64_t stale = Person("Stale", DaysAgo(400) + " 10:00:00");
  std::vector<int64_t> cards;
  for (const char* code : {"s-1", "s-2"}) {
    cards.push_back(*s_.db->ExecReturningId(
        "INSERT INTO identifiers (person_id, type, code) VALUES (?, 'card', ?);",
        {stale, std::string(code)}));
  }
  // The trigger fails the deletion of the person row itself, so whatever the same transaction did
  // to the identifiers has to be rolled back.
  ASSERT_TRUE(s_.db
                  ->Exec("CREATE TRIGGER keep_person BEFORE DELETE ON persons BEGIN SELECT "
                         "RAISE(ABORT, 'kept'); END;")
                  .ok());
  journal_.Clear();
  // Compared after the run: a purge that was rolled back must not move the version.
  const int64_t version = Version(*s_.db);
  auto stats = server_->RunLifecyclePurge(std::chrono::system_clock::now());
  // One person's failure is logged and skipped, so the run as a whole still succeeds.
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->identifiers_purged, 0);
  EXPECT_TRUE(stats->removed_person_ids.empty());
  EXPECT_TRUE(Exists("persons", "person_id", stale));
  for (int64_t card : cards) {
    EXPECT_TRUE(Exists("identifiers", "identifier_id", card)) << card;
    auto row = s_.db->QueryRow("SELECT person_id FROM identifiers WHERE identifier_id=?;", {card});
    ASSERT_TRUE(row.ok() && row->has_value());
    // The row existing is not enough; the identifier must still belong to the person and not have
    // been detached.
    EXPECT_EQ((*row)->Int(0), stale);
  }
  EXPECT_TRUE(journal_.Events().empty());
  EXPECT_EQ(Version(*s_.db), version);

  // Nothing was changed by the failed run, so the next one finds the same person, 400 days old
  // against a limit of 180, and both cards.
  ASSERT_TRUE(s_.db->Exec("DROP TRIGGER keep_person;").ok());
  stats = server_->RunLifecyclePurge(std::chrono::system_clock::now());
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(stats->identifiers_purged, 2);
  ASSERT_EQ(EventTypes(), std::vector<std::string>{"person.purged"});
  EXPECT_EQ((*journal_.Events()[0].context)["deletedIdentifierIds"],
            Json::array({cards[0], cards[1]}));
  for (int64_t card : cards) EXPECT_FALSE(Exists("identifiers", "identifier_id", card)) << card;
}

TEST_F(LifecycleTest, SchedulerRunsAndStops) {
  Enable(R"({"purgeExpiredPassesEnabled":true})");
  const int64_t owner = Person("Ann", "2099-01-01 00:00:00");
  const int64_t old = Pass(owner, DaysAgo(60));
  // The first run comes after 1 ms and the next an hour later, so the deletion can only come from
  // the first. The timings are set before the start because the thread reads them.
  server_->SetLifecycleTimings(std::chrono::milliseconds(1), std::chrono::hours(1));
  CancelSource stop;
  server_->StartLifecycleScheduler(stop.token());
  ::acs::testing::WaitUntil([&] { return !Exists("passes", "pass_id", old); });
  EXPECT_FALSE(Exists("passes", "pass_id", old));
  stop.Cancel();
  // The thread is by now waiting out the hour, so this returns promptly only if cancelling ends
  // that wait. The join also keeps the thread from using the server after the test is over.
  server_->StopLifecycleScheduler();
}

}  // namespace
}  // namespace acs::permapi
