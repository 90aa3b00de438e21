/*
 * OSDP control-panel library: C-callable interface.
 *
 * One context drives the devices (PDs) of one line. The caller creates it with osdp_cp_setup from
 * an array of PD records (the PD index is the array position), calls osdp_cp_refresh about every
 * millisecond from one thread, and talks to the devices through per-PD command queues. Every
 * channel, event and file callback runs inside a library call, on the calling thread.
 *
 * Threads: a context is used by one thread at a time (the caller serialises its calls); the log
 * callback is process-wide and may be set from any thread before use.
 * Errors: functions with an int result answer 0 (or a count) on success and a negative value when
 * the call is refused (unknown PD, bad argument, wrong state).
 * Secrets: base keys are copied into the context at setup and wiped at teardown; the library never
 * logs keys, session keys, cryptograms, card data or keypad digits.
 * Names: C conventions (snake_case with the osdp_ prefix), as the interface is C-callable.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void osdp_t;

/* PD flags (osdp_pd_info_t.flags, osdp_cp_modify_flag). */
#define OSDP_FLAG_ENFORCE_SECURE 0x10000
#define OSDP_FLAG_INSTALL_MODE 0x20000
#define OSDP_FLAG_IGN_UNSOLICITED 0x40000
#define OSDP_FLAG_ENABLE_NOTIFICATION 0x80000
#define OSDP_FLAG_CAPTURE_PACKETS 0x100000
#define OSDP_FLAG_ALLOW_EMPTY_ENCRYPTED_DATA_BLOCK 0x200000
#define OSDP_FLAG_TRY_SCBKD 0x400000
#define OSDP_FLAG_START_DISABLED 0x800000

/* Channel callbacks. recv never waits: it copies up to maxlen buffered bytes and answers the count
 * (0 when none) or -1; send writes len bytes and answers the count or -1; flush drops input. */
struct osdp_channel {
  void* data;
  int id;
  int (*recv)(void* data, uint8_t* buf, int maxlen);
  int (*send)(void* data, uint8_t* buf, int len);
  void (*flush)(void* data);
  void (*close)(void* data);
};

typedef struct {
  const char* name;
  int baud_rate;
  int address;
  int flags;
  struct osdp_channel channel;
  const uint8_t* scbk; /* 16 bytes, or NULL: no base key */
} osdp_pd_info_t;

/* ---- Commands (80-byte record) ---- */

enum osdp_cmd_e {
  OSDP_CMD_OUTPUT = 1,
  OSDP_CMD_LED = 2,
  OSDP_CMD_BUZZER = 3,
  OSDP_CMD_TEXT = 4,
  OSDP_CMD_KEYSET = 5,
  OSDP_CMD_COMSET = 6,
  OSDP_CMD_MFG = 7,
  OSDP_CMD_FILE_TX = 8,
  OSDP_CMD_STATUS = 9,
  OSDP_CMD_ABORT = 11,
};

#define OSDP_CMD_TEXT_MAX_LEN 32
#define OSDP_CMD_KEYSET_KEY_MAX_LEN 32
#define OSDP_CMD_MFG_MAX_DATALEN 64
#define OSDP_CMD_FILE_TX_FLAG_CANCEL 0x80000000u

struct osdp_cmd_output {
  uint8_t output_no;
  uint8_t control_code;
  uint16_t timer_count;
};

struct osdp_cmd_led_params {
  uint8_t control_code;
  uint8_t on_count;
  uint8_t off_count;
  uint8_t on_color;
  uint8_t off_color;
  uint8_t reserved;
  uint16_t timer_count;
};

struct osdp_cmd_led {
  uint8_t reader;
  uint8_t led_number;
  struct osdp_cmd_led_params temporary;
  struct osdp_cmd_led_params permanent;
};

struct osdp_cmd_buzzer {
  uint8_t reader;
  uint8_t control_code;
  uint8_t on_count;
  uint8_t off_count;
  uint8_t rep_count;
};

struct osdp_cmd_text {
  uint8_t reader;
  uint8_t control_code;
  uint8_t temp_time;
  uint8_t offset_row;
  uint8_t offset_col;
  uint8_t length;
  uint8_t data[OSDP_CMD_TEXT_MAX_LEN];
};

struct osdp_cmd_keyset {
  uint8_t type;
  uint8_t length;
  uint8_t data[OSDP_CMD_KEYSET_KEY_MAX_LEN];
};

struct osdp_cmd_comset {
  uint8_t address;
  uint32_t baud_rate;
};

struct osdp_cmd_mfg {
  uint32_t vendor_code;
  uint8_t data[OSDP_CMD_MFG_MAX_DATALEN];
  uint8_t length;
};

struct osdp_cmd_file_tx {
  int32_t id;
  uint32_t flags;
};

struct osdp_cmd_status {
  int32_t type; /* 0 input, 1 output, 2 local, 3 remote (readers) */
  int32_t nr_entries;
};

struct osdp_cmd {
  int32_t id;
  uint32_t flags;
  union {
    struct osdp_cmd_output output;
    struct osdp_cmd_led led;
    struct osdp_cmd_buzzer buzzer;
    struct osdp_cmd_text text;
    struct osdp_cmd_keyset keyset;
    struct osdp_cmd_comset comset;
    struct osdp_cmd_mfg mfg;
    struct osdp_cmd_file_tx file_tx;
    struct osdp_cmd_status status;
    uint8_t raw[72];
  };
};

/* ---- Events (144-byte record) ---- */

enum osdp_event_type {
  OSDP_EVENT_CARDREAD = 1,
  OSDP_EVENT_KEYPRESS = 2,
  OSDP_EVENT_MFGREP = 3,
  OSDP_EVENT_STATUS = 4,
  OSDP_EVENT_STATUS_PDID = 5,
  OSDP_EVENT_STATUS_PDCAP = 6,
  OSDP_EVENT_STATUS_COMSET = 7,
  OSDP_EVENT_STATUS_LINK_STATS = 8,
  OSDP_EVENT_NOTIFICATION = 9,
};

#define OSDP_EVENT_CARDREAD_MAX_DATALEN 64
#define OSDP_EVENT_KEYPRESS_MAX_DATALEN 64
#define OSDP_EVENT_MFGREP_MAX_DATALEN 128
#define OSDP_EVENT_STATUS_MAX_LEN 64
#define OSDP_PD_CAP_SENTINEL 17

enum osdp_status_report_type {
  OSDP_STATUS_REPORT_INPUT = 0,
  OSDP_STATUS_REPORT_OUTPUT = 1,
  OSDP_STATUS_REPORT_LOCAL = 2,
  OSDP_STATUS_REPORT_REMOTE = 3,
};

enum osdp_notification_type {
  OSDP_NOTIFICATION_COMMAND = 0, /* arg0 command id, arg1 >= 1 ACK, <= 0 NAK (minus the NAK code) */
  OSDP_NOTIFICATION_SC_STATUS = 1, /* arg0 1 active, arg1 1 on SCBK-D, 2 on the pending key;
                                      arg0 0 with arg1 -1: the handshake failed on every key the
                                      PD was tried with (enforced: kept offline; else plain text) */
  OSDP_NOTIFICATION_PD_STATUS = 2, /* arg0 1 online, 0 offline; arg0 1 with arg1 1: still online,
                                      but the PD restarted its link (it may have restarted) */
};

/* Every accepted command gets exactly one OSDP_NOTIFICATION_COMMAND (for a file transfer: when it
 * ends). Besides ACK (arg1 >= 1) and NAK (arg1 = minus the NAK code, 0 to -255), arg1 is one of: */
#define OSDP_CMD_OUTCOME_OFFLINE (-256)       /* the PD went offline or was disabled */
#define OSDP_CMD_OUTCOME_SESSION_ENDED (-257) /* the secure channel was lost; the PD restarts */
#define OSDP_CMD_OUTCOME_FLUSHED (-258)   /* dropped by osdp_cp_flush_commands or a channel move */
#define OSDP_CMD_OUTCOME_TOO_LONG (-259)  /* the frame exceeds the PD's receive buffer */
#define OSDP_CMD_OUTCOME_FAILED (-260)    /* file transfer: file error, refused or gave up */
#define OSDP_CMD_OUTCOME_CANCELLED (-261) /* file transfer cancelled by request */
#define OSDP_CMD_OUTCOME_LINK_RESTARTED (-263) /* file transfer: the PD restarted its link */

/* Secure-channel state of a PD (osdp_cp_get_pd_sc_state). */
enum osdp_sc_state {
  OSDP_SC_STATE_OFF = 0,          /* no secure channel asked for (no key, no SCBK-D) */
  OSDP_SC_STATE_PENDING = 1,      /* not online yet, or the handshake is running */
  OSDP_SC_STATE_ACTIVE = 2,       /* active on the PD's base key */
  OSDP_SC_STATE_ACTIVE_SCBKD = 3, /* active on the default install key */
  OSDP_SC_STATE_FALLBACK = 4,     /* a key is configured but the handshake failed: plain text */
};

struct osdp_event_cardread {
  int32_t reader_no;
  uint32_t format; /* 0 raw bits, 1 Wiegand */
  int32_t direction;
  int32_t length; /* bits */
  uint8_t data[OSDP_EVENT_CARDREAD_MAX_DATALEN];
};

struct osdp_event_keypress {
  int32_t reader_no;
  int32_t length;
  uint8_t data[OSDP_EVENT_KEYPRESS_MAX_DATALEN];
};

struct osdp_event_mfgrep {
  uint32_t vendor_code;
  uint8_t length;
  uint8_t data[OSDP_EVENT_MFGREP_MAX_DATALEN];
};

struct osdp_event_status {
  uint32_t type;
  int32_t nr_entries;
  uint8_t report[OSDP_EVENT_STATUS_MAX_LEN];
};

struct osdp_event_pdid {
  int32_t version;
  int32_t model;
  uint32_t vendor_code;
  uint32_t serial_number;
  uint32_t firmware_version; /* major << 16 | minor << 8 | build */
};

struct osdp_pd_cap {
  uint8_t function_code;
  uint8_t compliance_level;
  uint8_t num_items;
};

struct osdp_event_pdcap {
  struct osdp_pd_cap
      caps[OSDP_PD_CAP_SENTINEL]; /* slot i holds function code i, zero when absent */
};

struct osdp_event_comset {
  int32_t baud_rate;
  int32_t address;
};

struct osdp_event_link_stats {
  uint32_t window_sec;
  uint32_t total;
  uint32_t timeouts;
  uint32_t errors;
};

struct osdp_event_notification {
  uint32_t type;
  int32_t arg0;
  int32_t arg1;
  /* OSDP_NOTIFICATION_COMMAND of an OSDP_CMD_OUTPUT: the output number plus 256 times the control
   * code; otherwise 0. */
  int32_t arg2;
};

struct osdp_event {
  int32_t type;
  uint32_t flags;
  union {
    struct osdp_event_cardread cardread;
    struct osdp_event_keypress keypress;
    struct osdp_event_mfgrep mfgrep;
    struct osdp_event_status status;
    struct osdp_event_pdid pdid;
    struct osdp_event_pdcap pdcap;
    struct osdp_event_comset comset;
    struct osdp_event_link_stats link_stats;
    struct osdp_event_notification notif;
    uint8_t raw[136];
  };
};

typedef int (*osdp_event_callback_t)(void* arg, int pd, struct osdp_event* ev);
/* Log lines: syslog level 0..7, the library module that logged ("osdp_cp.c", "osdp_phy.c",
 * "osdp_file.c"), its line, the message. */
typedef void (*osdp_log_callback_t)(int level, const char* file, unsigned long line,
                                    const char* msg);

/* ---- File transfer ---- */

struct osdp_file_ops {
  void* arg;
  int (*open)(void* arg, int file_id, int* size);
  int (*read)(void* arg, void* buf, int size, int offset);
  int (*write)(void* arg, const void* buf, int size, int offset);
  int (*close)(void* arg);
};

enum osdp_file_tx_state {
  OSDP_FILE_TX_STATE_IDLE = 0,
  OSDP_FILE_TX_STATE_IN_PROGRESS = 1,
  OSDP_FILE_TX_STATE_DONE = 2,
  OSDP_FILE_TX_STATE_KEEP_ALIVE = 3,
};

#define OSDP_FILE_TX_FLAG_EXCLUSIVE 0x1000000u
#define OSDP_FILE_TX_FLAG_PLAIN_TEXT 0x2000000u
#define OSDP_FILE_TX_FLAG_POLL_RESP 0x4000000u

/* ---- Functions ---- */

osdp_t* osdp_cp_setup(int num_pd, const osdp_pd_info_t* info);
void osdp_cp_teardown(osdp_t* ctx);
void osdp_cp_refresh(osdp_t* ctx);
/* Takes the replies to the frames already on the line, or runs their time-outs, as
 * osdp_cp_refresh does, without sending anything: 1 once no frame awaits its reply (the line may
 * then be used by another, until the next osdp_cp_refresh), 0 while one does, -1 without a
 * context. A retry that falls due meanwhile goes out at the next osdp_cp_refresh. */
int osdp_cp_finish_exchanges(osdp_t* ctx);

int osdp_cp_submit_command(osdp_t* ctx, int pd, const struct osdp_cmd* cmd);
int osdp_cp_flush_commands(osdp_t* ctx, int pd);

int osdp_cp_enable_pd(osdp_t* ctx, int pd);
int osdp_cp_disable_pd(osdp_t* ctx, int pd);
int osdp_cp_modify_flag(osdp_t* ctx, int pd, uint32_t flags, int do_set);

int osdp_cp_set_resp_timeout(osdp_t* ctx, int ms);
int osdp_cp_get_resp_timeout(osdp_t* ctx);
/* How long an online PD may go without a valid reply before it is declared offline (missed
 * replies meanwhile are retried): 1 to 600000 ms, 8000 unless set; -1 for a value out of range. */
int osdp_cp_set_offline_after(osdp_t* ctx, int ms);
/* A second base key the PD may hold (16 bytes, copied): one it was sent but whose installation was
 * never confirmed. When the handshake on the PD's base key fails (a cryptogram mismatch), this key
 * is tried next; a session that comes up on it makes it the PD's base key, and its
 * OSDP_NOTIFICATION_SC_STATUS carries arg1 2. -1 for an unknown PD or no key. */
int osdp_cp_set_pd_pending_scbk(osdp_t* ctx, int pd, const uint8_t* key);
/* The window of the OSDP_EVENT_STATUS_LINK_STATS counts: 1 to 3600 s, 10 unless set; -1 for a
 * value out of range. */
int osdp_cp_set_link_stats_window(osdp_t* ctx, int sec);
int64_t osdp_cp_now_ms(osdp_t* ctx);
/* The library clock: milliseconds from any fixed start, never going backwards (the system's
 * monotonic clock when none is set). Set it before the first osdp_cp_refresh; later calls are
 * refused. Every time-out, retry and timestamp of the context runs on it. */
typedef int64_t (*osdp_clock_fn_t)(void* arg);
int osdp_cp_set_clock(osdp_t* ctx, osdp_clock_fn_t fn, void* arg);
void osdp_cp_set_stale_rx_tolerance(osdp_t* ctx, int enabled);

void osdp_get_status_mask(osdp_t* ctx, uint8_t* bitmask); /* 16 bytes */
void osdp_cp_set_event_callback(osdp_t* ctx, osdp_event_callback_t cb, void* arg);
void osdp_set_log_callback(osdp_log_callback_t cb);

int osdp_cp_set_pd_channel(osdp_t* ctx, int pd, const struct osdp_channel* channel);
int osdp_cp_get_pd_channel_id(osdp_t* ctx, int pd);
/* The connection of the channel with this id was lost and made again: the device behind it may
 * have restarted unseen. Its PDs restart their sequence (and secure session), and a file transfer
 * to one of them ends with OSDP_CMD_OUTCOME_LINK_RESTARTED. Answers the count of PDs concerned. */
int osdp_cp_channel_link_remade(osdp_t* ctx, int channel_id);
int osdp_cp_get_poll_timeout_streak(osdp_t* ctx, int pd);
int osdp_cp_file_tx_in_progress(osdp_t* ctx, int pd);
int64_t osdp_cp_get_pd_phy_link_tstamp(osdp_t* ctx, int pd);
int64_t osdp_cp_get_pd_phy_bus_tstamp(osdp_t* ctx, int pd);
int64_t osdp_cp_get_pd_last_cmd_tstamp(osdp_t* ctx, int pd);

/* Secure-channel state of the PD (enum osdp_sc_state), -1 for an unknown PD. */
int osdp_cp_get_pd_sc_state(osdp_t* ctx, int pd);

int osdp_file_register_ops(osdp_t* ctx, int pd, const struct osdp_file_ops* ops);
int osdp_get_file_tx_status_ex(osdp_t* ctx, int pd, int* size, int* offset, int* state, int* errors,
                               uint32_t* flags);
/* How the PD's last file transfer ended: 1 completed, else the outcome it ended with (one of the
 * OSDP_CMD_OUTCOME_* values above, or minus a NAK code); 0 while one runs, and from the
 * registration of file operations until a transfer ends. Registering file operations also sets the
 * status of osdp_get_file_tx_status_ex back to idle. -1 for an unknown PD or no file operations. */
int osdp_get_file_tx_outcome(osdp_t* ctx, int pd, int* outcome);
/* The file data bytes one fragment to the PD carries now (its receive buffer, the secure channel
 * and the size the PD asked for decide); -1 for an unknown PD. */
int osdp_get_file_tx_fragment_size(osdp_t* ctx, int pd);

#ifdef __cplusplus
}
#endif
