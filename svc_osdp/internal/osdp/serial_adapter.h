// SerialAdapter: between a blocking line port and the OSDP library, which asks for received bytes
// without waiting and writes frames synchronously. A receive task of its own reads the port into
// a fixed receive ring; ReadFromBuffer takes bytes out without ever waiting; writes go straight to
// the port under a write lock. On the way it counts bytes, drops and errors, stamps the time of the
// last received chunk, and hands copies of every chunk to the registered data taps (the ring
// line's echo comparator listens there).
//
// Threads: the receive task is the only writer of the ring's content and of the receive counters;
// ReadFromBuffer and Flush may run on any task. Writes are serialised by the write lock, which is
// also held while the transmit taps run (they must not write to the adapter). Receive taps, the
// activity sink and the ready sink run on the receive task without any adapter lock. All taps and
// sinks must return promptly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/sync/mutex.h"
#include "svc_osdp/internal/osdp/model.h"
#include "svc_osdp/internal/osdp/transport.h"

namespace acs::osdpsvc::osdp {

using WallTime = std::chrono::system_clock::time_point;

struct SerialAdapterStatsSnapshot {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_drops = 0;
  uint64_t read_errors = 0;
  uint64_t write_errors = 0;
};

class SerialAdapter {
 public:
  static constexpr size_t kRingSize = 8192;
  using DataTap = std::function<void(WallTime, Bytes)>;
  using ActivitySink = std::function<void(WallTime)>;

  explicit SerialAdapter(std::shared_ptr<LinePort> port, size_t ring_size = kRingSize);
  ~SerialAdapter();
  SerialAdapter(const SerialAdapter&) = delete;
  SerialAdapter& operator=(const SerialAdapter&) = delete;

  // Starts the receive task when there is a port.
  void Start();
  // The first call closes the port; every call waits until the receive task has ended.
  void Stop();

  // Without a port: -1 and "nil port".
  IoResult Write(std::span<const uint8_t> data);
  // As Write, through the port's blocking write where it has one.
  IoResult WriteBlocking(std::span<const uint8_t> data);
  // Moves up to dst.size() buffered bytes out of the ring; never waits.
  int ReadFromBuffer(std::span<uint8_t> dst);
  // Resets the port's input where it can, then empties the ring.
  void Flush();

  void SetRxActivitySink(ActivitySink sink);
  // Called after each received chunk has reached the ring, so that a reader can wake at once.
  void SetRxReadySink(std::function<void()> sink);
  void AddRxDataTap(DataTap tap);
  void AddTxDataTap(DataTap tap);

  // The time of the last received chunk; the zero time when nothing was ever received.
  WallTime LastRxActivity() const;
  SerialAdapterStatsSnapshot StatsSnapshot() const;

  LinePort* port() const { return port_.get(); }
  const std::shared_ptr<LinePort>& shared_port() const { return port_; }

  // Appends one received chunk to the ring (the receive task's step; public for tests).
  void PushRx(std::span<const uint8_t> chunk);

 private:
  void ReceiveLoop();
  IoResult WriteWith(std::span<const uint8_t> data, bool blocking);
  void HandToTaps(const std::vector<DataTap>& taps, WallTime ts, std::span<const uint8_t> data);
  bool Stopping() const { return stop_.load(); }

  std::shared_ptr<LinePort> port_;

  Mutex tx_mu_;  // one write to the port at a time

  mutable Mutex rx_mu_;
  std::vector<uint8_t> rx_buf_ GUARDED_BY(rx_mu_);
  size_t rx_head_ GUARDED_BY(rx_mu_) = 0;
  size_t rx_len_ GUARDED_BY(rx_mu_) = 0;

  std::atomic<bool> stop_{false};
  std::once_flag stop_once_;
  Mutex stop_mu_;
  CondVar stop_cv_;
  std::thread rx_thread_;
  Mutex join_mu_;

  std::atomic<uint64_t> rx_bytes_{0}, tx_bytes_{0}, rx_drops_{0}, read_errors_{0}, write_errors_{0};
  std::atomic<int64_t> last_rx_nano_{0};

  mutable Mutex sink_mu_;
  ActivitySink rx_activity_sink_ GUARDED_BY(sink_mu_);
  std::function<void()> rx_ready_sink_ GUARDED_BY(sink_mu_);
  mutable Mutex tap_mu_;
  std::vector<DataTap> rx_taps_ GUARDED_BY(tap_mu_), tx_taps_ GUARDED_BY(tap_mu_);
};

}  // namespace acs::osdpsvc::osdp
