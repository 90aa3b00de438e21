/*
 * Serves a local file through positional reads and writes on one descriptor, so no file position
 * is shared between calls. Either open call sets the descriptor and size under the lock; Read and
 * Write copy what they need and do their I/O after releasing it, so Close must not overlap them.
 * After Close the object can be opened again.
 */
#include "svc_osdp/internal/osdp/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "svc_osdp/internal/osdp/model.h"

namespace acs::osdpsvc::osdp {

FileTxSource::~FileTxSource() { Close().IgnoreError(); }  // a destructor has no one to report to

int FileTxSource::file_id() const {
  MutexLock l(mu_);
  return file_id_;
}

Result<int> FileTxSource::OpenSender(int file_id) {
  MutexLock l(mu_);
  if (fd_ >= 0) return FailedPreconditionError("file source already open");
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return ErrnoError("stat " + path_, e);
  }
  fd_ = fd;
  file_id_ = file_id;
  size_ = st.st_size;
  // The library's size is a 32-bit int: a file that does not fit is reported as the largest size,
  // and the transfer then fails at the device rather than sending a wrapped size.
  return int(std::min<int64_t>(size_, INT32_MAX));
}

Status FileTxSource::OpenReceiver(int file_id, int size) {
  MutexLock l(mu_);
  if (fd_ >= 0) return FailedPreconditionError("file sink already open");
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + path_, errno);
  fd_ = fd;
  file_id_ = file_id;
  size_ = size;
  return Status();
}

Result<int> FileTxSource::Read(std::span<uint8_t> buf, int64_t offset) {
  int fd;
  int64_t size;
  {
    MutexLock l(mu_);
    fd = fd_;
    size = size_;
  }
  if (fd < 0) return FailedPreconditionError("file source not open");
  const size_t want = std::min<size_t>(buf.size(), kFileTxFragmentSize);
  ssize_t n = ::pread(fd, buf.data(), want, offset);
  if (n > 0) return int(n);
  // A failed read at or past the known size counts as the end of the file; only a failure below it
  // is an error.
  if (n < 0 && offset < size) return ErrnoError("read " + path_, errno);
  return 0;
}

Result<int> FileTxSource::Write(std::span<const uint8_t> data, int64_t offset) {
  int fd;
  {
    MutexLock l(mu_);
    fd = fd_;
  }
  if (fd < 0) return FailedPreconditionError("file sink not open");
  // A short write is not retried: the caller gets the count actually written.
  ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
  if (n < 0) return ErrnoError("write " + path_, errno);
  return int(n);
}

Status FileTxSource::Close() {
  MutexLock l(mu_);
  if (fd_ < 0) return Status();
  int r = ::close(fd_);
  // Cleared even when close fails, so that a later Close, including the destructor's, cannot close
  // a descriptor number that has since been reused.
  fd_ = -1;
  if (r != 0) return ErrnoError("close " + path_, errno);
  return Status();
}

}  // namespace acs::osdpsvc::osdp
