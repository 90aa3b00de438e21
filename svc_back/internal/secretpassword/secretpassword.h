// Which password opens an encrypted file (a backup being restored, a journal archive being
// viewed), and the resolvers through which the back end's own consumers reach the secret store.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "common/status/status.h"

namespace acs::securitystore {
class Server;
}

namespace acs::secretpassword {

// What the reader of an encrypted file knows.
struct ConsumeInput {
  std::string override_password;    // typed with the request
  std::string request_secret_ref;   // named by the request
  std::string manifest_secret_ref;  // recorded in the file when it was written
  bool encrypted = false;
};

// Resolves a secret for a usage.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::string> ResolveString(const std::string& ref,
                                            const std::string& usage) const = 0;
};

// A resolver that also tells whether a reference still names a secret.
class CheckingResolver : public Resolver {
 public:
  // True when the secret exists; false without error when the store has no such secret; false
  // with the store's error when it cannot tell.
  virtual Result<bool> SecretExists(const std::string& ref) const = 0;
};

// The password for a file: none for a plain file; else the typed password (trimmed), else the
// request's secret, else the file's own secret, resolved for `usage`. Errors: "encrypted file
// requires password or secret ref", "secret resolver is not configured", or the resolver's.
Result<std::string> ResolveConsume(const Resolver* resolver, const std::string& usage,
                                   const ConsumeInput& in);

// A resolver over the secret store that names `actor` ("backup", "journal-archive", "tls") to
// the store, which records it when a resolution fails.
class StoreResolver : public CheckingResolver {
 public:
  StoreResolver(const securitystore::Server* store, std::string actor)
      : store_(store), actor_(std::move(actor)) {}
  Result<std::string> ResolveString(const std::string& ref,
                                    const std::string& usage) const override;
  Result<bool> SecretExists(const std::string& ref) const override;

 private:
  const securitystore::Server* store_;
  std::string actor_;
};

// Whether `ref` names a secret of `store` (see CheckingResolver::SecretExists).
Result<bool> SecretRefExists(const securitystore::Server& store, const std::string& ref);

}  // namespace acs::secretpassword
