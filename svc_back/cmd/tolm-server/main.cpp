#include "svc_back/cmd/tolm-server/startup.h"

int main(int argc, char** argv) { return acs::back::RunCombinedServer(argc, argv); }
