// The MQTT ingest from message to journal event: one table per topic family (type, result,
// severity, summary, references, actor, context, alarm), with malformed and unknown messages, run
// against a real journal store, a migrated hardware-configuration store and a small permissions
// store.
#include "svc_back/internal/journalapi/ingest/ingest.h"

#include <stdlib.h>
#include <unistd.h>

// The case tables leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/mutex.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/wait.h"
#include "common/text/text.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/ingest/broker_drops.h"

namespace acs::journalapi::ingest {
namespace {

using json::Json;

// The same serial is spelled out by hand in the seeded SQL rows and in several literal topics of
// this file, so a change here has to be made there too. RunCases puts it in for "%s", Env writes
// it into the envelope, and the journal server is created with it.
constexpr const char* kSerial = "CTRL-1";

// What one journal record (stored or live) must show. Context members given as null must be absent.
struct Expect {
  // An empty severity is not compared. Type, result and summary are compared as they stand, so
  // leaving one of them empty demands an empty value in the record.
  std::string type, result, severity, summary;
  // Compared as a whole list, so both the order of the references and the absence of further ones
  // are part of the expectation.
  std::vector<std::string> refs;  // "role|type|id|label"
  // An empty text skips the check. "||" is a real expectation: type, id and label must all be
  // empty.
  std::string actor;              // "type|id|label"; "||" for none
  // Only the members named here are looked at; further members in the record's context do not fail
  // the check.
  Json context = Json::object();
  // Compared for every record, so a row that leaves it out demands an event that is not an alarm.
  bool alarm = false;
};

// Filled by position in the tables. A row that expects an error therefore gives two empty lists
// before it, for stored and live, and a row that expects a log line also gives an empty error.
struct Case {
  std::string name;
  std::string topic;  // after "FEMO/": the serial is put in for "%s"
  Json envelope;      // a string value is sent as raw bytes
  // Matched one to one with the events the message stored, in event id order, so a surplus or
  // missing event fails the case. For a device event the stored device event comes first and the
  // derived access-object events follow.
  std::vector<Expect> stored;
  std::vector<Expect> live;
  // Looked for as a part of the handler's message, not compared as the whole of it.
  std::string error;  // the handler's error; empty: none
  std::string log;    // a log line that must appear; empty: no skip line may appear
};

// The default time is 10:00:00.123 at +03:00, which is 07:00:00.123 UTC or 1797318000123 ms since
// the epoch. The expected timestamps and live keys further down are worked out from it, so a new
// default means new numbers there.
Json Env(Json payload, std::string source = "svc_behavior",
         std::string ts = "2026-12-15T10:00:00.123+03:00") {
  return Json{{"schema", "v1"},
              {"ts", ts},
              {"controllerSerial", kSerial},
              {"source", source},
              {"payload", payload}};
}

// An empty result is used with lifecycle events, where the event name and not the result decides
// the journal type. The fixed session id is what EnvelopeTimeAndCommonFields expects back as both
// session and correlation id. Object 11 is the enabled door that SetUp seeds.
Json Access(std::string result, Json details, int64_t ao = 11) {
  return Env(Json{
      {"accessObjectId", ao}, {"result", result}, {"sessionId", "11-1765"}, {"details", details}});
}

// The source matters for stored events because their actor is built from it: "svc_discover" gives
// the actor "service|svc_discover|Сервис svc_discover". Behaviour and discovery cases that check
// the actor therefore pass their own source.
Json Instance(std::string type, Json data = Json::object(), std::string source = "svc_osdp") {
  return Env(Json{{"eventType", type}, {"data", data}}, source);
}

Json Device(std::string type, Json data, int64_t device = 7, Json extra = Json::object()) {
  Json p{{"deviceId", device}, {"lineNo", 2}, {"osdpAddr", 3}, {"eventType", type}, {"data", data}};
  // Merged after the fixed members, so `extra` can replace one of them as well as add a member
  // such as componentType.
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return Env(p, "svc_osdp");
}

// Builds an Ingest without intake options, so no broker or thread takes part: a test calls a
// handler and the result is in the journal or in the live queue when the call returns. Tests that
// need the broker derive from this class and create a second Ingest on the same journal server.
class IngestTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: stores, then the journal server on the journal store, then
  // the ingest on the server and the two lookup stores. An ASSERT that fails returns from here at
  // once and leaves the later members null, which TearDown has to cope with.
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    auto j = stores_.Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    journal_db_ = *j;
    auto hw = stores_.Open("config");
    ASSERT_TRUE(hw.ok()) << hw.status().message();
    hw_db_ = *hw;
    // Device 7 is bound twice to door 11 and once to the disabled door 12. One offline message
    // therefore gives one derived event, for door 11, with a component count of 2, and nothing for
    // door 12. Device 5 has no vendor data and serves cabinet 13, whose name is blank, so both
    // default labels are reached. The component_bindings rows name no columns and so depend on the
    // column order of the migrated table.
    ASSERT_TRUE(
        hw_db_
            ->Exec(
                "INSERT INTO vendors (vendor_code, vendor_name) VALUES (42, 'Acme');"
                "INSERT INTO vendor_models (vendor_code, model, model_name) VALUES (42, 7, 'R10');"
                "INSERT INTO devices (device_id, controller_serial, line_no, osdp_addr, "
                "pid_vendor_code, "
                "pid_model) VALUES (7, 'CTRL-1', 2, 3, 42, 7), (5, 'CTRL-1', 1, 0, NULL, NULL);"
                "INSERT INTO access_object_types (type, components_json) VALUES "
                "('cabinet', '{\"sideLabelGroup\":\"cabinet.sides\"}'), ('door', '{}');"
                "INSERT INTO access_objects (access_object_id, controller_serial, type, name, "
                "enabled, "
                "props_json) VALUES (11, 'CTRL-1', 'door', 'Главный вход', 1, "
                "'{\"identificationMode\":\"card_pin_verify\"}'), (12, 'CTRL-1', 'door', 'Склад', "
                "0, NULL), "
                "(13, 'CTRL-1', 'cabinet', '  ', 1, '{}');"
                "INSERT INTO component_bindings VALUES (7, 'reader', 1, 11, 1), (7, 'contact', 1, "
                "11, 1), "
                "(7, 'reader', 2, 12, 1), (5, 'reader', 1, 13, 2);")
            .ok());
    // This store is a bare file, not a migrated one: the statement below creates just the tables
    // and columns the label and card lookups need. A lookup that starts to use another column
    // needs it added there, or the read fails and the default label comes back.
    auto perm = db::Store::Open(stores_.File("permissions.sqlite"));
    ASSERT_TRUE(perm.ok());
    perm_db_ = *perm;
    // The rows cover the branches of the lookups. Person 5 has blanks around the name to be
    // trimmed, and person 14 has a blank name, which gives "персона 14". Card 8 is held by person
    // 12, card 9 is free, and card 10 is held by person 5 but withdrawn, so it must name nobody.
    // Codes are kept in lower case; a case sends "0A1B2C3D" and still finds card 8.
    ASSERT_TRUE(
        perm_db_
            ->Exec("CREATE TABLE persons (person_id INTEGER PRIMARY KEY, display_name TEXT);"
                   "CREATE TABLE identifiers (identifier_id INTEGER PRIMARY KEY, code TEXT, "
                   "type TEXT DEFAULT 'card', person_id INTEGER, state TEXT DEFAULT 'active');"
                   "CREATE TABLE passes (pass_id INTEGER PRIMARY KEY, number TEXT);"
                   "INSERT INTO persons VALUES (5, ' Иванов Иван '), (12, 'Петров'), (14, '  ');"
                   "INSERT INTO identifiers (identifier_id, code) VALUES (3, 'A1B2');"
                   "INSERT INTO identifiers (identifier_id, code, person_id) VALUES "
                   "(8, '0a1b2c3d', 12), (9, 'ffee', NULL);"
                   "INSERT INTO identifiers (identifier_id, code, person_id, state) VALUES "
                   "(10, 'dead', 5, 'withdrawn');"
                   "INSERT INTO passes VALUES (4, 'П-0004');")
            .ok());
    // The serial given here is the one an event gets when its envelope carries a blank one.
    auto s = Server::New(journal_db_, "", "", kSerial);
    ASSERT_TRUE(s.ok());
    server_ = std::move(s).value();
    ingest_ = std::make_unique<Ingest>(*server_, hw_db_, perm_db_);
    // Subscribed before any message is handled, so no live record can be published ahead of the
    // subscription.
    live_ = server_->hub().Subscribe();
    // The sink holds `this` and may be called from the builder and retry threads of an Ingest
    // under test, hence the lock. TearDown removes it before the members go away.
    SetLogSink([this](std::string_view line) {
      MutexLock lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  // The log sink goes first because it points into this fixture. The ingest goes before the server
  // it holds a reference to, and the stores are closed last, when neither can use them any more.
  void TearDown() override {
    SetLogSink(nullptr);
    ingest_.reset();
    server_.reset();
    // A store is null here when SetUp stopped before it was opened.
    for (auto* s : {&journal_db_, &hw_db_, &perm_db_})
      if (*s) (*s)->Close();
  }

  // Stands in for the topic filters when no broker is used. The access family is told by its
  // prefix, the others by the level after the serial; a topic that matches none of them goes to
  // the discovery handler, so a new family needs its own branch before the last return.
  Status Dispatch(const std::string& topic, const std::string& payload) {
    if (topic.starts_with("FEMO/access_events/"))
      return ingest_->IngestAccessEventEnvelope(topic, payload);
    if (topic.find("/behavior/") != std::string::npos)
      return ingest_->IngestBehaviorEventEnvelope(topic, payload);
    if (topic.find("/osdp/") != std::string::npos)
      return ingest_->IngestOSDPInstanceEventEnvelope(topic, payload);
    if (topic.find("/dev/") != std::string::npos)
      return ingest_->IngestOSDPDeviceEventEnvelope(topic, payload);
    return ingest_->IngestDiscoverEventEnvelope(topic, payload);
  }

  // Gives 0 for an empty journal and -1 when the read fails. Tests take it before a message and
  // hand it to StoredSince, which then returns just what that message added.
  int64_t MaxEventID() {
    auto r = journal_db_->QueryRow("SELECT COALESCE(MAX(event_id), 0) FROM journal_events");
    return r.ok() && r->has_value() ? (*r)->Int(0) : -1;
  }

  // Works in two passes: the ids are collected first, and the events are loaded once that query
  // has ended rather than from inside its row callback. The result is in id order, which is the
  // order the expectations are written in.
  std::vector<JournalEvent> StoredSince(int64_t id) {
    std::vector<JournalEvent> out;
    std::vector<int64_t> ids;
    EXPECT_TRUE(
        journal_db_
            ->Query("SELECT event_id FROM journal_events WHERE event_id > ? ORDER BY event_id",
                    {id},
                    [&](const db::Row& r) {
                      ids.push_back(r.Int(0));
                      return Status::Ok();
                    })
            .ok());
    for (int64_t e : ids) {
      auto ev = server_->GetEvent(*journal_db_, e);
      EXPECT_TRUE(ev.ok() && ev->has_value());
      // An event that cannot be read has already been reported by the line above. Skipping it
      // avoids reading an empty optional, and the shorter result then also fails the caller's
      // count.
      if (!ev.ok() || !ev->has_value()) continue;
      // References in the order they were appended (the event reader sorts them).
      JournalEvent stored = **ev;
      stored.refs.clear();
      EXPECT_TRUE(
          journal_db_
              ->Query(
                  "SELECT role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id = ? "
                  "ORDER BY rowid",
                  {e},
                  [&](const db::Row& r) {
                    // Filled by position, so the SELECT's column order must stay role, type, id,
                    // label.
                    stored.refs.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
                    return Status::Ok();
                  })
              .ok());
      out.push_back(std::move(stored));
    }
    return out;
  }

  // Empties the subscription and keeps just the records marked live only; ordinary stored events
  // that reach the queue are thrown away. Called without using its result, it clears what an
  // earlier step left behind.
  std::vector<JournalEvent> LiveOnly() {
    std::vector<JournalEvent> out;
    while (auto m = live_->TryPop())
      if (m->value.event->live_only) out.push_back(*m->value.event);
    return out;
  }

  // While it stands, the journal's store refuses every event, as a full disk does.
  void RefuseWrites(bool refuse) {
    // Neither statement tolerates repetition: creating the trigger twice or dropping it when it is
    // absent is an error, so calls must alternate between true and false. The trigger aborts
    // inserts into journal_events, while reads keep working, so a test can still count events
    // during the refusal.
    ASSERT_TRUE(journal_db_
                    ->Exec(refuse ? "CREATE TRIGGER test_full BEFORE INSERT ON journal_events "
                                    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                                  : "DROP TRIGGER test_full")
                    .ok());
  }

  // Hands over the lines gathered so far and leaves the list empty, so a later call sees only
  // newer ones.
  std::vector<std::string> TakeLog() {
    MutexLock lock(log_mu_);
    return std::exchange(log_, {});
  }

  // Compares one record with its expectation. All the checks are EXPECTs, so one run reports every
  // field that differs, and the trace names the list and the type.
  static void Check(const std::string& where, const Expect& want, const JournalEvent& got) {
    SCOPED_TRACE(where + " " + want.type);
    EXPECT_EQ(got.type_code, want.type);
    EXPECT_EQ(got.result, want.result);
    if (!want.severity.empty()) {
      EXPECT_EQ(got.severity, want.severity);
    }
    EXPECT_EQ(got.summary, want.summary);
    std::vector<std::string> refs;
    for (const Ref& r : got.refs)
      refs.push_back(r.role + "|" + r.type + "|" + r.id + "|" + r.label);
    EXPECT_EQ(refs, want.refs);
    if (!want.actor.empty()) {
      EXPECT_EQ(got.actor_type + "|" + got.actor_id + "|" + got.actor_label, want.actor);
    }
    // A null expectation means the key must be missing altogether; a key that is present with the
    // value null fails too. Other values are compared as JSON text with sorted keys, so member
    // order inside nested objects does not matter.
    for (auto it = want.context.begin(); it != want.context.end(); ++it) {
      if (it.value().is_null()) {
        EXPECT_FALSE(got.context.contains(it.key())) << it.key() << " in " << got.context.dump();
      } else {
        // A missing member reads as null here, so it shows up as a mismatch with the expected text
        // and does not throw.
        EXPECT_EQ(json::Write(got.context.value(it.key(), Json()), {.sort_keys = true}),
                  json::Write(it.value(), {.sort_keys = true}))
            << it.key() << " in " << got.context.dump();
      }
    }
    EXPECT_EQ(got.alarm_relevant, want.alarm);
    EXPECT_EQ(got.source_kind, "mqtt");
  }

  // For each row it notes the highest event id, clears the live queue and the log, dispatches the
  // message, and then compares what was added in the three places. The rows share one journal, and
  // these starting points are what keeps a row from seeing the events of the row before it.
  void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string topic = "FEMO/" + c.topic;
      if (size_t at = topic.find("%s"); at != std::string::npos) topic.replace(at, 2, kSerial);
      // A row whose envelope is a plain string sends that text unquoted, which is how broken JSON
      // such as {"payload": reaches the decoder.
      std::string payload =
          c.envelope.is_string() ? c.envelope.get<std::string>() : json::Write(c.envelope);
      const int64_t before = MaxEventID();
      // The result is dropped on purpose: this and the next line discard leftovers, so the checks
      // below see only what this message caused.
      LiveOnly();
      TakeLog();
      Status st = Dispatch(topic, payload);
      if (c.error.empty()) {
        EXPECT_TRUE(st.ok()) << st.message();
      } else {
        EXPECT_FALSE(st.ok());
        EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
      }
      std::vector<JournalEvent> stored = StoredSince(before);
      // A wrong count ends the whole table, not just this row, because the loop below indexes both
      // lists together. Rows after a failing one are then not run.
      ASSERT_EQ(stored.size(), c.stored.size());
      for (size_t i = 0; i < stored.size(); ++i) {
        Check("stored", c.stored[i], stored[i]);
        EXPECT_EQ(stored[i].source_topic, topic);
      }
      std::vector<JournalEvent> live = LiveOnly();
      ASSERT_EQ(live.size(), c.live.size());
      for (size_t i = 0; i < live.size(); ++i) {
        Check("live", c.live[i], live[i]);
        // A live record has no place in the journal and so has event id 0; its live key is what
        // identifies it, and must not be empty.
        EXPECT_EQ(live[i].event_id, 0);
        EXPECT_FALSE(live[i].live_key.empty());
      }
      std::vector<std::string> log = TakeLog();
      // With no expected log line `seen` starts out true, so the check after the loop passes by
      // itself.
      bool skipped = false, seen = c.log.empty();
      for (const std::string& l : log) {
        skipped = skipped || l.find("ingest skipped unregistered") != std::string::npos;
        seen = seen || l.find(c.log) != std::string::npos;
      }
      EXPECT_TRUE(seen) << c.log;
      // A row that names no log line also asserts that its type was not skipped as unregistered.
      // This is what separates types that are dropped silently, such as "config_reloaded", from
      // unknown ones, which leave a line.
      if (c.log.empty()) {
        EXPECT_FALSE(skipped);
      }
    }
  }

  // Declared before the stores opened from it, so it is destroyed after them.
  db::testing::TempStores stores_{"ingest_test"};
  std::shared_ptr<db::Store> journal_db_, hw_db_, perm_db_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Ingest> ingest_;
  std::shared_ptr<HubQueue> live_;
  // Needed because log lines arrive from the ingest's own threads in the broker tests, while the
  // test thread reads the list.
  Mutex log_mu_;
  std::vector<std::string> log_ GUARDED_BY(log_mu_);
};

// The reference for door 11 as Check writes it. The label is the name seeded in SetUp, and the two
// must change together.
const std::string kDoor = "access_object|access_object|11|Главный вход";

// Shows which input wins when several are present. A lifecycle event overrides the result:
// "denied" with "breach_started" is stored as access.breach_started, observed and without an
// actor, though the person stays as a reference. A label in the message beats the directory:
// person 12 is "Петров" in the store, but "Петров П." is journaled when the message says so. A
// refused card names its holder in the summary and the references, yet never as the actor.
TEST_F(IngestTest, AccessEvents) {
  // The last rows test the size bounds from both sides. A card code of 256 bytes is stored, while
  // one of 16 << 20 = 16777216 bytes refuses the whole message; other texts may have 1024 bytes,
  // and 1025 are refused at any depth. The error names the path of the member, for example
  // payload.details.extra[0]. A refused message stores nothing, not even a shortened event.
  RunCases({
      {"granted with a check skipped: the record says which and why",
       "access_events/%s",
       Access("granted", {{"personId", 5},
                          {"reasonCode", "grant.pass_match"},
                          {"skippedChecks", "anti-passback (hall): connection refused"}}),
       {{"access.granted",
         "granted",
         "info",
         "Доступ разрешён: Главный вход / Иванов Иван",
         {kDoor, "person|person|5|Иванов Иван"},
         "person|5|Иванов Иван",
         {{"reasonCode", "grant.pass_match"},
          {"skippedChecks", "anti-passback (hall): connection refused"}}}}},
      {"granted, person label from the directory",
       "access_events/%s",
       Access("granted",
              {{"personId", 5}, {"reasonCode", "grant.pass_match"}, {"cardCode", "0a1b"}}),
       {{"access.granted",
         "granted",
         "info",
         "Доступ разрешён: Главный вход / Иванов Иван",
         {kDoor, "person|person|5|Иванов Иван"},
         "person|5|Иванов Иван",
         {{"reasonCode", "grant.pass_match"},
          {"accessObjectType", "door"},
          {"identificationMode", "card_pin_verify"},
          {"cardCode", "0a1b"},
          {"duress", nullptr},
          {"sideLabelGroup", nullptr}}}}},
      {"denied with pass and identifier labels looked up",
       "access_events/%s",
       Access("denied", {{"passId", 4}, {"identifierId", 3}, {"severity", "warning"}}),
       {{"access.denied",
         "denied",
         "warning",
         "Доступ запрещён: Главный вход / П-0004",
         {kDoor, "pass|pass|4|П-0004", "identifier|identifier|3|A1B2"},
         "identifier|3|A1B2"}}},
      {"error is stored as failed",
       "access_events/%s",
       Access("error", Json::object()),
       {{"access.error", "failed", "warning", "Ошибка доступа: Главный вход", {kDoor}, "||"}}},
      {"an unknown result is an observation",
       "access_events/%s",
       Access("weird", Json::object()),
       {{"access.observed", "observed", "notice", "Событие доступа: Главный вход", {kDoor}}}},
      {"registered",
       "access_events/%s",
       Access("registered", {{"personId", 12}, {"personLabel", " Петров П. "}}),
       {{"access.registered",
         "registered",
         "info",
         "Зарегистрирована персона: Главный вход / Петров П.",
         {kDoor, "person|person|12|Петров П."},
         "person|12|Петров П."}}},
      {"lifecycle breach: observed, no actor, registry alarm",
       "access_events/%s",
       Access("denied",
              {{"lifecycleEvent", "breach_started"}, {"personId", 5}, {"doorState", "door_open"}}),
       {{"access.breach_started",
         "observed",
         "critical",
         "Зафиксировано нарушение доступа: Главный вход",
         {kDoor, "person|person|5|Иванов Иван"},
         "||",
         {{"lifecycleEvent", "breach_started"}, {"doorState", "door_open"}},
         true}}},
      {"lifecycle label from the display dictionary",
       "access_events/%s",
       Access("", {{"lifecycleEvent", "passage_extra"}}),
       {{"access.passage_extra",
         "observed",
         "",
         "Лишний проход: Главный вход",
         {kDoor},
         "",
         Json::object(),
         true}}},
      {"duress on a grant: critical and alarm",
       "access_events/%s",
       Access("granted", {{"reasonCode", "grant.duress"}, {"personId", 5}}),
       {{"access.granted",
         "granted",
         "critical",
         "Доступ разрешён: Главный вход / Иванов Иван",
         {kDoor, "person|person|5|Иванов Иван"},
         "person|5|Иванов Иван",
         {{"duress", true}},
         true}}},
      {"duress on a type without dynamic severity keeps its severity, raises the alarm",
       "access_events/%s",
       Access("", {{"duress", "yes"}}),
       {{"access.observed",
         "observed",
         "notice",
         "Событие доступа: Главный вход",
         {kDoor},
         "",
         {{"duress", true}},
         true}}},
      {"card code as participant; alarm override",
       "access_events/%s",
       Access("denied", {{"cardCode", " abc123 "}, {"alarm", 1}}),
       {{"access.denied",
         "denied",
         "notice",
         "Доступ запрещён: Главный вход / карта abc123",
         {kDoor},
         "||",
         {{"cardCode", "abc123"}},
         true}}},
      {"a refused card the permissions store knows: its holder named and referenced",
       "access_events/%s",
       Access("denied", {{"cardCode", "0A1B2C3D"}, {"reasonCode", "deny.ao_blocked"}}),
       {{"access.denied",
         "denied",
         "notice",
         "Доступ запрещён: Главный вход / карта 0A1B2C3D — Петров",
         {kDoor, "identifier|identifier|8|0A1B2C3D", "person|person|12|Петров"},
         "||",
         {{"cardCode", "0A1B2C3D"}, {"reasonCode", "deny.ao_blocked"}}}}},
      {"a refused card that is free, or withdrawn: no holder",
       "access_events/%s",
       Access("denied", {{"cardCode", "ffee"}}),
       {{"access.denied",
         "denied",
         "notice",
         "Доступ запрещён: Главный вход / карта ffee",
         {kDoor, "identifier|identifier|9|ffee"},
         "||",
         {{"cardCode", "ffee"}}}}},
      {"a withdrawn card names no one",
       "access_events/%s",
       Access("denied", {{"cardCode", "dead"}}),
       {{"access.denied",
         "denied",
         "notice",
         "Доступ запрещён: Главный вход / карта dead",
         {kDoor},
         "||",
         {{"cardCode", "dead"}}}}},
      {"an access object that is gone",
       "access_events/%s",
       Access("granted", Json::object(), 99),
       {{"access.granted",
         "granted",
         "info",
         "Доступ разрешён: объект доступа",
         {"access_object|access_object|99|объект доступа"},
         "||",
         {{"accessObjectType", nullptr}}}}},
      {"side with the type's side label group; blank name falls back",
       "access_events/%s",
       Access("granted",
              {{"side", "left"}, {"componentAccObjNo", 0}, {"lifecycleEvent", "handle_unlocked"}},
              13),
       {{"access.handle_unlocked",
         "observed",
         "",
         "Ручка шкафа разблокирована: объект доступа",
         {"access_object|access_object|13|объект доступа"},
         "||",
         {{"side", "left"},
          {"sideLabelGroup", "cabinet.sides"},
          {"componentAccObjNo", 0},
          {"identificationMode", nullptr}}}}},
      {"actor type access with a person",
       "access_events/%s",
       Access("granted", {{"actorType", "access"}, {"personId", 9}}),
       {{"access.granted",
         "granted",
         "info",
         "Доступ разрешён: Главный вход / персона 9",
         {kDoor, "person|person|9|персона 9"},
         "person|9|персона 9"}}},
      {"direct control becomes an operator",
       "access_events/%s",
       Access("granted", {{"actorType", "direct_control"}}),
       {{"access.granted",
         "granted",
         "info",
         "Доступ разрешён: Главный вход",
         {kDoor},
         "operator||Оператор"}}},
      {"direct control recognised by how it matched",
       "access_events/%s",
       Access("granted", {{"matchedVia", "directControl"}}),
       {{"access.granted",
         "granted",
         "info",
         "Доступ разрешён: Главный вход",
         {kDoor},
         "operator||Оператор",
         {{"matchedVia", "directControl"}}}}},
      {"escort reference with a looked-up label",
       "access_events/%s",
       Access("granted", {{"personId", 5}, {"escortPersonId", 12}}),
       {{"access.granted",
         "granted",
         "info",
         "Доступ разрешён: Главный вход / Иванов Иван",
         {kDoor, "person|person|5|Иванов Иван", "escort|person|12|Петров"}}}},
      {"blank directory name keeps the default",
       "access_events/%s",
       Access("granted", {{"personId", 14}}),
       {{"access.granted",
         "granted",
         "info",
         "Доступ разрешён: Главный вход / персона 14",
         {kDoor, "person|person|14|персона 14"}}}},
      {"missing access object",
       "access_events/%s",
       Env(Json{{"result", "granted"}}),
       {},
       {},
       "missing accessObjectId"},
      {"access object id that is not a number",
       "access_events/%s",
       Env(Json{{"accessObjectId", "abc"}}),
       {},
       {},
       "missing accessObjectId"},
      {"unregistered lifecycle event",
       "access_events/%s",
       Access("", {{"lifecycleEvent", "teleported"}}),
       {},
       {},
       "",
       "journalapi: ingest skipped unregistered type=access.teleported "
       "topic=FEMO/access_events/CTRL-1"},
      {"a card code at its bound is stored",
       "access_events/%s",
       Access("denied", {{"cardCode", std::string(256, 'f')}}),
       {{"access.denied",
         "denied",
         "",
         "Доступ запрещён: Главный вход / карта " + std::string(256, 'f'),
         {kDoor}}}},
      {"a longer card code refuses the message",
       "access_events/%s",
       Access("denied", {{"cardCode", std::string(16 << 20, 'f')}}),
       {},
       {},
       "payload.details.cardCode: text of 16777216 bytes, at most 256"},
      {"a label over its bound refuses the message",
       "access_events/%s",
       Access("granted", {{"personId", 5}, {"personLabel", std::string(1025, 'n')}}),
       {},
       {},
       "payload.details.personLabel: text of 1025 bytes, at most 1024"},
      {"so does a long text at any depth",
       "access_events/%s",
       Access("granted", {{"extra", Json::array({std::string(1025, 'x')})}}),
       {},
       {},
       "payload.details.extra[0]: text of 1025 bytes, at most 1024"},
      {"and a long envelope text",
       "access_events/%s",
       Json{{"source", std::string(1025, 's')}, {"payload", Json::object()}},
       {},
       {},
       "envelope: text of 1025 bytes, at most 1024"},
      {"envelope without payload",
       "access_events/%s",
       Json{{"ts", "x"}},
       {},
       {},
       "missing envelope payload"},
      {"not JSON",
       "access_events/%s",
       Json("{\"payload\":"),
       {},
       {},
       "unexpected end of JSON input"},
      {"payload that is not an object",
       "access_events/%s",
       Env(Json::array({1})),
       {},
       {},
       "cannot decode array"},
      {"envelope member of the wrong type",
       "access_events/%s",
       Json{{"ts", 5}, {"payload", Json::object()}},
       {},
       {},
       "cannot decode number"},
  });
}

// Sends two messages that differ in their envelope only: the first is well formed, the second has
// a time that cannot be parsed and a blank serial. Both must be stored, since neither defect is a
// reason to lose the event.
TEST_F(IngestTest, EnvelopeTimeAndCommonFields) {
  const int64_t before = MaxEventID();
  ASSERT_TRUE(ingest_
                  ->IngestAccessEventEnvelope("FEMO/access_events/CTRL-1",
                                              json::Write(Access("granted", Json::object())))
                  .ok());
  Json bad = Access("granted", Json::object());
  // Not an RFC 3339 time, so the time of the message is unknown to the ingest.
  bad["ts"] = "yesterday";
  bad["controllerSerial"] = "";
  ASSERT_TRUE(
      ingest_->IngestAccessEventEnvelope("FEMO/access_events/CTRL-1", json::Write(bad)).ok());
  auto events = StoredSince(before);
  ASSERT_EQ(events.size(), 2u);
  // 10:00:00.123+03:00 is 07:00:00.123 UTC.
  EXPECT_EQ(events[0].ts_ms, 1797318000123);
  // One member of the payload, sessionId, fills both the session id and the correlation id.
  EXPECT_EQ(events[0].session_id, "11-1765");
  EXPECT_EQ(events[0].correlation_id, "11-1765");
  EXPECT_EQ(events[0].source_service, "svc_behavior");
  EXPECT_EQ(events[0].controller_serial, kSerial);
  // A time that does not parse gives the time of the append; a blank serial the journal's own.
  EXPECT_GT(events[1].ts_ms, 1797318000123);
  EXPECT_EQ(events[1].controller_serial, kSerial);
}

// Covers the three families that share the {eventType, data} payload. A type can end in four ways
// here: stored, sent live only, dropped without a word, or skipped with a log line because the
// registry does not know it. The stored result depends on the data as well as on the type:
// transport_status is "failed" with connect_failed but "observed" with disconnected.
TEST_F(IngestTest, ServiceAndLineEvents) {
  // The instance id comes from the last level of the topic, "i-2", and not from the payload; with
  // nothing better known it serves as the label too.
  const std::string kInstance = "osdp_instance|osdp_instance|i-2|i-2";
  RunCases({
      {"behaviour service started",
       "event/%s/behavior/1",
       Instance("service_started",
                {{"reason", "startup"}, {"empty", ""}, {"nested", Json::object()}}, "svc_behavior"),
       {{"behavior.service_started",
         "ok",
         "info",
         "Запущен сервис логики доступа",
         {"behavior_instance|behavior_instance|1|1"},
         "service|svc_behavior|Сервис svc_behavior",
         {{"reason", "startup"}, {"empty", nullptr}, {"nested", nullptr}}}}},
      {"behaviour service stopped by a blank source",
       "event/%s/behavior/1",
       Instance("service_stopped", Json::object(), " "),
       {{"behavior.service_stopped",
         "observed",
         "",
         "Остановлен сервис логики доступа",
         {"behavior_instance|behavior_instance|1|1"},
         "system||Система"}}},
      {"behaviour reloads are dropped silently",
       "event/%s/behavior/1",
       Instance("config_reloaded"),
       {}},
      {"behaviour reload failures too", "event/%s/behavior/1", Instance("reload_failed"), {}},
      {"unregistered behaviour type",
       "event/%s/behavior/1",
       Instance("paused"),
       {},
       {},
       "",
       "ingest skipped unregistered type=behavior.paused"},
      {"behaviour payload with data that is not an object",
       "event/%s/behavior/1",
       Env(Json{{"eventType", "service_started"}, {"data", "x"}}),
       {},
       {},
       "cannot decode string into field \"data\""},
      {"transport connect failure with target and endpoint",
       "event/%s/osdp/i-2",
       Instance("transport_status", {{"status", "connect_failed"},
                                     {"target", "/dev/ttyS1"},
                                     {"endpoint", "secondary"},
                                     {"lineNo", 2},
                                     {"backoffMs", 2000}}),
       {{"osdp.transport_status",
         "failed",
         "notice",
         "Статус транспорта OSDP ошибка подключения: /dev/ttyS1 (резервный)",
         {kInstance, "line|line|2|линия 2"},
         "service|svc_osdp|Сервис svc_osdp",
         {{"backoffMs", 2000}, {"status", "connect_failed"}}}}},
      {"transport status without target",
       "event/%s/osdp/i-2",
       Instance("transport_status", {{"status", "connect_failed"}}),
       {{"osdp.transport_status", "failed", "", "Событие OSDP: transport_status", {kInstance}}}},
      {"transport disconnected is an observation",
       "event/%s/osdp/i-2",
       Instance("transport_status", {{"status", "disconnected"}, {"target", "10.0.0.5:4001"}}),
       {{"osdp.transport_status",
         "observed",
         "",
         "Статус транспорта OSDP отключён: 10.0.0.5:4001",
         {kInstance}}}},
      {"route change with line and device",
       "event/%s/osdp/i-2",
       Instance("pd_route_changed", {{"fromPort", "primary"},
                                     {"toPort", "secondary"},
                                     {"lineNo", 2},
                                     {"deviceId", 7},
                                     {"mode", "failover"}}),
       {{"osdp.pd_route_changed",
         "observed",
         "",
         "Изменён маршрут опроса устройства: основной → резервный / устройство №7 (Acme R10)",
         {kInstance, "line|line|2|линия 2", "device|device|7|устройство №7 (Acme R10)"}}}},
      {"segment unstable is an alarm",
       "event/%s/osdp/i-2",
       Instance("segment_unstable", {{"deviceId", "9"}}),
       {{"osdp.segment_unstable",
         "failed",
         "",
         "Нестабильный сегмент линии: частые переключения маршрута: устройство №9",
         {kInstance, "device|device|9|устройство №9"},
         "",
         Json::object(),
         true}}},
      {"endpoint up",
       "event/%s/osdp/i-2",
       Instance("endpoint_up", {{"endpoint", "primary"}}),
       {{"osdp.endpoint_up", "ok", "", "Адаптер линии восстановлен: основной", {kInstance}}}},
      {"broadcast blocked",
       "event/%s/osdp/i-2",
       Instance("broadcast_blocked", {{"reason", " ring split "}}),
       {{"osdp.broadcast_blocked",
         "observed",
         "",
         "Broadcast-операция отклонена (кольцо линии разорвано): ring split",
         {kInstance}}}},
      {"OSDP reload, discovery and baud fixing are dropped",
       "event/%s/osdp/i-2",
       Instance("config_reloaded"),
       {}},
      {"OSDP bus discovery", "event/%s/osdp/i-2", Instance("discover_started"), {}},
      {"OSDP baud fixing", "event/%s/osdp/i-2", Instance("fix_baud_progress"), {}},
      {"OSDP event type that is not text",
       "event/%s/osdp/i-2",
       Env(Json{{"eventType", 5}}),
       {},
       {},
       "cannot decode number into field \"eventType\""},
      {"discovery command completed goes live only",
       "event/%s/discover/d1",
       Instance("command_completed", {{"cmdType", "scan"}, {"adapter", "eth0"}}, "svc_discover"),
       {},
       {{"discover.command_completed",
         "observed",
         "notice",
         "Завершена операция сетевого обнаружения: scan, адаптер eth0",
         {"discover_instance|discover_instance|d1|d1"},
         "||",
         {{"cmdType", "scan"}, {"adapter", "eth0"}}}}},
      {"discovery service stopped is stored",
       "event/%s/discover/d1",
       Instance("service_stopped", Json::object(), "svc_discover"),
       {{"discover.service_stopped",
         "observed",
         "",
         "Остановлен сервис поиска устройств",
         {"discover_instance|discover_instance|d1|d1"},
         "service|svc_discover|Сервис svc_discover"}}},
      {"unregistered discovery type",
       "event/%s/discover/d1",
       Instance("probe"),
       {},
       {},
       "",
       "ingest skipped unregistered type=discover.probe"},
  });
  // The live key names the instance, the envelope time in nanoseconds and the type.
  ASSERT_TRUE(ingest_
                  ->IngestDiscoverEventEnvelope("FEMO/event/CTRL-1/discover/d1",
                                                json::Write(Instance("command_started")))
                  .ok());
  // RunCases has already drained the queue after its last row, so the single record found here
  // belongs to the message just sent.
  auto live = LiveOnly();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].live_key, "live:discover:d1:1797318000123000000:command_started");
  EXPECT_EQ(live[0].category, "live");
  // Without cmdType and adapter in the data the summary ends after the phrase. The table row
  // above, which has both, gets ": scan, адаптер eth0" appended.
  EXPECT_EQ(live[0].summary, "Начата операция сетевого обнаружения");
}

// One device message can become several journal events. With tamper raised and a power failure
// cleared in one status_local, the journal gets the device event, then the tamper event, then the
// power event for the bound door: three in all. Types such as card_read go to the live stream and
// derive nothing, and device id 0 yields nothing at all.
TEST_F(IngestTest, DeviceEvents) {
  // The label is put together from the device number and the names of its vendor and model rows;
  // device 5 has neither name and is just "устройство №5".
  const std::string kDev = "device|device|7|устройство №7 (Acme R10)";
  // The contact comes before the reader although SetUp inserts them the other way round. The first
  // entry also matters by itself: the derived event takes its componentType and componentAccObjNo
  // from it.
  const Json kBindings = Json::array({Json{{"componentType", "contact"}, {"componentAccObjNo", 1}},
                                      Json{{"componentType", "reader"}, {"componentAccObjNo", 1}}});
  // Key presses must not show what was typed: "1234" becomes four asterisks and its hexadecimal
  // form "31323334" eight, while the length 4 stays readable. The mask applies to the context as
  // well as to the summary, so a new member that carries the digits would need it too.
  RunCases({
      {"offline: stored, then one derived event per enabled bound access object",
       "event/%s/dev/7",
       Device("comm_status", {{"comm", "offline"}}),
       {{"device.comm_status",
         "failed",
         "notice",
         "Статус связи с устройством офлайн: устройство №7 (Acme R10)",
         {kDev, "line|line|2|линия 2"},
         "||",
         {{"lineNo", 2}, {"osdpAddr", 3}, {"comm", "offline"}}},
        {"access.comm_lost",
         "failed",
         "warning",
         "Потеряна связь с устройством объекта доступа: Главный вход",
         {kDoor, kDev},
         "||",
         {{"reasonCode", "device_offline"},
          {"statusKind", "comm"},
          {"statusValue", "offline"},
          {"sourceEventType", "device.comm_status"},
          {"componentCount", 2},
          {"componentBindings", kBindings},
          {"componentType", "contact"},
          {"componentAccObjNo", 1},
          {"statusPrev", nullptr},
          {"contextText", "линия 2 / адрес 3 / устройство №7 (Acme R10)"}}}}},
      {"a failed key install: stored as an alarm with its reason",
       "event/%s/dev/7",
       Device("keyset_failed", {{"mode", "initKeyset"}, {"reason", "it holds another key"}}),
       {{"device.keyset_failed",
         "failed",
         "warning",
         "Не удалось установить ключ защищённого канала устройства: устройство №7 (Acme R10) (it "
         "holds another "
         "key)",
         {kDev, "line|line|2|линия 2"},
         "||",
         {{"lineNo", 2},
          {"osdpAddr", 3},
          {"mode", "initKeyset"},
          {"reason", "it holds another key"}},
         true}}},
      {"a failed key install whose reason the journal says in words",
       "event/%s/dev/7",
       Device("keyset_failed",
              {{"mode", "initKeyset"}, {"reason", "keyset refused by the device (NAK 5)"}}),
       {{"device.keyset_failed",
         "failed",
         "warning",
         "Не удалось установить ключ защищённого канала устройства: устройство №7 (Acme R10) "
         "(устройство отказалось принять ключ (код отказа 5))",
         {kDev, "line|line|2|линия 2"},
         "||",
         {{"lineNo", 2},
          {"osdpAddr", 3},
          {"mode", "initKeyset"},
          {"reason", "keyset refused by the device (NAK 5)"}},
         true}}},
      {"online restores",
       "event/%s/dev/7",
       Device("comm_status", {{"comm", "online"}}),
       {{"device.comm_status",
         "ok",
         "",
         "Статус связи с устройством онлайн: устройство №7 (Acme R10)",
         {kDev, "line|line|2|линия 2"}},
        {"access.comm_restored",
         "ok",
         "",
         "Восстановлена связь с устройством объекта доступа: Главный вход",
         {kDoor, kDev},
         "||",
         {{"reasonCode", "device_online"}, {"statusValue", "online"}}}}},
      {"another comm word: stored only",
       "event/%s/dev/7",
       Device("comm_status", {{"comm", "probing"}}),
       {{"device.comm_status",
         "observed",
         "",
         "Статус связи с устройством проверяется: устройство №7 (Acme R10)",
         {kDev, "line|line|2|линия 2"}}}},
      {"tamper and power failure: changes and two derived events each",
       "event/%s/dev/7",
       Device("status_local", {{"tamper", {{"value", true}, {"prev", false}}},
                               {"powerFailure", {{"value", false}, {"prev", true}}}}),
       {{"device.status_local",
         "observed",
         "",
         "Изменён статус тампера устройства: устройство №7 (Acme R10)",
         {kDev, "line|line|2|линия 2"},
         "||",
         {{"tamper", true}, {"powerFailure", false}}},
        {"access.tamper_started",
         "failed",
         "",
         "Зафиксирован тампер устройства объекта доступа: Главный вход",
         {kDoor, kDev},
         "||",
         {{"statusValue", true}, {"statusPrev", false}, {"reasonCode", "device_tamper"}},
         true},
        {"access.power_failure_cleared",
         "ok",
         "",
         "Питание устройства объекта доступа восстановлено: Главный вход",
         {kDoor, kDev},
         "||",
         {{"statusValue", false}, {"statusPrev", true}, {"statusKind", "power_failure"}}}}},
      {"power failure only; a device without vendor data; object with a blank name",
       "event/%s/dev/5",
       Device("status_local", {{"powerFailure", true}}, 5),
       {{"device.status_local",
         "observed",
         "",
         "Изменён локальный статус устройства: устройство №5",
         {"device|device|5|устройство №5", "line|line|1|линия 1"},
         "||",
         {{"osdpAddr", 0}, {"lineNo", 1}}},
        {"access.power_failure_started",
         "failed",
         "",
         "Зафиксирован сбой питания устройства объекта доступа: объект доступа",
         {"access_object|access_object|13|объект доступа", "device|device|5|устройство №5"},
         "||",
         {{"contextText", "линия 1 / адрес 0 / устройство №5"},
          {"componentType", "reader"},
          {"componentAccObjNo", 2}}}}},
      {"an unknown device: default label, no bindings",
       "event/%s/dev/9",
       Device("comm_status", {{"comm", "offline"}}, 9),
       {{"device.comm_status",
         "failed",
         "",
         "Статус связи с устройством офлайн: устройство №9",
         {"device|device|9|устройство №9"},
         "||",
         {{"lineNo", nullptr}, {"osdpAddr", nullptr}}}}},
      {"no device id: nothing",
       "event/%s/dev/0",
       Device("comm_status", {{"comm", "offline"}}, 0),
       {}},
      {"card read: live only",
       "event/%s/dev/7",
       Device("card_read", {{"cardCode", "0a1b2c"}, {"bits", 26}}, 7,
              {{"componentType", "reader"}, {"componentDevNo", 1}}),
       {},
       {{"device.card_read",
         "observed",
         "info",
         "Считана карта: 0a1b2c",
         {kDev},
         "||",
         {{"cardCode", "0a1b2c"},
          {"bits", 26},
          {"lineNo", 2},
          {"componentDevNo", 1},
          {"contextText", "линия 2 / адрес 3 / устройство №7 (Acme R10) / считыватель 1"}}}}},
      {"key press digits are masked",
       "event/%s/dev/7",
       Device("key_press", {{"keys", "1234"}, {"keysHex", "31323334"}, {"length", 4}}),
       {},
       {{"device.key_press",
         "observed",
         "info",
         "Нажатие клавиш: ****",
         {kDev},
         "||",
         {{"keys", "****"}, {"keysHex", "********"}, {"length", 4}}}}},
      {"input change",
       "event/%s/dev/7",
       Device("io_change", {{"value", true}, {"prev", false}}, 7,
              {{"componentType", "input"}, {"componentDevNo", 0}}),
       {},
       {{"device.io_change",
         "observed",
         "notice",
         "Изменение входа или выхода: Да (было: Нет)",
         {kDev},
         "||",
         {{"contextText", "линия 2 / адрес 3 / устройство №7 (Acme R10) / вход"}}}}},
      {"secure channel inactive",
       "event/%s/dev/7",
       Device("secure_status", {{"active", false}}),
       {},
       {{"device.secure_status", "observed", "notice", "Secure channel не активен", {kDev}}}},
      {"factory reset is a warning",
       "event/%s/dev/7",
       Device("dalv_factory_reset", Json::object()),
       {},
       {{"device.dalv_factory_reset",
         "observed",
         "warning",
         "Устройство подтвердило сброс к заводским настройкам (DALV)",
         {kDev}}}},
      {"unknown type on a default-labelled device",
       "event/%s/dev/9",
       Device("frobnicate", nullptr, 9),
       {},
       {{"device.frobnicate",
         "observed",
         "notice",
         "Событие устройства: frobnicate",
         {"device|device|9|устройство №9"},
         "||",
         {{"contextText", "линия 2 / адрес 3"}}}}},
      {"link statistics are dropped", "event/%s/dev/7", Device("link_stats", {{"total", 5}}), {}},
      {"address change notices are dropped",
       "event/%s/dev/7",
       Device("address_changed", {{"newAddress", 4}}),
       {}},
      {"device payload that is not an object",
       "event/%s/dev/7",
       Env(Json("x")),
       {},
       {},
       "cannot decode string"},
  });
  // Returns the key only when the message made exactly one live record, and an empty text
  // otherwise, so a missing or extra record fails the comparison below. It uses EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  auto live_key = [&](const Json& env) {
    EXPECT_TRUE(
        ingest_->IngestOSDPDeviceEventEnvelope("FEMO/event/CTRL-1/dev/7", json::Write(env)).ok());
    auto live = LiveOnly();
    return live.size() == 1 ? live[0].live_key : std::string();
  };
  // The middle part is the envelope time in nanoseconds: 1797318000123 ms times 1000000. The key
  // depends on the message alone, so the same message sent again would give the same key.
  EXPECT_EQ(live_key(Device("card_read", Json::object())), "live:7:1797318000123000000:card_read");
}

// The pure helpers, called without stores or a server. Their edge cases are easier to reach here
// than through a whole message.
TEST(IngestPieces, CoercionsAndTexts) {
  EXPECT_EQ(Int64FromAny(Json(" 42 ")), 42);
  // Text beyond the 64-bit range is held at the nearest limit; it neither wraps round nor turns
  // into 0.
  EXPECT_EQ(Int64FromAny(Json("99999999999999999999")), INT64_MAX);
  EXPECT_EQ(Int64FromAny(Json("-99999999999999999999")), INT64_MIN);
  EXPECT_EQ(Int64FromAny(Json(-12.9)), -12);
  // A boolean is not taken for a number: true gives 0, not 1.
  EXPECT_EQ(Int64FromAny(Json(true)), 0);
  EXPECT_EQ(StringFromAny(Json(12.9)), "12");
  // Blanks are kept here, unlike in StringifyAny, so a caller that needs clean text has to trim
  // it.
  EXPECT_EQ(StringFromAny(Json(" x ")), " x ");
  EXPECT_EQ(StringFromAny(Json(false)), "");
  EXPECT_EQ(BoolFromAny(Json(" On ")), true);
  EXPECT_EQ(BoolFromAny(Json(0)), false);
  EXPECT_EQ(BoolFromAny(Json("maybe")), std::nullopt);
  // A previous value that is not a truth value is left out, but the change itself still counts.
  // Without a usable "value", as two checks below, there is no change at all.
  auto change = BoolChangeFromAny(Json{{"value", "1"}, {"prev", "x"}});
  ASSERT_TRUE(change);
  EXPECT_TRUE(change->value);
  EXPECT_FALSE(change->prev);
  EXPECT_FALSE(BoolChangeFromAny(Json{{"prev", true}}));
  EXPECT_EQ(StringifyAny(Json()), "—");
  EXPECT_EQ(StringifyAny(Json("  ")), "—");
  EXPECT_EQ(StringifyAny(Json{{"b", 1}, {"a", 2}}), "{\"a\":2,\"b\":1}");
  // Of the seven members three survive: the text, the number and the list of scalars. The blank
  // text, the empty list, the list that holds an object and the null are all left out.
  Json flat = FlatContext(Json{{"t", "x"},
                               {"b", " "},
                               {"n", 1},
                               {"l", Json::array({1, "a"})},
                               {"e", Json::array()},
                               {"m", Json::array({Json::object()})},
                               {"z", nullptr}});
  EXPECT_EQ(json::Write(flat, {.sort_keys = true}), "{\"l\":[1,\"a\"],\"n\":1,\"t\":\"x\"}");
  EXPECT_EQ(TopicTail(" FEMO/event/S/osdp/i-3 "), "i-3");
  EXPECT_EQ(TopicTail(""), "");
  EXPECT_EQ(JoinNonEmpty(" / ", {" a ", "", "  ", "b"}), "a / b");
  // A label that says no more than "device" and a number adds nothing to the line and address
  // shown beside it, so it becomes empty whatever its letter case. "5a" is not a plain number, so
  // that label is kept and only trimmed.
  EXPECT_EQ(MeaningfulDeviceTopologyLabel("УСТРОЙСТВО 5"), "");
  EXPECT_EQ(MeaningfulDeviceTopologyLabel("устройство №5"), "");
  EXPECT_EQ(MeaningfulDeviceTopologyLabel(" Устройство 5a "), "Устройство 5a");
  // Component number 0 is left out of the text, where number 1 would give "считыватель 1". The
  // number may come as text.
  EXPECT_EQ(ComponentContext(Json{{"componentType", "reader"}, {"componentDevNo", "0"}}),
            "считыватель");
  // A previous value that is present but null is still shown, as a dash.
  EXPECT_EQ(LiveOnlyValueChangeText(Json{{"value", {{"value", 1}, {"prev", nullptr}}}}),
            "1 (было: —)");
  EXPECT_EQ(LiveOnlyValueChangeText(Json{{"card", " 77 "}}), "77");
  // With none of the known members present the whole object is written out, so an unfamiliar event
  // still shows its data.
  EXPECT_EQ(LiveOnlyValueChangeText(Json{{"x", 1}}), "{\"x\":1}");
  EXPECT_EQ(LiveOnlyEquipmentSummary("com_set", Json{{"address", 4}, {"baudRate", 9600}}).summary,
            "Изменены параметры COM: адрес 4, скорость 9600");
  EXPECT_EQ(BuildAccessLifecycleSummary("gone_away", ""),
            "Событие доступа gone_away: объект доступа");
  EXPECT_EQ(KeysetFailureRu(" timeout waiting for secure restart "),
            "устройство не перезапустило защищённый канал за отведённое время");
  // Only the known opening words are translated; the part after the colon is the underlying error
  // and passes through unchanged, in whatever language it came. The next check has a shorter
  // opening of the same kind, so the two must not be confused.
  EXPECT_EQ(KeysetFailureRu("the new key cannot be kept in the secret store: нет места"),
            "новый ключ не удалось сохранить в хранилище секретов: нет места");
  EXPECT_EQ(KeysetFailureRu("the new key cannot be kept: disk full"),
            "новый ключ не удалось сохранить: disk full");
  EXPECT_EQ(KeysetFailureRu(" something new "), "something new");
  // Blanks around the type are ignored, but the letter case is not, as the next line shows.
  EXPECT_TRUE(ShouldIngestOSDPInstanceEvent(" logging_changed "));
  EXPECT_FALSE(ShouldIngestOSDPInstanceEvent("Logging_changed"));
  // The binding with object id 0 is dropped. The two for object 11 are joined though another
  // stands between them, and the groups keep the order in which their objects first appear: 11,
  // then 13.
  auto groups = GroupDeviceBindings(
      {{11, "reader", 1}, {0, "reader", 2}, {11, "contact", 1}, {13, "reader", 1}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].bindings.size(), 2u);
  EXPECT_EQ(groups[1].access_object_id, 13);
}

// Every journaled family names its events by the message's own id: a message delivered twice is
// journaled once, and a device event's derived access-object events once each.
TEST_F(IngestTest, ADuplicateOfEachJournaledFamilyIsJournaledOnce) {
  // Local to this test and hides the table type of the same name above.
  struct Case {
    const char* name;
    std::string topic;
    Json envelope;
    size_t stored;  // at the first delivery
  };
  // Takes the envelope by value, so the id goes into a copy. It belongs in the payload, not in the
  // envelope beside it.
  auto with_id = [](Json env, const std::string& id) {
    env["payload"]["eventId"] = id;
    return env;
  };
  // The device message counts 2 because its offline status is stored once for the device and once
  // for door 11. Both come from one message id, so they must get different stored ids: if they
  // shared one, the second would be taken for a duplicate of the first and the first count would
  // be 1.
  const std::vector<Case> cases = {
      {"access", "access_events/%s", with_id(Access("granted", {{"personId", 5}}), "a-1"), 1},
      {"behaviour service", "event/%s/behavior/1",
       with_id(Instance("service_stopped", Json::object(), "svc_behavior"), "b-1"), 1},
      {"line service", "event/%s/osdp/i-2",
       with_id(Instance("service_stopped", Json::object(), "svc_osdp"), "o-1"), 1},
      {"device, with its derived access-object event", "event/%s/dev/7",
       with_id(Device("comm_status", {{"comm", "offline"}}), "d-1"), 2},
      {"discovery service", "event/%s/discover/d1",
       with_id(Instance("service_stopped", Json::object(), "svc_discover"), "s-1"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string topic = "FEMO/" + c.topic;
    topic.replace(topic.find("%s"), 2, kSerial);
    const std::string payload = json::Write(c.envelope);
    const int64_t before = MaxEventID();
    ASSERT_TRUE(Dispatch(topic, payload).ok());
    EXPECT_EQ(StoredSince(before).size(), c.stored);
    // A second starting point, after the first delivery, so the last check counts just what the
    // repeat added. The repeat must also succeed: an error would mean the duplicate was treated as
    // a failed message instead of one already done.
    const int64_t after = MaxEventID();
    ASSERT_TRUE(Dispatch(topic, payload).ok());
    EXPECT_EQ(StoredSince(after).size(), 0u) << "a second delivery was journaled again";
  }
}

// Over a real broker: the ingest's intake on a persistent session.
class IngestIntakeTest : public IngestTest {
 protected:
  void SetUp() override {
    IngestTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this test the
    // broker would be started for a fixture that is half built.
    if (HasFatalFailure()) return;
    StartBroker("");
  }
  // The publisher is null when the broker did not start. Each test's own Ingest is a local
  // variable and so is gone by now, before the base class releases the journal server it refers
  // to.
  void TearDown() override {
    if (pub_) mqtt::Close(pub_);
    IngestTest::TearDown();
  }
  // May be called again in a test to replace the broker with one that has `extra` in its
  // configuration. The publisher is closed first and dialled anew, since its connection belongs to
  // the old broker. Sessions made on the old broker do not carry over, so an Ingest must be
  // started afterwards.
  void StartBroker(const std::string& extra) {
    if (pub_) mqtt::Close(pub_);
    auto b = testing::MosquittoBroker::Start(extra);
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
    pub_ = Dial("svc_behavior_ingest_test_" + std::to_string(::getpid()), false);
    ASSERT_TRUE(pub_);
  }
  std::shared_ptr<mqtt::Client> Dial(const std::string& id, bool persistent) {
    mqtt::DialOptions o;
    o.address = broker_->host_port();
    o.client_id = id;
    o.persistent_session = persistent;
    o.retry_interval = std::chrono::milliseconds(100);
    auto c = mqtt::Dial(o);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : nullptr;
  }
  // The intake's session: the same client id every time.
  mqtt::AckingSubscriberOptions Intake() {
    // The broker finds a session by client id, so a later Ingest with these options receives what
    // was queued for an earlier one. The process id keeps the name constant within one run. The
    // address is read at the time of the call, so the broker must be running already.
    mqtt::AckingSubscriberOptions o;
    o.address = broker_->host_port();
    o.client_id = "svc_back_ingest_test_" + std::to_string(::getpid());
    o.retry_interval = std::chrono::milliseconds(100);
    return o;
  }
  // Waits for the subscriptions before returning, because the broker keeps nothing for a filter it
  // has not been given yet: an event published too early in a fresh session would simply be lost
  // and the test would fail for the wrong reason.
  std::unique_ptr<Ingest> Running() {
    auto ingest = std::make_unique<Ingest>(*server_, hw_db_, perm_db_, Intake());
    ingest->StartMQTT();
    EXPECT_TRUE(ingest->WaitIntakeSubscribed(std::chrono::seconds(10)));
    return ingest;
  }
  // Published at QoS 1, which the broker needs in order to queue the message for a session that is
  // away. Calls with the same event id stand for repeated deliveries of one event.
  Status Publish(const std::string& event_id, int64_t person = 5) {
    Json env = Access("granted", {{"personId", person}});
    env["payload"]["eventId"] = event_id;
    return mqtt::Publish(pub_, "FEMO/access_events/" + std::string(kSerial), json::Write(env),
                         false, mqtt::QoS::kAtLeastOnce);
  }
  // Gives -1 when the read fails, so a wait for a count goes on polling instead of ending early.
  int64_t Granted() {
    auto r = journal_db_->QueryRow(
        "SELECT COUNT(*) FROM journal_events WHERE type_code = 'access.granted'");
    return r.ok() && r->has_value() ? (*r)->Int(0) : -1;
  }
  // Counts the remembered message ids. Each granted event in these tests comes from a message with
  // an id of its own, so this must equal the number of events.
  int64_t IngestIds() {
    auto r = journal_db_->QueryRow("SELECT COUNT(*) FROM journal_ingest_ids");
    return r.ok() && r->has_value() ? (*r)->Int(0) : -1;
  }
  std::unique_ptr<testing::MosquittoBroker> broker_;
  std::shared_ptr<mqtt::Client> pub_;
};

// Events published while the ingest is away reach the journal (the broker keeps them for the
// session) once it is back, and a message the broker delivers twice is stored once.
TEST_F(IngestIntakeTest, EventsSentWhileTheIngestIsAwayAreJournaledOnceWhenItIsBack) {
  {
    // The first run does two jobs: it creates the session with its subscriptions at the broker,
    // and it shows that delivery works before the ingest goes away.
    auto first = Running();
    ASSERT_TRUE(Publish("e-0").ok());
    ASSERT_TRUE(testing::WaitUntil([&] { return Granted() == 1; }));
    first->Stop();
  }
  // Away: three events, the second one delivered twice.
  for (const auto& [eid, person] : std::vector<std::pair<std::string, int64_t>>{
           {"e-1", 5}, {"e-2", 12}, {"e-2", 12}, {"e-3", 14}})
    ASSERT_TRUE(Publish(eid, person).ok());

  // Starts with four messages waiting, of which two have the same id. With e-0 from the first run
  // this makes four distinct events.
  auto back = Running();
  EXPECT_TRUE(testing::WaitUntil([&] { return Granted() >= 4; })) << "kept events were lost";
  // One more, delivered twice while the ingest is there: the last one to arrive.
  ASSERT_TRUE(Publish("e-4").ok());
  ASSERT_TRUE(Publish("e-4").ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return Granted() >= 5; }));
  // A duplicate changes no row count, so its log line is the only sign that it was dealt with. Two
  // are expected, one for the second e-2 and one for the second e-4; without this wait the final
  // counts could be taken before a duplicate had had its chance to be stored.
  auto skipped = [&] {
    MutexLock lock(log_mu_);
    return std::count_if(log_.begin(), log_.end(), [](const std::string& l) {
      return l.find("already journaled") != std::string::npos;
    });
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return skipped() >= 2; }));
  back->Stop();
  // Checked for equality only after the stop, when nothing can be added any more. The waits above
  // use "at least" and would let an extra event pass.
  EXPECT_EQ(Granted(), 5);
  EXPECT_EQ(IngestIds(), 5);
}

// An event the journal cannot store (its store refuses writes, as on a full disk) is not
// acknowledged: when the ingest ends before the store takes writes again, the broker keeps it,
// and the next ingest journals it once the store takes writes.
TEST_F(IngestIntakeTest, AnEventTheJournalCannotStoreStaysWithTheBrokerWhenTheIngestEnds) {
  // Set before the ingest starts, so that neither event can be stored on its first try.
  RefuseWrites(true);
  {
    auto first = Running();
    ASSERT_TRUE(Publish("full-1").ok());
    ASSERT_TRUE(Publish("full-2", 12).ok());
    // Two kept messages prove that both were delivered and failed at the store. Stopping earlier
    // would only show that undelivered messages stay with the broker.
    ASSERT_TRUE(testing::WaitUntil([&] { return first->RetryKept() == 2; }))
        << "the events were not kept for another try";
    first->Stop();
  }
  EXPECT_EQ(Granted(), 0);
  // Lifted only after the first ingest has ended, so its retry thread cannot be what stores the
  // events: they have to come from the broker again.
  RefuseWrites(false);
  auto back = Running();
  EXPECT_TRUE(testing::WaitUntil([&] { return Granted() == 2; })) << "the kept events were lost";
  back->Stop();
  EXPECT_EQ(Granted(), 2);
}

// The ingest stopped while events stream in (a SIGTERM, a restart command, a replacement after a
// hang): every event is journaled, once, by this ingest or the next one.
TEST_F(IngestIntakeTest, EveryEventPublishedWhileTheIngestStopsIsJournaledOnce) {
  // Has to be large enough for the stream to be still running when the stop comes, which happens
  // once about 100 events are in the journal. The last check of the test fails if that no longer
  // holds.
  constexpr int kEvents = 600;
  auto first = Running();
  std::atomic<int> published{0};
  // Written by the publisher thread without a lock, and therefore read only after the join.
  Status publish_error;
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      Status st = Publish("stream-" + std::to_string(i));
      if (!st.ok()) {
        publish_error = st;
        return;
      }
      ++published;
    }
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return Granted() >= 100; }));
  first->Stop();
  // Taken after Stop has returned, when the first ingest can add nothing more. The publisher may
  // still be sending; the broker queues those events for the session.
  const int64_t by_first = Granted();
  publisher.join();
  ASSERT_TRUE(publish_error.ok()) << publish_error.message();
  auto back = Running();
  EXPECT_TRUE(testing::WaitUntil([&] { return Granted() >= kEvents; }, std::chrono::seconds(60)))
      << Granted() << " of " << kEvents << " journaled, " << by_first << " before the stop";
  back->Stop();
  // Both counts must be exact. A message that was committed but not acknowledged before the stop
  // is delivered again to the second ingest, and would make this 601 or more if its id were not
  // recognised.
  EXPECT_EQ(Granted(), kEvents);
  EXPECT_EQ(IngestIds(), kEvents);
  EXPECT_LT(by_first, kEvents) << "the stop came after the stream: nothing was tested";
}

// The broker's count of dropped messages (its queue bound reached for the absent back end) is
// journaled as a gap, an alarm, once per drop.
TEST_F(IngestIntakeTest, MessagesTheBrokerDropsAreJournaledAsAGap) {
  // The queue bound is per client: of five messages sent to the absent ingest two are kept and
  // three dropped. The second setting makes the broker publish its own statistics every second, so
  // the drop count is seen within the wait below.
  StartBroker("max_queued_messages 2\nsys_interval 1\n");
  // A full start and stop, because the broker counts drops only for a session that exists and has
  // subscribed.
  Running()->Stop();  // the session and its subscriptions exist; the back end is away
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Publish("dropped-" + std::to_string(i)).ok());
  // Needs a client id other than the intake's: a connection under the same id would take over its
  // session and with it the two queued messages.
  auto watcher = Dial("svc_back_ingest_test_main_" + std::to_string(::getpid()), false);
  ASSERT_TRUE(watcher);
  std::make_shared<BrokerDrops>(*server_)->Watch(watcher);
  // Null until the event exists, so it can be polled. The alarm flag is a column of its own and is
  // added to the context here, so that one value carries everything the checks need.
  auto gap = [&]() -> Json {
    auto r = journal_db_->QueryRow(
        "SELECT context_json, alarm_relevant FROM journal_events WHERE type_code = "
        "'journal.ingest_gap'");
    if (!r.ok() || !r->has_value()) return nullptr;
    Json ctx = json::Parse((*r)->Text(0)).value();
    ctx["alarm"] = (*r)->Int(1) == 1;
    return ctx;
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return !gap().is_null(); }, std::chrono::seconds(20)))
      << broker_->ReadLog();
  // Five sent less two kept is 3. The total is the same because this broker was just started and
  // had dropped nothing before.
  EXPECT_EQ(gap()["droppedCount"], 3);
  EXPECT_EQ(gap()["droppedTotal"], 3);
  EXPECT_EQ(gap()["alarm"], true);
  mqtt::Close(watcher);
  // The two the broker kept reach the journal when the ingest is back.
  auto back = Running();
  EXPECT_TRUE(testing::WaitUntil([&] { return Granted() == 2; }));
  back->Stop();
}

// The gap arithmetic over a run of reports: what the journal recorded for the same broker run is
// not journaled again, a broker restart begins the count anew, and a gap the journal could not
// store is journaled at a later report.
TEST_F(IngestTest, TheBrokersDropCountsBecomeGapsOnceEach) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point t0 = Clock::now();
  struct Report {
    int at_s;                   // seconds after t0
    std::string uptime;         // "" : none
    std::string dropped;        // "" : none
    bool refuse = false;        // the store refuses the append
    std::vector<int64_t> gaps;  // droppedCount of the gap events journaled by this report
  };
  // The counts are running totals, so a gap is the difference from the last one recorded: 4, then
  // 7 - 4 = 3. The uptimes place the start of the broker: 100 s at second 0, 120 s at 20 and 140 s
  // at 40 all mean second -100, the same run. At second 60 an uptime of 5 s means a start at 55, a
  // new run whose count of 2 is a gap of 2 and not a step back from 7.
  const Report reports[] = {
      {0, "100 seconds", "0", false, {}},
      {10, "", "4", false, {4}},
      {20, "120 seconds", "", false, {}},   // the same run: nothing new
      {30, "", "7", true, {}},              // could not be stored
      {40, "140 seconds", "", false, {3}},  // the next report journals it
      {50, "", "not a number", false, {}},
      {60, "5 seconds", "2", false, {2}},  // the broker started again: its own count
      {70, "15 seconds", "2", false, {}},
      {80, "25 seconds", "1", false, {1}},  // below the record in the same run: begun anew
  };
  // One object takes all the reports, since what it remembers between them is what is tested.
  auto drops = std::make_shared<BrokerDrops>(*server_);
  int64_t seen = MaxEventID();
  for (const Report& r : reports) {
    SCOPED_TRACE(r.at_s);
    if (r.refuse) {
      ASSERT_NO_FATAL_FAILURE(RefuseWrites(true));
    }
    // The time is passed in, so 80 seconds of reports run without any waiting.
    const Clock::time_point now = t0 + std::chrono::seconds(r.at_s);
    // The uptime goes first when a report has both. At second 60 the restart must be known before
    // the count 2 is judged, for 2 would otherwise be measured against the 7 of the run before.
    if (!r.uptime.empty()) drops->OnUptime(r.uptime, now);
    if (!r.dropped.empty()) drops->OnDropped(r.dropped, now);
    if (r.refuse) {
      ASSERT_NO_FATAL_FAILURE(RefuseWrites(false));
    }
    std::vector<int64_t> gaps;
    for (const JournalEvent& e : StoredSince(seen)) {
      EXPECT_EQ(e.type_code, "journal.ingest_gap");
      gaps.push_back(e.context["droppedCount"].get<int64_t>());
    }
    // Moves the starting point on, so the next report is credited only with its own events.
    seen = MaxEventID();
    EXPECT_EQ(gaps, r.gaps);
  }
  // A new start of the back end takes the count up from the journal.
  auto again = std::make_shared<BrokerDrops>(*server_);
  again->OnUptime("95 seconds", t0 + std::chrono::seconds(170));
  again->OnDropped("1", t0 + std::chrono::seconds(170));
  EXPECT_EQ(MaxEventID(), seen);
  // Four against the recorded 1 gives a gap of 3 and a total of 4. Had the count not been taken up
  // from the journal, the gap would have been 4 and the report of 1 before it would have added an
  // event.
  again->OnDropped("4", t0 + std::chrono::seconds(180));
  auto last = StoredSince(seen);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].context["droppedCount"], 3);
  EXPECT_EQ(last[0].context["droppedTotal"], 4);
}

// Without intake options the start must do nothing and say nothing, and the stop must work though
// no thread was ever started. The null stores are never touched, since no message is handled.
TEST(IngestStart, NothingWithoutClientOrSerial) {
  auto s = Server::New(nullptr, "", "", "CTRL-1");
  ASSERT_TRUE(s.ok());
  std::vector<std::string> log;
  // The sink refers to the local list, so it is removed before the test returns.
  SetLogSink([&](std::string_view l) { log.emplace_back(l); });
  Ingest ingest(**s, nullptr, nullptr);
  ingest.StartMQTT();
  ingest.Stop();
  // After Stop a handler is still callable directly; deliveries through the gate are what stop.
  SetLogSink(nullptr);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace acs::journalapi::ingest
