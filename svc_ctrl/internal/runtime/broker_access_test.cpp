// The embedded broker's sign-in files: the programs' logins made once and kept private, the
// broker's hashed passwords, and a site's clients taken in without widening a program's rights;
// the back end's queue sized for the supervisor's longest absence; and, on a real broker, the back
// end's queued events kept, beyond the broker's own default bound, across the broker's restart.
#include "svc_ctrl/internal/runtime/broker_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <signal.h>

#include <chrono>
#include <set>
#include <vector>

#include "common/files/files.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/mutex.h"
#include "common/testing/child_process.h"
#include "common/testing/free_port.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace acs::svcctrl::runtime {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The example configuration's start, stop and longest restart delay.
const BrokerQueue kQueue = BrokerQueueFor(15000, 15000, 30000);

std::string Read(const std::string& path) {
  auto r = files::ReadWholeFile(path);
  return r.ok() ? *r : "";
}

void Write(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

TEST(BrokerLoginsTest, MadeOnceForEveryProgramAndKeptPrivate) {
  testing::TempDir dir("broker-logins");
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path() + "/mqtt_logins";
  auto first = EnsureBrokerLogins(path);
  ASSERT_TRUE(first.ok()) << first.status().message();
  for (const char* program : {"svc_ctrl", "svc_back", "svc_behavior", "svc_osdp", "svc_discover"}) {
    ASSERT_EQ(first->count(program), 1u) << program;
    EXPECT_EQ(first->at(program).size(), 48u);
  }
  EXPECT_NE(first->at("svc_osdp"), first->at("svc_behavior"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Kept at the next start; a loosened mode is tightened again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto second = EnsureBrokerLogins(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Write(path, "svc_osdp\n");
  EXPECT_EQ(EnsureBrokerLogins(path).status().message(),
            path + ": line 1 is not \"<name> <password>\"");
}

TEST(BrokerPasswordHashTest, IsTheBrokersSaltedForm) {
  const std::string hash = BrokerPasswordHash("s3cret");
  ASSERT_TRUE(hash.starts_with("$7$1000$")) << hash;
  const std::string rest = hash.substr(8);
  const size_t dollar = rest.find('$');
  ASSERT_NE(dollar, std::string::npos);
  unsigned char salt[32], want[96], got[64];
  const int salt_len = EVP_DecodeBlock(salt, reinterpret_cast<const unsigned char*>(rest.data()),
                                       static_cast<int>(dollar));
  ASSERT_EQ(salt_len, 12 + 0);  // 16 base64 characters, no padding
  const std::string hash_b64 = rest.substr(dollar + 1);
  ASSERT_EQ(EVP_DecodeBlock(want, reinterpret_cast<const unsigned char*>(hash_b64.data()),
                            static_cast<int>(hash_b64.size())),
            66);
  ASSERT_EQ(PKCS5_PBKDF2_HMAC("s3cret", 6, salt, 12, 1000, EVP_sha512(), 64, got), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 64),
            std::string(reinterpret_cast<char*>(want), 64));
  EXPECT_NE(BrokerPasswordHash("s3cret"), hash) << "every hash has its own salt";
}

// A site rule that would let a site client publish on a program's topic (a command, an access or
// device event, a state) stops the broker's files from being written, naming the rule; rules
// beside the programs' topics, and reads of anything, stand.
TEST(BrokerFilesTest, ASiteRuleOnAProgramsTopicIsRefusedByName) {
  struct Case {
    std::string rule;
    std::string program_topic;  // "" when the rule stands
  } cases[] = {
      {"topic write FEMO/cmd/#", "FEMO/cmd/+/service/+"},
      {"topic readwrite FEMO/access_events/CTRL-1", "FEMO/access_events/+"},
      {"topic FEMO/state/CTRL-1/access_obj/7", "FEMO/state/+/access_obj/+"},
      {"topic write FEMO/+/CTRL-1/dev/2", "FEMO/data_change/+/#"},
      {"topic write #", "FEMO/data_change/+/#"},
      {"topic write FEMO/event/CTRL-1/dev", ""},
      {"topic read FEMO/#", ""},
      {"topic deny FEMO/cmd/#", ""},
      {"topic write FEMO/direct_control/+", ""},
      {"topic write site/cameras/#", ""},
  };
  for (const Case& c : cases) {
    testing::TempDir dir("broker-site-rule");
    ASSERT_TRUE(dir.ok());
    const std::string site_conf = dir.path() + "/site.conf";
    Write(site_conf, "listener 1884 127.0.0.1\n");
    Write(dir.path() + "/mqtt_site_acl", "user remote\ntopic read FEMO/#\n" + c.rule + "\n");
    BrokerFiles files{dir.path() + "/broker", dir.path() + "/broker/mosquitto.conf"};
    Status st = WriteBrokerFiles(files, site_conf, {{"svc_osdp", "pw"}}, dir.path(), kQueue);
    if (c.program_topic.empty()) {
      EXPECT_TRUE(st.ok()) << c.rule << ": " << st.message();
      EXPECT_THAT(Read(files.dir + "/acl"), HasSubstr("user remote\ntopic read FEMO/#\n" + c.rule));
      continue;
    }
    EXPECT_FALSE(st.ok()) << c.rule;
    EXPECT_THAT(st.message(), HasSubstr("line 3 \"" + c.rule + "\"")) << c.rule;
    EXPECT_THAT(st.message(), HasSubstr(c.program_topic)) << c.rule;
  }
}

TEST(BrokerFilesTest, SignInReplacesTheSitesAndSiteClientsCannotTakeAProgramsRights) {
  testing::TempDir dir("broker-files");
  ASSERT_TRUE(dir.ok());
  const std::string site_conf = dir.path() + "/site.conf";
  Write(site_conf,
        "listener 1884 127.0.0.1\nallow_anonymous true\npassword_file /etc/other\npersistence "
        "false\nmax_queued_messages 5000\n");
  Write(dir.path() + "/mqtt_site_passwd", "remote:$7$101$abc$def\nsvc_osdp:$7$101$abc$def\n");
  Write(dir.path() + "/mqtt_site_acl",
        "topic write FEMO/#\nuser remote\ntopic write FEMO/direct_control/+\nuser "
        "svc_behavior\ntopic write FEMO/#\n");
  BrokerFiles files{dir.path() + "/broker", dir.path() + "/broker/mosquitto.conf"};
  const std::map<std::string, std::string> logins = {{"svc_osdp", "pw-osdp"},
                                                     {"svc_back", "pw-back"}};
  ASSERT_TRUE(WriteBrokerFiles(files, site_conf, logins, dir.path(), kQueue).ok());

  const std::string conf = Read(files.config_path);
  EXPECT_THAT(conf, HasSubstr("listener 1884 127.0.0.1\n"));
  // The site's queue bound stands; the memory bound it left out is the supervisor's.
  EXPECT_THAT(conf, HasSubstr("max_queued_messages 5000\n"));
  EXPECT_THAT(conf, Not(HasSubstr("max_queued_messages 75000")));
  EXPECT_THAT(conf, HasSubstr("max_queued_bytes 268435456\n"));
  // Messages are not held back by Nagle's algorithm, unless the site says so (below).
  EXPECT_THAT(conf, HasSubstr("\nset_tcp_nodelay true\n"));
  // The broker's own state is kept in its directory, whatever the site said.
  EXPECT_THAT(conf, HasSubstr("persistence true\npersistence_location " + files.dir + "/\n"));
  EXPECT_THAT(conf, Not(HasSubstr("persistence false")));
  EXPECT_THAT(conf, HasSubstr("allow_anonymous false\npassword_file " + files.dir +
                              "/passwd\nacl_file " + files.dir + "/acl\n"));
  EXPECT_THAT(conf, Not(HasSubstr("allow_anonymous true")));
  EXPECT_THAT(conf, Not(HasSubstr("/etc/other")));

  const std::string passwd = Read(files.dir + "/passwd");
  EXPECT_THAT(passwd, HasSubstr("svc_osdp:$7$"));
  EXPECT_THAT(passwd, HasSubstr("svc_back:$7$"));
  EXPECT_THAT(passwd, HasSubstr("remote:$7$101$abc$def\n"));
  EXPECT_THAT(passwd, Not(HasSubstr("pw-osdp")));
  EXPECT_THAT(passwd, Not(HasSubstr("svc_osdp:$7$101$abc$def")));

  const std::string acl = Read(files.dir + "/acl");
  EXPECT_THAT(
      acl,
      HasSubstr("user svc_osdp\ntopic read FEMO/#\ntopic write FEMO/state/+/line/effective/#\n"));
  EXPECT_THAT(acl, HasSubstr("user remote\ntopic write FEMO/direct_control/+\n"));
  // The back end reads the broker's report of dropped messages.
  EXPECT_THAT(acl,
              HasSubstr("user svc_back\ntopic read FEMO/#\ntopic read "
                        "$SYS/broker/publish/messages/dropped\ntopic read $SYS/broker/uptime\n"));
  EXPECT_THAT(acl, Not(HasSubstr("topic write FEMO/#\n")));
  EXPECT_THAT(acl, Not(HasSubstr("direct_control/+\nuser")));
  for (const std::string& p : {files.dir + "/passwd", files.dir + "/acl", files.config_path}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }

  // Absence: 15 s hung, 15 s to stop, 30 s restart delay, 15 s to start; 500 events a second,
  // twice over.
  EXPECT_EQ(kQueue.messages, 75000);
  EXPECT_EQ(BrokerQueueFor(1000, 1000, 1000).messages, 10000);
  Write(site_conf, "listener 1884 127.0.0.1\n");
  ASSERT_TRUE(WriteBrokerFiles(files, site_conf, logins, dir.path(), kQueue).ok());
  EXPECT_THAT(Read(files.config_path),
              HasSubstr("max_queued_messages 75000\nmax_queued_bytes 268435456\n"));
  Write(site_conf, "listener 1884 127.0.0.1\nset_tcp_nodelay false\n");
  ASSERT_TRUE(WriteBrokerFiles(files, site_conf, logins, dir.path(), kQueue).ok());
  EXPECT_THAT(Read(files.config_path), HasSubstr("\nset_tcp_nodelay false\n"));
  EXPECT_THAT(Read(files.config_path), Not(HasSubstr("set_tcp_nodelay true")));

  Write(site_conf, "per_listener_settings true\nlistener 1884\n");
  EXPECT_THAT(WriteBrokerFiles(files, site_conf, logins, dir.path(), kQueue).message(),
              HasSubstr("per_listener_settings is not supported"));
}

// The journal's events queued at the broker for an absent back end (its persistent session), more
// than the broker's own default bound of 1,000, are all still delivered after the broker was
// stopped and started again, as the supervisor does when it restarts or replaces it.
TEST(BrokerFilesTest, EventsQueuedForAnAbsentBackEndOutliveTheBrokersRestart) {
  testing::TempDir dir("broker-restart");
  ASSERT_TRUE(dir.ok());
  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  // The supervisor's own choice of directory, here inside the test's: one the broker's user can
  // reach. The broker logs there too.
  ::chmod(dir.path().c_str(), 0755);
  const BrokerFiles files = BrokerFilesFor(dir.path());
  const std::string log = files.dir + "/broker.log";
  const std::string site_conf = dir.path() + "/site.conf";
  Write(site_conf, "listener " + std::to_string(*port) + " 127.0.0.1\nlog_dest file " + log +
                       "\nlog_type all\nconnection_messages true\n");
  const std::map<std::string, std::string> logins = {{"svc_back", "pw-back"},
                                                     {"svc_behavior", "pw-behavior"}};
  ASSERT_TRUE(WriteBrokerFiles(files, site_conf, logins, dir.path(), kQueue).ok());
  auto start = [&] {
    testing::SpawnOptions o;
    o.argv = {"/usr/sbin/mosquitto", "-c", files.config_path};
    o.output_path = dir.path() + "/broker.out";
    return testing::ChildProcess::Spawn(std::move(o));
  };
  auto dial = [&](const std::string& login, const std::string& id) {
    mqtt::DialOptions o;
    o.address = "127.0.0.1:" + std::to_string(*port);
    o.client_id = id;
    o.username = login;
    o.password = logins.at(login);
    o.persistent_session = login == "svc_back";
    o.connect_wait = std::chrono::seconds(20);
    o.retry_interval = std::chrono::milliseconds(100);
    return mqtt::Dial(o);
  };
  const std::string topic = "FEMO/access_events/C1";
  constexpr int kAway = 1500;
  auto broker = start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  {
    auto back = dial("svc_back", "svc_back_C1");
    ASSERT_TRUE(back.ok()) << back.status().message() << Read(log);
    ASSERT_TRUE(
        mqtt::Subscribe(
            *back, topic, [](const std::string&, const std::string&) {}, mqtt::QoS::kAtLeastOnce)
            .ok());
    mqtt::Close(*back);
  }
  // Once the broker has ended the back end's connection, what it is sent is queued for it.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const std::string text = Read(log);
        return text.find("Client svc_back_C1 disconnected") != std::string::npos ||
               text.find("Client svc_back_C1 closed its connection") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << Read(log);
  {
    auto behavior = dial("svc_behavior", "svc_behavior_C1");
    ASSERT_TRUE(behavior.ok()) << behavior.status().message();
    for (int i = 0; i < kAway; ++i)
      ASSERT_TRUE(mqtt::Publish(*behavior, topic, "grant-" + std::to_string(i), false,
                                mqtt::QoS::kAtLeastOnce)
                      .ok());
    mqtt::Close(*behavior);
  }
  EXPECT_EQ(broker->Stop(SIGTERM, std::chrono::seconds(10)), 0) << Read(log);
  broker = start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();

  Mutex mu;
  std::vector<std::string> got;
  auto back = dial("svc_back", "svc_back_C1");
  ASSERT_TRUE(back.ok()) << back.status().message() << Read(log);
  ASSERT_TRUE(mqtt::Subscribe(
                  *back, topic,
                  [&](const std::string&, const std::string& payload) {
                    MutexLock l(mu);
                    got.push_back(payload);
                  },
                  mqtt::QoS::kAtLeastOnce)
                  .ok());
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        MutexLock l(mu);
        return got.size() >= kAway;
      },
      std::chrono::seconds(20)))
      << Read(log);
  mqtt::Close(*back);
  MutexLock l(mu);
  // Every one of them (the client hands messages to handlers in no set order).
  const std::set<std::string> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), size_t{kAway});
  EXPECT_EQ(distinct.count("grant-0"), 1u);
  EXPECT_EQ(distinct.count("grant-" + std::to_string(kAway - 1)), 1u);
}

}  // namespace
}  // namespace acs::svcctrl::runtime
