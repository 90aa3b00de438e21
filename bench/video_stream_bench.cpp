// The camera state stream with 50 clients that read and one that has stalled (never reads, small
// receive buffer): camera states stored as fast as one thread can, each handed to every stream. A
// stalled client loses states instead of slowing the writer or the others. Prints states/s and
// what the readers got.
//
//   bench_video_stream_bench [states=3000] [clients=50]
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/http/server.h"
#include "common/json/json.h"
#include "common/testing/raw_http.h"
#include "common/testing/wait.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/video/service.h"
#include "svc_back/internal/video/store.h"

using namespace acs;
using Clock = std::chrono::steady_clock;

// Stores camera states through the video service while reader threads count what reaches them over
// real loopback connections. The main thread opens the streams, waits until the hub knows them
// all, stores the states in one loop and then gives the readers up to 10 seconds to catch up. Each
// reader thread owns one client and one counter, and they share a stop flag that is set after that
// wait. Clients are closed before the server is shut down, and the serving thread is joined last.
int main(int argc, char** argv) {
  const int states = argc > 1 ? atoi(argv[1]) : 3000;
  const int clients = argc > 2 ? atoi(argv[2]) : 50;
  db::testing::TempStores stores("video_stream_bench");
  auto store = stores.Open("config");
  if (!store.ok()) {
    std::fprintf(stderr, "store: %s\n", store.status().message().c_str());
    return 1;
  }
  hwapi::Server hw(*store, stores.Path("config"), db::testing::MigrationsDir("config"), "3905",
                   nullptr);
  video::Service svc(hw);
  svc.Register();
  (void)video::UpsertDefault(**store, "");
  (void)video::ReplaceSavedCameras(**store, {"cam0", "cam1", "cam2", "cam3"});
  http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  // Leaves room above the streams in use: 50 readers and the stalled one make 51 connections,
  // against a limit of 66.
  so.max_connections = static_cast<size_t>(clients) + 16;
  http::Server server(so, hw.Handler());
  if (!server.Listen().ok()) return 1;
  std::thread serving([&] { (void)server.Serve(); });
  const std::string path = "/api/v1/video-service/camera-state/stream";

  std::vector<std::unique_ptr<testing::RawHttpClient>> readers;
  for (int i = 0; i < clients; ++i) {
    readers.push_back(std::make_unique<testing::RawHttpClient>(server.BoundAddress()));
    readers.back()->GetStream(path);
    // Waits for the stream's opening comment, so the request has been answered before the next
    // client connects.
    readers.back()->WaitForText(": ok");
  }
  // Nothing reads from this client after the request. With its small receive buffer the connection
  // soon fills up, and the server's side has to cope with a stream that takes no more.
  testing::RawHttpClient stalled(server.BoundAddress(), 4096);
  stalled.GetStream(path);
  // The extra one is the stalled client. Storing has to wait for all of them, since a stream that
  // joined late could miss the first states and its count would look like a loss.
  testing::WaitUntil([&] { return svc.hub().ClientCount() == static_cast<size_t>(clients) + 1; });

  // Sized once, because atomics can't be moved and the vector therefore couldn't grow.
  std::vector<std::atomic<int64_t>> got(clients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        // The time limit brings a reader back to the stop flag at least about every 200 ms when
        // nothing arrives.
        auto events = readers[i]->ReadEvents(1, std::chrono::milliseconds(200));
        for (const auto& e : events) got[i] += e.has_data;
      }
    });
  }

  auto t0 = Clock::now();
  for (int i = 0; i < states; ++i) {
    std::string cam = "cam" + std::to_string(i % 4);
    // Cameras take turns, and recording follows the parity of i: state 4 is cam0 recording, state
    // 5 is cam1 not recording.
    json::Json st = {{"cameraId", cam}, {"recording", i % 2 == 0}};
    svc.StoreLiveState(std::chrono::system_clock::now(),
                       video::BuildLiveState(cam, &st, Status::Ok(), {}));
  }
  // Taken before the wait below, so the rate covers storing the states and not their delivery.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  testing::WaitUntil(
      [&] {
        // Ends as soon as every reader has counted all the states. A reader that lost frames may
        // never get there, so the time limit ends the wait instead.
        for (auto& g : got)
          if (g.load() < states) return false;
        return true;
      },
      std::chrono::seconds(10));
  stop = true;
  for (auto& t : threads) t.join();
  int64_t min = states, max = 0, sum = 0;
  for (auto& g : got) {
    min = std::min<int64_t>(min, g.load());
    max = std::max<int64_t>(max, g.load());
    sum += g.load();
  }
  std::printf("camera states stored: %d in %.3f s (%.0f/s) with %d reading streams and 1 stalled\n",
              states, secs, states / secs, clients);
  std::printf(
      "frames per reading stream: min %lld, max %lld, mean %.1f (of %d; a stream that falls 128 "
      "behind loses frames)\n",
      static_cast<long long>(min), static_cast<long long>(max), double(sum) / clients, states);
  stalled.Close();
  for (auto& r : readers) r->Close();
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(2));
  // Serve runs on this thread, so the join comes after Shutdown; a std::thread destroyed while
  // still joinable would terminate the process.
  serving.join();
  return 0;
}
