/*
 * Hands the arguments to RunCombinedServer and exits with its result.
 */
#include "svc_back/cmd/tolm-server/startup.h"

int main(int argc, char** argv) { return acs::tolm_server::RunCombinedServer(argc, argv); }
