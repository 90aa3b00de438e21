// SQLite stores of the back end.
//
// A Store is one SQLite file served by a pool of connections. Every connection is opened with a
// busy timeout of 15000 ms, foreign-key enforcement on and synchronous=NORMAL; the file is switched
// to WAL when the store opens. Connections are created when needed; up to 64 idle ones are kept
// (the HTTP server runs a thread per connection, so dozens of requests may use a store at once and
// each reopened connection would parse the schema and lose its statement cache again); more are
// opened while even more tasks use the store and closed again when they return (so a caller that
// holds one connection and asks for another never waits for itself).
//
// Thread safety: a Store is shared as std::shared_ptr<Store> by any number of threads. A Conn or Tx
// handed to a callback belongs to that callback and its thread and must not escape it.
//
// Closing: Close() marks the store closed; from then on every call, also one made through a Conn
// or Tx that is still running, fails with kFailedPrecondition "sql: database is closed". Idle
// connections are closed at once, connections in use when their user returns them. A closed
// connection handle is never used.
//
// Errors carry SQLite's message (sqlite3_errmsg), e.g. "UNIQUE constraint failed: t.id". Codes:
// UNIQUE/PRIMARY KEY violation kAlreadyExists, other constraint violations kFailedPrecondition,
// busy/locked/cannot open kUnavailable, corrupt/not a database kDataLoss, anything else kInternal.
//
// Statements: Exec may hold several statements separated by ";" (a script); the arguments are
// bound to the placeholders of the statements in order. Prepared statements are cached per
// connection for single-statement texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/status/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace acs::db {

// Bytes bound and read as a BLOB (a std::string is bound as TEXT).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One argument or column value. Callers write {int64_t(5), "text", nullptr, 1.5}.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;

// Helpers for optional and boolean arguments: absent → NULL; bool → 0/1.
Value OptText(const std::optional<std::string>& v);
Value OptInt(const std::optional<int64_t>& v);
Value BoolValue(bool v);

// `prefix` followed by the bytes in upper-case hexadecimal (as SQL hex() writes them): a word of
// letters and digits alone, whatever the bytes, for a full-text index of exact values.
std::string HexWord(char prefix, std::string_view bytes);
// The word of two adjacent characters that every connection's SQL function text_pairs(x) writes
// for each such pair in x.
std::string TextPairWord(std::string_view pair);

// One result row, copied out of the statement. Column access by index; an index out of range
// reads as NULL. Conversions: Int of a REAL truncates, of TEXT parses a decimal integer (0 when it
// does not parse), of NULL/BLOB gives 0; Text of an INTEGER or REAL gives its decimal form, of
// NULL "".
class Row {
 public:
  size_t size() const { return values_.size(); }
  const Value& Get(size_t i) const;
  bool IsNull(size_t i) const;
  int64_t Int(size_t i) const;
  double Double(size_t i) const;
  std::string Text(size_t i) const;
  std::optional<std::string> OptText(size_t i) const;
  std::optional<int64_t> OptInt(size_t i) const;
  bool Bool(size_t i) const { return Int(i) != 0; }
  // Column name as the statement reports it.
  const std::string& Name(size_t i) const;

  std::vector<Value>& values() { return values_; }
  std::vector<std::string>& names() { return names_; }

 private:
  std::vector<Value> values_;
  std::vector<std::string> names_;
};

using RowFn = std::function<Status(const Row&)>;

// The current row of a running statement, read in place: nothing is copied out of the statement
// but what the caller asks for, so a long scan allocates nothing per row. Valid only inside the
// callback it is handed to. The conversions are Row's.
class RowView {
 public:
  size_t size() const { return size_; }
  bool IsNull(size_t i) const;
  int64_t Int(size_t i) const;
  // Row::Text into *out, reusing its buffer.
  void AssignText(size_t i, std::string* out) const;
  // Row::Text without a copy where the statement holds the bytes (TEXT and BLOB, valid until the
  // statement moves on); an INTEGER or REAL is written into *scratch and the view is of that.
  std::string_view TextView(size_t i, std::string* scratch) const;

 private:
  friend class Conn;
  explicit RowView(sqlite3_stmt* stmt);
  sqlite3_stmt* stmt_;
  size_t size_;
};

using RowViewFn = std::function<Status(const RowView&)>;

class Pool;
struct ConnState;

// The statements of one connection. A callback that returns a non-OK Status from Query stops the
// iteration and that Status is returned.
class Conn {
 public:
  Status Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Rows changed by the last statement.
  Result<int64_t> ExecChanges(std::string_view sql, const std::vector<Value>& args = {});
  // Rowid of the last inserted row.
  Result<int64_t> ExecReturningId(std::string_view sql, const std::vector<Value>& args = {});
  Status Query(std::string_view sql, const std::vector<Value>& args, const RowFn& each_row);
  // Query with each row read in place (see RowView).
  Status QueryEach(std::string_view sql, const std::vector<Value>& args, const RowViewFn& each_row);
  // The first row, or nullopt when there is none.
  Result<std::optional<Row>> QueryRow(std::string_view sql, const std::vector<Value>& args = {});

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

 protected:
  friend class Store;
  Conn(Pool* pool, ConnState* state) : pool_(pool), state_(state) {}

  Pool* pool_;
  ConnState* state_;
};

// A write transaction (BEGIN IMMEDIATE ... COMMIT) on one connection.
class Tx : public Conn {
 private:
  friend class Store;
  using Conn::Conn;
};

class Store {
 public:
  struct Options {
    // Idle connections kept for reuse; more may be open while in use.
    size_t max_idle = 64;
    // WAL frames after which a committing connection checkpoints the file (in its commit);
    // 0: never, the owner of the store runs the checkpoints.
    int checkpoint_frames = 1000;
  };

  // Opens (creating when missing) the SQLite file at `path`, used as given; its directory must
  // exist. Fails with SQLite's message and the system's reason, e.g. "unable to open database
  // file: No such file or directory". ":memory:" (or "") gives a store of exactly one connection,
  // so all calls see one database; a call made while another holds that connection waits for it,
  // so such a store must not be used from inside its own callbacks.
  static Result<std::shared_ptr<Store>> Open(const std::string& path);
  static Result<std::shared_ptr<Store>> Open(const std::string& path, Options options);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Marks the store closed (see the file comment). Safe to call more than once and from any thread.
  void Close();
  bool closed() const;
  const std::string& path() const { return path_; }

  // Moves with every write committed through this store: once as the commit begins and again
  // once it is visible to readers. A reader that takes it before reading and finds it unchanged
  // later knows that nothing it read has changed since (other processes' writes are not seen).
  uint64_t CommitCount() const;

  // Each runs on a connection taken from the pool for the one call (autocommit).
  Status Exec(std::string_view sql, const std::vector<Value>& args = {});
  Result<int64_t> ExecChanges(std::string_view sql, const std::vector<Value>& args = {});
  Result<int64_t> ExecReturningId(std::string_view sql, const std::vector<Value>& args = {});
  Status Query(std::string_view sql, const std::vector<Value>& args, const RowFn& each_row);
  Status QueryEach(std::string_view sql, const std::vector<Value>& args, const RowViewFn& each_row);
  Result<std::optional<Row>> QueryRow(std::string_view sql, const std::vector<Value>& args = {});

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT on one connection: the write lock is taken at the
  // start (waiting up to the busy timeout), so concurrent writers queue instead of failing. When fn
  // fails (or throws), the transaction is rolled back and fn's Status returned (the exception
  // rethrown). A COMMIT failure is returned after rolling back.
  Status WithTx(const std::function<Status(Tx&)>& fn);

  // Runs fn with one connection for several statements, without a transaction.
  Status Read(const std::function<Status(Conn&)>& fn);

 private:
  explicit Store(std::string path, std::shared_ptr<Pool> pool);

  std::string path_;
  std::shared_ptr<Pool> pool_;
};

// Whether a store call failed on a unique or primary key (the row exists already), or on a
// foreign key (a row it refers to does not exist). Callers answer these to clients in their own
// words instead of the store's.
bool IsUniqueViolation(const Status& st);
bool IsForeignKeyViolation(const Status& st);

// The text of the error every call of a closed store returns.
inline constexpr std::string_view kClosedMessage = "sql: database is closed";

// ---- Migrations -----------------------------------------------------------------------------
//
// A migration directory holds files "<version>_<words>.sql". A file takes part when it is not a
// directory and its name ends in ".sql" (lower case); its version is the text before the first
// "_" (the whole name without one) with leading zeros removed, read as a decimal integer with an
// optional sign, empty meaning 0. schema_migrations records each applied version; the store's
// user_version holds the highest version applied (it never moves backwards when a lower, new
// version is applied later).

struct Migration {
  int64_t version = 0;
  std::string name;  // file name
  std::string path;  // directory joined with the name
};

// Creates schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT
// NULL DEFAULT (datetime('now'))) when missing.
Status EnsureMigrationsTable(Store& store);
// The store's user_version.
Result<int64_t> CurrentVersion(Store& store);
// Ensures schema_migrations and returns its recorded versions.
Result<std::set<int64_t>> AppliedVersions(Store& store);
// The migrations of `dir`, ascending by version. A directory that cannot be read fails with the
// system's message; a ".sql" file without a number fails with "invalid migration name %q: <why>".
Result<std::vector<Migration>> LoadMigrations(const std::string& dir);
// Applies every migration of `dir` whose version is not recorded, in ascending order, each in its
// own transaction; stops at the first failure. *applied (when given) receives the migrations that
// were applied, also when the run failed part way.
Status ApplyPending(Store& store, const std::string& dir,
                    std::vector<Migration>* applied = nullptr);
// Applies one migration: runs its script, records it with applied_at in local RFC 3339 time and
// raises user_version, all in one transaction. A failing script gives "migration <name> failed:
// <sqlite message>" and leaves nothing of it behind.
Status ApplyMigration(Store& store, const Migration& migration);
// The version of a migration file name.
Result<int64_t> ParseVersion(std::string_view name);

// Checks a store file before it is opened: a missing one is created empty with mode 0600 (SQLite
// gives its WAL files the same mode); one that exists but is empty, unreadable, not a regular file
// or not an SQLite database fails with an error naming the file, so a damaged store is never
// silently replaced by a new one.
Status PrepareStoreFile(const std::string& path);

// PrepareStoreFile, Open, EnsureMigrationsTable, ApplyPending; any failure after Open closes the
// store. Every error names the file.
Result<std::shared_ptr<Store>> OpenAndMigrate(const std::string& path, const std::string& dir);

}  // namespace acs::db
