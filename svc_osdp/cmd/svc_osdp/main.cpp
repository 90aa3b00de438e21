/*
 * Hands the command line to RunService and exits with its result.
 */
#include "svc_osdp/internal/service/service.h"

int main(int argc, char** argv) { return acs::osdpsvc::service::RunService(argc, argv); }
