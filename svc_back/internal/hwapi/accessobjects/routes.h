// HTTP routes of the access-object model on the hardware API router: access-object types,
// access objects (components, tags, features), bindings, the three template families, the bulk
// draft and production calendars.
//
// Register must be called before the server's Handler() is built. The handlers share the
// server (whose hooks, audit sink and MQTT path they use) and the calendar provider registry;
// they keep no state of their own and run concurrently.
#pragma once

#include <memory>

#include "svc_back/internal/hwapi/accessobjects/calendars.h"
#include "svc_back/internal/hwapi/server.h"

namespace acs::hwapi::accessobjects {

struct RoutesOptions {
  // Null: the built-in providers reaching the public services.
  std::shared_ptr<ProductionCalendarProviderRegistry> calendar_providers;
};

void Register(Server& server, RoutesOptions options = {});

}  // namespace acs::hwapi::accessobjects
