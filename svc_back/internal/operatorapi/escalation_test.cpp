// Operators, roles and the anti-escalation rules over HTTP: each rule has a case that an operator
// tries and is refused with the rule's message.
#include "common/json/json.h"
#include "svc_back/internal/operatorapi/test_fixture.h"

namespace acs::operatorapi::testing {
namespace {

using OperatorAccounts = OperatorServerFixture;

// The table pairs a session and a request with the one message it must be refused with. After it
// come checks that nothing was stored, and then the same kinds of request within the actor's
// rights.
TEST_F(OperatorAccounts, EveryAntiEscalationRuleRefusesWithItsMessage) {
  int64_t boss = AddOperator("boss", admin_role_);
  // A manager of operators and roles who is no administrator and reads persons only.
  int64_t ops_role =
      AddRole("ops", {"iam.persons.read", "security.operators.full", "security.roles.full"});
  int64_t ops = AddOperator("ops", ops_role);
  // One role above the rights of ops and one equal to them: ops holds iam.persons.read, not
  // iam.persons.full.
  int64_t big_role = AddRole("big", {"iam.persons.full"});
  int64_t small_role = AddRole("small", {"iam.persons.read"});
  // Role 0 means no role, so these two accounts differ only in personal keys: ops lacks the backup
  // key and holds the one of plain.
  int64_t backup_op = AddOperator("backup", 0, {"equipment.backup.full"});
  int64_t plain_op = AddOperator("plain", 0, {"iam.persons.read"});
  // boss gets a second session so that ops has an administrator's session to try to end.
  std::string b = AddSession(boss), o = AddSession(ops), boss_other = AddSession(boss);
  // The store keeps the token's hash, so the row id for the DELETE path is found by hashing the
  // token.
  auto sid = store_->QueryRow("SELECT id FROM operator_sessions WHERE session_id_hash = ?",
                              {Sha256Hex(boss_other)});
  ASSERT_TRUE(sid.ok() && sid->has_value());
  const std::string A = "/api/auth/api/v1/";
  auto id = [](int64_t v) { return std::to_string(v); };

  // who is the session token and want the exact error text. The rows sent by b show that the admin
  // role is closed to administrators too. " Admin " shows that a code is recognised despite blanks
  // and case. In the PUT on small_role the role itself is editable by ops, but the new key
  // iam.persons.add exceeds iam.persons.read, so the ceiling message is expected.
  struct Case {
    std::string who, method, path, body, want;
  } cases[] = {
      {o, "POST", A + "roles", R"({"name":"Больше","permissions":["iam.persons.full"]})",
       std::string(kErrPermissionCeiling)},
      {o, "POST", A + "roles", R"({"name":"Админ","code":" Admin "})",
       std::string(kErrAdminRoleImmutable)},
      {b, "PATCH", A + "roles/" + id(admin_role_), R"({"name":"x"})",
       std::string(kErrAdminRoleImmutable)},
      {b, "DELETE", A + "roles/" + id(admin_role_), "", std::string(kErrAdminRoleImmutable)},
      {b, "PUT", A + "roles/" + id(admin_role_) + "/permissions", R"({"permissions":[]})",
       std::string(kErrAdminRoleImmutable)},
      {o, "PATCH", A + "operators/" + id(ops), R"({"roleId":)" + id(admin_role_) + "}",
       std::string(kErrAdminRoleAssign)},
      {o, "POST", A + "operators",
       R"({"login":"n1","password":"secret-1","roleId":)" + id(admin_role_) + "}",
       std::string(kErrAdminRoleAssign)},
      {o, "PATCH", A + "operators/" + id(boss), R"({"roleId":0})",
       std::string(kErrAdminAccountGuard)},
      {o, "DELETE", A + "operators/" + id(boss), "", std::string(kErrAdminAccountGuard)},
      {o, "DELETE", A + "sessions/" + id((*sid)->Int(0)), "", std::string(kErrAdminAccountGuard)},
      {o, "PATCH", A + "roles/" + id(big_role), R"({"name":"x"})",
       std::string(kErrRoleAboveActorRights)},
      {o, "DELETE", A + "roles/" + id(big_role), "", std::string(kErrRoleAboveActorRights)},
      {o, "PUT", A + "roles/" + id(small_role) + "/permissions",
       R"({"permissions":["iam.persons.add"]})", std::string(kErrPermissionCeiling)},
      {o, "PUT", A + "operators/" + id(plain_op) + "/permissions",
       R"({"permissions":["iam.passes.read"]})", std::string(kErrPermissionCeiling)},
      {o, "POST", A + "operators",
       R"({"login":"n2","password":"secret-1","roleId":)" + id(big_role) + "}",
       std::string(kErrPermissionCeiling)},
      {o, "POST", A + "operators",
       R"({"login":"n3","password":"secret-1","permissions":["journal.events.read"]})",
       std::string(kErrPermissionCeiling)},
      {o, "PATCH", A + "operators/" + id(backup_op), R"({"password":"another-1"})",
       std::string(kErrAccountAboveActorRights)},
      {o, "PATCH", A + "operators/" + id(backup_op), R"({"status":"disabled"})",
       std::string(kErrAccountAboveActorRights)},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, c.body, c.who);
    // The request is printed on failure because the loop gives no other hint as to which row
    // broke.
    EXPECT_EQ(r.status, 403) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    EXPECT_EQ(ErrorOf(r), c.want) << c.method << " " << c.path << " " << c.body;
  }
  // Nothing of the refused requests was stored.
  EXPECT_EQ(srv_->OperatorCount(), 4);
  // The PUT with iam.persons.add left the role's single key alone. The four operators counted
  // above are boss, ops, backup and plain, so n1, n2 and n3 were not created.
  EXPECT_EQ(srv_->PermissionsForRole(small_role), std::vector<std::string>{"iam.persons.read"});
  EXPECT_EQ(srv_->GetOperator(backup_op)->status, "active");

  // Within the actor's rights the same operations pass.
  EXPECT_EQ(
      Call("PATCH", A + "roles/" + id(small_role), R"({"description":"  чтение  "})", o).status,
      200);
  // Stored without the outer blanks that were sent.
  EXPECT_EQ(srv_->GetRole(small_role)->description, "чтение");
  // The account's only key, iam.persons.read, is one that ops holds too, so the coverage check
  // passes.
  EXPECT_EQ(Call("PATCH", A + "operators/" + id(plain_op), R"({"status":"disabled"})", o).status,
            200);
  EXPECT_EQ(Call("PATCH", A + "operators/" + id(plain_op), R"({"roleId":0})", o).status, 200);
  // Unknown role: the editability check reads it first.
  EXPECT_EQ(ErrorOf(Call("DELETE", A + "roles/999", "", o)), "sql: no rows in result set");
  // A role stored with a key the registry does not know can be edited by administrators only.
  int64_t odd = AddRole("odd", {"legacy.key"});
  EXPECT_EQ(ErrorOf(Call("PATCH", A + "roles/" + id(odd), R"({"name":"y"})", o)),
            std::string(kErrRoleAboveActorRights));
  EXPECT_EQ(Call("PATCH", A + "roles/" + id(odd), R"({"name":"y"})", b).status, 200);
}

// One long scenario whose steps build on each other: the role and the operator made first are used
// for the sign-in, the update, the reset and the deletions. Moving a step changes what the later
// ones find.
TEST_F(OperatorAccounts, AdminCreatesARoleAndAnOperatorWhoseKeysDecideItsReach) {
  int64_t boss = AddOperator("boss", admin_role_);
  std::string b = AddSession(boss);
  const std::string A = "/api/auth/api/v1/";
  auto role = Call(
      "POST", A + "roles",
      R"({"name":"Старшие Охранники","permissions":[" equipment.devices.read","equipment.devices.add","bogus"]})",
      b);
  ASSERT_EQ(role.status, 201) << role.body;
  // No code was sent, so it is derived from the name: lower case, with the blank turned into an
  // underscore.
  EXPECT_EQ(Body(role)["code"], "старшие_охранники");
  // Of the three keys sent only add is left; read and the unregistered "bogus" are not kept.
  EXPECT_EQ(Body(role)["permissions"], json::Json::parse(R"(["equipment.devices.add"])"));
  // A derived code that is already taken gets a counter: the first role has the plain code, this
  // one _2 and the next _3.
  EXPECT_EQ(Body(Call("POST", A + "roles", R"({"name":"Старшие Охранники"})", b))["code"],
            "старшие_охранники_2");
  EXPECT_EQ(Body(Call("POST", A + "roles", R"({"name":"Старшие Охранники"})", b))["code"],
            "старшие_охранники_3");
  // A name of blanks only counts as missing.
  EXPECT_EQ(ErrorOf(Call("POST", A + "roles", R"({"name":"   "})", b)), "name is required");
  int64_t role_id = Body(role)["id"].get<int64_t>();

  auto op =
      Call("POST", A + "operators",
           R"({"login":" guard1 ","password":"guard-pass","roleId":)" + std::to_string(role_id) +
               R"(,"permissions":["equipment.devices.read","journal.events.read"]})",
           b);
  ASSERT_EQ(op.status, 201) << op.body;
  auto opj = Body(op);
  // The login is stored trimmed, and the display name falls back to it when none is sent.
  EXPECT_EQ(opj["login"], "guard1");
  EXPECT_EQ(opj["displayName"], "guard1");
  EXPECT_EQ(opj["status"], "active");
  // The field is left out of the answer rather than sent as false.
  EXPECT_FALSE(opj.contains("mustChangePassword"));
  // The personal equipment.devices.read is absent because the role's equipment.devices.add already
  // covers it.
  EXPECT_EQ(opj["permissions"],
            json::Json::parse(R"(["equipment.devices.add","journal.events.read"])"));
  int64_t guard_id = opj["id"].get<int64_t>();
  EXPECT_EQ(srv_->PermissionsForOperator(guard_id),
            (std::vector<std::string>{"equipment.devices.add", "journal.events.read"}));

  // A real sign-in instead of AddSession, so the cookie and the stored session come from the login
  // handler. The reset further down must end this very session.
  auto login = Call("POST", A + "login", R"({"login":"guard1","password":"guard-pass"})");
  ASSERT_EQ(login.status, 200);
  std::string g = SetCookieValue(login, std::string(kSessionCookie));
  // The role's add key allows creating a line but not deleting one. The journal opens through the
  // personal key, and nothing held opens the operator list.
  EXPECT_EQ(Call("POST", "/api/hw/api/v1/lines", "", g).status, 200);
  EXPECT_EQ(Call("DELETE", "/api/hw/api/v1/lines/1", "", g).status, 403);
  EXPECT_EQ(Call("GET", "/api/journal/api/v1/journal/events", "", g).status, 200);
  EXPECT_EQ(Call("GET", "/api/auth/api/v1/operators", "", g).status, 403);

  // Body and id errors.
  EXPECT_EQ(ErrorOf(Call("POST", A + "operators",
                         R"({"login":"x","password":"secret-1","mustChangePassword":true})", b)),
            "json: unknown field \"mustChangePassword\"");
  EXPECT_EQ(ErrorOf(Call("POST", A + "operators",
                         R"({"login":"x","password":"secret-1","roleId":999})", b)),
            "invalid role");
  // Three characters against a minimum of six.
  EXPECT_EQ(ErrorOf(Call("POST", A + "operators", R"({"login":"x","password":"abc"})", b)),
            "password must be at least 6 characters");
  EXPECT_EQ(ErrorOf(Call("POST", A + "operators",
                         R"({"login":"x","password":"secret-1","status":"gone"})", b)),
            "invalid status");
  // Logins are compared after trimming, so " guard1 " collides with guard1.
  EXPECT_EQ(
      ErrorOf(Call("POST", A + "operators", R"({"login":" guard1 ","password":"secret-1"})", b)),
      "login \"guard1\" is already taken");
  // An empty error text means success here. The request also takes the code admin2, which the next
  // one needs to find in use.
  EXPECT_EQ(ErrorOf(Call("POST", A + "roles", R"({"code":"admin2","name":"A"})", b)), "");
  // A code sent explicitly is refused when taken; only derived codes get a counter.
  EXPECT_EQ(ErrorOf(Call("POST", A + "roles", R"({"code":"admin2","name":"B"})", b)),
            "role code \"admin2\" already exists");
  EXPECT_EQ(ErrorOf(Call("PATCH", A + "operators/abc", "{}", b)), "invalid operator id");
  EXPECT_EQ(Call("GET", A + "operators/" + std::to_string(guard_id), "", b).status, 405);
  // Sent without a session, yet the answer is not "authentication required". That fits
  // RequireResolved, which answers a deny before it looks for a principal.
  EXPECT_EQ(ErrorOf(Call("GET", A + "operators/1")), "permission denied");

  // A refused update leaves no part of itself behind.
  std::string gpath = A + "operators/" + std::to_string(guard_id);
  // A valid name is paired with an invalid status: had the name been saved before the status was
  // checked, the account would no longer read "guard1" below.
  auto partial = Call("PATCH", gpath, R"({"displayName":"Новое имя","status":"bogus"})", b);
  EXPECT_EQ(partial.status, 400);
  EXPECT_EQ(ErrorOf(partial), "invalid status");
  EXPECT_EQ(srv_->GetOperator(guard_id)->display_name, "guard1");
  // A trailing slash and an empty object are both accepted.
  EXPECT_EQ(Call("PATCH", gpath + "/", "{}", b).status, 200);

  // Removing the role keeps the personal keys; a reset by another ends the sessions and sets the
  // must-change flag.
  EXPECT_EQ(Call("PATCH", gpath, R"({"roleId":0})", b).status, 200);
  // The equipment.devices.read sent at creation does not reappear once the role is gone, so it had
  // not been kept as a personal key.
  EXPECT_EQ(srv_->PermissionsForOperator(guard_id),
            (std::vector<std::string>{"journal.events.read"}));
  // Read before the reset: afterwards the session is revoked and this query would no longer find
  // it.
  auto open = store_->QueryRow(
      "SELECT id FROM operator_sessions WHERE operator_id = ? AND revoked_at IS NULL", {guard_id});
  ASSERT_TRUE(open.ok() && open->has_value());
  const int64_t guard_session = (*open)->Int(0);
  // A count taken beforehand, so that earlier revocations do not disturb the comparison.
  const size_t revoked_before = EventsOfType("session_revoked").size();
  auto reset = Call("PATCH", gpath, R"({"password":"reset-pass-1"})", b);
  EXPECT_EQ(reset.status, 200);
  EXPECT_FALSE(srv_->LookupSession(g, false).ok());
  // Each session the reset ended is journaled as revoked by the operator who reset the password.
  auto revoked = EventsOfType("session_revoked");
  // Exactly one more, for the one session the account had open.
  ASSERT_EQ(revoked.size(), revoked_before + 1);
  EXPECT_EQ(revoked.back().actor_name, "boss");
  // The entity is the account; the session's own id is in the details.
  EXPECT_EQ(revoked.back().entity_id, std::to_string(guard_id));
  // Compares the written text, so the order of the keys counts as well.
  EXPECT_EQ(json::Write(*revoked.back().details),
            R"({"operatorDisplayName":"guard1","operatorLogin":"guard1","sessionId":)" +
                std::to_string(guard_session) + "}");
  auto cred = store_->QueryRow(
      "SELECT must_change_password FROM operator_local_credentials WHERE operator_id = ?",
      {guard_id});
  EXPECT_EQ((*cred)->Int(0), 1);
  // Three blanks are fewer than the six characters asked for at creation, yet the update answers
  // 200: a blank value is not held to the length rule.
  EXPECT_EQ(Call("PATCH", gpath, R"({"password":"   "})", b).status, 200);

  // Personal keys of an unknown account are refused, not reported as saved.
  EXPECT_EQ(ErrorOf(Call("PUT", A + "operators/999/permissions", R"({"permissions":[]})", b)),
            "sql: no rows in result set");

  // Deletion rules.
  EXPECT_EQ(ErrorOf(Call("DELETE", A + "operators/" + std::to_string(boss), "", b)),
            "нельзя удалить собственную учётную запись");
  // Works only because the role was taken from guard1 above; the next case shows the refusal for a
  // role still held.
  EXPECT_EQ(ErrorOf(Call("DELETE", A + "roles/" + std::to_string(role_id), "", b)),
            "");  // unheld now: deleted
  int64_t held = AddRole("held", {});
  AddOperator("holder", held);
  EXPECT_EQ(ErrorOf(Call("DELETE", A + "roles/" + std::to_string(held), "", b)),
            "role is assigned to operators");
  // The last argument marks the role as built-in. Nobody holds it, so the refusal comes from that
  // mark alone.
  int64_t builtin = AddRole("builtin", {}, true);
  EXPECT_EQ(ErrorOf(Call("DELETE", A + "roles/" + std::to_string(builtin), "", b)),
            "built-in role cannot be deleted");
  EXPECT_EQ(Call("DELETE", gpath, "", b).status, 200);
  EXPECT_FALSE(srv_->GetOperator(guard_id).ok());

  auto list = Body(Call("GET", A + "operators", "", b));
  // Pins the number of registered keys: adding or removing one means changing this figure.
  EXPECT_EQ(list["permissionKeys"].size(), 43u);
  EXPECT_EQ(list["permissionRegistry"][0]["key"], "equipment.devices.read");
  EXPECT_EQ(list["items"][0]["login"], "boss");

  // Only the presence of each type is checked, not order or number.
  std::vector<std::string> types;
  for (const auto& e : Events()) types.push_back(e.type);
  for (const char* t : {"operator_role_created", "operator_created", "operator_updated",
                        "operator_deleted", "operator_role_deleted"}) {
    EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
  }
}

TEST_F(OperatorAccounts, RolePermissionChangesPruneHoldersPersonalKeys) {
  int64_t boss = AddOperator("boss", admin_role_);
  std::string b = AddSession(boss);
  int64_t role = AddRole("desk", {"iam.passes.read"});
  // Both personal keys go beyond the role's iam.passes.read, so neither is redundant at the start.
  int64_t holder = AddOperator("holder", role, {"iam.passes.add", "iam.persons.full"});
  // Replaces the role's whole key set; keys left out of the list are removed.
  auto put = [&](const std::string& keys) {
    return Call("PUT", "/api/auth/api/v1/roles/" + std::to_string(role) + "/permissions",
                R"({"permissions":)" + keys + "}", b);
  };
  EXPECT_EQ(put(R"(["iam.persons.read"])").status, 200);
  // The role's new key covers neither personal key, so both stay. The role's iam.persons.read is
  // listed beside the personal iam.persons.full.
  EXPECT_EQ(srv_->PermissionsForOperator(holder),
            (std::vector<std::string>{"iam.passes.add", "iam.persons.full", "iam.persons.read"}));
  EXPECT_EQ(put(R"(["iam.passes.full"])").status, 200);
  // The role's iam.passes.full now covers the personal iam.passes.add, which is dropped.
  // iam.persons.read went with the role's previous set.
  EXPECT_EQ(srv_->PermissionsForOperator(holder),
            (std::vector<std::string>{"iam.passes.full", "iam.persons.full"}));
  // One event for each of the two PUT calls.
  EXPECT_EQ(EventsOfType("operator_role_permissions_changed").size(), 2u);
}

}  // namespace
}  // namespace acs::operatorapi::testing
