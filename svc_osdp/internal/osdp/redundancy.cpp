/*
 * Turns the channel numbers and line modes of a ring line into indexes and texts and fills unset
 * timing settings from the defaults, all as plain functions that keep no state between calls.
 */
#include "svc_osdp/internal/osdp/redundancy.h"

namespace acs::osdpsvc::osdp {

std::string LineModeText(LineMode m) {
  switch (m) {
    case LineMode::kNormal: return "normal";
    case LineMode::kSplit: return "split";
    case LineMode::kFailover: return "failover";
    case LineMode::kDown: return "down";
    default: return "unknown";
  }
}

int DirIndex(int channel) {
  if (channel == kChannelPrimary) return 0;
  if (channel == kChannelSecondary) return 1;
  return -1;
}

int OtherChannel(int channel) {
  return channel == kChannelPrimary ? kChannelSecondary : kChannelPrimary;
}

const char* PortName(int channel) { return channel == kChannelSecondary ? "secondary" : "primary"; }

RedundancyConfig DefaultRedundancyConfig() { return RedundancyConfig(); }

// A default-constructed configuration supplies the values, so the defaults stand only in the
// header. Each field is named here by hand: a new one without its own line would keep a zero or
// negative value. An echo_miss_threshold of 0 becomes 3, while 1 stays.
RedundancyConfig RedundancyConfig::WithDefaults() const {
  const RedundancyConfig d;
  RedundancyConfig c = *this;
  auto dur = [](Duration& v, Duration def) {
    if (v.count() <= 0) v = def;
  };
  auto num = [](int& v, int def) {
    if (v <= 0) v = def;
  };
  dur(c.bus_alive_window, d.bus_alive_window);
  dur(c.echo_window, d.echo_window);
  num(c.echo_miss_threshold, d.echo_miss_threshold);
  dur(c.echo_silence_window, d.echo_silence_window);
  num(c.echo_silence_min_frames, d.echo_silence_min_frames);
  dur(c.flap_window, d.flap_window);
  num(c.flap_threshold, d.flap_threshold);
  dur(c.tick_interval, d.tick_interval);
  dur(c.endpoint_err_window, d.endpoint_err_window);
  return c;
}

}  // namespace acs::osdpsvc::osdp
