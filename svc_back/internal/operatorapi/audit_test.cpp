/*
 * Checks what AppendOperatorSystemEvent and AppendSecuritySystemEvent hand to the journal. The
 * tests fill in an AuditEvent, send it through an in-memory appender and read the recorded
 * EventInput back, which pins the type codes, results, actors, refs and source. The appender can
 * be switched to failing, and a log sink then captures the line written for the lost event.
 */
#include "svc_back/internal/operatorapi/audit.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/log/log.h"
#include "common/sync/mutex.h"

namespace acs::operatorapi {
namespace {

// The event is stored before the failure flag is read, so a failing append still leaves a record;
// Fail() changes only the returned status. The mutex covers both fields.
class RecordingJournal : public journalapi::EventAppender {
 public:
  Status AppendEvent(const CancelToken&, journalapi::EventInput in) override {
    MutexLock lock(mu_);
    events_.push_back(std::move(in));
    // The message text ends up at the tail of the log lines that the failure test compares.
    return fail_ ? UnavailableError("journal down") : Status::Ok();
  }
  // Returns a copy made under the lock, so a test can index it without holding the mutex.
  std::vector<journalapi::EventInput> Events() {
    MutexLock lock(mu_);
    return events_;
  }
  // Every later append fails.
  void Fail() {
    MutexLock lock(mu_);
    fail_ = true;
  }

 private:
  Mutex mu_;
  std::vector<journalapi::EventInput> events_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
};

void ExpectRef(const journalapi::Ref& r, const std::string& role, const std::string& type,
               const std::string& id, const std::string& label) {
  EXPECT_EQ(r.role, role);
  EXPECT_EQ(r.type, type);
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.label, label);
}

TEST(OperatorAuditSink, InitialAccountIsJournaledWithTheSystemAsActor) {
  RecordingJournal j;
  // Type and summary carry outer blanks to show that both are trimmed. With no actor_id given, the
  // system is expected as the actor.
  AuditEvent ev{.type = " operator_created ",
                .summary = " Создан оператор ",
                .entity_id = "1",
                .entity_name = "admin"};
  AppendOperatorSystemEvent(&j, "3905", ev);
  ASSERT_EQ(j.Events().size(), 1u);
  // Copied out because the vector returned by Events() is a temporary that ends with this
  // statement.
  const journalapi::EventInput in = j.Events()[0];
  EXPECT_EQ(in.type_code, "auth.operator_created");
  EXPECT_EQ(in.result, "ok");
  EXPECT_EQ(in.controller_serial, "3905");
  EXPECT_EQ(in.summary, "Создан оператор");
  EXPECT_EQ(in.actor.type, "operator");
  EXPECT_EQ(in.actor.id, "system");
  EXPECT_EQ(in.actor.label, "Система");
  // The actor's ref comes first and the affected account second. ASSERT stops the test before a
  // shorter list could be indexed out of range.
  ASSERT_EQ(in.refs.size(), 2u);
  ExpectRef(in.refs[0], "operator", "operator", "system", "Система");
  ExpectRef(in.refs[1], "operator_account", "operator", "1", "admin");
  EXPECT_EQ(in.source.service, "svc_back");
  EXPECT_EQ(in.source.kind, "http");
  EXPECT_EQ(in.source.topic, "api:auth");
  EXPECT_FALSE(in.alarm_override);
}

// Pins the mapping rules row by row: a plain type gains the "auth." prefix while "custom.type",
// which already has a dot, stays as it is; "accepted" becomes "registered"; " failed " is trimmed;
// an unset result becomes "ok". Without an entity only the actor's ref is left.
TEST(OperatorAuditSink, Table) {
  struct Case {
    AuditEvent ev;
    std::string type_code, result;
    size_t refs;
    // Compared only in rows with two refs; the one-ref rows leave both empty.
    std::string second_role, second_type;
  } cases[] = {
      {{.type = "operator_role_deleted",
        .actor_id = "2",
        .actor_name = "boss",
        .entity_id = "7",
        .entity_name = "Кассиры"},
       "auth.operator_role_deleted",
       "ok",
       2,
       "operator_role",
       "operator_role"},
      {{.type = "operator_deleted", .actor_id = "2", .entity_id = "9"},
       "auth.operator_deleted",
       "ok",
       2,
       "operator_account",
       "operator"},
      {{.type = "login_success", .result = "accepted", .actor_id = "2"},
       "auth.login_success",
       "registered",
       1,
       "",
       ""},
      {{.type = "custom.type", .result = " failed "}, "custom.type", "failed", 1, "", ""},
  };
  for (const auto& c : cases) {
    // A fresh journal per row keeps the count at one and index 0 on this row's event.
    RecordingJournal j;
    AppendOperatorSystemEvent(&j, "1", c.ev);
    ASSERT_EQ(j.Events().size(), 1u);
    EXPECT_EQ(j.Events()[0].type_code, c.type_code);
    EXPECT_EQ(j.Events()[0].result, c.result);
    ASSERT_EQ(j.Events()[0].refs.size(), c.refs);
    if (c.refs == 2) {
      EXPECT_EQ(j.Events()[0].refs[1].role, c.second_role);
      EXPECT_EQ(j.Events()[0].refs[1].type, c.second_type);
    }
  }
}

TEST(OperatorAuditSink, FailedSignInNamesTheTypedLoginButNoAccount) {
  // A login typed as "1" is no claim to be the account with id 1: no operator ref is made.
  for (std::string typed : {"1", "ivan", ""}) {
    RecordingJournal j;
    // With actor_unverified set, the typed text is expected in the actor fields but in no ref. The
    // table's login_success row, which lacks the flag, gets one.
    AuditEvent ev{.type = "login_failed",
                  .result = "failed",
                  .summary = "Ошибка входа оператора",
                  .actor_id = typed,
                  .actor_name = typed,
                  .details = nlohmann::ordered_json{{"error", "invalid password"}},
                  .actor_unverified = true};
    AppendOperatorSystemEvent(&j, "1", ev);
    ASSERT_EQ(j.Events().size(), 1u);
    EXPECT_EQ(j.Events()[0].actor.type, "operator");
    // For the empty login this expects an empty id, not the "system" fallback used for an event
    // without an actor.
    EXPECT_EQ(j.Events()[0].actor.id, typed);
    EXPECT_EQ(j.Events()[0].actor.label, typed);
    EXPECT_TRUE(j.Events()[0].refs.empty());
    EXPECT_EQ(j.Events()[0].result, "failed");
  }
}

TEST(OperatorAuditSink, DefaultPasswordSignInIsAnAlarm) {
  RecordingJournal j;
  AppendOperatorSystemEvent(&j, "1",
                            {.type = "login_success", .actor_id = "1", .alarm_override = true});
  ASSERT_EQ(j.Events().size(), 1u);
  EXPECT_TRUE(j.Events()[0].alarm_override);
}

TEST(OperatorAuditSink, WithoutJournalOrTypeNothingHappensAndFailuresAreLogged) {
  // Nothing to assert for a null journal: the two calls only have to return.
  AppendOperatorSystemEvent(nullptr, "1", {.type = "login_success"});
  AppendSecuritySystemEvent(nullptr, "1", {.type = "secret_created"});
  RecordingJournal j;
  // A type of blanks counts as no type. The journal still works at this point, so the empty list
  // proves that no append was tried.
  AppendOperatorSystemEvent(&j, "1", {.type = "  "});
  EXPECT_TRUE(j.Events().empty());

  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  j.Fail();
  AppendOperatorSystemEvent(&j, "1", {.type = "login_success"});
  AppendSecuritySystemEvent(&j, "1", {.type = "secret_deleted"});
  // The sink captures the local vector by reference, so it is removed before the first ASSERT,
  // which may leave the test early.
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "svc_back: append operator event login_success failed: journal down");
  EXPECT_EQ(lines[1], "svc_back: append security event secret_deleted failed: journal down");
}

TEST(SecurityAuditSink, ServiceAndOperatorActors) {
  RecordingJournal j;
  // No actor is given: security events then name the service as the actor, where operator events
  // name the system.
  AppendSecuritySystemEvent(&j, "1", {.type = "secret_resolve_failed", .result = "failed"});
  AppendSecuritySystemEvent(&j, "1",
                            {.type = "secret_created",
                             .actor_id = "4",
                             .actor_name = "ivan",
                             .entity_id = "12",
                             .entity_name = "smtp"});
  ASSERT_EQ(j.Events().size(), 2u);
  const journalapi::EventInput a = j.Events()[0];
  EXPECT_EQ(a.type_code, "security.secret_resolve_failed");
  EXPECT_EQ(a.actor.type, "service");
  EXPECT_EQ(a.actor.id, "svc_back");
  EXPECT_EQ(a.actor.label, "Сервис svc_back");
  // Without an entity the secret's ref falls back to a fixed id and label, and the service gets no
  // ref of its own.
  ASSERT_EQ(a.refs.size(), 1u);
  ExpectRef(a.refs[0], "secret", "secret", "secret", "Секрет");
  EXPECT_EQ(a.source.topic, "api:security");
  const journalapi::EventInput b = j.Events()[1];
  EXPECT_EQ(b.actor.type, "operator");
  EXPECT_EQ(b.actor.id, "4");
  // Here the secret comes first and the operator second, the reverse of the order in operator
  // events.
  ASSERT_EQ(b.refs.size(), 2u);
  ExpectRef(b.refs[0], "secret", "secret", "12", "smtp");
  ExpectRef(b.refs[1], "operator", "operator", "4", "ivan");
  EXPECT_EQ(b.result, "ok");
}

}  // namespace
}  // namespace acs::operatorapi
