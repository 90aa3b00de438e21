/*
 * Exercises the system status API over temporary stores, mostly through its HTTP handler. The
 * fixture opens four stores and writes fake process-information files; StartServer then builds a
 * server, and Do sends one request through it and parses the answer. Rules of single domains are
 * tested by calling the domain builders with Deps, which bypasses the cache. Retained states are
 * fed straight into a snapshot or arrive through a real broker, and the timeline tests add a real
 * journal that writes to the store the reports read. A test sets the clock or the read hook after
 * StartServer and before its first request.
 */
#include "svc_back/internal/systemapi/server.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/mqtt.h"
#include "common/mqtt/topics.h"
#include "common/sync/mutex.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/recorder.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/journalapi/registry/registry.h"
#include "svc_back/internal/journalapi/server.h"
#include "svc_back/internal/systemapi/dates.h"
#include "svc_back/internal/systemapi/internal.h"
#include "svc_back/internal/systemapi/reports.h"

namespace acs::systemapi {
namespace {

using json::Json;
using std::chrono::milliseconds;

// The controller under test. Rows and topics that carry this serial belong to it; tests add rows
// of another controller to show that they are left out.
constexpr const char* kSerial = "3905";

// Keeps what the real journal would accept (its own registry decides).
class RecordingJournal : public journalapi::EventAppender {
 public:
  Status AppendEvent(const CancelToken&, journalapi::EventInput in) override {
    // Loaded once for the whole test program and shared by the instances, since it is only read.
    static const Result<journalapi::registry::Registry> registry = journalapi::registry::Load();
    if (!registry.ok()) return registry.status();
    auto checked =
        registry->Classify(in.type_code, in.result, in.severity_override, in.alarm_override);
    if (!checked.ok()) {
      // Marks the running test as failed without stopping it, so a wrong event type shows up even
      // where the test looks only at the HTTP answer.
      ADD_FAILURE() << "the journal refuses the event: " << checked.status().message();
      return checked.status();
    }
    MutexLock lock(mu);
    // Checked after the registry, so even a simulated failure needs an event the journal would
    // accept. An event that fails here is not recorded.
    if (!fail_with.ok()) return fail_with;
    events.push_back(std::move(in));
    return Status::Ok();
  }
  std::vector<journalapi::EventInput> Events() {
    // Returns a copy made under the lock, so a test can inspect the events while later requests
    // add more.
    MutexLock lock(mu);
    return events;
  }
  Mutex mu;
  std::vector<journalapi::EventInput> events GUARDED_BY(mu);
  Status fail_with GUARDED_BY(mu) = Status::Ok();
};

struct Reply {
  int status = 0;
  // Stays JSON null when the answer is not JSON, as with the plain text of a 404 or the empty
  // answer to HEAD. Tests compare raw where the exact bytes and the order of members matter.
  Json body;
  std::string raw;
  http::Headers headers;
};

// Sets TZ for one test and puts the previous zone back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    // Unset and set are different states of TZ, so the flag records which one to restore. The old
    // value is copied before setenv, which may invalidate the pointer that getenv returned.
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take over the new zone at once; the destructor calls it again after
    // restoring the old one.
    tzset();
  }
  ~ScopedTZ() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Gives the instant of a wall-clock time in the zone now in force, so a test that needs a certain
// zone creates its ScopedTZ first. Under Europe/Berlin, LocalTime(2026, 3, 28, 23, 30) is 22:30
// UTC, as summer time starts the following night.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so June 2026 is stored as 126 and 5.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  // A negative value lets mktime find out whether summer time applies on that date. A fixed 0
  // would shift summer dates by an hour.
  tm.tm_isdst = -1;
  MutexLock lock(LocalTimeMutex());
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class SystemAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    hw_ = Open("config");
    perm_ = Open("permissions");
    journals_ = Open("journals");
    runtime_db_ = Open("access_runtime");
    runtime_ = std::make_unique<accessruntime::Store>(runtime_db_, stores_.Path("access_runtime"));
    ASSERT_TRUE(runtime_->InitNode(kSerial, "active").ok());
    // Used memory is (1000 - 250) / 1000 = 75 %, taken from MemAvailable. Counting from MemFree
    // would give 99 %, so the line is there to tell the two apart.
    WriteProc("MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\n",
              "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4 5\n");
  }
  void TearDown() override {
    // The server goes first, since its destructor waits for workers that may still read the
    // stores. The runtime store follows because it works on runtime_db_, and the databases are
    // closed last.
    server_.reset();
    runtime_.reset();
    for (auto* s : {&hw_, &perm_, &journals_, &runtime_db_}) (*s)->Close();
  }
  std::shared_ptr<db::Store> Open(const std::string& name) {
    auto s = stores_.Open(name);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return *s;
  }
  void WriteProc(const std::string& meminfo, const std::string& stat) {
    std::ofstream(proc_.File("meminfo")) << meminfo;
    std::ofstream(proc_.File("stat")) << stat;
  }
  Options BaseOptions() {
    Options o;
    o.controller_serial = kSerial;
    o.hw_db = hw_;
    o.perm_db = perm_;
    o.journal_db = journals_;
    o.access_runtime = runtime_.get();
    o.config_db_path = stores_.Path("config");
    o.proc_dir = proc_.path();
    o.journal = &journal_;
    // Takes the caller from a test header: operator 7 becomes an actor with id "7" and label
    // "op7". Without the header the actor is empty.
    o.actor = [](const http::Request& r) {
      std::string op = r.headers.Get("X-Test-Operator");
      return op.empty() ? journalapi::Actor{} : journalapi::Actor{"operator", op, "op" + op};
    };
    return o;
  }
  // A server over the stores; with `mqtt_available` the snapshot counts as subscribed (its
  // messages are then fed by the test).
  void StartServer(Options o) {
    // Replacing the server destroys the previous one, and the handler is bound to the server by
    // pointer, so it is rebuilt right after. A clock or hook set on the old server is lost and has
    // to be set again.
    server_ = std::make_unique<Server>(std::move(o));
    handler_ = server_->Handler();
  }
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& op = "7") {
    testing::ResponseRecorder rec;
    http::Request req = testing::NewRequest(method, target, body);
    // Requests come from operator 7 unless a test says otherwise. An empty op leaves the header
    // out.
    if (!op.empty()) req.headers.Set("X-Test-Operator", op);
    handler_(rec, req);
    Reply r{rec.code(), nullptr, rec.body(), rec.result_headers()};
    auto parsed = json::ParseFirst(rec.body());
    if (parsed.ok()) r.body = *parsed;
    return r;
  }
  void Exec(const std::shared_ptr<db::Store>& s, const std::string& sql) {
    ASSERT_TRUE(s->Exec(sql).ok()) << sql;
  }
  // The domain of the attention reply with `id`.
  static Json DomainOf(const Json& reply, const std::string& id) {
    for (const Json& d : reply["domains"])
      if (d["domainId"] == id) return d;
    // An id that is not in the reply gives JSON null.
    return nullptr;
  }
  static Json ProbeOf(const Json& reply, const std::string& probe) {
    for (const Json& d : reply["domains"])
      for (const Json& p : d["items"])
        if (p["probeId"] == probe) return p;
    return nullptr;
  }
  // Computes one reply through the domain builders directly (no cache), with the server's inputs.
  ProbeDeps Deps(bool mqtt, std::shared_ptr<StateSnapshot> snap) {
    ProbeDeps d;
    // The real time, which date-dependent tests overwrite. host_metrics stays unset here, so these
    // direct calls have no host figures.
    d.now = std::chrono::system_clock::now();
    d.controller_serial = kSerial;
    d.hw_db = hw_;
    d.perm_db = perm_;
    d.journal_db = journals_;
    d.access_runtime = runtime_.get();
    d.snapshot = std::move(snap);
    d.mqtt_available = mqtt;
    // In the server the worker loads the thresholds; a direct call has to do the same before it
    // hands deps to a builder.
    d.thresholds = LoadThresholds(hw_.get());
    return d;
  }

  db::testing::TempStores stores_{"systemapi"};
  testing::TempDir proc_{"systemapi-proc"};
  std::shared_ptr<db::Store> hw_, perm_, journals_, runtime_db_;
  std::unique_ptr<accessruntime::Store> runtime_;
  RecordingJournal journal_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
};

// ---- routes, settings and the cache ----

TEST_F(SystemAPITest, RoutesMethodsAndErrorReplies) {
  StartServer(BaseOptions());
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  };
  // The method cases show that the Allow list follows the route. The last two show that a path
  // must match exactly: a trailing slash makes a known path unknown and gives 404, not 405.
  for (const Case& c : std::vector<Case>{{"POST", "/api/v1/attention", 405, "GET, HEAD"},
                                         {"DELETE", "/api/v1/thresholds", 405, "GET, PUT"},
                                         {"POST", "/api/v1/ui-settings", 405, "GET, PUT"},
                                         {"GET", "/api/v1/attention/", 404, ""},
                                         {"GET", "/api/v1/nothing", 404, ""}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(r.headers.Get("Allow"), c.allow);
      EXPECT_EQ(r.raw, "{\"error\":\"method not allowed\"}\n");
    } else {
      EXPECT_EQ(r.raw, "404 page not found\n");
    }
  }
  // HEAD has to give the same status and content type as GET while its body stays empty.
  Reply head = Do("HEAD", "/api/v1/attention");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.raw, "");
  EXPECT_EQ(head.headers.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(SystemAPITest, ThresholdsNormalizeValidateStoreAndJournal) {
  StartServer(BaseOptions());
  const std::string defaults =
      R"({"passExpiringSoonDays":7,"sessionLongMin":60,"diskDbAmberPct":80,"diskDbRedPct":90,"memoryAmberPct":85,"cpuAmberPct":90})";
  EXPECT_EQ(Do("GET", "/api/v1/thresholds").raw, defaults + "\n");
  struct Case {
    std::string body;
    int status;
    std::string reply;  // the body (200) or the error message
  };
  // The accepted bodies build on each other through `stored`. A PUT replaces the whole document:
  // the second case sets cpuAmberPct to 50, and the third, which does not name it, brings back the
  // default 90. Zero and negative values also become defaults, while values above the upper limits
  // are refused. The limits are tested on both sides, as with 525600 and 525601.
  const std::vector<Case> cases = {
      {"{}", 200, defaults},
      {R"({"cpuAmberPct":50,"sessionLongMin":0,"diskDbRedPct":-3,"unknown":1})", 200,
       R"({"passExpiringSoonDays":7,"sessionLongMin":60,"diskDbAmberPct":80,"diskDbRedPct":90,"memoryAmberPct":85,"cpuAmberPct":50})"},
      {R"({"sessionLongMin":525600})", 200,
       R"({"passExpiringSoonDays":7,"sessionLongMin":525600,"diskDbAmberPct":80,"diskDbRedPct":90,"memoryAmberPct":85,"cpuAmberPct":90})"},
      {R"({"sessionLongMin":525601})", 400, "долгая сессия разблокировки: допустимо 1–525600 мин"},
      {R"({"passExpiringSoonDays":3651})", 400, "пропуска истекают: допустимо 1–3650 дн."},
      {R"({"diskDbAmberPct":120})", 400, "диск БД (янтарь): допустимо 1–100 %"},
      {R"({"diskDbRedPct":101})", 400, "диск БД (красный): допустимо 1–100 %"},
      {R"({"diskDbAmberPct":90,"diskDbRedPct":90})", 400,
       "диск БД: янтарный порог должен быть меньше красного"},
      {R"({"memoryAmberPct":101})", 400, "память (янтарь): допустимо 1–100 %"},
      {R"({"cpuAmberPct":101})", 400, "CPU (янтарь): допустимо 1–100 %"},
      {R"({"cpuAmberPct":"x"})", 400,
       "некорректный JSON: json: cannot decode string into field \"cpuAmberPct\" of type int64"},
      {"{", 400, "некорректный JSON: unexpected end of JSON input"},
  };
  std::string stored = defaults;
  size_t journaled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("PUT", "/api/v1/thresholds", c.body);
    ASSERT_EQ(r.status, c.status) << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.raw, c.reply + "\n");
      // The value of the last accepted PUT is what the next journal record must show as its
      // earlier state.
      const std::string before = stored;
      stored = c.reply;
      auto ev = journal_.Events();
      // The counter moves just for accepted bodies, so a second record for one change, or a record
      // for a refused one, fails the test.
      ASSERT_EQ(ev.size(), ++journaled);
      EXPECT_EQ(ev.back().type_code, "system.thresholds_updated");
      EXPECT_EQ(ev.back().actor.id, "7");
      EXPECT_EQ(json::Write(*ev.back().changes_before), before);
      EXPECT_EQ(json::Write(*ev.back().changes_after), c.reply);
    } else {
      EXPECT_EQ(r.body["error"], c.reply);
      EXPECT_EQ(journal_.Events().size(), journaled);  // nothing stored, nothing journaled
    }
    // Read back after refused bodies as well, which shows that they left the stored document
    // untouched.
    EXPECT_EQ(Do("GET", "/api/v1/thresholds").raw, stored + "\n");
  }
  auto rows = hw_->QueryRow(
      "SELECT COUNT(*) FROM maintenance_settings WHERE key = 'system_attention_thresholds'");
  // Three accepted PUTs leave one row: a save replaces the record under its key.
  EXPECT_EQ((*rows)->Int(0), 1);

  // A stored record is used as stored (not validated), its non-positive values replaced.
  Exec(
      hw_,
      R"(UPDATE maintenance_settings SET value = '{"diskDbAmberPct":95,"diskDbRedPct":90,"cpuAmberPct":0}' WHERE key = 'system_attention_thresholds')");
  // An amber of 95 above a red of 90 would be refused in a PUT, yet loading keeps it.
  EXPECT_EQ(Do("GET", "/api/v1/thresholds").body["diskDbAmberPct"], 95);
  EXPECT_EQ(Do("GET", "/api/v1/thresholds").body["cpuAmberPct"], 90);
  Exec(hw_,
       "UPDATE maintenance_settings SET value = 'not json' WHERE key = "
       "'system_attention_thresholds'");
  // Text that cannot be parsed loads as the full set of defaults, so the route still answers.
  EXPECT_EQ(Do("GET", "/api/v1/thresholds").raw, defaults + "\n");

  // A change whose record cannot be journaled is answered as a failure (it stays stored).
  {
    MutexLock lock(journal_.mu);
    journal_.fail_with = InternalError("disk full");
  }
  // The stored record is unreadable at this point, so the other fields start from the defaults and
  // only cpuAmberPct differs.
  Reply failed = Do("PUT", "/api/v1/thresholds", R"({"cpuAmberPct":40})");
  EXPECT_EQ(failed.status, 500);
  {
    MutexLock lock(journal_.mu);
    journal_.fail_with = Status::Ok();
  }
  EXPECT_EQ(Do("GET", "/api/v1/thresholds").body["cpuAmberPct"], 40);

  // Without a config store nothing can be saved.
  Options bare = BaseOptions();
  bare.hw_db = nullptr;
  StartServer(bare);
  // Reading needs no store, since the defaults answer. Saving does, and its error text gets the
  // route's prefix.
  EXPECT_EQ(Do("GET", "/api/v1/thresholds").raw, defaults + "\n");
  Reply none = Do("PUT", "/api/v1/thresholds", "{}");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body["error"], "сохранение порогов: config DB недоступна");
}

TEST_F(SystemAPITest, UISettingsValidateStoreAndJournal) {
  StartServer(BaseOptions());
  EXPECT_EQ(Do("GET", "/api/v1/ui-settings").raw,
            "{\"theme\":\"light\",\"background\":\"graphite\"}\n");
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The document is validated as sent, so a body with just a theme is refused for its missing
  // background instead of being filled in. When both members are wrong, the theme is reported. An
  // unknown member is ignored, and a body that is not an object fails in decoding.
  for (const Case& c : std::vector<Case>{
           {R"({"theme":"dark"})", 400,
            "background: допустимо none|indigo-aura|teal-drift|graphite"},
           {R"({"theme":"Dark","background":"x"})", 400, "theme: допустимо light|dark"},
           {R"({"theme":"dark","background":"teal-drift","other":1})", 200,
            R"({"theme":"dark","background":"teal-drift"})"},
           {"[]", 400, "некорректный JSON: json: cannot decode array into an object"},
       }) {
    SCOPED_TRACE(c.body);
    Reply r = Do("PUT", "/api/v1/ui-settings", c.body);
    ASSERT_EQ(r.status, c.status) << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.raw, c.reply + "\n");
    } else {
      EXPECT_EQ(r.body["error"], c.reply);
    }
  }
  auto ev = journal_.Events();
  // One of the four bodies was accepted, so there is one record.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type_code, "system.ui_settings_updated");
  EXPECT_EQ(json::Write(*ev[0].changes_before), R"({"theme":"light","background":"graphite"})");
  EXPECT_EQ(json::Write(*ev[0].changes_after), R"({"theme":"dark","background":"teal-drift"})");
  // A stored record with an unknown theme loads with only that member replaced.
  Exec(
      hw_,
      R"(UPDATE maintenance_settings SET value = '{"theme":"neon","background":"teal-drift"}' WHERE key = 'ui_appearance')");
  EXPECT_EQ(Do("GET", "/api/v1/ui-settings").raw,
            "{\"theme\":\"light\",\"background\":\"teal-drift\"}\n");
}

TEST_F(SystemAPITest, AttentionIsCachedUntilThresholdsChange) {
  std::atomic<int> minute{0};
  StartServer(BaseOptions());
  // The clock moves one minute per call, so a second computation would carry another generatedAt.
  // Equal bytes in two answers therefore prove that the second came from the cache.
  server_->SetClockForTest([&] { return LocalTime(2026, 6, 1, 10, minute.fetch_add(1)); });
  Reply first = Do("GET", "/api/v1/attention");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body["domains"].size(), 6u);
  std::vector<std::string> ids;
  for (const Json& d : first.body["domains"]) ids.push_back(d["domainId"]);
  // The order belongs to the contract: it is the order of the server's domain list, however the
  // workers finish.
  EXPECT_EQ(ids, (std::vector<std::string>{"product", "platform", "equipment", "accessObjects",
                                           "passes", "persons"}));
  // An empty installation: nothing needs attention but the backup and the archive, which are off.
  for (const char* id : {"product", "equipment", "accessObjects", "passes", "persons"}) {
    EXPECT_EQ(DomainOf(first.body, id)["severity"], "ok") << id;
  }
  // The database disk is this machine's own: it needs attention only when that disk is full.
  const int disk_attention = ProbeOf(first.body, "platform.diskDb")["severity"] == "ok" ? 0 : 1;
  EXPECT_EQ(DomainOf(first.body, "platform")["attentionCount"], 2 + disk_attention)
      << json::Write(DomainOf(first.body, "platform"));
  EXPECT_EQ(DomainOf(first.body, "product")["items"].size(), 8u);
  EXPECT_EQ(ProbeOf(first.body, "product.brandLogo")["group"].get<std::string>().rfind(
                "Профиль бренда — ", 0),
            0u);
  // CPU use is the difference between two samples, and a new server has taken one so far.
  EXPECT_EQ(ProbeOf(first.body, "platform.cpu")["value"], "нет данных");  // the first CPU sample
  // The same reply while the cache lives, generatedAt included; HEAD uses it too.
  EXPECT_EQ(Do("HEAD", "/api/v1/attention").status, 200);
  // Follows a HEAD request on purpose: had HEAD computed a reply of its own, the clock would have
  // moved and the bytes would differ.
  EXPECT_EQ(Do("GET", "/api/v1/attention").raw, first.raw);
  // Memory 75 % is below the default amber (85) and becomes amber at 70.
  EXPECT_EQ(ProbeOf(first.body, "platform.memory")["severity"], "ok");
  EXPECT_EQ(ProbeOf(first.body, "platform.memory")["value"], "75 %");
  // The measured 75 % stays as it is and only the limit moves from 85 to 70, so the change from ok
  // to amber can come just from a new computation with the new thresholds.
  ASSERT_EQ(Do("PUT", "/api/v1/thresholds", R"({"memoryAmberPct":70})").status, 200);
  Reply after = Do("GET", "/api/v1/attention");
  EXPECT_NE(after.body["generatedAt"], first.body["generatedAt"]);
  EXPECT_EQ(ProbeOf(after.body, "platform.memory")["severity"], "amber");
  EXPECT_EQ(ProbeOf(after.body, "platform.memory")["threshold"], "≥ 70 %");
  // Without MQTT the probes that need retained states are gray and the reply keeps six domains.
  EXPECT_FALSE(server_->mqtt_available());
  for (const char* p : {"platform.services", "equipment.online", "equipment.offline"}) {
    EXPECT_EQ(ProbeOf(after.body, p)["severity"], "gray") << p;
    EXPECT_EQ(ProbeOf(after.body, p)["value"], "нет данных") << p;
  }
}

TEST_F(SystemAPITest, SlowStoreGivesUnreadDomainNotAHangingRequest) {
  Options o = BaseOptions();
  // Short enough for a quick test; the default would make the first request wait 5 s.
  o.read_timeout = milliseconds(300);
  StartServer(o);
  struct Gate {
    Mutex mu;
    CondVar cv;
    bool release GUARDED_BY(mu) = false;
  } gate;
  std::atomic<int> passes_reads{0};
  server_->SetDomainReadHookForTest([&](const std::string& id) {
    if (id != "passes") return;
    // fetch_add returns the earlier value: 0 for the first read, which goes on to the gate, and 1
    // for the second, which returns at once.
    if (passes_reads.fetch_add(1) > 0) return;  // only the first read of the domain hangs
    MutexLock lock(gate.mu);
    while (!gate.release) gate.cv.Wait(gate.mu);
  });
  Reply r = Do("GET", "/api/v1/attention");
  ASSERT_EQ(r.status, 200);
  Json passes = DomainOf(r.body, "passes");
  // A domain that was not read raises no alarm: its single probe is gray, and gray does not count
  // toward the severity. The neutral fact tells the operator why there are no figures.
  EXPECT_EQ(passes["severity"], "ok");
  EXPECT_EQ(passes["neutralFact"], "данные не прочитаны: хранилище не ответило вовремя");
  ASSERT_EQ(passes["items"].size(), 1u);
  EXPECT_EQ(passes["items"][0]["probeId"], "passes.read");
  EXPECT_EQ(passes["items"][0]["severity"], "gray");
  // The other domains were read.
  EXPECT_EQ(ProbeOf(r.body, "persons.total")["value"], "0");
  // The thresholds routes do not wait for the slow read.
  EXPECT_EQ(Do("PUT", "/api/v1/thresholds", "{}").status, 200);
  {
    MutexLock lock(gate.mu);
    gate.release = true;
  }
  gate.cv.NotifyAll();
  // A reply with an unread domain is not cached: the next request reads again.
  Reply again = Do("GET", "/api/v1/attention");
  // The first probe is now passes.active, not the placeholder passes.read, so the domain was
  // really read this time.
  EXPECT_EQ(DomainOf(again.body, "passes")["items"][0]["probeId"], "passes.active");
}

// ---- retained states ----

std::string Envelope(const Json& payload) { return mqtt::BackendEnvelope(kSerial, payload); }

TEST_F(SystemAPITest, SnapshotKeepsRetainedStates) {
  auto s = std::make_shared<StateSnapshot>();
  const std::string svc = "FEMO/state/3905/service/";
  // The id comes from the topic, not from the payload: the entry is svc_behavior:1 although the
  // message says "other". The state is stored without the spaces around it.
  s->OnServiceState(svc + "svc_behavior:1",
                    Envelope({{"serviceId", "other"}, {"actualState", " running "}}));
  s->OnServiceState(svc + "svc_osdp:1", Envelope({{"actualState", "stopped"}}));
  s->OnServiceState(svc + "svc_osdp:1", "{not json");  // ignored: the entry stays
  s->OnServiceState("FEMO/state/3905/svc/x",
                    Envelope({{"actualState", "running"}}));  // not a service topic
  auto services = s->Services();
  // Two services from five messages: one message was malformed and another had a foreign topic,
  // and the stopped state survived the malformed one.
  ASSERT_EQ(services.size(), 2u);
  std::map<std::string, std::string> by_id;
  for (const auto& x : services) by_id[x.service_id] = x.actual_state;
  EXPECT_EQ(by_id["svc_behavior:1"], "running");
  EXPECT_EQ(by_id["svc_osdp:1"], "stopped");
  s->OnServiceState(svc + "svc_behavior:1", "");  // an empty retained message removes it
  EXPECT_EQ(s->Services().size(), 1u);

  const std::string line = "FEMO/state/3905/line/effective/";
  s->OnLineState(line + "1", Envelope({{"comm", "online"}}));
  // Line numbers start at 1. Neither 0 nor a text in the topic creates an entry, so one line is
  // left of three messages.
  s->OnLineState(line + "0", Envelope({{"comm", "online"}}));
  s->OnLineState(line + "x", Envelope({{"comm", "online"}}));
  ASSERT_EQ(s->Lines().size(), 1u);
  EXPECT_FALSE(s->Lines()[0].has_link_stat);
  // A later message for the same line replaces its entry. has_link_stat tells a line that reported
  // no statistics from one that reported zeros.
  s->OnLineState(line + "1", Envelope({{"comm", "online"},
                                       {"linkStats", {{"total", 10}, {"bad", 2}}},
                                       {"display", {{"serviceState", "active"}}}}));
  EXPECT_TRUE(s->Lines()[0].has_link_stat);
  EXPECT_EQ(s->Lines()[0].link_bad, 2);
  EXPECT_EQ(s->Lines()[0].service_state, "active");
  // substr(0, 0) leaves nothing of the envelope, so this is an empty retained message, which
  // removes the line.
  s->OnLineState(line + "1", Envelope({{"noPayload", 1}}).substr(0, 0));
  EXPECT_TRUE(s->Lines().empty());

  EXPECT_FALSE(s->HasDeviceStates());
  // Device states come in through the same method as line states and are told apart by the topic.
  // The state with deviceId 0 is dropped although its topic names device 6.
  s->OnLineState(line + "1/dev/5", Envelope({{"deviceId", 5}, {"lineNo", 1}, {"comm", "offline"}}));
  s->OnLineState(line + "1/dev/6", Envelope({{"deviceId", 0}, {"comm", "online"}}));
  s->OnLineState(line + "1/dev/5", "");  // a device state is never removed
  EXPECT_EQ(s->DeviceComm(5).value_or("none"), "offline");
  EXPECT_FALSE(s->DeviceComm(6).has_value());
}

TEST_F(SystemAPITest, RetainedStatesArriveFromTheBroker) {
  auto broker = testing::MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  mqtt::DialOptions dial;
  dial.address = (*broker)->address();
  // The publisher has its own client id, different from the subscriber's below: an MQTT broker
  // closes an existing connection when another client connects with the same id.
  dial.client_id = "systemapi-test-pub";
  auto pub = mqtt::Dial(dial);
  ASSERT_TRUE(pub.ok()) << pub.status().message();
  // Retained before the server subscribes: delivered on subscription.
  ASSERT_TRUE(mqtt::Publish(*pub, mqtt::topics::ServiceState(kSerial, "svc_ctrl"),
                            Envelope({{"actualState", "running"}}), true)
                  .ok());
  ASSERT_TRUE(mqtt::Publish(*pub, mqtt::topics::ServiceState(kSerial, "svc_back"),
                            Envelope({{"actualState", "running"}}), true)
                  .ok());
  ASSERT_TRUE(mqtt::Publish(*pub, mqtt::topics::ServiceState(kSerial, "svc_osdp:1"),
                            Envelope({{"actualState", "crashed"}}), true)
                  .ok());
  dial.client_id = "systemapi-test-sub";
  auto sub = mqtt::Dial(dial);
  ASSERT_TRUE(sub.ok());
  Options o = BaseOptions();
  o.mqtt_client = *sub;
  StartServer(o);
  ASSERT_TRUE(server_->mqtt_available());
  // Messages arrive asynchronously, so the test waits for all three before it asks for attention.
  // An earlier request could cache a reply with fewer services.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->snapshot().Services().size() == 3; }));
  Json services = ProbeOf(Do("GET", "/api/v1/attention").body, "platform.services");
  // The back end is counted once, though the supervisor keeps a state for it as well.
  EXPECT_EQ(services["value"], "2/3");
  EXPECT_EQ(services["severity"], "red");
  ASSERT_EQ(services["objects"].size(), 1u);
  EXPECT_EQ(services["objects"][0]["label"], "svc_osdp:1 (crashed)");
  EXPECT_EQ(json::Write(services["objects"][0]["actionLink"]), R"({"tool":"maintenance"})");
  // An empty retained message removes the state.
  ASSERT_TRUE(
      mqtt::Publish(*pub, mqtt::topics::ServiceState(kSerial, "svc_osdp:1"), "", true).ok());
  // Looks at the snapshot itself, because the attention reply computed above is still cached.
  ASSERT_TRUE(testing::WaitUntil([&] { return server_->snapshot().Services().size() == 2; }));
}

// ---- host figures ----

TEST_F(SystemAPITest, HostFiguresAndTheirProbes) {
  struct MemCase {
    std::string text;
    bool measured;
    double pct;
  };
  // Without MemAvailable the available memory counts as 0, which gives 100 %. A missing or
  // unreadable total, or more available than total memory, gives no measurement instead of a wrong
  // or negative figure.
  for (const MemCase& c :
       std::vector<MemCase>{{"MemTotal: 1000 kB\nMemAvailable: 250 kB\n", true, 75},
                            {"MemTotal: 1000 kB\n", true, 100},
                            {"MemAvailable: 250 kB\n", false, 0},
                            {"MemTotal: 100 kB\nMemAvailable: 250 kB\n", false, 0},
                            {"MemTotal: x kB\n", false, 0}}) {
    SCOPED_TRACE(c.text);
    WriteProc(c.text, "cpu 1 1 1 1\n");
    Measured m = HostMetrics("", proc_.path()).MemoryUsagePct();
    EXPECT_EQ(m.measured, c.measured);
    if (c.measured) {
      EXPECT_DOUBLE_EQ(m.pct, c.pct);
    }
  }
  // CPU: the first sample is not measured; four numbers count idle without I/O wait; counters
  // that did not move are not measured and the next sample measures against them.
  HostMetrics h("", proc_.path());
  // First sample: 1000 ticks in total, 800 of them idle. There is nothing to compare it with, so
  // it is just remembered.
  WriteProc("", "cpu 100 0 100 800\n");
  EXPECT_FALSE(h.CPUUsagePct().measured);
  // The total grows from 1000 to 1200 and idle from 800 to 900. Of 200 new ticks 100 were idle, so
  // use is 50 %.
  WriteProc("", "cpu 150 0 150 900\n");
  Measured cpu = h.CPUUsagePct();
  ASSERT_TRUE(cpu.measured);
  EXPECT_DOUBLE_EQ(cpu.pct, 50);
  // The file has not changed, so the total grew by 0 and there is nothing to divide by. The result
  // is unmeasured, not 0 %.
  EXPECT_FALSE(h.CPUUsagePct().measured);
  // The fifth number is I/O wait and counts as idle. All 100 new ticks fall there, so use is 0 %.
  WriteProc("", "cpu 150 0 150 900 100\n");
  Measured io = h.CPUUsagePct();
  ASSERT_TRUE(io.measured);
  EXPECT_DOUBLE_EQ(io.pct, 0);
  // Disk: no path or a missing directory is not measured; a real directory is.
  EXPECT_FALSE(HostMetrics("", proc_.path()).DiskUsagePct().measured);
  EXPECT_FALSE(ReadDiskUsagePct(proc_.File("missing")).measured);
  // The directory is real and its fill level depends on the machine, so only the range of the
  // result is checked.
  Measured disk = HostMetrics(stores_.dir(), proc_.path()).DiskUsagePct();
  ASSERT_TRUE(disk.measured);
  EXPECT_GE(disk.pct, 0);
  EXPECT_LE(disk.pct, 100);

  // Every severity boundary of the host probes with the default thresholds.
  struct ProbeCase {
    const char* id;
    double pct;
    int64_t amber, red;
    std::string value, severity, threshold;
  };
  // Severity is judged on the exact figure and the text shows it rounded: 89.6 reads "90 %" but
  // stays amber below a red of 90, and 79.9 reads "80 %" but is ok. A figure equal to a limit has
  // reached it. A red limit of 0 means there is none, so a CPU at 100 % is amber. A half is
  // rounded to the even number, so 12.5 reads "12 %".
  for (const ProbeCase& c : std::vector<ProbeCase>{
           {"platform.diskDb", 90, 80, 90, "90 %", "red", "≥ 80 % / ≥ 90 %"},
           {"platform.diskDb", 89.6, 80, 90, "90 %", "amber", "≥ 80 % / ≥ 90 %"},
           {"platform.diskDb", 80, 80, 90, "80 %", "amber", "≥ 80 % / ≥ 90 %"},
           {"platform.diskDb", 79.9, 80, 90, "80 %", "ok", "≥ 80 % / ≥ 90 %"},
           {"platform.memory", 84.9, 85, 0, "85 %", "ok", "≥ 85 %"},
           {"platform.memory", 85, 85, 0, "85 %", "amber", "≥ 85 %"},
           {"platform.cpu", 100, 90, 0, "100 %", "amber", "≥ 90 %"},
           {"platform.cpu", 12.5, 90, 0, "12 %", "ok", "≥ 90 %"},
       }) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(c.pct));
    Probe p = HostPctProbe(c.id, "x", Measured{true, c.pct}, c.amber, c.red);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.severity, c.severity);
    EXPECT_EQ(p.threshold, c.threshold);
  }
  // An unmeasured figure is gray and shows no limit, since nothing was compared with one.
  Probe none = HostPctProbe("platform.cpu", "CPU", Measured{}, 90, 0);
  EXPECT_EQ(none.value, "нет данных");
  EXPECT_EQ(none.severity, "gray");
  EXPECT_EQ(none.threshold, "");
}

// ---- platform: backup and archive ----

TEST_F(SystemAPITest, BackupAndArchiveProbes) {
  // The times shown are local. Moscow is three hours ahead of UTC, so 07:05Z must appear as 10:05.
  ScopedTZ tz("Europe/Moscow");
  struct Case {
    std::string settings, runtime;  // "" = no row
    std::string value, severity;
  };
  // One table serves both probes, as backup and archive follow the same rules. A switched-off job
  // is amber, and a failed last run is red with or without a readable time: "yesterday" cannot be
  // parsed, so just the date is left out. Settings that are not JSON give gray, not "off".
  const std::vector<Case> cases = {
      {"", "", "выключен", "amber"},
      {R"({"autoBackupEnabled":false})", "", "выключен", "amber"},
      {R"({"autoBackupEnabled":true})", R"({"lastStatus":"ok"})", "включён", "ok"},
      {R"({"autoBackupEnabled":true})", R"({"lastStatus":"ok","lastRunAt":"2026-06-01T07:05:00Z"})",
       "включён · последний 01.06.2026 10:05", "ok"},
      {R"({"autoBackupEnabled":true})",
       R"({"lastStatus":"failed","lastRunAt":"2026-06-01T07:05:00.5Z"})",
       "последний прогон с ошибкой 01.06.2026 10:05", "red"},
      {R"({"autoBackupEnabled":true})", R"({"lastStatus":"failed","lastRunAt":"yesterday"})",
       "последний прогон с ошибкой", "red"},
      {"not json", "", "нет данных", "gray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings + " / " + c.runtime);
    // Both stores are emptied for each case, so a row of the previous case cannot stand in for one
    // this case leaves out.
    for (auto* s : {&hw_, &journals_}) Exec(*s, "DELETE FROM maintenance_settings");
    auto put = [&](const std::shared_ptr<db::Store>& s, const char* key, const std::string& v) {
      // Writes no row at all for an empty text, which is how a new installation looks.
      if (v.empty()) return;
      ASSERT_TRUE(s->Exec("INSERT INTO maintenance_settings(key, value) VALUES(?, ?)",
                          {std::string(key), v})
                      .ok());
    };
    put(hw_, "backup_settings", c.settings);
    put(hw_, "backup_runtime_state", c.runtime);
    std::string archive = c.settings;
    auto pos = archive.find("autoBackupEnabled");
    // Turns the backup settings into archive settings by swapping the key; 17 is the length of
    // "autoBackupEnabled". Settings without that key are used unchanged.
    if (pos != std::string::npos) archive.replace(pos, 17, "autoArchiveEnabled");
    put(journals_, "journal_archive_settings", archive);
    put(journals_, "journal_archive_runtime_state", c.runtime);
    Domain d = BuildPlatformDomain(Deps(false, nullptr));
    // The builder gives its probes in a fixed order, with backup at index 1 and archive at index
    // 2.
    const Probe& backup = d.items[1];
    const Probe& arch = d.items[2];
    EXPECT_EQ(backup.value, c.value);
    EXPECT_EQ(backup.severity, c.severity);
    std::string archive_value = c.value;
    // The archive texts differ from the backup texts just in the grammatical ending of "on" and
    // "off". The expected text is converted here, and what follows the first word, such as the
    // time of the last run, is kept.
    if (archive_value == "выключен") archive_value = "выключена";
    if (archive_value.rfind("включён", 0) == 0)
      archive_value = "включена" + archive_value.substr(std::string("включён").size());
    EXPECT_EQ(arch.value, archive_value);
    EXPECT_EQ(arch.severity, c.severity);
    if (c.severity == "gray") {
      EXPECT_FALSE(backup.action_link.has_value());
    } else {
      ASSERT_TRUE(backup.action_link.has_value());
      EXPECT_EQ(json::Write(ToJson(*backup.action_link)), R"({"tool":"maintenance"})");
      EXPECT_EQ(json::Write(ToJson(*arch.action_link)), R"({"tool":"journals"})");
    }
    // The limit text explains why the probe is amber; in the other states it stays empty.
    EXPECT_EQ(backup.threshold, c.severity == "amber" ? "автобэкап включён" : "");
  }
}

// ---- equipment ----

TEST_F(SystemAPITest, EquipmentDomainOverStoresAndRetainedStates) {
  // Devices: 1-5 enabled settled, 6 new, 7 revision and disabled, 8 disabled; another controller's.
  for (int i = 1; i <= 5; ++i) {
    // The first five rows get the ids 1 to 5, which the expected JSON and the device states below
    // rely on.
    Exec(hw_,
         "INSERT INTO devices(controller_serial, line_no, osdp_addr, enabled, state) "
         "VALUES('3905', 1, " +
             std::to_string(i) + ", 1, 'online')");
  }
  Exec(hw_,
       "INSERT INTO devices(controller_serial, line_no, osdp_addr, enabled, state) VALUES('3905', "
       "2, 1, 1, 'new')");
  Exec(hw_,
       "INSERT INTO devices(controller_serial, line_no, osdp_addr, enabled, state) VALUES('3905', "
       "2, 2, 0, 'revision')");
  Exec(hw_,
       "INSERT INTO devices(controller_serial, line_no, osdp_addr, enabled, state) VALUES('3905', "
       "2, 3, 0, 'online')");
  Exec(hw_,
       "INSERT INTO devices(controller_serial, line_no, osdp_addr, enabled, state) VALUES('other', "
       "1, 1, 1, 'online')");
  for (int l = 1; l <= 4; ++l) {
    Exec(hw_, "INSERT INTO lines(controller_serial, line_no, enabled) VALUES('3905', " +
                  std::to_string(l) + ", " + (l == 4 ? "0" : "1") + ")");
  }
  auto snap = std::make_shared<StateSnapshot>();
  // No device state at all: every settled enabled device is offline.
  Domain d = BuildEquipmentDomain(Deps(true, snap));
  ASSERT_EQ(d.items.size(), 5u);
  // Eight devices of this controller; the ninth row belongs to another one. The four counts below
  // add up to the same number: 0 online, 5 offline, 2 new or replaced and 1 disabled.
  EXPECT_EQ(d.neutral_fact, "Устройств: 8");
  EXPECT_EQ(d.items[0].value, "0");
  EXPECT_EQ(d.items[1].value, "5");
  EXPECT_EQ(d.items[1].severity, "red");
  // The list is cut to three objects, while objects_total keeps the full count of 5 for the
  // display.
  EXPECT_EQ(d.items[1].objects.size(), 3u);
  EXPECT_EQ(d.items[1].objects_total, 5);
  EXPECT_EQ(d.items[1].objects[0].label, "Линия 1, адрес 1");
  EXPECT_EQ(
      json::Write(ToJson(d.items[1])),
      R"({"probeId":"equipment.offline","label":"Оффлайн","value":"5","severity":"red","threshold":"0","objects":[)"
      R"({"id":1,"label":"Линия 1, адрес 1","actionLink":{"tool":"maintenance","kind":"device","id":1}},)"
      R"({"id":2,"label":"Линия 1, адрес 2","actionLink":{"tool":"maintenance","kind":"device","id":2}},)"
      R"({"id":3,"label":"Линия 1, адрес 3","actionLink":{"tool":"maintenance","kind":"device","id":3}}],"objectsTotal":5})");
  EXPECT_EQ(d.items[2].value, "2");
  EXPECT_EQ(d.items[2].objects[0].label, "Линия 2, адрес 1 (новое)");
  EXPECT_EQ(d.items[2].objects[1].label, "Линия 2, адрес 2 (замена)");
  // Device 7 is disabled too, but it is already counted as a replacement, so device 8 is the
  // single one here.
  EXPECT_EQ(d.items[3].value, "1");
  EXPECT_EQ(d.items[3].severity, "amber");
  EXPECT_EQ(d.severity, "red");
  EXPECT_EQ(d.attention_count, 4);

  // Devices report: "unknown" counts online, "offline" offline.
  const std::string dev = "FEMO/state/3905/line/effective/1/dev/";
  for (int i = 1; i <= 5; ++i) {
    snap->OnLineState(dev + std::to_string(i),
                      Envelope({{"deviceId", i},
                                {"lineNo", 1},
                                {"comm", i == 3 ? "offline" : (i == 4 ? "unknown" : "online")}}));
  }
  // Link quality boundaries: line 1 19 exchanges 1 bad (5 %, fine), line 2 21 of 100 (red), line 3
  // 20 of 100 (amber), line 4 disabled.
  const std::string line = "FEMO/state/3905/line/effective/";
  auto stats = [&](int l, int total, int bad) {
    snap->OnLineState(
        line + std::to_string(l),
        Envelope({{"comm", "online"}, {"linkStats", {{"total", total}, {"bad", bad}}}}));
  };
  stats(1, 19, 1);
  stats(2, 100, 21);
  stats(3, 100, 20);
  d = BuildEquipmentDomain(Deps(true, snap));
  EXPECT_EQ(d.items[0].value, "4");
  EXPECT_EQ(d.items[1].value, "1");
  const Probe& q = d.items[4];
  EXPECT_EQ(q.probe_id, "equipment.linkQuality");
  EXPECT_EQ(q.threshold, "ошибок > 5% / > 20%");
  EXPECT_EQ(q.severity, "red");
  // The worst line comes first, and the disabled line is named last, without a share of errors.
  EXPECT_EQ(q.value, "Хуже всех: Линия 2 · Линия 3 · Линия 4 (отключена)");
  ASSERT_EQ(q.objects.size(), 3u);
  EXPECT_EQ(q.objects[0].value, "ошибок 21%");
  EXPECT_EQ(q.objects[1].value, "ошибок 20%");
  EXPECT_EQ(json::Write(ToJson(q.objects[2].action_link)),
            R"({"tool":"maintenance","kind":"line","id":4,"serial":"3905"})");

  // All enabled lines fine: the worst of them by share of bad exchanges.
  Exec(hw_, "UPDATE lines SET enabled = 1");
  stats(1, 1000, 3);
  stats(2, 100, 2);
  stats(3, 100, 0);
  // Nine bad of ten would be by far the worst, but the line's service is stopped, so its
  // statistics do not count.
  snap->OnLineState(line + "4", Envelope({{"comm", "online"},
                                          {"display", {{"serviceState", "stopped"}}},
                                          {"linkStats", {{"total", 10}, {"bad", 9}}}}));
  d = BuildEquipmentDomain(Deps(true, snap));
  EXPECT_EQ(d.items[4].severity, "ok");
  EXPECT_EQ(d.items[4].value, "в норме · худшая: Линия 2 — 100 / 2");
  // This message replaces the line's earlier state and carries no statistics. A line without a
  // connection is named for that reason alone, ahead of lines judged by their share of errors.
  snap->OnLineState(line + "3", Envelope({{"comm", "offline"}}));
  d = BuildEquipmentDomain(Deps(true, snap));
  EXPECT_EQ(d.items[4].value, "Хуже всех: Линия 3 (нет связи)");
  // Without MQTT: gray link quality with all lines enabled.
  d = BuildEquipmentDomain(Deps(false, snap));
  EXPECT_EQ(d.items[4].severity, "gray");
  EXPECT_EQ(d.items[1].severity, "gray");
  // An empty installation: counts 0, link quality without data.
  Exec(hw_, "DELETE FROM devices");
  Exec(hw_, "DELETE FROM lines");
  d = BuildEquipmentDomain(Deps(true, std::make_shared<StateSnapshot>()));
  EXPECT_EQ(d.items[0].value, "0");
  EXPECT_EQ(d.items[1].severity, "ok");
  EXPECT_EQ(d.items[4].value, "нет данных");
  EXPECT_EQ(d.severity, "ok");
}

// ---- access objects ----

TEST_F(SystemAPITest, AccessObjectsDomainWithSessions) {
  // The object types have to exist before the domain is built: they tell which components a known
  // type such as "door" requires.
  ASSERT_TRUE(hwapi::accessobjects::EnsureAccessObjectTypes(*hw_).ok());
  // 1 named, bound to device 1 (offline); 2 unnamed, bound to device 2 (no state); 3 unnamed and
  // disabled; 4 of a known type without its required components (not configured); 5 unbound.
  Exec(hw_,
       "INSERT INTO devices(controller_serial, line_no, osdp_addr, enabled) VALUES('3905', 1, 1, "
       "1), ('3905', 1, 2, 1)");
  Exec(
      hw_,
      "INSERT INTO access_objects(access_object_id, controller_serial, type, name, enabled) VALUES "
      "(1, '3905', 'test_kind', 'Вход', 1), (2, '3905', 'test_kind', '', 1), (3, '3905', "
      "'test_kind', '', 0), "
      "(4, '3905', 'door', 'Склад', 1), (5, '3905', 'test_kind', 'Холл', 1), (9, 'other', "
      "'test_kind', 'Чужой', 1)");
  Exec(hw_, "INSERT INTO component_bindings VALUES (1, 'reader', 1, 1, 1), (2, 'reader', 1, 2, 1)");
  auto snap = std::make_shared<StateSnapshot>();
  snap->OnLineState("FEMO/state/3905/line/effective/1/dev/1",
                    Envelope({{"deviceId", 1}, {"comm", "offline"}}));

  // The ages of the sessions are counted from this one instant, so the boundary of one millisecond
  // does not depend on how long the test takes.
  ProbeDeps deps = Deps(true, snap);
  const int64_t now_ms =
      std::chrono::duration_cast<milliseconds>(deps.now.time_since_epoch()).count();
  auto session = [&](int64_t ao, const std::string& type, int64_t started) {
    accessruntime::AOSessionRecord s;
    s.access_object_id = ao;
    s.controller_serial = kSerial;
    s.session_type = type;
    s.importance = "normal";
    s.actor_type = "operator";
    s.started_at_ms = started;
    auto put = runtime_->PutAOSession(s);
    ASSERT_TRUE(put.ok()) << put.status().message();
  };
  // Spaces around the type are trimmed, so this is a held-open door. Its age is 3,600,001 ms, one
  // above the limit of 60 minutes; the next session, with exactly 3,600,000 ms, is not long.
  session(2, " door_hold_open ", now_ms - 60 * 60000 - 1);  // held open, long by one millisecond
  session(5, "cabinet_service", now_ms - 60 * 60000);       // in access, exactly 60 min: not long
  session(1, "Door_Blocked", now_ms);                       // capital letter: nothing
  session(9, "door_blocked", now_ms);                       // another controller's object

  Domain d = BuildAccessObjectsDomain(deps);
  ASSERT_EQ(d.items.size(), 8u);
  std::map<std::string, Probe> by;
  for (const Probe& p : d.items) by[p.probe_id] = p;
  EXPECT_EQ(d.neutral_fact, "Активных: 4");
  // Object 1 is offline because its device says so, and object 2 because its device has no state
  // at all. Object 5 has no device that could be offline and counts as online.
  EXPECT_EQ(by["ao.offline"].value, "2");
  ASSERT_EQ(by["ao.offline"].objects.size(), 2u);
  EXPECT_EQ(by["ao.offline"].objects[0].label, "Вход");
  EXPECT_EQ(by["ao.offline"].objects[1].label,
            "ОД #2");  // unnamed objects are shown by id everywhere
  EXPECT_EQ(json::Write(ToJson(by["ao.offline"].objects[1].action_link)),
            R"({"tool":"accessObjects","kind":"accessObject","id":2})");
  EXPECT_EQ(by["ao.notConfigured"].value, "1");
  EXPECT_EQ(by["ao.notConfigured"].objects[0].label, "Склад");
  EXPECT_EQ(by["ao.online"].value, "1");  // 4 enabled − 1 not configured − 2 offline
  EXPECT_EQ(by["ao.disabled"].objects[0].label, "ОД #3");
  EXPECT_EQ(by["ao.unlocked"].value, "1");
  EXPECT_EQ(by["ao.unlocked"].objects[0].label, "ОД #2");
  // Neither blocked session counts: one type is spelled with capitals, and the other belongs to an
  // object of another controller.
  EXPECT_EQ(by["ao.blocked"].value, "0");
  EXPECT_EQ(by["ao.inAccess"].value, "1");
  EXPECT_EQ(by["ao.longSessions"].value, "1");
  EXPECT_EQ(by["ao.longSessions"].threshold, "> 60 мин");
  EXPECT_EQ(by["ao.longSessions"].objects_title, "Долго в доступе");
  // The label shows whole minutes, so a session that is one millisecond past the limit reads as
  // 60.
  EXPECT_EQ(by["ao.longSessions"].objects[0].label, "ОД #2 — 60 мин");
  EXPECT_EQ(d.severity, "red");
  // Without the access runtime the session probes are gray.
  deps.access_runtime = nullptr;
  d = BuildAccessObjectsDomain(deps);
  EXPECT_EQ(d.items[4].severity, "gray");
  EXPECT_EQ(d.items[7].severity, "gray");
  // An unreachable store: the single gray probe, severity ok.
  deps.hw_db = (*db::Store::Open(stores_.File("closed.sqlite")));
  // A store that is closed makes the reads fail. The domain then shrinks to one gray probe instead
  // of reporting counts of 0.
  deps.hw_db->Close();
  d = BuildAccessObjectsDomain(deps);
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].probe_id, "ao.online");
  EXPECT_EQ(d.items[0].severity, "gray");
  EXPECT_EQ(d.severity, "ok");
}

// ---- passes and persons ----

TEST_F(SystemAPITest, PassesAndPersonsAcrossDaylightSavingChange) {
  // 2026-03-28 in Berlin: the night to 29 March has 23 hours.
  ScopedTZ tz("Europe/Berlin");
  Exec(perm_,
       "INSERT INTO persons(person_id, display_name, state) VALUES (1, 'Анна', 'active'), (2, '', "
       "'active'), "
       "(3, 'Борис', 'suspended'), (4, 'Вера', 'active')");
  Exec(perm_,
       "INSERT INTO passes(person_id, state, valid_from, valid_to) VALUES "
       "(1, 'active', NULL, '2026-03-28'), "          // active and ending today
       "(1, 'active', '2026-03-01', '2026-03-29'), "  // ending tomorrow, across the change
       "(2, 'active', NULL, '2026-03-20'), "          // expired, owner without a name
       "(4, 'active', '2026-04-01', NULL), "          // not started
       "(3, 'suspended', NULL, '2020-01-01'), "       // suspended only
       "(4, 'active', NULL, '2026-04-04'), "          // exactly on the end of the window
       "(4, 'active', NULL, '2026-04-05')");          // one day later: active only
  Exec(perm_,
       "INSERT INTO identifiers(person_id, state, type, code, valid_to) VALUES "
       "(NULL, 'active', 'card', 'c1', NULL), (1, 'active', 'card', 'c2', '2026-03-01'), "
       "(NULL, 'active', 'card', '', '2026-01-02'), (2, 'lost', 'card', 'c4', NULL), "
       "(3, 'blocked', 'card', 'c5', NULL), (1, 'active', 'pin', 'p1', NULL)");
  ProbeDeps deps = Deps(false, nullptr);
  // Half an hour before local midnight, so a calculation in hours or in UTC days would easily land
  // on the wrong date.
  deps.now = LocalTime(2026, 3, 28, 23, 30);
  Domain p = BuildPassesDomain(deps);
  std::map<std::string, Probe> by;
  for (const Probe& x : p.items) by[x.probe_id] = x;
  // The four are the passes ending on 28 March, 29 March, 4 April and 5 April. The expired, the
  // suspended and the not yet started pass are left out.
  EXPECT_EQ(p.neutral_fact, "Активных: 4");
  EXPECT_EQ(by["passes.notStarted"].value, "1");
  EXPECT_EQ(by["passes.expired"].value, "1");
  EXPECT_EQ(by["passes.expired"].objects[0].label, "Персона #2");
  EXPECT_EQ(by["passes.expired"].objects[0].value, "истёк 20.03.2026");
  EXPECT_EQ(by["passes.suspended"].value, "1");
  EXPECT_EQ(by["passes.expiringToday"].value, "1");
  EXPECT_EQ(by["passes.expiringToday"].severity, "red");
  EXPECT_EQ(by["passes.expiringToday"].objects[0].value, "сегодня");
  Probe soon = by["passes.expiringSoon"];
  EXPECT_EQ(soon.label, "Истекает < 7 дн");
  EXPECT_EQ(soon.threshold, "< 7 дн.");
  // 29 March is one day away and 4 April is seven, which is still inside the window. 5 April is
  // eight days away and outside. The seven days to 4 April last 7 × 24 - 1 = 167 hours, so
  // dividing hours by 24 would give 6.
  EXPECT_EQ(soon.value, "2");
  ASSERT_EQ(soon.objects.size(), 2u);
  EXPECT_EQ(soon.objects[0].value, "1 дн");  // tomorrow, though the night is 23 hours long
  EXPECT_EQ(soon.objects[1].value, "7 дн");
  EXPECT_EQ(json::Write(ToJson(soon.objects[0].action_link)),
            R"({"tool":"granted","kind":"person","id":1})");
  EXPECT_EQ(p.severity, "red");
  EXPECT_EQ(p.attention_count, 4);

  Domain q = BuildPersonsDomain(deps);
  by.clear();
  for (const Probe& x : q.items) by[x.probe_id] = x;
  // Identifiers of type "pin" are not cards, so five of the six rows are counted.
  EXPECT_EQ(q.neutral_fact, "Персоны: 4 · Карты: 5");
  // Persons 1 and 4 hold a pass that is valid today. Person 2 has only an expired pass and person
  // 3 a suspended one. Two passes of one person count once.
  EXPECT_EQ(by["persons.withAccess"].value, "2");
  EXPECT_EQ(by["persons.blocked"].objects[0].label, "Борис");
  EXPECT_EQ(by["persons.onTerritory"].value, "0");
  // The two active cards without an owner. One of them is also overdue, so the same card can
  // appear in both counts.
  EXPECT_EQ(by["cards.free"].value, "2");
  EXPECT_EQ(by["cards.overdue"].value, "2");
  ASSERT_EQ(by["cards.overdue"].objects.size(), 2u);
  EXPECT_EQ(by["cards.overdue"].objects[0].label, "");  // an empty code sorts first
  // The card has no owner to open, so its link names the tool alone.
  EXPECT_EQ(json::Write(ToJson(by["cards.overdue"].objects[0].action_link)),
            R"({"tool":"granted"})");
  EXPECT_EQ(by["cards.overdue"].objects[1].value, "истекла 01.03.2026");
  EXPECT_EQ(by["cards.blockedLost"].objects[0].value, "Утеряно");
  EXPECT_EQ(by["cards.blockedLost"].objects[1].value, "Приостановлено");

  EXPECT_EQ(DaysBetweenDates("2026-03-28", "2026-03-29"), 1);
  // A date followed by a time is not read as a date, and the difference is then 0 instead of 1.
  EXPECT_EQ(DaysBetweenDates("2026-03-28", "2026-03-29T10:00"), 0);
  // Adds a calendar day, not 24 hours, to the local date.
  EXPECT_EQ(LocalDate(LocalTime(2026, 3, 28, 23, 30), 1), "2026-03-29");

  // Without the permissions store: the single gray probe of each domain.
  deps.perm_db = nullptr;
  EXPECT_EQ(BuildPassesDomain(deps).items.size(), 1u);
  EXPECT_EQ(BuildPersonsDomain(deps).items[0].severity, "gray");
}

// ---- reports and timelines over a real journal ----

class JournaledTest : public SystemAPITest {
 protected:
  void SetUp() override {
    SystemAPITest::SetUp();
    // The real journal works on the store that the server under test reads, so events written with
    // Append show up in its reports. Settings changes still go to the recording journal of the
    // base fixture.
    auto j = journalapi::Server::New(journals_, stores_.Path("journals"), "", kSerial);
    ASSERT_TRUE(j.ok()) << j.status().message();
    journal_server_ = std::move(*j);
  }
  void TearDown() override {
    // The journal server uses the journals store, so it goes before the base class closes that
    // store.
    journal_server_.reset();
    SystemAPITest::TearDown();
  }
  void Append(int64_t ts_ms, const std::string& type, const std::string& result,
              std::vector<journalapi::Ref> refs, std::optional<Json> context = std::nullopt) {
    // Writes one event with a chosen time, so a test can place it exactly on either side of a
    // window boundary. The real journal checks the type and the result.
    journalapi::EventInput in;
    in.timestamp = std::chrono::system_clock::time_point(milliseconds(ts_ms));
    in.type_code = type;
    in.result = result;
    in.refs = std::move(refs);
    in.context = std::move(context);
    Status st = journal_server_->AppendEvent(CancelToken(), std::move(in));
    ASSERT_TRUE(st.ok()) << type << ": " << st.message();
  }
  std::unique_ptr<journalapi::Server> journal_server_;
};

TEST_F(JournaledTest, AccessDenialsWindowUnknownCardsAndTopPersons) {
  // A fixed time far from the machine's own, so a report that used the real clock would find none
  // of these events.
  const int64_t now = 1'800'000'000'000;
  StartServer(BaseOptions());
  server_->SetClockForTest(
      [&] { return std::chrono::system_clock::time_point(milliseconds(now)); });
  Exec(perm_, "INSERT INTO persons(person_id, display_name) VALUES (1, 'Анна Новая'), (3, '')");
  auto deny = [&](int64_t ts, std::vector<journalapi::Ref> refs,
                  const char* reason = "deny.no_pass") {
    Append(ts, "access.denied", "denied", std::move(refs), Json{{"reasonCode", reason}});
  };
  auto person = [](const char* id, const char* label) {
    return journalapi::Ref{"person", "person", id, label};
  };
  // The window includes its start and excludes its end. Of the two denials of person 1, the one
  // exactly 24 hours old counts and the one at the request's own millisecond does not.
  deny(now - 86400000, {person("1", "Анна")});        // exactly 24 h before: inside
  deny(now, {person("1", "Анна")});                   // the request's own millisecond: outside
  deny(now - 1000, {}, "deny.identifier_not_found");  // unknown card, no person
  // Only the newest of these four records carries a name, and the report has to find it there, as
  // the permissions store does not know person 2.
  for (int i = 0; i < 4; ++i) deny(now - 2000 - i, {person("2", i == 0 ? "Борис" : "")});
  for (int i = 0; i < 3; ++i) deny(now - 3000 - i, {person("3", "")});
  // The person id is not a number, so the denial counts in the total but gives no entry in the
  // list.
  deny(now - 4000, {person("x", "не число")});
  deny(now - 5000, {person("4", "Вера")});
  deny(now - 86400000 * 3, {person("5", "Старый")});  // only in the 7-day window
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"?period=24H", 400, "period: допустимо 24h или 7d"},
                                         {"?period=1d", 400, "period: допустимо 24h или 7d"},
                                         {"?period=7%20d", 400, "period: допустимо 24h или 7d"}}) {
    Reply r = Do("GET", "/api/v1/access-denials" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body["error"], c.error);
  }
  Reply day = Do("GET", "/api/v1/access-denials");
  ASSERT_EQ(day.status, 200) << day.raw;
  EXPECT_EQ(day.body["period"], "24h");
  EXPECT_EQ(day.body["fromMs"], now - 86400000);
  EXPECT_EQ(day.body["toMs"], now);
  // One record of person 1, one unknown card, four of person 2, three of person 3, one with an
  // unreadable id and one of person 4 make 11.
  EXPECT_EQ(day.body["total"], 11);
  // Recognised by the reason code for a card that was not found, not by the missing person.
  EXPECT_EQ(day.body["unknownCards"], 1);
  EXPECT_EQ(
      json::Write(day.body["persons"]),
      R"([{"personId":2,"personName":"Борис","count":4},{"personId":3,"personName":"Персона #3","count":3},)"
      R"({"personId":1,"personName":"Анна Новая","count":1},{"personId":4,"personName":"Вера","count":1}])");
  Reply week = Do("GET", "/api/v1/access-denials?period=7d");
  // The week adds the one denial from three days ago: 11 + 1 = 12.
  EXPECT_EQ(week.body["total"], 12);
  // Without a journal the report is unavailable.
  Options o = BaseOptions();
  o.journal_db = nullptr;
  StartServer(o);
  EXPECT_EQ(Do("GET", "/api/v1/access-denials").status, 503);
}

TEST_F(JournaledTest, PassesExpiringInCalendarDaysAcrossDaylightSavingChange) {
  ScopedTZ tz("Europe/Berlin");
  StartServer(BaseOptions());
  server_->SetClockForTest([] { return LocalTime(2026, 3, 28, 23, 30); });
  Exec(perm_, "INSERT INTO persons(person_id, display_name) VALUES (1, 'Анна'), (2, '')");
  // Of these seven passes the seven-day report takes four. One ends on 5 April, a day too late;
  // one starts on 30 March and is not valid yet; and one is suspended.
  Exec(perm_,
       "INSERT INTO passes(person_id, state, valid_from, valid_to) VALUES "
       "(1, 'active', NULL, '2026-03-29'), (2, 'active', NULL, '2026-03-28'), "
       "(1, 'active', NULL, '2026-04-04'), (1, 'active', NULL, '2026-04-05'), "
       "(1, 'active', '2026-03-30', '2026-03-31'), (1, 'suspended', NULL, '2026-03-30'), "
       "(1, 'active', NULL, '2026-03-30T10:00:00')");
  // The value is compared as text, so a leading zero or a space is refused although the number
  // would be 7.
  for (const char* bad : {"?days=14", "?days=07", "?days=%207"}) {
    Reply r = Do("GET", std::string("/api/v1/passes-expiring") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["error"], "days: допустимо 30 или 7");
  }
  Reply r = Do("GET", "/api/v1/passes-expiring?days=7");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["days"], 7);
  // The window starts at local midnight of today, not at the time of the request, so a pass that
  // ends today is still listed.
  EXPECT_EQ(r.body["fromMs"], std::chrono::duration_cast<milliseconds>(
                                  LocalTime(2026, 3, 28, 0, 0).time_since_epoch())
                                  .count());
  // Eight local days, one of them 23 hours long.
  EXPECT_EQ(r.body["toMs"].get<int64_t>() - r.body["fromMs"].get<int64_t>(),
            (8 * 24 - 1) * 3600000LL);
  // In order of their end: 28 March, 29 March, 30 March with a time, and 4 April.
  EXPECT_EQ(r.body["total"], 4);
  ASSERT_EQ(r.body["items"].size(), 4u);
  EXPECT_EQ(r.body["items"][0]["personName"], "Персона #2");
  EXPECT_EQ(r.body["items"][0]["daysLeft"], 0);
  EXPECT_EQ(r.body["items"][1]["daysLeft"], 1);  // tomorrow, though the night has 23 hours
  EXPECT_EQ(r.body["items"][1]["validUntilMs"], std::chrono::duration_cast<milliseconds>(
                                                    LocalTime(2026, 3, 29, 0, 0).time_since_epoch())
                                                    .count());
  EXPECT_EQ(r.body["items"][2]["validUntilMs"], 0);  // a time part: counted by its date, not read
  EXPECT_EQ(r.body["items"][2]["daysLeft"], 0);
  EXPECT_EQ(r.body["items"][3]["daysLeft"], 7);
  // The default of 30 days also reaches the pass that ends on 5 April, so the total rises from 4
  // to 5.
  EXPECT_EQ(Do("GET", "/api/v1/passes-expiring").body["total"], 5);
}

TEST_F(JournaledTest, ServiceTimelineSegmentsPerRetainedService) {
  const int64_t now = 1'800'000'000'000, from = now - 86400000;
  Options o = BaseOptions();
  StartServer(o);
  server_->SetClockForTest(
      [&] { return std::chrono::system_clock::time_point(milliseconds(now)); });
  const std::string svc = "FEMO/state/3905/service/";
  // Three of these ids give no row: line number 0, a line number that is a text, and an empty
  // behavior instance. The other four become the rows, sorted by key.
  for (const char* id : {"svc_osdp:3:standby", "svc_behavior:a", "svc_osdp:0", "svc_osdp:x",
                         "svc_behavior:", "svc_back", "svc_osdp:4"}) {
    server_->snapshot().OnServiceState(svc + id, Envelope({{"actualState", "running"}}));
  }
  auto inst = [](const char* role, const char* id) { return journalapi::Ref{role, role, id, ""}; };
  // Lies before the window, so it is not counted as a stop, but it tells that the service was down
  // when the window began.
  Append(from - 5000, "behavior.service_stopped", "ok", {inst("behavior_instance", "a")});
  Append(from + 1000, "behavior.service_started", "ok", {inst("behavior_instance", "a")});
  // A start while the service is already up raises the number of starts to 2 and opens no new
  // segment.
  Append(from + 2000, "behavior.service_started", "ok", {inst("behavior_instance", "a")});
  // The journal names the instance "i-3-standby" and the retained state "svc_osdp:3:standby"; the
  // report has to match the two.
  Append(from + 3000, "osdp.service_started", "ok", {inst("osdp_instance", "i-3-standby")});
  Append(from + 4000, "osdp.service_started", "ok",
         {inst("osdp_instance", "i-9")});  // no retained state
  // The two encoded spaces around 7d are accepted on this route.
  Reply r = Do("GET", "/api/v1/service-timeline?period=%207d%20");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["period"], "7d");
  EXPECT_EQ(r.body["toMs"].get<int64_t>() - r.body["fromMs"].get<int64_t>(), 604800000);
  EXPECT_EQ(Do("GET", "/api/v1/service-timeline?period=1d").status, 400);
  r = Do("GET", "/api/v1/service-timeline");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::string> keys;
  for (const Json& s : r.body["services"]) keys.push_back(s["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"svc_back", "svc_behavior:a", "svc_osdp:3:standby",
                                            "svc_osdp:4"}));
  const Json& back = r.body["services"][0];
  // No journal events exist for this service, so its state is unknown for the whole window
  // although its retained state says running.
  EXPECT_EQ(json::Write(back["segments"]), "[{\"fromMs\":" + std::to_string(from) + ",\"toMs\":" +
                                               std::to_string(now) + ",\"state\":\"unknown\"}]");
  const Json& beh = r.body["services"][1];
  EXPECT_EQ(beh["label"], "Сервер доступа");
  EXPECT_EQ(beh["starts"], 2);
  EXPECT_EQ(beh["stops"], 0);
  // Down from the window's start to the first start event one second later, then up to the end.
  // The segments meet without a gap and cover the whole window.
  EXPECT_EQ(json::Write(beh["segments"]),
            "[{\"fromMs\":" + std::to_string(from) + ",\"toMs\":" + std::to_string(from + 1000) +
                ",\"state\":\"down\"},{\"fromMs\":" + std::to_string(from + 1000) +
                ",\"toMs\":" + std::to_string(now) + ",\"state\":\"up\"}]");
  EXPECT_EQ(r.body["services"][2]["label"], "Сервер OSDP линии 3 резерв");
  EXPECT_EQ(r.body["services"][2]["starts"], 1);
}

TEST_F(JournaledTest, LinkLossTimelinesOfDevicesAndAccessObjects) {
  const int64_t now = 1'800'000'000'000, from = now - 86400000, h = 3600000, m = 60000;
  StartServer(BaseOptions());
  server_->SetClockForTest(
      [&] { return std::chrono::system_clock::time_point(milliseconds(now)); });
  for (int i = 1; i <= 5; ++i) {
    Exec(hw_,
         "INSERT INTO devices(controller_serial, line_no, osdp_addr, enabled) VALUES('3905', 1, " +
             std::to_string(i) + ", " + (i == 5 ? "0" : "1") + ")");
  }
  Exec(
      hw_,
      "INSERT INTO access_objects(access_object_id, controller_serial, type, name, enabled) VALUES "
      "(1, '3905', 'test_kind', 'A', 1), (2, '3905', 'test_kind', 'B', 1), (3, '3905', "
      "'test_kind', 'C', 0)");
  // The first value of a row is the device and the fourth the access object: object 1 has devices
  // 1 and 2, and object 2 has devices 2 and 3. Device 4 is bound just to the disabled object 3.
  Exec(hw_,
       "INSERT INTO component_bindings VALUES (1, 'reader', 1, 1, 1), (2, 'reader', 1, 1, 2), "
       "(2, 'reader', 2, 2, 1), (3, 'reader', 1, 2, 2), (4, 'reader', 1, 3, 1)");
  auto dev = [](int64_t id) { return journalapi::Ref{"device", "device", std::to_string(id), ""}; };
  // Device 1: offline before the window, back 90 minutes after its start.
  Append(from - h, "device.comm_status", "failed", {dev(1)});
  Append(from + 90 * m, "device.comm_status", "ok", {dev(1)});
  // Device 2: failed, failed, ok inside hour 2 (2 h to 2 h 20 min), then 2 h 20 min to 2 h 30 min.
  Append(from + 2 * h, "device.comm_status", "failed", {dev(2)});
  Append(from + 2 * h + 5 * m, "device.comm_status", "failed", {dev(2)});
  Append(from + 2 * h + 20 * m, "device.comm_status", "ok", {dev(2)});
  // Device 4: an outage 30 minutes before the end, still open.
  Append(now - 30 * m, "device.comm_status", "failed", {dev(4)});
  // Device 3: bound to access object 2 only, overlaps device 2 from 2 h 10 min to 2 h 50 min.
  Append(from + 2 * h + 10 * m, "device.comm_status", "failed", {dev(3)});
  Append(from + 2 * h + 50 * m, "device.comm_status", "ok", {dev(3)});

  Reply r = Do("GET", "/api/v1/link-loss-timeline");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["bucketMs"], h);
  // Device 5 is disabled, which leaves four.
  EXPECT_EQ(r.body["devices"], 4);
  EXPECT_FALSE(r.body.contains("objects"));
  ASSERT_EQ(r.body["buckets"].size(), 24u);
  // The outage began an hour before the window, so it is not a new loss. Its length is counted
  // from the window's start: 90 minutes are 5400 s, not the full 150 minutes.
  EXPECT_EQ(r.body["buckets"][0]["count"], 0);
  EXPECT_EQ(r.body["buckets"][0]["maxOfflineSec"], 5400);
  EXPECT_EQ(r.body["buckets"][2]["count"], 3);             // device 2 twice, device 3 once
  EXPECT_EQ(r.body["buckets"][2]["maxOfflineSec"], 2400);  // device 3: 40 minutes
  // The open outage lasts until the end of the window: 30 minutes, or 1800 s, in the last hour.
  EXPECT_EQ(r.body["buckets"][23]["count"], 1);
  EXPECT_EQ(r.body["buckets"][23]["maxOfflineSec"], 1800);
  EXPECT_EQ(Do("GET", "/api/v1/link-loss-timeline?period=%207d").status, 400);
  // One bucket per hour also for the week: 7 × 24 = 168.
  EXPECT_EQ(Do("GET", "/api/v1/link-loss-timeline?period=7d").body["buckets"].size(), 168u);

  Reply ao = Do("GET", "/api/v1/ao-link-loss-timeline");
  ASSERT_EQ(ao.status, 200) << ao.raw;
  EXPECT_EQ(ao.body["objects"], 2);
  // Devices 1, 2 and 3. Device 2 is shared by both objects and counts once, and device 4 belongs
  // to no charted object.
  EXPECT_EQ(ao.body["devices"], 3);
  // Object 1 (devices 1, 2): the outage from before the window is no new episode.
  EXPECT_EQ(ao.body["buckets"][0]["count"], 0);
  EXPECT_EQ(ao.body["buckets"][0]["maxOfflineSec"], 5400);
  // Both objects: one episode each in hour 2; object 2 merges devices 2 and 3 into 50 minutes.
  EXPECT_EQ(ao.body["buckets"][2]["count"], 2);
  EXPECT_EQ(ao.body["buckets"][2]["maxOfflineSec"], 3000);

  // With retained device states known, a device without one is not charted.
  auto broker = testing::MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  mqtt::DialOptions dial;
  dial.address = (*broker)->address();
  dial.client_id = "systemapi-linkloss";
  auto client = mqtt::Dial(dial);
  ASSERT_TRUE(client.ok());
  Options o = BaseOptions();
  // A real client is needed although the state below is fed by hand: without a subscription the
  // handler ignores the snapshot.
  o.mqtt_client = *client;
  StartServer(o);
  server_->SetClockForTest(
      [&] { return std::chrono::system_clock::time_point(milliseconds(now)); });
  server_->snapshot().OnLineState("FEMO/state/3905/line/effective/1/dev/2",
                                  Envelope({{"deviceId", 2}, {"comm", "online"}}));
  r = Do("GET", "/api/v1/link-loss-timeline");
  // Just device 2 has a state. The early outage of device 1 is gone from the chart, and hour 2
  // keeps the two failure records of device 2.
  EXPECT_EQ(r.body["devices"], 1);
  EXPECT_EQ(r.body["buckets"][0]["maxOfflineSec"], 0);
  EXPECT_EQ(r.body["buckets"][2]["count"], 2);
}

// ---- the shared rules of the records ----

TEST(Records, DomainSeverityAndObjectCut) {
  auto probe = [](const char* sev) {
    Probe p;
    p.severity = sev;
    return p;
  };
  struct Case {
    std::vector<const char*> severities;
    std::string severity;
    int64_t count;
  };
  // The worst severity wins in either order, red before amber. The count takes in red and amber
  // probes; ok and gray ones do not add to it, and a domain with nothing else is ok.
  for (const Case& c : std::vector<Case>{{{"ok", "gray", "amber"}, "amber", 1},
                                         {{"amber", "red"}, "red", 2},
                                         {{"red", "amber"}, "red", 2},
                                         {{"gray", "gray"}, "ok", 0},
                                         {{}, "ok", 0}}) {
    std::vector<Probe> items;
    for (const char* s : c.severities) items.push_back(probe(s));
    Domain d = FinishDomain("x", "X", "", items);
    EXPECT_EQ(d.severity, c.severity);
    EXPECT_EQ(d.attention_count, c.count);
  }
  Probe p;
  for (int i = 1; i <= 4; ++i) p.objects.push_back({i, "o", "", {}});
  // Four objects are cut to three and the total keeps the 4.
  CutObjectsView(p);
  EXPECT_EQ(p.objects.size(), 3u);
  EXPECT_EQ(p.objects_total, 4);
  // The second call finds three objects and has nothing to cut, so it leaves the total at 0, and
  // the JSON below then has no objectsTotal.
  p.objects_total = 0;
  CutObjectsView(p);
  EXPECT_EQ(p.objects_total, 0);
  // An object always carries its link object, also with an empty tool; id 0 is left out.
  EXPECT_EQ(
      json::Write(ToJson(p)),
      R"({"probeId":"","label":"","value":"","severity":"","objects":[{"id":1,"label":"o","actionLink":{"tool":""}},)"
      R"({"id":2,"label":"o","actionLink":{"tool":""}},{"id":3,"label":"o","actionLink":{"tool":""}}]})");
}

}  // namespace
}  // namespace acs::systemapi
