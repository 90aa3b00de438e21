/*
 * Checks the topic builders against literal strings, the journal predicate against accepted and
 * rejected topics, and the two level readers against edge cases. The expected texts are written
 * out in full, so a change to a builder's format or to the common root shows up here. The tests
 * share no state and need no broker, since the functions under test only work on strings.
 */
#include "common/mqtt/topics.h"

#include <gtest/gtest.h>

namespace acs::mqtt::topics {
namespace {

// The topics are the wire contract between the programs: each builder against its exact text.
TEST(Topics, BuildTheWireNames) {
  const std::string s = "C1";
  // The two prefix cases end in "/" because their builders pass an empty last part to Join. Both
  // OsdpInstanceCommand overloads are covered: line number 2 becomes "i-2", while the text "i-7"
  // goes in unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {All(), "FEMO/#"},
      {ServiceState(s, "svc_osdp:1"), "FEMO/state/C1/service/svc_osdp:1"},
      {ServiceStateFilter(s), "FEMO/state/C1/service/+"},
      {ServiceCommand(s, "svc_behavior"), "FEMO/cmd/C1/service/svc_behavior"},
      {ServiceCommandFilter(s), "FEMO/cmd/C1/service/+"},
      {LineStatePrefix(s), "FEMO/state/C1/line/effective/"},
      {LineState(s, 4), "FEMO/state/C1/line/effective/4"},
      {DeviceState(s, 4, 12), "FEMO/state/C1/line/effective/4/dev/12"},
      {LineDeviceStateFilter(s, 4), "FEMO/state/C1/line/effective/4/dev/#"},
      {LineStateFilter(s), "FEMO/state/C1/line/effective/+"},
      {DeviceStateFilter(s), "FEMO/state/C1/line/effective/+/dev/+"},
      {LineCommand(s, 3), "FEMO/cmd/C1/line/effective/3"},
      {OsdpInstanceCommand(s, 2), "FEMO/cmd/C1/osdp/i-2"},
      {OsdpInstanceCommand(s, "i-7"), "FEMO/cmd/C1/osdp/i-7"},
      {DeviceCommand(s, 17), "FEMO/cmd/C1/dev/17"},
      {DeviceCommandFilter(s), "FEMO/cmd/C1/dev/#"},
      {CommandResult(s, "dev", "17"), "FEMO/cmd_result/C1/dev/17"},
      {CommandResultFilter(s, "dev"), "FEMO/cmd_result/C1/dev/#"},
      {OsdpLog(s, "i-2"), "FEMO/log/osdp/C1/i-2"},
      {OsdpLogFilter(s), "FEMO/log/osdp/C1/+"},
      {EventFilter(s, "behavior"), "FEMO/event/C1/behavior/+"},
      {EventTreeFilter(s, "dev"), "FEMO/event/C1/dev/#"},
      {AccessEvents(s), "FEMO/access_events/C1"},
      {BehaviorState(s, "b1"), "FEMO/state/C1/behavior/b1"},
      {Event(s, "behavior", "b1"), "FEMO/event/C1/behavior/b1"},
      {Event(s, "osdp", "i-2"), "FEMO/event/C1/osdp/i-2"},
      {DirectControl(s), "FEMO/direct_control/C1"},
      {AccessObjectState(s, 9), "FEMO/state/C1/access_obj/9"},
      {AccessObjectStateFilter(s), "FEMO/state/C1/access_obj/+"},
      {DataChangePrefix(s), "FEMO/data_change/C1/"},
      {DataChange(s, "devices"), "FEMO/data_change/C1/devices"},
      {DataChangeFilter(s), "FEMO/data_change/C1/#"},
      {PermChange(s, "persons"), "FEMO/perm_change/C1/persons"},
      {PermChangeFilter(s), "FEMO/perm_change/C1/#"},
      {DeviceReplace(s), "FEMO/dev_replace/C1"},
      {DeviceDetected(s), "FEMO/dev_detected/C1"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Acceptance depends on the root, the number of levels, the source and the absence of empty
// levels. "FEMO/event/C1/access_obj/10" has the right five levels but a source that is not
// journaled, "FEMO/event/C1/dev/7/x" has one level too many, and "FEMO/access_events/" does have
// three levels but the last is empty.
TEST(Topics, JournaledEventsAreTheJournalsFiveFamilies) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {AccessEvents("C1"), true},           {Event("C1", "behavior", "1"), true},
      {Event("C1", "osdp", "i-2"), true},   {Event("C1", "dev", "7"), true},
      {Event("C1", "discover", "d"), true}, {Event("C1", "access_obj", "10"), false},
      {"FEMO/access_events/C1/x", false},   {"FEMO/access_events/", false},
      {"FEMO/event/C1/dev/7/x", false},     {"FEMO/event/C1/dev/", false},
      {AccessObjectState("C1", 9), false},  {ServiceState("C1", "svc_behavior"), false},
      {"OTHER/access_events/C1", false},
  };
  // The topic is printed on failure because every case fails at the same place in the loop.
  for (const auto& [topic, want] : cases) EXPECT_EQ(IsJournaled(topic), want) << topic;
}

// Pins that empty levels are kept, also at either end, and that "" yields one empty level rather
// than none. The last level is stated separately because LastLevel searches from the right on its
// own instead of calling Levels.
TEST(Topics, ReadTheLevels) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view topic;
    V levels;
    std::string_view last;
  } cases[] = {
      {"FEMO/cmd/CTRL-1/service/svc_osdp-1", V{"FEMO", "cmd", "CTRL-1", "service", "svc_osdp-1"},
       "svc_osdp-1"},
      {"a//b", V{"a", "", "b"}, "b"},
      {"/a/", V{"", "a", ""}, ""},
      {"plain", V{"plain"}, "plain"},
      {"", V{""}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Levels(c.topic), c.levels) << c.topic;
    EXPECT_EQ(LastLevel(c.topic), c.last) << c.topic;
  }
  // The builders and the reader agree.
  EXPECT_EQ(Levels(DeviceState("S", 2, 7)),
            (V{"FEMO", "state", "S", "line", "effective", "2", "dev", "7"}));
}

}  // namespace
}  // namespace acs::mqtt::topics
