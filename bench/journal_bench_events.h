// What the journal benches share: the sample event they append, the rows of a large journal written
// by plain INSERTs, and the opening of a journal file kept between runs (a million events take
// minutes to fill).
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
inline journalapi::EventInput SampleJournalEvent(int i) {
  journalapi::EventInput in;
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

inline constexpr const char* kInsert =
    "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, severity, "
    "result, "
    "alarm_relevant, actor_type, actor_id, actor_label, summary, context_json, changes_json, "
    "link_changes_json, "
    "session_id, correlation_id, request_id, source_service, source_kind, source_topic, row_hash, "
    "hash_v) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1)";
inline constexpr const char* kInsertRef =
    "INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id, label) VALUES (?,?,?,?,?)";

// The i-th row of a journal written by plain INSERTs (row hash included, no chain), of the given
// kind, and its references to one of a thousand persons and one of fifty access objects; the id of
// the row.
struct PlainRow {
  const char* type_code;
  const char* category;
  const char* domain;
  const char* severity;
  const char* result;
  const char* source;
  const char* context_json;
};

inline Result<int64_t> InsertPlainRow(db::Conn& c, int i, const PlainRow& r) {
  auto id = c.ExecReturningId(kInsert, {int64_t(1765000000000LL + i * 10LL),
                                        "CTRL-1",
                                        r.category,
                                        r.domain,
                                        r.type_code,
                                        r.severity,
                                        r.result,
                                        int64_t(0),
                                        "operator",
                                        "7",
                                        "admin",
                                        "Событие №" + std::to_string(i),
                                        r.context_json,
                                        "[]",
                                        "[]",
                                        "",
                                        "",
                                        "",
                                        r.source,
                                        "http",
                                        "api:/bench",
                                        std::string(64, 'a')});
  if (!id.ok()) return id.status();
  ACS_RETURN_IF_ERROR(c.Exec(kInsertRef, {*id, "person", "person", std::to_string(i % 1000),
                                          "Персона " + std::to_string(i % 1000)}));
  ACS_RETURN_IF_ERROR(
      c.Exec(kInsertRef, {*id, "access_object", "access_object", std::to_string(i % 50), "Дверь"}));
  return *id;
}

// The query journal: every category, domain, severity, result and source occurs, some rarely;
// persons and access objects are referred to by most events, devices by few; one event in a
// thousand carries a mark.
inline Status VariedInsert(db::Conn& c, int i) {
  static const char* kTypes[5][3] = {{"access.granted", "access", "access_objects"},
                                     {"pass.updated", "audit", "iam"},
                                     {"device.comm_status", "tech", "equipment"},
                                     {"person.updated", "audit", "iam"},
                                     {"presence.entered", "access", "presence"}};
  static const char* kSeverities[8] = {"info",   "info",   "info",    "info",
                                       "notice", "notice", "warning", "info"};
  static const char* kResults[6] = {"ok", "granted", "registered", "ok", "denied", "observed"};
  const auto& t = kTypes[i % 3 == 2 ? 2 : (i % 100 == 1 ? 3 : (i % 50 == 0 ? 4 : i % 3))];
  const char* severity = i % 100000 == 7 ? "critical" : kSeverities[i % 8];
  const char* result = i % 10007 == 5 ? "failed" : kResults[i % 6];
  const char* source = i % 200000 == 3 ? "svc_rare" : (i % 2 ? "svc_back" : "svc_ingest");
  auto id = InsertPlainRow(
      c, i, {t[0], t[1], t[2], severity, result, source, R"({"reasonCode":"grant.pass_match"})"});
  if (!id.ok()) return id.status();
  if (i % 5000 == 11) {
    ACS_RETURN_IF_ERROR(
        c.Exec(kInsertRef, {*id, "device", "device", std::to_string(i % 20), "Считыватель"}));
  }
  if (i % 1000 == 3) {
    ACS_RETURN_IF_ERROR(
        c.Exec("INSERT INTO journal_event_marks (event_id, tag, created_by) VALUES (?, "
               "'important', 'bench')",
               {*id}));
  }
  return Status::Ok();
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
