// Equipment settings templates through the hardware API router on a real configuration store: the
// refusals of the body with their texts, the stored form of models and settings with the kind
// worked out on read, the paths and methods, the writes with their journal records and card keys
// kept out of answers and records, and store failures answered as the server's.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "svc_back/internal/hwapi/equipment_templates.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/hwapi/test_fixture.h"
#include "svc_back/internal/hwapi/test_writer.h"

namespace acs::hwapi {
namespace {

// Item paths are this text plus "/" and an id. With a bare trailing slash the path still means the
// collection: GET answers the list and DELETE answers 405.
constexpr const char* kPath = "/api/v1/equipment-settings-templates";

// The base fixture supplies Do, the store db_ and the recording journal_. The tests share no rows:
// StoreFailuresAreTheServers counts on its first two templates getting ids 1 and 2.
class EquipmentTemplatesTest : public ApiTest {
 protected:
  // Sends the body as it stands and checks nothing, so the caller tests the status: 400 for
  // refusals, 201 before using the answer.
  RecordingWriter Create(const std::string& body) { return Do("POST", kPath, body); }
  std::string Item(int64_t id) { return std::string(kPath) + "/" + std::to_string(id); }
};

// Wraps settings in an otherwise valid body, so a refusal can only come from the settings. The
// models are exactly "7" because a reader profile is dropped for other lists. The argument is
// spliced in unescaped and must be a complete JSON value.
std::string Juv(const std::string& settings) {
  return R"({"name":"t","models":["7"],"settings":)" + settings + "}";
}
// Goes one level deeper than Juv: the argument becomes the value of readerProfile.rules.
// Rules("[{},5]") yields settings {"readerProfile":{"rules":[{},5]}}, where entry 1 is the one
// refused.
std::string Rules(const std::string& rules) {
  return Juv(R"({"readerProfile":{"rules":)" + rules + "}}");
}

// Posts one bad body per case and compares the whole error text, so rewording a message breaks
// this test. Settings errors come in two shapes: a wrong type or unknown member starts with the
// block's path, while a bad value in a reader rule mostly carries the prefix "invalid device
// props: dalvJuv.".
TEST_F(EquipmentTemplatesTest, RefusalsNameTheFault) {
  // Model 3 is registered so that the create at the end of the test succeeds.
  ASSERT_TRUE(UpsertVendorModel(*db_, kDALVVendorCode, 3, "Panel").ok());
  // Model 4 exists only under vendor 99, and the case with models ["4"] must still be refused. A
  // lookup by model number without the vendor code would let it through.
  ASSERT_TRUE(UpsertVendorModel(*db_, 99, 4, "Other").ok());
  // Shared by a body without models and one with an empty list. A list holding only blank entries
  // is different: StoredFormAndKind expects it to become "all".
  const std::string models_error =
      "equipment settings template models must contain all or at least one DALV model";
  // Builds an array of nine empty rules, one over the limit of 8. The comma goes before each entry
  // but the first, which keeps the text valid JSON.
  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "{}";
  nine += "]";
  // Some bodies pin the order and extent of the checks. With {"offIsActive":1,"x":true} the
  // unknown x is reported, not the wrong type of offIsActive. In ["all","x"] the entry "all" does
  // not excuse the bad one beside it, and " x " is quoted back with its spaces. The mask 65536 is
  // one past the top of the range, and the text "0x10" is no integer, although the decimal text
  // "255" is accepted in StoredFormAndKind.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"models":["all"]})", "name is required"},
      {R"({"name":"  ","models":["all"]})", "name is required"},
      {R"({"name":"t"})", models_error},
      {R"({"name":"t","models":[]})", models_error},
      {R"({"name":"t","models":["0"]})", R"(invalid DALV model "0")"},
      {R"({"name":"t","models":["-3"]})", R"(invalid DALV model "-3")"},
      {R"({"name":"t","models":[" x "]})", R"(invalid DALV model " x ")"},
      {R"({"name":"t","models":["all","x"]})", R"(invalid DALV model "x")"},
      {R"({"name":"t","models":["4"]})", "unknown DALV model 4"},
      {R"({"name":"t","models":["all"],"kind":"full"})", R"(json: unknown field "kind")"},
      {R"({"name":"t","models":["all"],"templateId":3})", R"(json: unknown field "templateId")"},
      {R"({"name":"t","models":["all"],"settings":[]})",
       R"(json: cannot decode array into field "settings" of type object)"},
      {Juv(R"({"deviceSettings":{},"other":{}})"), R"(unknown equipment settings block "other")"},
      {Juv(R"({"deviceSettings":"x"})"), "deviceSettings must be an object"},
      {Juv(R"({"deviceSettings":{"seriesContacts":1}})"),
       "deviceSettings.seriesContacts must be boolean"},
      {Juv(R"({"deviceSettings":{"relay":true}})"), "unknown deviceSettings.relay"},
      {Juv(R"({"deviceSettings":{"inputMapping":5}})"),
       "deviceSettings.inputMapping must be an object"},
      {Juv(R"({"deviceSettings":{"inputMapping":{"offIsActive":1,"x":true}}})"),
       "unknown deviceSettings.inputMapping.x"},
      {Juv(R"({"deviceSettings":{"inputMapping":{"offIsActive":"yes"}}})"),
       "deviceSettings.inputMapping.offIsActive must be boolean"},
      {Juv(R"({"ioMapping":[1]})"), "ioMapping must be an object"},
      {Juv(R"({"ioMapping":{"relaysMask":1}})"), "unknown ioMapping.relaysMask"},
      {Juv(R"({"ioMapping":{"inputsMask":65536}})"),
       "ioMapping.inputsMask must be in range 0..65535"},
      {Juv(R"({"ioMapping":{"outputsMask":-1}})"),
       "ioMapping.outputsMask must be in range 0..65535"},
      {Juv(R"({"ioMapping":{"inputsMask":2.5}})"), "ioMapping.inputsMask must be integer"},
      {Juv(R"({"ioMapping":{"inputsMask":"0x10"}})"), "ioMapping.inputsMask must be integer"},
      {Juv(R"({"readerProfile":"x"})"), "readerProfile must be an object"},
      {Juv(R"({"readerProfile":{"rules":[],"mode":1}})"), "unknown readerProfile.mode"},
      {Juv(R"({"readerProfile":{"rules":{}}})"), "readerProfile.rules must be an array"},
      {Rules(nine), "invalid device props: dalvJuv.readerProfile.rules supports at most 8 entries"},
      {Rules("[{},5]"), "readerProfile.rules[1] must be an object"},
      {Rules(R"([{"transport":{"osdpAddress":1}}])"), "unknown readerProfile.rules[0].transport"},
      {Rules(R"([{"slot":2.5}])"), "readerProfile.rules[0].slot must be integer"},
      {Rules(R"([{"slot":9}])"),
       "invalid device props: dalvJuv.readerProfile.rules[0].slot must be in 0..7"},
      {Rules(R"([{"slot":1},{"slot":1}])"),
       "invalid device props: dalvJuv.readerProfile.rules[1].slot 1 is already used by rules[0]"},
      {Rules(R"([{"cardType":"paper"}])"),
       "invalid device props: dalvJuv.readerProfile.rules[0].cardType is invalid"},
      {Rules(R"([{"readMode":{"source":"secureArea"},"storage":{}}])"),
       "readerProfile.rules[0].storage.secretRef is required for secure profile"},
      {Rules(R"([{"output":"x"}])"), "readerProfile.rules[0].output must be an object"},
      {Rules(R"([{"output":{"interface":5}}])"),
       "invalid device props: dalvJuv.readerProfile.rules[0].output.interface is invalid"},
      {Rules(R"([{"output":{"bitLength":"many"}}])"),
       "readerProfile.rules[0].output.bitLength must be integer"},
      {Rules(R"([{"output":{"bitLength":129}}])"),
       "invalid device props: dalvJuv.readerProfile.rules[0].output.bitLength must be in 0..128"},
      {Rules(R"([{"output":{"invertCode":1}}])"),
       "readerProfile.rules[0].output.invertCode must be boolean"},
      {Rules(R"([{"output":{"colour":1}}])"), "unknown readerProfile.rules[0].output.colour"},
      {Rules(R"([{"output":{"parity":7}}])"),
       "readerProfile.rules[0].output.parity must be an object"},
      {Rules(R"([{"output":{"parity":{"middle":true}}}])"),
       "unknown readerProfile.rules[0].output.parity.middle"},
      {Rules(R"([{"output":{"parity":{"middle":1}}}])"),
       "readerProfile.rules[0].output.parity.middle must be boolean"},
      {Rules(R"([{"storage":{"keyHex":"ABC"}}])"),
       "invalid device props: dalvJuv.readerProfile.rules[0].storage.keyHex must have even length"},
  };
  // The cases share one store, which is harmless because each create must be refused. The checks
  // are EXPECT, so one failing case does not hide the rest, and the body is printed to tell which
  // case failed.
  for (const auto& c : cases) {
    auto w = Create(c.body);
    EXPECT_EQ(w.status(), 400) << c.body;
    EXPECT_EQ(w.JSON()["error"], c.error) << c.body;
  }
  // Checked after the whole loop: a refused create must leave neither a journal record nor, as the
  // next line shows, a row.
  EXPECT_TRUE(journal_.events.empty());
  // An empty list is answered as JSON null with a newline, not as []. The raw body is compared, so
  // a client that relies on this form is covered.
  EXPECT_EQ(Do("GET", kPath).body(), "null\n");
  // A model of the family that the catalogue knows is taken.
  EXPECT_EQ(Create(R"({"name":"t","models":["3"]})").status(), 201);
}

// Creates a template per case and compares the answer with the expected stored form, written out
// as text. Member order, filled-in defaults and dropped members therefore all count.
TEST_F(EquipmentTemplatesTest, StoredFormAndKind) {
  // A fragment without outer braces, so that cases can append another block. It is already in
  // stored form and serves as both input and expectation. It alone makes model 6 "full", but model
  // 7 also needs a readerProfile block, even one with empty rules.
  const std::string ds_full =
      R"("deviceSettings":{"secureChannelOnly":true,"seriesContacts":false,)"
      R"("inputMapping":{"offIsInactive":true,"offIsActive":false}})";
  // What the empty rule {} is stored as. Leaving out lfReceivers turns all three receivers on,
  // whereas giving the object turns off those that are missing or not boolean: in the last case
  // "emmEnabled":"yes" and the absent indalaEnabled both become false.
  const std::string rule0 =
      R"({"slot":0,"isLast":true,"cardType":"mifare","lfReceivers":)"
      R"({"emmEnabled":true,"hid125Enabled":true,"indalaEnabled":true},)"
      R"("output":{"interface":"wiegand","startByte":0,)"
      R"("bitLength":0,"invertCode":false,"speedMultiplier":1,"parity":{"leftEnabled":false,)"
      R"("leftInverted":false,"rightEnabled":false,"rightInverted":false}}})";
  // Models are compared as numbers: "10","7","07","6" becomes 6, 7, 10, with "07" merged into "7"
  // and 10 last, where a text sort would put it first. "all" in any case absorbs valid numbers
  // beside it, and blank entries are skipped, which leaves "all" when nothing else remains.
  struct Case {
    // Both are raw JSON texts pasted into the body, so "null" is sent as a JSON null, not as a
    // string.
    std::string models, settings;
    // Settings are cleaned as well as checked: slot "3" becomes 3 and " Door " becomes "Door".
    // Unknown members of lfReceivers, readMode and storage are dropped silently, while
    // RefusalsNameTheFault has an unknown member of output refused. A null ioMapping disappears,
    // but a null inputMapping is kept as {}. For "all", the kind is "full" with both masks and
    // "partial" with inputsMask alone.
    std::string want_models, want_settings, want_kind;
  } cases[] = {
      {R"(["ALL"])", "{}", R"(["all"])", "{}", "partial"},
      {R"(["all","7"])", "null", R"(["all"])", "{}", "partial"},
      {R"(["  ",""])", "{}", R"(["all"])", "{}", "partial"},
      {R"(["10","7","07","6"])", "{}", R"(["6","7","10"])", "{}", "partial"},
      {R"(["7"])", "{" + ds_full + R"(,"readerProfile":{"rules":[]}})", R"(["7"])",
       "{" + ds_full + R"(,"readerProfile":{"rules":[]}})", "full"},
      {R"(["7"])", "{" + ds_full + "}", R"(["7"])", "{" + ds_full + "}", "partial"},
      {R"(["6"])", "{" + ds_full + "}", R"(["6"])", "{" + ds_full + "}", "full"},
      {R"(["all"])",
       R"({"deviceSettings":{"secureChannelOnly":true,"seriesContacts":true},"ioMapping":{"inputsMask":"255","outputsMask":65535}})",
       R"(["all"])",
       R"({"deviceSettings":{"secureChannelOnly":true,"seriesContacts":true},"ioMapping":{"inputsMask":255,"outputsMask":65535}})",
       "full"},
      {R"(["all"])",
       R"({"deviceSettings":{"secureChannelOnly":true,"seriesContacts":true},"ioMapping":{"inputsMask":3}})",
       R"(["all"])",
       R"({"deviceSettings":{"secureChannelOnly":true,"seriesContacts":true},"ioMapping":{"inputsMask":3}})",
       "partial"},
      // A reader profile belongs to templates of model 7 alone; elsewhere it is dropped.
      {R"(["all"])", R"({"readerProfile":{"rules":[{}]}})", R"(["all"])", "{}", "partial"},
      {R"(["6","7"])", R"({"readerProfile":{"rules":[{}]}})", R"(["6","7"])", "{}", "partial"},
      {R"(["7"])",
       R"({"deviceSettings":{"inputMapping":null},"ioMapping":null,"readerProfile":{}})",
       R"(["7"])", R"({"deviceSettings":{"inputMapping":{}},"readerProfile":{"rules":[]}})",
       "partial"},
      {R"(["7"])", R"({"readerProfile":{"rules":[{}]}})", R"(["7"])",
       R"({"readerProfile":{"rules":[)" + rule0 + "]}}", "partial"},
      {R"(["7"])",
       R"({"readerProfile":{"rules":[{"slot":"3","name":" Door ","output":{"interface":" tm_ds1990a ","speedMultiplier":"2"},)"
       R"("lfReceivers":{"emmEnabled":"yes","hid125Enabled":true,"extra":1},)"
       R"("readMode":{"source":"secureArea","authRequired":true,"proximityCheck":{"supported":true},"extra":1},)"
       R"("storage":{"secretRef":"door-key","cryptoMethod":"aes","blockNo":4,"extra":true}}]}})",
       R"(["7"])",
       R"({"readerProfile":{"rules":[{"slot":3,"isLast":true,"name":"Door","cardType":"mifare",)"
       R"("lfReceivers":{"emmEnabled":false,"hid125Enabled":true,"indalaEnabled":false},)"
       R"("readMode":{"source":"secureArea","authRequired":true,"proximityCheck":{"supported":true,"stage":"beforeAuth"}},)"
       R"("output":{"interface":"tm_ds1990a","startByte":0,"bitLength":0,"invertCode":false,"speedMultiplier":2,)"
       R"("parity":{"leftEnabled":false,"leftInverted":false,"rightEnabled":false,"rightInverted":false}},)"
       R"("storage":{"blockNo":4,"aid":"000001","secretStore":"security","secretRef":"door-key"}}]}})",
       "partial"},
  };
  // The templates pile up in one store under the same name "t", and each create must still give
  // 201: names need not be unique.
  for (const auto& c : cases) {
    // The body sends vendorCode 1, and the answer must still carry the family's own code. The
    // member is tolerated and ignored, unlike kind and templateId, which are refused as unknown
    // fields.
    const std::string body =
        R"({"name":"t","vendorCode":1,"models":)" + c.models + R"(,"settings":)" + c.settings + "}";
    auto w = Create(body);
    // ASSERT, because the checks below read members, among them the id for the follow-up GET, that
    // only a successful answer holds.
    ASSERT_EQ(w.status(), 201) << body << " " << w.body();
    Json got = w.JSON();
    EXPECT_EQ(got["vendorCode"], kDALVVendorCode);
    EXPECT_EQ(got["schemaRef"], "dalvJuv/v1");
    EXPECT_EQ(json::Write(got["models"]), c.want_models) << body;
    EXPECT_EQ(json::Write(got["settings"]), c.want_settings) << body;
    EXPECT_EQ(got["kind"], c.want_kind) << body;
    // The read gives what the create answered.
    EXPECT_EQ(Do("GET", Item(got["templateId"].get<int64_t>())).JSON(), got) << body;
  }
}

TEST_F(EquipmentTemplatesTest, PathsAndMethods) {
  // The store is empty, so id 5 is well formed but has no row. The shape of the path is judged
  // before the method: PATCH on /5/x gives 400, while PATCH on /5 gives 405. HEAD is not served as
  // a GET.
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  } cases[] = {
      {"GET", std::string(kPath) + "/0", 400, "invalid templateId"},
      {"GET", std::string(kPath) + "/-1", 400, "invalid templateId"},
      {"PUT", std::string(kPath) + "/x", 400, "invalid templateId"},
      {"GET", std::string(kPath) + "/5/x", 400, "invalid templateId path"},
      {"PATCH", std::string(kPath) + "/5/x", 400, "invalid templateId path"},
      {"GET", std::string(kPath) + "/5/", 404, "not found"},
      {"DELETE", std::string(kPath) + "/5", 404, "not found"},
      {"PUT", std::string(kPath) + "/5", 404, "not found"},
      {"HEAD", kPath, 405, "method not allowed"},
      {"PATCH", kPath, 405, "method not allowed"},
      {"DELETE", std::string(kPath) + "/", 405, "method not allowed"},
      {"HEAD", std::string(kPath) + "/5", 405, "method not allowed"},
      {"PATCH", std::string(kPath) + "/5", 405, "method not allowed"},
      {"POST", std::string(kPath) + "/5", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    // PUT gets a valid body so that its 400 or 404 comes from the path or the absent row, not from
    // validation. The other methods need no body for the answers expected here.
    auto w = Do(c.method, c.target, c.method == "PUT" ? R"({"name":"n","models":["all"]})" : "");
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    // HTTP gives a HEAD answer no body, so only its status is compared.
    if (c.method != "HEAD") {
      EXPECT_EQ(w.JSON()["error"], c.error) << c.method << " " << c.target;
    }
  }
  // Validation comes before the row is looked for.
  auto invalid = Do("PUT", Item(5), R"({"name":"","models":["all"]})");
  EXPECT_EQ(invalid.status(), 400);
  EXPECT_EQ(invalid.JSON()["error"], "name is required");
  EXPECT_EQ(Do("GET", std::string(kPath) + "/").body(), "null\n");
  EXPECT_TRUE(journal_.events.empty());
}

// One sequence in which later steps use the rows of earlier ones. The five successful writes must
// match the journal table at the end, in order.
TEST_F(EquipmentTemplatesTest, WritesAreJournaledAndCardKeysStayInTheStore) {
  // The name has spaces to be trimmed, and the key is in lower case to show that it is stored in
  // upper case. Only the first of the two rules has a key.
  const std::string keyed = R"({"name":" b ","models":["7"],"settings":{"readerProfile":{"rules":[)"
                            R"({"storage":{"keyHex":"a1b2"}},{"name":"second"}]}}})";
  auto b = Create(keyed);
  ASSERT_EQ(b.status(), 201) << b.body();
  const int64_t b_id = b.JSON()["templateId"].get<int64_t>();
  EXPECT_EQ(b.JSON()["name"], "b");
  EXPECT_EQ(b.JSON()["settings"]["readerProfile"]["rules"][0]["storage"]["keyHex"], "********");
  ASSERT_EQ(Create(R"({"name":"A","models":["all"]})").status(), 201);
  // A second "b" makes the order depend on the id. Its model 6 is what tells it apart from the
  // first in the list.
  ASSERT_EQ(Create(R"({"name":"b","models":["6"]})").status(), 201);

  // Ordered by lower(name), then id.
  auto list = Do("GET", kPath).JSON();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "A");
  EXPECT_EQ(list[1]["templateId"], b_id);
  EXPECT_EQ(list[2]["models"], Json::array({"6"}));
  EXPECT_EQ(list[1]["settings"]["readerProfile"]["rules"][0]["storage"]["keyHex"], "********");

  // A PUT that sends the masked key back keeps the stored key.
  std::string put = json::Write(b.JSON()["settings"]);
  auto upd = Do("PUT", Item(b_id), R"({"name":"b2","models":["7"],"settings":)" + put + "}");
  ASSERT_EQ(upd.status(), 200) << upd.body();
  EXPECT_EQ(upd.JSON()["name"], "b2");
  // Read past the API, whose answers show only the mask. Had the mask been saved as the key, the
  // comparison with "A1B2" would fail.
  auto stored = GetEquipmentTemplate(*db_, b_id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->settings["readerProfile"]["rules"][0]["storage"]["keyHex"], "A1B2");

  ASSERT_EQ(Do("DELETE", Item(b_id)).status(), 200);
  EXPECT_EQ(Do("GET", Item(b_id)).status(), 404);
  // Counted after the successful delete, so that the repeated one, answered 404, can be shown to
  // add no record.
  const size_t events = journal_.events.size();
  EXPECT_EQ(Do("DELETE", Item(b_id)).status(), 404);
  EXPECT_EQ(journal_.events.size(), events);

  // The flags say which copies a record carries: a create has no state before, a delete none
  // after, an update both. Summaries use the name after the write, hence "b2" for the update and
  // the delete.
  struct Want {
    std::string type, summary;
    bool before, after;
  } want[] = {
      {"equipment_settings_template.created", "Создан шаблон настроек оборудования: b", false,
       true},
      {"equipment_settings_template.created", "Создан шаблон настроек оборудования: A", false,
       true},
      {"equipment_settings_template.created", "Создан шаблон настроек оборудования: b", false,
       true},
      {"equipment_settings_template.updated", "Изменён шаблон настроек оборудования: b2", true,
       true},
      {"equipment_settings_template.deleted", "Удалён шаблон настроек оборудования: b2", true,
       false},
  };
  // ASSERT keeps the indexing below in range, and the exact count also catches a surplus record.
  ASSERT_EQ(journal_.events.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& ev = journal_.events[i];
    EXPECT_EQ(ev.type_code, want[i].type) << i;
    EXPECT_EQ(ev.summary, want[i].summary) << i;
    EXPECT_EQ(ev.changes_before.has_value(), want[i].before) << i;
    EXPECT_EQ(ev.changes_after.has_value(), want[i].after) << i;
    ASSERT_FALSE(ev.refs.empty());
    EXPECT_EQ(ev.refs[0].type, "equipment_template");
    // Searches for the member name rather than the key's value, so even a masked keyHex in a
    // journal copy fails the test.
    for (const auto& copy : {ev.changes_before, ev.changes_after}) {
      if (copy) {
        EXPECT_EQ(json::Write(*copy).find("keyHex"), std::string::npos) << i;
      }
    }
  }
  // Refs hold the id as text. The update's label is the new name, while its copy from before the
  // change keeps the old one, "b".
  EXPECT_EQ(journal_.events[0].refs[0].id, std::to_string(b_id));
  EXPECT_EQ(journal_.events[3].refs[0].label, "b2");
  EXPECT_EQ((*journal_.events[3].changes_before)["name"], "b");
}

TEST_F(EquipmentTemplatesTest, StoreFailuresAreTheServers) {
  ASSERT_EQ(Create(R"({"name":"ok","models":["all"]})").status(), 201);
  // Written straight to the table to get past validation. '[7]' is valid JSON but holds a number
  // where model lists hold texts such as "7", so decoding the row fails.
  ASSERT_TRUE(db_->Exec("INSERT INTO equipment_settings_templates (name, vendor_code, models_json, "
                        "settings_json, schema_ref) VALUES ('broken', 10570765, '[7]', '{}', "
                        "'dalvJuv/v1')")
                  .ok());
  // Row 1 is still good, yet one unreadable row fails the whole list instead of being left out.
  auto list = Do("GET", kPath);
  EXPECT_EQ(list.status(), 500);
  // The prefix names the table, the row id and the column, enough to find the bad row. The
  // decoder's own words after it are left unchecked.
  EXPECT_TRUE(list.JSON()["error"].get<std::string>().starts_with(
      "decode equipment_settings_templates(2).models_json: "))
      << list.body();
  EXPECT_EQ(Do("GET", Item(2)).status(), 500);
  // A row that no longer reads can still be rewritten and deleted.
  ASSERT_EQ(Do("PUT", Item(2), R"({"name":"fixed","models":["all"]})").status(), 200);
  ASSERT_EQ(Do("GET", kPath).status(), 200);
  ASSERT_EQ(Do("DELETE", Item(2)).status(), 200);

  // With the table gone, the store statements themselves fail. Template 1 existed until now, and
  // the answer must be 500, not a 404 that would pass the failure off as a missing row.
  ASSERT_TRUE(db_->Exec("DROP TABLE equipment_settings_templates").ok());
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", kPath}, {"PUT", Item(1)}, {"DELETE", Item(1)}, {"GET", kPath}}) {
    // POST and PUT send a valid body, since a bad one would be answered 400 before the store is
    // reached.
    auto w = Do(method, target,
                method == "DELETE" || method == "GET" ? "" : R"({"name":"n","models":["all"]})");
    EXPECT_EQ(w.status(), 500) << method << " " << target << " " << w.body();
  }
}

}  // namespace
}  // namespace acs::hwapi
