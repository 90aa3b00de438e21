/*
 * Dispatches queued reader events to one handler per event kind and translates them into calls on
 * the shared runtime state, which publishes, stores and wakes waiters. Run pops an event, Handle
 * takes a copy of the device it names, and the handler works from that copy, reading the device
 * again only where an earlier step may have changed it. Within a handler the order matters:
 * previous state is read before it is overwritten, and differences are judged against the copy.
 * Identity and capability reports lead to a replacement only when they differ from what the device
 * record holds.
 */
#include "svc_osdp/internal/service/events.h"

#include "common/log/log.h"

namespace acs::osdpsvc::service {

namespace {

// The function code is the index, so slot 0 is a filler and the order must not change. The strings
// become member names in the published capability map, where a renamed one would no longer match
// capabilities stored earlier.
const char* const kCapNames[] = {"",
                                 "ContactStatusMonitoring",
                                 "OutputControl",
                                 "CardDataFormat",
                                 "LEDControl",
                                 "AudibleControl",
                                 "TextOutput",
                                 "TimeKeeping",
                                 "CheckCharacter",
                                 "CommunicationSecurity",
                                 "ReceiveBufferSize",
                                 "CombinedMessageSize",
                                 "SmartCard",
                                 "Reader",
                                 "Biometric",
                                 "SecurePinEntry",
                                 "OsdpVersion"};

// A missing or non-numeric member reads as 0, which the caller takes as "none reported". A float
// is cut towards zero, so 2.9 gives 2.
int64_t Int64FromAny(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// JSON round trip: numbers of any width become plain JSON numbers, so 3 and 3.0 compare equal.
Json Normalize(const Json& caps) {
  // Null, a non-object and an empty object all become {}, so callers need only one emptiness test
  // for "nothing known".
  if (!caps.is_object() || caps.empty()) return Json::object();
  auto parsed = json::Parse(json::Write(caps));
  return parsed.ok() && parsed->is_object() ? *parsed : Json::object();
}

// Compares by value at any depth: 4 equals 4.0, object members match by key, and array elements
// match by position. Equal sizes plus a lookup of each member of a are enough for objects, since
// keys are unique. Numbers are compared as doubles, so integers beyond 2^53 can compare equal
// although they differ.
bool NumericEqual(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto jt = b.find(it.key());
      if (jt == b.end() || !NumericEqual(it.value(), *jt)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!NumericEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

std::string CapTypeName(int code) {
  // The range check guards the table index. Codes outside it still get a distinct name: 17 gives
  // "CapType17", 0 gives "CapType0".
  if (code >= 1 && code <= 16) return kCapNames[code];
  return "CapType" + std::to_string(code);
}

json::Json CapabilitiesFromPDCaps(const std::vector<osdpsvc::osdp::PDCapability>& caps) {
  Json m = Json::object();
  for (const auto& c : caps) {
    // Members are keyed by name, so a function code listed twice keeps its last entry, and the
    // same goes for the counts below. An entry with code 1 and 4 resources gives
    // "ContactStatusMonitoring" and contactsCount 4.
    m[CapTypeName(c.function_code)] = Json::object({{"functionCode", c.function_code},
                                                    {"complianceLevel", c.compliance_level},
                                                    {"numberOfResources", c.number_of_resources}});
    if (c.function_code == 1) m["contactsCount"] = c.number_of_resources;
    if (c.function_code == 2) m["relaysCount"] = c.number_of_resources;
    if (c.function_code == 13) m["readersCount"] = c.number_of_resources;
  }
  return m;
}

std::string HexLower(const osdpsvc::osdp::Bytes& b) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    // High half first: 0xA5 gives 'a' (10) and then '5'.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void EventProcessor::Run(BoundedQueue<osdpsvc::osdp::OSDPEvent>& q, const CancelToken& stop) {
  while (!stop.cancelled()) {
    // The one-second limit only bounds a wait on an empty queue; an empty result goes round to the
    // stop check again. A stop is noticed between events, so one already taken is handled to its
    // end.
    auto ev = q.PopFor(std::chrono::seconds(1), stop);
    if (ev) Handle(*ev);
  }
}

void EventProcessor::Handle(const osdpsvc::osdp::OSDPEvent& ev) {
  // An event for a device that is not known at this moment is dropped here. The handlers get this
  // copy, so updates they make through rt_ do not show in d.
  auto d = rt_.SnapshotDevice(ev.device_id);
  if (!d) return;
  using namespace osdpsvc::osdp;
  // The type selects the handler and get_if checks that the payload really is of that kind. A
  // mismatch is ignored, except that PDCaps and COMSET take the whole event and log it.
  switch (ev.type) {
    case kEventCardRead:
      if (auto* e = std::get_if<CardReadEvent>(&ev.data)) CardRead(*d, *e);
      break;
    case kEventKeypress:
      if (auto* e = std::get_if<KeypressEvent>(&ev.data)) Keypress(*d, *e);
      break;
    case kEventMfgReply:
      if (auto* e = std::get_if<MfgReplyEvent>(&ev.data)) MfgReply(*d, *e);
      break;
    case kEventStatus:
      // Any status report counts as a sign of life, so the device is touched before the payload is
      // looked at.
      rt_.TouchDevice(d->device_id);
      if (auto* in = std::get_if<InputStatusReport>(&ev.data)) {
        rt_.PublishInputStatus(*d, in->states);
      } else if (auto* out = std::get_if<OutputStatusReport>(&ev.data)) {
        rt_.PublishOutputStatus(*d, out->states);
      } else if (auto* loc = std::get_if<LocalStatusReport>(&ev.data)) {
        rt_.PublishLocalStatus(*d, loc->tamper, loc->power_failure);
      }
      break;
    case kEventPDID:
      if (auto* e = std::get_if<PDIDEvent>(&ev.data)) PDID(*d, *e);
      break;
    case kEventPDCapsAll: PDCaps(*d, ev); break;
    case kEventCOMSET: COMSET(*d, ev); break;
    case kEventNotification:
      if (auto* e = std::get_if<NotificationEvent>(&ev.data)) Notification(*d, *e);
      break;
    case kEventLinkStats:
      if (auto* e = std::get_if<LinkStatsEvent>(&ev.data)) LinkStats(*d, *e);
      break;
    default: break;
  }
}

void EventProcessor::CardRead(const DeviceDTO& d, const osdpsvc::osdp::CardReadEvent& e) {
  std::string code = HexLower(e.data);
  // The binding belongs to the reader number, not to the device as a whole. Without one, the card
  // read still goes out as a device event but no access-object event follows.
  auto b = rt_.SnapshotBinding(d.device_id, "reader", e.reader_no);
  rt_.TouchDevice(d.device_id);
  rt_.PublishDevEvent(d, e.reader_no, "reader", "card_read",
                      Json::object({{"cardCode", code},
                                    {"format", e.format},
                                    {"bits", e.bit_count},
                                    {"direction", e.direction}}));
  if (b)
    rt_.PublishAOEvent(*b, "reader", d, "card_read",
                       Json::object({{"cardCode", code}, {"direction", e.direction}}));
}

void EventProcessor::Keypress(const DeviceDTO& d, const osdpsvc::osdp::KeypressEvent& e) {
  auto b = rt_.SnapshotBinding(d.device_id, "reader", e.reader_no);
  rt_.TouchDevice(d.device_id);
  // The digits (a PIN, perhaps) go only to the access object's consumer, never into device events.
  rt_.PublishDevEvent(d, e.reader_no, "reader", "key_press", Json::object({{"length", e.length}}));
  if (!b) return;
  Json ao = Json::object({{"keysHex", HexLower(e.data)}, {"length", e.length}});
  // An empty entry is not printable, and one byte outside 32..126 rules out the text form for the
  // whole entry. Bytes 0x31 0x32 give keysHex "3132" and keys "12"; with 0x0D added only keysHex
  // "31320d" is sent.
  bool printable = !e.data.empty();
  for (uint8_t c : e.data) printable = printable && c >= 32 && c <= 126;
  if (printable) ao["keys"] = std::string(e.data.begin(), e.data.end());
  rt_.PublishAOEvent(*b, "reader", d, "key_press", ao);
}

void EventProcessor::MfgReply(const DeviceDTO& d, const osdpsvc::osdp::MfgReplyEvent& e) {
  rt_.TouchDevice(d.device_id);
  // Waiters are woken before the reply is published, so a pending request does not wait for the
  // publication.
  rt_.NotifyMfgWaiters(d.device_id, e);
  rt_.PublishDevEvent(
      d, 0, "device", "mfg_reply",
      Json::object(
          {{"vendorCode", e.vendor_code}, {"length", e.length}, {"dataHex", HexLower(e.data)}}));
}

void EventProcessor::PDID(const DeviceDTO& d, const osdpsvc::osdp::PDIDEvent& e) {
  rt_.TouchDevice(d.device_id);
  // All five fields are filled here, and the dereferences of reported in the comparison below rely
  // on that.
  DevicePassport reported{int64_t{e.vendor_code}, e.model, e.version, int64_t{e.serial_number},
                          int64_t{e.firmware_version}};
  rt_.NoteReportedIdentity(d.device_id, reported);
  // Stays true when nothing is stored, so a first report counts as a difference. Otherwise only
  // the fields the stored passport holds are compared: a record with just vendor code 5 matches
  // any report with vendor code 5, whatever its model or serial number.
  bool differs = true;
  if (d.passport && d.passport->Any()) {
    const DevicePassport& s = *d.passport;
    differs = (s.vendor_code && *s.vendor_code != *reported.vendor_code) ||
              (s.model && *s.model != *reported.model) ||
              (s.version && *s.version != *reported.version) ||
              (s.serial_number && *s.serial_number != *reported.serial_number) ||
              (s.fw_version && *s.fw_version != *reported.fw_version);
  }
  if (!differs) return;
  // The capabilities are passed on as the device copy holds them, because this report speaks only
  // of identity.
  rt_.PublishDevReplace(d.device_id, reported, d.capabilities);
  rt_.UpdatePassport(d.device_id, reported);
}

void EventProcessor::PDCaps(const DeviceDTO& d, const osdpsvc::osdp::OSDPEvent& ev) {
  auto* e = std::get_if<osdpsvc::osdp::PDCapsAllEvent>(&ev.data);
  if (!e) {
    ACS_LOGF("PDCAP: deviceId=%lld (unexpected payload type)", static_cast<long long>(d.device_id));
    return;
  }
  Json observed = CapabilitiesFromPDCaps(e->caps);
  // Sent once the device is online (a secure reader is still in its handshake now).
  if (rt_.ctrl()) {
    // Only counts above zero ask for a query: 4 contacts and 0 relays give true and false. This is
    // noted even when the capabilities turn out to be unchanged below.
    rt_.WantStatusQueries(d.device_id, Int64FromAny(observed, "contactsCount") > 0,
                          Int64FromAny(observed, "relaysCount") > 0);
  }
  Json expected = Normalize(d.capabilities);
  Json obs = Normalize(observed);
  // With nothing stored, any non-empty report replaces it, and two empty sides change nothing.
  // With something stored, an empty report or a differing one replaces it, while 4 against 4.0
  // does not.
  bool replace = expected.empty() ? !obs.empty() : (obs.empty() || !NumericEqual(expected, obs));
  if (!replace) return;
  // An empty report is not published as a replacement; it only clears the capabilities held here
  // through the next call.
  if (!obs.empty()) rt_.PublishDevReplace(d.device_id, DevicePassport{}, obs);
  rt_.UpdateCapabilities(d.device_id, obs);
}

void EventProcessor::COMSET(const DeviceDTO& d, const osdpsvc::osdp::OSDPEvent& ev) {
  auto* e = std::get_if<osdpsvc::osdp::COMSETEvent>(&ev.data);
  if (!e) {
    ACS_LOGF("COMSET: deviceId=%lld (unexpected payload type)",
             static_cast<long long>(d.device_id));
    return;
  }
  // The waiter gets the address and baud rate the device answered with, ahead of the published
  // event.
  rt_.NotifyCOMSETWaiters(d.device_id, COMSETSignal{e->address, e->baud_rate});
  rt_.PublishDevEvent(d, 0, "device", "com_set",
                      Json::object({{"address", e->address}, {"baudRate", e->baud_rate}}));
}

void EventProcessor::Notification(const DeviceDTO& d, const osdpsvc::osdp::NotificationEvent& n) {
  using namespace osdpsvc::osdp;
  // For a command status, arg0 names the command and arg1 carries its outcome. Each branch
  // returns, so a command outcome never reaches the secure or link status handling below.
  if (n.type == kNotificationCommandStatus) {
    if (n.arg0 == kLibraryCommandKeyset) {
      // Only an outcome of 0 or less needs work here; a positive one is left without action.
      if (n.arg1 <= 0) rt_.HandleKeysetRefused(d, n.arg1);
      return;
    }
    if (n.arg0 == kLibraryCommandComset) {
      // A COMSET the library would not queue never reaches the device: its waiter fails now.
      if (n.arg1 == kCommandOutcomeNotQueued) {
        rt_.NotifyCOMSETWaiters(
            d.device_id, COMSETSignal{0, 0, "com_set not sent: the device was not ready for it"});
      }
      return;
    }
    if (n.arg0 == kLibraryCommandStatus) {
      if (n.arg1 <= 0) rt_.SendStatusQueries(d.device_id, true);
      return;
    }
    if (n.arg0 == kLibraryCommandOutput) {
      rt_.NoteOutputOutcome(d, n.arg1, n.arg2);
      return;
    }
    if (n.arg0 == kLibraryCommandLed || n.arg0 == kLibraryCommandBuzzer ||
        n.arg0 == kLibraryCommandText) {
      rt_.NoteFeedbackOutcome(d, n.arg0, n.arg1);
      return;
    }
    if (n.arg0 != kLibraryCommandMfg) return;
    // An outcome of 1 or more is an acknowledgement, 0 or a negative one a refusal. It wakes other
    // waiters than the vendor reply itself, which arrives as its own event and goes through
    // MfgReply.
    bool ack = n.arg1 >= 1;
    ACS_LOGF("mfg command-status deviceId=%lld cmdId=7 source=notification outcome=%s arg1=%d",
             static_cast<long long>(d.device_id), ack ? "ACK" : "NAK", n.arg1);
    if (ack) {
      rt_.NotifyMfgAckWaiters(d.device_id, n.arg1);
    } else {
      rt_.NotifyMfgNakWaiters(d.device_id, n.arg1);
    }
    return;
  }
  if (n.type == kNotificationSecureStatus) {
    // The failed-handshake handling runs first, and the general status handling still follows for
    // the same notification.
    if (n.arg0 == 0 && n.arg1 == kSecureStatusEveryKeyFailed) rt_.HandleSecureHandshakeFailed(d);
    bool active = n.arg0 == 1, scbkd = n.arg1 == 1;
    rt_.HandleSecureStatusNotification(d, active, scbkd, active && n.arg1 == 2);
    // Read again after the handlers above, so that the mode and the published state come from the
    // current properties and not from the copy taken before them. If the device has gone
    // meanwhile, the old copy serves.
    DeviceDTO now = rt_.SnapshotDevice(d.device_id).value_or(d);
    std::string mode = SecureConfigFromProps(now.props).mode;
    rt_.PublishDevEvent(now, 0, "device", "secure_status",
                        Json::object({{"active", active}, {"usingScbkd", scbkd}, {"mode", mode}}));
    rt_.PublishDevStateFull(now);
    return;
  }
  if (n.type == kNotificationPDStatus) {
    std::string comm = n.arg0 == 1 ? "online" : "offline";
    // Gone, or back with its link started afresh: what it runs may have changed.
    if (n.arg0 != 1 || n.arg1 == 1) rt_.NoteDeviceRestart(d.device_id);
    // While the shield is up, an outage is neither stored nor published, so the remembered state
    // stays as it was. If that was "online", the return of the device is no change and raises no
    // comm_status event. The restart has already been noted above.
    if (comm == "offline" && rt_.ConsumerStatusShieldActive()) return;
    // Must be read before SetDeviceComm overwrites it: the change test here and both "came back"
    // tests further down depend on the old value.
    std::string prev = rt_.GetDeviceComm(d.device_id);
    if (comm != prev)
      rt_.PublishDevEvent(d, 0, "device", "comm_status", Json::object({{"comm", comm}}));
    rt_.SetDeviceComm(d.device_id, comm);
    rt_.NotifyCommWaiters(d.device_id, comm);
    rt_.TouchDevice(d.device_id);
    rt_.PublishDevStateFull(d);
    // A device that comes back (after an outage, or a restart of its link) may have other inputs
    // and outputs than it reported before: they are asked again.
    if (comm == "online" && (prev != "online" || n.arg1 == 1)) rt_.ForgetStatusReports(d.device_id);
    // Comes after the old reports are forgotten, so that answers to these queries are not measured
    // against what was reported before the outage.
    if (comm == "online") rt_.SendStatusQueries(d.device_id, false);
    // The mark is tested last on purpose: it is touched only once the device has just come online
    // and a controller exists, so a missing controller does not use it up.
    if (comm == "online" && prev != "online" && rt_.ctrl() && rt_.MarkDidQueryLstat(d.device_id)) {
      if (Status st = rt_.ctrl()->SubmitCommand(d.device_id, StatusCommand{kStatusReportLocal});
          !st.ok()) {
        ACS_LOGF("LSTAT: submit failed deviceId=%lld err=%s", static_cast<long long>(d.device_id),
                 st.message().c_str());
      }
    }
  }
}

void EventProcessor::LinkStats(const DeviceDTO& d, const osdpsvc::osdp::LinkStatsEvent& e) {
  rt_.TouchDevice(d.device_id);
  // The window is stored before anything is published. In the event, "bad" is the sum of both
  // failure counts: 3 timeouts and 2 errors give 5.
  rt_.SetDeviceLinkStats(d.device_id, LinkStatsWindow{e.window_sec, e.total, e.timeouts, e.errors});
  rt_.PublishDevEvent(d, 0, "device", "link_stats",
                      Json::object({{"windowSec", e.window_sec},
                                    {"total", e.total},
                                    {"timeouts", e.timeouts},
                                    {"errors", e.errors},
                                    {"bad", static_cast<uint32_t>(e.timeouts + e.errors)}}));
  rt_.PublishDevStateFull(d);
  // A line without a known mode gets no line state from this report.
  if (std::string mode = rt_.GetLineMode(d.line_no); !mode.empty())
    rt_.PublishComputedLineState(d.line_no, mode);
}

}  // namespace acs::osdpsvc::service
