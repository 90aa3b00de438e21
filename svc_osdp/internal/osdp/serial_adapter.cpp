/*
 * Moves bytes between a blocking port and callers that must not wait for input. The receive thread
 * reads a chunk, counts and stamps it, calls the activity sink, hands copies to the receive taps,
 * appends it to the ring and last calls the ready sink; ReadFromBuffer drains the ring. Writes
 * bypass the ring: they go to the port under tx_mu_ and then to the transmit taps. Sinks and taps
 * are copied out under their own locks before they run, so a change to them applies from a later
 * chunk or write.
 */
#include "svc_osdp/internal/osdp/serial_adapter.h"

#include <algorithm>
#include <cstring>

#include "common/log/log.h"

namespace acs::osdpsvc::osdp {

SerialAdapter::SerialAdapter(std::shared_ptr<LinePort> port, size_t ring_size)
    : port_(std::move(port)), rx_buf_(ring_size) {}

SerialAdapter::~SerialAdapter() { Stop(); }

void SerialAdapter::Start() {
  if (!port_ || rx_thread_.joinable()) return;
  rx_thread_ = std::thread([this] { ReceiveLoop(); });
}

// A caller that arrives while the first is still stopping blocks in call_once, then on join_mu_,
// and finds the thread no longer joinable.
void SerialAdapter::Stop() {
  std::call_once(stop_once_, [this] {
    {
      // Set under stop_mu_ so that ReceiveLoop cannot test the flag, miss the notification and
      // then wait for ever.
      MutexLock l(stop_mu_);
      stop_ = true;
    }
    stop_cv_.NotifyAll();
    if (port_) port_->Close().IgnoreError();  // stopping: nothing is left to act on a failure
  });
  MutexLock l(join_mu_);
  if (rx_thread_.joinable()) rx_thread_.join();
}

void SerialAdapter::ReceiveLoop() {
  std::vector<uint8_t> buf(256);
  while (!Stopping()) {
    IoResult r = port_->Read(std::span<uint8_t>(buf.data(), buf.size()));
    if (!r.status.ok()) {
      if (Stopping()) break;
      ++read_errors_;
      if (IsEndOfStream(r.status)) {
        // The port was closed under us: it will never deliver again, so wait for the stop
        // instead of reading a closed port in a tight loop.
        MutexLock l(stop_mu_);
        while (!stop_.load()) stop_cv_.Wait(stop_mu_);
        break;
      }
      continue;
    }
    if (r.n <= 0) continue;
    // Bounds the count, so that a port reporting more than it was offered cannot push the spans
    // below past buf.
    const size_t n = std::min(size_t(r.n), buf.size());
    rx_bytes_ += n;
    const WallTime now = std::chrono::system_clock::now();
    last_rx_nano_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    ActivitySink sink;
    std::function<void()> ready;
    {
      MutexLock l(sink_mu_);
      sink = rx_activity_sink_;
      ready = rx_ready_sink_;
    }
    if (sink) sink(now);
    std::vector<DataTap> taps;
    {
      MutexLock l(tap_mu_);
      taps = rx_taps_;
    }
    HandToTaps(taps, now, std::span<const uint8_t>(buf.data(), n));
    PushRx(std::span<const uint8_t>(buf.data(), n));
    if (ready) ready();
  }
}

// A full ring keeps what it holds and the new chunk loses its leading bytes. With size 8, 6 bytes
// held and 5 arriving, free_room is 2: rx_drops_ grows by 3 and the last 2 bytes are stored.
void SerialAdapter::PushRx(std::span<const uint8_t> chunk) {
  MutexLock l(rx_mu_);
  const size_t size = rx_buf_.size();
  size_t n = chunk.size();
  if (n == 0) return;
  if (size == 0) {
    rx_drops_ += n;
    return;
  }
  if (n > size) {
    rx_drops_ += n - size;
    chunk = chunk.subspan(n - size);
    n = size;
  }
  const size_t free_room = size - rx_len_;
  if (n > free_room) {
    rx_drops_ += n - free_room;
    if (free_room == 0) return;
    chunk = chunk.subspan(n - free_room);
    n = free_room;
  }
  size_t at = (rx_head_ + rx_len_) % size;
  const size_t first = std::min(n, size - at);
  std::memcpy(rx_buf_.data() + at, chunk.data(), first);
  if (first < n) std::memcpy(rx_buf_.data(), chunk.data() + first, n - first);
  rx_len_ += n;
}

int SerialAdapter::ReadFromBuffer(std::span<uint8_t> dst) {
  MutexLock l(rx_mu_);
  const size_t size = rx_buf_.size();
  const size_t n = std::min(rx_len_, dst.size());
  // This return also keeps a ring of size 0 away from the modulo below.
  if (n == 0) return 0;
  // The held bytes may wrap round the end. With size 8, head 6, 5 bytes held and room for 10 in
  // dst, the first copy takes 2, the second takes 3 from the front, and the head becomes 3.
  const size_t first = std::min(n, size - rx_head_);
  std::memcpy(dst.data(), rx_buf_.data() + rx_head_, first);
  if (first < n) std::memcpy(dst.data() + first, rx_buf_.data(), n - first);
  rx_head_ = (rx_head_ + n) % size;
  rx_len_ -= n;
  return int(n);
}

void SerialAdapter::Flush() {
  if (auto* r = dynamic_cast<InputBufferResetter*>(port_.get())) {
    Status s = r->ResetInputBuffer();
    if (!s.ok()) ACS_LOGF("osdp.transport: ResetInputBuffer failed: %s", s.message().c_str());
  }
  MutexLock l(rx_mu_);
  rx_head_ = 0;
  rx_len_ = 0;
}

IoResult SerialAdapter::Write(std::span<const uint8_t> data) { return WriteWith(data, false); }
IoResult SerialAdapter::WriteBlocking(std::span<const uint8_t> data) {
  return WriteWith(data, true);
}

IoResult SerialAdapter::WriteWith(std::span<const uint8_t> data, bool blocking) {
  if (!port_) return {-1, InvalidArgumentError("nil port")};
  MutexLock l(tx_mu_);
  IoResult r;
  auto* bw = blocking ? dynamic_cast<BlockingWriter*>(port_.get()) : nullptr;
  r = bw ? bw->WriteBlocking(data) : port_->Write(data);
  if (r.n > 0) tx_bytes_ += uint64_t(r.n);
  if (!r.status.ok()) ++write_errors_;
  // Taps see just the bytes the port took, also when an error came with a partial write; the upper
  // bound keeps data.first in range.
  if (r.n >= 1 && size_t(r.n) <= data.size()) {
    std::vector<DataTap> taps;
    {
      MutexLock tl(tap_mu_);
      taps = tx_taps_;
    }
    HandToTaps(taps, std::chrono::system_clock::now(), data.first(size_t(r.n)));
  }
  return r;
}

void SerialAdapter::HandToTaps(const std::vector<DataTap>& taps, WallTime ts,
                               std::span<const uint8_t> data) {
  if (data.empty()) return;
  for (const auto& t : taps) t(ts, Bytes(data.begin(), data.end()));
}

void SerialAdapter::SetRxReadySink(std::function<void()> sink) {
  MutexLock l(sink_mu_);
  rx_ready_sink_ = std::move(sink);
}

void SerialAdapter::SetRxActivitySink(ActivitySink sink) {
  MutexLock l(sink_mu_);
  rx_activity_sink_ = std::move(sink);
}

void SerialAdapter::AddRxDataTap(DataTap tap) {
  if (!tap) return;
  MutexLock l(tap_mu_);
  rx_taps_.push_back(std::move(tap));
}

void SerialAdapter::AddTxDataTap(DataTap tap) {
  if (!tap) return;
  MutexLock l(tap_mu_);
  tx_taps_.push_back(std::move(tap));
}

WallTime SerialAdapter::LastRxActivity() const {
  const int64_t ns = last_rx_nano_.load();
  if (ns == 0) return WallTime();
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

SerialAdapterStatsSnapshot SerialAdapter::StatsSnapshot() const {
  // Each counter is loaded on its own, so a snapshot taken during traffic may mix slightly
  // different moments.
  return {rx_bytes_.load(), tx_bytes_.load(), rx_drops_.load(), read_errors_.load(),
          write_errors_.load()};
}

}  // namespace acs::osdpsvc::osdp
