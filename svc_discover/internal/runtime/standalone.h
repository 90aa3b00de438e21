#pragma once

namespace acs::discover::runtime {

// The program entry of svc_discover: options "-config" and "-instance"; returns the exit status.
int RunStandalone(int argc, char** argv);

}  // namespace acs::discover::runtime
