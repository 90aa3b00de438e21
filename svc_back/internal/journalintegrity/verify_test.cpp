// Verification over a real journal store written by the journal server and a real configuration
// store holding the anchors: one table of tampering cases, each reported with its kind and
// position; plus the limits, the start options and the write helpers.
#include "svc_back/internal/journalintegrity/verify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::journalintegrity {
namespace {

// Fixture with a real journal store, the server that appends to it and a separate configuration
// store for anchors. A test appends rows, seals ranges of them, anchors the seals and then
// verifies. AppendN is public because the tamper functions, which are not members, call it through
// a fixture pointer.
class VerifyTest : public ::testing::Test {
 public:
  // Numbers its events from appended_, which goes on counting across calls, so a second call gives
  // new summaries, person ids and times instead of repeating the first ones.
  void AppendN(int n) {
    for (int i = 0; i < n; ++i) {
      journalapi::EventInput in;
      in.type_code = "person.updated";
      // Times are one millisecond apart (the first event is at 1000001 ms), so they rise with the
      // append order and the result does not depend on the clock.
      in.timestamp =
          std::chrono::system_clock::time_point(std::chrono::milliseconds(1000000 + ++appended_));
      in.summary = "Изменена персона " + std::to_string(appended_);
      // Two refs per event: the row hash covers refs as well, and the EditedRef case changes the
      // label of the one with role "person".
      in.refs = {{"person", "person", std::to_string(appended_), "P"},
                 {"operator", "operator", "1", "admin"}};
      ASSERT_TRUE(server_->AppendEvent(CancelToken(), std::move(in)).ok());
    }
  }

 protected:
  // The journal store must be open before the server is made on it. The configuration store is
  // never handed to the server; the anchors get there only through the tests' own SaveAnchor
  // calls.
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    auto j = stores_.Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    journal_ = *j;
    auto c = stores_.Open("config");
    ASSERT_TRUE(c.ok()) << c.status().message();
    config_ = *c;
    auto s = journalapi::Server::New(journal_, stores_.Path("journals"), "", "CTRL-1");
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(s).value();
  }
  // The server goes first because it works on journal_; closing the store under a living server
  // would leave it with a closed store.
  void TearDown() override {
    server_.reset();
    journal_->Close();
    config_->Close();
  }

  // Reads the stored hash, not a recomputed one, so after tampering it gives what the journal now
  // claims. A failed query or a missing row gives an empty string, which then fails a comparison
  // with a real hash.
  std::string RowHashOf(int64_t id) {
    auto r = journal_->QueryRow("SELECT row_hash FROM journal_events WHERE event_id = ?", {id});
    return r.ok() && r->has_value() ? (*r)->Text(0) : "";
  }
  // A segment of the events (after, to], linked on the previous segment (or the genesis hash).
  void Seal(int64_t after, int64_t to) {
    // With no segment yet the inner select gives NULL and coalesce falls through to the genesis
    // hash, so the first segment links on the chain header and each later one on the newest root.
    auto prev = journal_->QueryRow(
        "SELECT coalesce((SELECT root_hash FROM journal_segments ORDER BY segment_id DESC LIMIT "
        "1), "
        "(SELECT genesis_hash FROM journal_chain_header WHERE id = 1))");
    ASSERT_TRUE(prev.ok());
    // The first, last and count columns are taken from the rows really present in (after, to], and
    // the root is the stored hash of row `to`, so that row must exist. segment_id is left to the
    // store; the tests rely on the numbers being 1, 2, 3 in sealing order.
    ASSERT_TRUE(
        journal_
            ->Exec("INSERT INTO journal_segments (from_event_id, to_event_id, from_ts_ms, "
                   "to_ts_ms, count, "
                   "prev_segment_root, root_hash, hash_v) SELECT MIN(event_id), ?, MIN(ts_ms), "
                   "MAX(ts_ms), "
                   "COUNT(*), ?, (SELECT row_hash FROM journal_events WHERE event_id = ?), 1 "
                   "FROM journal_events WHERE event_id > ? AND event_id <= ?",
                   {to, (*prev)->Text(0), to, after, to})
            .ok());
  }
  // Anchors the segments that exist at the moment of the call. A segment sealed afterwards has no
  // anchor and counts as pending, which the clean journal test uses.
  void AnchorAll() {
    SQLiteSource src(journal_);
    auto segs = src.Segments(CancelToken());
    ASSERT_TRUE(segs.ok());
    for (const auto& s : *segs)
      ASSERT_TRUE(SaveAnchor(config_.get(), {s.segment_id, "CTRL-1", s.to_event_id, s.root_hash, 1},
                             s.sealed_at)
                      .ok());
  }
  // Builds a fresh source and anchor reader for each check, so nothing is carried over from an
  // earlier one. The journals of this fixture stay far below two times kMinRowsPerWalk, so they
  // are checked in one walk however many cores the machine has.
  Result<VerifyResult> Run(Options opts = {}, bool with_anchors = true) {
    SQLiteSource src(journal_);
    SQLiteAnchors anchors(config_, "CTRL-1");
    return Verify(CancelToken(), src, with_anchors ? &anchors : nullptr, opts);
  }

  db::testing::TempStores stores_{"verify_test"};
  std::shared_ptr<db::Store> journal_, config_;
  std::unique_ptr<journalapi::Server> server_;
  // Number of events this fixture has appended. It is not an event id: after rows are deleted it
  // still counts them.
  int64_t appended_ = 0;
};

TEST_F(VerifyTest, CleanJournalVerifiesWithCounters) {
  // A journal without rows and without anchors is a valid state. The same empty journal with
  // anchors left behind is a violation, see the FreshJournalWithAnchors case.
  auto empty = Run();
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_TRUE(empty->ok);
  EXPECT_EQ(empty->checked_rows, 0);
  EXPECT_EQ(empty->segments_checked, 0);

  AppendN(30);
  Seal(0, 10);
  Seal(10, 20);
  AnchorAll();
  // Sealed after AnchorAll on purpose: three segments are checked, two have an anchor and the
  // third is pending, which must not turn the verdict.
  Seal(20, 25);
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->violation.has_value());
  // The last seal ends at row 25, so 30 checked rows show that the walk goes on through the rows
  // no segment holds yet.
  EXPECT_EQ(r->checked_rows, 30);
  EXPECT_EQ(r->from_event_id, 1);
  EXPECT_EQ(r->to_event_id, 30);
  EXPECT_EQ(r->last_verified_hash, RowHashOf(30));
  EXPECT_EQ(r->segments_checked, 3);
  EXPECT_EQ(r->anchors_checked, 2);
  EXPECT_EQ(r->pending_anchors, 1);
  EXPECT_FALSE(r->truncated);
  json::Json j = ResultToJson(*r);
  EXPECT_FALSE(j.contains("violation"));
  // The hash of the last verified row is in the result for the caller's next start, but must stay
  // out of the JSON form.
  EXPECT_FALSE(j.contains("lastVerifiedHash"));
  EXPECT_EQ(j["checkedRows"], 30);
}

// Each case tampers with a journal of 30 rows (segments (0,10], (10,20] anchored, rows 21..30
// live).
struct TamperCase {
  // Becomes part of the test name, so it may hold only letters, digits and underscores.
  std::string name;
  // Gets the fixture as well as both stores, so that a case can go on appending after its change
  // (SealedRowsRemovedThenAppended does).
  std::function<void(VerifyTest*, db::Store& journal, db::Store& config)> tamper;
  std::string kind;
  // 0 when the violation is about a segment or an anchor and names no row; the forged row case is
  // the exception, where 0 is the row's real id.
  int64_t event_id;
  // 0 when the violation names no segment. A bad row is reported with 0 even when it lies in a
  // sealed range.
  int64_t segment_id;
  // Compared as a whole text, so a change of wording in the verification has to be made here too.
  // The value "row hash mismatch" also switches on the hash checks in the test body.
  std::string detail;
};

class VerifyTamperTest : public VerifyTest, public ::testing::WithParamInterface<TamperCase> {};

// Sealing and anchoring come before the tampering, so the anchors hold the roots of the untouched
// journal and each case starts from a state that would verify.
TEST_P(VerifyTamperTest, ReportsKindAndPosition) {
  AppendN(30);
  Seal(0, 10);
  Seal(10, 20);
  AnchorAll();
  const TamperCase& c = GetParam();
  c.tamper(this, *journal_, *config_);
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(r->ok);
  ASSERT_TRUE(r->violation.has_value());
  EXPECT_EQ(r->violation->kind, c.kind);
  EXPECT_EQ(r->violation->event_id, c.event_id);
  EXPECT_EQ(r->violation->segment_id, c.segment_id);
  EXPECT_EQ(r->violation->detail, c.detail);
  // For a mismatch `actual` is the hash stored in the row and `expected` the recomputed one. The
  // walk's end must lie below the bad row: a row that failed is not counted as verified, or the
  // watermark could move over it.
  if (c.detail == "row hash mismatch") {
    EXPECT_EQ(r->violation->actual, RowHashOf(c.event_id));
    EXPECT_NE(r->violation->expected, r->violation->actual);
    EXPECT_LT(r->to_event_id, c.event_id);
  }
}

// A failed ASSERT returns from this helper only. The test then goes on and fails again at its
// expectations, so the first message, which carries the SQL, is the one to read.
void Exec(db::Store& s, const std::string& sql) { ASSERT_TRUE(s.Exec(sql).ok()) << sql; }

// Not empty, so it is judged as a wrong hash and does not fall under the "missing row hash"
// detail.
const std::string kOtherHash(64, 'a');

// A forged row: a copy of row `of` (with its hash) stored under event id `as`.
std::string ForgedCopy(int64_t of, int64_t as) {
  // The refs are not copied and the summary is changed, while the hash is taken over as it stands.
  // The forged row therefore cannot match its own hash; the cases expect it to be reported for its
  // position, before that matters.
  return "INSERT INTO journal_events (event_id, ts_ms, controller_serial, category, domain, "
         "type_code, severity, result, summary, row_hash) SELECT " +
         std::to_string(as) +
         ", ts_ms, controller_serial, category, domain, type_code, severity, result, 'forged', "
         "row_hash FROM journal_events WHERE event_id = " +
         std::to_string(of);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyTamperTest,
    ::testing::Values(
        TamperCase{"EditedRow",
                   [](auto*, auto& j, auto&) {
                     // Row 24 no longer gives its stored hash, but row 25 still matches when
                     // chained on that stored hash. One bad row with a good successor means edited
                     // content, hence kind "row" and not "chain".
                     Exec(j, "UPDATE journal_events SET summary = 'x' WHERE event_id = 24");
                   },
                   "row", 24, 0, "row hash mismatch"},
        TamperCase{"EditedNewestRow",
                   [](auto*, auto& j, auto&) {
                     // The newest row has no successor that could tell an edited row from a broken
                     // chain; the kind is then "row".
                     Exec(j, "UPDATE journal_events SET summary = 'x' WHERE event_id = 30");
                   },
                   "row", 30, 0, "row hash mismatch"},
        TamperCase{"EditedRef",
                   [](auto*, auto& j, auto&) {
                     // The event row itself is untouched. The violation comes from the refs being
                     // part of the canonical image that is hashed.
                     Exec(j,
                          "UPDATE journal_event_refs SET label = 'y' WHERE event_id = 22 AND role "
                          "= 'person'");
                   },
                   "row", 22, 0, "row hash mismatch"},
        TamperCase{"DeletedRow",
                   [](auto*, auto& j, auto&) {
                     // Row 26 is now checked on the hash of row 24 and fails, while row 27 still
                     // fits on the stored hash of 26. The gap is therefore reported at the first
                     // row after it, as kind "row".
                     Exec(j, "DELETE FROM journal_events WHERE event_id = 25");
                   },
                   "row", 26, 0, "row hash mismatch"},
        TamperCase{"ReorderedRows",
                   [](auto*, auto& j, auto&) {
                     // Rows 23 and 24 trade places: each keeps its content and hash under the
                     // other's id.
                     ASSERT_TRUE(
                         j.WithTx([](db::Tx& tx) {
                            return tx.Exec(
                                "PRAGMA defer_foreign_keys = ON;"
                                "UPDATE journal_events SET event_id = -1 WHERE event_id = 23;"
                                "UPDATE journal_event_refs SET event_id = -1 WHERE event_id = 23;"
                                "UPDATE journal_events SET event_id = 23 WHERE event_id = 24;"
                                "UPDATE journal_event_refs SET event_id = 23 WHERE event_id = 24;"
                                "UPDATE journal_events SET event_id = 24 WHERE event_id = -1;"
                                "UPDATE journal_event_refs SET event_id = 24 WHERE event_id = -1");
                          }).ok());
                   },
                   "chain", 23, 0, "row hash mismatch"},
        TamperCase{"ReplacedHash",
                   [](auto*, auto& j, auto&) {
                     // The content is intact but the stored hash is not: row 27 fails against it,
                     // and row 28, chained on the old value, fails too. A failing successor is
                     // what makes this "chain".
                     Exec(j, "UPDATE journal_events SET row_hash = '" + kOtherHash +
                                 "' WHERE event_id = 27");
                   },
                   "chain", 27, 0, "row hash mismatch"},
        TamperCase{"UnsupportedHashVersion",
                   [](auto*, auto& j, auto&) {
                     // Content and hash are still right; the version alone makes the row
                     // unverifiable. It gets a detail of its own, so a version the check does not
                     // know is not mistaken for an edit.
                     Exec(j, "UPDATE journal_events SET hash_v = 2 WHERE event_id = 21");
                   },
                   "row", 21, 0, "missing row hash or unsupported hash_v=2"},
        TamperCase{"EditedSealedRow",
                   [](auto*, auto& j, auto&) {
                     // The segment's root is the hash of row 10, which has not changed, so segment
                     // and anchor comparisons pass. Only recomputing the sealed rows finds this
                     // edit.
                     Exec(j, "UPDATE journal_events SET summary = 'x' WHERE event_id = 5");
                   },
                   "row", 5, 0, "row hash mismatch"},
        TamperCase{"TruncatedTail",
                   [](auto*, auto& j, auto&) {
                     // Rows 1 to 15 still chain perfectly, so the walk alone would find nothing.
                     // Segment 1 ends at 10 and is whole; segment 2 promises a row 20 above the
                     // head 15.
                     Exec(j, "DELETE FROM journal_events WHERE event_id > 15");
                   },
                   "segment", 0, 2,
                   "sealed segment ends at event 20 beyond journal head 15 (truncated tail?)"},
        TamperCase{"EditedSegmentRoot",
                   [](auto*, auto& j, auto&) {
                     // Segment 2 still holds the old root of segment 1 as its previous root, so
                     // the violation names segment 2, not the edited one. The anchor of segment 1
                     // differs as well; the expected kind fixes that the link is judged first.
                     Exec(j, "UPDATE journal_segments SET root_hash = '" + kOtherHash +
                                 "' WHERE segment_id = 1");
                   },
                   "segment", 0, 2, "segment prev root does not link"},
        TamperCase{"EditedLastSegmentRoot",
                   [](auto*, auto& j, auto&) {
                     // No later segment links on segment 2, so the link check cannot see this edit
                     // and the anchor does. The root also disagrees with row 20; the expected kind
                     // fixes that the anchor comparison is reported before that.
                     Exec(j, "UPDATE journal_segments SET root_hash = '" + kOtherHash +
                                 "' WHERE segment_id = 2");
                   },
                   "anchor", 0, 2, "segment root differs from anchor"},
        TamperCase{"EditedAnchor",
                   [](auto*, auto&, auto& c) {
                     // The change is in the configuration store and the journal is intact. The
                     // comparison cannot tell which side was altered, so the kind and detail are
                     // the same as for an edited segment root.
                     Exec(c, "UPDATE journal_segment_anchors SET root_hash = '" + kOtherHash +
                                 "' WHERE segment_id = 1");
                   },
                   "anchor", 0, 1, "segment root differs from anchor"},
        TamperCase{"RewrittenSegmentsAndAnchorLeft",
                   [](auto*, auto& j, auto&) {
                     // The rows remain and still chain, and segment 1 alone is a valid list of
                     // segments. Only the anchor remembers that a second segment existed.
                     Exec(j, "DELETE FROM journal_segments WHERE segment_id = 2");
                   },
                   "anchor", 0, 2, "anchored segment missing from journal (tail rewrite?)"},
        TamperCase{"LiveRowInPrunedRange",
                   [](auto*, auto& j, auto&) {
                     // Nine of the ten rows are removed as a pruning would do and row 7 is left.
                     // Pruned means that the rows are in the archive, so a live row at or below
                     // the segment's end is a violation by its mere presence.
                     Exec(j,
                          "DELETE FROM journal_events WHERE event_id <= 10 AND event_id <> 7;"
                          "UPDATE journal_segments SET archived_at = 'x', pruned_at = 'x' WHERE "
                          "segment_id = 1");
                   },
                   "segment", 7, 1, "live row 7 inside pruned segment range (ends at 10)"},
        TamperCase{"PrunedAfterLive",
                   [](auto*, auto& j, auto&) {
                     // Rows may be pruned only from the oldest segment upwards, because the walk
                     // starts after the pruned part and needs one unbroken run from there. Segment
                     // 1 is still live here, so the mark on segment 2 is refused although no row
                     // is gone.
                     Exec(j, "UPDATE journal_segments SET pruned_at = 'x' WHERE segment_id = 2");
                   },
                   "segment", 0, 2,
                   "pruned segment after a live segment (archived gap must be a prefix)"},
        TamperCase{"ForgedRowBeforeStart",
                   [](auto*, auto& j, auto&) {
                     // A copy of the first row under event id 0: below every walk's start.
                     Exec(j, ForgedCopy(1, 0));
                   },
                   "row", 0, 0, "row 0 lies before the start of the journal (event ids begin at 1)"},
        TamperCase{"ForgedRowBelowPrunedRange",
                   [](auto*, auto& j, auto&) {
                     // A proper pruning of segment 1, valid by itself; the violation comes only
                     // from the forged row added next.
                     Exec(j,
                          "DELETE FROM journal_events WHERE event_id <= 10;"
                          "UPDATE journal_segments SET archived_at = 'x', pruned_at = 'x' WHERE "
                          "segment_id = 1");
                     // Row 1 is already deleted, so the first live row, 11, is copied. With a
                     // pruned segment in place a row below it counts as inside that segment's
                     // range, unlike row 0 in the case above, which is reported as lying before
                     // the start.
                     Exec(j, ForgedCopy(11, -3));
                   },
                   "segment", -3, 1, "live row -3 inside pruned segment range (ends at 10)"},
        TamperCase{"SealedRowsRemovedThenAppended",
                   [](VerifyTest* t, auto& j, auto&) {
                     // The newest rows, the end of the second segment among them, are deleted
                     // offline; the next appends chain on row 14 without a break.
                     Exec(j, "DELETE FROM journal_events WHERE event_id >= 15");
                     // The chain is whole again and the head is past 20, so neither the walk nor
                     // the comparison with the head can find the cut. What remains is that segment
                     // 2 ends at a row that no longer exists; the expected detail relies on the
                     // new rows not taking id 20 again.
                     t->AppendN(8);
                   },
                   "segment", 20, 2,
                   "sealed segment ends at event 20, which is gone from the journal (rows "
                   "removed?)"},
        TamperCase{"SegmentCountEdited",
                   [](auto*, auto& j, auto&) {
                     // Hashes, links and roots all agree, so only counting the live rows of the
                     // range finds it: rows 1 to 10 are ten, the segment says nine.
                     Exec(j, "UPDATE journal_segments SET count = 9 WHERE segment_id = 1");
                   },
                   "segment", 0, 1, "segment holds 10 live rows but was sealed with 9"},
        TamperCase{"HeaderRemoved",
                   [](auto*, auto& j, auto&) { Exec(j, "DELETE FROM journal_chain_header"); },
                   "chain", 0, 0, "chain header missing for non-empty journal"},
        TamperCase{"FreshJournalWithAnchors",
                   [](auto*, auto& j, auto&) {
                     // An emptied journal looks like a new one and would verify. The anchors in
                     // the other store contradict it, and the first anchored segment is named.
                     Exec(j,
                          "DELETE FROM journal_events; DELETE FROM journal_segments; DELETE FROM "
                          "journal_chain_header");
                   },
                   "anchor", 0, 1, "anchors exist but journal is empty (tail rewrite?)"}),
    [](const ::testing::TestParamInfo<TamperCase>& i) { return i.param.name; });

// A root that disagrees with its row can only be reached when nothing else speaks first: there is
// no second segment whose link would break, and anchors are left out of the check.
TEST_F(VerifyTest, SegmentRootNotMatchingItsRow) {
  AppendN(12);
  Seal(0, 10);
  // Both the segment's root and the next link agree with each other but not with row 10.
  ASSERT_TRUE(journal_->Exec("UPDATE journal_segments SET root_hash = ?", {kOtherHash}).ok());
  auto r = Run({}, false);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->violation.has_value());
  EXPECT_EQ(r->violation->kind, "segment");
  EXPECT_EQ(r->violation->event_id, 10);
  EXPECT_EQ(r->violation->segment_id, 1);
  // Here `expected` is the row's stored hash and `actual` the segment's root: the row, proven by
  // the chain, is the reference.
  EXPECT_EQ(r->violation->expected, RowHashOf(10));
  EXPECT_EQ(r->violation->actual, kOtherHash);
  EXPECT_EQ(r->violation->detail, "segment root does not match row hash");
}

// Starting after segment 1 means starting at row 11 on that segment's root; starting after an
// event needs the caller to give its hash, since the rows below are not read.
TEST_F(VerifyTest, LimitsAndStartPoints) {
  AppendN(35);
  Seal(0, 10);
  struct Case {
    std::string name;
    Options opts;
    // Number of rows checked, then the first and the last event id of the walk.
    int64_t checked, from, to;
    bool truncated;
  };
  // 35 rows with 25 above the segment. A limit of 10 stops at row 20 with rows left, so it is
  // truncated; a limit of 25 is used up exactly at row 35, where nothing is left, and must not be
  // marked truncated.
  const Case cases[] = {
      {"max rows below the rest", {.from_segment_id = 1, .max_rows = 10}, 10, 11, 20, true},
      {"max rows equal to the rest", {.from_segment_id = 1, .max_rows = 25}, 25, 11, 35, false},
      {"after an event",
       {.start_after_event_id = 30, .start_hash = RowHashOf(30)},
       5,
       31,
       35,
       false},
      {"whole journal", {}, 35, 1, 35, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Run(c.opts);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->checked_rows, c.checked);
    EXPECT_EQ(r->from_event_id, c.from);
    EXPECT_EQ(r->to_event_id, c.to);
    EXPECT_EQ(r->truncated, c.truncated);
  }
  // A start that does not exist is the caller's mistake and ends in an error, not in a violation.
  auto missing = Run({.from_segment_id = 9});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "journalintegrity: segment 9 not found");

  // A passed deadline truncates the walk without an error; a mismatch already met is still
  // reported.
  auto late = Run({.deadline = std::chrono::steady_clock::now()});
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->truncated);
  // No row was read, so no violation was seen and ok stays true. A caller has to look at truncated
  // too before treating the journal as verified.
  EXPECT_TRUE(late->ok);
  EXPECT_EQ(late->checked_rows, 0);
}

TEST_F(VerifyTest, CancelledWalkWithSeenMismatchIsNotClean) {
  // More than two batches of rows, so plenty of the walk is still ahead when it is cancelled after
  // row 1.
  AppendN(1200);
  ASSERT_TRUE(journal_->Exec("UPDATE journal_events SET summary = 'x' WHERE event_id = 1").ok());
  // The source cancels after handing out the bad row, before its successor is judged.
  CancelSource cancel;
  // Overrides WalkHashed because that is what a verification reads rows through; an override of
  // WalkRows would not be reached.
  struct CancellingSource : SQLiteSource {
    CancelSource* cancel;
    CancellingSource(std::shared_ptr<db::Store> db, CancelSource* c)
        : SQLiteSource(std::move(db)), cancel(c) {}
    Status WalkHashed(const CancelToken& ctx, int64_t after, int64_t up_to, int64_t limit,
                      const std::function<Status(const HashedRow&)>& fn) override {
      return SQLiteSource::WalkHashed(ctx, after, up_to, limit, [&](const HashedRow& r) {
        Status st = fn(r);
        // Cancelled after fn has judged row 1, so the mismatch is already held while its kind
        // still waits for row 2. Cancelling before the call could lose the mismatch and test
        // nothing.
        if (r.event_id == 1) cancel->Cancel();
        return st;
      });
    }
  } src(journal_, &cancel);
  auto r = Verify(cancel.token(), src, nullptr, {});
  // Cancellation gives a truncated result, not an error, so that a mismatch already seen reaches
  // the caller.
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->truncated);
  EXPECT_FALSE(r->ok);
  ASSERT_TRUE(r->violation.has_value());
  EXPECT_EQ(r->violation->event_id, 1);
}

// Covers the two opposite write rules: an anchor keeps its first value, a watermark row takes the
// latest one.
TEST_F(VerifyTest, AnchorAndWatermarkWrites) {
  EXPECT_EQ(SaveAnchor(nullptr, {}, "").message(), "journalintegrity: anchor db is not configured");
  ASSERT_TRUE(SaveAnchor(config_.get(), {1, "CTRL-1", 10, "first", 1}, "t1").ok());
  ASSERT_TRUE(SaveAnchor(config_.get(), {1, "CTRL-1", 11, "second", 1}, "t2").ok());
  ASSERT_TRUE(SaveAnchor(config_.get(), {1, "OTHER", 5, "other", 1}, "t3").ok());
  SQLiteAnchors mine(config_, "CTRL-1");
  auto list = mine.Anchors(CancelToken());
  ASSERT_TRUE(list.ok());
  // The second write for segment 1 succeeds but changes nothing, and the anchor of the other
  // serial is filtered out by the reader, so one anchor with root "first" and end 10 is left.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].root_hash, "first");
  EXPECT_EQ((*list)[0].to_event_id, 10);

  SQLiteSource src(journal_);
  auto none = src.LoadWatermark(CancelToken());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->verified_to_event_id, 0);
  // The updated_at passed in is empty and not used; the store sets its own time. Since that time
  // varies, the test checks only that the text has the 24 characters of the expected format.
  ASSERT_TRUE(src.SaveWatermark(CancelToken(), {5, "h5", ""}).ok());
  ASSERT_TRUE(src.SaveWatermark(CancelToken(), {9, "h9", ""}).ok());
  auto w = src.LoadWatermark(CancelToken());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->verified_to_event_id, 9);
  EXPECT_EQ(w->verified_hash, "h9");
  EXPECT_EQ(w->updated_at.size(), std::string("2026-12-16T13:00:00.000Z").size()) << w->updated_at;
}

// A full check leaves one core to the rest of the controller and takes at most kMaxWalks ranges;
// a count asked for is kept within the bound.
TEST(SQLiteSourceTest, WalksLeaveACoreAndStayBounded) {
  // hardware_concurrency may return 0 when the count is unknown; 0 - 1 is then clamped to 1. With
  // 4 cores the result is 3, with 16 it is kMaxWalks, 8.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  EXPECT_EQ(SQLiteSource(nullptr).ConcurrentWalks(),
            std::clamp(cores - 1, 1, SQLiteSource::kMaxWalks));
  EXPECT_EQ(SQLiteSource(nullptr, 1).ConcurrentWalks(), 1);
  EXPECT_EQ(SQLiteSource(nullptr, 3).ConcurrentWalks(), 3);
  EXPECT_EQ(SQLiteSource(nullptr, 100).ConcurrentWalks(), SQLiteSource::kMaxWalks);
}

// The images a verification hashes are written straight from the column bytes; they must be the
// bytes CanonicalImage gives for the same rows read into Rows, whatever the columns hold: every
// field kind, empty and NULL columns, numbers and blobs in text columns, unicode and bytes that are
// not UTF-8, embedded JSON that is refused, refs out of order, tied, more than fit inline, and a
// journal longer than one batch. The tables are made without the journal's constraints, so that
// NULLs and other types can be stored.
TEST(WalkHashedTest, ImagesAreTheOneShotForm) {
  // Compares two ways of making the same bytes. If they ever differed, a row hashed by one path
  // would fail on the other, and an intact journal would be reported as tampered with.
  db::testing::TempStores stores("walk_hashed_test");
  ASSERT_TRUE(stores.ok());
  auto opened = db::Store::Open(stores.File("images.sqlite"));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::shared_ptr<db::Store> db = *opened;
  // The columns have no declared type, so SQLite stores each value as it is bound: the number 77
  // in a text column stays a number instead of becoming text.
  ASSERT_TRUE(db->Exec("CREATE TABLE journal_events (event_id INTEGER PRIMARY KEY, ts_ms, "
                       "controller_serial, category, domain, type_code, severity, result, "
                       "alarm_relevant, actor_type, actor_id, actor_label, summary, context_json, "
                       "changes_json, link_changes_json, session_id, correlation_id, request_id, "
                       "source_service, source_kind, source_topic, row_hash, hash_v); "
                       "CREATE TABLE journal_event_refs (event_id, role, ref_type, ref_id, label)")
                  .ok());
  // Values are bound by position, 24 in the order of the table's columns; a new column has to be
  // added to every insert below.
  const std::string insert =
      "INSERT INTO journal_events VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?)";
  const std::string add_ref = "INSERT INTO journal_event_refs VALUES (?, ?, ?, ?, ?)";
  // Every field set, with escapes, unicode (U+2028 among it) and embedded JSON with white space.
  ASSERT_TRUE(db->Exec(insert, {int64_t(1),
                                int64_t(1765777262500),
                                "CTRL-1",
                                "audit",
                                "iam",
                                "pass.updated",
                                "notice",
                                "ok",
                                int64_t(1),
                                "operator",
                                "7",
                                "админ",
                                "Изменён пропуск \"A&B\"\t<1>\\ \xe2\x80\xa8 ✓",
                                "{\"b\": 1,\n \"a\": \"x<y\u2028\"}",
                                " [ 1 , 2.5e3 ] ",
                                "[{\"op\": \"added\"}]",
                                "s-1",
                                "c-1",
                                "r-1",
                                "svc_back",
                                "http",
                                "api:/api/v1/passes/5",
                                std::string(64, 'a'),
                                int64_t(1)})
                  .ok());
  // The insert order pass, operator, Person differs from both a bytewise order by role (Person,
  // operator, pass) and one that ignores case (operator, pass, Person), so an image that just
  // followed the insert order would show.
  for (const auto& [role, type, id, label] :
       std::initializer_list<std::array<std::string, 4>>{{"pass", "pass", "5", "P-5"},
                                                         {"operator", "operator", "7", "админ"},
                                                         {"Person", "person", "3", ""}})
    ASSERT_TRUE(db->Exec(add_ref, {int64_t(1), role, type, id, label}).ok());
  // Every column but the id NULL.
  ASSERT_TRUE(db->Exec("INSERT INTO journal_events (event_id) VALUES (2)").ok());
  // Every text column empty, no refs.
  ASSERT_TRUE(db->Exec(insert, {int64_t(3), int64_t(0), "", "", "", "", "", "",
                                int64_t(0), "",         "", "", "", "", "", "",
                                "",         "",         "", "", "", "", "", int64_t(1)})
                  .ok());
  // Numbers, a blob and bytes that are not UTF-8 in text columns; refused embedded JSON; refs
  // with NULL, number and tied keys, more than fit inline and not in image order.
  ASSERT_TRUE(db->Exec(insert, {int64_t(4),
                                int64_t(-5),
                                int64_t(77),
                                1.5,
                                db::Blob{"bl\0b"},
                                "\xff\xfe",
                                "\xc3",
                                "ok",
                                int64_t(0),
                                int64_t(9),
                                -0.25,
                                "",
                                "bad \x80 byte",
                                "{\"a\":[1,2,",
                                "nul",
                                "{} {}",
                                nullptr,
                                "",
                                "",
                                "",
                                "",
                                "",
                                std::string(64, 'b'),
                                int64_t(2)})
                  .ok());
  // Roles run from r39 down to r0, so the insert order is the reverse of the numbers, and text
  // order is different again ("r10" comes before "r2"). Every third type and every second id is a
  // number, every fifth label NULL.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(db->Exec(add_ref, {int64_t(4), "r" + std::to_string(39 - i),
                                   i % 3 == 0 ? db::Value(int64_t(i)) : db::Value("t"),
                                   i % 2 == 0 ? db::Value(int64_t(100 - i)) : db::Value("x"),
                                   i % 5 == 0 ? db::Value(nullptr) : db::Value("l")})
                    .ok());
  // These two refs differ only in their label and are inserted with the greater label first, so
  // both ways of making the image must settle the tie alike.
  ASSERT_TRUE(db->Exec(add_ref, {int64_t(4), "tie", "t", "1", "second"}).ok());
  ASSERT_TRUE(db->Exec(add_ref, {int64_t(4), "tie", "t", "1", "first"}).ok());
  ASSERT_TRUE(db->Exec(add_ref, {int64_t(4), nullptr, nullptr, nullptr, nullptr}).ok());
  // More rows than one batch holds, with gaps in the ids and refs on some.
  for (int64_t id = 10; id < 10 + 3 * SQLiteSource::kBatch; id += 1 + id % 3) {
    // The step 1 + id % 3 gives 10, 12, 13, 15, 16, 18 and so on: two ids of every three, 1000
    // rows up to 1509. Code that took the row count for an id distance would go wrong at the gaps.
    ASSERT_TRUE(db->Exec(insert, {id,
                                  id * 1000,
                                  "CTRL-1",
                                  "access",
                                  "door",
                                  "access.granted",
                                  "info",
                                  "granted",
                                  id % 2,
                                  "card",
                                  std::to_string(id),
                                  "Карта",
                                  "Проход №" + std::to_string(id),
                                  "{\"side\":\"in\"}",
                                  "[]",
                                  "[]",
                                  "",
                                  "",
                                  "",
                                  "svc_ctrl",
                                  "mqtt",
                                  "door/1",
                                  std::string(64, 'c'),
                                  int64_t(1)})
                    .ok());
    // Between none and three refs by turns, so rows without refs stand between rows with some. A
    // ref given to the wrong row of the batch would change two images.
    for (int64_t k = 0; k < id % 4; ++k)
      ASSERT_TRUE(db->Exec(add_ref, {id, "door", "door", std::to_string(k), "Дверь"}).ok());
  }

  // The one-shot form from the rows the archive reads, by event id.
  SQLiteSource src(db, 1);
  std::map<int64_t, std::string> want;
  // Stored hash and version of each row, kept beside the images because the images do not show
  // whether a walk handed over the right columns.
  std::map<int64_t, std::pair<std::string, int>> stored;
  ASSERT_TRUE(src.WalkRows(CancelToken(), 0, 0,
                           [&](const Row& r) {
                             want[r.event_id] = *CanonicalImage(r);
                             stored[r.event_id] = {r.row_hash, r.hash_v};
                             return Status::Ok();
                           })
                  .ok());
  // Makes sure the walk really crosses two batch borders: the 1000 generated rows and the four
  // special ones make 1004, just above 2 * 500.
  ASSERT_GT(want.size(), static_cast<size_t>(2 * SQLiteSource::kBatch));
  // The context of row 4 is JSON that breaks off in the middle. It becomes null in the image
  // instead of failing the row, so such a row can still be hashed.
  EXPECT_NE(want[4].find("\"context\":null,"), std::string::npos);

  // The images of a walk (`hashed`: the source's own or the form made from Rows).
  struct RowsForm : SQLiteSource {
    using SQLiteSource::SQLiteSource;
    // Calls the base class version past SQLiteSource's own, so the default that any other source
    // inherits is held to the same bytes.
    Status WalkHashed(const CancelToken& ctx, int64_t after, int64_t up_to, int64_t limit,
                      const std::function<Status(const HashedRow&)>& fn) override {
      return Source::WalkHashed(ctx, after, up_to, limit, fn);
    }
  } rows_form(db, 1);
  // The largest id stands for no upper bound. The default WalkHashed also chooses by it: WalkRows
  // at this value, WalkRange below it, so the calls further down go through both.
  constexpr int64_t kOpen = std::numeric_limits<int64_t>::max();
  // Collects the images of one walk by event id and checks each row on the way. The id, hash and
  // version are compared with what WalkRows gave for the same row.
  auto images = [&](Source& hashed, int64_t after, int64_t up_to, int64_t limit) {
    std::map<int64_t, std::string> got;
    // One hasher for the whole walk, as anything left in it from one row would then spoil the hash
    // of the next.
    RowHasher hasher;
    EXPECT_TRUE(hashed
                    .WalkHashed(CancelToken(), after, up_to, limit,
                                [&](const HashedRow& r) {
                                  std::string image;
                                  // The parts are copied out here because their views end with the
                                  // callback.
                                  for (size_t i = 0; i < r.parts; ++i) image.append(r.image[i]);
                                  EXPECT_EQ(std::string(r.row_hash), stored[r.event_id].first);
                                  EXPECT_EQ(r.hash_v, stored[r.event_id].second);
                                  // Hashing the parts one after another must equal one chain step
                                  // over the joined image, whatever the places where the image is
                                  // cut.
                                  EXPECT_EQ(std::string(hasher.HashImage("prev", r.image, r.parts)),
                                            ChainStep("prev", image));
                                  // emplace refuses an id it already has, so a row handed over
                                  // twice, for instance at a batch border, fails here.
                                  EXPECT_TRUE(got.emplace(r.event_id, std::move(image)).second);
                                  return Status::Ok();
                                })
                    .ok());
    return got;
  };
  // The expected cut of the full set, with the bounds of WalkHashed: `after` is excluded, up_to is
  // included and a limit of 0 means none.
  auto part = [&](int64_t after, int64_t up_to, size_t limit) {
    std::map<int64_t, std::string> out;
    for (auto it = want.upper_bound(after); it != want.end() && it->first <= up_to; ++it) {
      if (limit > 0 && out.size() == limit) break;
      out.insert(*it);
    }
    return out;
  };
  // Upper bound, limit and both together. A limit of 2 after row 1 gives rows 2 and 3. Between 2
  // and 900 there are 596 rows, more than one batch but fewer than the limit of 600, so there the
  // upper bound must end the walk. A start above the last id gives no rows and no error.
  for (Source* hashed : std::initializer_list<Source*>{&src, &rows_form}) {
    EXPECT_EQ(images(*hashed, 0, kOpen, 0), want);
    EXPECT_EQ(images(*hashed, 3, 700, 0), part(3, 700, 0));
    EXPECT_EQ(images(*hashed, 1, kOpen, 2), part(1, kOpen, 2));
    EXPECT_EQ(images(*hashed, 2, 900, 600), part(2, 900, 600));
    EXPECT_TRUE(images(*hashed, 5000, kOpen, 0).empty());
  }
}

// Without a row limit the walk is checked in ranges on threads of their own (four here, over
// 20000 rows: (0,5000], (5000,10000], (10000,15000] and the rest). Every case tampers with a copy
// of one journal, at the edges of those ranges above all, and the ranges must give exactly what
// one walk gives: the verdict, the counters and the violation's kind, position and hashes.
class VerifyRangesTest : public ::testing::Test {
 protected:
  // Exactly enough rows for four ranges of the smallest allowed size.
  static constexpr int64_t kRows = 4 * kMinRowsPerWalk;

  // Built once for the whole suite, because appending 20000 rows for each test would be slow.
  // Tests must not change this journal; they tamper with copies.
  static void SetUpTestSuite() {
    stores_ = std::make_unique<db::testing::TempStores>("verify_ranges_test");
    auto j = stores_->Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    auto s = journalapi::Server::New(*j, stores_->Path("journals"), "", "CTRL-1");
    ASSERT_TRUE(s.ok()) << s.status().message();
    // The outer loop has no step of its own: the inner one advances i while it fills a batch of at
    // most kMaxBatch events.
    for (int64_t i = 0; i < kRows;) {
      std::vector<journalapi::EventInput> batch;
      for (; i < kRows && batch.size() < journalapi::Server::kMaxBatch; ++i) {
        journalapi::EventInput in;
        in.type_code = "person.updated";
        in.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000 + i));
        in.summary = "Изменена персона " + std::to_string(i);
        in.refs = {{"person", "person", std::to_string(i), "P"},
                   {"operator", "operator", "1", "admin"}};
        batch.push_back(std::move(in));
      }
      // AppendBatch gives one status per event, so each is checked; a single refused event would
      // shift the ids that the cases name.
      for (const Status& st : (*s)->AppendBatch(CancelToken(), std::move(batch)))
        ASSERT_TRUE(st.ok()) << st.message();
    }
    // One segment that ends on the edge of the second range.
    ASSERT_TRUE((*j)->Exec("INSERT INTO journal_segments (from_event_id, to_event_id, from_ts_ms, "
                           "to_ts_ms, count, prev_segment_root, root_hash, hash_v) SELECT 1, "
                           "10000, 0, 0, 10000, (SELECT genesis_hash FROM journal_chain_header), "
                           "(SELECT row_hash FROM journal_events WHERE event_id = 10000), 1")
                    .ok());
    // Set last, so it stays null when a step above failed.
    master_ = *j;
  }
  // The store is let go before the object that owns its directory.
  static void TearDownTestSuite() {
    master_.reset();
    stores_.reset();
  }

  // A copy of the journal to tamper with.
  std::shared_ptr<db::Store> Copy() {
    // A new number for each copy, since VACUUM INTO refuses a target file that already has
    // content.
    const std::string path = stores_->File("case" + std::to_string(++copies_) + ".sqlite");
    EXPECT_TRUE(master_->Exec("VACUUM INTO ?", {path}).ok());
    auto copy = db::Store::Open(path);
    EXPECT_TRUE(copy.ok()) << copy.status().message();
    return copy.ok() ? *copy : nullptr;
  }

  static inline std::unique_ptr<db::testing::TempStores> stores_;
  static inline std::shared_ptr<db::Store> master_;
  static inline int copies_ = 0;
};

// The JSON form covers the verdict, the counters and whether there is a violation at all. The last
// verified hash is not part of it and is compared separately.
void ExpectSameResult(const Result<VerifyResult>& one, const Result<VerifyResult>& ranges) {
  ASSERT_TRUE(one.ok()) << one.status().message();
  ASSERT_TRUE(ranges.ok()) << ranges.status().message();
  EXPECT_EQ(ResultToJson(*ranges).dump(), ResultToJson(*one).dump());
  EXPECT_EQ(ranges->last_verified_hash, one->last_verified_hash);
  // Entered only when both have a violation; if just one has, the JSON comparison above has
  // already failed.
  if (one->violation && ranges->violation) {
    EXPECT_EQ(ranges->violation->expected, one->violation->expected);
    EXPECT_EQ(ranges->violation->actual, one->violation->actual);
  }
}

// Each case runs the same copy through one walk and through four, then checks the result against
// fixed values too, so that both being wrong in the same way is noticed.
TEST_F(VerifyRangesTest, RangesReportWhatOneWalkReports) {
  struct Case {
    std::string name;
    std::string tamper;  // SQL run on the copy
    std::string kind;    // "" for a clean journal
    int64_t event_id;
    std::string detail;
  };
  // The edges matter because a mismatch gets its kind from the next row. Row 5000 ends the first
  // range, so that range has to read row 5001 to learn that it still fits and the kind is "row".
  // With 15000 and 15001 both edited the successor fails too and the kind is "chain", although the
  // two rows belong to different ranges.
  const Case cases[] = {
      {"clean", "", "", 0, ""},
      {"edited last row of a range",
       "UPDATE journal_events SET summary = 'x' WHERE event_id = 5000", "row", 5000,
       "row hash mismatch"},
      {"edited first row of a range",
       "UPDATE journal_events SET summary = 'x' WHERE event_id = 5001", "row", 5001,
       "row hash mismatch"},
      {"edited newest row", "UPDATE journal_events SET summary = 'x' WHERE event_id = 20000", "row",
       20000, "row hash mismatch"},
      {"replaced hash of a range's last row",
       "UPDATE journal_events SET row_hash = '" + std::string(64, 'a') + "' WHERE event_id = 15000",
       "chain", 15000, "row hash mismatch"},
      {"edited rows on both sides of an edge",
       "UPDATE journal_events SET summary = 'x' WHERE event_id IN (15000, 15001)", "chain", 15000,
       "row hash mismatch"},
      {"deleted last row of a range", "DELETE FROM journal_events WHERE event_id = 5000", "row",
       5001, "row hash mismatch"},
      {"deleted first row of a range", "DELETE FROM journal_events WHERE event_id = 15001", "row",
       15002, "row hash mismatch"},
      {"bad rows in two ranges: the lower one counts",
       "UPDATE journal_events SET summary = 'x' WHERE event_id IN (5002, 15003)", "row", 5002,
       "row hash mismatch"},
      {"unsupported hash version on a range's first row",
       "UPDATE journal_events SET hash_v = 2 WHERE event_id = 10001", "row", 10001,
       "missing row hash or unsupported hash_v=2"},
      {"segment count not matching its live rows", "UPDATE journal_segments SET count = 9999",
       "segment", 0, "segment holds 10000 live rows but was sealed with 9999"},
      {"segment root not matching the row on a range's edge",
       "UPDATE journal_segments SET root_hash = '" + std::string(64, 'b') + "'", "segment", 10000,
       "segment root does not match row hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Copy();
    ASSERT_NE(db, nullptr);
    if (!c.tamper.empty()) {
      ASSERT_TRUE(db->Exec(c.tamper).ok()) << c.tamper;
    }
    // The count is given explicitly, so the comparison does not depend on the cores of the
    // machine.
    SQLiteSource one(db, 1), four(db, 4);
    auto a = Verify(CancelToken(), one, nullptr, {});
    auto b = Verify(CancelToken(), four, nullptr, {});
    ExpectSameResult(a, b);
    ASSERT_TRUE(b.ok());
    if (c.kind.empty()) {
      EXPECT_TRUE(b->ok);
      EXPECT_EQ(b->checked_rows, kRows);
      EXPECT_EQ(b->to_event_id, kRows);
      continue;
    }
    ASSERT_TRUE(b->violation.has_value());
    EXPECT_EQ(b->violation->kind, c.kind);
    EXPECT_EQ(b->violation->event_id, c.event_id);
    EXPECT_EQ(b->violation->detail, c.detail);
    db->Close();
  }

  // A deadline already passed truncates every range at its first row, as it does one walk.
  auto db = Copy();
  ASSERT_NE(db, nullptr);
  SQLiteSource one(db, 1), four(db, 4);
  // One fixed time point, taken before both checks, so both start with the deadline behind them.
  const Options late{.deadline = std::chrono::steady_clock::now()};
  auto a = Verify(CancelToken(), one, nullptr, late);
  auto b = Verify(CancelToken(), four, nullptr, late);
  ExpectSameResult(a, b);
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->truncated);
  EXPECT_EQ(b->checked_rows, 0);
}

// A range that does not start on the row the range before it ended with (the journal changed
// between their reads) is not taken: one walk checks the journal again.
TEST_F(VerifyRangesTest, RangesThatDoNotLinkAreCheckedAgainInOneWalk) {
  // Imitates a journal that changed between the reads of two ranges by falsifying what one range
  // is told about the row below it.
  struct MovedLinks : SQLiteSource {
    using SQLiteSource::SQLiteSource;
    Result<std::pair<int64_t, std::string>> LastRowUpTo(const CancelToken& ctx, int64_t after,
                                                        int64_t up_to) override {
      auto last = SQLiteSource::LastRowUpTo(ctx, after, up_to);
      // Only the edge at 10000 is touched: the third range starts on a hash that the second, which
      // read the real row 10000, did not end with. If the ranges were joined regardless, the
      // intact row 10001 would be reported as a mismatch.
      if (last.ok() && up_to == 10000) last->second = std::string(64, 'c');
      return last;
    }
  } src(master_, 4);
  auto r = Verify(CancelToken(), src, nullptr, {});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->violation.has_value());
  // Exactly kRows: the counters of the dropped ranges must not be added to those of the walk that
  // replaces them.
  EXPECT_EQ(r->checked_rows, kRows);
}

}  // namespace
}  // namespace acs::journalintegrity
