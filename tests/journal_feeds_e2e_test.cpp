// End-to-end checks of the journal feeds in the real tolm-server with a real broker: the events the
// field services publish land in the journal with their types and references, extend the hash
// chain and appear on the journal's live stream; live-only device events reach the stream only; a
// malformed message is dropped with one log line. A saved report is built from the presence
// intervals in the journal into a CSV file, and its creation and build are journaled.
#include <signal.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/raw_http.h"
#include "tests/support/backend_test.h"
#include "tests/support/journal_chain.h"

namespace acs {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::LoopbackAddress;
using testing::RawHttpClient;
using testing::WaitUntil;

// Route of the stored events; Events() adds a typeCode filter to it. The live stream and the
// reports have routes of their own, spelled out in the tests.
constexpr const char* kEvents = "/api/journal/api/v1/journal/events";

// Fixture around one started back end and one extra MQTT client that plays the field services.
// Tests push messages in through Publish or PublishRaw and read the outcome back over HTTP with
// Events and WaitEvent, so ingest is checked from the broker to the stored row. The serial, broker
// and server come from BackendTest.
class JournalFeedsTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside StartBackend returns only from StartBackend; the macro makes SetUp
    // stop too, so the dial below does not run against a broker that failed to start.
    ASSERT_NO_FATAL_FAILURE(StartBackend("feeds-observer"));
    mqtt::DialOptions dial;
    dial.address = broker_->address();
    // A broker drops an existing session when a second client connects with the same id, so the
    // process id keeps parallel test runs apart.
    dial.client_id = "feeds-publisher-" + std::to_string(::getpid());
    auto c = mqtt::Dial(dial);
    ASSERT_TRUE(c.ok()) << c.status().message();
    publisher_ = *c;
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, when the publisher may still be
    // null. The client disconnects before the base fixture takes its own parts down.
    if (publisher_) publisher_->Disconnect();
    BackendTest::TearDown();
  }

  void Publish(const std::string& topic, const Json& envelope) {
    PublishRaw(topic, json::Write(envelope));
  }
  // Sends the bytes as they are, which lets a test publish a message that Envelope would never
  // produce. A failed ASSERT leaves this helper only; the calling test continues and then fails at
  // its waits.
  void PublishRaw(const std::string& topic, const std::string& bytes) {
    Status st = mqtt::Publish(publisher_, topic, bytes, false);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // Wraps a payload in the common v1 envelope. The timestamp is fixed, so a test can compare the
  // stored tsMs with a constant, and its half second shows whether milliseconds survive.
  Json Envelope(const std::string& source, Json payload) const {
    return Json{{"schema", "v1"},
                {"ts", "2026-12-15T10:00:00.5Z"},
                {"controllerSerial", serial_},
                {"source", source},
                {"payload", std::move(payload)}};
  }

  // The stored events of a type, newest first.
  std::vector<Json> Events(const std::string& type_code) {
    auto r = server_->ServiceRequest("GET", std::string(kEvents) + "?typeCode=" + type_code);
    // A failed request looks the same as no events, so a polling caller simply tries again.
    if (!r.ok() || r->status != 200) return {};
    Json body = ParseJson(r->body);
    std::vector<Json> out;
    for (const Json& e : body["items"]) out.push_back(e);
    return out;
  }
  // Ingest is asynchronous, so this polls until at least one event of the type is stored and
  // returns the newest. On time-out it records a non-fatal failure and returns a null Json, and
  // the test goes on.
  Json WaitEvent(const std::string& type_code) {
    std::vector<Json> got;
    EXPECT_TRUE(WaitUntil([&] { return !(got = Events(type_code)).empty(); })) << type_code;
    return got.empty() ? Json() : got.front();
  }

  // Flattens the references to "role|id|label" in their stored order, such as "person|31|Смирнова
  // А.", so one vector comparison checks roles, ids, labels, order and count.
  static std::vector<std::string> Refs(const Json& e) {
    std::vector<std::string> out;
    for (const Json& r : e["refs"])
      out.push_back(r["role"].get<std::string>() + "|" + r["id"].get<std::string>() + "|" +
                    r["label"].get<std::string>());
    return out;
  }

  std::shared_ptr<mqtt::Client> publisher_;
};

TEST_F(JournalFeedsTest, FieldEventsReachTheJournalTheChainAndTheLiveStream) {
  // Start-up subscribed the five families, in order, for this controller.
  const std::string log = server_->ReadLog();
  // The order matters: the loop below looks for each filter from the position of the one before.
  const std::vector<std::string> filters = {
      "FEMO/access_events/" + serial_, "FEMO/event/" + serial_ + "/behavior/+",
      "FEMO/event/" + serial_ + "/osdp/+", "FEMO/event/" + serial_ + "/dev/+",
      "FEMO/event/" + serial_ + "/discover/+"};
  size_t at = 0;
  for (const std::string& f : filters) {
    // The newline after the filter makes the match end with the log line, so a longer filter with
    // the same beginning does not count.
    size_t found = log.find("journalapi: mqtt ingest enabled filter=" + f + "\n", at);
    ASSERT_NE(found, std::string::npos) << f << "\n" << log;
    at = found;
  }

  // A device on line 2 bound to one door.
  auto hw = OpenConfigStore();
  ASSERT_TRUE(hw);
  // The binding must exist before the messages are published: it is what ties device 70 to door
  // 500, and the access.comm_lost event expected later names that door. The two placeholders both
  // take the serial, one for the device row and one for the door row. The last INSERT names no
  // columns and so depends on the column order of the table.
  ASSERT_TRUE(
      hw->Exec("INSERT INTO devices (device_id, controller_serial, line_no, osdp_addr) VALUES (70, "
               "?, 2, 5);"
               "INSERT INTO access_objects (access_object_id, controller_serial, type, name) "
               "VALUES (500, ?, 'door', 'Проходная');"
               "INSERT INTO component_bindings VALUES (70, 'reader', 1, 500, 1);",
               {serial_, serial_})
          .ok());
  hw->Close();

  // The stream is opened and confirmed before the first publish, so that no event can pass before
  // the client listens. The query parameter asks for the live-only device events, which the
  // io_change check needs.
  RawHttpClient live(LoopbackAddress(server_->port()));
  ASSERT_TRUE(
      live.GetStream("/api/journal/api/v1/journal/stream/operational?includeLiveOnlyEquipment=1",
                     {"X-VLX-Service-Token: " + server_->token()}));
  ASSERT_TRUE(live.WaitForText(": ok")) << live.text();

  Publish("FEMO/access_events/" + serial_,
          Envelope("svc_behavior",
                   Json{{"accessObjectId", 500},
                        {"result", "granted"},
                        {"sessionId", "500-1"},
                        {"details", {{"personId", 31}, {"personLabel", "Смирнова А."}}}}));
  Publish("FEMO/event/" + serial_ + "/behavior/1",
          Envelope("svc_behavior",
                   Json{{"eventType", "service_started"}, {"data", {{"reason", "startup"}}}}));
  Publish(
      "FEMO/event/" + serial_ + "/osdp/i-2",
      Envelope("svc_osdp",
               Json{{"eventType", "transport_status"},
                    {"data", {{"status", "connected"}, {"target", "/dev/ttyS1"}, {"lineNo", 2}}}}));
  Publish("FEMO/event/" + serial_ + "/dev/70",
          Envelope("svc_osdp", Json{{"deviceId", 70},
                                    {"lineNo", 2},
                                    {"osdpAddr", 5},
                                    {"componentType", "input"},
                                    {"componentDevNo", 1},
                                    {"eventType", "io_change"},
                                    {"data", {{"value", true}, {"prev", false}}}}));
  Publish("FEMO/event/" + serial_ + "/dev/70",
          Envelope("svc_osdp", Json{{"deviceId", 70},
                                    {"eventType", "comm_status"},
                                    {"data", {{"comm", "offline"}}}}));
  // Well-formed JSON with a schema and a time but no payload, so it gets past parsing and is
  // dropped for the missing payload.
  PublishRaw("FEMO/access_events/" + serial_, R"({"schema":"v1","ts":"2026-12-15T10:00:00Z"})");

  Json granted = WaitEvent("access.granted");
  EXPECT_EQ(granted["result"], "granted");
  EXPECT_EQ(granted["summary"], "Доступ разрешён: Проходная / Смирнова А.");
  EXPECT_EQ(Refs(granted),
            (std::vector<std::string>{"access_object|500|Проходная", "person|31|Смирнова А."}));
  EXPECT_EQ(granted["sourceKind"], "mqtt");
  EXPECT_EQ(granted["sourceTopic"], "FEMO/access_events/" + serial_);
  // The time is the envelope's ts, 2026-12-15T10:00:00.5Z, in milliseconds, and not the time of
  // arrival.
  EXPECT_EQ(granted["tsMs"], 1797328800500);

  Json started = WaitEvent("behavior.service_started");
  // The payload names no instance; the 1 is the last segment of the topic. The osdp_instance i-2
  // below is found the same way.
  EXPECT_EQ(Refs(started), (std::vector<std::string>{"behavior_instance|1|1"}));
  EXPECT_EQ(started["actorId"], "svc_behavior");

  Json transport = WaitEvent("osdp.transport_status");
  EXPECT_EQ(transport["result"], "ok");
  EXPECT_EQ(Refs(transport), (std::vector<std::string>{"line|2|линия 2", "osdp_instance|i-2|i-2"}));

  Json comm = WaitEvent("device.comm_status");
  EXPECT_EQ(comm["result"], "failed");
  EXPECT_EQ(Refs(comm), (std::vector<std::string>{"device|70|устройство №70", "line|2|линия 2"}));
  // One comm_status message yields two stored events: device.comm_status for the device and
  // access.comm_lost for the door bound to it. componentCount is 1 because the door has a single
  // binding to the device.
  Json lost = WaitEvent("access.comm_lost");
  EXPECT_EQ(Refs(lost),
            (std::vector<std::string>{"access_object|500|Проходная", "device|70|устройство №70"}));
  EXPECT_EQ(lost["context"]["componentCount"], 1);

  // The input change is never stored; the stream carries it and every stored event.
  EXPECT_TRUE(Events("device.io_change").empty());
  for (const char* type : {"access.granted", "behavior.service_started", "osdp.transport_status",
                           "device.comm_status", "access.comm_lost"})
    EXPECT_TRUE(live.WaitForText(std::string("\"typeCode\":\"") + type + "\"")) << type << "\n"
                                                                                << live.text();
  EXPECT_TRUE(live.WaitForText("\"typeCode\":\"device.io_change\"")) << live.text();
  // The key of a live-only event starts with the device id, here 70.
  EXPECT_NE(live.text().find("\"liveKey\":\"live:70:"), std::string::npos);

  // The log line is polled for, as nothing else signals that the malformed message was handled.
  EXPECT_TRUE(WaitUntil([&] {
    return server_->ReadLog().find("journalapi: mqtt ingest failed topic=FEMO/access_events/" +
                                   serial_ + " err=missing envelope payload") != std::string::npos;
  })) << server_->ReadLog();

  // Every row, the ingested ones among them, links to the one before.
  ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->ReadLog();
  // The database is read after the server has stopped, so no row is added during the walk along
  // the chain.
  auto rows = testing::VerifyJournalChain(server_->data_dir() + "/db/journals.sqlite");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  // The messages above leave five stored events, the derived access.comm_lost included, so six
  // asks for at least one further row besides them.
  EXPECT_GE(*rows, 6u);
}

// "HH:MM" and "DD.MM.YYYY" of an instant in the local time zone the program shares with the test.
std::string LocalText(int64_t unix_s, const char* fmt) {
  time_t t = unix_s;
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  // strftime returns the length written, or 0 if the text does not fit, which gives an empty
  // string. The formats used here need at most 10 characters.
  return std::string(buf, strftime(buf, sizeof buf, fmt, &tm));
}

// Follows a report from seeded journal rows through creation, build and download to its audit
// events. The server is stopped while the rows are appended and restarted before the first
// request.
TEST_F(JournalFeedsTest, SavedReportIsBuiltFromThePresenceIntervalsAndAudited) {
  // Two closed intervals as the access runtime journals them, chained into the stopped program's
  // journal: one trustworthy, one closed by time-out.
  ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->ReadLog();
  const int64_t entered1 = 1797235200;  // 2026-12-14T08:00:00Z
  // 75 minutes later, 09:15Z, matching enteredAt of the second interval.
  const int64_t entered2 = entered1 + 4500;
  struct Interval {
    int64_t person;
    std::string label, context;
  };
  // The first interval lasts 16200 s, from 08:00Z to 12:30Z. The second has no duration and is
  // closed by time-out. Its label starts with "=" and its context spells the zone "офис ", to
  // exercise cell escaping and a differing zone spelling.
  const Interval intervals[] = {
      {31, "Смирнова А.",
       R"({"closedBy":"passage","closedByTimeout":false,"durationSec":16200,"enteredAt":"2026-12-14T08:00:00Z",)"
       R"("exitedAt":"2026-12-14T12:30:00Z","intervalKind":"zone","personId":31,"zone":"Офис"})"},
      {32, "=Орлов",
       R"({"closedBy":"timeout","closedByTimeout":true,"durationSec":null,"enteredAt":"2026-12-14T09:15:00Z",)"
       R"("exitedAt":"2026-12-14T21:15:00Z","intervalKind":"zone","personId":32,"zone":"офис "})"},
  };
  for (const Interval& iv : intervals) {
    journalintegrity::Row row;
    // 50000 s after the first entry is 21:53:20Z, later than both exits, as a row for a closed
    // interval would be.
    row.ts_ms = (entered1 + 50000) * 1000;
    row.category = "access";
    row.domain = "presence";
    row.type_code = "presence.interval_closed";
    row.severity = "info";
    row.result = "observed";
    row.summary = "Закрыт интервал учёта присутствия: Офис";
    row.context_json = iv.context;
    row.changes_json = "[]";
    row.link_changes_json = "[]";
    row.refs = {{"person", "person", std::to_string(iv.person), iv.label},
                {"presence_zone", "presence_zone", "Офис", "Офис"}};
    row.source_service = "svc_back";
    row.source_kind = "runtime";
    row.source_topic = "access_runtime:presence";
    // Rows go in one at a time through the chaining helper, because each must link to the row
    // before it; a plain INSERT would break the chain check at the end.
    auto id =
        testing::AppendChainedRow(server_->data_dir() + "/db/journals.sqlite", std::move(row));
    ASSERT_TRUE(id.ok()) << id.status().message();
  }
  ASSERT_TRUE(server_->Restart().ok()) << server_->ReadLog();

  const std::string reports = "/api/journal/api/v1/journal/reports";
  // The custom period runs from 07:00Z on the day of the entries to 08:00Z the next day, so it
  // holds both intervals and the time of their journal rows.
  auto created =
      server_->ServiceRequest("POST", reports,
                              json::Write(Json{{"name", "Офис за день"},
                                               {"zone", "Офис"},
                                               {"periodKind", "custom"},
                                               {"customFromMs", (entered1 - 3600) * 1000},
                                               {"customToMs", (entered1 + 86400) * 1000}}));
  ASSERT_TRUE(created.ok() && created->status == 201)
      << (created.ok() ? created->body : created.status().message());
  const int64_t id = ParseJson(created->body)["reportId"].get<int64_t>();
  const std::string one = reports + "/" + std::to_string(id);

  auto built = server_->ServiceRequest("POST", one + "/build", "");
  ASSERT_TRUE(built.ok() && built->status == 200)
      << (built.ok() ? built->body : built.status().message());
  Json b = ParseJson(built->body);
  EXPECT_EQ(b["empty"], false);
  // Both intervals count, the timed-out one included.
  EXPECT_EQ(b["build"]["rowCount"], 2);
  const std::string file_name = b["build"]["fileName"].get<std::string>();
  EXPECT_EQ(b["report"]["lastBuild"]["fileName"], file_name);

  auto file = server_->ServiceRequest("GET", one + "/file");
  ASSERT_TRUE(file.ok() && file->status == 200);
  EXPECT_EQ(file->headers["content-type"], "text/csv; charset=utf-8");
  const std::string day = LocalText(entered1, "%d.%m.%Y");
  // The file starts with a UTF-8 byte order mark. "=Орлов" comes first although he entered later,
  // with an apostrophe in front so that a spreadsheet does not read the name as a formula. His
  // exit stays empty, his time is 0:00 and the last column is 1, because a time-out says nothing
  // about when he left. Смирнова's 16200 s become 4:30, with the last column empty.
  EXPECT_EQ(file->body,
            "\xEF\xBB\xBF"
            "Дата;Персона;Первый вход;Последний выход;Время в зоне;Недостоверно\n" +
                day + ";'=Орлов;" + LocalText(entered2, "%H:%M") + ";;0:00;1\n" + day +
                ";Смирнова А.;" + LocalText(entered1, "%H:%M") + ";" +
                LocalText(entered1 + 16200, "%H:%M") + ";4:30;\n");
  // The same bytes are in the reports directory of the data directory.
  EXPECT_TRUE(std::filesystem::exists(server_->data_dir() + "/reports/" + file_name));

  Json audit_created = WaitEvent("journal.report.created");
  EXPECT_EQ(audit_created["summary"], "Создан отчёт журнала: Офис за день");
  Json audit_built = WaitEvent("journal.report.built");
  // The row count in the summary is the rowCount that the build answered.
  EXPECT_EQ(audit_built["summary"], "Построен отчёт журнала: Офис за день (строк: 2)");
  EXPECT_EQ(Refs(audit_built),
            (std::vector<std::string>{"journal_report|" + std::to_string(id) + "|Офис за день",
                                      "service|svc_back|svc_back"}));

  ASSERT_EQ(server_->Stop(SIGTERM), 0) << server_->ReadLog();
  // The chain now spans rows from the first run, the two appended by the test and those of the
  // restarted server, so this also shows that the server continued from the appended rows.
  auto rows = testing::VerifyJournalChain(server_->data_dir() + "/db/journals.sqlite");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
}

}  // namespace
}  // namespace acs
