#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/recorder.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/securitystore/store.h"

namespace acs::securitystore {
namespace {

// The principal a test request names in its header "X-Test-Who": "service", "read", "add",
// "full", "other" (an operator without any secret right) or nothing (no principal).
std::optional<Principal> TestPrincipal(const http::Request& r) {
  const std::string who = r.headers.Get("X-Test-Who");
  if (who.empty()) return std::nullopt;
  if (who == "service") return Principal{"service", "service", {"security.secrets.read"}, true};
  if (who == "other") return Principal{"7", "clerk", {"journal.events.read"}, false};
  return Principal{"5", "admin", {"security.secrets." + who}, false};
}

class SecretApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    auto db = stores_.Open("security");
    ASSERT_TRUE(db.ok()) << db.status().message();
    server_ = std::make_unique<Server>(*db, stores_.dir());
    server_->SetPrincipalFunc(TestPrincipal);
    server_->SetAuditSink([this](const AuditEvent& ev) { audits_.push_back(ev); });
    handler_ = server_->Handler();
  }

  struct Reply {
    int status;
    json::Json body;
  };
  Reply Do(const std::string& who, const std::string& method, const std::string& target,
           const std::string& body = "") {
    acs::testing::ResponseRecorder rec;
    http::Request req = acs::testing::NewRequest(method, target, body);
    if (!who.empty()) req.headers.Set("X-Test-Who", who);
    handler_(rec, req);
    auto j = json::ParseFirst(rec.body());
    return {rec.code(), j.ok() ? *j : json::Json(rec.body())};
  }

  db::testing::TempStores stores_{"secretapi"};
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  std::vector<AuditEvent> audits_;
};

TEST_F(SecretApiTest, RoutesLevelsAndAnswers) {
  EXPECT_EQ(Do("read", "GET", "/api/v1/secrets").body.dump(), R"({"items":null})");
  auto created = Do(
      "add", "POST", "/api/v1/secrets",
      R"({"name":"Reader key","materialType":"osdp_scbk","value":"00112233445566778899aabbccddeeff",)"
      R"("usages":["osdp_scbk"],"extra":1})");
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string ref = created.body["ref"];
  EXPECT_EQ(created.body["lengthBytes"], 16);
  EXPECT_FALSE(created.body.contains("value"));
  ASSERT_EQ(audits_.size(), 1u);
  EXPECT_EQ(audits_[0].type, "secret_created");
  EXPECT_EQ(audits_[0].summary, "Создан секрет");
  EXPECT_EQ(audits_[0].actor_id, "5");
  EXPECT_EQ(audits_[0].entity_id, ref);
  EXPECT_EQ(audits_[0].details_json, R"({"materialType":"osdp_scbk","usages":["osdp_scbk"]})");
  EXPECT_EQ(audits_[0].details_json.find("0011"), std::string::npos);
  const std::string one = "/api/v1/secrets/" + ref;

  struct Case {
    const char* name;
    std::string who, method, target, body;
    int status;
    std::string error;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {"no principal", "", "GET", "/api/v1/secrets", "", 401, "permission denied"},
      {"no right", "other", "GET", "/api/v1/secrets", "", 403, "permission denied"},
      {"read lists", "read", "GET", "/api/v1/secrets?usage=osdp_scbk", "", 200, ""},
      {"service lists", "service", "GET", "/api/v1/secrets?usage=osdp_scbk", "", 200, ""},
      {"read may not add", "read", "POST", "/api/v1/secrets", R"({"name":"x","value":"y"})", 403,
       "permission denied"},
      {"service may not add", "service", "POST", "/api/v1/secrets", R"({"name":"x","value":"y"})",
       403, "permission denied"},
      {"service adds a secure-channel key", "service", "POST", "/api/v1/secrets",
       R"({"name":"k","materialType":"osdp_scbk","usages":["osdp_scbk"],"value":"00112233445566778899AABBCCDDEEFF"})",
       201, ""},
      {"service key for another use", "service", "POST", "/api/v1/secrets",
       R"({"name":"k","materialType":"osdp_scbk","usages":["osdp_scbk","server_tls"],"value":"00112233445566778899AABBCCDDEEFF"})",
       403, "permission denied"},
      {"service key without usage", "service", "POST", "/api/v1/secrets",
       R"({"name":"k","materialType":"osdp_scbk","value":"00112233445566778899AABBCCDDEEFF"})", 403,
       "permission denied"},
      {"service bad key", "service", "POST", "/api/v1/secrets",
       R"({"name":"k","materialType":"osdp_scbk","usages":["osdp_scbk"],"value":"0011"})", 400,
       "osdp_scbk must be 32 hex chars"},
      {"empty body", "add", "POST", "/api/v1/secrets", "", 400, "EOF"},
      {"bad input", "add", "POST", "/api/v1/secrets",
       R"({"name":"x","materialType":"nope","value":"y"})", 400, "invalid materialType"},
      {"collection put", "full", "PUT", "/api/v1/secrets", "", 405, "method not allowed"},
      {"get one", "read", "GET", one, "", 200, ""},
      {"get unknown", "read", "GET", "/api/v1/secrets/sec_nothing", "", 404, kNoRows},
      {"no ref", "read", "GET", "/api/v1/secrets/", "", 400, "secret ref is required"},
      {"odd action", "read", "POST", one + "/open", "", 404, "not found"},
      {"too deep", "read", "POST", one + "/resolve/x", "", 404, "not found"},
      {"put one", "full", "PUT", one, "", 405, "method not allowed"},
      {"add may not patch", "add", "PATCH", one, R"({"name":"y"})", 403, "permission denied"},
      {"service may not patch", "service", "PATCH", one, R"({"name":"y"})", 403,
       "permission denied"},
      {"service may not delete", "service", "DELETE", one, "", 403, "permission denied"},
      {"patch unknown", "full", "PATCH", "/api/v1/secrets/sec_nothing", R"({"name":"y"})", 400,
       kNoRows},
      {"delete unknown", "full", "DELETE", "/api/v1/secrets/sec_nothing", "", 400, kNoRows},
      {"resolve by operator", "full", "POST", one + "/resolve", R"({"usage":"osdp_scbk"})", 403,
       "permission denied"},
      {"resolve get", "service", "GET", one + "/resolve", "", 405, "method not allowed"},
      {"resolve blank usage", "service", "POST", one + "/resolve", R"({"usage":"  "})", 400,
       "usage is required"},
      {"resolve no usage", "service", "POST", one + "/resolve", R"({})", 400, "usage is required"},
      {"resolve wrong usage", "service", "POST", one + "/resolve", R"({"usage":"card_key"})", 400,
       "secret " + ref + " cannot be used for card_key"},
      {"resolve unknown", "service", "POST", "/api/v1/secrets/sec_nothing/resolve",
       R"({"usage":"osdp_scbk"})", 400, kNoRows},
      {"validate", "service", "POST", one + "/validate", "", 200, ""},
      {"validate get", "read", "GET", one + "/validate", "", 405, "method not allowed"},
      {"validate unknown", "read", "POST", "/api/v1/secrets/sec_nothing/validate", "", 404,
       kNoRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do(c.who, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  // Only the two changes below are audited, besides the creation and the failed resolutions.
  auto resolved = Do("service", "POST", one + "/resolve", R"({"usage":"osdp_scbk"})");
  ASSERT_EQ(resolved.status, 200);
  EXPECT_EQ(resolved.body["value"], "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(resolved.body["secret"]["materialType"], "osdp_scbk");
  EXPECT_EQ(resolved.body["secret"]["encoding"], "hex");
  audits_.clear();
  auto patched = Do("full", "PATCH", one, R"({"name":"Renamed","usages":null})");
  ASSERT_EQ(patched.status, 200) << patched.body.dump();
  EXPECT_EQ(patched.body["name"], "Renamed");
  EXPECT_EQ(patched.body["usages"], json::Json::array({"osdp_scbk"}));
  auto deleted = Do("full", "DELETE", one);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body.dump(), R"({"ok":true})");
  ASSERT_EQ(audits_.size(), 2u);
  EXPECT_EQ(audits_[0].type, "secret_updated");
  EXPECT_EQ(audits_[0].entity_name, "Renamed");
  EXPECT_EQ(audits_[1].type, "secret_deleted");
  EXPECT_EQ(audits_[1].summary, "Удален секрет");
}

TEST_F(SecretApiTest, CardKeyForTheFieldServiceCarriesItsMetadata) {
  auto created = Do("add", "POST", "/api/v1/secrets",
                    R"({"name":"Cards","materialType":"card_key","usages":["card_key"],)"
                    R"("metadata":{"cryptoMethod":"none","cardType":"mifare"}})");
  ASSERT_EQ(created.status, 201) << created.body.dump();
  auto r = Do("service", "POST",
              "/api/v1/secrets/" + created.body["ref"].get<std::string>() + "/resolve",
              R"({"usage":"card_key"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["value"], "");
  EXPECT_EQ(r.body["secret"]["metadata"]["cardType"], "mifare");
  EXPECT_EQ(r.body["secret"]["lengthBytes"], 0);
  EXPECT_EQ(
      Do("add", "POST", "/api/v1/secrets", R"({"name":"x","metadata":"text","value":"v"})").status,
      400);
}

// The service token reaches only the keys the field services install: a secret that an operator
// gave every usage still gives the service nothing for the HTTPS, backup or archive usages, and
// the refusal is audited like any other failed resolution.
TEST_F(SecretApiTest, ServiceTokenResolvesOnlyTheFieldServiceUsages) {
  auto created = Do("add", "POST", "/api/v1/secrets",
                    R"({"name":"All","materialType":"passphrase","value":"p4ss",)"
                    R"("usages":["server_tls","backup_encryption","journal_archive_encryption",)"
                    R"("osdp_scbk","card_key","other"]})");
  ASSERT_EQ(created.status, 201) << created.body.dump();
  const std::string resolve =
      "/api/v1/secrets/" + created.body["ref"].get<std::string>() + "/resolve";
  struct Case {
    const char* usage;
    int status;
  };
  const Case cases[] = {
      {"osdp_scbk", 200},  {"card_key", 200},          {" card_key ", 200},
      {"server_tls", 403}, {"backup_encryption", 403}, {"journal_archive_encryption", 403},
      {"other", 403}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    audits_.clear();
    Reply r = Do("service", "POST", resolve, json::Write(json::Json{{"usage", c.usage}}));
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(r.body["value"], "p4ss");
      continue;
    }
    EXPECT_FALSE(r.body.contains("value"));
    EXPECT_EQ(r.body["error"], "permission denied");
    ASSERT_EQ(audits_.size(), 1u);
    EXPECT_EQ(audits_[0].type, "secret_resolve_failed");
    EXPECT_EQ(audits_[0].entity_id, created.body["ref"]);
    EXPECT_EQ(audits_[0].details_json,
              json::Write(json::Json{{"usage", c.usage}, {"actor", "service"}}));
  }
}

}  // namespace
}  // namespace acs::securitystore
