// The program svc_osdp: one process per OSDP line (or per GATEWAY pair of lines sharing a port),
// started by the supervisor with "-config" and "-line". RunService reads the command line and the
// configuration, learns the controller serial, picks the lines it serves (from the back end's
// slice, else from CONTROLLER.lines), opens the port, runs the line controller, connects to MQTT
// with a retained last will (and keeps reconnecting in the background when the broker is not up),
// starts every task, announces itself and serves until SIGINT or SIGTERM.
//
// Exit status: 0 after a clean stop, 1 on a start-up failure, 2 on a bad command line.
#pragma once

namespace acs::osdpsvc::service {

int RunService(int argc, char** argv);

}  // namespace acs::osdpsvc::service
