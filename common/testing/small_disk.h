// SmallDisk: a small file system of a test's own, for what a program does when its disk is full.
//
// Mount() mounts a tmpfs of the given size on a fresh directory (mounting needs root; elsewhere it
// fails with kFailedPrecondition, and the test skips). Fill() writes a filler file until the file
// system has no byte left; Free() removes it. The destructor unmounts (lazily, so a program still
// inside lets go when it ends) and removes the directory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/status/status.h"
#include "common/testing/temp_dir.h"

namespace acs::testing {

class SmallDisk {
 public:
  static Result<std::unique_ptr<SmallDisk>> Mount(size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Where the file system is mounted.
  const std::string& path() const { return dir_.path(); }
  // Takes every free byte (the filler file grows until the system says ENOSPC).
  Status Fill();
  // Gives the filler's bytes back.
  Status Free();
  // Free bytes left, as the file system reports them.
  size_t Available() const;

 private:
  SmallDisk() = default;
  TempDir dir_{"acs-small-disk"};
  bool mounted_ = false;
};

}  // namespace acs::testing
