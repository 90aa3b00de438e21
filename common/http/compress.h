// Compression of answers for clients that accept gzip.
//
//   mux handler = http::CompressLargeJson(std::move(handler));
//
// CompressLargeJson sends a JSON answer of at least `min_bytes` gzip-compressed when the request's
// Accept-Encoding takes gzip ("Content-Encoding: gzip", "Vary: Accept-Encoding"). It holds the
// body back until the handler returns and knows nothing of what the handler does: an answer that
// is not JSON, not a 200, already encoded, flushed early (a stream) or small goes out as written.
// The file server serves a file's precompressed sibling (name + ".gz") the same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/http/request.h"
#include "common/http/response.h"

namespace acs::http {

// Whether an Accept-Encoding value takes gzip (a "gzip" or "*" coding without "q=0").
bool AcceptsGzip(std::string_view accept_encoding);

// `data` as one gzip member at zlib's `level` (1, the fastest, by default: answers are made per
// request); empty when the compressor fails.
std::string Gzip(std::string_view data, int level = 1);

inline constexpr size_t kCompressMinBytes = 8 * 1024;

Handler CompressLargeJson(Handler next, size_t min_bytes = kCompressMinBytes);

}  // namespace acs::http
