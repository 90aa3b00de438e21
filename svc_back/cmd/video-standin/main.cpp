// video-standin: a stand-in for the site's video service, for running the system without one.
//   video-standin [--addr 127.0.0.1:8899] [--cameras cam1,cam2]
// Serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/http/server.h"
#include "svc_back/internal/video/standin/standin.h"

namespace {

// The handler does nothing but set this flag, because little else is permitted inside a signal
// handler. The shutdown itself runs in main, which polls the flag.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:8899", cameras = "cam1,cam2";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Accepts both "--addr X" and "--addr=X". The first form advances i past the value; a final
    // "--addr" with nothing after it matches neither form and ends in the usage text and status 2.
    auto value = [&](const std::string& name, std::string* out) {
      if (a == name && i + 1 < argc) {
        *out = argv[++i];
        return true;
      }
      if (a.rfind(name + "=", 0) == 0) {
        *out = a.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (value("--addr", &addr) || value("--cameras", &cameras)) continue;
    std::fprintf(stderr, "usage: video-standin [--addr host:port] [--cameras id,id]\n");
    return 2;
  }
  std::vector<std::string> ids;
  // Empty items are dropped: "cam1,,cam2," gives cam1 and cam2. After the last comma pos equals
  // the size, where substr still yields an empty string.
  for (size_t pos = 0; pos <= cameras.size();) {
    size_t comma = cameras.find(',', pos);
    std::string id =
        cameras.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!id.empty()) ids.push_back(id);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  acs::video::standin::Standin standin(ids);
  acs::http::ServerOptions o;
  o.addr = addr;
  acs::http::Server server(o, standin.Handler());
  if (auto st = server.Listen(); !st.ok()) {
    std::fprintf(stderr, "video-standin: %s\n", st.message().c_str());
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("video-standin: listening on %s\n", server.BoundAddress().c_str());
  // Output to a pipe is normally block-buffered, so without the flush a waiting parent process
  // would not see the address.
  std::fflush(stdout);
  std::thread serving([&] { (void)server.Serve(); });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // The thread uses server by reference, so it must end before server is destroyed; destroying a
  // joinable std::thread would also terminate the process.
  serving.join();
  return 0;
}
