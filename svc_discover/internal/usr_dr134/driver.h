// The USR-DR134 driver: scan, read-only check, adoption and batch adoption of USR-DR134
// serial-to-Ethernet adapters over the network AT protocol (at.h).
//
// Operations that change adapters (scan, which sends every woken adapter out of AT mode at its
// end, adoption and batch adoption) run one at a time: each waits for the one before it, within
// its own deadline. Checks send no AT command and run at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/sync/mutex.h"
#include "svc_discover/internal/adapters/adapters.h"
#include "svc_discover/internal/usr_dr134/at.h"
#include "svc_discover/internal/usr_dr134/params.h"

namespace acs::discover::usr_dr134 {

inline constexpr std::string_view kAdapterName = "usr-dr134";

// The holder of an IPv4 address on a subnet of the host, found by ARP.
struct IPv4Occupancy {
  bool occupied = false;
  std::string mac;
};
using OccupancyProbe = std::function<Result<IPv4Occupancy>(const adapters::Context&,
                                                           const std::string& iface, uint32_t ip)>;
// The ARP probe (replaceable for tests); an empty function restores the real one.
void SetOccupancyProbe(OccupancyProbe probe);

using TCPDialer = std::function<Status(const adapters::Context&, const std::string& host_port,
                                       std::chrono::milliseconds timeout)>;
void SetTCPDialer(TCPDialer dialer);

class Driver : public adapters::Discoverer,
               public adapters::Checker,
               public adapters::Adopter,
               public adapters::BatchAdopter {
 public:
  std::string Name() const override { return std::string(kAdapterName); }
  Result<adapters::ScanResult> Discover(const adapters::Context& ctx,
                                        const adapters::ScanRequest& req) override;
  Result<adapters::CheckResult> Check(const adapters::Context& ctx,
                                      const adapters::CheckRequest& req) override;
  Result<adapters::AdoptResult> Adopt(const adapters::Context& ctx,
                                      const adapters::AdoptRequest& req) override;
  Result<adapters::BatchAdoptResult> AdoptBatch(const adapters::Context& ctx,
                                                const adapters::BatchAdoptRequest& req) override;

 private:
  // The turn of one operation that changes adapters; ends when it goes out of scope.
  class ChangeTurn {
   public:
    explicit ChangeTurn(Driver* driver) : driver_(driver) {}
    ChangeTurn(ChangeTurn&& other) noexcept : driver_(std::exchange(other.driver_, nullptr)) {}
    ChangeTurn& operator=(ChangeTurn&&) = delete;
    ~ChangeTurn() {
      if (driver_ != nullptr) driver_->EndTurn();
    }

   private:
    Driver* driver_;
  };

  Result<adapters::ScanResult> ScanLocked(const adapters::Context& ctx,
                                          const adapters::ScanRequest& req);
  // Waits for the turn of an operation that changes adapters, within the context; `what` names
  // the operation ("adoption adopt-7") for those that wait behind it. When the context ends first
  // the error is AdaptersBusyError naming the operation that holds the turn and for how long.
  Result<ChangeTurn> Turn(const adapters::Context& ctx, std::string what) EXCLUDES(turn_mu_);
  void EndTurn() EXCLUDES(turn_mu_);
  Mutex turn_mu_;
  CondVar turn_cv_;
  bool changing_ GUARDED_BY(turn_mu_) = false;  // an operation holds the turn
  std::string holder_ GUARDED_BY(turn_mu_);     // which, and since when
  adapters::SteadyTime held_since_ GUARDED_BY(turn_mu_){};
};

// The error of a planned static address that another device holds.
Status StaticIPOccupied(const std::string& ip, const std::string& mac);
// Ok, the occupied error above, or another error.
Status EnsureStaticIPAvailable(const adapters::Context& ctx, const std::string& iface,
                               const std::string& current_ip, const std::string& static_ip);

// The sequence that gives an adapter in AT mode its final address and TCP server socket, saves,
// restarts it and waits for its TCP endpoint. A failure is a result with status "error": its
// `error` the sequence's own error, its `message` whether the adapter took its settings and
// restarted, and its details the commands it took ("commands") and, once known, the address it
// was to answer at ("endpoint") and whether it did ("endpointAnswered").
// The item form, for a batch item or a raw session:
adapters::BatchAdoptItemResult ConfigureAlreadyInATMode(const adapters::Context& ctx,
                                                        ATCommandSession& session,
                                                        const AdoptParams& p);
// The single adoption's form, over the scanned candidate `base`: a failure before the adapter
// took any setting stays an error (a first read that times out reported as the old address being
// unreachable); after it, the result above.
Result<adapters::AdoptResult> ConfigureAdapter(const adapters::Context& ctx,
                                               ATCommandSession& session, const AdoptParams& p,
                                               const adapters::Candidate& base);

// The item form over a raw Ethernet session to the adapter's MAC (detail "transport"
// "raw-unicast-mac").
adapters::BatchAdoptItemResult ConfigureViaRawLink(const adapters::Context& ctx,
                                                   const std::string& iface, const AdoptParams& p);

// Fails on the first conflict of the batch's current and requested addresses.
Status ValidateBatchIPAssignments(const std::vector<AdoptParams>& items);
Result<std::vector<AdoptParams>> ParseBatchAdoptParams(const json::Json& params);

}  // namespace acs::discover::usr_dr134
