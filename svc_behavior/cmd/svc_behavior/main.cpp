/*
 * Hands the command line to RunStandalone and exits with its result.
 */
#include "svc_behavior/internal/engine/standalone.h"

int main(int argc, char** argv) { return acs::behavior::engine::RunStandalone(argc, argv); }
