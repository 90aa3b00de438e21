// standalone: what the two standalone API servers (the hardware API alone and the permissions API
// alone, for provisioning tools) share: their command line, the listen-address rule, the service
// token gate, the top-level router and the serving loop.
//
// Each server listens on loopback by default. On any other address every request but "/health"
// must carry the service token, since these servers have no operator sign-in, and "/health"
// tells a caller without it only whether the server is well.
//
// Everything here is stateless; the handlers it builds are safe on many request threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/status/status.h"
#include "common/sync/signals.h"

namespace acs::standalone {

// The options of one program: -config, -db, -dir and -addr.
struct Options {
  std::string config_path;
  std::string db_path;         // "": the default store under the data directory
  std::string migrations_dir;  // "": the default migrations beside the installation
  std::string addr;
};

// How one program names its options' environment variables, help texts and default address.
struct OptionSpec {
  std::string program;
  std::string db_env;
  std::string db_help;
  std::string dir_env;
  std::string dir_help;
  std::string addr_env;
  std::string default_addr;
};

enum class ParseOutcome { kOk, kHelp, kError };

// Parses the command line: an option given there beats its environment variable, which beats the
// built-in default (an empty variable counts as unset for the address). An unknown option prints
// the usage and gives kError.
ParseOutcome ParseOptions(const OptionSpec& spec, int argc, char** argv, Options* out);

// True when `addr` ("host:port", "[v6]:port") names a loopback host: 127.0.0.0/8, ::1 or
// "localhost". An empty host (":8090", all interfaces) is not loopback.
bool IsLoopbackAddr(std::string_view addr);

// A handler that answers 401 {"error": "service token required"} to every request but "/health"
// whose X-VLX-Service-Token header (trimmed) is not `token`; the comparison takes the same time
// whatever the header holds. "/health" without the token answers only {"status": "ok"} (or
// "error") with the status code of `next`'s answer: no store path, no build.
http::Handler RequireServiceToken(std::string token, http::Handler next);

// Whether the request's X-VLX-Service-Token header (trimmed) is `token` (trimmed, not empty);
// the comparison takes the same time whatever the header holds.
bool CarriesServiceToken(std::string_view token, const http::Request& r);

// A handler that answers 401 {"error": "service token required"} to every state-changing
// request (any method but GET, HEAD and OPTIONS) without the service token; reads pass.
http::Handler RequireServiceTokenForWrites(std::string token, http::Handler next);

// What keeps a web page in a browser from using the server: a request without the service token
// whose Host is neither a loopback name or address, nor the host of `listen_addr`, nor one of
// `host_names` (lower case) is refused 403 (a page of another name that resolves to this host);
// then the rules of http::CheckWriteRules, the Origin rule on every state-changing request
// (these servers have no cookie), multipart/form-data only for the firmware upload.
http::Handler BrowserRules(std::string token, std::string listen_addr,
                           std::vector<std::string> host_names, http::Handler next);

// A handler that asks the service token (as RequireServiceToken does) of every request for `path`
// or below it, compared as the router compares paths, on whatever address the server listens;
// other requests go to `next` unchanged. For what no local caller may read without the token.
http::Handler RequireServiceTokenOn(std::string token, std::string path, http::Handler next);

// The top-level router: "/health" and "/schema" (exact paths) go to `module` unchanged; a path
// under `prefix` + "/" goes to `module` with the prefix removed ("/" when nothing is left); every
// other path answers 404 {"error": "not found"}.
http::Handler TopLevel(std::string prefix, http::Handler module);

// Creates `dir` and its parents with mode 0750.
Status MakeDirs(const std::string& dir);

// Listens on `addr` and serves `handler` until the first SIGINT or SIGTERM that `signals` (made at
// the start of main, before any other thread) receives, or a serving failure.
// Once listening it logs "<what> listening on http://HOST:PORT (controllerSerial=<serial>)" with
// the port actually bound. Returns 0 after an orderly stop, 1 after a failure (logged).
struct ServeSpec {
  std::string addr;
  std::string what;  // "HW config server", "Permissions server"
  std::string serial;
};
int Serve(const ServeSpec& spec, http::Handler handler, SignalContext& signals);

}  // namespace acs::standalone
