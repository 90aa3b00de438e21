// What the maintenance jobs of LineMaintenance share beside the class itself (the job files and
// maintenance.cpp only).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "svc_osdp/internal/service/state.h"

namespace acs::osdpsvc::service {

// A line operation a job holds: released when the job leaves its scope, on every way out. An
// operation that did not start holds nothing.
class HeldLineOp {
 public:
  explicit HeldLineOp(RuntimeState::LineOp op) : op_(std::move(op)) {}
  ~HeldLineOp();
  HeldLineOp(const HeldLineOp&) = delete;
  HeldLineOp& operator=(const HeldLineOp&) = delete;

  const RuntimeState::LineOp* operator->() const { return &op_; }

 private:
  RuntimeState::LineOp op_;
};

// A job's last word (its command result, or its done, failed, cancelled, busy, blocked or
// unsupported event), sent in order when the job leaves its scope. Declared before the job's
// HeldLineOp, it goes out after the line operation is released: a command sent on its receipt
// finds the line free. Progress events go out at once, not through it.
class OutcomeOnExit {
 public:
  OutcomeOnExit() = default;
  ~OutcomeOnExit();
  OutcomeOnExit(const OutcomeOnExit&) = delete;
  OutcomeOnExit& operator=(const OutcomeOnExit&) = delete;

  void Add(std::function<void()> publish) { publications_.push_back(std::move(publish)); }

 private:
  std::vector<std::function<void()>> publications_;
};

// Whether an instance event of a job is its last word: "<job>_done", "_failed", "_cancelled",
// "_busy", "_blocked" or "_unsupported".
bool IsLastWord(const std::string& event_type);

// "[9600 19200]".
std::string IntList(const std::vector<int>& v);

// The integer member `key`; a member that is missing or of the wrong type reads as zero, one above
// the range as its largest value.
int64_t LenientInt(const json::Json& params, const char* key);

}  // namespace acs::osdpsvc::service
