// Helpers shared by the OSDP library tests: simulated device configurations, test keys, and a
// capture of the library's log lines.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "osdp/lib/osdp.h"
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

// The library's log lines, as "file: message", since the last Clear.
class LogCapture {
 public:
  static void Install() {
    Clear();
    osdp_set_log_callback(&LogCapture::Capture);
  }
  static void Clear() {
    std::lock_guard<std::mutex> l(mu());
    lines().clear();
  }
  static size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> l(mu());
    return size_t(std::count_if(lines().begin(), lines().end(), [&](const std::string& s) {
      return s.find(part) != std::string::npos;
    }));
  }
  static std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu());
    return lines();
  }

 private:
  static void Capture(int, const char* file, unsigned long, const char* msg) {
    std::lock_guard<std::mutex> l(mu());
    lines().push_back(std::string(file) + ": " + msg);
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
};

}  // namespace acs::osdp::testing
