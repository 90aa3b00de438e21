// RunConcurrently: set-up steps that each wait for something outside the test, run at once.
//
// Made for MQTT connections of one test process: the MQTT library notices every connection of a
// process after its first one only about 2 s after it was made (two one-second rounds of its
// receive thread), and connections dialled at the same time share that wait instead of adding
// theirs one after the other.
#pragma once

#include <functional>
#include <vector>

#include "common/status/status.h"

namespace acs::testing {

// Runs every step on a thread of its own and returns once all have ended: the status of the first
// step, in the given order, that failed, else Ok. The steps must be safe to run together.
Status RunConcurrently(const std::vector<std::function<Status()>>& steps);

}  // namespace acs::testing
