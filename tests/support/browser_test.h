// BrowserTest: the fixture of the browser tests. They need chromium, Node.js and the build's
// playwright-core; without one of them a test is skipped, except in CI, where that is a failure.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/browser_script.h"

namespace acs::testing {

class MainRoad;

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = BrowserScript::Missing();
    if (missing.empty()) return;
    if (BrowserScript::InCI()) FAIL() << "the browser tests cannot run: " << missing;
    GTEST_SKIP() << missing;
  }

  // Runs `script`'s `phase` against a fresh back end and broker of its own, signed in as the
  // first administrator; the run must succeed (the back end's log is shown when it does not).
  static void RunOnAFreshBackEnd(const std::string& script, const std::string& phase);

  // The answer to a script's request about the field, when it is one: "card <code>" presents the
  // card at the simulated reader ("ok" or why not), "relay" says whether the lock relay is on.
  static std::optional<std::string> AnswerFieldRequest(MainRoad& road, const std::string& request);
};

}  // namespace acs::testing
