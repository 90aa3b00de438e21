// Tests only: a stand-in back end on a free loopback port. Answers by method, path and query with
// the configured status and JSON body (404 "404 page not found" for anything else) and keeps every
// request it received, so a test can read what the behaviour service sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http/server.h"
#include "common/json/json.h"
#include "common/sync/mutex.h"
#include "common/text/base64.h"

namespace acs::behavior::engine::standin {

// Standard Base64 without padding, as the back end stores verifiers and salts.
inline std::string Base64Raw(const std::string& bytes) { return text::Base64RawStdEncode(bytes); }

struct SeenRequest {
  std::string method, path, query, body;
};

class StandInBack {
 public:
  struct Reply {
    int status = 200;
    json::Json body;
    std::string raw;  // sent as it is instead of `body` when not empty
    std::chrono::milliseconds delay{0};
    std::string content_type = "application/json";
    std::function<void()> before;  // run before the answer (outside the stand-in's lock) when set
  };

  StandInBack() {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, [this](http::ResponseWriter& w, http::Request& r) {
      auto body = r.ReadBody();
      ReleasableMutexLock lock(mu_);
      seen_.push_back({r.method, r.path, r.raw_query, body.ok() ? *body : ""});
      // The most particular route first: with the query, then by path alone.
      const std::string with_query = r.path + "?" + r.raw_query;
      auto it = routes_.find(r.method + " " + with_query);
      if (it == routes_.end()) it = routes_.find(with_query);
      if (it == routes_.end()) it = routes_.find(r.method + " " + r.path);
      if (it == routes_.end()) it = routes_.find(r.path);
      if (it == routes_.end()) {
        lock.Unlock();
        w.WriteHeader(404);
        (void)w.Write("404 page not found\n");
        return;
      }
      Reply a = it->second;
      lock.Unlock();
      if (a.before) a.before();
      if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
      w.headers().Set("Content-Type", a.content_type);
      w.WriteHeader(a.status);
      if (!a.raw.empty()) {
        (void)w.Write(a.raw);
      } else if (a.status != 204) {
        (void)w.Write(json::Write(a.body));
      }
    });
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { server_->Serve().IgnoreError(); });
  }
  ~StandInBack() {
    server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)).IgnoreError();
    thread_.join();
  }
  std::string URL() const { return "http://" + server_->BoundAddress(); }

  // `route` is a path (any method) or "METHOD path", either with "?query" to answer only that
  // query.
  void Set(const std::string& route, json::Json body) {
    Answer(route, {200, std::move(body), "", {}});
  }
  void Answer(const std::string& route, Reply a) {
    MutexLock lock(mu_);
    routes_[route] = std::move(a);
  }
  void Remove(const std::string& route) {
    MutexLock lock(mu_);
    routes_.erase(route);
  }
  // The requests received for that path, in arrival order.
  std::vector<SeenRequest> Seen(const std::string& path) {
    MutexLock lock(mu_);
    std::vector<SeenRequest> out;
    for (const auto& r : seen_)
      if (r.path == path) out.push_back(r);
    return out;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  Mutex mu_;
  std::map<std::string, Reply> routes_ GUARDED_BY(mu_);
  std::vector<SeenRequest> seen_ GUARDED_BY(mu_);
};

}  // namespace acs::behavior::engine::standin
