/*
 * Checks the raw HTTP client and the event parser against answers whose bytes are fixed in the
 * tests. A small server thread on loopback reads one request, then sends the given pieces with
 * short pauses and closes, so the client has to join bodies, chunks and events that arrive split.
 * Each server serves a single connection, so every exchange needs its own. The parser is also
 * tested directly on a string, and failing connects need no server.
 */
#include "common/testing/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace acs::testing {
namespace {

using namespace std::chrono_literals;

// A loopback listener that answers one connection with canned bytes, in the pieces given, after
// it has read the request head; then it closes the connection.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> pieces) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the socket already listens: a client can connect as soon as the
    // constructor returns, even before the thread reaches accept.
    thread_ = std::thread([this, pieces = std::move(pieces)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      for (const std::string& p : pieces) {
        ::send(c, p.data(), p.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(2ms);  // separate segments, so reads see the pieces apart
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still blocked in accept, so the join also ends when no client ever
  // connected. The descriptor is closed only after the join, since the thread uses it.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return LoopbackAddress(port_); }
  // The request head; read only after the client has seen the answer.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(RawHttpClientTest, ReadsWholeAnswersInEveryFraming) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool head;
    int status;
    std::string body;
    bool chunked;
  } cases[] = {
      {"length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo"},
       false,
       200,
       "hello",
       false},
      {"chunked",
       {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
        "2\r\nde\r\n0\r\n\r\n"},
       false,
       201,
       "abcde",
       true},
      {"until close", {"HTTP/1.0 200 OK\r\n\r\nall ", "of it"}, false, 200, "all of it", false},
      {"no body", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, 204, "", false},
      {"head", {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n"}, true, 200, "", false},
  };
  // The "length" case splits "hello" over two pieces, so the body must be joined. The "head" case
  // announces 99 bytes that never come and passes only if the client does not wait for them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.pieces);
    RawHttpClient client(server.addr());
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(
        client.Send(std::string(c.head ? "HEAD" : "GET") + " / HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = client.ReadResponse(c.head);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->chunked, c.chunked);
  }
}

TEST(RawHttpClientTest, ReadsAStreamEventByEvent) {
  // Chunk sizes are hexadecimal: "10" covers the 16 bytes of "event: a\ndata: 1" and "11" the next
  // 17. Chunk and event borders differ on purpose: the blank line ending event a opens the
  // following chunk.
  CannedServer server(
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       "6\r\n: ok\n\n\r\n", "10\r\nevent: a\ndata: 1\r\n", "11\r\n\n\ndata: x\ndata: y\r\n",
       "2\r\n\n\n\r\n0\r\n\r\n"});
  RawHttpClient client;
  ASSERT_TRUE(client.Connect(server.addr()));
  ASSERT_TRUE(client.GetStream("/events", {"Cookie: k=v"}));
  ASSERT_TRUE(client.ReadHead());
  EXPECT_EQ(client.status(), 200);
  EXPECT_EQ(client.Header("content-type"), "text/event-stream");
  auto events = client.ReadEvents(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].comment, "ok");
  EXPECT_EQ(events[1].event, "a");
  EXPECT_EQ(events[1].data, "1");
  EXPECT_EQ(events[2].data, "x\ny");
  // True only once the zero-size chunk has been decoded or the server has closed.
  EXPECT_TRUE(client.ReadAll());
  EXPECT_NE(server.request().find("GET /events HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("Accept: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("Cookie: k=v\r\n"), std::string::npos);
}

TEST(RawHttpClientTest, WaitsForTextInTheHeadAndTheBody) {
  CannedServer server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nfirst\r\n",
                       "6\r\nsecond\r\n"});
  RawHttpClient client(server.addr());
  ASSERT_TRUE(client.GetStream("/"));
  EXPECT_TRUE(client.WaitForText("HTTP/1.1 200 OK\r\n"));
  // Matches across two chunks because the framing between them is removed from the body.
  EXPECT_TRUE(client.WaitForText("firstsecond"));
  EXPECT_EQ(client.text().rfind("HTTP/1.1 200", 0), 0u);
  // The server closes after its last piece: text that never comes is not waited for.
  EXPECT_FALSE(client.WaitForText("third", 20s));
}

TEST(ParseSseTest, KeepsAnUnfinishedBlockForLater) {
  size_t used = 0;
  auto events = ParseSse("data: 1\n\n: note\n\ndata: par", &used);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].has_data);
  EXPECT_EQ(events[1].comment, "note");
  // The two finished blocks take 9 and 8 bytes, so used is 17 and "data: par" remains.
  EXPECT_EQ(used, std::string("data: 1\n\n: note\n\n").size());
}

TEST(RawHttpClientTest, ConnectFailsWithoutAListener) {
  RawHttpClient client;
  // Relies on nothing listening on port 1; the refused connect closes the socket again, which
  // makes ok() false.
  EXPECT_FALSE(client.Connect("127.0.0.1:1"));
  EXPECT_FALSE(client.ok());
  // Without a colon Connect gives up before it creates a socket.
  EXPECT_FALSE(client.Connect("no port"));
}

}  // namespace
}  // namespace acs::testing
