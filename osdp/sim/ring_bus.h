// RingBus: one simulated RS-485 bus whose two ends are two pseudo-terminals, for ring lines. The
// elements lie in a row: end A, the devices in the order they were added, end B. A frame written at
// an end reaches every device that is still wired to that end and, as the echo, the other end when
// the whole bus between them is intact; a device's reply reaches every end wired to it.
//
// Faults: Cut/Join break and mend the wire between two neighbouring elements (a split bus); Unplug
// makes an end's adapter disappear (its pseudo-terminal goes away, and so does the stable link
// that the port opens), Plug brings a new one back under the same link.
//
// Threads: one thread serves both ends; the control methods may be called from any thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "osdp/sim/pd_sim.h"

namespace acs::osdp::sim {

class RingBus {
 public:
  explicit RingBus(int baud = 115200);
  ~RingBus();
  RingBus(const RingBus&) = delete;
  RingBus& operator=(const RingBus&) = delete;

  // Adds a device after the ones added before (towards end B). Before Start only.
  void Add(std::shared_ptr<Device> d);
  // Opens both ends and links them as `dir`/end-a and `dir`/end-b; returns the two link paths.
  Result<std::pair<std::string, std::string>> Start(const std::string& dir);
  void Stop();

  // Breaks or mends the wire after element `position`: 0 is between end A and the first device,
  // n (the number of devices) between the last device and end B.
  void Cut(int position);
  void Join(int position);
  // end 0 is A, 1 is B.
  Status Unplug(int end);
  Status Plug(int end);

  std::shared_ptr<Device> device(size_t i) const { return devices_[i]; }

 private:
  struct End {
    int fd = -1;
    std::string link;
    codec::FrameScanner scanner;
    int64_t quiet_until = 0;  // no peer on the slave side: look again later
  };
  struct Out {
    int64_t at_ms;
    codec::Bytes bytes;
    size_t element;  // 1..n: the device that answers
    std::shared_ptr<Device> dev;
  };

  Status OpenEnd(int e);
  void Loop();
  bool Wired(size_t a, size_t b) const REQUIRES(mu_);
  size_t EndElement(int e) const { return e == 0 ? 0 : devices_.size() + 1; }
  void WriteEnd(int e, const codec::Bytes& b) REQUIRES(mu_);
  void OnBytes(int e, const uint8_t* data, size_t n, int64_t now);

  const int baud_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<Device>> devices_;  // fixed at construction
  std::set<int> cuts_ GUARDED_BY(mu_);
  End ends_[2];
  std::deque<Out> out_ GUARDED_BY(mu_);
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace acs::osdp::sim
