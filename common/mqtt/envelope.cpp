/*
 * Builds and reads the JSON envelope around MQTT payloads, and makes the trace ids it can carry.
 * There are two writers because the member order differs: one follows the order of assignment, the
 * other lists its members in ascending key order. The reader accepts either, since it looks
 * members up by name. Nothing is shared between calls.
 */
#include "common/mqtt/envelope.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/text/text.h"

namespace acs::mqtt {
namespace {

// Fills buf from the kernel's cryptographic random source; aborts when there is none, since
// predictable ids would be worse than no process.
void RandomBytes(unsigned char* buf, size_t n) {
  // Counts the bytes filled so far across both sources, so the fallback continues where getrandom
  // stopped.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // A signal only interrupted the call; any other failure moves on to the device file.
    if (r < 0 && errno == EINTR) continue;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    while (got < n) {
      ssize_t rr = ::read(fd, buf + got, n - got);
      if (rr < 0 && errno == EINTR) continue;
      // End of file counts as failure too, or the loop would never end.
      if (rr <= 0) std::abort();
      got += static_cast<size_t>(rr);
    }
    ::close(fd);
  }
}

}  // namespace

std::string BuildEnvelope(const EnvelopeFields& f) {
  json::Json env = json::Json::object();
  env["schema"] = f.schema;
  // The order of these assignments is the order of the members in the text.
  env["ts"] = f.ts.empty() ? text::FormatRFC3339Nano(std::chrono::system_clock::now()) : f.ts;
  env["controllerSerial"] = f.controller_serial;
  env["source"] = f.source;
  if (!f.trace_id.empty()) env["traceId"] = f.trace_id;
  env["payload"] = f.payload;
  return json::Write(env);
}

std::string BackendEnvelope(std::string_view controller_serial, const json::Json& payload) {
  return BackendEnvelope(controller_serial, payload, std::chrono::system_clock::now());
}

std::string BackendEnvelope(std::string_view controller_serial, const json::Json& payload,
                            std::chrono::system_clock::time_point now) {
  // The caller passes the time in, so the whole text can be predicted.
  return json::Write(json::FromMap({
      {"controllerSerial", std::string(controller_serial)},
      {"payload", payload},
      {"schema", std::string(kEnvelopeSchema)},
      {"source", std::string(kBackendSource)},
      {"ts", text::FormatRFC3339Nano(now)},
  }));
}

Result<Envelope> ParseEnvelope(std::string_view text) {
  // Only the first value is read; text after it is no error.
  ACS_ASSIGN_OR_RETURN(json::Json doc, json::ParseFirst(text));
  if (!doc.is_object()) {
    // The reader reads a top null as an empty object; an envelope must be an object.
    return InvalidArgumentError("mqtt envelope: not a JSON object");
  }
  Envelope e;
  json::ObjectReader r(doc, json::kLenient);
  r.Str("schema", &e.schema);
  r.Str("ts", &e.ts);
  r.Str("controllerSerial", &e.controller_serial);
  r.Str("source", &e.source);
  r.Str("traceId", &e.trace_id);
  r.Raw("payload", &e.payload);
  // A member of the wrong type, such as a number for controllerSerial, is reported here.
  ACS_RETURN_IF_ERROR(r.Finish());
  return e;
}

std::string NewTraceId(std::string_view prefix) {
  unsigned char b[8];
  RandomBytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out.push_back('-');
  for (unsigned char c : b) {
    // High half first, so 0x0a gives "0a" and eight bytes always give 16 digits.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

}  // namespace acs::mqtt
