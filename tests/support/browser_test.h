// BrowserTest: the fixture of the browser tests. They need chromium, Node.js and the build's
// playwright-core; without one of them a test is skipped, except in CI, where that is a failure.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "tests/support/browser_script.h"

namespace acs::testing {

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = BrowserScript::Missing();
    if (missing.empty()) return;
    if (BrowserScript::InCI()) FAIL() << "the browser tests cannot run: " << missing;
    GTEST_SKIP() << missing;
  }
};

}  // namespace acs::testing
