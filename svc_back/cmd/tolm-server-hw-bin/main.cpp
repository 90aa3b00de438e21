/*
 * Runs the hardware program with the command line it was given.
 */
#include "svc_back/internal/standalone/programs.h"

int main(int argc, char** argv) {
  return acs::standalone::RunProgram(acs::standalone::kHardwareProgram, argc, argv);
}
