// The line's port: which port and baud the line uses and where each value came from, and the
// opening of the port as the right kind of transport (a local serial device, a plain TCP link, a
// TCP link to a usr-dr134 adapter or to an SSB_IP gateway).
//
// A serial port must name a terminal device: a path under /dev/tty, /dev/serial/ or /dev/pts/
// (pseudo-terminals of simulators) that, when it exists, is a character device and a terminal;
// the same check runs again at every (re)open of the device. A TCP port must be a
// "tcp://host:port" URL. Anything else is refused.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/status/status.h"
#include "svc_osdp/internal/osdp/transport.h"
#include "svc_osdp/internal/service/model.h"

namespace acs::osdpsvc::service {

struct SerialSettings {
  std::string port;
  int64_t baud = 0;
  std::string port_source;
  std::string baud_source;
};

// `selection_source` is "slice" or "seed". A GATEWAY pair opens no port and needs no baud.
Result<SerialSettings> ResolveSerialSettings(const Selection& sel,
                                             const std::string& selection_source,
                                             const std::string& port_override,
                                             int64_t baud_override, const std::string& config_baud,
                                             int64_t line_a);

// Refuses what common/lineport refuses (the rule the back end applies before storing a line).
Result<std::shared_ptr<osdpsvc::osdp::LinePort>> OpenLinePort(const std::string& port, int64_t baud,
                                                              int64_t read_wait_ms,
                                                              const std::string& line_type,
                                                              const std::string& adapter);

// OpenLinePort for the line's own port. A port that the rule refuses does not end the service: the
// port returned reports the refusal (a "connect_failed" transport event whose cause is the reason)
// and checks the port again every `recheck` until it passes; from then on it is the opened port.
// A refusal at opening that is not the rule's (a missing baud, say) is returned as it is.
Result<std::shared_ptr<osdpsvc::osdp::LinePort>> OpenLinePortOrWait(
    const std::string& port, int64_t baud, int64_t read_wait_ms, const std::string& line_type,
    const std::string& adapter, std::chrono::milliseconds recheck);

}  // namespace acs::osdpsvc::service
