// The intakes of the devices that the OSDP field service reports: devices found by a line scan
// ("dev_detected") and configured devices whose identity changed ("dev_replace"). They decide what
// the configuration store keeps: a detected device waiting for acceptance, a refresh of one, the
// first identity of a device applied at once, or a pending revision for the operator.
//
// Thread-safe: no state of their own; every write rides out a busy store (RetryBusy).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::hwapi {

struct DevDetectedStoreResult {
  std::vector<int64_t> added_ids;    // records created, in order
  std::vector<int64_t> updated_ids;  // detected records refreshed, in order
};

struct DevReplaceStoreResult {
  int64_t device_id = 0;
  bool direct_apply = false;  // the report became the device's identity at once
  bool revision = false;      // the report waits as a pending revision
};

// Runs `op` up to 8 times while it fails with a busy or locked store, waiting 20, 40, 80, 160 and
// then 320 ms between attempts (none after the last); returns the last status.
using SleepFn = std::function<void(std::chrono::milliseconds)>;
Status RetryBusy(const std::function<Status()>& op, const SleepFn& sleep = nullptr);

// A device-detected message of controller `own_serial`. On an error `out` still holds the devices
// stored before it.
Status StoreDevDetectedEnvelope(db::Store& db, std::string_view own_serial,
                                std::string_view message, DevDetectedStoreResult* out);
// A device-replaced message.
Result<DevReplaceStoreResult> StoreDevReplaceEnvelope(db::Store& db, std::string_view message);

}  // namespace acs::hwapi
