#include "svc_back/internal/secretpassword/secretpassword.h"

#include "common/text/text.h"
#include "svc_back/internal/securitystore/store.h"

namespace acs::secretpassword {

Result<std::string> ResolveConsume(const Resolver* resolver, const std::string& usage,
                                   const ConsumeInput& in) {
  if (!in.encrypted) return std::string();
  std::string typed = text::TrimSpace(in.override_password);
  if (!typed.empty()) return typed;
  std::string ref = text::TrimSpace(in.request_secret_ref);
  if (ref.empty()) ref = text::TrimSpace(in.manifest_secret_ref);
  if (ref.empty()) return InvalidArgumentError("encrypted file requires password or secret ref");
  if (resolver == nullptr) return FailedPreconditionError("secret resolver is not configured");
  return resolver->ResolveString(ref, usage);
}

Result<std::string> StoreResolver::ResolveString(const std::string& ref,
                                                 const std::string& usage) const {
  if (store_ == nullptr) return FailedPreconditionError("secret resolver is not configured");
  return store_->ResolveString({ref, usage, actor_});
}

Result<bool> StoreResolver::SecretExists(const std::string& ref) const {
  if (store_ == nullptr) return FailedPreconditionError("secret resolver is not configured");
  return SecretRefExists(*store_, ref);
}

Result<bool> SecretRefExists(const securitystore::Server& store, const std::string& ref) {
  Result<securitystore::SecretMeta> m = store.GetMeta(ref);
  if (m.ok()) return true;
  if (m.status().code() == StatusCode::kNotFound && m.status().message() == securitystore::kNoRows)
    return false;
  return m.status();
}

}  // namespace acs::secretpassword
