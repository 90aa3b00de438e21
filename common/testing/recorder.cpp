/*
 * Keeps a handler's response in memory and builds the request to hand to it. The first status, set
 * outright or implied as 200 by a body write or a flush, freezes a copy of the headers; status 0
 * stands for "nothing sent yet".
 */
#include "common/testing/recorder.h"

#include <memory>

namespace acs::testing {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  snapshot_ = headers_;
}

bool ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return true;
}

bool ResponseRecorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  return true;
}

http::Request NewRequest(std::string method, std::string target, std::string body) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  std::string path = target.substr(0, q);
  // Without a '?', q is npos: path took the whole target above.
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  auto decoded = http::PathUnescape(path);
  r.path = decoded.ok() ? *decoded : path;
  r.host = "example.com";
  r.headers.Set("Host", "example.com");
  r.remote_addr = "192.0.2.1:1234";
  // Read before the next line moves body away.
  r.content_length = static_cast<int64_t>(body.size());
  r.SetBody(std::make_shared<http::StringBodyReader>(std::move(body)));
  return r;
}

}  // namespace acs::testing
