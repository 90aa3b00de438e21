// The PIN entry: keypad key extraction, the entry's key walking and deadlines with a fixed
// clock, and the local Argon2id check with its duress PIN.
#include "svc_behavior/internal/engine/pin.h"
#include "svc_behavior/internal/engine/standin_back.h"

#include <gtest/gtest.h>

#include "common/kdf/kdf.h"

namespace acs::behavior::engine {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The times in these tests are offsets from this fixed instant and are passed in as `now`, so
// deadlines are tested without waiting.
const std::chrono::system_clock::time_point kT0 =
    std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + 12h;

// Written as "m=64,t=1,p=1" in a descriptor. It keeps the many derivations of these tests quick
// compared with the default of m=65536.
constexpr kdf::Argon2Params kLowCost{1, 64, 1};

// A factor as the back end stores it for `pin`, hashed at `cost` (a low one unless given).
AuthFactor FactorFor(const std::string& pin, int64_t length = 0,
                     const kdf::Argon2Params& cost = kLowCost) {
  // Sixteen characters, the salt length a factor is expected to have.
  std::string salt = "0123456789abcdef";
  unsigned char key[kdf::kKeyBytes];
  EXPECT_TRUE(kdf::DeriveArgon2idKey(pin, salt, cost, key).ok());
  // The values follow the member order of AuthFactor, with the verifier before the salt. Both are
  // strings, so swapping them would still compile and would make each check fail.
  return {"pin",
          kdf::Argon2Descriptor(cost),
          standin::Base64Raw(std::string(reinterpret_cast<char*>(key), sizeof key)),
          standin::Base64Raw(salt),
          "active",
          length};
}

// "keysHex" counts only when "keys" is blank: "9" wins over "31", while " " falls through to
// "31322a", whose bytes are '1', '2' and '*'. A bad digit ("3g") or an odd length ("313") yields
// nothing, and so do a boolean and a document that is not an object.
TEST(Keypad, KeysComeFromKeysOrTheirHexadecimalForm) {
  struct Case {
    json::Json data;
    std::string keys;
  } cases[] = {
      {{{"keys", " 12# "}}, "12#"},
      {{{"keys", 1234}}, "1234"},
      {{{"keys", 12.9}}, "12"},
      {{{"keys", " "}, {"keysHex", "31322a"}}, "12*"},
      {{{"keys", "9"}, {"keysHex", "31"}}, "9"},
      {{{"keysHex", "3g"}}, ""},
      {{{"keysHex", "313"}}, ""},
      {{{"keys", true}}, ""},
      {json::Json(nullptr), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeypressKeys(c.data), c.keys) << c.data.dump();
  EXPECT_EQ(ReaderKey(7, " reader ", 2), "7|reader|2");
}

TEST(PinEntry, KeysCompleteClearAndExtendTheEntry) {
  struct Case {
    const char* name;
    int64_t expected_len;
    std::vector<std::string> events;  // one keypad event each, 1 s apart
    bool complete;                    // after the last event
    std::string buffer;
  };
  // In the last case 1 and 2 are collected, the delete character clears them, and 3 and 4 are too
  // few for a length of 4. Its literal is split after "\x7f" because the digit 3 would otherwise
  // be read as part of the escape.
  const std::vector<Case> cases = {
      {"known length completes at its last digit", 4, {"12", "34"}, true, "1234"},
      {"characters after the completing one are dropped", 4, {"123456"}, true, "1234"},
      {"unknown length: four single digits wait for the enter key",
       0,
       {"1", "2", "3", "4"},
       false,
       "1234"},
      {"unknown length: enter completes", 0, {"1", "2", "3", "4", "#"}, true, "1234"},
      {"unknown length: one event with four digits completes", 0, {"1234"}, true, "1234"},
      {"unknown length: twelve digits complete",
       0,
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "1", "2"},
       true,
       "123456789012"},
      {"delete clears and restarts the count", 0, {"12*34"}, false, "34"},
      {"enter with an empty buffer does nothing", 0, {"#"}, false, ""},
      {"other characters are ignored",
       4,
       {"1a2\x7f"
        "3",
        "4"},
       false,
       "34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinEntries pins;
    PendingSecondFactor e;
    e.access_object_id = 1;
    e.component_type = "reader";
    e.expected_len = c.expected_len;
    pins.Begin(e, kT0);
    std::optional<PendingSecondFactor> done;
    auto t = kT0;
    for (const auto& keys : c.events) {
      // The twelve single digits end 12 s after Begin, past the opening window of 10 s. They are
      // accepted because each event moves the deadline to 5 s after itself.
      t += 1s;
      bool expired = false;
      // Keys removes a completed entry, so going on after an early completion would overwrite
      // `done` with nullopt. The check pins completion to the last event.
      ASSERT_FALSE(done.has_value()) << "completed before the last event";
      done = pins.Keys(ReaderKey(1, "reader", 0), keys, t, &expired);
      EXPECT_FALSE(expired);
    }
    EXPECT_EQ(done.has_value(), c.complete);
    if (done) {
      EXPECT_EQ(done->buffer, c.buffer);
    }
  }
}

TEST(PinEntry, DeadlinesOfTheEntry) {
  PinEntries pins;
  PendingSecondFactor e;
  e.access_object_id = 1;
  e.component_type = "reader";
  pins.Begin(e, kT0);
  const std::string key = ReaderKey(1, "reader", 0);
  bool expired = false;
  EXPECT_FALSE(pins.Keys("9|reader|0", "1234", kT0, &expired))
      << "keys at a reader without an entry are ignored";
  // The opening deadline is 10 s after Begin, so a sweep at 9 s finds nothing.
  EXPECT_TRUE(pins.Sweep(kT0 + 9s).empty());
  // Two digits do not complete an entry of unknown length. They move the deadline from 10 s to 9 +
  // 5 = 14 s.
  EXPECT_FALSE(pins.Keys(key, "12", kT0 + 9s, &expired));
  // After digits the deadline is 5 s from the last key.
  EXPECT_TRUE(pins.Sweep(kT0 + 13s).empty());
  // An entry is swept only once its deadline has passed, so at exactly 14 s it would still be
  // kept; hence the extra millisecond.
  auto swept = pins.Sweep(kT0 + 14s + 1ms);
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_EQ(swept[0].buffer, "12");

  // A keypad event after the deadline finishes the entry as expired and its keys are not used.
  pins.Begin(e, kT0);
  // At 11 s the deadline of 10 s has passed. These four digits would otherwise complete the entry,
  // so the empty buffer below shows that they were not used.
  auto late = pins.Keys(key, "1234", kT0 + 11s, &expired);
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(expired);
  EXPECT_EQ(late->buffer, "");

  // A second entry at the same reader replaces the first.
  e.session_id = "first";
  pins.Begin(e, kT0);
  e.session_id = "second";
  pins.Begin(e, kT0);
  // The late entry was already removed by Keys, so the sweep can only find what the last two Begin
  // calls left: one entry, not two.
  auto all = pins.Sweep(kT0 + 1h);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].session_id, "second");
}

TEST(PinCheck, RealDuressAndWrongPins) {
  PermSlice perm;
  SlicePerson p;
  p.person_id = 1;
  // The PIN ends in 9 so that its duress form "1230" tests the wrap from 9 to 0.
  p.auth_factors["pin"] = FactorFor("1239", 4);
  perm.persons[1] = p;
  SlicePerson nines;
  nines.person_id = 2;
  // The verifier is valid and only the recorded length, 13, is out of range. Person 2 can
  // therefore still be verified below although the expected length reads as 0.
  nines.auth_factors["pin"] = FactorFor("4567", 13);
  perm.persons[2] = nines;
  SlicePerson without;
  without.person_id = 3;
  perm.persons[3] = without;

  EXPECT_EQ(PersonPINExpectedLen(&perm, 1), 4);
  EXPECT_EQ(PersonPINExpectedLen(&perm, 2), 0) << "a length outside 4-12 is unknown";
  EXPECT_EQ(PersonPINExpectedLen(&perm, 3), 0);

  // "1238" is tried as itself and then as "1237", and neither is the enrolled "1239". "4568"
  // becomes "4567" and counts as duress. "456" is turned away by its length before any key is
  // derived.
  struct Case {
    int64_t person;
    const char* pin;
    bool match, duress;
  } cases[] = {
      {1, "1239", true, false},  {1, "1230", false, true},  // 9 raised by one is 0
      {1, "1238", false, false},                            // lowered by one is a plain mismatch
      {2, "4568", false, true},  {2, "456", false, false},  // too short
      {3, "1239", false, false},                            // no factor
      {9, "1239", false, false},                            // unknown person
  };
  for (const auto& c : cases) {
    PinOutcome o = VerifyPendingPIN(&perm, c.person, c.pin);
    EXPECT_EQ(o.match, c.match) << c.person << " " << c.pin;
    EXPECT_EQ(o.duress, c.duress) << c.person << " " << c.pin;
  }
  EXPECT_EQ(DuressCandidatePIN("1230"), "1239");
  EXPECT_EQ(DuressCandidatePIN("12a"), "12a");

  // Each variant is a copy of a working factor with one thing changed, so a refusal can only come
  // from that change: the status, the algorithm or the padding of the salt.
  AuthFactor f = perm.persons[1].auth_factors["pin"];
  AuthFactor revoked = f;
  revoked.status = "revoked";
  AuthFactor other = f;
  other.algorithm = "bcrypt$";
  AuthFactor padded = f;
  padded.salt += "=";
  for (const AuthFactor* bad : {&revoked, &other, &padded})
    EXPECT_FALSE(VerifyPINLocal("1239", *bad));
}

// The check derives at the cost the factor's algorithm names (around blanks); an algorithm text of
// another form, or out of bounds, stands for the default cost.
TEST(PinCheck, TakesTheCostOfTheFactorsAlgorithm) {
  // Empty parameters select the default cost, so this factor is slower to derive than the others.
  const AuthFactor at_default = FactorFor("1239", 4, {});
  const AuthFactor at_low = FactorFor("1239", 4);
  // The cases below depend on this default, so the test stops here if it changes.
  ASSERT_EQ(at_default.algorithm, "argon2id$v=1$m=65536,t=3,p=2");
  // A derivation at another cost gives another key, so a factor matches only at the cost it was
  // hashed with. The last two texts, one with v=19 and one with m=4, ask for low costs yet match
  // the factor hashed at the default, which shows that the default was used for them.
  struct Case {
    const AuthFactor* factor;
    std::string algorithm;
    const char* pin;
    bool match;
  } cases[] = {
      {&at_default, at_default.algorithm, "1239", true},
      {&at_default, at_default.algorithm, "1238", false},
      {&at_low, "argon2id$v=1$m=64,t=1,p=1", "1239", true},
      {&at_low, " argon2id$v=1$m=64,t=1,p=1 ", "1239", true},
      {&at_low, "argon2id$v=1$m=64,t=1,p=1", "1238", false},
      {&at_low, "argon2id$v=1$m=65536,t=3,p=2", "1239", false},
      {&at_default, "argon2id$v=1$m=64,t=1,p=1", "1239", false},
      {&at_default, "argon2id$v=19$m=64,t=1,p=1", "1239", true},
      {&at_default, "argon2id$v=1$m=4,t=1,p=1", "1239", true},
  };
  for (const Case& c : cases) {
    // Only the algorithm text is replaced; the salt and verifier stay those of the original hash.
    AuthFactor f = *c.factor;
    f.algorithm = c.algorithm;
    EXPECT_EQ(VerifyPINLocal(c.pin, f), c.match) << "'" << c.algorithm << "' " << c.pin;
  }
}

}  // namespace
}  // namespace acs::behavior::engine
