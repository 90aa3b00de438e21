// Behaviour service figures:
//  1. the snapshot build (the slice's text read into the typed slice, then compiled with the
//     configuration) of 100k persons with one card and one pass each and 1k access objects, and
//     card decisions per second on it (staged decision and the policy stamps, no live reads),
//     without and with the build counted;
//  2. on a broker on loopback, the time from a card event published as the OSDP service would to
//     the relay command the behaviour service publishes (p50, p99), beside the bare MQTT round
//     trip (publish to one client, receive on another) on the same broker;
//  3. the relock delay of a 0.5 s door grant (from the grant to the lock's close command) at a
//     controller with door, cabinet and barrier contacts (three baselines per reload, devices
//     that never reported): quiet, with a reload every second, and under a stream of change
//     notices (50 a second), each beside the quiet run (goal: within 1.2x).
// Usage: bench_behavior_bench [decisions] [rounds] [relock samples]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "bench/behavior_bench_setup.h"
#include "bench/bench_conditions.h"
#include "common/fieldsvc/mqtt.h"
#include "common/http/server.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/mosquitto_broker.h"
#include "svc_behavior/internal/engine/decision.h"
#include "svc_behavior/internal/engine/policies.h"
#include "svc_behavior/internal/engine/service.h"
#include "svc_behavior/internal/runtime/door.h"

namespace {

using acs::json::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace b = acs::behavior;

constexpr int kPersons = 100000, kObjects = 1000;

// Every person has one card and one pass for 10 objects; every object a schedule.
Json PermSlice(int persons, int objects) {
  Json ids = Json::object(), ps = Json::object(), passes = Json::object(), p2p = Json::object(),
       p2ao = Json::object();
  for (int p = 1; p <= persons; ++p) {
    const std::string id = std::to_string(p);
    ids["card|" + acs::bench::BehaviorCard(p)] = {
        {"identifierId", p}, {"personId", p}, {"state", "active"}, {"kind", "ordinary"}};
    ps[id] = {{"personId", p}, {"state", "active"}, {"displayName", "P"}};
    passes[id] = {{"passId", p}, {"personId", p}, {"state", "active"}, {"timeMode", "normal"}};
    p2p[id] = {p};
    Json aos = Json::array();
    for (int k = 0; k < 10; ++k) aos.push_back(1 + (p * 7 + k * 101) % objects);
    p2ao[id] = aos;
  }
  Json idx = Json::object();
  for (int ao = 1; ao <= objects; ++ao) idx[std::to_string(ao)] = 0;
  std::string day(288, '1');
  return {{"schema", "permSlice.v2"},
          {"controllerSerial", "C1"},
          {"version", 1},
          {"identifiersByCode", ids},
          {"personsById", ps},
          {"passesById", passes},
          {"personToPassIds", p2p},
          {"passToAccessObjectIds", p2ao},
          {"accessObjectTimeProfiles",
           {{"pool", Json::array({{{"normal", day}, {"short", day}, {"extended", day}}})},
            {"idx", idx}}}};
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Decisions(int n) {
  // The snapshot is built as the service builds it on a new slice: the slice's text read into its
  // typed form, then compiled with the configuration.
  const std::string text = acs::json::Write(PermSlice(kPersons, kObjects));
  Json config = acs::bench::DoorsConfigSlice(kObjects);
  const auto build0 = Clock::now();
  auto perm = b::engine::ParsePermSliceText(text);
  if (!perm.ok()) return (void)std::fprintf(stderr, "%s\n", perm.status().message().c_str());
  const double read_s = Seconds(build0);
  const auto compile0 = Clock::now();
  auto snap =
      b::engine::CompileSnapshot(&config, std::make_shared<b::engine::PermSlice>(std::move(*perm)));
  if (!snap.ok()) return (void)std::fprintf(stderr, "%s\n", snap.status().message().c_str());
  const double compile_s = Seconds(compile0), build_s = Seconds(build0);
  std::printf(
      "snapshot build: %d persons, %d objects, slice %.1f MiB: read %.3f s + compile %.3f s = %.3f "
      "s\n",
      kPersons, kObjects, static_cast<double>(text.size()) / 1048576.0, read_s, compile_s, build_s);
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, int>> reads;
  // One read in ten is of a card that is not enrolled; half of the rest at an object of the pass.
  for (int i = 0; i < n; ++i) {
    int person = 1 + static_cast<int>(rng() % (kPersons + kPersons / 10));
    int ao = 1 + static_cast<int>(rng() % kObjects);
    if (rng() % 2 == 0) ao = 1 + (person * 7 + static_cast<int>(rng() % 10) * 101) % kObjects;
    reads.emplace_back(acs::bench::BehaviorCard(person), ao);
  }
  const auto now = std::chrono::system_clock::now();
  const b::engine::CheckTime at = b::engine::CheckTime::Local(now);
  int granted = 0;
  const auto t0 = Clock::now();
  for (const auto& [card, ao] : reads) {
    b::runtime::Decision d = b::engine::EvaluateCard(snap->get(), ao, 0, card, at);
    b::engine::PolicyContext c;
    c.snap = snap->get();
    c.now = now;
    c.ao = ao;
    c.direction = "in";
    d = b::engine::ApplyPolicyStages(c, std::move(d));
    granted += d.granted;
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "decisions: %d persons, %d objects: %d reads in %.3f s = %.0f decisions/s (%d granted); "
      "with the snapshot build: %.3f s = %.0f decisions/s\n",
      kPersons, kObjects, n, s, n / s, granted, build_s + s, n / (build_s + s));
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

int Latency(int rounds) {
  auto broker = acs::testing::MosquittoBroker::Start();
  if (!broker.ok()) return std::fprintf(stderr, "%s\n", broker.status().message().c_str()), 1;
  const std::string addr = (*broker)->address();

  // A stand-in back end holding one door and one card.
  const Json config = acs::bench::DoorsConfigSlice(1), perm = PermSlice(1, 1);
  acs::http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  acs::http::Server back(o, [&](acs::http::ResponseWriter& w, acs::http::Request& r) {
    const Json* body = nullptr;
    static const Json sessions = {{"items", Json::array()}}, version = {{"version", 1}};
    if (r.path == "/api/hw/api/v1/behavior/config") body = &config;
    if (r.path == "/api/perm/api/v1/behavior/perm-slice") body = &perm;
    if (r.path == "/api/perm/api/v1/behavior/perm-version") body = &version;
    if (r.path == "/api/access-runtime/api/v1/ao-sessions") body = &sessions;
    if (!body) return w.WriteHeader(404);
    w.headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(acs::json::Write(*body));
  });
  if (!back.Listen().ok()) return 1;
  std::thread serve([&] { back.Serve().IgnoreError(); });

  acs::bench::RunningBehavior service;
  if (!service.Start(addr, back.BoundAddress(), "svc_behavior_bench")) return 1;
  acs::bench::MqttPair clients;
  if (!clients.Dial(addr, "bench")) return 1;
  const auto& pub = clients.pub;
  acs::bench::MessageCatcher relay, echo;
  acs::bench::CatchRelayCommands(clients.sub, relay);
  acs::mqtt::Subscribe(clients.sub, "bench/echo", [&](const std::string&, const std::string&) {
    echo.Got();
  }).IgnoreError();

  const std::string card = acs::bench::CardReadAtDoorOne(1);
  // Until the service is subscribed and has its snapshot, cards go unanswered.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    int seen = relay.Count();
    acs::mqtt::Publish(pub, "FEMO/event/C1/access_obj/1", card, false).IgnoreError();
    ready = relay.WaitBeyond(seen, 200ms);
  }
  if (!ready) return std::fprintf(stderr, "the behaviour service never answered\n"), 1;

  std::vector<double> bare, pair, grant;
  for (int i = 0; i < rounds; ++i) {
    int seen = echo.Count();
    auto t0 = Clock::now();
    acs::mqtt::Publish(pub, "bench/echo", "{}", false).IgnoreError();
    if (echo.WaitBeyond(seen, 5s))
      bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // The service publishes several messages in a row; the second of two back-to-back publishes
    // shows what the connection adds to a message that follows another.
    seen = echo.Count();
    t0 = Clock::now();
    acs::mqtt::Publish(pub, "bench/other", "{}", false).IgnoreError();
    acs::mqtt::Publish(pub, "bench/echo", "{}", false).IgnoreError();
    if (echo.WaitBeyond(seen, 5s))
      pair.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    seen = relay.Count();
    t0 = Clock::now();
    acs::mqtt::Publish(pub, "FEMO/event/C1/access_obj/1", card, false).IgnoreError();
    if (relay.WaitBeyond(seen, 5s))
      grant.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Percentiles pb = Of(bare), pp = Of(pair), pg = Of(grant);
  std::printf("bare MQTT round trip:        rounds=%zu p50=%.3f ms p99=%.3f ms\n", bare.size(),
              pb.p50, pb.p99);
  std::printf("second of two publishes:     rounds=%zu p50=%.3f ms p99=%.3f ms\n", pair.size(),
              pp.p50, pp.p99);
  std::printf(
      "card event to relay command: rounds=%zu p50=%.3f ms p99=%.3f ms (p99 %.2fx the round "
      "trip)\n",
      grant.size(), pg.p50, pg.p99, pb.p99 > 0 ? pg.p99 / pb.p99 : 0.0);

  service.Stop();
  clients.Close();
  back.Shutdown(Clock::now() + 2s).IgnoreError();
  serve.join();
  return 0;
}

// A door (1) with a door contact, a key cabinet (3) and a barrier (4), each with contacts.
Json ContactsConfig() {
  auto comp = [](int ao, const char* type, int no, Json props) {
    return Json{{"accessObjectId", ao},
                {"componentType", type},
                {"componentAccObjNo", no},
                {"props", props}};
  };
  auto bind = [](int dev, const char* type, int dev_no, int ao, int no) {
    return Json{{"deviceId", dev},
                {"componentType", type},
                {"componentDevNo", dev_no},
                {"accessObjectId", ao},
                {"componentAccObjNo", no}};
  };
  Json aos =
      Json::array({{{"accessObjectId", 1}, {"type", "door"}, {"name", "D"}, {"enabled", true}},
                   {{"accessObjectId", 3}, {"type", "cabinet"}, {"name", "K"}, {"enabled", true}},
                   {{"accessObjectId", 4}, {"type", "barrier"}, {"name", "B"}, {"enabled", true}}});
  Json comps = Json::array(
      {comp(1, "reader", 0, Json::object()), comp(1, "relay", 0, Json::object()),
       comp(1, "contact", 1, {{"role", "doorClosed"}}), comp(3, "reader", 0, {{"role", "read"}}),
       comp(3, "relay", 0, {{"role", "lock"}}), comp(3, "contact", 1, {{"role", "doorClosed"}}),
       comp(3, "contact", 2, {{"role", "handleClosed"}}),
       comp(4, "reader", 0, {{"direction", "in"}}), comp(4, "relay", 0, {{"role", "drive"}}),
       comp(4, "contact", 1, {{"role", "safety"}}),
       comp(4, "contact", 2, {{"role", "barrierClosed"}})});
  Json binds = Json::array(
      {bind(1, "reader", 0, 1, 0), bind(1, "relay", 1, 1, 0), bind(2, "contact", 1, 1, 1),
       bind(3, "reader", 0, 3, 0), bind(3, "relay", 1, 3, 0), bind(5, "contact", 1, 3, 1),
       bind(5, "contact", 2, 3, 2), bind(4, "reader", 0, 4, 0), bind(4, "relay", 1, 4, 0),
       bind(6, "contact", 1, 4, 1), bind(6, "contact", 2, 4, 2)});
  return {{"controllerSerial", "C1"},
          {"accessObjects", aos},
          {"accessObjectComponents", comps},
          {"bindings", binds},
          {"accessObjectTags", Json::array()}};
}

int Relock(int samples) {
  auto broker = acs::testing::MosquittoBroker::Start();
  if (!broker.ok()) return std::fprintf(stderr, "%s\n", broker.status().message().c_str()), 1;
  const std::string addr = (*broker)->address();
  const Json config = ContactsConfig(), perm = PermSlice(1, 1);
  std::atomic<int> reloads{0};
  acs::http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  acs::http::Server back(o, [&](acs::http::ResponseWriter& w, acs::http::Request& r) {
    static const Json sessions = {{"controllerSerial", "C1"}, {"items", Json::array()}},
                      version = {{"version", 1}};
    Json body;
    if (r.path == "/api/hw/api/v1/behavior/config") body = config;
    if (r.path == "/api/perm/api/v1/behavior/perm-slice") body = perm;
    if (r.path == "/api/perm/api/v1/behavior/perm-version") body = version;
    if (r.path == "/api/access-runtime/api/v1/ao-sessions") {
      ++reloads;
      body = sessions;
    }
    if (r.path.starts_with("/api/access-runtime/api/v1/ao-sessions/")) {
      // The door's service session: a PUT is answered with what it stored, a DELETE with the id.
      auto sent = r.ReadBody();
      auto parsed =
          sent.ok() && !sent->empty() ? acs::json::Parse(*sent) : acs::Result<Json>(Json::object());
      body = parsed.ok() && parsed->is_object() ? *parsed : Json::object();
      body["accessObjectId"] = 1;
      body["controllerSerial"] = "C1";
    }
    if (body.is_null()) return w.WriteHeader(404);
    w.headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(acs::json::Write(body));
  });
  if (!back.Listen().ok()) return 1;
  std::thread serve([&] { back.Serve().IgnoreError(); });

  acs::bench::RunningBehavior service;
  if (!service.Start(addr, back.BoundAddress(), "svc_behavior_relock_bench")) return 1;
  acs::bench::MqttPair clients;
  if (!clients.Dial(addr, "relock-bench")) return 1;
  const auto& pub = clients.pub;
  // Arrival times of the door's relay commands by request id.
  acs::bench::MessageCatcher commands;
  acs::mqtt::Subscribe(
      clients.sub, "FEMO/cmd/C1/dev/1",
      [&](const std::string&, const std::string& p) { commands.Got(acs::bench::RequestIdOf(p)); })
      .IgnoreError();
  for (int i = 0; i < 200 && reloads.load() < 2; ++i)
    std::this_thread::sleep_for(50ms);  // start-up and "subscribed"
  std::this_thread::sleep_for(1s);

  std::mt19937 rng(11);
  b::runtime::Decision d;
  d.granted = true;
  d.result = "granted";
  d.reason_code = "grant.pass_match";
  auto run_samples = [&](const char* name, std::chrono::milliseconds notice_every) {
    std::atomic<bool> stop{false};
    std::thread notices([&] {
      if (notice_every.count() == 0) return;
      while (!stop) {
        acs::mqtt::Publish(pub, "FEMO/data_change/C1/bindings_change", "{}", false).IgnoreError();
        std::this_thread::sleep_for(notice_every);
      }
    });
    const int reloads_before = reloads.load();
    const auto started = Clock::now();
    std::vector<double> delays;
    int lost = 0;
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(rng() % 1000));  // any phase of the timer round
      const std::string sid = std::string("bench-") + name + "-" + std::to_string(i);
      const auto t0 = Clock::now();
      service.service().machines().doors.StartGrant(1, sid, "", 500, d);
      auto at = commands.WaitKey(sid + "-lock-timeout-close", 20s);
      if (!at) {
        ++lost;
        continue;
      }
      delays.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
    }
    stop = true;
    notices.join();
    const double secs = std::chrono::duration<double>(Clock::now() - started).count();
    double mean = 0;
    for (double v : delays) mean += v;
    mean = delays.empty() ? 0 : mean / delays.size();
    Percentiles p = Of(delays);
    const double max = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
    std::printf(
        "relock of a 0.5 s grant, %-22s samples=%zu lost=%d mean=%.0f ms p50=%.0f ms p99=%.0f ms "
        "max=%.0f ms "
        "(%.1f reloads/s)\n",
        name, delays.size(), lost, mean, p.p50, p.p99, max,
        (reloads.load() - reloads_before) / secs);
    std::fflush(stdout);
    return mean;
  };
  const double quiet = run_samples("quiet:", 0ms);
  const double reloading = run_samples("a reload every second:", 1000ms);
  const double stream = run_samples("50 notices a second:", 20ms);
  std::printf(
      "relock mean against the quiet run: reloads %.2fx, notices %.2fx (goal: within 1.2x)\n",
      quiet > 0 ? reloading / quiet : 0.0, quiet > 0 ? stream / quiet : 0.0);

  service.Stop();
  clients.Close();
  back.Shutdown(Clock::now() + 2s).IgnoreError();
  serve.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int decisions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  const int relock_samples = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  acs::bench::PrintConditions(std::to_string(decisions) + " decisions, " + std::to_string(rounds) +
                              " rounds, " + std::to_string(relock_samples) + " relock samples; " +
                              std::to_string(kPersons) + " persons, " + std::to_string(kObjects) +
                              " access objects");
  Decisions(decisions);
  acs::bench::PrintLoad("after the decisions");
  if (int rc = Latency(rounds); rc != 0) return rc;
  acs::bench::PrintLoad("after the latency part");
  const int rc = Relock(relock_samples);
  acs::bench::PrintLoad("at the end");
  return rc;
}
