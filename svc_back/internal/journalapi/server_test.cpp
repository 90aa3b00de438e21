// Journal append: defaults and validation, stored references and changes, the hash chain (first
// append, concurrency, failures, pruned segments), and the route table's check order.
#include "svc_back/internal/journalapi/test_fixture.h"

#include <thread>

#include "common/text/text.h"

namespace acs::journalapi::testing {
namespace {

// Drives the journal's append path and reads the tables back with SQL, so the checks rest on what
// was stored and not only on the returned status. Events built by Simple go in through Append,
// AppendEvent or AppendBatch, and ExpectChainLinks then checks the links over the rows left in the
// journal. Tests that rewrite or delete stored rows go on with a newly built Server on the same
// store, which has to find the chain's end from the tables. Others make the store itself refuse a
// write and check that nothing half-written remains. The last test leaves appending aside and
// sends requests through Do, comparing status codes and bodies.
TEST_F(JournalTest, FirstAppendCreatesHeaderAndChains) {
  EventInput in = Simple("back.service_started", 1000);
  in.result = "ok";
  in.actor = {"service", "svc_back", "Сервис svc_back"};
  in.refs = {{"service", "service", "svc_back", "svc_back"}};
  in.context = Json{{"addr", "127.0.0.1:1"}};
  in.source = {"svc_back", "process", "process:svc_back"};
  Append(in);
  auto head =
      store_->QueryRow("SELECT controller_serial, hash_v, genesis_hash FROM journal_chain_header");
  ASSERT_TRUE(head.ok() && head->has_value());
  EXPECT_EQ((*head)->Text(0), "CTRL-1");
  EXPECT_EQ((*head)->Int(1), 1);
  // The genesis hash is pinned as a literal, so a change in how it is derived fails here even if
  // the rows still link to each other.
  EXPECT_EQ((*head)->Text(2), "b048ba5d2c22257820340cd5c13a5dc2480551e8bb7e814669f3129694dcc4ff");
  for (int i = 0; i < 5; ++i) {
    // The rows carry Cyrillic text, angle brackets, an ampersand and context keys given out of
    // order, so the links are checked over content that a serializer could escape or reorder.
    EventInput e = Simple("pass.updated", 2000 + i, "Изменён пропуск <" + std::to_string(i) + ">");
    e.refs = {{"", "pass", std::to_string(i), "P"}, {"operator", "operator", "7", "admin"}};
    e.changes_before = Json{{"state", "a"}};
    e.changes_after = Json{{"state", "b"}};
    e.context = Json{{"b", 1}, {"a", "x&y"}};
    Append(e);
  }
  ExpectChainLinks();
}

// Four threads share one server and append 25 events each. If two appends read the same head
// before either wrote, two rows would name the same predecessor, which the link check at the end
// is there to catch.
TEST_F(JournalTest, ConcurrentAppendsStayLinear) {
  std::vector<std::thread> threads;
  // The thread number is captured by value because the loop goes on changing t while the threads
  // run.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        EventInput e = Simple("device.comm_status", 0);
        e.refs = {{"device", "device", std::to_string(t), ""}};
        EXPECT_TRUE(server_->AppendEvent(CancelToken(), e).ok());
      }
    });
  // All writers must be done before the count and the link check, which would otherwise look at a
  // journal still growing.
  for (auto& th : threads) th.join();
  auto n = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
  EXPECT_EQ((*n)->Int(0), 100);
  ExpectChainLinks();
}

// Events handed over together are stored in one transaction, in the order given, each chained on
// the one before; one that is not valid or that the store refuses fails alone.
TEST_F(JournalTest, EventsArrivingTogetherCommitTogether) {
  Append(Simple("pass.updated", 1000, "first"));
  // The trigger lets an event pass the server's own validation and fail only at the INSERT, a
  // different path from an unknown type code. It matches on the summary, so a single event of a
  // batch can be picked out.
  ASSERT_TRUE(
      store_
          ->Exec(
              "CREATE TRIGGER refuse BEFORE INSERT ON journal_events WHEN NEW.summary = 'refused' "
              "BEGIN SELECT RAISE(ABORT, 'refused by the store'); END")
          .ok());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> events;  // type code, summary
    std::vector<bool> stored;
    int transactions;  // committed ones
  };
  // An event that fails validation costs no extra transaction: b1 and b3 still share one. A
  // refusal by the store does split the batch, so c1 and c3 are stored with two commits in all.
  const Case cases[] = {
      {"all valid",
       {{"pass.updated", "a1"}, {"device.comm_status", "a2"}, {"access.granted", "a3"}},
       {true, true, true},
       1},
      {"one not valid",
       {{"pass.updated", "b1"}, {"no.such_type", "b2"}, {"pass.updated", "b3"}},
       {true, false, true},
       1},
      {"one refused",
       {{"pass.updated", "c1"}, {"pass.updated", "refused"}, {"pass.updated", "c3"}},
       {true, false, true},
       2},
  };
  // The clock runs on across the cases, 2010 to 2030 for the first and 2040 onwards for the
  // second, so timestamps rise in the same order as the rows.
  int64_t ts = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EventInput> batch;
    for (const auto& [type, summary] : c.events) {
      EventInput in = Simple(type, ts += 10, summary);
      in.refs = {{"person", "person", "7", summary}};
      batch.push_back(in);
    }
    // The newest id before the batch marks where this case's rows begin; the query further down
    // reads only ids above it.
    auto newest = store_->QueryRow("SELECT MAX(event_id) FROM journal_events");
    const int64_t before = (*newest)->Int(0);
    // The counter is read before the batch because only its growth matters: 2 for a case with one
    // transaction, 4 for the refused one.
    const uint64_t commits = store_->CommitCount();
    std::vector<Status> got = server_->AppendBatch(CancelToken(), batch);
    // This has to stop the test on a mismatch, since the loop below uses each index of the result
    // on the case's own lists.
    ASSERT_EQ(got.size(), c.events.size());
    // Collects the summaries that should be stored, in batch order. For the case with an invalid
    // event that is b1, b3, so the comparison with the rows checks both the survivors and their
    // order.
    std::vector<std::string> want;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ok(), c.stored[i]) << i << ": " << got[i].message();
      if (c.stored[i]) want.push_back(c.events[i].second);
    }
    // Two steps per commit: as it begins and once readers see it.
    EXPECT_EQ(store_->CommitCount() - commits, uint64_t(2 * c.transactions));
    std::vector<std::string> rows;
    ASSERT_TRUE(
        store_
            ->Query("SELECT summary FROM journal_events WHERE event_id > ? ORDER BY event_id",
                    {before},
                    [&](const db::Row& r) {
                      rows.push_back(r.Text(0));
                      return Status::Ok();
                    })
            .ok());
    EXPECT_EQ(rows, want);
  }
  ExpectChainLinks();
}

// Two writers on one journal file, each with its own store and server (as two processes would
// be), appending at once: every row chains on the row before it, whoever wrote that one.
TEST_F(JournalTest, TwoWritersOnOneFileNeverForkTheChain) {
  // A second store on the same path gives the other writer its own connection, so nothing held in
  // memory by one server can keep the two in step.
  auto other_store = db::Store::Open(path_);
  ASSERT_TRUE(other_store.ok()) << other_store.status().message();
  auto other = Server::New(*other_store, path_, "", "CTRL-1");
  ASSERT_TRUE(other.ok()) << other.status().message();
  std::vector<Server*> writers = {server_.get(), other->get()};
  // Turn about: each writer's next row follows the other's.
  for (int i = 0; i < 10; ++i) {
    for (Server* w : writers)
      EXPECT_TRUE(w->AppendEvent(CancelToken(), Simple("device.comm_status", 0)).ok());
  }
  // And at once.
  std::vector<std::thread> threads;
  for (size_t w = 0; w < writers.size(); ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        EventInput e = Simple("device.comm_status", 0);
        e.refs = {{"device", "device", std::to_string(w), ""}};
        EXPECT_TRUE(writers[w]->AppendEvent(CancelToken(), e).ok());
      }
    });
  for (auto& th : threads) th.join();
  auto n = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
  // Ten turns of two writers give 20 rows, and two threads of 40 give the other 80.
  EXPECT_EQ((*n)->Int(0), 100);
  ExpectChainLinks();
  // The second server is destroyed before the store it was built on is closed.
  other->reset();
  (*other_store)->Close();
}

TEST_F(JournalTest, AppendDefaultsAndValidation) {
  // An empty want_error means the event must be stored, and the other want fields then describe
  // its row. With an error set, those fields are not looked at.
  struct Case {
    std::string type, result, severity_override;
    bool alarm_override;
    std::string want_error, want_result, want_severity;
    int want_alarm;
  };
  // A blank result takes a default that depends on the type: ok for pass.updated, observed for
  // access.observed. A severity override can raise access.denied to critical, but info leaves it
  // at notice. An unknown override is an error for access.denied and is ignored for pass.updated.
  // The alarm flag only adds: true sets it on pass.updated, while false leaves it set on
  // access.tamper_started. Spaces around a type code are trimmed before the lookup.
  const Case cases[] = {
      {"no.such", "", "", false, "journal: unknown event type \"no.such\"", "", "", 0},
      {"device.card_read", "", "", false,
       "journal: live event type \"device.card_read\" cannot be persisted", "", "", 0},
      {"  pass.updated ", "", "", false, "", "ok", "notice", 0},
      {"access.observed", "", "", false, "", "observed", "notice", 0},
      {"back.service_started", "", "", false, "", "observed", "info", 0},
      {"pass.updated", "accepted", "", false, "journal: pass.updated: invalid result \"accepted\"",
       "", "", 0},
      {"access.denied", "denied", "critical", false, "", "denied", "critical", 0},
      {"access.denied", "denied", "info", false, "", "denied", "notice", 0},
      {"access.denied", "denied", "urgent", false,
       "journal: access.denied: invalid severity override \"urgent\"", "", "", 0},
      {"pass.updated", "", "urgent", false, "", "ok", "notice", 0},
      {"pass.updated", "", "", true, "", "ok", "notice", 1},
      {"access.tamper_started", "", "", false, "", "observed", "warning", 1},
  };
  for (const auto& c : cases) {
    EventInput in = Simple(c.type, 5000);
    in.result = c.result;
    in.severity_override = c.severity_override;
    in.alarm_override = c.alarm_override;
    // Counted before the append so that a rejected event can be shown to have added no row.
    auto before = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
    Status st = server_->AppendEvent(CancelToken(), in);
    if (!c.want_error.empty()) {
      EXPECT_EQ(st.message(), c.want_error) << c.type;
      auto after = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
      EXPECT_EQ((*before)->Int(0), (*after)->Int(0));
      // A rejected case has no row of its own; the newest row would belong to an earlier case.
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.type << ": " << st.message();
    auto row = store_->QueryRow(
        "SELECT type_code, result, severity, alarm_relevant, summary, context_json, changes_json, "
        "link_changes_json "
        "FROM journal_events ORDER BY event_id DESC LIMIT 1");
    EXPECT_EQ((*row)->Text(0), text::TrimSpace(c.type));
    EXPECT_EQ((*row)->Text(1), c.want_result) << c.type;
    EXPECT_EQ((*row)->Text(2), c.want_severity) << c.type;
    EXPECT_EQ((*row)->Int(3), c.want_alarm) << c.type;
    EXPECT_FALSE((*row)->Text(4).empty());
    // Absent context and changes are stored as an empty object and empty arrays, not as NULL or
    // empty text, so readers can parse these columns without a special case.
    EXPECT_EQ((*row)->Text(5), "{}");
    EXPECT_EQ((*row)->Text(6), "[]");
    EXPECT_EQ((*row)->Text(7), "[]");
  }
  // No summary was passed for this event, so the stored text is the default one for its type.
  auto title = store_->QueryRow(
      "SELECT summary FROM journal_events WHERE type_code = 'back.service_started'");
  EXPECT_EQ((*title)->Text(0), "Запущен сервер системы");

  EventInput no_serial = Simple("pass.updated", 1);
  // A server built with an empty serial has none to give to an event that lacks one, and the
  // append is refused. The refusal must not disturb the chain already in the store, which is
  // checked last.
  auto s2 = Server::New(store_, path_, "", "");
  EXPECT_EQ((*s2)->AppendEvent(CancelToken(), no_serial).message(),
            "journal: missing controller serial");
  ExpectChainLinks();
}

// Input is cleaned up before it is stored: references are trimmed, filtered and deduplicated, and
// the before and after states are reduced to a list of changed fields.
TEST_F(JournalTest, RefsNormalisedAndChangesStored) {
  EventInput in = Simple("pass.updated", 7000, "  сводка ");
  // A blank role takes the reference type, so the first entry becomes pass|pass|5 and the second
  // is its duplicate; the first label wins. Entries with an empty type or a blank id are dropped,
  // and the last one is kept with its spaces trimmed.
  in.refs = {{"", "pass", "5", "first"},
             {"pass", "pass", "5", "second"},
             {"x", "", "1", ""},
             {"x", "t", " ", ""},
             {" operator ", " operator ", " 7 ", " admin "}};
  // All three fields differ, yet only two are recorded. The change of secretKey is kept with both
  // values masked as ***, and updatedAt is left out altogether.
  in.changes_before = Json{{"name", "a"}, {"secretKey", "s1"}, {"updatedAt", "t1"}};
  in.changes_after = Json{{"name", "b"}, {"secretKey", "s2"}, {"updatedAt", "t2"}};
  // The label belongs to one value of the field, here "b". It therefore appears as afterLabel, and
  // no label is written for the old value "a".
  in.change_labels = {{"name", Json("b"), "Бэ"}};
  // The two lists are the links before and after. Tag b is only in the second and becomes an added
  // entry, tag a is only in the first and becomes a removed one; additions come first, and an
  // empty label is omitted.
  in.link_sets = {{"tags", {{"tag", "a", ""}}, {{"tag", "b", "B"}}}};
  int64_t id = Append(in);
  std::vector<std::string> refs;
  ASSERT_TRUE(store_
                  ->Query("SELECT role, ref_type, ref_id, label FROM journal_event_refs WHERE "
                          "event_id = ? ORDER BY rowid",
                          {id},
                          [&](const db::Row& r) {
                            refs.push_back(r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" +
                                           r.Text(3));
                            return Status::Ok();
                          })
                  .ok());
  EXPECT_EQ(refs, (std::vector<std::string>{"pass|pass|5|first", "operator|operator|7|admin"}));
  auto row = store_->QueryRow(
      "SELECT summary, changes_json, link_changes_json FROM journal_events WHERE event_id = ?",
      {id});
  EXPECT_EQ((*row)->Text(0), "сводка");
  EXPECT_EQ(
      (*row)->Text(1),
      R"([{"after":"b","afterLabel":"Бэ","before":"a","field":"name"},{"after":"***","before":"***","field":"secretKey"}])");
  EXPECT_EQ((*row)->Text(2),
            R"([{"op":"added","ref":{"id":"b","label":"B","type":"tag"},"relation":"tags"},)"
            R"({"op":"removed","ref":{"id":"a","type":"tag"},"relation":"tags"}])");
}

TEST_F(JournalTest, FailedAppendStoresNothingAndChainContinues) {
  Append(Simple("pass.updated", 1000));
  // With the reference table renamed, an event that carries references passes validation and then
  // fails while being written. The event row must not survive without its references.
  ASSERT_TRUE(store_->Exec("ALTER TABLE journal_event_refs RENAME TO refs_away").ok());
  EventInput bad = Simple("pass.updated", 2000);
  bad.refs = {{"pass", "pass", "1", ""}};
  Status st = server_->AppendEvent(CancelToken(), bad);
  EXPECT_FALSE(st.ok());
  auto n = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
  EXPECT_EQ((*n)->Int(0), 1);
  ASSERT_TRUE(store_->Exec("ALTER TABLE refs_away RENAME TO journal_event_refs").ok());
  // The very same event is accepted once the table is back, so the failure left nothing behind
  // that blocks a retry, and its row must link to the first one.
  Append(bad);
  ExpectChainLinks();
}

// The header is created along with the first event, so it has to disappear with that event if the
// append fails. The retry then creates it again and the chain starts as on an empty journal.
TEST_F(JournalTest, FailedFirstAppendLeavesTheHeaderToTheNextOne) {
  ASSERT_TRUE(store_->Exec("ALTER TABLE journal_event_refs RENAME TO refs_away").ok());
  EventInput in = Simple("pass.updated", 1000);
  in.refs = {{"pass", "pass", "1", ""}};
  EXPECT_FALSE(server_->AppendEvent(CancelToken(), in).ok());
  auto header = store_->QueryRow("SELECT COUNT(*) FROM journal_chain_header");
  EXPECT_EQ((*header)->Int(0), 0);
  ASSERT_TRUE(store_->Exec("ALTER TABLE refs_away RENAME TO journal_event_refs").ok());
  Append(in);
  Append(Simple("pass.updated", 2000));
  ExpectChainLinks();
}

TEST_F(JournalTest, ChainContinuesOnSegmentRootAfterPrune) {
  Append(Simple("pass.updated", 1000));
  int64_t last = Append(Simple("pass.updated", 2000));
  auto root = store_->QueryRow("SELECT row_hash FROM journal_events WHERE event_id = ?", {last});
  std::string root_hash = (*root)->Text(0);
  // Stands in for pruning: the segment covers events 1 to last and takes the hash of its last row
  // as its root. That root is what remains to chain on once the rows are deleted.
  ASSERT_TRUE(
      store_
          ->Exec("INSERT INTO journal_segments (from_event_id, to_event_id, from_ts_ms, to_ts_ms, "
                 "count, "
                 "prev_segment_root, root_hash, hash_v) VALUES (1, ?, 1000, 2000, 2, '', ?, 1)",
                 {last, root_hash})
          .ok());
  ASSERT_TRUE(store_->Exec("DELETE FROM journal_events").ok());
  // The old server is dropped so that the new one must find the chain's end from the segment table
  // and not from anything it remembers.
  server_.reset();
  auto s = Server::New(store_, path_, "", "CTRL-1");
  server_ = std::move(s).value();
  ASSERT_TRUE(server_->AppendEvent(CancelToken(), Simple("pass.updated", 3000)).ok());
  auto row = store_->QueryRow("SELECT event_id, row_hash FROM journal_events");
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->Int(0), last + 1);  // ids never repeat
  ExpectChainLinks(root_hash);  // the first remaining row chains on the newest segment's root
}

// Each append records the head it leaves; an append that finds another head (rows removed at the
// head while the back end was stopped, say) journals the integrity alarm as its first row instead
// of chaining on in silence, and records the head again, so the next append raises none.
TEST_F(JournalTest, AppendOnAMovedHeadRaisesTheAlarmFirst) {
  // The expected alarm text depends on how the found head compares with the recorded one: behind
  // it, at the same event with another hash, beyond it, or with no record to compare.
  struct Case {
    std::string name;
    std::string tamper;  // run on a journal of rows 1..5 with the server stopped
    int64_t event_id;    // the alarm's violation event id
    std::string detail;
  };
  // The recorded head is event 5 in the first three cases. Deleting from 4 on leaves the head at
  // 3, rewriting the hash leaves it at 5, and the foreign row moves it to 6. In the last case the
  // record is gone, and 5 is simply where the journal ends.
  const Case cases[] = {
      {"rows removed at the head", "DELETE FROM journal_events WHERE event_id >= 4", 5,
       "journal head at event 3, behind event 5 of the last append (rows removed at the head?)"},
      {"newest row rewritten", "UPDATE journal_events SET row_hash = 'ab' WHERE event_id = 5", 5,
       "journal head event 5 differs from the row the last append wrote"},
      {"row added outside the journal",
       "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, "
       "severity, result, row_hash) VALUES (9000, 'CTRL-1', 'audit', 'iam', 'pass.updated', "
       "'info', 'ok', 'cd')",
       5,
       "journal head at event 6, beyond event 5 of the last append (rows written outside the "
       "journal?)"},
      {"head record removed", "DELETE FROM journal_chain_head", 5,
       "no head recorded by the appends of a journal that ends at event 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a journal file of its own, as the expected texts name events 1 to 5. The
    // server goes first, then its store is closed, and only then is the file removed.
    server_.reset();
    store_->Close();
    fs::remove(path_);
    Open();
    for (int i = 0; i < 5; ++i) Append(Simple("pass.updated", 1000 + i));
    server_.reset();
    ASSERT_TRUE(store_->Exec(c.tamper).ok()) << c.tamper;
    server_ = std::move(Server::New(store_, path_, "", "CTRL-1")).value();
    // Taken after the tampering and before the next append, so it is the head that append finds:
    // 3, 5, 6 and 5 in the four cases.
    auto head = store_->QueryRow("SELECT MAX(event_id) FROM journal_events");
    const int64_t found = (*head)->Int(0);
    // The returned id is that of the event itself, not of the alarm written ahead of it; the alarm
    // must therefore lie strictly between the head found and this id.
    const int64_t appended = Append(Simple("pass.updated", 9500, "after"));
    auto alarm = store_->QueryRow(
        "SELECT event_id, context_json, summary FROM journal_events WHERE type_code = "
        "'journal.integrity_violation'");
    ASSERT_TRUE(alarm.ok() && alarm->has_value());
    EXPECT_GT((*alarm)->Int(0), found);
    EXPECT_LT((*alarm)->Int(0), appended);
    Json ctx = Json::parse((*alarm)->Text(1));
    EXPECT_EQ(ctx["trigger"], "append");
    EXPECT_EQ(ctx["violationKind"], "chain");
    EXPECT_EQ(ctx["violationEventId"], c.event_id);
    EXPECT_EQ(ctx["detail"], c.detail);
    EXPECT_EQ((*alarm)->Text(2),
              "Нарушение целостности журнала (chain, событие №" + std::to_string(c.event_id) + ")");
    // The alarm and the event chain on the head found; the head is recorded again.
    auto links = store_->QueryRow(
        "SELECT (SELECT row_hash FROM journal_events WHERE event_id = ?) = (SELECT row_hash FROM "
        "journal_chain_head) AND (SELECT event_id FROM journal_chain_head) = ?",
        {appended, appended});
    EXPECT_EQ((*links)->Int(0), 1);
    // A further append finds the head it expects, so the count of alarms stays at one.
    Append(Simple("pass.updated", 9600));
    auto alarms = store_->QueryRow(
        "SELECT COUNT(*) FROM journal_events WHERE type_code = 'journal.integrity_violation'");
    EXPECT_EQ((*alarms)->Int(0), 1);
  }
}

// A head row without a hash leaves nothing to chain on. The append is refused with an error,
// unlike a head whose hash was merely changed, where the alarm is journaled and appending goes on.
TEST_F(JournalTest, MissingRowHashRefusesAppend) {
  Append(Simple("pass.updated", 1000));
  ASSERT_TRUE(store_->Exec("UPDATE journal_events SET row_hash = ''").ok());
  server_.reset();
  server_ = std::move(Server::New(store_, path_, "", "CTRL-1")).value();
  Status st = server_->AppendEvent(CancelToken(), Simple("pass.updated", 2000));
  EXPECT_EQ(st.message(),
            "journal: chain head: journal head row has no row_hash (pre-integrity database, "
            "recreate journals.sqlite)");
}

// What each route answers before it looks at the method, and the paths no route names.
TEST_F(QueryTest, RoutesCheckTheirPathAndArchiveBeforeTheMethod) {
  // The id of an event the fixture has stored, needed to get past the existence check and reach
  // the answers behind it.
  const std::string person = std::to_string(id_person_);
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  };
  // The mark route shows the whole order: archive, event id, tag, existence of the event, and the
  // method last. With the archive parameter even the bad id x is answered as read-only; 999 is
  // well formed and gives 404; only the stored event gets as far as 405. Reading one event
  // differs: PATCH is refused before the id x is examined, while for GET the archive session is
  // looked up before the id.
  const Case cases[] = {
      {"GET", "/api/v1/journal/alarms/acknowledge?archive=s", 400,
       R"({"error":"archive sessions are read-only"})"},
      {"GET", "/api/v1/journal/alarms/acknowledge", 405, R"({"error":"method not allowed"})"},
      {"GET", "/api/v1/journal/alarms/1/acknowledge?archive=s", 400,
       R"({"error":"archive sessions are read-only"})"},
      {"DELETE", "/api/v1/journal/alarms/x/acknowledge", 405, R"({"error":"method not allowed"})"},
      {"POST", "/api/v1/journal/events/x/marks/a?archive=s", 400,
       R"({"error":"archive sessions are read-only"})"},
      {"POST", "/api/v1/journal/events/x/marks/a", 400, R"({"error":"invalid event id"})"},
      {"POST", "/api/v1/journal/events/export/marks/a", 400, R"({"error":"invalid event id"})"},
      {"POST", "/api/v1/journal/events/" + person + "/marks/%20", 400,
       R"({"error":"invalid mark tag"})"},
      {"POST", "/api/v1/journal/events/999/marks/a", 404, R"({"error":"event not found"})"},
      {"POST", "/api/v1/journal/events/" + person + "/marks/a", 405,
       R"({"error":"method not allowed"})"},
      {"PATCH", "/api/v1/journal/events/x", 405, R"({"error":"method not allowed"})"},
      {"GET", "/api/v1/journal/events/x?archive=s", 404,
       R"({"error":"archive session not found or expired"})"},
      {"GET", "/api/v1/journal/events/x", 400, R"({"error":"invalid event id"})"},
      {"GET", "/api/v1/journal/events/export/", 405, R"({"error":"method not allowed"})"},
      {"POST", "/api/v1/journal/stream/operational?archive=s", 405,
       R"({"error":"method not allowed"})"},
      {"GET", "/api/v1/journal/events/" + person + "/marks", 404, "404 page not found"},
      {"GET", "/api/v1/journal/alarms/acknowledge/x", 404, "404 page not found"},
      {"GET", "/api/v1/journal/meta/", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Do(c.method, c.target);
    EXPECT_EQ(r.code, c.code);
    // Whitespace around the body is ignored; the text itself must match exactly.
    EXPECT_EQ(text::TrimSpace(r.body), c.body);
  }
  // A trailing slash is accepted on these two paths, although the table above expects 404 for the
  // one after meta.
  EXPECT_EQ(Do("GET", "/api/v1/journal/events/" + person + "/").code, 200);
  EXPECT_EQ(Do("GET", "/api/v1/journal/alarms/").code, 200);
}

}  // namespace
}  // namespace acs::journalapi::testing
