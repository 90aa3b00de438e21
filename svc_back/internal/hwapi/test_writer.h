// The package tests' writer: the shared response recorder with the body parsed as JSON.
// Single-threaded.
#pragma once

#include "common/json/json.h"
#include "common/testing/recorder.h"

namespace acs::hwapi {

class RecordingWriter : public testing::ResponseRecorder {
 public:
  json::Json JSON() const { return json::ParseFirst(body()).value(); }
};

}  // namespace acs::hwapi
