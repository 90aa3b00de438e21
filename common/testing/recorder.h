// ResponseRecorder and NewRequest: run a handler in-process, without sockets (for handler tests).
//
//   testing::ResponseRecorder rec;
//   http::Request req = testing::NewRequest("POST", "/api/v1/lines?x=1", R"({"name":"a"})");
//   handler(rec, req);
//   EXPECT_EQ(rec.code(), 201);
//
// The recorder keeps the status, the headers as they were when the status went out, the body and
// the number of flushes. Not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/http/request.h"
#include "common/http/response.h"

namespace acs::testing {

class ResponseRecorder : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  int status() const override { return status_; }
  bool header_written() const override { return status_ != 0; }

  // The status as a client would see it: 200 when the handler wrote nothing and set nothing.
  int code() const { return status_ == 0 ? 200 : status_; }
  // Headers frozen when the status was set (the live map when it was not).
  const http::Headers& result_headers() const { return status_ == 0 ? headers_ : snapshot_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  http::Headers headers_;
  http::Headers snapshot_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// A request for `target` ("/path?query") with `body`, as a server would pass it on: method, path
// (decoded), raw_query, Host "example.com", remote_addr "192.0.2.1:1234", proto "HTTP/1.1".
http::Request NewRequest(std::string method, std::string target, std::string body = "");

}  // namespace acs::testing
