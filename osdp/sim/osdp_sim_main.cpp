// osdp-sim: OSDP peripheral devices on a pseudo-terminal or a TCP port.
//
//   osdp-sim [--pty | --tcp PORT] [--baud N] --device DEVICE [--device DEVICE ...]
//   DEVICE:
//   ADDR[,key=32HEX][,install][,secure][,serial=N][,baud=N][,rxbuf=N][,cmdscb][,keyackplain][,toneneedson]
//     rxbuf: receive buffer reported to the panel; longer frames are dropped unanswered
//     keyackplain: KEYSET is answered with a plain ACK and the session ends
//     toneneedson: a buzzer tone with an on-time of 0 is refused with a NAK
//     cmdscb: secured replies without data carry the command block type 0x15
//
// Prints "pty PATH" or "tcp PORT", then "ready". Reads control lines on standard input:
//   card ADDR HEX BITS [FORMAT]   keys ADDR DIGITS   input ADDR N 0|1   tamper ADDR 0|1
//   fault ADDR none|noreply|late|badcrc|busy|busysc|busy0|sqn0|nak0|nak [COUNT]   silent ADDR MS
//   noise off|idle|reply|both   state ADDR   quit
// Each control line is answered with one line ("ok", "error: ...", or the state).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "osdp/sim/pd_sim.h"

using acs::osdp::Bytes;
using namespace acs::osdp::sim;

namespace {

bool ParseHex(const std::string& s, Bytes* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string two = s.substr(i, 2);
    long v = std::strtol(two.c_str(), &end, 16);
    if (*end != '\0') return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

// A whole decimal number within [lo, hi]; anything else (letters, signs, blanks) is refused.
bool ParseInt(const std::string& s, long lo, long hi, long* out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

acs::Result<DeviceConfig> ParseDevice(const std::string& fields, int line_baud) {
  DeviceConfig c;
  c.baud = line_baud;
  std::stringstream ss(fields);
  std::string part;
  bool first = true, install = false;
  while (std::getline(ss, part, ',')) {
    long v = 0;
    if (first) {
      if (!ParseInt(part, 0, 126, &v)) {
        return acs::InvalidArgumentError("device address must be a number 0..126, got \"" + part +
                                         "\"");
      }
      c.address = uint8_t(v);
      c.id.serial = 0x1000u + uint32_t(v);
      first = false;
    } else if (part.starts_with("key=")) {
      auto k = ParseKeyHex(part.substr(4));
      if (!k.ok())
        return acs::InvalidArgumentError("device " + std::to_string(c.address) + ": " +
                                         k.status().message());
      c.scbk = *k;
    } else if (part == "install") {
      install = true;
    } else if (part == "secure") {
      c.require_secure = true;
    } else if (part.starts_with("serial=")) {
      if (!ParseInt(part.substr(7), 0, 0xFFFFFFFFL, &v))
        return acs::InvalidArgumentError("serial must be a number");
      c.id.serial = uint32_t(v);
    } else if (part.starts_with("baud=")) {
      if (!ParseInt(part.substr(5), 1200, 921600, &v))
        return acs::InvalidArgumentError("baud must be a number");
      c.baud = int(v);
    } else if (part.starts_with("rxbuf=")) {
      if (!ParseInt(part.substr(6), 64, 65535, &v))
        return acs::InvalidArgumentError("rxbuf must be a number 64..65535");
      c.rx_buffer = uint16_t(v);
    } else if (part == "cmdscb") {
      c.reply_plain_scb = acs::osdp::kScs15;
    } else if (part == "keyackplain") {
      c.keyset_plain_ack = true;
    } else if (part == "toneneedson") {
      c.refuse_zero_on_tone = true;
    } else {
      return acs::InvalidArgumentError("unknown device option: " + part);
    }
  }
  if (first) return acs::InvalidArgumentError("device needs an address");
  c.accept_default_key = !c.scbk || install;
  return c;
}

int Usage() {
  std::fprintf(stderr,
               "usage: osdp-sim [--pty | --tcp PORT] [--baud N] --device "
               "ADDR[,key=HEX][,install][,secure]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  bool use_tcp = false;
  int port = 0, baud = 9600;
  std::vector<std::string> device_args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pty") {
      use_tcp = false;
    } else if (a == "--tcp" && i + 1 < argc) {
      use_tcp = true;
      port = std::atoi(argv[++i]);
    } else if (a == "--baud" && i + 1 < argc) {
      baud = std::atoi(argv[++i]);
    } else if (a == "--device" && i + 1 < argc) {
      device_args.push_back(argv[++i]);
    } else {
      return Usage();
    }
  }
  if (device_args.empty()) return Usage();
  Bus::Options opt;
  opt.baud = baud;
  opt.check_line_baud = !use_tcp;
  Bus bus(opt);
  for (const auto& s : device_args) {
    auto c = ParseDevice(s, baud);
    if (!c.ok()) {
      std::fprintf(stderr, "osdp-sim: %s\n", c.status().message().c_str());
      return 2;
    }
    bus.Add(std::make_shared<Device>(*c));
  }
  if (use_tcp) {
    auto p = bus.StartTcp(port);
    if (!p.ok()) {
      std::fprintf(stderr, "osdp-sim: %s\n", p.status().message().c_str());
      return 1;
    }
    std::printf("tcp %d\n", *p);
  } else {
    auto p = bus.StartPty();
    if (!p.ok()) {
      std::fprintf(stderr, "osdp-sim: %s\n", p.status().message().c_str());
      return 1;
    }
    std::printf("pty %s\n", p->c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream ss(line);
    std::string cmd;
    int addr = -1;
    ss >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    if (cmd == "noise") {
      std::string mode;
      ss >> mode;
      if (mode != "off" && mode != "idle" && mode != "reply" && mode != "both") {
        std::printf("error: noise needs off, idle, reply or both\n");
      } else {
        Bus::Noise n;
        n.idle = mode == "idle" || mode == "both";
        n.before_reply = mode == "reply" || mode == "both";
        bus.SetNoise(n);
        std::printf("ok\n");
      }
      std::fflush(stdout);
      continue;
    }
    ss >> addr;
    auto dev = addr >= 0 ? bus.Find(uint8_t(addr)) : nullptr;
    std::string reply = "ok";
    if (!dev) {
      reply = "error: no device at that address";
    } else if (cmd == "card") {
      std::string hex;
      int bits = 0, format = 0;
      ss >> hex >> bits >> format;
      Bytes data;
      if (!ParseHex(hex, &data) || bits <= 0 || bits > 512 || data.size() * 8 < size_t(bits)) {
        reply = "error: card needs HEX data and a bit count that fits it";
      } else {
        dev->PresentCard(0, uint8_t(format), uint16_t(bits), data);
      }
    } else if (cmd == "keys") {
      std::string digits;
      ss >> digits;
      dev->PressKeys(0, Bytes(digits.begin(), digits.end()));
    } else if (cmd == "input" || cmd == "tamper") {
      int n = 0, v = 0;
      if (cmd == "input") ss >> n;
      ss >> v;
      if (cmd == "input") {
        dev->SetInput(n, v != 0);
      } else {
        dev->SetTamper(v != 0);
      }
    } else if (cmd == "fault") {
      std::string name;
      int count = -1;
      ss >> name >> count;
      auto f = ParseFault(name);
      if (!f) {
        reply = "error: unknown fault";
      } else {
        dev->SetFault(*f, *f == Fault::kNone ? 0 : count);
      }
    } else if (cmd == "silent") {
      int ms = -1;
      ss >> ms;
      if (ms < 0) {
        reply = "error: silent needs a time in milliseconds";
      } else {
        dev->SetSilentFor(ms);
      }
    } else if (cmd == "state") {
      DeviceState s = dev->State();
      std::ostringstream o;
      o << "state addr=" << int(s.address) << " baud=" << s.baud << " outputs=";
      for (bool v : s.outputs) o << (v ? '1' : '0');
      o << " leds=" << s.leds.size() << " buzzer=" << (s.buzzer ? int(s.buzzer->tone) : -1)
        << " secure=" << (s.secure ? (s.secure_on_default ? "scbkd" : "scbk") : "off")
        << " keysets=" << s.keysets << " files=" << s.files_done << " file_size=" << s.file.size()
        << " polls=" << s.polls << " plain=" << s.plain_commands
        << " oversize=" << s.oversize_dropped;
      reply = o.str();
    } else {
      reply = "error: unknown command";
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  bus.Stop();
  return 0;
}
