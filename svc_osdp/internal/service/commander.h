// The OSDP controller as the service sees it: commands in, events out, and the optional runtime
// baud change and ring queries. LineCommander wraps the line layer's Controller; NoopCommander
// stands for a GATEWAY pair, which this service announces and never polls.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/status/status.h"
#include "common/sync/bounded_queue.h"
#include "svc_osdp/internal/osdp/controller.h"
#include "svc_osdp/internal/osdp/model.h"

namespace acs::osdpsvc::service {

class Commander {
 public:
  virtual ~Commander() = default;
  // Queues the command without waiting; "command queue full".
  virtual Status SubmitCommand(int64_t device_id, osdpsvc::osdp::CommandPayload payload) = 0;
  // The event queue; a closed queue for a controller that raises none.
  virtual BoundedQueue<osdpsvc::osdp::OSDPEvent>& Events() = 0;
  // Whether the line's speed can be changed at run time (SetBaudrate).
  virtual bool CanSetBaud() const { return false; }
  virtual Status SetBaudrate(int /*baud*/) {
    return FailedPreconditionError("baud change unsupported");
  }
  virtual std::optional<osdpsvc::osdp::RedundancySnapshot> RingSnapshot() { return std::nullopt; }
  virtual std::optional<std::string> RoutePort(int64_t /*device_id*/) { return std::nullopt; }
  // The line layer's controller, when there is one.
  virtual osdpsvc::osdp::Controller* Line() { return nullptr; }
};

class LineCommander final : public Commander {
 public:
  explicit LineCommander(std::unique_ptr<osdpsvc::osdp::Controller> c) : c_(std::move(c)) {}
  Status SubmitCommand(int64_t id, osdpsvc::osdp::CommandPayload p) override {
    return c_->SubmitCommand(id, std::move(p));
  }
  BoundedQueue<osdpsvc::osdp::OSDPEvent>& Events() override { return c_->Events(); }
  bool CanSetBaud() const override { return true; }
  Status SetBaudrate(int baud) override { return c_->SetBaudrate(baud); }
  std::optional<osdpsvc::osdp::RedundancySnapshot> RingSnapshot() override {
    return c_->RingSnapshot();
  }
  std::optional<std::string> RoutePort(int64_t id) override {
    return c_->IsRing() ? c_->RoutePort(id) : std::nullopt;
  }
  osdpsvc::osdp::Controller* Line() override { return c_.get(); }

 private:
  std::unique_ptr<osdpsvc::osdp::Controller> c_;
};

class NoopCommander final : public Commander {
 public:
  NoopCommander() { events_.Close(); }
  Status SubmitCommand(int64_t, osdpsvc::osdp::CommandPayload) override { return Status::Ok(); }
  BoundedQueue<osdpsvc::osdp::OSDPEvent>& Events() override { return events_; }

 private:
  BoundedQueue<osdpsvc::osdp::OSDPEvent> events_{1};
};

}  // namespace acs::osdpsvc::service
