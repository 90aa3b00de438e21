#include "svc_osdp/internal/service/ports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text/text.h"
#include "svc_osdp/internal/osdp/serial_port.h"
#include "svc_osdp/internal/osdp/tcp_port.h"

namespace acs::osdpsvc {

namespace {


Status CheckTerminalDevice(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::Ok();  // not there yet: the port reopens later
  if (!S_ISCHR(st.st_mode)) {
    return InvalidArgumentError("serial port " + text::Quote(path) + " is not a character device");
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Status::Ok();  // busy or not permitted now: the port's own open reports it
  bool tty = ::isatty(fd) == 1;
  ::close(fd);
  if (!tty) return InvalidArgumentError("serial port " + text::Quote(path) + " is not a terminal");
  return Status::Ok();
}

}  // namespace

Status CheckSerialPath(const std::string& path) {
  bool named = (path.starts_with("/dev/tty") && path.size() > 8) ||
               (path.starts_with("/dev/serial/") && path.size() > 12) ||
               (path.starts_with("/dev/pts/") && path.size() > 9);
  if (!named || path.find("/../") != std::string::npos || path.find("/./") != std::string::npos) {
    return InvalidArgumentError("serial port " + text::Quote(path) +
                                " must name a terminal device (/dev/tty*, /dev/serial/..., /dev/pts/N) or be "
                                "a tcp://host:port URL");
  }
  return CheckTerminalDevice(path);
}

Result<SerialSettings> ResolveSerialSettings(const Selection& sel, const std::string& selection_source,
                                             const std::string& port_override, int64_t baud_override,
                                             const std::string& config_baud, int64_t line_a) {
  SerialSettings out;
  out.port = text::TrimSpace(sel.serial_port);
  out.port_source = selection_source + ":line.port";
  if (std::string p = text::TrimSpace(port_override); !p.empty()) {
    out.port = p;
    out.port_source = "cli:-port";
  }
  std::string n = std::to_string(line_a);
  if (out.port.empty()) {
    return InvalidArgumentError("missing port for line " + n + " (sources: -port, slice line.port, CONTROLLER.lines port)");
  }
  if (out.port.starts_with("tcp://")) {
    out.baud = 0;
    out.baud_source = "tcp:n/a";
    return out;
  }
  if (sel.paired) {
    // A pair opens no port in this process: a baud is taken when one is given, never required.
    if (baud_override >= 1) {
      out.baud = baud_override;
      out.baud_source = "cli:-baud";
    } else if (std::string b = text::TrimSpace(config_baud); !b.empty()) {
      auto v = text::ParseInt64(b);
      if (!v.ok() || *v <= 0) {
        return InvalidArgumentError("invalid SVC_OSDP.baud=" + text::Quote(b) + " for pair line " + n);
      }
      out.baud = *v;
      out.baud_source = "config:SVC_OSDP.baud";
    } else {
      out.baud = 0;
      out.baud_source = "pair:n/a";
    }
    return out;
  }
  if (baud_override >= 1) {
    out.baud = baud_override;
    out.baud_source = "cli:-baud";
  } else {
    out.baud = sel.line_a.baudrate;
    out.baud_source = selection_source + ":line.baudrate";
  }
  if (out.baud <= 0) {
    return InvalidArgumentError("missing baudrate for line " + n +
                                " (sources: -baud, slice line.baudrate, CONTROLLER.lines baudrate)");
  }
  return out;
}

Result<std::shared_ptr<osdpline::LinePort>> OpenLinePort(const std::string& port, int64_t baud, int64_t read_wait_ms,
                                                         const std::string& line_type, const std::string& adapter) {
  if (port.starts_with("tcp://")) {
    auto addr = osdpline::ParseTcpUrl(port);
    if (!addr.ok()) return InvalidArgumentError("invalid tcp port " + text::Quote(port) + " (expected tcp://host:port)");
    if (line_type == "SSB_IP") return osdpline::NewSSBIPClientPort(port);
    if (line_type == "TCP" && adapter == "usr-dr134") return osdpline::NewUSRDR134TCPClientPort(port);
    return osdpline::NewTCPClientPort(port);
  }
  ACS_RETURN_IF_ERROR(CheckSerialPath(port));
  if (baud == 0) {
    return InvalidArgumentError("missing baudrate for serial port " + text::Quote(port) +
                                " (configure line.baudrate in svc_back or use -baud)");
  }
  osdpline::SerialMode mode = osdpline::Mode8N1(static_cast<int>(baud));
  auto p = osdpline::NewSerialClientPort(port, &mode, std::chrono::milliseconds(read_wait_ms));
  if (!p.ok()) return Status(p.status().code(), "failed to init serial port: " + p.status().message());
  if (auto* serial = dynamic_cast<osdpline::SerialClientPort*>(p->get())) {
    serial->SetOpenFn([](const std::string& path, const osdpline::SerialMode& m)
                          -> Result<std::shared_ptr<osdpline::SerialDevice>> {
      ACS_RETURN_IF_ERROR(CheckTerminalDevice(path));
      return osdpline::OpenPosixSerialDevice(path, m);
    });
  }
  return *p;
}

}  // namespace acs::osdpsvc
