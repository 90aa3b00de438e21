/*
 * Turns keypad events into digits, gathers them per reader and checks the result against the
 * permission slice. KeypressKeys extracts the characters of an event; PinEntries::Begin opens an
 * entry under its ReaderKey, and Keys feeds it until it completes or is found expired. No timer
 * runs here: a deadline takes effect only when Keys or Sweep is called. A finished entry leaves
 * the shared map by value, so that VerifyPendingPIN can do its slow key derivations without the
 * lock.
 */
#include "svc_behavior/internal/engine/pin.h"

#include <openssl/crypto.h>

#include "common/kdf/kdf.h"
#include "common/text/base64.h"
#include "common/text/text.h"

namespace acs::behavior::engine {

namespace {

// A JSON number cannot carry leading zeros, so a PIN like "0123" arrives whole only as text.
// Fractions are cut: 12.9 gives "12".
std::string KeyText(const json::Json& data, const char* member) {
  if (!data.is_object()) return "";
  auto it = data.find(member);
  if (it == data.end()) return "";
  if (it->is_string()) return runtime::Trim(it->get<std::string>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_float()) return std::to_string(static_cast<int64_t>(it->get<double>()));
  return "";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDeleteKey(char c) { return c == 8 || c == '*' || c == 127; }
bool IsEnterKey(char c) { return c == 10 || c == 13 || c == '#'; }

}  // namespace

std::string ReaderKey(int64_t ao, std::string_view component_type, int64_t component_no) {
  return std::to_string(ao) + "|" + runtime::Trim(component_type) + "|" +
         std::to_string(component_no);
}

std::string KeypressKeys(const json::Json& data) {
  std::string keys = KeyText(data, "keys");
  if (!keys.empty()) return keys;
  std::string hex = KeyText(data, "keysHex");
  // Two digits make one byte, so an odd length or a single bad digit discards the whole event
  // rather than part of it.
  if (hex.size() % 2 != 0) return "";
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    // Example: "2a" gives 2 << 4 | 10 = 42, the character '*'.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool VerifyPINLocal(std::string_view pin, const AuthFactor& factor) {
  const std::string algorithm = runtime::Trim(factor.algorithm);
  if (runtime::Trim(factor.status) != "active" || !kdf::IsArgon2idDescriptor(algorithm))
    return false;
  auto salt = text::Base64RawStdDecode(factor.salt);
  auto want = text::Base64RawStdDecode(factor.verifier);
  // The size check must come before the comparison, which reads sizeof key bytes from the decoded
  // verifier.
  if (!salt.ok() || !want.ok() || want->size() != kdf::kKeyBytes) return false;
  unsigned char key[kdf::kKeyBytes];
  if (!kdf::DeriveArgon2idKey(pin, *salt, kdf::Argon2ParamsOf(algorithm), key).ok()) return false;
  bool equal = CRYPTO_memcmp(key, want->data(), sizeof key) == 0;
  OPENSSL_cleanse(key, sizeof key);
  return equal;
}

std::string DuressCandidatePIN(std::string_view pin) {
  std::string out(pin);
  if (out.empty() || out.back() < '0' || out.back() > '9') return out;
  out.back() = out.back() == '0' ? '9' : static_cast<char>(out.back() - 1);
  return out;
}

namespace {

// The pointer refers into the slice and is valid only as long as the slice is.
const AuthFactor* PinFactor(const PermSlice* perm, int64_t person_id) {
  if (!perm) return nullptr;
  auto p = perm->persons.find(person_id);
  if (p == perm->persons.end()) return nullptr;
  auto f = p->second.auth_factors.find("pin");
  return f == p->second.auth_factors.end() ? nullptr : &f->second;
}

}  // namespace

PinOutcome VerifyPendingPIN(const PermSlice* perm, int64_t person_id, std::string_view buffer) {
  if (buffer.size() < kPinMinLen || buffer.size() > kPinMaxLen) return {};
  const AuthFactor* factor = PinFactor(perm, person_id);
  if (!factor) return {};
  if (VerifyPINLocal(buffer, *factor)) return {true, false};
  // Only a verifier is stored, so the entered PIN is lowered instead of the real one being raised.
  // With "1239" enrolled, "1230" fails first, then its candidate "1239" matches and means duress.
  std::string candidate = DuressCandidatePIN(buffer);
  if (candidate != buffer && VerifyPINLocal(candidate, *factor)) return {false, true};
  return {};
}

int64_t PersonPINExpectedLen(const PermSlice* perm, int64_t person_id) {
  const AuthFactor* factor = PinFactor(perm, person_id);
  if (!factor) return 0;
  int64_t n = factor->pin_length;
  // With 0, Keys cannot complete at a known length and relies on enter, a whole PIN in one event
  // or the maximum length.
  return n >= static_cast<int64_t>(kPinMinLen) && n <= static_cast<int64_t>(kPinMaxLen) ? n : 0;
}

void PinEntries::Begin(PendingSecondFactor entry, Time now) {
  entry.buffer.clear();
  entry.expires_at = now + kPinEntryWindow;
  // The key is built before the entry is moved from.
  std::string key = ReaderKey(entry.access_object_id, entry.component_type, entry.component_no);
  MutexLock lock(mu_);
  entries_[key] = std::move(entry);
}

std::optional<PendingSecondFactor> PinEntries::Keys(const std::string& key, std::string_view keys,
                                                    Time now, bool* expired) {
  *expired = false;
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  PendingSecondFactor& e = it->second;
  // Erasing invalidates both `it` and `e`, so the entry is moved out first and every use returns
  // at once.
  auto take = [&]() REQUIRES(mu_) {
    PendingSecondFactor out = std::move(e);
    entries_.erase(it);
    return out;
  };
  if (now > e.expires_at) {
    *expired = true;
    return take();
  }
  const size_t want = e.expected_len > 0 ? static_cast<size_t>(e.expected_len) : kPinMaxLen;
  bool complete = false;
  size_t digits = 0;  // digits of this event since its last clear
  for (char c : keys) {
    if (IsDeleteKey(c)) {
      e.buffer.clear();
      digits = 0;
    } else if (IsEnterKey(c)) {
      // Enter also completes a short buffer: "12#" hands over "12", which VerifyPendingPIN then
      // rejects by length.
      complete = !e.buffer.empty();
    } else if (c >= '0' && c <= '9') {
      e.buffer += c;
      ++digits;
      complete = e.buffer.size() >= want;
    }
    if (complete) break;
  }
  // A reader that sends a whole PIN in one event.
  if (!complete && e.expected_len == 0 && digits >= kPinMinLen) complete = true;
  if (complete) return take();
  // Any event that does not complete the entry renews the deadline, with the longer window when
  // the buffer is empty.
  e.expires_at =
      now + (e.buffer.empty() ? std::chrono::seconds(kPinEntryWindow) : kPinInterDigitTimeout);
  return std::nullopt;
}

std::vector<PendingSecondFactor> PinEntries::Sweep(Time now) {
  std::vector<PendingSecondFactor> out;
  MutexLock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires_at < now) {
      out.push_back(std::move(it->second));
      // erase returns the next element, so only the other branch advances.
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

size_t PinEntries::Count() {
  MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace acs::behavior::engine
