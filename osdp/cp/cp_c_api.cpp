// The C entry points of osdp.h: argument checks, then the control panel's own calls.
#include <cstddef>
#include <cstring>

#include "osdp/cp/control_panel.h"

// Lets C callers drive a control panel through an opaque handle. The setup call checks the device
// table and allocates the panel, later calls cast the handle back and forward to it, and teardown
// destroys it, after which the handle must not be used. A null handle is tolerated throughout:
// calls that return a status or value give -1, and the void ones do nothing, except that the
// status mask is zeroed. Per-device getters read fields straight from the device record. The
// layout checks stop the build if a shared struct changes shape.
static_assert(sizeof(osdp_cmd) == 80);
static_assert(offsetof(osdp_cmd, output) == 8);
static_assert(offsetof(osdp_cmd, output.timer_count) == 10);
static_assert(offsetof(osdp_cmd, led.temporary.timer_count) == 16);
static_assert(offsetof(osdp_cmd, led.permanent.control_code) == 18);
static_assert(offsetof(osdp_cmd, text.length) == 13);
static_assert(offsetof(osdp_cmd, text.data) == 14);
static_assert(offsetof(osdp_cmd, keyset.data) == 10);
static_assert(offsetof(osdp_cmd, comset.baud_rate) == 12);
// The two mfg checks pin the array's room: data starts at 12 and length at 76, so 64 bytes lie
// between them, and the 4 bytes from 76 reach the struct's full size of 80.
static_assert(offsetof(osdp_cmd, mfg.data) == 12);
static_assert(offsetof(osdp_cmd, mfg.length) == 76);
static_assert(offsetof(osdp_cmd, file_tx.flags) == 12);
static_assert(sizeof(osdp_event) == 144);
static_assert(offsetof(osdp_event, cardread.length) == 20);
static_assert(offsetof(osdp_event, cardread.data) == 24);
static_assert(offsetof(osdp_event, keypress.data) == 16);
static_assert(offsetof(osdp_event, mfgrep.length) == 12);
static_assert(offsetof(osdp_event, mfgrep.data) == 13);
static_assert(offsetof(osdp_event, status.report) == 16);
static_assert(offsetof(osdp_event, pdid.firmware_version) == 24);
static_assert(offsetof(osdp_event, pdcap.caps) == 8);
static_assert(offsetof(osdp_event, comset.address) == 12);
static_assert(offsetof(osdp_event, link_stats.errors) == 20);
static_assert(offsetof(osdp_event, notif.arg1) == 16);

namespace {

using acs::osdp::cp::ControlPanel;

// The cast has no run-time check, so ctx must be a handle that came from osdp_cp_setup.
ControlPanel* Cp(osdp_t* ctx) { return static_cast<ControlPanel*>(ctx); }

}  // namespace

extern "C" {

osdp_t* osdp_cp_setup(int num_pd, const osdp_pd_info_t* info) {
  // Accepts 1 to 126 devices. Every check comes before the allocation, so a null return leaves
  // nothing to free.
  if (num_pd <= 0 || num_pd > 126 || info == nullptr) return nullptr;
  for (int i = 0; i < num_pd; ++i) {
    const auto& c = info[i].channel;
    // One bad entry rejects the whole table. Both send and recv are required, and addresses 0 and
    // 127 are themselves accepted.
    if (c.send == nullptr || c.recv == nullptr || info[i].address < 0 || info[i].address > 127)
      return nullptr;
  }
  return new ControlPanel(num_pd, info);
}

void osdp_cp_teardown(osdp_t* ctx) {
  if (ctx == nullptr) return;
  // Teardown needs a live object, so it must run before the delete.
  Cp(ctx)->Teardown();
  delete Cp(ctx);
}

void osdp_cp_refresh(osdp_t* ctx) {
  if (ctx) Cp(ctx)->Refresh();
}

// Has three results: 1 or 0 from the panel, and -1 for a null handle. Callers should compare with
// 1, since -1 also counts as true in C.
int osdp_cp_finish_exchanges(osdp_t* ctx) {
  return ctx ? (Cp(ctx)->FinishExchanges() ? 1 : 0) : -1;
}

int osdp_cp_submit_command(osdp_t* ctx, int pd, const struct osdp_cmd* cmd) {
  return ctx ? Cp(ctx)->Submit(pd, cmd) : -1;
}

int osdp_cp_flush_commands(osdp_t* ctx, int pd) { return ctx ? Cp(ctx)->Flush(pd) : -1; }
int osdp_cp_enable_pd(osdp_t* ctx, int pd) { return ctx ? Cp(ctx)->Enable(pd) : -1; }
int osdp_cp_disable_pd(osdp_t* ctx, int pd) { return ctx ? Cp(ctx)->Disable(pd) : -1; }
// Any nonzero do_set, including a negative one, means set; zero means clear.
int osdp_cp_modify_flag(osdp_t* ctx, int pd, uint32_t flags, int do_set) {
  return ctx ? Cp(ctx)->ModifyFlag(pd, flags, do_set != 0) : -1;
}
int osdp_cp_set_resp_timeout(osdp_t* ctx, int ms) { return ctx ? Cp(ctx)->SetRespTimeout(ms) : -1; }
int osdp_cp_get_resp_timeout(osdp_t* ctx) { return ctx ? Cp(ctx)->resp_timeout() : -1; }
int osdp_cp_set_offline_after(osdp_t* ctx, int ms) {
  return ctx ? Cp(ctx)->SetOfflineAfter(ms) : -1;
}
int osdp_cp_set_pd_pending_scbk(osdp_t* ctx, int pd, const uint8_t* key) {
  return ctx ? Cp(ctx)->SetPendingKey(pd, key) : -1;
}
int osdp_cp_set_link_stats_window(osdp_t* ctx, int sec) {
  return ctx ? Cp(ctx)->SetLinkStatsWindow(sec) : -1;
}
int64_t osdp_cp_now_ms(osdp_t* ctx) { return ctx ? Cp(ctx)->Now() : -1; }
int osdp_cp_set_clock(osdp_t* ctx, osdp_clock_fn_t fn, void* arg) {
  return ctx ? Cp(ctx)->SetClock(fn, arg) : -1;
}
void osdp_cp_set_stale_rx_tolerance(osdp_t* ctx, int enabled) {
  if (ctx) Cp(ctx)->SetStaleRxTolerance(enabled != 0);
}

void osdp_get_status_mask(osdp_t* ctx, uint8_t* bitmask) {
  if (bitmask == nullptr) return;
  if (ctx == nullptr) {
    // Callers must supply at least 16 bytes. That is 128 bits, enough for one bit for each of the
    // 126 devices that setup permits.
    std::memset(bitmask, 0, 16);
    return;
  }
  Cp(ctx)->StatusMask(bitmask);
}

void osdp_cp_set_event_callback(osdp_t* ctx, osdp_event_callback_t cb, void* arg) {
  if (ctx) Cp(ctx)->SetEventCallback(cb, arg);
}

// Takes no handle because the callback sits in one global slot shared by all panels; a later call
// replaces the earlier callback.
void osdp_set_log_callback(osdp_log_callback_t cb) { acs::osdp::cp::g_log_cb.store(cb); }

int osdp_cp_set_pd_channel(osdp_t* ctx, int pd, const struct osdp_channel* channel) {
  return ctx ? Cp(ctx)->SetChannel(pd, channel) : -1;
}

int osdp_cp_channel_link_remade(osdp_t* ctx, int channel_id) {
  return ctx ? Cp(ctx)->LinkRemade(channel_id) : -1;
}

// Declares p in the caller's scope and may return from the caller, so it can't be wrapped in a
// block and can be used only once per scope. The enclosing function must have a return type that
// can carry -1.
#define ACS_PD_OR_FAIL(ctx, i)                             \
  acs::osdp::cp::Pd* p = (ctx) ? Cp(ctx)->pd(i) : nullptr; \
  if (p == nullptr) return -1

int osdp_cp_get_pd_channel_id(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return p->channel.id;
}
int osdp_cp_get_poll_timeout_streak(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return p->timeout_streak;
}
int osdp_cp_file_tx_in_progress(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return ControlPanel::FileTxRunning(*p) ? 1 : 0;
}
int64_t osdp_cp_get_pd_phy_link_tstamp(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return p->link_ts;
}
int64_t osdp_cp_get_pd_phy_bus_tstamp(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return p->bus_ts;
}
int64_t osdp_cp_get_pd_last_cmd_tstamp(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return p->last_cmd_ts;
}

int osdp_cp_get_pd_sc_state(osdp_t* ctx, int pd) { return ctx ? Cp(ctx)->ScState(pd) : -1; }

int osdp_file_register_ops(osdp_t* ctx, int pd, const struct osdp_file_ops* ops) {
  return ctx ? Cp(ctx)->RegisterFileOps(pd, ops) : -1;
}

int osdp_get_file_tx_status_ex(osdp_t* ctx, int pd, int* size, int* offset, int* state, int* errors,
                               uint32_t* flags) {
  return ctx ? Cp(ctx)->FileStatus(pd, size, offset, state, errors, flags) : -1;
}

int osdp_get_file_tx_outcome(osdp_t* ctx, int pd, int* outcome) {
  ACS_PD_OR_FAIL(ctx, pd);
  // On failure *outcome is left untouched, so callers must check the return value before reading
  // it.
  if (!p->ft.has_ops || outcome == nullptr) return -1;
  *outcome = p->ft.outcome;
  return 0;
}

int osdp_get_file_tx_fragment_size(osdp_t* ctx, int pd) {
  ACS_PD_OR_FAIL(ctx, pd);
  return ControlPanel::FragmentRoom(*p);
}

}  // extern "C"
