// The journal event record: one stored (or live-only) event as the event list, the alarm list, the
// live stream and the export read it, with its JSON form (keys in a fixed order, empty optional
// members left out).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalapi/changes.h"
#include "svc_back/internal/journalapi/event_input.h"
#include "svc_back/internal/journalintegrity/chain.h"

namespace acs::journalapi {

struct EventMark {
  std::string tag;
  std::string created_by;
  std::string created_at;
};

// The stored scalar columns come from the chain's row record, so the event and its hashed form
// never disagree on what a row holds.
struct JournalEvent : journalintegrity::RowColumns {
  std::vector<Ref> refs;
  std::vector<Change> changes;
  std::vector<LinkChange> link_changes;
  json::Json context = json::Json::object();  // a JSON object
  std::map<std::string, std::string> display;
  std::vector<EventMark> marks;
  bool live_only = false;
  std::string live_key;
};

json::Json EventToJson(const JournalEvent& e);
// Writes the same bytes as EventToJson's tree would, member by member, without building the tree.
void WriteEventJson(json::StreamWriter& w, const JournalEvent& e);
json::Json RefToJson(const Ref& r);

// Stores one row's columns, its hash and its hash version in journal_events (the refs are stored
// apart); answers the new row's id.
Result<int64_t> StoreEventRow(db::Tx& tx, const journalintegrity::Row& row,
                              const std::string& row_hash, int64_t hash_v);

}  // namespace acs::journalapi
