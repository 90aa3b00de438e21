/*
 * Connects the hardware API to the permissions side through callbacks: the version bump and the
 * two name checks work directly on the permissions database, while cleaning of stale references
 * goes through the permissions server.
 */
#include "svc_back/internal/permapi/hardware_hooks.h"

#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/permapi/policy.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {

// The database is captured by shared pointer and lives as long as the callbacks do. The
// permissions server is captured by plain pointer, so it must outlive any call that `hw` makes to
// the cleaner.
void WireHardwareHooks(hwapi::Server& hw, std::shared_ptr<db::Store> perm_db, Server& perm) {
  hw.SetPermVersionBumper([perm_db] { return BumpPermVersion(perm_db.get()); });
  hw.SetPermStaleRefsCleaner([p = &perm] { return p->CleanupStaleRefsNow(); });
  hw.SetRouteCatalogChecker([perm_db](const std::vector<std::string>& names) {
    return RouteNamesExist(perm_db.get(), names);
  });
  hw.SetPresenceZoneCatalogChecker([perm_db](const std::vector<std::string>& names) {
    return PresenceZoneNamesExist(perm_db.get(), names);
  });
}

}  // namespace acs::permapi
