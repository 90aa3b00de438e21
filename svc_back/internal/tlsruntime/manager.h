// The HTTPS listener manager: an optional second listener of the back end that serves the same
// root handler as the plain HTTP server over TLS, with a certificate generated here
// (self-signed), supplied by an operator (custom) or kept in the secret store (a certificate pair
// secret). The choice survives restarts in <data dir>/secrets/tls/tls_config.json; the certificate
// blocks live in server.crt and the key block only in server.key, all files 0600 in a 0700
// directory.
//
// The status reports what is serving: a listener whose serving ends with an error is reported
// inactive with that error. Enabling while a listener runs keeps the old listener, its files and
// its settings when the new one cannot start.
//
// Thread safety: one lock guards the settings, the listener and the collaborators; pair checks,
// key generation and the secret store are called outside it. All members may be called from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/journalapi/event_input.h"

namespace acs::secretpassword {
class Resolver;
}

namespace acs::tlsruntime {

struct TlsStatus {
  bool enabled = false;
  bool active = false;
  std::string mode;
  std::string http_addr;
  std::string https_addr;
  std::string https_url;
  std::string cert_path;
  std::string cert_secret_ref;
  std::string subject;
  std::string issuer;
  std::string not_before;
  std::string not_after;
  std::string fingerprint;
  std::string last_error;
};

// The JSON form of a status (empty optional members left out).
std::string StatusJSON(const TlsStatus& s);

// ":8443" style address of the HTTPS listener derived from the HTTP listen address.
std::string DeriveHTTPSAddr(const std::string& http_addr);
// "https://host:port/app/" for an HTTPS address ("" when it has no port).
std::string HTTPSURL(const std::string& https_addr);

struct GeneratedPair {
  std::string cert_pem;  // one "CERTIFICATE" block
  std::string key_pem;   // one "RSA PRIVATE KEY" block
};
// A self-signed RSA 2048 pair for `hosts` valid for `days` days from one minute ago.
Result<GeneratedPair> GenerateSelfSigned(const std::vector<std::string>& hosts, int64_t days);

// Stores a generated pair as a secret: name, certificate PEM, key PEM, usage → reference.
using SecretCreator = std::function<Result<std::string>(const std::string&, const std::string&,
                                                        const std::string&, const std::string&)>;

class Manager {
 public:
  // `data_dir` the data directory; `http_addr` the plain listener's address; `root` the handler
  // both listeners serve; `base_cancel` the cancellation of every request.
  Manager(const std::string& data_dir, const std::string& http_addr, http::Handler root,
          CancelToken base_cancel);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetSecretResolver(const secretpassword::Resolver* resolver);
  void SetSecretCreator(SecretCreator creator);

  TlsStatus Status();
  acs::Status StartIfActive();
  Result<TlsStatus> ActivateSelfSigned(const std::vector<std::string>& hosts, int64_t days,
                                       const std::string& https_addr);
  Result<TlsStatus> ActivateCustom(const std::string& cert_pem, const std::string& key_pem,
                                   const std::string& https_addr);
  Result<TlsStatus> ActivateSecret(const std::string& ref, const std::string& https_addr);
  Result<std::string> CreateSelfSignedSecret(const std::string& name,
                                             const std::vector<std::string>& hosts, int64_t days);
  Result<TlsStatus> Disable();
  acs::Status Shutdown();

  // The HTTP API under "/api/hw/api/v1/tls" (full path).
  void Handle(http::ResponseWriter& w, http::Request& r);
  static std::vector<std::string> RoutePatterns();

  // The bound address of the running listener ("" when none): tests start it on port 0.
  std::string BoundAddress();
  // The port the HTTPS listener serves on while it serves (not failed), else 0.
  int ServingPort();
  const std::string& base_dir() const { return base_dir_; }

 private:
  struct Config {
    bool enabled = false;
    std::string mode = "disabled";
    std::string https_addr;
    std::string cert_path;
    std::string key_path;
    std::string cert_secret_ref;
    std::string subject, issuer, not_before, not_after, fingerprint;
    std::string updated_at;
    std::string last_error;
  };
  struct Listener;

  Result<TlsStatus> Activate(const std::string& mode, const std::string& cert_text,
                             const std::string& key_text, const std::string& https_addr,
                             const std::string& ref);
  TlsStatus StatusLocked() REQUIRES(mu_);
  acs::Status SaveLocked() REQUIRES(mu_);
  void StopLocked() REQUIRES(mu_);
  // The router of Handle; its handlers call this manager.
  std::shared_ptr<const http::Mux> BuildRouter();
  Result<std::unique_ptr<Listener>> StartListener(const std::string& cert_pem,
                                                  const std::string& key_pem,
                                                  const std::string& addr);

  const std::string base_dir_;
  const std::string http_addr_;
  const http::Handler root_;
  const CancelToken base_cancel_;
  Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  std::unique_ptr<Listener> listener_ GUARDED_BY(mu_);
  const secretpassword::Resolver* resolver_ GUARDED_BY(mu_) = nullptr;
  SecretCreator creator_ GUARDED_BY(mu_);
  const std::shared_ptr<const http::Mux> router_ = BuildRouter();
};

// The HTTPS API wrapped so that each successful change is journaled: "tls.disabled" for
// "disable", "tls.configured" for the others, with the status before and after and the acting
// operator. A failed journal write is logged; the answer has gone out already.
http::Handler AuditedHandler(journalapi::EventAppender* journal,
                             std::function<journalapi::Actor(const http::Request&)> actor_of,
                             Manager* manager);

}  // namespace acs::tlsruntime
