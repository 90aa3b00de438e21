// Verification over a real journal store written by the journal server and a real configuration
// store holding the anchors: one table of tampering cases, each reported with its kind and
// position; plus the limits, the start options and the write helpers.
#include "svc_back/internal/journalintegrity/verify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::journalintegrity {
namespace {

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    auto j = stores_.Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    journal_ = *j;
    auto c = stores_.Open("config");
    ASSERT_TRUE(c.ok()) << c.status().message();
    config_ = *c;
    auto s = journal::Server::New(journal_, stores_.Path("journals"), "", "CTRL-1");
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(s).value();
  }
  void TearDown() override {
    server_.reset();
    journal_->Close();
    config_->Close();
  }

  void AppendN(int n) {
    for (int i = 0; i < n; ++i) {
      journal::EventInput in;
      in.type_code = "person.updated";
      in.timestamp =
          std::chrono::system_clock::time_point(std::chrono::milliseconds(1000000 + ++appended_));
      in.summary = "Изменена персона " + std::to_string(appended_);
      in.refs = {{"person", "person", std::to_string(appended_), "P"},
                 {"operator", "operator", "1", "admin"}};
      ASSERT_TRUE(server_->AppendEvent(CancelToken(), std::move(in)).ok());
    }
  }
  std::string RowHashOf(int64_t id) {
    auto r = journal_->QueryRow("SELECT row_hash FROM journal_events WHERE event_id = ?", {id});
    return r.ok() && r->has_value() ? (*r)->Text(0) : "";
  }
  // A segment of the events (after, to], linked on the previous segment (or the genesis hash).
  void Seal(int64_t after, int64_t to) {
    auto prev = journal_->QueryRow(
        "SELECT coalesce((SELECT root_hash FROM journal_segments ORDER BY segment_id DESC LIMIT "
        "1), "
        "(SELECT genesis_hash FROM journal_chain_header WHERE id = 1))");
    ASSERT_TRUE(prev.ok());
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
  void AnchorAll() {
    SQLiteSource src(journal_);
    auto segs = src.Segments(CancelToken());
    ASSERT_TRUE(segs.ok());
    for (const auto& s : *segs)
      ASSERT_TRUE(SaveAnchor(config_.get(), {s.segment_id, "CTRL-1", s.to_event_id, s.root_hash, 1},
                             s.sealed_at)
                      .ok());
  }
  Result<VerifyResult> Run(Options opts = {}, bool with_anchors = true) {
    SQLiteSource src(journal_);
    SQLiteAnchors anchors(config_, "CTRL-1");
    return Verify(CancelToken(), src, with_anchors ? &anchors : nullptr, opts);
  }

  db::testing::TempStores stores_{"verify_test"};
  std::shared_ptr<db::Store> journal_, config_;
  std::unique_ptr<journal::Server> server_;
  int64_t appended_ = 0;
};

TEST_F(VerifyTest, CleanJournalVerifiesWithCounters) {
  auto empty = Run();
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_TRUE(empty->ok);
  EXPECT_EQ(empty->checked_rows, 0);
  EXPECT_EQ(empty->segments_checked, 0);

  AppendN(30);
  Seal(0, 10);
  Seal(10, 20);
  AnchorAll();
  Seal(20, 25);
  auto r = Run();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->violation.has_value());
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
  EXPECT_FALSE(j.contains("lastVerifiedHash"));
  EXPECT_EQ(j["checkedRows"], 30);
}

// Each case tampers with a journal of 30 rows (segments (0,10], (10,20] anchored, rows 21..30
// live).
struct TamperCase {
  std::string name;
  std::function<void(VerifyTest*, db::Store& journal, db::Store& config)> tamper;
  std::string kind;
  int64_t event_id;
  int64_t segment_id;
  std::string detail;
};

class VerifyTamperTest : public VerifyTest, public ::testing::WithParamInterface<TamperCase> {};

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
  if (c.detail == "row hash mismatch") {
    EXPECT_EQ(r->violation->actual, RowHashOf(c.event_id));
    EXPECT_NE(r->violation->expected, r->violation->actual);
    EXPECT_LT(r->to_event_id, c.event_id);
  }
}

void Exec(db::Store& s, const std::string& sql) { ASSERT_TRUE(s.Exec(sql).ok()) << sql; }

const std::string kOtherHash(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyTamperTest,
    ::testing::Values(
        TamperCase{"EditedRow",
                   [](auto*, auto& j, auto&) {
                     Exec(j, "UPDATE journal_events SET summary = 'x' WHERE event_id = 24");
                   },
                   "row", 24, 0, "row hash mismatch"},
        TamperCase{"EditedNewestRow",
                   [](auto*, auto& j, auto&) {
                     Exec(j, "UPDATE journal_events SET summary = 'x' WHERE event_id = 30");
                   },
                   "row", 30, 0, "row hash mismatch"},
        TamperCase{"EditedRef",
                   [](auto*, auto& j, auto&) {
                     Exec(j,
                          "UPDATE journal_event_refs SET label = 'y' WHERE event_id = 22 AND role "
                          "= 'person'");
                   },
                   "row", 22, 0, "row hash mismatch"},
        TamperCase{"DeletedRow",
                   [](auto*, auto& j, auto&) {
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
                     Exec(j, "UPDATE journal_events SET row_hash = '" + kOtherHash +
                                 "' WHERE event_id = 27");
                   },
                   "chain", 27, 0, "row hash mismatch"},
        TamperCase{"UnsupportedHashVersion",
                   [](auto*, auto& j, auto&) {
                     Exec(j, "UPDATE journal_events SET hash_v = 2 WHERE event_id = 21");
                   },
                   "row", 21, 0, "missing row hash or unsupported hash_v=2"},
        TamperCase{"EditedSealedRow",
                   [](auto*, auto& j, auto&) {
                     Exec(j, "UPDATE journal_events SET summary = 'x' WHERE event_id = 5");
                   },
                   "row", 5, 0, "row hash mismatch"},
        TamperCase{"TruncatedTail",
                   [](auto*, auto& j, auto&) {
                     Exec(j, "DELETE FROM journal_events WHERE event_id > 15");
                   },
                   "segment", 0, 2,
                   "sealed segment ends at event 20 beyond journal head 15 (truncated tail?)"},
        TamperCase{"EditedSegmentRoot",
                   [](auto*, auto& j, auto&) {
                     Exec(j, "UPDATE journal_segments SET root_hash = '" + kOtherHash +
                                 "' WHERE segment_id = 1");
                   },
                   "segment", 0, 2, "segment prev root does not link"},
        TamperCase{"EditedLastSegmentRoot",
                   [](auto*, auto& j, auto&) {
                     Exec(j, "UPDATE journal_segments SET root_hash = '" + kOtherHash +
                                 "' WHERE segment_id = 2");
                   },
                   "anchor", 0, 2, "segment root differs from anchor"},
        TamperCase{"EditedAnchor",
                   [](auto*, auto&, auto& c) {
                     Exec(c, "UPDATE journal_segment_anchors SET root_hash = '" + kOtherHash +
                                 "' WHERE segment_id = 1");
                   },
                   "anchor", 0, 1, "segment root differs from anchor"},
        TamperCase{"RewrittenSegmentsAndAnchorLeft",
                   [](auto*, auto& j, auto&) {
                     Exec(j, "DELETE FROM journal_segments WHERE segment_id = 2");
                   },
                   "anchor", 0, 2, "anchored segment missing from journal (tail rewrite?)"},
        TamperCase{"LiveRowInPrunedRange",
                   [](auto*, auto& j, auto&) {
                     Exec(j,
                          "DELETE FROM journal_events WHERE event_id <= 10 AND event_id <> 7;"
                          "UPDATE journal_segments SET archived_at = 'x', pruned_at = 'x' WHERE "
                          "segment_id = 1");
                   },
                   "segment", 7, 1, "live row 7 inside pruned segment range (ends at 10)"},
        TamperCase{"PrunedAfterLive",
                   [](auto*, auto& j, auto&) {
                     Exec(j, "UPDATE journal_segments SET pruned_at = 'x' WHERE segment_id = 2");
                   },
                   "segment", 0, 2,
                   "pruned segment after a live segment (archived gap must be a prefix)"},
        TamperCase{"HeaderRemoved",
                   [](auto*, auto& j, auto&) { Exec(j, "DELETE FROM journal_chain_header"); },
                   "chain", 0, 0, "chain header missing for non-empty journal"},
        TamperCase{"FreshJournalWithAnchors",
                   [](auto*, auto& j, auto&) {
                     Exec(j,
                          "DELETE FROM journal_events; DELETE FROM journal_segments; DELETE FROM "
                          "journal_chain_header");
                   },
                   "anchor", 0, 1, "anchors exist but journal is empty (tail rewrite?)"}),
    [](const ::testing::TestParamInfo<TamperCase>& i) { return i.param.name; });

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
  EXPECT_EQ(r->violation->expected, RowHashOf(10));
  EXPECT_EQ(r->violation->actual, kOtherHash);
  EXPECT_EQ(r->violation->detail, "segment root does not match row hash");
}

TEST_F(VerifyTest, LimitsAndStartPoints) {
  AppendN(35);
  Seal(0, 10);
  struct Case {
    std::string name;
    Options opts;
    int64_t checked, from, to;
    bool truncated;
  };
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
  auto missing = Run({.from_segment_id = 9});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "journalintegrity: segment 9 not found");

  // A passed deadline truncates the walk without an error; a mismatch already met is still
  // reported.
  auto late = Run({.deadline = std::chrono::steady_clock::now()});
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->truncated);
  EXPECT_TRUE(late->ok);
  EXPECT_EQ(late->checked_rows, 0);
}

TEST_F(VerifyTest, CancelledWalkWithSeenMismatchIsNotClean) {
  AppendN(1200);
  ASSERT_TRUE(journal_->Exec("UPDATE journal_events SET summary = 'x' WHERE event_id = 1").ok());
  // The source cancels after handing out the bad row, before its successor is judged.
  CancelSource cancel;
  struct CancellingSource : SQLiteSource {
    CancelSource* cancel;
    CancellingSource(std::shared_ptr<db::Store> db, CancelSource* c)
        : SQLiteSource(std::move(db)), cancel(c) {}
    Status WalkRows(const CancelToken& ctx, int64_t after, int64_t limit,
                    const std::function<Status(const Row&)>& fn) override {
      return SQLiteSource::WalkRows(ctx, after, limit, [&](const Row& r) {
        Status st = fn(r);
        if (r.event_id == 1) cancel->Cancel();
        return st;
      });
    }
  } src(journal_, &cancel);
  auto r = Verify(cancel.token(), src, nullptr, {});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->truncated);
  EXPECT_FALSE(r->ok);
  ASSERT_TRUE(r->violation.has_value());
  EXPECT_EQ(r->violation->event_id, 1);
}

TEST_F(VerifyTest, AnchorAndWatermarkWrites) {
  EXPECT_EQ(SaveAnchor(nullptr, {}, "").message(), "journalintegrity: anchor db is not configured");
  ASSERT_TRUE(SaveAnchor(config_.get(), {1, "CTRL-1", 10, "first", 1}, "t1").ok());
  ASSERT_TRUE(SaveAnchor(config_.get(), {1, "CTRL-1", 11, "second", 1}, "t2").ok());
  ASSERT_TRUE(SaveAnchor(config_.get(), {1, "OTHER", 5, "other", 1}, "t3").ok());
  SQLiteAnchors mine(config_, "CTRL-1");
  auto list = mine.Anchors(CancelToken());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].root_hash, "first");
  EXPECT_EQ((*list)[0].to_event_id, 10);

  SQLiteSource src(journal_);
  auto none = src.LoadWatermark(CancelToken());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->verified_to_event_id, 0);
  ASSERT_TRUE(src.SaveWatermark(CancelToken(), {5, "h5", ""}).ok());
  ASSERT_TRUE(src.SaveWatermark(CancelToken(), {9, "h9", ""}).ok());
  auto w = src.LoadWatermark(CancelToken());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->verified_to_event_id, 9);
  EXPECT_EQ(w->verified_hash, "h9");
  EXPECT_EQ(w->updated_at.size(), std::string("2026-12-16T13:00:00.000Z").size()) << w->updated_at;
}

// Without a row limit the walk is checked in ranges on threads of their own (four here, over
// 20000 rows: (0,5000], (5000,10000], (10000,15000] and the rest). Every case tampers with a copy
// of one journal, at the edges of those ranges above all, and the ranges must give exactly what
// one walk gives: the verdict, the counters and the violation's kind, position and hashes.
class VerifyRangesTest : public ::testing::Test {
 protected:
  static constexpr int64_t kRows = 4 * kMinRowsPerWalk;

  static void SetUpTestSuite() {
    stores_ = std::make_unique<db::testing::TempStores>("verify_ranges_test");
    auto j = stores_->Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    auto s = journal::Server::New(*j, stores_->Path("journals"), "", "CTRL-1");
    ASSERT_TRUE(s.ok()) << s.status().message();
    for (int64_t i = 0; i < kRows;) {
      std::vector<journal::EventInput> batch;
      for (; i < kRows && batch.size() < journal::Server::kMaxBatch; ++i) {
        journal::EventInput in;
        in.type_code = "person.updated";
        in.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1000 + i));
        in.summary = "Изменена персона " + std::to_string(i);
        in.refs = {{"person", "person", std::to_string(i), "P"},
                   {"operator", "operator", "1", "admin"}};
        batch.push_back(std::move(in));
      }
      for (const Status& st : (*s)->AppendBatch(CancelToken(), std::move(batch)))
        ASSERT_TRUE(st.ok()) << st.message();
    }
    // One segment that ends on the edge of the second range.
    ASSERT_TRUE((*j)->Exec("INSERT INTO journal_segments (from_event_id, to_event_id, from_ts_ms, "
                           "to_ts_ms, count, prev_segment_root, root_hash, hash_v) SELECT 1, "
                           "10000, 0, 0, 10000, (SELECT genesis_hash FROM journal_chain_header), "
                           "(SELECT row_hash FROM journal_events WHERE event_id = 10000), 1")
                    .ok());
    master_ = *j;
  }
  static void TearDownTestSuite() {
    master_.reset();
    stores_.reset();
  }

  // A copy of the journal to tamper with.
  std::shared_ptr<db::Store> Copy() {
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

void ExpectSameResult(const Result<VerifyResult>& one, const Result<VerifyResult>& ranges) {
  ASSERT_TRUE(one.ok()) << one.status().message();
  ASSERT_TRUE(ranges.ok()) << ranges.status().message();
  EXPECT_EQ(ResultToJson(*ranges).dump(), ResultToJson(*one).dump());
  EXPECT_EQ(ranges->last_verified_hash, one->last_verified_hash);
  if (one->violation && ranges->violation) {
    EXPECT_EQ(ranges->violation->expected, one->violation->expected);
    EXPECT_EQ(ranges->violation->actual, one->violation->actual);
  }
}

TEST_F(VerifyRangesTest, RangesReportWhatOneWalkReports) {
  struct Case {
    std::string name;
    std::string tamper;  // SQL run on the copy
    std::string kind;    // "" for a clean journal
    int64_t event_id;
    std::string detail;
  };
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
  struct MovedLinks : SQLiteSource {
    using SQLiteSource::SQLiteSource;
    Result<std::pair<int64_t, std::string>> LastRowUpTo(const CancelToken& ctx, int64_t after,
                                                        int64_t up_to) override {
      auto last = SQLiteSource::LastRowUpTo(ctx, after, up_to);
      if (last.ok() && up_to == 10000) last->second = std::string(64, 'c');
      return last;
    }
  } src(master_, 4);
  auto r = Verify(CancelToken(), src, nullptr, {});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->ok);
  EXPECT_FALSE(r->violation.has_value());
  EXPECT_EQ(r->checked_rows, kRows);
}

}  // namespace
}  // namespace acs::journalintegrity
