// Primitives of the journal hash chain: the hashed record of one journal row (Row), its canonical
// byte image, the chain step and the chain's genesis value.
//
// Every journal row stores the SHA-256 of the previous row's hash, a line feed and its own
// canonical image, so an edit, deletion or insertion anywhere breaks the chain from that point on.
// The append path, verification, archive files and archive viewing all produce the image with
// CanonicalImage, so the image format is byte-exact and must never change for hash version 1:
//   - one JSON object, 23 members always present, no white space, in this order: eventId, tsMs,
//     controllerSerial, category, domain, typeCode, severity, result, alarmRelevant, actorType,
//     actorId, actorLabel, summary, context, changes, linkChanges, refs, sessionId, correlationId,
//     requestId, sourceService, sourceKind, sourceTopic;
//   - strings escaped only as: \" \\ \b \f \n \r \t, other bytes below 0x20 as \u00xx, "<" ">" "&"
//     as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, each byte of invalid UTF-8 as
//     \ufffd; everything else (including "/" and 0x7F) as its UTF-8 bytes;
//   - the three embedded JSON texts (context, changes, link changes) are inserted as stored with
//     white space outside strings removed and the same HTML and line-separator rewrites; a text
//     that is empty or not exactly one valid JSON value (nesting at most 10000) becomes null;
//   - refs sorted by role, type, id (byte order), each {"role","type","id","label"}.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/digest/digest.h"
#include "common/status/status.h"

namespace acs::journalintegrity {

inline constexpr int kHashVersion = 1;

struct RowRef {
  std::string role;
  std::string type;
  std::string id;
  std::string label;
};

// The stored scalar columns of one journal row, shared by the hashed record below and by the
// journal's event record; with views for Text, the same columns of a row read in place.
template <class Text>
struct BasicRowColumns {
  int64_t event_id = 0;
  int64_t ts_ms = 0;
  Text controller_serial;
  Text category;
  Text domain;
  Text type_code;
  Text severity;
  Text result;
  bool alarm_relevant = false;
  Text actor_type;
  Text actor_id;
  Text actor_label;
  Text summary;
  Text session_id;
  Text correlation_id;
  Text request_id;
  Text source_service;
  Text source_kind;
  Text source_topic;
};
using RowColumns = BasicRowColumns<std::string>;

// The hashed record of one row: the scalar columns, the three embedded JSON texts and the refs.
struct Row : RowColumns {
  std::string context_json;
  std::string changes_json;
  std::string link_changes_json;
  std::vector<RowRef> refs;
  // Stored values of the row; not part of the image.
  std::string row_hash;
  int hash_v = 0;
};

// The hashed fields of one row as views (of a statement's columns, say), for images written
// without first copying the fields into a Row.
struct RowFieldsView : BasicRowColumns<std::string_view> {
  std::string_view context_json;
  std::string_view changes_json;
  std::string_view link_changes_json;
};

struct RefView {
  std::string_view role;
  std::string_view type;
  std::string_view id;
  std::string_view label;
};

// The chain seed: 21 ASCII bytes naming the chain format and version, ending with a line feed.
inline constexpr std::string_view kChainSeed = "vlx-journal-chain.v1\n";

// 64 lower-case hex digits of SHA-256(seed || serial || "\n" || decimal hash_v).
std::string GenesisHash(std::string_view controller_serial, int hash_v);

// The canonical image of `r` (see the file comment). Fails only if an image cannot be written,
// which the null rule for embedded JSON makes unreachable; the error names the event id.
Result<std::string> CanonicalImage(const Row& r);
// The same image appended to `out`.
Status AppendCanonicalImage(std::string& out, const Row& r);

// The image in three parts, for sources that read a row's refs apart from its other columns: the
// head (from the opening brace to the bracket that opens the refs), the refs and the tail (from the
// bracket that closes the refs to the closing brace). Head, refs and tail laid end to end are the
// bytes of CanonicalImage. AppendImageRefs puts `refs` in image order first (in place, and only
// when they are not in that order already).
void AppendImageHead(std::string& out, const RowFieldsView& r);
void AppendImageRefs(std::string& out, const RefView** refs, size_t n);
void AppendImageTail(std::string& out, const RowFieldsView& r);
// The head and the tail written at `at`, for buffers of the caller's own: `at` must have room for
// ImageHeadBound (ImageTailBound) bytes, at least as many as are written; each returns the end of
// what it wrote.
size_t ImageHeadBound(const RowFieldsView& r);
char* WriteImageHead(char* at, const RowFieldsView& r);
size_t ImageTailBound(const RowFieldsView& r);
char* WriteImageTail(char* at, const RowFieldsView& r);
// `s` written at `at` (room for s.size() bytes); returns the end of what it wrote. An empty view
// (a NULL column's) may have no data pointer, which memcpy must not be given.
inline char* WriteBytes(char* at, std::string_view s) {
  if (!s.empty()) std::memcpy(at, s.data(), s.size());
  return at + s.size();
}

// Reads a row back from an image: unknown keys ignored, absent keys leave fields empty, embedded
// JSON values are taken as their exact bytes (null gives ""). Error "journalintegrity: parse image:
// ..." for text that is not one JSON object or a member of the wrong type.
Result<Row> ParseImage(std::string_view image);

// 64 lower-case hex digits of SHA-256(prev_hex || "\n" || image).
std::string ChainStep(std::string_view prev_hex, std::string_view image);

// ChainStep(prev_hex, CanonicalImage(r)); row_hash and hash_v of `r` are ignored.
Result<std::string> RowHash(std::string_view prev_hex, const Row& r);

// RowHash for long walks: the image and the digest are made in buffers of its own that are kept
// from row to row, so a warm hasher allocates nothing per row. One hasher per thread.
class RowHasher {
 public:
  RowHasher() = default;
  RowHasher(const RowHasher&) = delete;
  RowHasher& operator=(const RowHasher&) = delete;
  // The row hash of `r` on prev_hex, valid until the next call.
  Result<std::string_view> Hash(std::string_view prev_hex, const Row& r);
  // ChainStep(prev_hex, image) of an image given in consecutive parts, valid until the next call.
  std::string_view HashImage(std::string_view prev_hex, const std::string_view* parts, size_t n);

 private:
  std::string image_;
  std::string hex_;
};

// Lower-case hex SHA-256 of arbitrary bytes.
using digest::Sha256Hex;

// Appends `s` to `out` as a quoted JSON string with the image's escaping rules.
void AppendImageString(std::string& out, std::string_view s);

// Validates `text` as exactly one JSON value (optional surrounding white space, depth <= 10000,
// no raw control bytes in strings, bytes >= 0x80 accepted as they are). On success appends the
// compacted, HTML-escaped form to `out` and returns true; otherwise leaves `out` unchanged.
bool AppendEmbeddedJSON(std::string& out, std::string_view text);

}  // namespace acs::journalintegrity
