// A simulated serial-to-Ethernet line adapter that speaks the network AT protocol over UDP: it
// answers the wake keyword with its discovery line, answers AT commands (and unknown ones with
// "+ERR=-2"), keeps the settings it is given until they are saved, and on "AT+Z" restarts: it moves
// to the saved address and serves its TCP port there. Several run at once, each on its own
// loopback address.
//
// Sockets: one bound to the adapter's own address and AT port (commands, and every reply leaves
// from it), and one bound to the wildcard address at the AT port for broadcasts (shared by all
// simulated adapters of the host). A wake counts when it reaches the adapter's own address or a
// broadcast address; commands are answered only for peers that woke it. Datagrams of both sockets
// are taken in the order the system received them (by their arrival stamps, which Start waits for
// the system to give), as one interface would.
//
// Thread-safe: the adapter runs on a thread of its own; the accessors may be called from any
// thread.
#pragma once

#include <atomic>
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

namespace acs::osdp::sim::adapter {

struct AdapterSpec {
  std::string ip;  // its address, e.g. 127.0.0.20
  std::string mac = "aa:bb:cc:00:11:22";
  int port = 48899;     // AT port
  std::string keyword;  // the wake keyword it answers
  std::string model = "USR-DR134";
  std::string firmware = "V1.0.4";
  std::string serial = "SN0001";
  bool comma_line = false;  // discovery line "ip,model,mac,fw" instead of "ip model,mac,fw"
  std::string claimed_ip;   // the address its discovery line names; empty: its own
  // Settings as reported.
  std::string sock_mode = "TCPS";
  int sock_port = 8234;
  std::string wann_mode = "STATIC";  // or "DHCP"
  std::string mask = "255.0.0.0";
  std::string gateway = "127.0.0.1";
  bool dhcp_enabled = false;
  std::string uart = "115200,8,1,NONE,NFC";
  // Faults.
  bool silent = false;          // answers nothing at all
  bool mute = false;            // answers the wake, never a command
  bool errors = false;          // answers every AT command with "+ERR=-2"
  bool save_not_saved = false;  // "AT+CFGTF" is answered with a bare "+OK"
  bool never_listen = false;    // never opens its TCP port after a restart
  std::chrono::milliseconds reboot_delay{300};
  // The serial line behind the adapter: each connection to its served TCP port is joined to a
  // TCP connection to this address (a simulated line of devices); without it, connections are
  // accepted and closed.
  std::string bridge_host;
  int bridge_port = 0;
};

// "ip=127.0.0.20,mac=..,port=..,keyword=..,serial=..,sockport=..,wann=DHCP,dhcp=on,silent,mute,errors,
// notsaved,nolisten,comma,reboot=MS,model=..,fw=..,bridge=A.B.C.D:PORT"; error on an unknown key.
Result<AdapterSpec> ParseAdapterSpec(const std::string& text);

class Adapter {
 public:
  static Result<std::unique_ptr<Adapter>> Start(AdapterSpec spec);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Every datagram taken as a command, with its "\r" removed, in order of arrival.
  std::vector<std::string> Commands() const;
  // Wakes seen (from any peer).
  int Wakes() const;
  // The address it answers at now (the saved one after a restart).
  std::string CurrentIP() const;
  // The TCP port it serves after a restart (0 before).
  int ServingPort() const;
  // Accepted TCP connections.
  int Connections() const;
  const AdapterSpec& spec() const { return spec_; }

 private:
  explicit Adapter(AdapterSpec spec) : spec_(std::move(spec)) {}
  Status Bind();
  void Run();
  struct Datagram {
    std::string data;
    std::pair<uint32_t, int> peer;  // sender address and port
    uint32_t dst = 0;               // the address it was sent to
    int64_t arrived = 0;            // the system's receive time, in ns
    bool broadcast_socket = false;
  };
  // Every datagram waiting on `fd`.
  static std::vector<Datagram> ReceiveAll(int fd, bool broadcast_socket);
  void Handle(const Datagram& d);
  std::string Answer(const std::string& cmd) REQUIRES(mu_);
  void Reboot();

  const AdapterSpec spec_;
  mutable Mutex mu_;
  std::string ip_ GUARDED_BY(mu_);
  std::vector<std::string> commands_ GUARDED_BY(mu_);
  std::set<std::pair<uint32_t, int>> awake_ GUARDED_BY(mu_);
  int wakes_ GUARDED_BY(mu_) = 0;
  int serving_port_ GUARDED_BY(mu_) = 0;
  int connections_ GUARDED_BY(mu_) = 0;
  // Settings: reported, pending (set but not saved) and saved.
  std::string sock_addr_ GUARDED_BY(mu_);
  int sock_port_ GUARDED_BY(mu_) = 0;
  std::string wann_mode_ GUARDED_BY(mu_), wann_ip_ GUARDED_BY(mu_), mask_ GUARDED_BY(mu_),
      gateway_ GUARDED_BY(mu_);
  std::string pending_sock_addr_ GUARDED_BY(mu_), pending_wann_ip_ GUARDED_BY(mu_),
      pending_mask_ GUARDED_BY(mu_), pending_gateway_ GUARDED_BY(mu_);
  int pending_sock_port_ GUARDED_BY(mu_) = 0;
  bool saved_ GUARDED_BY(mu_) = false;
  int own_fd_ = -1, bcast_fd_ = -1, tcp_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::chrono::steady_clock::time_point reboot_at_ GUARDED_BY(mu_);
  bool reboot_pending_ GUARDED_BY(mu_) = false;
  // Connections of the served TCP port and their line connections; the adapter's thread only.
  std::vector<std::pair<int, int>> bridged_;
  std::thread thread_;
};

}  // namespace acs::osdp::sim::adapter
