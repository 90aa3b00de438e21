/*
 * Checks the pure helpers against tables of inputs and expected results, the state payloads
 * against exact JSON, and SyncWithBroker against a real mosquitto process. The table tests add the
 * input to the failure message, so a failing row can be told from the others. ChildStates changes
 * one ManagedProcess step by step, so its later checks build on the fields set earlier. The broker
 * test depends on its order: freeze the broker, close a client, start the sync, let the broker run
 * again, stop it. It ends by using the stopped broker's address for the failure case.
 */
#include "svc_ctrl/internal/runtime/runtime.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/mutex.h"
#include "common/testing/concurrently.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/thread_state.h"
#include "common/testing/wait.h"
#include "svc_ctrl/internal/runtime/service.h"

namespace acs::svcctrl::runtime {
namespace {

TEST(BackoffTest, DoublesUpToTheCeiling) {
  struct Case {
    int64_t base, max, count, want;
  };
  // The sixth delay is 30000 rather than 32000, and count 60 stays there. A base of 60000 above
  // the ceiling holds for the first delay only. The last row doubles 1 up to 2^62, where one more
  // doubling would overflow, and must end at INT64_MAX.
  const std::vector<Case> cases = {
      {1000, 30000, 1, 1000},   {1000, 30000, 2, 2000},         {1000, 30000, 3, 4000},
      {1000, 30000, 5, 16000},  {1000, 30000, 6, 30000},        {1000, 30000, 60, 30000},
      {60000, 30000, 1, 60000}, {60000, 30000, 2, 30000},       {1000, 2000, 2, 2000},
      {1000, 1500, 2, 1500},    {1, INT64_MAX, 200, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextBackoffMs(c.base, c.max, c.count), c.want)
        << c.base << "/" << c.max << "/" << c.count;
  }
}

TEST(BackoffTest, TheBrokerIsRestartedAtOnceTheFirstTime) {
  // The delays lag one exit behind NextBackoffMs: exit 4 gets its third delay, 4000, and exit 7
  // its sixth, which is already the ceiling.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{1, 0},    {2, 1000},  {3, 2000},
                                                          {4, 4000}, {7, 30000}, {50, 30000}};
  for (const auto& [count, want] : cases)
    EXPECT_EQ(BrokerRestartDelayMs(1000, 30000, count), want) << count;
}

TEST(BackoffTest, ResetsAfterRunningTwiceTheCeiling) {
  struct Case {
    int64_t ran, max;
    bool want;
  };
  // Neighbouring values show that the limit itself counts: 59999 is too short for a ceiling of
  // 30000 and 60000 is enough. The last two rows take the two branches of the overflow check:
  // INT64_MAX / 2 can still be doubled, while INT64_MAX cannot.
  const std::vector<Case> cases = {
      {0, 30000, false},
      {59999, 30000, false},
      {60000, 30000, true},
      {3600000, 30000, true},
      {2399, 1200, false},
      {2400, 1200, true},
      {INT64_MAX, INT64_MAX, false},
      {INT64_MAX, INT64_MAX / 2, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BackoffResets(c.ran, c.max), c.want) << c.ran << "/" << c.max;
}

TEST(TopicTest, ServiceIds) {
  struct Case {
    std::string topic, cmd, state;
  };
  const std::vector<Case> cases = {
      {"FEMO/cmd/S1/service/svc_osdp:3", "svc_osdp:3", ""},
      {" FEMO/cmd/other/service/svc_back ", "svc_back", ""},  // the serial is not compared
      {"FEMO/state/S1/service/svc_ctrl", "", "svc_ctrl"},
      {"FEMO/cmd/S1/service/", "", ""},
      {"FEMO/cmd/S1/service", "", ""},
      {"FEMO/cmd/S1/service/a/b", "", ""},
      {"FEMO/cmd/S1/dev/3", "", ""},
  };
  // Every topic goes to both functions, so a command topic must also yield "" as a state topic and
  // the reverse. A missing id leaves four levels and "a/b" makes six; both are refused, as only
  // five are accepted.
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceIDFromTopic(c.topic), c.cmd) << c.topic;
    EXPECT_EQ(ServiceIDFromStateTopic(c.topic), c.state) << c.topic;
  }
}

TEST(BrokerProbeTest, Addresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tcp://10.0.0.1", "10.0.0.1:1883"},          {"tcp://10.0.0.1:1884", "10.0.0.1:1884"},
      {"tcp://[::1]:1884", "[::1]:1884"},           {"tcp://[::1]", "[::1]:1883"},
      {"127.0.0.1:1883", "127.0.0.1:1883"},         {" localhost:2000 ", "localhost:2000"},
      {"ssl://broker.local/", "broker.local:1883"},
  };
  for (const auto& [loc, want] : cases) EXPECT_EQ(BrokerProbeAddr(loc), want) << loc;
}

TEST(DurationTest, ShortForm) {
  // 3723500 is 3600000 + 120000 + 3500, hence "1h2m3.5s". 60000 shows that zero seconds are still
  // written, and 1001 that the leading zeros of the fraction survive.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},      {750, "750ms"},  {1000, "1s"},       {1500, "1.5s"},        {2000, "2s"},
      {30000, "30s"}, {60000, "1m0s"}, {90500, "1m30.5s"}, {3723500, "1h2m3.5s"}, {1001, "1.001s"}};
  for (const auto& [ms, want] : cases) EXPECT_EQ(FormatDurationMs(ms), want) << ms;
}

TEST(CommandTest, ProgramsAndArguments) {
  // The braces fill ProcessSpec in field order: service id, type, instance, line number, spec
  // hash. Reordering the struct's fields would change what these calls mean.
  auto back = CommandFor({"svc_back", "svc_back", "", 0, ""}, "/opt/acs", "/etc/q.yaml");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->path, "/opt/acs/bin/tolm-server");
  EXPECT_EQ(back->args, (std::vector<std::string>{"-config", "/etc/q.yaml"}));
  auto osdp = CommandFor({"svc_osdp:3", "svc_osdp", "", 3, "h"}, "/opt/acs", "/etc/q.yaml");
  ASSERT_TRUE(osdp.ok());
  EXPECT_EQ(osdp->path, "/opt/acs/bin/svc_osdp");
  // Comparing the whole vector fixes the order too: "-config" and its path come before the option
  // of the type.
  EXPECT_EQ(osdp->args, (std::vector<std::string>{"-config", "/etc/q.yaml", "-line", "3"}));
  auto beh = CommandFor({"svc_behavior:2", "svc_behavior", "2", 0, ""}, "/opt/acs", "/q");
  ASSERT_TRUE(beh.ok());
  EXPECT_EQ(beh->args, (std::vector<std::string>{"-config", "/q", "-instance", "2"}));
  auto disc = CommandFor({"svc_discover:1", "svc_discover", "1", 0, ""}, "/opt/acs", "/q");
  ASSERT_TRUE(disc.ok());
  EXPECT_EQ(disc->path, "/opt/acs/bin/svc_discover");
  // The header names "mqtt_broker" as a service type, but CommandFor has no command for it and
  // answers with the error.
  EXPECT_EQ(CommandFor({"x", "mqtt_broker", "", 0, ""}, "/w", "/q").status().message(),
            "unsupported service type \"mqtt_broker\"");
}

TEST(StatePayloadTest, ChildStates) {
  // One fixed time is passed to every call, so the back-off checks do not depend on how fast the
  // test runs.
  const auto now = std::chrono::steady_clock::now();
  ManagedProcess p;
  p.spec = {"svc_osdp:3", "svc_osdp", "", 3, "abc"};
  p.reason = "created";
  EXPECT_EQ(ProcessActualState(nullptr, now), "unknown");
  // Comparing the full text also proves what is left out: a child that never started has no pid,
  // no start time, no exit code and no error. The desired state was not set here, so "running" is
  // the default of ManagedProcess.
  EXPECT_EQ(
      json::Write(ProcessStatePayload(p, now)),
      R"({"actualState":"stopped","desiredState":"running","health":"degraded","lineNo":3,)"
      R"("reason":"created","restartCount":0,"serviceId":"svc_osdp:3","serviceType":"svc_osdp","specHash":"abc"})");

  // In back-off after an exit: no pid, the exit code and error shown.
  p.restart_count = 2;
  p.last_exit_code = 3;
  p.last_exit_err = "exit status 3";
  p.reason = "process_exit";
  // One second ahead of `now` means "backoff". The check at `now` plus two seconds lies past it
  // and gives "stopped", although the desired state is still "running".
  p.next_start_at = now + std::chrono::seconds(1);
  p.started_at = std::chrono::system_clock::time_point(std::chrono::seconds(1797300000));
  json::Json j = ProcessStatePayload(p, now);
  EXPECT_EQ(j["actualState"], "backoff");
  EXPECT_EQ(j["health"], "degraded");
  EXPECT_EQ(j["lastExitCode"], 3);
  EXPECT_EQ(j["lastError"], "exit status 3");
  EXPECT_EQ(j["startedAt"], "2026-12-15T02:00:00Z");
  EXPECT_FALSE(j.contains("pid"));
  EXPECT_EQ(ProcessActualState(&p, now + std::chrono::seconds(2)), "stopped");

  // Stopped by an operator.
  p.desired_state = "stopped";
  p.reason = "manual_stop";
  // The next start is still one second ahead, so this also shows that a desired state of "stopped"
  // wins over a pending back-off.
  j = ProcessStatePayload(p, now);
  EXPECT_EQ(j["actualState"], "stopped");
  EXPECT_EQ(j["health"], "offline");

  // An instance id and line number 0 are the opposite of the OSDP child above: "instanceId"
  // appears and "lineNo" is left out.
  ManagedProcess beh;
  beh.spec = {"svc_behavior:1", "svc_behavior", "1", 0, "instance:1"};
  j = ProcessStatePayload(beh, now);
  EXPECT_EQ(j["instanceId"], "1");
  EXPECT_FALSE(j.contains("lineNo"));

  // InitMQTT registers a payload with these same state, health and reason values as the
  // supervisor's last will.
  EXPECT_EQ(json::Write(SupervisorStatePayload("offline", "offline", "lwt_disconnect", 42)),
            R"({"actualState":"offline","desiredState":"running","health":"offline","pid":42,)"
            R"("reason":"lwt_disconnect","serviceId":"svc_ctrl","serviceType":"svc_ctrl"})");
}

// mosquitto publishes the last will of every client still connected when it terminates. A client
// closed while the broker was stalled has its DISCONNECT still unread; SyncWithBroker returns only
// once the broker has read it, so a stop after it publishes no will of that client.
TEST(SyncWithBrokerTest, WaitsUntilAStalledBrokerHasTakenADisconnect) {
  auto broker = testing::MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  // Returns null when the dial fails. EXPECT is used because ASSERT returns without a value and so
  // cannot stand in a lambda that returns one. The process id in the client id keeps test
  // processes running side by side apart.
  auto dial = [&](const std::string& id, const std::string& will_topic) {
    mqtt::DialOptions o;
    o.address = (*broker)->host_port();
    o.client_id = id + "-" + std::to_string(::getpid());
    if (!will_topic.empty()) o.last_will = mqtt::LastWill{will_topic, "offline", false};
    auto c = mqtt::Dial(o);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : nullptr;
  };
  // Dialled at once (see RunConcurrently).
  std::shared_ptr<mqtt::Client> watcher, closed,
      kept;  // `kept` is still connected at the stop: its will comes
  // Each task writes only its own pointer. The combined status is ignored because the check of the
  // three pointers below covers a failed dial.
  testing::RunConcurrently({[&] {
                              watcher = dial("sync-watch", "");
                              return Status::Ok();
                            },
                            [&] {
                              closed = dial("sync-closed", "will/closed");
                              return Status::Ok();
                            },
                            [&] {
                              kept = dial("sync-kept", "will/kept");
                              return Status::Ok();
                            }})
      .IgnoreError();
  ASSERT_TRUE(watcher && closed && kept);
  // The subscription callback adds topics while the test body reads them, possibly on another
  // thread, so both take the lock.
  struct Wills {
    Mutex mu;
    std::vector<std::string> topics GUARDED_BY(mu);
  } wills;
  // The filter matches both will topics, so an unwanted will of `closed` would be recorded as
  // well. The subscription has to be in place before the broker is frozen.
  ASSERT_TRUE(mqtt::Subscribe(watcher, "will/+", [&](const std::string& topic, const std::string&) {
                MutexLock lock(wills.mu);
                wills.topics.push_back(topic);
              }).ok());

  const pid_t pid = (*broker)->pid();
  // A frozen process reads nothing, but the kernel still takes in data on its sockets. That is how
  // the DISCONNECT below can arrive and stay unread.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  mqtt::Close(closed);  // the DISCONNECT waits unread
  // `done` and `tid` are polled while the thread runs and so are atomic. `st` is plain because it
  // is read only after the join.
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  Status st;
  std::thread sync([&] {
    // Published so that the test body can ask whether this thread sleeps; 0 means that it has not
    // started yet.
    tid = testing::CurrentThreadId();
    // The wait must be longer than the broker stays frozen, or the sync would end with the
    // connection's error instead of succeeding.
    st = SyncWithBroker((*broker)->address(), "sync-probe-" + std::to_string(::getpid()),
                        std::chrono::seconds(20));
    done = true;
  });
  // The sync waits for the broker's answer (its thread sleeps) and does not return meanwhile.
  EXPECT_TRUE(testing::WaitUntil([&] { return done || (tid != 0 && testing::ThreadSleeps(tid)); }));
  EXPECT_FALSE(done) << "returned while the broker could not answer";
  // Must come before the join: with the broker frozen, the sync could end only by running out its
  // own wait.
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  sync.join();
  EXPECT_TRUE(st.ok()) << st.message();

  ASSERT_TRUE((*broker)->Stop().ok());
  // The will reaches the watcher through its callback, which may run after Stop has returned, so
  // the test polls for it.
  EXPECT_TRUE(testing::WaitUntil([&] {
    MutexLock lock(wills.mu);
    return !wills.topics.empty();
  }));
  {
    MutexLock lock(wills.mu);
    // The will of `kept` proves that the broker does publish wills when it stops, which gives the
    // absence of "will/closed" its meaning.
    EXPECT_EQ(wills.topics, std::vector<std::string>{"will/kept"});
  }
  mqtt::Close(kept);
  mqtt::Close(watcher);

  // No broker at all: the dial's error after the wait.
  EXPECT_FALSE(
      SyncWithBroker((*broker)->address(), "sync-none", std::chrono::milliseconds(200)).ok());
}

}  // namespace
}  // namespace acs::svcctrl::runtime
