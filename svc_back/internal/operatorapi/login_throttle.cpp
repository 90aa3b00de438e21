/*
 * Slows repeated failed sign-ins with holds that grow, counted separately per login and per
 * address. Check reports a hold in force, Failed records a failure under both keys and may start
 * holds, and Succeeded forgets the login's entry. These three take the mutex that protects both
 * maps; the helpers rely on it being held. Entries age by being pruned whenever they are touched.
 */
#include "svc_back/internal/operatorapi/login_throttle.h"

#include <algorithm>

namespace acs::operatorapi {

void LoginThrottle::Prune(Entry& e, TimePoint now) {
  while (!e.failures.empty() && now - e.failures.front() >= kWindow) e.failures.pop_front();
  if (e.failures.empty() && now - e.held_until >= kWindow) {
    // A quiet window since the last failure and the end of the last hold: the key starts over.
    e.over_limit = false;
    e.next_wait = kFirstWait;
  }
}

std::optional<LoginThrottle::HoldBegun> LoginThrottle::Fail(Map& map, const std::string& key,
                                                            size_t limit, TimePoint now) {
  auto it = map.find(key);
  if (it == map.end()) {
    // The sweep walks the whole map, so it runs only when a new key meets a full one.
    if (map.size() >= kMaxKeys) Sweep(map, now);
    if (map.size() >= kMaxKeys) return std::nullopt;
    it = map.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  Prune(e, now);
  e.failures.push_back(now);
  // Only the last `limit` failures matter for the count.
  while (e.failures.size() > limit) e.failures.pop_front();
  // The flag stays set after old failures expire: each further failure starts a new hold until
  // Prune resets the key.
  if (e.failures.size() >= limit) e.over_limit = true;
  if (!e.over_limit) return std::nullopt;
  HoldBegun begun;
  begun.failures = e.failures.size();
  begun.wait = e.next_wait;
  e.held_until = now + e.next_wait;
  // Successive holds last w, 2w, 4w and so on, up to kLongestWait.
  e.next_wait = std::min<std::chrono::seconds>(e.next_wait * 2, kLongestWait);
  // The hold has already begun here; the empty result only keeps the same key from being reported
  // twice within kWindow.
  if (e.journaled_at && now - *e.journaled_at < kWindow) return std::nullopt;
  e.journaled_at = now;
  return begun;
}

std::optional<std::chrono::seconds> LoginThrottle::HeldFor(Map& map, const std::string& key,
                                                           TimePoint now) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  Entry& e = it->second;
  Prune(e, now);
  if (now >= e.held_until) return std::nullopt;
  // Whole seconds, rounded up: a client that waits as told is not refused again.
  auto left = std::chrono::ceil<std::chrono::seconds>(e.held_until - now);
  // With 0.2 seconds left the answer is 1.
  return std::max<std::chrono::seconds>(left, std::chrono::seconds(1));
}

void LoginThrottle::Sweep(Map& map, TimePoint now) {
  for (auto it = map.begin(); it != map.end();) {
    Entry& e = it->second;
    Prune(e, now);
    // An entry reported within kWindow is kept, since dropping it would let the key be reported
    // again too soon.
    const bool quiet = e.failures.empty() && now >= e.held_until &&
                       (!e.journaled_at || now - *e.journaled_at >= kWindow);
    // erase returns the next iterator, which is why the loop header has no increment.
    it = quiet ? map.erase(it) : std::next(it);
  }
}

std::optional<LoginThrottle::Refusal> LoginThrottle::Check(std::string_view login,
                                                           std::string_view address) {
  const TimePoint now = now_();
  const std::string l(login), a(address);
  MutexLock lock(mu_);
  Refusal out;
  // When both are held, the login's hold is the one reported.
  if (auto held = HeldFor(logins_, l, now)) {
    out.by = Held::kLogin;
    out.retry_after = *held;
    return out;
  }
  if (auto held = HeldFor(addresses_, a, now)) {
    out.by = Held::kAddress;
    out.retry_after = *held;
    return out;
  }
  return std::nullopt;
}

// A failure counts under both keys whatever the first one returns, so the result holds zero, one
// or two entries.
std::vector<LoginThrottle::HoldBegun> LoginThrottle::Failed(std::string_view login,
                                                            std::string_view address) {
  const TimePoint now = now_();
  std::vector<HoldBegun> out;
  MutexLock lock(mu_);
  if (auto begun = Fail(logins_, std::string(login), kLoginLimit, now)) {
    begun->by = Held::kLogin;
    out.push_back(*begun);
  }
  if (auto begun = Fail(addresses_, std::string(address), kAddressLimit, now)) {
    begun->by = Held::kAddress;
    out.push_back(*begun);
  }
  return out;
}

// The address keeps its failures: one good sign-in does not clear those made from it with other
// logins.
void LoginThrottle::Succeeded(std::string_view login) {
  MutexLock lock(mu_);
  logins_.erase(std::string(login));
}

}  // namespace acs::operatorapi
