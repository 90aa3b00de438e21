/*
 * Passes the command line to RunStandalone and returns its exit code.
 */
#include "svc_ctrl/internal/runtime/runtime.h"

int main(int argc, char** argv) { return acs::svcctrl::runtime::RunStandalone(argc, argv); }
