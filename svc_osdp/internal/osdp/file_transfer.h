// FileTxSource: the local file behind the library's file callbacks during a file transfer to one
// PD. Every source this system creates is a sending source; a receiving source takes a file the
// library writes into it.
//
// Threads: the lock guards only the open file; reads and writes happen outside it. The library
// calls in on the controller's loop task.
#pragma once

#include <span>
#include <string>

#include "common/status/status.h"
#include "common/sync/mutex.h"

namespace acs::osdpsvc::osdp {

class FileTxSource {
 public:
  FileTxSource(std::string path, int file_id, bool receiver = false)
      : path_(std::move(path)), file_id_(file_id), receiver_(receiver) {}
  ~FileTxSource();
  FileTxSource(const FileTxSource&) = delete;
  FileTxSource& operator=(const FileTxSource&) = delete;

  // Opens the file read-only and answers its size; "file source already open" when open.
  Result<int> OpenSender(int file_id);
  // Creates (0600) and truncates the file for writing; "file sink already open" when open.
  Status OpenReceiver(int file_id, int size);
  // At most 256 bytes at the offset (fewer for a smaller buffer); 0 at the end of the file.
  Result<int> Read(std::span<uint8_t> buf, int64_t offset);
  Result<int> Write(std::span<const uint8_t> data, int64_t offset);
  Status Close();

  bool receiver() const { return receiver_; }
  const std::string& path() const { return path_; }
  int file_id() const;

 private:
  const std::string path_;
  mutable Mutex mu_;
  int file_id_ GUARDED_BY(mu_);
  const bool receiver_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
};

}  // namespace acs::osdpsvc::osdp
