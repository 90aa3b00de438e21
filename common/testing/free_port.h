// PickFreePort: a loopback TCP port that was free a moment ago, for a program that cannot listen
// on port 0 and say which port it got (mosquitto, socat, nginx). Another process may take the port
// before the program binds it: a fixture that uses it retries on another port or fails clearly.
#pragma once

#include "common/status/status.h"

namespace acs::testing {

// Binds port 0 on 127.0.0.1, reads the port the system chose, and closes the socket.
Result<int> PickFreePort();

}  // namespace acs::testing
