// Adapter discovery requests of the hardware API: their normalisation, the discovery command
// payloads, the final-result rule, the wait budgets, and the host's IPv4 networks. Pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/status/status.h"

namespace acs::hwapi {

enum DiscoverKind {
  kDiscoverScan = 0,
  kDiscoverCheck = 1,
  kDiscoverAdopt = 2,
  kDiscoverBatchAdopt = 3
};

// A request decoded strictly from its body (`kind` names the body type) and normalised; the
// command payload ready to publish, keys in lexical order. Errors are the caller's 400.
struct DiscoverCommand {
  std::string request_id;
  int64_t timeout_ms = 0;
  json::Json payload;
};
Result<DiscoverCommand> BuildDiscoverCommand(DiscoverKind kind, const json::Json& body);

// Whether a discovery result ends the wait (not an acknowledgement).
bool DiscoverResultIsFinal(const json::Json& result);
// How long a request waits for the final result of its command.
std::chrono::milliseconds DiscoverWaitBudget(DiscoverKind kind, int64_t timeout_ms);
// The answer of a wait that got no final result.
const char* DiscoverTimeoutMessage(DiscoverKind kind);

// One IPv4 address of a host interface.
struct InterfaceAddress {
  std::string interface_name;
  bool up = false, loopback = false, broadcast = false;
  uint32_t ip = 0;    // host order
  uint32_t mask = 0;  // host order
};
// The host's interface addresses (getifaddrs).
Result<std::vector<InterfaceAddress>> HostInterfaceAddresses();
// The networks answer: {"networks": [...]} from the addresses of interfaces that are up, not
// loopback and can broadcast, one entry per network, sorted by address then prefix length.
json::Json DiscoverIPv4Networks(const std::vector<InterfaceAddress>& addrs);

}  // namespace acs::hwapi
