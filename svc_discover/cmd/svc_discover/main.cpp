/*
 * Passes the process arguments to RunStandalone and returns its result as exit status.
 */
#include "svc_discover/internal/runtime/standalone.h"

int main(int argc, char** argv) { return acs::discover::runtime::RunStandalone(argc, argv); }
