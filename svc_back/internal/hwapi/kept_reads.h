// The hardware API's plain reads keep their answers until the configuration store's next commit
// (a GET of a list or a record of the configuration reads only that store): the store's kept
// answers, db::KeptReads.
#pragma once

#include "svc_back/internal/db/kept_reads.h"

namespace acs::hwapi {

using KeptReads = db::KeptReads;

}  // namespace acs::hwapi
