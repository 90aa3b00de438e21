// The permission slice's body writer, shared by the build (which keeps the body's pieces) and the
// document writer.
#pragma once

#include "svc_back/internal/permapi/slice.h"

namespace acs::permapi {

// Writes every member after generatedAt, the writer standing inside the document object.
void WriteSliceBody(const PermSlice& s, json::StreamWriter& w);

}  // namespace acs::permapi
