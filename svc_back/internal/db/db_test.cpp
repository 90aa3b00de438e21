/*
 * Exercises the SQLite store and its migration runner from outside, through the public functions
 * of db.h, on real files in a temporary directory or on an in-memory database. The store tests
 * open a Store, run statements through it, a Conn or a Tx, and compare values, status codes and
 * exact message texts; several use threads or nested callbacks to force more than one connection.
 * The migration tests write numbered .sql files, apply them to a fresh store and then check the
 * tables, schema_migrations and user_version together. The last tests follow the whole opening
 * path, including file modes and damaged files. Message texts are compared literally in many
 * places, so rewording an error in the store breaks tests here.
 */
#include "svc_back/internal/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/testing/temp_dir.h"

namespace acs::db {
namespace {

namespace fs = std::filesystem;

using acs::testing::TempDir;

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
// caller gets nullptr, so a test checks the pointer before it goes on.
std::shared_ptr<Store> MustOpen(const std::string& path) {
  auto r = Store::Open(path);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : nullptr;
}

// First column of the first row. A failed query and an empty result both give -999, which no test
// expects, so neither can pass for a real 0; a NULL column, however, reads as 0.
int64_t MustInt(Store& s, const std::string& sql) {
  auto r = s.QueryRow(sql);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() && *r ? (*r)->Int(0) : -999;
}

TEST(StoreTest, OpenSetsWalAndPerConnectionSettings) {
  TempDir dir;
  auto store = MustOpen(dir.File("a.sqlite"));
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(dir.File("a.sqlite")));
  EXPECT_EQ(store->path(), dir.File("a.sqlite"));
  auto mode = store->QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ((*mode)->Text(0), "wal");
  // Several connections at once: every one has the settings.
  ASSERT_TRUE(store
                  ->Read([&](Conn& a) -> Status {
                    // The inner Read runs while the outer one still holds its connection, so the
                    // pool has to open a second one. A store on ":memory:" has a single connection
                    // and would wait here for itself.
                    return store->Read([&](Conn& b) -> Status {
                      // SQLite keeps these three settings per connection, not in the file as it
                      // does the WAL mode, so checking one connection would say nothing about the
                      // other.
                      for (Conn* c : {&a, &b}) {
                        auto fk = c->QueryRow("PRAGMA foreign_keys");
                        auto bt = c->QueryRow("PRAGMA busy_timeout");
                        auto sy = c->QueryRow("PRAGMA synchronous");
                        EXPECT_EQ((*fk)->Int(0), 1);
                        EXPECT_EQ((*bt)->Int(0), 15000);
                        EXPECT_EQ((*sy)->Int(0), 1);  // NORMAL
                      }
                      return Status::Ok();
                    });
                  })
                  .ok());
}

TEST(StoreTest, OpenInMissingDirectoryFails) {
  TempDir dir;
  auto r = Store::Open(dir.File("nope/a.sqlite"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "unable to open database file: No such file or directory");
  // SQLite may create the file but not its directory; the failed open must leave nothing behind.
  EXPECT_FALSE(fs::exists(dir.File("nope")));
}

// A write refused for want of room (SQLite's "database or disk is full", here a database held at
// its page count) is told in the system's own words, as a passing failure.
TEST(StoreTest, AWriteWithoutRoomFailsWithTheStorageFullMessage) {
  TempDir dir;
  auto store = MustOpen(dir.File("full.sqlite"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Exec("CREATE TABLE t (v BLOB)").ok());
  Status st = store->WithTx([](Tx& tx) {
    // The limit belongs to the connection, so it is set inside the transaction that does the
    // inserts. Three pages hold at most 196608 bytes even at SQLite's largest page size of 65536,
    // while 100 rows of 2000 bytes need 200000, so some insert must fail whatever the page size
    // is.
    ACS_RETURN_IF_ERROR(tx.Exec("PRAGMA max_page_count = 3"));
    for (int i = 0; i < 100; ++i)
      ACS_RETURN_IF_ERROR(tx.Exec("INSERT INTO t VALUES (randomblob(2000))"));
    return Status::Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.code(), StatusCode::kUnavailable);
  EXPECT_EQ(st.message(), kStorageFullMessage);
  // The condition is recognised from the message text alone, so the store has to pass that text on
  // unchanged.
  EXPECT_TRUE(IsStorageFull(st.message()));
}

TEST(StoreTest, InMemoryStoreSharesOneDatabase) {
  auto store = MustOpen(":memory:");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (3)").ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // The store has one connection, so these calls take turns on it. With a connection each they
    // would see separate, empty in-memory databases and fail for want of the table.
    threads.emplace_back([&] { EXPECT_EQ(MustInt(*store, "SELECT v FROM t"), 3); });
  }
  // The threads refer to the local store, and destroying a std::thread that was not joined ends
  // the program.
  for (auto& t : threads) t.join();
}

// text_pairs() writes every pair of adjacent characters on a line once, as TextPairWord names it,
// sorted; a line break is in no pair; a text that is not valid UTF-8 also gives "x".
TEST(StoreTest, TextPairsAreTheWordsOfAdjacentCharacters) {
  auto store = MustOpen(":memory:");
  ASSERT_TRUE(store);
  // Builds the expected text: each pair is turned into its word, the words are sorted and joined
  // by single spaces. With `bad` the lone "x" comes first and takes no part in the sorting. For
  // example {"ab", "ba"} without `bad` gives "g6162 g6261".
  auto words = [](std::vector<std::string> pairs, bool bad) {
    for (auto& p : pairs) p = TextPairWord(p);
    std::sort(pairs.begin(), pairs.end());
    std::string out = bad ? "x" : "";
    for (const auto& p : pairs) out += (out.empty() ? "" : " ") + p;
    return out;
  };
  // A pair counts characters, not bytes: the two Cyrillic letters are two bytes each in UTF-8 (D0
  // B4 and D0 B2), so the word has eight hex digits.
  EXPECT_EQ(TextPairWord("дв"), "gD0B4D0B2");
  EXPECT_EQ(HexWord('c', "audit"), "c6175646974");
  // "abab" holds the pairs ab, ba and ab, and the repeated one is written once. In "дв\nab"
  // neither "в\n" nor "\na" counts. The byte FF is not valid UTF-8 but still pairs with both
  // neighbours, besides adding "x". Its literals are split because "\xFFb" would be read as one
  // longer hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", ""},
      {"abab", words({"ab", "ba"}, false)},
      {"дв\nab", words({"дв", "ab"}, false)},
      {"\n\nд\n", ""},
      {"д€x", words({"д€", "€x"}, false)},
      {"a\xFF"
       "b",
       words({"a\xFF",
              "\xFF"
              "b"},
             true)},
  };
  for (const auto& [in, want] : cases) {
    auto row = store->QueryRow("SELECT text_pairs(?)", {in});
    ASSERT_TRUE(row.ok() && row->has_value()) << in;
    EXPECT_EQ((*row)->Text(0), want) << in;
  }
  // A NULL argument must give an empty text and not NULL: comparing NULL with '' yields NULL,
  // which MustInt would read as 0.
  EXPECT_EQ(MustInt(*store, "SELECT text_pairs(NULL) = ''"), 1);
}

TEST(StoreTest, StatementsValuesAndRows) {
  TempDir dir;
  auto store = MustOpen(dir.File("a.sqlite"));
  ASSERT_TRUE(store
                  ->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL, "
                         "data BLOB, n INTEGER);"
                         "CREATE TABLE u (t_id INTEGER NOT NULL REFERENCES t(id))")
                  .ok());
  // The blob is built with an explicit length because its first byte is zero, and a plain C string
  // would end there. The nullptr is bound as NULL and read back as such below.
  auto id = store->ExecReturningId("INSERT INTO t (name, score, data, n) VALUES (?, ?, ?, ?)",
                                   {"alpha", 1.5, Blob{std::string("\0x", 2)}, nullptr});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 1);
  // One argument list serves both statements: the first takes "beta", NULL and 7, the second takes
  // "gamma" and 1. A script that restarted the list for each statement would bind the wrong
  // values.
  ASSERT_TRUE(store
                  ->Exec("INSERT INTO t (name, score, n) VALUES (?, ?, ?); INSERT INTO t (name, n) "
                         "VALUES (?, ?)",
                         {"beta", OptText(std::nullopt), int64_t(7), "gamma", BoolValue(true)})
                  .ok());

  auto row = store->QueryRow(
      "SELECT id, name, score, data, n, '42', 'x' AS label FROM t WHERE name = ?", {"alpha"});
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(row->has_value());
  // Only a reference into `row`, which therefore has to stay alive and unchanged while r is used.
  const Row& r = **row;
  EXPECT_EQ(r.size(), 7u);
  EXPECT_EQ(r.Int(0), 1);
  EXPECT_EQ(r.Text(1), "alpha");
  EXPECT_DOUBLE_EQ(r.Double(2), 1.5);
  // The same REAL column read as an integer: 1.5 is cut to 1.
  EXPECT_EQ(r.Int(2), 1);
  EXPECT_EQ(r.Get(3), Value(Blob{std::string("\0x", 2)}));
  EXPECT_TRUE(r.IsNull(4));
  EXPECT_EQ(r.OptInt(4), std::nullopt);
  EXPECT_EQ(r.OptText(4), std::nullopt);
  // The column is TEXT '42'; Int parses it. The next check goes the other way and writes the
  // INTEGER 1 as text.
  EXPECT_EQ(r.Int(5), 42);
  EXPECT_EQ(r.Text(0), "1");
  EXPECT_EQ(r.Name(6), "label");
  // Far beyond the seven columns: an index out of range reads as NULL instead of touching memory
  // outside the row.
  EXPECT_TRUE(r.IsNull(99));

  std::vector<std::string> names;
  ASSERT_TRUE(store
                  ->Query("SELECT name FROM t ORDER BY id", {},
                          [&](const Row& row) {
                            names.push_back(row.Text(0));
                            return Status::Ok();
                          })
                  .ok());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));

  auto none = store->QueryRow("SELECT id FROM t WHERE name = ?", {"zeta"});
  // Finding no row is a success with an empty optional, not an error, so callers have to check
  // both levels.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto changed = store->ExecChanges("UPDATE t SET n = 1 WHERE id >= ?", {int64_t(2)});
  ASSERT_TRUE(changed.ok());
  // Rows 2 and 3 match. "gamma" already had n = 1, but SQLite counts the rows an UPDATE matches,
  // not those whose value differs.
  EXPECT_EQ(*changed, 2);

  // Errors: constraint kinds, argument counts, syntax, a stopping callback.
  auto dup = store->Exec("INSERT INTO t (name) VALUES (?)", {"alpha"});
  EXPECT_EQ(dup.code(), StatusCode::kAlreadyExists);
  EXPECT_EQ(dup.message(), "UNIQUE constraint failed: t.name");
  auto fk = store->Exec("INSERT INTO u (t_id) VALUES (?)", {int64_t(99)});
  EXPECT_EQ(fk.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(fk.message(), "FOREIGN KEY constraint failed");
  // Too few arguments are refused as well as too many; SQLite itself would silently bind a missing
  // one as NULL.
  EXPECT_EQ(store->Exec("SELECT ?", {}).code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(store->Exec("SELECT ?", {int64_t(1), int64_t(2)}).code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(store->Exec("SELEC 1").message(), "near \"SELEC\": syntax error");
  // Exec accepts a script, but Query takes a single statement, since the rows of two could not be
  // told apart in the callback.
  EXPECT_EQ(store->Query("SELECT 1; SELECT 2", {}, [](const Row&) { return Status::Ok(); }).code(),
            StatusCode::kInvalidArgument);
  int seen = 0;
  // The table has three rows. A non-OK status ends the scan at the first one and comes back
  // unchanged, so a callback can use it to stop early.
  Status stop = store->Query("SELECT id FROM t", {}, [&](const Row&) {
    ++seen;
    return NotFoundError("enough");
  });
  EXPECT_EQ(stop, NotFoundError("enough"));
  EXPECT_EQ(seen, 1);
}

// A row read in place converts every column type as a copied row does, and a scan ends as Query's
// does when its callback stops it.
TEST(StoreTest, RowsReadInPlaceConvertAsCopiedRows) {
  TempDir dir;
  auto store = MustOpen(dir.File("a.sqlite"));
  // One column for each conversion worth comparing: a REAL that truncates to -7, text that is a
  // number and text that only starts like one (which reads as 0), empty text, NULL, a blob
  // starting with a zero byte, a REAL with no short exact form, multi-byte text and the largest
  // int64_t.
  const std::string sql =
      "SELECT 42, -7.9, '123', '12abc', '', NULL, x'0078', 0.1 + 0.2, 'текст', 9223372036854775807";
  auto copied = store->QueryRow(sql);
  ASSERT_TRUE(copied.ok()) << copied.status().message();
  ASSERT_TRUE(copied->has_value());
  const Row& want = **copied;
  int rows = 0;
  ASSERT_TRUE(store
                  ->QueryEach(sql, {},
                              [&](const RowView& got) {
                                ++rows;
                                EXPECT_EQ(got.size(), want.size());
                                // Starts out filled and is reused for every column, so an
                                // AssignText that left the old content in place for NULL or empty
                                // text would show.
                                std::string text = "left over from an earlier column";
                                // Views of every column, held together until the row is done.
                                std::vector<std::string> scratch(want.size() + 1, "left over");
                                std::vector<std::string_view> views;
                                // Runs one index past the last column on purpose, to compare how
                                // both kinds of row answer an index out of range.
                                for (size_t i = 0; i <= want.size(); ++i) {
                                  SCOPED_TRACE(i);
                                  EXPECT_EQ(got.IsNull(i), want.IsNull(i));
                                  EXPECT_EQ(got.Int(i), want.Int(i));
                                  got.AssignText(i, &text);
                                  EXPECT_EQ(text, want.Text(i));
                                  views.push_back(got.TextView(i, &scratch[i]));
                                }
                                // The views are compared only after all of them were taken, so a
                                // later column read that spoiled an earlier view would be noticed.
                                for (size_t i = 0; i <= want.size(); ++i)
                                  EXPECT_EQ(views[i], want.Text(i)) << i;
                                return Status::Ok();
                              })
                  .ok());
  // The comparisons sit inside the callback and would count for nothing if it never ran.
  EXPECT_EQ(rows, 1);

  ASSERT_TRUE(
      store->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3)")
          .ok());
  std::vector<int64_t> ids;
  Status stop = store->QueryEach("SELECT id FROM t WHERE id >= ? ORDER BY id", {int64_t(2)},
                                 [&](const RowView& r) {
                                   ids.push_back(r.Int(0));
                                   return NotFoundError("enough");
                                 });
  EXPECT_EQ(stop, NotFoundError("enough"));
  EXPECT_EQ(ids, (std::vector<int64_t>{2}));
  EXPECT_EQ(store->QueryEach("SELECT 1; SELECT 2", {}, [](const RowView&) { return Status::Ok(); })
                .code(),
            StatusCode::kInvalidArgument);
}

TEST(StoreTest, NestedQueryOfTheSameStatementOnOneConnection) {
  TempDir dir;
  auto store = MustOpen(dir.File("a.sqlite"));
  ASSERT_TRUE(
      store->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3)")
          .ok());
  int pairs = 0;
  const std::string sql = "SELECT id FROM t WHERE id >= ?";
  ASSERT_TRUE(store
                  ->Read([&](Conn& c) {
                    // Both levels use the same SQL text, which is also what identifies a cached
                    // prepared statement. The inner query must not get the statement the outer one
                    // is still stepping through, or it would rebind and reset it in the middle of
                    // the scan.
                    return c.Query(sql, {int64_t(1)}, [&](const Row& outer) {
                      return c.Query(sql, {outer.Int(0)}, [&](const Row&) {
                        ++pairs;
                        return Status::Ok();
                      });
                    });
                  })
                  .ok());
  // The outer rows 1, 2 and 3 find three, two and one inner rows.
  EXPECT_EQ(pairs, 3 + 2 + 1);
}

TEST(StoreTest, TransactionsCommitAndRollBack) {
  TempDir dir;
  auto store = MustOpen(dir.File("a.sqlite"));
  ASSERT_TRUE(store->Exec("CREATE TABLE t (v INTEGER)").ok());
  ASSERT_TRUE(store->WithTx([](Tx& tx) { return tx.Exec("INSERT INTO t VALUES (1)"); }).ok());
  Status failed = store->WithTx([](Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(tx.Exec("INSERT INTO t VALUES (2)"));
    return InvalidArgumentError("no");
  });
  EXPECT_EQ(failed, InvalidArgumentError("no"));
  EXPECT_THROW(store
                   ->WithTx([](Tx& tx) -> Status {
                     // The insert's own result does not matter here; the point is that a row
                     // written before the exception is undone and the exception still reaches the
                     // caller.
                     tx.Exec("INSERT INTO t VALUES (3)").IgnoreError();
                     throw std::runtime_error("boom");
                   })
                   .IgnoreError(),
               std::runtime_error);
  // A transaction left open by a plain Exec does not leak into the next user of the connection.
  ASSERT_TRUE(store->Exec("BEGIN; INSERT INTO t VALUES (4)").ok());
  // With only the first row left the text is "1". Had the 4 leaked, it would be "1,4", which does
  // not parse as an integer and reads as 0.
  EXPECT_EQ(MustInt(*store, "SELECT group_concat(v) FROM t"), 1);
  EXPECT_EQ(MustInt(*store, "SELECT count(*) FROM t"), 1);
}

TEST(StoreTest, CommitCountMovesWithEveryCommittedWriteOnly) {
  TempDir dir;
  auto store = Store::Open(dir.File("s.db"));
  ASSERT_TRUE(store.ok());
  Store& s = **store;
  ASSERT_TRUE(s.Exec("CREATE TABLE t (v INTEGER)").ok());
  // The cases run in order on the same table. Only whether the count moved is compared, not by how
  // much, because one commit moves it more than once.
  struct Case {
    const char* what;
    std::function<Status()> run;
    bool moves;
  } cases[] = {
      {"insert", [&] { return s.Exec("INSERT INTO t VALUES (1)"); }, true},
      {"select", [&] { return s.QueryRow("SELECT count(*) FROM t").status(); }, false},
      {"transaction",
       [&] { return s.WithTx([](Tx& tx) { return tx.Exec("UPDATE t SET v = 2"); }); }, true},
      {"write on a read connection",
       [&] { return s.Read([](Conn& c) { return c.Exec("DELETE FROM t"); }); }, true},
      {"rolled back",
       [&] {
         (void)s.WithTx([](Tx& tx) {
           (void)tx.Exec("INSERT INTO t VALUES (3)");
           return InternalError("undo");
         });
         // WithTx returns the callback's error here as intended; the case answers OK so that the
         // loop's check of run() holds for it too.
         return Status::Ok();
       },
       false},
  };
  for (const auto& c : cases) {
    uint64_t before = s.CommitCount();
    ASSERT_TRUE(c.run().ok()) << c.what;
    EXPECT_EQ(s.CommitCount() != before, c.moves) << c.what;
  }
}

TEST(StoreTest, ConcurrentWritersQueueInsteadOfFailing) {
  TempDir dir;
  auto a = MustOpen(dir.File("a.sqlite"));
  auto b = MustOpen(dir.File("a.sqlite"));  // a second handle, as a second process would have
  ASSERT_TRUE(
      a->Exec("CREATE TABLE c (id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO c VALUES (1, 0)")
          .ok());
  // Few threads with many rounds each: 4 times 40 increments must end at 160.
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use one handle and even threads the other, so writers compete both inside one
      // pool and between two pools that share only the file.
      Store& s = t % 2 ? *a : *b;
      for (int i = 0; i < kRounds; ++i) {
        // Read, then write: without BEGIN IMMEDIATE the lock upgrade would fail with SQLITE_BUSY.
        Status st = s.WithTx([](Tx& tx) -> Status {
          ACS_ASSIGN_OR_RETURN(auto row, tx.QueryRow("SELECT n FROM c WHERE id = 1"));
          // The new value is computed from the row read before. If two transactions could read the
          // same n, one increment would be lost and the final sum would fall below 160 even with
          // no error reported.
          return tx.Exec("UPDATE c SET n = ? WHERE id = 1", {(*row).Int(0) + 1});
        });
        if (!st.ok()) {
          ADD_FAILURE() << st.message();
          failures++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(MustInt(*a, "SELECT n FROM c WHERE id = 1"), kThreads * kRounds);
}

TEST(StoreTest, ClosedStoreRefusesEveryCall) {
  TempDir dir;
  auto store = MustOpen(dir.File("a.sqlite"));
  ASSERT_TRUE(store->Exec("CREATE TABLE t (v INTEGER)").ok());
  store->Close();
  // A second Close must do nothing.
  store->Close();
  EXPECT_TRUE(store->closed());
  // The text is written out instead of taken from kClosedMessage, so changing that constant fails
  // this test.
  const Status closed = FailedPreconditionError("sql: database is closed");
  EXPECT_EQ(store->Exec("SELECT 1"), closed);
  EXPECT_EQ(store->ExecChanges("SELECT 1").status(), closed);
  EXPECT_EQ(store->ExecReturningId("SELECT 1").status(), closed);
  EXPECT_EQ(store->QueryRow("SELECT 1").status(), closed);
  EXPECT_EQ(store->Query("SELECT 1", {}, [](const Row&) { return Status::Ok(); }), closed);
  EXPECT_EQ(store->WithTx([](Tx&) { return Status::Ok(); }), closed);
  EXPECT_EQ(store->Read([](Conn&) { return Status::Ok(); }), closed);
  // A helper built on the store passes the same status through without rewording it.
  EXPECT_EQ(CurrentVersion(*store).status(), closed);
}

TEST(StoreTest, CloseDuringTransactionFailsItsLaterStatements) {
  TempDir dir;
  auto store = MustOpen(dir.File("a.sqlite"));
  ASSERT_TRUE(store->Exec("CREATE TABLE t (v INTEGER)").ok());
  Status st = store->WithTx([&](Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(tx.Exec("INSERT INTO t VALUES (1)"));
    // Closes the store while this transaction still holds its connection. Close does not wait for
    // it, which would be a deadlock here; the next statement fails instead.
    store->Close();
    return tx.Exec("INSERT INTO t VALUES (2)");
  });
  EXPECT_EQ(st.message(), "sql: database is closed");
  // The closed store can no longer be asked, so a new one reads the file. A count of 0 shows that
  // the first insert was rolled back and not committed by the close.
  auto again = MustOpen(dir.File("a.sqlite"));
  EXPECT_EQ(MustInt(*again, "SELECT count(*) FROM t"), 0);
}

TEST(StoreTest, CloseRacingWithUsersNeverCrashes) {
  TempDir dir;
  auto store = MustOpen(dir.File("a.sqlite"));
  ASSERT_TRUE(store->Exec("CREATE TABLE t (v INTEGER)").ok());
  std::atomic<bool> stop{false};
  std::atomic<int> ok_calls{0}, other_errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) {
        // Odd threads write and even threads read, so the close meets both kinds of call.
        Status st = t % 2 ? store->Exec("INSERT INTO t VALUES (?)", {int64_t(t)})
                          : store->QueryRow("SELECT count(*) FROM t").status();
        if (st.ok()) {
          ok_calls++;
        } else if (st.message() != "sql: database is closed") {
          other_errors++;
        } else {
          // The closed error is what ends each thread, so the join below returns only once every
          // thread has seen it.
          break;
        }
      }
    });
  }
  while (ok_calls < 50) std::this_thread::yield();
  // Comes after at least 50 successful calls, when the threads are in the middle of their loops,
  // so that connections are likely to be in use at that moment.
  store->Close();
  for (auto& t : threads) t.join();
  stop = true;
  EXPECT_EQ(other_errors.load(), 0);
  EXPECT_EQ(store->Exec("SELECT 1").message(), "sql: database is closed");
}

// ---- Migrations ---------------------------------------------------------------------------------

TEST(MigrationTest, ParseVersion) {
  struct Case {
    const char* name;
    int64_t version;
    bool ok;
  };
  // The text before the first "_" counts: none at all or only zeros gives 0. Names without "_" are
  // parsed whole, which is why even "5.sql" fails: the suffix is not part of a number. The last
  // name is a number too large for int64_t, and it fails instead of being cut to the limit.
  const Case cases[] = {
      {"0010_add.sql", 10, true},
      {"_x.sql", 0, true},
      {"000_x.sql", 0, true},
      {"0007_add_lines.sql", 7, true},
      {"12_a_b.sql", 12, true},
      {"+3_x.sql", 3, true},
      {"-2_x.sql", -2, true},
      {"abc.sql", 0, false},
      {"5.sql", 0, false},
      {"1a_x.sql", 0, false},
      {"99999999999999999999_x.sql", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseVersion(c.name);
    EXPECT_EQ(r.ok(), c.ok);
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.version);
    }
  }
  EXPECT_EQ(ParseVersion("abc.sql").status().message(),
            "strconv.ParseInt: parsing \"abc.sql\": invalid syntax");
}

// Gives each test its own temporary directory with an empty migration folder and a store file
// beside it. Tests add files with Mig, also between two runs, and then look at the store's state
// through the helpers.
class MigrationDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(mig_);
    auto r = Store::Open(dir_.File("s.sqlite"));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests use store_ without
    // checking it.
    ASSERT_TRUE(r.ok());
    store_ = *r;
  }
  void Mig(const std::string& name, const std::string& sql) {
    ASSERT_TRUE(dir_.Write("m/" + name, sql).ok());
  }
  // AppliedVersions creates schema_migrations when it is missing, so calling this before a
  // HasTable check of that table would make the check meaningless.
  std::set<int64_t> Recorded() {
    auto r = AppliedVersions(*store_);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::set<int64_t>{};
  }
  // A failed query gives MustInt's -999 and so counts as no table, with the failure reported by
  // MustInt itself.
  bool HasTable(const std::string& name) {
    return MustInt(*store_, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='" +
                                name + "'") == 1;
  }

  // The order of these members matters: mig_ is initialised from dir_, and destruction runs
  // backwards, so the fixture lets go of the store before its directory goes.
  TempDir dir_;
  std::string mig_ = dir_.File("m");
  std::shared_ptr<Store> store_;
};

TEST_F(MigrationDirTest, EmptyDirectoryCreatesOnlyTheRecord) {
  // Starts from a version other than 0 to show that a run with nothing to apply leaves
  // user_version alone.
  ASSERT_TRUE(store_->Exec("PRAGMA user_version = 7").ok());
  std::vector<Migration> applied;
  ASSERT_TRUE(ApplyPending(*store_, mig_, &applied).ok());
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(HasTable("schema_migrations"));
  EXPECT_EQ(*CurrentVersion(*store_), 7);
}

TEST_F(MigrationDirTest, OnlyLowerCaseSqlFilesTakePart) {
  Mig("README.md", "not sql");
  Mig("0003_x.SQL", "CREATE TABLE upper (x);");
  // A directory whose name ends in ".sql". It has no version number either, so taking it for a
  // migration would make the load fail.
  fs::create_directory(mig_ + "/old.sql");
  Mig("0001_a.sql", "CREATE TABLE a (x);");
  auto list = LoadMigrations(mig_);
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "0001_a.sql");
  EXPECT_EQ((*list)[0].version, 1);
  EXPECT_EQ((*list)[0].path, mig_ + "/0001_a.sql");

  Mig("abc.sql", "CREATE TABLE b (x);");
  Status st = ApplyPending(*store_, mig_);
  EXPECT_EQ(
      st.message(),
      "invalid migration name \"abc.sql\": strconv.ParseInt: parsing \"abc.sql\": invalid syntax");
  // 0001_a.sql is valid and comes first, yet it was not applied: the whole directory is read and
  // checked before any script runs.
  EXPECT_FALSE(HasTable("a"));
}

TEST_F(MigrationDirTest, MissingDirectoryFails) {
  Status st = ApplyPending(*store_, dir_.File("none"));
  EXPECT_EQ(st.message(), "open " + dir_.File("none") + ": No such file or directory");
}

TEST_F(MigrationDirTest, AppliesInOrderOnceAndRecordsLocalTime) {
  // Written out of order on purpose. The scripts for 2 and 5 insert into the table that script 1
  // creates, so any order but ascending fails.
  Mig("0005_c.sql", "INSERT INTO log VALUES ('c');");
  Mig("0001_a.sql", "CREATE TABLE log (step TEXT); INSERT INTO log VALUES ('a');");
  Mig("0002_b.sql", "INSERT INTO log VALUES ('b');");
  std::vector<Migration> applied;
  ASSERT_TRUE(ApplyPending(*store_, mig_, &applied).ok());
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[0].version, 1);
  EXPECT_EQ(applied[1].version, 2);
  EXPECT_EQ(applied[2].version, 5);
  EXPECT_EQ(*CurrentVersion(*store_), 5);
  auto order = store_->QueryRow("SELECT group_concat(step, '') FROM log");
  EXPECT_EQ((*order)->Text(0), "abc");
  EXPECT_EQ(Recorded(), (std::set<int64_t>{1, 2, 5}));

  auto rec = store_->QueryRow("SELECT name, applied_at FROM schema_migrations WHERE version = 2");
  EXPECT_EQ((*rec)->Text(0), "0002_b.sql");
  // RFC 3339 with "T" and a zone, either Z or an offset. The column's default, datetime('now'),
  // writes a space and no zone, so a match shows that the runner supplied the time itself.
  EXPECT_TRUE(std::regex_match((*rec)->Text(1),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << (*rec)->Text(1);

  // `applied` still holds the three entries of the first run; the second run must clear it, not
  // add to it.
  ASSERT_TRUE(ApplyPending(*store_, mig_, &applied).ok());
  EXPECT_TRUE(applied.empty());
}

TEST_F(MigrationDirTest, LateLowerVersionIsAppliedWithoutLoweringUserVersion) {
  Mig("0001_a.sql", "CREATE TABLE a (x);");
  Mig("0003_c.sql", "CREATE TABLE c (x);");
  ASSERT_TRUE(ApplyPending(*store_, mig_).ok());
  EXPECT_EQ(*CurrentVersion(*store_), 3);
  // Arrives after version 3 was applied. What is pending is decided by the recorded versions, not
  // by user_version; otherwise 2 would be skipped for good.
  Mig("0002_b.sql", "CREATE TABLE b (x);");
  std::vector<Migration> applied;
  ASSERT_TRUE(ApplyPending(*store_, mig_, &applied).ok());
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].version, 2);
  EXPECT_TRUE(HasTable("b"));
  EXPECT_EQ(*CurrentVersion(*store_), 3);
  EXPECT_EQ(Recorded(), (std::set<int64_t>{1, 2, 3}));
}

// Both files have version 4 and neither is recorded when the run starts, so both are tried. The
// second script itself succeeds, but recording it hits the primary key, and the shared transaction
// takes its table away again. The message has no "migration ... failed" prefix because the script
// was not at fault.
TEST_F(MigrationDirTest, DuplicateVersionFailsOnTheRecord) {
  Mig("0004_a.sql", "CREATE TABLE first (x);");
  Mig("0004_b.sql", "CREATE TABLE second (x);");
  std::vector<Migration> applied;
  Status st = ApplyPending(*store_, mig_, &applied);
  EXPECT_EQ(st.message(), "UNIQUE constraint failed: schema_migrations.version");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].name, "0004_a.sql");
  EXPECT_TRUE(HasTable("first"));
  EXPECT_FALSE(HasTable("second"));
  EXPECT_EQ(*CurrentVersion(*store_), 4);
}

TEST_F(MigrationDirTest, FailingScriptLeavesNoTrace) {
  Mig("0001_ok.sql", "CREATE TABLE ok (x);");
  // The first two statements succeed before the third fails, so only a rollback of the whole
  // script can remove their tables.
  Mig("0002_x.sql",
      "CREATE TABLE one (x);\nCREATE TABLE two (x);\nINSERT INTO missing VALUES (1);\n");
  Mig("0003_later.sql", "CREATE TABLE later (x);");
  std::vector<Migration> applied;
  Status st = ApplyPending(*store_, mig_, &applied);
  EXPECT_EQ(st.message(), "migration 0002_x.sql failed: no such table: missing");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_TRUE(HasTable("ok"));
  EXPECT_FALSE(HasTable("one"));
  EXPECT_FALSE(HasTable("two"));
  // Version 3 would have worked on its own, but the run stops at the first failure, since later
  // scripts may build on earlier ones.
  EXPECT_FALSE(HasTable("later"));
  EXPECT_EQ(Recorded(), (std::set<int64_t>{1}));
  EXPECT_EQ(*CurrentVersion(*store_), 1);
}

TEST(OpenAndMigrateTest, ReadyStoreOrError) {
  TempDir dir;
  fs::create_directory(dir.File("m"));
  ASSERT_TRUE(dir.Write("m/0001_t.sql", "CREATE TABLE t (x); INSERT INTO t VALUES (5);").ok());
  auto store = OpenAndMigrate(dir.File("s.sqlite"), dir.File("m"));
  ASSERT_TRUE(store.ok()) << store.status().message();
  EXPECT_EQ(MustInt(**store, "SELECT x FROM t"), 5);

  auto missing = OpenAndMigrate(dir.File("s2.sqlite"), dir.File("none"));
  // The migration error is kept whole, with the store's path put in front of it.
  EXPECT_EQ(missing.status().message(), "store " + dir.File("s2.sqlite") + ": open " +
                                            dir.File("none") + ": No such file or directory");
  auto bad_path = OpenAndMigrate(dir.File("no/s.sqlite"), dir.File("m"));
  EXPECT_FALSE(bad_path.ok());
  // Only the path is looked for, because the rest of this message is not fixed here.
  EXPECT_NE(bad_path.status().message().find(dir.File("no/s.sqlite")), std::string::npos);
}

TEST(OpenAndMigrateTest, OnlyAMissingStoreIsCreatedAndThenForItsOwnerAlone) {
  TempDir dir;
  fs::create_directory(dir.File("m"));
  ASSERT_TRUE(dir.Write("m/0001_t.sql", "CREATE TABLE t (x); INSERT INTO t VALUES (5);").ok());
  // A new store and its WAL files are readable by the owner alone.
  auto made = OpenAndMigrate(dir.File("new.sqlite"), dir.File("m"));
  ASSERT_TRUE(made.ok()) << made.status().message();
  // This write goes to the WAL. The modes are checked before Close, because SQLite normally
  // deletes the WAL file when the last connection to a database closes.
  ASSERT_TRUE((*made)->Exec("INSERT INTO t VALUES (6)").ok());
  for (const char* name : {"new.sqlite", "new.sqlite-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0) << name;
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  (*made)->Close();
  auto again = OpenAndMigrate(dir.File("new.sqlite"), dir.File("m"));
  ASSERT_TRUE(again.ok()) << again.status().message();
  // One row from the migration script and the one inserted above.
  EXPECT_EQ(MustInt(**again, "SELECT count(*) FROM t"), 2);  // the migration ran once
  (*again)->Close();

  // A store that exists but is damaged stops the opening, names the file and stays as it was.
  ASSERT_TRUE(dir.Write("empty.sqlite", "").ok());
  ASSERT_TRUE(dir.Write("garbage.sqlite", "not a database, just some bytes").ok());
  fs::create_directory(dir.File("dir.sqlite"));
  const struct {
    std::string name, why;
  } cases[] = {
      {"empty.sqlite", "is empty"},
      {"garbage.sqlite", "is not an SQLite database"},
      {"dir.sqlite", "is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = OpenAndMigrate(dir.File(c.name), dir.File("m"));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.status().message().find("store " + dir.File(c.name)), std::string::npos)
        << r.status().message();
    EXPECT_NE(r.status().message().find(c.why), std::string::npos) << r.status().message();
  }
  // A still empty file shows that the refusal came before SQLite could turn it into a new
  // database.
  EXPECT_EQ(fs::file_size(dir.File("empty.sqlite")), 0u);
  if (::geteuid() != 0) {  // root reads every file
    // The file is given a byte so that being empty cannot be the reason it is refused.
    ASSERT_TRUE(dir.Write("locked.sqlite", "x").ok());
    ::chmod(dir.File("locked.sqlite").c_str(), 0);
    auto locked = OpenAndMigrate(dir.File("locked.sqlite"), dir.File("m"));
    EXPECT_NE(locked.status().message().find("Permission denied"), std::string::npos)
        << locked.status().message();
  }
}

}  // namespace
}  // namespace acs::db
