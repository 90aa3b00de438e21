// Labels and references that the hardware API puts into its journal events, so that every event
// names a device or a line the same way. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "svc_back/internal/hwapi/records.h"
#include "svc_back/internal/journalapi/event_input.h"

namespace acs::hwapi {

// The decimal text of a 64-bit id; every reference id made from a number uses it.
std::string AuditInt64ID(int64_t id);
// "линия " followed by the line number.
std::string LineAuditLabel(const LineDTO& line);
std::string LineNoAuditLabel(int64_t line_no);
// The label of device `device_id` (see journalapi::DeviceLabel), with the make `d` has.
std::string DeviceAuditLabel(int64_t device_id, const DeviceDTO& d);
// Role and type "device", the id passed in (not the record's), the record's label.
journalapi::Ref DeviceAuditRef(int64_t device_id, const DeviceDTO& d);
// Role and type "line" with the device's line number; all-empty when the line number is not above
// 0.
journalapi::Ref DeviceLineAuditRef(const DeviceDTO& d);
// Value labels of the field "lineNo": the line of `before`, then that of `after`, each above 0 and
// not already listed.
std::vector<journalapi::ChangeValueLabel> DeviceChangeLabels(const DeviceDTO& before,
                                                             const DeviceDTO& after);
// The device record as the journal keeps it: the API record with the key members of its props
// left out (the stored record and the answers keep them, masked in answers).
Json DeviceJournalCopy(const DeviceDTO& d);

}  // namespace acs::hwapi
