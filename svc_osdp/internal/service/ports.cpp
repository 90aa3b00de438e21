#include "svc_osdp/internal/service/ports.h"

#include "common/lineport/lineport.h"
#include "common/text/text.h"
#include "svc_osdp/internal/osdp/serial_port.h"
#include "svc_osdp/internal/osdp/tcp_port.h"

namespace acs::osdpsvc {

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
  // The back end stores no line whose port this refuses (the same rule).
  ACS_RETURN_IF_ERROR(lineport::CheckLinePort(port));
  if (port.starts_with("tcp://")) {
    auto addr = osdpline::ParseTcpUrl(port);
    if (!addr.ok()) return InvalidArgumentError("invalid tcp port " + text::Quote(port) + " (expected tcp://host:port)");
    if (line_type == "SSB_IP") return osdpline::NewSSBIPClientPort(port);
    if (line_type == "TCP" && adapter == "usr-dr134") return osdpline::NewUSRDR134TCPClientPort(port);
    return osdpline::NewTCPClientPort(port);
  }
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
      ACS_RETURN_IF_ERROR(lineport::CheckTerminalDevice(path));
      return osdpline::OpenPosixSerialDevice(path, m);
    });
  }
  return *p;
}

}  // namespace acs::osdpsvc
