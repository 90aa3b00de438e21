#include "common/lineport/lineport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text/text.h"

namespace acs::lineport {

namespace {

constexpr std::string_view kTcpScheme = "tcp://";

Status CheckTcpPort(std::string_view port) {
  std::string p(port);
  std::string host = text::TrimSpace(p.substr(kTcpScheme.size()));
  if (size_t slash = host.find('/'); slash != std::string::npos) host = host.substr(0, slash);
  // The last colon is the separator, so "[::1]:4001" splits into "[::1]" and "4001".
  const size_t colon = host.rfind(':');
  const bool bracketed = !host.empty() && host.front() == '[';
  const std::string name = colon == std::string::npos ? host : host.substr(0, colon);
  if (text::TrimSpace(name).empty() || (bracketed && host.find(']') == std::string::npos)) {
    return InvalidArgumentError("invalid tcp port " + text::Quote(p) +
                                " (expected tcp://host:port)");
  }
  // In "[::1]" the last colon is at index 2 and the bracket at 4, so that colon belongs to the
  // address and the port is missing.
  if (colon == std::string::npos || colon + 1 == host.size() ||
      (bracketed && host.find(']') > colon)) {
    return InvalidArgumentError("invalid tcp port " + text::Quote(p) +
                                " (missing port; expected tcp://host:port)");
  }
  auto n = text::ParseInt64(host.substr(colon + 1));
  if (!n.ok() || *n < 1 || *n > 65535) {
    return InvalidArgumentError("invalid tcp port " + text::Quote(p) +
                                " (expected tcp://host:port)");
  }
  return Status::Ok();
}

}  // namespace

Status CheckTerminalDevice(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::Ok();  // not there yet: the port reopens later
  if (!S_ISCHR(st.st_mode)) {
    return InvalidArgumentError("serial port " + text::Quote(path) + " is not a character device");
  }
  // O_NOCTTY keeps the terminal from becoming this process's controlling one, and O_NONBLOCK keeps
  // the open from waiting for a carrier signal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::Ok();  // busy or not permitted now: the port's own open reports it
  bool tty = ::isatty(fd) == 1;
  ::close(fd);
  if (!tty) return InvalidArgumentError("serial port " + text::Quote(path) + " is not a terminal");
  return Status::Ok();
}

Status CheckSerialPath(const std::string& path) {
  // The length tests refuse a bare prefix: "/dev/tty" has 8 characters, so at least one more must
  // follow.
  bool named = (path.starts_with("/dev/tty") && path.size() > 8) ||
               (path.starts_with("/dev/serial/") && path.size() > 12) ||
               (path.starts_with("/dev/pts/") && path.size() > 9);
  if (!named || path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
      path.ends_with("/..") || path.ends_with("/.")) {
    return InvalidArgumentError(
        "serial port " + text::Quote(path) +
        " must name a terminal device (/dev/tty*, /dev/serial/..., /dev/pts/N) or be "
        "a tcp://host:port URL");
  }
  return CheckTerminalDevice(path);
}

const std::vector<int>& SerialBaudrates() {
  // Keep the list ascending: the header promises that order and the error text repeats it.
  static const std::vector<int> kBauds = {1200,  2400,  4800,   9600,   19200,
                                          38400, 57600, 115200, 230400, 460800};
  return kBauds;
}

Status CheckSerialBaudrate(const std::string& what, int64_t baud) {
  std::string list;
  for (int b : SerialBaudrates()) {
    if (b == baud) return Status::Ok();
    list += (list.empty() ? "" : ", ") + std::to_string(b);
  }
  return InvalidArgumentError(what + " " + std::to_string(baud) +
                              " is not a speed a serial port can be set to (one of " + list + ")");
}

Status CheckLinePort(std::string_view port) {
  if (port.starts_with(kTcpScheme)) return CheckTcpPort(port);
  return CheckSerialPath(std::string(port));
}

}  // namespace acs::lineport
