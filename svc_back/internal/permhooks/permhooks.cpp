/*
 * Gives the hardware server four callbacks into the permissions module, which run later, when that
 * server calls them, and not during the wiring.
 */
#include "svc_back/internal/permhooks/permhooks.h"

#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/permapi/policy.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permhooks {

using permapi::BumpPermVersion;
using permapi::PresenceZoneNamesExist;
using permapi::RouteNamesExist;

void WireHardwareHooks(hwapi::Server& hw, std::shared_ptr<db::Store> perm_db,
                       permapi::Server& perm) {
  hw.SetPermVersionBumper([perm_db] { return BumpPermVersion(perm_db.get()); });
  // Captures a bare pointer, so unlike perm_db, which the other callbacks keep alive by sharing
  // it, `perm` is not kept alive here.
  hw.SetPermStaleRefsCleaner([p = &perm] { return p->CleanupStaleRefsNow(); });
  hw.SetRouteCatalogChecker([perm_db](const std::vector<std::string>& names) {
    return RouteNamesExist(perm_db.get(), names);
  });
  hw.SetPresenceZoneCatalogChecker([perm_db](const std::vector<std::string>& names) {
    return PresenceZoneNamesExist(perm_db.get(), names);
  });
}

}  // namespace acs::permhooks
