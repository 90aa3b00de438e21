// Verification of the journal's hash chain and its metadata: the chain header, the sealed segments
// (blocks of consecutive rows closed with a root hash), the anchors (copies of each segment's root
// in the hardware-configuration store, out of reach of a rewrite of the journal store) and the
// rows.
//
// Verify walks the rows from a chosen start, recomputes each row hash and reports the first
// violation it meets, with counters. A violation is not an error: an error means the check ended
// without a verdict (a store failed). A walk cut short by cancellation or its deadline is marked
// truncated; a mismatch it had already seen is still reported (as kind "row"), so a truncated
// check never reads as clean when it saw a bad row.
//
// The verification watermark (the last row the periodic checks confirmed) is anchored as the
// segments are: each time it advances its event id and hash are copied into the
// hardware-configuration store (SaveWatermarkAnchor, only ever forward). A check with anchors
// compares them with the journal: the anchored row must still be there with that hash, the
// journal's own watermark must not be behind it, and the journal must reach it. So rows cut from
// the tail, with the head and the watermark moved to match, are found when the cut reaches at or
// below the last anchored watermark; the rows appended since the last verification tick stay
// vouched for by the journal store alone.
//
// The alarm that an append (or the start-up head check) journals when it finds another head than
// the last append left (Server::HeadMoved) marks a break the chain cannot heal from in that store:
// the rows cut are gone, and were they put back, the alarm row, chained on the head it found,
// would not chain on them. Every check with anchors (start-up, full, tail) names the oldest such
// alarm's finding as its violation (unless the walk met an earlier one) for as long as the alarm's
// row is in the live journal: a restore of a journal from before the break, or the archive's
// pruning of the segment that holds it, ends it.
//
// Sources: SQLiteSource reads the journal store (rows 500 at a time with the references of the
// whole batch in one query, read in place into buffers kept for the walk; for a verification each
// row's image is written straight from the column bytes the statement holds, without a Row in
// between); SQLiteAnchors reads the anchors of one controller serial. SaveAnchor writes an anchor
// once (a second write for a segment is ignored); SaveWatermark keeps the last verified row.
//
// A walk without a row limit over a source that serves several walks at once (SQLiteSource: each
// on a read connection of its own) is split into consecutive event id ranges checked on threads of
// their own. Each row is still checked on the stored hash of the row before it; a range starts on
// the stored hash of the last row below it and, when its last row is a mismatch, reads the row
// after it to tell the kind, as the single walk does. The ranges are then joined in order: each
// must start on the row the range before it ended with (else the journal changed under the walk,
// and it is checked again in one walk), and the first range that is not clean decides the result,
// so the verdict, the counters and every violation's kind and position are those of one walk.
//
// Thread safety: Verify and the sources hold no locks and may run beside appends and each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalintegrity/chain.h"

namespace acs::journalintegrity {

struct Header {
  std::string controller_serial;
  int hash_v = 0;
  std::string genesis_hash;
};

struct Segment {
  int64_t segment_id = 0;
  int64_t from_event_id = 0;
  int64_t to_event_id = 0;
  int64_t from_ts_ms = 0;
  int64_t to_ts_ms = 0;
  int64_t count = 0;
  std::string prev_segment_root;
  std::string root_hash;
  int hash_v = 0;
  std::string sealed_at;
  std::string archived_at;
  std::string archive_file;
  std::string pruned_at;
  std::string compromised_at;
  int64_t compromised_event_id = 0;
  int64_t compromised_count = 0;
  std::string compromised_detail;
};

struct Anchor {
  int64_t segment_id = 0;
  std::string controller_serial;
  int64_t to_event_id = 0;
  std::string root_hash;
  int hash_v = 0;
};

struct Watermark {
  int64_t verified_to_event_id = 0;
  std::string verified_hash;
  std::string updated_at;
};

struct Options {
  int64_t from_segment_id = 0;
  int64_t start_after_event_id = 0;
  std::string start_hash;
  int64_t max_rows = 0;  // 0 or less: no limit
  bool skip_anchors = false;
  // The walk stops (truncated) when this passes; none when unset.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct Violation {
  std::string kind;  // "row", "chain", "segment", "anchor"
  int64_t event_id = 0;
  int64_t segment_id = 0;
  std::string expected;
  std::string actual;
  std::string detail;
  // The event id of the alarm row that journaled this finding already (0: none); it is not
  // journaled again.
  int64_t alarm_event_id = 0;
};

struct VerifyResult {
  bool ok = true;
  int64_t checked_rows = 0;
  int64_t from_event_id = 0;
  int64_t to_event_id = 0;
  int64_t last_verified_event_id = 0;
  std::string last_verified_hash;  // never shown
  int segments_checked = 0;
  int anchors_checked = 0;
  int pending_anchors = 0;
  bool truncated = false;
  std::optional<Violation> violation;
};

// The JSON form ("ok", "checkedRows", ..., "violation" when one was found).
json::Json ResultToJson(const VerifyResult& r);
json::Json ViolationToJson(const Violation& v);

// What a verification reads of one row: its id, stored hash and hash version, and its canonical
// image in consecutive parts (laid end to end they are CanonicalImage of the row). The views are
// valid only inside the callback the row is handed to.
struct HashedRow {
  int64_t event_id = 0;
  int hash_v = 0;
  std::string_view row_hash;
  std::string_view image[3];
  size_t parts = 0;
};

// The journal side of a verification.
class Source {
 public:
  virtual ~Source() = default;
  // The smallest event id; none when the journal has no row (a row may carry any id, 0 or below
  // included).
  virtual Result<std::optional<int64_t>> FirstEventID(const CancelToken& ctx) = 0;
  virtual Result<int64_t> HeadEventID(const CancelToken& ctx) = 0;
  virtual Result<std::optional<Header>> ChainHeader(const CancelToken& ctx) = 0;
  virtual Result<std::vector<Segment>> Segments(const CancelToken& ctx) = 0;
  // Calls fn with each row above after_event_id in ascending event id, with its refs, until fn
  // fails (that status is returned), the rows run out or `limit` rows were passed (<= 0: none).
  virtual Status WalkRows(const CancelToken& ctx, int64_t after_event_id, int64_t limit,
                          const std::function<Status(const Row&)>& fn) = 0;
  // How many walks the source serves at once from separate threads (1: one at a time).
  virtual int ConcurrentWalks() const { return 1; }
  // WalkRows over the rows above after_event_id up to up_to_event_id, without a limit.
  virtual Status WalkRange(const CancelToken& ctx, int64_t after_event_id, int64_t up_to_event_id,
                           const std::function<Status(const Row&)>& fn);
  // The event id and stored row hash of the newest row above after_event_id and at most
  // up_to_event_id; id 0 when there is none.
  virtual Result<std::pair<int64_t, std::string>> LastRowUpTo(const CancelToken& ctx,
                                                              int64_t after_event_id,
                                                              int64_t up_to_event_id);
  // The rows a verification reads: those above after_event_id and at most up_to_event_id, with
  // WalkRows' limit and end. By default made from WalkRows (WalkRange below the largest id) and
  // CanonicalImage.
  virtual Status WalkHashed(const CancelToken& ctx, int64_t after_event_id, int64_t up_to_event_id,
                            int64_t limit, const std::function<Status(const HashedRow&)>& fn);
  // The verification watermark the journal store keeps; none when the source keeps none.
  virtual Result<std::optional<Watermark>> StoredWatermark(const CancelToken&) {
    return std::optional<Watermark>();
  }
  // The finding of the oldest head alarm in the journal (see the file comment); none by default.
  virtual Result<std::optional<Violation>> HeadAlarm(const CancelToken&) {
    return std::optional<Violation>();
  }
};

class AnchorSource {
 public:
  virtual ~AnchorSource() = default;
  virtual Result<std::vector<Anchor>> Anchors(const CancelToken& ctx) = 0;
  // The anchored verification watermark; none by default.
  virtual Result<std::optional<Watermark>> WatermarkAnchor(const CancelToken&) {
    return std::optional<Watermark>();
  }
};

class SQLiteSource : public Source {
 public:
  // `walks`: how many ranges one verification checks at once, at most kMaxWalks (0: one fewer
  // than the machine has cores, at least one, so that a full check leaves a core to the door
  // services, the appends and the requests beside it).
  explicit SQLiteSource(std::shared_ptr<db::Store> db, int walks = 0);
  Result<std::optional<int64_t>> FirstEventID(const CancelToken& ctx) override;
  Result<int64_t> HeadEventID(const CancelToken& ctx) override;
  Result<std::optional<Header>> ChainHeader(const CancelToken& ctx) override;
  Result<std::vector<Segment>> Segments(const CancelToken& ctx) override;
  Status WalkRows(const CancelToken& ctx, int64_t after_event_id, int64_t limit,
                  const std::function<Status(const Row&)>& fn) override;
  int ConcurrentWalks() const override { return walks_; }
  Status WalkRange(const CancelToken& ctx, int64_t after_event_id, int64_t up_to_event_id,
                   const std::function<Status(const Row&)>& fn) override;
  Result<std::pair<int64_t, std::string>> LastRowUpTo(const CancelToken& ctx,
                                                      int64_t after_event_id,
                                                      int64_t up_to_event_id) override;
  Status WalkHashed(const CancelToken& ctx, int64_t after_event_id, int64_t up_to_event_id,
                    int64_t limit, const std::function<Status(const HashedRow&)>& fn) override;
  Result<std::optional<Watermark>> StoredWatermark(const CancelToken& ctx) override;
  Result<std::optional<Violation>> HeadAlarm(const CancelToken& ctx) override;
  // No row gives a zero watermark.
  Result<Watermark> LoadWatermark(const CancelToken& ctx);
  // Inserts or overwrites the one watermark row; updated_at is set by the store (UTC).
  Status SaveWatermark(const CancelToken& ctx, const Watermark& w);

  static constexpr int64_t kBatch = 500;
  static constexpr int kMaxWalks = 8;

 private:
  std::shared_ptr<db::Store> db_;
  int walks_;
};

// A verification splits its walk into ranges of at least this many rows (so a journal needs twice
// as many rows above the start before a second range is used).
inline constexpr int64_t kMinRowsPerWalk = 5000;

class SQLiteAnchors : public AnchorSource {
 public:
  SQLiteAnchors(std::shared_ptr<db::Store> db, std::string controller_serial)
      : db_(std::move(db)), serial_(std::move(controller_serial)) {}
  // The anchors of the serial (all when it is empty), ascending by segment id.
  Result<std::vector<Anchor>> Anchors(const CancelToken& ctx) override;
  // The anchored watermark of the serial (the furthest of all when it is empty).
  Result<std::optional<Watermark>> WatermarkAnchor(const CancelToken& ctx) override;

 private:
  std::shared_ptr<db::Store> db_;
  std::string serial_;
};

// Writes an anchor unless the segment has one already. Without a store:
// "journalintegrity: anchor db is not configured".
Status SaveAnchor(db::Store* db, const Anchor& a, const std::string& sealed_at);

// Copies the verification watermark into the anchor store; an anchor further on is kept (the
// anchored watermark never moves back). Without a store: "journalintegrity: anchor db is not
// configured".
Status SaveWatermarkAnchor(db::Store* db, const std::string& controller_serial, const Watermark& w);

// Compares the anchored watermark with the journal (see the file comment): a violation of kind
// "anchor" when its row is gone or changed, or the journal's watermark is behind it. An anchor at
// or below `pruned_to` (the end of the archived and pruned rows) names rows that are in an archive
// and is passed over.
Result<std::optional<Violation>> CheckWatermarkAnchor(const CancelToken& ctx, Source& src,
                                                      AnchorSource& anchors, int64_t pruned_to);

// The check (see the file comment). `anchors` may be null (anchors are then neither read nor
// compared).
Result<VerifyResult> Verify(const CancelToken& ctx, Source& src, AnchorSource* anchors,
                            const Options& opts);

}  // namespace acs::journalintegrity
