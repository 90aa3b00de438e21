// A load client in a process of its own, as wrk is, for the HTTP benches: the bench program runs
// itself again with "--client" (whose main hands over to LoadClientMain), sends it jobs over a pipe
// and reads back the figures, so that the load's threads never share the measured server's
// process.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/child_process.h"
#include "common/testing/raw_http.h"

namespace acs::bench {

inline double LoadPercentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

inline std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::string Unhex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The client side: reads jobs "addr clients seconds hex(request)" from standard input, one a line,
// and answers each with "requests failures p50_us p99_us max_us". Seconds 0: one request on a new
// connection.
inline int LoadClientMain() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string addr, hex;
    int clients = 0;
    double seconds = 0;
    in >> addr >> clients >> seconds >> hex;
    const std::string request = Unhex(hex);
    std::vector<std::vector<double>> lat(std::max(clients, 1));
    std::vector<uint64_t> failures(lat.size(), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (size_t c = 0; c < lat.size(); ++c) {
      threads.emplace_back([&, c] {
        acs::testing::RawHttpClient conn(addr);
        do {
          auto t0 = std::chrono::steady_clock::now();
          if (!conn.Send(request)) {
            failures[c]++;
            break;
          }
          auto resp = conn.ReadResponse();
          if (!resp || resp->status != 200) {
            failures[c]++;
            break;
          }
          lat[c].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
        } while (seconds > 0 && !stop.load(std::memory_order_relaxed));
      });
    }
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    uint64_t failed = 0;
    for (size_t c = 0; c < lat.size(); ++c) {
      all.insert(all.end(), lat[c].begin(), lat[c].end());
      failed += failures[c];
    }
    std::sort(all.begin(), all.end());
    std::cout << all.size() << " " << failed << " " << LoadPercentile(all, 0.5) << " "
              << LoadPercentile(all, 0.99) << " " << (all.empty() ? 0.0 : all.back()) << std::endl;
  }
  return 0;
}

struct Load {
  uint64_t requests = 0, failures = 0;
  double p50 = 0, p99 = 0, max = 0;
};

// This program again (started with "--client", which runs LoadClientMain), as the load's own
// process, so that the load does not share the measured server's process, as wrk does not.
class LoadClient {
 public:
  bool Start(const std::string& self) {
    acs::testing::SpawnOptions o;
    o.argv = {self, "--client"};
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    auto child = acs::testing::ChildProcess::Spawn(std::move(o));
    if (!child.ok()) return false;
    child_ = std::move(*child);
    out_ = fdopen(child_.TakeStdout(), "r");
    in_ = child_.stdin_fd();
    return out_ != nullptr;
  }
  ~LoadClient() {
    if (out_) fclose(out_);
    child_.Stop(SIGTERM, std::chrono::seconds(5));
  }
  Load Run(const std::string& addr, const std::string& request, int clients, double seconds) {
    const std::string job = addr + " " + std::to_string(clients) + " " + std::to_string(seconds) +
                            " " + Hex(request) + "\n";
    size_t off = 0;
    while (off < job.size()) {
      ssize_t n = ::write(in_, job.data() + off, job.size() - off);
      if (n <= 0) return {};
      off += static_cast<size_t>(n);
    }
    Load l;
    unsigned long long req = 0, fail = 0;
    if (fscanf(out_, "%llu %llu %lf %lf %lf", &req, &fail, &l.p50, &l.p99, &l.max) != 5) return {};
    l.requests = req;
    l.failures = fail;
    return l;
  }

 private:
  acs::testing::ChildProcess child_;
  FILE* out_ = nullptr;
  int in_ = -1;
};

}  // namespace acs::bench
