/*
 * Runs the secret store against a database opened from a temporary set of stores, with its master
 * key file in the same directory. The fixture builds a new Server for each test and collects the
 * audit records it emits. Most tests are tables: a row holds an input and the expected error text
 * or stored form, and one loop sends it through Create, Update or Resolve and then checks the
 * outcome through GetMeta, direct SQL or the key file. Some tables share one secret across their
 * rows, so there the order of the rows is part of the test.
 */
#include "svc_back/internal/securitystore/store.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/temp_dir.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/securitystore/test_pem.h"

namespace acs::securitystore {
namespace {

// The members are destroyed in reverse order of declaration, so stores_ comes first: it outlives
// both the database handle it opened and the server that uses it. Keep that order when adding
// members.
class SecretStoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from SetUp and gtest then skips the test body, so no test runs with a
  // null server_.
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    auto db = stores_.Open("security");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    server_ = std::make_unique<Server>(db_, stores_.dir());
    // The sink copies the record into the fixture, so a test can look at it after the call that
    // raised it has returned.
    server_->SetAuditSink([this](const AuditEvent& ev) { audits_.push_back(ev); });
  }

  // Leaves usages unset, which is different from an empty list, and leaves description and
  // algorithm blank. An empty type or encoding asks the store to choose: on creation the type
  // becomes "passphrase", and the encoding follows the type.
  SecretInput Input(std::string name, std::string type, std::string value,
                    std::string encoding = "", std::optional<std::string> metadata = std::nullopt) {
    SecretInput in;
    in.name = std::move(name);
    in.material_type = std::move(type);
    in.value = std::move(value);
    in.encoding = std::move(encoding);
    in.metadata_json = std::move(metadata);
    return in;
  }

  // Dereferences the parse result without a check, so it is for metadata that must already be
  // valid JSON.
  json::Json Metadata(const SecretMeta& m) { return *json::ParseFirst(m.metadata_json); }

  db::testing::TempStores stores_{"secretstore"};
  std::shared_ptr<db::Store> db_;
  std::unique_ptr<Server> server_;
  std::vector<AuditEvent> audits_;
};

// Creates one secret per row and checks both what the caller gets back and what lies in the table.
// Error texts are compared in full, so rewording a message in the store breaks the matching row.
TEST_F(SecretStoreTest, MaterialChecksAndStoredForms) {
  const testing::TestPair pair = testing::MakeTestPair("door.example");
  const testing::TestPair other = testing::MakeTestPair("other.example");
  struct Case {
    const char* name;
    SecretInput in;
    std::string error;  // empty: created
    std::string stored_type, algorithm, encoding;
    // With -1 the length is not compared; the private key and pair rows rely on this. Zero is a
    // real expectation: a card key whose method is "none" is stored with no value.
    int64_t length = -1;
    std::string resolved;  // checked when not empty
  };
  // The rows fix how input is cleaned before it is measured. "  pass word  " loses its outer
  // blanks but keeps the inner one, giving 9 bytes; the spaced reader key becomes 32 upper-case
  // digits, 16 bytes. "scbk not hex" has 31 letters and a "g", so it passes the length check and
  // reaches the hex check. "abc" fails as hex but is accepted once the encoding is "text". A
  // certificate loses its final line feed, hence size() - 1.
  const std::vector<Case> cases = {
      {"defaults", Input("p", "", "  pass word  "), "", "passphrase", "raw", "text", 9,
       "pass word"},
      {"scbk pairs lower",
       Input("k", "osdp_scbk", "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"), "", "osdp_scbk",
       "osdp_scbk", "hex", 16, "00112233445566778899AABBCCDDEEFF"},
      {"scbk 31", Input("k", "osdp_scbk", std::string(31, 'a')), "osdp_scbk must be 32 hex chars"},
      {"scbk 33", Input("k", "osdp_scbk", std::string(33, 'a')), "osdp_scbk must be 32 hex chars"},
      {"scbk not hex", Input("k", "osdp_scbk", std::string(31, 'a') + "g"),
       "osdp_scbk must be hex"},
      {"symmetric hex", Input("k", "symmetric_key", "ab cd ef"), "", "symmetric_key", "raw", "hex",
       3, "ABCDEF"},
      {"symmetric odd", Input("k", "symmetric_key", "abc"), "key must be hex"},
      {"symmetric text", Input("k", "symmetric_key", "abc", "text"), "", "symmetric_key", "raw",
       "text", 3, "abc"},
      {"card key none", Input("k", "card_key", "", "", R"({"cryptoMethod":" none "})"), "",
       "card_key", "raw", "hex", 0},
      {"card key aes no value", Input("k", "card_key", "", "", R"({"cryptoMethod":"aes128"})"),
       "value is required"},
      {"card key hex",
       Input("k", "card_key", "0a0b", "", R"({"cryptoMethod":"aes128","cardType":"desfire"})"), "",
       "card_key", "raw", "hex", 2, "0A0B"},
      {"no name", Input(" ", "passphrase", "x"), "name is required"},
      {"unknown type", Input("n", "password", "x"), "invalid materialType"},
      {"no value", Input("n", "passphrase", "  "), "value is required"},
      {"certificate", Input("c", "certificate", pair.cert_pem), "", "certificate", "x509_pem",
       "pem", static_cast<int64_t>(pair.cert_pem.size() - 1)},
      {"certificate not pem", Input("c", "certificate", "hello"),
       "certificate must be PEM encoded"},
      {"certificate is a key", Input("c", "certificate", pair.key_pem),
       "certificate must be PEM encoded"},
      {"pkcs8 key", Input("k", "private_key", pair.key_pem), "", "private_key", "pem_private_key",
       "pem"},
      {"sec1 key", Input("k", "private_key", pair.ec_key_pem), "", "private_key", "pem_private_key",
       "pem"},
      {"key not pem", Input("k", "private_key", "plain"), "private key must be PEM encoded"},
      {"key of a certificate", Input("k", "private_key", pair.cert_pem),
       "unsupported private key PEM type"},
      {"pair", Input("p", "certificate_pair", pair.cert_pem + pair.key_pem), "", "certificate_pair",
       "x509_key_pair_pem", "pem"},
      {"pair key first", Input("p", "certificate_pair", pair.key_pem + pair.cert_pem),
       "certificate must be PEM encoded"},
      {"pair mismatched", Input("p", "certificate_pair", pair.cert_pem + other.key_pem),
       "tls: private key does not match public key"},
      {"pair without key", Input("p", "certificate_pair", pair.cert_pem),
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"},
      {"token", Input("t", "api_token", "tok"), "", "api_token", "raw", "text", 3, "tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table grows as rows succeed, so a rejected row is compared with the count taken just
    // before it, not with zero.
    const size_t before = db_->QueryRow("SELECT COUNT(*) FROM secrets")->value().Int(0);
    auto m = server_->Create(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.status().message(), c.error);
      EXPECT_EQ(db_->QueryRow("SELECT COUNT(*) FROM secrets")->value().Int(0),
                static_cast<int64_t>(before));
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(m->material_type, c.stored_type);
    EXPECT_EQ(m->algorithm, c.algorithm);
    EXPECT_EQ(m->encoding, c.encoding);
    EXPECT_EQ(m->provider, "local");
    // "sec_" is 4 characters and the hexadecimal part 24, which gives 28.
    EXPECT_EQ(m->ref.size(), 28u);
    EXPECT_EQ(m->ref.rfind("sec_", 0), 0u);
    if (c.length >= 0) {
      EXPECT_EQ(m->length_bytes, c.length);
    }
    if (!c.resolved.empty()) {
      // The empty usage asks for the value without naming a purpose, so a secret created without
      // usages can be read here.
      auto v = server_->Resolve({m->ref, "", "test"});
      ASSERT_TRUE(v.ok()) << v.status().message();
      EXPECT_EQ(*v, c.resolved);
    }
    // The value is never stored in clear.
    auto row = db_->QueryRow(
        "SELECT value_ciphertext, nonce, external_id, key_version FROM secrets WHERE ref = ?",
        {m->ref});
    ASSERT_TRUE(row.ok() && row->has_value());
    const std::string sealed = std::get<db::Blob>((*row)->Get(0)).bytes;
    // 12 bytes is the usual nonce length of AES-GCM.
    EXPECT_EQ(std::get<db::Blob>((*row)->Get(1)).bytes.size(), 12u);
    // Searching for an empty string succeeds at position 0, so the row without a value has to be
    // left out of this check.
    if (!c.in.value.empty()) {
      EXPECT_EQ(sealed.find(c.in.value.substr(0, 8)), std::string::npos);
    }
    EXPECT_EQ((*row)->Text(2), m->ref);
    EXPECT_EQ((*row)->Int(3), 1);
  }
}

// The caller's own key "site" survives, while "subject" is replaced by what the certificate says.
// For a pair the fields come from the certificate at the front of the value.
TEST_F(SecretStoreTest, CertificateMetadataIsDerived) {
  const testing::TestPair pair = testing::MakeTestPair("door.example");
  for (const char* type : {"certificate", "certificate_pair"}) {
    SCOPED_TRACE(type);
    std::string value = pair.cert_pem;
    if (std::string(type) == "certificate_pair") value += pair.key_pem;
    auto m =
        server_->Create(Input("c", type, value, "", R"({"site":"north","subject":"overwritten"})"));
    ASSERT_TRUE(m.ok()) << m.status().message();
    json::Json md = Metadata(*m);
    EXPECT_EQ(md["site"], "north");
    EXPECT_EQ(md["subject"], "O=Test,CN=door.example");
    EXPECT_EQ(md["issuer"], "O=Test,CN=door.example");
    // 64 characters are 32 bytes written in hexadecimal, the size of a SHA-256 digest.
    EXPECT_EQ(md["fingerprint"].get<std::string>().size(), 64u);
    EXPECT_EQ(md["notBefore"].get<std::string>().back(), 'Z');
    // A UTC time in whole seconds, such as 2030-01-02T03:04:05Z, has 20 characters; a fraction or
    // a numeric offset would change the length.
    EXPECT_EQ(md["notAfter"].get<std::string>().size(), 20u);
  }
}

TEST_F(SecretStoreTest, UsagesAreNormalisedAndUpdatesKeepWhatIsAbsent) {
  SecretInput in = Input("k", "symmetric_key", "0011");
  in.usages = std::vector<std::string>{" b", "a", "a", ""};
  auto m = server_->Create(in);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->usages, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(db_->QueryRow("SELECT usages_json FROM secrets")->value().Text(0), R"(["a","b"])");

  // The state expected after the step, which is checked whether the update succeeded or failed.
  struct Step {
    const char* name;
    SecretInput in;
    std::vector<std::string> usages;
    std::string material_type;
    int64_t length;
    std::string value;
    std::string error;
  };
  SecretInput keep;  // all absent
  SecretInput clear;
  clear.usages = std::vector<std::string>{};
  SecretInput retype;
  retype.material_type = "credential";
  SecretInput revalue;
  revalue.value = "aabbccdd";
  revalue.material_type = "symmetric_key";
  revalue.usages = std::vector<std::string>{"backup_encryption"};
  // Names no type, so the new value is judged by the stored one. The step before has set that back
  // to symmetric_key, which is why "xyz" is refused as not being hex.
  SecretInput bad;
  bad.value = "xyz";
  // All steps update the same secret, so a row's expectation includes what earlier rows left
  // behind. For example, "type change" expects no usages because "empty clears" ran before it.
  // Moving or inserting a row changes the expectations after it.
  const std::vector<Step> steps = {
      {"absent keeps", keep, {"a", "b"}, "symmetric_key", 2, "0011", ""},
      {"empty clears", clear, {}, "symmetric_key", 2, "0011", ""},
      {"type change keeps value", retype, {}, "credential", 2, "0011", ""},
      {"new value", revalue, {"backup_encryption"}, "symmetric_key", 4, "AABBCCDD", ""},
      {"bad value writes nothing",
       bad,
       {"backup_encryption"},
       "symmetric_key",
       4,
       "AABBCCDD",
       "key must be hex"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto u = server_->Update(m->ref, s.in);
    if (!s.error.empty()) {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.status().message(), s.error);
    } else {
      ASSERT_TRUE(u.ok()) << u.status().message();
    }
    auto now = server_->GetMeta(m->ref);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->usages, s.usages);
    EXPECT_EQ(now->material_type, s.material_type);
    EXPECT_EQ(now->length_bytes, s.length);
    EXPECT_EQ(now->name, "k");
    // The secret may have usages at this point, yet an empty usage still resolves: the usage check
    // applies when a usage is named.
    EXPECT_EQ(*server_->Resolve({m->ref, "", "t"}), s.value);
  }
  EXPECT_EQ(SecretMetaJSON(*server_->GetMeta(m->ref)).find(R"("usages":["backup_encryption"])") !=
                std::string::npos,
            true);
  auto none = server_->Create(Input("n", "", "v"));
  ASSERT_TRUE(none.ok());
  // An empty list is written as null, not [], and the search string also fixes that metadata
  // follows usages directly.
  EXPECT_NE(SecretMetaJSON(*none).find(R"("usages":null,"metadata":{})"), std::string::npos);
}

TEST_F(SecretStoreTest, ResolveChecksTheUsageAndAuditsFailures) {
  SecretInput in = Input("Backup password", "passphrase", "s3cret");
  in.usages = std::vector<std::string>{"backup_encryption"};
  auto m = server_->Create(in);
  ASSERT_TRUE(m.ok());
  struct Case {
    const char* name;
    std::string ref, usage;
    std::string error;          // empty: the value
    std::string audit_summary;  // empty: no audit record
    std::string audit_entity_name;
  };
  // Reference and usage are trimmed before they are compared, but case counts. A refused usage is
  // audited under the secret's name, while an unknown reference has no name and is audited under
  // the reference itself. A blank reference is rejected without a record.
  const std::vector<Case> cases = {
      {"its usage", m->ref, "backup_encryption", "", "", ""},
      {"padded usage", " " + m->ref + " ", " backup_encryption ", "", "", ""},
      {"other usage", m->ref, "server_tls", "secret " + m->ref + " cannot be used for server_tls",
       "Секрет не подходит для применения", "Backup password"},
      {"case differs", m->ref, "Backup_encryption",
       "secret " + m->ref + " cannot be used for Backup_encryption",
       "Секрет не подходит для применения", "Backup password"},
      {"unknown", "sec_000000000000000000000000", "backup_encryption", kNoRows,
       "Секрет не разрешен", "sec_000000000000000000000000"},
      {"blank ref", "  ", "backup_encryption", "secret ref is required", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops records left by the creation or an earlier row, so the count below covers this one
    // call.
    audits_.clear();
    auto v = server_->Resolve({c.ref, c.usage, "backup"});
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.status().message();
      EXPECT_EQ(*v, "s3cret");
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.status().message(), c.error);
    }
    if (c.audit_summary.empty()) {
      EXPECT_TRUE(audits_.empty());
      continue;
    }
    ASSERT_EQ(audits_.size(), 1u);
    EXPECT_EQ(audits_[0].type, "secret_resolve_failed");
    EXPECT_EQ(audits_[0].result, "failed");
    EXPECT_EQ(audits_[0].summary, c.audit_summary);
    EXPECT_EQ(audits_[0].entity_name, c.audit_entity_name);
    // The actor given in the request is free text from the caller, so it appears in the details
    // and not as the identity of the record.
    EXPECT_TRUE(audits_[0].actor_id.empty());
    json::Json d = *json::ParseFirst(audits_[0].details_json);
    EXPECT_EQ(d["actor"], "backup");
    EXPECT_EQ(d["usage"], c.usage);
    EXPECT_EQ(audits_[0].details_json.find("s3cret"), std::string::npos);
  }
}

TEST_F(SecretStoreTest, ListFiltersAndOrdersNewestFirstAndDeleteRemovesOne) {
  std::vector<std::string> refs;
  for (int i = 0; i < 3; ++i) {
    SecretInput in = Input("s" + std::to_string(i), "", "v");
    // The middle secret gets no usage, so the filter must return two of the three, and deleting it
    // later leaves both filtered ones.
    if (i != 1) in.usages = std::vector<std::string>{"card_key"};
    refs.push_back(server_->Create(in)->ref);
  }
  auto all = server_->List("");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ref, refs[2]);
  EXPECT_EQ((*all)[2].ref, refs[0]);
  auto cards = server_->List(" card_key ");
  ASSERT_EQ(cards->size(), 2u);
  EXPECT_TRUE(server_->List("nothing")->empty());
  auto gone = server_->Delete(refs[1]);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->name, "s1");
  auto again = server_->Delete(refs[1]);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), kNoRows);
  EXPECT_EQ(server_->List("")->size(), 2u);
  // The two calls generate two separate pairs, so this certificate and key do not belong together
  // and the creation must fail.
  auto cp = server_->CreateCertificatePair(" tls ", testing::MakeTestPair().cert_pem,
                                           testing::MakeTestPair().key_pem, "server_tls");
  EXPECT_FALSE(cp.ok());  // the key of another certificate
  const testing::TestPair pair = testing::MakeTestPair();
  cp = server_->CreateCertificatePair(" tls ", pair.cert_pem, pair.key_pem, " server_tls ");
  ASSERT_TRUE(cp.ok()) << cp.status().message();
  auto meta = server_->GetMeta(*cp);
  EXPECT_EQ(meta->name, "tls");
  EXPECT_EQ(meta->usages, std::vector<std::string>{"server_tls"});
  // Both PEM texts lose their final line feed and are joined by a single one, certificate first.
  // That is the order the "certificate_pair" type requires.
  EXPECT_EQ(*server_->Resolve({*cp, "server_tls", "tls"}),
            std::string(pair.cert_pem.substr(0, pair.cert_pem.size() - 1)) + "\n" +
                pair.key_pem.substr(0, pair.key_pem.size() - 1));
}

// Keeps the permission bits and drops the file type. If stat fails, the zeroed struct gives 0,
// which matches none of the expected modes.
mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(SecretStoreTest, MasterKeyFileIsPrivateAndNeverReplaced) {
  const std::string path = server_->MasterKeyPath();
  EXPECT_TRUE(server_->CheckMasterKey().ok());  // nothing stored, no key needed
  EXPECT_FALSE(std::filesystem::exists(path));
  auto m = server_->Create(Input("p", "", "value-1"));
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(stores_.dir() + "/secrets/security"), 0700u);
  const std::string key_text = acs::testing::ReadTextFile(path);
  // A 32-byte key in padded base64 takes 44 characters, so the file is written without a line
  // feed; the first row below shows that one is tolerated on reading.
  EXPECT_EQ(key_text.size(), 44u);

  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: removed
    std::string error;                // empty: resolves
    bool create_fails;
  };
  // The order matters. The row "other key" is the one whose creation succeeds, and it brings the
  // count to the 2 secrets that the message of the "missing" row names. Successful rows skip the
  // creation, so they do not change the count.
  const std::vector<Case> cases = {
      {"trailing line feed", key_text + "\n", "", false},
      {"31 bytes", std::string("QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQ=="),
       "invalid security master key length", true},
      {"not base64", std::string("!!!!"), "illegal base64 data at input byte 0", true},
      // A replaced key: the stored secret no longer opens; new ones are sealed under the new key.
      {"other key", std::string("QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI="),
       "cipher: message authentication failed", false},
      {"missing", std::nullopt,
       "security master key " + path + " is missing while 2 secrets are stored", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file) {
      ASSERT_TRUE(acs::testing::WriteTextFile(path, *c.file).ok());
    } else {
      std::filesystem::remove(path);
    }
    // The same Server is used throughout, so this also shows that the key is read from the file
    // again and not kept in memory.
    auto v = server_->Resolve({m->ref, "", "t"});
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << v.status().message();
      EXPECT_EQ(*v, "value-1");
      EXPECT_TRUE(server_->CheckMasterKey().ok());
      continue;
    }
    ASSERT_FALSE(v.ok());
    // Compares the beginning of the message, so a row may leave out any text that follows.
    EXPECT_EQ(v.status().message().substr(0, c.error.size()), c.error);
    // A create fails the same way and never writes a new key over a broken or missing one.
    auto created = server_->Create(Input("q", "", "value-2"));
    EXPECT_EQ(created.ok(), !c.create_fails);
    if (!c.file) {
      EXPECT_FALSE(std::filesystem::exists(path));
      Status st = server_->CheckMasterKey();
      EXPECT_FALSE(st.ok());
      EXPECT_NE(st.message().find("is missing while 2 secrets are stored"), std::string::npos)
          << st.message();
    } else {
      EXPECT_EQ(acs::testing::ReadTextFile(path), *c.file);
    }
  }
  // With the first key back, the first secret opens again: the failed attempts in between left its
  // stored value unchanged.
  ASSERT_TRUE(acs::testing::WriteTextFile(path, key_text).ok());
  EXPECT_EQ(*server_->Resolve({m->ref, "", "t"}), "value-1");
}

// The temporary store begins without a key, so the threads compete to make it. The vectors have
// their full size beforehand and a thread writes to its own index, so the results need no lock.
TEST_F(SecretStoreTest, TwoFirstUsesAtOnceAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> refs(kThreads);
  std::vector<std::string> errors(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // A starting gate: the threads spin until all 8 have arrived, which makes their first
      // creations overlap as far as possible.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      auto m = server_->Create(Input("p" + std::to_string(i), "", "value-" + std::to_string(i)));
      if (m.ok()) {
        refs[i] = m->ref;
      } else {
        errors[i] = m.status().message();
      }
    });
  }
  // Join before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable ends the process.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(errors[i].empty()) << errors[i];
    // A value sealed under a key that lost the race would fail authentication here, so opening all
    // eight shows that they share the key left in the file.
    auto v = server_->Resolve({refs[i], "", "t"});
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(*v, "value-" + std::to_string(i));
  }
  // Only the key itself is left in its folder.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(stores_.dir() + "/secrets/security")) {
    (void)e;
    ++files;
  }
  // More than one file would mean that a candidate key was left behind by a thread, whether it won
  // or lost.
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace acs::securitystore
