// AckingSubscriber: a persistent-session subscriber that acknowledges a QoS 1 message to the
// broker only when its receiver says it is done with it.
//
// The general client (mqtt.h) acknowledges every QoS 1 message as soon as it reads it, before any
// handler runs, so a message in the hands of a process that stops, hangs or cannot store it is
// gone for the broker. This subscriber keeps the acknowledgement with the message: the handler gets
// a Delivery, and its PUBACK goes out only when Acknowledge() is called on it (from any thread).
// Until then the broker holds the message for the session (its client id), and delivers it again
// on the next connection if this one ends first, whatever the reason: a stop, a crash, a hang the
// process is killed in. PUBACKs go out in the order the messages arrived: a message acknowledged
// before an earlier one waits for it.
//
// One connection at a time under a fixed client id with clean session off; every filter is
// subscribed at QoS 1 on every connection. The broker address takes the forms of mqtt.h
// (NormalizeBroker): "tcp://", "ssl://"/"tls://" (the server's certificate checked against the
// system's trust store and the host name), "ws://" and "wss://" (the WebSocket subprotocol "mqtt",
// path from the address or "/mqtt"). A failed or lost connection is tried again after the retry
// interval, doubling up to 1 s; an attempt that has no CONNACK within 5 s is given up. At most
// `max_unacknowledged` messages wait for their acknowledgement: beyond that the subscriber stops
// reading from the broker until some are acknowledged (the broker itself sends only as many
// unacknowledged messages as its in-flight limit allows).
//
// Threads: one I/O thread of its own runs the connection and calls the handler, which must return
// quickly (queue the delivery and return). Everything public may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/status/status.h"

namespace acs::mqtt {

struct AckingSubscriberOptions {
  std::string address;    // as DialOptions::address
  std::string client_id;  // fixed from one run to the next: it names the broker's session
  std::string username;   // empty: no sign-in
  std::string password;
  std::chrono::nanoseconds keep_alive{0};  // whole seconds; zero or less: 30 s
  std::chrono::nanoseconds retry_interval = std::chrono::seconds(2);
  std::vector<std::string> filters;  // subscribed at QoS 1
  size_t max_unacknowledged = 1000;
  size_t max_packet = 1 << 20;  // a larger packet from the broker ends the connection
};

// One message as it arrived.
class Delivery {
 public:
  virtual ~Delivery() = default;
  virtual const std::string& topic() const = 0;
  virtual const std::string& payload() const = 0;
  virtual bool retained() const = 0;
  // The broker marked it as sent before (on an earlier connection).
  virtual bool duplicate() const = 0;
  // Lets the broker forget the message (QoS 1: its PUBACK, once every message that arrived before
  // it on the same connection is acknowledged too). Once only; nothing after the connection it
  // came on has ended (the broker then delivers it again) or after Close.
  virtual void Acknowledge() = 0;
  // False once the connection it came on has ended: an acknowledgement can no longer reach the
  // broker, which delivers the message again on the next connection.
  virtual bool Current() const = 0;
};

class AckingSubscriber {
 public:
  using Handler = std::function<void(std::shared_ptr<Delivery>)>;

  // Starts connecting in the background. Errors: "missing Address", "missing ClientID", "no topic
  // filter", "invalid topic filter <filter>", "nil handler", "mqtt: unsupported address <a>".
  static Result<std::unique_ptr<AckingSubscriber>> Start(AckingSubscriberOptions options,
                                                         Handler handler);
  // Close().
  ~AckingSubscriber();
  AckingSubscriber(const AckingSubscriber&) = delete;
  AckingSubscriber& operator=(const AckingSubscriber&) = delete;

  // No message is handed to the handler any more; what arrives from now on stays unacknowledged
  // (the broker delivers it again on the next connection). Acknowledgements still go out.
  void StopDelivering();
  // StopDelivering, then the acknowledgements already given go out, then a clean DISCONNECT
  // (within `wait`), and the I/O thread ends. Idempotent.
  void Close(std::chrono::milliseconds wait = std::chrono::seconds(2));

  bool IsConnected() const;
  // Waits until the broker has answered the SUBSCRIBE of the current connection; false after
  // `limit`.
  bool WaitSubscribed(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  explicit AckingSubscriber(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace acs::mqtt
