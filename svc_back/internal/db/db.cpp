/*
 * Runs SQL against SQLite for many threads at once, lending each call a connection of its own. A
 * Store call takes a connection from the Pool through a Lease, wraps it in a Conn, and Run
 * compiles or reuses the statement, binds the arguments and hands result rows to a callback,
 * either copied into a Row or read in place through a RowView. SQLite failures come back as a
 * Status whose code tells constraint, availability and corruption errors apart. The pool's state
 * is shared under one mutex, while a connection and its statement cache belong to the lease holder
 * alone. Closing the pool makes later calls fail, and leased connections are closed as they come
 * back.
 */
#include "svc_back/internal/db/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/sync/mutex.h"
#include "common/text/text.h"

namespace acs::db {

// ---- Values and rows ----------------------------------------------------------------------------

Value OptText(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
Value OptInt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(nullptr); }
Value BoolValue(bool v) { return Value(int64_t(v ? 1 : 0)); }

// The prefix followed by two upper-case hex digits per byte, high half first: prefix 'g' with the
// bytes of "ab" (0x61, 0x62) gives "g6162".
std::string HexWord(char prefix, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(1, prefix);
  out.reserve(1 + 2 * bytes.size());
  for (char c : bytes) {
    // Without the unsigned cast a byte of 0x80 or more could be negative, and the shift below
    // would index outside kDigits.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Hex keeps the word to letters and digits whatever the pair holds, so "a " becomes "g6120" and
// its space cannot split the word.
std::string TextPairWord(std::string_view pair) { return HexWord('g', pair); }

namespace {

// Returned by reference for an index past the end of a row, so it has to outlive every Row;
// kNoName does the same for column names.
const Value kNullValue = nullptr;
const std::string kNoName;

// Succeeds only if the entire text is one integer that fits: "+42" gives 42, while "", "42 " and
// an overflowing number fail. The '+' is stripped because from_chars does not accept it. Callers
// must check the result before using *out, since "42 " writes 42 there and still returns false.
bool ParseWholeInt(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// SQL casefold(x): the text with every character case folded by the Unicode rules
// (text::CaseFold), so that searches over stored folded texts do not depend on case in any script;
// NULL stays NULL, a number or a blob is folded as its text.
void CaseFoldFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // The text must be fetched before the byte count: fetching may convert the value, and the count
  // then describes the converted form. A null pointer is treated as empty text.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  std::string_view in(bytes ? bytes : "", bytes ? static_cast<size_t>(n) : 0);
  // Text without upper-case ASCII and without multibyte characters folds to itself.
  bool plain = true;
  // One capital or one byte of 0x80 and above is enough to need the full folding: "abc 1" skips
  // it, "Abc" does not.
  for (char c : in) {
    if ((c >= 'A' && c <= 'Z') || (static_cast<unsigned char>(c) & 0x80)) {
      plain = false;
      break;
    }
  }
  if (plain)
    return sqlite3_result_text(ctx, in.data(), static_cast<int>(in.size()), SQLITE_TRANSIENT);
  std::string folded = text::CaseFold(in);
  // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, which is needed because the
  // local string dies with this call.
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// SQL text_pairs(x): every pair of adjacent characters on a line of x (a line break is in no
// pair), each once as the word TextPairWord names it, sorted and joined by spaces; a text that is
// not valid UTF-8 gives the word "x" as well. NULL gives the empty text. A full-text index of these
// words finds the texts that hold a given two characters without reading the texts.
void TextPairsFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // For SQL NULL the pointer is null and the view stays empty, so the loop below finds no pair.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  std::string_view in(bytes ? bytes : "", bytes ? static_cast<size_t>(n) : 0);
  std::vector<std::string> words;
  size_t prev = std::string_view::npos;  // start of the character before the current one
  // For "aéb", bytes 61 C3 A9 62, the characters start at 0, 1 and 3. At i=1 the pair from 0 up to
  // 3 gives "g61C3A9", i=2 is skipped as a continuation byte, and at i=3 the pair from 1 up to 4
  // gives "gC3A962".
  for (size_t i = 0; i <= in.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and never start one.
    if (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) continue;
    // i starts a character (or is the end): the one from `prev` ends here.
    if (prev != std::string_view::npos && i < in.size() && in[prev] != '\n' && in[i] != '\n') {
      // The pair also covers the whole character at i, so its end moves past that character's
      // continuation bytes.
      size_t end = i + 1;
      while (end < in.size() && (static_cast<unsigned char>(in[end]) & 0xC0) == 0x80) ++end;
      words.push_back(TextPairWord(in.substr(prev, end - prev)));
    }
    prev = i;
  }
  std::sort(words.begin(), words.end());
  // unique drops only neighbouring duplicates, which is why the sort comes first: "aaa" yields
  // "g6161" twice and keeps one.
  words.erase(std::unique(words.begin(), words.end()), words.end());
  // The marker "x" cannot clash with a pair word, since those begin with 'g'. It stands in front
  // of the sorted words.
  std::string out = text::ValidUtf8(in) ? "" : "x";
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// Writes the shortest decimal text that reads back as the same double, independent of the locale:
// 0.5 gives "0.5" and 2.0 gives "2".
std::string DoubleText(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace

// An index past the end reads as NULL, so the typed getters below need no bounds check of their
// own.
const Value& Row::Get(size_t i) const { return i < values_.size() ? values_[i] : kNullValue; }

bool Row::IsNull(size_t i) const { return std::holds_alternative<std::nullptr_t>(Get(i)); }

// Converts by stored type: 2.9 is cut to 2, the text "12" gives 12, and "12a", a blob or NULL
// gives 0. Zero therefore does not prove that a number was stored; OptInt separates NULL from 0.
int64_t Row::Int(size_t i) const {
  const Value& v = Get(i);
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    int64_t n = 0;
    return ParseWholeInt(*s, &n) ? n : 0;
  }
  return 0;
}

// Text counts only if it is a number to its last character: "1.5" gives 1.5 and "1.5x" gives 0.
// Blobs and NULL also give 0.
double Row::Double(size_t i) const {
  const Value& v = Get(i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  if (auto* s = std::get_if<std::string>(&v)) {
    double d = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), d);
    return ec == std::errc() && end == s->data() + s->size() ? d : 0;
  }
  return 0;
}

// Blobs come back as their raw bytes, and both NULL and empty text as ""; callers that must tell
// these two apart use OptText.
std::string Row::Text(size_t i) const {
  const Value& v = Get(i);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v)) return DoubleText(*d);
  return "";
}

// Also nullopt for an index past the end, because Get reports such a column as NULL.
std::optional<std::string> Row::OptText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

std::optional<int64_t> Row::OptInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

// Names are filled in by ReadColumns when it is asked for them; a row without them, or an index
// past the end, gives the empty name.
const std::string& Row::Name(size_t i) const { return i < names_.size() ? names_[i] : kNoName; }

// Borrows the statement without owning it. The view describes whatever row the statement stands
// on, so it must not be kept after the callback that received it returns.
RowView::RowView(sqlite3_stmt* stmt)
    : stmt_(stmt), size_(static_cast<size_t>(sqlite3_column_count(stmt))) {}

bool RowView::IsNull(size_t i) const {
  return i >= size() || sqlite3_column_type(stmt_, static_cast<int>(i)) == SQLITE_NULL;
}

// The column's value is read through sqlite3_column_value once and then the value calls, which
// skip the statement checks that every sqlite3_column_* call repeats: a long scan reads each
// column at about two thirds of the cost.
int64_t RowView::Int(size_t i) const {
  // The conversions match Row::Int, so a query gives the same number whether it is read through
  // Query or QueryEach.
  if (i >= size()) return 0;
  sqlite3_value* v = sqlite3_column_value(stmt_, static_cast<int>(i));
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return sqlite3_value_int64(v);
    case SQLITE_FLOAT: return static_cast<int64_t>(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      int64_t n = 0;
      return p && ParseWholeInt({p, static_cast<size_t>(sqlite3_value_bytes(v))}, &n) ? n : 0;
    }
    default: return 0;
  }
}

// Gives the same text as Row::Text but writes into the caller's string, so a scan that passes the
// same string again can reuse its buffer.
void RowView::AssignText(size_t i, std::string* out) const {
  if (i >= size()) return out->clear();
  sqlite3_value* v = sqlite3_column_value(stmt_, static_cast<int>(i));
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: *out = std::to_string(sqlite3_value_int64(v)); return;
    case SQLITE_FLOAT: *out = DoubleText(sqlite3_value_double(v)); return;
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      out->assign(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
      return;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      // SQLite returns a null pointer for a blob of length zero, which must not reach assign; ""
      // with length 0 takes its place.
      out->assign(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
      return;
    }
    default: out->clear(); return;
  }
}

// Text and blobs are viewed in SQLite's own memory without a copy, so the view ends when the
// statement moves on. Integers and floats are formatted into *scratch, and that view lasts only
// until scratch changes: two numeric columns held at the same time need two scratch strings.
std::string_view RowView::TextView(size_t i, std::string* scratch) const {
  if (i >= size()) return {};
  sqlite3_value* v = sqlite3_column_value(stmt_, static_cast<int>(i));
  switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v)))
               : std::string_view();
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      return p ? std::string_view(p, static_cast<size_t>(sqlite3_value_bytes(v)))
               : std::string_view();
    }
    case SQLITE_NULL: return {};
    default: AssignText(i, scratch); return *scratch;
  }
}

// Relies on SqliteError, which gives kAlreadyExists to unique and primary key conflicts and to no
// other failure.
bool IsUniqueViolation(const Status& st) { return st.code() == StatusCode::kAlreadyExists; }

// Other constraint failures and a closed store carry the same code, so SQLite's message text has
// to decide.
bool IsForeignKeyViolation(const Status& st) {
  return st.code() == StatusCode::kFailedPrecondition &&
         st.message().find("FOREIGN KEY constraint failed") != std::string::npos;
}

// ---- Connections and the pool
// ---------------------------------------------------------------------

namespace {

// How long SQLite keeps retrying on a locked database before a statement fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 15000;
// Limit for one connection, not for the pool; Run makes room when it is reached.
constexpr size_t kMaxCachedStatements = 64;

Status ClosedError() { return FailedPreconditionError(std::string(kClosedMessage)); }

// Expects the extended result code. Its low byte is the primary code: 2067,
// SQLITE_CONSTRAINT_UNIQUE, has the low byte 19, SQLITE_CONSTRAINT, and only the full value tells
// a duplicate key from another constraint. A null message is replaced by SQLite's general text for
// the code.
Status SqliteError(int rc, const char* message) {
  StatusCode code = StatusCode::kInternal;
  switch (rc & 0xff) {
    case SQLITE_CONSTRAINT:
      code = (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
                 ? StatusCode::kAlreadyExists
                 : StatusCode::kFailedPrecondition;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY: code = StatusCode::kUnavailable; break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: code = StatusCode::kDataLoss; break;
    case SQLITE_MISUSE:
    case SQLITE_RANGE: code = StatusCode::kInvalidArgument; break;
    default: break;
  }
  // A full disk (or a database at its page limit) is told in the system's own words, which the
  // HTTP answers recognise (507).
  if ((rc & 0xff) == SQLITE_FULL) return Status(code, std::string(kStorageFullMessage));
  return Status(code, message ? message : sqlite3_errstr(rc));
}

// Reads the error that the connection remembers, so it has to be called before another SQLite call
// on that connection replaces it; rc serves only when none is recorded.
Status DbError(sqlite3* db, int rc) {
  return SqliteError(sqlite3_extended_errcode(db) ? sqlite3_extended_errcode(db) : rc,
                     sqlite3_errmsg(db));
}

}  // namespace

// The cache entry owns the statement. While in_use is set, a Stmt points at this entry, and it
// must be neither handed out again nor erased.
struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

// One open connection with its compiled statements, keyed by the exact SQL text. Owned by the pool
// while idle and by the borrower in between, so that one user at a time touches it.
struct ConnState {
  sqlite3* db = nullptr;
  std::unordered_map<std::string, CachedStmt> cache;

  // Statements are finalized first, because sqlite3_close_v2 would otherwise leave the connection
  // half open until the last of them is gone.
  ~ConnState() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    if (db) sqlite3_close_v2(db);
  }
};

// Lends out connections, reusing idle ones and opening another when none is idle. For a database
// file the number open at once has no limit here; max_idle bounds only how many are kept after
// use.
class Pool {
 public:
  Pool(std::string path, Store::Options options)
      : path_(std::move(path)), options_(options), memory_(path_.empty() || path_ == ":memory:") {}

  // Covers idle connections only; a leased one has to be released before the pool goes away.
  ~Pool() {
    for (ConnState* c : idle_) delete c;
  }

  // Reads an atomic copy of closed_, so that Conn can check before each statement without taking
  // the mutex.
  bool closed() const { return closed_flag_.load(std::memory_order_acquire); }

  Result<ConnState*> Acquire() EXCLUDES(mu_) {
    ReleasableMutexLock lock(mu_);
    for (;;) {
      // Checked again after every wait, since Close may be what ended it.
      if (closed_) return ClosedError();
      if (!idle_.empty()) {
        // The connection returned last goes out first, so its cached statements are the most
        // recently used.
        ConnState* c = idle_.back();
        idle_.pop_back();
        return c;
      }
      // An in-memory database exists once per connection: such a store has exactly one.
      if (!memory_ || open_ == 0) break;
      cv_.Wait(mu_);
    }
    // Counted before the lock is dropped: a second caller of an in-memory store then sees 1 and
    // waits, instead of opening a separate empty database. Opening itself runs unlocked so that
    // other threads can go on borrowing and returning.
    ++open_;
    lock.Unlock();
    Result<ConnState*> made = OpenConnection();
    lock.Lock();
    // The reserved place is given back and one waiter woken, which can then try to open the
    // connection itself.
    if (!made.ok()) {
      --open_;
      cv_.NotifyOne();
      return made.status();
    }
    // Close may have run while the lock was released. It could not see this connection, which was
    // not idle yet, so it is disposed of here.
    if (closed_) {
      --open_;
      lock.Unlock();
      delete *made;
      return ClosedError();
    }
    return made;
  }

  void Release(ConnState* c) EXCLUDES(mu_) {
    // A connection goes back without a transaction left open by its user.
    if (!sqlite3_get_autocommit(c->db)) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    ReleasableMutexLock lock(mu_);
    // At least one connection is kept even with max_idle 0, since closing the single connection of
    // an in-memory store would discard its data. With max_idle 2 and two already idle, a third is
    // closed.
    if (closed_ || idle_.size() >= std::max<size_t>(options_.max_idle, 1)) {
      --open_;
      lock.Unlock();
      cv_.NotifyOne();
      delete c;
      return;
    }
    idle_.push_back(c);
    lock.Unlock();
    cv_.NotifyOne();
  }

  // Takes the idle connections out under the lock and closes them after it, so slow closing holds
  // up nobody. Connections still leased are closed by Release once it sees closed_.
  void Close() EXCLUDES(mu_) {
    std::vector<ConnState*> idle;
    {
      MutexLock lock(mu_);
      // Store::Close and the Store destructor both end up here, so a second call must do nothing.
      if (closed_) return;
      closed_ = true;
      closed_flag_.store(true, std::memory_order_release);
      idle.swap(idle_);
      open_ -= idle.size();
    }
    // Every waiter has to wake, because each must return the closed error.
    cv_.NotifyAll();
    for (ConnState* c : idle) delete c;
  }

 private:
  Result<ConnState*> OpenConnection() {
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, which holds only as
    // long as a connection is used by one thread at a time, as leasing arranges.
    int rc =
        sqlite3_open_v2(path_.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // A failed open can still leave a handle. Its message and system error are copied out before
      // the handle is closed, because they belong to it.
      std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      int sys = db ? sqlite3_system_errno(db) : 0;
      if (sys != 0) message.append(": ").append(std::strerror(sys));
      sqlite3_close_v2(db);
      return SqliteError(rc, message.c_str());
    }
    // Lets steps return codes such as 2067 instead of plain 19, which SqliteError needs to
    // recognise duplicate keys.
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    char* err = nullptr;
    // Foreign key enforcement is a setting of the connection, not of the file, so it is repeated
    // for each one; a connection without it is refused.
    rc = sqlite3_exec(db, "PRAGMA foreign_keys=ON;", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      Status st = SqliteError(rc, err);
      sqlite3_free(err);
      sqlite3_close_v2(db);
      return st;
    }
    // Durability setting only; a failure leaves SQLite's default in force.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    // SQL functions are registered per connection too. SQLite accepts only functions declared
    // deterministic in index expressions and generated columns.
    rc = sqlite3_create_function_v2(db, "casefold", 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    &CaseFoldFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Status st = SqliteError(rc, sqlite3_errmsg(db));
      sqlite3_close_v2(db);
      return st;
    }
    rc = sqlite3_create_function_v2(db, "text_pairs", 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    &TextPairsFunction, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Status st = SqliteError(rc, sqlite3_errmsg(db));
      sqlite3_close_v2(db);
      return st;
    }
    // Commits are counted twice: when one starts (the commit hook) and once it is visible to
    // readers (the WAL hook, which then also checkpoints as SQLite's own hook would).
    sqlite3_commit_hook(db, &Pool::OnCommit, this);
    // A connection has one WAL hook, and setting it replaces SQLite's automatic checkpoint, so
    // OnWalCommit has to do that work. Both hooks keep a pointer to this pool, which must
    // therefore outlive its connections.
    sqlite3_wal_hook(db, &Pool::OnWalCommit, this);
    auto* c = new ConnState;
    c->db = db;
    return c;
  }

  // Runs before the commit takes effect, so the count can rise for a commit that then fails. A
  // non-zero result would turn the commit into a rollback.
  static int OnCommit(void* pool) {
    static_cast<Pool*>(pool)->commits_.fetch_add(1, std::memory_order_acq_rel);
    return 0;  // go on with the commit
  }
  static int OnWalCommit(void* pool, sqlite3* db, const char* name, int frames) {
    static_cast<Pool*>(pool)->commits_.fetch_add(1, std::memory_order_acq_rel);
    // With a limit of 1000, a log of 999 frames is left alone and one of 1000 is checkpointed;
    // zero or less switches this off. The checkpoint's result is ignored, because the commit has
    // already succeeded and an error returned here would reach the statement that made it.
    const int limit = static_cast<Pool*>(pool)->options_.checkpoint_frames;
    if (limit > 0 && frames >= limit) sqlite3_wal_checkpoint(db, name);
    return SQLITE_OK;
  }

 public:
  // Useful for noticing change, not for counting transactions: a commit in WAL mode raises it by
  // two. Only commits made through this pool's connections are seen.
  uint64_t commits() const { return commits_.load(std::memory_order_acquire); }

 private:
  const std::string path_;
  const Store::Options options_;
  const bool memory_;

  Mutex mu_;
  CondVar cv_;
  std::vector<ConnState*> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;  // connections open, idle or in use
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<bool> closed_flag_{false};
  std::atomic<uint64_t> commits_{0};
};

namespace {

// A prepared statement of one connection: taken from the connection's cache (and handed back
// reset) or owned and finalized.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* s, CachedStmt* cached) : s_(s), cached_(cached) {}
  // The source is emptied so that just one of the two objects resets or finalizes the statement.
  Stmt(Stmt&& o) noexcept : s_(o.s_), cached_(o.cached_) { o.s_ = nullptr, o.cached_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (s_ == nullptr) return;
    if (cached_) {
      // Reset ends the statement's read and lets go of its locks, and clearing drops the copied
      // arguments. Only then may the entry be marked free for the next user.
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
      cached_->in_use = false;
    } else {
      sqlite3_finalize(s_);
    }
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  // Stays valid while other entries come and go, because unordered_map does not move its elements
  // and Run erases none that is in use.
  CachedStmt* cached_ = nullptr;
};

bool OnlyBlanks(const char* tail, const char* end, sqlite3* db) {
  // Whitespace, ";" and comments compile to no statement at all.
  if (tail >= end) return true;
  sqlite3_stmt* s = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &s, &rest);
  if (s) sqlite3_finalize(s);
  // A compile error counts as more SQL. In "CREATE TABLE t(x); INSERT INTO t VALUES(1)" the second
  // statement cannot compile until the first has run, so it must not be taken for blanks here.
  return rc == SQLITE_OK && s == nullptr;
}

// Fills the statement's parameters, numbered from 1, from args starting at *next, and leaves *next
// behind the last one used. Two statements with two and one parameters thus take args 0 and 1,
// then 2.
Status Bind(sqlite3* db, sqlite3_stmt* s, const std::vector<Value>& args, size_t* next) {
  int count = sqlite3_bind_parameter_count(s);
  for (int i = 1; i <= count; ++i) {
    if (*next >= args.size()) {
      return InvalidArgumentError("sql: expected more than " + std::to_string(args.size()) +
                                  " arguments");
    }
    const Value& v = args[(*next)++];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(s, i);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(s, i, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(s, i, *d);
    } else if (auto* t = std::get_if<std::string>(&v)) {
      // SQLite copies text and blobs here, so the binding does not depend on how long args lives.
      rc = sqlite3_bind_text64(s, i, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(s, i, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return DbError(db, rc);
  }
  return Status::Ok();
}

// Copies the current row into a Row that is reused from row to row. Names are the same for the
// entire result, so Query asks for them on the first row only.
void ReadColumns(sqlite3_stmt* s, Row& row, bool with_names) {
  int n = sqlite3_column_count(s);
  auto& values = row.values();
  values.resize(static_cast<size_t>(n));
  if (with_names) {
    auto& names = row.names();
    names.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(s, i);
      names[static_cast<size_t>(i)] = name ? name : "";
    }
  }
  for (int i = 0; i < n; ++i) {
    Value& v = values[static_cast<size_t>(i)];
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER: v = static_cast<int64_t>(sqlite3_column_int64(s, i)); break;
      case SQLITE_FLOAT: v = sqlite3_column_double(s, i); break;
      case SQLITE_TEXT: {
        // As with the value calls, the text is fetched before its length because fetching may
        // convert it.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        const auto len = static_cast<size_t>(sqlite3_column_bytes(s, i));
        // The previous row's text of this column keeps its buffer for this one.
        if (auto* text = std::get_if<std::string>(&v)) {
          text->assign(p ? p : "", len);
        } else {
          v = std::string(p ? p : "", len);
        }
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
        v = Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)))};
        break;
      }
      default: v = nullptr; break;
    }
  }
}

// What a statement's rows are handed to: the statement standing on its row, and whether it is the
// first row.
using StepFn = std::function<Status(sqlite3_stmt*, bool first)>;

// Runs `sql` (one or more statements) on the connection. Rows of the last statement, when
// `each_row` is given, go to it; `one_statement` refuses a text with more than one statement.
Status Run(ConnState* c, std::string_view sql, const std::vector<Value>& args,
           const StepFn* each_row, bool one_statement) {
  sqlite3* db = c->db;
  size_t next_arg = 0;
  std::string key(sql);
  // A cached statement is reused only if it is free. When a row callback runs the same SQL again
  // on this connection, the entry is busy and the inner call compiles a private copy below,
  // leaving the outer scan undisturbed.
  auto it = c->cache.find(key);
  if (it != c->cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    Stmt stmt(it->second.stmt, &it->second);
    ACS_RETURN_IF_ERROR(Bind(db, stmt.get(), args, &next_arg));
    // Checked before the first step, so a wrong number of arguments runs nothing. Leaving early is
    // fine for the entry: the Stmt destructor resets and frees it.
    if (next_arg != args.size()) {
      return InvalidArgumentError("sql: expected " + std::to_string(next_arg) + " arguments, got " +
                                  std::to_string(args.size()));
    }
    bool first = true;
    for (;;) {
      int rc = sqlite3_step(stmt.get());
      if (rc == SQLITE_DONE) return Status::Ok();
      // The error is turned into a Status before the Stmt destructor resets the statement.
      if (rc != SQLITE_ROW) return DbError(db, rc);
      // Without a callback, rows are stepped over until the statement is finished. A callback that
      // returns an error stops the scan, and its status is passed on unchanged.
      if (each_row) {
        ACS_RETURN_IF_ERROR((*each_row)(stmt.get(), first));
        first = false;
      }
    }
  }

  // These point into the local copy of the text, which stays in place for the whole loop.
  const char* p = key.data();
  const char* end = key.data() + key.size();
  bool first_statement = true;
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, p, static_cast<int>(end - p), SQLITE_PREPARE_PERSISTENT, &raw,
                                &tail);
    if (rc != SQLITE_OK) return DbError(db, rc);
    if (raw == nullptr) break;  // only blanks or comments left
    // Decided before this statement runs, since the row callback, the cache and the argument check
    // depend on whether it is the last.
    bool last = OnlyBlanks(tail, end, db);
    if (one_statement && !last) {
      sqlite3_finalize(raw);
      return InvalidArgumentError("sql: a query takes exactly one statement");
    }
    CachedStmt* cached = nullptr;
    // Only a text that is a single statement is cached, as the key stands for the entire text. If
    // the key is already there, its entry is busy and this copy is finalized after use.
    if (first_statement && last && it == c->cache.end()) {
      // On reaching 64 entries, all free ones are dropped at once. Busy ones stay, because a Stmt
      // further up the call stack points at them, so the cache can briefly exceed the limit.
      if (c->cache.size() >= kMaxCachedStatements) {
        for (auto e = c->cache.begin(); e != c->cache.end();) {
          if (e->second.in_use) {
            ++e;
          } else {
            sqlite3_finalize(e->second.stmt);
            e = c->cache.erase(e);
          }
        }
      }
      auto [pos, inserted] = c->cache.emplace(key, CachedStmt{raw, true});
      cached = &pos->second;
    }
    Stmt stmt(raw, cached);
    first_statement = false;
    ACS_RETURN_IF_ERROR(Bind(db, raw, args, &next_arg));
    // Surplus arguments are reported before the last statement runs; earlier statements of the
    // text have already run by then.
    if (last && next_arg != args.size()) {
      return InvalidArgumentError("sql: expected " + std::to_string(next_arg) + " arguments, got " +
                                  std::to_string(args.size()));
    }
    bool first_row = true;
    for (;;) {
      rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return DbError(db, rc);
      if (each_row && last) {
        ACS_RETURN_IF_ERROR((*each_row)(raw, first_row));
        first_row = false;
      }
    }
    if (last) break;
    p = tail;
  }
  // Catches a text without any statement: a lone comment with one argument gives "expected 0
  // arguments, got 1".
  if (next_arg != args.size()) {
    return InvalidArgumentError("sql: expected " + std::to_string(next_arg) + " arguments, got " +
                                std::to_string(args.size()));
  }
  return Status::Ok();
}

// Takes a connection for the length of one call and gives it back.
class Lease {
 public:
  // A failed acquire leaves conn() null and the reason in status(), so callers check status()
  // before touching the connection.
  explicit Lease(Pool* pool) : pool_(pool) {
    Result<ConnState*> r = pool->Acquire();
    if (r.ok()) {
      conn_ = *r;
    } else {
      status_ = r.status();
    }
  }
  ~Lease() {
    if (conn_) pool_->Release(conn_);
  }
  // A copy would release the same connection twice.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  const Status& status() const { return status_; }
  ConnState* conn() const { return conn_; }

 private:
  Pool* pool_;
  ConnState* conn_ = nullptr;
  Status status_;
};

}  // namespace

// ---- Conn ---------------------------------------------------------------------------------------

Status Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
  // Refuses work after Close even on a connection that is still leased, so a long callback stops
  // at its next statement.
  if (pool_->closed()) return ClosedError();
  return Run(state_, sql, args, nullptr, false);
}

Result<int64_t> Conn::ExecChanges(std::string_view sql, const std::vector<Value>& args) {
  ACS_RETURN_IF_ERROR(Exec(sql, args));
  // SQLite keeps this count per connection for the latest INSERT, UPDATE or DELETE, so it is read
  // at once on the same connection; a statement of another kind leaves the older count standing.
  return static_cast<int64_t>(sqlite3_changes64(state_->db));
}

Result<int64_t> Conn::ExecReturningId(std::string_view sql, const std::vector<Value>& args) {
  ACS_RETURN_IF_ERROR(Exec(sql, args));
  // Also kept per connection: inserts on other connections cannot disturb it, but a statement that
  // inserts nothing leaves the earlier id.
  return static_cast<int64_t>(sqlite3_last_insert_rowid(state_->db));
}

Status Conn::Query(std::string_view sql, const std::vector<Value>& args, const RowFn& each_row) {
  if (pool_->closed()) return ClosedError();
  // One Row serves the whole result and is overwritten at each step, so the callback must copy
  // what it wants to keep.
  Row row;
  const StepFn step = [&](sqlite3_stmt* s, bool first) {
    ReadColumns(s, row, first);
    return each_row(row);
  };
  return Run(state_, sql, args, &step, true);
}

Status Conn::QueryEach(std::string_view sql, const std::vector<Value>& args,
                       const RowViewFn& each_row) {
  if (pool_->closed()) return ClosedError();
  // Nothing is copied into a Row; the callback reads the columns from the live statement.
  const StepFn step = [&](sqlite3_stmt* s, bool) { return each_row(RowView(s)); };
  return Run(state_, sql, args, &step, true);
}

Result<std::optional<Row>> Conn::QueryRow(std::string_view sql, const std::vector<Value>& args) {
  std::optional<Row> found;
  // Stops after the first row with a private marker status.
  static const Status kStop(StatusCode::kCancelled, "first row read");
  Status st = Query(sql, args, [&](const Row& row) {
    // Copied because the Row belongs to Query and does not outlive it.
    found = row;
    return kStop;
  });
  // The marker counts as success only once a row was stored; other errors are returned. An empty
  // result gives nullopt with an ok status.
  if (!st.ok() && !(found && st == kStop)) return st;
  return found;
}

// ---- Store --------------------------------------------------------------------------------------

Store::Store(std::string path, std::shared_ptr<Pool> pool)
    : path_(std::move(path)), pool_(std::move(pool)) {}

Store::~Store() { pool_->Close(); }

Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  return Open(path, Options{});
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& path, Options options) {
  // SQLite's allocation statistics take one process-wide lock on every allocation, which would
  // serialise the request threads on their store reads; they are not used, so they are off. This
  // must happen before SQLite initialises, hence on the first open.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  auto pool = std::make_shared<Pool>(path, options);
  {
    // Opening one connection now reports an unusable path from Open rather than from the first
    // query. The inner block returns it to the pool, where the first call finds it idle.
    Lease lease(pool.get());
    if (!lease.status().ok()) return lease.status();
    // Settings of the file; their failures leave SQLite's defaults in force.
    sqlite3* db = lease.conn()->db;
    // WAL mode is recorded in the database file, so setting it once here also serves connections
    // opened later.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA busy_timeout=15000;", nullptr, nullptr, nullptr);
  }
  return std::shared_ptr<Store>(new Store(path, std::move(pool)));
}

void Store::Close() { pool_->Close(); }

bool Store::closed() const { return pool_->closed(); }

uint64_t Store::CommitCount() const { return pool_->commits(); }

Status Store::Exec(std::string_view sql, const std::vector<Value>& args) {
  // Read only lends a connection and starts no transaction, so it serves writes as well; outside a
  // transaction each statement commits by itself.
  return Read([&](Conn& c) { return c.Exec(sql, args); });
}

Result<int64_t> Store::ExecChanges(std::string_view sql, const std::vector<Value>& args) {
  int64_t n = 0;
  ACS_RETURN_IF_ERROR(Read([&](Conn& c) -> Status {
    // The count is fetched inside the same lease as the statement, before another thread can use
    // the connection.
    ACS_ASSIGN_OR_RETURN(n, c.ExecChanges(sql, args));
    return Status::Ok();
  }));
  return n;
}

Result<int64_t> Store::ExecReturningId(std::string_view sql, const std::vector<Value>& args) {
  int64_t id = 0;
  ACS_RETURN_IF_ERROR(Read([&](Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(id, c.ExecReturningId(sql, args));
    return Status::Ok();
  }));
  return id;
}

Status Store::Query(std::string_view sql, const std::vector<Value>& args, const RowFn& each_row) {
  return Read([&](Conn& c) { return c.Query(sql, args, each_row); });
}

Status Store::QueryEach(std::string_view sql, const std::vector<Value>& args,
                        const RowViewFn& each_row) {
  return Read([&](Conn& c) { return c.QueryEach(sql, args, each_row); });
}

Result<std::optional<Row>> Store::QueryRow(std::string_view sql, const std::vector<Value>& args) {
  std::optional<Row> row;
  ACS_RETURN_IF_ERROR(Read([&](Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(row, c.QueryRow(sql, args));
    return Status::Ok();
  }));
  return row;
}

// The Conn is valid only during fn. On an in-memory store fn must work through it rather than call
// the Store again, since that call would wait for the one connection held here.
Status Store::Read(const std::function<Status(Conn&)>& fn) {
  Lease lease(pool_.get());
  if (!lease.status().ok()) return lease.status();
  Conn conn(pool_.get(), lease.conn());
  return fn(conn);
}

// Commits if fn returns ok and rolls back on an error status or an exception. Work that belongs to
// the transaction must go through the Tx; calls on the Store would use another connection.
Status Store::WithTx(const std::function<Status(Tx&)>& fn) {
  Lease lease(pool_.get());
  if (!lease.status().ok()) return lease.status();
  ConnState* c = lease.conn();
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens here and not at
  // the first write, after fn has already read data.
  ACS_RETURN_IF_ERROR(Run(c, "BEGIN IMMEDIATE", {}, nullptr, true));
  auto rollback = [c] {
    // Some SQLite errors, such as a full disk, may already have ended the transaction, and a
    // second ROLLBACK would fail; autocommit being back on shows that.
    if (!sqlite3_get_autocommit(c->db)) sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
  };
  Tx tx(pool_.get(), c);
  Status st;
  try {
    st = fn(tx);
  } catch (...) {
    // The exception goes on to the caller after the rollback, and the lease returns the connection
    // as the stack unwinds.
    rollback();
    throw;
  }
  if (!st.ok()) {
    rollback();
    return st;
  }
  // Run does not look at the closed flag, so a transaction whose work finished before Close can
  // still commit.
  st = Run(c, "COMMIT", {}, nullptr, true);
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open.
  if (!st.ok()) rollback();
  return st;
}

}  // namespace acs::db
