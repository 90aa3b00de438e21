// SerialClientPort: the line port of a line wired to a local serial device (an RS-485 adapter).
// It keeps the device path and the line settings, opens the device only when a reader or writer
// needs it, and after any open, read or write failure closes the device and opens it again after a
// back-off that doubles from 1 s to 30 s. A reader never sees these failures: it waits until bytes
// arrive or the port is closed. Each open and each failure (at most one report per 5 s) is raised
// as a transport event with transport "serial".
//
// The open, the back-off and the reconnection are the shared Reconnector's.
//
// Threads: the state lock (the settings) and the reconnector's lock are never held together nor
// across a device open, read or write; Close wakes every waiter (a back-off wait, and a read
// blocked inside the device).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/sync/mutex.h"
#include "svc_osdp/internal/osdp/reconnect.h"
#include "svc_osdp/internal/osdp/transport.h"

namespace acs::osdpsvc::osdp {

// An open serial device. Read waits at most the read time-out (0 bytes then) when one is set;
// Close wakes a read in progress, which then fails.
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
  virtual Status Close() = 0;
  virtual Status SetMode(const SerialMode& mode) = 0;
  virtual Status SetReadTimeout(std::chrono::nanoseconds timeout) = 0;
  virtual Status ResetInput() = 0;
};

using SerialOpenFn = std::function<Result<std::shared_ptr<SerialDevice>>(const std::string& path,
                                                                         const SerialMode&)>;

// Opens a terminal device in raw mode at the mode's settings (POSIX termios).
Result<std::shared_ptr<SerialDevice>> OpenPosixSerialDevice(const std::string& path,
                                                            const SerialMode& mode);

struct SerialClientPortConfig {
  std::chrono::steady_clock::duration backoff_initial = std::chrono::seconds(1);
  std::chrono::steady_clock::duration backoff_max = std::chrono::seconds(30);
  std::chrono::steady_clock::duration error_log_period = std::chrono::seconds(5);
};

class SerialClientPort final : public LinePort,
                               public InputBufferResetter,
                               public ModeSetter,
                               public ReadTimeoutSetter,
                               public TransportEventSource,
                               public ConnectionStateSource {
 public:
  SerialClientPort(std::string path, const SerialMode& mode, std::chrono::nanoseconds read_timeout,
                   SerialClientPortConfig cfg = {});
  ~SerialClientPort() override;

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> data) override;
  Status Close() override;
  std::string TypeName() const override { return "*osdp.serialClientPort"; }

  Status ResetInputBuffer() override;
  Status SetMode(const SerialMode* mode) override;
  Status SetReadTimeout(std::chrono::nanoseconds timeout) override;
  void SetEventSink(TransportEventSink sink) override { link_.SetEventSink(std::move(sink)); }
  bool IsConnected() const override;
  uint64_t Connections() const override { return link_.connections(); }

  // Replaces the device opener (another device implementation behind the port).
  void SetOpenFn(SerialOpenFn fn);

 private:
  Result<Reconnector<SerialDevice>::Opened> OpenDevice();

  const std::string path_;

  mutable Mutex mu_;
  SerialMode mode_ GUARDED_BY(mu_);
  std::chrono::nanoseconds read_timeout_ GUARDED_BY(mu_);
  SerialOpenFn open_fn_ GUARDED_BY(mu_);
  Reconnector<SerialDevice> link_;
};

// Checks in this order: empty path "empty serial port path", absent mode "nil serial mode", baud
// below 1 "invalid baudrate: %d". Opens nothing.
Result<std::shared_ptr<LinePort>> NewSerialClientPort(const std::string& path,
                                                      const SerialMode* mode,
                                                      std::chrono::nanoseconds read_timeout);

}  // namespace acs::osdpsvc::osdp
