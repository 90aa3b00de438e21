// One request/response exchange on a server connection: the request built from the parsed head,
// its body read through the parser, the handler run with a ConnWriter, and what is left of the
// body drained so the connection can carry the next request. Internal to the HTTP server.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/hangup_watcher.h"
#include "common/http/request.h"
#include "common/http/server_impl.h"
#include "common/http/server_transport.h"
#include "common/status/status.h"

namespace acs::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

class ConnWriter;
class Exchange;

inline constexpr size_t kMaxDiscard =
    256 * 1024;  // unread request body drained to keep the connection

class ConnBody : public BodyReader {
 public:
  explicit ConnBody(Exchange* ex) : ex_(ex) {}
  Result<size_t> Read(char* buf, size_t n) override;
  void Detach() { ex_ = nullptr; }

 private:
  Exchange* ex_;
};

class Exchange {
 public:
  Exchange(ServerImpl& server, Transport& transport, SocketStream& stream,
           beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser, bool tls,
           const std::string& remote, WatchSlot& watch, ServerImpl::ConnRecord* rec)
      : server_(server),
        transport_(transport),
        stream_(stream),
        buffer_(buffer),
        parser_(parser),
        tls_(tls),
        remote_(remote),
        watch_(watch),
        rec_(rec) {}

  // Serves the parsed request. Returns whether the connection may carry another request.
  bool Run();

  Clock::time_point request_start;

  Result<size_t> ReadBody(char* buf, size_t n);
  bool WriteRaw(std::string_view data) { return transport_.WriteAll(data); }
  void OnClientGone() { state_->source.Cancel(); }
  bool BodyDone() const { return parser_.is_done(); }
  bool BodyRemainsLarge() const {
    if (parser_.is_done()) return false;
    auto left = parser_.content_length_remaining();
    return !left || *left > kMaxDiscard;
  }
  bool WantsClose() const { return !parser_.keep_alive() || server_.shutting_down(); }
  bool http11() const { return parser_.get().version() >= 11; }
  bool body_failed() const { return body_error_; }
  // The client waits for "100 Continue" that was never sent: its body will not follow.
  bool continue_pending() const { return expect_continue_ && !parser_.is_done(); }
  bool is_head() const { return parser_.get().method() == bhttp::verb::head; }

 private:
  void Watch() {
    if (!watching_ && !handler_done_) {
      watching_ = true;
      HangupWatcher::Arm(watch_, state_);
    }
  }

  ServerImpl& server_;
  Transport& transport_;
  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool tls_;
  const std::string& remote_;
  WatchSlot& watch_;
  ServerImpl::ConnRecord* rec_;
  std::shared_ptr<RequestState> state_;
  bool watching_ = false;
  bool handler_done_ = false;
  bool expect_continue_ = false;
  bool body_error_ = false;
  ConnWriter* writer_ = nullptr;

  friend class ConnWriter;
};

}  // namespace acs::http::internal
