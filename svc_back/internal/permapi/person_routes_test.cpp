// Person and identifier routes through the real router: paths, methods and statuses, the journal
// records and notifications of each change, reissue, and a PIN's code kept out of every answer,
// record and message.
#include <algorithm>

#include <gtest/gtest.h>

#include "common/text/text.h"
#include "svc_back/internal/permapi/test_fixture.h"

namespace acs::permapi {
namespace {

// Sends requests through Call and compares each answer with what the request left behind in the
// journal_, in published_ and in the database s_.db. NewPerson and NewIdentifier create the rows
// that later literal paths such as persons/1 or identifiers/2 point at, so the order of creations
// inside a test matters. The journal and the published messages pile up from request to request,
// which is why a test clears them before a request whose records it counts or reads by index. Some
// steps go straight to the store or to SQL, to set up passes, links, dates and long lists.
class PersonRoutesTest : public ApiTest {
 protected:
  // A failed creation gives 0 instead of reading personId out of an error body. The check is an
  // EXPECT because a gtest ASSERT cannot be used in a function that returns a value; a test that
  // cannot go on without the id asserts on it itself.
  int64_t NewPerson(const std::string& body = R"({"displayName":"Ann"})") {
    auto r = Call("POST", "/api/v1/persons", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json()["personId"].get<int64_t>() : 0;
  }
  // There is no default body here, unlike for a person: an identifier without type and code is
  // refused.
  int64_t NewIdentifier(const std::string& body) {
    auto r = Call("POST", "/api/v1/identifiers", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json()["identifierId"].get<int64_t>() : 0;
  }
  // Everything that left the back end: answers given to the test, journal records, notifications.
  std::string Everything() {
    // Joins the texts in which a code could show up, so that one find covers them all. Answers are
    // not gathered here; the test adds their bodies to a string of its own. The two change sets
    // are optional and are tested before they are read.
    std::string all;
    for (const auto& e : journal_.Events()) {
      all += e.summary;
      if (e.changes_before) all += e.changes_before->dump();
      if (e.changes_after) all += e.changes_after->dump();
      for (const auto& r : e.refs) all += r.label;
    }
    for (const auto& p : published_) all += p.body.dump();
    return all;
  }
};

TEST_F(PersonRoutesTest, StatusTable) {
  const int64_t ann = NewPerson();
  // The rows below name personId 1 literally, so the test stops here if the first person got
  // another id.
  ASSERT_EQ(ann, 1);
  // A row is method, path, body, expected status and expected error, with nullptr where no error
  // text is given. No row is expected to change data, so person 1 stays as created. Some rows fix
  // which check wins: GET on identifiers/x/reissue is 405 although the id is bad too, while POST
  // on the same path gets as far as the id and is 400. An unknown tail, as in persons/1/unknown,
  // is answered as a bad id and not as 404.
  const std::vector<RouteCase> cases = {
      {"GET", "/api/v1/persons/1", "", 200, nullptr},
      {"GET", "/api/v1/persons/1/", "", 200, nullptr},
      {"GET", "/api/v1/persons/99", "", 404, "not found"},
      {"PUT", "/api/v1/persons/99", "{}", 404, "not found"},
      {"DELETE", "/api/v1/persons/99", "", 404, "not found"},
      {"PATCH", "/api/v1/persons/1", "{}", 405, "method not allowed"},
      {"PUT", "/api/v1/persons", "{}", 405, "method not allowed"},
      {"GET", "/api/v1/persons/abc", "", 400, "invalid personId"},
      {"GET", "/api/v1/persons/1/unknown", "", 400, "invalid personId"},
      {"GET", "/api/v1/persons/0/custom-fields", "", 400, "invalid personId"},
      {"GET", "/api/v1/persons/1/custom-fields", "", 200, nullptr},
      {"POST", "/api/v1/persons/import", "{}", 400, "нет строк для импорта"},
      {"POST", "/api/v1/persons", R"({"personId":5})", 400,
       "personId задаётся сервером и не принимается при создании персоны"},
      {"POST", "/api/v1/persons", R"({"x":1})", 400, "json: unknown field \"x\""},
      {"POST", "/api/v1/persons", R"({"state":"gone"})", 400, "invalid person state \"gone\""},
      {"POST", "/api/v1/persons", R"({"requiresEscort":true,"canEscort":true})", 400,
       kEscortFlagsConflictMessage.data()},
      {"PUT", "/api/v1/persons/1", R"({"kind":"  "})", 400, "kind is required"},
      {"PUT", "/api/v1/persons/1", R"({"personFieldTemplateId":3})", 400, nullptr},
      {"GET", "/api/v1/identifiers/abc", "", 400, "invalid identifierId"},
      {"GET", "/api/v1/identifiers/x/reissue", "", 405, "method not allowed"},
      {"POST", "/api/v1/identifiers/x/reissue", R"({"code":"1"})", 400, "invalid identifierId"},
      {"POST", "/api/v1/identifiers/77/reissue", R"({"code":"1"})", 404, "not found"},
      {"GET", "/api/v1/identifiers?personId=x", "", 400, "invalid personId"},
      {"GET", "/api/v1/identifiers?personId=1", "", 200, nullptr},
      {"DELETE", "/api/v1/identifiers/77", "", 404, "not found"},
      {"PATCH", "/api/v1/identifiers", "{}", 405, "method not allowed"},
      {"POST", "/api/v1/identifiers", R"({"identifierId":3,"type":"card","code":"1"})", 400,
       "identifierId задаётся сервером и не принимается при создании идентификатора"},
      {"POST", "/api/v1/identifiers", R"({"type":"card"})", 400, "type and code are required"},
      {"POST", "/api/v1/identifiers", R"({"type":"card","code":"9","state":"lost","personId":1})",
       400, "идентификатор в статусе «утеряно» нельзя выдать персоне"},
      {"POST", "/api/v1/identifiers", R"({"type":"card","code":"9","personId":42})", 400,
       "personId 42 not found"},
  };
  // Each creation in the rows is refused, so person 1 still owns nothing when the list is asked
  // for below. The %20 on both sides of the 1 decodes to spaces, which the personId filter
  // ignores.
  ExpectRoutes(cases);
  // The identifier list of an owner without identifiers is null.
  EXPECT_EQ(Call("GET", "/api/v1/identifiers?personId=%201%20").body, "null\n");
}

// A long list goes out in pieces as the store reads it (flushed before the end), with the bytes
// of the whole list written at once; one person is one piece.
TEST_F(PersonRoutesTest, TheListGoesOutInPiecesWithTheBytesOfTheWholeList) {
  // One person is the smallest list that is not null; 3000 are enough to need several flushes.
  for (int n : {1, 3000}) {
    SCOPED_TRACE(n);
    // Removes the rows of the pass before, so that the count below is exactly n.
    ASSERT_TRUE(s_.db->Exec("DELETE FROM persons;").ok());
    // The recursive query yields i = 1..n and inserts all rows in one statement, without thousands
    // of requests. Names and props differ from row to row, so a lost, doubled or swapped row
    // changes the bytes. requires_escort is 0 throughout, so the alternating can_escort never
    // forms the forbidden pair of flags.
    ASSERT_TRUE(s_.db
                    ->Exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE "
                           "i < ?) INSERT INTO persons (state, display_name, kind, "
                           "requires_escort, can_escort, props_json, created_at, updated_at) "
                           "SELECT 'active', 'Иванова Мария ' || i, 'person', 0, i % 2, "
                           "'{\"tab\":\"' || i || '\"}', datetime('now'), datetime('now') FROM k;",
                           {int64_t{n}})
                    .ok());
    // The reference for the comparison: the same rows collected into one vector, in person_id
    // order.
    auto all = ListPersons(*s_.db);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), static_cast<size_t>(n));
    // The handler is called with a recorder of the test's own because the number of flushes is
    // checked as well as the answer.
    testing::ResponseRecorder rec;
    http::Request req = testing::NewRequest("GET", "/api/v1/persons");
    handler_(rec, req);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.result_headers().Get("Content-Type"), "application/json; charset=utf-8");
    // The newline at the end is part of the answer, after the closing bracket of the list.
    EXPECT_EQ(rec.body(), json::Write(JsonListOrNull(*all)) + "\n");
    // For a single person no number of flushes is demanded, only the right bytes.
    if (n > 1) {
      EXPECT_GE(rec.flushes(), 3);
    }
  }
}

TEST_F(PersonRoutesTest, PersonLifeIsJournaledAndAnnounced) {
  // With no persons the list is written as null and not as an empty array.
  EXPECT_EQ(Call("GET", "/api/v1/persons").body, "null\n");
  // Every member is left out, so the defaults apply and the display name stays empty; that is why
  // the summary below names the person by id.
  const int64_t id = NewPerson("{}");
  ASSERT_GT(id, 0);
  // Exactly one record: the GET before the creation left none.
  ASSERT_EQ(journal_.Events().size(), 1u);
  EXPECT_EQ(journal_.Events()[0].type_code, "person.created");
  EXPECT_EQ(journal_.Events()[0].summary, "Создана персона: персона 1");
  EXPECT_EQ(journal_.Events()[0].source.topic, "api:/api/v1/persons");
  // The list message goes out before the message of the item itself.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"person_list_change", "person_item_change"}));
  EXPECT_EQ(published_[0].body["payload"],
            Json::parse(R"({"addedPersonIds":[1],"removedPersonIds":[]})"));

  // An empty update changes nothing but is still journaled and announced.
  const int64_t v = Version(*s_.db);
  auto same = Call("PUT", "/api/v1/persons/1", "{}");
  EXPECT_EQ(same.status, 200);
  // UpdatePerson finds no column to set and returns before the versioned update, so the version
  // read after the creation still holds.
  EXPECT_EQ(Version(*s_.db), v);
  EXPECT_EQ(journal_.Events().back().type_code, "person.updated");

  // The spaces around the name are trimmed before storing. The requiresEscort flag stored here is
  // what the canEscort request further down collides with.
  auto named = Call("PUT", "/api/v1/persons/1", R"({"displayName":" Bo ","requiresEscort":true})");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json()["displayName"], "Bo");
  const auto upd = journal_.Events().back();
  EXPECT_EQ(upd.summary, "Изменена персона: Bo");
  EXPECT_EQ((*upd.changes_before)["displayName"], "");
  EXPECT_EQ((*upd.changes_after)["displayName"], "Bo");
  // The stored flag counts against the one given.
  EXPECT_EQ(Call("PUT", "/api/v1/persons/1", R"({"canEscort":true})").json()["error"],
            std::string(kEscortFlagsConflictMessage));

  // Deleting removes the passes and purges the runtime state of person and passes.
  struct Purges : RuntimeCleanup {
    // Pass 1 fails and pass 2 succeeds, so the expected list {1, 2} shows that a failed purge
    // neither stops the next one nor changes the answer to the deletion. The id is noted before
    // the status is chosen, so failed attempts are seen too.
    Status PurgePassRuntime(int64_t id) override {
      passes.push_back(id);
      return id == 1 ? InternalError("runtime store down") : Status::Ok();
    }
    // Fails for every id, and the deletion must still be answered with status ok.
    Status PurgePersonRuntime(int64_t id) override {
      persons.push_back(id);
      return InternalError("runtime store down");
    }
    std::vector<int64_t> persons, passes;
  } purges;
  // The server is given the address of a local object, so purges has to live until the last
  // request that can delete a person.
  server_->SetRuntimeCleanup(&purges);
  PassCreate pc;
  pc.person_id = id;
  // Two passes of the same person, with ids 1 and 2, so that the order of the purges can be
  // checked as well.
  ASSERT_TRUE(CreatePass(*s_.db, pc).ok());
  ASSERT_TRUE(CreatePass(*s_.db, pc).ok());
  // Drops the messages of the creation and the updates, leaving those of the deletion for Topics.
  published_.clear();
  auto del = Call("DELETE", "/api/v1/persons/1");
  EXPECT_EQ(del.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(purges.persons, std::vector<int64_t>{1});
  EXPECT_EQ(purges.passes, (std::vector<int64_t>{1, 2}));
  // Only the list message is sent; a creation also sends the one of the item.
  EXPECT_EQ(Topics(), std::vector<std::string>{"person_list_change"});
  EXPECT_EQ(journal_.Events().back().type_code, "person.deleted");
  EXPECT_EQ(journal_.Events().back().summary, "Удалена персона: Bo");
  // DeletePersonTx runs no DELETE on passes itself, so this checks that they go together with the
  // persons row.
  auto passes = ListPasses(*s_.db);
  ASSERT_TRUE(passes.ok());
  EXPECT_TRUE(passes->empty());
  // A refused deletion purges nothing.
  EXPECT_EQ(Call("DELETE", "/api/v1/persons/1").status, 404);
  EXPECT_EQ(purges.persons.size(), 1u);
}

TEST_F(PersonRoutesTest, IdentifierOwnerRulesAndEvents) {
  const int64_t ann = NewPerson();
  // The code is given in capitals with spaces around it; it is trimmed and lowered before it is
  // stored.
  const int64_t card = NewIdentifier(R"({"type":"card","code":" C-1 ","personId":1})");
  auto got = Call("GET", "/api/v1/identifiers/1").json();
  EXPECT_EQ(got["code"], "c-1");  // a card code is kept in lower case
  EXPECT_EQ(got["kind"], "card");
  const auto created = journal_.Events().back();
  EXPECT_EQ(created.summary, "Создан идентификатор: c-1");
  ASSERT_EQ(created.refs.size(), 3u);  // identifier, owner, operator
  EXPECT_EQ(created.refs[1].label, "Ann");
  // The owner's id in the recorded changes comes with the owner's name, so the record can be read
  // without looking the person up.
  ASSERT_EQ(created.change_labels.size(), 1u);
  EXPECT_EQ(created.change_labels[0].label, "Ann");

  // Linked to a pass, the owner stays.
  PassCreate pc;
  pc.person_id = ann;
  auto pass = CreatePass(*s_.db, pc);
  ASSERT_TRUE(pass.ok());
  // From here on identifier 1 is tied to the pass, and the refusals below rest on this link.
  ASSERT_TRUE(ReplacePassIdentifierLinks(*s_.db, *pass, {card}).ok());
  // Only the state is given, yet the request is refused as a detachment: "lost" would take the
  // owner away, and a linked identifier has to keep its owner.
  EXPECT_EQ(Call("PUT", "/api/v1/identifiers/1", R"({"state":"lost"})").json()["error"],
            "identifierId 1 is linked to passId 1 and cannot be detached");
  EXPECT_EQ(Call("PUT", "/api/v1/identifiers/1", R"({"code":"C-2"})").json()["error"],
            "код идентификатора неизменяем — используйте операцию перевыпуска");
  // The given code is compared in its stored form: "C-1" becomes "c-1", equals the code in the row
  // and counts as unchanged, so the new format is written.
  auto same_code = Call("PUT", "/api/v1/identifiers/1", R"({"code":"C-1","format":"w26"})");
  EXPECT_EQ(same_code.status, 200) << same_code.body;
  EXPECT_EQ(same_code.json()["format"], "w26");
  // A member missing from the body leaves its value alone; only an explicit null clears the owner.
  EXPECT_EQ(same_code.json()["personId"], ann);

  // Reissue: a new identifier takes the links, the old is withdrawn; two events, then the
  // notifications in order.
  ASSERT_TRUE(
      s_.db->Exec("UPDATE identifiers SET valid_from='2024-01-01', valid_to='2024-01-31';", {})
          .ok());
  // The same comparison in lower case makes "C-1" the current code. The refusal leaves identifier
  // 1 in use, as the reissue that follows succeeds on it.
  EXPECT_EQ(Call("POST", "/api/v1/identifiers/1/reissue", R"({"code":"C-1"})").json()["error"],
            "новый код должен отличаться от текущего");
  // Both are cleared so that the indexes below count from the first record and message of the
  // reissue.
  published_.clear();
  journal_.Clear();
  // The trailing slash is accepted here just as it is on a GET.
  auto re = Call("POST", "/api/v1/identifiers/1/reissue/", R"({"code":"C-2"})");
  ASSERT_EQ(re.status, 201) << re.body;
  // This is identifier 2, the id written out literally in a later request.
  const int64_t fresh = re.json()["identifierId"].get<int64_t>();
  const std::string today = LocalDate(std::chrono::system_clock::now());
  // The new validity starts today and keeps the length of the old one: 2024-01-01 to 2024-01-31
  // spans 30 days, so validTo is today plus 30, and not the old end date.
  EXPECT_EQ(re.json()["validFrom"], today);
  EXPECT_EQ(re.json()["validTo"], DateFromDayNumber(*DateDayNumber(today) + 30));
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"identifier.withdrawn", "identifier.issued"}));
  // The third reference ties the two records together: the withdrawn identifier points to its
  // replacement, the issued one to what it replaced.
  EXPECT_EQ(journal_.Events()[0].refs[2].role, "replacement");
  EXPECT_EQ(journal_.Events()[1].refs[2].role, "replaced");
  EXPECT_EQ((*journal_.Events()[0].context)["reason"], "reissue");
  // One list message covers both identifiers, each of them then has an item message, and the
  // changed pass comes last.
  EXPECT_EQ(Topics(),
            (std::vector<std::string>{"identifier_list_change", "identifier_item_change",
                                      "identifier_item_change", "pass_identifiers_change"}));
  // The pass now lists the new identifier alone; the link of the old one was moved, not copied.
  EXPECT_EQ(published_[3].body["payload"],
            (Json{{"passId", *pass}, {"identifierIds", Json::array({fresh})}}));
  // A withdrawn identifier is final: it can be neither reissued again nor, as the next request
  // shows, set back to active.
  EXPECT_EQ(Call("POST", "/api/v1/identifiers/1/reissue", R"({"code":"C-3"})").json()["error"],
            "идентификатор уже изъят — перевыпуск невозможен");
  EXPECT_EQ(Call("PUT", "/api/v1/identifiers/1", R"({"state":"active"})").json()["error"],
            "идентификатор изъят — изъятие необратимо, статус изменить нельзя");

  // Without pass links, "lost" drops the owner, and so does null.
  const int64_t spare = NewIdentifier(R"({"type":"card","code":"S","personId":1})");
  // The same request that was refused for the linked card goes through here, since no pass holds
  // the spare one.
  auto lost = Call("PUT", "/api/v1/identifiers/" + std::to_string(spare), R"({"state":"lost"})");
  EXPECT_EQ(lost.status, 200);
  // An identifier without an owner has no personId member at all, rather than one that is null.
  EXPECT_FALSE(lost.json().contains("personId"));
  const auto refs = journal_.Events().back().refs;  // the owner before is referenced
  EXPECT_TRUE(std::any_of(refs.begin(), refs.end(),
                          [](const journalapi::Ref& r) { return r.label == "Ann"; }));
  const std::string other =
      "/api/v1/identifiers/" +
      std::to_string(NewIdentifier(R"({"type":"card","code":"T","personId":1})"));
  EXPECT_EQ(Call("PUT", other, R"({"personId":null})").status, 200);
  EXPECT_FALSE(Call("GET", other).json().contains("personId"));
  // The replacement is linked to the pass: its owner stays.
  EXPECT_EQ(Call("PUT", "/api/v1/identifiers/2", R"({"personId":null})").json()["error"],
            "identifierId 2 is linked to passId 1 and cannot be detached");
  published_.clear();
  // The spare identifier has neither an owner nor a pass by now, so its deletion needs no message
  // about pass links.
  EXPECT_EQ(Call("DELETE", "/api/v1/identifiers/" + std::to_string(spare)).status, 200);
  EXPECT_EQ(Topics(), std::vector<std::string>{"identifier_list_change"});

  // A pass limited to one identifier keeps its limit: that identifier cannot be deleted, since
  // the pass would then take every card of its holder. With a second link it can.
  published_.clear();
  journal_.Clear();
  const std::string only = "/api/v1/identifiers/" + std::to_string(fresh);
  auto refused = Call("DELETE", only);
  // The request is well formed and only the present state of the pass stands against it, hence 409
  // and not 400.
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.json()["error"],
            "identifierId " + std::to_string(fresh) + " is the only identifier of passId " +
                std::to_string(*pass) +
                ": link another identifier to the pass or delete the pass first");
  // The identifier and its link are both still there, and nothing was recorded or announced, so
  // the refusal left no partial change.
  EXPECT_EQ(Call("GET", only).status, 200);
  EXPECT_EQ(ListPassIdentifierLinks(*s_.db, *pass).value(), std::vector<int64_t>{fresh});
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(journal_.Events().empty());
  const int64_t second = NewIdentifier(R"({"type":"card","code":"U","personId":1})");
  // The call sets the whole list of links, so the identifier already linked has to be named again
  // next to the new one.
  ASSERT_TRUE(ReplacePassIdentifierLinks(*s_.db, *pass, {fresh, second}).ok());
  EXPECT_EQ(Call("DELETE", only).status, 200);
  // The link went with the deleted identifier. Now the second one is the only link left, so the
  // rule protects it in turn, as the last request shows.
  EXPECT_EQ(ListPassIdentifierLinks(*s_.db, *pass).value(), std::vector<int64_t>{second});
  EXPECT_EQ(Call("DELETE", "/api/v1/identifiers/" + std::to_string(second)).status, 409);
}

// Names, texts and codes are bounded where they are written, by the bounds the field services and
// the journal read them with: a card code by what a reader reports, every other text by the text
// bound. A refused write stores and announces nothing.
TEST_F(PersonRoutesTest, NamesTextsAndCodesAreBoundedWhereWritten) {
  // Gives the PUT cases a row to aim at, and a stored name that has to survive them.
  const int64_t ann = NewPerson();
  // Two of the strings are one byte over their bounds, 1025 and 257 bytes, and big is 1048576
  // bytes. All are ASCII letters, so bytes and characters count the same.
  const std::string big(1 << 20, 'a'), text(text::kMaxTextBytes + 1, 'b'),
      card(text::kMaxCardCodeBytes + 1, 'c');
  // Builds a request body from text members. Whatever is not a text, such as the numeric personId
  // or an array, comes in through extra.
  auto body = [](std::initializer_list<std::pair<const char*, std::string>> members,
                 Json extra = Json::object()) {
    for (const auto& [k, v] : members) extra[k] = v;
    return json::Write(extra);
  };
  const Json owned = {{"personId", ann}};
  struct Case {
    // No status is listed, since every case expects 400. The error is compared whole and comes in
    // two wordings: "must be at most" names a single field, while "text of 1025 bytes, at most
    // 1024" follows the place of the text in the body, as in enumOptions[1]. For codes the type
    // decides the bound: 256 bytes for a card, 1024 for a badge.
    std::string method, path, body, error;
  } cases[] = {
      {"POST", "/api/v1/persons", body({{"displayName", big}}),
       "displayName must be at most 1024 bytes"},
      {"POST", "/api/v1/persons", body({{"displayName", "Ann"}, {"kind", text}}),
       "kind must be at most 1024 bytes"},
      {"PUT", "/api/v1/persons/1", body({{"displayName", text}}),
       "displayName must be at most 1024 bytes"},
      {"POST", "/api/v1/identifiers", body({{"type", "card"}, {"code", card}}, owned),
       "code must be at most 256 bytes"},
      {"POST", "/api/v1/identifiers", body({{"type", "card"}, {"code", std::string(5000, 'd')}}),
       "code must be at most 256 bytes"},
      {"POST", "/api/v1/identifiers", body({{"type", "badge"}, {"code", text}}),
       "code must be at most 1024 bytes"},
      {"POST", "/api/v1/identifiers", body({{"type", text}, {"code", "1"}}),
       "type must be at most 1024 bytes"},
      {"POST", "/api/v1/identifiers", body({{"type", "card"}, {"code", "1"}, {"format", text}}),
       "format must be at most 1024 bytes"},
      {"POST", "/api/v1/identifiers", body({{"type", "card"}, {"code", "1"}, {"kind", text}}),
       "kind must be at most 1024 bytes"},
      // Templates, field definitions and policies: every text of the body, named by its place.
      {"POST", "/api/v1/pass-templates", body({{"name", text}}),
       "name: text of 1025 bytes, at most 1024"},
      {"POST", "/api/v1/identifier-templates", body({{"name", "T"}, {"cardKind", big}}),
       "cardKind: text of 1048576 bytes, at most 1024"},
      {"POST", "/api/v1/person-field-definitions", body({{"name", text}, {"dataType", "string"}}),
       "name: text of 1025 bytes, at most 1024"},
      {"POST", "/api/v1/person-field-definitions",
       body({{"name", "Dept"}, {"dataType", "enum"}}, {{"enumOptions", {"a", text}}}),
       "enumOptions[1]: text of 1025 bytes, at most 1024"},
      {"POST", "/api/v1/person-field-templates", body({{"name", text}}),
       "name: text of 1025 bytes, at most 1024"},
      {"POST", "/api/v1/person-import-templates", body({{"name", text}}),
       "name: text of 1025 bytes, at most 1024"},
      {"PUT", "/api/v1/persons/1/custom-fields",
       json::Write(Json{{"values", {{{"fieldDefinitionId", 1}, {"value", text}}}}}),
       "values[0].value: text of 1025 bytes, at most 1024"},
      {"POST", "/api/v1/perimeters", body({{"name", text}}), "name must be at most 1024 bytes"},
      {"PUT", "/api/v1/conditions/c1", body({{"label", text}}),
       "label: text of 1025 bytes, at most 1024"},
      {"POST", "/api/v1/presence-zones", body({{"label", "Zone"}, {"description", big}}),
       "description: text of 1048576 bytes, at most 1024"},
  };
  for (const auto& c : cases) {
    // The error is part of the trace because many cases share the same method and path.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.error);
    // Cleared for each case, so that the emptiness checked after the call speaks of this request
    // alone.
    published_.clear();
    journal_.Clear();
    auto r = Call(c.method, c.path, c.body);
    // Only the start of the body is printed, so that a megabyte of text cannot flood the output if
    // a check fails.
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    EXPECT_EQ(r.json()["error"], c.error);
    EXPECT_TRUE(published_.empty());
    EXPECT_TRUE(journal_.Events().empty());
  }
  // The refused PUT with an overlong name did not reach the stored row.
  EXPECT_EQ(Call("GET", "/api/v1/persons/1").json()["displayName"], "Ann");
  // At the bound itself a text is taken; a reissue is bounded as a creation is.
  const std::string longest_card(text::kMaxCardCodeBytes, 'e');
  // 256 bytes exactly is accepted. The letters are in lower case already, so the code reads back
  // unchanged.
  const int64_t id = NewIdentifier(body({{"type", "card"}, {"code", longest_card}}, owned));
  EXPECT_EQ(Call("GET", "/api/v1/identifiers/" + std::to_string(id)).json()["code"], longest_card);
  // NewPerson itself expects 201, so the name of exactly 1024 bytes needs no further check.
  NewPerson(body({{"displayName", std::string(text::kMaxTextBytes, 'f')}}));
  auto re = Call("POST", "/api/v1/identifiers/" + std::to_string(id) + "/reissue",
                 body({{"code", card}}));
  EXPECT_EQ(re.status, 400);
  EXPECT_EQ(re.json()["error"], "code must be at most 256 bytes");
}

TEST_F(PersonRoutesTest, PinCodeNeverLeaves) {
  NewPerson();
  // The type is given in capitals with spaces around it, so the secrecy has to hold for the
  // normalized type and not just for a literal "pin".
  const int64_t pin = NewIdentifier(R"({"type":" PIN ","code":"482916","personId":1})");
  // A card serves as the control: its code has to appear in the answers, which proves that the
  // search for the PIN looks at bodies that do carry codes.
  NewIdentifier(R"({"type":"card","code":"CARD-7","personId":1})");
  std::string answers;
  for (const char* target :
       {"/api/v1/identifiers", "/api/v1/identifiers/1", "/api/v1/identifiers?personId=1"}) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 200);
    answers += r.body;
  }
  EXPECT_NE(answers.find("card-7"), std::string::npos);  // card codes are kept in lower case
  // Record 0 is the person and record 1 the PIN. Its summary gives the id where a card's would
  // give the code.
  EXPECT_EQ(journal_.Events()[1].summary, "Создан идентификатор: идентификатор 1");

  // Every code given for a PIN is refused alike, the stored one included; the type stays.
  const std::string path = "/api/v1/identifiers/" + std::to_string(pin);
  // A card accepts its own code as unchanged. If a PIN did the same, the answer would tell a right
  // guess from a wrong one, so both bodies have to get the same status and text.
  for (const char* body : {R"({"code":"482916"})", R"({"code":"000000"})"}) {
    auto r = Call("PUT", path, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"],
              "код идентификатора неизменяем — используйте операцию перевыпуска");
    // Error bodies are searched too, since a message that quoted the given code would give it
    // away.
    answers += r.body;
  }
  // The type decides whether a code is shown, so a PIN cannot be turned into a card, nor a card
  // into a PIN.
  EXPECT_EQ(Call("PUT", path, R"({"type":"card"})").status, 400);
  EXPECT_EQ(Call("PUT", "/api/v1/identifiers/2", R"({"type":"pin"})").status, 400);
  // Two persons may hold the same PIN: a second one equal to the first is created like any other,
  // so no answer tells that a PIN is in use (also without an owner, and for the same person).
  NewPerson(R"({"displayName":"Boris"})");
  for (const char* body :
       {R"({"type":"PIN","code":"482916","personId":2})", R"({"type":"pin","code":" 482916 "})",
        R"({"type":"pin","code":"482916","personId":1})"}) {
    auto dup = Call("POST", "/api/v1/identifiers", body);
    EXPECT_EQ(dup.status, 201) << body << " " << dup.body;
    answers += dup.body;
  }
  // Reissue takes any new PIN, the same one included, without a hint.
  auto re = Call("POST", path + "/reissue", R"({"code":"482916"})");
  // For a card the current code is refused on reissue; for a PIN such a refusal would confirm the
  // guess, so it is taken like any other.
  EXPECT_EQ(re.status, 201) << re.body;
  answers += re.body;
  // The status is left open here; only the body matters, and it joins the others for the search.
  auto upd = Call("PUT", path, R"({"kind":"code"})");
  answers += upd.body;
  EXPECT_EQ(answers.find("482916"), std::string::npos) << answers;
  // Nothing was cleared during this test, so the search covers each record and message since its
  // first request.
  EXPECT_EQ(Everything().find("482916"), std::string::npos) << Everything();
}

}  // namespace
}  // namespace acs::permapi
