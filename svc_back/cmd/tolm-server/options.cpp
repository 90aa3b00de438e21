/*
 * Fills Options from the command line, with environment variables as defaults. A table holds the
 * names of each store, and the parser walks it to register a database and a migrations option per
 * store. The flag library's outcome is then translated into OptionsOutcome; a path left empty is
 * no error here.
 */
#include "svc_back/cmd/tolm-server/options.h"

#include <cstdlib>

#include "common/flags/flags.h"

namespace acs::tolm_server {
namespace {

// getenv gives null for an unset variable, and a std::string must not be built from null; unset
// and empty both come back empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

struct StoreFlags {
  StoreOption StoreOptions::*option;
  const char* store;
  const char* flag;       // option prefix: "<flag>-db", "<flag>-dir"
  const char* env_stem;   // VLX_<stem>_DB_PATH, VLX_<stem>_MIGRATIONS_DIR
  const char* help_name;  // as the help texts call the store
  const char* key;        // SVC_BACK.<key> named in the help texts
};

// The first row, for example, yields the options hw-db and hw-dir, with defaults from
// VLX_CONFIG_DB_PATH and VLX_CONFIG_MIGRATIONS_DIR.
constexpr StoreFlags kStoreFlags[] = {
    {&StoreOptions::config, "config", "hw", "CONFIG", "hw config", "hw"},
    {&StoreOptions::permissions, "permissions", "perm", "PERM", "permissions", "perm"},
    {&StoreOptions::journals, "journals", "journal", "JOURNALS", "journal", "journals"},
    {&StoreOptions::operators, "operators", "operators", "OPERATORS", "operators", "operators"},
    {&StoreOptions::security, "security", "security", "SECURITY", "security", "security"},
    {&StoreOptions::access_runtime, "access_runtime", "access-runtime", "ACCESS_RUNTIME",
     "access_runtime", "accessRuntime"},
};

}  // namespace

OptionsOutcome ParseOptions(int argc, char** argv, Options* out) {
  flags::FlagSet fs("tolm-server");
  fs.String("config", &out->config_path, "quorvalen_acs.yaml",
            "path to quorvalen_acs.yaml (default: ./quorvalen_acs.yaml)");
  fs.String("addr", &out->addr, Env("VLX_GATEWAY_ADDR"),
            "listen address (if not provided, uses SVC_BACK.combined.addr)");
  out->stores = StoreOptions{};
  for (const StoreFlags& s : kStoreFlags) {
    // Must be a reference: the addresses registered below have to be those of the fields in `out`,
    // not of a copy.
    StoreOption& so = out->stores.*s.option;
    so.store = s.store;
    const std::string stem = s.env_stem;
    fs.String(std::string(s.flag) + "-db", &so.db_path, Env(("VLX_" + stem + "_DB_PATH").c_str()),
              std::string(s.help_name) + " sqlite path (if not provided, uses SVC_BACK." + s.key +
                  ".dbPath)");
    fs.String(std::string(s.flag) + "-dir", &so.migrations,
              Env(("VLX_" + stem + "_MIGRATIONS_DIR").c_str()),
              std::string(s.help_name) + " migrations dir (if not provided, uses SVC_BACK." +
                  s.key + ".migrationsDir)");
  }
  switch (fs.Parse(argc, argv)) {
    case flags::ParseOutcome::kOk: return OptionsOutcome::kOk;
    case flags::ParseOutcome::kHelp: return OptionsOutcome::kHelp;
    case flags::ParseOutcome::kError: return OptionsOutcome::kError;
  }
  // Reached only if Parse returns a value outside the cases above; that counts as an error.
  return OptionsOutcome::kError;
}

}  // namespace acs::tolm_server
