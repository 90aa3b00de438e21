// MultipartReader: reads a "multipart/form-data" (or any multipart) body part by part, streaming,
// without holding the body in memory.
//
//   ACS_ASSIGN_OR_RETURN(auto mr, NewMultipartReader(req, {.max_part_bytes = 64 << 20}));
//   for (;;) {
//     ACS_ASSIGN_OR_RETURN(bool more, mr.NextPart());
//     if (!more) break;
//     // mr.part().FormName(), mr.part().FileName(), mr.Read(buf, n) until 0
//   }
//
// Limits: each part's data may hold at most `max_part_bytes`, the headers of one part at most
// `max_header_bytes`, the whole body (boundaries and headers included) at most `max_total_bytes`,
// and there may be at most `max_parts` parts. Passing a limit fails with kResourceExhausted; a
// malformed body with kInvalidArgument; body read errors are passed on. After an error the reader
// is unusable. Not thread-safe; the BodyReader must outlive the MultipartReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http/headers.h"
#include "common/http/request.h"
#include "common/status/status.h"

namespace acs::http {

struct MultipartLimits {
  uint64_t max_part_bytes = 32 << 20;
  uint64_t max_total_bytes = 64 << 20;
  size_t max_header_bytes = 16 << 10;
  size_t max_parts = 1000;
};

struct MultipartPart {
  Headers headers;
  // The "name" parameter of Content-Disposition: form-data ("" when none).
  std::string FormName() const;
  // The "filename" parameter, reduced to its last path element ("" when none).
  std::string FileName() const;
};

class MultipartReader {
 public:
  MultipartReader(BodyReader& body, std::string boundary, MultipartLimits limits = {});

  // Moves to the next part (skipping what is left of the current one). False at the end.
  Result<bool> NextPart();
  const MultipartPart& part() const { return part_; }
  // Reads data of the current part; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the current part (bounded by max_part_bytes).
  Result<std::string> ReadAll();

 private:
  Status Fill();  // reads more body bytes into buf_
  Result<bool> ReadBoundaryLine(bool first);
  Status ReadPartHeaders();

  BodyReader& body_;
  std::string dash_boundary_;  // "--" + boundary
  std::string delimiter_;      // "\r\n--" + boundary
  MultipartLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  bool body_eof_ = false;
  uint64_t total_ = 0;
  uint64_t part_bytes_ = 0;
  size_t parts_ = 0;
  bool in_part_ = false;
  bool part_done_ = false;
  bool finished_ = false;
  bool started_ = false;
  Status error_;
  MultipartPart part_;
};

// The boundary parameter of a multipart Content-Type; kInvalidArgument when the type is not
// multipart or has no boundary.
Result<std::string> MultipartBoundary(std::string_view content_type);

// A reader over the request's body, boundary taken from its Content-Type.
Result<MultipartReader> NewMultipartReader(Request& r, MultipartLimits limits = {});

// Parameters of a header value such as `form-data; name="file"; filename="a.bin"` (names lower
// case; quoted values unquoted).
std::string HeaderParam(std::string_view value, std::string_view name);

}  // namespace acs::http
