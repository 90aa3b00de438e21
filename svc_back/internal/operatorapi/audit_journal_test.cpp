// The audit sinks against the real journal: every event type the operator server and the secret
// store hand to their sinks must be known to the journal's event-type registry, or the record is
// lost (the sinks only log a failed append).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/server.h"
#include "svc_back/internal/operatorapi/audit.h"

namespace acs::operatorapi {
namespace {

// Every type the operator server emits (sessions, settings, accounts, roles).
const std::vector<std::string> kOperatorTypes = {
    "login_success",         "login_failed",
    "login_throttled",       "session_revoked",
    "password_changed",      "security_settings_updated",
    "operator_created",      "operator_updated",
    "operator_deleted",      "permissions_changed",
    "operator_role_created", "operator_role_updated",
    "operator_role_deleted", "operator_role_permissions_changed",
};
// Every type the secret store emits.
const std::vector<std::string> kSecurityTypes = {
    "secret_created",
    "secret_updated",
    "secret_deleted",
    "secret_resolve_failed",
};

// Gives each test its own journal server over a temporary "journals" store. The store handle is
// kept beside the server so that rows can be read back with plain SQL, bypassing the journal.
// Members are destroyed in reverse order, so the temporary stores outlive both users.
class AuditJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    const std::string path = stores_.Path("journals");
    auto store = stores_.Open("journals");
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = *store;
    auto j = journalapi::Server::New(store_, path, "", "CTRL-7");
    ASSERT_TRUE(j.ok()) << j.status().message();
    journal_ = std::move(j).value();
  }
  // Runs even when SetUp stopped at a failed assertion, hence the null check. The journal is
  // released before the store under it is closed.
  void TearDown() override {
    journal_.reset();
    if (store_) store_->Close();
  }

  // type_code → (result, alarm_relevant, actor_type) of the stored rows.
  struct Stored {
    std::string result, actor_type;
    bool alarm = false;
  };
  // Keyed by type code, so several rows of one type collapse into the last one read. The check is
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::map<std::string, Stored> Rows() {
    std::map<std::string, Stored> out;
    EXPECT_TRUE(
        store_
            ->Query("SELECT type_code, result, alarm_relevant, actor_type FROM journal_events", {},
                    [&](const db::Row& row) {
                      // Stored lists result, actor_type, alarm, while the query yields the alarm
                      // flag before the actor type; that is why column 3 is read ahead of column
                      // 2.
                      out[row.Text(0)] = {row.Text(1), row.Text(3), row.Int(2) != 0};
                      return Status::Ok();
                    })
            .ok());
    return out;
  }

  db::testing::TempStores stores_{"operatorapi-journal"};
  std::shared_ptr<db::Store> store_;
  std::unique_ptr<journalapi::Server> journal_;
};

TEST_F(AuditJournalTest, EveryOperatorTypeIsStored) {
  for (const auto& type : kOperatorTypes) {
    AuditEvent ev;
    ev.type = type;
    ev.result = type == "login_failed" || type == "login_throttled" ? "failed" : "ok";
    ev.summary = "s";
    // The two refused sign-in types take the sink's unverified branch, which stores the actor
    // without referencing an account; the other types take the verified one.
    ev.actor_unverified = type == "login_failed" || type == "login_throttled";
    ev.actor_id = "1";
    ev.actor_name = "admin";
    ev.entity_id = "2";
    ev.entity_name = "target";
    // Only login_success asks for the alarm override, which is checked below through the stored
    // alarm flag.
    ev.alarm_override = type == "login_success";
    ev.details = nlohmann::ordered_json{{"k", "v"}};
    AppendOperatorSystemEvent(journal_.get(), "CTRL-7", ev);
  }
  auto rows = Rows();
  for (const auto& type : kOperatorTypes) {
    // count() does not insert, whereas the rows[...] lookups below would create an empty row for a
    // missing type. Presence and size are therefore checked first.
    ASSERT_EQ(rows.count("auth." + type), 1u)
        << "auth." << type << " is not in the journal registry";
  }
  // With each expected type present, equal sizes mean that no row was stored under an unexpected
  // type code.
  EXPECT_EQ(rows.size(), kOperatorTypes.size());
  EXPECT_TRUE(rows["auth.login_success"].alarm);
  EXPECT_EQ(rows["auth.login_failed"].result, "failed");
  EXPECT_EQ(rows["auth.login_failed"].actor_type, "operator");
  EXPECT_EQ(rows["auth.operator_created"].actor_type, "operator");
}

TEST_F(AuditJournalTest, EverySecurityTypeIsStored) {
  for (const auto& type : kSecurityTypes) {
    SecurityAuditEvent ev;
    ev.type = type;
    ev.result = type == "secret_resolve_failed" ? "failed" : "ok";
    ev.summary = "s";
    // The entity name stays unset, so the sink labels the reference with the id, "db.password".
    ev.entity_id = "db.password";
    // With and without an acting operator (the service itself resolves secrets).
    if (type != "secret_resolve_failed") {
      ev.actor_id = "1";
      ev.actor_name = "admin";
    }
    AppendSecuritySystemEvent(journal_.get(), "CTRL-7", ev);
  }
  auto rows = Rows();
  for (const auto& type : kSecurityTypes) {
    ASSERT_EQ(rows.count("security." + type), 1u)
        << "security." << type << " is not in the journal registry";
  }
  // This type was sent without an actor id, so it shows the service fallback; secret_created shows
  // the operator branch.
  EXPECT_EQ(rows["security.secret_resolve_failed"].actor_type, "service");
  EXPECT_EQ(rows["security.secret_created"].actor_type, "operator");
}

}  // namespace
}  // namespace acs::operatorapi
