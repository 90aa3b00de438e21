// The envelope that wraps every MQTT payload of the system:
//
//   {"schema":"v1","ts":"2026-12-15T05:41:02.5Z","controllerSerial":"123","source":"svc_osdp",
//    "traceId":"dev-0123456789abcdef","payload":{...}}
//
// `ts` is RFC 3339 in UTC with up to nine fraction digits; `traceId` is written only when set
// (commands that expect a result, and their results). The back end writes its envelopes from a
// map, so its members come out in ascending key order (BackendEnvelope).
//
// All functions are thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/status/status.h"

namespace acs::mqtt {

inline constexpr std::string_view kEnvelopeSchema = "v1";
inline constexpr std::string_view kBackendSource = "svc_back";

struct EnvelopeFields {
  std::string schema = std::string(kEnvelopeSchema);
  std::string ts;  // empty: now, as FormatRFC3339Nano
  std::string controller_serial;
  std::string source;
  std::string trace_id;  // empty: the member is left out
  json::Json payload;    // null unless set
};

// Members in the order schema, ts, controllerSerial, source, traceId (when set), payload.
std::string BuildEnvelope(const EnvelopeFields& fields);

// The back end's form: controllerSerial, payload, schema "v1", source "svc_back", ts (now or
// `now`), in that (sorted) order. The payload is written as it is built.
std::string BackendEnvelope(std::string_view controller_serial, const json::Json& payload);
std::string BackendEnvelope(std::string_view controller_serial, const json::Json& payload,
                            std::chrono::system_clock::time_point now);

struct Envelope {
  std::string schema;
  std::string ts;
  std::string controller_serial;
  std::string source;
  std::string trace_id;
  json::Json payload;  // null when absent
};

// Reads the first JSON value of `text` as an envelope. Member names match in any letter case,
// unknown members are ignored, missing ones stay empty. Errors (kInvalidArgument): the JSON
// reader's syntax errors, a top value that is not an object, a member of the wrong type.
Result<Envelope> ParseEnvelope(std::string_view text);

// prefix + "-" + 16 lower-case hex digits from the system's cryptographic random source.
std::string NewTraceId(std::string_view prefix);

}  // namespace acs::mqtt
