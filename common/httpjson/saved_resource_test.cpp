/*
 * Runs the routes of HandleSavedResource against an in-memory map in place of a store. The fixture
 * fills a SavedResource with lambdas over its own members, registers it on a real http::Mux and
 * sends requests through Do, which returns status and body. The test is one long sequence: later
 * steps rely on the notes and journal entries that earlier ones left, and two flags make the list
 * and the journal fail near the end.
 */
#include "common/httpjson/saved_resource.h"

#include <gtest/gtest.h>

#include <map>

#include "common/testing/recorder.h"

namespace acs::httpjson {
namespace {

struct Note {
  int64_t id = 0;
  std::string text;
  json::Json ToJson() const { return json::Json{{"id", id}, {"text", text}}; }
};

// A collection of notes kept in memory, with the journal records it was asked for.
class SavedResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SavedResource<Note> res;
    res.collection = "/notes";
    res.item_id = Int64Param("invalid noteId");
    res.list = [this]() -> Result<std::vector<Note>> {
      // Only the list looks at this flag; save goes on working, which the last POST of the test
      // needs in order to reach the journal failure.
      if (fail_store_) return UnavailableError("store down");
      std::vector<Note> out;
      for (const auto& [id, n] : notes_) out.push_back(n);
      return out;
    };
    res.get = [this](int64_t id) -> Result<std::optional<Note>> {
      auto it = notes_.find(id);
      return it == notes_.end() ? std::optional<Note>() : it->second;
    };
    res.save = [this](http::Request&, std::optional<int64_t> id,
                      const json::Json& body) -> Result<Note> {
      if (!body.contains("text")) return InvalidArgumentError("text required");
      // The argument of value_or is evaluated for a replace too, so a PUT with a text also uses up
      // a number: after POST gives id 1 and one such PUT follows, the next POST gets 3, not 2.
      Note n{id.value_or(next_++), body["text"].get<std::string>()};
      // A replace must not create: without this check PUT /notes/7 would store a new note 7 and
      // answer 200.
      if (id && notes_.count(*id) == 0) return NotFoundError("not found");
      notes_[n.id] = n;
      return n;
    };
    res.remove = [this](int64_t id) {
      // Erasing an id that is not there still returns OK, so a repeated DELETE answers 200 as
      // well.
      notes_.erase(id);
      return Status::Ok();
    };
    res.audit = [this](http::Request&, SavedChange change, const std::optional<Note>& before,
                       const std::optional<Note>& after) {
      // An entry reads change:before>after, with the enum's number and "-" for no record, so
      // replacing text a by b gives "1:a>b". It is added even when the failure flag is set.
      journal_.push_back(std::to_string(static_cast<int>(change)) + ":" +
                         (before ? before->text : "-") + ">" + (after ? after->text : "-"));
      return fail_audit_ ? UnavailableError("journal closed") : Status::Ok();
    };
    res.store_error = [](http::ResponseWriter& w, const Status& st) { WriteStatusError(w, st); };
    res.read_error = [](http::ResponseWriter& w, const Status& st) {
      if (st.ok()) return WriteError(w, 404, "not found");
      WriteServerError(w, st);
    };
    res.audit_failure = [](http::ResponseWriter& w, const Status& st) {
      WriteError(w, 500, "stored, journal failed: " + st.message());
    };
    mux_.SetMethodNotAllowed(MethodNotAllowedAnswer());
    HandleSavedResource(mux_, std::move(res));
  }

  std::pair<int, std::string> Do(const std::string& method, const std::string& target,
                                 const std::string& body = "") {
    testing::ResponseRecorder w;
    http::Request r = testing::NewRequest(method, target, body);
    mux_.ServeHTTP(w, r);
    return {w.code(), w.body()};
  }

  http::Mux mux_;
  std::map<int64_t, Note> notes_;
  int64_t next_ = 1;
  bool fail_store_ = false;
  bool fail_audit_ = false;
  std::vector<std::string> journal_;
};

TEST_F(SavedResourceTest, AnswersAndTheirOrder) {
  using Answer = std::pair<int, std::string>;
  EXPECT_EQ(Do("GET", "/notes"), (Answer{200, "[]\n"}));
  EXPECT_EQ(Do("POST", "/notes/", R"({"text":"a"})"), (Answer{201, R"({"id":1,"text":"a"})"
                                                                   "\n"}));
  EXPECT_EQ(Do("GET", "/notes/1/"), (Answer{200, R"({"id":1,"text":"a"})"
                                                 "\n"}));
  EXPECT_EQ(Do("PUT", "/notes/1", R"({"text":"b"})"), (Answer{200, R"({"id":1,"text":"b"})"
                                                                   "\n"}));
  EXPECT_EQ(Do("PUT", "/notes/1", "{}"), (Answer{400, R"({"error":"text required"})"
                                                      "\n"}));
  // The decoder refuses the empty body before save is called, so the error is "EOF" and not save's
  // "text required".
  EXPECT_EQ(Do("PUT", "/notes/1", ""), (Answer{400, R"({"error":"EOF"})"
                                                    "\n"}));
  EXPECT_EQ(Do("PUT", "/notes/7", R"({"text":"c"})"), (Answer{404, R"({"error":"not found"})"
                                                                   "\n"}));
  EXPECT_EQ(Do("GET", "/notes/7"), (Answer{404, R"({"error":"not found"})"
                                                "\n"}));
  // The id is checked before the method; a deeper path gets the id's refusal.
  EXPECT_EQ(Do("PATCH", "/notes/x"), (Answer{400, R"({"error":"invalid noteId"})"
                                                  "\n"}));
  EXPECT_EQ(Do("GET", "/notes/1/more"), (Answer{400, R"({"error":"invalid noteId"})"
                                                     "\n"}));
  EXPECT_EQ(Do("PATCH", "/notes/1"), (Answer{405, R"({"error":"method not allowed"})"
                                                  "\n"}));
  EXPECT_EQ(Do("DELETE", "/notes"), (Answer{405, R"({"error":"method not allowed"})"
                                                 "\n"}));
  EXPECT_EQ(Do("DELETE", "/notes/1"), (Answer{200, R"({"status":"ok"})"
                                                   "\n"}));
  // Deleting what is not there is journaled as nothing.
  EXPECT_EQ(Do("DELETE", "/notes/1"), (Answer{200, R"({"status":"ok"})"
                                                   "\n"}));
  // The refused PUTs and the second DELETE left no entry. This check has to stand before the
  // failing POST below, which adds an entry of its own.
  EXPECT_EQ(journal_, (std::vector<std::string>{"0:->a", "1:a>b", "2:b>-"}));
  fail_store_ = true;
  EXPECT_EQ(Do("GET", "/notes"), (Answer{500, R"({"error":"store down"})"
                                              "\n"}));
  fail_audit_ = true;
  EXPECT_EQ(Do("POST", "/notes", R"({"text":"d"})"),
            (Answer{500, R"({"error":"stored, journal failed: journal closed"})"
                         "\n"}));
  // The map was empty after the DELETE, so the one note is the one just posted: a journal failure
  // does not undo the save.
  EXPECT_EQ(notes_.size(), 1u);  // the change stays stored
}

}  // namespace
}  // namespace acs::httpjson
