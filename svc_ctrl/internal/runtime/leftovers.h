// Programs that an earlier supervisor of the same installation left running (it was killed with
// SIGKILL, or died, and a child outlived it). A new supervisor ends them before it starts its own,
// so that no two back ends, behaviour services or OSDP services of one installation run at once.
//
// A program is recognised by its command line: the leading arguments the supervisor gives it (the
// program path and "-config" with the configuration path, or the broker with "-c" and its file).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace acs::svcctrl::runtime {

struct Leftover {
  pid_t pid = 0;
  std::string program;  // the program path (first argument)
};

// Live processes other than this one whose command line begins with one of `prefixes`.
std::vector<Leftover> FindLeftovers(const std::vector<std::vector<std::string>>& prefixes);

// Sends SIGTERM to each, waits until all have ended or `grace` passed, then SIGKILL to the rest
// and waits for them a few seconds more. Processes are held by pidfd from before the first signal,
// so a pid reused meanwhile is never signalled. Returns the number still alive at the end.
int EndLeftovers(const std::vector<Leftover>& found, std::chrono::milliseconds grace);

}  // namespace acs::svcctrl::runtime
