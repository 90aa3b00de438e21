// Switching Nagle's algorithm off on the client's connection to the broker.
//
// The MQTT library writes every packet with a write of its own and leaves TCP_NODELAY off, with no
// option to set it. A small packet sent while the one before it is not yet acknowledged then waits
// for the broker's delayed ACK, up to 40 ms on Linux, which is the whole latency budget of a card
// read turned into a relay command. After each connection the client therefore sets TCP_NODELAY
// on the TCP sockets of this process whose peer is the broker's endpoint (they can only be MQTT
// connections; other clients of the process get the same setting on their own connect anyway).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace acs::mqtt {

struct BrokerEndpoint {
  std::string host;  // without brackets for an IPv6 literal
  std::string port;
};

// Host and port of a client URI ("tcp://", "ssl://", "ws://", "wss://"; a path is ignored); a
// missing port is the scheme's default (1883, 8883, 80, 443). Nullopt for a URI without host.
std::optional<BrokerEndpoint> EndpointOfURI(std::string_view uri);

// Sets TCP_NODELAY on every TCP socket of this process connected to one of the endpoint's
// addresses; returns how many were set. Best effort: an endpoint that does not resolve sets none.
int SetNoDelayTowards(const BrokerEndpoint& endpoint);

// True when `fd` is a TCP socket with TCP_NODELAY set.
bool NoDelaySet(int fd);

}  // namespace acs::mqtt
