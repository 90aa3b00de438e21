// Command line of tolm-server: the configuration path, the listen address and a store path and a
// migration directory per store. An environment variable, when set and not empty, is the default
// of its option, so the command line wins over the environment.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace acs::tolm_server {

// One of the six stores.
struct StoreOption {
  std::string store;    // "config", "permissions", ...
  std::string db_path;  // from "-<flag>-db" / its variable; empty: the default under the data dir
  std::string migrations;  // from "-<flag>-dir" / its variable; empty: beside the installation
};

// The six stores by name, declared in the order in which start-up opens them.
struct StoreOptions {
  StoreOption config;  // the hardware configuration
  StoreOption permissions;
  StoreOption journals;
  StoreOption operators;
  StoreOption security;
  StoreOption access_runtime;

  // Every store, in opening order.
  std::array<StoreOption*, 6> All() {
    return {&config, &permissions, &journals, &operators, &security, &access_runtime};
  }
};

struct Options {
  std::string config_path;  // "config"
  std::string addr;         // "addr" / VLX_GATEWAY_ADDR; empty: the configuration, then ":8080"
  StoreOptions stores;
};

enum class OptionsOutcome { kOk, kHelp, kError };

// Parses argv; prints usage (help, or an error followed by usage) on standard error.
OptionsOutcome ParseOptions(int argc, char** argv, Options* out);

}  // namespace acs::tolm_server
