// Test harness: a control-panel context on simulated devices behind an in-memory channel, with a
// stepped clock. Every step moves the clock by 1 ms and refreshes the library once, all on the
// test's thread, so time-outs, retries, BUSY delays and back-offs are exact and take no real
// time. Events are recorded with their time on that clock.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "osdp/cp/osdp.h"
#include "osdp/sim/pd_sim.h"
#include "osdp/tests/line_harness.h"

namespace acs::osdp::testing {

class ClockedLine {
 public:
  ClockedLine(std::vector<sim::DeviceConfig> devs, const std::vector<PdSpec>& pds,
              int baud = 115200)
      : bus_([this] { return now_; }, baud) {
    for (auto& d : devs) {
      d.baud = baud;
      devices_.push_back(std::make_shared<sim::Device>(d));
      bus_.Add(devices_.back());
    }
    for (const auto& s : pds) info_.push_back(PdInfo(s, baud, bus_.Channel()));
    ctx_ = osdp_cp_setup(int(info_.size()), info_.data());
    osdp_cp_set_clock(ctx_, &ClockedLine::Clock, this);
    osdp_cp_set_event_callback(ctx_, &ClockedLine::OnEvent, this);
  }
  ~ClockedLine() { osdp_cp_teardown(ctx_); }
  ClockedLine(const ClockedLine&) = delete;
  ClockedLine& operator=(const ClockedLine&) = delete;

  osdp_t* ctx() { return ctx_; }
  sim::Device& dev(size_t i) { return *devices_[i]; }
  sim::MemoryBus& bus() { return bus_; }
  int64_t now() const { return now_; }
  const std::vector<RecordedEvent>& events() const { return events_; }
  size_t EventCount() const { return events_.size(); }

  void Step() {
    ++now_;
    osdp_cp_refresh(ctx_);
  }
  // Moves the clock by 1 ms without a refresh, for callers that drive the library otherwise.
  void Tick() { ++now_; }
  void Run(int64_t ms) {
    for (int64_t i = 0; i < ms; ++i) Step();
  }
  // Steps until `pred` holds (checked before every step); false when `max_ms` ran out.
  bool RunUntil(const std::function<bool()>& pred, int64_t max_ms) {
    for (int64_t i = 0; i < max_ms; ++i) {
      if (pred()) return true;
      Step();
    }
    return pred();
  }
  // Steps until an event from index `from` on matches; answers its index, or -1.
  long RunUntilEvent(const std::function<bool(const RecordedEvent&)>& pred, int64_t max_ms,
                     size_t from = 0) {
    long found = -1;
    RunUntil(
        [&] {
          for (size_t i = from; i < events_.size(); ++i) {
            if (pred(events_[i])) {
              found = long(i);
              return true;
            }
          }
          return false;
        },
        max_ms);
    return found;
  }
  bool RunUntilOnline(int pd, int64_t max_ms, size_t from = 0) {
    return RunUntilEvent([&](const RecordedEvent& e) { return IsOnline(e, pd); }, max_ms, from) >=
           0;
  }
  bool Any(const std::function<bool(const RecordedEvent&)>& pred, size_t from = 0) const {
    for (size_t i = from; i < events_.size(); ++i) {
      if (pred(events_[i])) return true;
    }
    return false;
  }
  // The outcomes of command `cmd_id` for `pd` from index `from` on.
  std::vector<int> Outcomes(int pd, int cmd_id, size_t from = 0) const {
    std::vector<int> out;
    for (size_t i = from; i < events_.size(); ++i) {
      if (IsOutcome(events_[i], pd, cmd_id)) out.push_back(events_[i].ev.notif.arg1);
    }
    return out;
  }
  int Submit(int pd, const osdp_cmd& c) { return osdp_cp_submit_command(ctx_, pd, &c); }

  // Times at which the panel sent a plain frame with command `code` to `address`.
  std::vector<int64_t> SentTimes(uint8_t address, uint8_t code, int64_t since = 0) const {
    std::vector<int64_t> out;
    for (const auto& s : bus_.sent()) {
      auto f = codec::DecodeFrame(s.bytes);
      if (s.at_ms >= since && f.ok() && (f->addr & 0x7F) == address && f->code == code)
        out.push_back(s.at_ms);
    }
    return out;
  }

 private:
  static int64_t Clock(void* arg) { return static_cast<ClockedLine*>(arg)->now_; }
  static int OnEvent(void* arg, int pd, osdp_event* ev) {
    auto* self = static_cast<ClockedLine*>(arg);
    self->events_.push_back({pd, *ev, self->now_});
    return 0;
  }

  int64_t now_ = 1000;
  sim::MemoryBus bus_;
  std::vector<std::shared_ptr<sim::Device>> devices_;
  std::vector<osdp_pd_info_t> info_;
  osdp_t* ctx_ = nullptr;
  std::vector<RecordedEvent> events_;
};

}  // namespace acs::osdp::testing
