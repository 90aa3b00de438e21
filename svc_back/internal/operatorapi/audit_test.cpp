#include "svc_back/internal/operatorapi/audit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/log/log.h"

namespace acs::operatorapi {
namespace {

class RecordingJournal : public journal::EventAppender {
 public:
  Status AppendEvent(const CancelToken&, journal::EventInput in) override {
    std::lock_guard<std::mutex> lock(mu_);
    events.push_back(std::move(in));
    return fail ? UnavailableError("journal down") : Status::Ok();
  }
  std::mutex mu_;
  std::vector<journal::EventInput> events;
  bool fail = false;
};

void ExpectRef(const journal::Ref& r, const std::string& role, const std::string& type,
               const std::string& id, const std::string& label) {
  EXPECT_EQ(r.Role, role);
  EXPECT_EQ(r.Type, type);
  EXPECT_EQ(r.ID, id);
  EXPECT_EQ(r.Label, label);
}

TEST(OperatorAuditSink, InitialAccountIsJournaledWithTheSystemAsActor) {
  RecordingJournal j;
  AuditEvent ev{.Type = " operator_created ", .Summary = " Создан оператор ", .EntityID = "1",
                .EntityName = "admin"};
  AppendOperatorSystemEvent(&j, "3905", ev);
  ASSERT_EQ(j.events.size(), 1u);
  const auto& in = j.events[0];
  EXPECT_EQ(in.TypeCode, "auth.operator_created");
  EXPECT_EQ(in.Result, "ok");
  EXPECT_EQ(in.ControllerSerial, "3905");
  EXPECT_EQ(in.Summary, "Создан оператор");
  EXPECT_EQ(in.Actor.Type, "operator");
  EXPECT_EQ(in.Actor.ID, "system");
  EXPECT_EQ(in.Actor.Label, "Система");
  ASSERT_EQ(in.Refs.size(), 2u);
  ExpectRef(in.Refs[0], "operator", "operator", "system", "Система");
  ExpectRef(in.Refs[1], "operator_account", "operator", "1", "admin");
  EXPECT_EQ(in.Source.Service, "svc_back");
  EXPECT_EQ(in.Source.Kind, "http");
  EXPECT_EQ(in.Source.Topic, "api:auth");
  EXPECT_FALSE(in.AlarmOverride);
}

TEST(OperatorAuditSink, Table) {
  struct Case {
    AuditEvent ev;
    std::string type_code, result;
    size_t refs;
    std::string second_role, second_type;
  } cases[] = {
      {{.Type = "operator_role_deleted", .ActorID = "2", .ActorName = "boss", .EntityID = "7",
        .EntityName = "Кассиры"},
       "auth.operator_role_deleted", "ok", 2, "operator_role", "operator_role"},
      {{.Type = "operator_deleted", .ActorID = "2", .EntityID = "9"},
       "auth.operator_deleted", "ok", 2, "operator_account", "operator"},
      {{.Type = "login_success", .Result = "accepted", .ActorID = "2"},
       "auth.login_success", "registered", 1, "", ""},
      {{.Type = "custom.type", .Result = " failed "}, "custom.type", "failed", 1, "", ""},
  };
  for (const auto& c : cases) {
    RecordingJournal j;
    AppendOperatorSystemEvent(&j, "1", c.ev);
    ASSERT_EQ(j.events.size(), 1u);
    EXPECT_EQ(j.events[0].TypeCode, c.type_code);
    EXPECT_EQ(j.events[0].Result, c.result);
    ASSERT_EQ(j.events[0].Refs.size(), c.refs);
    if (c.refs == 2) {
      EXPECT_EQ(j.events[0].Refs[1].Role, c.second_role);
      EXPECT_EQ(j.events[0].Refs[1].Type, c.second_type);
    }
  }
}

TEST(OperatorAuditSink, FailedSignInHasNoOperatorActor) {
  RecordingJournal j;
  AuditEvent ev{.Type = "login_failed", .Result = "failed", .Summary = "Ошибка входа оператора",
                .Details = nlohmann::ordered_json{{"error", "invalid password"}, {"login", "1"}},
                .ActorUnknown = true};
  AppendOperatorSystemEvent(&j, "1", ev);
  ASSERT_EQ(j.events.size(), 1u);
  EXPECT_TRUE(j.events[0].Actor.Type.empty());
  EXPECT_TRUE(j.events[0].Actor.ID.empty());
  EXPECT_TRUE(j.events[0].Refs.empty());
  EXPECT_EQ(j.events[0].Result, "failed");
  EXPECT_EQ((*j.events[0].Context)["login"], "1");
}

TEST(OperatorAuditSink, DefaultPasswordSignInIsAnAlarm) {
  RecordingJournal j;
  AppendOperatorSystemEvent(&j, "1", {.Type = "login_success", .ActorID = "1", .AlarmOverride = true});
  ASSERT_EQ(j.events.size(), 1u);
  EXPECT_TRUE(j.events[0].AlarmOverride);
}

TEST(OperatorAuditSink, WithoutJournalOrTypeNothingHappensAndFailuresAreLogged) {
  AppendOperatorSystemEvent(nullptr, "1", {.Type = "login_success"});
  AppendSecuritySystemEvent(nullptr, "1", {.Type = "secret_created"});
  RecordingJournal j;
  AppendOperatorSystemEvent(&j, "1", {.Type = "  "});
  EXPECT_TRUE(j.events.empty());

  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  j.fail = true;
  AppendOperatorSystemEvent(&j, "1", {.Type = "login_success"});
  AppendSecuritySystemEvent(&j, "1", {.Type = "secret_deleted"});
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "svc_back: append operator event login_success failed: journal down");
  EXPECT_EQ(lines[1], "svc_back: append security event secret_deleted failed: journal down");
}

TEST(SecurityAuditSink, ServiceAndOperatorActors) {
  RecordingJournal j;
  AppendSecuritySystemEvent(&j, "1", {.Type = "secret_resolve_failed", .Result = "failed"});
  AppendSecuritySystemEvent(&j, "1", {.Type = "secret_created", .ActorID = "4", .ActorName = "ivan",
                                      .EntityID = "12", .EntityName = "smtp"});
  ASSERT_EQ(j.events.size(), 2u);
  const auto& a = j.events[0];
  EXPECT_EQ(a.TypeCode, "security.secret_resolve_failed");
  EXPECT_EQ(a.Actor.Type, "service");
  EXPECT_EQ(a.Actor.ID, "svc_back");
  EXPECT_EQ(a.Actor.Label, "Сервис svc_back");
  ASSERT_EQ(a.Refs.size(), 1u);
  ExpectRef(a.Refs[0], "secret", "secret", "secret", "Секрет");
  EXPECT_EQ(a.Source.Topic, "api:security");
  const auto& b = j.events[1];
  EXPECT_EQ(b.Actor.Type, "operator");
  EXPECT_EQ(b.Actor.ID, "4");
  ASSERT_EQ(b.Refs.size(), 2u);
  ExpectRef(b.Refs[0], "secret", "secret", "12", "smtp");
  ExpectRef(b.Refs[1], "operator", "operator", "4", "ivan");
  EXPECT_EQ(b.Result, "ok");
}

}  // namespace
}  // namespace acs::operatorapi
