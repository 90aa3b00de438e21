/*
 * Starts a real HTTP server on a loopback port for each test, speaks to it with raw bytes or curl,
 * and checks both what the client receives and what the handler saw. Handlers run on the server's
 * threads while the test body runs on its own, so the two meet only through atomics, promises,
 * gates and mutex-guarded structs. Locals that a handler captures are declared before the server,
 * so they outlive it, and the clients come after it and close first. The waits for an outcome
 * carry their own time limits, so a server that hangs mostly shows up as a failed expectation.
 */
#include "common/http/server.h"
#include "common/testing/wait.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/http/mux.h"
#include "common/log/log.h"
#include "common/sync/mutex.h"
#include "common/testing/raw_http.h"

namespace acs::http {
namespace {

using namespace std::chrono_literals;
using ::acs::testing::RawHttpClient;
using ::acs::testing::RawResponse;

// A server on a loopback port serving `handler` until the test ends.
class TestServer {
 public:
  // Overwrites `addr` and `base_cancel` whatever the caller set; the other options pass through
  // untouched.
  explicit TestServer(Handler handler, ServerOptions opts = {}) {
    // Port 0 lets the system pick a free port, so tests don't collide; `addr()` reports the one
    // actually bound.
    opts.addr = "127.0.0.1:0";
    opts.base_cancel = base_.token();
    server_ = std::make_unique<Server>(opts, std::move(handler));
    // Listening happens on this thread before Serve starts on another. The port is therefore known
    // when the constructor returns, and a client that connects before Serve runs waits in the
    // listen queue. The check below is EXPECT because ASSERT contains a `return` that a
    // constructor cannot use.
    Status s = server_->Listen();
    EXPECT_TRUE(s.ok()) << s.message();
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  ~TestServer() {
    // Shutdown has to come first: it makes Serve return, and `get()` would otherwise block. The
    // future is no longer valid when a test has already taken Serve's result, hence the check.
    server_->Shutdown(std::chrono::steady_clock::now() + 2s).IgnoreError();
    if (serve_.valid()) serve_.get().IgnoreError();
  }

  std::string addr() const { return server_->BoundAddress(); }
  Server& server() { return *server_; }
  CancelSource& base() { return base_; }
  std::future<Status>& serve_result() { return serve_; }

 private:
  // Declaration order matters here: members are destroyed in reverse, so the Serve future goes
  // first, then the server, and last the cancel source whose token the server was given.
  CancelSource base_;
  std::unique_ptr<Server> server_;
  std::future<Status> serve_;
};

// `extra` must be whole header lines, each with its own CRLF, because the final CRLF added here is
// the blank line that ends the head. Get("/last", "Connection: close\r\n") gives a complete
// request with two headers.
std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A one-shot gate a handler waits on.
class Gate {
 public:
  // Nothing sets `open_` back, so a gate stays open: later waits return at once and opening it
  // again changes nothing.
  void Open() {
    MutexLock l(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  // Returns true once the gate is open and false if `d` runs out first. The end time is fixed
  // before the loop, so spurious wake-ups don't lengthen the wait, and returning `open_` counts an
  // opening that coincides with the time-out.
  bool Wait(std::chrono::milliseconds d = 5s) {
    MutexLock l(mu_);
    const auto until = std::chrono::steady_clock::now() + d;
    while (!open_ && cv_.WaitUntil(mu_, until)) {
    }
    return open_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

TEST(ServerTest, KeepAliveCarriesSeveralRequestsAndPipelining) {
  std::atomic<int> calls{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.headers().Set("Content-Type", "text/plain");
    w.Write("path=" + r.path + " q=" + r.Query("x"));
  });
  RawHttpClient c(ts.addr());
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 3; ++i) {
    // Covers query decoding as well: in `x=%41+b` the escape %41 is "A" and the plus sign is a
    // space, so the handler sees "A b".
    ASSERT_TRUE(c.Send(Get("/a/" + std::to_string(i) + "?x=%41+b")));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "path=/a/" + std::to_string(i) + " q=A b");
    // The handler sets no length; the server works it out from what was written. HTTP/1.1
    // connections persist by default, so no Connection header is expected either.
    EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(r->body.size()));
    EXPECT_FALSE(r->headers.Has("Connection"));
    EXPECT_TRUE(r->headers.Has("Date"));
  }
  // Two requests in one write.
  ASSERT_TRUE(c.Send(Get("/p1") + Get("/p2")));
  // Pipelined answers carry nothing that names their request, so they must come back in the order
  // of the requests.
  auto r1 = c.ReadResponse();
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "path=/p1 q=");
  EXPECT_EQ(r2->body, "path=/p2 q=");
  // Three requests from the loop and two from the pipelined write make five; "/last" has not been
  // sent yet.
  EXPECT_EQ(calls.load(), 5);
  // "Connection: close" from the client ends the connection after the answer.
  ASSERT_TRUE(c.Send(Get("/last", "Connection: close\r\n")));
  auto r3 = c.ReadResponse();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, HeadHasHeadersOnlyAndKeepsTheConnection) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("hello");
  });
  RawHttpClient c(ts.addr());
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The flag tells the client not to wait for a body. The answer announces 5 bytes, the length of
  // "hello", and a client that waited for them would stall.
  auto r = c.ReadResponse(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Length"), "5");
  ASSERT_TRUE(c.Send(Get("/y")));
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "hello");  // nothing of the HEAD answer's body was sent in between
}

TEST(ServerTest, AnswersWithoutBodyAndDefaultStatus) {
  Mux mux;
  mux.Handle("/empty", [](ResponseWriter& w, Request&) {});
  mux.Handle("/nocontent", [](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    // A 204 answer has no body, so the write is refused. This expectation runs on a server thread,
    // inside the handler.
    EXPECT_FALSE(w.Write("x"));
  });
  mux.Handle("/sniff",
             [](ResponseWriter& w, Request&) { w.Write("<html><body>hi</body></html>"); });
  mux.Handle("/declared", [](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Length", "3");
    EXPECT_TRUE(w.Write("abc"));
    // The declared 3 bytes are used up by "abc", so a fourth is refused. Had it been sent, the
    // client would read "d" as the start of the next pipelined answer.
    EXPECT_FALSE(w.Write("d"));
  });
  TestServer ts(mux.AsHandler());
  RawHttpClient c(ts.addr());
  // All five requests share one connection and one write, so an answer with wrong framing would
  // also spoil the ones read after it.
  ASSERT_TRUE(c.Send(Get("/empty") + Get("/nocontent") + Get("/sniff") + Get("/declared") +
                     Get("/nothing")));
  auto a = c.ReadResponse();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->headers.Get("Content-Length"), "0");
  auto b = c.ReadResponse();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 204);
  EXPECT_FALSE(b->headers.Has("Content-Length"));
  auto s = c.ReadResponse();
  ASSERT_TRUE(s);
  // The handler set no Content-Type; the server derived this one from the first bytes of the body.
  EXPECT_EQ(s->headers.Get("Content-Type"), "text/html; charset=utf-8");
  auto d = c.ReadResponse();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->body, "abc");
  auto n = c.ReadResponse();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 404);
  EXPECT_EQ(n->body, "404 page not found\n");
  EXPECT_EQ(n->headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServerTest, FlushedStreamArrivesPieceByPiece) {
  // Holds the handler between its two pieces, which proves that the first one left the server by
  // the flush and not because the handler had finished.
  Gate second;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.headers().Set("Content-Type", "text/event-stream; charset=utf-8");
    w.WriteHeader(200);
    w.Write(": ok\n\n");
    EXPECT_TRUE(w.Flush());
    second.Wait();
    w.Write("data: 1\n\n");
    EXPECT_TRUE(w.Flush());
  });
  RawHttpClient c(ts.addr());
  ASSERT_TRUE(c.Send(Get("/sse")));
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  // At the first flush the total length is still unknown, so the answer goes out in chunks and
  // carries no Content-Length.
  EXPECT_NE(head->find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(head->find("Content-Length"), std::string::npos);
  // The first piece is readable while the handler still waits.
  auto first = c.ReadUntil(": ok\n\n\r\n");
  ASSERT_TRUE(first);
  // Each chunk is its size in hex, CRLF, the data, CRLF. ": ok\n\n" is 6 bytes and "data: 1\n\n"
  // is 9; the zero-size chunk, sent once the handler returns, ends the body.
  EXPECT_EQ(*first, "6\r\n: ok\n\n\r\n");
  second.Open();
  auto rest = c.ReadUntil("0\r\n\r\n");
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "9\r\ndata: 1\n\n\r\n0\r\n\r\n");
  // The connection stays usable.
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  second.Open();
  EXPECT_TRUE(c.ReadResponse(true));
}

TEST(ServerTest, Http10StreamEndsWithTheConnection) {
  TestServer ts([](ResponseWriter& w, Request&) {
    w.Write("part1 ");
    w.Flush();
    w.Write("part2");
  });
  RawHttpClient c(ts.addr());
  // HTTP/1.0 has no chunked encoding, so a flushed answer of unknown length can only be ended by
  // closing the connection, which is how the client knows that "part2" was the last piece.
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line.substr(0, 8), "HTTP/1.0");
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "part1 part2");
}

TEST(ServerTest, ClientDisconnectCancelsTheRequest) {
  std::promise<bool> cancelled;
  Gate started;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.Write(": ok\n\n");
    w.Flush();
    started.Open();
    // WaitFor gives true when the cancellation comes and false after 10 s, so the promise tells
    // the two apart. A promise takes one value only, so this handler must run just once.
    cancelled.set_value(r.cancel.WaitFor(10s));
  });
  {
    RawHttpClient c(ts.addr());
    ASSERT_TRUE(c.Send(Get("/sse")));
    ASSERT_TRUE(c.ReadUntil(": ok"));
    ASSERT_TRUE(started.Wait());
  }  // closes the socket
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(ServerTest, HangupsCancelOnlyTheRequestThatRunsWhenOrAfterTheyCome) {
  // "/quick" answers at once and reports whether it was cancelled; "/wait" waits for its
  // cancellation.
  TestServer ts([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      // Blocks until the hang-up is noticed, so the body tells whether the cancellation reached
      // this request or the 10 s simply ran out.
      bool got = r.cancel.WaitFor(10s);
      w.Write(got ? "cancelled" : "not cancelled");
      return;
    }
    w.Write(r.cancel.cancelled() ? "cancelled" : "running");
  });
  {
    // Requests on a kept-alive connection are not cancelled by the ones before them.
    RawHttpClient c(ts.addr());
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(c.Send(Get("/quick")));
      auto resp = c.ReadResponse();
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->body, "running");
    }
  }
  {
    // A hang-up that comes before the request runs (the client half-closes right after sending
    // it) cancels it as soon as it starts.
    RawHttpClient c(ts.addr());
    ASSERT_TRUE(c.Send(Get("/wait")));
    // Closes only the sending side. The server sees the end of input, yet the client can still
    // read the answer that reports the cancellation.
    c.ShutdownWrite();
    auto resp = c.ReadResponse();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->body, "cancelled");
  }
}

TEST(ServerTest, StalledClientsFailTheWriteAtTheTimeOutOrWhenTheRequestIsCancelled) {
  // A client that never reads a stream: the writer's thread is freed by the write time-out, or
  // by the cancellation of its request (shutdown) long before that.
  struct Case {
    const char* what;
    std::chrono::milliseconds write_timeout;
    bool cancel_base;
  } cases[] = {
      {"write time-out", 200ms, false},
      {"shutdown cancels", std::chrono::minutes(10), true},
  };
  for (const auto& c : cases) {
    std::promise<bool> ended;  // the handler's write failed; whether its request was cancelled
    Gate writing;
    ServerOptions opts;
    opts.write_timeout = c.write_timeout;
    TestServer ts(
        [&](ResponseWriter& w, Request& r) {
          // The client never reads, so repeated 64 KiB pieces fill the socket buffers on both ends
          // until the socket takes nothing more and the write has to wait.
          const std::string chunk(64 * 1024, 'x');
          writing.Open();
          while (w.Write(chunk) && w.Flush()) {
          }
          // Reached only after a failed write or flush. The request is expected to be cancelled in
          // both cases, including the one where nothing but the write time-out ended it.
          ended.set_value(r.cancel.cancelled());
        },
        opts);
    RawHttpClient client(ts.addr());
    ASSERT_TRUE(client.Send(Get("/stream")));
    ASSERT_TRUE(writing.Wait());
    // With a write time-out of ten minutes, only this cancellation can free the writer within the
    // 20 s allowed below. A waiting write looks for it every 100 ms.
    if (c.cancel_base) ts.base().Cancel();
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << c.what;
    EXPECT_TRUE(f.get()) << c.what;
  }
}

TEST(ServerTest, ShutdownSignalEndsStreamsAndServeReturnsOk) {
  std::atomic<int> ended{0};
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.Write(": ok\n\n");
    w.Flush();
    // WaitFor returns false every 50 ms while the request is live, which sends a ping;
    // cancellation makes it return true and ends the loop.
    while (!r.cancel.WaitFor(50ms)) {
      w.Write(": ping\n\n");
      w.Flush();
    }
    ++ended;
  });
  // The third connection never sends a request; it shows that shutdown also closes connections
  // that have nothing running.
  RawHttpClient a(ts.addr()), b(ts.addr()), idle(ts.addr());
  ASSERT_TRUE(a.Send(Get("/s")) && b.Send(Get("/s")));
  ASSERT_TRUE(a.ReadUntil(": ok") && b.ReadUntil(": ok"));
  ts.base().Cancel();  // the process's shutdown signal
  // The signal has to come before this call: the stream handlers end only on cancellation, so
  // Shutdown would otherwise wait for them until its deadline.
  Status s = ts.server().Shutdown(std::chrono::steady_clock::now() + 5s);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(ended.load(), 2);
  ASSERT_EQ(ts.serve_result().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ts.serve_result().get().ok());
  EXPECT_TRUE(a.ReadUntil("0\r\n\r\n"));  // the stream was ended properly
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_EQ(ts.server().ConnectionCount(), 0u);
  // New connections are not accepted any more.
  RawHttpClient late(ts.addr());
  // Either outcome will do: the connection attempt fails, or it succeeds and the connection is
  // then closed.
  EXPECT_TRUE(!late.ok() || late.WaitClosed());
}

TEST(ServerTest, RequestsAfterTheShutdownSignalStartCancelled) {
  // Requests carry their own cancellation, which the server cuts with the others; one that starts
  // once the signal has come is cancelled from its start, on a new and on a kept-alive connection.
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.Write(r.cancel.cancelled() ? "cancelled" : "running");
  });
  RawHttpClient kept(ts.addr());
  ASSERT_TRUE(kept.Send(Get("/a")));
  auto before = kept.ReadResponse();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, "running");
  ts.base().Cancel();
  // The signal alone doesn't stop the server from accepting. This connection is made after it and
  // still gets an answer, though its request starts out cancelled.
  RawHttpClient fresh(ts.addr());
  for (RawHttpClient* c : {&kept, &fresh}) {
    ASSERT_TRUE(c->Send(Get("/b")));
    auto after = c->ReadResponse();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "cancelled");
  }
}

TEST(ServerTest, ShutdownDeadlineCutsRequestsThatDoNotEnd) {
  std::promise<bool> cancelled;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    w.Write("x");
    w.Flush();
    cancelled.set_value(r.cancel.WaitFor(10s));
  });
  RawHttpClient c(ts.addr());
  ASSERT_TRUE(c.Send(Get("/hang")));
  ASSERT_TRUE(c.ReadUntil("x"));
  // The base signal is not given here, so nothing ends the handler during the 200 ms. When they
  // run out, Shutdown reports the missed deadline and the request is cancelled, well before the
  // handler's own 10 s. Serve still returns ok.
  Status s = ts.server().Shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(s.code(), StatusCode::kDeadlineExceeded);
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(c.WaitClosed());
  ASSERT_EQ(ts.serve_result().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ts.serve_result().get().ok());
}

TEST(ServerTest, TricklingHeadersAreCutAtTheReadTimeout) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.read_timeout = 300ms;
  TestServer ts([&](ResponseWriter& w, Request&) { ++calls; }, opts);
  RawHttpClient c(ts.addr());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {  // would take 4 s to finish
    // A line goes out about every 100 ms, so a 300 ms limit restarted by each read would never
    // expire. The connection is cut only because the limit covers the whole head.
    c.Send("X-Slow: y\r\n");
    closed = c.WaitClosed(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerTest, UploadRoutesGetTheLongerBodyAllowance) {
  ServerOptions opts;
  opts.read_timeout = 300ms;
  opts.long_body_timeout = 10s;
  // Chooses the body time limit from the parsed request, so the head must have been read before
  // the longer allowance can apply.
  opts.long_body_route = [](const Request& r) { return r.path == "/upload"; };
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        auto body = r.ReadBody();
        if (!body.ok()) {
          PlainError(w, body.status().code() == StatusCode::kDeadlineExceeded ? 408 : 400,
                     body.status().message());
          return;
        }
        w.Write("got " + std::to_string(body->size()));
      },
      opts);
  // Sends 8 bytes with 80 ms before each, about 640 ms in all: past the 300 ms read time-out but
  // far within the 10 s for uploads. Sending stops early if the server has already closed, and the
  // answer is read either way.
  auto trickle = [&](const std::string& path) {
    RawHttpClient c(ts.addr());
    c.Send("POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(80ms);
      if (!c.Send("z")) break;
    }
    return c.ReadResponse();
  };
  auto up = trickle("/upload");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, "got 8");
  auto other = trickle("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 408);
  EXPECT_EQ(other->body, "http: read request body: i/o timeout\n");
  // The rest of the body was never read and would be taken for the next request, so the connection
  // can't be kept.
  EXPECT_EQ(other->headers.Get("Connection"), "close");
}

TEST(ServerTest, IdleKeepAliveConnectionIsClosed) {
  ServerOptions opts;
  opts.idle_timeout = 200ms;
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("ok"); }, opts);
  RawHttpClient c(ts.addr());
  ASSERT_TRUE(c.Send(Get("/")));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_TRUE(c.WaitClosed(5s));
}

TEST(ServerTest, OpenStreamsDoNotStarveHealthAndTheCapRefuses) {
  ServerOptions opts;
  opts.max_connections = 4;
  Mux mux;
  mux.Handle("/health", [](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("ok\n");
  });
  mux.Handle("/sse/", [](ResponseWriter& w, Request& r) {
    w.Write(": ok\n\n");
    w.Flush();
    r.cancel.WaitFor(30s);
  });
  TestServer ts(mux.AsHandler(), opts);
  std::vector<std::unique_ptr<RawHttpClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawHttpClient>(ts.addr()));
    ASSERT_TRUE(streams.back()->Send(Get("/sse/stream")));
    ASSERT_TRUE(streams.back()->ReadUntil(": ok"));
  }
  {
    RawHttpClient h(ts.addr());
    // Three streams plus this request reach the cap of 4 exactly. Closing afterwards gives the
    // place back for the fourth stream.
    ASSERT_TRUE(h.Send(Get("/health", "Connection: close\r\n")));
    auto r = h.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok\n");
    EXPECT_TRUE(h.WaitClosed());
  }
  // Wait until the health connection's thread is gone, then fill the cap.
  ASSERT_TRUE(testing::WaitUntil([&] { return ts.server().ConnectionCount() == 3; }));
  streams.push_back(std::make_unique<RawHttpClient>(ts.addr()));
  ASSERT_TRUE(streams.back()->Send(Get("/sse/stream")));
  ASSERT_TRUE(streams.back()->ReadUntil(": ok"));
  RawHttpClient refused(ts.addr());
  // No request is sent on this connection: the refusal comes on connecting, before the server has
  // read anything.
  auto r = refused.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
}

TEST(ServerTest, SlowClientsGiveWayAndBusyOnesAreCappedPerClient) {
  ServerOptions opts;
  opts.max_connections = 6;
  opts.max_connections_per_client = 3;
  Mux mux;
  mux.Handle("/health", [](ResponseWriter& w, Request&) { w.Write("ok\n"); });
  mux.Handle("/sse/", [](ResponseWriter& w, Request& r) {
    w.Write(": ok\n\n");
    w.Flush();
    r.cancel.WaitFor(30s);
  });
  struct Logged {
    Mutex mu;
    std::vector<std::string> lines GUARDED_BY(mu);
  } logged;
  SetLogSink([&](std::string_view l) {
    MutexLock lock(logged.mu);
    logged.lines.emplace_back(l);
  });
  TestServer ts(mux.AsHandler(), opts);
  // Many more slow clients than the cap, each stuck in the middle of its request head.
  std::vector<std::unique_ptr<RawHttpClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawHttpClient>(ts.addr()));
    // The head stops inside a header value, so the server keeps waiting for the rest and no
    // handler runs for these connections.
    ASSERT_TRUE(slow.back()->Send("GET /health HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  }
  auto health = [&] {
    RawHttpClient h(ts.addr());
    if (!h.Send(Get("/health", "Connection: close\r\n"))) return 0;
    auto r = h.ReadResponse();
    return r ? r->status : 0;
  };
  // Forty unfinished heads against a cap of 6 would leave no room, so each 200 here means that a
  // slow connection was given up for the new one.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(health(), 200) << i;
  // The slow clients that gave way were closed.
  EXPECT_TRUE(slow.front()->WaitClosed());

  // Busy connections count against the per-client cap; past it the client is refused while the
  // server keeps room for others.
  std::vector<std::unique_ptr<RawHttpClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawHttpClient>(ts.addr()));
    ASSERT_TRUE(streams.back()->Send(Get("/sse/stream")));
    ASSERT_TRUE(streams.back()->ReadUntil(": ok"));
  }
  // The three streams use up the per-client limit while the total cap of 6 is not reached by busy
  // connections, so it is the per-client rule that refuses these.
  for (int i = 0; i < 20; ++i) {
    RawHttpClient refused(ts.addr());
    auto r = refused.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
  }
  // The sink refers to the local `logged`, so it must be removed before that goes out of scope.
  // Doing so before taking the lock also keeps later log lines from waiting on it.
  SetLogSink(nullptr);
  size_t refusals = 0;
  MutexLock lock(logged.mu);
  for (const auto& l : logged.lines)
    refusals += l.find("refused a connection") != std::string::npos;
  EXPECT_EQ(refusals, 1u) << "refusal lines are rate-limited";
}

TEST(ServerTest, OversizedHeaderFieldsAnswer431AndTheServerGoesOn) {
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("fine"); });
  // The first value is 65,534 bytes, just under 64 KiB, but with "X: " in front the field comes to
  // 65,537. The others put the excess in a longer value, in the field name and in a cookie.
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(65534, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: t\r\nCookie: " + std::string(65600, 'c') + "\r\n\r\n",
  };
  for (const auto& raw : cases) {
    RawHttpClient c(ts.addr());
    // The result is ignored because the server may answer and close before it has taken the whole
    // request.
    c.Send(raw);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << raw.size();
    EXPECT_EQ(r->status, 431) << raw.size();
    RawHttpClient next(ts.addr());
    ASSERT_TRUE(next.Send(Get("/")));
    auto ok = next.ReadResponse();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "fine");
  }
}

TEST(ServerTest, ThrowingHandlerAbortsOnlyItsConnection) {
  Mux mux;
  mux.Handle("/boom",
             [](ResponseWriter& w, Request&) { throw std::runtime_error("random source failed"); });
  mux.Handle("/ok", [](ResponseWriter& w, Request&) { w.Write("fine"); });
  TestServer ts(mux.AsHandler());
  RawHttpClient c(ts.addr());
  ASSERT_TRUE(c.Send(Get("/boom")));
  EXPECT_TRUE(c.WaitClosed());
  // The handler threw before writing, so the client gets a close without a single byte rather than
  // an error page.
  EXPECT_EQ(c.buffered(), "");
  RawHttpClient d(ts.addr());
  ASSERT_TRUE(d.Send(Get("/ok")));
  auto r = d.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST(ServerTest, MalformedRequestsGet400) {
  TestServer ts([](ResponseWriter& w, Request&) { w.Write("x"); });
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400},                // no Host
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},  // bad escape
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    RawHttpClient c(ts.addr());
    c.Send(tc.raw);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << tc.raw.substr(0, 40);
    EXPECT_EQ(r->status, tc.status) << tc.raw.substr(0, 40);
    // After a request that can't be parsed, the server can't tell where the next one would begin,
    // so the connection ends with the answer.
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(ServerTest, RequestFieldsAndChunkedUpload) {
  struct Seen {
    Mutex mu;
    Request request GUARDED_BY(mu);
    std::string body GUARDED_BY(mu);
  } seen;
  TestServer ts([&](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody();
    MutexLock l(seen.mu);
    // Copies the request so that its fields can be checked after the handler has returned. The
    // test waits for the answer before it looks, and takes the same mutex.
    seen.request = r;
    seen.body = b.ok() ? *b : "error: " + b.status().message();
  });
  RawHttpClient c(ts.addr());
  ASSERT_TRUE(
      c.Send("PUT /a%20b/c?scope=x&scope=y HTTP/1.1\r\nHost: box:8080\r\nCookie: a=1; sid=\"tok\"; "
             "sid=2\r\n"
             "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  MutexLock l(seen.mu);
  EXPECT_EQ(seen.request.method, "PUT");
  // The target and raw query stay as sent, while the path is decoded: "/a%20b/c" becomes "/a b/c".
  EXPECT_EQ(seen.request.target, "/a%20b/c?scope=x&scope=y");
  EXPECT_EQ(seen.request.path, "/a b/c");
  EXPECT_EQ(seen.request.raw_query, "scope=x&scope=y");
  EXPECT_EQ(seen.request.QueryValues("scope"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(seen.request.host, "box:8080");
  // Two cookies are named "sid"; the first one wins and its quotes are dropped.
  EXPECT_EQ(seen.request.Cookie("sid"), "tok");
  EXPECT_EQ(seen.request.Cookie("none"), std::nullopt);
  // rfind with position 0 can only match at the start, so this is a prefix test; the port after
  // the colon varies from run to run.
  EXPECT_EQ(seen.request.remote_addr.rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(seen.request.tls);
  EXPECT_EQ(seen.body, "abcde");
}

// What curl made of one POST of `payload` to `url`.
struct CurlAnswer {
  // `rc` tells whether the transfer itself worked; `code` is the HTTP status and stays 0 when no
  // answer came.
  CURLcode rc = CURLE_OK;
  long code = 0;
  std::string body;
};

// POSTs `payload` over curl; `expect_continue` false sends the body right after the header.
CurlAnswer CurlPost(const std::string& url, const std::string& payload, bool expect_continue) {
  CurlAnswer out;
  CURL* curl = curl_easy_init();
  // A header name with nothing after the colon makes curl leave out the Expect header that it may
  // otherwise add to large uploads and then wait on.
  curl_slist* headers = expect_continue ? nullptr : curl_slist_append(nullptr, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // curl keeps this pointer without copying the data, so `payload` must live until the transfer is
  // done. The explicit size below saves curl from looking for a terminating zero.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  // The plus sign turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning less than s * n would make curl abort the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  out.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.code);
  curl_easy_cleanup(curl);
  // curl uses the header list during the transfer without copying it, so it is freed last; a null
  // list is accepted.
  curl_slist_free_all(headers);
  return out;
}

TEST(ServerTest, LargeUploadWithExpectContinueOverCurl) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    // The 16 MiB limit leaves room for the 3 MiB payload, so the expected answer is "3145728".
    auto b = r.ReadBody(16 << 20);
    w.Write(b.ok() ? std::to_string(b->size()) : b.status().message());
  });
  std::string payload(3 << 20, 'q');
  CurlAnswer a = CurlPost("http://" + ts.addr() + "/upload", payload, /*expect_continue=*/true);
  ASSERT_EQ(a.rc, CURLE_OK) << curl_easy_strerror(a.rc);
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, std::to_string(payload.size()));
}

// An answer given before the request's body is read ends the connection with that body still
// coming; the client still gets the whole answer rather than a reset, however far its upload got.
TEST(ServerTest, AnAnswerBeforeALargeBodyReachesTheClientThatIsStillSending) {
  TestServer ts([](ResponseWriter& w, Request& r) {
    auto b = r.ReadBody(1024);
    w.WriteHeader(b.ok() ? 200 : 400);
    w.Write(b.ok() ? "read" : "too large");
  });
  const std::string payload(8 << 20, 'q');
  const std::string url = "http://" + ts.addr() + "/login";
  // How much of the 8 MiB is still on its way when the answer goes out differs from run to run, so
  // several rounds cover more timings. Closing a socket with unread input can send a TCP reset,
  // which may destroy an answer the client hasn't read yet.
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    CurlAnswer a = CurlPost(url, payload, /*expect_continue=*/false);
    ASSERT_EQ(a.rc, CURLE_OK) << curl_easy_strerror(a.rc);
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.body, "too large");
  }
}

TEST(ServerTest, ListenOnATakenAddressFails) {
  TestServer ts([](ResponseWriter&, Request&) {});
  ServerOptions opts;
  // Uses the port the first server actually got, since asking for port 0 again would simply bind
  // another free one.
  opts.addr = ts.addr();
  Server second(opts, [](ResponseWriter&, Request&) {});
  Status s = second.Listen();
  EXPECT_EQ(s.code(), StatusCode::kUnavailable);
  EXPECT_NE(s.message().find("already in use"), std::string::npos) << s.message();
  ServerOptions bad;
  bad.addr = "no-port";
  // An address that can't be parsed is reported as a bad argument, distinct from the unavailable
  // status for a port in use.
  EXPECT_EQ(Server(bad, [](ResponseWriter&, Request&) {}).Listen().code(),
            StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace acs::http
