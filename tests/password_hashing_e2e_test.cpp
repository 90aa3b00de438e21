// The Argon2id cost of new hashes is a setting of tolm-server: the first account's password and a
// person's PIN are written at the configured cost and named by their descriptors; the account
// signs in, and the behaviour service's check of the slice's factor takes the cost the factor
// names. A cost out of bounds stops the start with a message naming the key.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "svc_back/internal/db/db.h"
#include "svc_behavior/internal/engine/permslice.h"
#include "svc_behavior/internal/engine/pin.h"
#include "tests/support/server_process.h"

namespace acs::testing {
namespace {

using json::Json;

Json Parse(const Result<HttpReply>& r) {
  if (!r.ok()) return Json();
  auto j = json::ParseFirst(r->body);
  return j.ok() ? *j : Json();
}

TEST(PasswordHashingE2ETest, NewHashesTakeTheConfiguredCost) {
  struct Case {
    const char* name;
    std::string security_yaml;
    std::string descriptor;
  } cases[] = {
      {"default cost", "", "argon2id$v=1$m=65536,t=3,p=2"},
      {"low cost", kLowHashingCostYaml, "argon2id$v=1$m=64,t=1,p=1"},
      {"other cost", "  security:\n    argon2TimeCost: 2\n    argon2MemoryKiB: 256\n",
       "argon2id$v=1$m=256,t=2,p=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcessOptions so;
    so.security_yaml = c.security_yaml;
    auto started = ServerProcess::Start(so);
    ASSERT_TRUE(started.ok()) << started.status().message();
    std::unique_ptr<ServerProcess> server = std::move(*started);

    // The first account's stored descriptor, and its sign-in.
    {
      auto store = db::Store::Open(server->data_dir() + "/db/operators.sqlite");
      ASSERT_TRUE(store.ok()) << store.status().message();
      auto row = (*store)->QueryRow(
          "SELECT c.password_kdf FROM operators o JOIN operator_local_credentials c ON "
          "c.operator_id = o.id "
          "WHERE o.login = 'admin'",
          {});
      ASSERT_TRUE(row.ok() && row->has_value());
      EXPECT_EQ((*row)->Text(0), c.descriptor);
      (*store)->Close();
    }
    const std::vector<std::string> json_header = {"Content-Type: application/json"};
    auto signed_in = server->Request("POST", "/api/auth/api/v1/login",
                                     R"({"login":"admin","password":"908172"})", json_header);
    ASSERT_TRUE(signed_in.ok());
    EXPECT_EQ(signed_in->status, 200) << signed_in->body;
    auto refused = server->Request("POST", "/api/auth/api/v1/login",
                                   R"({"login":"admin","password":"908173"})", json_header);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 401) << refused->body;

    // A person's PIN, checked the way the behaviour service checks the slice's factor.
    auto person =
        server->ServiceRequest("POST", "/api/perm/api/v1/persons", R"({"displayName":"Анна"})");
    ASSERT_TRUE(person.ok());
    ASSERT_EQ(person->status, 201) << person->body;
    const int64_t id = Parse(person)["personId"].get<int64_t>();
    auto pin = server->ServiceRequest(
        "PUT", "/api/perm/api/v1/persons/" + std::to_string(id) + "/auth-factors/pin",
        R"({"pin":"4711"})");
    ASSERT_TRUE(pin.ok());
    ASSERT_EQ(pin->status, 200) << pin->body;
    auto slice = behavior::engine::ParsePermSlice(
        Parse(server->ServiceRequest("GET", "/api/perm/api/v1/behavior/perm-slice")));
    ASSERT_TRUE(slice.ok()) << slice.status().message();
    ASSERT_TRUE(slice->persons.count(id) && slice->persons.at(id).auth_factors.count("pin"));
    const behavior::engine::AuthFactor& factor = slice->persons.at(id).auth_factors.at("pin");
    EXPECT_EQ(factor.algorithm, c.descriptor);
    EXPECT_TRUE(behavior::engine::VerifyPINLocal("4711", factor));
    EXPECT_FALSE(behavior::engine::VerifyPINLocal("4712", factor));

    EXPECT_EQ(server->Stop(), 0);
  }
}

TEST(PasswordHashingE2ETest, ACostOutOfBoundsStopsTheStart) {
  ServerProcessOptions so;
  so.security_yaml = "  security:\n    argon2TimeCost: 0\n";
  auto started = ServerProcess::Start(so);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(
      started.status().message().find("SVC_BACK.security.argon2TimeCost 0 is outside 1 to 10"),
      std::string::npos)
      << started.status().message();
}

}  // namespace
}  // namespace acs::testing
