// Answers of plain reads of one store, kept until the store's next commit.
//
// An answer made only from what a read of the store returned is the same while no commit has
// reached the store since it was made, so reading again would give the same bytes. The answer
// is kept with the store's commit count taken before its read began; it is handed out only while
// the count is still that one. Every commit counts (on any pooled connection, by any request or
// start-up step), and the store counts a commit both when it starts and once readers can see it,
// so an answer read while a commit was on its way is never handed out after it.
//
// Bounded: at most kMaxAnswers answers and kMaxBytes bytes in all (an answer larger than
// kMaxAnswerBytes is not kept); when full, every kept answer is dropped. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/sync/mutex.h"

namespace acs::db {

class KeptReads {
 public:
  static constexpr size_t kMaxAnswers = 256;
  static constexpr size_t kMaxAnswerBytes = 1 << 20;
  static constexpr size_t kMaxBytes = 8 << 20;

  // The answer kept for `key` at the commit count `commits`; null when there is none.
  std::shared_ptr<const std::string> Find(const std::string& key, uint64_t commits) const
      EXCLUDES(mu_);
  // Keeps `body` as the answer for `key` read at the commit count `commits` (taken before the
  // read).
  void Keep(std::string key, uint64_t commits, std::string body) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  uint64_t commits_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> answers_ GUARDED_BY(mu_);
};

}  // namespace acs::db
