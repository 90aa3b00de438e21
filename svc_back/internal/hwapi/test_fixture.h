// Fixture pieces for the package's tests: a journal that keeps what the real journal would accept, and a fresh
// temporary directory holding a migrated configuration store. Single-threaded; ACS_SOURCE_DIR
// must name the source tree (the test build defines it).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/status/status.h"
#include "common/testing/temp_dir.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalapi/registry/registry.h"
#include "svc_back/internal/journalevent/event_input.h"

namespace acs::hwapi {

// Refuses what the journal refuses (unknown or live type, bad severity override or result, checked
// by the journal's own registry) and keeps every other appended event in `events`; `fail_with`
// makes every append fail.
class RecordingJournal : public journal::EventAppender {
 public:
  Status AppendEvent(const CancelToken&, journal::EventInput in) override {
    if (!fail_with.ok()) return fail_with;
    static const Result<journal::registry::Registry> registry = journal::registry::Load();
    if (!registry.ok()) return registry.status();
    auto checked = registry->Classify(in.type_code, in.result, in.severity_override, in.alarm_override);
    if (!checked.ok()) {
      ADD_FAILURE() << "the journal refuses the event: " << checked.status().message();
      return checked.status();
    }
    events.push_back(std::move(in));
    return Status::Ok();
  }
  std::vector<journal::EventInput> events;
  Status fail_with;  // not OK: every append fails with it (a full disk)
};

// The migrations of the configuration store in the source tree.
inline std::string ConfigMigrationsDir() { return std::string(ACS_SOURCE_DIR) + "/svc_back/migrations/config"; }

using testing::FreshTestDir;

// Opens (creating it) dir/config.db and brings it to the latest migration.
inline Result<std::shared_ptr<db::Store>> OpenTestConfigStore(const std::filesystem::path& dir) {
  return db::OpenAndMigrate((dir / "config.db").string(), ConfigMigrationsDir());
}

}  // namespace acs::hwapi
