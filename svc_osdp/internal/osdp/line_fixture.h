// Test and bench fixture: a Controller on a serial client port over the slave side of a
// pseudo-terminal whose master side is served by simulated devices, with its loop on a thread of
// its own and every event recorded with the time it left the controller's queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/mutex.h"
#include "osdp/sim/pd_sim.h"
#include "svc_osdp/internal/osdp/controller.h"
#include "svc_osdp/internal/osdp/serial_port.h"

namespace acs::osdpsvc::osdp::testing {

inline int64_t MonoMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename T>
struct Recorded {
  T ev;
  int64_t at_ms;
};
using RecordedEvent = Recorded<OSDPEvent>;

// Drains a queue (the controller's events, the ring's events) on a thread of its own.
template <typename T>
class QueueRecorder {
 public:
  explicit QueueRecorder(BoundedQueue<T>& q) : q_(q) {
    thread_ = std::thread([this] {
      while (!stop_.cancelled()) {
        auto e = q_.PopFor(std::chrono::milliseconds(50), stop_.token());
        if (!e) continue;
        {
          MutexLock l(mu_);
          events_.push_back({std::move(*e), MonoMs()});
        }
        cv_.NotifyAll();
      }
    });
  }
  ~QueueRecorder() {
    stop_.Cancel();
    thread_.join();
  }

  bool Wait(const std::function<bool(const T&)>& pred, int timeout_ms, size_t from = 0) {
    MutexLock l(mu_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (bool more = true;; more = cv_.WaitUntil(mu_, until)) {
      for (; from < events_.size(); ++from) {
        if (pred(events_[from].ev)) return true;
      }
      if (!more) return false;
    }
  }
  // The first recorded event from `from` on that matches.
  std::optional<Recorded<T>> Find(const std::function<bool(const T&)>& pred, size_t from = 0) {
    MutexLock l(mu_);
    for (size_t i = from; i < events_.size(); ++i) {
      if (pred(events_[i].ev)) return events_[i];
    }
    return std::nullopt;
  }
  size_t Count() {
    MutexLock l(mu_);
    return events_.size();
  }
  std::vector<Recorded<T>> All() {
    MutexLock l(mu_);
    return events_;
  }

 private:
  BoundedQueue<T>& q_;
  CancelSource stop_;
  Mutex mu_;
  CondVar cv_;
  std::vector<Recorded<T>> events_ GUARDED_BY(mu_);
  std::thread thread_;
};
using EventRecorder = QueueRecorder<OSDPEvent>;

inline bool IsNotification(const OSDPEvent& e, int64_t id, int type, int arg0) {
  if (e.device_id != id || e.type != kEventNotification) return false;
  const auto& n = std::get<NotificationEvent>(e.data);
  return n.type == type && n.arg0 == arg0;
}

// A running controller over one simulated pseudo-terminal bus.
class SimLine {
 public:
  struct Dev {
    int64_t id;
    acs::osdp::sim::DeviceConfig cfg;
    int flags = kFlagEnableNotification;
    Bytes scbk;
  };

  // Controller::SetOfflineAfter of the next Start (zero: the library's 8 s).
  std::chrono::milliseconds offline_after{0};
  // Controller::SetRefreshPeriod of the next Start.
  std::chrono::milliseconds refresh_period{1};
  // The bus keeps the log of the frames it hears (Bus::FrameLog).
  bool keep_frame_log = false;

  bool Start(std::vector<Dev> devs, int baud) {
    acs::osdp::sim::Bus::Options o;
    o.baud = baud;
    o.keep_frame_log = keep_frame_log;
    bus = std::make_unique<acs::osdp::sim::Bus>(o);
    for (auto& d : devs) {
      d.cfg.baud = baud;
      devices.push_back(std::make_shared<acs::osdp::sim::Device>(d.cfg));
      bus->Add(devices.back());
    }
    auto p = bus->StartPty();
    if (!p.ok()) return false;
    path = *p;
    SerialMode m = Mode8N1(baud);
    auto port = NewSerialClientPort(path, &m, std::chrono::milliseconds(0));
    if (!port.ok()) return false;
    this->port = *port;
    ctrl = Controller::NewController(this->port);
    ctrl->SetOfflineAfter(offline_after);
    ctrl->SetRefreshPeriod(refresh_period);
    events = std::make_unique<EventRecorder>(ctrl->Events());
    run = std::thread([this] { ctrl->Run(stop.token()); });
    ReconfigureCommand rc;
    rc.baud = baud;
    for (const auto& d : devs) rc.devices.push_back({d.id, d.cfg.address, d.scbk, d.flags});
    ids.clear();
    for (const auto& d : devs) ids.push_back(d.id);
    return ctrl->SubmitCommand(0, rc).ok();
  }

  bool WaitOnline(int64_t id, int timeout_ms, size_t from = 0) {
    return events->Wait(
        [&](const OSDPEvent& e) { return IsNotification(e, id, kNotificationPDStatus, 1); },
        timeout_ms, from);
  }

  ~SimLine() { Stop(); }
  void Stop() {
    if (run.joinable()) {
      stop.Cancel();
      run.join();
    }
    events.reset();
    if (bus) bus->Stop();
  }

  std::unique_ptr<acs::osdp::sim::Bus> bus;
  std::vector<std::shared_ptr<acs::osdp::sim::Device>> devices;
  std::vector<int64_t> ids;
  std::string path;
  std::shared_ptr<LinePort> port;
  std::unique_ptr<Controller> ctrl;
  std::unique_ptr<EventRecorder> events;
  CancelSource stop;
  std::thread run;
};

}  // namespace acs::osdpsvc::osdp::testing
