// The operational live stream (Server-Sent Events) of stored and live-only journal records.
#include <chrono>

#include "common/sse/sse.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::journalapi {
namespace {

// Often enough that a client sees a frozen back end within a few seconds of silence.
constexpr auto kPingInterval = std::chrono::seconds(2);

bool StreamBoolParam(const http::Request& r, std::string_view key) {
  std::string v = text::ToLower(text::TrimSpace(r.Query(text::TrimSpace(key))));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

}  // namespace

void Server::HandleOperationalStream(http::ResponseWriter& w, http::Request& r) {
  if (RejectArchiveParam(w, r)) return;
  EventFilter filter;
  Status st = ParseEventFilterValues(ValuesFromQuery(r.raw_query), &filter);
  if (!st.ok()) return httpx::WriteBadRequest(w, st);

  // Live-only equipment records go only to callers allowed to see equipment, whatever scopes they
  // named; a server without a permission checker sends none.
  bool include_live = StreamBoolParam(r, "includeLiveOnlyEquipment") && permission_checker_ &&
                      permission_checker_(r, kLiveOnlyPermission);
  if (include_live) {
    if (!filter.categories.empty()) filter.categories.push_back("live");
    if (!filter.scopes.empty()) filter.scopes.push_back({"live", ""});
  }

  sse::Writer out(w);
  out.Start();
  auto queue = hub_.Subscribe();
  struct Unsub {
    Hub& hub;
    std::shared_ptr<HubQueue> q;
    ~Unsub() { hub.Unsubscribe(q); }
  } unsub{hub_, queue};

  // A failed write means the client is gone: the stream ends instead of keeping the thread.
  if (!out.Comment("ok")) return;
  auto next_ping = std::chrono::steady_clock::now() + kPingInterval;
  while (!r.cancel.cancelled()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_ping) {
      if (!out.Comment("ping")) return;
      next_ping = now + kPingInterval;
      continue;
    }
    auto msg = queue->WaitPop(next_ping, r.cancel);
    if (!msg) continue;
    const JournalEvent& e = *msg->value.event;
    if (e.live_only && !include_live) continue;
    if (!MatchesEventFilter(e, filter)) continue;
    if (!out.Data(*msg->value.json)) return;
  }
}

}  // namespace acs::journalapi
