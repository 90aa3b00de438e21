/*
 * Mounts a size-limited tmpfs on a temporary directory, so a test can really run out of space. A
 * caller gets an object only once the mount has succeeded; Fill and Free then work on one filler
 * file. The destructor detaches the mount in its body, before the directory member is destroyed
 * and removed.
 */
#include "common/testing/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace acs::testing {

Result<std::unique_ptr<SmallDisk>> SmallDisk::Mount(size_t bytes) {
  if (::geteuid() != 0)
    return FailedPreconditionError("a small file system of the test's own needs root to mount");
  std::unique_ptr<SmallDisk> d(new SmallDisk());
  if (!d->dir_.ok()) return InternalError("cannot make the small disk's directory");
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", d->dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    // Saved first, since building the message may change errno.
    const int e = errno;
    return FailedPreconditionError("mount tmpfs on " + d->dir_.path() + ": " + std::strerror(e));
  }
  // Set only now, so the error returns above destroy d without an unmount.
  d->mounted_ = true;
  return d;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

Status SmallDisk::Fill() {
  const std::string filler = dir_.File("filler");
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + filler, errno);
  std::vector<char> block(64 * 1024, 'f');
  size_t size = block.size();
  for (;;) {
    ssize_t n = ::write(fd, block.data(), size);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ENOSPC) {
      const int e = errno;
      ::close(fd);
      return ErrnoError("write " + filler, e);
    }
    // Full at this block size: the last pages go in smaller pieces.
    if (size == 1) break;
    // A refused 64 KiB write is tried again at 32 KiB and so on; only a refusal at 1 byte ends the
    // loop.
    size /= 2;
  }
  ::close(fd);
  return Status::Ok();
}

Status SmallDisk::Free() {
  const std::string filler = dir_.File("filler");
  // A missing filler counts as freed, so Free may come before Fill or twice.
  if (::unlink(filler.c_str()) != 0 && errno != ENOENT)
    return ErrnoError("unlink " + filler, errno);
  return Status::Ok();
}

size_t SmallDisk::Available() const {
  struct statvfs st {};
  if (::statvfs(dir_.path().c_str(), &st) != 0) return 0;
  return static_cast<size_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace acs::testing
