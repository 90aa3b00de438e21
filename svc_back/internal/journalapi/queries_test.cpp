// Event queries: filters, indexes and the shapes that use them (compared with the plain
// conditions), kept counts, errors, paging, one event, and the in-memory filter of the live stream.
#include <functional>
#include <initializer_list>
#include <thread>

#include "svc_back/internal/journalapi/test_fixture.h"

namespace acs::journalapi::testing {

// The rows, counts and cursors of every query, page by page, equal those of the plain conditions
// on a store without the text and reference-type indexes (a second handle on the same file reads
// as an archive does).
void QueryTest::ExpectIndexedLikePlain(const std::vector<std::string>& queries) {
  auto plain = stores_.Open("journals");
  ASSERT_TRUE(plain.ok());
  for (const auto& query : queries) {
    for (int64_t limit : {1, 100}) {
      SCOPED_TRACE(query + " limit " + std::to_string(limit));
      std::string cursor;
      for (int page = 0; page < 10; ++page) {
        ListEventsQuery q;
        ASSERT_TRUE(ParseListEventsQuery(
                        ValuesFromQuery(query + (cursor.empty() ? "" : "&cursor=" + cursor)), &q)
                        .ok());
        q.limit = limit;
        auto indexed = server_->ListEvents(*store_, q);
        auto like = server_->ListEvents(**plain, q);
        ASSERT_TRUE(indexed.ok() && like.ok())
            << (indexed.ok() ? like.status() : indexed.status()).message();
        std::vector<int64_t> a, b;
        for (const auto& e : indexed->items) a.push_back(e.event_id);
        for (const auto& e : like->items) b.push_back(e.event_id);
        EXPECT_EQ(a, b);
        EXPECT_EQ(indexed->total_count, like->total_count);
        EXPECT_EQ(indexed->next_cursor, like->next_cursor);
        cursor = like->next_cursor;
        if (cursor.empty()) break;
      }
    }
  }
  (*plain)->Close();
}

namespace {

// Every search of `needles` (as the query writes them) alone and with each of `filters`.
std::vector<std::string> SearchQueries(std::initializer_list<const char*> needles,
                                       std::initializer_list<const char*> filters) {
  std::vector<std::string> out;
  for (const char* needle : needles)
    for (const char* filter : filters) out.push_back(std::string("q=") + needle + filter);
  return out;
}

// The severity, result and source filters are answered from indexes, not by a scan of the events;
// combinations of the event's columns are counted from one index without the rows.
TEST_F(JournalTest, FiltersOfTheQueryHaveTheirIndexes) {
  const std::pair<std::string, std::string> cases[] = {
      {"severity", "journal_events_by_severity"},
      {"result", "journal_events_by_result"},
      {"source_service", "journal_events_by_source"},
  };
  for (const auto& [column, index] : cases) {
    std::string plan;
    ASSERT_TRUE(store_
                    ->Query("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM journal_events e WHERE e." +
                                column + " IN (?)",
                            {std::string("x")},
                            [&](const db::Row& r) {
                              plan += r.Text(3) + "\n";
                              return Status::Ok();
                            })
                    .ok());
    EXPECT_NE(plan.find(index), std::string::npos) << column << ": " << plan;
  }
  // A count over several of those columns reads the index of all of them and no event row.
  std::string plan;
  ASSERT_TRUE(
      store_
          ->Query(
              "EXPLAIN QUERY PLAN SELECT COUNT(*) FROM journal_events e INDEXED BY "
              "journal_events_by_facets "
              "WHERE e.category IN (?) AND e.domain IN (?) AND e.severity IN (?) AND e.result IN "
              "(?) AND "
              "e.source_service IN (?) AND e.type_code IN (?) AND e.ts_ms >= ? AND e.ts_ms <= ?",
              {std::string("a"), std::string("b"), std::string("c"), std::string("d"),
               std::string("e"), std::string("f"), int64_t(1), int64_t(2)},
              [&](const db::Row& r) {
                plan += r.Text(3) + "\n";
                return Status::Ok();
              })
          .ok());
  EXPECT_NE(plan.find("COVERING INDEX journal_events_by_facets"), std::string::npos) << plan;
}

// A journal that held events before the text index came finds them once it is there.
TEST_F(JournalTest, SearchIndexCoversEventsStoredBefore) {
  {
    auto old = OpenEmptyJournalBefore("0004");
    ASSERT_TRUE(old.ok()) << old.status().message();
    auto s = Server::New(*old, path_, "", "CTRL-1");
    ASSERT_TRUE(s.ok());
    EventInput in = Simple("pass.updated", 1000, "Старое событие");
    in.refs = {{"person", "person", "1", "Сидоров"}};
    ASSERT_TRUE((*s)->AppendEvent(CancelToken(), in).ok());
    (*old)->Close();
  }
  Open();
  for (const char* needle : {"арое соб", "Сидоров"}) {
    ListEventsQuery q;
    q.limit = 10;
    q.filter.search = needle;
    auto found = server_->ListEvents(*store_, q);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->total_count, 1) << needle;
  }
}

// The planner's statistics of the journal are gathered when the server starts and again as the
// journal grows, without anyone running ANALYZE: they count the events there were then.
TEST_F(JournalTest, StatisticsFollowTheJournal) {
  auto counted = [&]() -> int64_t {
    auto table = store_->QueryRow("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_stat1'");
    if (!table.ok() || !table->has_value()) return -1;
    auto row =
        store_->QueryRow("SELECT stat FROM sqlite_stat1 WHERE idx = 'journal_events_by_time'");
    if (!row.ok() || !row->has_value()) return 0;
    return std::stoll((*row)->Text(0));
  };
  int64_t ts = 1000;
  for (int64_t i = 0; i < Server::kStatisticsEvery; ++i) Append(Simple("access.granted", ts += 10));
  EXPECT_EQ(counted(), Server::kStatisticsEvery);
  // Grown by less than half since: not yet gathered again.
  for (int64_t i = 0; i < Server::kStatisticsEvery / 4; ++i)
    Append(Simple("access.granted", ts += 10));
  EXPECT_EQ(counted(), Server::kStatisticsEvery);
  // A restart on a store without statistics gathers them.
  ASSERT_TRUE(store_->Exec("DROP TABLE sqlite_stat1").ok());
  server_.reset();
  store_->Close();
  Open();
  // Past the sampling limit the count is an estimate.
  const int64_t now = Server::kStatisticsEvery + Server::kStatisticsEvery / 4;
  EXPECT_NEAR(counted(), now, now / 20);
}

// The append reads the chain head through the primary key whatever the planner's statistics say,
// here the sampled ones the server gathered on a journal of a million events (on which reading the
// newest row by its order once scanned an index of every event), and chains on that row.
TEST_F(JournalTest, ChainHeadIsReadByItsKeyWhateverTheStatistics) {
  Append(Simple("access.granted", 1000));
  ASSERT_TRUE(store_->Exec("ANALYZE").ok());
  ASSERT_TRUE(store_->Exec("DELETE FROM sqlite_stat1 WHERE tbl = 'journal_events'").ok());
  const std::pair<const char*, const char*> sampled[] = {
      {"journal_events_by_facets", "647496 1001 1001 1001 1001 1001 1001 1001"},
      {"journal_events_by_domain", "788800 1001 1001 1"},
      {"journal_events_by_category", "1140048 1001 1001 1"},
      {"journal_events_by_source", "1189920 1001 1001 1"},
      {"journal_events_by_result", "951048 1001 1001 1"},
      {"journal_events_by_severity", "1418175 1001 1001 1"},
      {"journal_events_by_scope", "772650 1001 1001 1001"},
      {"journal_events_by_type", "1178520 1001 1001"},
      {"journal_events_by_time", "3582800 1001 1"},
  };
  for (const auto& [index, stat] : sampled)
    ASSERT_TRUE(store_
                    ->Exec("INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES ('journal_events', "
                           "?, ?)",
                           {std::string(index), std::string(stat)})
                    .ok());
  // Loads the statistics on the connection that then plans the read.
  auto plan_of = [&](const char* read) {
    std::string plan;
    EXPECT_TRUE(store_
                    ->Read([&](db::Conn& c) -> Status {
                      ACS_RETURN_IF_ERROR(c.Exec("ANALYZE sqlite_schema"));
                      return c.Query(std::string("EXPLAIN QUERY PLAN ") + read, {},
                                     [&](const db::Row& r) {
                                       plan += r.Text(3) + "\n";
                                       return Status::Ok();
                                     });
                    })
                    .ok());
    return plan;
  };
  const std::string plan = plan_of(Server::kChainHeadQuery);
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  EXPECT_NE(plan.find("INTEGER PRIMARY KEY"), std::string::npos) << plan;
  // The append reads the head with the rest of what it needs (only the sequence table, one row a
  // table, is scanned).
  const std::string start = plan_of(Server::kAppendStartQuery);
  EXPECT_EQ(start.find("SCAN journal_"), std::string::npos) << start;
  EXPECT_EQ(start.find("TEMP B-TREE"), std::string::npos) << start;
  EXPECT_NE(start.find("INTEGER PRIMARY KEY"), std::string::npos) << start;
  Append(Simple("access.granted", 2000));
  Append(Simple("access.denied", 3000));
  ExpectChainLinks();
}

// A journal that held events before the reference types kept their event's category counts them
// by category once they do: the same rows and counts as the plain conditions.
TEST_F(QueryTest, ReferenceTypeCategoriesCoverEventsStoredBefore) {
  std::vector<EventInput> before;
  int64_t ts = 1000;
  for (const char* type :
       {"access.granted", "person.updated", "device.comm_status", "access.denied"}) {
    EventInput in = Simple(type, ts += 10);
    in.refs = {{"person", "person", "1", "Сидоров"}, {"device", "device", "2", ""}};
    before.push_back(in);
  }
  AppendToJournalBefore("0007", before);
  auto unfilled = store_->QueryRow(
      "SELECT COUNT(*) FROM journal_event_ref_types t JOIN journal_events e ON e.event_id = "
      "t.event_id "
      "WHERE t.category <> e.category");
  ASSERT_TRUE(unfilled.ok() && unfilled->has_value());
  EXPECT_EQ((*unfilled)->Int(0), 0);
  Append(Simple("access.granted", 2000));  // no reference at all
  ExpectIndexedLikePlain(
      {"hasRefType=person&category=access", "hasRefType=device&category=tech,audit",
       "hasRefType=person,device&category=access,tech", "hasRefType=operator&category=access"});
}

TEST_F(QueryTest, ListFilters) {
  using V = std::vector<int64_t>;
  struct Case {
    std::string query;
    V want;
  };
  const Case cases[] = {
      {"", {id_tech_, id_alarm_, id_person_, id_denied_}},
      {"category=access", {id_alarm_, id_denied_}},
      {"category=audit,%20tech&category=", {id_tech_, id_person_}},
      {"domain=iam", {id_person_}},
      {"severity=warning", {id_tech_, id_alarm_}},
      {"result=denied", {id_denied_}},
      {"typeCode=person.updated&typeCode=access.denied", {id_person_, id_denied_}},
      {"sourceService=svc_behavior", {id_denied_}},
      {"scope=audit", {id_person_}},
      {"scope=audit:platform&scope=access", {id_alarm_, id_denied_}},
      {"scope=access:access_objects", {id_alarm_, id_denied_}},
      {"ref=person:7", {id_denied_}},
      {"ref=person:007", {}},
      {"refType=person&refId=07", {id_person_}},
      {"ref=journal_event:" + std::to_string(id_denied_), {id_tech_, id_denied_}},
      {"hasRefType=device", {id_alarm_, id_person_}},
      {"q=50%25_", {id_denied_}},
      {"q=%25", {id_denied_}},
      {"q=%D0%BF%D0%B5%D1%82%D1%80", {id_person_}},  // "петр": case folded in every script
      {"q=%D0%BF%D0%95%D0%A2%D0%A0%D0%9E%D0%92", {id_person_}},  // "пЕТРОВ"
      {"q=%D0%B8%D0%B2", {id_denied_}},                          // "ив", two letters
      {"q=%D0%9F%D0%B5%D1%82%D1%80", {id_person_}},
      {"fromTsMs=2000&toTsMs=3000", {id_tech_, id_alarm_, id_person_}},
      {"fromTsMs=-5", {id_tech_, id_alarm_, id_person_, id_denied_}},
      {"cursor=0:0", {id_tech_, id_alarm_, id_person_, id_denied_}},
      {"cursor=3000:" + std::to_string(id_tech_), {id_alarm_, id_person_, id_denied_}},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", "/api/v1/journal/events?" + c.query);
    ASSERT_EQ(r.code, 200) << c.query << " " << r.body;
    EXPECT_EQ(Ids(r), c.want) << c.query;
    EXPECT_EQ(r.json["totalCount"].get<int64_t>(),
              static_cast<int64_t>(c.query.starts_with("cursor=3000") ? 4 : c.want.size()))
        << c.query;
  }
}

// The text index only narrows a search and the reference-type index only orders the walk: the
// events found are those the plain conditions find on a store without either (a second handle on
// the same file reads as an archive does), page by page.
TEST_F(QueryTest, IndexedShapesKeepTheRows) {
  Append(Simple("pass.updated", 4000, R"(Сказал "да" и OFF)"));
  EventInput late = Simple("access.granted", 2000, "Проход");
  late.refs = {{"device", "device", "9", "Считыватель"}, {"person", "person", "7", "Иванов"}};
  Append(late);
  std::vector<std::string> queries;
  for (const char* needle :
       {"50%25_", "%25", "_", "%D0%BF%D0%B5%D1%82%D1%80", "%D0%9F%D0%B5%D1%82%D1%80",
        "%D0%94%D0%B2%D0%B5%D1%80%D1%8C", "%D0%B2%D0%B5%D1%80%D1%8C",
        "%D0%94%D0%92%D0%95%D0%A0%D0%AC", "%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2%20%D0%94%D0%B2", "off",
        "OFF", "Off", "%22%D0%B4%D0%B0%22", "%22", "%D1%8C", "zz%20top", "oF", "FF", "%D0%94%D0%B2",
        "%D0%B4%D0%B2", "0%25", "n%20", "%FF%D0%94%D0%B2%D0%B5%D1%80%D1%8C",
        // longer than the pieces a search examines: "Доступ запрещён 50%_off"
        "%D0%94%D0%BE%D1%81%D1%82%D1%83%D0%BF%20%D0%B7%D0%B0%D0%BF%D1%80%D0%B5%D1%89%D1%91%D0%BD%"
        "2050%25_off"}) {
    queries.push_back(std::string("q=") + needle);
  }
  for (const char* filter :
       {"hasRefType=device",
        "hasRefType=device,person",
        "hasRefType=device&hasRefType=device",
        "hasRefType=nothing",
        "hasRefType=person&category=access",
        "hasRefType=device&category=audit",
        "hasRefType=person&fromTsMs=2000",
        "hasRefType=person&toTsMs=2000",
        "hasRefType=journal_event&q=%D0%A1%D0%B2",
        "hasRefType=device&mark=x",
        "mark=x&category=access&severity=info,notice",
        "q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C&hasRefType=person&fromTsMs=1000",
        "hasRefType=person",
        "hasRefType=person,device",
        "hasRefType=person&hasRefType=person",
        "q=%D1%8C&category=access",
        "q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C&category=audit",
        "q=%D0%A1%D0%BA%D0%B0%D0%B7%D0%B0%D0%BB%0A%22",
        "q=%D0%B0%0A%D0%B0&fromTsMs=1000",
        "q=%D1%8C&hasRefType=person",
        "ref=person:7",
        "ref=person:7,device:9",
        "ref=person:7&ref=person:07",
        "refType=person&refId=7&ref=device:9",
        "ref=person:7&category=access",
        "ref=journal_event:1&ref=person:7",
        "ref=journal_event:x",
        "category=access&severity=warning",
        "severity=info,warning&result=granted&fromTsMs=1500",
        "scope=access&sourceService=svc_behavior",
        "domain=iam&typeCode=person.updated&toTsMs=3000",
        "category=tech&domain=iam",
        "scope=access&scope=audit:iam",
        "scope=access:access_objects&scope=access&scope=tech:equipment&severity=info",
        "hasRefType=person&category=access,audit",
        "hasRefType=person,device&category=tech,access",
        "hasRefType=device&category=audit&category=tech",
        "hasRefType=nothing&category=audit",
        "hasRefType=journal_event&category=tech,tech",
        "scope=audit:iam&scope=audit&scope=audit:iam",
        "scope=access:access_objects&scope=tech&scope=access:access_objects&scope=access:presence",
        "category=access&scope=access&scope=audit:platform"}) {
    queries.push_back(filter);
  }
  ExpectIndexedLikePlain(queries);
}

// Searches fold case by the Unicode rules on both sides, also for texts kept before the folded
// texts were, and a search of one or two letters (which the trigram index does not narrow) with
// other conditions finds the rows the plain conditions find.
TEST_F(QueryTest, SearchesFoldCaseInEveryScriptWithOrWithoutFilters) {
  std::vector<EventInput> before;
  for (int i = 0; i < 3; ++i) {
    EventInput in = Simple("access.granted", 1100 + i, "Проход ИВАНОВОЙ");
    in.refs = {{"person", "person", std::to_string(100 + i), "Иванова Мария"}};
    before.push_back(in);
  }
  AppendToJournalBefore("0017", before);
  // Events that hold neither text, and a late one that does.
  for (int i = 0; i < 50; ++i) Append(Simple("device.comm_status", 5000 + i, "Связь"));
  EventInput late = Simple("access.granted", 9000, "Проход");
  late.refs = {{"person", "person", "200", "ИВАНОВА Ольга"}};
  const int64_t id_late = Append(late);

  for (const char* needle : {"%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2%D0%B0",     // Иванова
                             "%D0%B8%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2%D0%B0",     // иванова
                             "%D0%B8%D0%92%D0%B0%D0%9D%D0%BE%D0%92%D0%B0"}) {  // иВаНоВа
    Reply r = Do("GET", std::string("/api/v1/journal/events?q=") + needle);
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.json["totalCount"].get<int64_t>(), 4) << needle;
    ASSERT_FALSE(Ids(r).empty());
    EXPECT_EQ(Ids(r).front(), id_late);
  }
  // ив ИВ и ива ванова, and «С», which most texts hold (counted as the other conditions' events
  // less those whose text lacks it)
  ExpectIndexedLikePlain(
      SearchQueries({"%D0%B8%D0%B2", "%D0%98%D0%92", "%D0%B8", "%D0%B8%D0%B2%D0%B0",
                     "%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2%D0%B0", "zz", "%D0%A1"},
                    {"", "&hasRefType=person", "&hasRefType=person&category=access",
                     "&category=access&result=granted", "&typeCode=access.granted",
                     "&hasRefType=person&fromTsMs=1101", "&severity=info&toTsMs=5010",
                     "&ref=person:200", "&ref=person:101,person:200&category=access",
                     "&refType=person&refId=100&hasRefType=person", "&ref=journal_event:1"}));
}

// A search of two letters with filters on the event's columns, scopes and reference types is
// counted and its few matches found from the index of event words up to the index's mark and from
// the events above it: the rows, counts and cursors are those of the plain conditions, case folded
// in every script, with no event indexed yet (those stored before the index came and after it,
// one before its references), some indexed and newer ones not, every one indexed, and after
// changes of a counted column, a reference stored after its indexed event, deletions (the newest
// event's id then taken again), a reopened store (as after a restore; the indexer goes on from its
// mark) and a summary that is not valid UTF-8 (kept folded, its bad bytes replaced).
TEST_F(QueryTest, TwoLetterSearchesWithFiltersKeepTheRows) {
  std::vector<EventInput> before;
  for (int i = 0; i < 4; ++i) {
    EventInput in = Simple(i % 2 ? "access.granted" : "person.updated", 1000 + 10 * i,
                           i % 2 ? "Проход ИВАНОВА" : "Изменение");
    in.refs = {{"person", "person", std::to_string(i), "Иванова Ив"}};
    before.push_back(in);
  }
  AppendToJournalBefore("0018", before);
  auto append = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      EventInput in = Simple(i % 3 ? "device.comm_status" : "access.denied", 1005 + 7 * i,
                             i % 3 ? "Связь с ДВЕРЬЮ" : "Отказ");
      if (i % 3 == 0) in.refs = {{"person", "person", std::to_string(i), "иВанов"}};
      if (i % 5 == 0) in.refs.push_back({"device", "device", "2", "Дверь 2"});
      ASSERT_TRUE(server_->AppendEvent(CancelToken(), in).ok());
    }
  };
  // Events written by hand (after them the journal takes no appends: their rows have no hash),
  // under the next id or the one given, and a reference stored after its event.
  auto late_ref = [&](int64_t event_id) {
    return store_->Exec(
        "INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id, label) VALUES (?, "
        "'person', 'person', '7', 'ИВАНЕНКО')",
        {event_id});
  };
  auto by_hand = [&](db::Value id, int64_t ts_ms, const std::string& summary) {
    return store_->Exec(
        "INSERT INTO journal_events (event_id, ts_ms, controller_serial, category, domain, "
        "type_code, severity, result, summary) VALUES (?, ?, 'C', 'access', 'access_objects', "
        "'access.denied', 'info', 'denied', ?)",
        {id, ts_ms, summary});
  };
  // ив ИВ Ив дв, a pair across words, and pairs no text holds
  const std::vector<std::string> queries = SearchQueries(
      {"%D0%B8%D0%B2", "%D0%98%D0%92", "%D0%98%D0%B2", "%D0%B4%D0%B2", "%D0%B4%20", "zz",
       "%D0%B2%0A%D0%B8"},
      {"", "&hasRefType=person", "&hasRefType=person,device&result=denied",
       "&hasRefType=person&category=access", "&category=access&result=granted",
       "&scope=audit:iam&result=granted", "&scope=access&scope=audit:iam",
       "&typeCode=access.denied&sourceService=", "&severity=info&domain=access_objects",
       "&hasRefType=device&scope=tech", "&category=access&cursor=1040:1"});
  auto mark = [&] {
    auto n = store_->QueryRow("SELECT indexed_to FROM journal_event_search_state");
    EXPECT_TRUE(n.ok() && n->has_value());
    return n.ok() && n->has_value() ? (*n)->Int(0) : -1;
  };
  // The index holds one row per event up to the mark (its category word counts it once) and
  // none above it.
  auto indexed_rows = [&] {
    auto n = store_->QueryRow(
        "SELECT (SELECT COUNT(*) FROM journal_event_search WHERE journal_event_search MATCH "
        "?), (SELECT COUNT(*) FROM journal_events WHERE event_id <= (SELECT indexed_to FROM "
        "journal_event_search_state))",
        {db::HexWord('c', "access") + " OR " + db::HexWord('c', "audit") + " OR " +
         db::HexWord('c', "tech") + " OR " + db::HexWord('c', "live")});
    ASSERT_TRUE(n.ok() && n->has_value());
    EXPECT_EQ((*n)->Int(0), (*n)->Int(1));
  };
  auto check = [&](const std::string& what) {
    SCOPED_TRACE(what + ", indexed to " + std::to_string(mark()));
    indexed_rows();
    ExpectIndexedLikePlain(queries);
  };
  auto catch_up = [&](int64_t want) {
    auto indexed = server_->CatchUpSearchIndex();
    ASSERT_TRUE(indexed.ok()) << indexed.status().message();
    EXPECT_EQ(*indexed, want);
  };
  append(0, 20);
  EXPECT_EQ(mark(), 0);
  check("none indexed");
  catch_up(24);
  append(20, 30);
  EXPECT_EQ(mark(), 24);
  check("newer events not indexed");
  ASSERT_TRUE(by_hand(nullptr, 1012, "Проход").ok());
  ASSERT_TRUE(late_ref(35).ok());
  check("one stored before its references");
  catch_up(11);
  check("every event indexed");
  // Each change on a server started afresh (its kept counts know appends and prunes alone).
  auto change = [&](const std::string& what, const std::function<Status()>& fn, int64_t to_index) {
    Status st = fn();
    ASSERT_TRUE(st.ok()) << what << ": " << st.message();
    server_.reset();
    store_->Close();
    Open();
    check(what);
    catch_up(to_index);
    check(what + ", caught up");
  };
  change(
      "columns changed",
      [&] {
        return store_->Exec(
            "UPDATE journal_events SET result = 'denied', category = 'access' WHERE event_id IN "
            "(1, 6)");
      },
      0);
  change(
      "a reference after its indexed event", [&] { return late_ref(9); }, 0);
  change(
      "events deleted",
      [&] { return store_->Exec("DELETE FROM journal_events WHERE event_id IN (2, 7, 34, 35)"); },
      0);
  EXPECT_EQ(mark(), 33);
  change(
      "the newest id again",
      [&] {
        Status st = by_hand(int64_t{34}, 1300, "Двое");
        return st.ok() ? late_ref(34) : st;
      },
      1);
  change(
      "reopened with events above the mark",
      [&] {
        for (int i = 0; i < 3; ++i)
          ACS_RETURN_IF_ERROR(by_hand(nullptr, 1400 + i, i % 2 ? "Иван" : "Дверь"));
        return Status::Ok();
      },
      3);
  change(
      "not valid UTF-8",
      [&] {
        return store_->Exec(
            "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, "
            "severity, result, summary) VALUES (1033, 'C', 'access', 'access_objects', "
            "'access.denied', 'info', 'denied', CAST(X'D0B8D0B2FF' AS TEXT))");
      },
      1);
  // The indexer's own thread indexes events as they come.
  server_->StartSearchIndexer();
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(by_hand(nullptr, 1500 + i, "Ивы").ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int64_t newest = 0;
  for (;;) {
    auto n = store_->QueryRow("SELECT MAX(event_id) FROM journal_events");
    ASSERT_TRUE(n.ok() && n->has_value());
    newest = (*n)->Int(0);
    if (mark() == newest || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(mark(), newest);
  server_->StopSearchIndexer();
  check("indexed by the indexer");
}

// Lists filtered on the event's own columns alone, or on one reference type and those columns, are
// counted from the per-combination and per-type counts (within time bounds, by a seek per
// combination): those cover the events stored before the counts were kept, and follow appends,
// edits of a counted column and pruning, on a server just started as on one that keeps its counts.
TEST_F(QueryTest, ColumnCountsCoverEventsStoredBeforeAndFollowTheRows) {
  std::vector<EventInput> before;
  int64_t ts = 1000;
  for (const char* type : {"access.granted", "person.updated", "device.comm_status",
                           "access.denied", "access.granted"}) {
    before.push_back(Simple(type, ts += 10));
    if (before.size() % 2 == 1)
      before.back().refs = {{"person", "person", "1", ""}, {"device", "device", "2", ""}};
  }
  before.back().refs = {{"person", "person", "1", ""}, {"holder", "person", "3", ""}};
  AppendToJournalBefore("0011", before);
  const std::vector<std::string> queries = {"",
                                            "category=access",
                                            "category=access,audit",
                                            "domain=iam",
                                            "severity=info&result=granted",
                                            "typeCode=access.granted",
                                            "sourceService=nothing",
                                            "scope=access&scope=audit:iam",
                                            "scope=tech:equipment&category=tech&result=observed",
                                            "category=access&cursor=1030:3",
                                            "hasRefType=person",
                                            "hasRefType=device&category=access,tech",
                                            "hasRefType=person&category=audit",
                                            "hasRefType=person&result=granted",
                                            "hasRefType=person,person&severity=notice,info",
                                            "hasRefType=device&domain=equipment&sourceService=",
                                            "hasRefType=person&scope=audit:iam&typeCode=x",
                                            "hasRefType=person&scope=access&scope=audit",
                                            "hasRefType=person&fromTsMs=1020",
                                            "hasRefType=device&category=access,tech&toTsMs=1040",
                                            "hasRefType=person&severity=info&fromTsMs=1015",
                                            "hasRefType=device&domain=equipment&toTsMs=1040",
                                            "hasRefType=person&scope=audit&fromTsMs=1000",
                                            "category=access&severity=info&fromTsMs=1015",
                                            "scope=access&scope=audit:iam&toTsMs=1045",
                                            "category=access&scope=audit:iam"};
  ExpectIndexedLikePlain(queries);
  Append(Simple("access.denied", 500));
  Append(Simple("pass.updated", 6000));
  ExpectIndexedLikePlain(queries);
  ASSERT_TRUE(store_->Exec("UPDATE journal_events SET result = 'denied' WHERE event_id = 1").ok());
  ASSERT_TRUE(store_->Exec("DELETE FROM journal_events WHERE event_id <= 2").ok());
  ExpectIndexedLikePlain(queries);
  // A server just started counts from the per-combination counts alone.
  server_.reset();
  store_->Close();
  Open();
  ExpectIndexedLikePlain(queries);
}

// An object that many events refer to is paged by walking its type's events in time order (with the
// list's other conditions checked on each event passed); the events come in a time order that
// differs from their ids.
TEST_F(QueryTest, ManyReferencesKeepTheRows) {
  Status st = store_->WithTx([&](db::Tx& tx) {
    for (int i = 0; i < 2600; ++i) {
      auto id = tx.ExecReturningId(
          "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, "
          "severity, result, "
          "summary) VALUES (?, 'C', 'access', 'access_objects', 'access.granted', 'info', "
          "'granted', 'x')",
          {int64_t(10000 + (i * 7919) % 2600 / 3)});
      if (!id.ok()) return id.status();
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id) VALUES (?, 'p', "
          "'person', ?)",
          {*id, std::to_string(i % 5 == 0 ? 2 : 1)}));
      if (i % 3 == 0) {
        ACS_RETURN_IF_ERROR(
            tx.Exec("INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id) VALUES (?, "
                    "'d', 'device', '9')",
                    {*id}));
      }
    }
    return Status::Ok();
  });
  ASSERT_TRUE(st.ok()) << st.message();
  ExpectIndexedLikePlain({"ref=person:1", "ref=person:1,person:2", "ref=person:2",
                          "ref=person:1&ref=device:9", "ref=person:7&ref=person:1",
                          "hasRefType=device", "ref=person:1&result=granted",
                          "ref=person:1&hasRefType=device&category=access",
                          "ref=person:1&fromTsMs=10300&severity=info"});
}

// A list of the events of given objects with other conditions besides is counted and paged from
// the objects' own rows: those cover the events stored before the rows were kept, follow events
// stored before or after their references, an object named in two roles, edits of a filtered
// column, and references that go with their event or before it (as pruning removes them).
TEST_F(QueryTest, ObjectRowsCoverEventsStoredBeforeAndFollowTheRows) {
  std::vector<EventInput> before;
  int64_t ts = 1000;
  for (const char* type : {"access.granted", "person.updated", "access.denied", "access.granted"}) {
    before.push_back(Simple(type, ts += 10));
    before.back().refs = {{"person", "person", "1", ""}, {"device", "device", "2", ""}};
  }
  before.back().refs.push_back({"holder", "person", "1", ""});
  AppendToJournalBefore("0016", before);
  EventInput later = Simple("access.granted", 1005);
  later.refs = {{"person", "person", "1", ""}, {"holder", "person", "1", ""}};
  Append(later);
  // An event stored before its references, and one with a reference in the past of another.
  Status st = store_->WithTx([&](db::Tx& tx) {
    for (int64_t at : {1025, 1015}) {
      auto id = tx.ExecReturningId(
          "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, "
          "severity, result, summary) VALUES (?, 'C', 'tech', 'equipment', 'device.comm_status', "
          "'warning', 'failed', 'x')",
          {at});
      if (!id.ok()) return id.status();
      ACS_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id) VALUES (?, "
                  "'d', 'device', '2'), (?, 'p', 'person', '1')",
                  {*id, *id}));
    }
    return Status::Ok();
  });
  ASSERT_TRUE(st.ok()) << st.message();
  const std::vector<std::string> queries = {
      "ref=person:1&result=granted",
      "ref=person:1&category=access,tech&severity=warning,info",
      "ref=person:1,device:2&category=tech",
      "ref=person:1&ref=person:1&typeCode=access.granted",
      "refType=device&refId=2&ref=person:1&scope=access&scope=tech:equipment",
      "ref=device:2&hasRefType=person&fromTsMs=1012&toTsMs=1030",
      "ref=person:1&hasRefType=device&domain=access_objects",
      "ref=person:1&mark=x&category=access",
      "ref=person:1&severity=info&cursor=1030:4",
      "ref=person:9&result=granted"};
  ExpectIndexedLikePlain(queries);
  // Counts kept by a running server follow new events only: each change below is checked on a
  // server just started.
  auto change = [&](const std::string& sql) {
    ASSERT_TRUE(store_->Exec(sql).ok()) << sql;
    server_.reset();
    store_->Close();
    Open();
    SCOPED_TRACE(sql);
    ExpectIndexedLikePlain(queries);
  };
  change("UPDATE journal_events SET result = 'denied', category = 'tech' WHERE event_id IN (1, 5)");
  // A reference gone before its event (the event keeps its other reference to the same object),
  // then events gone with their references.
  change("DELETE FROM journal_event_refs WHERE event_id = 4 AND role = 'holder'");
  change("DELETE FROM journal_event_refs WHERE event_id = 3");
  change("DELETE FROM journal_events WHERE event_id IN (1, 3, 6)");
  auto left = store_->QueryRow(
      "SELECT (SELECT COUNT(*) FROM journal_object_events), (SELECT COUNT(*) FROM (SELECT DISTINCT "
      "event_id, ref_type, ref_id FROM journal_event_refs))");
  ASSERT_TRUE(left.ok() && left->has_value());
  EXPECT_EQ((*left)->Int(0), (*left)->Int(1));
}

// A combination of the event's columns that few events match is paged from the index of those
// columns; the rows, their order (ties in time included) and the counts stay those of the plain
// conditions.
TEST_F(QueryTest, FewMatchesOfSeveralColumnsKeepTheRows) {
  Status st = store_->WithTx([&](db::Tx& tx) {
    for (int i = 0; i < 2600; ++i) {
      const bool rare = i % 700 == 5 || i % 700 == 6;
      ACS_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO journal_events (ts_ms, controller_serial, category, domain, "
                  "type_code, severity, result, "
                  "source_service, summary) VALUES (?, 'C', ?, 'access_objects', 'access.granted', "
                  "?, ?, 'svc_x', 'x')",
                  {int64_t(10000 + i / 2), i % 2 ? "access" : "tech", rare ? "critical" : "info",
                   i % 3 ? "ok" : "granted"}));
    }
    return Status::Ok();
  });
  ASSERT_TRUE(st.ok()) << st.message();
  ExpectIndexedLikePlain(
      {"severity=critical&result=ok", "severity=critical&result=ok,granted&category=access",
       "severity=critical&sourceService=svc_x&fromTsMs=10100",
       "scope=tech&scope=audit&severity=critical", "severity=warning&result=ok"});
}

// Counts kept per filter follow appends (older timestamps included), marks and pruning.
TEST_F(QueryTest, TotalCountFollowsTheJournal) {
  auto total = [&](const std::string& query) {
    Reply r = Do("GET", "/api/v1/journal/events?" + query);
    EXPECT_EQ(r.code, 200) << r.body;
    return r.json["totalCount"].get<int64_t>();
  };
  EXPECT_EQ(total("category=access"), 2);
  EXPECT_EQ(total("category=access&limit=1"), 2);
  EXPECT_EQ(total("q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C"), 1);  // "Дверь"
  Append(Simple("access.denied", 500, "Дверь заперта"));    // an older timestamp, a newer id
  Append(Simple("pass.updated", 6000));
  EXPECT_EQ(total("category=access"), 3);
  EXPECT_EQ(total("q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C"), 2);
  EXPECT_EQ(total(""), 6);
  EXPECT_EQ(total("mark=m1"), 0);
  ASSERT_EQ(Do("PUT", "/api/v1/journal/events/" + std::to_string(id_alarm_) + "/marks/m1").code,
            200);
  EXPECT_EQ(total("mark=m1"), 1);
  // Pruning removes the oldest events.
  ASSERT_TRUE(store_->Exec("DELETE FROM journal_events WHERE event_id <= ?", {id_denied_}).ok());
  EXPECT_EQ(total("category=access"), 2);
  EXPECT_EQ(total("q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C"), 1);
  auto rows = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
  EXPECT_EQ(total(""), (*rows)->Int(0));  // the mark's audit event joined, the denied event went
}

// The list's answer is, byte for byte, the wire form of the tree of its events ({"items", then
// "nextCursor" when there is a next page, then "totalCount"}, and a line feed), whatever members
// the events carry: changes, link changes, context with its display, marks, alarms, text that the
// writer escapes.
TEST_F(QueryTest, ListAnswerIsTheWireFormOfItsEvents) {
  EventInput changed = Simple("pass.updated", 5000, "Изменён <пропуск> & \"ключ\"\u2028");
  changed.changes_before = Json{{"state", "a"}, {"n", 1.5}};
  changed.changes_after = Json{{"state", "b"}, {"n", 2}};
  changed.link_sets = {{"tags", {{"tag", "a", ""}}, {{"tag", "b", "B"}}}};
  changed.context = Json{
      {"reasonCode", "deny.schedule"}, {"side", "out"}, {"nested", {{"z", 1}, {"a", nullptr}}}};
  changed.actor = {"operator", "7", "admin"};
  changed.session_id = "s-1";
  changed.correlation_id = "c-1";
  changed.request_id = "r-1";
  const int64_t id = Append(changed);
  EXPECT_EQ(
      Do("PUT", "/api/v1/journal/events/" + std::to_string(id) + "/marks/important", "", "7").code,
      200);
  EXPECT_EQ(
      Do("PUT", "/api/v1/journal/events/" + std::to_string(id_alarm_) + "/marks/x", "", "7").code,
      200);
  for (const std::string query : {"", "limit=2", "limit=1&category=access", "q=%D0%94%D0%B2",
                                  "mark=important", "typeCode=nothing.here"}) {
    SCOPED_TRACE(query);
    ListEventsQuery q;
    ASSERT_TRUE(ParseListEventsQuery(ValuesFromQuery(query), &q).ok());
    auto res = server_->ListEvents(*store_, q);
    ASSERT_TRUE(res.ok());
    Json o = Json::object();
    Json items = Json::array();
    for (const auto& e : res->items) items.push_back(EventToJson(e));
    o["items"] = std::move(items);
    if (!res->next_cursor.empty()) o["nextCursor"] = res->next_cursor;
    o["totalCount"] = res->total_count;
    Reply r = Do("GET", "/api/v1/journal/events" + (query.empty() ? "" : "?" + query));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, json::Write(o) + "\n");
  }
}

// The live list keeps the bytes of the events it wrote: a page read again after a mark came or
// went, or after a row was replaced (a store put back from a copy holds other rows under the same
// ids), is still the wire form of the events as they are stored now.
TEST_F(QueryTest, ListAnswerFollowsMarksAndReplacedRows) {
  auto expect_tree = [&](const std::string& query) {
    ListEventsQuery q;
    ASSERT_TRUE(ParseListEventsQuery(ValuesFromQuery(query), &q).ok());
    auto res = server_->ListEvents(*store_, q);
    ASSERT_TRUE(res.ok());
    Json o = Json::object();
    o["items"] = EventsToJson(res->items);
    if (!res->next_cursor.empty()) o["nextCursor"] = res->next_cursor;
    o["totalCount"] = res->total_count;
    Reply r = Do("GET", "/api/v1/journal/events" + (query.empty() ? "" : "?" + query));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, json::Write(o) + "\n");
  };
  const std::string marks = "/api/v1/journal/events/" + std::to_string(id_person_) + "/marks/seen";
  struct Step {
    std::string what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"first read", [] {}},
      {"read again", [] {}},
      {"mark added", [&] { EXPECT_EQ(Do("PUT", marks, "", "7").code, 200); }},
      {"mark removed", [&] { EXPECT_EQ(Do("DELETE", marks, "", "7").code, 200); }},
      {"row replaced",
       [&] {
         ASSERT_TRUE(store_
                         ->Exec("UPDATE journal_events SET summary = 'Другая персона', row_hash = "
                                "'other' WHERE event_id = ?",
                                {id_person_})
                         .ok());
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (const std::string query : {"", "limit=2", "category=audit"}) {
      SCOPED_TRACE(query);
      expect_tree(query);
    }
  }
  Reply r = Do("GET", "/api/v1/journal/events");
  EXPECT_NE(r.body.find("Другая персона"), std::string::npos);
}

// The live list's answer stands for the journal as it was read: every commit to the store (an
// append, a deletion, a mark) is in the next answer of every query.
TEST_F(QueryTest, ListAnswerFollowsEveryCommit) {
  auto total = [&](const std::string& query) {
    Reply r = Do("GET", "/api/v1/journal/events" + query);
    EXPECT_EQ(r.code, 200);
    return std::make_pair(r.json["totalCount"].get<int64_t>(), Ids(r));
  };
  const std::vector<std::string> queries = {"", "?limit=2", "?category=access"};
  auto read_all = [&] {
    std::vector<std::pair<int64_t, std::vector<int64_t>>> out;
    for (const auto& q : queries) out.push_back(total(q));
    return out;
  };
  auto before = read_all();
  EXPECT_EQ(read_all(), before);  // nothing committed: the same answers
  const int64_t added = Append(Simple("access.granted", 9000, "Проход"));
  auto after_append = read_all();
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    EXPECT_EQ(after_append[i].first, before[i].first + 1);
    ASSERT_FALSE(after_append[i].second.empty());
    EXPECT_EQ(after_append[i].second.front(), added);
  }
  ASSERT_TRUE(store_->Exec("DELETE FROM journal_events WHERE event_id = ?", {added}).ok());
  EXPECT_EQ(read_all(), before);
  const std::string marks = "/api/v1/journal/events/" + std::to_string(id_denied_) + "/marks/seen";
  ASSERT_EQ(Do("PUT", marks, "", "7").code, 200);
  Reply marked = Do("GET", "/api/v1/journal/events?category=access");
  EXPECT_NE(marked.body.find("\"seen\""), std::string::npos);
}

TEST_F(QueryTest, ListErrors) {
  struct Case {
    std::string query, error;
  };
  const Case cases[] = {
      {"category=Access", "invalid category \"Access\""},
      {"domain=moon", "invalid domain \"moon\""},
      {"severity=x", "invalid severity \"x\""},
      {"result=x", "invalid result \"x\""},
      {"scope=nope", "invalid scope category \"nope\""},
      {"scope=audit:", "invalid scope domain \"audit:\""},
      {"ref=person", "invalid ref \"person\" (want type:id)"},
      {"refType=person", "refType and refId must be provided together"},
      {"limit=0", "invalid limit"},
      {"limit=501", "invalid limit"},
      {"limit=x", "invalid limit"},
      {"fromTsMs=x", "invalid fromTsMs"},
      {"toTsMs=1.5", "invalid toTsMs"},
      {"cursor=1:2:3", "invalid cursor"},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", "/api/v1/journal/events?" + c.query);
    EXPECT_EQ(r.code, 400) << c.query;
    EXPECT_EQ(r.json["error"], c.error) << c.query;
  }
  EXPECT_EQ(Do("POST", "/api/v1/journal/events").code, 405);
  EXPECT_EQ(Do("GET", "/api/v1/journal/events?archive=s1").code, 404);
  EXPECT_EQ(Do("GET", "/api/v1/journal/events/1/marks").code, 404);
  EXPECT_EQ(Do("GET", "/api/v1/journal/events/1/x/y/z").code, 404);
}

TEST_F(QueryTest, PagingAndSingleEvent) {
  Reply p1 = Do("GET", "/api/v1/journal/events?limit=2");
  EXPECT_EQ(Ids(p1), (std::vector<int64_t>{id_tech_, id_alarm_}));
  ASSERT_TRUE(p1.json.contains("nextCursor"));
  EXPECT_EQ(p1.json["nextCursor"], "3000:" + std::to_string(id_alarm_));
  Reply p2 = Do(
      "GET", "/api/v1/journal/events?limit=2&cursor=" + p1.json["nextCursor"].get<std::string>());
  EXPECT_EQ(Ids(p2), (std::vector<int64_t>{id_person_, id_denied_}));
  EXPECT_FALSE(p2.json.contains("nextCursor"));
  EXPECT_EQ(Do("GET", "/api/v1/journal/events?limit=4").json.contains("nextCursor"), false);

  Reply one = Do("GET", "/api/v1/journal/events/" + std::to_string(id_denied_));
  ASSERT_EQ(one.code, 200);
  EXPECT_EQ(one.json["typeCode"], "access.denied");
  EXPECT_EQ(one.json["display"]["side"], "Вход");
  EXPECT_EQ(one.json["display"]["reasonText"], "Доступ запрещён: вне разрешённого расписания");
  EXPECT_EQ(one.json["refs"].size(), 2u);
  EXPECT_EQ(one.json["refs"][0]["role"], "access_object");  // ordered by role
  EXPECT_FALSE(one.json.contains("marks"));
  EXPECT_FALSE(one.json.contains("alarmRelevant"));
  EXPECT_EQ(Do("GET", "/api/v1/journal/events/999").code, 404);
  for (const char* bad : {"abc", "0", "-1", ""}) {
    Reply r = Do("GET", std::string("/api/v1/journal/events/") + bad +
                            (std::string(bad).empty() ? "x" : ""));
    EXPECT_EQ(r.code, 400) << bad;
  }
}

TEST(StreamFilter, MatchesLikeTheList) {
  JournalEvent e;
  e.event_id = 42;
  e.category = "access";
  e.domain = "access_objects";
  e.summary = "Проход ПЕТРОВА";
  e.refs = {{"person", "person", "7", "Петров"}};
  EventFilter f;
  EXPECT_TRUE(MatchesEventFilter(e, f));
  f.search = "петрова";
  EXPECT_TRUE(MatchesEventFilter(e, f));  // any letter case, Cyrillic included
  f = {};
  f.refs = {{"journal_event", "42"}};
  EXPECT_TRUE(MatchesEventFilter(e, f));
  f.refs = {{"person", "07"}};
  EXPECT_FALSE(MatchesEventFilter(e, f));
  f = {};
  f.has_ref_types = {"device"};
  EXPECT_FALSE(MatchesEventFilter(e, f));
  e.category = "audit";
  EXPECT_TRUE(MatchesEventFilter(e, f));
  f = {};
  f.scopes = {{"audit", "iam"}};
  EXPECT_FALSE(MatchesEventFilter(e, f));
}

}  // namespace
}  // namespace acs::journalapi::testing
