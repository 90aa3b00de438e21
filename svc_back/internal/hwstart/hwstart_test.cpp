#include "svc_back/internal/hwstart/hwstart.h"

#include <string>

#include <gtest/gtest.h>

#include "common/http/request.h"
#include "common/json/json.h"
#include "common/testing/recorder.h"
#include "svc_back/internal/db/testing/temp_stores.h"

namespace acs::hwstart {
namespace {

// The hardware side of a start on a fresh store, as both programs run it: the seeded store and
// the built server answer the same whichever program made them.
TEST(HwstartTest, SeedsTheStoreOnceAndBuildsTheWholeHardwareServer) {
  db::testing::TempStores stores("hwstart");
  ASSERT_TRUE(stores.ok());
  auto db = stores.Open("config");
  ASSERT_TRUE(db.ok()) << db.status().message();
  config::Config cfg;
  cfg.vendors = {{4242, "Seeded vendor", {{7, "Seeded model"}}}};
  cfg.vms_base_url = "http://127.0.0.1:9";

  Result<std::string> serial = SeedHardwareStore(**db, cfg);
  ASSERT_TRUE(serial.ok()) << serial.status().message();
  ASSERT_FALSE(serial->empty());
  // The serial is made once: a second start finds the same one.
  Result<std::string> again = SeedHardwareStore(**db, cfg);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(*again, *serial);

  HardwareServer hw;
  BuildHardwareServer({*db, stores.Path("config"), db::testing::MigrationsDir("config"), *serial,
                       nullptr, stores.File("firmware")},
                      cfg, &hw);
  ASSERT_NE(hw.server, nullptr);
  ASSERT_NE(hw.video, nullptr);
  http::Handler handler = hw.server->Handler();
  auto get = [&](const std::string& path) {
    http::Request r = testing::NewRequest("GET", path);
    testing::ResponseRecorder w;
    handler(w, r);
    return w;
  };

  // What each step left, read back through the routes each step registered (a row per step).
  struct Case {
    const char* path;
    std::string expected;  // a text the answer holds
  } cases[] = {
      {"/api/v1/controllers", *serial},                 // the master controller
      {"/api/v1/vendors", "Seeded vendor"},             // the configured vendors
      {"/api/v1/access-object-types", "cabinet_2way"},  // the built-in types, their routes
      {"/api/v1/video-service", "http://127.0.0.1:9"},  // the video default, its routes
  };
  for (const Case& c : cases) {
    testing::ResponseRecorder w = get(c.path);
    EXPECT_EQ(w.code(), 200) << c.path << ": " << w.body();
    EXPECT_NE(w.body().find(c.expected), std::string::npos) << c.path << ": " << w.body();
  }
  hw.video.reset();
  hw.server.reset();
}

}  // namespace
}  // namespace acs::hwstart
