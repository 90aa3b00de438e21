// Compiles the binding records the state machines read from a snapshot whose access objects,
// components, bindings and runtime handlers are filled: each object's primary reader and relay
// binding (the first of each type on slot 0), and the door, turnstile, barrier and cabinet
// records of the objects with that handler. A component reaches its device through the first
// binding of the object with the same component type (in any letter case) and slot number; a
// component without one fills nothing.
#pragma once

#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior::runtime {

void CompileBindings(Snapshot& snap);

}  // namespace acs::behavior::runtime
