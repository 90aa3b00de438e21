// Start-up and shutdown of the combined back-end server.
#pragma once

namespace acs::tolm_server {

// Runs tolm-server: returns the process exit status (0 after an orderly stop, 1 after a fatal
// start-up or serve failure, 2 for bad options).
int RunCombinedServer(int argc, char** argv);

}  // namespace acs::tolm_server
