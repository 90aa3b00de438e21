// OSDP line maintenance figures against the wire limit, with simulated readers behind a
// pseudo-terminal with wire timing:
// - the free scan of a 32-address bus (4 readers) at 9600 and 115200 baud with the service's
//   timings, beside the time its bytes need on the wire and the floor the unanswered probes set;
// - the firmware transfer to a reader with a 256-byte receive buffer at 9600 and 115200 baud, in
//   bytes per second beside the wire limit for that buffer (every fragment frame and its reply).
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "svc_osdp/internal/discovery/scan.h"
#include "svc_osdp/internal/osdp/line_fixture.h"

using namespace acs;
using namespace std::chrono_literals;
using osdpsvc::osdp::testing::MonoMs;
using osdpsvc::osdp::testing::SimLine;

namespace {

double WireSeconds(double bytes, int baud) { return bytes * 10.0 / baud; }

void ScanBench(int baud) {
  SimLine line;
  std::vector<SimLine::Dev> devs;
  for (int a : {3, 11, 19, 27}) {
    SimLine::Dev d;
    d.id = a;
    d.cfg.address = uint8_t(a);
    devs.push_back(d);
  }
  // The controller knows none of them: the scan finds all four.
  if (!line.Start({}, baud)) return std::printf("scan %6d baud: line start failed\n", baud), void();
  for (auto& d : devs) {
    d.cfg.baud = baud;
    line.devices.push_back(std::make_shared<osdp::sim::Device>(d.cfg));
    line.bus->Add(line.devices.back());
  }
  osdpsvc::discovery::RunConfig c;
  c.current_baud = baud;
  c.probe_baudrates = {baud};
  c.addr_start = 0;
  c.addr_end = 31;
  c.inter_packet_gap = 50ms;
  c.baud_settle = 150ms;
  osdpsvc::discovery::ControllerSessionProvider prov(line.ctrl.get());
  osdpsvc::discovery::Service svc(&prov, c);
  const int64_t t0 = MonoMs();
  auto r = svc.RunFreeScan();
  const double took = double(MonoMs() - t0) / 1000.0;
  // Bytes on the wire: 32 POLLs (8 bytes), 4 ACKs (8), 4 IDs (9) and 4 PDID replies (20).
  const double wire = WireSeconds(32 * 8 + 4 * (8 + 9 + 20), baud);
  const double floor = 28 * (0.200 + 0.125 + 0.050);
  std::printf(
      "scan %6d baud: %zu found in %.2f s; wire limit %.3f s; unanswered-probe floor %.2f s\n",
      baud, r.devices.size(), took, wire, floor);
}

void FirmwareBench(int baud, size_t size) {
  SimLine line;
  SimLine::Dev d;
  d.id = 9;
  d.cfg.address = 1;
  d.cfg.rx_buffer = 256;
  if (!line.Start({d}, baud) || !line.WaitOnline(9, 10000))
    return std::printf("firmware %6d baud: no reader\n", baud), void();
  char path[] = "/tmp/fw-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return;
  std::vector<uint8_t> img(size);
  for (size_t i = 0; i < size; ++i) img[i] = uint8_t(i * 7);
  if (write(fd, img.data(), img.size()) != ssize_t(img.size())) return;
  close(fd);
  const int64_t t0 = MonoMs();
  if (!line.ctrl->StartFileTransfer(9, 1, path).ok()) return;
  osdpsvc::osdp::FileTxStatus st;
  while (MonoMs() - t0 < 600000) {
    auto s = line.ctrl->QueryFileTxStatus(9);
    if (s.ok() && s->done) {
      st = *s;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const double took = double(MonoMs() - t0) / 1000.0;
  unlink(path);
  // A fragment frame fills the 256-byte buffer; its header, check bytes and fragment header take
  // 8 + 11 bytes, and the status reply is 15 bytes.
  const double per_frame_payload = 256 - 19;
  const double frames = double(size) / per_frame_payload;
  const double wire = WireSeconds(frames * (256 + 15), baud);
  std::printf("firmware %6d baud: %zu bytes in %.2f s = %.0f B/s (done=%d); wire limit %.0f B/s\n",
              baud, size, took, double(size) / took, st.done ? 1 : 0, double(size) / wire);
}

}  // namespace

int main() {
  for (int baud : {9600, 115200}) ScanBench(baud);
  FirmwareBench(9600, 32 * 1024);
  FirmwareBench(115200, 300 * 1024);
  return 0;
}
