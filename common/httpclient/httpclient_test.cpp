/*
 * Exercises the client against a real HTTP server on the loopback interface and checks both sides
 * of each exchange: the Result the caller gets and the raw bytes the server read. TinyServer runs
 * one accept thread plus one thread per connection, and the request path selects the answer. A
 * request is stored under the mutex before its answer is written, so once a client call has
 * returned a response, Requests() already contains what was sent. Tests that expect no answer at
 * all use "/hang" or a port whose server is gone.
 */
#include "common/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/sync/mutex.h"
#include "common/testing/wait.h"

namespace acs::httpclient {
namespace {

using namespace std::chrono_literals;

ClientOptions WithTimeout(std::chrono::milliseconds t) {
  ClientOptions o;
  o.timeout = t;
  return o;
}

// A loopback HTTP server: "/hang" never answers (until the server stops); "/redirect/NNN?<url>"
// answers status NNN with "Location: <url>"; every other path gets
// 200 (or the status in "/status/NNN") with an "X-Reply: yes" header and the body "hello". Every
// raw request (head and body) is kept for the test to inspect.
class TinyServer {
 public:
  TinyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so the kernel picks a free port and several servers can run side by
    // side; getsockname() below reads the chosen one back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Started last, because AcceptLoop() uses fd_ at once. The socket is already listening, so a
    // client that connects before the first accept just waits in the backlog.
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: stop_ ends the loops, and joining the accept thread first guarantees that
  // nobody appends to conn_threads_ while it is walked. fd_ is closed last because the accept
  // thread polls it.
  ~TinyServer() {
    stop_ = true;
    accept_thread_.join();
    for (auto& t : conn_threads_) t.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, so a test can walk it while connection threads go on
  // adding requests.
  std::vector<std::string> Requests() {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ regularly; a blocking accept would keep the
      // destructor waiting in join().
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conn_threads_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Handles a single request per connection: reads until head and body are complete, stores the
  // bytes, answers by path and closes. The answers therefore all say "Connection: close", and each
  // followed redirect arrives as a new connection.
  void Serve(int c) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, n);
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          // The match counts only inside the head, not in the body. 16 is the length of
          // "Content-Length: ", and stoul stops at the line break, so "Content-Length: 7" gives
          // want = 7; without the header want stays 0.
          size_t cl = in.find("Content-Length: ");
          if (cl != std::string::npos && cl < head_end) want = std::stoul(in.substr(cl + 16));
        }
      }
      // The 4 covers the blank line's "\r\n\r\n": with head_end at 100 and want at 7, the request
      // is complete at 111 bytes.
      if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
    }
    {
      MutexLock lock(mu_);
      requests_.push_back(in);
    }
    // Takes the text between the first two blanks of the request line: "GET /ok HTTP/1.1" gives
    // "/ok".
    std::string path = in.substr(in.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (path == "/hang") {
      while (!stop_) std::this_thread::sleep_for(10ms);
    } else if (path == "/moved") {
      // The redirect has a body of its own, "old", so a test can tell it from the "hello" of the
      // target.
      std::string out =
          "HTTP/1.1 302 Found\r\nLocation: /status/201\r\nContent-Length: 3\r\nConnection: "
          "close\r\n\r\nold";
      (void)!::write(c, out.data(), out.size());
    } else if (path == "/big") {
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
                        std::string(100000, 'x');
      (void)!::write(c, out.data(), out.size());
    } else if (path.starts_with("/redirect/")) {
      // The status is the three characters after "/redirect/" (10 long). The target starts after
      // the first "?", so later ones survive and redirects can be nested:
      // "/redirect/302?/redirect/302?/ok" points to "/redirect/302?/ok".
      std::string out = "HTTP/1.1 " + path.substr(10, 3) +
                        " Moved\r\nLocation: " + path.substr(path.find('?') + 1) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, out.data(), out.size());
    } else {
      std::string status = "200 OK";
      if (path.starts_with("/status/")) status = path.substr(8) + " Whatever";
      std::string out = "HTTP/1.1 " + status +
                        "\r\nX-Reply: yes\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      (void)!::write(c, out.data(), out.size());
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  // Has no mutex: only the accept thread appends, and the destructor reads it after joining that
  // thread.
  std::vector<std::thread> conn_threads_;
  Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
};

TEST(HttpClientTest, GetReturnsStatusHeadersAndBody) {
  TinyServer server;
  Client client;
  auto r = client.Get(server.url("/ok"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("x-reply"), "yes");
  EXPECT_EQ(r->Header("missing"), "");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; the
  // other tests use the same idiom.
  EXPECT_EQ(reqs[0].rfind("GET /ok HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_EQ(reqs[0].find("X-VLX-Service-Token"), std::string::npos);
}

TEST(HttpClientTest, ErrorStatusIsAResponse) {
  TinyServer server;
  auto r = Client().Get(server.url("/status/503"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 503);
}

TEST(HttpClientTest, ServiceTokenAndJsonBody) {
  TinyServer server;
  ClientOptions opts;
  opts.service_token = "tok-123";
  Client client(opts);
  auto r = client.PostJSON(server.url("/api/x"), R"({"a":1})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& q = reqs[0];
  EXPECT_EQ(q.rfind("POST /api/x HTTP/1.1\r\n", 0), 0u) << q;
  EXPECT_NE(q.find("\r\nX-VLX-Service-Token: tok-123\r\n"), std::string::npos) << q;
  EXPECT_NE(q.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << q;
  // TinyServer sends no interim "100 Continue", so a client that announced its body with Expect
  // would wait before sending it.
  EXPECT_EQ(q.find("Expect:"), std::string::npos) << q;
  EXPECT_EQ(q.substr(q.size() - 7), R"({"a":1})");
}

TEST(HttpClientTest, RedirectsAreNotFollowedUnlessAllowed) {
  TinyServer server;
  auto r = Client().Get(server.url("/redirect/302?/ok"));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Where a followed redirect goes, with which method, and whether the token goes along.
TEST(HttpClientTest, FollowedRedirectsKeepTheTokenAtItsOrigin) {
  TinyServer first, other;
  struct Case {
    std::string name, method, path;
    bool to_other;            // the redirect leaves for the other server
    std::string want_method;  // method of the second request
    bool want_token;          // the second request carries the token
  };
  const std::vector<Case> cases = {
      {"same origin, relative", "GET", "/redirect/302?/ok", false, "GET", true},
      {"same origin, absolute", "GET", "/redirect/301?" + first.url("/ok"), false, "GET", true},
      {"other port drops the token", "GET", "/redirect/302?" + other.url("/ok"), true, "GET",
       false},
      {"303 turns POST into GET", "POST", "/redirect/303?/ok", false, "GET", true},
      {"307 keeps POST", "POST", "/redirect/307?" + other.url("/ok"), true, "POST", false},
  };
  // The servers live through all cases and their lists keep growing, so each case checks the
  // increase. The first two cases bring `first` to 4 requests; the third adds one there and one at
  // `other`.
  size_t seen_first = 0, seen_other = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.max_redirects = 10;
    ClientRequest req;
    req.method = c.method;
    req.url = first.url(c.path);
    if (c.method == "POST") req.body = "{}";
    // The token goes in as a request header because a service token in the options would turn
    // redirects off.
    req.headers = {{"Authorization", "Bearer a"}, {"X-VLX-Service-Token", "tok-xyz"}};
    auto r = Client(opts).Do(req);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 200);
    auto a = first.Requests();
    auto b = other.Requests();
    ASSERT_EQ(a.size(), seen_first + (c.to_other ? 1 : 2));
    ASSERT_EQ(b.size(), seen_other + (c.to_other ? 1 : 0));
    const std::string& second = c.to_other ? b.back() : a.back();
    seen_first = a.size();
    seen_other = b.size();
    EXPECT_EQ(second.rfind(c.want_method + " /ok ", 0), 0u) << second;
    EXPECT_EQ(second.find("X-VLX-Service-Token: tok-xyz") != std::string::npos, c.want_token)
        << second;
    EXPECT_EQ(second.find("Authorization:") != std::string::npos, c.want_token) << second;
  }
}

// Each hop strips one of the four nested redirects. After three followed ones the client is at
// "/redirect/302?/ok", whose answer would need a fourth, so the call fails although "/ok" is next.
TEST(HttpClientTest, RedirectLoopStops) {
  TinyServer server;
  ClientOptions opts;
  opts.max_redirects = 3;
  auto r =
      Client(opts).Get(server.url("/redirect/302?/redirect/302?/redirect/302?/redirect/302?/ok"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("stopped after 3 redirects"), std::string::npos)
      << r.status().message();
}

TEST(HttpClientTest, CustomMethodAndHeaders) {
  TinyServer server;
  ClientRequest req;
  req.method = "PUT";
  req.url = server.url("/put");
  // libcurl takes a plain "Name:" entry as a request to drop that header, so an empty value needs
  // its special form to be sent at all.
  req.headers = {{"X-One", "1"}, {"X-Empty", ""}};
  req.body = "data";
  auto r = Client().Do(req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  const std::string q = server.Requests().at(0);
  EXPECT_EQ(q.rfind("PUT /put HTTP/1.1\r\n", 0), 0u) << q;
  EXPECT_NE(q.find("\r\nX-One: 1\r\n"), std::string::npos) << q;
  EXPECT_NE(q.find("\r\nX-Empty:"), std::string::npos) << q;
  // libcurl adds a form content type of its own to POST-style bodies; a caller who set none must
  // not see one go out.
  EXPECT_EQ(q.find("Content-Type"), std::string::npos) << q;
  EXPECT_EQ(q.substr(q.size() - 4), "data");
}

TEST(HttpClientTest, WholeRequestTimeOut) {
  TinyServer server;
  Client client(WithTimeout(300ms));
  auto r = client.Get(server.url("/hang"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), StatusCode::kDeadlineExceeded);
  // Only the "GET <url>: " prefix is compared; the reason after it is left open.
  EXPECT_EQ(r.status().message().rfind("GET " + server.url("/hang") + ": ", 0), 0u)
      << r.status().message();

  // The request's own time-out wins over the client's.
  ClientRequest req;
  req.url = server.url("/hang");
  req.timeout = 200ms;
  auto r2 = Client(WithTimeout(60s)).Do(req);
  EXPECT_EQ(r2.status().code(), StatusCode::kDeadlineExceeded);
}

TEST(HttpClientTest, CancellationAbortsTheTransfer) {
  TinyServer server;
  CancelSource source;
  // Cancels once the server has the whole request: the transfer is then under way.
  std::thread canceller([&] {
    // EXPECT, not ASSERT, so that a failed wait still goes on to Cancel() and the main thread need
    // not sit out its 60 s time-out.
    EXPECT_TRUE(testing::WaitUntil([&] {
      for (const std::string& r : server.Requests()) {
        if (r.starts_with("GET /hang ")) return true;
      }
      return false;
    }));
    source.Cancel();
  });
  auto r = Client(WithTimeout(60s)).Get(server.url("/hang"), source.token());
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), StatusCode::kCancelled);
  EXPECT_EQ(r.status().message(), "GET " + server.url("/hang") + ": request cancelled");

  // Already cancelled: nothing is sent.
  auto r2 = Client().Get(server.url("/ok"), source.token());
  EXPECT_EQ(r2.status().code(), StatusCode::kCancelled);
}

TEST(HttpClientTest, RedirectsAndBodyLimit) {
  TinyServer server;
  // Not followed by default, nor by a client that carries the service token.
  auto plain = Client().Get(server.url("/moved"));
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(plain->status, 302);
  ClientOptions with_token;
  with_token.service_token = "t";
  // Redirects are allowed here on purpose: the 302 must come back because of the token, not
  // because the limit is zero.
  with_token.max_redirects = 10;
  EXPECT_EQ(Client(with_token).Get(server.url("/moved"))->status, 302);
  ClientOptions follow;
  follow.max_redirects = 10;
  auto followed = Client(follow).Get(server.url("/moved"));
  ASSERT_TRUE(followed.ok()) << followed.status().message();
  // 201 comes from "/status/201", so status and body together show that the final answer is
  // returned and nothing of "old" is left in it.
  EXPECT_EQ(followed->status, 201);
  EXPECT_EQ(followed->body, "hello");

  ClientOptions capped;
  // The server announces 100000 bytes; stopping at 1000 must still count as success, not as a
  // broken transfer. A body below the limit, like "hello", comes back whole.
  capped.max_body_bytes = 1000;
  auto big = Client(capped).Get(server.url("/big"));
  ASSERT_TRUE(big.ok()) << big.status().message();
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body, std::string(1000, 'x'));
  EXPECT_EQ(Client(capped).Get(server.url("/x"))->body, "hello");
  EXPECT_EQ(Client().Get(server.url("/big"))->body.size(), 100000u);
}

TEST(HttpClientTest, ClearErrors) {
  // Nothing listens on a port that was just closed.
  int port;
  {
    // The inner block destroys the server, which closes its socket before the port is used.
    // url("") yields just the prefix and port, so cutting the prefix leaves the number.
    TinyServer s;
    port = std::stoi(s.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = Client().Get(url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(r.status().message().rfind("GET " + url + ": ", 0), 0u) << r.status().message();

  ClientRequest bad;
  // The URL is still the dead port: had the client tried to connect before checking the headers or
  // method, the code would be kUnavailable instead of kInvalidArgument.
  bad.url = url;
  bad.headers = {{"X-Evil", "a\r\nX-Injected: 1"}};
  EXPECT_EQ(Client().Do(bad).status().code(), StatusCode::kInvalidArgument);
  bad.headers = {{"Bad Name", "x"}};
  EXPECT_EQ(Client().Do(bad).status().code(), StatusCode::kInvalidArgument);
  bad.headers.clear();
  bad.method = "GET /x";
  EXPECT_EQ(Client().Do(bad).status().code(), StatusCode::kInvalidArgument);

  auto ftp = Client().Get("ftp://127.0.0.1/x");
  EXPECT_EQ(ftp.status().code(), StatusCode::kInvalidArgument) << ftp.status().message();
}

TEST(URLEscapeTest, PathSegmentsAndQueryValues) {
  struct Case {
    std::string in, path, query;
  } cases[] = {
      {"", "", ""},
      {"CTRL-01_a.b~", "CTRL-01_a.b~", "CTRL-01_a.b~"},
      {"a b", "a%20b", "a+b"},
      {"a/b?c&d=e#f+%", "a%2Fb%3Fc%26d%3De%23f%2B%25", "a%2Fb%3Fc%26d%3De%23f%2B%25"},
      {"\xd0\x9f\x01", "%D0%9F%01", "%D0%9F%01"},  // every byte outside ASCII letters and digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
  }
}

}  // namespace
}  // namespace acs::httpclient
