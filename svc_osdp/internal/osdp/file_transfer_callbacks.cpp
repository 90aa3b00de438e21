// File transfer through the controller: registration of a local file as the library's file source
// of one PD, the start, cancel and status operations, and the library's file callbacks.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/log/log.h"
#include "svc_osdp/internal/osdp/bridge.h"
#include "svc_osdp/internal/osdp/controller.h"

namespace acs::osdpsvc::osdp {
namespace {

// The library's argument carries a handle, not a pointer. Each callback checks the result for null
// and answers -1 when there is no source.
FileTxSource* SourceOf(void* arg) {
  return static_cast<FileTxSource*>(ResolveHandle(DataToHandle(arg), HandleKind::kFileSource));
}

}  // namespace

// The size argument works both ways: a receiving source reads the expected size from it, a sending
// source stores the file's size there. A null size is accepted in both cases.
int FileOpen(void* arg, int file_id, int* size) {
  FileTxSource* s = SourceOf(arg);
  if (s == nullptr) return -1;
  if (s->receiver()) return s->OpenReceiver(file_id, size != nullptr ? *size : 0).ok() ? 0 : -1;
  auto n = s->OpenSender(file_id);
  if (!n.ok()) return -1;
  if (size != nullptr) *size = *n;
  return 0;
}

int FileRead(void* arg, void* buf, int size, int offset) {
  FileTxSource* s = SourceOf(arg);
  if (s == nullptr || buf == nullptr || size <= 0) return -1;
  auto n = s->Read(std::span<uint8_t>(static_cast<uint8_t*>(buf), size_t(size)), offset);
  // A 0 from Read is passed on as the end of the file, distinct from the -1 of a failure.
  return n.ok() ? *n : -1;
}

int FileWrite(void* arg, const void* buf, int size, int offset) {
  FileTxSource* s = SourceOf(arg);
  if (s == nullptr || buf == nullptr || size <= 0) return -1;
  auto n =
      s->Write(std::span<const uint8_t>(static_cast<const uint8_t*>(buf), size_t(size)), offset);
  return n.ok() ? *n : -1;
}

int FileClose(void* arg) {
  FileTxSource* s = SourceOf(arg);
  if (s == nullptr) return -1;
  return s->Close().ok() ? 0 : -1;
}

Status Controller::RegisterFileSource(int64_t device_id, int file_id,
                                      const std::string& local_path) {
  // Checked before queueing so that the caller learns of a missing file at once. The file is not
  // opened here but in FileOpen, which can still fail if it has gone by then.
  struct stat st {};
  if (::stat(local_path.c_str(), &st) != 0) {
    return ErrnoError("stat " + local_path, errno).WithContext("file source not accessible");
  }
  auto src = std::make_shared<FileTxSource>(local_path, file_id);
  return SubmitCommand(device_id, RegisterFileSourceCommand{std::move(src)});
}

Status Controller::StartFileTransfer(int64_t device_id, int file_id,
                                     const std::string& local_path) {
  // The order matters: the source is submitted before the command that starts the transfer. The
  // first failure ends the sequence, and commands already submitted are not withdrawn.
  ACS_RETURN_IF_ERROR(RegisterFileSource(device_id, file_id, local_path));
  ACS_RETURN_IF_ERROR(SubmitCommand(device_id, AbortCommand{}));
  return SubmitCommand(device_id, FileTxCommand{file_id, false});
}

Status Controller::CancelFileTransfer(int64_t device_id, int file_id) {
  return SubmitCommand(device_id, FileTxCommand{file_id, true});
}

Status Controller::ApplyFileSourceRegistration(int pd, std::shared_ptr<FileTxSource> source) {
  if (ctx_ == nullptr) return FailedPreconditionError("controller not configured");
  // The old source goes first, so a failed registration leaves the PD with no source rather than
  // the previous one.
  ReleaseFileSource(pd);
  const uint64_t h = NewHandle(HandleKind::kFileSource, source.get());
  if (RegisterFileOps(ctx_, pd, h) < 0) {
    DeleteHandle(h);
    return UnavailableError(Sprintf("osdp_file_register_ops failed (pd=%d)", pd));
  }
  // The handle was made from a raw pointer, so this shared pointer must keep the source alive for
  // as long as the handle exists.
  file_sources_[pd] = std::move(source);
  file_handles_[pd] = h;
  return Status();
}

void Controller::ReleaseFileSource(int pd) {
  // The handle is deleted before the source is closed and dropped, so it never outlives the object
  // it refers to. A PD with nothing registered passes through unchanged.
  if (auto it = file_handles_.find(pd); it != file_handles_.end()) {
    DeleteHandle(it->second);
    file_handles_.erase(it);
  }
  if (auto it = file_sources_.find(pd); it != file_sources_.end()) {
    it->second->Close().IgnoreError();  // the transfer is over: a failed close changes nothing
    file_sources_.erase(it);
  }
}

void Controller::ClearFileSources() {
  // Same order as ReleaseFileSource, for every PD: all handles go before any source is closed.
  for (auto& [pd, h] : file_handles_) DeleteHandle(h);
  for (auto& [pd, s] : file_sources_) s->Close().IgnoreError();  // dropped: nothing to act on
  file_handles_.clear();
  file_sources_.clear();
}

Result<FileTxStatus> Controller::QueryFileTxStatus(int64_t device_id) {
  // Held to the end so that the context and the PD index stay matched across the three library
  // calls below.
  WriterMutexLock io(io_mu_);
  if (ctx_ == nullptr) return FailedPreconditionError("controller not configured");
  auto idx = IndexOf(device_id);
  if (!idx) return NotFoundError(Sprintf("unknown device id %lld", (long long)device_id));
  int size = 0, offset = 0, state = 0, errors = 0;
  uint32_t flags = 0;
  if (osdp_get_file_tx_status_ex(ctx_, *idx, &size, &offset, &state, &errors, &flags) < 0) {
    return FailedPreconditionError(
        Sprintf("file ops not registered for device %lld", (long long)device_id));
  }
  FileTxStatus s;
  s.size = size;
  s.offset = offset;
  s.state = state;
  s.errors = errors;
  // These two are not opposites: in the idle and keep-alive states both are false.
  s.in_progress = state == kFileTxStateInProg;
  s.done = state == kFileTxStateDone;
  s.exclusive = (flags & OSDP_FILE_TX_FLAG_EXCLUSIVE) != 0;
  s.interleave = !s.exclusive;
  s.leave_secure_channel = (flags & OSDP_FILE_TX_FLAG_PLAIN_TEXT) != 0;
  s.separate_poll_response = (flags & OSDP_FILE_TX_FLAG_POLL_RESP) != 0;
  // No outcome to read is reported as 0, which Stopped() does not take for an ended transfer.
  if (osdp_get_file_tx_outcome(ctx_, *idx, &s.outcome) < 0) s.outcome = 0;
  // A negative answer becomes 0, the value for an unknown fragment size.
  s.fragment = std::max(osdp_get_file_tx_fragment_size(ctx_, *idx), 0);
  return s;
}

std::string FileTxEndReason(int outcome) {
  switch (outcome) {
    case OSDP_CMD_OUTCOME_OFFLINE: return "the device went offline";
    case OSDP_CMD_OUTCOME_LINK_RESTARTED: return "the device restarted its link";
    case OSDP_CMD_OUTCOME_SESSION_ENDED: return "the secure channel was lost";
    case OSDP_CMD_OUTCOME_FLUSHED: return "the transfer was dropped by a reconfiguration";
    case OSDP_CMD_OUTCOME_FAILED: return "the transfer failed";
    case OSDP_CMD_OUTCOME_CANCELLED: return "the transfer was cancelled";
    default:
      // Values from 0 down to -255 that no case above names are negated NAK codes: -3 reads
      // "refused by the device (NAK 3)". Anything else is printed as the bare number.
      if (outcome <= 0 && outcome >= -255)
        return Sprintf("refused by the device (NAK %d)", -outcome);
      return Sprintf("outcome %d", outcome);
  }
}

}  // namespace acs::osdpsvc::osdp
