// Journal meta, health and schema routes.
#include "svc_back/internal/journalapi/test_fixture.h"

namespace acs::journalapi::testing {
namespace {

// Requests the meta, health and schema routes through the fixture and checks status codes and key
// fields of each reply.
TEST_F(QueryTest, MetaHealthSchema) {
  // The handler reads no query, so archive=x must still give 200.
  Reply meta = Do("GET", "/api/v1/journal/meta?archive=x");
  ASSERT_EQ(meta.code, 200);
  // Exact count: adding or dropping a registered type means changing it.
  EXPECT_EQ(meta.json["types"].size(), 226u);
  EXPECT_EQ(meta.json["domains"][2], "presence");
  EXPECT_EQ(meta.json["dictionary"]["version"], "journal-display.v3");
  // Stays false if the type is missing, so presence and flags are tested together.
  bool live_seen = false;
  for (const auto& t : meta.json["types"])
    if (t["typeCode"] == "device.card_read")
      live_seen = t["liveOnly"] == true && !t.contains("alarm");
  EXPECT_TRUE(live_seen);
  EXPECT_EQ(Do("POST", "/api/v1/journal/meta").code, 405);
  // Unlike meta, health accepts other methods.
  Reply health = Do("DELETE", "/health");
  EXPECT_EQ(health.code, 200);
  EXPECT_EQ(health.json["status"], "ok");
  EXPECT_EQ(health.json["databasePath"], path_);
  Reply schema = Do("GET", "/schema");
  ASSERT_EQ(schema.code, 200);
  bool found = false;
  for (const auto& t : schema.json["tables"]) found |= t["name"] == "journal_events";
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace acs::journalapi::testing
