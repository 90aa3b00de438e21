// Whether a line's port is one the OSDP service can open: the one rule that the service applies
// before it opens a port and that the back end applies before it stores a line, so that a port the
// service would refuse is refused when it is written. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status/status.h"

namespace acs::lineport {

// A port that begins with "tcp://" is a network endpoint and must read as tcp://host:port; any
// other text is a serial device path (CheckSerialPath). An empty port is refused as well; callers
// that allow a line without a port check only a non-empty one. InvalidArgument names the reason.
Status CheckLinePort(std::string_view port);

// A serial device path: it names a terminal device (/dev/tty*, /dev/serial/..., /dev/pts/N) with
// no "." or ".." elements, and passes CheckTerminalDevice.
Status CheckSerialPath(const std::string& path);

// What the path leads to, links followed: nothing yet is accepted (a converter plugged in later);
// anything but a character device is refused; a character device that can be opened now must be a
// terminal. One that cannot be opened now (busy, not permitted) is accepted: opening it later
// reports that.
Status CheckTerminalDevice(const std::string& path);

// The line speeds the serial layer can set on a port, slowest first.
const std::vector<int>& SerialBaudrates();
// `what` (a field name) is one of SerialBaudrates; else InvalidArgument "%s %d is not a speed
// a serial port can be set to (one of 1200, ...)".
Status CheckSerialBaudrate(const std::string& what, int64_t baud);

}  // namespace acs::lineport
