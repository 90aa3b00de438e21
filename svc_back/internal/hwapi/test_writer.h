// A ResponseWriter for the package's tests: keeps the status (200 on a first write without one),
// the headers and the body. Single-threaded.
#pragma once

#include <string>
#include <string_view>

#include "common/http/response.h"
#include "common/json/json.h"

namespace acs::hwapi {

class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body += data;
    return true;
  }
  bool Flush() override { return true; }
  int status() const override { return status_; }
  bool header_written() const override { return status_ != 0; }
  json::Json JSON() const { return json::ParseFirst(body).value(); }

  std::string body;

 private:
  http::Headers headers_;
  int status_ = 0;
};

}  // namespace acs::hwapi
