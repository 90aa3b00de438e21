// The response writer of one request on a server connection: status, headers and body framing
// (Content-Length, chunked, or closing the connection), sent through the request's exchange.
// Internal to the HTTP server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/http/headers.h"
#include "common/http/response.h"

namespace acs::http::internal {

class Exchange;

class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(Exchange* ex) : ex_(ex) {}
  Headers& headers() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  int status() const override { return status_; }
  bool header_written() const override { return status_ != 0; }

  // Ends the answer after the handler returned. False when the connection must close.
  void Finish();
  bool close_after() const { return close_after_; }
  bool broken() const { return broken_; }
  bool headers_sent() const { return sent_header_; }

 private:
  std::string BuildHeader(bool final);
  bool Send(std::string data);
  bool SendBuffered();

  Exchange* ex_;
  Headers headers_;
  int status_ = 0;
  bool sent_header_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool broken_ = false;
  bool no_body_ = false;          // HEAD, or a status without a body
  int64_t declared_length_ = -1;  // Content-Length given by the handler
  uint64_t body_sent_ = 0;
  uint64_t head_bytes_ = 0;
  std::string buf_;
};

}  // namespace acs::http::internal
