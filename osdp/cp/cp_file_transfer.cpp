// File transfer of the control panel: the caller's file operations, fragments sized to the PD's
// receive buffer, and the PD's transfer status replies.
#include <algorithm>
#include <cstring>

#include "osdp/cp/control_panel.h"

namespace acs::osdp::cp {

// The operations record is copied, so the caller's struct may go away afterwards, but what its arg
// points to must stay valid for later transfers. The write callback is not checked, because
// sending only opens, reads and closes.
int ControlPanel::RegisterFileOps(int i, const osdp_file_ops* ops) {
  Pd* p = pd(i);
  if (p == nullptr || ops == nullptr || ops->open == nullptr || ops->read == nullptr ||
      ops->close == nullptr) {
    return -1;
  }
  // Swapping the operations in mid-transfer would send the remaining reads and the close to a
  // source that never opened the file.
  if (FileTxRunning(*p)) return -1;
  p->ft.ops = *ops;
  p->ft.has_ops = true;
  // A new source starts from nothing: the status of an earlier transfer is not this one's.
  p->ft.state = OSDP_FILE_TX_STATE_IDLE;
  p->ft.size = p->ft.offset = p->ft.errors = 0;
  p->ft.outcome = 0;
  return 0;
}

int ControlPanel::FileStatus(int i, int* size, int* offset, int* state, int* errors,
                             uint32_t* flags) {
  Pd* p = pd(i);
  if (p == nullptr || !p->ft.has_ops) return -1;
  if (size) *size = p->ft.size;
  if (offset) *offset = p->ft.offset;
  if (state) *state = p->ft.state;
  if (errors) *errors = p->ft.errors;
  if (flags) {
    uint32_t f = 0;
    // This flag is the inverse of the device's interleave bit, so it is also reported before the
    // first status reply, while action is still 0.
    if (!(p->ft.action & codec::kFtActionInterleave)) f |= OSDP_FILE_TX_FLAG_EXCLUSIVE;
    if (p->ft.action & codec::kFtActionLeaveSecure) f |= OSDP_FILE_TX_FLAG_PLAIN_TEXT;
    if (p->ft.action & codec::kFtActionPollResponse) f |= OSDP_FILE_TX_FLAG_POLL_RESP;
    *flags = f;
  }
  return 0;
}

// Keep-alive counts as running: all bytes are sent, but the file is still open and the device has
// yet to report an end.
bool ControlPanel::FileTxRunning(const Pd& p) {
  return p.ft.state == OSDP_FILE_TX_STATE_IN_PROGRESS ||
         p.ft.state == OSDP_FILE_TX_STATE_KEEP_ALIVE;
}

void ControlPanel::StartFileTx(Pd& p, int id, int64_t now) {
  FileTx& ft = p.ft;
  int size = 0;
  ft.id = id;
  ft.offset = 0;
  ft.errors = 0;
  ft.consecutive_errors = 0;
  ft.keepalives = 0;
  ft.action = 0;
  ft.outcome = 0;
  ft.fragment_max = kFileFragmentMax;
  // The state is not yet in progress here, so EndFileTx would return early; this path therefore
  // records the outcome and notifies by itself.
  if (ft.ops.open(ft.ops.arg, id, &size) < 0 || size < 0) {
    ++ft.errors;
    ft.state = OSDP_FILE_TX_STATE_IDLE;
    ft.outcome = OSDP_CMD_OUTCOME_FAILED;
    CP_LOG(kLogErr, kModFile, "PD %d: file %d could not be opened", p.index, id);
    Notify(p, OSDP_NOTIFICATION_COMMAND, OSDP_CMD_FILE_TX, OSDP_CMD_OUTCOME_FAILED);
    return;
  }
  ft.open = true;
  ft.size = size;
  ft.state = OSDP_FILE_TX_STATE_IN_PROGRESS;
  ft.next_at = now;
  CP_LOG(kLogInfo, kModFile, "PD %d: file %d transfer started, %d bytes", p.index, id, size);
}

void ControlPanel::CloseFile(Pd& p) {
  // The open flag pairs each successful start with a single close, whichever path ends the
  // transfer.
  if (p.ft.open) {
    p.ft.ops.close(p.ft.ops.arg);
    p.ft.open = false;
  }
}

// Ends a running transfer without success; its command gets `outcome`.
void ControlPanel::EndFileTx(Pd& p, const char* why, int outcome) {
  if (!FileTxRunning(p)) return;
  CloseFile(p);
  p.ft.state = OSDP_FILE_TX_STATE_IDLE;
  p.ft.outcome = outcome;
  CP_LOG(kLogNotice, kModFile, "PD %d: file transfer stopped at %d of %d: %s", p.index, p.ft.offset,
         p.ft.size, why);
  Notify(p, OSDP_NOTIFICATION_COMMAND, OSDP_CMD_FILE_TX, outcome);
}

// Counts an error before ending the transfer; a link restart calls EndFileTx directly and leaves
// the count alone.
void ControlPanel::FailFileTx(Pd& p, const char* why, int outcome) {
  ++p.ft.errors;
  EndFileTx(p, why, outcome);
}

// The largest fragment whose whole frame fits the PD's receive buffer: header 5, code 1, the
// fragment's own header 11, CRC 2; in the secure channel also the security block 2 and the MAC
// 4, with the data encrypted and padded to whole 16-byte blocks (at least one padding byte).
int ControlPanel::FragmentRoom(const Pd& p) {
  int room = std::min(p.ft.fragment_max, kFileFragmentMax);
  // Zero means the device reported no receive buffer size, so only the fragment limit applies.
  if (p.rx_buffer == 0) return room;
  const int buf = p.rx_buffer;
  // With a 128-byte buffer, plain text leaves 128 - 19 = 109 bytes; the secure channel leaves 114
  // / 16 = 7 blocks, so 112 - 12 = 100. Tiny buffers give zero or less, which BuildFileFragment
  // must handle.
  const int fits = p.session.active() ? ((buf - 14) / 16) * 16 - 1 - 11 : buf - 19;
  return std::min(room, fits);
}

std::optional<Exchange> ControlPanel::BuildFileFragment(Pd& p, int64_t now) {
  FileTx& ft = p.ft;
  Exchange ex;
  ex.sqn = p.sqn;
  ex.kind = ExKind::kFile;
  ex.code = codec::kCmdFileTransfer;
  codec::FileFragment frag;
  frag.file_type = uint8_t(ft.id);
  frag.total_size = uint32_t(ft.size);
  frag.offset = uint32_t(ft.offset);
  const int room = FragmentRoom(p);
  if (room <= 0 && ft.size > ft.offset) {
    CP_LOG(kLogErr, kModFile, "PD %d: receive buffer of %u bytes leaves no room for file data",
           p.index, unsigned(p.rx_buffer));
    FailFileTx(p, "receive buffer too small");
    return std::nullopt;
  }
  // Once offset reaches size this is 0, and a fragment without data goes out, which is how a
  // device still finishing is asked for its status again.
  const int want = std::min(room, ft.size - ft.offset);
  if (want > 0) {
    uint8_t buf[kFileFragmentMax];
    int n = ft.ops.read(ft.ops.arg, buf, want, ft.offset);
    // A short read is accepted, since offset later advances by the bytes actually read; an empty
    // one would make no progress.
    if (n <= 0 || n > want) {
      FailFileTx(p, "file read failed");
      return std::nullopt;
    }
    frag.data.assign(buf, buf + n);
  }
  // HandleFtStatus adds this length to offset only when the device accepts the fragment, so until
  // then the same position is read again.
  ex.file_len = int(frag.data.size());
  ex.plain = codec::EncodeFileFragment(frag);
  Wire(p, ex);
  return ex;
}

void ControlPanel::HandleFtStatus(Pd& p, const Exchange& ex, const codec::Bytes& data,
                                  int64_t now) {
  FileTx& ft = p.ft;
  if (!FileTxRunning(p)) return;
  auto st = codec::ParseFtStatus(data);
  if (!st) {
    if (++ft.consecutive_errors > kFileMaxErrors) FailFileTx(p, "bad status replies");
    return;
  }
  ft.action = st->action;
  ft.next_at = now + st->delay_ms;
  // A zero keeps the previous limit; the upper bound keeps reads within the fragment buffer.
  if (st->max_message > 0) ft.fragment_max = std::clamp<int>(st->max_message, 16, kFileFragmentMax);
  if (st->detail < 0) {
    CP_LOG(kLogErr, kModFile, "PD %d: device refused the file at %d (status %d)", p.index,
           ft.offset, st->detail);
    FailFileTx(p, "refused by device");
    return;
  }
  ft.consecutive_errors = 0;
  ft.offset += ex.file_len;
  // For 250 bytes in fragments of 100, offset goes 100, 200, 250, and only the third reply gets
  // past this line.
  if (ft.offset < ft.size) return;
  if (st->detail == codec::kFtStatusProcessed || st->detail == codec::kFtStatusRebooting) {
    CloseFile(p);
    ft.state = OSDP_FILE_TX_STATE_DONE;
    ft.outcome = 1;
    CP_LOG(kLogInfo, kModFile, "PD %d: file %d transfer done, %d bytes", p.index, ft.id, ft.size);
    Notify(p, OSDP_NOTIFICATION_COMMAND, OSDP_CMD_FILE_TX, 1);
    return;
  }
  // Later status replies return here with offset unchanged, and the count is not reset during a
  // transfer, so the wait is bounded.
  ft.state = OSDP_FILE_TX_STATE_KEEP_ALIVE;
  if (++ft.keepalives > kFileKeepAliveMax) FailFileTx(p, "device never finished");
}

}  // namespace acs::osdp::cp
