// The hardware server's hooks into the permissions module, wired the same way by every program
// that serves the hardware API beside a permissions store (tolm-server and the standalone
// hardware server), so that a data change both make has the same effect on the permissions:
// a change of access objects, tags or bindings raises the permission version (the field services
// then download the slice again), a deletion or a tag move cleans the pass links it left stale
// (announced as "pass_list_change"), and route and presence-zone tags are checked against the
// permissions catalog.
#pragma once

#include <memory>

#include "svc_back/internal/db/db.h"

namespace acs::hwapi {
class Server;
}

namespace acs::permapi {
class Server;
}

namespace acs::permhooks {

// `perm` (over `perm_db`) cleans the stale links; both must outlive `hw`'s requests.
void WireHardwareHooks(hwapi::Server& hw, std::shared_ptr<db::Store> perm_db,
                       permapi::Server& perm);

}  // namespace acs::permhooks
