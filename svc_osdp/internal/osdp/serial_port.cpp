/*
 * Opens, locks and configures a POSIX terminal and wraps it in a line port whose device can be
 * replaced while the port lives on. NewSerialClientPort checks the arguments and builds the port;
 * its link_ gets devices through OpenDevice, which by default ends in OpenPosixSerialDevice: lock,
 * open, set the mode, create the wake eventfd. Reads and writes go through link_ to a device. Mode
 * and read timeout are kept under mu_ for later opens and also applied to the current device, if
 * there is one.
 */
#include "svc_osdp/internal/osdp/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "common/log/log.h"
#include "common/sync/mutex.h"

namespace acs::osdpsvc::osdp {
namespace {

// An unlisted rate clears *ok; the B9600 returned with it only fills the return value, so callers
// must test ok first.
speed_t SpeedOf(int baud, bool* ok) {
  *ok = true;
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    default: *ok = false; return B9600;
  }
}

// This process's exclusive lock on one serial port: an flock on a descriptor of its own, shared by
// every device of the process that has the port open (a reopen may overlap the device it
// replaces, a read in progress may still hold the old one) and refused to every other process, so
// one control panel drives a line. The lock ends with the last device of the port.
class PortLock {
 public:
  // Takes ownership of fd, which must already hold the flock; closing it in the destructor gives
  // the lock up.
  explicit PortLock(int fd) : fd_(fd) {}
  ~PortLock() { ::close(fd_); }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  static Result<std::shared_ptr<PortLock>> Take(const std::string& path) {
    struct Held {
      Mutex mu;
      std::map<std::string, std::weak_ptr<PortLock>> by_path GUARDED_BY(mu);
    };
    static Held held;
    // Held across lookup, open and flock. Two descriptors from separate opens conflict under flock
    // even within one process, so two threads taking the same path at once would otherwise refuse
    // each other.
    MutexLock l(held.mu);
    if (std::shared_ptr<PortLock> mine = held.by_path[path].lock()) return mine;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open " + path, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK)
        return UnavailableError("serial port " + path + " is in use by another program");
      return ErrnoError("lock " + path, e);
    }
    auto lock = std::make_shared<PortLock>(fd);
    // The map keeps a weak reference, so the entry alone does not hold the port locked once its
    // last device is gone.
    held.by_path[path] = lock;
    return lock;
  }

 private:
  const int fd_;
};

// A terminal device read with poll, so that Close can wake a read in progress through an eventfd.
class PosixSerialDevice final : public SerialDevice {
 public:
  PosixSerialDevice(int fd, int wake, std::shared_ptr<PortLock> lock)
      : fd_(fd), wake_(wake), lock_(std::move(lock)) {}
  // The descriptors are closed here and not in Close, so a Read still running after Close never
  // touches a number the system has given to another file. lock_ is released after this body, when
  // both are closed.
  ~PosixSerialDevice() override {
    ::close(fd_);
    ::close(wake_);
  }

  // Returns 0 bytes with an OK status for a timeout, an interrupted call or input that has
  // vanished; callers simply read again. End of stream is returned only after Close.
  IoResult Read(std::span<uint8_t> buf) override {
    const int64_t timeout_ms = read_timeout_ms_.load();
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, timeout_ms > 0 ? int(timeout_ms) : -1);
    // Tested before the poll result, so Close wins over data or an error that arrived with it. The
    // eventfd is never drained, so every later Read ends here too.
    if (closed_.load() || (p[1].revents & POLLIN)) return {0, EndOfStream()};
    if (r < 0) {
      if (errno == EINTR) return {0, Status()};
      return {0, ErrnoError("serial poll", errno)};
    }
    if (r == 0) return {0, Status()};
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {int(n), Status()};
    if (n == 0) {
      // A raw terminal answers 0 both when it hung up and when the input it woke us for was
      // discarded meanwhile (the library flushes before every command): only a hang-up ends it.
      if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL))
        return {0, UnavailableError("serial device closed (EOF)")};
      return {0, Status()};
    }
    if (errno == EAGAIN || errno == EINTR) return {0, Status()};
    return {0, ErrnoError("serial read", errno)};
  }

  // Sends everything or reports how far it got. If 6 of 10 bytes are accepted and the next write
  // gives EAGAIN, it waits for room and continues with the remaining 4; if that wait times out,
  // the result is 6 with the deadline error.
  IoResult Write(std::span<const uint8_t> data) override {
    size_t off = 0;
    while (off < data.size()) {
      if (closed_.load()) return {int(off), PortClosedError()};
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd_, POLLOUT, 0};
        // The 2000 ms limit applies to each wait for room, not to the whole write.
        if (::poll(&p, 1, 2000) == 0)
          return {int(off), DeadlineExceededError("serial write timed out")};
        continue;
      }
      return {int(off), ErrnoError("serial write", errno)};
    }
    return {int(off), Status()};
  }

  Status Close() override {
    // The exchange lets the first caller alone signal the eventfd, so repeated calls are harmless.
    if (!closed_.exchange(true)) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);  // a full counter already wakes the reader
    }
    return Status();
  }

  Status SetMode(const SerialMode& m) override { return Apply(fd_, m); }

  Status SetReadTimeout(std::chrono::nanoseconds t) override {
    read_timeout_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    // A positive timeout below 1 ms truncates to 0, which Read takes as waiting without limit, so
    // it is raised to 1: 500 microseconds becomes 1 ms.
    if (t.count() > 0 && read_timeout_ms_.load() == 0) read_timeout_ms_ = 1;
    return Status();
  }

  Status ResetInput() override {
    if (::tcflush(fd_, TCIFLUSH) != 0) return ErrnoError("tcflush", errno);
    return Status();
  }

  // Static, because OpenPosixSerialDevice needs it before a device object exists. The settings are
  // built in a local copy and reach the terminal only through tcsetattr, so an unsupported rate
  // leaves the line as it was.
  static Status Apply(int fd, const SerialMode& m) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return ErrnoError("tcgetattr", errno);
    ::cfmakeraw(&t);
    bool ok = false;
    speed_t sp = SpeedOf(m.baud_rate, &ok);
    if (!ok) return InvalidArgumentError(Sprintf("unsupported baudrate: %d", m.baud_rate));
    ::cfsetispeed(&t, sp);
    ::cfsetospeed(&t, sp);
    // The character size is a field of several bits, so the old value must be cleared before a new
    // one is set. Sizes other than 5, 6 and 7 become 8.
    t.c_cflag &= ~tcflag_t(CSIZE);
    t.c_cflag |= m.data_bits == 5 ? CS5 : m.data_bits == 6 ? CS6 : m.data_bits == 7 ? CS7 : CS8;
    t.c_cflag &= ~tcflag_t(PARENB | PARODD | CSTOPB);
    if (m.parity == Parity::kOdd) t.c_cflag |= PARENB | PARODD;
    if (m.parity == Parity::kEven) t.c_cflag |= PARENB;
    // StopBits values other than kOne all select two stop bits.
    if (m.stop_bits != StopBits::kOne) t.c_cflag |= CSTOPB;
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    // With both at 0 the terminal itself never waits for input; waiting is left to the poll in
    // Read.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return ErrnoError("tcsetattr", errno);
    return Status();
  }

 private:
  const int fd_;
  const int wake_;
  const std::shared_ptr<PortLock> lock_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_timeout_ms_{0};
};

}  // namespace

Result<std::shared_ptr<SerialDevice>> OpenPosixSerialDevice(const std::string& path,
                                                            const SerialMode& mode) {
  // Taken before the port is opened for use, so a line that another process has locked is not
  // reconfigured. On the error returns below the shared pointer gives it back.
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<PortLock> lock, PortLock::Take(path));
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  Status s = PosixSerialDevice::Apply(fd, mode);
  if (!s.ok()) {
    ::close(fd);
    return s;
  }
  // Non-blocking, so that the write in Close cannot hang.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("eventfd", e);
  }
  return std::shared_ptr<SerialDevice>(
      std::make_shared<PosixSerialDevice>(fd, wake, std::move(lock)));
}

namespace {

ReconnectOptions SerialReconnectOptions(const std::string& path,
                                        const SerialClientPortConfig& cfg) {
  ReconnectOptions o;
  o.transport = "serial";
  o.target = path;
  o.attempt = "serial open";
  o.kind = "serial";
  o.busy = UnavailableError("serial open backoff active");
  o.paused = o.busy;  // a serial port is never paused
  o.no_wait_joins_open_in_flight = true;
  o.backoff_initial = cfg.backoff_initial;
  o.backoff_max = cfg.backoff_max;
  o.report_period = cfg.error_log_period;
  return o;
}

}  // namespace

SerialClientPort::SerialClientPort(std::string path, const SerialMode& mode,
                                   std::chrono::nanoseconds read_timeout,
                                   SerialClientPortConfig cfg)
    : path_(std::move(path)),
      mode_(mode),
      read_timeout_(read_timeout),
      open_fn_(&OpenPosixSerialDevice),
      link_(SerialReconnectOptions(path_, cfg), [this] { return OpenDevice(); }) {}

SerialClientPort::~SerialClientPort() {
  Close().IgnoreError();
}  // a destructor has no one to report to

void SerialClientPort::SetOpenFn(SerialOpenFn fn) {
  MutexLock l(mu_);
  open_fn_ = std::move(fn);
}

bool SerialClientPort::IsConnected() const { return link_.Current() != nullptr; }

Result<Reconnector<SerialDevice>::Opened> SerialClientPort::OpenDevice() {
  SerialMode mode;
  std::chrono::nanoseconds rt;
  SerialOpenFn open;
  {
    // The settings are copied and the lock released before the open, which may be slow and would
    // otherwise hold up SetMode and SetReadTimeout.
    MutexLock l(mu_);
    mode = mode_;
    rt = read_timeout_;
    open = open_fn_;
  }
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<SerialDevice> dev, open(path_, mode));
  if (rt.count() > 0) dev->SetReadTimeout(rt).IgnoreError();  // only stores the value: cannot fail
  return Reconnector<SerialDevice>::Opened{std::move(dev), {}};
}

IoResult SerialClientPort::Read(std::span<uint8_t> buf) { return link_.Read(buf); }

IoResult SerialClientPort::Write(std::span<const uint8_t> data) {
  return link_.Write(false, [data](SerialDevice& dev) { return dev.Write(data); });
}

Status SerialClientPort::Close() {
  link_.Close();
  return Status();
}

// With no device open this succeeds at once, and the stored value is applied by OpenDevice at the
// next open.
Status SerialClientPort::SetReadTimeout(std::chrono::nanoseconds t) {
  {
    MutexLock l(mu_);
    read_timeout_ = t;
  }
  if (std::shared_ptr<SerialDevice> dev = link_.Current()) return dev->SetReadTimeout(t);
  return Status();
}

Status SerialClientPort::SetMode(const SerialMode* mode) {
  if (mode == nullptr) return InvalidArgumentError("nil mode");
  // Rejects only rates below 1. A rate such as 12345 passes here and is refused by Apply, if that
  // is the device in use.
  if (mode->baud_rate < 1)
    return InvalidArgumentError(Sprintf("invalid baudrate: %d", mode->baud_rate));
  {
    MutexLock l(mu_);
    mode_ = *mode;
  }
  if (std::shared_ptr<SerialDevice> dev = link_.Current()) return dev->SetMode(*mode);
  return Status();
}

Status SerialClientPort::ResetInputBuffer() {
  // Without a device there is no input to discard, so that counts as success.
  if (std::shared_ptr<SerialDevice> dev = link_.Current()) return dev->ResetInput();
  return Status();
}

Result<std::shared_ptr<LinePort>> NewSerialClientPort(const std::string& path,
                                                      const SerialMode* mode,
                                                      std::chrono::nanoseconds read_timeout) {
  if (path.empty()) return InvalidArgumentError("empty serial port path");
  if (mode == nullptr) return InvalidArgumentError("nil serial mode");
  if (mode->baud_rate < 1)
    return InvalidArgumentError(Sprintf("invalid baudrate: %d", mode->baud_rate));
  return std::shared_ptr<LinePort>(std::make_shared<SerialClientPort>(path, *mode, read_timeout));
}

}  // namespace acs::osdpsvc::osdp
