// adapter-sim: simulated serial-to-Ethernet line adapters (network AT over UDP).
//
//   adapter-sim -keyword-file FILE ADAPTER [ADAPTER ...]
//   ADAPTER: ip=A.B.C.D[,mac=..][,port=N][,serial=..][,sockport=N][,wann=STATIC|DHCP][,dhcp=on]
//            [,silent][,mute][,errors][,notsaved][,nolisten][,comma][,reboot=MS][,model=..][,fw=..]
//            [,bridge=A.B.C.D:PORT]   (its served TCP port is joined to that TCP address)
//
// The wake keyword is read from FILE (trimmed). Prints "ready" once every adapter listens, then
// runs until SIGTERM or SIGINT (or "quit" on standard input; its end changes nothing); "state" on
// standard input prints one line per adapter:
// "<mac> ip=<current ip> tcp=<serving port> wakes=<n> commands=<n>".
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "osdp/sim/adapter_sim.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::string keyword_file;
  std::vector<std::string> specs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-keyword-file" || a == "--keyword-file") && i + 1 < argc) {
      keyword_file = argv[++i];
    } else {
      specs.push_back(a);
    }
  }
  std::string keyword;
  if (!keyword_file.empty()) {
    std::ifstream in(keyword_file);
    std::getline(in, keyword);
    while (!keyword.empty() && (keyword.back() == ' ' || keyword.back() == '\r'))
      keyword.pop_back();
  }
  if (specs.empty()) {
    std::cerr << "usage: adapter-sim -keyword-file FILE ADAPTER [ADAPTER ...]\n";
    return 2;
  }
  std::vector<std::unique_ptr<acs::osdp::sim::adapter::Adapter>> adapters;
  for (const std::string& s : specs) {
    auto spec = acs::osdp::sim::adapter::ParseAdapterSpec(s);
    if (!spec.ok()) {
      std::cerr << "adapter-sim: " << spec.status().message() << "\n";
      return 2;
    }
    if (spec->keyword.empty()) spec->keyword = keyword;
    auto a = acs::osdp::sim::adapter::Adapter::Start(*spec);
    if (!a.ok()) {
      std::cerr << "adapter-sim: " << a.status().message() << "\n";
      return 1;
    }
    adapters.push_back(std::move(*a));
  }
  std::cout << "ready" << std::endl;
  std::thread control([&adapters] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "state") {
        for (const auto& a : adapters) {
          std::cout << a->spec().mac << " ip=" << a->CurrentIP() << " tcp=" << a->ServingPort()
                    << " wakes=" << a->Wakes() << " commands=" << a->Commands().size() << "\n";
        }
        std::cout << std::flush;
      } else if (line == "quit") {
        ::kill(::getpid(), SIGTERM);
        return;
      }
    }
  });
  control.detach();
  int sig = 0;
  sigwait(&stop, &sig);
  adapters.clear();
  std::_Exit(0);
}
