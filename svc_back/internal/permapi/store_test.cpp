// The permissions store against real SQLite files: the version and its versioned mutations (also
// from two connections at once), persons, identifiers and reissue, passes as requests and
// documents, pass links and the stale-reference cleanup, PIN factors, policy names and tags, and
// the outbox reconcilers.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/policy.h"
#include "svc_back/internal/permapi/slice.h"
#include "svc_back/internal/permapi/test_fixture.h"
#include "svc_back/internal/permoutbox/outbox.h"

namespace acs::permapi {
namespace {

// Access objects added under this serial are the ones the link checks, the cleanup and the slice
// see. PassLinksAndCleanup adds one object under "999" to show that another controller's object
// counts as not found.
constexpr const char* kSerial = "1234";

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with its own
// stores. Ids therefore begin at 1, and many tests rely on that by quoting ids in expected
// messages, such as "personId 1 is blacklisted". Creating an extra row early in a test shifts
// those numbers.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so db() and hw() may dereference
  // their pointers without a check.
  void SetUp() override {
    s_ = OpenTestStores(stores_);
    ASSERT_TRUE(s_.db && s_.hw);
  }
  db::Store& db() { return *s_.db; }
  db::Store& hw() { return *s_.hw; }

  // ASSERT macros need a function that returns void, so the helpers that return an id use EXPECT
  // and hand back 0 on failure. The test then runs on, and later failures may only be a result of
  // the first one. With no argument the person gets the default fields.
  int64_t Person(PersonCreate in = {}) {
    auto id = CreatePerson(db(), in);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }
  // The type is fixed to "card", so the code is stored in lower case and must not be in use by
  // another card in the same test.
  int64_t Card(std::optional<int64_t> person, const std::string& code) {
    IdentifierCreate in;
    in.person_id = person;
    in.type = "card";
    in.code = code;
    auto id = CreateIdentifier(db(), in);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }
  int64_t Pass(PassCreate in) {
    auto id = CreatePass(db(), in);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }
  // Reads the stored text directly, beside Version(), so that a test can see what was really
  // written to the row. A missing row and a failed query both give an empty string.
  std::string Meta() {
    auto row = db().QueryRow("SELECT value FROM perm_meta WHERE key='version';");
    return row.ok() && *row ? (*row)->Text(0) : "";
  }

  // Declared before s_ because members are destroyed in reverse order: s_ lets go of its store
  // handles first, and only then does the object they were opened from go away.
  db::testing::TempStores stores_{"permapi"};
  Store s_;
};

TEST_F(StoreTest, VersionCounter) {
  EXPECT_EQ(Version(db()), 1);
  EXPECT_EQ(Meta(), "1");
  // With the row gone, the next bump writes "2": a missing version counts as 1 and is then raised.
  // The null store below is accepted and there is nothing to raise.
  ASSERT_TRUE(db().Exec("DELETE FROM perm_meta;").ok());
  ASSERT_TRUE(BumpPermVersion(&db()).ok());
  EXPECT_EQ(Meta(), "2");
  EXPECT_TRUE(BumpPermVersion(nullptr).ok());

  // A distinctive start value makes a stray bump visible. The delete that matches no row, the
  // update of a missing person and the create refused by validation must all leave it at 41; the
  // first real change then gives 42.
  ASSERT_TRUE(db().Exec("UPDATE perm_meta SET value='41' WHERE key='version';").ok());
  auto none = ExecPermMutation(db(), "DELETE FROM routes WHERE name=?;", {std::string("x")});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(Version(db()), 41);
  EXPECT_TRUE(IsNotFound(
      ExecVersionedUpdate(db(), "persons", "person_id", 99, {{"kind=?", std::string("x")}})));
  EXPECT_EQ(Version(db()), 41);
  // The state is compared exactly on input, so a capital letter is enough for a refusal. This is
  // stricter than the blacklist check, which reads stored states in any letter case.
  PersonCreate bad;
  bad.state = "Active";
  EXPECT_EQ(CreatePerson(db(), bad).status().message(), "invalid person state \"Active\"");
  EXPECT_EQ(Version(db()), 41);
  const int64_t p = Person();
  EXPECT_EQ(Version(db()), 42);
  // An update that repeats the stored values still counts.
  ASSERT_TRUE(UpdatePerson(db(), p, PersonUpdate{.kind = "person"}).ok());
  EXPECT_EQ(Version(db()), 43);
  // An update without fields has nothing to write, so it succeeds even for a person who does not
  // exist, and the version stays. Once a field is set, a missing person is reported as not found,
  // as PersonRules shows.
  ASSERT_TRUE(UpdatePerson(db(), 999, PersonUpdate{}).ok());
  EXPECT_EQ(Version(db()), 43);

  // A version that is not a number cannot be raised, so the create fails. The count of 1 proves
  // that the new person was not kept either: the change and its bump succeed or fail together.
  ASSERT_TRUE(db().Exec("UPDATE perm_meta SET value='x' WHERE key='version';").ok());
  EXPECT_FALSE(CreatePerson(db(), {}).ok());
  auto count = db().QueryRow("SELECT count(*) FROM persons;");
  EXPECT_EQ((*count)->Int(0), 1);
}

// Versioned writers on two connections of the same file queue instead of failing: the version
// ends at the start plus the number of changes.
TEST_F(StoreTest, ConcurrentMutationsOnTwoConnections) {
  // A second handle on the same file makes the two connections compete for SQLite's write lock,
  // which threads sharing a single connection would not do.
  auto second = db::Store::Open(stores_.Path("permissions"));
  ASSERT_TRUE(second.ok());
  const int64_t start = Version(db());
  constexpr int kThreads = 6, kEach = 25;
  std::atomic<int> ok{0};
  // GUARDED_BY is an attribute for data members, so the mutex and the list it protects sit
  // together in a local struct.
  struct Errors {
    Mutex mu;
    std::vector<std::string> seen GUARDED_BY(mu);
  } errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Even threads use the fixture's connection and odd ones the second, so each connection is
    // shared by three threads. That covers contention inside one connection as well as between the
    // two.
    db::Store& store = t % 2 == 0 ? db() : **second;
    // The loop changes t while the threads run, so it is captured by value. The init-capture gives
    // the lambda its own reference to the chosen store, independent of the loop's local name.
    threads.emplace_back([&, t, &store = store] {
      for (int i = 0; i < kEach; ++i) {
        // The two kinds of write alternate. Route names such as "r2_7" are unique by thread and
        // step, so each insert changes exactly one row and must raise the version by one, just as
        // a plain bump does.
        Status st = i % 2 == 0
                        ? BumpPermVersion(&store)
                        : ExecPermMutation(store, "INSERT INTO routes (name) VALUES (?);",
                                           {"r" + std::to_string(t) + "_" + std::to_string(i)})
                              .status();
        if (st.ok()) {
          ++ok;
        } else {
          MutexLock lock(errors.mu);
          errors.seen.push_back(st.message());
        }
      }
    });
  }
  // The threads hold references to ok, errors and the stores, so they must be joined before those
  // are read or go out of scope.
  for (auto& th : threads) th.join();
  {
    MutexLock lock(errors.mu);
    // The streamed message is evaluated only when the check fails, which is when the list is not
    // empty, so front() is never called on an empty list.
    EXPECT_TRUE(errors.seen.empty()) << errors.seen.front();
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Read through the second connection, so the writes of the first must be visible there too. From
  // a start of 1, the 6 * 25 = 150 changes end at 151; a lost update would give less.
  EXPECT_EQ(Version(**second), start + ok.load());
}

TEST_F(StoreTest, PersonRules) {
  // On create a blank state or kind falls back to its default, and a display name of blanks
  // becomes empty. An update is stricter: a blank kind is refused further down.
  PersonCreate blank;
  blank.state = "  ";
  blank.kind = " ";
  blank.display_name = "  ";
  const int64_t p = Person(blank);
  auto got = GetPerson(db(), p);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->state, "active");
  EXPECT_EQ((*got)->kind, "person");
  EXPECT_EQ((*got)->display_name, "");
  // The whole text is compared, so the set of keys and their order are part of the contract. The
  // two timestamps are copied from the row because they differ from run to run.
  EXPECT_EQ((*got)->ToJson().dump(),
            R"({"personId":1,"state":"active","displayName":"","kind":"person",)"
            R"("requiresEscort":false,"canEscort":false,"createdAt":")" +
                (*got)->created_at + R"(","updatedAt":")" + (*got)->updated_at + "\"}");

  // Only the presence flag is set, with no id value: sending the field at all is what gets
  // refused.
  PersonCreate with_id;
  with_id.person_id_present = true;
  EXPECT_EQ(CreatePerson(db(), with_id).status().message(),
            "personId задаётся сервером и не принимается при создании персоны");
  PersonCreate both;
  both.requires_escort = true;
  both.can_escort = true;
  EXPECT_EQ(CreatePerson(db(), both).status(), ErrEscortFlagsConflict());

  PersonCreate escort;
  escort.can_escort = true;
  const int64_t e = Person(escort);
  // The flags are checked as they would stand after the update. This one sets only
  // requires_escort, but the stored can_escort is still true, so the two collide; changing both in
  // one update passes.
  EXPECT_EQ(UpdatePerson(db(), e, PersonUpdate{.requires_escort = true}), ErrEscortFlagsConflict());
  ASSERT_TRUE(
      UpdatePerson(db(), e, PersonUpdate{.requires_escort = true, .can_escort = false}).ok());
  EXPECT_EQ(UpdatePerson(db(), e, PersonUpdate{.kind = " "}).message(), "kind is required");
  EXPECT_TRUE(IsNotFound(UpdatePerson(db(), 77, PersonUpdate{.can_escort = true})));
  ASSERT_TRUE(UpdatePerson(db(), p, PersonUpdate{.props = Json::object()}).ok());

  // The blacklist check ignores case and blanks and names the person.
  ASSERT_TRUE(db().Exec("UPDATE persons SET state=' Archived ' WHERE person_id=?;", {p}).ok());
  EXPECT_EQ(ValidatePersonCanReceiveCredentials(db(), p).message(), "personId 1 is blacklisted");
  EXPECT_EQ(ValidatePersonCanReceiveCredentials(db(), 7).message(), "personId 7 not found");

  // Deleting an escort host frees the passes it escorts; the person's own passes go with it.
  PersonCreate host;
  host.can_escort = true;
  const int64_t h = Person(host);
  const int64_t owner = Person();
  // Two passes touch the host in different ways: ep belongs to the owner and names the host as its
  // escort, while hp belongs to the host. Deleting the host must treat them differently.
  PassCreate escorted;
  escorted.person_id = owner;
  escorted.escort_host_person_id = h;
  const int64_t ep = Pass(escorted);
  const int64_t hp = Pass({.person_id = h});
  auto removed = DeletePerson(db(), h);
  ASSERT_TRUE(removed.ok()) << removed.status().message();
  // The result lists the passes deleted with the person. It holds hp but not ep, which lives on
  // without an escort.
  EXPECT_EQ(*removed, std::vector<int64_t>{hp});
  auto after = GetPass(db(), ep);
  EXPECT_FALSE((*after)->escort_host_person_id);
  // Looking up a missing pass succeeds with an empty optional, not with a not-found status.
  // Deleting a missing person does report not found.
  EXPECT_FALSE(*GetPass(db(), hp));
  EXPECT_TRUE(IsNotFound(DeletePerson(db(), h).status()));
  auto empty_list = ListPersons(db());
  ASSERT_TRUE(empty_list.ok());
}

TEST_F(StoreTest, IdentifierRules) {
  const int64_t p = Person();
  IdentifierCreate flags;
  flags.type = "card";
  flags.code = "1";
  // Flags are trimmed, blanks are dropped and repeats are merged after trimming, with the first
  // order kept: " a" and "a" become one entry, the empty one goes, and ["a","b"] is stored.
  flags.verification_flags = {" a", "a", "", "b"};
  auto id = CreateIdentifier(db(), flags);
  ASSERT_TRUE(id.ok());
  auto row = db().QueryRow(
      "SELECT kind, verification_flags_json, props_json, state FROM identifiers WHERE "
      "identifier_id=?;",
      {*id});
  EXPECT_EQ((*row)->Text(0), "card");
  EXPECT_EQ((*row)->Text(1), R"(["a","b"])");
  EXPECT_EQ((*row)->Text(2), "{}");

  // Each row must be refused with exactly this message. Designated initialisers have to follow the
  // order in which IdentifierCreate declares its fields, so a new row must keep that order. Of the
  // two dates, "2025-7-1" has the wrong shape, while "2025-02-30" has the right shape but is not a
  // day in the calendar.
  struct CreateCase {
    IdentifierCreate in;
    std::string message;
  } creates[] = {
      {{.identifier_id_present = true, .type = "card", .code = "9"},
       "identifierId задаётся сервером и не принимается при создании идентификатора"},
      {{.state = "gone", .type = "card", .code = "9"}, "invalid identifier state \"gone\""},
      {{.type = "card", .code = " "}, "type and code are required"},
      {{.person_id = p, .state = "lost", .type = "card", .code = "9"},
       "идентификатор в статусе «утеряно» нельзя выдать персоне"},
      {{.person_id = p, .state = "withdrawn", .type = "card", .code = "9"},
       "изъятый идентификатор нельзя выдать персоне"},
      {{.person_id = 99, .type = "card", .code = "9"}, "personId 99 not found"},
      {{.type = "card", .code = "9", .valid_from = "2025-7-1"},
       "invalid validFrom \"2025-7-1\": expected YYYY-MM-DD"},
      {{.type = "card", .code = "9", .valid_to = "2025-02-30"},
       "invalid validTo \"2025-02-30\": expected YYYY-MM-DD"},
  };
  for (const auto& c : creates) {
    EXPECT_EQ(CreateIdentifier(db(), c.in).status().message(), c.message);
  }
  // A code in use names one identifier: a second one is refused as a conflict.
  auto dup = CreateIdentifier(db(), {.type = "card", .code = "1"});
  EXPECT_EQ(dup.status().code(), StatusCode::kAlreadyExists);
  EXPECT_EQ(dup.status().message(),
            "identifier \"card\" \"1\" is already in use by identifierId 1");
  // The lost state is refused only together with a person, so without one it is accepted. It also
  // reuses the code "9" of the refused rows, which would be a conflict if any of them had left a
  // row behind.
  EXPECT_TRUE(CreateIdentifier(db(), {.state = "lost", .type = "card", .code = "9"}).ok());

  // This is identifier 3, after the card "1" and the lost card "9"; the message below quotes that
  // number.
  const int64_t owned = Card(p, "500");
  PassCreate pc;
  pc.person_id = p;
  const int64_t pass = Pass(pc);
  ASSERT_TRUE(ReplacePassIdentifierLinks(db(), pass, {owned}).ok());
  // Marking an identifier as lost takes it away from its person. While a pass still links to it
  // that would leave the pass with an identifier nobody holds, so the update is refused.
  IdentifierUpdate lost;
  lost.state = "lost";
  EXPECT_EQ(UpdateIdentifier(db(), owned, lost).message(),
            "identifierId 3 is linked to passId 1 and cannot be detached");
  // The code is trimmed before it is compared with the stored one, so " 500 " counts as unchanged
  // and passes. A different code is refused, since changing it is the job of ReissueIdentifier.
  IdentifierUpdate same_code;
  same_code.code = " 500 ";
  EXPECT_TRUE(UpdateIdentifier(db(), owned, same_code).ok());
  same_code.code = "501";
  EXPECT_EQ(UpdateIdentifier(db(), owned, same_code).message(),
            "код идентификатора неизменяем — используйте операцию перевыпуска");
  IdentifierUpdate fmt;
  // The field is given and has a value, but the value is blank, and it ends up stored as no format
  // at all.
  fmt.format = {true, true, "  "};
  ASSERT_TRUE(UpdateIdentifier(db(), owned, fmt).ok());
  EXPECT_FALSE((*GetIdentifier(db(), owned))->format);

  // No pass links to this card, so the same change to lost goes through and drops the person. From
  // lost it can still be withdrawn, but withdrawn is final: going back to active is refused.
  const int64_t loose = Card(p, "600");
  ASSERT_TRUE(UpdateIdentifier(db(), loose, lost).ok());
  EXPECT_FALSE((*GetIdentifier(db(), loose))->person_id);
  IdentifierUpdate withdraw;
  withdraw.state = "withdrawn";
  ASSERT_TRUE(UpdateIdentifier(db(), loose, withdraw).ok());
  IdentifierUpdate back;
  back.state = "active";
  EXPECT_EQ(UpdateIdentifier(db(), loose, back).message(),
            "идентификатор изъят — изъятие необратимо, статус изменить нельзя");
  // An update without fields is accepted even on a withdrawn identifier, and it leaves the version
  // alone.
  const int64_t v = Version(db());
  EXPECT_TRUE(UpdateIdentifier(db(), loose, {}).ok());
  EXPECT_EQ(Version(db()), v);
  EXPECT_TRUE(IsNotFound(DeleteIdentifier(db(), 999)));
}

// Card codes are stored in lower case and compared so, in every state of the identifier being
// written; PIN identifiers are never compared; other types keep their codes as typed.
TEST_F(StoreTest, IdentifierCodeUniqueness) {
  const int64_t ann = Person(), boris = Person();
  // The rows run in order against one store, and the errors quote ids given to earlier rows. The
  // created ones are: card abc1 is 1, card ff00 is 2, badges ABC1 and abc1 are 3 and 4, and the
  // PINs are 5 to 7. Adding or removing a row that creates something shifts the ids in later
  // messages and in the updates after the loop.
  struct Case {
    const char* name;
    IdentifierCreate in;
    std::string error;   // empty: created
    std::string stored;  // the stored code when created
  } cases[] = {
      {"card in upper case", {.person_id = ann, .type = "card", .code = " ABC1 "}, "", "abc1"},
      {"same card in lower case",
       {.person_id = boris, .type = "card", .code = "abc1"},
       "identifier \"card\" \"abc1\" is already in use by identifierId 1",
       ""},
      {"same card in mixed case",
       {.type = "card", .code = "AbC1"},
       "identifier \"card\" \"abc1\" is already in use by identifierId 1",
       ""},
      {"withdrawn duplicate",
       {.state = "withdrawn", .type = "card", .code = "ABC1"},
       "identifier \"card\" \"abc1\" is already in use by identifierId 1",
       ""},
      {"lost duplicate",
       {.state = "lost", .type = "card", .code = "abc1"},
       "identifier \"card\" \"abc1\" is already in use by identifierId 1",
       ""},
      {"card type in another case", {.type = " Card ", .code = "FF00"}, "", "ff00"},
      {"same card under the type in yet another case",
       {.person_id = boris, .type = "card", .code = "ff00"},
       "identifier \"card\" \"ff00\" is already in use by identifierId 2",
       ""},
      {"other type as typed", {.type = "badge", .code = "ABC1"}, "", "ABC1"},
      {"other type, other case", {.type = "badge", .code = "abc1"}, "", "abc1"},
      {"other type, same code",
       {.type = "badge", .code = "ABC1"},
       "identifier \"badge\" \"ABC1\" is already in use by identifierId 3",
       ""},
      {"other type in another case, same code",
       {.type = " Badge", .code = "ABC1"},
       "identifier \"badge\" \"ABC1\" is already in use by identifierId 3",
       ""},
      {"PIN of one person", {.person_id = ann, .type = "pin", .code = "1234"}, "", "1234"},
      {"same PIN of another", {.person_id = boris, .type = "pin", .code = "1234"}, "", "1234"},
      {"same PIN in upper-case type", {.type = "PIN", .code = " 1234 "}, "", "1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t version = Version(db());
    auto id = CreateIdentifier(db(), c.in);
    if (!c.error.empty()) {
      EXPECT_EQ(id.status().code(), StatusCode::kAlreadyExists) << id.status().message();
      EXPECT_EQ(id.status().message(), c.error);
      // A refused duplicate must not raise the version, because nothing was stored.
      EXPECT_EQ(Version(db()), version);
      continue;
    }
    ASSERT_TRUE(id.ok()) << id.status().message();
    EXPECT_EQ((*GetIdentifier(db(), *id))->code, c.stored);
    // The type is kept as the code is: trimmed and in lower case.
    EXPECT_EQ((*GetIdentifier(db(), *id))->type, text::ToLower(text::TrimSpace(c.in.type)));
  }
  // An update may repeat the code in any case; a type change into a code in use is refused, a
  // change to card lower-cases the code.
  IdentifierUpdate repeat;
  repeat.code = "ABC1";
  EXPECT_TRUE(UpdateIdentifier(db(), 1, repeat).ok());
  IdentifierUpdate to_card;
  to_card.type = "card";
  EXPECT_EQ(UpdateIdentifier(db(), 4, to_card).message(),
            "identifier \"card\" \"abc1\" is already in use by identifierId 1");
  // Badge 3 holds "ABC1", which would become "abc1" as a card and collide with card 1. Withdrawing
  // it first makes no difference: the state of the identifier being written does not exempt it.
  IdentifierUpdate withdraw;
  withdraw.state = "withdrawn";
  ASSERT_TRUE(UpdateIdentifier(db(), 3, withdraw).ok());
  EXPECT_EQ(UpdateIdentifier(db(), 3, to_card).message(),
            "identifier \"card\" \"abc1\" is already in use by identifierId 1");
  IdentifierUpdate to_upper_badge;
  to_upper_badge.type = "BADGE";
  ASSERT_TRUE(UpdateIdentifier(db(), 4, to_upper_badge).ok());
  EXPECT_EQ((*GetIdentifier(db(), 4))->type, "badge");
  // Turning the gate identifier into a card rewrites EE11 as ee11. This does not count as a
  // forbidden change of code, because only the type was given.
  const int64_t gate = *CreateIdentifier(db(), {.type = "gate", .code = "EE11"});
  ASSERT_TRUE(UpdateIdentifier(db(), gate, to_card).ok());
  EXPECT_EQ((*GetIdentifier(db(), gate))->code, "ee11");
  // Reissue: the new code is lower-cased and checked; a PIN may be reissued to a PIN in use.
  EXPECT_EQ(ReissueIdentifier(db(), gate, "EE11").status().message(),
            "новый код должен отличаться от текущего");
  EXPECT_EQ(ReissueIdentifier(db(), gate, "ABC1").status().message(),
            "identifier \"card\" \"abc1\" is already in use by identifierId 1");
  auto renewed = ReissueIdentifier(db(), gate, "EE12");
  ASSERT_TRUE(renewed.ok()) << renewed.status().message();
  EXPECT_EQ((*GetIdentifier(db(), renewed->new_identifier_id))->code, "ee12");
  // Identifier 5 already has the PIN 1234 and is reissued with the same value. The rule that a new
  // code must differ, which stopped the card above, does not hold for PINs.
  auto pin = ReissueIdentifier(db(), 5, "1234");
  EXPECT_TRUE(pin.ok()) << pin.status().message();
}

// A store of the schema before card codes were lower-cased: the migration lower-cases the card
// codes (other types keep theirs), raises the version, and leaves two cards in use that then
// share a code for an operator; they are listed and the slice leaves the code out.
TEST(PermissionsMigration, LowerCasesCardCodes) {
  db::testing::TempStores stores("permapi");
  // Only the first two migrations are copied into this directory, so opening the store with it
  // yields the older schema. Opening the same store again without it applies the rest. The block
  // below closes the old handle before that second opening.
  const std::string older = stores.File("older");
  std::filesystem::create_directories(older);
  for (const auto& f :
       std::filesystem::directory_iterator(db::testing::MigrationsDir("permissions"))) {
    const std::string name = f.path().filename().string();
    if (name.starts_with("0001_") || name.starts_with("0002_"))
      std::filesystem::copy(f.path(), older + "/" + name);
  }
  {
    auto old = stores.Open("permissions", older);
    ASSERT_TRUE(old.ok()) << old.status().message();
    db::Store& db = **old;
    ASSERT_TRUE(db.Exec("INSERT INTO persons (display_name) VALUES ('Ann'), ('Boris');").ok());
    // The ids follow the order of the values, 1 to 9. Cards 1, 2 and 3 differ only in the case of
    // the code, with 3 withdrawn; 4 has no twin; 7 and 8 differ in the type's spelling too; 5 and
    // 9 are the same for badges; 6 is a PIN. These rows can only be written under the older
    // schema.
    ASSERT_TRUE(db.Exec("INSERT INTO identifiers (person_id, state, type, code) VALUES "
                        "(1, 'active', 'card', 'ABC1'), (2, 'active', 'card', 'abc1'), "
                        "(NULL, 'withdrawn', 'card', 'Abc1'), (1, 'active', 'Card', 'DEAD'), "
                        "(1, 'active', 'badge', 'XY'), (1, 'active', 'pin', '1234'), "
                        "(1, 'active', ' Card', 'FF00'), (2, 'active', 'card', 'ff00'), "
                        "(2, 'active', 'BADGE', 'XY');")
                    .ok());
    ASSERT_TRUE(db.Exec("INSERT INTO perm_meta (key, value) VALUES ('version', '7');").ok());
    // The old schema refuses a second PIN equal to the first.
    EXPECT_FALSE(
        db.Exec("INSERT INTO identifiers (person_id, type, code) VALUES (2, 'pin', '1234');").ok());
  }
  auto migrated = stores.Open("permissions");
  ASSERT_TRUE(migrated.ok()) << migrated.status().message();
  db::Store& db = **migrated;
  std::vector<std::string> codes;
  ASSERT_TRUE(
      db.Query("SELECT code FROM identifiers ORDER BY identifier_id;", {}, [&](const db::Row& r) {
          codes.push_back(r.Text(0));
          return Status::Ok();
        }).ok());
  // Ordered by id, so each position is a row from the insert above. The withdrawn card 3 is
  // lower-cased as well, while the badges keep "XY".
  EXPECT_EQ(codes, (std::vector<std::string>{"abc1", "abc1", "abc1", "dead", "XY", "1234", "ff00",
                                             "ff00", "XY"}));
  // Types are kept trimmed and in lower case, as the codes of cards are.
  std::vector<std::string> types;
  ASSERT_TRUE(
      db.Query("SELECT type FROM identifiers ORDER BY identifier_id;", {}, [&](const db::Row& r) {
          types.push_back(r.Text(0));
          return Status::Ok();
        }).ok());
  EXPECT_EQ(types, (std::vector<std::string>{"card", "card", "card", "card", "badge", "pin", "card",
                                             "card", "badge"}));
  // The version was stored as 7 before the reopening, and the migrations applied then raise it by
  // two. A later migration that also raises it would change this number.
  EXPECT_EQ(Version(db), 9);
  // Cards whose types differ only in case are twins like those whose codes do.
  auto ambiguous = ListAmbiguousCardCodes(db);
  ASSERT_TRUE(ambiguous.ok()) << ambiguous.status().message();
  // Only cards in use are compared. For abc1 that leaves 1 and 2, since 3 is withdrawn; for ff00
  // it is 7 and 8. Badges 5 and 9 also share a code, but they are not cards and are not listed.
  ASSERT_EQ(ambiguous->size(), 2u);
  EXPECT_EQ((*ambiguous)[0].type, "card");
  EXPECT_EQ((*ambiguous)[0].code, "abc1");
  EXPECT_EQ((*ambiguous)[0].identifier_ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ((*ambiguous)[1].code, "ff00");
  EXPECT_EQ((*ambiguous)[1].identifier_ids, (std::vector<int64_t>{7, 8}));
  EXPECT_TRUE(LogAmbiguousCardCodes(db).ok());
  auto hw = stores.Open("config");
  ASSERT_TRUE(hw.ok()) << hw.status().message();
  Store s{*migrated, *hw};
  auto slice = BuildPermSlice(s, kSerial, std::chrono::system_clock::now());
  ASSERT_TRUE(slice.ok()) << slice.status().message();
  Json doc = Json::parse(PermSliceText(*slice));
  EXPECT_FALSE(doc["identifiersByCode"].contains("card|abc1"));
  EXPECT_FALSE(doc["identifiersByCode"].contains("card|ff00"));
  // Keys in the slice are the type and the code joined by a bar. Card 4 is the counterpart to the
  // missing ones: its code has a single holder, so it is kept.
  EXPECT_EQ(doc["identifiersByCode"]["card|dead"]["identifierId"], 4);
  EXPECT_FALSE(doc["identifiersByCode"].contains("badge|XY")) << "two badges in use share it";
  // A new card is refused while the code is ambiguous; withdrawing one resolves it.
  EXPECT_EQ(CreateIdentifier(db, {.type = "card", .code = "ABC1"}).status().code(),
            StatusCode::kAlreadyExists);
  IdentifierUpdate withdraw;
  withdraw.state = "withdrawn";
  // Withdrawing one of each pair leaves a single holder in use, so the list becomes empty and the
  // slice again maps card|abc1 to identifier 1.
  ASSERT_TRUE(UpdateIdentifier(db, 2, withdraw).ok());
  ASSERT_TRUE(UpdateIdentifier(db, 8, withdraw).ok());
  EXPECT_TRUE(ListAmbiguousCardCodes(db)->empty());
  slice = BuildPermSlice(s, kSerial, std::chrono::system_clock::now());
  ASSERT_TRUE(slice.ok());
  EXPECT_EQ(Json::parse(PermSliceText(*slice))["identifiersByCode"]["card|abc1"]["identifierId"],
            1);
  // PINs may now coincide.
  EXPECT_TRUE(CreateIdentifier(db, {.person_id = 2, .type = "pin", .code = "1234"}).ok());
}

TEST_F(StoreTest, ReissueMovesLinksAndSpan) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto day = [](const char* s) { return *text::ParseRFC3339(s); };
  using Opt = std::optional<std::string>;
  // Today is 2025-05-01 in each row, and the new start is always today. The first row had a span
  // of 60 days, from 2024-01-10 to 2024-03-10, and 60 days from today is 2025-06-30. When the old
  // start is missing, unreadable or later than the end, no span can be taken and the old end is
  // kept. An open end stays open.
  struct Case {
    Opt from, to;
    Opt want_to;
  } cases[] = {
      {"2024-01-10", "2024-03-10", "2025-06-30"}, {std::nullopt, "2024-03-10", "2024-03-10"},
      {"2024-02-01", "2024-01-01", "2024-01-01"}, {"2024-01-10", std::nullopt, std::nullopt},
      {"x", "2024-03-10", "2024-03-10"},
  };
  for (const auto& c : cases) {
    auto [from, to] = ReissueValidity(c.from, c.to, day("2025-05-01T09:00:00Z"));
    EXPECT_EQ(from, Opt("2025-05-01"));
    EXPECT_EQ(to, c.want_to);
  }

  const int64_t p = Person();
  const int64_t card = Card(p, "700");
  const int64_t pass_a = Pass({.person_id = p}), pass_b = Pass({.person_id = p});
  ASSERT_TRUE(ReplacePassIdentifierLinks(db(), pass_a, {card}).ok());
  // Zero, negative and repeated ids are ignored, so this pass ends up with one link. The check
  // after the reissue sees exactly one id because of it.
  ASSERT_TRUE(ReplacePassIdentifierLinks(db(), pass_b, {card, 0, -1, card}).ok());
  EXPECT_EQ(ReissueIdentifier(db(), card, " 700 ").status().message(),
            "новый код должен отличаться от текущего");
  EXPECT_EQ(ReissueIdentifier(db(), card, " ").status().message(), "code is required");
  auto r = ReissueIdentifier(db(), card, "701");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // A reissue moves the links on both passes to the new identifier. The old one is withdrawn and
  // loses its person, so it cannot be reissued again.
  EXPECT_EQ(r->moved_pass_ids, (std::vector<int64_t>{pass_a, pass_b}));
  auto old = GetIdentifier(db(), card);
  EXPECT_EQ((*old)->state, "withdrawn");
  EXPECT_FALSE((*old)->person_id);
  EXPECT_EQ(*ListPassIdentifierLinks(db(), pass_b), std::vector<int64_t>{r->new_identifier_id});
  EXPECT_EQ(ReissueIdentifier(db(), card, "702").status().message(),
            "идентификатор уже изъят — перевыпуск невозможен");
  // No new credential for a blacklisted owner.
  ASSERT_TRUE(UpdatePerson(db(), p, PersonUpdate{.state = "archived"}).ok());
  EXPECT_EQ(ReissueIdentifier(db(), r->new_identifier_id, "703").status().message(),
            "personId 1 is blacklisted");
}

TEST_F(StoreTest, PassesAsRequestsAndDocuments) {
  PersonCreate host_in;
  host_in.can_escort = true;
  // The ids are 1, 2 and 3 in this order, and later messages quote 2 for the host and 3 for the
  // person who may not escort.
  const int64_t p = Person(), host = Person(host_in), plain = Person();
  // A comment of the wrong type, here the number 5, counts as missing. The escort host must be
  // another person and must have can_escort set.
  struct CreateCase {
    PassCreate in;
    std::string message;
  } creates[] = {
      {{.pass_id_present = true, .person_id = p},
       "passId задаётся сервером и не принимается при создании пропуска"},
      {{.person_id = 0}, "personId is required"},
      {{.person_id = p, .state = "request"},
       "заявка на пропуск: комментарий обязателен (props.requestComment)"},
      {{.person_id = p, .state = "request", .props = Json{{"requestComment", 5}}},
       "заявка на пропуск: комментарий обязателен (props.requestComment)"},
      {{.person_id = p, .quota = 5, .remaining_uses = 7}, "remainingUses cannot exceed quota"},
      {{.person_id = p, .escort_host_person_id = p}, "escort host must differ from the pass owner"},
      {{.person_id = p, .escort_host_person_id = plain},
       "escortHostPersonId 3 is not an authorized escort (canEscort=false)"},
      {{.person_id = p, .time_mode = "night"}, "invalid timeMode \"night\""},
      {{.person_id = p, .valid_to = "31.12.2025"},
       "invalid validTo \"31.12.2025\": expected YYYY-MM-DD"},
  };
  for (const auto& c : creates) EXPECT_EQ(CreatePass(db(), c.in).status().message(), c.message);
  // Without a quota there is no limit for the remaining uses to exceed, so 7 is accepted here,
  // while 7 against a quota of 5 is refused above.
  EXPECT_TRUE(CreatePass(db(), {.person_id = p, .remaining_uses = 7}).ok());

  const int64_t doc = Pass({.person_id = p, .valid_to = "2025-06-30", .quota = 10});
  auto stored = GetPass(db(), doc);
  EXPECT_EQ((*stored)->state, "active");
  EXPECT_EQ((*stored)->time_mode, "normal");
  const std::string extend_only =
      "пропуск — документ: срок можно только продлевать; для сокращения срока выдайте новый "
      "пропуск";
  const std::string top_up_only =
      "пропуск — документ: кратность можно только пополнять; для уменьшения выдайте новый пропуск";
  auto immutable = [](const char* label) {
    return std::string("пропуск — документ: поле ") + label +
           " неизменяемо, выдайте новый пропуск (разрешены: продление, пополнение кратности, "
           "привязка "
           "идентификатора, смена состояния)";
  };
  // The rows run in order on one pass, and each accepted change is the base for the next. The end
  // date starts at 2025-06-30: 06-01 is refused, 07-31 accepted, then it is cleared. After that
  // even 2030-01-01 is refused, because no end date is longer than any date. The quota goes the
  // same way from 10: 8 refused, 12 accepted, cleared, then 10 refused. Repeating the stored time
  // mode passes, although changing it does not.
  struct UpdateCase {
    PassUpdate in;
    std::string message;  // empty: accepted
  } updates[] = {
      {{.valid_to = {true, true, "2025-06-01"}}, extend_only},
      {{.valid_to = {true, true, "2025-07-31"}}, ""},
      {{.quota = {true, true, 8}}, top_up_only},
      {{.quota = {true, true, 12}}, ""},
      {{.time_mode = "normal", .ignore_time = false}, ""},
      {{.time_mode = "short"}, immutable("«время доступа»")},
      {{.person_id = host}, immutable("«персона»")},
      {{.state = "request"},
       "пропуск — документ: выданный пропуск нельзя вернуть в состояние заявки"},
      {{.state = "revoked"}, ""},
      {{.state = "active"}, ""},
      {{.props = Json{{"a", 1}}}, immutable("«параметры»")},
      {{.escort_host_person_id = {true, true, host}}, ""},
      {{.valid_to = {true, false, ""}}, ""},
      {{.valid_to = {true, true, "2030-01-01"}}, extend_only},
      {{.quota = {true, false, 0}}, ""},
      {{.quota = {true, true, 10}}, top_up_only},
  };
  for (const auto& c : updates) {
    Status st = UpdatePass(db(), doc, c.in);
    EXPECT_EQ(st.message(), c.message);
  }
  EXPECT_FALSE((*GetPass(db(), doc))->valid_to);

  // A request stays editable, as the change of time mode and quota below shows, but its only way
  // forward by update is to become active.
  const int64_t req =
      Pass({.person_id = p, .state = "request", .props = Json{{"requestComment", "guest"}}});
  EXPECT_EQ(UpdatePass(db(), req, {.state = "suspended"}).message(),
            "заявка на пропуск: допустим только выпуск (state=active) или отклонение (удаление)");
  EXPECT_EQ(UpdatePass(db(), req, {.props = Json::object()}).message(),
            "заявка на пропуск: комментарий обязателен (props.requestComment)");
  EXPECT_TRUE(UpdatePass(db(), req, {.time_mode = "short", .quota = {true, true, 3}}).ok());
  // The same empty props were refused just above. They pass here because this update also issues
  // the pass, and the comment is required only of a request.
  EXPECT_TRUE(UpdatePass(db(), req, {.state = "active", .props = Json::object()}).ok());
  EXPECT_EQ((*GetPass(db(), req))->state, "active");

  // Issuing a request of a person blacklisted since is refused; so is an escort host that is not
  // active.
  const int64_t later =
      Pass({.person_id = plain, .state = "request", .props = Json{{"requestComment", "x"}}});
  ASSERT_TRUE(UpdatePerson(db(), plain, PersonUpdate{.state = "archived"}).ok());
  EXPECT_EQ(UpdatePass(db(), later, {.state = "active"}).message(), "personId 3 is blacklisted");
  ASSERT_TRUE(UpdatePerson(db(), host, PersonUpdate{.state = "suspended"}).ok());
  EXPECT_EQ(CreatePass(db(), {.person_id = p, .escort_host_person_id = host}).status().message(),
            "escortHostPersonId 2 is not active (state=suspended)");

  // Deleting a pass that does not exist is reported and leaves the version alone; a real deletion
  // raises it by one.
  const int64_t v = Version(db());
  EXPECT_TRUE(IsNotFound(DeletePass(db(), 999)));
  EXPECT_EQ(Version(db()), v);
  EXPECT_TRUE(DeletePass(db(), req).ok());
  EXPECT_EQ(Version(db()), v + 1);
}

TEST_F(StoreTest, PassLinksAndCleanup) {
  // The objects get ids 1, 2 and 3. The door has an ordinary tag and a route tag but no
  // components, the two-way door gets components 0 and 1 below, and the third belongs to another
  // controller.
  const int64_t door = AddAccessObject(hw(), kSerial, "door", "{}", {"Lobby", "route:North"});
  const int64_t two = AddAccessObject(hw(), kSerial, "door_2way", "{}", {"Garage"});
  const int64_t foreign = AddAccessObject(hw(), "999", "door", "{}", {"Roof"});
  ASSERT_TRUE(hw().Exec("INSERT INTO access_object_components (access_object_id, component_type, "
                        "component_acc_obj_no) "
                        "VALUES (?,'reader',0),(?,'reader',1);",
                        {two, two})
                  .ok());
  const int64_t p = Person();
  const int64_t pass = Pass({.person_id = p});
  const int64_t req =
      Pass({.person_id = p, .state = "request", .props = Json{{"requestComment", "c"}}});

  // The object exists, but under another serial, and the message is the same as for an unknown id.
  EXPECT_EQ(ReplacePassAccessObjectLinks(s_, pass, {{foreign, {}}}, kSerial).message(),
            "accessObjectId 3 not found");
  EXPECT_EQ(ReplacePassAccessObjectLinks(s_, pass, {{door, {0}}}, kSerial).message(),
            "компонентные права недоступны для accessObjectId 1");
  EXPECT_EQ(ReplacePassAccessObjectLinks(s_, pass, {{two, {5}}}, kSerial).message(),
            "componentAccObjNo 5 is not a component of accessObjectId 2");
  EXPECT_EQ(ReplacePassAccessObjectLinks(s_, req, {{door, {}}}, kSerial).message(),
            "заявка на пропуск: объекты доступа назначаются при выпуске пропуска");
  ASSERT_TRUE(
      ReplacePassAccessObjectLinks(s_, pass, {{two, {1, 0, 1}}, {door, {}}, {two, {}}}, kSerial)
          .ok());
  EXPECT_EQ(*ListPassAccessObjectLinks(db(), pass), (std::vector<int64_t>{door, two}));
  // The two-way door was first given with the scope {1, 0, 1} and then with none, so no
  // restriction to components remains.
  EXPECT_TRUE(ListPassAccessObjectScopes(db(), pass)->empty());  // the last scope given wins
  EXPECT_TRUE(IsNotFound(ReplacePassAccessObjectLinks(s_, 999, {}, kSerial)));

  // One tag rule: a link in another letter case is valid and admits where the object's tag does.
  EXPECT_EQ(ReplacePassTagLinks(s_, pass, {{"Cellar", {}}}, kSerial).message(),
            "tag \"Cellar\" not found");
  // The first two entries are the same tag once trimmed and lower-cased, and they match the
  // object's "Lobby". The route tag is accepted as a link, yet the list of valid links below
  // leaves it out.
  ASSERT_TRUE(ReplacePassTagLinks(
                  s_, pass, {{" lobby", {}}, {"lobby", {{"door_2way", "in"}}}, {"route:North", {}}},
                  kSerial)
                  .ok());
  EXPECT_EQ(*ListValidPassTagLinks(s_, pass, kSerial), std::vector<std::string>{"lobby"});
  auto opts = ListPassTagOptions(s_, kSerial, 20);
  ASSERT_TRUE(opts.ok());
  // Recent tags appear in the lower-case form of the link, the full list in the spelling on the
  // objects. The route tag and "Roof", which belongs to the other controller, are not offered.
  EXPECT_EQ(opts->ToJson().dump(), R"({"recentTags":["lobby"],"allTags":["Garage","Lobby"]})");

  auto sides = LoadAccessObjectSideDomains(s_.hw.get());
  ASSERT_TRUE(sides.ok());
  // Types and classes are trimmed and lower-cased. The class "both" restricts nothing, so its
  // entry is dropped instead of stored.
  EXPECT_EQ(*NormalizeTagAccessClasses(*sides, {{"Door_2Way", " IN "}, {"turnstile", "both"}}),
            (AccessClasses{{"door_2way", "in"}}));
  EXPECT_EQ(NormalizeTagAccessClasses(*sides, {{"door", "in"}}).status().message(),
            "тип объекта доступа \"door\" не поддерживает классы доступа");
  EXPECT_EQ(NormalizeTagAccessClasses(*sides, {{"door_2way", "up"}}).status().message(),
            "недопустимый класс доступа \"up\" для типа \"door_2way\": допустимы in, out");
  // Negative numbers and repeats are left out of a parsed scope.
  EXPECT_EQ(ParseComponentScope(std::string("[5,-1,5]")), std::vector<int64_t>{5});

  // The cleanup removes the link to the route tag and, after the object is gone, its links.
  ASSERT_TRUE(db().Exec("INSERT INTO pass_access_objects (pass_id, access_object_id) VALUES (?,?);",
                        {pass, foreign})
                  .ok());
  // The link to the other controller's object was added by raw SQL, since
  // ReplacePassAccessObjectLinks refuses it. The cleanup removes several kinds of rows but raises
  // the version once for the whole run.
  const int64_t v = Version(db());
  auto stats = CleanupStalePermissionRefs(s_, kSerial);
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  EXPECT_EQ(
      stats->ToJson().dump(),
      R"({"passAccessObjectLinksRemoved":1,"passTagLinksRemoved":1,"permTagUsageRemoved":1})");
  EXPECT_EQ(Version(db()), v + 1);
  EXPECT_EQ(*ListPassTagLinks(db(), pass), std::vector<std::string>{"lobby"});

  // Only usage rows stale: removed without a version change.
  ASSERT_TRUE(db().Exec("INSERT INTO perm_tag_usage (controller_serial, tag) VALUES (?, 'Gone');",
                        {kSerial})
                  .ok());
  // Usage rows only feed suggestions such as the recent tags, so their removal does not count as a
  // change of permissions.
  stats = CleanupStalePermissionRefs(s_, kSerial);
  EXPECT_EQ(stats->perm_tag_usage_removed, 1);
  EXPECT_EQ(Version(db()), v + 1);

  // The last access objects of the controller deleted: every access-object and tag link goes,
  // and a new object that gets the old tag is not reached through the pass.
  ASSERT_TRUE(hw().Exec("DELETE FROM access_object_tags;").ok());
  ASSERT_TRUE(hw().Exec("DELETE FROM access_objects WHERE controller_serial=?;", {kSerial}).ok());
  stats = CleanupStalePermissionRefs(s_, kSerial);
  ASSERT_TRUE(stats.ok()) << stats.status().message();
  // The door and the two-way door were still linked. The version is v + 2 because the run before
  // this one removed usage rows alone.
  EXPECT_EQ(stats->pass_access_object_links_removed, 2);
  EXPECT_EQ(stats->pass_tag_links_removed, 1);
  EXPECT_EQ(Version(db()), v + 2);
  EXPECT_TRUE(ListPassAccessObjectLinks(db(), pass)->empty());
  EXPECT_TRUE(ListPassTagLinks(db(), pass)->empty());
  // The new object takes the tag the pass was once linked by. Had the link survived, the pass
  // would open it; the slice shows the tag leading to the object but the pass leading to neither.
  const int64_t lobby = AddAccessObject(hw(), kSerial, "door", "{}", {"Lobby"});
  EXPECT_TRUE(ListValidPassTagLinks(s_, pass, kSerial)->empty());
  auto slice = BuildPermSlice(s_, kSerial, std::chrono::system_clock::now());
  ASSERT_TRUE(slice.ok()) << slice.status().message();
  Json doc = Json::parse(PermSliceText(*slice));
  EXPECT_EQ(doc["passToTagIds"][std::to_string(pass)], Json::array());
  EXPECT_EQ(doc["passToAccessObjectIds"][std::to_string(pass)], Json::array());
  EXPECT_EQ(doc["tagToAccessObjectIds"]["lobby"], Json::array({lobby}));
  // Without a hardware store every check passes and nothing is cleaned.
  Store perm_only{s_.db, nullptr};
  EXPECT_TRUE(ReplacePassTagLinks(perm_only, pass, {{"anything", {}}}, kSerial).ok());
  EXPECT_EQ(CleanupStalePermissionRefs(perm_only, kSerial)->pass_tag_links_removed, 0);
}

TEST_F(StoreTest, PinFactor) {
  // An empty message means that the PIN is valid. Blanks around it are trimmed first, so " 1234 "
  // passes, and the allowed length runs from 4 to 12 digits.
  for (auto [pin, message] :
       {std::pair{"   ", "pin is required"}, std::pair{"123", "pin must be 4-12 digits"},
        std::pair{"1234567890123", "pin must be 4-12 digits"},
        std::pair{"12a4", "pin must contain digits only"}, std::pair{" 1234 ", ""}}) {
    EXPECT_EQ(ValidatePIN(pin).message(), message) << pin;
  }
  const int64_t p = Person();
  // At the default cost and at a low one; the row keeps the cost it was written at.
  auto h1 = HashPIN(" 4321 ", {});
  auto h2 = HashPIN("4321", kdf::Argon2Params{1, 64, 1});
  ASSERT_TRUE(h1.ok() && h2.ok());
  EXPECT_EQ(h1->verifier.size(), 43u);
  EXPECT_EQ(h1->salt.size(), 22u);
  // The same PIN hashed twice gets different salts, so stored verifiers cannot be compared with
  // each other; checking a PIN has to go through VerifyPIN.
  EXPECT_NE(h1->salt, h2->salt);
  EXPECT_EQ(h1->algorithm, "argon2id$v=1$m=65536,t=3,p=2");
  EXPECT_EQ(h2->algorithm, "argon2id$v=1$m=64,t=1,p=1");
  EXPECT_TRUE(IsNotFound(SetPersonAuthFactor(db(), 99, "pin", *h1, 4, "active")));
  const int64_t v = Version(db());
  // The second pass replaces the factor of the first. VerifyPIN gets only the PIN and the row, so
  // it must take the cost from the stored algorithm text, and rows written at different costs keep
  // working.
  for (const PinHash* h : {&*h1, &*h2}) {
    ASSERT_TRUE(SetPersonAuthFactor(db(), p, "pin", *h, 4, "active").ok());
    auto row = GetPersonAuthFactor(db(), p, "pin");
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ((*row)->algorithm, h->algorithm);
    EXPECT_TRUE(VerifyPIN("4321", **row)) << h->algorithm;
    EXPECT_FALSE(VerifyPIN("4322", **row)) << h->algorithm;
  }
  EXPECT_EQ(Version(db()), v + 2);
  // The result tells whether a factor was removed. The second call finds none, returns false and
  // leaves the version at v + 3.
  EXPECT_TRUE(*DeletePersonAuthFactor(db(), p, "pin"));
  EXPECT_FALSE(*DeletePersonAuthFactor(db(), p, "pin"));
  EXPECT_EQ(Version(db()), v + 3);
}

TEST(PolicyNames, SlugsAndTags) {
  // Cyrillic letters are transliterated and the hard sign is dropped. A run of other signs becomes
  // a single underscore, none at the ends: the blank and the number sign before 2 give one. An
  // accented Latin letter has no replacement and is lost, and a label with nothing left gets the
  // fallback "condition".
  for (auto [label, slug] :
       {std::pair{"Охрана склада №2", "ohrana_sklada_2"}, std::pair{" Въезд — VIP ", "vezd_vip"},
        std::pair{"Щука", "schuka"}, std::pair{"Ёлка", "elka"}, std::pair{"Журнал-1", "zhurnal_1"},
        std::pair{"Café", "caf"}, std::pair{"Lunch Break 2", "lunch_break_2"},
        std::pair{"!!!", "condition"}}) {
    EXPECT_EQ(SlugifyConditionName(label), slug) << label;
  }
  EXPECT_EQ(SlugifyPresenceZoneName("!!!"), "presence");
  // A label whose slug comes out as "condition" is named "presence" as well, just like one with no
  // usable characters.
  EXPECT_EQ(SlugifyPresenceZoneName("Condition"), "presence");
  EXPECT_EQ(SlugifyRouteName("..."), "route");
  EXPECT_EQ(PerimeterNameFromTag(" Perimeter: Hall A "), "Hall A");
  EXPECT_EQ(PerimeterNameFromTag("PERIMETER:Hall A"), "Hall A");
  EXPECT_TRUE(IsPerimeterTag("perimeter:"));
  // A bare prefix is a perimeter tag with an empty name, so a caller must check the name before
  // using it.
  EXPECT_EQ(PerimeterNameFromTag("perimeter:"), "");
  EXPECT_FALSE(IsPolicyTag("perimeters:x"));
  // The prefix is matched in any letter case, while the mode is returned in lower case. The result
  // is the name followed by the mode.
  EXPECT_EQ(ConditionNameFromTag("CONDITION_REQUIRE_ABSENT:night"),
            (std::pair<std::string, std::string>{"night", "require_absent"}));
  EXPECT_EQ(ConditionNameFromTag("condition_require:night").second, "require");
  EXPECT_FALSE(IsConditionTag("condition_required:x"));
}

TEST_F(StoreTest, UniqueNamesAndCatalogues) {
  for (const char* n : {"night", "night_2"}) {
    ASSERT_TRUE(db().Exec("INSERT INTO conditions (name) VALUES (?);", {std::string(n)}).ok());
  }
  // The search tries the plain name first and then numbers upwards, so with night and night_2
  // taken it gives night_3. Once night is deleted the plain name is free again, even though
  // night_2 still exists.
  EXPECT_EQ(*UniquePolicyName(db(), "conditions", "night"), "night_3");
  ASSERT_TRUE(db().Exec("DELETE FROM conditions WHERE name='night';").ok());
  EXPECT_EQ(*UniquePolicyName(db(), "conditions", "night"), "night");
  ASSERT_TRUE(UpsertRoute(db(), "a", {}).ok());
  // Despite its name, the result lists the routes that are missing. Names are trimmed and blanks
  // skipped, but repeats are kept, so "b" comes back twice. A null store reports nothing missing.
  EXPECT_EQ(*RouteNamesExist(&db(), {"a", " ", "b", " b "}), (std::vector<std::string>{"b", "b"}));
  EXPECT_TRUE(RouteNamesExist(nullptr, {"x"})->empty());
  // A zone created again under the name of a deleted one does not take its members over.
  ASSERT_TRUE(UpsertPresenceZone(db(), "Lobby", {}).ok());
  const int64_t p = Person();
  ASSERT_TRUE(ReplacePersonPresenceZones(db(), p, {" Lobby", "Lobby", ""}).ok());
  // One unknown zone refuses the whole list, and the next check shows that the earlier membership
  // is still in place.
  EXPECT_EQ(ReplacePersonPresenceZones(db(), p, {"Lobby", "x"}).message(),
            "unknown presence zone: x");
  EXPECT_EQ(*ListPersonPresenceZones(db(), p), std::vector<std::string>{"Lobby"});
  ASSERT_TRUE(
      ExecPermMutation(db(), "DELETE FROM presence_zones WHERE name=?;", {std::string("Lobby")})
          .ok());
  ASSERT_TRUE(UpsertPresenceZone(db(), "Lobby", {}).ok());
  EXPECT_TRUE(ListPersonPresenceZones(db(), p)->empty());
}

TEST_F(StoreTest, OutboxReconcilers) {
  const int64_t p = Person();
  // The payloads below name person 1 and pass 1, which are these two rows. One remaining use is
  // set on purpose below the debit of 3.
  const int64_t pass = Pass({.person_id = p, .quota = 5, .remaining_uses = 1});
  const int64_t v = Version(db());
  // Each row goes to the condition reconciler first and to the quota one only if the first does
  // not claim it. Kinds are trimmed but compared in exact case, so "Condition.Set" and
  // "Quota.Debit" are claimed by neither. An undecodable payload is claimed and reported as an
  // error, whereas person 0 or an unknown key is claimed without one.
  struct Case {
    std::string op, kind, payload;
    bool handled;
    StatusCode code;
  } cases[] = {
      {"c1", " condition.set ", R"({"personId":1,"conditionKey":" night ","value":""})", true,
       StatusCode::kOk},
      {"c2", "condition.set",
       R"({"personId":1,"conditionKey":"night","value":"x","validUntil":"2026-12-31T00:00:00Z"})",
       true, StatusCode::kOk},
      {"c3", "Condition.Set", R"({"personId":1,"conditionKey":"night"})", false, StatusCode::kOk},
      {"c4", "condition.set", R"({"personId":0,"conditionKey":"night"})", true, StatusCode::kOk},
      {"c5", "condition.clear", R"({"personId":1,"conditionKey":"gone"})", true, StatusCode::kOk},
      {"c6", "condition.set", "not json", true, StatusCode::kInvalidArgument},
      {"q1", "quota.debit", R"({"passId":1,"amount":3})", true, StatusCode::kOk},
      {"q1", "quota.debit", R"({"passId":1,"amount":3})", true, StatusCode::kOk},
      {"q2", " quota.debit ", R"({"passId":1,"counterCode":"visits"})", true, StatusCode::kOk},
      {"", "quota.debit", R"({"passId":1})", true, StatusCode::kOk},
      {"q3", "Quota.Debit", R"({"passId":1})", false, StatusCode::kOk},
      {"q4", "quota.debit", "[", true, StatusCode::kInvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.kind);
    permoutbox::ReconcileResult r =
        permoutbox::ReconcileConditionOutbox(&db(), c.op, c.kind, c.payload);
    if (!r.handled) r = permoutbox::ReconcileQuotaOutbox(&db(), c.op, c.kind, c.payload);
    EXPECT_EQ(r.handled, c.handled);
    EXPECT_EQ(r.error.code(), c.code) << r.error.message();
  }
  auto conds = permoutbox::LoadAllPersonConditions(&db());
  // c1 and c2 name the same condition once the key is trimmed, so the later entry replaces the
  // earlier one and a single row with its value and expiry remains.
  ASSERT_EQ(conds->size(), 1u);
  EXPECT_EQ((*conds)[0].value, "x");
  EXPECT_EQ((*conds)[0].expires_at, "2026-12-31T00:00:00Z");
  // Taking 3 from 1 stops at zero; the remaining uses do not go negative.
  EXPECT_EQ((*GetPass(db(), pass))->remaining_uses, 0);
  auto log = db().QueryRow("SELECT count(*) FROM pass_counter_debit_log;");
  // Four debits are accepted, counting the repeated q1 and the one with an empty op, but only two
  // rows are logged. Being handled does not mean that a row was written.
  EXPECT_EQ((*log)->Int(0), 2);
  // The reconcilers write conditions and counters without raising the version.
  EXPECT_EQ(Version(db()), v);
  auto counters = permoutbox::LoadAllPassCounters(&db());
  ASSERT_EQ(counters->size(), 1u);
  EXPECT_EQ((*counters)[0].remaining_uses, 0);
  // A payload that can never decode is parked after a bounded number of attempts.
  EXPECT_FALSE(permoutbox::ShouldParkOutboxEntry(1, InvalidArgumentError("x")));
  EXPECT_TRUE(permoutbox::ShouldParkOutboxEntry(permoutbox::kOutboxMaxDecodeAttempts,
                                                InvalidArgumentError("x")));
  // An unavailable store may recover, so such an entry is not parked even at attempt 99. The
  // attempt limit applies to the decoding error above.
  EXPECT_FALSE(permoutbox::ShouldParkOutboxEntry(99, UnavailableError("busy")));
}

}  // namespace
}  // namespace acs::permapi
