/*
 * Drives the HTTPS listener manager against real files, a temporary secret store and TLS requests
 * made with libcurl. The fixture connects the manager to the store in both directions, so a pair
 * stored through the manager can be activated again by its reference. Requests go to the address
 * the manager reports as bound and trust the certificate file found on disk, so an answer shows
 * that listener, key and file belong together. Refused changes are tested by comparing address,
 * files and settings with copies taken before. The API test skips the network and calls the
 * audited handler directly, with a journal that keeps its events in memory.
 */
#include "svc_back/internal/tlsruntime/manager.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/http/server.h"
#include "common/json/json.h"
#include "common/testing/recorder.h"
#include "common/testing/temp_dir.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/secretpassword/secretpassword.h"
#include "svc_back/internal/securitystore/material.h"
#include "svc_back/internal/securitystore/store.h"
#include "svc_back/internal/securitystore/test_pem.h"

namespace acs::tlsruntime {
namespace {

using json::Json;

// libcurl may deliver one body in several pieces, so the data is appended. Returning a number
// other than s * n would make libcurl abort the transfer with a write error.
size_t Collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// The transfer result and the HTTP status are kept apart: a failed handshake shows in rc and
// leaves code at 0.
struct Fetched {
  CURLcode rc = CURLE_OK;
  long code = 0;
  std::string body;
};

// One HTTPS request with a full handshake, trusting only `ca_pem`.
Fetched Fetch(const std::string& url, const std::string& ca_pem) {
  Fetched r;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The blob's data pointer is not const, hence the cast. CURL_BLOB_COPY makes libcurl keep its
  // own copy of the bytes.
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  // Peer and host checks stay at libcurl's defaults, which are on, so the certificate must also
  // name the host in the URL.
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  // Ten seconds for the whole transfer, handshake included: a listener that accepts but does not
  // answer fails the test instead of hanging it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  r.rc = curl_easy_perform(curl);
  // Must come before the cleanup, which frees the handle that holds the answer.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.code);
  curl_easy_cleanup(curl);
  return r;
}

// The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600, a directory
// with 040700 gives 0700.
mode_t Mode(const std::string& path) {
  // Zeroed so that a missing path yields mode 0, which equals neither of the modes the tests
  // expect.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Lists the types in file order. Comparing the result with a one-element list therefore also
// proves that no second block is present.
std::vector<std::string> BlockTypes(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& b : securitystore::PemBlocks(text)) out.push_back(b.type);
  return out;
}

// Every test gets its own directory, store and manager. A failed ASSERT in SetUp makes gtest skip
// the test body, so tests can use the pointers unchecked.
class TlsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    auto db = stores_.Open("security");
    ASSERT_TRUE(db.ok()) << db.status().message();
    secrets_ = std::make_unique<securitystore::Server>(*db, stores_.dir());
    resolver_ = std::make_unique<secretpassword::StoreResolver>(secrets_.get(), "tls");
    manager_ = NewManager();
  }

  // Calling this again while the directory still exists stands for a restart: the new manager
  // finds the files the previous one wrote.
  std::unique_ptr<Manager> NewManager() {
    // The root handler answers with the transport and the path, so "tls /x" proves that the
    // request arrived over TLS at the shared handler.
    auto m = std::make_unique<Manager>(
        stores_.dir(), "127.0.0.1:8080",
        [](http::ResponseWriter& w, http::Request& r) {
          (void)w.Write(std::string(r.tls ? "tls " : "plain ") + r.path);
        },
        CancelToken());
    m->SetSecretResolver(resolver_.get());
    // The callback captures the fixture, so the manager must not outlive it.
    m->SetSecretCreator([this](const std::string& name, const std::string& cert,
                               const std::string& key, const std::string& usage) {
      return secrets_->CreateCertificatePair(name, cert, key, usage);
    });
    return m;
  }

  std::string Dir() const { return stores_.dir() + "/secrets/tls"; }
  // Read from disk on each call, so after a new activation the next request trusts the new
  // certificate.
  std::string Cert() const { return acs::testing::ReadTextFile(Dir() + "/server.crt"); }
  std::string Key() const { return acs::testing::ReadTextFile(Dir() + "/server.key"); }
  // A request to the running listener, trusting its own certificate.
  Fetched Get(const std::string& path) {
    // Asked anew for each request, because listening on port 0 can give a different port after
    // every activation.
    std::string bound = manager_->BoundAddress();
    return Fetch("https://" + bound + path, Cert());
  }

  // Members are destroyed in reverse order: the manager goes first, then the resolver and the
  // store it uses, and the directory last. Keep this order when adding members.
  db::testing::TempStores stores_{"tlsruntime"};
  std::unique_ptr<securitystore::Server> secrets_;
  std::unique_ptr<secretpassword::StoreResolver> resolver_;
  std::unique_ptr<Manager> manager_;
};

TEST(TlsAddressTest, DerivedAddressesAndURLs) {
  // The host is kept and the port becomes 8443 whatever it was, so 80 and 8080 give the same
  // result. Outer spaces are dropped, and text without a port loses its host too: "localhost"
  // gives ":8443".
  const std::pair<std::string, std::string> derived[] = {{":8080", ":8443"},
                                                         {"0.0.0.0:8080", "0.0.0.0:8443"},
                                                         {"[::1]:8080", "[::1]:8443"},
                                                         {"localhost", ":8443"},
                                                         {" 127.0.0.1:80 ", "127.0.0.1:8443"}};
  for (const auto& [http, https] : derived) EXPECT_EQ(DeriveHTTPSAddr(http), https) << http;
  // A missing or wildcard host is shown as localhost, since a wildcard is an address to bind and
  // not one to open in a browser. A concrete host such as [::1] keeps its brackets.
  const std::pair<std::string, std::string> urls[] = {
      {":8443", "https://localhost:8443/app/"},
      {"0.0.0.0:8443", "https://localhost:8443/app/"},
      {"[::]:8443", "https://localhost:8443/app/"},
      {"[::1]:9443", "https://[::1]:9443/app/"},
      {"door.local", ""}};
  for (const auto& [addr, url] : urls) EXPECT_EQ(HTTPSURL(addr), url) << addr;
}

TEST_F(TlsManagerTest, FirstStartIsDisabled) {
  TlsStatus s = manager_->Status();
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.mode, "disabled");
  EXPECT_EQ(s.https_addr, "127.0.0.1:8443");
  EXPECT_EQ(s.https_url, "https://127.0.0.1:8443/app/");
  EXPECT_TRUE(manager_->StartIfActive().ok());
  EXPECT_EQ(manager_->BoundAddress(), "");
}

TEST_F(TlsManagerTest, ThreeModesServeOverARealHandshakeAndKeepTheKeyApart) {
  // Made by the free function, so this pair reaches the manager only as text, the way an operator
  // would supply it.
  const auto custom = GenerateSelfSigned({"127.0.0.1"}, 30);
  ASSERT_TRUE(custom.ok()) << custom.status().message();
  auto stored = manager_->CreateSelfSignedSecret("", {"127.0.0.1", "door.local"}, 10);
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  EXPECT_FALSE(manager_->Status().enabled);  // storing a pair activates nothing
  EXPECT_EQ(secrets_->GetMeta(*stored)->name, "HTTPS self-signed");

  struct Case {
    const char* name;
    std::function<Result<TlsStatus>()> enable;
    std::string mode, ref, cn;
  };
  // The cases run in order on one manager, so the second and third also replace a listener that is
  // already running.
  const std::vector<Case> cases = {
      {"self-signed",
       [&] {
         // Zero days must select a usable default: counted literally from one minute ago, the
         // certificate would already have expired and the handshake below would fail.
         return manager_->ActivateSelfSigned({"127.0.0.1", "localhost"}, 0, "127.0.0.1:0");
       },
       "self_signed", "", "CN=127.0.0.1"},
      {"custom",
       [&] { return manager_->ActivateCustom(custom->cert_pem, custom->key_pem, "127.0.0.1:0"); },
       "custom_cert", "", "CN=127.0.0.1"},
      {"secret", [&] { return manager_->ActivateSecret(" " + *stored + " ", "127.0.0.1:0"); },
       "secret_ref", *stored, "CN=127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.enable();
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_TRUE(s->enabled);
    EXPECT_TRUE(s->active);
    EXPECT_EQ(s->mode, c.mode);
    // The secret case passes its reference with a space on both sides; the status must hold the
    // trimmed form.
    EXPECT_EQ(s->cert_secret_ref, c.ref);
    EXPECT_EQ(s->subject, c.cn);
    // A 32-byte digest in hex has 64 characters; separators between the bytes would make it 95.
    EXPECT_EQ(s->fingerprint.size(), 64u);
    EXPECT_TRUE(s->last_error.empty());
    Fetched f = Get("/x");
    ASSERT_EQ(f.rc, CURLE_OK) << curl_easy_strerror(f.rc);
    EXPECT_EQ(f.code, 200);
    EXPECT_EQ(f.body, "tls /x");
    // The certificate file holds certificates only, the key file the key only; both private.
    EXPECT_EQ(BlockTypes(Cert()), std::vector<std::string>{"CERTIFICATE"});
    const std::vector<std::string> key_types = BlockTypes(Key());
    ASSERT_EQ(key_types.size(), 1u);
    // Compared by ending, which accepts both "RSA PRIVATE KEY" and the PKCS #8 type "PRIVATE KEY".
    EXPECT_TRUE(key_types[0].ends_with("PRIVATE KEY"));
    for (const char* f : {"/server.crt", "/server.key", "/tls_config.json"})
      EXPECT_EQ(Mode(Dir() + f), 0600u) << f;
    EXPECT_EQ(Mode(Dir()), 0700u);
    const std::string cfg = acs::testing::ReadTextFile(Dir() + "/tls_config.json");
    EXPECT_EQ(cfg.find("PRIVATE KEY"), std::string::npos);
    // rfind with position 0 matches only at the start, so this pins the indentation and the order
    // of the first two members as well as their values.
    EXPECT_EQ(cfg.rfind("{\n  \"enabled\": true,\n  \"mode\": \"" + c.mode + "\"", 0), 0u) << cfg;
  }
  // The generated key is PKCS #1, the certificate names its hosts.
  EXPECT_EQ(BlockTypes(GenerateSelfSigned({"a"}, 1)->key_pem),
            std::vector<std::string>{"RSA PRIVATE KEY"});

  // A new manager on the same files serves again at start-up.
  manager_.reset();
  // Building a manager loads the settings but binds nothing: it reports enabled and inactive until
  // StartIfActive is called.
  manager_ = NewManager();
  EXPECT_TRUE(manager_->Status().enabled);
  EXPECT_FALSE(manager_->Status().active);
  ASSERT_TRUE(manager_->StartIfActive().ok());
  EXPECT_TRUE(manager_->Status().active);
  EXPECT_EQ(Get("/again").body, "tls /again");

  auto off = manager_->Disable();
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->active);
  EXPECT_EQ(off->mode, "disabled");
  // Disabling stops the listener and changes the settings; the certificate file stays on disk.
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/server.crt"));
  EXPECT_TRUE(manager_->Disable().ok());  // again, while disabled
}

TEST_F(TlsManagerTest, RefusedOrFailedEnablingKeepsTheRunningListenerAndItsFiles) {
  auto first = manager_->ActivateSelfSigned({"127.0.0.1"}, 5, "127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.status().message();
  // Taken before the refused calls, as the reference for address, files and settings in the loop
  // below.
  const std::string bound = manager_->BoundAddress();
  const std::string cert = Cert(), key = Key();
  const std::string cfg = acs::testing::ReadTextFile(Dir() + "/tls_config.json");

  // A port that another listener holds.
  http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  http::Server holder(so, [](http::ResponseWriter&, http::Request&) {});
  // Listening is enough to occupy the port. The holder has to live until the end of the test,
  // since the last part tries the same address again.
  ASSERT_TRUE(holder.Listen().ok());
  const std::string taken = holder.BoundAddress();

  const securitystore::testing::TestPair a = securitystore::testing::MakeTestPair("a");
  const securitystore::testing::TestPair b = securitystore::testing::MakeTestPair("b");
  // Offsets from now: -7200 to -3600 lies wholly in the past, 3600 to 7200 wholly in the future.
  // Both pairs match, so only the dates can cause the refusal.
  const securitystore::testing::TestPair expired =
      securitystore::testing::MakeTestPair("old", -7200, -3600);
  const securitystore::testing::TestPair future =
      securitystore::testing::MakeTestPair("new", 3600, 7200);
  securitystore::SecretInput plain;
  plain.name = "not for tls";
  plain.value = "x";
  // The secret exists but is meant for another usage, so the lookup succeeds and the usage check
  // has to refuse it.
  plain.usages = std::vector<std::string>{"backup_encryption"};
  const std::string other_ref = secrets_->Create(plain)->ref;

  struct Case {
    const char* name;
    std::function<Result<TlsStatus>()> enable;
    // Only the start is compared, because the words after "invalid certificate/key pair: "
    // describe the particular mismatch.
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"expired", [&] { return manager_->ActivateCustom(expired.cert_pem, expired.key_pem, ""); },
       "certificate is expired"},
      {"not yet valid",
       [&] { return manager_->ActivateCustom(future.cert_pem, future.key_pem, ""); },
       "certificate is not valid yet"},
      {"mismatched", [&] { return manager_->ActivateCustom(a.cert_pem, b.key_pem, ""); },
       "invalid certificate/key pair: "},
      {"no key", [&] { return manager_->ActivateCustom(a.cert_pem, "", ""); },
       "invalid certificate/key pair: "},
      {"blank ref", [&] { return manager_->ActivateSecret("  ", ""); }, "secretRef is required"},
      {"unknown ref", [&] { return manager_->ActivateSecret("sec_000000000000000000000000", ""); },
       securitystore::kNoRows},
      {"other usage", [&] { return manager_->ActivateSecret(other_ref, ""); },
       "secret " + other_ref + " cannot be used for server_tls"},
      {"address taken", [&] { return manager_->ActivateSelfSigned({"127.0.0.1"}, 5, taken); }, ""},
  };
  // The manager is not reset between cases, so damage done by one refusal would also show in those
  // that follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.enable();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().message().substr(0, c.error_prefix.size()), c.error_prefix);
    EXPECT_EQ(manager_->BoundAddress(), bound);
    EXPECT_TRUE(manager_->Status().active);
    EXPECT_EQ(Cert(), cert);
    EXPECT_EQ(Key(), key);
    EXPECT_EQ(acs::testing::ReadTextFile(Dir() + "/tls_config.json"), cfg);
    // Equal files alone would not show that the old listener still answers; this makes a new
    // handshake with the old certificate.
    EXPECT_EQ(Get("/still").body, "tls /still");
  }

  // Without a running listener a start failure is kept: enabled, inactive, with the error.
  ASSERT_TRUE(manager_->Disable().ok());
  // With no listener left to fall back on, the new settings are kept together with the error, in
  // the status and in the saved file.
  auto s = manager_->ActivateSelfSigned({"127.0.0.1"}, 5, taken);
  ASSERT_FALSE(s.ok());
  TlsStatus st = manager_->Status();
  EXPECT_TRUE(st.enabled);
  EXPECT_FALSE(st.active);
  EXPECT_EQ(st.last_error, s.status().message());
  EXPECT_NE(acs::testing::ReadTextFile(Dir() + "/tls_config.json").find("\"lastError\""),
            std::string::npos);
}

// Keeps events in the order they arrive, so the test can refer to them by index.
struct RecordingJournal : journalapi::EventAppender {
  std::vector<journalapi::EventInput> events;
  Status AppendEvent(const CancelToken&, journalapi::EventInput in) override {
    events.push_back(std::move(in));
    return Status::Ok();
  }
};

TEST_F(TlsManagerTest, ApiRoutesAndAuditedChanges) {
  RecordingJournal journal;
  http::Handler h = AuditedHandler(
      &journal,
      [](const http::Request& r) {
        // The test header stands in for a signed-in operator; without it the actor is empty.
        return r.headers.Get("X-Test-Operator").empty()
                   ? journalapi::Actor{}
                   : journalapi::Actor{"operator", "5", "admin"};
      },
      manager_.get());
  auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                  bool op = true) {
    acs::testing::ResponseRecorder rec;
    http::Request req = acs::testing::NewRequest(method, path, body);
    if (op) req.headers.Set("X-Test-Operator", "1");
    h(rec, req);
    auto j = json::ParseFirst(rec.body());
    // A body that is not JSON becomes a null value, so the caller can still check the status code.
    return std::make_pair(rec.code(), j.ok() ? *j : Json());
  };
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string error;
  };
  // Each route accepts one method, and a wrong one is answered with 404 rather than 405, as for
  // PUT on self-signed and POST on custom.
  const std::vector<Case> cases = {
      {"status", "GET", "/api/hw/api/v1/tls", "", 200, ""},
      {"status slash", "GET", "/api/hw/api/v1/tls/", "", 200, ""},
      {"get sub-path", "GET", "/api/hw/api/v1/tls/custom", "", 404, "not found"},
      {"head root", "HEAD", "/api/hw/api/v1/tls", "", 404, "not found"},
      {"put self-signed", "PUT", "/api/hw/api/v1/tls/self-signed", "{}", 404, "not found"},
      {"post custom", "POST", "/api/hw/api/v1/tls/custom", "{}", 404, "not found"},
      {"empty body", "POST", "/api/hw/api/v1/tls/self-signed", "", 400, "EOF"},
      {"bad custom", "PUT", "/api/hw/api/v1/tls/custom", R"({"certPem":"x","keyPem":"y"})", 400,
       ""},
      {"bad days", "POST", "/api/hw/api/v1/tls/self-signed", R"({"days":"ten"})", 400, ""},
      {"blank secret", "POST", "/api/hw/api/v1/tls/secret", R"({"secretRef":""})", 400,
       "secretRef is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, body] = call(c.method, c.path, c.body);
    EXPECT_EQ(code, c.status) << body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error);
    }
  }
  EXPECT_TRUE(journal.events.empty());  // reads and refusals are not journaled

  auto [made, ref] = call("POST", "/api/hw/api/v1/tls/self-signed-secret",
                          R"({"name":"n","hosts":["127.0.0.1"]})");
  EXPECT_EQ(made, 201);
  EXPECT_EQ(ref["ref"].get<std::string>().rfind("sec_", 0), 0u);
  auto [on, status] = call("POST", "/api/hw/api/v1/tls/self-signed",
                           R"({"hosts":["127.0.0.1"],"days":3,"httpsAddr":"127.0.0.1:0"})");
  ASSERT_EQ(on, 200) << status.dump();
  EXPECT_EQ(status["active"], true);
  // Sent without an operator, to check below that the event is still written but refers to nobody.
  auto [off, off_status] = call("POST", "/api/hw/api/v1/tls/disable", "", false);
  ASSERT_EQ(off, 200);
  EXPECT_EQ(off_status["enabled"], false);
  // One event each for the stored secret, the activation and the disabling. ASSERT stops the test
  // here, before the indexing below could run past the end.
  ASSERT_EQ(journal.events.size(), 3u);
  EXPECT_EQ(journal.events[0].type_code, "tls.configured");
  // The context carries the last part of the route, with hyphens, unlike the status mode
  // "self_signed".
  EXPECT_EQ((*journal.events[0].context)["mode"], "self-signed-secret");
  EXPECT_EQ(journal.events[1].type_code, "tls.configured");
  EXPECT_EQ((*journal.events[1].changes_before)["enabled"], false);
  EXPECT_EQ((*journal.events[1].changes_after)["enabled"], true);
  ASSERT_EQ(journal.events[1].refs.size(), 1u);
  EXPECT_EQ(journal.events[1].refs[0].id, "5");
  EXPECT_EQ(journal.events[2].type_code, "tls.disabled");
  EXPECT_EQ(journal.events[2].summary, "Отключён HTTPS");
  EXPECT_TRUE(journal.events[2].refs.empty());
  EXPECT_EQ(journal.events[2].source.topic, "api:/api/hw/api/v1/tls/disable");
  for (const auto& ev : journal.events) {
    // The recorded status must not carry key text, not even for the call that created a key pair.
    EXPECT_EQ(ev.changes_after->dump().find("PRIVATE"), std::string::npos);
  }
}

}  // namespace
}  // namespace acs::tlsruntime
