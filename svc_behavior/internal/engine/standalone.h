// The program svc_behavior: options "-config" and "-instance", configuration, the controller
// serial from the back end, the MQTT client with its last will, then the service until SIGINT or
// SIGTERM. Every start-up failure ends the process with its message (exit status 1).
#pragma once

namespace acs::behavior::engine {

int RunStandalone(int argc, char** argv);

}  // namespace acs::behavior::engine
