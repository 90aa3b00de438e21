/*
 * Runs an HTTPS listener for a given root handler and keeps its certificate, key and settings on
 * disk. The self-signed, custom and secret activations each obtain a PEM pair and meet in
 * Activate, which validates it, starts a new listener, writes the files and only then replaces the
 * settings. The constructor just loads saved settings; StartIfActive must be called to serve from
 * them. Settings, listener, secret resolver and secret creator are shared under mu_, and methods
 * ending in Locked expect the caller to hold it. The resolver and creator must be set before the
 * secret operations, which otherwise fail with a precondition error.
 */
#include "svc_back/internal/tlsruntime/manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "common/files/files.h"
#include "common/http/server.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/secretpassword/secretpassword.h"
#include "svc_back/internal/securitystore/crypto.h"
#include "svc_back/internal/securitystore/material.h"

namespace acs::tlsruntime {
namespace {

using json::Json;
using securitystore::PemBlock;

// Time a server gets to shut down. The manager waits for it while holding mu_, so a longer value
// also holds up status calls.
constexpr auto kStopWait = std::chrono::seconds(2);

// Zero padding gives each text the same width, which the comparison in ValidatePair depends on.
// gmtime_r fills a local struct, so concurrent callers do not share a buffer.
std::string NowRFC3339() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Splits "host:port", "[v6]:port" or ":port"; false when there is no port.
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  // The bracketed form "[::1]:8443" gives host "::1" and port "8443". The bracket must be followed
  // directly by a colon; the port's text is not checked.
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return true;
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  if (addr.find(':') != colon) return false;  // an IPv6 address needs brackets
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  return true;
}

// Writes `content` to `path` with mode 0600, replacing it through a pending file.
Status WritePrivateFile(const std::string& path, const std::string& content) {
  // The pending file sits in the same directory, so the rename stays within one file system and a
  // reader sees either the old content or the new.
  const std::string pending = path + ".pending";
  ::unlink(pending.c_str());
  // O_EXCL refuses a file that already exists, which is why a leftover from an interrupted write
  // is removed just above.
  if (Status st = files::WritePrivateFileSynced(pending, content, O_EXCL); !st.ok()) {
    ::unlink(pending.c_str());
    return st;
  }
  if (::rename(pending.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink that follows may overwrite errno.
    const int e = errno;
    ::unlink(pending.c_str());
    return ErrnoError("rename " + pending, e);
  }
  return Status::Ok();
}

// Creates each missing level in turn: for "/a/b" it makes "/a", then "/a/b". Searching from pos +
// 1 skips the leading slash. New levels get mode 0700, and the last one is set to it even if it
// already existed.
Status MakePrivateDir(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    // A level that is already there is not an error, so repeated calls work.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return ErrnoError("mkdir " + partial, errno);
  }
  ::chmod(dir.c_str(), 0700);
  return Status::Ok();
}

// The certificate blocks and the first private key block of a pair's text.
struct SplitPair {
  std::string certs;
  std::string key;
};
// Both arguments may be the same bundle, as with a stored secret; the result still has
// certificates and key apart. Certificates keep their order, so a chain stays behind its first
// certificate.
SplitPair Split(const std::string& cert_text, const std::string& key_text) {
  SplitPair out;
  for (const PemBlock& b : securitystore::PemBlocks(cert_text)) {
    if (b.type == "CERTIFICATE") out.certs += b.text;
  }
  for (const PemBlock& b : securitystore::PemBlocks(key_text)) {
    // " PRIVATE KEY" is 12 characters long, so the size test asks for something before it, as in
    // "RSA PRIVATE KEY".
    if (b.type == "PRIVATE KEY" || (b.type.size() > 12 && b.type.ends_with(" PRIVATE KEY"))) {
      out.key = b.text;
      break;
    }
  }
  return out;
}

// The pair's check: a matching pair whose first certificate is valid now.
Result<securitystore::CertificateInfo> ValidatePair(const std::string& cert_text,
                                                    const std::string& key_text) {
  if (Status st = securitystore::CheckKeyPair(cert_text, key_text); !st.ok()) {
    return InvalidArgumentError("invalid certificate/key pair: " + st.message());
  }
  // In a combined bundle the certificate has to come first: a text that opens with its key is
  // refused, even though the pair matches.
  std::vector<PemBlock> blocks = securitystore::PemBlocks(cert_text);
  if (blocks.empty() || blocks.front().type != "CERTIFICATE") {
    return InvalidArgumentError("certificate PEM block is required");
  }
  ACS_ASSIGN_OR_RETURN(securitystore::CertificateInfo info,
                       securitystore::DescribeCertificatePEM(cert_text));
  const std::string now = NowRFC3339();
  // Both are RFC 3339 UTC texts of one width, so they compare as text.
  if (now < info.not_before) return InvalidArgumentError("certificate is not valid yet");
  // Both limits are inclusive, so a certificate still passes in the very second of its not_after.
  if (now > info.not_after) return InvalidArgumentError("certificate is expired");
  return info;
}

// Reports the oldest queued error of this thread and clears the rest, so that a later failure does
// not pick up a stale reason. Without a reason the result is just the given text.
std::string OpenSSLFailure(const std::string& what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return what + (reason != nullptr ? std::string(": ") + reason : std::string());
}

}  // namespace

std::string StatusJSON(const TlsStatus& s) {
  Json j = Json::object();
  j["enabled"] = s.enabled;
  j["active"] = s.active;
  j["mode"] = s.mode;
  j["httpAddr"] = s.http_addr;
  j["httpsAddr"] = s.https_addr;
  j["httpsUrl"] = s.https_url;
  // These members appear only when they have a value, so a client must read a missing lastError as
  // no error.
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("certPath", s.cert_path);
  opt("certSecretRef", s.cert_secret_ref);
  opt("subject", s.subject);
  opt("issuer", s.issuer);
  opt("notBefore", s.not_before);
  opt("notAfter", s.not_after);
  opt("fingerprintSha256", s.fingerprint);
  opt("lastError", s.last_error);
  return json::Write(j);
}

// Keeps the HTTP host and swaps the port: "localhost:8080" becomes "localhost:8443", while ":8080"
// or a text without a port becomes ":8443".
std::string DeriveHTTPSAddr(const std::string& http_addr) {
  std::string host, port;
  if (!SplitHostPort(text::TrimSpace(http_addr), &host, &port)) return ":8443";
  if (host.empty()) return ":8443";
  // SplitHostPort removed the brackets, and an IPv6 host needs them back before a port can follow.
  if (host.find(':') != std::string::npos) return "[" + host + "]:8443";
  return host + ":8443";
}

// Builds the address a browser can open; an address without a port gives an empty text.
std::string HTTPSURL(const std::string& https_addr) {
  std::string host, port;
  if (!SplitHostPort(text::TrimSpace(https_addr), &host, &port)) return "";
  // A wildcard address tells the server to listen on all interfaces but is no destination for a
  // client, so localhost takes its place.
  if (host.empty() || host == "::" || host == "0.0.0.0") host = "localhost";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "https://" + host + ":" + port + "/app/";
}

// Builds an RSA key and a certificate for the hosts in memory, without touching the manager's
// state or the disk. Callers replace days of 0 or less before calling; only the upper limit is
// checked here.
Result<GeneratedPair> GenerateSelfSigned(const std::vector<std::string>& hosts, int64_t days) {
  if (days > 36500) return InvalidArgumentError("days must be at most 36500");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return InternalError(OpenSSLFailure("generate rsa key"));
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, which the extensions below require.
  X509_set_version(cert.get(), 2);
  // A random 128-bit serial keeps certificates generated again for the same host apart, since
  // their names would be equal.
  ACS_ASSIGN_OR_RETURN(std::string serial_bytes, securitystore::RandomBytes(16));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()), 16, nullptr), BN_free);
  BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
  std::string cn;
  // The common name is the first host that is not blank. If all are blank, cn ends empty and the
  // subject stays without one.
  for (const std::string& h : hosts) {
    cn = text::TrimSpace(h);
    if (!cn.empty()) break;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), name);
  // Starting a minute in the past lets a client whose clock runs slightly behind accept the new
  // certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  // Counted from now, so the whole span is the requested days plus that minute. The limit of 36500
  // keeps the cast to int within range.
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, nullptr);
  X509_set_pubkey(cert.get(), key.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The key may sign and encipher keys for server authentication, and CA:FALSE stops the
  // certificate from vouching for others.
  for (const auto& [nid, value] : std::vector<std::pair<int, const char*>>{
           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
           {NID_ext_key_usage, "serverAuth"},
           {NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return InternalError(OpenSSLFailure("certificate extension"));
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so this one must be freed here.
    X509_EXTENSION_free(ext);
  }
  // The alternative names are built as values, never parsed from text, so a host cannot add
  // names of its own.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (const std::string& raw : hosts) {
    const std::string h = text::TrimSpace(raw);
    if (h.empty()) continue;
    GENERAL_NAME* gn = GENERAL_NAME_new();
    // Sixteen bytes hold either an IPv4 or an IPv6 result. The buffer only serves the test; the
    // name's value is made separately below.
    unsigned char ip[16];
    // Clients match an IP address against address entries, not DNS entries, so the two kinds of
    // host need different name types.
    if (::inet_pton(AF_INET, h.c_str(), ip) == 1 || ::inet_pton(AF_INET6, h.c_str(), ip) == 1) {
      ASN1_OCTET_STRING* os = a2i_IPADDRESS(h.c_str());
      // The set0 call takes ownership of the value, and the push below takes the name, so freeing
      // the list at the end releases them all.
      GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
    } else {
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      ASN1_STRING_set(ia5, h.data(), static_cast<int>(h.size()));
      GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    }
    sk_GENERAL_NAME_push(names, gn);
  }
  // With no usable hosts the extension is left out, because an empty list of names is not valid.
  // Adding it encodes the list into the certificate, so the list can be freed afterwards.
  if (sk_GENERAL_NAME_num(names) > 0)
    X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, 0);
  GENERAL_NAMES_free(names);
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return InternalError(OpenSSLFailure("sign certificate"));

  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own memory, so the text is copied before the BIO is
    // freed.
    std::string out = n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
    BIO_free(bio);
    return out;
  };
  GeneratedPair out;
  out.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  out.key_pem = pem([&](BIO* b) {
    // Writes the key unencrypted in its traditional form, labelled "RSA PRIVATE KEY", which Split
    // recognises by its ending.
    PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

// A running HTTPS server and its serving thread. A serving failure is kept for the status.
struct Manager::Listener {
  std::unique_ptr<http::Server> server;
  std::thread serve;
  std::string addr;
  // Kept so that Activate can start this listener again if its replacement on the same address
  // fails.
  std::string cert_pem, key_pem;
  // The serving thread reports failure under this lock, not the manager's mu_. Stop joins that
  // thread while the manager holds mu_, so taking mu_ there could leave both waiting for each
  // other.
  Mutex mu;
  bool failed GUARDED_BY(mu) = false;
  std::string failure GUARDED_BY(mu);

  ~Listener() { Stop(); }
  // Shutdown comes first so that Serve can return, then the join, and only then is the server
  // freed, since the thread still uses it until it ends. The empty server pointer makes a second
  // call do nothing.
  void Stop() {
    if (!server) return;
    server->Shutdown(std::chrono::steady_clock::now() + kStopWait).IgnoreError();
    if (serve.joinable()) serve.join();
    server.reset();
  }
  bool Failed(std::string* why) {
    MutexLock l(mu);
    if (failed && why != nullptr) *why = failure;
    return failed;
  }
};

Manager::Manager(const std::string& data_dir, const std::string& http_addr, http::Handler root,
                 CancelToken base_cancel)
    : base_dir_(data_dir + "/secrets/tls"),
      http_addr_(text::TrimSpace(http_addr)),
      root_(std::move(root)),
      base_cancel_(std::move(base_cancel)) {
  MutexLock l(mu_);
  // The defaults stand when the settings file is missing, unreadable or malformed; none of these
  // stops construction.
  cfg_.https_addr = DeriveHTTPSAddr(http_addr_);
  Result<std::string> text = files::ReadWholeFile(base_dir_ + "/tls_config.json");
  if (text.ok()) {
    Result<Json> j = json::ParseFirst(*text);
    if (j.ok() && j->is_object()) {
      // Read into a separate value that replaces cfg_ only if every member was accepted, so
      // half-read settings never take effect.
      Config c;
      json::ObjectReader rd(*j, json::kLenient);
      rd.Bool("enabled", &c.enabled);
      // A file without a mode leaves it empty, which StatusLocked then reports as "disabled".
      c.mode.clear();
      rd.Str("mode", &c.mode);
      rd.Str("httpsAddr", &c.https_addr);
      rd.Str("certPath", &c.cert_path);
      rd.Str("keyPath", &c.key_path);
      rd.Str("certSecretRef", &c.cert_secret_ref);
      rd.Str("subject", &c.subject);
      rd.Str("issuer", &c.issuer);
      rd.Str("notBefore", &c.not_before);
      rd.Str("notAfter", &c.not_after);
      rd.Str("fingerprintSha256", &c.fingerprint);
      rd.Str("updatedAt", &c.updated_at);
      rd.Str("lastError", &c.last_error);
      if (rd.Finish().ok()) cfg_ = std::move(c);
    }
  }
  if (text::TrimSpace(cfg_.https_addr).empty()) cfg_.https_addr = DeriveHTTPSAddr(http_addr_);
}

// Stops the serving thread before the members it relies on are destroyed.
Manager::~Manager() { Shutdown().IgnoreError(); }

// The pointer is kept without ownership, so the resolver must outlive its use by this manager.
void Manager::SetSecretResolver(const secretpassword::Resolver* resolver) {
  MutexLock l(mu_);
  resolver_ = resolver;
}

void Manager::SetSecretCreator(SecretCreator creator) {
  MutexLock l(mu_);
  creator_ = std::move(creator);
}

// enabled says that HTTPS is wanted, active that a listener is held and has not failed. The two
// differ, for example, after a start that failed.
TlsStatus Manager::StatusLocked() {
  TlsStatus s;
  s.enabled = cfg_.enabled;
  std::string failure;
  s.active = listener_ != nullptr && !listener_->Failed(&failure);
  s.mode = text::TrimSpace(cfg_.mode);
  if (s.mode.empty()) s.mode = "disabled";
  s.http_addr = http_addr_;
  s.https_addr = cfg_.https_addr;
  s.https_url = HTTPSURL(cfg_.https_addr);
  s.cert_path = cfg_.cert_path;
  s.cert_secret_ref = cfg_.cert_secret_ref;
  s.subject = cfg_.subject;
  s.issuer = cfg_.issuer;
  s.not_before = cfg_.not_before;
  s.not_after = cfg_.not_after;
  s.fingerprint = cfg_.fingerprint;
  // When a held listener has failed, its own error is shown in place of the one saved in the
  // settings.
  s.last_error = listener_ != nullptr && !s.active ? failure : cfg_.last_error;
  return s;
}

TlsStatus Manager::Status() {
  MutexLock l(mu_);
  return StatusLocked();
}

std::string Manager::BoundAddress() {
  MutexLock l(mu_);
  return listener_ && listener_->server ? listener_->server->BoundAddress() : "";
}

// Gives 0 when there is no listener, when it has failed, or when the bound address does not end in
// a valid port number.
int Manager::ServingPort() {
  MutexLock l(mu_);
  if (!listener_ || !listener_->server || listener_->Failed(nullptr)) return 0;
  const std::string bound = listener_->server->BoundAddress();
  const size_t colon = bound.rfind(':');
  if (colon == std::string::npos) return 0;
  int port = 0;
  for (char c : bound.substr(colon + 1)) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
    // Checked after each digit, so a long run of digits cannot overflow port.
    if (port > 65535) return 0;
  }
  return port;
}

// The member names must match those the constructor reads. The file holds the path of the key, not
// the key itself.
acs::Status Manager::SaveLocked() {
  ACS_RETURN_IF_ERROR(MakePrivateDir(base_dir_));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = cfg_.enabled;
  j["mode"] = cfg_.mode;
  j["httpsAddr"] = cfg_.https_addr;
  j["certPath"] = cfg_.cert_path;
  j["keyPath"] = cfg_.key_path;
  if (!cfg_.cert_secret_ref.empty()) j["certSecretRef"] = cfg_.cert_secret_ref;
  j["subject"] = cfg_.subject;
  j["issuer"] = cfg_.issuer;
  j["notBefore"] = cfg_.not_before;
  j["notAfter"] = cfg_.not_after;
  j["fingerprintSha256"] = cfg_.fingerprint;
  j["updatedAt"] = cfg_.updated_at;
  if (!cfg_.last_error.empty()) j["lastError"] = cfg_.last_error;
  return WritePrivateFile(base_dir_ + "/tls_config.json", j.dump(2));
}

void Manager::StopLocked() {
  if (listener_) listener_->Stop();
  listener_.reset();
}

// Listen runs in the calling thread so that a bind or certificate error is returned directly. Only
// the serving loop moves to its own thread, where a later error can be seen just through Failed.
Result<std::unique_ptr<Manager::Listener>> Manager::StartListener(const std::string& cert_pem,
                                                                  const std::string& key_pem,
                                                                  const std::string& addr) {
  if (!root_) return FailedPreconditionError("tls handler is not configured");
  auto l = std::make_unique<Listener>();
  l->addr = addr;
  l->cert_pem = cert_pem;
  l->key_pem = key_pem;
  http::ServerOptions so;
  so.addr = addr;
  so.read_timeout = std::chrono::seconds(10);
  so.base_cancel = base_cancel_;
  so.tls = http::TlsPem{cert_pem, key_pem};
  l->server = std::make_unique<http::Server>(so, root_);
  if (acs::Status st = l->server->Listen(); !st.ok()) {
    // Clearing the server makes the Listener's destructor skip the shutdown of a server that never
    // listened.
    l->server.reset();
    return st;
  }
  // The thread keeps this plain pointer. Moving the unique_ptr leaves the Listener where it is,
  // and Stop joins the thread before the object goes away.
  Listener* raw = l.get();
  l->serve = std::thread([raw] {
    acs::Status st = raw->server->Serve();
    if (!st.ok()) {
      LogLine("tls: HTTPS listener stopped: " + st.message());
      MutexLock g(raw->mu);
      raw->failed = true;
      raw->failure = st.message();
    }
  });
  return l;
}

// Serves from the saved pair, and does nothing if HTTPS is switched off. Unlike Activate, it
// checks that the certificate and key match but not the certificate's dates.
acs::Status Manager::StartIfActive() {
  MutexLock l(mu_);
  if (!cfg_.enabled) return acs::Status::Ok();
  // Saves the error with enabled unchanged, so the status can show it and a later start tries
  // again. A failure to save is ignored in favour of the original one.
  auto fail = [&](const acs::Status& st) REQUIRES(mu_) {
    cfg_.last_error = st.message();
    SaveLocked().IgnoreError();
    return st;
  };
  if (text::TrimSpace(cfg_.cert_path).empty() || text::TrimSpace(cfg_.key_path).empty()) {
    return fail(FailedPreconditionError("tls certificate and key paths are required"));
  }
  Result<std::string> cert = files::ReadWholeFile(cfg_.cert_path);
  Result<std::string> key = files::ReadWholeFile(cfg_.key_path);
  if (!cert.ok()) return fail(cert.status().WithContext("load tls key pair"));
  if (!key.ok()) return fail(key.status().WithContext("load tls key pair"));
  if (acs::Status st = securitystore::CheckKeyPair(*cert, *key); !st.ok()) {
    return fail(st.WithContext("load tls key pair"));
  }
  // A running listener is stopped only once the saved pair has been read and checked, and before
  // the new one needs the address.
  StopLocked();
  Result<std::unique_ptr<Listener>> started = StartListener(*cert, *key, cfg_.https_addr);
  if (!started.ok()) return fail(started.status());
  listener_ = std::move(*started);
  return acs::Status::Ok();
}

Result<TlsStatus> Manager::Activate(const std::string& mode, const std::string& cert_text,
                                    const std::string& key_text, const std::string& https_addr,
                                    const std::string& ref) {
  // Validation comes before the lock and before any change, so a bad pair leaves the running
  // listener, files and settings alone.
  ACS_ASSIGN_OR_RETURN(securitystore::CertificateInfo info, ValidatePair(cert_text, key_text));
  const SplitPair pair = Split(cert_text, key_text);
  MutexLock l(mu_);
  // A blank address in the request keeps the configured one.
  std::string addr = text::TrimSpace(https_addr).empty() ? cfg_.https_addr : https_addr;
  if (text::TrimSpace(addr).empty()) addr = DeriveHTTPSAddr(http_addr_);
  ACS_RETURN_IF_ERROR(MakePrivateDir(base_dir_));

  // The new listener starts before anything is replaced. On the address of the running one, that
  // one gives way first and comes back when the new one cannot start.
  std::unique_ptr<Listener> old = std::move(listener_);
  // Compares the texts exactly, so two spellings of one address count as different and the old
  // listener is then not stopped first.
  const bool same_addr = old && old->addr == addr;
  if (same_addr) old->Stop();
  Result<std::unique_ptr<Listener>> started = StartListener(pair.certs, pair.key, addr);
  if (!started.ok()) {
    if (old) {
      if (same_addr) {
        Result<std::unique_ptr<Listener>> back =
            StartListener(old->cert_pem, old->key_pem, old->addr);
        if (back.ok()) {
          listener_ = std::move(*back);
        } else {
          LogLine("tls: the previous HTTPS listener did not come back: " + back.status().message());
        }
      } else {
        // On another address the old listener was never stopped, so it is simply put back.
        listener_ = std::move(old);
      }
      if (listener_) return started.status();  // the old listener, files and settings stay
    }
  }

  // Reached with the new listener running, or with none at all; in the second case the pair and
  // settings are still saved. The settings are built apart so that a failed write below leaves
  // cfg_ as it was.
  Config next;
  next.enabled = true;
  next.mode = mode;
  next.https_addr = addr;
  next.cert_path = base_dir_ + "/server.crt";
  next.key_path = base_dir_ + "/server.key";
  next.cert_secret_ref = text::TrimSpace(ref);
  next.subject = info.subject;
  next.issuer = info.issuer;
  next.not_before = info.not_before;
  next.not_after = info.not_after;
  next.fingerprint = info.fingerprint;
  next.updated_at = NowRFC3339();
  acs::Status written = WritePrivateFile(next.cert_path, pair.certs);
  if (written.ok()) written = WritePrivateFile(next.key_path, pair.key);
  if (!written.ok()) {
    if (started.ok()) (*started)->Stop();
    // The old listener on another address is still serving and takes its place again.
    if (old && !same_addr) listener_ = std::move(old);
    return written;
  }
  // Stopped only now that the files are written. If it had already given way on the same address,
  // this call does nothing.
  if (old) old->Stop();
  cfg_ = std::move(next);
  if (!started.ok()) {
    // Nothing was serving: HTTPS stays wanted with the error and is tried again at the next start.
    cfg_.last_error = started.status().message();
    SaveLocked().IgnoreError();
    return started.status();
  }
  listener_ = std::move(*started);
  ACS_RETURN_IF_ERROR(SaveLocked());
  return StatusLocked();
}

Result<TlsStatus> Manager::ActivateSelfSigned(const std::vector<std::string>& hosts_in,
                                              int64_t days, const std::string& https_addr) {
  std::vector<std::string> hosts = hosts_in;
  if (hosts.empty()) hosts = {"localhost", "127.0.0.1"};
  if (days <= 0) days = 365;
  // Key generation is slow and needs no shared state, so it runs before Activate takes mu_.
  ACS_ASSIGN_OR_RETURN(GeneratedPair pair, GenerateSelfSigned(hosts, days));
  return Activate("self_signed", pair.cert_pem, pair.key_pem, https_addr, "");
}

Result<TlsStatus> Manager::ActivateCustom(const std::string& cert_pem, const std::string& key_pem,
                                          const std::string& https_addr) {
  return Activate("custom_cert", cert_pem, key_pem, https_addr, "");
}

Result<TlsStatus> Manager::ActivateSecret(const std::string& ref_in,
                                          const std::string& https_addr) {
  const std::string ref = text::TrimSpace(ref_in);
  if (ref.empty()) return InvalidArgumentError("secretRef is required");
  const secretpassword::Resolver* resolver = nullptr;
  {
    // Only the pointer is copied under the lock. Resolving may take time, and Activate locks mu_
    // itself.
    MutexLock l(mu_);
    resolver = resolver_;
  }
  if (resolver == nullptr) return FailedPreconditionError("secret resolver is not configured");
  ACS_ASSIGN_OR_RETURN(std::string text, resolver->ResolveString(ref, "server_tls"));
  // The secret's text holds both certificate and key, so it is passed twice and Split separates
  // the two. The reference is kept for the status.
  return Activate("secret_ref", text, text, https_addr, ref);
}

// Generates a pair and hands it to the creator, returning the new secret's reference. The settings
// and the listener are not touched.
Result<std::string> Manager::CreateSelfSignedSecret(const std::string& name,
                                                    const std::vector<std::string>& hosts_in,
                                                    int64_t days) {
  std::vector<std::string> hosts = hosts_in;
  if (hosts.empty()) hosts = {"localhost", "127.0.0.1"};
  if (days <= 0) days = 365;
  ACS_ASSIGN_OR_RETURN(GeneratedPair pair, GenerateSelfSigned(hosts, days));
  SecretCreator creator;
  {
    MutexLock l(mu_);
    creator = creator_;
  }
  if (!creator) return FailedPreconditionError("secret creator is not configured");
  const std::string n = text::TrimSpace(name).empty() ? "HTTPS self-signed" : text::TrimSpace(name);
  // ActivateSecret resolves with the same "server_tls" purpose, so the two texts must stay equal.
  return creator(n, pair.cert_pem, pair.key_pem, "server_tls");
}

// The pair's files, paths and certificate details stay, so the status still shows them. Clearing
// enabled is what keeps StartIfActive from serving again.
Result<TlsStatus> Manager::Disable() {
  MutexLock l(mu_);
  StopLocked();
  cfg_.enabled = false;
  cfg_.mode = "disabled";
  cfg_.last_error.clear();
  cfg_.updated_at = NowRFC3339();
  ACS_RETURN_IF_ERROR(SaveLocked());
  return StatusLocked();
}

// Stops serving without changing the settings, so HTTPS that was enabled starts again with the
// next StartIfActive. Calling it twice is harmless, as the destructor does after an explicit call.
acs::Status Manager::Shutdown() {
  MutexLock l(mu_);
  StopLocked();
  return acs::Status::Ok();
}

}  // namespace acs::tlsruntime
