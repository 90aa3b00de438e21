// Helpers shared by the OSDP library tests: simulated device configurations, test keys, and a
// capture of the library's log lines.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/sync/mutex.h"
#include "osdp/cp/osdp.h"
#include "osdp/sc/secure_channel.h"
#include "osdp/sim/pd_sim.h"

namespace acs::osdp::testing {

inline sim::DeviceConfig Dev(uint8_t addr) {
  sim::DeviceConfig c;
  c.address = addr;
  c.id.serial = 0x1000u + addr;
  return c;
}

// A device with its own base key that refuses SCBK-D.
inline sim::DeviceConfig KeyedDev(uint8_t addr, const sc::Block& key) {
  sim::DeviceConfig c = Dev(addr);
  c.scbk = key;
  c.accept_default_key = false;
  return c;
}

// A distinct test key per seed.
inline sc::Block Key(uint8_t seed) {
  sc::Block k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 7);
  return k;
}

inline osdp_cmd OutputCmd(uint8_t n) {
  osdp_cmd c{};
  c.id = OSDP_CMD_OUTPUT;
  c.output = {n, 2, 0};
  return c;
}

// A file in memory behind the library's file operations.
struct MemFile {
  codec::Bytes data;
  int opens = 0, closes = 0;
  static int Open(void* arg, int, int* size) {
    auto* f = static_cast<MemFile*>(arg);
    ++f->opens;
    *size = int(f->data.size());
    return 0;
  }
  static int Read(void* arg, void* buf, int size, int offset) {
    auto* f = static_cast<MemFile*>(arg);
    if (offset >= int(f->data.size())) return 0;
    int n = std::min<int>(std::min(size, 256), int(f->data.size()) - offset);
    std::memcpy(buf, f->data.data() + offset, size_t(n));
    return n;
  }
  static int Write(void*, const void*, int, int) { return -1; }
  static int Close(void* arg) {
    ++static_cast<MemFile*>(arg)->closes;
    return 0;
  }
  osdp_file_ops Ops() { return {this, &Open, &Read, &Write, &Close}; }
  // A file of `n` bytes, byte i being i * step + first.
  static MemFile Pattern(int n, int step, int first) {
    MemFile f;
    for (int i = 0; i < n; ++i) f.data.push_back(uint8_t(i * step + first));
    return f;
  }
};

inline osdp_cmd FileTxCmd(int file_id) {
  osdp_cmd c{};
  c.id = OSDP_CMD_FILE_TX;
  c.file_tx.id = file_id;
  return c;
}

// The library's log lines, as "file: message", since the last Clear.
class LogCapture {
 public:
  static void Install() {
    Clear();
    osdp_set_log_callback(&LogCapture::Capture);
  }
  static void Clear() {
    MutexLock l(mu_);
    lines_.clear();
  }
  static size_t Count(const std::string& part) {
    MutexLock l(mu_);
    return size_t(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& s) {
      return s.find(part) != std::string::npos;
    }));
  }
  static std::vector<std::string> Lines() {
    MutexLock l(mu_);
    return lines_;
  }

 private:
  static void Capture(int, const char* file, unsigned long, const char* msg) {
    MutexLock l(mu_);
    lines_.push_back(std::string(file) + ": " + msg);
  }
  // Both are constant-initialised, so a log line of a static constructor finds them ready.
  static inline Mutex mu_;
  static inline std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace acs::osdp::testing
