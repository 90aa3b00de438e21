// The records and builders of the expiring-passes and access-denials reports and the timelines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/systemapi/internal.h"

namespace acs::systemapi {

struct PassExpiringItem {
  int64_t person_id = 0;
  std::string person_name;
  int64_t pass_id = 0, valid_until_ms = 0, days_left = 0;
};
struct PassesExpiring {
  int64_t days = 0, from_ms = 0, to_ms = 0, total = 0;
  std::vector<PassExpiringItem> items;
};
// Passes that end from today to today + days (local calendar dates), the first five soonest first.
Result<PassesExpiring> BuildPassesExpiring(db::Store& perm, int days,
                                           std::chrono::system_clock::time_point now);
json::Json ToJson(const PassesExpiring& p);

struct AccessDenialPerson {
  int64_t person_id = 0;
  std::string person_name;
  int64_t count = 0;
};
struct AccessDenials {
  std::string period;
  int64_t from_ms = 0, to_ms = 0, unknown_cards = 0, total = 0;
  std::vector<AccessDenialPerson> persons;
};
// Denials of the last 24 hours ("24h") or 7 days ("7d"); `perm` (may be null) gives current names.
Result<AccessDenials> BuildAccessDenials(db::Store& journal, db::Store* perm,
                                         const std::string& period,
                                         std::chrono::system_clock::time_point now);
json::Json ToJson(const AccessDenials& a);

// ---- timelines ----

struct Segment {
  int64_t from_ms = 0, to_ms = 0;
  std::string state;  // "up", "down", "unknown"
};
struct ServiceRow {
  std::string key, label;
  int64_t starts = 0, stops = 0;
  std::vector<Segment> segments;
};
struct ServiceTimeline {
  std::string period;
  int64_t from_ms = 0, to_ms = 0;
  std::vector<ServiceRow> services;
};
Result<ServiceTimeline> BuildServiceTimeline(db::Store& journal,
                                             const std::vector<ServiceState>& states,
                                             const std::string& period, int64_t from_ms,
                                             int64_t to_ms);
json::Json ToJson(const ServiceTimeline& t);

struct LinkLossBucket {
  int64_t from_ms = 0, count = 0, max_offline_sec = 0;
};
struct LinkLossTimeline {
  std::string period;
  int64_t from_ms = 0, to_ms = 0, devices = 0, objects = 0;
  std::vector<LinkLossBucket> buckets;
};
// The devices to chart: enabled ones; when the snapshot knows device states, only those whose
// state is "online" or "offline".
std::set<int64_t> LinkLossDeviceFilter(const std::vector<EquipmentDevice>& devices,
                                       const StateSnapshot* snap);
Result<LinkLossTimeline> BuildLinkLossTimeline(db::Store& journal, const std::set<int64_t>& devices,
                                               const std::string& period, int64_t from_ms,
                                               int64_t to_ms);
Result<LinkLossTimeline> BuildAOLinkLossTimeline(
    db::Store& journal, const std::map<int64_t, std::vector<int64_t>>& objects,
    const std::string& period, int64_t from_ms, int64_t to_ms);
json::Json ToJson(const LinkLossTimeline& t);

// The access objects to chart with their bound devices (from the config store and the snapshot).
Result<std::map<int64_t, std::vector<int64_t>>> LinkLossAccessObjects(db::Store* hw,
                                                                      const std::string& serial,
                                                                      const StateSnapshot* snap,
                                                                      std::string* failed_prefix);

}  // namespace acs::systemapi
