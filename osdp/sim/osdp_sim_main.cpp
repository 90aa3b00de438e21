// osdp-sim: OSDP peripheral devices on a pseudo-terminal or a TCP port.
//
// Prints "pty PATH" or "tcp PORT", then "ready", and reads control lines on standard input; each
// is answered with one line ("ok", "error: ...", or the state). `osdp-sim --help` describes the
// options and the control lines (kHelp below).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/digest/digest.h"
#include "common/osdpaddr/osdpaddr.h"
#include "osdp/sim/pd_sim.h"

using acs::osdp::codec::Bytes;
using namespace acs::osdp::sim;

namespace {

// The addresses a simulated device takes, as the errors name them.
const std::string kAddressRange =
    std::to_string(acs::osdpaddr::kMin) + ".." + std::to_string(acs::osdpaddr::kMax);

// Printed on standard output by --help and on standard error by Usage after the reason. Its limits
// and defaults are plain text, so a change to the bounds in ParseDevice or main, or to a default,
// has to be made here as well; the error messages take the address range from the osdpaddr
// constants instead.
constexpr const char* kHelp =
    R"(usage: osdp-sim [--pty | --tcp PORT] [--baud N] --device DEVICE [--device DEVICE ...]

  --pty          the bus is a pseudo-terminal (the default); its path is printed as "pty PATH"
  --tcp PORT     the bus is a TCP port on 127.0.0.1 (0: any free port), printed as "tcp PORT"
  --baud N       the line's speed (default 9600); devices start at it unless they name their own
  --device DEVICE  one device; give it again for more. Two devices may share an address when
                 they start at different speeds (an address conflict for a bus scan to resolve).

DEVICE: ADDR[,OPTION...], ADDR 0..126, options:
  key=32HEX      installed secure-channel base key (then SCBK-D is refused unless install)
  install        also accepts a handshake on SCBK-D, so a key can be installed
  secure         refuses application commands outside the secure channel
  serial=N       serial number (default 4096 + ADDR); names the device in control lines too
  baud=N         the device's own speed at start, 1200..921600 (another speed than the line's)
  vendor=HEX     vendor code, up to 6 hex digits (default A14C0D, the vendor reader family that
                 answers its vendor commands); another code makes a reader of another make
  model=N        model number 0..255 (default 1; 7 is the reader with the reader profile)
  version=N      device version 0..255 (default 1)
  fw=M.m.b       firmware version at start (default 1.0.0); a file written to the device and
                 activated becomes its firmware, its version the file's first three bytes
  restartms=N    how long the device stays silent when it restarts after an activation
                 (default 3000)
  activatedelayms=N  after its activation reply the device goes on answering on its old
                 firmware this long, then restarts onto the new one (default 0)
  rxbuf=N        receive buffer reported to the panel; longer frames are dropped unanswered
  cmdscb         secured replies without data carry the command block type 0x15
  keyackplain    KEYSET is answered with a plain ACK and the session ends
  toneneedson    a buzzer tone with an on-time of 0 is refused with a NAK

Control lines (DEV is the device's address now, or serial=N for the device of that serial):
  card DEV HEX BITS [FORMAT]   keys DEV DIGITS   input DEV N 0|1   tamper DEV 0|1
  fault DEV none|noreply|late|badcrc|busy|busysc|busy0|sqn0|nak0|nak|lostreply [COUNT [CODE]]
                               (CODE: only commands with that code in hex, 6E for COMSET)
  silent DEV MS
  restart DEV MS               powered off for MS milliseconds, then up afresh (its session, its
                               sequence number and a file it was receiving are lost)
  address DEV ADDR             answers at ADDR from now on (a COMSET whose answer was lost)
  replace DEV MS SERIAL [MODEL]  another device in its place: a restart as above that comes back
                               with that serial number (and model); the control lines still
                               name it by its first serial
  vendor DEV CODEHEX STATUS    the status of the device's replies to that vendor command
                               (0 accepted, 1..255 refused, -1 acknowledged but never answered)
  noise off|idle|reply|both    state DEV    quit
)";

// Turns pairs of hex digits into bytes, so "1A2B" gives 0x1A, 0x2B. An empty string succeeds with
// no bytes, which the card command then refuses through its bit count. After a failure *out may
// hold the bytes converted so far, so callers must check the result first.
bool ParseHex(const std::string& s, Bytes* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    std::string two = s.substr(i, 2);
    long v = std::strtol(two.c_str(), &end, 16);
    // strtol stops at the first character it can't use, so for "1G" end points at the G and the
    // pair is refused.
    if (*end != '\0') return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

// A whole decimal number within [lo, hi]; anything else (letters, signs, blanks) is refused.
bool ParseInt(const std::string& s, long lo, long hi, long* out) {
  // Ten digits are enough for the largest bound used here, 4294967295, and keep strtol from
  // overflowing a 64-bit long. The limit counts leading zeros too. *out is written only on
  // success, so a caller's preset value survives a refusal.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Splits the text at commas: the first part must be the address, and the rest are options in any
// order, a repeated one overriding the earlier. It stops at the first bad part with an error.
// "5,secure,baud=19200" gives a device at address 5 that requires the secure channel and starts at
// 19200 whatever line_baud is.
acs::Result<DeviceConfig> ParseDevice(const std::string& fields, int line_baud) {
  DeviceConfig c;
  c.baud = line_baud;
  std::stringstream ss(fields);
  std::string part;
  bool first = true, install = false;
  // getline yields no part after a trailing comma, so "5," is accepted, while the empty part in
  // "5,,secure" ends up as an unknown option.
  while (std::getline(ss, part, ',')) {
    long v = 0;
    if (first) {
      if (!ParseInt(part, acs::osdpaddr::kMin, acs::osdpaddr::kMax, &v)) {
        return acs::InvalidArgumentError("device address must be a number " + kAddressRange +
                                         ", got \"" + part + "\"");
      }
      c.address = uint8_t(v);
      // Devices at different addresses get different serials without being told: address 5 gives
      // 0x1005, or 4101. A later serial= replaces it.
      c.id.serial = 0x1000u + uint32_t(v);
      first = false;
    } else if (part.starts_with("key=")) {
      // The address has been parsed by now, since the first part is always taken as one, so the
      // error can name the device.
      auto k = ParseKeyHex(part.substr(4));
      if (!k.ok())
        return acs::InvalidArgumentError("device " + std::to_string(c.address) + ": " +
                                         k.status().message());
      c.scbk = *k;
    } else if (part == "install") {
      // Only noted here, because key= may come before or after it; the two are combined after the
      // loop.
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
    } else if (part.starts_with("vendor=")) {
      const std::string hex = part.substr(7);
      char* end = nullptr;
      unsigned long code = std::strtoul(hex.c_str(), &end, 16);
      // strtoul accepts a leading sign and negates after a minus, so signs are refused separately.
      // Six digits keep the code within three bytes.
      if (hex.empty() || hex.size() > 6 || *end != '\0' || hex[0] == '-' || hex[0] == '+')
        return acs::InvalidArgumentError("vendor must be up to 6 hex digits");
      c.id.vendor_code = uint32_t(code);
    } else if (part.starts_with("model=")) {
      if (!ParseInt(part.substr(6), 0, 255, &v))
        return acs::InvalidArgumentError("model must be a number 0..255");
      c.id.model = uint8_t(v);
    } else if (part.starts_with("version=")) {
      if (!ParseInt(part.substr(8), 0, 255, &v))
        return acs::InvalidArgumentError("version must be a number 0..255");
      c.id.version = uint8_t(v);
    } else if (part.starts_with("fw=")) {
      std::stringstream fw(part.substr(3));
      std::string n[3];
      long parsed[3] = {0, 0, 0};
      bool ok = std::getline(fw, n[0], '.') && std::getline(fw, n[1], '.') &&
                std::getline(fw, n[2]) && fw.peek() == EOF;
      for (int i = 0; ok && i < 3; ++i) ok = ParseInt(n[i], 0, 255, &parsed[i]);
      if (!ok) return acs::InvalidArgumentError("fw must be M.m.b, each 0..255");
      c.id.fw_major = uint8_t(parsed[0]);
      c.id.fw_minor = uint8_t(parsed[1]);
      c.id.fw_build = uint8_t(parsed[2]);
    } else if (part.starts_with("restartms=")) {
      if (!ParseInt(part.substr(10), 0, 600000, &v))
        return acs::InvalidArgumentError("restartms must be a number 0..600000");
      c.activation_restart_ms = int(v);
    } else if (part.starts_with("activatedelayms=")) {
      if (!ParseInt(part.substr(16), 0, 600000, &v))
        return acs::InvalidArgumentError("activatedelayms must be a number 0..600000");
      c.activation_delay_ms = int(v);
    } else if (part.starts_with("rxbuf=")) {
      // The upper bound is the largest value the uint16_t can hold; raising it would make the cast
      // below drop high bits.
      if (!ParseInt(part.substr(6), 64, 65535, &v))
        return acs::InvalidArgumentError("rxbuf must be a number 64..65535");
      c.rx_buffer = uint16_t(v);
    } else if (part == "cmdscb") {
      c.reply_plain_scb = acs::osdp::codec::kScs15;
    } else if (part == "keyackplain") {
      c.keyset_plain_ack = true;
    } else if (part == "toneneedson") {
      c.refuse_zero_on_tone = true;
    } else {
      return acs::InvalidArgumentError("unknown device option: " + part);
    }
  }
  // Reached with first still set only when the text is empty, since a bad address has already
  // returned.
  if (first) return acs::InvalidArgumentError("device needs an address");
  // Without a key of its own the device has to accept the default one; with a key it does so only
  // when install was given.
  c.accept_default_key = !c.scbk || install;
  return c;
}

// Returns the exit code so that main can write "return Usage(...)". Bad arguments exit with 2, a
// bus that can't be opened with 1.
int Usage(const std::string& why) {
  std::fprintf(stderr, "osdp-sim: %s\n%s", why.c_str(), kHelp);
  return 2;
}

// The devices as started, with the serial numbers that name them in control lines.
struct Started {
  // The serial at start, never updated: after a replace the device reports another serial, but
  // control lines still find it by this one.
  uint32_t serial;
  std::shared_ptr<Device> dev;
};

// The device a control line names: "serial=N", or the address it answers at now.
std::shared_ptr<Device> Named(const Bus& bus, const std::vector<Started>& devices,
                              const std::string& name) {
  // Returns null for a malformed name as well as for an unknown device, and main gives the same
  // error for both. The serial search can stop at the first match because main refuses duplicate
  // serials.
  long v = 0;
  if (name.starts_with("serial=")) {
    if (!ParseInt(name.substr(7), 0, 0xFFFFFFFFL, &v)) return nullptr;
    for (const Started& s : devices) {
      if (s.serial == uint32_t(v)) return s.dev;
    }
    return nullptr;
  }
  if (!ParseInt(name, acs::osdpaddr::kMin, acs::osdpaddr::kMax, &v)) return nullptr;
  return bus.Find(uint8_t(v));
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a peer that has closed its end then fails with an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  bool use_tcp = false;
  int port = 0, baud = 9600;
  std::vector<std::string> device_args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--pty") {
      use_tcp = false;
    } else if (a == "--tcp" && i + 1 < argc) {
      long v = 0;
      if (!ParseInt(argv[++i], 0, 65535, &v)) return Usage("--tcp needs a port number 0..65535");
      use_tcp = true;
      port = int(v);
    } else if (a == "--baud" && i + 1 < argc) {
      long v = 0;
      if (!ParseInt(argv[++i], 1200, 921600, &v))
        return Usage("--baud needs a number 1200..921600");
      baud = int(v);
    } else if (a == "--device" && i + 1 < argc) {
      // Kept as text until all arguments are read, because --baud may come later: with "--device 5
      // --baud 19200" the device still starts at 19200.
      device_args.push_back(argv[++i]);
    } else {
      return Usage("unknown or incomplete argument: " + a);
    }
  }
  if (device_args.empty()) return Usage("at least one --device is needed");
  Bus::Options opt;
  opt.baud = baud;
  // A TCP stream has no line speed to check, so this is on only for the pseudo-terminal.
  opt.check_line_baud = !use_tcp;
  Bus bus(opt);
  std::vector<Started> devices;
  for (const auto& s : device_args) {
    auto c = ParseDevice(s, baud);
    if (!c.ok()) {
      std::fprintf(stderr, "osdp-sim: %s\n", c.status().message().c_str());
      return 2;
    }
    // Serials name devices in control lines, so they must differ. Two devices sharing address 5
    // would both default to 4101, and at least one of them needs its own serial=.
    for (const Started& other : devices) {
      if (other.serial == c->id.serial) {
        std::fprintf(stderr, "osdp-sim: two devices with serial %u (give one its own serial=)\n",
                     c->id.serial);
        return 2;
      }
    }
    // The list and the bus share the device, so control lines act on the same object that answers
    // on the bus. All devices are added before the bus is opened.
    devices.push_back({c->id.serial, std::make_shared<Device>(*c)});
    bus.Add(devices.back().dev);
  }
  if (use_tcp) {
    auto p = bus.StartTcp(port);
    if (!p.ok()) {
      std::fprintf(stderr, "osdp-sim: %s\n", p.status().message().c_str());
      return 1;
    }
    // Prints the port returned by StartTcp, not the one asked for, which may be 0.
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
  // Standard output is block-buffered when it is a pipe, so without the flush a program waiting
  // for "ready" would hang.
  std::fflush(stdout);

  std::string line;
  // Runs until "quit" or the end of standard input. Blank lines and "quit" get no answer; other
  // lines get exactly one.
  while (std::getline(std::cin, line)) {
    std::stringstream ss(line);
    std::string cmd, name;
    ss >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    // Handled before a device name is read, since noise belongs to the whole bus.
    if (cmd == "noise") {
      std::string mode;
      ss >> mode;
      if (mode != "off" && mode != "idle" && mode != "reply" && mode != "both") {
        std::printf("error: noise needs off, idle, reply or both\n");
      } else {
        // Both flags are set from the mode, so each noise line replaces the previous setting:
        // "idle" after "both" turns off the noise before replies.
        Bus::Noise n;
        n.idle = mode == "idle" || mode == "both";
        n.before_reply = mode == "reply" || mode == "both";
        bus.SetNoise(n);
        std::printf("ok\n");
      }
      std::fflush(stdout);
      continue;
    }
    ss >> name;
    // Looked up before the command is recognized, so an unknown command with a bad device name
    // reports the device. The branches below can rely on dev being set.
    auto dev = Named(bus, devices, name);
    // Branches change this only for an error or for the state; otherwise the line is answered with
    // "ok".
    std::string reply = "ok";
    if (!dev) {
      reply = "error: no device at that address";
    } else if (cmd == "card") {
      std::string hex;
      int bits = 0, format = 0;
      ss >> hex >> bits >> format;
      Bytes data;
      // The data must hold at least the stated bits: 26 bits need 4 bytes (32 bits), and 3 bytes
      // (24) are refused. A missing bit count stays 0 and is refused too. The 512 limit also keeps
      // the count within uint16_t.
      if (!ParseHex(hex, &data) || bits <= 0 || bits > 512 || data.size() * 8 < size_t(bits)) {
        reply = "error: card needs HEX data and a bit count that fits it";
      } else {
        dev->PresentCard(0, uint8_t(format), uint16_t(bits), data);
      }
    } else if (cmd == "keys") {
      std::string digits;
      ss >> digits;
      // The digits are passed as their characters, so '5' goes in as 0x35.
      dev->PressKeys(0, Bytes(digits.begin(), digits.end()));
    } else if (cmd == "input" || cmd == "tamper") {
      int n = 0, v = 0;
      // Only input has a number before its value; for tamper the first field is already the value.
      if (cmd == "input") ss >> n;
      ss >> v;
      if (cmd == "input") {
        dev->SetInput(n, v != 0);
      } else {
        dev->SetTamper(v != 0);
      }
    } else if (cmd == "fault") {
      std::string name, code;
      // Stays -1 when the line gives no count, and is passed on like that.
      int count = -1;
      ss >> name >> count >> code;
      auto f = ParseFault(name);
      char* end = nullptr;
      // -1 stands for no particular command; "6E" gives 110. With no code, end stays null, so the
      // check below must test for an empty code before it reads *end.
      const long only = code.empty() ? -1 : std::strtol(code.c_str(), &end, 16);
      if (!f) {
        reply = "error: unknown fault";
      } else if (!code.empty() && (code.size() > 2 || *end != '\0' || only < 0)) {
        reply = "error: a fault's command code is up to 2 hex digits";
      } else {
        // Clearing the fault passes a count of 0, whatever count the line gave.
        dev->SetFault(*f, *f == Fault::kNone ? 0 : count, int(only));
      }
    } else if (cmd == "silent") {
      // A missing time leaves this at -1, which is refused; 0 is a valid time.
      int ms = -1;
      ss >> ms;
      if (ms < 0) {
        reply = "error: silent needs a time in milliseconds";
      } else {
        dev->SetSilentFor(ms);
      }
    } else if (cmd == "address") {
      std::string to;
      ss >> to;
      long v = 0;
      if (!ParseInt(to, acs::osdpaddr::kMin, acs::osdpaddr::kMax, &v)) {
        reply = "error: address needs an address " + kAddressRange;
      } else {
        // From here on an address in a control line has to be the new one, while serial=N goes on
        // naming the device.
        dev->MoveTo(uint8_t(v));
      }
    } else if (cmd == "restart") {
      int ms = -1;
      ss >> ms;
      if (ms < 0) {
        reply = "error: restart needs a time in milliseconds";
      } else {
        dev->Restart(ms);
      }
    } else if (cmd == "replace") {
      std::string ms_text, serial_text, model_text;
      ss >> ms_text >> serial_text >> model_text;
      // A model of -1 means none was given, and the device keeps its present one.
      long ms = 0, serial = 0, model = -1;
      if (!ParseInt(ms_text, 0, 600000, &ms) || !ParseInt(serial_text, 0, 0xFFFFFFFFL, &serial) ||
          (!model_text.empty() && !ParseInt(model_text, 0, 255, &model))) {
        reply = "error: replace needs a time in milliseconds, a serial number and a model 0..255";
      } else {
        // Starts from the present identity, so vendor code, version and firmware carry over and
        // only the serial, and the model if given, change.
        acs::osdp::codec::PdId id = dev->Identity();
        id.serial = uint32_t(serial);
        if (model >= 0) id.model = uint8_t(model);
        dev->Replace(id, int(ms));
      }
    } else if (cmd == "vendor") {
      std::string code;
      // -1 is a valid status, so a missing one has to start below it to be refused.
      int status = -2;
      ss >> code >> status;
      char* end = nullptr;
      unsigned long c = std::strtoul(code.c_str(), &end, 16);
      if (code.empty() || code.size() > 2 || *end != '\0' || status < -1 || status > 255) {
        reply = "error: vendor needs a command code in hex and a status -1..255";
      } else {
        dev->SetVendorAnswer(uint8_t(c), status);
      }
    } else if (cmd == "state") {
      // Builds the whole answer as one line of name=value fields. A buzzer of -1 means no buzzer
      // state is present, and secure tells a session on the default key (scbkd) from one on
      // another key (scbk).
      DeviceState s = dev->State();
      std::ostringstream o;
      o << "state addr=" << int(s.address) << " baud=" << s.baud << " outputs=";
      for (bool v : s.outputs) o << (v ? '1' : '0');
      o << " leds=" << s.leds.size() << " buzzer=" << (s.buzzer ? int(s.buzzer->tone) : -1)
        << " secure=" << (s.secure ? (s.secure_on_default ? "scbkd" : "scbk") : "off")
        << " keysets=" << s.keysets << " files=" << s.files_done << " file_size=" << s.file.size()
        << " file_sha256="
        << acs::digest::Sha256Hex(
               std::string_view(reinterpret_cast<const char*>(s.file.data()), s.file.size()))
        << " polls=" << s.polls << " commands=" << s.commands << " plain=" << s.plain_commands
        << " oversize=" << s.oversize_dropped << " activations=" << s.activations
        << " output_ons=" << s.output_ons;
      const Device::VendorState vs = dev->Vendor();
      o << " resets=" << vs.factory_resets << " keyclears=" << vs.key_clears;
      // Finds the starting serial by comparing pointers, so the state shows the serial that
      // control lines accept even after a replace.
      for (const Started& st : devices) {
        if (st.dev == dev) o << " serial=" << st.serial;
      }
      reply = o.str();
    } else {
      reply = "error: unknown command";
    }
    std::printf("%s\n", reply.c_str());
    // Flushed after every answer, so that a program driving this over pipes can wait for the reply
    // before it sends the next line.
    std::fflush(stdout);
  }
  // Reached by "quit" and by the end of input alike, while the bus and the devices still exist.
  bus.Stop();
  return 0;
}
