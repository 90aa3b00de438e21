/*
 * Keeps an MQTT session with a broker over TCP, TLS or WebSocket and sends the PUBACK of a QoS 1
 * message only once its Delivery has been acknowledged. Start checks the options and launches the
 * I/O thread; there Connect opens a connection, Read cuts the bytes into packets and Handle passes
 * messages to the handler. Acknowledge may be called on another thread and posts to the I/O
 * thread, where Ack releases PUBACKs in arrival order. A broken connection goes through Fail,
 * which schedules the next attempt until Close begins. Flags that other threads wait on are
 * guarded by state_mu.
 */
#include "common/mqtt/acking_subscriber.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <thread>

#include "common/log/log.h"
#include "common/mqtt/mqtt.h"
#include "common/mqtt/nodelay.h"
#include "common/mqtt/wire.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"

namespace acs::mqtt {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kConnectWait = 5s;  // connection, handshakes and CONNACK
// One SUBSCRIBE goes out per connection, so a fixed identifier is enough; MQTT does not allow 0.
constexpr uint16_t kSubscribeId = 1;

// The byte stream under the MQTT packets: plain TCP, TLS, or either inside WebSocket messages.
class Transport {
 public:
  using Done = std::function<void(ErrorCode)>;
  using IoDone = std::function<void(ErrorCode, size_t)>;
  virtual ~Transport() = default;
  // Resolves, connects and runs the handshakes.
  virtual void Open(const BrokerEndpoint& ep, const std::string& path, Done done) = 0;
  // The memory behind buf must stay valid until done runs, here and in Write. The caller starts
  // one read and one write at a time.
  virtual void ReadSome(asio::mutable_buffer buf, IoDone done) = 0;
  virtual void Write(asio::const_buffer buf, IoDone done) = 0;
  // Ends the socket at once; pending operations end with an error.
  virtual void Close() = 0;
};

template <class S>
constexpr bool kIsWebSocket = false;
template <class N>
constexpr bool kIsWebSocket<beast::websocket::stream<N>> = true;

// One implementation for the four stacks, with get_lowest_layer reaching the TCP socket under
// each. The callbacks capture a plain this: the done function they carry holds the Conn, which
// owns this transport, so the object outlives its pending operations.
template <class Stream>
class StreamTransport final : public Transport {
 public:
  template <class... Args>
  explicit StreamTransport(asio::io_context& io, Args&... args)
      : resolver_(io), stream_(io, args...) {}

  void Open(const BrokerEndpoint& ep, const std::string& path, Done done) override {
    resolver_.async_resolve(
        ep.host, ep.port,
        [this, ep, path, done = std::move(done)](ErrorCode ec, tcp::resolver::results_type r) {
          if (ec) return done(ec);
          asio::async_connect(beast::get_lowest_layer(stream_), r,
                              [this, ep, path, done](ErrorCode ec, const tcp::endpoint&) {
                                if (ec) return done(ec);
                                ErrorCode ignored;
                                // Lets small packets such as PUBACK leave without waiting for
                                // earlier data to be confirmed. A failure costs only delay, so it
                                // is ignored.
                                beast::get_lowest_layer(stream_).set_option(tcp::no_delay(true),
                                                                            ignored);
                                Secure(ep, path, done);
                              });
        });
  }

  void ReadSome(asio::mutable_buffer buf, IoDone done) override {
    // May deliver part of a packet or several at once, also over WebSocket, where message borders
    // are not passed on; the packet reader puts packets together.
    stream_.async_read_some(buf, std::move(done));
  }

  void Write(asio::const_buffer buf, IoDone done) override {
    // A WebSocket write sends the buffer as one complete message. On the other streams a single
    // write may take only part of it, so asio::async_write repeats until the whole packet is out.
    if constexpr (kIsWebSocket<Stream>) {
      stream_.async_write(buf, std::move(done));
    } else {
      asio::async_write(stream_, buf, std::move(done));
    }
  }

  void Close() override {
    ErrorCode ignored;
    // A look-up may still be pending when the connection is given up, so it is cancelled along
    // with the socket. No TLS or WebSocket closing exchange takes place.
    resolver_.cancel();
    beast::get_lowest_layer(stream_).close(ignored);
  }

 private:
  // The TLS layer, if any: the stream itself or the one under the WebSocket.
  auto* TlsLayer() {
    // if constexpr compiles just the branch that fits Stream. Streams without TLS return a typed
    // null pointer, which lets Secure be compiled for each of the four.
    if constexpr (kIsWebSocket<Stream>) {
      using Next = std::remove_reference_t<decltype(stream_.next_layer())>;
      if constexpr (std::is_same_v<Next, tcp::socket>) {
        return static_cast<asio::ssl::stream<tcp::socket>*>(nullptr);
      } else {
        return &stream_.next_layer();
      }
    } else if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return static_cast<asio::ssl::stream<tcp::socket>*>(nullptr);
    } else {
      return &stream_;
    }
  }

  void Secure(const BrokerEndpoint& ep, const std::string& path, Done done) {
    auto* tls = TlsLayer();
    if (tls == nullptr) return Upgrade(ep, path, std::move(done));
    ErrorCode not_literal;
    (void)asio::ip::make_address(ep.host, not_literal);
    if (not_literal && !SSL_set_tlsext_host_name(tls->native_handle(), ep.host.c_str()))
      return done(ErrorCode(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    // Must be set before the handshake: the certificate has to chain to the default roots loaded
    // in Impl's constructor and has to match the host that was asked for.
    tls->set_verify_mode(asio::ssl::verify_peer);
    tls->set_verify_callback(asio::ssl::host_name_verification(ep.host));
    tls->async_handshake(asio::ssl::stream_base::client,
                         [this, ep, path, done = std::move(done)](ErrorCode ec) {
                           if (ec) return done(ec);
                           Upgrade(ep, path, done);
                         });
  }

  void Upgrade(const BrokerEndpoint& ep, const std::string& path, Done done) {
    if constexpr (kIsWebSocket<Stream>) {
      // MQTT over WebSocket requires binary messages and the subprotocol name "mqtt", so both are
      // set before the upgrade request goes out.
      stream_.binary(true);
      stream_.set_option(beast::websocket::stream_base::decorator(
          [](beast::websocket::request_type& req) { req.set("Sec-WebSocket-Protocol", "mqtt"); }));
      stream_.async_handshake(ep.host + ":" + ep.port, path, std::move(done));
    } else {
      (void)ep;
      (void)path;
      done(ErrorCode());
    }
  }

  tcp::resolver resolver_;
  Stream stream_;
};

using TcpStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;
using WsStream = beast::websocket::stream<tcp::socket>;
using WssStream = beast::websocket::stream<TlsStream>;

enum class Scheme { kTcp, kTls, kWs, kWss };

struct Target {
  Scheme scheme = Scheme::kTcp;
  BrokerEndpoint endpoint;
  std::string path = "/mqtt";
};

Result<Target> ParseTarget(const std::string& address) {
  const std::string uri = NormalizeBroker(address);
  Target t;
  if (uri.starts_with("ssl://") || uri.starts_with("tls://")) {
    t.scheme = Scheme::kTls;
  } else if (uri.starts_with("ws://")) {
    t.scheme = Scheme::kWs;
  } else if (uri.starts_with("wss://")) {
    t.scheme = Scheme::kWss;
  }
  auto ep = EndpointOfURI(uri);
  if (!ep) return InvalidArgumentError("mqtt: unsupported address " + address);
  t.endpoint = *ep;
  const size_t host_at = uri.find("://") + 3;
  if (size_t slash = uri.find('/', host_at); slash != std::string::npos && slash + 1 < uri.size())
    t.path = uri.substr(slash);
  return t;
}

}  // namespace

// What a Delivery needs to reach the I/O thread, cut off when the subscriber closes.
struct AckRoute {
  // Held while Acknowledge posts, so Close cannot clear io between the null check and the post.
  // The route is shared with each Delivery and may therefore outlive the subscriber.
  Mutex mu;
  asio::io_context* io GUARDED_BY(mu) = nullptr;
};

struct AckingSubscriber::Impl : std::enable_shared_from_this<AckingSubscriber::Impl> {
  // One connection; everything in it is touched on the I/O thread only.
  struct Conn {
    uint64_t generation = 0;
    std::unique_ptr<Transport> transport;
    asio::steady_timer timer;  // the connect deadline, then the keep-alive tick
    wire::PacketReader reader;
    std::array<char, 16384> buf{};
    // The front string is the one being written and must stay in place until its write ends;
    // appending to a deque does not move it.
    std::deque<std::string> writes;
    bool writing = false;
    std::atomic<bool> dead{false};  // also read by Delivery::Current on other threads
    bool ready = false;             // CONNACK accepted
    bool reading = false;
    bool disconnect_sent = false;
    Clock::time_point last_received = Clock::now();
    // The QoS 1 messages in arrival order that wait for their PUBACK: packet id, acknowledged.
    struct Slot {
      uint16_t packet_id;
      bool acked;
    };
    std::deque<Slot> slots;
    // While the connection lives, next_seq equals first_seq plus slots.size(), so the slot of a
    // message is found at index seq - first_seq. Sequence numbers are used because packet ids can
    // be reused by the broker.
    uint64_t first_seq = 0;  // the sequence number of slots.front()
    uint64_t next_seq = 0;

    Conn(asio::io_context& io, size_t max_packet) : timer(io), reader(max_packet) {}
  };

  // Holds the connection and the subscriber weakly, so a Delivery kept for long holds up neither.
  // An acknowledgement is tied to the connection that brought the message; after a reconnect it
  // has no effect on the new one.
  class DeliveryImpl final : public Delivery {
   public:
    DeliveryImpl(wire::Publish m, std::shared_ptr<AckRoute> route, std::weak_ptr<Impl> owner,
                 std::weak_ptr<Conn> conn, uint64_t seq)
        : m_(std::move(m)),
          route_(std::move(route)),
          owner_(std::move(owner)),
          conn_(std::move(conn)),
          seq_(seq) {}
    const std::string& topic() const override { return m_.topic; }
    const std::string& payload() const override { return m_.payload; }
    bool retained() const override { return m_.retain; }
    bool duplicate() const override { return m_.dup; }
    // A snapshot: the connection may end right after this returns true.
    bool Current() const override {
      auto c = conn_.lock();
      return c && !c->dead;
    }
    void Acknowledge() override {
      // QoS 0 has no PUBACK, and the exchange lets just the first call through, whichever thread
      // makes it.
      if (m_.qos == 0 || acked_.exchange(true)) return;
      MutexLock lock(route_->mu);
      if (route_->io == nullptr) return;
      asio::post(*route_->io, [owner = owner_, conn = conn_, seq = seq_] {
        auto o = owner.lock();
        auto c = conn.lock();
        if (o && c) o->Ack(c, seq);
      });
    }

   private:
    wire::Publish m_;
    std::shared_ptr<AckRoute> route_;
    std::weak_ptr<Impl> owner_;
    std::weak_ptr<Conn> conn_;
    uint64_t seq_;
    std::atomic<bool> acked_{false};
  };

  Impl(AckingSubscriberOptions o, Target t, Handler h)
      : opts(std::move(o)),
        target(std::move(t)),
        handler(std::move(h)),
        ssl_ctx(asio::ssl::context::tls_client),
        retry_timer(io),
        route(std::make_shared<AckRoute>()) {
    ssl_ctx.set_default_verify_paths();
    // A retry interval of zero or less counts as 2 s, and the first wait is capped at 1 s: 200 ms
    // stays 200 ms, 5 s becomes 1 s.
    const auto first = opts.retry_interval > std::chrono::nanoseconds::zero()
                           ? opts.retry_interval
                           : std::chrono::nanoseconds(2s);
    first_backoff = std::min<std::chrono::nanoseconds>(first, 1s);
    backoff = first_backoff;
    MutexLock lock(route->mu);
    route->io = &io;
  }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object. The thread may use a plain this, since Close joins it while still holding impl_.
  void Run() {
    asio::post(io, [self = shared_from_this()] { self->Connect(); });
    thread = std::thread([this] {
      io.run();
      MutexLock lock(state_mu);
      drained = true;
      state_cv.NotifyAll();
    });
  }

  std::unique_ptr<Transport> MakeTransport() {
    switch (target.scheme) {
      case Scheme::kTcp: return std::make_unique<StreamTransport<TcpStream>>(io);
      case Scheme::kTls: return std::make_unique<StreamTransport<TlsStream>>(io, ssl_ctx);
      case Scheme::kWs: return std::make_unique<StreamTransport<WsStream>>(io);
      case Scheme::kWss: return std::make_unique<StreamTransport<WssStream>>(io, ssl_ctx);
    }
    return nullptr;
  }

  // Runs on the I/O thread, first from Run and then from the retry timer. Each attempt gets a
  // fresh Conn, so late callbacks of an old one find their own dead flag and leave the new one
  // alone.
  void Connect() {
    if (closing) return;
    auto c = std::make_shared<Conn>(io, opts.max_packet);
    c->generation = ++generation;
    c->transport = MakeTransport();
    conn = c;
    c->timer.expires_after(kConnectWait);
    // Started before Open, so it covers the name look-up as well. An expiry already queued when
    // CONNACK arrives can no longer be cancelled; the check of ready catches it.
    c->timer.async_wait([self = shared_from_this(), c](ErrorCode ec) {
      if (!ec && !c->ready) self->Fail(c, "no answer from the broker within 5 s");
    });
    c->transport->Open(target.endpoint, target.path, [self = shared_from_this(), c](ErrorCode ec) {
      // The deadline may have failed this connection while its handshake callback was already
      // queued.
      if (c->dead) return;
      if (ec) return self->Fail(c, ec.message());
      wire::ConnectFields f;
      f.client_id = self->opts.client_id;
      f.username = self->opts.username;
      f.password = self->opts.password;
      f.keep_alive_seconds = static_cast<uint16_t>(KeepAliveSeconds(self->opts.keep_alive));
      // Asks the broker to keep the session of this client id, with its unacknowledged QoS 1
      // messages, across connections. This is what lets Fail drop the slots without giving the
      // messages up.
      f.clean_session = false;
      self->Send(c, wire::EncodeConnect(f));
      self->Read(c);
    });
  }

  // The way each connection ends, whether by error, deadline or close. dead is set first, so the
  // errors that closing the transport causes in pending operations find it set and do not schedule
  // a second retry. The slots are dropped because a PUBACK belongs to the connection its message
  // came on.
  void Fail(const std::shared_ptr<Conn>& c, const std::string& why) {
    if (c->dead) return;
    c->dead = true;
    c->slots.clear();
    c->timer.cancel();
    c->transport->Close();
    if (conn == c) {
      connected = false;
      SetSubscribed(false);
    }
    if (closing) return;
    // A connection that had been accepted is reported each time it is lost. Failed attempts are
    // reported once, until a CONNACK clears warned_connect, so a broker that stays down does not
    // fill the log.
    if (c->ready) {
      Logf("mqtt: acknowledging subscriber %s: connection lost: %s", opts.client_id.c_str(),
           why.c_str());
    } else if (!warned_connect) {
      warned_connect = true;
      Logf("mqtt: acknowledging subscriber %s: cannot connect: %s (trying again)",
           opts.client_id.c_str(), why.c_str());
    }
    // This retry waits for the current value; the longer or equal step computed next is for the
    // following failure, and an accepted CONNACK resets it.
    const auto wait = backoff;
    backoff = NextReconnectBackoff(backoff);
    retry_timer.expires_after(wait);
    retry_timer.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (!ec) self->Connect();
    });
  }

  // Queues the packet and starts writing only if no write is running, since the streams allow one
  // at a time and packets must not mix.
  void Send(const std::shared_ptr<Conn>& c, std::string bytes) {
    if (c->dead) return;
    c->writes.push_back(std::move(bytes));
    if (!c->writing) WriteNext(c);
  }

  void WriteNext(const std::shared_ptr<Conn>& c) {
    if (c->dead || c->writes.empty()) {
      c->writing = false;
      // DISCONNECT is the last packet queued on closing, so an empty queue means that it and the
      // PUBACKs before it have been written.
      if (c->disconnect_sent && c->writes.empty()) FinishClose(c);
      return;
    }
    c->writing = true;
    const std::string& front = c->writes.front();
    c->transport->Write(asio::buffer(front), [self = shared_from_this(), c](ErrorCode ec, size_t) {
      if (c->dead) return;
      if (ec) return self->Fail(c, ec.message());
      c->writes.pop_front();
      self->WriteNext(c);
    });
  }

  // Handles buffered packets, then starts one socket read, whose callback comes back here. With a
  // limit of 2 and three QoS 1 messages in one read, two reach the handler and the third stays in
  // the reader until Ack frees a slot and calls Read again.
  void Read(const std::shared_ptr<Conn>& c) {
    if (c->dead || c->reading) return;
    // Whole packets already read go first; reading pauses while too many wait for their PUBACK.
    for (;;) {
      if (c->slots.size() >= opts.max_unacknowledged) return;
      auto next = c->reader.Next();
      if (!next.ok()) return Fail(c, next.status().message());
      if (!next->has_value()) break;
      if (!Handle(c, std::move(**next))) return;
    }
    c->reading = true;
    c->transport->ReadSome(
        asio::buffer(c->buf), [self = shared_from_this(), c](ErrorCode ec, size_t n) {
          // Cleared before the call to Read below, which would otherwise return at once and end
          // the reading.
          c->reading = false;
          if (c->dead) return;
          if (ec)
            return self->Fail(c, ec == asio::error::eof ? "closed by the broker" : ec.message());
          c->last_received = Clock::now();
          c->reader.Feed(c->buf.data(), n);
          self->Read(c);
        });
  }

  bool Drop(const std::shared_ptr<Conn>& c, const std::string& why) {
    Fail(c, why);
    return false;
  }

  // One packet from the broker; false when the connection ended over it.
  bool Handle(const std::shared_ptr<Conn>& c, wire::Packet p) {
    switch (p.type) {
      case wire::PacketType::kConnack: {
        auto a = wire::DecodeConnack(p);
        if (!a.ok()) return Drop(c, a.status().message());
        if (a->return_code != 0) return Drop(c, wire::ConnackRefusal(a->return_code));
        // From here on the deadline no longer applies: KeepAlive takes over the same timer. The
        // filters are subscribed again on each connection, also when the broker has kept the
        // session.
        c->ready = true;
        connected = true;
        warned_connect = false;
        backoff = first_backoff;
        Send(c, wire::EncodeSubscribe(kSubscribeId, opts.filters, 1));
        KeepAlive(c);
        return true;
      }
      case wire::PacketType::kSuback: {
        auto s = wire::DecodeSuback(p);
        if (!s.ok()) return Drop(c, s.status().message());
        for (size_t i = 0; i < s->return_codes.size() && i < opts.filters.size(); ++i) {
          // 0x80 is the failure code for one filter. It is logged and the connection goes on, so
          // being subscribed means that the broker has answered, not that it granted each filter.
          if (s->return_codes[i] == 0x80)
            Logf("mqtt: acknowledging subscriber %s: subscribe refused filter=%s",
                 opts.client_id.c_str(), opts.filters[i].c_str());
        }
        SetSubscribed(true);
        return true;
      }
      case wire::PacketType::kPublish: {
        auto m = wire::DecodePublish(p);
        if (!m.ok()) return Drop(c, m.status().message());
        if (!c->ready) return Drop(c, "PUBLISH before CONNACK");
        uint64_t seq = 0;
        if (m->qos == 1) {
          // The slot is recorded before the handler runs, so an Acknowledge made inside the
          // handler finds it.
          seq = c->next_seq++;
          c->slots.push_back({m->packet_id, false});
        }
        if (!delivering) return true;  // stays unacknowledged: the broker keeps it
        // Runs on the I/O thread: while the handler works, nothing is read, written or
        // acknowledged, so long work belongs on another thread.
        handler(std::make_shared<DeliveryImpl>(std::move(*m), route, weak_from_this(), c, seq));
        return true;
      }
      case wire::PacketType::kPingresp: return true;
      default: return Drop(c, "unexpected packet type " + std::to_string(static_cast<int>(p.type)));
    }
  }

  // Sends a PINGREQ on each tick and rearms itself. With a period of 60 s, a broker that falls
  // silent just after the tick at 60 s passes the one at 120 s with a gap of almost 60 s and is
  // dropped at 180 s, where the gap exceeds 90 s.
  void KeepAlive(const std::shared_ptr<Conn>& c) {
    const auto period = std::chrono::seconds(KeepAliveSeconds(opts.keep_alive));
    c->timer.expires_after(period);
    c->timer.async_wait([self = shared_from_this(), c, period](ErrorCode ec) {
      if (ec || c->dead) return;
      if (Clock::now() - c->last_received > period + period / 2)
        return self->Fail(c, "no answer to PINGREQ");
      self->Send(c, wire::EncodePingreq());
      self->KeepAlive(c);
    });
  }

  // Marks one message and sends the PUBACKs that are now due from the front, as MQTT wants them in
  // arrival order. With 5, 6 and 7 waiting, acknowledging 6 sends nothing; acknowledging 5 then
  // sends both and leaves first_seq at 7.
  void Ack(const std::shared_ptr<Conn>& c, uint64_t seq) {
    // The lower bound is tested first because the unsigned subtraction would wrap around for a
    // sequence number already released.
    if (c->dead || seq < c->first_seq || seq - c->first_seq >= c->slots.size()) return;
    c->slots[seq - c->first_seq].acked = true;
    // Read stops at the limit without a pending socket read, so it has to be restarted here when
    // the count drops below it. Otherwise reading is still under way.
    const bool was_full = c->slots.size() >= opts.max_unacknowledged;
    while (!c->slots.empty() && c->slots.front().acked) {
      Send(c, wire::EncodePuback(c->slots.front().packet_id));
      c->slots.pop_front();
      ++c->first_seq;
    }
    if (was_full && c->slots.size() < opts.max_unacknowledged) Read(c);
  }

  void SetSubscribed(bool v) {
    MutexLock lock(state_mu);
    subscribed = v;
    state_cv.NotifyAll();
  }

  // On the I/O thread: no more deliveries; the acknowledgements queued go out, then DISCONNECT.
  void BeginClose() {
    // Set before Fail can run, which then schedules no retry; a Connect already queued returns at
    // once. Without an accepted connection there is nothing to send, and the close is complete
    // here.
    closing = true;
    delivering = false;
    retry_timer.cancel();
    auto c = conn;
    if (!c || c->dead || !c->ready) {
      if (c) Fail(c, "closed");
      MarkClosed();
      return;
    }
    c->disconnect_sent = true;
    Send(c, wire::EncodeDisconnect());
  }

  void FinishClose(const std::shared_ptr<Conn>& c) {
    Fail(c, "closed");
    MarkClosed();
  }

  // On the I/O thread, last: every I/O object ends, so run() returns once their handlers have run.
  void Shutdown() {
    // Also correct after an orderly close, because Fail returns at once for a dead connection.
    // Releasing work is what allows run() to end.
    closing = true;
    retry_timer.cancel();
    if (conn) Fail(conn, "closed");
    work.reset();
  }

  void MarkClosed() {
    MutexLock lock(state_mu);
    closed = true;
    state_cv.NotifyAll();
  }

  AckingSubscriberOptions opts;
  Target target;
  Handler handler;
  // Declared before the timers, the connection and the work guard: members are destroyed in
  // reverse order, and those objects need the io_context until they are gone.
  asio::io_context io;
  asio::ssl::context ssl_ctx;
  asio::steady_timer retry_timer;
  std::shared_ptr<AckRoute> route;
  std::thread thread;

  // I/O thread only.
  std::shared_ptr<Conn> conn;
  uint64_t generation = 0;
  std::chrono::nanoseconds first_backoff{}, backoff{};
  // Keeps run() going between connections; released by Shutdown.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(io)};
  bool closing = false;
  bool warned_connect = false;
  // Atomic because StopDelivering clears it from the caller's thread while Handle reads it on the
  // I/O thread.
  std::atomic<bool> delivering{true};

  std::atomic<bool> connected{false};
  mutable Mutex state_mu;
  mutable CondVar state_cv;
  bool subscribed GUARDED_BY(state_mu) = false;
  bool closed GUARDED_BY(state_mu) = false;
  bool close_started GUARDED_BY(state_mu) = false;
  bool drained GUARDED_BY(state_mu) = false;  // run() has returned
};

// Checks the options, starts the thread and returns without waiting for the broker. An unreachable
// broker is therefore no error here; WaitSubscribed tells when the subscription has been answered.
Result<std::unique_ptr<AckingSubscriber>> AckingSubscriber::Start(AckingSubscriberOptions options,
                                                                  Handler handler) {
  if (text::TrimSpace(options.address).empty()) return InvalidArgumentError("missing Address");
  if (text::TrimSpace(options.client_id).empty()) return InvalidArgumentError("missing ClientID");
  if (options.filters.empty()) return InvalidArgumentError("no topic filter");
  for (const std::string& f : options.filters)
    if (!ValidTopicFilter(f)) return InvalidArgumentError("invalid topic filter " + f);
  if (!handler) return InvalidArgumentError("nil handler");
  // With a limit of 0, Read would return before taking its first packet, and CONNACK would not be
  // seen.
  if (options.max_unacknowledged == 0) options.max_unacknowledged = 1;
  ACS_ASSIGN_OR_RETURN(Target target, ParseTarget(options.address));
  auto impl = std::make_shared<Impl>(std::move(options), std::move(target), std::move(handler));
  impl->Run();
  return std::unique_ptr<AckingSubscriber>(new AckingSubscriber(std::move(impl)));
}

AckingSubscriber::AckingSubscriber(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AckingSubscriber::~AckingSubscriber() { Close(); }

// A handler call that has already passed the check may still be running when this returns.
void AckingSubscriber::StopDelivering() { impl_->delivering = false; }

// Closes in two stages: up to wait for the queued PUBACKs and DISCONNECT, then up to 2 s for the
// I/O thread to run out of work. It must not be called from the handler, because it joins the
// thread the handler runs on.
void AckingSubscriber::Close(std::chrono::milliseconds wait) {
  {
    MutexLock lock(impl_->state_mu);
    // Makes the destructor's call harmless after an explicit Close. A second caller returns at
    // once, without waiting for the first to finish.
    if (impl_->close_started) return;
    impl_->close_started = true;
  }
  StopDelivering();
  asio::post(impl_->io, [impl = impl_] { impl->BeginClose(); });
  {
    MutexLock lock(impl_->state_mu);
    const auto until = Clock::now() + wait;
    // state_cv also signals subscription changes, so closed is tested again after each wake-up.
    while (!impl_->closed && impl_->state_cv.WaitUntil(impl_->state_mu, until)) {
    }
  }
  asio::post(impl_->io, [impl = impl_] { impl->Shutdown(); });
  {
    // A resolver stuck in a name look-up is the one thing that can hold run() up.
    MutexLock lock(impl_->state_mu);
    const auto until = Clock::now() + 2s;
    while (!impl_->drained && impl_->state_cv.WaitUntil(impl_->state_mu, until)) {
    }
  }
  // Ends run() even if the 2 s have passed, so that the join below does not wait for handlers
  // still pending.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  MutexLock lock(impl_->route->mu);
  // Deliveries may outlive the subscriber; from now on their Acknowledge finds no io_context and
  // does nothing.
  impl_->route->io = nullptr;
}

bool AckingSubscriber::IsConnected() const { return impl_->connected; }

// Returns the state at the end of the wait. A later connection loss clears it again until the next
// SUBACK.
bool AckingSubscriber::WaitSubscribed(std::chrono::milliseconds limit) const {
  MutexLock lock(impl_->state_mu);
  const auto until = Clock::now() + limit;
  while (!impl_->subscribed && impl_->state_cv.WaitUntil(impl_->state_mu, until)) {
  }
  return impl_->subscribed;
}

}  // namespace acs::mqtt
