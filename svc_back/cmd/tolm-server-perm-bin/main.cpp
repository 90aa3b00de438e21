/*
 * Passes the command line to RunStandalone and exits with its result.
 */
#include "svc_back/internal/standalone/programs.h"

int main(int argc, char** argv) { return acs::permapi::RunStandalone(argc, argv); }
