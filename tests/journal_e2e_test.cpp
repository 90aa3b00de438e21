// End-to-end checks of the journal in the real tolm-server: records written by the program itself
// and by the operator and hardware APIs, read back over /api/journal with every filter of the event
// list, alarm acknowledgement, marks, the CSV export parsed back with an independent CSV reader,
// and the hash chain recomputed from the store file once the program has stopped.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalintegrity/chain.h"
#include "tests/support/journal_chain.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::HttpReply;
using testing::ServerProcess;
using testing::ServerProcessOptions;
using testing::WaitUntil;

// The list itself; the tests also append "/export" and "/<id>/marks/<tag>" to this path.
constexpr const char* kEvents = "/api/journal/api/v1/journal/events";
// The list is ordered by time and not by when a row was appended, so the seeded record comes last
// in it although it is added after the others. The toTsMs filter case and the checks on the last
// export row depend on that.
constexpr int64_t kSeededTsMs =
    1000000;  // 1970-01-01 00:16:40 UTC, older than anything the program writes

// A failed request and a body that is not JSON both give a null value, so callers test is_object()
// or check the reply first. The HTTP status is not looked at: an error reply with a JSON body is
// returned like any other.
Json BodyJson(const Result<HttpReply>& r) {
  if (!r.ok()) return Json();
  auto parsed = json::ParseFirst(r->body);
  return parsed.ok() ? *parsed : Json();
}

// A strict RFC 4180 reader (LF or CRLF line ends, quoted fields with doubled quotes, line breaks
// inside quotes). Fails on a quote inside an unquoted field or an unterminated quoted field.
Result<std::vector<std::vector<std::string>>> ParseCsv(std::string_view in, char sep) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  size_t i = 0;
  // True once the current field has content or was opened with a quote. It decides whether a quote
  // may open a field, and it lets an empty quoted field at the very end of the input still count
  // as a field.
  bool field_started = false;
  // A moved-from string has no guaranteed content, hence the explicit clear before the next field
  // is collected.
  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
    field_started = false;
  };
  // The pending field is closed first, so a line with n separators gives n + 1 fields and a
  // trailing separator gives an empty last one.
  auto end_row = [&] {
    end_field();
    rows.push_back(std::move(row));
    row.clear();
  };
  while (i < in.size()) {
    char c = in[i];
    if (!field_started && c == '"') {
      ++i;
      for (;;) {
        if (i >= in.size()) return InvalidArgumentError("unterminated quoted field");
        if (in[i] == '"') {
          // Two quotes stand for one and keep the field open; a single one closes it. The text
          // "b;""c""" between its outer quotes thus reads as b;"c" and the separator inside stays
          // data.
          if (i + 1 < in.size() && in[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(in[i++]);
      }
      field_started = true;
      // After the closing quote only a separator, a line end or the end of the input may follow;
      // the loop then handles that character as usual.
      if (i < in.size() && in[i] != sep && in[i] != '\n' && in[i] != '\r')
        return InvalidArgumentError("text after a closing quote");
      continue;
    }
    if (c == sep) {
      end_field();
      ++i;
    } else if (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n') {
      // Both characters are consumed together, otherwise the LF would end a second, empty row.
      end_row();
      i += 2;
    } else if (c == '\n') {
      end_row();
      ++i;
    } else if (c == '"') {
      return InvalidArgumentError("quote inside an unquoted field");
    } else {
      field.push_back(c);
      field_started = true;
      ++i;
    }
  }
  // The last line may lack a line end. Input that does end with one leaves nothing pending, so no
  // extra empty row appears.
  if (field_started || !row.empty()) end_row();
  return rows;
}

TEST(CsvReader, ReadsQuotedFieldsAndRefusesBrokenOnes) {
  // The first line ends with a separator and so has a third, empty field; the second holds a line
  // break inside quotes and ends with CRLF; the third has no line end at all.
  auto rows = ParseCsv("a;\"b;\"\"c\"\"\";\n\"x\ny\";\"\"\r\nlast", ';');
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (std::vector<std::string>{"a", "b;\"c\"", ""}));
  EXPECT_EQ((*rows)[1], (std::vector<std::string>{"x\ny", ""}));
  EXPECT_EQ((*rows)[2], (std::vector<std::string>{"last"}));
  // One input for each refusal: a quote never closed, a quote inside a plain field, and text after
  // a closing quote.
  EXPECT_FALSE(ParseCsv("\"open", ';').ok());
  EXPECT_FALSE(ParseCsv("a\"b", ';').ok());
  EXPECT_FALSE(ParseCsv("\"a\"b", ';').ok());
}

// Gives the export's date cell in this process's time zone, which SetUp makes the same as the
// server's. Milliseconds are cut off: 1000000 becomes "01.01.1970 00:16:40".
std::string LocalDateTime(int64_t ts_ms) {
  time_t secs = static_cast<time_t>(ts_ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%d.%m.%Y %H:%M:%S", &tm);
  return buf;
}

// What the export writes for a cell: values that a spreadsheet would evaluate get an apostrophe.
std::string SpreadsheetSafe(const std::string& v) {
  // Only the first character counts, so "-5" becomes "'-5" while "a=b" is unchanged. The empty
  // check must come before v[0] is examined.
  if (!v.empty() && (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@')) return "'" + v;
  return v;
}

// Runs a real server for each test. Requests go out either with the service token (Get) or in the
// admin's session (AsAdmin). SeedAccessRecord and ExpectChainLinks work on the store file directly
// and belong between a Stop and the next start.
class JournalEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The server is a separate process and gets the zone through its own environment; the expected
    // date cells are computed here and must agree with the ones it writes.
    ServerProcessOptions o;
    o.env["TZ"] = "UTC";
    auto s = ServerProcess::Start(o);
    ASSERT_TRUE(s.ok()) << s.status().message();
    // Reached only after a successful start: a fatal failure in SetUp keeps the test body from
    // running, so tests may use server_ without a null check.
    server_ = std::move(*s);
  }

  // Needs no operator session, which is why AwaitType can already poll before anyone has signed
  // in.
  Result<HttpReply> Get(const std::string& path) const {
    return server_->ServiceRequest("GET", path);
  }

  // Needs admin_session_ from an earlier SignIn. Records caused this way carry the label "admin",
  // which the test checks on the acknowledgement, the mark and the export.
  Result<HttpReply> AsAdmin(const std::string& method, const std::string& path,
                            const std::string& body = "") const {
    return server_->Request(
        method, path, body,
        {"Cookie: vlx_operator_session=" + admin_session_, "Content-Type: application/json"});
  }

  // Every stored event, newest first, read page by page with the cursor.
  std::vector<Json> AllEvents(const std::string& filter = "", int64_t page = 500) const {
    // The filter is raw query text that starts with "&" and is already percent-encoded; it is
    // repeated on each page along with the cursor.
    std::vector<Json> out;
    std::string cursor;
    // The bound keeps a cursor that never runs out from hanging the test.
    for (int guard = 0; guard < 1000; ++guard) {
      std::string path = std::string(kEvents) + "?limit=" + std::to_string(page) + filter;
      if (!cursor.empty()) path += "&cursor=" + cursor;
      auto r = Get(path);
      EXPECT_TRUE(r.ok() && r->status == 200) << path << (r.ok() ? r->body : r.status().message());
      Json body = BodyJson(r);
      // A failed page has already been reported by the expectation above; stopping here avoids
      // indexing a null value and returns what was read so far.
      if (!body.is_object()) break;
      for (const auto& item : body["items"]) out.push_back(item);
      // A page without nextCursor is the last one.
      if (!body.contains("nextCursor")) break;
      cursor = body["nextCursor"].get<std::string>();
    }
    return out;
  }

  // totalCount covers all matches whatever the limit, so one item per request is enough. A failed
  // request gives -1, which is below any count waited for, so AwaitType simply polls again.
  int64_t CountOfType(const std::string& type) const {
    Json body = BodyJson(Get(std::string(kEvents) + "?limit=1&typeCode=" + type));
    return body.is_object() ? body["totalCount"].get<int64_t>() : -1;
  }

  // The operator API journals on a task of its own: wait until `n` records of `type` are stored.
  void AwaitType(const std::string& type, int64_t n = 1) const {
    // n is the total in the store and not an increase since the call. After a restart the test
    // therefore waits for 2 start records, as the first run's record is still there.
    EXPECT_TRUE(WaitUntil([&] { return CountOfType(type) >= n; })) << type;
  }

  // Returns just the session value, without the cookie's name and attributes, or "" when there is
  // none, as after a refused sign-in. Login and password are pasted into the JSON unescaped, so
  // they must not contain quotes or backslashes.
  std::string SignIn(const std::string& login, const std::string& password, int want_status = 200) {
    auto r = server_->Request("POST", "/api/auth/api/v1/login",
                              "{\"login\":\"" + login + "\",\"password\":\"" + password + "\"}",
                              {"Content-Type: application/json"});
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return "";
    EXPECT_EQ(r->status, want_status) << r->body;
    const std::string& cookie = r->headers["set-cookie"];
    const std::string prefix = "vlx_operator_session=";
    size_t at = cookie.find(prefix);
    if (at == std::string::npos) return "";
    // The value ends at the first attribute or at the end of the header. In
    // "vlx_operator_session=abc; Path=/" the prefix has 21 characters and the semicolon is at 24,
    // which leaves the 3 characters of "abc".
    size_t end = cookie.find(';', at);
    return cookie.substr(at + prefix.size(),
                         end == std::string::npos ? std::string::npos : end - at - prefix.size());
  }

  // Appends one access record to the stopped program's journal, chained like the program chains.
  void SeedAccessRecord() {
    journalintegrity::Row row;
    row.ts_ms = kSeededTsMs;
    row.category = "access";
    row.domain = "access_objects";
    row.type_code = "access.denied";
    row.severity = "notice";
    row.result = "denied";
    // The separator, the quotes and the line break force the export to quote this cell, and the
    // CSV reader must give back exactly this text.
    row.summary = "Проход запрещён; \"вне графика\"\nповторная попытка";
    // The side is later expected as "Вход" in the event's display values, while the raw export has
    // to show the stored code.
    row.context_json = R"({"reasonCode":"deny.schedule","side":"in"})";
    row.changes_json = "[]";
    row.link_changes_json = "[]";
    // The text "Дверь 3" occurs in a label and not in the summary, so the search for it proves
    // that reference labels are searched too.
    row.refs = {{"person", "person", "7", "Иванов И.И."},
                {"access_object", "access_object", "3", "Дверь 3"}};
    row.source_service = "svc_behavior";
    row.source_kind = "mqtt";
    row.source_topic = "acs/decision";
    auto id =
        testing::AppendChainedRow(server_->data_dir() + "/db/journals.sqlite", std::move(row));
    EXPECT_TRUE(id.ok()) << id.status().message();
  }

  // Recomputes every row hash of the stopped program's journal from the stored columns.
  void ExpectChainLinks() {
    auto rows = testing::VerifyJournalChain(server_->data_dir() + "/db/journals.sqlite");
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    // Guards against passing on a nearly empty store, where there would be hardly any links to
    // verify.
    EXPECT_GT(*rows, 10u);
  }

  std::unique_ptr<ServerProcess> server_;
  // The cookie value alone, empty until SignIn has run. The test goes on using it after the
  // restart, so it also relies on sessions outliving the process.
  std::string admin_session_;
};

// Events may come without refs, so the key is checked before it is read. Ids are compared as
// strings, which is why the test turns numeric ids into text first.
bool HasRef(const Json& e, const std::string& type, const std::string& id) {
  if (!e.contains("refs")) return false;
  for (const auto& r : e["refs"])
    if (r["type"] == type && r["id"] == id) return true;
  return false;
}

bool HasRefType(const Json& e, const std::string& type) {
  if (!e.contains("refs")) return false;
  for (const auto& r : e["refs"])
    if (r["type"] == type) return true;
  return false;
}

// A plain byte comparison that respects case; the value under the key must be a string.
bool Contains(const Json& e, const std::string& key, const std::string& needle) {
  return e.contains(key) && e[key].get<std::string>().find(needle) != std::string::npos;
}

// Keeps the order of the events, so comparing two results checks the sequence as well as the
// content.
std::vector<int64_t> Ids(const std::vector<Json>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e["eventId"].get<int64_t>());
  return out;
}

// Returns the first match, which is the newest one in a list from AllEvents, or nullptr. The
// pointer refers into the caller's vector and dies when that vector is reassigned.
const Json* FindType(const std::vector<Json>& events, const std::string& type) {
  for (const auto& e : events)
    if (e["typeCode"] == type) return &e;
  return nullptr;
}

TEST_F(JournalEndToEnd, RecordsOfTheProgramAndItsModulesAreQueriedAcknowledgedMarkedAndExported) {
  // Set one minute back so that every record of this run lies after it, while the seeded one from
  // 1970 lies before. The fromTsMs filter case needs that split.
  const int64_t started_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             60000;
  // The program's own start record.
  AwaitType("back.service_started");

  // Operator API: the default-password sign-in (an alarm), a failed sign-in, a role and an
  // operator.
  admin_session_ = SignIn("admin", "908172");
  ASSERT_FALSE(admin_session_.empty());
  // The default password is changed before anything else passes the gate.
  auto changed = AsAdmin("POST", "/api/auth/api/v1/me/password",
                         R"({"currentPassword":"908172","newPassword":"Admin-Pass-2024!"})");
  ASSERT_TRUE(changed.ok());
  ASSERT_EQ(changed->status, 200) << changed->body;
  // The returned value is dropped on purpose: admin_session_ must keep the session of the earlier
  // sign-in.
  SignIn("admin", "wrong-password", 401);
  auto role = AsAdmin("POST", "/api/auth/api/v1/roles",
                      R"({"code":"shift","name":"Смена","permissions":["journal.events.read"]})");
  ASSERT_TRUE(role.ok());
  ASSERT_EQ(role->status, 201) << role->body;
  const std::string role_id = std::to_string(BodyJson(role)["id"].get<int64_t>());
  auto op =
      AsAdmin("POST", "/api/auth/api/v1/operators",
              R"({"login":"ivan","displayName":"Иван","password":"Shift-Pass-2024!","roleId":)" +
                  role_id + "}");
  ASSERT_TRUE(op.ok());
  ASSERT_EQ(op->status, 201) << op->body;
  const std::string ivan_id = std::to_string(BodyJson(op)["id"].get<int64_t>());
  auto patch =
      AsAdmin("PATCH", "/api/auth/api/v1/operators/" + ivan_id, R"({"displayName":"Иван Петров"})");
  ASSERT_TRUE(patch.ok());
  ASSERT_EQ(patch->status, 200) << patch->body;

  // Hardware API: a line created in the admin's session, changed and removed with the service
  // token.
  auto line = AsAdmin("POST", "/api/hw/api/v1/lines",
                      R"({"lineNo":1,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW0"})");
  ASSERT_TRUE(line.ok());
  ASSERT_EQ(line->status, 201) << line->body;
  auto identity = BodyJson(Get("/api/hw/api/v1/runtime/identity"));
  const std::string serial = identity["controllerSerial"].get<std::string>();
  auto upd = server_->ServiceRequest("PUT", "/api/hw/api/v1/lines/" + serial + "/1",
                                     R"({"baudrate":19200})");
  ASSERT_TRUE(upd.ok());
  ASSERT_EQ(upd->status, 200) << upd->body;
  auto line2 = server_->ServiceRequest(
      "POST", "/api/hw/api/v1/lines",
      R"({"lineNo":2,"lineType":"GATEWAY","baudrate":9600,"port":"/dev/ttyGW1"})");
  ASSERT_TRUE(line2.ok());
  ASSERT_EQ(line2->status, 201) << line2->body;
  auto del = server_->ServiceRequest("DELETE", "/api/hw/api/v1/lines/" + serial + "/2");
  ASSERT_TRUE(del.ok());
  ASSERT_EQ(del->status, 200) << del->body;

  // Everything has to be in the store before the program is stopped, since the later checks
  // compare against a complete journal.
  for (const char* type : {"auth.login_success", "auth.login_failed", "auth.operator_role_created",
                           "auth.operator_updated", "line.created", "line.updated", "line.deleted"})
    AwaitType(type);
  // The test creates a single operator over the API; the other record is one the program writes by
  // itself.
  AwaitType("auth.operator_created", 2);

  // One record from another service that the program cannot produce on its own, written into the
  // stopped program's store with its chain link.
  ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->ReadLog();
  // Must stay between the stop and the restart: the row takes its link from the last one stored,
  // so the program may not be appending at the same time.
  SeedAccessRecord();
  ASSERT_TRUE(server_->Restart().ok()) << server_->ReadLog();
  AwaitType("back.service_started", 2);

  // Alarm: the default-password sign-in is open, is acknowledged once, then is gone from the list.
  std::vector<Json> all = AllEvents();
  const Json* login = FindType(all, "auth.login_success");
  ASSERT_NE(login, nullptr);
  EXPECT_EQ((*login)["alarmRelevant"], true);
  EXPECT_EQ((*login)["summary"], "Оператор вошел в систему с паролем по умолчанию");
  // Copied out because the pointer into `all` is no longer valid once the list is read again
  // below. The same goes for created_id.
  const int64_t login_id = (*login)["eventId"].get<int64_t>();
  // Asks the server anew on each call, so it can be compared before and after the acknowledgement.
  auto alarm_ids = [&] {
    std::vector<int64_t> ids;
    Json body = BodyJson(Get("/api/journal/api/v1/journal/alarms"));
    for (const auto& item : body["items"]) ids.push_back(item["eventId"].get<int64_t>());
    return ids;
  };
  // The exact list also shows that neither the failed sign-in nor the seeded denial counts as an
  // open alarm.
  EXPECT_EQ(alarm_ids(), std::vector<int64_t>{login_id});
  const std::string ack_path =
      "/api/journal/api/v1/journal/alarms/" + std::to_string(login_id) + "/acknowledge";
  // The spaces around the comment are deliberate: the journal record is expected to hold it
  // trimmed.
  auto ack = AsAdmin("POST", ack_path, R"({"comment":" проверено "})");
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->status, 200) << ack->body;
  EXPECT_EQ(ack->body, "{\"eventId\":" + std::to_string(login_id) + ",\"acknowledged\":true}\n");
  // A second acknowledgement is a conflict and not a silent success.
  auto again = AsAdmin("POST", ack_path, "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, "{\"error\":\"alarm already acknowledged\"}\n");
  EXPECT_TRUE(alarm_ids().empty());

  // Mark the line's creation.
  const Json* created = FindType(all, "line.created");
  ASSERT_NE(created, nullptr);
  const int64_t created_id = (*created)["eventId"].get<int64_t>();
  // The tag arrives as " incident-7 " after decoding and must be stored without the outer spaces.
  auto mark = AsAdmin(
      "PUT", std::string(kEvents) + "/" + std::to_string(created_id) + "/marks/%20incident-7%20");
  ASSERT_TRUE(mark.ok());
  EXPECT_EQ(mark->status, 200) << mark->body;
  EXPECT_EQ(BodyJson(mark)["tag"], "incident-7");
  EXPECT_EQ(BodyJson(mark)["added"], true);
  auto tags = BodyJson(Get("/api/journal/api/v1/journal/marks"));
  EXPECT_EQ(json::Write(tags), R"({"items":[{"tag":"incident-7","count":1}]})");

  // The acknowledgement and the mark have added records, and the comparisons below need the full
  // current list. There is no wait here, so both records are expected to be stored by the time
  // their calls answer.
  all = AllEvents();
  const Json* ack_event = FindType(all, "alarm.acknowledged");
  ASSERT_NE(ack_event, nullptr);
  EXPECT_EQ((*ack_event)["actorLabel"], "admin");
  EXPECT_EQ((*ack_event)["context"]["comment"], "проверено");
  EXPECT_TRUE(HasRef(*ack_event, "journal_event", std::to_string(login_id)));
  const Json* mark_event = FindType(all, "journal.mark.added");
  ASSERT_NE(mark_event, nullptr);
  EXPECT_TRUE(HasRef(*mark_event, "journal_event", std::to_string(created_id)));
  for (const auto& e : all)
    if (e["eventId"] == created_id) {
      ASSERT_TRUE(e.contains("marks"));
      EXPECT_EQ(e["marks"][0]["tag"], "incident-7");
      EXPECT_EQ(e["marks"][0]["createdBy"], "admin");
    }
  const Json* seeded = FindType(all, "access.denied");
  ASSERT_NE(seeded, nullptr);
  EXPECT_EQ(seeded->value("display", Json::object()).value("side", ""), "Вход");

  // Paging: small pages give the same events in the same order as one large page.
  EXPECT_EQ(Ids(AllEvents("", 3)), Ids(all));
  // insert reports false for an id seen before, so an event repeated across page borders would be
  // caught.
  std::set<int64_t> distinct;
  for (int64_t id : Ids(all)) EXPECT_TRUE(distinct.insert(id).second) << id;

  // Every filter of the list against the same predicate applied to the whole journal.
  struct Case {
    // Appended after "?limit=500", so it starts with "&" and must already be percent-encoded.
    std::string query;
    std::function<bool(const Json&)> want;
  };
  // Type and id as separate parameters, meant to select the same events as the joined form
  // ref=type:id.
  const std::string role_ref = "&refType=operator_role&refId=" + role_id;
  // Values of one parameter are alternatives, whether separated by commas or given by repeating
  // it, and a space after the comma is ignored. Different parameters must all hold, which the last
  // case tests with nearly every one at once. hasRefType narrows the other categories but lets
  // audit records through regardless.
  const Case cases[] = {
      {"&category=access", [](const Json& e) { return e["category"] == "access"; }},
      {"&category=tech,%20access",
       [](const Json& e) { return e["category"] == "tech" || e["category"] == "access"; }},
      {"&domain=equipment", [](const Json& e) { return e["domain"] == "equipment"; }},
      {"&severity=warning&severity=info",
       [](const Json& e) { return e["severity"] == "warning" || e["severity"] == "info"; }},
      {"&result=failed", [](const Json& e) { return e["result"] == "failed"; }},
      {"&result=denied", [](const Json& e) { return e["result"] == "denied"; }},
      {"&typeCode=line.created,line.updated",
       [](const Json& e) {
         return e["typeCode"] == "line.created" || e["typeCode"] == "line.updated";
       }},
      {"&sourceService=svc_behavior",
       [](const Json& e) { return e.value("sourceService", "") == "svc_behavior"; }},
      {"&scope=audit:equipment&scope=access",
       [](const Json& e) {
         // A scope is a category with an optional domain, so the domain limits only the audit part
         // here and access is taken whole.
         return (e["category"] == "audit" && e["domain"] == "equipment") ||
                e["category"] == "access";
       }},
      {"&scope=tech", [](const Json& e) { return e["category"] == "tech"; }},
      {"&ref=line:1", [](const Json& e) { return HasRef(e, "line", "1"); }},
      {"&ref=person:7,line:2",
       [](const Json& e) { return HasRef(e, "person", "7") || HasRef(e, "line", "2"); }},
      {role_ref, [&](const Json& e) { return HasRef(e, "operator_role", role_id); }},
      {"&ref=journal_event:" + std::to_string(login_id),
       [&](const Json& e) {
         // A reference to a journal event finds the event itself too, next to the records that
         // point at it.
         return e["eventId"] == login_id || HasRef(e, "journal_event", std::to_string(login_id));
       }},
      {"&hasRefType=person",
       [](const Json& e) { return e["category"] == "audit" || HasRefType(e, "person"); }},
      {"&q=%D0%BB%D0%B8%D0%BD%D0%B8%D1%8F",  // "линия", in the line summaries and reference labels
       [](const Json& e) {
         if (Contains(e, "summary", "линия")) return true;
         for (const auto& r : e.value("refs", Json::array()))
           if (r.value("label", "").find("линия") != std::string::npos) return true;
         return false;
       }},
      {"&q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C%203",  // "Дверь 3": a reference label only
       [](const Json& e) { return HasRef(e, "access_object", "3"); }},
      {"&mark=incident-7,other", [&](const Json& e) { return e["eventId"] == created_id; }},
      {"&fromTsMs=1&toTsMs=" + std::to_string(kSeededTsMs),
       [](const Json& e) { return e["tsMs"].get<int64_t>() <= kSeededTsMs; }},
      {"&fromTsMs=" + std::to_string(started_ms),
       [&](const Json& e) { return e["tsMs"].get<int64_t>() >= started_ms; }},
      {"&fromTsMs=-5&category=access&domain=access_objects&severity=notice&result=denied&typeCode="
       "access.denied"
       "&sourceService=svc_behavior&scope=access:access_objects&ref=person:7&hasRefType=person&q=%"
       "22%D0%B2%D0%BD%D0%B5",
       [](const Json& e) { return e["typeCode"] == "access.denied"; }},
  };
  // The expected ids are gathered in list order, so a filter that returns the right events in the
  // wrong order fails as well. The comparison relies on reads not adding records; otherwise `all`
  // would be out of date.
  for (const Case& c : cases) {
    std::vector<int64_t> want;
    for (const auto& e : all)
      if (c.want(e)) want.push_back(e["eventId"].get<int64_t>());
    auto r = Get(std::string(kEvents) + "?limit=500" + c.query);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->status, 200) << c.query << " " << r->body;
    Json body = BodyJson(r);
    std::vector<int64_t> got;
    for (const auto& item : body["items"]) got.push_back(item["eventId"].get<int64_t>());
    EXPECT_EQ(got, want) << c.query;
    EXPECT_EQ(body["totalCount"].get<int64_t>(), static_cast<int64_t>(want.size())) << c.query;
  }
  // The cases above must really narrow the journal down.
  for (const char* q : {"&category=access", "&domain=equipment", "&result=failed",
                        "&sourceService=svc_behavior", "&mark=incident-7"}) {
    Json body = BodyJson(Get(std::string(kEvents) + "?limit=1" + q));
    EXPECT_GE(body["totalCount"].get<int64_t>(), 1) << q;
    EXPECT_LT(body["totalCount"].get<int64_t>(), static_cast<int64_t>(all.size())) << q;
  }
  // Category codes are matched with their case, and the refused value is quoted in the error.
  auto bad = Get(std::string(kEvents) + "?category=Access");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "{\"error\":\"invalid category \\\"Access\\\"\"}\n");

  // Export: localized with ";", read back with the CSV reader, row for row against the list.
  auto exported =
      AsAdmin("POST", std::string(kEvents) + "/export", R"({"participants":["line","person"]})");
  ASSERT_TRUE(exported.ok());
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(exported->headers["content-type"], "text/csv; charset=utf-8");
  // The byte order mark is checked and then cut off, otherwise it would become part of the first
  // heading.
  ASSERT_EQ(exported->body.substr(0, 3), "\xEF\xBB\xBF");
  auto rows = ParseCsv(std::string_view(exported->body).substr(3), ';');
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  // One heading row plus the events listed before the call: an export does not contain its own
  // record.
  ASSERT_EQ(rows->size(), all.size() + 1);
  EXPECT_EQ((*rows)[0],
            (std::vector<std::string>{"Дата/время", "Тип", "Категория", "Важность", "Результат",
                                      "Актор", "Сводка", "Линия", "Персона"}));
  // Rebuilds a participant column: all references of one type joined by "; ", each shown by its
  // label or, without one, by its id.
  auto participant_cell = [](const Json& e, const std::string& type) {
    std::string cell;
    for (const auto& r : e.value("refs", Json::array())) {
      if (r["type"] != type) continue;
      if (!cell.empty()) cell += "; ";
      std::string label = r.value("label", "");
      cell += label.empty() ? r["id"].get<std::string>() : label;
    }
    return cell;
  };
  for (size_t i = 0; i < all.size(); ++i) {
    const Json& e = all[i];
    const auto& row = (*rows)[i + 1];
    // Seven fixed columns and one for each of the two requested participant types.
    ASSERT_EQ(row.size(), 9u) << i;
    // Events without an actor label show "type:id" instead, and those without an actor type leave
    // the cell empty.
    std::string actor = e.value("actorLabel", "");
    if (actor.empty() && e.contains("actorType"))
      actor = e["actorType"].get<std::string>() + ":" + e.value("actorId", "");
    EXPECT_EQ(row[0], LocalDateTime(e["tsMs"].get<int64_t>())) << i;
    EXPECT_EQ(row[5], SpreadsheetSafe(actor)) << i;
    EXPECT_EQ(row[6], SpreadsheetSafe(e["summary"].get<std::string>())) << i;
    EXPECT_EQ(row[7], SpreadsheetSafe(participant_cell(e, "line"))) << i;
    EXPECT_EQ(row[8], SpreadsheetSafe(participant_cell(e, "person"))) << i;
  }
  // The seeded record is the oldest and so the last row; its type and result appear as localized
  // texts in place of the codes.
  EXPECT_EQ((*rows).back()[1], "Доступ запрещён");
  EXPECT_EQ((*rows).back()[4], "Запрещено");
  EXPECT_EQ((*rows).back()[6], "Проход запрещён; \"вне графика\"\nповторная попытка");

  // Raw values with ",": the type, category, severity and result columns are the stored codes.
  auto raw =
      server_->ServiceRequest("POST", std::string(kEvents) + "/export",
                              R"({"valuesMode":"raw","delimiter":",","contextFields":["side"]})");
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->status, 200) << raw->body;
  auto raw_rows = ParseCsv(std::string_view(raw->body).substr(3), ',');
  ASSERT_TRUE(raw_rows.ok()) << raw_rows.status().message();
  std::vector<Json> now_all = AllEvents();  // the first export journaled itself
  ASSERT_EQ(raw_rows->size(),
            now_all.size());  // the heading row, and no row yet for this export's record
  // Starts at 1 because both lists have one extra entry at the front: the heading in the export,
  // and this export's own record in now_all. With 20 events in `all`, both hold 22 entries and
  // index i means the same event in each.
  for (size_t i = 1; i < now_all.size(); ++i) {
    const Json& e = now_all[i];
    const auto& row = (*raw_rows)[i];
    // Seven fixed columns and the one requested context field.
    ASSERT_EQ(row.size(), 8u);
    EXPECT_EQ(row[1], e["typeCode"]) << i;
    EXPECT_EQ(row[2], e["category"]) << i;
    EXPECT_EQ(row[3], e["severity"]) << i;
    EXPECT_EQ(row[4], e["result"]) << i;
    EXPECT_EQ(row[7], e["context"].value("side", "")) << i;
  }
  const Json* export_event = nullptr;  // the localized export's record, the older of the two
  // The loop runs on past the first match on purpose: the list is newest first, so the last match
  // is the oldest.
  for (const auto& e : now_all)
    if (e["typeCode"] == "journal.export.created") export_event = &e;
  ASSERT_NE(export_event, nullptr);
  EXPECT_EQ((*export_event)["summary"],
            "Выполнен экспорт событий журнала (строк: " + std::to_string(all.size()) + ")");
  // The seven fixed columns and the two participant ones; the row count in the summary leaves out
  // the heading.
  EXPECT_EQ((*export_event)["context"]["columns"], 9);
  EXPECT_EQ((*export_event)["actorLabel"], "admin");

  // The chain, recomputed from the store file, links every row to the one before.
  ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->ReadLog();
  ExpectChainLinks();
}

}  // namespace
}  // namespace acs
