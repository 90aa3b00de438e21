// The firmware write job ("firmware_write", "firmware_cancel").
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_osdp/internal/service/maintenance.h"
#include "svc_osdp/internal/service/maintenance_job.h"

namespace acs::osdpsvc::service {

namespace {

using json::Json;

// One byte per part, highest first: 0x010203 gives "1.2.3". Bits above the lower 24 are ignored.
std::string FwVersionText(int64_t v) {
  return Sprintf("%d.%d.%d", static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                 static_cast<int>(v & 0xFF));
}

// An empty string stands for an unknown version, and the comparisons in VerifyPostFlashFirmware
// rely on that.
std::string FwVersionText(const std::optional<DevicePassport>& p) {
  return p && p->fw_version ? FwVersionText(*p->fw_version) : "";
}

// A link restart in the middle of a transfer costs the device what it had received; the file is
// sent again from its beginning, at most this many times in one write.
constexpr int kMaxTransferRestarts = 3;

// The identity the device last reported of itself, else the back end's record of it.
DevicePassport KnownIdentity(const DevHWState& hw, const DeviceDTO& d) {
  if (hw.reported_identity) return *hw.reported_identity;
  // With no record at all the result has no members set. OtherDevice then finds nothing to
  // compare, so a device unknown before the write cannot be taken for a replaced one.
  return d.passport.value_or(DevicePassport{});
}

std::string IdentityText(const DevicePassport& p) {
  auto num = [](const std::optional<int64_t>& v) {
    return v ? std::to_string(*v) : std::string("unknown");
  };
  // The c_str() pointers belong to temporaries that live until this whole expression ends. Moving
  // them into separate `const char*` variables would leave those dangling. The vendor code is
  // written as at least six hex digits: 0x1A2B becomes "001A2B".
  return Sprintf(
      "vendor %s model %s serial %s",
      p.vendor_code ? Sprintf("%06llX", static_cast<long long>(*p.vendor_code)).c_str() : "unknown",
      num(p.model).c_str(), num(p.serial_number).c_str());
}

// Whether `now` names another device than `was`; a member only one of them knows does not count.
bool OtherDevice(const DevicePassport& was, const DevicePassport& now) {
  // Both values must be known and unequal. If the record was model 2 without a serial number and
  // the device now reports model 2, serial 77, it counts as the same device; model 3 would make it
  // another one.
  auto differs = [](const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    return a && b && *a != *b;
  };
  return differs(was.vendor_code, now.vendor_code) || differs(was.model, now.model) ||
         differs(was.serial_number, now.serial_number);
}

Status ReplacedError(const DevicePassport& was, const DevicePassport& now) {
  return FailedPreconditionError("the device was replaced during the transfer: it was " +
                                 IdentityText(was) + ", now " + IdentityText(now));
}

// A missing key and a value of another type both give an empty string instead of an exception.
// FirmwareWrite later refuses an empty name or sha256 and reports it, so a malformed command still
// gets an answer.
std::string LenientString(const Json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Owns the descriptor and the file name, and gives up both on every return from FirmwareWrite. The
// initial -1 and empty path mean there is nothing to clean up yet.
struct TempImage {
  int fd = -1;
  std::string path;
  ~TempImage() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void LineMaintenance::HandleFirmwareWrite(const DeviceDTO& d, const Json& params,
                                          const std::string& trace_id) {
  FirmwareParams p;
  if (params.is_object()) {
    p.name = std::string(text::TrimSpace(LenientString(params, "name")));
    p.fw_version = std::string(text::TrimSpace(LenientString(params, "fwVersion")));
    // The check after the download compares digests as text, so the expected one is brought to
    // lower case here.
    p.sha256 = text::ToLower(std::string(text::TrimSpace(LenientString(params, "sha256"))));
    p.size = LenientInt(params, "size");
    p.file_id = LenientInt(params, "fileId");
    p.serial_number = LenientInt(params, "serialNumber");
    p.vendor_code = LenientInt(params, "vendorCode");
  }
  // The job gets the id and not the device: it takes a new snapshot when it runs, so a change or
  // removal in between is seen.
  const int64_t id = d.device_id;
  Spawn([this, id, p, trace_id](const CancelToken& stop) { FirmwareWrite(id, p, trace_id, stop); });
}

// Asks a running write to stop and answers at once, without waiting for it. The write ends in its
// own time and publishes its own result, so a successful cancel leads to two results: one for
// "firmware_cancel" and one for "firmware_write".
void LineMaintenance::HandleFirmwareCancel(const DeviceDTO& d, const std::string& trace_id) {
  std::shared_ptr<Flash> h;
  {
    // The lock covers the lookup alone. The shared pointer keeps the record alive afterwards, even
    // if the write finishes and removes its entry in the meantime.
    MutexLock l(fw_mu_);
    if (auto it = fw_active_.find(d.device_id); it != fw_active_.end()) h = it->second;
  }
  if (h) {
    // The flag must be set before the token fires below. The write wakes on the token and then
    // reads the flag to tell a cancel command from a stop of the job; in the reverse order it
    // could wake, find the flag unset and report an error instead of a cancellation.
    h->cancelled.store(true);
    // Without a controller the flag and the token still end the write, for example during the
    // download, when there is no transfer to stop.
    if (osdpsvc::osdp::Controller* c = rt_.ctrl() ? rt_.ctrl()->Line() : nullptr) {
      if (Status st = c->CancelFileTransfer(d.device_id, h->file_id); !st.ok()) {
        ACS_LOGF("firmware_cancel: deviceId=%lld submit file-transfer cancel failed: %s",
                 static_cast<long long>(d.device_id), st.message().c_str());
      }
    }
    h->cancel.Cancel();
  }
  const std::string status = h ? "ok" : "noop";
  ACS_LOGF("firmware_cancel: deviceId=%lld status=%s", static_cast<long long>(d.device_id),
           status.c_str());
  Json data =
      Json::object({{"stage", "cancel_requested"}, {"traceId", trace_id}, {"status", status}});
  Json r = Json::object({{"deviceId", d.device_id},
                         {"componentType", "device"},
                         {"cmdType", "firmware_cancel"},
                         {"status", status}});
  if (!h) {
    data["error"] = "no firmware write in progress for this device";
    r["error"] = "no firmware write in progress for this device";
  }
  r["data"] = data;
  rt_.PublishDeviceCmdResult(trace_id, r);
}

// Keeps asking the controller to drop the transfer until it is seen to have stopped, and returns
// false if that takes longer than 10 s. The caller is blocked for that time, and the wait cannot
// be interrupted.
bool LineMaintenance::ConfirmFileTransferCancelled(osdpsvc::osdp::Controller* flasher, int64_t id,
                                                   int file_id) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The zero time point means "not tried yet", so the first pass submits the cancel without
  // waiting for the 500 ms interval.
  auto last_try = std::chrono::steady_clock::time_point{};
  bool queued = false;
  while (std::chrono::steady_clock::now() < until) {
    auto now = std::chrono::steady_clock::now();
    // The status is polled about every 150 ms, but the cancel is repeated only after more than 500
    // ms.
    if (last_try == std::chrono::steady_clock::time_point{} ||
        now - last_try > std::chrono::milliseconds(500)) {
      last_try = now;
      if (Status st = flasher->CancelFileTransfer(id, file_id); st.ok()) {
        queued = true;
      } else {
        ACS_LOGF("firmware_cancel: deviceId=%lld resubmit file-transfer cancel failed: %s",
                 static_cast<long long>(id), st.message().c_str());
      }
    }
    auto s = flasher->QueryFileTxStatus(id);
    // A status that can no longer be read is taken to mean there is no transfer left. A readable
    // status counts only after at least one cancel has been accepted.
    if (!s.ok()) return true;
    if (queued && !s->in_progress) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  ACS_LOGF(
      "firmware_cancel: deviceId=%lld OSDP file transfer did NOT stop after cancel flag (still in "
      "progress)",
      static_cast<long long>(id));
  return false;
}

// Example with 100000 bytes, fragment 128, 9600 baud and one other device: 782 fragments, each 206
// + 15 = 221 ms, plus two polls of 29 + 15 = 44 ms, together 309 ms. That makes 241638 ms expected
// and a limit of 543276 ms. Integer division drops the fractions of a millisecond.
FileTransferEstimate EstimateFileTransfer(int64_t size, int fragment, int baud, int others) {
  using std::chrono::milliseconds;
  if (fragment < 1) fragment = osdpsvc::osdp::kFileTxFragmentSize;
  if (baud < 1) baud = 9600;
  others = std::max(others, 0);
  // Rounded up, because a partly filled last fragment costs a full exchange; at least 1, so that
  // an empty size still gives a time above zero.
  const int64_t fragments = std::max<int64_t>((size + fragment - 1) / fragment, 1);
  // Bytes on the wire, secure channel included: a fragment's framing and padding (40), its status
  // reply (30), a poll and its answer (28); 10 bits a byte; 15 ms of turnaround per exchange.
  constexpr int64_t kTurnMs = 15;
  // Bytes times 10 bits times 1000 ms, divided by the baud rate, hence the factor 10000. The
  // int64_t cast keeps the product from overflowing for a large fragment.
  const int64_t fragment_ms = (int64_t(fragment) + 40 + 30) * 10000 / baud + kTurnMs;
  const int64_t poll_ms = 28 * 10000 / baud + kTurnMs;
  // The count assumes that between two fragments each device on the line is polled once, the
  // receiving one included, hence others + 1.
  const int64_t expected = fragments * (fragment_ms + (others + 1) * poll_ms);
  return {milliseconds(expected), milliseconds(2 * expected + 60000)};
}

// Gathers what the time estimate needs: the speed of the device's line and how many other enabled
// devices share it. A device that is no longer in the runtime is treated as being on line A. A
// speed outside the int range leaves the default of TransferLine in place.
LineMaintenance::TransferLine LineMaintenance::TransferLineOf(int64_t device_id) const {
  TransferLine t;
  const Selection sel = rt_.CurrentSelection();
  auto d = rt_.SnapshotDevice(device_id);
  const int64_t line_no = d ? d->line_no : sel.line_a.line_no;
  const LineDTO& line = sel.line_b && sel.line_b->line_no == line_no ? *sel.line_b : sel.line_a;
  if (line.baudrate > 0 && line.baudrate <= INT32_MAX) t.baud = static_cast<int>(line.baudrate);
  for (const DeviceDTO& other : sel.devices) {
    if (other.line_no == line_no && other.device_id != device_id && other.enabled) ++t.others;
  }
  return t;
}

// Restarting the device's link in the panel makes it go through its bring-up again, in which it
// identifies itself.
static Status RestartPanelLink(Commander* ctrl, int64_t id) {
  Status st = ctrl->SubmitCommand(id, osdpsvc::osdp::DisablePDCommand{});
  // The enable is submitted only after the disable was accepted. Success means that both commands
  // were taken, not that the link is up again, so callers wait for a new identification
  // themselves.
  if (st.ok()) st = ctrl->SubmitCommand(id, osdpsvc::osdp::EnablePDCommand{});
  if (!st.ok()) {
    ACS_LOGF("firmware_write: deviceId=%lld link restart failed: %s", static_cast<long long>(id),
             st.message().c_str());
  }
  return st;
}

// Called after a transfer was lost to a link restart, before the file is sent again. It restarts
// the link to force a new identification, compares that with the identity the write began with,
// and returns OK only when the same device is back online. It gives up after 20 s.
Status LineMaintenance::ConfirmSameDevice(const CancelToken& cancel, int64_t id,
                                          const DevicePassport& identity) {
  Commander* ctrl = rt_.ctrl();
  if (ctrl == nullptr) return FailedPreconditionError("nil controller");
  // Taken before the restart is submitted, so that an identity read earlier does not pass as the
  // answer to it.
  const TimePoint asked = Clock::now();
  if (Status st = RestartPanelLink(ctrl, id); !st.ok()) return st;
  osdpsvc::osdp::Controller* line = ctrl->Line();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
    const DevHWState hw = rt_.HWState(id);
    if (hw.reported_identity && hw.reported_id_at >= asked) {
      if (OtherDevice(identity, *hw.reported_identity))
        return ReplacedError(identity, *hw.reported_identity);
      // The same device: the file goes again once it is back online.
      auto on = line ? line->IsOnline(id) : Result<bool>(true);
      // Identified but not yet online is no failure; the loop looks again after 200 ms.
      if (on.ok() && *on) return Status();
    }
    if (std::chrono::steady_clock::now() >= until) {
      return UnavailableError(
          "the device restarted its link and did not come back identified within 20 s");
    }
    if (cancel.WaitFor(std::chrono::milliseconds(200)))
      return CancelledError("file transfer cancelled: context canceled");
  }
}

// Watches a transfer that FirmwareWrite has already started, polling about every 300 ms. The order
// of checks in a pass matters: cancellation, replaced device, progress, errors, completion, early
// end, time limits. The returned code steers the caller: DataLoss alone makes it send the file
// again.
Status LineMaintenance::WaitFileTransfer(const CancelToken& cancel,
                                         osdpsvc::osdp::Controller* flasher, int64_t id, Flash& h,
                                         const TransferLine& line, const DevicePassport& identity,
                                         const std::function<void(int, const Json&)>& progress) {
  // Two clocks run side by side: the steady one for the limits, which a change of the system time
  // must not shift, and `wall0` for published times and for comparison with reported_id_at.
  const auto t0 = std::chrono::steady_clock::now();
  const TimePoint wall0 = Clock::now();
  const auto start_deadline = t0 + std::chrono::seconds(20);
  // The limit follows from the file's size and the fragment size, known from the first status.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  FileTransferEstimate est;
  // Differs from any real percentage, so the first status is published even at 0.
  int last_percent = -1;
  bool started = false;
  for (;;) {
    if (h.cancelled.load()) {
      ConfirmFileTransferCancelled(flasher, id, h.file_id);
      return CancelledError("file transfer cancelled");
    }
    if (cancel.WaitFor(std::chrono::milliseconds(300))) {
      // The flag can be set during the wait above, so it is read again. With it, the transfer is
      // first confirmed as stopped; a stop of the job alone returns directly.
      if (h.cancelled.load()) {
        ConfirmFileTransferCancelled(flasher, id, h.file_id);
        return CancelledError("file transfer cancelled");
      }
      return CancelledError("file transfer cancelled: context canceled");
    }
    auto s = flasher->QueryFileTxStatus(id);
    if (!s.ok()) {
      // The controller may have no status to give right after the start, so failures are tolerated
      // for 20 s. Once the transfer has been seen, one failed query ends it.
      if (!started && std::chrono::steady_clock::now() < start_deadline) continue;
      return UnavailableError("file transfer status: " + s.status().message());
    }
    if (s->in_progress || s->size > 0 || s->offset > 0) started = true;
    // Another device identified itself at the address: it gets nothing more of this image.
    if (const DevHWState hw = rt_.HWState(id); hw.reported_identity && hw.reported_id_at >= wall0 &&
                                               OtherDevice(identity, *hw.reported_identity)) {
      // The transfer is stopped before the error is returned. That error is not DataLoss, so the
      // caller does not send the image again.
      ConfirmFileTransferCancelled(flasher, id, h.file_id);
      return ReplacedError(identity, *hw.reported_identity);
    }
    // Set once, at the first status with a size, but counted from the start of the wait, so the
    // time before that status is part of the limit.
    if (!deadline && s->size > 0) {
      est = EstimateFileTransfer(s->size, s->fragment, line.baud, line.others);
      deadline = t0 + est.limit;
    }
    // A size of 0 would divide by zero. The product is formed in 64 bits because an offset of
    // 30000000 times 100 no longer fits in 32.
    const int percent =
        s->size < 1 ? 0 : static_cast<int>(static_cast<int64_t>(s->offset) * 100 / s->size);
    if (percent != last_percent) {
      Json extra = Json::object({{"offset", s->offset}, {"size", s->size}});
      if (deadline) {
        // From the rate so far once bytes have gone, else from the estimate.
        TimePoint end = wall0 + est.expected;
        // With 25000 of 100000 bytes sent after 60 s, the end is put at 60 * 4 = 240 s after the
        // start. At offset 0 this would be a division by zero, so the estimate stands until then.
        if (s->offset > 0) {
          const auto elapsed = Clock::now() - wall0;
          end = wall0 + std::chrono::duration_cast<Clock::duration>(
                            elapsed * (double(s->size) / double(s->offset)));
        }
        extra["expectedEndAt"] = text::FormatRFC3339(end);
        extra["limitAt"] = text::FormatRFC3339(wall0 + est.limit);
      }
      progress(percent, extra);
      last_percent = percent;
    }
    if (started && s->errors > 0) {
      return UnavailableError(Sprintf("file transfer failed: %d error(s) at offset %d/%d",
                                      s->errors, s->offset, s->size));
    }
    // Tested before Stopped(), so that a completed transfer is returned as success and not as one
    // that was ended.
    if (s->done) return Status();
    // The line layer ended the transfer (the device went offline or restarted its link): the
    // write ends now with that reason rather than at its deadline.
    if (s->Stopped()) {
      const std::string why =
          Sprintf("file transfer ended: %s at offset %d/%d",
                  osdpsvc::osdp::FileTxEndReason(s->outcome).c_str(), s->offset, s->size);
      // A link restart is the one ending worth another attempt, and this code is how FirmwareWrite
      // recognises it.
      if (s->outcome == osdpsvc::osdp::kFileTxOutcomeLinkRestarted) return DataLossError(why);
      return UnavailableError(why);
    }
    auto now = std::chrono::steady_clock::now();
    if (!started && now > start_deadline)
      return DeadlineExceededError("file transfer did not start");
    if (deadline && now > *deadline) {
      return DeadlineExceededError(Sprintf("file transfer timed out at %d/%d (limit %lld s)",
                                           s->offset, s->size,
                                           static_cast<long long>(est.limit.count() / 1000)));
    }
  }
}

// Returns the version seen and a verdict, in three steps: wait up to 20 s for signs of a restart,
// and up to 90 s more for a device that went offline; restart the link to get a new
// identification; judge the version from that. A version other than `previous` reported in the
// first step ends the check early.
std::pair<std::string, std::string> LineMaintenance::VerifyPostFlashFirmware(
    const CancelToken& cancel, osdpsvc::osdp::Controller* flasher, int64_t id,
    const std::string& previous, const std::string& expected, TimePoint since) {
  auto online = [&] {
    auto r = flasher->IsOnline(id);
    return r.ok() && *r;
  };
  const auto cancelled = std::make_pair(std::string(), std::string("cancelled"));
  // With previous 1.2.3 and expected 1.3.0: 1.3.0 is "verified", 1.2.3 "online_unchanged", 1.2.9
  // "version_mismatch". The expected version is compared first, so writing the version already
  // installed also counts as verified. Without an expected version, any change is accepted.
  auto verdict = [&](const std::string& seen) -> std::pair<std::string, std::string> {
    if (seen.empty()) return {"", "online_no_pdid"};
    if (!expected.empty()) {
      if (seen == expected) return {seen, "verified"};
      return {seen, seen == previous ? "online_unchanged" : "version_mismatch"};
    }
    return {seen, seen != previous ? "verified" : "online_unchanged"};
  };
  // Only what the device itself reports counts: the passport of the device table is the back
  // end's record, which a reload puts back as it was stored.
  auto reported_since = [&](TimePoint t) {
    const DevHWState hw = rt_.HWState(id);
    return hw.reported_fw_version && hw.reported_id_at >= t ? FwVersionText(*hw.reported_fw_version)
                                                            : std::string();
  };
  // The restart: a device may answer on its old firmware for a moment after its reply and
  // reboot later. Within 20 s it leaves the line, restarts its link, or reports a new version
  // of itself; what it reports before that is the firmware it is leaving.
  bool restarted = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    // A report equal to `previous` proves nothing yet, since the device may still be about to
    // reboot, so the loop goes on.
    if (const std::string v = reported_since(since); !v.empty() && v != previous) return verdict(v);
    if (!online()) {
      // Its return.
      for (auto back = std::chrono::steady_clock::now() + std::chrono::seconds(90); !online();) {
        if (std::chrono::steady_clock::now() >= back) return {"", "timeout_offline"};
        if (cancel.WaitFor(std::chrono::milliseconds(500))) return cancelled;
      }
      restarted = true;
      break;
    }
    // Catches a restart too short to be seen as offline between two polls.
    if (rt_.HWState(id).restarted_at >= since) {
      restarted = true;
      break;
    }
    if (cancel.WaitFor(std::chrono::milliseconds(300))) return cancelled;
  }
  // Missing signs of a restart are logged but are not a verdict; the identification requested
  // below decides.
  if (!restarted) {
    ACS_LOGF("firmware_write: deviceId=%lld showed no restart within 20 s of the activation",
             static_cast<long long>(id));
  }
  // Its identification after the restart names what it runs now. A restart shorter than the
  // offline time only restarts the device's link, and the panel would keep the identity it read
  // before: the link is started afresh, so that the device identifies itself again.
  const TimePoint asked = Clock::now();
  if (Commander* ctrl = rt_.ctrl()) RestartPanelLink(ctrl, id).IgnoreError();  // logged there
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);;) {
    seen = reported_since(asked);
    if (!seen.empty()) break;
    // After 15 s without a report `seen` stays empty, and the verdict becomes "online_no_pdid".
    if (std::chrono::steady_clock::now() >= until) break;
    if (cancel.WaitFor(std::chrono::milliseconds(500))) return cancelled;
  }
  return verdict(seen);
}

// Runs a whole write in one job: claim the device's slot, download, check digest and size,
// transfer, activate, then see which version came back. `cancel` is handed through the waiting
// steps. Each return goes through result(), directly or by way of fail() or cancelled_at(), so the
// sender of the command gets exactly one final answer.
void LineMaintenance::FirmwareWrite(int64_t device_id, const FirmwareParams& p,
                                    const std::string& trace_id, const CancelToken& stop) {
  auto publish_event = [&](const std::string& type, const Json& data) {
    // If the device has left the runtime the event is dropped. The command result is published by
    // id and does not depend on this.
    if (auto d = rt_.SnapshotDevice(device_id)) rt_.PublishDevEvent(*d, 0, "device", type, data);
  };
  auto progress = [&](const std::string& stage, int percent, Json extra) {
    Json data = Json::object(
        {{"stage", stage}, {"percent", percent}, {"name", p.name}, {"traceId", trace_id}});
    for (auto& [k, v] : extra.items()) data[k] = v;
    publish_event("firmware_write_progress", data);
  };
  // The device's write slot is given up before the result goes out, so a command sent on the
  // result is never refused as "already in progress".
  std::shared_ptr<Flash> h;
  auto release = [&] {
    if (!h) return;
    MutexLock l(fw_mu_);
    // The entry is removed only if it is still this write's own. Once released, the slot may
    // belong to a newer write, which must not lose it.
    if (auto it = fw_active_.find(device_id); it != fw_active_.end() && it->second == h)
      fw_active_.erase(it);
  };
  auto result = [&](const std::string& status, const std::string& stage, const std::string& message,
                    Json extra) {
    release();
    Json data = Json::object(
        {{"stage", stage}, {"name", p.name}, {"traceId", trace_id}, {"status", status}});
    if (!message.empty()) data["error"] = message;
    for (auto& [k, v] : extra.items()) data[k] = v;
    publish_event("firmware_write_result", data);
    Json r = Json::object({{"deviceId", device_id},
                           {"componentType", "device"},
                           {"cmdType", "firmware_write"},
                           {"status", status}});
    if (!message.empty()) r["error"] = message;
    r["data"] = data;
    rt_.PublishDeviceCmdResult(trace_id, r);
    if (status == "error") {
      ACS_LOGF("firmware_write: deviceId=%lld stage=%s error=%s", static_cast<long long>(device_id),
               stage.c_str(), message.c_str());
    }
  };
  auto fail = [&](const std::string& stage, const std::string& message) {
    result("error", stage, message, Json::object());
  };
  auto cancelled_at = [&](const char* stage) {
    ACS_LOGF("firmware_write: deviceId=%lld cancelled at stage=%s (0x89 NOT sent)",
             static_cast<long long>(device_id), stage);
    result("cancelled", "cancelled", "", Json::object({{"cancelStage", stage}}));
  };

  Commander* ctrl = rt_.ctrl();
  if (ctrl == nullptr) return fail("init", "nil controller");
  std::optional<DeviceDTO> d = rt_.SnapshotDevice(device_id);
  if (!d) return fail("init", "device not found in runtime");
  osdpsvc::osdp::Controller* flasher = ctrl->Line();
  if (flasher == nullptr) return fail("init", "controller does not support OSDP file transfer");

  h = std::make_shared<Flash>();
  h->file_id = static_cast<int>(p.file_id);
  {
    MutexLock l(fw_mu_);
    // Check and claim happen under one lock; otherwise two commands for the same device could both
    // find the slot free.
    if (fw_active_.count(device_id)) {
      // With `h` cleared, the fail() below releases nothing, and the entry of the write already
      // running stays in place.
      h.reset();
    } else {
      fw_active_[device_id] = h;
    }
  }
  if (!h) return fail("init", "firmware write already in progress for this device");
  // A second line of cleanup for exits that do not reach result(). After a normal release the
  // entry is gone or belongs to another write, and the comparison leaves it alone.
  struct Clear {
    LineMaintenance* self;
    int64_t id;
    std::shared_ptr<Flash> h;
    ~Clear() {
      MutexLock l(self->fw_mu_);
      if (auto it = self->fw_active_.find(id); it != self->fw_active_.end() && it->second == h)
        self->fw_active_.erase(it);
    }
  } clear{this, device_id, h};
  // A stop of the job fires the same token as a cancel command, so the steps below wait on one
  // token. It does not set h->cancelled, and the two cases stay distinguishable.
  CancelRegistration on_stop(stop, [h] { h->cancel.Cancel(); });
  const CancelToken cancel = h->cancel.token();

  uint32_t serial = static_cast<uint32_t>(p.serial_number & 0xFFFFFFFF);
  // Zero stands for "not given"; the serial number of the device's passport then takes its place.
  // It must be known before anything is sent, because the activation command carries it.
  if (serial == 0 && d->passport && d->passport->serial_number) {
    serial = static_cast<uint32_t>(*d->passport->serial_number & 0xFFFFFFFF);
  }
  if (serial == 0)
    return fail("init", "device serial number is unknown (required for 0x89 activation)");
  uint32_t vendor = static_cast<uint32_t>(p.vendor_code & 0xFFFFFFFF);
  if (vendor == 0 && d->passport && d->passport->vendor_code) {
    vendor = static_cast<uint32_t>(*d->passport->vendor_code & 0xFFFFFFFF);
  }
  // Used when neither the command nor the passport names a vendor.
  if (vendor == 0) vendor = 0xA14C0D;
  if (p.name.empty()) return fail("init", "firmware file name is empty");
  if (p.sha256.empty()) return fail("init", "expected sha256 is empty");
  // Checked before the download, so that no image is fetched for a device that cannot receive it
  // now.
  if (auto on = flasher->IsOnline(device_id); !on.ok() || !*on)
    return fail("init", "device is offline");

  progress("downloading", 0, Json::object());
  // The image lives in a private file (0600) used through its descriptor from download to
  // transfer, so what is sent is exactly what was checked.
  TempImage img;
  {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/fw-" +
                       std::to_string(device_id) + "-XXXXXX.bin";
    // mkstemps replaces the X characters in place and so needs a writable, NUL-terminated buffer.
    // Its second argument, 4, is the length of the ".bin" suffix.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    img.fd = ::mkstemps(buf.data(), 4);
    if (img.fd < 0)
      return fail("downloading", "temp file: " + ErrnoError("mkstemp", errno).message());
    // Copied after the call, when the buffer holds the real name; earlier it would be the
    // template, and the cleanup would miss the file.
    img.path = buf.data();
    ::fchmod(img.fd, 0600);
  }
  auto dl = rt_.back()
                ? rt_.back()->DownloadFirmware(p.name, img.fd, cancel)
                : Result<BackAPI::Download>(FailedPreconditionError("svc_back base URL is empty"));
  if (!dl.ok()) {
    // A cancel makes the download itself fail, so the flag is looked at first and the result says
    // "cancelled" instead of "error". The same check after it catches a cancel that came just as
    // the download finished.
    if (h->cancelled.load()) return cancelled_at("downloading");
    return fail("downloading", "download: " + dl.status().message());
  }
  if (h->cancelled.load()) return cancelled_at("downloading");

  progress("verifying", 0, Json::object({{"size", dl->bytes}}));
  if (dl->sha256 != p.sha256) {
    return fail("verifying", "sha256 mismatch: got " + dl->sha256 + " expected " + p.sha256);
  }
  // A size below 1 means the command gave none, and the check is skipped; the digest is required
  // in any case.
  if (p.size >= 1 && dl->bytes != p.size) {
    return fail("verifying",
                Sprintf("size mismatch: got %lld expected %lld", static_cast<long long>(dl->bytes),
                        static_cast<long long>(p.size)));
  }

  progress("transferring", 0, Json::object({{"size", dl->bytes}, {"fileId", p.file_id}}));
  // On Linux this path leads to the open file behind the descriptor, whatever happens to its name.
  // It works only while img.fd is open, so `img` must outlive the transfer.
  const std::string fd_path = "/proc/self/fd/" + std::to_string(img.fd);
  const TransferLine line = TransferLineOf(device_id);
  // Fixed once before the first start. Later comparisons refer to the device the write began with,
  // even after several restarts.
  const DevicePassport identity = KnownIdentity(rt_.HWState(device_id), *d);
  Status wt;
  // With kMaxTransferRestarts at 3 the file is sent at most four times. Success, a cancel or an
  // error other than DataLoss leaves the loop at once.
  for (int restarts = 0;; ++restarts) {
    if (Status st = flasher->StartFileTransfer(device_id, h->file_id, fd_path); !st.ok()) {
      return fail("transferring", "start file transfer: " + st.message());
    }
    wt =
        WaitFileTransfer(cancel, flasher, device_id, *h, line, identity,
                         [&](int percent, const Json& x) { progress("transferring", percent, x); });
    if (wt.code() != StatusCode::kDataLoss || h->cancelled.load() ||
        restarts >= kMaxTransferRestarts)
      break;
    // A restarted device may be another one now: the rest goes only to the same device.
    if (Status same = ConfirmSameDevice(cancel, device_id, identity); !same.ok()) {
      // The reason for not going on replaces the link restart as the error that is reported.
      wt = same;
      break;
    }
    ACS_LOGF(
        "firmware_write: deviceId=%lld %s; the file is sent again from its beginning (%d of %d)",
        static_cast<long long>(device_id), wt.message().c_str(), restarts + 1,
        kMaxTransferRestarts);
    // The percentage falls back to 0 here, so whoever displays it must not expect it only to rise.
    progress("transferring", 0,
             Json::object({{"size", dl->bytes},
                           {"fileId", p.file_id},
                           {"restarts", restarts + 1},
                           {"restartReason", wt.message()}}));
  }
  if (!wt.ok()) {
    if (h->cancelled.load()) return cancelled_at("transferring");
    return fail("transferring", wt.message());
  }
  // Last point at which a cancel leaves the old firmware running: the image has been transferred,
  // but the activation has not been sent.
  if (h->cancelled.load()) return cancelled_at("transferring");

  progress("activating", 100, Json::object());
  // Both subscriptions come before the command is submitted; a quick reply could otherwise arrive
  // with nobody listening and end in a timeout.
  auto replies = rt_.SubscribeMfgWait(device_id);
  auto naks = rt_.SubscribeMfgNakWait(device_id);
  struct Unsub {
    RuntimeState& rt;
    int64_t id;
    std::shared_ptr<BoundedQueue<osdpsvc::osdp::MfgReplyEvent>> r;
    std::shared_ptr<BoundedQueue<int>> n;
    ~Unsub() {
      rt.UnsubscribeMfgWait(id, r);
      rt.UnsubscribeMfgNakWait(id, n);
    }
  } unsub{rt_, device_id, replies, naks};
  // The serial number goes out lowest byte first: 0x01020304 is sent as 04 03 02 01.
  acs::osdp::codec::Bytes act = {0x89,
                                 0x04,
                                 static_cast<uint8_t>(serial),
                                 static_cast<uint8_t>(serial >> 8),
                                 static_cast<uint8_t>(serial >> 16),
                                 static_cast<uint8_t>(serial >> 24)};
  if (Status st = ctrl->SubmitCommand(device_id, osdpsvc::osdp::MfgCommand{vendor, act});
      !st.ok()) {
    return fail("activating", "submit 0x89: " + st.message());
  }
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    std::string err;
    for (;;) {
      if (cancel.cancelled()) {
        err = Sprintf("0x89 activation aborted before ACK from device %lld: context canceled",
                      static_cast<long long>(device_id));
        break;
      }
      if (auto n = naks->TryPop()) {
        err = Sprintf("0x89 activation NAKed by device %lld (serial mismatch or rejected, arg1=%d)",
                      static_cast<long long>(device_id), *n);
        break;
      }
      // The 50 ms wait paces the loop, so a NAK or a cancel is noticed within about that time.
      if (auto r = replies->PopFor(std::chrono::milliseconds(50), cancel)) {
        // Replies that are too short or start with another byte are passed over. In a matching one
        // the third byte decides: 0 is acceptance, any other value ends the write with that status
        // in the message.
        if (r->data.size() >= 3 && r->data[0] == 0x89) {
          if (r->data[2] != 0) {
            err = Sprintf("0x89 activation rejected by device %lld: DALV reply status=0x%02X",
                          static_cast<long long>(device_id), r->data[2]);
          }
          break;
        }
        continue;
      }
      if (std::chrono::steady_clock::now() >= until) {
        err = Sprintf("0x89 activation timed out with no ACK from device %lld",
                      static_cast<long long>(device_id));
        break;
      }
    }
    if (!err.empty()) {
      // A cancel at this stage is reported as an error and not as "cancelled", because the
      // activation has been submitted and the device may still carry it out.
      if (cancel.cancelled()) {
        if (Status st = flasher->CancelFileTransfer(device_id, h->file_id); !st.ok()) {
          ACS_LOGF("firmware_cancel: deviceId=%lld submit file-transfer cancel failed: %s",
                   static_cast<long long>(device_id), st.message().c_str());
        }
      }
      return fail("activating", err);
    }
  }

  // What the device reports of itself after its restart is what it runs after the activation.
  const TimePoint activated_at = Clock::now();
  progress("verifying_pdid", 100, Json::object());
  // Comes from the snapshot taken at the start of the write, not from the current device table,
  // which may have changed since.
  const std::string previous = FwVersionText(d->passport);
  auto [version, verdict] =
      VerifyPostFlashFirmware(cancel, flasher, device_id, previous, p.fw_version, activated_at);
  // A device that never came back, or came back on the version it had or on another than the
  // file's, was not flashed with this file.
  std::string failure;
  // Three verdicts count as failures. The others, "online_no_pdid" and "cancelled" included, leave
  // `failure` empty and give status "ok", so a reader who needs proof of the new version must look
  // at "verify".
  if (verdict == "timeout_offline") {
    failure = "the device did not come back after the activation";
  } else if (verdict == "online_unchanged") {
    failure = "the device came back with firmware " + version + ", not a new version";
    if (!p.fw_version.empty()) failure += " (the file carries " + p.fw_version + ")";
  } else if (verdict == "version_mismatch") {
    failure =
        "the device came back with firmware " + version + ", but the file carries " + p.fw_version;
  }
  result(failure.empty() ? "ok" : "error", failure.empty() ? "done" : "verifying_pdid", failure,
         Json::object({{"size", dl->bytes},
                       {"sha256", dl->sha256},
                       {"fileId", p.file_id},
                       {"serialNumber", serial},
                       {"vendorCode", vendor},
                       {"previousFwVersion", previous},
                       {"firmwareVersion", version},
                       {"fileFwVersion", p.fw_version},
                       {"verify", verdict}}));
}

}  // namespace acs::osdpsvc::service
