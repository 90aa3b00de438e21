// AckHoldingProxy: a loopback TCP proxy between MQTT clients and a broker that can hold back the
// broker's acknowledgements (PUBACK) of the QoS 1 messages the clients publish to one topic until
// released, as a broker slow to take that topic's messages would. Every other packet, and every
// message itself, passes at once in both directions, so subscribers of the broker see the held
// topic's messages while their publisher still waits for the answer.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/status/status.h"
#include "common/sync/mutex.h"

namespace acs::testing {

class AckHoldingProxy {
 public:
  // Listens on a free port of 127.0.0.1; each connection it takes gets one to the broker at
  // 127.0.0.1:`broker_port`.
  static Result<std::unique_ptr<AckHoldingProxy>> Start(int broker_port);
  // Closes every connection and joins its tasks.
  ~AckHoldingProxy();
  AckHoldingProxy(const AckHoldingProxy&) = delete;
  AckHoldingProxy& operator=(const AckHoldingProxy&) = delete;

  // "127.0.0.1:<port>".
  std::string host_port() const;
  // From now on the acknowledgements of QoS 1 messages published to `topic` are held.
  void HoldAcksOf(const std::string& topic);
  // Sends the held acknowledgements in the order they came and holds none from now on.
  void Release();
  // Waits until at least `n` acknowledgements are held (false when the limit passes first).
  bool WaitHeld(size_t n, std::chrono::milliseconds limit);
  size_t Held() const;

 private:
  struct Connection;
  explicit AckHoldingProxy(int listen_fd, int port, int broker_port)
      : listen_fd_(listen_fd), port_(port), broker_port_(broker_port) {}
  void Accept();
  // Forwards packets from the client to the broker, noting the ids of held-topic publications.
  void ToBroker(const std::shared_ptr<Connection>& c);
  // Forwards packets from the broker to the client, holding the acknowledgements of those ids.
  void ToClient(const std::shared_ptr<Connection>& c);

  const int listen_fd_;
  const int port_;
  const int broker_port_;
  std::thread acceptor_;

  mutable Mutex mu_;
  CondVar held_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::string held_topic_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Connection>> connections_ GUARDED_BY(mu_);
  // The held topic's publications not answered yet: (connection, packet id).
  std::set<std::pair<const Connection*, uint16_t>> held_ids_ GUARDED_BY(mu_);
  std::vector<std::thread> pumps_ GUARDED_BY(mu_);
  // Acknowledgements held: the connection to answer on and the packet.
  std::vector<std::pair<std::shared_ptr<Connection>, std::string>> held_ GUARDED_BY(mu_);
};

}  // namespace acs::testing
