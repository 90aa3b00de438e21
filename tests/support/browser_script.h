// BrowserScript: a Node.js script of tests/browser/ that drives Debian's headless chromium, run
// for the browser tests and the browser benchmark.
//
//   BrowserScript::Options o;
//   o.script = "webapp_e2e.mjs";
//   o.args = {"--phase", "site", "--url", base};
//   o.answer = [&](const std::string& request) { return request == "relay" ? "on" : "?"; };
//   BrowserRun run = BrowserScript::Run(o);
//
// The script gets, besides `args`, --chromium (the browser), --playwright (node_modules holding
// playwright-core, which the build installs from the web application's lock file), --profile (a
// fresh user data directory) and --shots (<build>/browser, where it leaves its screenshots). A
// line the script writes that begins with "@" is a request: `answer` gets the rest and its
// result goes back as one line on the script's input. Every other line is the script's output,
// kept in the run's transcript; its error output goes to a log file whose tail is appended there.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace acs::testing {

struct BrowserRun {
  int status = -1;         // the script's exit status; -1 when it did not end in time
  std::string transcript;  // its output lines and the tail of its error output
};

class BrowserScript {
 public:
  struct Options {
    std::string script;  // a file of tests/browser/ (or an absolute path)
    std::vector<std::string> args;
    std::function<std::string(const std::string&)> answer;
    std::chrono::milliseconds limit = std::chrono::minutes(4);
    bool transcribe_requests = true;  // the requests and their answers go into the transcript
  };

  // The chromium to drive: $ACS_CHROMIUM, else "chromium" on the search path, else
  // /usr/bin/chromium; empty when there is none.
  static std::string Chromium();
  // Node.js on the search path; empty when there is none.
  static std::string Node();
  // Why the browser scripts cannot run here (no chromium, no Node.js, no playwright-core in the
  // build's web application packages); empty when they can.
  static std::string Missing();
  // Whether the run is CI's, where a missing browser is a failure rather than a skip.
  static bool InCI();

  static BrowserRun Run(const Options& o);
};

}  // namespace acs::testing
