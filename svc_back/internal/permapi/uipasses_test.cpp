// The pass list read model through the real router: row content, display texts, identifiers shown
// (a PIN only as its mark), access objects and tags of the named controller, and the order.
#include <ctime>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "svc_back/internal/permapi/test_fixture.h"
#include "svc_back/internal/permapi/uipasses.h"

namespace acs::permapi {
namespace {

// Uses the same local-time conversion as BuildUIPasses, so the expected day and the computed day
// agree in whatever time zone the test runs.
std::string Today() { return LocalDate(std::chrono::system_clock::now()); }
// Going through day numbers makes month and year ends roll over: one day after 2027-02-28 is
// 2027-03-01.
std::string Plus(int days) { return DateFromDayNumber(*DateDayNumber(Today()) + days); }

TEST(UIPassDisplay, Texts) {
  const std::string today = Today();
  struct Case {
    std::string state, from, to;
    std::string status;
  };
  const Case statuses[] = {
      {"request", "2001-01-01", "2001-01-02", "Заявка"},
      {" revoked ", "", "", "Приостановлено"},
      {"suspended", "", "", "Приостановлено"},
      {"active", Plus(1), "", "Ожидает"},
      {"active", today, "", "Активно"},
      {"active", "", Plus(-1), "Истекло"},
      {"active", "", today, "Активно"},
  };
  for (const auto& c : statuses) {
    PassDTO p;
    p.state = c.state;
    // An empty text in the table leaves the optional unset, so these cases cover an absent date
    // and not a blank one.
    if (!c.from.empty()) p.valid_from = c.from;
    if (!c.to.empty()) p.valid_to = c.to;
    EXPECT_EQ(DisplayPassStatus(p, today), c.status) << c.state << " " << c.from << " " << c.to;
  }
  // The first entry pairs a known mode with the ignore flag to show that the flag wins, and "odd"
  // covers the fallback for unknown modes. Naming std::tuple once is enough for the other entries
  // to take its type.
  for (auto [mode, ignore, text] : {std::tuple{"short", true, "Без ограничения"},
                                    {" extended ", false, "Расширенное"},
                                    {"short", false, "Сокращенное"},
                                    {"odd", false, "Нормальное"}}) {
    PassDTO p;
    p.time_mode = mode;
    p.ignore_time = ignore;
    EXPECT_EQ(DisplayAccessTime(p), text) << mode;
  }
  std::tm tm{};
  tm.tm_year = 2027 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  // The expected value comes from mktime and not from a written number, because local midnight
  // differs from zone to zone.
  const int64_t midnight = static_cast<int64_t>(std::mktime(&tm)) * 1000;
  EXPECT_EQ(UIDateFields(std::string(" 2027-03-01 ")),
            (std::pair<std::string, int64_t>{"01.03.2027", midnight}));
  EXPECT_EQ(UIDateFields(std::string("March")), (std::pair<std::string, int64_t>{"March", 0}));
  EXPECT_EQ(UIDateFields(std::string("  ")), (std::pair<std::string, int64_t>{"", 0}));
  EXPECT_EQ(UIDateFields(std::nullopt), (std::pair<std::string, int64_t>{"", 0}));
}

// The helpers put data straight into the permissions store and return the new id. Identifiers and
// passes are inserted by SQL, so blank codes and untrimmed values reach the read model just as the
// test wrote them.
class UIPassesTest : public ApiTest {
 protected:
  int64_t Person(const std::string& name, const std::string& props = "{}") {
    PersonCreate pc;
    pc.display_name = name;
    pc.props = Json::parse(props);
    return *CreatePerson(*s_.db, pc);
  }
  int64_t Ident(int64_t owner, const std::string& type, const std::string& code) {
    auto id = s_.db->ExecReturningId(
        "INSERT INTO identifiers (person_id, type, code) VALUES (?,?,?);", {owner, type, code});
    EXPECT_TRUE(id.ok()) << id.status().message();
    return *id;
  }
  // Column names, marks and arguments grow in step: {{"quota", 5}} gives "INSERT INTO passes
  // (person_id, quota) VALUES (?,?);" with the owner and 5 bound. The names become part of the SQL
  // text, so pass only literal column names.
  int64_t Pass(int64_t owner, const std::vector<std::pair<std::string, db::Value>>& cols = {}) {
    std::string names = "person_id", marks = "?";
    std::vector<db::Value> args = {owner};
    for (const auto& [c, v] : cols) {
      names += ", " + c;
      marks += ",?";
      args.push_back(v);
    }
    auto id =
        s_.db->ExecReturningId("INSERT INTO passes (" + names + ") VALUES (" + marks + ");", args);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return *id;
  }
};

// Builds one store with two owners, three passes and two controllers, then reads the list once per
// controller. Most rows of data exist to hit one rule of the read model, so changing one usually
// changes an expectation further down.
TEST_F(UIPassesTest, RowsOrderAndLinks) {
  EXPECT_EQ(Call("GET", "/api/v1/ui/passes").body, "[]\n");
  // The read started the background clean-up of links outside the own controller; it ends before
  // there is anything to clean, and the next one waits 45 s, so the other controller's links below
  // stay for the test.
  server_->WaitForLazyCleanupForTest();
  const int64_t door = AddAccessObject(*s_.hw, kSerial, "door_2way", "{}", {"lobby"});
  const int64_t nameless = AddAccessObject(*s_.hw, kSerial, "door_2way", "{}", {});
  // A blank name must lead to the "AO <id>" text, so the helper's default name is overwritten
  // here.
  ASSERT_TRUE(
      s_.hw->Exec("UPDATE access_objects SET name=' ' WHERE access_object_id=?;", {nameless}).ok());
  const int64_t twin =
      AddAccessObject(*s_.hw, kSerial, "door_2way", "{}", {});  // same name as the door
  // Belongs to the other controller and carries the tag "yard", so the first read must hide both
  // and the second must show them.
  const int64_t other = AddAccessObject(*s_.hw, "9999", "door_2way", "{}", {"yard"});
  const int64_t boris = Person("Борис");
  // The blank photoUrl has the higher priority, so getting "/a.jpg" proves that blank values are
  // passed over.
  const int64_t anna = Person(" Anna ", R"({"photo":"/a.jpg","photoUrl":" "})");
  // Inserted before the real card so that it comes first among Anna's identifiers; "C-1" is shown
  // only if blank codes are skipped.
  Ident(anna, "card", " ");
  Ident(anna, "card", "C-1");
  const int64_t pin = Ident(anna, "PIN", "4321");
  Ident(boris, "card", "B-1");
  const int64_t p1 = Pass(boris);
  const int64_t p2 = Pass(anna, {{"time_mode", std::string(" extended ")},
                                 {"quota", int64_t{5}},
                                 {"remaining_uses", int64_t{4}},
                                 {"props_json", std::string(R"({"requestComment":" guest "})")},
                                 {"valid_from", std::string("2099-03-01")}});
  const int64_t p3 = Pass(anna);
  // Linking just the PIN makes the row of p3 use the pass's own identifiers, so Anna's card must
  // disappear from it.
  ASSERT_TRUE(
      s_.db->Exec("INSERT INTO pass_identifiers (pass_id, identifier_id) VALUES (?,?);", {p3, pin})
          .ok());
  // Four links end as two names: the other controller's object is dropped, and the door and its
  // twin share one name.
  for (int64_t ao : {door, nameless, twin, other}) {
    ASSERT_TRUE(
        s_.db
            ->Exec("INSERT INTO pass_access_objects (pass_id, access_object_id) VALUES (?,?);",
                   {p2, ao})
            .ok());
  }
  // "gone" is a tag of neither controller, so it must not show up in either read.
  for (const char* tag : {"lobby", "yard", "gone"}) {
    ASSERT_TRUE(
        s_.db->Exec("INSERT INTO pass_tags (pass_id, tag) VALUES (?,?);", {p2, std::string(tag)})
            .ok());
  }

  // The parameter is two encoded spaces; the expectations below show that a blank serial selects
  // the server's own controller.
  auto r = Call("GET", "/api/v1/ui/passes?controllerSerial=%20%20");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json rows = r.json();
  ASSERT_EQ(rows.size(), 3u);
  // Latin before Cyrillic, one owner's passes by id.
  EXPECT_EQ(rows[0]["passId"], p2);
  EXPECT_EQ(rows[1]["passId"], p3);
  EXPECT_EQ(rows[2]["passId"], p1);
  const Json& a = rows[0];
  EXPECT_EQ(a["noLabel"], std::to_string(p2));
  EXPECT_EQ(a["personName"], "Anna");
  EXPECT_EQ(a["personPhotoUrl"], "/a.jpg");
  EXPECT_EQ(a["identCard"], "C-1");  // the blank card is skipped
  EXPECT_EQ(a["identPin"], std::string(kPinMask));
  EXPECT_FALSE(a.contains("identSpecific"));
  // The order is by bytes, which puts the capital "A" of "AO" before the small "d".
  EXPECT_EQ(a["accessObjects"], Json::parse(Sprintf(R"(["AO %lld","door_2way object"])",
                                                    static_cast<long long>(nameless))));
  EXPECT_EQ(a["tags"], Json::parse(R"(["lobby"])"));
  EXPECT_EQ(a["accessTime"], "Расширенное");
  EXPECT_EQ(a["start"], "01.03.2099");
  EXPECT_EQ(a["quota"], 5);
  EXPECT_EQ(a["remainingUses"], 4);
  EXPECT_EQ(a["requestComment"], "guest");
  EXPECT_EQ(a["status"], "Ожидает");
  const Json& pinned = rows[1];
  EXPECT_FALSE(pinned.contains("identCard"));
  EXPECT_EQ(pinned["identPin"], std::string(kPinMask));
  EXPECT_EQ(pinned["identSpecific"], true);
  // An empty access object list is still written as an array, whereas empty tags are left out.
  EXPECT_EQ(pinned["accessObjects"], Json::array());
  EXPECT_FALSE(pinned.contains("tags"));
  EXPECT_EQ(rows[2]["identCard"], "B-1");
  // The PIN's code is nowhere in the answer.
  EXPECT_EQ(r.body.find("4321"), std::string::npos);

  // Another controller: every pass, only that controller's links.
  const Json elsewhere = Call("GET", "/api/v1/ui/passes?controllerSerial=9999").json();
  ASSERT_EQ(elsewhere.size(), 3u);
  EXPECT_EQ(elsewhere[0]["accessObjects"], Json::parse(R"(["door_2way object"])"));
  EXPECT_EQ(elsewhere[0]["tags"], Json::parse(R"(["yard"])"));

  // Only the exact path is routed: another method on it gives 405, while a trailing slash or a
  // further segment gives 404.
  for (auto [method, target, status] : {std::tuple{"POST", "/api/v1/ui/passes", 405},
                                        {"GET", "/api/v1/ui/passes/", 404},
                                        {"GET", "/api/v1/ui/passes/x", 404}}) {
    EXPECT_EQ(Call(method, target).status, status) << method << " " << target;
  }
}

}  // namespace
}  // namespace acs::permapi
