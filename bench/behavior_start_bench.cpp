// Behaviour service start-up at site scale, for each site size given (persons; default 1000,
// 10000 and 100000), on a broker on loopback and a stand-in back end that serves a permission
// slice shaped as the back end writes it (one card, a PIN factor and one pass of 30 objects per
// person):
//  - a plain parse of the same document text (a JSON tree that does not keep member order), the
//    peer the start-up is measured against;
//  - start to first decision: from the service's construction to the first relay command that
//    answers a card published as the OSDP service would (download, parse, snapshot build, session
//    reload and subscriptions included; a card is published every 20 ms until one is answered);
//  - the memory the service keeps once idle (resident size of this process after the first
//    decision, less the resident size before the service was built), beside the document's size;
//  - a permission change (version raised, change notice published): the time until the service
//    reports the new version, and the relock delay of a 0.5 s door grant started with the notice,
//    beside the same grant with no reload running (the timers must not wait for the reload).
// The machine's load and the sizes are printed beside the figures.
// Usage: bench_behavior_start_bench [persons...]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/behavior_bench_setup.h"
#include "bench/bench_conditions.h"
#include "common/fieldsvc/backclient.h"
#include "common/fieldsvc/mqtt.h"
#include "common/http/server.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/mqtt/topics.h"
#include "common/sync/mutex.h"
#include "common/testing/mosquitto_broker.h"
#include "svc_behavior/internal/engine/permslice.h"
#include "svc_behavior/internal/engine/service.h"
#include "svc_behavior/internal/runtime/door.h"

namespace {

using acs::json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace b = acs::behavior;

// The configuration covers doors 1 to kDoors, while the permission slice describes objects 1 to
// kObjects. Object 1 has to lie in both ranges, since every card is read there and every pass
// opens it.
constexpr int kObjects = 1000, kDoors = 100, kPassObjects = 30;

// Bytes the heap holds in use (freed memory the heap keeps for reuse is not counted).
double HeapInUseMiB() {
  // Large blocks that malloc maps on their own are counted in hblkhd and not in uordblks, so the
  // two are added. Without the second term the big document strings would be missing from the
  // figure.
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0;
}

// Scans the status file for the VmRSS line. The prefix is 6 characters long; atol then skips the
// blanks and stops before the unit. Returns 0 when the file or the line is absent.
long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// The permission slice text, written member by member as the back end writes it (no tree).
std::string PermSliceText(int persons, int64_t version) {
  std::string out;
  // Reserves 900 bytes a person plus 1 MiB up front, so that a text for 100000 persons is not
  // copied again and again as it grows.
  out.reserve(static_cast<size_t>(persons) * 900 + (1 << 20));
  char buf[512];
  // Writes one member named `name` whose value is an object with an entry for each person from 1
  // up; `each` appends the entry to `out`. Commas between entries are put in here, but the comma
  // between two sections is the caller's. An entry formatted through `buf` must stay under 512
  // characters, or snprintf cuts it and the JSON breaks.
  auto section = [&](const char* name, auto each) {
    out += '"';
    out += name;
    out += "\":{";
    for (int p = 1; p <= persons; ++p) {
      if (p > 1) out += ',';
      each(p);
    }
    out += '}';
  };
  // Run finds the version by searching for the first "version":1, in this text, so the member must
  // keep this exact spelling, with no blanks.
  std::snprintf(buf, sizeof buf,
                "{\"schema\":\"permSlice.v2\",\"controllerSerial\":\"C1\",\"version\":%lld,"
                "\"contentHash\":\"sha256:5f0c1e\",\"generatedAt\":\"2026-01-10T08:00:00Z\",",
                static_cast<long long>(version));
  out += buf;
  // The key uses the same BehaviorCard helper as the published card read, so the two codes agree:
  // person 1 is "card|00000001", person 255 is "card|000000ff". Identifier, person and pass share
  // one number throughout the slice, which keeps the links between sections one to one.
  section("identifiersByCode", [&](int p) {
    std::snprintf(buf, sizeof buf,
                  "\"card|%s\":{\"identifierId\":%d,\"personId\":%d,\"state\":\"active\",\"kind\":"
                  "\"ordinary\","
                  "\"validFrom\":\"2020-01-01\",\"validTo\":\"2099-12-31\"}",
                  acs::bench::BehaviorCard(p).c_str(), p, p);
    out += buf;
  });
  out += ',';
  // Everyone carries the same PIN verifier and salt. The bench publishes card reads only, so these
  // strings add size to the document and no PIN is ever entered.
  section("personsById", [&](int p) {
    std::snprintf(
        buf, sizeof buf,
        "\"%d\":{\"personId\":%d,\"state\":\"active\",\"displayName\":\"Person number "
        "%d\",\"kind\":\"employee\","
        "\"requiresEscort\":false,\"canEscort\":false,\"authFactors\":{\"pin\":{\"factorType\":"
        "\"pin\","
        "\"algorithm\":\"argon2id\",\"verifier\":\"q1LwZ3d9kY8eJm0rT5vXc2bN7aGh4sUf6pDi1oEy3Qw\","
        "\"salt\":\"c2FsdHNhbHRzYWx0c2FsdA\",\"status\":\"active\",\"pinLength\":4}}}",
        p, p, p);
    out += buf;
  });
  out += ',';
  section("passesById", [&](int p) {
    std::snprintf(
        buf, sizeof buf,
        "\"%d\":{\"passId\":%d,\"personId\":%d,\"state\":\"active\",\"number\":\"P-%07d\","
        "\"validFrom\":\"2020-01-01\",\"validTo\":\"2099-12-31\",\"timeMode\":\"normal\","
        "\"ignoreTime\":false}",
        p, p, p, p);
    out += buf;
  });
  out += ',';
  section("personToPassIds", [&](int p) {
    std::snprintf(buf, sizeof buf, "\"%d\":[%d]", p, p);
    out += buf;
  });
  out += ',';
  section("passToIdentifierIds", [&](int p) {
    std::snprintf(buf, sizeof buf, "\"%d\":[%d]", p, p);
    out += buf;
  });
  out += ',';
  section("passToAccessObjectIds", [&](int p) {
    std::snprintf(buf, sizeof buf, "\"%d\":[", p);
    out += buf;
    // Every pass opens the door every card is read at (object 1) and 29 more.
    for (int k = 0; k < kPassObjects; ++k) {
      // The modulo keeps numbers within 1 to kObjects and spreads them by person. For person 1, k
      // = 0 gives object 1, k = 1 gives 1 + 38 = 39 and k = 29 gives 1 + 906 = 907.
      std::snprintf(buf, sizeof buf, "%s%d", k ? "," : "",
                    k == 0 ? 1 : 1 + (p * 7 + k * 31) % kObjects);
      out += buf;
    }
    out += ']';
  });
  out += ',';
  section("passToTagIds", [&](int p) {
    // Twenty floor tags are shared out by remainder, so person 20 gets floor-0 and person 21
    // floor-1. The tag to object map written below is empty, so tags add no objects to a pass.
    std::snprintf(buf, sizeof buf, "\"%d\":[\"staff\",\"floor-%d\"]", p, p % 20);
    out += buf;
  });
  const std::string day(288, '1');
  out += ",\"tagToAccessObjectIds\":{},\"accessObjectTimeProfiles\":{\"pool\":[{\"normal\":\"" +
         day + "\",\"short\":\"" + day + "\",\"extended\":\"" + day + "\"}],\"idx\":{";
  // The pool holds a single profile and every object points at its index 0, so the time profiles
  // cost one entry in the pool however many objects there are.
  for (int ao = 1; ao <= kObjects; ++ao) {
    std::snprintf(buf, sizeof buf, "%s\"%d\":0", ao > 1 ? "," : "", ao);
    out += buf;
  }
  out += "}},\"aoMeta\":{";
  for (int ao = 1; ao <= kObjects; ++ao) {
    std::snprintf(buf, sizeof buf,
                  "%s\"%d\":{\"identificationMode\":\"card\",\"modeModel\":\"door\"}",
                  ao > 1 ? "," : "", ao);
    out += buf;
  }
  out +=
      "},\"productionCalendarWindow\":[],\"aoPerimeters\":{},\"perimeters\":{},\"conditions\":{},"
      "\"aoConditionSets\":{},\"aoConditionRequiresAbsent\":{},\"aoConditionRequiresPresent\":{},"
      "\"quotaRules\":{},\"aoQuotaSpend\":{},\"routes\":{},\"aoRoutes\":{},\"passRoutes\":{},"
      "\"presenceZones\":{},\"aoPresence\":{},\"personPresence\":{}}";
  return out;
}

// Reads payload.data.permVersion from an event. Text that does not parse, a missing level or a
// value that is not an integer gives 0 instead of an error, so the subscription handler can call
// it on whatever arrives.
int64_t PermVersionOf(const std::string& payload) {
  auto m = acs::json::Parse(payload);
  if (!m.ok() || !m->is_object() || !m->contains("payload")) return 0;
  const Json& p = (*m)["payload"];
  if (!p.is_object() || !p.contains("data") || !p["data"].is_object()) return 0;
  const Json& d = p["data"];
  return d.contains("permVersion") && d["permVersion"].is_number_integer()
             ? d["permVersion"].get<int64_t>()
             : 0;
}

int Run(int persons) {
  const std::string config = acs::json::Write(acs::bench::DoorsConfigSlice(kDoors));
  const std::string text1 = PermSliceText(persons, 1);
  std::printf(
      "--- %d persons, %d objects (%d doors configured), permission slice %.1f MiB; load %s\n",
      persons, kObjects, kDoors, text1.size() / 1048576.0, acs::bench::LoadAverage().c_str());

  {
    // Parsing is told not to throw, so bad text shows up as a discarded value and is printed as
    // FAILED. The enclosing block frees the tree before the next measurement starts.
    const auto t0 = Clock::now();
    auto plain = nlohmann::json::parse(text1, nullptr, false);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("plain parse of the document (member order not kept): %.3f s (%s)\n", s,
                plain.is_discarded() ? "FAILED" : "ok");
  }
  {
    const auto t0 = Clock::now();
    auto slice = b::engine::ParsePermSliceText(text1);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("the service's read of the document into its slice:   %.3f s (%s)\n", s,
                slice.ok() ? "ok" : slice.status().message().c_str());
  }
  // Hands the pages freed by the two parses back to the system where possible. Otherwise the
  // service would fill them again and its resident growth would look smaller than it is.
  malloc_trim(0);

  auto broker = acs::testing::MosquittoBroker::Start();
  if (!broker.ok()) return std::fprintf(stderr, "%s\n", broker.status().message().c_str()), 1;
  const std::string addr = (*broker)->address();

  // The document served: its version is raised by a permission change.
  struct Served {
    acs::Mutex mu;
    // A request copies this pointer under the lock and sends the text after letting go. A
    // permission change swaps in a new string and never edits the old one, so a download in
    // progress keeps a whole, consistent document.
    std::shared_ptr<const std::string> text GUARDED_BY(mu);
  } served;
  {
    acs::MutexLock l(served.mu);
    served.text = std::make_shared<const std::string>(text1);
  }
  std::atomic<int64_t> version{1};
  // The offset of the version digit itself: "version": with its quotes and colon is 10 characters
  // long.
  const size_t version_at = text1.find("\"version\":1,") + 10;
  acs::http::ServerOptions o;
  // Port 0 lets the system pick a free port; BoundAddress tells which one once Listen has
  // succeeded.
  o.addr = "127.0.0.1:0";
  acs::http::Server back(o, [&](acs::http::ResponseWriter& w, acs::http::Request& r) {
    // Stays null unless one of the paths below matches, and null is answered with 404.
    std::shared_ptr<const std::string> body;
    if (r.path == "/api/hw/api/v1/behavior/config")
      body = std::make_shared<const std::string>(config);
    if (r.path == "/api/perm/api/v1/behavior/perm-slice") {
      acs::MutexLock l(served.mu);
      body = served.text;
    }
    if (r.path == "/api/perm/api/v1/behavior/perm-version")
      body = std::make_shared<const std::string>("{\"version\":" + std::to_string(version.load()) +
                                                 "}");
    if (r.path == "/api/access-runtime/api/v1/ao-sessions")
      body = std::make_shared<const std::string>("{\"controllerSerial\":\"C1\",\"items\":[]}");
    if (r.path.starts_with("/api/access-runtime/api/v1/ao-sessions/")) {
      // A session sent here is echoed back with the controller serial filled in, and nothing is
      // kept. An empty body, bad JSON or JSON that is not an object is answered as an object
      // holding just the serial.
      auto sent = r.ReadBody();
      auto parsed =
          sent.ok() && !sent->empty() ? acs::json::Parse(*sent) : acs::Result<Json>(Json::object());
      Json stored = parsed.ok() && parsed->is_object() ? *parsed : Json::object();
      stored["controllerSerial"] = "C1";
      body = std::make_shared<const std::string>(acs::json::Write(stored));
    }
    if (!body) return w.WriteHeader(404);
    w.headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(*body);
  });
  if (!back.Listen().ok()) return 1;
  std::thread serve([&] { back.Serve().IgnoreError(); });

  {
    acs::fieldsvc::BackClient peer("http://" + back.BoundAddress(), "",
                                   std::chrono::milliseconds(60000));
    const auto t0 = Clock::now();
    auto got = peer.Get("/api/perm/api/v1/behavior/perm-slice?controllerSerial=C1");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("download of the document from the stand-in back end:  %.3f s (%zu bytes)\n", s,
                got.ok() ? got->body.size() : 0);
  }
  // The downloaded copy has been freed by now; trim again before the resident baseline is read.
  malloc_trim(0);

  acs::bench::MqttPair clients;
  if (!clients.Dial(addr, "start-bench")) return 1;
  const auto& pub = clients.pub;
  acs::bench::MessageCatcher relay, reloaded;
  acs::bench::CatchRelayCommands(clients.sub, relay);
  acs::mqtt::Subscribe(clients.sub, acs::mqtt::topics::Event("C1", "behavior", "1"),
                       [&](const std::string&, const std::string& p) {
                         if (p.find("config_reloaded") == std::string::npos) return;
                         // Keyed by version, for example "v2", so a permission change can wait for
                         // its own reload, while Count still covers every reload.
                         reloaded.Got("v" + std::to_string(PermVersionOf(p)));
                       })
      .IgnoreError();
  const std::string card = acs::bench::CardReadAtDoorOne(1);

  // Both baselines are read with the document, the served copy, the back end and the two clients
  // already in place, so the growth measured later leaves them out.
  const long rss_before = ResidentKiB();
  const double heap_before = HeapInUseMiB();
  const auto t0 = Clock::now();
  acs::bench::RunningBehavior service;
  if (!service.Start(addr, back.BoundAddress(), "svc_behavior_start_bench")) return 1;
  bool answered = false;
  while (!answered && Clock::now() - t0 < 600s) {
    // The count is taken before publishing, so an answer that arrives before the wait begins still
    // ends it. The 20 ms is only the pause between cards: a relay command wakes the wait at once,
    // so the figure is not rounded up to it.
    const int seen = relay.Count();
    acs::mqtt::Publish(pub, "FEMO/event/C1/access_obj/1", card, false).IgnoreError();
    answered = relay.WaitBeyond(seen, 20ms);
  }
  const double start_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!answered) {
    std::printf("start to first decision: no decision within 600 s\n");
  } else {
    std::printf("start to first decision: %.3f s\n", start_s);
  }
  std::fflush(stdout);
  // Idle: the start-up's own reload ("subscribed") has run.
  for (int i = 0; i < 600 && reloaded.Count() < 2; ++i) std::this_thread::sleep_for(100ms);
  // The wait above gives up after about 60 s, so the memory figures are printed even if two
  // reloads were never reported. The extra second lets the process settle.
  std::this_thread::sleep_for(1s);
  const long rss_idle = ResidentKiB();
  const double heap_idle = HeapInUseMiB() - heap_before, doc_mib = text1.size() / 1048576.0;
  std::printf(
      "idle memory of the service: heap in use %.0f MiB (%.2fx the document); resident size grew "
      "by %.0f "
      "MiB (%.2fx; freed memory of the figures above is reused first)\n",
      heap_idle, heap_idle / doc_mib, (rss_idle - rss_before) / 1024.0,
      (rss_idle - rss_before) / 1024.0 / doc_mib);

  // A ready-made decision handed straight to the door machine, so the relock figures time the
  // door's timer and not the card check.
  b::runtime::Decision d;
  d.granted = true;
  d.result = "granted";
  d.reason_code = "grant.pass_match";
  // Starts a 500 ms grant on door 1 and returns the ms until the relay command that closes it
  // reaches the subscriber, or -1 after 600 s. The 500 ms is included: 520 means 20 ms late. Each
  // `sid` must be new, because WaitKey returns at once for a key already seen.
  auto relock = [&](const std::string& sid) -> double {
    const auto g0 = Clock::now();
    service.service().machines().doors.StartGrant(1, sid, "", 500, d);
    auto at = relay.WaitKey(sid + "-lock-timeout-close", 600s);
    return at ? std::chrono::duration<double, std::milli>(*at - g0).count() : -1;
  };
  const char* env_changes = std::getenv("BENCH_CHANGES");
  // Three changes unless BENCH_CHANGES says otherwise; zero, negative or non-numeric values become
  // 1.
  const int changes = env_changes ? std::max(1, std::atoi(env_changes)) : 3;
  std::vector<double> quiet, during, applied_in;
  for (int i = 0; i < changes; ++i) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(300 + 350 * i));  // another phase of the timer round
    quiet.push_back(relock("start-bench-quiet-" + std::to_string(i)));
  }
  for (int i = 0; i < changes; ++i) {
    // The same pauses as in the quiet loop (300, 650, 1000 ms and so on), so the two sets of
    // relock times are comparable.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 350 * i));
    const int64_t v = version.load() + 1;
    // The copy is built outside the lock, and one byte of it is overwritten, so the version has to
    // be a single digit. With three changes it goes from 1 to 2, 3 and 4.
    auto next = std::make_shared<std::string>(text1);
    (*next)[version_at] = static_cast<char>('0' + v % 10);
    {
      acs::MutexLock l(served.mu);
      served.text = std::move(next);
    }
    // Raised after the new text is in place and before the notice goes out, so whoever sees the
    // new version number can already download the document that carries it.
    version = v % 10;
    const auto c0 = Clock::now();
    acs::mqtt::Publish(pub, "FEMO/perm_change/C1/pass_change", "{}", false).IgnoreError();
    during.push_back(relock("start-bench-reload-" + std::to_string(i)));
    // The relock above blocks for at least the half second of the grant while the reload goes on.
    // The catcher noted the arrival time when the event came, so asking for it late does not
    // lengthen the figure.
    auto at = reloaded.WaitKey("v" + std::to_string(v % 10), 600s);
    applied_in.push_back(at ? std::chrono::duration<double>(*at - c0).count() : -1);
  }
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / v.size();
  };
  auto max = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  std::printf(
      "permission change (%d): applied in mean %.3f s, max %.3f s; relock of a 0.5 s grant started "
      "with the "
      "notice: mean %.0f ms, max %.0f ms; with no reload: mean %.0f ms, max %.0f ms\n",
      changes, mean(applied_in), max(applied_in), mean(during), max(during), mean(quiet),
      max(quiet));
  acs::bench::PrintLoad("after the permission changes");

  // The order matters. The service goes first, while the broker and back end it talks to still
  // run. The clients close next, because their handlers write to the catchers, which are destroyed
  // before `clients` at the end of the scope. The back end is shut down last so that its serving
  // thread can be joined before the locals its handler refers to go away.
  service.Stop();
  clients.Close();
  back.Shutdown(Clock::now() + 2s).IgnoreError();
  serve.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  // Sizes below 1 and arguments that are not numbers become 1: person 1 must exist, as it is that
  // person's card the bench publishes.
  for (int i = 1; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = {1000, 10000, 100000};
  std::string shown;
  for (int persons : sizes) shown += (shown.empty() ? "" : ", ") + std::to_string(persons);
  acs::bench::PrintConditions("behaviour service start-up at " + shown + " persons, " +
                              std::to_string(kObjects) + " objects, " + std::to_string(kDoors) +
                              " doors configured");
  // Each size gets its own broker, back end and service, and the first size that fails ends the
  // program with its status.
  for (int persons : sizes)
    if (int rc = Run(persons); rc != 0) return rc;
  return 0;
}
