#include "svc_back/internal/secretpassword/secretpassword.h"

#include <gtest/gtest.h>

#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/securitystore/store.h"

namespace acs::secretpassword {
namespace {

class SecretPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    auto db = stores_.Open("security");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    store_ = std::make_unique<securitystore::Server>(db_, stores_.dir());
    store_->SetAuditSink([this](const securitystore::AuditEvent& ev) { audits_.push_back(ev); });
  }
  std::string Add(const std::string& value, const std::string& usage) {
    securitystore::SecretInput in;
    in.name = "n";
    in.value = value;
    in.usages = std::vector<std::string>{usage};
    auto m = store_->Create(in);
    EXPECT_TRUE(m.ok()) << m.status().message();
    return m.ok() ? m->ref : "";
  }

  db::testing::TempStores stores_{"secretpassword"};
  std::shared_ptr<db::Store> db_;
  std::unique_ptr<securitystore::Server> store_;
  std::vector<securitystore::AuditEvent> audits_;
};

TEST_F(SecretPasswordTest, ResolveConsumeChoosesThePassword) {
  const std::string req_ref = Add("from-request", "backup_encryption");
  const std::string file_ref = Add("from-file", "backup_encryption");
  const std::string tls_ref = Add("tls-pair", "server_tls");
  StoreResolver backup(store_.get(), "backup");
  struct Case {
    const char* name;
    bool with_resolver;
    ConsumeInput in;
    std::string want;  // or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"plain file", false, {"", "", "", false}, "", true},
      {"plain file ignores all", true, {"typed", req_ref, file_ref, false}, "", true},
      {"typed wins", true, {" typed ", req_ref, file_ref, true}, "typed", true},
      {"blank typed ignored", true, {"   ", req_ref, file_ref, true}, "from-request", true},
      {"file ref", true, {"", " ", file_ref, true}, "from-file", true},
      {"nothing",
       true,
       {"", "", "", true},
       "encrypted file requires password or secret ref",
       false},
      {"no resolver", false, {"", req_ref, "", true}, "secret resolver is not configured", false},
      {"wrong usage",
       true,
       {"", tls_ref, "", true},
       "secret " + tls_ref + " cannot be used for backup_encryption",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audits_.clear();
    auto p = ResolveConsume(c.with_resolver ? &backup : nullptr, "backup_encryption", c.in);
    if (c.ok) {
      ASSERT_TRUE(p.ok()) << p.status().message();
      EXPECT_EQ(*p, c.want);
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.status().message(), c.want);
    }
  }
  // The failed resolution above was recorded with the resolver's actor.
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_NE(audits_[0].details_json.find(R"("actor":"backup")"), std::string::npos);
}

TEST_F(SecretPasswordTest, SecretExistsTellsMissingFromUnreadable) {
  const std::string ref = Add("v", "backup_encryption");
  StoreResolver archive(store_.get(), "journal-archive");
  EXPECT_TRUE(*archive.SecretExists(ref));
  auto missing = archive.SecretExists("sec_000000000000000000000000");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  db_->Close();
  auto broken = archive.SecretExists(ref);
  EXPECT_FALSE(broken.ok());
}

}  // namespace
}  // namespace acs::secretpassword
