// Routes of the access-object types: the catalog listing.
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

class TypeRoutes {
 public:
  explicit TypeRoutes(Server& s) : s_(s) {}

  void Types(ResponseWriter& w, Request& r) { WriteList(w, ListAccessObjectTypes(s_.db())); }

  Server& s_;
};

}  // namespace

void RegisterTypeRoutes(Server& server) {
  auto api = std::make_shared<TypeRoutes>(server);
  // Every path below the catalog lists it too.
  AddRouteAndBelow(server, "GET", "/api/v1/access-object-types",
                   [api](ResponseWriter& w, Request& r) { api->Types(w, r); });
}

}  // namespace acs::hwapi::accessobjects::internal
