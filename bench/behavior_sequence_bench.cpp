// The longer run of the behaviour service's sequence test: many seeded random sequences of field
// and operator events through the real engine and machines (svc_behavior's sequence_rig.h), the
// invariants checked after every step. Prints the seeds run, the time they took, and for every
// kind of violation found how many sequences showed it and the first seed that did (replay one
// with SEQUENCE_SEED=<seed> and the sequence test). Exit status 1 when any sequence failed.
//
//   bench_behavior_sequence [sequences=200] [first seed=1000] [episodes=24]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "svc_behavior/internal/engine/sequence_rig.h"

int main(int argc, char** argv) {
  using namespace acs::behavior::engine::sequence;
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const uint64_t first = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const int episodes = argc > 3 ? std::atoi(argv[3]) : 24;
  std::map<std::string, std::pair<int, uint64_t>> found;  // kind -> sequences, first seed
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t seed = first; seed < first + count; ++seed) {
    Rig rig(seed);
    if (rig.Run(episodes)) continue;
    ++failed;
    for (const auto& [kind, where] : rig.Violations()) {
      auto& f = found[kind];
      if (f.first++ == 0) f.second = seed;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("sequences %llu (seeds %llu..%llu, %d episodes each) in %.1f s: %d failed\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(first + count - 1), episodes, secs, failed);
  for (const auto& [kind, f] : found)
    std::printf("  %-70s %5d sequences, first seed %llu\n", kind.c_str(), f.first,
                static_cast<unsigned long long>(f.second));
  return failed == 0 ? 0 : 1;
}
