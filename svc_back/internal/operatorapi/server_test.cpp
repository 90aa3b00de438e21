// Sign-in, sessions, guards, the password-change gate, security settings and the own password
// change, over HTTP against a real loopback server and a real SQLite store.
#include "common/json/json.h"
#include "svc_back/internal/operatorapi/test_fixture.h"

#include "common/testing/recorder.h"
#include "svc_back/internal/operatorapi/password.h"

namespace acs::operatorapi::testing {
namespace {

using OperatorServer = OperatorServerFixture;

// Follows the first account from creation to its first own password: start-up makes it, sign-in
// succeeds but is marked, the gate holds it to the password change, and the change opens the rest.
// The steps share one account and one session token, so their order matters.
TEST_F(OperatorServer, InitialAdminSignsInWithTheDefaultPasswordAndMustChangeIt) {
  // Called twice because a restart calls it again: the second call must find the account and do
  // nothing. That is why a single account and a single operator_created event are expected below,
  // the event with an empty actor since nobody was signed in.
  ASSERT_TRUE(srv_->EnsureInitialOperator().ok());
  ASSERT_TRUE(srv_->EnsureInitialOperator().ok());
  // Start-up finds the account still on the default password.
  auto on_default = srv_->CheckDefaultPasswords();
  ASSERT_TRUE(on_default.ok());
  EXPECT_EQ(*on_default, std::vector<std::string>{"admin"});
  EXPECT_EQ(srv_->OperatorCount(), 1);
  auto created = EventsOfType("operator_created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].actor_id, "");
  EXPECT_EQ(created[0].entity_name, "admin");

  // Noticing the default password costs no derivation beyond the one checking the password.
  const int64_t derivations = kdf::DerivationCountForTest();
  // The login is typed with blanks around it and must still match; the answer carries it trimmed.
  // The counter is read just before the call, so the difference of 1 covers this sign-in alone and
  // not the start-up check above.
  auto r = Call("POST", "/api/auth/api/v1/login", R"({"login":" admin ","password":"908172"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(kdf::DerivationCountForTest() - derivations, 1);
  std::string set_cookie = r.headers.Get("Set-Cookie");
  EXPECT_NE(set_cookie.find("Path=/"), std::string::npos);
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  // This line and the next assert absence, unlike the three above. With no Max-Age the browser is
  // given no lifetime for the cookie, so the server's own session row decides when the session
  // ends.
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Max-Age"), std::string::npos);
  std::string token = SetCookieValue(r, std::string(kSessionCookie));
  EXPECT_EQ(token.size(), 43u);
  auto body = Body(r);
  EXPECT_EQ(body["operator"]["login"], "admin");
  EXPECT_EQ(body["operator"]["roleName"], "Администратор");
  EXPECT_EQ(body["operator"]["mustChangePassword"], true);
  EXPECT_FALSE(body["operator"].contains("lastLoginAt"));  // first sign-in
  EXPECT_EQ(body["permissions"].size(), 18u);              // the highest key of every area
  // The default password must be changed, whatever forcePasswordChange says.
  EXPECT_EQ(body["enforcePasswordChange"], true);

  auto ok = EventsOfType("login_success");
  ASSERT_EQ(ok.size(), 1u);
  // A sign-in with the default password is raised as an alarm in the journal although it
  // succeeded, and the detail flag lets a reader of the journal tell it from an ordinary one.
  EXPECT_TRUE(ok[0].alarm_override);
  EXPECT_EQ(ok[0].summary, "Оператор вошел в систему с паролем по умолчанию");
  EXPECT_EQ((*ok[0].details)["defaultPassword"], true);

  auto me = Call("GET", "/api/auth/api/v1/me", "", token);
  EXPECT_EQ(Body(me)["operator"]["login"], "admin");

  // Forced password changes off (the default): the gate still holds the account to the change.
  EXPECT_EQ(Body(Call("GET", "/api/auth/api/v1/me", "", token))["enforcePasswordChange"], true);
  struct GateCase {
    std::string method, target;
    int want;
  } gated[] = {
      {"GET", "/api/hw/api/v1/lines", 403},
      {"GET", "/api/auth/api/v1/operators", 403},
      {"GET", "/api/auth/api/v1/me", 200},
      {"GET", "/health", 200},
      {"GET", "/app/index.html", 200},
      {"POST", "/api/auth/api/v1/me/password", 400},  // reaches the route (empty body)
  };
  // The same token is used for each row, so the path and the method alone decide the result. A
  // refusal must carry the code as well as the text, because a plain lack of rights is also a 403.
  for (const auto& c : gated) {
    auto g = Call(c.method, c.target, "", token);
    EXPECT_EQ(g.status, c.want) << c.target;
    if (c.want == 403) {
      EXPECT_EQ(Body(g),
                json::Json::parse(
                    R"({"error":"password change required","code":"password_change_required"})"));
    }
  }
  // Changed: the gate lets the account through, also after a restart's check.
  auto changed = Call("POST", "/api/auth/api/v1/me/password",
                      R"({"currentPassword":"908172","newPassword":"admin-pass-2"})", token);
  // An assertion and not an expectation, since the checks below mean nothing if the change failed.
  // They go on with the same token: the session that made the change stays signed in and is let
  // through at its next request.
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", "", token).status, 200);
  EXPECT_FALSE(
      Body(Call("GET", "/api/auth/api/v1/me", "", token)).contains("enforcePasswordChange"));
  on_default = srv_->CheckDefaultPasswords();
  ASSERT_TRUE(on_default.ok());
  EXPECT_TRUE(on_default->empty());
}

// Checks what the start-up search for default passwords costs, counted in key derivations, and
// that its answers stay right when earlier results are reused. Each restart is a new Server over
// the same store, so whatever it knows from an earlier check must have come from the database.
TEST_F(OperatorServer, RestartsDeriveOnlyTheStoredHashesNotCheckedBefore) {
  // Accounts that must change their password, each with a hash of its own: some on the default
  // password, the others not.
  const std::string kDefault = "default-pass-1";
  srv_->SetDefaultOperatorPassword(kDefault);
  std::vector<std::string> want;
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) {
    const std::string login = "op" + std::to_string(i);
    const int64_t id = AddOperator(login, admin_role_, {}, "active", /*must_change=*/true);
    // For i = 0, 3, 6 and 9 the hash is made from the default password, for the other eight from a
    // password built from the login. That makes op4's password a known string, which a later step
    // takes as the new default.
    auto own = HashPassword(i % 3 == 0 ? kDefault : "other-" + login, kTestHashing);
    ASSERT_TRUE(own.ok());
    ASSERT_TRUE(store_
                    ->Exec("UPDATE operator_local_credentials SET password_hash = ?, "
                           "password_kdf = ? WHERE operator_id = ?",
                           {own->hash, own->kdf, id})
                    .ok());
    // Filled in creation order and compared as a whole vector, so the check must report the
    // accounts in this order too: op0, op3, op6, op9.
    if (i % 3 == 0) want.push_back(login);
    ids.push_back(id);
  }
  // Stands for a restart: a fresh server with no memory of its own on the same store. The hashing
  // parameters and the default password are set before anything is checked, because both belong to
  // the server object and are not taken over from srv_.
  auto restart = [&](const std::string& default_password) {
    auto next = Server::NewServer(store_, db_path_);
    next->SetPasswordHashing(kTestHashing);
    next->SetDefaultOperatorPassword(default_password);
    return next;
  };
  // Returns the logins found together with the derivations the call took. The counter is shared by
  // the whole process, so it is read right before and right after the one call. A failed check is
  // reported here and yields an empty list, which lets the caller go on comparing.
  auto check = [](Server& s, Server::DefaultPasswordScope scope) {
    const int64_t before = kdf::DerivationCountForTest();
    auto found = s.CheckDefaultPasswords(scope);
    EXPECT_TRUE(found.ok()) << found.status().message();
    return std::make_pair(found.ok() ? *found : std::vector<std::string>{},
                          kdf::DerivationCountForTest() - before);
  };

  // The first start derives every account (and makes the verifier of the default).
  auto [first, first_cost] = check(*srv_, Server::DefaultPasswordScope::kAll);
  EXPECT_EQ(first, want);
  EXPECT_EQ(first_cost, 12 + 1);

  // A restart: the same answers, the warning for the same accounts, one derivation (the
  // verifier) whatever the number of accounts, split as start-up splits it.
  auto again = restart(kDefault);
  // The two scopes must split the accounts without gap or overlap: the first list followed by the
  // second has to equal the full answer. The cost is compared as a sum, so it does not matter
  // which of the two calls pays for the verifier.
  auto [head, head_cost] = check(*again, Server::DefaultPasswordScope::kFirstAccount);
  auto [rest, rest_cost] = check(*again, Server::DefaultPasswordScope::kOtherAccounts);
  std::vector<std::string> both = head;
  both.insert(both.end(), rest.begin(), rest.end());
  EXPECT_EQ(both, want);
  EXPECT_EQ(head_cost + rest_cost, 1);

  // A changed hash is derived again (and only it): op1 is now on the default password.
  auto changed = HashPassword(kDefault, kTestHashing);
  ASSERT_TRUE(changed.ok());
  ASSERT_TRUE(store_
                  ->Exec("UPDATE operator_local_credentials SET password_hash = ?, "
                         "password_kdf = ? WHERE operator_id = ?",
                         {changed->hash, changed->kdf, ids[1]})
                  .ok());
  auto after_change = restart(kDefault);
  auto [with_op1, change_cost] = check(*after_change, Server::DefaultPasswordScope::kAll);
  EXPECT_EQ(with_op1, (std::vector<std::string>{"op0", "op1", "op3", "op6", "op9"}));
  // One derivation for the verifier and one for op1, whose stored hash no longer fits what was
  // kept for it. The other eleven accounts are answered from what the first start kept.
  EXPECT_EQ(change_cost, 1 + 1);

  // Another default password: nothing kept holds, every account is derived against it.
  auto other_default = restart("other-op4");
  // The new default is the password op4 was given above, so op4 is the one match. op0, op1, op3,
  // op6 and op9 are still on the former default and must drop out, which a kept answer applied to
  // the wrong default would get wrong.
  auto [on_other, other_cost] = check(*other_default, Server::DefaultPasswordScope::kAll);
  EXPECT_EQ(on_other, std::vector<std::string>{"op4"});
  EXPECT_EQ(other_cost, 1 + 1 + 12);  // the old verifier, the new one, the accounts

  // What is kept never holds a password nor the stored hash itself.
  auto kept =
      store_->QueryRow("SELECT group_concat(credential_digest) FROM default_password_checks");
  ASSERT_TRUE(kept.ok() && kept->has_value());
  // group_concat joins the digests of the rows into one text, so a single substring search covers
  // them together. The strings looked for are the current default password and the hash last
  // written for op1.
  const std::string digests = (*kept)->Text(0);
  EXPECT_EQ(digests.find("other-op4"), std::string::npos);
  EXPECT_EQ(digests.find(changed->hash), std::string::npos);
}

// The must-change flag alone does not hold an account: the gate closes while the setting is on and
// opens when it is turned off again. One session is used throughout, which shows that a saved
// setting reaches sessions that already exist. An account on the default password is held whatever
// this setting says.
TEST_F(OperatorServer, ForcedPasswordChangeHoldsAccountsThatMustChange) {
  int64_t id = AddOperator("ivan", admin_role_, {}, "active", /*must_change=*/true);
  std::string token = AddSession(id);
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", "", token).status, 200);
  SecuritySettings s;
  s.force_password_change = true;
  ASSERT_TRUE(srv_->SaveSecuritySettings(s).ok());
  auto held = Call("GET", "/api/hw/api/v1/lines", "", token);
  EXPECT_EQ(held.status, 403);
  EXPECT_EQ(Body(held)["code"], "password_change_required");
  s.force_password_change = false;
  ASSERT_TRUE(srv_->SaveSecuritySettings(s).ok());
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", "", token).status, 200);
}

// A signed-in request reuses what an earlier one read of its session, so every kind of change
// written to the store must reach the very next request.
TEST_F(OperatorServer, ChangesInTheStoreReachTheNextSignedInRequest) {
  int64_t role = AddRole("writer", {"equipment.devices.read", "equipment.devices.add"});
  int64_t id = AddOperator("ivan", role);
  std::string token = AddSession(id);
  // The rows build on each other and cannot be reordered. The second POST repeats the first so
  // that the reused read is exercised before anything changes. After the add right is deleted POST
  // gives 403 while GET still gives 200: the session lives on with fewer rights. A disabled
  // account and a revoked session give 401 instead.
  struct Step {
    std::string change;  // written straight to the store; empty: none
    std::string method;
    int want;
  } steps[] = {
      {"", "POST", 200},
      {"", "POST", 200},
      {"DELETE FROM operator_role_permissions WHERE permission_key = 'equipment.devices.add'",
       "POST", 403},
      {"", "GET", 200},
      {"UPDATE operators SET status = 'disabled'", "GET", 401},
      {"UPDATE operators SET status = 'active'", "GET", 200},
      {"UPDATE operator_sessions SET revoked_at = '2020-01-01T00:00:00Z'", "GET", 401},
  };
  for (const auto& step : steps) {
    if (!step.change.empty()) {
      // Written past the server, directly to the store, so no code of the server's own can
      // announce the change; it has to be noticed when the next request comes in.
      ASSERT_TRUE(store_->Exec(step.change).ok()) << step.change;
    }
    EXPECT_EQ(Call(step.method, "/api/hw/api/v1/lines", "", token).status, step.want)
        << step.change;
  }
}

TEST_F(OperatorServer, OversizedSignInsAreRefusedAndEverySignInCostsOneDerivation) {
  AddOperator("ivan", 0);
  AddOperator("off", 0, {}, "disabled");
  // Oversized fields are refused before any work, and journal nothing.
  const int64_t before = kdf::DerivationCountForTest();
  // The first body is over the size limit as a whole: 8 << 20 is 8,388,608 characters in the login
  // alone, and the answer names the body and not the login, so that limit comes first. The other
  // two exceed their field's bound by a single byte.
  struct Big {
    std::string body, error;
  } big[] = {
      {"{\"login\":\"" + std::string(8 << 20, 'a') + "\",\"password\":\"x\"}",
       "http: request body too large"},
      {"{\"login\":\"" + std::string(kMaxLoginBytes + 1, 'a') + "\",\"password\":\"x\"}",
       "login must be at most 256 bytes"},
      {"{\"login\":\"ivan\",\"password\":\"" + std::string(kMaxPasswordBytes + 1, 'p') + "\"}",
       "password must be at most 1024 bytes"},
  };
  for (const auto& c : big) {
    auto r = Call("POST", "/api/auth/api/v1/login", c.body);
    EXPECT_EQ(r.status, 400) << c.error;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(kdf::DerivationCountForTest(), before);
  EXPECT_TRUE(EventsOfType("login_failed").empty());

  // A wrong password, an unknown account and a disabled one each take one derivation, so the
  // answer time does not tell them apart; a sign-in that succeeds takes one too.
  (void)Call("POST", "/api/auth/api/v1/login",
             R"({"login":"nobody","password":"x"})");  // warms the dummy
  struct SignIn {
    const char* body;
    int want;
  } sign_ins[] = {
      {R"({"login":"ivan","password":"wrong-pass"})", 401},
      {R"({"login":"nobody","password":"x"})", 401},
      {R"({"login":"off","password":"pass-1234"})", 401},
      {R"({"login":"ivan","password":"pass-1234"})", 200},
  };
  // Each request is measured by itself. Without the warming call above, the row with the unknown
  // account could also be charged for making the dummy hash and count 2 instead of 1.
  for (const auto& c : sign_ins) {
    const int64_t start = kdf::DerivationCountForTest();
    EXPECT_EQ(Call("POST", "/api/auth/api/v1/login", c.body).status, c.want) << c.body;
    EXPECT_EQ(kdf::DerivationCountForTest() - start, 1) << c.body;
  }

  // A long login that passes the cap is journaled as a bounded prefix.
  const std::string long_login(kMaxLoginBytes, 'L');
  EXPECT_EQ(Call("POST", "/api/auth/api/v1/login",
                 "{\"login\":\"" + long_login + "\",\"password\":\"x\"}")
                .status,
            401);
  bool seen = false;
  for (const auto& e : EventsOfType("login_failed")) {
    const std::string& typed = e.actor_id;
    EXPECT_EQ(e.actor_name, typed);
    // The bound is counted in runes and size() in bytes; the two agree here because the logins
    // typed in this test are ASCII. The shorter logins that failed earlier pass through the loop
    // as well, so the flag records whether the cut one was among them.
    EXPECT_LE(typed.size(), kJournaledLoginRunes);
    seen = seen || typed == std::string(kJournaledLoginRunes, 'L');
  }
  EXPECT_TRUE(seen);
}

TEST_F(OperatorServer, SignInWithoutASessionIsNotJournaledAsASuccess) {
  AddOperator("ivan", 0);
  // Without this table the password check can still pass but no session can be stored. The answer
  // must be 500, and the journal must not claim a sign-in that gave the operator nothing to work
  // with.
  ASSERT_TRUE(store_->Exec("DROP TABLE operator_sessions").ok());
  auto r = Call("POST", "/api/auth/api/v1/login", R"({"login":"ivan","password":"pass-1234"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(EventsOfType("login_success").empty());
}

TEST_F(OperatorServer, FailedSignInsAnswerAlikeAndJournalTheTypedLoginAsActor) {
  int64_t id = AddOperator("ivan", 0);
  AddOperator("off", 0, {}, "disabled");
  // The error in each row is what the journal must say, not what the caller sees: callers get one
  // and the same 401 text, so they cannot learn whether the login exists or is disabled. The login
  // 1 looks like an account id and must still be journaled as an unknown login.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"login":"ivan","password":"wrong-pass"})", "invalid password"},
      {R"({"login":" 1 ","password":"whatever"})", "unknown login"},
      {R"({"login":"ivan","password":""})", "empty credentials"},
      {R"({"login":"  ","password":"x"})", "empty credentials"},
      {R"({"login":"off","password":"pass-1234"})", "operator disabled"},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/auth/api/v1/login", c.body);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(ErrorOf(r), "invalid login or password");
    EXPECT_TRUE(SetCookieValue(r, std::string(kSessionCookie)).empty());
  }
  auto failed = EventsOfType("login_failed");
  // One record for each of the five attempts, the two with empty credentials included.
  ASSERT_EQ(failed.size(), 5u);
  std::vector<std::string> errors;
  for (const auto& e : failed) {
    // The typed login, trimmed, is the actor; no account is referenced.
    EXPECT_TRUE(e.actor_unverified);
    EXPECT_EQ(e.actor_id, e.actor_name);
    EXPECT_EQ(e.result, "failed");
    errors.push_back((*e.details)["error"].get<std::string>());
    if (e.actor_id == "1") {
      EXPECT_EQ((*e.details)["error"], "unknown login");
    }
  }
  std::vector<std::string> actors;
  for (const auto& e : failed) actors.push_back(e.actor_id);
  // Sorted so that the comparison does not depend on the order of the events. The empty entry
  // comes from the login made of blanks, trimmed to nothing; ivan appears twice, for the wrong
  // password and for the empty one.
  std::sort(actors.begin(), actors.end());
  EXPECT_EQ(actors, (std::vector<std::string>{"", "1", "ivan", "ivan", "off"}));
  for (const auto& c : cases) {
    EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end()) << c.error;
  }
  (void)id;

  // Bodies that cannot be read are a different matter from failed sign-ins: an extra field gives
  // 400 and names the field, an empty body gives the reader's own end-of-input text, and a method
  // other than the route's gives 405.
  auto bad = Call("POST", "/api/auth/api/v1/login", R"({"login":"a","password":"b","extra":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad), "json: unknown field \"extra\"");
  EXPECT_EQ(ErrorOf(Call("POST", "/api/auth/api/v1/login", "")), "EOF");
  EXPECT_EQ(Call("GET", "/api/auth/api/v1/login").status, 405);
}

TEST_F(OperatorServer, GuardsDemandATokenOrASessionWithTheRightKeys) {
  int64_t reader = AddOperator("reader", AddRole("reader", {"equipment.devices.read"}));
  int64_t admin = AddOperator("boss", admin_role_);
  int64_t secrets = AddOperator("sec", 0, {"security.secrets.read"});
  std::string reader_tok = AddSession(reader), admin_tok = AddSession(admin);
  std::string secrets_tok = AddSession(secrets);
  // A negative lifetime puts the expiry five minutes in the past, so the row exists but the
  // session is over from the start.
  std::string expired_tok = AddSession(reader, std::chrono::minutes(-5));
  std::string token = kServiceToken;
  std::string wrong = token;
  // Flips the lowest bit of the last character. The wrong token has the right length and differs
  // at its very end, so a comparison by length or by a prefix would let it through.
  wrong.back() ^= 1;
  using H = std::vector<std::pair<std::string, std::string>>;
  // An empty error means that only the status is compared. The rows show that the service token is
  // trimmed and counts even beside an expired session, that a path ending in login is not open
  // outside the sign-in route, and that the passage route refuses the admin's session but takes
  // the service token. The journal's events open to the equipment reader only with the live scope.
  struct Case {
    std::string method, target, cookie;
    H headers;
    int want;
    std::string error;
  } cases[] = {
      {"GET", "/api/hw/api/v1/lines", "", {}, 401, "authentication required"},
      {"GET", "/api/hw/api/v1/lines", "", {{"X-VLX-Service-Token", token}}, 200, ""},
      {"GET", "/api/hw/api/v1/lines", "", {{"X-VLX-Service-Token", "  " + token + " "}}, 200, ""},
      {"GET",
       "/api/hw/api/v1/lines",
       "",
       {{"X-VLX-Service-Token", wrong}},
       401,
       "authentication required"},
      {"GET", "/api/hw/api/v1/lines", expired_tok, {}, 401, "authentication required"},
      {"GET", "/api/hw/api/v1/lines", expired_tok, {{"X-VLX-Service-Token", token}}, 200, ""},
      {"GET", "/api/hw/api/v1/lines", reader_tok, {}, 200, ""},
      {"POST", "/api/hw/api/v1/lines", reader_tok, {}, 403, "permission denied"},
      {"POST", "/api/hw/api/v1/lines", admin_tok, {}, 200, ""},
      {"GET", "/api/hw/api/v1/login", "", {}, 401, "authentication required"},
      {"POST", "/api/access-runtime/api/v1/apb/passage", admin_tok, {}, 403, "permission denied"},
      {"POST",
       "/api/access-runtime/api/v1/apb/passage",
       "",
       {{"X-VLX-Service-Token", token}},
       200,
       ""},
      {"GET", "/api/journal/api/v1/journal/meta", reader_tok, {}, 200, ""},
      {"GET", "/api/journal/api/v1/journal/events", reader_tok, {}, 403, "permission denied"},
      {"GET", "/api/journal/api/v1/journal/events?scope=live", reader_tok, {}, 200, ""},
      {"GET", "/api/security/api/v1/secrets", "", {}, 401, "authentication required"},
      {"GET", "/api/security/api/v1/secrets", reader_tok, {}, 403, "permission denied"},
      {"GET", "/api/security/api/v1/secrets", secrets_tok, {}, 200, ""},
      {"GET", "/health", "", {}, 200, ""},
      // Only the first cookie of the name counts.
      {"POST",
       "/api/hw/api/v1/lines",
       "",
       {{"Cookie", "vlx_operator_session=" + reader_tok + "; vlx_operator_session=" + admin_tok}},
       403,
       "permission denied"},
  };
  for (const auto& c : cases) {
    // The fourth argument is the session token that Call sends as the cookie. The last row leaves
    // it empty and sends a Cookie header of its own with two sessions: the reader's comes first
    // and decides, so the POST is refused although the admin's follows.
    auto r = Call(c.method, c.target, "", c.cookie, c.headers);
    EXPECT_EQ(r.status, c.want) << c.method << " " << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error) << c.target;
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    }
  }
  // The service token opens no route of the operator API.
  EXPECT_EQ(
      Call("GET", "/api/auth/api/v1/operators", "", "", {{"X-VLX-Service-Token", token}}).status,
      401);
}

TEST_F(OperatorServer, EmptyServiceTokenClosesTheServicePathAndEmptyKeysAreSkipped) {
  // A token made of blanks counts as no token and closes the service path. If it were kept and
  // compared after trimming, the blank header sent next would equal it and open the route to
  // anybody.
  srv_->SetServiceToken("   ");
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", "", "", {{"X-VLX-Service-Token", " "}}).status,
            401);
  int64_t nobody = AddOperator("nobody", 0);
  http::Request req = acs::testing::NewRequest("GET", "/x");
  req.headers.Set("Cookie", "vlx_operator_session=" + AddSession(nobody));
  acs::testing::ResponseRecorder rec;
  bool reached = false;
  // Calls the guard directly, without the network, around a handler that just notes it was
  // reached. Both keys are empty and demand nothing, so an operator without any right passes on
  // the session alone. The lambda captures by reference, which is fine because it runs before this
  // statement ends.
  srv_->Require({"", ""})([&](http::ResponseWriter&, http::Request&) { reached = true; })(rec, req);
  EXPECT_TRUE(reached);
  EXPECT_FALSE(Server::IsPublicPath("/api/hw/api/v1/login"));
  EXPECT_TRUE(Server::IsPublicPath(" /health "));
}

TEST_F(OperatorServer, PasswordChangeGateExemptions) {
  // The path is cleaned before it is compared: //sse/./events is held just as /sse/events is. The
  // match is by whole segment, so /ssefoo is not taken for the stream. A me path is open under
  // auth but not under hw, and a trailing slash does not close the password route.
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/", true},
      {"/api", true},
      {"/health", true},
      {"/sse/stream", false},
      {"/sse/events", false},
      {"//sse/./events", false},
      {"/sse", false},
      {"/ssefoo", true},
      {"/app/", true},
      {"/api/auth/api/v1/me", true},
      {"/api/auth/api/v1/me/password/", true},
      {"/api/auth/api/v1/login", true},
      {"/api/v1/logout", true},
      {"/api/auth/api/v1/operators", false},
      {"/api/hw/api/v1/me", false},
      {"/api/auth/api/v1/sessions", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Server::PasswordChangeAllowedPath(c.path), c.allowed) << c.path;
}

TEST_F(OperatorServer, SessionsSlideUnlessBackgroundPollAndExpire) {
  int64_t id = AddOperator("ivan", AddRole("r", {"equipment.devices.read"}));
  std::string tok = AddSession(id);
  std::string before = SessionColumn(tok, "expires_at");
  // Time must pass first: on an unmoved clock a renewed expiry would equal the old one, and the
  // check could not tell a slide from none.
  AdvanceClock(std::chrono::seconds(120));
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", "", tok, {{"X-VLX-Background-Poll", "1"}}).status,
            200);
  // A request marked as a background poll is answered as usual but does not lengthen the session,
  // so a page left open cannot keep it alive for ever. The next request sends the header with
  // blanks alone, which counts as not marked, and the expiry moves.
  EXPECT_EQ(SessionColumn(tok, "expires_at"), before);
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", "", tok, {{"X-VLX-Background-Poll", "   "}}).status,
            200);
  std::string slid = SessionColumn(tok, "expires_at");
  EXPECT_GT(slid, before);
  // Within the touch interval the row is not written again; after it, it is.
  AdvanceClock(kSessionTouchInterval - std::chrono::seconds(1));
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", "", tok).status, 200);
  EXPECT_EQ(SessionColumn(tok, "expires_at"), slid);
  AdvanceClock(std::chrono::seconds(1));
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", "", tok).status, 200);
  EXPECT_GT(SessionColumn(tok, "expires_at"), slid);
  // A shorter idle time shortens the session at its next touched request; then it expires.
  SecuritySettings s;
  s.session_idle_minutes = 1;
  ASSERT_TRUE(srv_->SaveSecuritySettings(s).ok());
  // The clock has not moved since the last touch, yet the shorter idle time must take hold with
  // this request: the session now ends 60 s from here. The steps below count from this moment.
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", "", tok).status, 200);
  AdvanceClock(std::chrono::seconds(60));
  // Looked up with false so that the session does not slide. If it did, its end would move to 120
  // s, and the check two seconds later would still find it live.
  EXPECT_TRUE(srv_->LookupSession(tok, false).ok());  // live at the instant of its expiry
  AdvanceClock(std::chrono::seconds(2));
  // Looking it up with true does not bring it back: an expired session is refused before it could
  // be lengthened.
  auto gone = srv_->LookupSession(tok, true);
  EXPECT_EQ(gone.status().message(), "session expired");
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", "", tok).status, 401);

  // Disabling the account suspends its sessions; enabling it brings them back.
  std::string tok2 = AddSession(id);
  ASSERT_TRUE(store_->Exec("UPDATE operators SET status = 'disabled' WHERE id = ?", {id}).ok());
  EXPECT_EQ(srv_->LookupSession(tok2, false).status().message(), "session inactive");
  ASSERT_TRUE(store_->Exec("UPDATE operators SET status = 'active' WHERE id = ?", {id}).ok());
  EXPECT_TRUE(srv_->LookupSession(tok2, false).ok());
}

TEST_F(OperatorServer, LogoutSessionListAndRevocation) {
  int64_t boss = AddOperator("boss", admin_role_);
  int64_t ivan = AddOperator("ivan", 0);
  std::string mine = AddSession(boss), other = AddSession(ivan);

  auto list = Call("GET", "/api/auth/api/v1/sessions", "", mine);
  ASSERT_EQ(list.status, 200);
  auto items = Body(list)["items"];
  ASSERT_EQ(items.size(), 2u);
  int64_t other_id = 0;
  // The flag marks the session that asks for the list. For other sessions the field is left out
  // and not sent as false. The id read here for ivan's session is the one revoked below.
  for (const auto& it : items) {
    if (it["operatorLogin"] == "boss") {
      EXPECT_EQ(it["current"], true);
    }
    if (it["operatorLogin"] == "ivan") {
      EXPECT_FALSE(it.contains("current"));
      other_id = it["id"].get<int64_t>();
    }
  }
  // Zero and text are refused as invalid ids with 400, while 999 is a valid id that no session has
  // and is reported as not found.
  EXPECT_EQ(Call("DELETE", "/api/auth/api/v1/sessions/0", "", mine).status, 400);
  EXPECT_EQ(ErrorOf(Call("DELETE", "/api/auth/api/v1/sessions/abc", "", mine)),
            "invalid session id");
  EXPECT_EQ(ErrorOf(Call("DELETE", "/api/auth/api/v1/sessions/999", "", mine)),
            "session not found");
  EXPECT_EQ(Call("GET", "/api/auth/api/v1/sessions/1", "", mine).status, 405);
  EXPECT_EQ(Call("GET", "/api/auth/api/v1/sessions").status, 401);
  std::string path = "/api/auth/api/v1/sessions/" + std::to_string(other_id) + "/";
  // Revoking is repeatable: the second call also answers ok and adds that the session was already
  // revoked. It must not be journaled again, hence the single event expected after it. The path
  // ends in a slash, which this route accepts.
  EXPECT_EQ(Body(Call("DELETE", path, "", mine)), json::Json::parse(R"({"ok":true})"));
  EXPECT_EQ(Body(Call("DELETE", path, "", mine)),
            json::Json::parse(R"({"alreadyRevoked":true,"ok":true})"));
  EXPECT_EQ(EventsOfType("session_revoked").size(), 1u);
  EXPECT_FALSE(srv_->LookupSession(other, false).ok());

  // Sign-out ends the session for good, also for a cookie sent with blanks around it.
  auto out = Call("POST", "/api/auth/api/v1/logout", "", "",
                  {{"Cookie", "vlx_operator_session= " + mine + " "}});
  EXPECT_EQ(out.status, 200);
  std::string clear = out.headers.Get("Set-Cookie");
  // The cookie is cleared by an empty value with both Max-Age=0 and an Expires date in the past,
  // either of which tells a browser to drop it.
  EXPECT_NE(clear.find("vlx_operator_session=;"), std::string::npos) << clear;
  EXPECT_NE(clear.find("Max-Age=0"), std::string::npos);
  EXPECT_NE(clear.find("Expires=Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos);
  EXPECT_FALSE(srv_->LookupSession(mine, false).ok());
  // Signing out without a session is not an error. A caller whose session is already gone gets the
  // same 200.
  EXPECT_EQ(Call("POST", "/api/auth/api/v1/logout").status, 200);
  // The me route does not refuse a caller whose session has ended. It answers with an empty
  // operator, id 0 and no permissions, which is how a client learns that nobody is signed in.
  auto me = Body(Call("GET", "/api/auth/api/v1/me", "", mine));
  EXPECT_EQ(me, json::Json::parse(R"({"operator":{"id":0,"login":"","displayName":"","status":"",
      "authProvider":"","createdAt":"","updatedAt":""},"permissions":[]})"));
}

TEST_F(OperatorServer, SecuritySettingsRoute) {
  int64_t boss = AddOperator("boss", admin_role_);
  int64_t reader = AddOperator("reader", 0, {"security.operators.read"});
  std::string b = AddSession(boss), rd = AddSession(reader);
  EXPECT_EQ(Body(Call("GET", "/api/auth/api/v1/security-settings", "", rd)),
            json::Json::parse(R"({"sessionIdleMinutes":720,"allowEmptyPassword":false,
                                  "passwordPolicy":"standard","forcePasswordChange":false})"));
  // Without a session the text is still the one for lacking a right; the status 401 on the next
  // line is what tells the two cases apart.
  EXPECT_EQ(ErrorOf(Call("GET", "/api/auth/api/v1/security-settings")), "permission denied");
  EXPECT_EQ(Call("GET", "/api/auth/api/v1/security-settings").status, 401);
  std::string put =
      R"({"sessionIdleMinutes":60,"allowEmptyPassword":false,"passwordPolicy":"strict","forcePasswordChange":true})";
  EXPECT_EQ(Call("PUT", "/api/auth/api/v1/security-settings", put, rd).status, 403);
  auto ok = Call("PUT", "/api/auth/api/v1/security-settings", put, b);
  EXPECT_EQ(ok.status, 200);
  // The answer repeats the settings as saved, so it must equal the body sent, field for field. The
  // reader was refused the same body just before: reading the settings and changing them take
  // different rights.
  EXPECT_EQ(Body(ok), json::Json::parse(put));
  auto ev = EventsOfType("security_settings_updated");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ((*ev[0].details)["passwordPolicy"], "strict");
  // The body replaces the settings as a whole and is not merged with the stored ones. If it were,
  // the policy would stay strict and the request would pass; instead the absent policy is refused
  // by name.
  auto bad = Call("PUT", "/api/auth/api/v1/security-settings", R"({"sessionIdleMinutes":60})", b);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad), "passwordPolicy must be one of: none, standard, strict");
  EXPECT_EQ(ErrorOf(Call("PUT", "/api/auth/api/v1/security-settings", R"({"x":1})", b)),
            "invalid json");
  // The two refused requests in between changed nothing: the policy is still the one from the
  // accepted request.
  EXPECT_EQ(srv_->CurrentSecuritySettings().password_policy, "strict");

  // Stored values are read leniently, each falling back to its own default.
  ASSERT_TRUE(
      store_->Exec("UPDATE security_settings SET value = ' 90 ' WHERE key = 'session_idle_minutes'")
          .ok());
  ASSERT_TRUE(
      store_
          ->Exec("UPDATE security_settings SET value = 'true' WHERE key = 'force_password_change'")
          .ok());
  // Blanks around a stored number are ignored, so ' 90 ' reads as 90. The text true is not the
  // form this flag is stored in, so it reads as the default, false, although the request above had
  // turned it on. One unreadable value does not spoil the other.
  EXPECT_EQ(srv_->CurrentSecuritySettings().session_idle_minutes, 90);
  EXPECT_FALSE(srv_->CurrentSecuritySettings().force_password_change);
  // Zero, a number above the range and a text each give the default of 720, not the nearest bound
  // and not the 90 that was stored before.
  for (const char* v : {"0", "10081", "abc"}) {
    ASSERT_TRUE(
        store_
            ->Exec("UPDATE security_settings SET value = ? WHERE key = 'session_idle_minutes'",
                   {std::string(v)})
            .ok());
    EXPECT_EQ(srv_->CurrentSecuritySettings().session_idle_minutes, 720) << v;
  }
}

TEST_F(OperatorServer, OwnPasswordChange) {
  // The last argument sets the must-change flag, which a successful change has to clear. Two
  // sessions are opened for the account because a change treats the one that asks differently from
  // the rest.
  int64_t id = AddOperator("ivan", 0, {}, "active", true);
  std::string mine = AddSession(id), other = AddSession(id);
  const std::string path = "/api/auth/api/v1/me/password";
  EXPECT_EQ(ErrorOf(Call("POST", path, R"({"currentPassword":"x","newPassword":"y"})")),
            "authentication required");
  auto wrong = Call("POST", path, R"({"currentPassword":"nope","newPassword":"new-pass-1"})", mine);
  // 403 and not 401: the session is good, it is the password typed that is wrong. The code lets a
  // client tell this from an ended session and from a lack of rights.
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(Body(wrong)["code"], "invalid_current_password");
  auto def = Call("POST", path, R"({"currentPassword":"pass-1234","newPassword":"908172"})", mine);
  EXPECT_EQ(def.status, 400);
  EXPECT_EQ(Body(def)["code"], "default_password_forbidden");
  auto weak = Call("POST", path, R"({"currentPassword":"pass-1234","newPassword":"abc"})", mine);
  // The three-character password fails the least length of six. Each refused attempt leaves the
  // old password in force, which is why the attempts from the second on keep giving the same
  // current password.
  EXPECT_EQ(Body(weak),
            json::Json::parse(
                R"({"error":"password must be at least 6 characters","code":"weak_password"})"));
  auto ok =
      Call("POST", path, R"({"currentPassword":"pass-1234","newPassword":"new-pass-1"})", mine);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The session that made the change stays live and the account's other one is ended, so whoever
  // was signed in with the old password elsewhere has to sign in anew. The event counts the others
  // alone: 1 of the 2 sessions.
  EXPECT_TRUE(srv_->LookupSession(mine, false).ok());
  EXPECT_FALSE(srv_->LookupSession(other, false).ok());
  EXPECT_FALSE(srv_->LookupSession(mine, false)->op.must_change_password);
  auto ev = EventsOfType("password_changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ((*ev[0].details)["otherSessionsRevoked"], 1);
}

// What sign-in would refuse is never set: an account made or changed so could never sign in.
TEST_F(OperatorServer, LoginsAndPasswordsLongerThanSignInTakesAreRefused) {
  const int64_t boss_id = AddOperator("boss", admin_role_);
  const std::string boss = AddSession(boss_id);
  const int64_t target = AddOperator("target", 0);
  const std::string target_session = AddSession(target);
  const std::string A = "/api/auth/api/v1/";
  const std::string long_login(kMaxLoginBytes + 1, 'l'), long_password(kMaxPasswordBytes + 1, 'p');
  const std::string login_error = "login must be at most 256 bytes";
  const std::string password_error = "password must be at most 1024 bytes";
  // Covers the ways a login or a password is set: making an account, changing it as an
  // administrator and changing one's own password. Each row is one byte over the bound in one
  // field and valid in the rest, so the error can come from that field alone.
  struct Case {
    std::string method, path, body, token, error;
  } cases[] = {
      {"POST", "operators", "{\"login\":\"" + long_login + "\",\"password\":\"pass-1234\"}", boss,
       login_error},
      {"POST", "operators", "{\"login\":\"ivan\",\"password\":\"" + long_password + "\"}", boss,
       password_error},
      {"PATCH", "operators/" + std::to_string(target), "{\"password\":\"" + long_password + "\"}",
       boss, password_error},
      {"POST", "me/password",
       "{\"currentPassword\":\"pass-1234\",\"newPassword\":\"" + long_password + "\"}",
       target_session, password_error},
  };
  // Reads the number of accounts straight from the store, so the check does not rest on what the
  // API says it did.
  auto count = [&] { return (*store_->QueryRow("SELECT count(*) FROM operators"))->Int(0); };
  const int64_t accounts = count();
  for (const Case& c : cases) {
    auto r = Call(c.method, A + c.path, c.body, c.token);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.path;
  }
  // Nothing was stored: no account, and the target's password is the one it had.
  EXPECT_EQ(count(), accounts);
  EXPECT_TRUE(EventsOfType("operator_created").empty());
  EXPECT_TRUE(EventsOfType("operator_updated").empty());
  // The old password still signs in, which shows that neither the administrator's change nor the
  // own one replaced the stored hash.
  EXPECT_EQ(Call("POST", A + "login", R"({"login":"target","password":"pass-1234"})").status, 200);

  // At the bounds (the login counted as stored, trimmed) the account is made and signs in.
  const std::string login(kMaxLoginBytes, 'L'), password(kMaxPasswordBytes, 'P');
  // The login is sent with two blanks before it and one after, so it is three bytes over the bound
  // as typed and exactly at it once trimmed. It must be measured after trimming, or an account
  // that can sign in would be refused.
  auto made = Call("POST", A + "operators",
                   "{\"login\":\"  " + login + " \",\"password\":\"" + password + "\"}", boss);
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(
      Call("POST", A + "login", "{\"login\":\"" + login + "\",\"password\":\"" + password + "\"}")
          .status,
      200);
}

TEST_F(OperatorServer, RouterConventions) {
  // The store path is shown to the service token and to operators with the security right only.
  const json::Json bare = json::Json({{"status", "ok"}});
  const json::Json full = json::Json({{"databasePath", db_path_}, {"status", "ok"}});
  // The health route takes other methods than GET as well and needs no session; without one it
  // leaves the store's path out.
  auto h = Call("DELETE", "/api/auth/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(Body(h), bare);
  int64_t viewer = AddOperator("viewer", 0);
  // Being signed in is not enough to see the path: this operator has a session but no rights. The
  // next one differs by a single read right and gets the full answer.
  EXPECT_EQ(Body(Call("GET", "/api/auth/health", "", AddSession(viewer))), bare);
  int64_t keeper = AddOperator("keeper", 0, {"security.operators.read"});
  EXPECT_EQ(Body(Call("GET", "/api/auth/health", "", AddSession(keeper))), full);
  EXPECT_EQ(Body(Call("GET", "/api/auth/health", "", "", {{"X-VLX-Service-Token", kServiceToken}})),
            full);
  // Unlike the routes that take an id, this one is matched exactly: with a slash at the end it is
  // another path, answered with a plain text 404 and not with JSON.
  auto nf = Call("GET", "/api/auth/api/v1/me/");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  int64_t boss = AddOperator("boss<&>", admin_role_);
  auto dup =
      Call("POST", "/api/auth/api/v1/roles", R"({"name":"x","code":"admin"})", AddSession(boss));
  // The code admin is reserved: even an operator in the admin role cannot make a role with it, and
  // the answer is a refusal and not a conflict.
  EXPECT_EQ(dup.status, 403);
  auto list = Call("GET", "/api/auth/api/v1/operators", "", AddSession(boss));
  EXPECT_NE(list.body.find("boss\\u003c\\u0026\\u003e"), std::string::npos);
}

// Account and role routes by id share their shape: "<id>" takes PATCH and DELETE,
// "<id>/permissions" takes PUT with a strict body; a bad id is refused before the method.
TEST_F(OperatorServer, ByIdRoutesOfAccountsAndRoles) {
  const std::string boss = AddSession(AddOperator("boss", admin_role_));
  const std::string viewer = AddSession(
      AddOperator("viewer", AddRole("viewer", {"security.operators.read", "security.roles.read"})));
  const int64_t role = AddRole("plain", {});
  const int64_t target = AddOperator("target", role);
  const std::string A = "/api/auth/api/v1/";
  // An empty error compares the status alone, as for the list sent as a string, whose text comes
  // from the JSON reader. GET on operators/0 gives 400 and GET on a valid id 405, which shows that
  // the id is judged first. The viewer holds the read rights and still may not write.
  struct Case {
    std::string method, path, body, token;
    int status;
    std::string error;
  } cases[] = {
      {"PATCH", "operators/abc", "{}", boss, 400, "invalid operator id"},
      {"GET", "operators/0", "", boss, 400, "invalid operator id"},
      {"PATCH", "roles/abc", "{}", boss, 400, "invalid role id"},
      {"GET", "roles/-1/permissions", "", boss, 400, "invalid role id"},
      {"GET", "operators/" + std::to_string(target), "", boss, 405, "method not allowed"},
      {"GET", "roles/" + std::to_string(role), "", boss, 405, "method not allowed"},
      {"PATCH", "roles/" + std::to_string(role) + "/permissions", "{}", boss, 405,
       "method not allowed"},
      {"PUT", "operators/" + std::to_string(target) + "/x", "{}", boss, 405, "method not allowed"},
      {"PUT", "roles/" + std::to_string(role) + "/permissions/", R"({"permissions":[],"x":1})",
       boss, 400, "json: unknown field \"x\""},
      {"PUT", "operators/" + std::to_string(target) + "/permissions", R"({"permissions":"a"})",
       boss, 400, ""},
      {"PUT", "roles/" + std::to_string(role) + "/permissions", R"({"permissions":[]})", viewer,
       403, "permission denied"},
      {"DELETE", "operators/" + std::to_string(target), "", viewer, 403, "permission denied"},
      {"PATCH", "roles/1", "{}", "", 401, "permission denied"},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, A + c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.path;
    }
  }
  auto ok = Call("PUT", A + "roles/" + std::to_string(role) + "/permissions",
                 R"({"permissions":["equipment.devices.read"]})", boss);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["permissions"], json::Json::array({"equipment.devices.read"}));
  auto changed = EventsOfType("operator_role_permissions_changed");
  // One event although several requests went to the permissions route: the refused ones left no
  // trace, and the record is that of the accepted change, with the role as its entity and the
  // signed-in operator as its actor.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].entity_id, std::to_string(role));
  EXPECT_EQ(changed[0].actor_name, "boss");
}

// The caller is checked before the path's id and the method: 401 without a session, 403 without
// the area's read right. A session's id is read after the method and the full right.
TEST_F(OperatorServer, GatesComeBeforeTheIdAndTheMethod) {
  const std::string boss = AddSession(AddOperator("boss", admin_role_));
  const std::string reader =
      AddSession(AddOperator("reader", AddRole("reader", {"security.operators.read"})));
  const std::string plain = AddSession(AddOperator("plain", 0));
  const std::string A = "/api/auth/api/v1/";
  // The same bad id under different tokens shows the order: operators/abc gives 401 without a
  // session, 403 without the read right, and the boss gets as far as the id, as operators/ shows
  // with 400. Sessions differ: GET sessions/abc is 405 for the boss because the method comes
  // first, and the reader's DELETE stops at 403 before the id is read. The me route has no gate at
  // all.
  struct Case {
    std::string method, path, token;
    int status;
    std::string error;
  } cases[] = {
      {"PATCH", "operators/abc", "", 401, "permission denied"},
      {"PATCH", "operators/abc", plain, 403, "permission denied"},
      {"GET", "operators/", boss, 400, "invalid operator id"},
      {"GET", "operators/abc/x", boss, 400, "invalid operator id"},
      {"GET", "operators/5/x/y", boss, 405, "method not allowed"},
      {"GET", "roles/abc", plain, 403, "permission denied"},
      {"GET", "roles/", boss, 400, "invalid role id"},
      {"PUT", "operators", "", 401, "permission denied"},
      {"PUT", "operators", plain, 403, "permission denied"},
      {"PUT", "operators", boss, 405, "method not allowed"},
      {"DELETE", "roles", boss, 405, "method not allowed"},
      {"POST", "security-settings", plain, 403, "permission denied"},
      {"POST", "security-settings", boss, 405, "method not allowed"},
      {"POST", "sessions", "", 401, "permission denied"},
      {"POST", "sessions", boss, 405, "method not allowed"},
      {"GET", "sessions/abc", plain, 403, "permission denied"},
      {"GET", "sessions/abc", boss, 405, "method not allowed"},
      {"GET", "sessions/", boss, 405, "method not allowed"},
      {"DELETE", "sessions/abc", reader, 403, "permission denied"},
      {"DELETE", "sessions/abc", boss, 400, "invalid session id"},
      {"DELETE", "sessions/1/x", boss, 400, "invalid session id"},
      {"DELETE", "sessions/", boss, 400, "invalid session id"},
      {"DELETE", "sessions/999/", boss, 404, "session not found"},
      {"GET", "me", "", 200, ""},
      {"POST", "me", "", 405, "method not allowed"},
      {"GET", "logout", "", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, A + c.path, "", c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.path;
    }
  }
}

// ---- Sign-in throttling, on the server's clock (which only the test moves) ----

class SignInThrottle : public OperatorServerFixture {
 protected:
  // Sends one sign-in and returns the whole answer, since the tests need the status, the headers
  // and the body. Login and password are put into the JSON as they are, so they must not hold
  // quotes or backslashes.
  ClientResponse Attempt(const std::string& login, const std::string& password) {
    return Call("POST", "/api/auth/api/v1/login",
                "{\"login\":\"" + login + "\",\"password\":\"" + password + "\"}", "",
                {{"Content-Type", "application/json"}});
  }
  // Gives the wait in seconds, or -1 if the header is absent, a value that none of the expected
  // waits can equal. A header that is not a number makes stoi throw and fails the test.
  static int RetryAfter(const ClientResponse& r) {
    const std::string v = r.headers.Get("Retry-After");
    return v.empty() ? -1 : std::stoi(v);
  }
};

TEST_F(SignInThrottle, FiveFailuresHoldTheLoginWithADoublingWaitAndNoPasswordCheck) {
  AddOperator("ivan", admin_role_);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Attempt("ivan", "wrong-pass").status, 401) << i;
  // The fifth failure begins the hold; even the right password is refused now, unchecked.
  ASSERT_EQ(Attempt("ivan", "wrong-pass").status, 401);
  const int64_t derivations = kdf::DerivationCountForTest();
  // The right password is used on purpose: a 429 here can come from the hold alone, and the
  // unchanged counter proves that the password was not even looked at.
  auto held = Attempt("ivan", kTestPassword);
  EXPECT_EQ(kdf::DerivationCountForTest(), derivations) << "a held attempt takes no derivation";
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(RetryAfter(held), 1);
  EXPECT_EQ(Body(held)["code"], "login_throttled");
  EXPECT_TRUE(SetCookieValue(held, std::string(kSessionCookie)).empty());
  // A held attempt is not a failure of its own: no record, no longer wait.
  EXPECT_EQ(EventsOfType("login_failed").size(), 5u);
  // Each failure after the hold doubles the wait, up to 15 minutes.
  int wait = 1;
  // Each round lets the current hold run out, fails once more and reads the new wait. Thus after 1
  // s the failure gives 2 s, after those 4 s, up to 512 s; the next doubling would be 1024 s and
  // is cut to 900 s, where it stays.
  for (int expected : {2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900}) {
    AdvanceClock(std::chrono::seconds(wait));
    ASSERT_EQ(Attempt("ivan", "wrong-pass").status, 401) << "after " << wait << " s";
    auto r = Attempt("ivan", kTestPassword);
    ASSERT_EQ(r.status, 429);
    EXPECT_EQ(RetryAfter(r), expected);
    // One second before the end it is still held, and says how long is left.
    AdvanceClock(std::chrono::seconds(expected - 1));
    auto almost = Attempt("ivan", kTestPassword);
    ASSERT_EQ(almost.status, 429);
    EXPECT_EQ(RetryAfter(almost), 1);
    // All but one second of the new hold was already waited out above, so the next round has to
    // wait one second more whatever the length of the hold. The expected value itself is not added
    // again.
    wait = 1;
  }
  // The hold is journaled once per 15 minutes, not per attempt or per hold.
  auto throttled = EventsOfType("login_throttled");
  // Holds began at 0 s and then at 1, 3, 7, ... 511, 1023 and 1923 s: journaled at 0, 1023 and
  // 1923 s, each at least 15 minutes after the last record.
  ASSERT_EQ(throttled.size(), 3u);
  EXPECT_EQ(throttled[0].actor_id, "ivan");
  EXPECT_EQ((*throttled[0].details)["heldBy"], "login");
  // The first record was written as the hold began, so it states the five failures that led to it
  // and not the later ones.
  EXPECT_EQ((*throttled[0].details)["failures"], 5);
  // Nothing locks for good: once the wait has passed, the right password signs in, and the
  // login's count starts over (four failures hold nothing, the fifth holds for 1 s again).
  AdvanceClock(std::chrono::seconds(1));
  ASSERT_EQ(Attempt("ivan", kTestPassword).status, 200);
  // A success between the two runs must clear the count. If the four failures before it still
  // counted, the first failure of the second run would be the fifth, and the next attempt would be
  // answered with 429 instead of 401.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Attempt("ivan", "wrong-pass").status, 401) << i;
  ASSERT_EQ(Attempt("ivan", kTestPassword).status, 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Attempt("ivan", "wrong-pass").status, 401) << i;
  EXPECT_EQ(RetryAfter(Attempt("ivan", kTestPassword)), 1);
}

TEST_F(SignInThrottle, AQuietWindowFreesTheLoginAndOtherLoginsAreNotHeld) {
  AddOperator("ivan", admin_role_);
  AddOperator("olga", admin_role_);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Attempt("ivan", "wrong-pass").status, 401) << i;
  EXPECT_EQ(Attempt("ivan", kTestPassword).status, 429);
  // Same address, other login: five failures hold ivan but are too few to hold the address, so
  // olga signs in.
  EXPECT_EQ(Attempt("olga", kTestPassword).status, 200);
  // Fifteen minutes without a failure or a hold: the failures are forgotten.
  AdvanceClock(std::chrono::minutes(15));
  EXPECT_EQ(Attempt("olga", "wrong-pass").status, 401);
  // The hold lasted 1 s after the last failure, so fifteen quiet minutes are complete at 901 s and
  // not at 900. Four more failures then hold nothing, which shows that the earlier five no longer
  // count: with them the first would have begun a longer hold.
  AdvanceClock(std::chrono::seconds(1));
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Attempt("ivan", "wrong-pass").status, 401) << i;
  EXPECT_EQ(Attempt("ivan", kTestPassword).status, 200);
  EXPECT_EQ(EventsOfType("login_throttled").size(), 1u);
}

TEST_F(SignInThrottle, TwentyFailuresFromOneAddressHoldEveryLoginFromIt) {
  AddOperator("ivan", admin_role_);
  // Four logins each, below the login limit: the address reaches twenty.
  for (int i = 0; i < 20; ++i) {
    // i / 4 is a whole-number division: attempts 0 to 3 go to guess0, 4 to 7 to guess1, up to
    // guess4. No login reaches five failures, so the hold that follows can come from the address
    // alone.
    ASSERT_EQ(Attempt("guess" + std::to_string(i / 4), "wrong-pass").status, 401) << i;
  }
  // ivan has not failed once and the password is right, but the request comes from the same
  // address and is held with it, starting at 1 s as a login's hold does.
  auto held = Attempt("ivan", kTestPassword);
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(RetryAfter(held), 1);
  auto throttled = EventsOfType("login_throttled");
  ASSERT_EQ(throttled.size(), 1u);
  EXPECT_EQ((*throttled[0].details)["heldBy"], "address");
  EXPECT_EQ((*throttled[0].details)["address"], "127.0.0.1");
  // A success does not free the address; its wait passes.
  AdvanceClock(std::chrono::seconds(1));
  EXPECT_EQ(Attempt("ivan", kTestPassword).status, 200);
  EXPECT_EQ(Attempt("guess9", "wrong-pass").status, 401);
  // One more failure, by a login with no earlier ones, brings a wait of 2 s. So the address's
  // count went on from twenty in spite of ivan's success; had the success cleared it, a single
  // failure would hold nothing.
  EXPECT_EQ(RetryAfter(Attempt("ivan", kTestPassword)), 2);
}

TEST_F(SignInThrottle, EmptyCredentialsAndBadBodiesAreNotCounted) {
  AddOperator("ivan", admin_role_);
  // Ten rounds of two requests, more than the five that hold a login and as many as the twenty
  // that hold an address. If either kind were counted as a failure, the sign-in at the end would
  // be refused with 429.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Attempt("ivan", "").status, 401);
    ASSERT_EQ(
        Call("POST", "/api/auth/api/v1/login", "{", "", {{"Content-Type", "application/json"}})
            .status,
        400);
  }
  EXPECT_EQ(Attempt("ivan", kTestPassword).status, 200);
}

}  // namespace
}  // namespace acs::operatorapi::testing
