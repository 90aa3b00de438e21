// The PIN second factor: the entry opened at a reader after a card read that needs a PIN, the
// keypad digits it collects, and the local check of the entered PIN against the person's Argon2id
// verifier in the permission slice (no back-end call). A PIN whose last digit is the real one's
// raised by one ("9" becoming "0") is a duress PIN.
//
// PinEntries keeps at most one entry per reader under its own mutex; an entry is removed under
// the lock and then belongs to the caller, which verifies (two Argon2id derivations at most, 64 MiB
// each at the default cost) and executes the outcome after the lock is released. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/sync/mutex.h"
#include "svc_behavior/internal/engine/escort.h"
#include "svc_behavior/internal/engine/permslice.h"
#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior::engine {

inline constexpr size_t kPinMinLen = 4;
inline constexpr size_t kPinMaxLen = 12;
inline constexpr std::chrono::seconds kPinEntryWindow{10};
inline constexpr std::chrono::seconds kPinInterDigitTimeout{5};

// "<ao>|<trimmed component type>|<component number>": the reader an entry or wait belongs to.
std::string ReaderKey(int64_t ao, std::string_view component_type, int64_t component_no);

// The keys of a keypad event's data: "keys" (text, or a number in decimal) trimmed; when blank,
// "keysHex" decoded from hexadecimal into raw bytes (nothing when it is not valid hexadecimal).
std::string KeypressKeys(const json::Json& data);

// True when the PIN matches the factor: an active Argon2id factor whose salt (16 bytes) and
// verifier (32 bytes) are unpadded standard Base64; the key is derived at the cost of the factor's
// algorithm (kdf::Argon2ParamsOf) and compared in constant time.
bool VerifyPINLocal(std::string_view pin, const AuthFactor& factor);
// The PIN with its last digit lowered by one ("0" becoming "9"); the PIN itself when its last
// character is not a digit. Entering the real PIN raised by one is thus recognised.
std::string DuressCandidatePIN(std::string_view pin);

struct PinOutcome {
  bool match = false, duress = false;
};
// Verifies the entered digits for that person of the slice: no outcome for a buffer outside 4-12
// characters, an unknown person or one without a "pin" factor.
PinOutcome VerifyPendingPIN(const PermSlice* perm, int64_t person_id, std::string_view buffer);
// The "pinLength" of the person's factor when it lies within 4-12, else 0.
int64_t PersonPINExpectedLen(const PermSlice* perm, int64_t person_id);

struct PendingSecondFactor {
  int64_t access_object_id = 0;
  std::string component_type;
  int64_t component_no = 0;
  std::string session_id;
  int64_t attempt_ms = 0;      // time of the card read
  int64_t person_id = 0;       // whose PIN is asked: the cardholder, the escort or the host
  runtime::Decision decision;  // the cardholder's, the escorted person's or the guest's
  bool cabinet = false;
  // The escort or the host whose PIN completes an accompanied passage; with `sponsor` the guest's
  // wait the host resolves. Neither: a plain entry.
  std::optional<runtime::PermPerson> companion;
  std::optional<PendingSponsor> sponsor;
  std::string companion_card_code;  // the card the companion presented
  std::string buffer;
  int64_t expected_len = 0;
  std::chrono::system_clock::time_point expires_at;
};

class PinEntries {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Opens the entry under its reader's key (expiring kPinEntryWindow after `now`), replacing any
  // entry there: the replaced one ends without an event.
  void Begin(PendingSecondFactor entry, Time now);
  // Feeds the keys of one keypad event. Returns the entry removed when it is complete or had
  // already expired (then `expired` is set and the keys are not used); nullopt otherwise.
  std::optional<PendingSecondFactor> Keys(const std::string& key, std::string_view keys, Time now,
                                          bool* expired);
  // Removes and returns the entries whose deadline lies before `now`.
  std::vector<PendingSecondFactor> Sweep(Time now);
  size_t Count();

 private:
  Mutex mu_;
  std::map<std::string, PendingSecondFactor> entries_ GUARDED_BY(mu_);
};

}  // namespace acs::behavior::engine
