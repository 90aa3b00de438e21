/*
 * Keeps the running selection in step with the back end's configuration. Trigger only marks a
 * request; one thread collects requests over a short window, fetches and selects the
 * configuration, compares it with the current selection and applies the difference. Depending on
 * that difference it reconfigures the whole line or just sends commands for baud rate, response
 * timeout and enabled devices. It also clears retained state topics of devices that are gone from
 * the broker. The request flags are shared under mu_, while the selection lives in RuntimeState,
 * where other tasks may change it during a fetch.
 */
#include "svc_osdp/internal/service/configsync.h"

#include <algorithm>
#include <map>

#include "common/fieldsvc/mqtt.h"
#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"

namespace acs::osdpsvc::service {

namespace {

// Holds what makes a device need a full reconfigure: line, address and secure settings. The
// enabled flag is left out because a flip is handled by a single command (DiffDeviceEnabled).
std::string DeviceTuple(const DeviceDTO& d) {
  return std::to_string(d.line_no) + "|" + std::to_string(d.osdp_addr) + "|" +
         SecureSignature(d.props);
}

std::string BindingTuple(const BindingDTO& b) {
  return std::to_string(b.device_id) + "|" + b.component_type + "|" +
         std::to_string(b.component_dev_no) + "|" + std::to_string(b.access_object_id) + "|" +
         std::to_string(b.component_acc_obj_no);
}

// Matches devices by id, so a different order in the slice counts as no change.
bool DeviceTuplesEqual(const std::vector<DeviceDTO>& a, const std::vector<DeviceDTO>& b) {
  if (a.size() != b.size()) return false;
  std::map<int64_t, std::string> old;
  for (const auto& d : a) old[d.device_id] = DeviceTuple(d);
  for (const auto& d : b) {
    auto it = old.find(d.device_id);
    if (it == old.end() || it->second != DeviceTuple(d)) return false;
  }
  return true;
}

bool BindingTuplesEqual(const std::vector<BindingDTO>& a, const std::vector<BindingDTO>& b) {
  if (a.size() != b.size()) return false;
  std::set<std::string> old;
  for (const auto& x : a) old.insert(BindingTuple(x));
  for (const auto& x : b) {
    if (!old.count(BindingTuple(x))) return false;
  }
  return true;
}

std::string T(const std::string& s) { return text::TrimSpace(s); }

}  // namespace

// Baud rate and read timeout are not compared here: ReloadOnce checks them itself and can apply
// them without a full reconfigure. No old selection means there is nothing to compare with, so the
// answer is true.
bool SelectionNeedsReconfigure(const Selection* o, const Selection& n) {
  if (!o) return true;
  if (o->paired != n.paired || o->reserved != n.reserved || T(o->serial_port) != T(n.serial_port))
    return true;
  if (o->line_a.enabled != n.line_a.enabled || T(o->line_a.mode) != T(n.line_a.mode)) return true;
  // Covers a line B that was added, dropped or renumbered; the next test then needs to look only
  // at the case where both selections have one.
  if (o->LineBNo() != n.LineBNo()) return true;
  if (o->line_b && n.line_b &&
      (o->line_b->enabled != n.line_b->enabled || T(o->line_b->mode) != T(n.line_b->mode))) {
    return true;
  }
  return !DeviceTuplesEqual(o->devices, n.devices) || !BindingTuplesEqual(o->bindings, n.bindings);
}

// Lists only devices present in both selections whose flag flipped. With 1 on and 2 off before,
// and 1 off, 2 on and a new 3 on now, the result is {2} and {1}; device 3 makes the device tuples
// differ and so leads to a reconfigure.
std::pair<std::vector<int64_t>, std::vector<int64_t>> DiffDeviceEnabled(const Selection* o,
                                                                        const Selection& n) {
  std::vector<int64_t> en, dis;
  if (!o) return {en, dis};
  std::map<int64_t, bool> old;
  for (const auto& d : o->devices) old[d.device_id] = d.enabled;
  for (const auto& d : n.devices) {
    auto it = old.find(d.device_id);
    if (it == old.end() || it->second == d.enabled) continue;
    (d.enabled ? en : dis).push_back(d.device_id);
  }
  std::sort(en.begin(), en.end());
  std::sort(dis.begin(), dis.end());
  return {en, dis};
}

// Compares ids, not list sizes: going from {1, 2, 3} to {2, 3, 4} counts one removal although both
// lists have three devices.
int64_t RemovedDeviceCount(const Selection* o, const Selection& n) {
  if (!o) return 0;
  std::set<int64_t> ids;
  for (const auto& d : n.devices) ids.insert(d.device_id);
  int64_t c = 0;
  for (const auto& d : o->devices) c += ids.count(d.device_id) ? 0 : 1;
  return c;
}

// Uses a connection of its own, which must be closed on each way out. The desired set holds the
// device ids whose topics stay; an empty set clears every device topic found on the line.
Result<PurgeResult> PurgeRetainedEffectiveDeviceStates(const std::string& serial, int64_t line,
                                                       const std::string& mqtt_addr,
                                                       const fieldsvc::MqttLogin& login,
                                                       const std::set<int64_t>& desired) {
  fieldsvc::DialSettings dial;
  dial.address = mqtt_addr;
  dial.login = login;
  // A broker drops an existing session when another client connects with the same id, so the time
  // in nanoseconds keeps successive purges apart.
  dial.client_id = "svc_osdp_purge_" + serial + "_" +
                   std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  dial.keep_alive = std::chrono::seconds(15);
  ACS_ASSIGN_OR_RETURN(auto client, fieldsvc::DialWithWill(dial));
  std::string filter = mqtt::topics::LineDeviceStateFilter(serial, line);
  auto topics = mqtt::CollectRetainedTopics(client, filter, std::chrono::milliseconds(900),
                                            std::chrono::milliseconds(150));
  if (!topics.ok()) {
    mqtt::Close(client);
    return topics.status();
  }
  PurgeResult r;
  std::map<int64_t, std::string> by_id;
  for (const auto& t : *topics) {
    // Topics that do not parse as a device state of this serial are neither counted nor deleted.
    if (auto parsed = ParseLineEffectiveDeviceStateTopic(serial, t)) by_id[parsed->second] = t;
  }
  r.retained = static_cast<int64_t>(by_id.size());
  for (const auto& [id, t] : by_id) {
    if (desired.count(id)) continue;
    // In MQTT, an empty payload published with the retain flag removes the topic's retained
    // message.
    if (Status st = mqtt::Publish(client, t, "", true); !st.ok()) {
      mqtt::Close(client);
      return st;
    }
    ++r.deleted;
  }
  mqtt::Close(client);
  return r;
}

ConfigSync::ConfigSync(RuntimeState& rt, SliceFetcher fetch) : rt_(rt), fetch_(std::move(fetch)) {}

// The loop thread uses this object's members, and destroying a std::thread that is still joinable
// ends the process, so the thread is joined first.
ConfigSync::~ConfigSync() { Stop(); }

// Call this only while no loop thread is running: assigning over a joinable std::thread terminates
// the process.
void ConfigSync::StartLoop() {
  thread_ = std::thread([this] { Loop(); });
}

void ConfigSync::Stop() {
  stop_.Cancel();
  // The reload task tests the cancellation under mu_ before it waits: passing through mu_ here
  // means it either saw the cancellation or is already waiting when the notification comes.
  { MutexLock l(mu_); }
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

// Requests merge rather than queue, and force sticks: a forced request followed by a plain one
// yields a single forced reload. The triggered counter can therefore run ahead of the number of
// reloads.
void ConfigSync::Trigger(const std::string& reason, bool force) {
  (void)reason;
  metrics_.triggered.fetch_add(1);
  {
    MutexLock l(mu_);
    pending_ = true;
    pending_force_ = pending_force_ || force;
  }
  cv_.NotifyAll();
}

// Blocks until there is a request or a stop, and a stop wins over a pending request. Flag and
// force are taken and cleared under one lock, so a request arriving later is kept for the next
// round.
bool ConfigSync::WaitToken(bool* force) {
  MutexLock l(mu_);
  while (!pending_ && !stop_.cancelled()) cv_.Wait(mu_);
  if (stop_.cancelled()) return false;
  pending_ = false;
  *force = pending_force_;
  pending_force_ = false;
  return true;
}

void ConfigSync::Loop() {
  bool force = false;
  while (WaitToken(&force)) {
    ACS_LOGF("reload: start");
    // A true result means the wait was cut short by Stop, and the thread ends without reloading.
    if (stop_.token().WaitFor(coalesce_)) return;
    {
      MutexLock l(mu_);
      // Takes in requests made during the window, so a burst costs one fetch. Requests made while
      // ReloadOnce runs stay pending and start another round.
      force = force || pending_force_;
      pending_ = false;
      pending_force_ = false;
    }
    // An exception leaving the thread function would end the process; caught here, it costs only
    // this reload and the loop goes on waiting.
    try {
      ReloadOnce(force);
    } catch (const std::exception& e) {
      metrics_.failed.fetch_add(1);
      ACS_LOGF("reload: panic: %s", e.what());
    }
  }
}

// Runs one complete reload on the loop thread. Up to the point where the new selection is
// installed, each early return leaves the running selection untouched; a return caused by a local
// change or a busy line also asks for another round.
void ConfigSync::ReloadOnce(bool force) {
  // A device's secure block (a key just installed, a mode promoted) is changed here first and
  // then written to the back end: a slice fetched before that write would put the older block
  // back and restart the line with it.
  const uint64_t seen = rt_.LocalChanges();
  auto slice = fetch_(rt_.serial(), rt_.line_a());
  if (!slice.ok()) {
    metrics_.failed.fetch_add(1);
    ACS_LOGF("reload: fetch config failed: %s", slice.status().message().c_str());
    return;
  }
  metrics_.fetched.fetch_add(1);
  auto selected = SelectInstanceConfig(&*slice, rt_.serial(), rt_.line_a());
  if (!selected.ok()) {
    metrics_.failed.fetch_add(1);
    ACS_LOGF("reload: select instance failed: %s", selected.status().message().c_str());
    return;
  }
  Selection new_sel = std::move(*selected);
  // A key a reader took stays in force until the back end has it.
  rt_.OverlayKeptSecureBlocks(&new_sel);
  auto fetch_again = [&] {
    ACS_LOGF(
        "reload: the devices changed here while the configuration was fetched; fetching again");
    // Loop has already cleared the stored force flag, so it is passed on here; otherwise a forced
    // reload would come back as a plain one.
    Trigger("local_change", force);
  };
  Selection old_sel = rt_.CurrentSelection();
  // A cheap early test before the line is claimed. The count is tested again when the selection is
  // installed, because waiting for or claiming the line leaves time for another change.
  if (rt_.LocalChanges() != seen) return fetch_again();
  auto [enable_ids, disable_ids] = DiffDeviceEnabled(&old_sel, new_sel);
  bool changed_rt = old_sel.read_timeout_ms != new_sel.read_timeout_ms;
  bool changed_baud = old_sel.line_a.baudrate != new_sel.line_a.baudrate;
  bool reconfigure = force || SelectionNeedsReconfigure(&old_sel, new_sel);
  // A pair is announced again only when its setup changed.
  int64_t removed = RemovedDeviceCount(&old_sel, new_sel);
  metrics_.selected.fetch_add(1);
  Commander* ctrl = rt_.ctrl();
  bool tuner = changed_baud && ctrl && ctrl->CanSetBaud();
  int64_t line_no = new_sel.line_a.line_no >= 1 ? new_sel.line_a.line_no : rt_.line_a();

  RuntimeState::LineOp op;
  // Gives release a harmless default, so the calls below work even when no line operation was
  // needed.
  op.release = [] {};
  bool needs_op = reconfigure || changed_rt || (changed_baud && !new_sel.paired && tuner) ||
                  !enable_ids.empty() || !disable_ids.empty();
  while (needs_op) {
    // The body runs at most once: it either claims the line and breaks, or waits for the line and
    // returns. The selection in hand is dropped after a wait.
    op = rt_.BeginLineOperation(line_no, "reload");
    if (op.started) break;
    ACS_LOGF("reload: deferred due to active operation kind=%s lineNo=%lld targetLine=%lld",
             op.busy_kind.c_str(), static_cast<long long>(op.busy_line),
             static_cast<long long>(line_no));
    if (!rt_.WaitLineFree(line_no, stop_.token())) return;
    // The line is free again: fetch anew, the configuration may have moved on meanwhile.
    Trigger("line_operation_active", force);
    return;
  }

  // Installed only once applied: a failed apply is tried again at the next reload.
  if (!rt_.ApplySelectionUnchangedSince(new_sel, seen)) {
    op.release();
    return fetch_again();
  }
  if (reconfigure || new_sel.paired) {
    if (reconfigure) {
      if (Status st = rt_.ApplyConfig(); !st.ok()) {
        // With the old selection back in place, the next reload sees the same difference again and
        // retries. Keeping the new one would make the failed change look already applied.
        rt_.ApplySelection(old_sel);
        op.release();
        metrics_.failed.fetch_add(1);
        ACS_LOGF("reload: apply config failed: %s", st.message().c_str());
        rt_.PublishInstanceEvent("config_reload_failed", Json::object({{"error", st.message()}}));
        return;
      }
    }
  }

  bool purge_attempted = false, purge_succeeded = false;
  int64_t found = 0, deleted = 0;
  bool usable = rt_.HasTransport() && !T(rt_.mqtt_addr()).empty();
  // After the first purge, later reloads repeat it only when a device has left the selection,
  // which spares a broker connection on each reload.
  if (!usable || (purged_once_ && removed < 1)) {
    purged_once_ = true;
  } else {
    std::map<int64_t, std::set<int64_t>> by_line;
    std::set<int64_t> lines;
    for (const auto& d : new_sel.devices) {
      if (d.line_no > 0 && d.device_id > 0) by_line[d.line_no].insert(d.device_id);
    }
    for (const auto* s : {&old_sel, &new_sel}) {
      for (const auto& d : s->devices) {
        if (d.line_no > 0) lines.insert(d.line_no);
      }
    }
    for (int64_t l : lines) {
      auto r = PurgeRetainedEffectiveDeviceStates(rt_.serial(), l, rt_.mqtt_addr(),
                                                  rt_.mqtt_login(), by_line[l]);
      if (!r.ok()) {
        ACS_LOGF("reload: purge effective retained device states failed line=%lld: %s",
                 static_cast<long long>(l), r.status().message().c_str());
        // A failure on one line does not stop the others. If no line succeeds, purged_once_ is not
        // set here, so a first purge is tried again at the next reload.
        continue;
      }
      found += r->retained;
      deleted += r->deleted;
      purge_succeeded = true;
    }
    if (purge_succeeded) purged_once_ = true;
    purge_attempted = true;
  }

  if (!new_sel.paired && changed_baud && ctrl) {
    if (Status st = rt_.SyncRuntimeTargetBaud(line_no, "config_reload"); !st.ok()) {
      ACS_LOGF("reload: sync runtime baud failed line=%lld baudrate=%lld err=%s",
               static_cast<long long>(line_no), static_cast<long long>(new_sel.line_a.baudrate),
               st.message().c_str());
    }
  }
  // Needed only without a reconfigure, as ApplyConfig has otherwise already run with the new
  // selection in place. The command concerns the whole line, hence 0 in place of a device id.
  if (!new_sel.paired && changed_rt && ctrl && !reconfigure) {
    if (Status st = ctrl->SubmitCommand(
            0, osdpsvc::osdp::SetRespTimeoutCommand{static_cast<int>(new_sel.read_timeout_ms)});
        !st.ok()) {
      ACS_LOGF("reload: apply CP response timeout failed (readTimeoutMs=%lld): %s",
               static_cast<long long>(new_sel.read_timeout_ms), st.message().c_str());
    }
  }
  // A failed command is logged and the remaining devices still get theirs. Disabling comes before
  // enabling.
  if (ctrl && !new_sel.paired && !reconfigure) {
    for (int64_t id : disable_ids) {
      if (Status st = ctrl->SubmitCommand(id, osdpsvc::osdp::DisablePDCommand{}); !st.ok()) {
        ACS_LOGF("reload: DisablePD failed deviceId=%lld: %s", static_cast<long long>(id),
                 st.message().c_str());
      }
    }
    for (int64_t id : enable_ids) {
      if (Status st = ctrl->SubmitCommand(id, osdpsvc::osdp::EnablePDCommand{}); !st.ok()) {
        ACS_LOGF("reload: EnablePD failed deviceId=%lld: %s", static_cast<long long>(id),
                 st.message().c_str());
      }
    }
  }
  // Released only after the last command, so a claimed line stays held through the purge and all
  // runtime changes.
  op.release();
  metrics_.applied.fetch_add(1);
  ACS_LOGF(
      "reload: succeeded lineA=%lld instance=%s selectionSource=slice devices=%zu bindings=%zu "
      "port=%s baud=%lld "
      "readTimeoutMs=%lld",
      static_cast<long long>(new_sel.line_a.line_no), rt_.instance_id().c_str(),
      new_sel.devices.size(), new_sel.bindings.size(), text::Quote(T(new_sel.serial_port)).c_str(),
      static_cast<long long>(new_sel.line_a.baudrate),
      static_cast<long long>(new_sel.read_timeout_ms));
  // Sent after the applied counter was raised, so the figures include this reload. The counters
  // are running totals, while removed and purgeRetained describe this reload alone.
  rt_.PublishInstanceEvent(
      "config_reloaded",
      Json::object({{"devices", new_sel.devices.size()},
                    {"bindings", new_sel.bindings.size()},
                    {"lines", Json::array({new_sel.line_a.line_no, new_sel.LineBNo()})},
                    {"selectionSource", "slice"},
                    {"serialPort", T(new_sel.serial_port)},
                    {"serialPortSource", "slice:line.port"},
                    {"readTimeoutMs", new_sel.read_timeout_ms},
                    {"readTimeoutSource", "slice:line.readTimeoutMs"},
                    {"lineBaudrate", new_sel.line_a.baudrate},
                    {"lineBaudrateSource", "slice:line.baudrate"},
                    {"removed", removed},
                    {"purgeRetained", Json::object({{"attempted", purge_attempted},
                                                    {"succeeded", purge_succeeded},
                                                    {"found", found},
                                                    {"deleted", deleted}})},
                    {"triggered", metrics_.triggered.load()},
                    {"fetched", metrics_.fetched.load()},
                    {"selected", metrics_.selected.load()},
                    {"applied", metrics_.applied.load()},
                    {"failed", metrics_.failed.load()}}));
}

}  // namespace acs::osdpsvc::service
