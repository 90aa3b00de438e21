// LoginThrottle: how many sign-in failures one login and one client address may have before
// further attempts are refused for a while.
//
// Within any 15 minutes, after 5 failures for one login or 20 from one address, the key is held:
// its attempts are refused (Check) until the wait has passed, without any password check. The
// wait starts at 1 s and doubles with every failure that follows while the key is over its limit,
// up to 15 minutes; nothing locks for good: once 15 minutes pass without a failure, after the end
// of its last hold, the key is free again and its wait starts over at 1 s. A successful sign-in
// frees its login (not the address). A key's hold is reported for the journal at most once per 15
// minutes.
//
// At most kMaxKeys keys of each kind are kept; failures of keys beyond that (a flood of made-up
// logins) still count for their address. Thread-safe; all times come from the clock given.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sync/mutex.h"

namespace acs::operatorapi {

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr size_t kLoginLimit = 5;
  static constexpr size_t kAddressLimit = 20;
  static constexpr std::chrono::minutes kWindow{15};
  static constexpr std::chrono::seconds kFirstWait{1};
  static constexpr std::chrono::seconds kLongestWait{15 * 60};
  static constexpr size_t kMaxKeys = 10000;

  explicit LoginThrottle(Clock now) : now_(std::move(now)) {}

  enum class Held { kLogin, kAddress };
  struct Refusal {
    Held by = Held::kLogin;
    std::chrono::seconds retry_after{1};  // whole seconds, at least 1
  };
  // Whether an attempt for `login` from `address` must be refused now, and for how long.
  std::optional<Refusal> Check(std::string_view login, std::string_view address) EXCLUDES(mu_);
  // A hold that began with a failure and is to be journaled.
  struct HoldBegun {
    Held by = Held::kLogin;
    size_t failures = 0;  // within the window
    std::chrono::seconds wait{1};
  };
  // A failed attempt (wrong password, unknown or disabled account). Returns the holds it began
  // that were not journaled within the last 15 minutes (the login's first).
  std::vector<HoldBegun> Failed(std::string_view login, std::string_view address) EXCLUDES(mu_);
  // A successful sign-in: the login's failures are forgotten.
  void Succeeded(std::string_view login) EXCLUDES(mu_);

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Entry {
    std::deque<TimePoint> failures;  // within the window, oldest first
    TimePoint held_until{};
    std::chrono::seconds next_wait{kFirstWait};
    bool over_limit = false;  // every failure holds the key until a quiet window
    std::optional<TimePoint> journaled_at;
  };
  using Map = std::unordered_map<std::string, Entry>;

  static void Prune(Entry& e, TimePoint now);
  // The hold the failure began, when it is to be journaled.
  static std::optional<HoldBegun> Fail(Map& map, const std::string& key, size_t limit,
                                       TimePoint now);
  static std::optional<std::chrono::seconds> HeldFor(Map& map, const std::string& key,
                                                     TimePoint now);
  static void Sweep(Map& map, TimePoint now);

  Clock now_;
  Mutex mu_;
  Map logins_ GUARDED_BY(mu_);
  Map addresses_ GUARDED_BY(mu_);
};

}  // namespace acs::operatorapi
