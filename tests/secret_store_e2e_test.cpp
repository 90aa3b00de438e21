// The secret store inside the real tolm-server: an operator keeps a key, the field service
// resolves it with the service token for its usage only, the journal records the changes and the
// refused resolutions without any value, nothing is stored in clear, and a lost master key stops
// the start instead of being replaced.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using json::Json;
using testing::HttpReply;
using testing::ServerProcess;
using testing::WaitUntil;

constexpr const char* kShippedPassword = "908172";
constexpr const char* kKey = "00112233445566778899aabbccddeeff";

// A body that does not parse gives an empty Json, so the caller's comparison fails rather than the
// access to a missing result.
Json JsonOf(const HttpReply& r) {
  auto j = json::ParseFirst(r.body);
  return j.ok() ? *j : Json();
}

// A file that cannot be opened reads as an empty string. The write-ahead log may be absent, and a
// search in it then finds nothing.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The members stand in the column order of the SELECT in JournalRows, which fills them by
// position.
struct JournalRow {
  std::string type, actor_id, context;
};

// Reads the journal straight from the store file, oldest event first. A store that does not open
// gives no rows, so a caller that polls simply tries again.
std::vector<JournalRow> JournalRows(const ServerProcess& s) {
  std::vector<JournalRow> out;
  auto store = db::Store::Open(s.data_dir() + "/db/journals.sqlite");
  if (!store.ok()) return out;
  (void)(*store)->Query(
      "SELECT type_code, actor_id, context_json FROM journal_events ORDER BY event_id", {},
      [&](const db::Row& row) {
        out.push_back({row.Text(0), row.Text(1), row.Text(2)});
        return Status::Ok();
      });
  (*store)->Close();
  return out;
}

// Each test gets its own server with the shipped password already changed. Call acts as the
// signed-in operator through the cookie, Service as a program holding the service token.
class SecretStoreE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ServerProcess::Start();
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(*s);
    // The cookie is still empty here, so Call sends this request without one; the password change
    // below needs the cookie taken from its reply.
    HttpReply login =
        Call("POST", "/api/auth/api/v1/login",
             std::string(R"({"login":"admin","password":")") + kShippedPassword + "\"}");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string& set_cookie = login.headers["set-cookie"];
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    HttpReply changed = Call("POST", "/api/auth/api/v1/me/password",
                             std::string(R"({"currentPassword":")") + kShippedPassword +
                                 R"(","newPassword":"admin-pass-2"})");
    ASSERT_EQ(changed.status, 200) << changed.body;
  }

  // A request that fails in transport adds a test failure and returns a default reply, so the
  // caller can read the status without checking for a result first.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> headers = {"Content-Type: application/json"};
    if (!cookie_.empty()) headers.push_back("Cookie: " + cookie_);
    auto r = server_->Request(method, path, body, headers);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }
  HttpReply Service(const std::string& method, const std::string& path,
                    const std::string& body = "") {
    auto r = server_->ServiceRequest(method, path, body);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }

  std::unique_ptr<ServerProcess> server_;
  std::string cookie_;
};

TEST_F(SecretStoreE2ETest, OperatorKeepsAKeyAndTheFieldServiceResolvesItForItsUsage) {
  // Sent through the server object directly, with neither cookie nor token, to show that the list
  // is closed to anonymous callers.
  EXPECT_EQ(server_->Request("GET", "/api/security/api/v1/secrets")->status, 401);
  HttpReply created =
      Call("POST", "/api/security/api/v1/secrets",
           std::string(R"({"name":"Reader 1 SCBK","materialType":"osdp_scbk","value":")") + kKey +
               R"(","usages":["osdp_scbk"]})");
  ASSERT_EQ(created.status, 201) << created.body;
  // The key begins with 0011, digits that read the same in either letter case, so this short
  // search finds the value however it is written.
  EXPECT_EQ(created.body.find("0011"), std::string::npos);
  const std::string ref = JsonOf(created)["ref"];
  const std::string resolve = "/api/security/api/v1/secrets/" + ref + "/resolve";

  HttpReply ok = Service("POST", resolve, R"({"usage":"osdp_scbk"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The key was sent in lower case and comes back in upper case.
  EXPECT_EQ(JsonOf(ok)["value"], "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(Service("POST", resolve, R"({"usage":""})").status, 400);
  // A usage the secret lacks; and one the service token never gets, whatever the secret.
  EXPECT_EQ(Service("POST", resolve, R"({"usage":"card_key"})").status, 400);
  EXPECT_EQ(Service("POST", resolve, R"({"usage":"server_tls"})").status, 403);
  // The operator who created the secret may not read its value back: resolving with the session
  // cookie is refused even for the right usage.
  EXPECT_EQ(Call("POST", resolve, R"({"usage":"osdp_scbk"})").status, 403);
  EXPECT_EQ(Service("GET", "/api/security/api/v1/secrets/" + ref).status, 200);

  // Journaled: the creation by the operator and the refused resolution, never the value.
  std::vector<JournalRow> rows;
  // Polled, since the events need not be in the store file as soon as the replies arrive. Each
  // attempt replaces the rows, so the loop below checks the same snapshot that held both events.
  ASSERT_TRUE(WaitUntil([&] {
    rows = JournalRows(*server_);
    bool created_row = false, refused_row = false;
    for (const auto& r : rows) {
      created_row |= r.type == "security.secret_created";
      refused_row |= r.type == "security.secret_resolve_failed";
    }
    return created_row && refused_row;
  }));
  for (const auto& r : rows) {
    EXPECT_EQ(r.context.find("0011"), std::string::npos) << r.type;
    if (r.type == "security.secret_created") {
      EXPECT_FALSE(r.actor_id.empty());
    }
  }

  // Nothing in clear on disk; the key file is the owner's alone.
  const std::string key_path = server_->data_dir() + "/secrets/security/master.key";
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask drops the file type bits from the mode and leaves the permissions: 0600 is read and
  // write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Recent writes may still be only in the write-ahead log, so it is searched along with the main
  // file, and for the key in both letter cases.
  for (const char* f : {"/db/security.sqlite", "/db/security.sqlite-wal"}) {
    const std::string bytes = FileBytes(server_->data_dir() + f);
    EXPECT_EQ(bytes.find("00112233445566778899AABBCCDDEEFF"), std::string::npos) << f;
    EXPECT_EQ(bytes.find(kKey), std::string::npos) << f;
  }

  // A lost master key with secrets stored stops the start, and no new key is made.
  EXPECT_EQ(server_->Stop(), 0);
  // The key is renamed rather than deleted because the end of the test puts the same file back.
  const std::string key = FileBytes(key_path);
  std::filesystem::rename(key_path, key_path + ".saved");
  EXPECT_FALSE(server_->Restart().ok());
  EXPECT_FALSE(server_->Running());
  // The count in the message is 1 because this test stored a single secret.
  EXPECT_NE(server_->ReadLog().find("security master key " + key_path +
                                    " is missing while 1 secrets are stored"),
            std::string::npos)
      << server_->ReadLog();
  // Checked before the saved key is moved back, since that rename creates the path again.
  EXPECT_FALSE(std::filesystem::exists(key_path));
  std::filesystem::rename(key_path + ".saved", key_path);
  ASSERT_TRUE(server_->Restart().ok()) << server_->ReadLog();
  // The reference from before the restarts still resolves to the same value, so the refused start
  // left the stored secret usable.
  HttpReply again = Service("POST", resolve, R"({"usage":"osdp_scbk"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(JsonOf(again)["value"], "00112233445566778899AABBCCDDEEFF");
}

}  // namespace
}  // namespace acs
