// The secret store: the installation's secret material in the table `secrets` of the security
// store, each value sealed with AES-256-GCM under one master key kept in
// <data directory>/secrets/security/master.key (directory 0700, file 0600). Callers hold a
// secret's reference ("sec_" and 24 lower-case hexadecimal digits) and resolve it for a usage;
// they never see the ciphertext, and no value is ever logged or journaled.
//
// The master key is read from its file for every sealing and opening (a replaced file takes effect
// at once). It is made only while no secret is stored: when the file is missing and secrets exist,
// every operation that needs the key fails with a message naming the file, and start-up refuses to
// run (CheckMasterKey), so a lost key is never silently replaced by a new one. Two first uses at
// once end with one key: each writes a candidate file and links it into place; the one that finds
// the name taken reads the winner's key.
//
// Thread safety: a Server keeps no mutable state; any number of threads may call it at once (the
// database serialises the writes). The audit sink runs on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::securitystore {

inline constexpr int64_t kKeyVersion = 1;

// The error of a reference that names no secret.
inline constexpr const char* kNoRows = "sql: no rows in result set";

// The public description of a secret (never its value).
struct SecretMeta {
  int64_t id = 0;
  std::string ref;
  std::string provider;
  std::string name;
  std::string description;
  std::string material_type;
  std::string algorithm;
  std::string encoding;
  int64_t length_bytes = 0;
  std::vector<std::string> usages;   // written as null when empty
  std::string metadata_json = "{}";  // a JSON object
  std::string created_at;
  std::string updated_at;
};

// What a caller supplies to create or update a secret. Absent usages or metadata keep the
// current ones on update; an empty list or object replaces them.
struct SecretInput {
  std::string name;
  std::string description;
  std::string material_type;
  std::string algorithm;
  std::string encoding;
  std::optional<std::vector<std::string>> usages;
  std::string value;
  std::optional<std::string> metadata_json;  // a JSON object
};

struct ResolveRequest {
  std::string ref;
  std::string usage;
  std::string actor;  // who asks ("backup", "tls", ...): reaches audit records only
};

// A record of the store for the journal ("security." and the type).
struct AuditEvent {
  std::string type;
  std::string result;
  std::string summary;
  std::string actor_id;
  std::string actor_name;
  std::string entity_id;
  std::string entity_name;
  std::string details_json;  // a JSON object, or "" for none
};
using AuditSink = std::function<void(const AuditEvent&)>;

// The caller of the HTTP API.
struct Principal {
  std::string actor_id;
  std::string actor_name;
  std::vector<std::string> permissions;
  bool service = false;  // a field service with the service token
};
using PrincipalFunc = std::function<std::optional<Principal>(const http::Request&)>;

// Normalised usages: trimmed, blanks and repeats dropped, ascending byte order.
std::vector<std::string> NormalizeUsages(const std::vector<std::string>& usages);

// The JSON form of a secret's description (every key written; usages null when empty).
std::string SecretMetaJSON(const SecretMeta& m);

// <base dir>/secrets/security/master.key: the master key of the secret store of an installation.
std::string MasterKeyPathFor(const std::string& base_dir);

class Server {
 public:
  // `db` the opened, migrated security store; `base_dir` the data directory.
  Server(std::shared_ptr<db::Store> db, std::string base_dir);

  void SetAuditSink(AuditSink sink) { audit_sink_ = std::move(sink); }
  void SetPrincipalFunc(PrincipalFunc fn) { principal_fn_ = std::move(fn); }

  // <base dir>/secrets/security/master.key.
  std::string MasterKeyPath() const;

  // Start-up check: with secrets stored, the master key must be there and readable. A missing
  // key with secrets stored fails with kFailedPrecondition naming the file.
  Status CheckMasterKey() const;

  Result<std::vector<SecretMeta>> List(const std::string& usage_filter) const;
  Result<SecretMeta> GetMeta(const std::string& ref) const;
  Result<SecretMeta> Create(const SecretInput& in) const;
  Result<SecretMeta> Update(const std::string& ref, const SecretInput& in) const;
  Result<SecretMeta> Delete(const std::string& ref) const;
  Result<std::string> Resolve(const ResolveRequest& req) const;
  Result<std::string> ResolveString(const ResolveRequest& req) const { return Resolve(req); }
  // Stores a certificate and its key as one "certificate_pair" secret with the one usage; the new
  // reference.
  Result<std::string> CreateCertificatePair(const std::string& name, const std::string& cert_pem,
                                            const std::string& key_pem,
                                            const std::string& usage) const;

  // The routes of the API, relative to the mount prefix "/api/security".
  static std::vector<std::string> RoutePatterns();
  // The HTTP API (see the API description of "/api/security").
  http::Handler Handler() const;

  // Emits an audit record through the sink (nothing without a sink).
  void Emit(const AuditEvent& ev) const;

 private:
  // The master key; made when missing and no secret is stored.
  Result<std::string> LoadMasterKey() const;
  Result<std::string> ReadMasterKey(bool* missing) const;
  Result<std::string> CreateMasterKey() const;
  Result<int64_t> CountSecrets() const;

  // The router of the API; `s` may be null for its patterns only.
  static std::shared_ptr<http::Mux> BuildRouter(const Server* s);
  void HandleList(http::ResponseWriter& w, http::Request& r) const;
  void HandleCreate(http::ResponseWriter& w, http::Request& r) const;
  void HandleRead(http::ResponseWriter& w, http::Request& r) const;
  void HandleUpdate(http::ResponseWriter& w, http::Request& r) const;
  void HandleDelete(http::ResponseWriter& w, http::Request& r) const;
  void HandleResolve(http::ResponseWriter& w, http::Request& r) const;
  void HandleValidate(http::ResponseWriter& w, http::Request& r) const;

  std::shared_ptr<db::Store> db_;
  std::string base_dir_;
  AuditSink audit_sink_;
  PrincipalFunc principal_fn_;
};

}  // namespace acs::securitystore
