// The adapter layer between the OSDP library and the line layer's objects: opaque handles, the
// callbacks the library is given (channel send, receive and flush, events, log lines, file
// operations) and the plain functions that fill the library's records with them; and the library
// log pipeline.
//
// The library receives only integer handles and hands them back unchanged; every callback resolves
// its handle and checks the kind of object it names. Channel, event and file callbacks run on the
// controller's loop task inside library calls; log callbacks run on whichever task called the
// library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "common/sync/bounded_queue.h"
#include "osdp/cp/osdp.h"
#include "svc_osdp/internal/osdp/model.h"

namespace acs::osdpsvc::osdp {

enum class HandleKind { kController, kChannel, kLogger, kFileSource };

// Issues a non-zero handle naming `object` of `kind`.
uint64_t NewHandle(HandleKind kind, void* object);
void DeleteHandle(uint64_t handle);
// The object named by `handle` when it is of `kind`, else nullptr.
void* ResolveHandle(uint64_t handle, HandleKind kind);

inline void* HandleToData(uint64_t h) { return reinterpret_cast<void*>(static_cast<uintptr_t>(h)); }
inline uint64_t DataToHandle(void* d) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d));
}

// ---- Library callbacks ----

int ChannelSend(void* data, uint8_t* buf, int len);
int ChannelRecv(void* data, uint8_t* buf, int len);
void ChannelFlush(void* data);
int EventCallback(void* arg, int pd, osdp_event* ev);
void LoggerSend(uint64_t handle_id, int level, const char* file, unsigned long line,
                const char* msg);
void LibraryLogCallback(int level, const char* file, unsigned long line, const char* msg);
int FileOpen(void* arg, int file_id, int* size);
int FileRead(void* arg, void* buf, int size, int offset);
int FileWrite(void* arg, const void* buf, int size, int offset);
int FileClose(void* arg);

// ---- Adapter functions ----

void SetupChannelForPd(osdp_pd_info_t* info, uint64_t channel_handle, int channel_id);
int SetPdChannel(osdp_t* ctx, int pd, int channel_id, uint64_t channel_handle);
void SetupEventCallback(osdp_t* ctx, uint64_t controller_handle);
int RegisterFileOps(osdp_t* ctx, int pd, uint64_t file_source_handle);
// At the first failing query returns -1 and leaves the places untouched.
int PdHealth(osdp_t* ctx, int pd, int* poll_timeout_streak, int* file_tx_in_progress,
             int* channel_id, int64_t* link_ts, int64_t* bus_ts, int64_t* last_cmd_ts);
void SetupLoggerWithCallback(int level, uint64_t logger_handle);
void SetLoggerLevelThreshold(int level);

// ---- Log pipeline ----

// "osdp_cp.c" gives "osdp.cp", "osdp_pd.c" "osdp.pd", "osdp_phy.c" "osdp.phy", "osdp_file.c"
// "osdp.file" (last path element); anything else "osdp.lib".
std::string SourceFromLibOSDPFile(const char* file);

using LogQueue = BoundedQueue<LogMessage>;

// Creates the process's library logger with a queue of 1024 lines and installs the log callback
// at `level` (not clamped). Returns the queue and the stop function, which closes the logger and
// then the queue. Lines that find the queue full are dropped silently.
std::pair<std::shared_ptr<LogQueue>, std::function<void()>> LoggerInitWithChannel(int level);
// Clamps the level to 0..7 and makes it the threshold.
void SetLoggerLevel(int level);

}  // namespace acs::osdpsvc::osdp
