/*
 * Feeds requests made from a method and a target to the resolvers and compares the Requirement
 * that comes back with the expected one. Most of the checks are rows of tables that go through one
 * helper, which calls the resolver directly, so no guard or handler takes part. For compound
 * journal requirements the tests also ask SatisfiedBy with single keys, which shows what the
 * alternatives mean for a caller. The export test sends bodies as well and reads them back from
 * the same request afterwards, since the resolver has to leave them whole. The tests share no
 * state and can run in any order.
 */
#include "svc_back/internal/operatorapi/requirements.h"

#include <gtest/gtest.h>

#include "common/testing/recorder.h"

namespace acs::operatorapi {
namespace {

// Leaves each field except service_only at its default. The last check of this suite shows the
// effect: such a requirement is not met even by a caller that holds all of PermissionKeys().
Requirement Service() {
  Requirement r;
  r.service_only = true;
  return r;
}

// Builds a requirement out of alternatives. One matching pair is enough: with {"iam.persons",
// "read"} in the list, a caller that holds just iam.persons.read passes. The journal tests also
// use it to build the entries of `all`.
Requirement Any(std::vector<AreaLevel> alts) {
  Requirement r;
  r.any_of = std::move(alts);
  return r;
}

// The target holds the full path with its mount prefix, and for journal rows the query too. `want`
// is the whole expected value, so a default Requirement{} expects that no permission is asked for.
struct Case {
  std::string method, target;
  Requirement want;
};

// Stays with EXPECT, so one wrong row does not hide the rows after it. The failure text prints
// area and level only; when a row expects alternatives or service_only, the difference may lie in
// fields that the text does not show.
void RunTable(const std::vector<Case>& cases, Requirement (*resolver)(http::Request&)) {
  for (const auto& c : cases) {
    http::Request r = acs::testing::NewRequest(c.method, c.target);
    Requirement got = resolver(r);
    EXPECT_TRUE(got == c.want) << c.method << " " << c.target << " -> area=" << got.area
                               << " level=" << got.level;
  }
}

TEST(Resolvers, Helpers) {
  // The mount goes first and leaves "/api/v1/lines/5/", then "/api/v1/" goes and leaves
  // "lines/5/", and trimming the slash gives "lines/5".
  EXPECT_EQ(TrimAPIPrefix("/api/hw/api/v1/lines/5/", "/api/hw"), "lines/5");
  // A path equal to its mount leaves nothing, and the result is an empty string, not an error.
  EXPECT_EQ(TrimAPIPrefix("/api/hw", "/api/hw"), "");
  // Neither prefix matches here, so only the outer slashes are cut and the inner one stays.
  EXPECT_EQ(TrimAPIPrefix("/other/x/", "/api/hw"), "other/x");
  EXPECT_EQ(FirstSegment("lines/5"), "lines");
  EXPECT_EQ(FirstSegment("lines"), "lines");
}

// Plain device paths follow the method: GET and HEAD need read, POST needs add, DELETE needs full.
// The other rows pin the exceptions, where the path raises or lowers the level or moves the
// request to another area. Both can matter at once: fix-baud needs full with POST but read with
// GET, and discover/check-ip needs only read although it is a POST. Rows with a trailing slash
// make sure that the slash does not lead to a weaker rule.
TEST(Resolvers, Hardware) {
  RunTable(
      {
          {"GET", "/api/hw/api/v1/lines", Req("equipment.devices", "read")},
          {"HEAD", "/api/hw/api/v1/lines", Req("equipment.devices", "read")},
          {"POST", "/api/hw/api/v1/lines", Req("equipment.devices", "add")},
          {"DELETE", "/api/hw/api/v1/lines/5/", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/lines/5/fix-baud", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/devices/5/dalv-factory-reset", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/devices/5/dalv-clear-key/", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/devices/5/dalv-io-map/write", Req("equipment.devices", "add")},
          // Acting on hardware in the field: a relay, a reader's address, a line scan that
          // re-addresses readers, a reported identity taken over.
          {"POST", "/api/hw/api/v1/devices/5/cmd", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/devices/5/cmd/", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/devices/5/change-address", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/lines/77/5/discover", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/device-revision/5/apply", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/device-revision/5/apply/passport",
           Req("equipment.devices", "full")},
          {"GET", "/api/hw/api/v1/device-revision/5", Req("equipment.devices", "read")},
          {"POST", "/api/hw/api/v1/devices/5/accept", Req("equipment.devices", "add")},
          {"POST", "/api/hw/api/v1/devices", Req("equipment.devices", "add")},
          {"GET", "/api/hw/api/v1/lines/5/fix-baud", Req("equipment.devices", "read")},
          {"POST", "/api/hw/api/v1/osdp/1/logging", Req("equipment.devices", "full")},
          {"GET", "/api/hw/api/v1/osdp/config", Service()},
          {"GET", "/api/hw/api/v1/osdp/config/", Service()},
          {"GET", "/api/hw/api/v1/behavior/config", Req("equipment.devices", "read")},
          {"POST", "/api/hw/api/v1/discover/check-ip", Req("equipment.devices", "read")},
          {"POST", "/api/hw/api/v1/discover/adopt-batch", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/discover/adopt-ip", Req("equipment.devices", "full")},
          {"POST", "/api/hw/api/v1/discover/start", Req("equipment.devices", "add")},
          {"GET", "/api/hw/api/v1/runtime/identity", Req("equipment.devices", "read")},
          {"POST", "/api/hw/api/v1/runtime/services/svc_osdp:1", Req("equipment.backup", "full")},
          {"HEAD", "/api/hw/api/v1/runtime/services", Req("equipment.backup", "full")},
          {"POST", "/api/hw/api/v1/runtime/inventory", Req("equipment.devices", "add")},
          {"PUT", "/api/hw/api/v1/access-objects/3", Req("access.config", "full")},
          {"GET", "/api/hw/api/v1/production-calendars", Req("access.config", "read")},
          {"POST", "/api/hw/api/v1/firmware", Req("equipment.firmware", "add")},
          {"GET", "/api/hw/api/v1/firmware-write", Req("equipment.firmware", "full")},
          {"POST", "/api/hw/api/v1/video-service", Req("equipment.devices", "full")},
          {"GET", "/api/hw/api/v1/video-service", Req("equipment.devices", "read")},
          {"GET", "/api/hw/api/v1/tls", Req("equipment.tls", "read")},
          {"POST", "/api/hw/api/v1/tls/disable", Req("equipment.tls", "full")},
          {"POST", "/api/hw/api/v1/backup/run", Req("equipment.backup", "add")},
          {"GET", "/api/hw/", Req("equipment.devices", "read")},
      },
      HWRequirement);
}

// Creating a pass asks for issue_tpl, while changing one asks for add and deleting one for full.
// Paths under behavior/ split three ways: ao-sessions belongs to access.runtime, perm-slice is
// left to services, and the other rows need iam.passes read even with POST. A change to
// auth-factors needs full, although creating a person needs only add.
TEST(Resolvers, Permissions) {
  RunTable(
      {
          {"POST", "/api/perm/api/v1/passes", Req("iam.passes", "issue_tpl")},
          {"PUT", "/api/perm/api/v1/passes/4", Req("iam.passes", "add")},
          {"PATCH", "/api/perm/api/v1/passes/4", Req("iam.passes", "add")},
          {"DELETE", "/api/perm/api/v1/passes/4", Req("iam.passes", "full")},
          {"GET", "/api/perm/api/v1/passes", Req("iam.passes", "read")},
          {"PUT", "/api/perm/api/v1/persons/2/auth-factors", Req("iam.persons", "full")},
          {"GET", "/api/perm/api/v1/persons/2/auth-factors", Req("iam.persons", "read")},
          {"POST", "/api/perm/api/v1/persons", Req("iam.persons", "add")},
          {"GET", "/api/perm/api/v1/behavior/ao-sessions", Req("access.runtime", "read")},
          {"DELETE", "/api/perm/api/v1/behavior/ao-sessions/1", Req("access.runtime", "full")},
          {"POST", "/api/perm/api/v1/behavior/x", Req("iam.passes", "read")},
          {"GET", "/api/perm/api/v1/behavior/perm-version", Req("iam.passes", "read")},
          {"GET", "/api/perm/api/v1/behavior/perm-slice", Service()},
          {"GET", "/api/perm/api/v1/behavior/perm-slice/", Service()},
          {"POST", "/api/perm/api/v1/conditions", Req("access.config", "add")},
          {"POST", "/api/perm/api/v1/identifiers/9/reissue", Req("iam.passes", "full")},
          {"POST", "/api/perm/api/v1/identifiers", Req("iam.passes", "add")},
          {"PUT", "/api/perm/api/v1/pass-templates/1", Req("iam.templates", "full")},
          {"POST", "/api/perm/api/v1/person-field-search", Req("iam.persons", "read")},
          {"POST", "/api/perm/api/v1/quota-rules", Req("iam.passes", "add")},
          {"GET", "/api/perm/api/v1/ui/x", Req("iam.passes", "read")},
      },
      PermRequirement);
}

TEST(Resolvers, Journal) {
  // Each scope of a query becomes one entry in `all`, and each entry lists the pairs that open
  // that scope.
  Requirement audit_iam;
  audit_iam.all.push_back(
      Any({{"journal.events", "read"}, {"iam.persons", "read"}, {"iam.passes", "read"}}));
  // Copies the single-scope value and appends a second entry, so the order here must be the order
  // of the scopes in the query. Of the pairs used, only journal.events read stands in both
  // entries.
  Requirement audit_iam_and_live = audit_iam;
  audit_iam_and_live.all.push_back(
      Any({{"journal.events", "read"}, {"equipment.devices", "read"}}));
  // The same entry as the second one above, but alone: includeLiveOnlyEquipment=1 has to give it
  // without any scope in the query.
  Requirement live;
  live.all.push_back(Any({{"journal.events", "read"}, {"equipment.devices", "read"}}));
  // Query values are decoded and trimmed before they count: archive=%20a is " a" and selects the
  // archive area, while archive=%20 is blank and is treated as absent. Scopes may come as a comma
  // list or as a repeated parameter with the same result, and FALSE in capitals still switches the
  // live flag off. The path of a single event does not tell its category, so any one of six read
  // permissions is accepted there, but its marks need journal.events read.
  RunTable(
      {
          {"POST", "/api/journal/api/v1/journal/alarms/5/acknowledge",
           Req("journal.alarms", "full")},
          {"GET", "/api/journal/api/v1/journal/integrity/status", Req("journal.integrity", "read")},
          {"GET", "/api/journal/api/v1/journal/archive/sessions/1", Req("journal.archive", "read")},
          {"POST", "/api/journal/api/v1/journal/archive/run", Req("journal.archive", "add")},
          {"GET", "/api/journal/api/v1/journal/archive/files", Req("journal.archive", "read")},
          {"POST", "/api/journal/api/v1/journal/archive/files", Req("journal.archive", "read")},
          {"DELETE", "/api/journal/api/v1/journal/archive/files/2", Req("journal.archive", "full")},
          {"GET", "/api/journal/api/v1/journal/reports/x", Req("journal.events", "read")},
          {"GET", "/api/journal/api/v1/journal/meta/", Requirement{}},
          {"GET", "/api/journal/api/v1/journal/events?archive=%20a",
           Req("journal.archive", "read")},
          {"GET", "/api/journal/api/v1/journal/events?archive=%20", Req("journal.events", "read")},
          {"GET", "/api/journal/api/v1/journal/events", Req("journal.events", "read")},
          {"GET", "/api/journal/api/v1/journal/events?scope=audit:iam", audit_iam},
          {"GET", "/api/journal/api/v1/journal/events?scope=audit:iam,live", audit_iam_and_live},
          {"GET", "/api/journal/api/v1/journal/alarms?scope=audit:iam&scope=live",
           audit_iam_and_live},
          {"GET", "/api/journal/api/v1/journal/events?includeLiveOnlyEquipment=FALSE",
           Req("journal.events", "read")},
          {"GET", "/api/journal/api/v1/journal/events?includeLiveOnlyEquipment=1", live},
          {"GET", "/api/journal/api/v1/journal/events/77",
           Any({{"journal.events", "read"},
                {"equipment.devices", "read"},
                {"access.config", "read"},
                {"iam.persons", "read"},
                {"iam.passes", "read"},
                {"security.audit", "read"}})},
          {"POST", "/api/journal/api/v1/journal/events/77/marks/", Req("journal.events", "read")},
          {"GET", "/api/journal/api/v1/journal/events/77/marks/1", Req("journal.events", "read")},
      },
      JournalRequirement);

  // Scope-based requirements are met as the alternatives say.
  http::Request r =
      acs::testing::NewRequest("GET", "/api/journal/api/v1/journal/events?scope=audit:iam");
  // Equality alone would not show how the entry is applied, so single keys, written as area.level,
  // are tried. Each of the three alternatives is enough by itself, and equipment.devices.read is
  // refused because it is not among them.
  Requirement req = JournalRequirement(r);
  EXPECT_TRUE(req.SatisfiedBy({"journal.events.read"}));
  EXPECT_TRUE(req.SatisfiedBy({"iam.persons.read"}));
  EXPECT_TRUE(req.SatisfiedBy({"iam.passes.read"}));
  EXPECT_FALSE(req.SatisfiedBy({"equipment.devices.read"}));
}

TEST(Resolvers, JournalScopeItemsAndAlternatives) {
  // The first string splits at its commas into " audit : iam ", a blank piece and " live". The
  // blank piece is dropped, and the others are split at the colon with both halves trimmed. With
  // "tech:platform" from the second string that makes three items, in input order.
  auto items = JournalScopeItems({" audit : iam ,, live", "tech:platform"});
  // Has to be an ASSERT, because the lines below index the vector.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (JournalScope{"audit", "iam"}));
  EXPECT_EQ(items[1], (JournalScope{"live", ""}));
  EXPECT_EQ(items[2], (JournalScope{"tech", "platform"}));
  // An unlisted domain does not empty the result: tech with "x" still gives equipment.devices.
  EXPECT_EQ(JournalScopeAlternatives("tech", "x"),
            (std::vector<AreaLevel>{{"equipment.devices", "read"}}));
  // A domain of audit without its own rule falls back to security.audit, whereas access_objects
  // below has its own.
  EXPECT_EQ(JournalScopeAlternatives("audit", "other"),
            (std::vector<AreaLevel>{{"security.audit", "read"}}));
  EXPECT_EQ(JournalScopeAlternatives("audit", "access_objects"),
            (std::vector<AreaLevel>{{"access.config", "read"}}));
  // An unknown category is reported as an empty list, so callers have to handle the case of no
  // alternatives.
  EXPECT_TRUE(JournalScopeAlternatives("unknown", "").empty());
}

TEST(Resolvers, JournalExportPeeksAndGivesTheBodyBack) {
  // The three possible outcomes for a body: the fixed journal.events requirement, one built from
  // the scope in the body, or one that carries an error text in `invalid`. Bodies that are not
  // JSON, or whose scope is not a list of strings, belong to the first group.
  enum Want { kEventsReadOnly, kIamScope, kRefused };
  struct ExportCase {
    std::string body;
    Want want;
  } cases[] = {
      {R"({"scope":["audit:iam"],"format":"csv"})", kIamScope},
      // The scope is read in any letter case, as the handler reads it.
      {R"({"Scope":["audit:iam"]})", kIamScope},
      // Members that differ only in letter case could be read two ways: refused.
      {R"({"scope":["access"],"SCOPE":null})", kRefused},
      {R"({"SCOPE":null,"scope":["audit:iam"]})", kRefused},
      {R"({"valuesMode":"raw","ValuesMode":"raw","scope":["audit:iam"]})", kRefused},
      {"not json", kEventsReadOnly},
      {R"({"scope":"audit:iam"})", kEventsReadOnly},
      {R"({"scope":[1]})", kEventsReadOnly},
      {R"({"scope":[null]})", kEventsReadOnly},
      {R"({"format":"csv"})", kEventsReadOnly},
      {std::string(kJournalExportPeekLimit, ' '), kEventsReadOnly},
      {R"({"scope":["audit:iam"]})" + std::string(kJournalExportPeekLimit, ' '), kEventsReadOnly},
  };
  // The peek limit is 1048577 bytes, one more than 1 MiB. The last body starts with a complete
  // object naming audit:iam, but its padding takes it past the limit, so the scope is not used and
  // journal.events read is expected.
  for (const auto& c : cases) {
    http::Request r =
        acs::testing::NewRequest("POST", "/api/journal/api/v1/journal/events/export/", c.body);
    Requirement req = JournalRequirement(r);
    switch (c.want) {
      case kEventsReadOnly:
        // Cuts the printed body to 40 characters, since two of these bodies are larger than 1 MiB.
        EXPECT_TRUE(req == Req("journal.events", "read")) << c.body.substr(0, 40);
        break;
      case kIamScope:
        EXPECT_TRUE(req.invalid.empty()) << c.body;
        // This key tells the scope result from the fallback: iam.passes.read opens audit:iam but
        // would not meet a plain journal.events read.
        EXPECT_TRUE(req.SatisfiedBy({"iam.passes.read"})) << c.body;
        EXPECT_FALSE(req.SatisfiedBy({"equipment.devices.read"})) << c.body;
        break;
      case kRefused:
        // Searches for a part of the text, so the wording around it may change without breaking
        // the test.
        EXPECT_NE(req.invalid.find("duplicate field"), std::string::npos) << c.body;
        break;
    }
    // The handler still reads the whole body, also when it is longer than the peek.
    auto body = r.ReadBody(4 << 20);
    // Reading *body needs a value, hence ASSERT. The limit of 4 << 20, or 4194304 bytes, is well
    // above the longest body here, so a failure points at the resolver having disturbed the
    // request.
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, c.body);
  }
}

// For thresholds and ui-settings the method decides: reading is open to any caller, writing needs
// equipment.settings full. An unlisted system path asks for nothing, even with DELETE.
TEST(Resolvers, SystemAccessRuntimeBackupTLS) {
  RunTable(
      {
          {"DELETE", "/api/system/api/v1/anything", Requirement{}},
          {"GET", "/api/system/api/v1/attention", Requirement{}},
          {"GET", "/api/system/api/v1/thresholds", Requirement{}},
          {"GET", "/api/system/api/v1/ui-settings/", Requirement{}},
          {"PUT", "/api/system/api/v1/thresholds", Req("equipment.settings", "full")},
          {"PUT", "/api/system/api/v1/ui-settings/", Req("equipment.settings", "full")},
          {"POST", "/api/system/api/v1/ui-settings", Req("equipment.settings", "full")},
          {"GET", "/api/system/api/v1/passes-expiring", Req("iam.persons", "read")},
          {"HEAD", "/api/system/api/v1/access-denials", Req("iam.persons", "read")},
          {"GET", "/api/system/api/v1/service-timeline", Requirement{}},
      },
      SystemRequirement);
  // Passages and quota debits are left to services, while resets under the same apb and presence
  // segments stay open to operators with access.runtime full. Setting or clearing conditions is
  // checked against iam.persons instead.
  RunTable(
      {
          {"POST", "/api/access-runtime/api/v1/conditions/set", Req("iam.persons", "full")},
          {"POST", "/api/access-runtime/api/v1/conditions/clear/", Req("iam.persons", "full")},
          {"POST", "/api/access-runtime/api/v1/apb/reset", Req("access.runtime", "full")},
          {"POST", "/api/access-runtime/api/v1/presence/reset", Req("access.runtime", "full")},
          {"POST", "/api/access-runtime/api/v1/apb/passage", Service()},
          {"POST", "/api/access-runtime/api/v1/presence/passage", Service()},
          {"POST", "/api/access-runtime/api/v1/quota-debit", Service()},
          {"GET", "/api/access-runtime/api/v1/apb/occupancy", Req("access.runtime", "read")},
          {"POST", "/api/access-runtime/api/v1/modes", Req("access.runtime", "full")},
      },
      AccessRuntimeRequirement);
  // Starting a backup needs add, but restoring one or changing the settings needs full. The paths
  // lie under the /api/hw mount, and the hardware table expects the same result for backup/run.
  RunTable(
      {
          {"GET", "/api/hw/api/v1/backup", Req("equipment.backup", "read")},
          {"POST", "/api/hw/api/v1/backup/run/", Req("equipment.backup", "add")},
          {"POST", "/api/hw/api/v1/backup/restore", Req("equipment.backup", "full")},
          {"PUT", "/api/hw/api/v1/backup/settings", Req("equipment.backup", "full")},
      },
      BackupRequirement);
  // Here only the method counts: HEAD is treated as a read, PUT needs full.
  RunTable({{"HEAD", "/api/hw/api/v1/tls", Req("equipment.tls", "read")},
            {"PUT", "/api/hw/api/v1/tls", Req("equipment.tls", "full")}},
           TLSRequirement);
  // Every operator is refused the service-only paths, whatever its keys.
  http::Request r = acs::testing::NewRequest("POST", "/api/access-runtime/api/v1/apb/passage");
  EXPECT_FALSE(AccessRuntimeRequirement(r).SatisfiedBy(PermissionKeys()));
}

}  // namespace
}  // namespace acs::operatorapi
