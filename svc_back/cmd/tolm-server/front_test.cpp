#include "svc_back/cmd/tolm-server/front.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/recorder.h"

namespace acs::back {
namespace {

// While a restore has closed the stores every request is refused before it reaches a store: a
// further restore as the conflict it is (409, as while the first one runs), everything else 503.
TEST(FrontTest, WhileTheStoresAreClosedARestoreIsAConflictAndTheRestUnavailable) {
  bool closed = false;
  int passed = 0;
  http::Handler gate = UnavailableWhileStoresClosed([&] { return closed; },
                                                    [&](http::ResponseWriter& w, http::Request&) {
                                                      ++passed;
                                                      w.WriteHeader(204);
                                                    });
  struct Case {
    const char* method;
    const char* path;
    int open_status, closed_status;
    const char* closed_error;  // "" for a text body
  };
  const Case cases[] = {
      {"POST", "/api/hw/api/v1/backup/restore", 204, 409, "a restore is already running"},
      {"POST", "/api/hw/api/v1/backup/restore/", 204, 409, "a restore is already running"},
      {"GET", "/api/hw/api/v1/backup", 204, 503,
       "the stores are closed; the back end restarts after a restore"},
      {"POST", "/api/hw/api/v1/backup/run", 204, 503,
       "the stores are closed; the back end restarts after a restore"},
      {"GET", "/health", 204, 503, ""},
  };
  for (bool is_closed : {false, true}) {
    closed = is_closed;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + (is_closed ? " closed" : " open"));
      testing::ResponseRecorder rec;
      http::Request req = testing::NewRequest(c.method, c.path, "{}");
      gate(rec, req);
      EXPECT_EQ(rec.code(), is_closed ? c.closed_status : c.open_status);
      if (!is_closed || *c.closed_error == '\0') continue;
      auto body = json::ParseFirst(rec.body());
      ASSERT_TRUE(body.ok()) << rec.body();
      EXPECT_EQ((*body)["error"], c.closed_error);
    }
  }
  EXPECT_EQ(passed, 5);
}

}  // namespace
}  // namespace acs::back
