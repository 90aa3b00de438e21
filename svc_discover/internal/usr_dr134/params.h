// The parameters of the USR-DR134 operations, read from a command's parameter object.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"

namespace acs::discover::usr_dr134 {

struct ScanParams {
  std::string broadcast;  // empty, or a dotted IPv4 address
  int port = 48899;
  std::string keyword;
  std::chrono::milliseconds at_timeout{2000};
};

struct CheckParams {
  std::string target_mac;
  std::string current_ip;  // dotted form
  std::string static_ip;   // dotted form, or empty when none is planned
  int port = 48899;
  std::chrono::milliseconds at_timeout{2000};
};

struct AdoptParams {
  std::string target_mac;
  std::string current_ip;  // dotted form
  std::string mode = "static";
  std::string static_ip;  // dotted form (in mode "static")
  std::string mask;       // empty: taken from the host's subnet of the final address
  std::string gateway;    // empty: taken from the host's default route on that subnet
  std::string broadcast;
  int port = 48899;
  int setup_port = 1901;
  std::string keyword;
  std::chrono::milliseconds at_timeout{2000};
  int64_t baud_rate = 0;
  int tcp_port = 0;
};

// `params` is an object or null. The keys and messages are those of each operation.
Result<ScanParams> ParseScanParams(const json::Json& params);
Result<CheckParams> ParseCheckParams(const json::Json& params);
Result<AdoptParams> ParseAdoptParams(const json::Json& params);

// A port 1..65535: a whole JSON number, or a string holding a decimal integer.
Result<int> ParsePositivePort(const json::Json& v, std::string_view label);
// A whole number above 0, or a string holding one.
Result<int64_t> ParsePositiveInt(const json::Json& v, std::string_view label);

}  // namespace acs::discover::usr_dr134
