// PIN factor of a person: the PIN rules, the Argon2id verifier and the factor rows.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/kdf/kdf.h"
#include "common/text/base64.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {
namespace {

// Turns a PIN into a salted Argon2id verifier and keeps it in person_auth_factors, one row per
// person and factor type. HashPIN gives verifier, salt and algorithm descriptor as text,
// SetPersonAuthFactor stores them, and VerifyPIN derives the key again from those columns and
// compares. ValidatePIN is a separate step that HashPIN does not run itself, so a caller that
// wants the 4-12 digit rule applies it first. Storing a factor, or deleting one that exists, also
// calls BumpPermVersionTx in the same transaction.
constexpr size_t kSaltBytes = kdf::kSaltBytes;

// Reads seven consecutive columns starting at `at`, so a query must select them in exactly this
// order. The offset leaves room for leading columns: LoadAllPersonAuthFactors passes 1 because
// person_id comes first.
AuthFactorRow ScanFactor(const db::Row& r, size_t at) {
  AuthFactorRow f;
  f.factor_type = r.Text(at);
  f.algorithm = r.Text(at + 1);
  f.verifier = r.Text(at + 2);
  f.salt = r.Text(at + 3);
  f.status = r.Text(at + 4);
  f.updated_at = r.Text(at + 5);
  f.pin_length = r.Int(at + 6);
  return f;
}

}  // namespace

// Length is taken after trimming: " 1234 " passes as four digits, while "12 34" has an acceptable
// length of five but fails on the inner space.
Status ValidatePIN(std::string_view pin_in) {
  const std::string pin = text::TrimSpace(pin_in);
  if (pin.empty()) return InvalidArgumentError("pin is required");
  if (pin.size() < 4 || pin.size() > 12) return InvalidArgumentError("pin must be 4-12 digits");
  for (char c : pin) {
    if (c < '0' || c > '9') return InvalidArgumentError("pin must contain digits only");
  }
  return Status::Ok();
}

Result<PinHash> HashPIN(std::string_view pin_in, const kdf::Argon2Params& params) {
  const std::string pin = text::TrimSpace(pin_in);
  std::string salt(kSaltBytes, '\0');
  // RAND_bytes signals success with exactly 1, so 0 and negative results both end here; going on
  // would derive the key from a salt that may not be random.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(kSaltBytes)) !=
      1) {
    return InternalError("random source failed");
  }
  ACS_ASSIGN_OR_RETURN(std::string key, kdf::DeriveBoundedArgon2idKey(pin, salt, params));
  // The descriptor records the cost parameters beside the hash, so VerifyPIN can derive with the
  // ones used for this row even if later hashes are made with others.
  return PinHash{text::Base64RawStdEncode(key), text::Base64RawStdEncode(salt),
                 kdf::Argon2Descriptor(params)};
}

// Answers false for an inactive factor, another algorithm, undecodable Base64 and a failed
// derivation alike, so the caller cannot tell these from a wrong PIN.
bool VerifyPIN(std::string_view pin, const AuthFactorRow& row) {
  if (text::TrimSpace(row.status) != "active") return false;
  const std::string algorithm = text::TrimSpace(row.algorithm);
  if (!kdf::IsArgon2idDescriptor(algorithm)) return false;
  auto salt = text::Base64RawStdDecode(row.salt);
  auto want = text::Base64RawStdDecode(row.verifier);
  if (!salt.ok() || !want.ok()) return false;
  auto got =
      kdf::DeriveBoundedArgon2idKey(text::TrimSpace(pin), *salt, kdf::Argon2ParamsOf(algorithm));
  // CRYPTO_memcmp takes one length for both buffers, so equal sizes must be settled first. Its
  // running time does not depend on where the bytes differ, which an ordinary comparison would not
  // promise.
  if (!got.ok() || got->size() != want->size()) return false;
  return CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

Status SetPersonAuthFactor(db::Store& db, int64_t person_id, const std::string& factor_type,
                           const PinHash& hash, int64_t pin_length, const std::string& status) {
  ACS_ASSIGN_OR_RETURN(auto person, GetPerson(db, person_id));
  if (!person) return ErrNotFound();
  const std::string now = text::FormatRFC3339(std::chrono::system_clock::now());
  // The upsert replaces the hash, salt, status and length of an existing factor together, so a
  // verifier is not left beside an older salt.
  return db.WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO person_auth_factors (person_id, factor_type, algorithm, verifier, salt, "
        "status, updated_at, pin_length) VALUES (?,?,?,?,?,?,?,?) ON CONFLICT (person_id, "
        "factor_type) DO UPDATE SET algorithm=excluded.algorithm, verifier=excluded.verifier, "
        "salt=excluded.salt, status=excluded.status, updated_at=excluded.updated_at, "
        "pin_length=excluded.pin_length;",
        {person_id, factor_type, hash.algorithm, hash.verifier, hash.salt, status, now,
         pin_length}));
    return BumpPermVersionTx(tx);
  });
}

// A factor that does not exist is a success holding false, not an error.
Result<bool> DeletePersonAuthFactor(db::Store& db, int64_t person_id,
                                    const std::string& factor_type) {
  bool deleted = false;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(int64_t n,
                         tx.ExecChanges("DELETE FROM person_auth_factors WHERE person_id=? AND "
                                        "factor_type=?;",
                                        {person_id, factor_type}));
    deleted = n > 0;
    // With no row removed nothing has changed, so the version is left alone.
    if (deleted) return BumpPermVersionTx(tx);
    return Status::Ok();
  }));
  return deleted;
}

Result<std::optional<AuthFactorRow>> GetPersonAuthFactor(db::Store& db, int64_t person_id,
                                                         const std::string& factor_type) {
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow("SELECT factor_type, algorithm, verifier, salt, status, updated_at, "
                            "pin_length FROM person_auth_factors WHERE person_id=? AND "
                            "factor_type=?;",
                            {person_id, factor_type}));
  if (!row) return std::optional<AuthFactorRow>();
  return std::optional<AuthFactorRow>(ScanFactor(*row, 0));
}

Result<std::map<int64_t, std::map<std::string, AuthFactorRow>>> LoadAllPersonAuthFactors(
    db::Store& db) {
  std::map<int64_t, std::map<std::string, AuthFactorRow>> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT person_id, factor_type, algorithm, verifier, salt, status, updated_at, "
               "pin_length FROM person_auth_factors ORDER BY person_id, factor_type;",
               {}, [&](const db::Row& r) {
                 AuthFactorRow f = ScanFactor(r, 1);
                 // std::move is only a cast, so factor_type is still intact when it is read as the
                 // key.
                 out[r.Int(0)][f.factor_type] = std::move(f);
                 return Status::Ok();
               }));
  return out;
}

}  // namespace acs::permapi
