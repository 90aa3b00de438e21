// The operations a line-adapter driver may offer (scan, read-only check, adoption, batch
// adoption), the records that cross them, the Candidate that describes one adapter seen on the
// network, and the Registry of drivers by name.
//
// Every driver is a Discoverer; whether it also offers Check, Adopt or AdoptBatch is asked of the
// object (dynamic_cast to Checker, Adopter, BatchAdopter) when a command needs the operation.
//
// The Registry is safe from any thread (a read-write lock guards it). Records are plain values.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"
#include "svc_discover/internal/adapters/context.h"

namespace acs::discover::adapters {

// One adapter seen on the network. Every member is left out of the JSON form when empty, zero or
// unset; `reachable` and `localSubnet` are written whenever set, also when false.
struct Candidate {
  std::string ip;
  std::string mac;
  std::string serial_number;
  std::string model;
  std::string firmware;
  int64_t tcp_port = 0;
  json::Json rs485;  // object or null
  json::Json raw;    // object or null
  std::string source;
  std::string seen_at;
  std::optional<bool> reachable;
  std::optional<bool> local_subnet;
};

json::Json CandidateJson(const Candidate& c);
// A copy with the members of every object (at every depth) in ascending byte order of their keys.
json::Json SortedJson(const json::Json& v);

// The members every operation request carries.
struct OperationRequest {
  std::string request_id;
  std::string adapter;
  std::string network_interface;
  std::chrono::milliseconds timeout{0};
  json::Json params;  // object, or null for none
};
using ScanRequest = OperationRequest;
using CheckRequest = OperationRequest;
using AdoptRequest = OperationRequest;
using BatchAdoptRequest = OperationRequest;

struct ScanResult {
  std::string status;
  std::string message;
  std::vector<Candidate> candidates;
};

struct CheckResult {
  std::string status;
  std::string message;
  std::string error;
  std::optional<Candidate> candidate;
  json::Json details;  // object or null
};

struct AdoptResult {
  std::string status;
  std::string message;
  std::string error;
  std::string error_code;
  std::optional<Candidate> candidate;
  json::Json details;
};

struct BatchAdoptItemResult {
  std::string target_mac;
  std::string current_ip;
  std::string status;
  std::string message;
  std::string error;
  std::string error_code;
  std::optional<Candidate> candidate;
  json::Json details;
};

json::Json BatchAdoptItemResultJson(const BatchAdoptItemResult& r);

struct BatchAdoptResult {
  std::string status;
  std::string message;
  std::vector<BatchAdoptItemResult> results;
};

class Discoverer {
 public:
  virtual ~Discoverer() = default;
  virtual std::string Name() const = 0;
  virtual Result<ScanResult> Discover(const Context& ctx, const ScanRequest& req) = 0;
};

class Checker {
 public:
  virtual ~Checker() = default;
  virtual Result<CheckResult> Check(const Context& ctx, const CheckRequest& req) = 0;
};

class Adopter {
 public:
  virtual ~Adopter() = default;
  virtual Result<AdoptResult> Adopt(const Context& ctx, const AdoptRequest& req) = 0;
};

class BatchAdopter {
 public:
  virtual ~BatchAdopter() = default;
  virtual Result<BatchAdoptResult> AdoptBatch(const Context& ctx, const BatchAdoptRequest& req) = 0;
};

// An operation that could not have the adapters within its deadline because another one, named
// in the message, holds them: AdaptersBusyError builds it, IsAdaptersBusy tells it through any
// wrapping. The command's result reports it as status "busy".
Status AdaptersBusyError(const std::string& holder);
bool IsAdaptersBusy(const Status& st);

// Trimmed, lower case, every "_" replaced by "-".
std::string NormalizeAdapter(std::string_view name);

class Registry {
 public:
  // Errors: "discoverer is nil", "discoverer name is empty", "discoverer \"<key>\" already
  // registered".
  Status Register(std::shared_ptr<Discoverer> driver);
  std::shared_ptr<Discoverer> Get(std::string_view name) const;
  // Sorted in ascending byte order.
  std::vector<std::string> Names() const;

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Discoverer>> items_ GUARDED_BY(mu_);
};

}  // namespace acs::discover::adapters
