// Seeded random sequences of field and operator events through the real engine and machines
// (sequence_rig.h), with the invariants checked after every step. A failing sequence prints its
// seed; SEQUENCE_SEED=<seed> replays that one alone. The longer run is bench_behavior_sequence.
#include <gtest/gtest.h>

#include <cstdlib>

#include "svc_behavior/internal/engine/sequence_rig.h"

namespace acs::behavior::engine::sequence {
namespace {

TEST(Sequences, NoSequenceBreaksTheInvariants) {
  std::vector<uint64_t> seeds;
  if (const char* one = std::getenv("SEQUENCE_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    for (uint64_t s = 1; s <= 12; ++s) seeds.push_back(s);
  }
  for (uint64_t seed : seeds) {
    Rig rig(seed);
    const char* episodes = std::getenv("SEQUENCE_EPISODES");
    const bool kept = rig.Run(episodes ? std::atoi(episodes) : 16);
    if (std::getenv("SEQUENCE_LOG")) std::printf("%s\n", rig.Report(true).c_str());
    EXPECT_TRUE(kept) << "seed " << seed << " (replay: SEQUENCE_SEED=" << seed << ")\n"
                      << rig.Report();
  }
}

}  // namespace
}  // namespace acs::behavior::engine::sequence
