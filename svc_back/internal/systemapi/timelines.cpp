// The service timeline and the link-loss timelines of devices and access objects, from the
// journal's start, stop and communication events.
#include <algorithm>

#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_back/internal/journalapi/status_reads.h"
#include "svc_back/internal/systemapi/reports.h"

namespace acs::systemapi {
namespace {

// One hour in milliseconds. ToJson sends it to the client as bucketMs, so the width can change
// here alone.
constexpr int64_t kBucketMs = 3600000;

// An empty ref_role means the service is matched by event prefix alone, with no instance id.
// line_no is set for OSDP services and stays 0 for the rest.
struct TimelineService {
  std::string service_id, label, prefix, ref_role, ref_id;
  int64_t line_no = 0;
};

// Empty parts are kept, so "a::b" gives "a", "" and "b". Even an empty text yields one part, which
// is why the caller may read parts[0] unchecked.
std::vector<std::string> SplitColon(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(':', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// Turns a service id into its label and the keys used to find its journal events. For example,
// "svc_osdp:2:standby" gets prefix "osdp", line_no 2 and ref_id "i-2-standby". An unknown or
// incomplete id gives nullopt, and the timeline then has no row for it.
std::optional<TimelineService> TimelineServiceFromID(const std::string& raw) {
  TimelineService t;
  t.service_id = text::TrimSpace(raw);
  const std::vector<std::string> parts = SplitColon(t.service_id);
  const std::string& head = parts[0];
  if (head == "svc_back") {
    t.label = "Сервер данных";
    t.prefix = "back";
    return t;
  }
  if (head == "svc_behavior" || head == "svc_discover") {
    if (parts.size() < 2 || parts[1].empty()) return std::nullopt;
    const bool behavior = head == "svc_behavior";
    t.label = behavior ? "Сервер доступа" : "Сервер поиска";
    t.prefix = behavior ? "behavior" : "discover";
    t.ref_role = behavior ? "behavior_instance" : "discover_instance";
    t.ref_id = parts[1];
    return t;
  }
  if (head == "svc_osdp") {
    if (parts.size() < 2 || parts[1].empty()) return std::nullopt;
    for (char c : parts[1])
      if (c < '0' || c > '9') return std::nullopt;
    auto n = text::ParseInt64(parts[1]);
    if (!n.ok() || *n <= 0) return std::nullopt;
    t.label = "Сервер OSDP линии " + parts[1];
    t.prefix = "osdp";
    t.ref_role = "osdp_instance";
    t.ref_id = "i-" + parts[1];
    t.line_no = *n;
    // A third part other than these two is ignored, and the service keeps the plain line's label
    // and ref_id.
    if (parts.size() > 2 && parts[2] == "standby") {
      t.label += " резерв";
      t.ref_id += "-standby";
    } else if (parts.size() > 2 && parts[2] == "preferred") {
      t.label += " основной";
      t.ref_id += "-preferred";
    }
    return t;
  }
  return std::nullopt;
}

int PrefixRank(const std::string& p) {
  if (p == "back") return 0;
  if (p == "behavior") return 1;
  if (p == "discover") return 2;
  if (p == "osdp") return 3;
  return 4;
}

bool TimelineServiceLess(const TimelineService& a, const TimelineService& b) {
  if (PrefixRank(a.prefix) != PrefixRank(b.prefix))
    return PrefixRank(a.prefix) < PrefixRank(b.prefix);
  if (a.prefix == "osdp" && a.line_no != b.line_no) return a.line_no < b.line_no;
  return a.service_id < b.service_id;
}

struct ServiceEvent {
  int64_t ts_ms = 0;
  bool up = false;
};

// Gives the state a service enters the window with. An empty event type means the journal has no
// earlier event for it and reads as "unknown"; a type other than a start reads as "down".
Result<std::string> LastServiceStateBefore(db::Store& db, int64_t before_ms,
                                           const TimelineService& s) {
  ACS_ASSIGN_OR_RETURN(std::string type, journalapi::LastServiceEventBefore(db, s.prefix, before_ms,
                                                                            s.ref_role, s.ref_id));
  if (type.empty()) return std::string("unknown");
  return std::string(type.ends_with(".service_started") ? "up" : "down");
}

// Walks the events, which must be in time order, and closes a segment at each change of state.
// With a window of 0 to 100, initial "unknown", and events up at 10, up at 20 and down at 50, the
// segments are 0-10 unknown, 10-50 up and 50-100 down, with 2 starts and 1 stop.
ServiceRow BuildServiceSegments(int64_t from_ms, int64_t to_ms, const std::string& initial,
                                const std::vector<ServiceEvent>& events) {
  ServiceRow row;
  std::string state = initial;
  int64_t start = from_ms;
  for (const ServiceEvent& e : events) {
    (e.up ? row.starts : row.stops)++;
    const std::string s = e.up ? "up" : "down";
    // A repeated start or stop has already been counted above but does not cut the segment.
    if (s == state) continue;
    // An event exactly at the segment's start changes the state without leaving a zero-length
    // segment.
    if (e.ts_ms > start) row.segments.push_back({start, e.ts_ms, state});
    state = s;
    start = e.ts_ms;
  }
  if (to_ms > start) row.segments.push_back({start, to_ms, state});
  return row;
}

// The division drops the remainder, so a window of two and a half hours has 2 buckets, and one
// shorter than an hour has none.
std::vector<LinkLossBucket> EmptyBuckets(int64_t from_ms, int64_t to_ms) {
  std::vector<LinkLossBucket> out;
  const int64_t n = (to_ms - from_ms) / kBucketMs;
  for (int64_t i = 0; i < n; ++i) out.push_back({from_ms + i * kBucketMs, 0, 0});
  return out;
}

// Clamps the index into range, so the tail of a window that is not a whole number of hours falls
// into the last bucket. In a window of two and a half hours, minute 135 gives index 2 and lands in
// bucket 1. The vector must not be empty; both builders return early in that case.
LinkLossBucket& BucketOf(std::vector<LinkLossBucket>& b, int64_t from_ms, int64_t t) {
  int64_t i = (t - from_ms) / kBucketMs;
  if (i < 0) i = 0;
  if (i >= static_cast<int64_t>(b.size())) i = static_cast<int64_t>(b.size()) - 1;
  return b[static_cast<size_t>(i)];
}

struct CommEvent {
  int64_t ts_ms = 0;
  bool offline = false;
};

// Reads the window's communication events once for all devices and groups them, keeping the
// journal's row order within each device. A device without events has no entry in the map.
Result<std::map<int64_t, std::vector<CommEvent>>> LoadCommEventsByDevice(
    db::Store& db, const std::set<int64_t>& devices, int64_t from_ms, int64_t to_ms) {
  std::map<int64_t, std::vector<CommEvent>> out;
  ACS_ASSIGN_OR_RETURN(auto rows, journalapi::CommEvents(db, from_ms, to_ms));
  for (const journalapi::CommEventRow& r : rows) {
    auto id = text::ParseInt64(r.device_ref);
    // The journal holds the device reference as text, so a row whose reference is not a number is
    // passed over like one for a device outside the set.
    if (!id.ok() || !devices.count(*id)) continue;
    // Other results say nothing about the link here, so they neither open nor close an outage.
    if (r.result != "failed" && r.result != "ok") continue;
    out[*id].push_back({r.ts_ms, r.result == "failed"});
  }
  return out;
}

// Callers treat "failed" alone as offline; another result, or none, means the window opens with
// the link up.
Result<std::string> LastDeviceCommResultBefore(db::Store& db, int64_t device_id,
                                               int64_t before_ms) {
  return journalapi::LastCommResultBefore(db, device_id, before_ms);
}

// in_window_start is false for an outage that was already running when the window opened. Its
// start_ms is then the window's start, not the real moment of loss.
struct OfflineInterval {
  int64_t start_ms = 0, end_ms = 0;
  bool in_window_start = false;
};

// Pairs each loss with the next recovery. With a window of 0 to 100, a "failed" result before it,
// and events ok at 20, failed at 40 and failed at 50, the result is 0-20 with in_window_start
// false and 40-100 with it true.
Result<std::vector<OfflineInterval>> DeviceOfflineIntervals(db::Store& journal, int64_t device_id,
                                                            const std::vector<CommEvent>& events,
                                                            int64_t from_ms, int64_t to_ms) {
  auto before = LastDeviceCommResultBefore(journal, device_id, from_ms);
  if (!before.ok()) return before.status();
  std::vector<OfflineInterval> out;
  std::optional<OfflineInterval> open;
  if (*before == "failed") open = OfflineInterval{from_ms, 0, false};
  for (const CommEvent& e : events) {
    // A further failure during an open outage is ignored, so the interval keeps its first start.
    if (e.offline && !open) {
      open = OfflineInterval{e.ts_ms, 0, true};
    } else if (!e.offline && open) {
      open->end_ms = e.ts_ms;
      out.push_back(*open);
      open.reset();
    }
  }
  // An outage with no recovery in the window is cut at the window's end.
  if (open) {
    open->end_ms = to_ms;
    out.push_back(*open);
  }
  return out;
}

// Joins the offline intervals of one object's devices into episodes during which at least one of
// them was offline. Intervals that only touch are joined too: 0-20, 10-30, 30-40 and 50-60 become
// 0-40 and 50-60.
std::vector<OfflineInterval> MergeAOEpisodes(std::vector<OfflineInterval> in) {
  std::vector<OfflineInterval> out;
  if (in.empty()) return out;
  // The single pass below compares each interval with the current episode only, which works
  // because starts are in ascending order.
  std::stable_sort(in.begin(), in.end(), [](const OfflineInterval& a, const OfflineInterval& b) {
    return a.start_ms < b.start_ms;
  });
  OfflineInterval cur = in[0];
  for (size_t i = 1; i < in.size(); ++i) {
    if (in[i].start_ms > cur.end_ms) {
      out.push_back(cur);
      cur = in[i];
    } else {
      cur.end_ms = std::max(cur.end_ms, in[i].end_ms);
      // One part that began inside the window marks the whole episode, even if the episode's start
      // was carried in from before.
      cur.in_window_start = cur.in_window_start || in[i].in_window_start;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

Result<ServiceTimeline> BuildServiceTimeline(db::Store& journal,
                                             const std::vector<ServiceState>& states,
                                             const std::string& period, int64_t from_ms,
                                             int64_t to_ms) {
  ServiceTimeline out{period, from_ms, to_ms, {}};
  std::vector<TimelineService> services;
  // Ids that TimelineServiceFromID does not recognise are dropped here.
  for (const ServiceState& s : states)
    if (auto t = TimelineServiceFromID(s.service_id)) services.push_back(*t);
  std::sort(services.begin(), services.end(), TimelineServiceLess);
  if (services.empty()) return out;
  // Runs parallel to services by index, so services must already be sorted and must not be
  // reordered after this.
  std::vector<std::vector<ServiceEvent>> events(services.size());
  ACS_ASSIGN_OR_RETURN(auto rows, journalapi::ServiceEvents(journal, from_ms, to_ms));
  for (const journalapi::ServiceEventRow& r : rows) {
    const bool up = r.type_code.ends_with(".service_started");
    // The text before the first dot names the kind of service: "osdp.service_started" gives
    // "osdp".
    const std::string prefix = r.type_code.substr(0, r.type_code.find('.'));
    for (size_t i = 0; i < services.size(); ++i) {
      if (services[i].prefix != prefix) continue;
      // With an empty ref_role the prefix is enough; otherwise the event must carry this service's
      // instance id.
      if (!services[i].ref_role.empty() && services[i].ref_id != r.instance_id) continue;
      events[i].push_back({r.ts_ms, up});
      // An event belongs to the first service that matches, so it is never counted in two rows.
      break;
    }
  }
  for (size_t i = 0; i < services.size(); ++i) {
    auto before = LastServiceStateBefore(journal, from_ms, services[i]);
    if (!before.ok()) return before.status();
    ServiceRow row = BuildServiceSegments(from_ms, to_ms, *before, events[i]);
    row.key = services[i].service_id;
    row.label = services[i].label;
    out.services.push_back(std::move(row));
  }
  return out;
}

json::Json ToJson(const ServiceTimeline& t) {
  json::Json o = json::Json::object();
  o["period"] = t.period;
  o["fromMs"] = t.from_ms;
  o["toMs"] = t.to_ms;
  json::Json services = json::Json::array();
  for (const ServiceRow& r : t.services) {
    json::Json j = json::Json::object();
    j["key"] = r.key;
    j["label"] = r.label;
    j["starts"] = r.starts;
    j["stops"] = r.stops;
    json::Json segs = json::Json::array();
    for (const Segment& s : r.segments) {
      json::Json sj = json::Json::object();
      sj["fromMs"] = s.from_ms;
      sj["toMs"] = s.to_ms;
      sj["state"] = s.state;
      segs.push_back(std::move(sj));
    }
    j["segments"] = std::move(segs);
    services.push_back(std::move(j));
  }
  o["services"] = std::move(services);
  return o;
}

// With no snapshot, or one without device states, every enabled device is kept. Once states are
// known, a device must be reported "online" or "offline" to be included.
std::set<int64_t> LinkLossDeviceFilter(const std::vector<EquipmentDevice>& devices,
                                       const StateSnapshot* snap) {
  std::set<int64_t> out;
  const bool known = snap != nullptr && snap->HasDeviceStates();
  for (const EquipmentDevice& d : devices) {
    if (!d.enabled) continue;
    if (known) {
      auto comm = snap->DeviceComm(d.id);
      if (!comm || (*comm != "online" && *comm != "offline")) continue;
    }
    out.insert(d.id);
  }
  return out;
}

// Counts failure events per hour and keeps the longest outage that began in that hour. For a
// failure at minute 50, another at minute 70 and a recovery at minute 80, bucket 0 gets count 1
// and 1800 seconds, while bucket 1 gets count 1 and 0 seconds.
Result<LinkLossTimeline> BuildLinkLossTimeline(db::Store& journal, const std::set<int64_t>& devices,
                                               const std::string& period, int64_t from_ms,
                                               int64_t to_ms) {
  LinkLossTimeline out{period, from_ms,
                       to_ms,  static_cast<int64_t>(devices.size()),
                       0,      EmptyBuckets(from_ms, to_ms)};
  // Returns before the journal is read, and guarantees BucketOf a non-empty vector.
  if (devices.empty() || out.buckets.empty()) return out;
  auto events = LoadCommEventsByDevice(journal, devices, from_ms, to_ms);
  if (!events.ok()) return events.status();
  for (int64_t id : devices) {
    auto before = LastDeviceCommResultBefore(journal, id, from_ms);
    if (!before.ok()) return before.status();
    std::optional<int64_t> outage;
    // An outage from before the window is measured from the window's start in the first bucket and
    // adds nothing to the count.
    if (*before == "failed") outage = from_ms;
    // Must be called with outage set. The whole length goes to the bucket where the outage began,
    // even if it ran over later hours, with part seconds cut off.
    auto close = [&](int64_t end) {
      LinkLossBucket& b = BucketOf(out.buckets, from_ms, *outage);
      b.max_offline_sec = std::max(b.max_offline_sec, (end - *outage) / 1000);
      outage.reset();
    };
    // Indexing the map makes an empty list for a device without events, so an outage carried in
    // from before still reaches the close below.
    for (const CommEvent& e : (*events)[id]) {
      if (e.offline) {
        BucketOf(out.buckets, from_ms, e.ts_ms).count++;
        if (!outage) outage = e.ts_ms;
      } else if (outage) {
        close(e.ts_ms);
      }
    }
    if (outage) close(to_ms);
  }
  return out;
}

// Counts merged episodes per object, not single failure events. If two devices of one object are
// offline for minutes 10-20 and 15-30, that is one episode of 1200 seconds in bucket 0.
Result<LinkLossTimeline> BuildAOLinkLossTimeline(
    db::Store& journal, const std::map<int64_t, std::vector<int64_t>>& objects,
    const std::string& period, int64_t from_ms, int64_t to_ms) {
  LinkLossTimeline out{period,
                       from_ms,
                       to_ms,
                       0,
                       static_cast<int64_t>(objects.size()),
                       EmptyBuckets(from_ms, to_ms)};
  if (objects.empty() || out.buckets.empty()) return out;
  std::set<int64_t> devices;
  // A device that serves several objects is counted once in the total, yet its outages enter the
  // episodes of each of those objects.
  for (const auto& [ao, devs] : objects) devices.insert(devs.begin(), devs.end());
  out.devices = static_cast<int64_t>(devices.size());
  auto events = LoadCommEventsByDevice(journal, devices, from_ms, to_ms);
  if (!events.ok()) return events.status();
  for (const auto& [ao, devs] : objects) {
    std::vector<OfflineInterval> intervals;
    for (int64_t dev : devs) {
      auto iv = DeviceOfflineIntervals(journal, dev, (*events)[dev], from_ms, to_ms);
      if (!iv.ok()) return iv.status();
      intervals.insert(intervals.end(), iv->begin(), iv->end());
    }
    for (const OfflineInterval& ep : MergeAOEpisodes(std::move(intervals))) {
      LinkLossBucket& b = BucketOf(out.buckets, from_ms, ep.start_ms);
      // An episode wholly carried in from before the window adds its length but not a count.
      if (ep.in_window_start) b.count++;
      b.max_offline_sec = std::max(b.max_offline_sec, (ep.end_ms - ep.start_ms) / 1000);
    }
  }
  return out;
}

json::Json ToJson(const LinkLossTimeline& t) {
  json::Json o = json::Json::object();
  o["period"] = t.period;
  o["fromMs"] = t.from_ms;
  o["toMs"] = t.to_ms;
  o["bucketMs"] = kBucketMs;
  o["devices"] = t.devices;
  // The device timeline leaves objects at 0, so its JSON has no such member.
  if (t.objects != 0) o["objects"] = t.objects;
  json::Json buckets = json::Json::array();
  for (const LinkLossBucket& b : t.buckets) {
    json::Json j = json::Json::object();
    j["fromMs"] = b.from_ms;
    j["count"] = b.count;
    j["maxOfflineSec"] = b.max_offline_sec;
    buckets.push_back(std::move(j));
  }
  o["buckets"] = std::move(buckets);
  return o;
}

}  // namespace acs::systemapi
