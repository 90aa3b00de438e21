// A page of another origin on the controller's host cannot make a signed-in operator's browser
// create anything, by form or by fetch; the console's own writes still work. The script
// cross_site_e2e.mjs runs in Debian's headless chromium against a fresh back end.
//
// Without chromium or Node.js the test is skipped, except in CI, where that is a failure.
#include <gtest/gtest.h>

#include "tests/support/browser_test.h"

namespace acs {
namespace {

using CrossSiteBrowserTest = testing::BrowserTest;

TEST_F(CrossSiteBrowserTest, APageOfAnotherPortCreatesNothing) {
  RunOnAFreshBackEnd("cross_site_e2e.mjs", "cross-site");
}

}  // namespace
}  // namespace acs
