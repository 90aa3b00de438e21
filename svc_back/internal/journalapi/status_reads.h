// Reads of the journal for the system status dashboard: access denials of a time window, the
// start and stop events of the services, and the devices' communication events. Times are Unix
// milliseconds of `ts_ms`. Every statement is a constant of this package; only times, type codes
// and reference ids are bound.
//
// Stateless and safe from any thread; they take no lock of the journal server (reads never do).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::journalapi {

struct DenialCounts {
  int64_t total = 0;
  int64_t unknown_identifier = 0;  // context "reasonCode" "deny.identifier_not_found"
};
// "access.denied" events with from_ms <= ts_ms < to_ms.
Result<DenialCounts> CountDenials(db::Store& db, int64_t from_ms, int64_t to_ms);

struct DenialRefGroup {
  std::string ref_id;  // the reference id as stored (a person id in decimal, or not)
  std::string label;   // the greatest non-empty label of the group, or ""
  int64_t count = 0;
};
// The "person" references of those events grouped by id, most first, then by id; at most `limit`.
Result<std::vector<DenialRefGroup>> DenialsByPerson(db::Store& db, int64_t from_ms, int64_t to_ms,
                                                    int limit);

struct ServiceEventRow {
  int64_t ts_ms = 0;
  std::string type_code;    // "<prefix>.service_started" or "<prefix>.service_stopped"
  std::string instance_id;  // the id of its behaviour, discovery or OSDP instance reference, or ""
};
// The start and stop events of the back end and the field services with from_ms <= ts_ms <=
// to_ms, in time order.
Result<std::vector<ServiceEventRow>> ServiceEvents(db::Store& db, int64_t from_ms, int64_t to_ms);
// The type code of the latest start or stop of `prefix` before `before_ms` ("" when none); with a
// reference role, only events that name the instance `ref_id` in that role.
Result<std::string> LastServiceEventBefore(db::Store& db, const std::string& prefix,
                                           int64_t before_ms, const std::string& ref_role,
                                           const std::string& ref_id);

struct CommEventRow {
  int64_t ts_ms = 0;
  std::string device_ref;  // the "device" reference id as stored
  std::string result;      // "ok", "failed", ...
};
// "device.comm_status" events with from_ms <= ts_ms <= to_ms, one row per device reference, in
// time order.
Result<std::vector<CommEventRow>> CommEvents(db::Store& db, int64_t from_ms, int64_t to_ms);
// The result of the device's latest "device.comm_status" event before `before_ms` ("" when none).
Result<std::string> LastCommResultBefore(db::Store& db, int64_t device_id, int64_t before_ms);

}  // namespace acs::journalapi
