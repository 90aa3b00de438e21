#include "tests/support/browser_script.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/testing/build_paths.h"
#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"

namespace acs::testing {

namespace {

namespace fs = std::filesystem;

std::string OnPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::string rest = path ? path : "";
  size_t at = 0;
  while (at <= rest.size()) {
    size_t colon = rest.find(':', at);
    if (colon == std::string::npos) colon = rest.size();
    std::string dir = rest.substr(at, colon - at);
    at = colon + 1;
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Playwright() { return BuildRoot() + "/webapp-work/node_modules"; }

}  // namespace

std::string BrowserScript::Chromium() {
  if (const char* e = ::getenv("ACS_CHROMIUM"); e != nullptr && *e != '\0') return e;
  if (std::string p = OnPath("chromium"); !p.empty()) return p;
  return ::access("/usr/bin/chromium", X_OK) == 0 ? "/usr/bin/chromium" : "";
}

std::string BrowserScript::Node() { return OnPath("node"); }

std::string BrowserScript::Missing() {
  if (Chromium().empty()) return "chromium is not installed (Debian package chromium)";
  if (Node().empty()) return "Node.js is not installed (Debian package nodejs)";
  if (!fs::exists(Playwright() + "/playwright-core/package.json"))
    return "playwright-core is not in " + Playwright() + " (target acs_webapp installs it)";
  return "";
}

bool BrowserScript::InCI() {
  const char* ci = ::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

BrowserRun BrowserScript::Run(const Options& o) {
  ::signal(SIGPIPE, SIG_IGN);
  BrowserRun run;
  TempDir temp("acs-browser");
  const std::string shots = BuildRoot() + "/browser";
  std::error_code ec;
  fs::create_directories(shots, ec);
  const std::string script =
      o.script.starts_with("/") ? o.script : SourceDir() + "/tests/browser/" + o.script;
  const std::string log = temp.path() + "/script.log";
  SpawnOptions s;
  s.argv = {Node(), script};
  s.argv.insert(s.argv.end(), o.args.begin(), o.args.end());
  for (const std::string& a :
       {std::string("--chromium"), Chromium(), std::string("--playwright"), Playwright(),
        std::string("--profile"), temp.path() + "/profile", std::string("--shots"), shots})
    s.argv.push_back(a);
  s.output_path = log;
  s.pipe_stdin = true;
  s.pipe_stdout = true;
  auto child = ChildProcess::Spawn(std::move(s));
  if (!child.ok()) {
    run.transcript = "cannot start node: " + child.status().message();
    return run;
  }
  FILE* to = ::fdopen(child->TakeStdin(), "w");
  FILE* from = ::fdopen(child->TakeStdout(), "r");
  char buf[8192];
  while (from != nullptr && std::fgets(buf, sizeof buf, from) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.starts_with("@")) {
      std::string reply = o.answer ? o.answer(line.substr(1)) : "no harness";
      if (o.transcribe_requests) run.transcript += "  > " + line.substr(1) + " -> " + reply + "\n";
      if (to != nullptr) {
        std::fputs((reply + "\n").c_str(), to);
        std::fflush(to);
      }
      continue;
    }
    run.transcript += line + "\n";
  }
  if (to != nullptr) std::fclose(to);
  if (from != nullptr) std::fclose(from);
  run.status = child->Wait(o.limit);
  std::ifstream f(log);
  std::string err((std::istreambuf_iterator<char>(f)), {});
  if (!err.empty()) {
    if (err.size() > 6000) err = err.substr(err.size() - 6000);
    run.transcript += "---- script errors ----\n" + err;
  }
  return run;
}

}  // namespace acs::testing
