#include "common/kdf/kdf.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <atomic>
#include <optional>
#include <semaphore>

namespace acs::kdf {
namespace {

constexpr std::string_view kScheme = "argon2id$";
constexpr std::string_view kVersion = "v=1$";

// Reads "<name>=<canonical decimal>" at the front of `text` and moves past it. At most seven
// digits, so the value cannot overflow; no sign, no leading zero.
std::optional<uint32_t> TakeParam(std::string_view* text, char name) {
  std::string_view s = *text;
  if (s.size() < 3 || s[0] != name || s[1] != '=') return std::nullopt;
  size_t i = 2;
  uint32_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - 2 < 7)
    v = v * 10 + static_cast<uint32_t>(s[i++] - '0');
  if (i == 2 || (s[2] == '0' && i > 3) || (i < s.size() && s[i] >= '0' && s[i] <= '9'))
    return std::nullopt;
  *text = s.substr(i);
  return v;
}

bool TakeChar(std::string_view* text, char c) {
  if (text->empty() || text->front() != c) return false;
  text->remove_prefix(1);
  return true;
}

}  // namespace

bool InBounds(const Argon2Params& p) {
  return p.time_cost >= kMinTimeCost && p.time_cost <= kMaxTimeCost && p.lanes >= kMinLanes &&
         p.lanes <= kMaxLanes && p.memory_kib >= kMinMemoryKiBPerLane * p.lanes &&
         p.memory_kib <= kMaxMemoryKiB;
}

std::string Argon2Descriptor(const Argon2Params& p) {
  return std::string(kScheme) + std::string(kVersion) + "m=" + std::to_string(p.memory_kib) +
         ",t=" + std::to_string(p.time_cost) + ",p=" + std::to_string(p.lanes);
}

bool IsArgon2idDescriptor(std::string_view descriptor) { return descriptor.starts_with(kScheme); }

Argon2Params Argon2ParamsOf(std::string_view descriptor) {
  std::string_view s = descriptor;
  if (!s.starts_with(kScheme)) return {};
  s.remove_prefix(kScheme.size());
  if (!s.starts_with(kVersion)) return {};
  s.remove_prefix(kVersion.size());
  std::optional<uint32_t> m = TakeParam(&s, 'm');
  if (!m || !TakeChar(&s, ',')) return {};
  std::optional<uint32_t> t = TakeParam(&s, 't');
  if (!t || !TakeChar(&s, ',')) return {};
  std::optional<uint32_t> p = TakeParam(&s, 'p');
  if (!p || !s.empty()) return {};
  Argon2Params out{*t, *m, *p};
  return InBounds(out) ? out : Argon2Params{};
}

Status DeriveArgon2idKey(std::string_view secret, std::string_view salt, const Argon2Params& params,
                         unsigned char (&key)[kKeyBytes]) {
  if (salt.size() != kSaltBytes) return InvalidArgumentError("argon2id: salt must be 16 bytes");
  int rc = argon2id_hash_raw(params.time_cost, params.memory_kib, params.lanes, secret.data(),
                             secret.size(), salt.data(), salt.size(), key, kKeyBytes);
  if (rc != ARGON2_OK) return InternalError(std::string("argon2id: ") + argon2_error_message(rc));
  return Status::Ok();
}

namespace {

std::counting_semaphore<kMaxConcurrentDerivations>& DerivationSlots() {
  static std::counting_semaphore<kMaxConcurrentDerivations> slots(kMaxConcurrentDerivations);
  return slots;
}

std::atomic<int> running_derivations{0};
std::atomic<int> peak_derivations{0};
std::atomic<int64_t> total_derivations{0};

// Holds one derivation slot for its lifetime.
class SlotGuard {
 public:
  SlotGuard() {
    DerivationSlots().acquire();
    int now = ++running_derivations;
    ++total_derivations;
    int peak = peak_derivations.load();
    while (now > peak && !peak_derivations.compare_exchange_weak(peak, now)) {
    }
  }
  ~SlotGuard() {
    --running_derivations;
    DerivationSlots().release();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

}  // namespace

Status DeriveBoundedArgon2idKey(std::string_view secret, std::string_view salt,
                                const Argon2Params& params, unsigned char (&key)[kKeyBytes]) {
  SlotGuard slot;
  return DeriveArgon2idKey(secret, salt, params, key);
}

Result<std::string> DeriveBoundedArgon2idKey(std::string_view secret, std::string_view salt,
                                             const Argon2Params& params) {
  unsigned char key[kKeyBytes];
  ACS_RETURN_IF_ERROR(DeriveBoundedArgon2idKey(secret, salt, params, key));
  std::string out(reinterpret_cast<const char*>(key), kKeyBytes);
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

int PeakConcurrentDerivationsForTest() { return peak_derivations.load(); }
int64_t DerivationCountForTest() { return total_derivations.load(); }

}  // namespace acs::kdf
