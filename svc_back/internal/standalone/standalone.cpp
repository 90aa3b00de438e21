/*
 * Builds the layers that the standalone servers put around a module, and runs the listener. Each
 * handler function takes the next handler and returns a closure that owns its own copies of the
 * token, paths and names, so requests share no changing state here. CarriesServiceToken is the one
 * test of the token, used by the gates and by the browser rules alike. Serve keeps the accepting
 * work on a second thread while the calling thread watches for the stop signal.
 */
#include "svc_back/internal/standalone/standalone.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "common/flags/flags.h"
#include "common/http/mux.h"
#include "common/http/server.h"
#include "common/http/site_rules.h"
#include "common/httpjson/httpjson.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/sync/signals.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::standalone {
namespace {

// An unset variable and an empty one both give "", since a std::string must not be built from a
// null pointer.
std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// The host part of "host:port" or "[v6]:port", brackets removed; "" when there is none.
std::string HostOf(std::string_view addr) {
  // For "[::1]:8090" the bracket closes at index 4, so three characters from index 1 give "::1". A
  // missing "]" gives "", which IsLoopbackAddr takes as not loopback.
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    return close == std::string_view::npos ? std::string() : std::string(addr.substr(1, close - 1));
  }
  const size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

// "127.0.0.1:8090" for ":8090"; the address as given otherwise, with the port the listener got
// (the one the system chose when port 0 was asked for).
std::string ListeningURL(const std::string& addr, const std::string& bound) {
  std::string shown = addr;
  const size_t bound_colon = bound.rfind(':');
  const size_t addr_colon = addr.rfind(':');
  if (bound_colon != std::string::npos && addr_colon != std::string::npos) {
    shown = addr.substr(0, addr_colon) + bound.substr(bound_colon);
  }
  if (!shown.empty() && shown.front() == ':') shown = "127.0.0.1" + shown;
  return "http://" + shown;
}

// Takes a handler's answer and keeps only its status: what "/health" gives a caller without the
// service token, who learns whether the server is well and nothing of where its store lies or
// what it was built from.
class StatusOnly : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status wins; 0 stands for "none written yet", which status() reports as 200.
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view) override {
    if (status_ == 0) status_ = 200;
    return true;
  }
  bool Flush() override { return true; }
  int status() const override { return status_ == 0 ? 200 : status_; }
  bool header_written() const override { return status_ != 0; }

 private:
  http::Headers headers_;
  int status_ = 0;
};

}  // namespace

ParseOutcome ParseOptions(const OptionSpec& spec, int argc, char** argv, Options* out) {
  flags::FlagSet fs(spec.program);
  fs.String("config", &out->config_path, "quorvalen_acs.yaml",
            "path to quorvalen_acs.yaml (default: ./quorvalen_acs.yaml)");
  fs.String("db", &out->db_path, Env(spec.db_env), spec.db_help);
  fs.String("dir", &out->migrations_dir, Env(spec.dir_env), spec.dir_help);
  // The address has a built-in default to fall back on, so an empty variable is replaced here. An
  // empty store or migrations path is left for the caller to fill in.
  const std::string addr_env = Env(spec.addr_env);
  fs.String("addr", &out->addr, addr_env.empty() ? spec.default_addr : addr_env, "listen address");
  switch (fs.Parse(argc, argv)) {
    case flags::ParseOutcome::kOk: return ParseOutcome::kOk;
    case flags::ParseOutcome::kHelp: return ParseOutcome::kHelp;
    case flags::ParseOutcome::kError: return ParseOutcome::kError;
  }
  return ParseOutcome::kError;
}

bool IsLoopbackAddr(std::string_view addr) {
  const std::string host = HostOf(text::TrimSpace(addr));
  if (host.empty()) return false;
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool CarriesServiceToken(std::string_view token_in, const http::Request& r) {
  const std::string token = text::TrimSpace(token_in);
  const std::string got = text::TrimSpace(r.headers.Get("X-VLX-Service-Token"));
  // An empty token matches nothing, or an empty header would pass. The sizes must be equal before
  // CRYPTO_memcmp, which reads token.size() bytes from both buffers.
  return !token.empty() && got.size() == token.size() &&
         CRYPTO_memcmp(got.data(), token.data(), token.size()) == 0;
}

http::Handler RequireServiceToken(std::string token, http::Handler next) {
  return [token = text::TrimSpace(token), next = std::move(next)](http::ResponseWriter& w,
                                                                  http::Request& r) {
    if (CarriesServiceToken(token, r)) return next(w, r);
    // The module still runs its own health check, but writes into StatusOnly, so its body and
    // headers are dropped and only the status code reaches the caller.
    if (r.path == "/health") {
      StatusOnly answer;
      next(answer, r);
      const int status = answer.status();
      return httpx::WriteJSON(w, status,
                              json::Json::object({{"status", status == 200 ? "ok" : "error"}}));
    }
    httpx::WriteError(w, 401, "service token required");
  };
}

http::Handler RequireServiceTokenOn(std::string token, std::string path, http::Handler next) {
  // `next` is copied into the guarded handler here and moved only afterwards, because both
  // branches below need it.
  http::Handler guarded = RequireServiceToken(std::move(token), next);
  return [path = std::move(path), guarded = std::move(guarded), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) {
    const std::string p = http::CleanRequestPath(r.path);
    // The added "/" keeps the match to whole path segments: "/a/config" covers "/a/config/x" but
    // not "/a/configs".
    if (p == path || p.starts_with(path + "/")) return guarded(w, r);
    next(w, r);
  };
}

http::Handler RequireServiceTokenForWrites(std::string token, http::Handler next) {
  return [token = text::TrimSpace(token), next = std::move(next)](http::ResponseWriter& w,
                                                                  http::Request& r) {
    if (!http::IsStateChanging(r.method) || CarriesServiceToken(token, r)) return next(w, r);
    httpx::WriteError(w, 401, "service token required");
  };
}

bool HostAllowed(const http::Request& r, const std::string& listen_addr,
                 const std::vector<std::string>& names) {
  const std::string host = http::HostWithoutPort(r.host);
  // An empty host is refused first, so it cannot equal the empty host of a listen address such as
  // ":8090".
  if (host.empty()) return false;
  if (http::IsLoopbackHost(host)) return true;
  if (host == http::HostWithoutPort(listen_addr)) return true;
  return std::find(names.begin(), names.end(), host) != names.end();
}

http::Handler BrowserRules(std::string token, std::string listen_addr,
                           std::vector<std::string> host_names, http::Handler next) {
  http::WriteRules rules;
  // The path carries the "/api/hw" prefix because these rules run before TopLevel removes it.
  rules.upload_paths = {"/api/hw/api/v1/firmware"};
  rules.origin_rule_without_cookie = true;
  http::Handler guarded = httpjson::GuardWrites(
      std::move(rules), [token](const http::Request& r) { return CarriesServiceToken(token, r); },
      std::move(next));
  return [token = text::TrimSpace(token), listen_addr = std::move(listen_addr),
          host_names = std::move(host_names),
          guarded = std::move(guarded)](http::ResponseWriter& w, http::Request& r) {
    // The token excuses a caller from the Host test only; the request still goes through
    // `guarded`, which makes its own check of the token.
    if (!CarriesServiceToken(token, r) && !HostAllowed(r, listen_addr, host_names)) {
      return httpx::WriteError(w, 403,
                               "this server answers only under a loopback name or address, or a "
                               "name of SVC_BACK.allowedHosts");
    }
    guarded(w, r);
  };
}

http::Handler TopLevel(std::string prefix, http::Handler module) {
  // `prefix` and `module` are copied here, before the closure takes them by move.
  http::Handler stripped = httpx::StripPrefix(prefix, module);
  return [prefix = std::move(prefix), module = std::move(module), stripped = std::move(stripped)](
             http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/health" || r.path == "/schema") return module(w, r);
    // For "/api/hw" this takes "/api/hw/x", while "/api/hw" alone and "/api/hwx" get 404.
    if (r.path.starts_with(prefix + "/")) return stripped(w, r);
    httpx::WriteError(w, 404, "not found");
  };
}

Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ErrnoError("mkdir " + dir, ec.value());
  // The mode is set explicitly because directories are created under the process's umask, and
  // `dir` may already exist with another mode.
  if (::chmod(dir.c_str(), 0750) != 0) return ErrnoError("chmod " + dir, errno);
  return Status::Ok();
}

int Serve(const ServeSpec& spec, http::Handler handler, SignalContext& signals) {
  http::ServerOptions so;
  so.addr = spec.addr;
  so.base_cancel = signals.token();
  http::Server server(so, std::move(handler));
  // Listening happens on the calling thread, so a port in use is reported before any serving
  // thread exists.
  if (Status st = server.Listen(); !st.ok()) {
    LogLine(st.message());
    return 1;
  }
  Logf("%s listening on %s (controllerSerial=%s)", spec.what.c_str(),
       ListeningURL(spec.addr, server.BoundAddress()).c_str(), spec.serial.c_str());

  std::promise<Status> served_promise;
  std::future<Status> served = served_promise.get_future();
  // The thread uses `server` and the promise by reference, so each return below must join it
  // first.
  std::thread serve_thread([&] { served_promise.set_value(server.Serve()); });
  for (;;) {
    // Each round waits up to 200 ms for the stop signal and then looks at the serving thread, so a
    // serving failure is noticed without a signal.
    if (signals.token().WaitFor(std::chrono::milliseconds(200))) break;
    if (served.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      serve_thread.join();
      const Status st = served.get();
      // Serving that ends before a stop signal counts as a failure even when its status is ok.
      LogLine(st.ok() ? "http: server stopped unexpectedly" : st.message());
      return 1;
    }
  }
  // Requests get up to 10 seconds to finish. An error here is logged but does not change the exit
  // status, which follows the status of the serving thread.
  if (Status st = server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      !st.ok()) {
    Logf("%s shutdown: %s", spec.what.c_str(), st.message().c_str());
  }
  serve_thread.join();
  const Status st = served.get();
  signals.Release();
  if (!st.ok()) {
    LogLine(st.message());
    return 1;
  }
  return 0;
}

}  // namespace acs::standalone
