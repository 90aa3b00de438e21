// What the journal benches share: the sample event they append, and the opening of a journal file
// kept between runs (a million events take minutes to fill).
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/json/json.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::bench {

// The i-th sample event: three types in turn, ten milliseconds apart, each referring to one of a
// thousand persons and one of fifty access objects.
inline journal::EventInput SampleJournalEvent(int i) {
  journal::EventInput in;
  in.type_code =
      i % 3 == 0 ? "access.granted" : (i % 3 == 1 ? "pass.updated" : "device.comm_status");
  in.timestamp =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000000LL + i * 10LL));
  in.actor = {"operator", "7", "admin"};
  in.summary = "Событие №" + std::to_string(i);
  in.refs = {{"person", "person", std::to_string(i % 1000), "Персона " + std::to_string(i % 1000)},
             {"access_object", "access_object", std::to_string(i % 50), "Дверь"}};
  in.context = json::Json{{"reasonCode", "grant.pass_match"}, {"side", "in"}};
  in.source = {"svc_back", "http", "api:/bench"};
  return in;
}

// The journal file at `path` (created when missing), migrated to the journal's schema; nullptr,
// with the reason on standard error, when it does not open.
inline std::shared_ptr<db::Store> OpenKeptJournal(const std::string& path) {
  auto opened = db::OpenAndMigrate(path, db::testing::MigrationsDir("journals"));
  if (!opened.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), opened.status().message().c_str());
    return nullptr;
  }
  return *opened;
}

}  // namespace acs::bench
