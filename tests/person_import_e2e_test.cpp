// Persons brought in by the bulk import work at the door: the installation runs as a user starts
// it (svc_ctrl with its broker, tolm-server, svc_behavior, svc_osdp, the simulator as reader and
// I/O module). An operator imports two persons with their cards given as a decimal and as a
// hexadecimal number, and gives the first a pass to the door. The first card, presented at the
// reader in the form the reader reports it, opens the door; the second person's card, without a
// pass, is refused and the relay stays off. The service token may not import.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/wait.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::MainRoad;
using testing::WaitUntil;
using namespace std::chrono_literals;

TEST(PersonImportE2ETest, AnImportedCardOpensTheDoor) {
  auto started = MainRoad::Start();
  ASSERT_TRUE(started.ok()) << started.status().message();
  MainRoad& road = **started;
  ASSERT_TRUE(road.AddLine(MainRoad::kLine, road.sim(), false).ok());
  ASSERT_TRUE(road.AddDevice(MainRoad::kReader, MainRoad::kLine, 0,
                             Json{{"secureChannel", {{"mode", "plaintext"}}}}, {{"reader", 0}})
                  .ok());
  ASSERT_TRUE(road.AddDevice(MainRoad::kIO, MainRoad::kLine, 1,
                             Json{{"secureChannel", {{"mode", "plaintext"}}}},
                             {{"relay", 0}, {"contact", 0}, {"contact", 1}})
                  .ok());
  auto door = road.AddDoor(
      "Проходная",
      Json{{"localUnlockTimeSec", 1}, {"doorHeldMaxSec", 5}, {"invertDoorClosed", true}});
  ASSERT_TRUE(door.ok()) << door.status().message();

  const Json rows =
      Json::array({Json{{"displayName", "Импортова Анна"}, {"cards", {"169552957"}}},  // 0a1b2c3d
                   Json{{"displayName", "Без Пропуска"}, {"cards", {"0x0BADCAFE"}}}});
  // The service token is no operator: it may not import.
  auto refused = road.ctrl().Back("POST", "/api/perm/api/v1/persons/import",
                                  json::Write(Json{{"rows", rows}}));
  ASSERT_TRUE(refused.ok()) << refused.status().message();
  EXPECT_EQ(refused->status, 403) << refused->body;

  auto imported = road.Op("POST", "/api/perm/api/v1/persons/import", Json{{"rows", rows}});
  ASSERT_EQ(imported.status, 200) << imported.text;
  ASSERT_EQ(imported.body["created"], 2) << imported.text;
  ASSERT_EQ(imported.body["identifiersCreated"], 2) << imported.text;
  const int64_t person = imported.body["rows"][0]["personId"].get<int64_t>();
  auto cards = road.Op("GET", "/api/perm/api/v1/identifiers?personId=" + std::to_string(person));
  ASSERT_EQ(cards.status, 200) << cards.text;
  ASSERT_EQ(cards.body.size(), 1u) << cards.text;
  EXPECT_EQ(cards.body[0]["code"], MainRoad::kCard);
  const int64_t card = cards.body[0]["identifierId"].get<int64_t>();

  auto pass = road.Op(
      "POST", "/api/perm/api/v1/passes",
      Json{{"personId", person}, {"ignoreTime", true}, {"identifierIds", Json::array({card})}});
  ASSERT_EQ(pass.status, 201) << pass.text;
  const std::string links =
      "/api/perm/api/v1/passes/" + std::to_string(pass.body["passId"].get<int64_t>());
  ASSERT_EQ(road.Op("PUT", links + "/access-objects",
                    Json::array({Json{{"accessObjectId", *door}, {"components", Json::array()}}}))
                .status,
            200);
  ASSERT_TRUE(
      road.WireDoor(*door, MainRoad::DoorWiring{MainRoad::kReader, MainRoad::kIO, 0, MainRoad::kIO})
          .ok());
  Status ready = road.Ready();
  ASSERT_TRUE(ready.ok()) << ready.message() << "\n" << road.ctrl().ReadLog();

  auto decide = [&](const std::string& code, const std::string& result) {
    auto match = [&](const Json& m) {
      return m["payload"]["result"] == result &&
             m["payload"]["details"].value("cardCode", "") == code;
    };
    const size_t before = road.inbox().Seen(road.AccessEventsTopic(), match).size();
    Status presented = road.PresentCard(code);
    EXPECT_TRUE(presented.ok()) << presented.message();
    auto got = road.inbox().Wait(road.AccessEventsTopic(), before + 1, match, 15s);
    EXPECT_GT(got.size(), before) << "no " << result << " decision for " << code;
    return got.size() > before ? got.back()["payload"] : Json();
  };
  auto relay_commands = [&] {
    return road.inbox()
        .Seen(road.DeviceCommandTopic(MainRoad::kIO),
              [](const Json& m) { return m["payload"]["cmdType"] == "set_output"; })
        .size();
  };

  // The card without a pass is refused; no relay command goes out.
  Json denied = decide("0badcafe", "denied");
  ASSERT_FALSE(denied.is_null());
  EXPECT_NE(denied["details"].value("reasonCode", ""), "deny.identifier_not_found")
      << json::Write(denied);
  EXPECT_EQ(relay_commands(), 0u);
  EXPECT_FALSE(road.RelayOn());

  // The imported card with its pass opens the door, and it locks again after the unlock time.
  Json granted = decide(MainRoad::kCard, "granted");
  ASSERT_FALSE(granted.is_null());
  EXPECT_EQ(granted["details"]["personId"], person);
  EXPECT_TRUE(WaitUntil([&] { return road.RelayOn(); }, 10s)) << "the lock relay did not go on";
  EXPECT_TRUE(WaitUntil([&] { return !road.RelayOn(); }, 10s))
      << "the relay stayed on after the unlock time";
}

}  // namespace
}  // namespace acs
