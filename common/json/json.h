// The JSON tree type, the one wire writer and the request-body readers of this system.
//
// Writing: every JSON text the system sends or hashes (HTTP answers, MQTT payloads, hashed forms)
// comes from Write/Append, so the bytes are the same everywhere:
//   - compact, no white space, no trailing line feed;
//   - object members in the order the tree holds them (records: insert members in declared order);
//     maps whose keys must come out in ascending byte order are built with SortedObject/FromMap, or
//     the whole value is written with WriteOptions{.sort_keys = true};
//   - strings: \" \\ \b \f \n \r \t, other control characters as \u00XX, "<" ">" "&" as \u003c
//     \u003e \u0026, U+2028 U+2029 as \u2028 \u2029, each invalid UTF-8 byte as \ufffd;
//   - integers as integers; doubles in the shortest form that reads back to the same value, whole
//     values without ".0", plain decimal for magnitudes in [1e-6, 1e21), exponent form outside
//     ("1e+21", "1e-7", "1.5e-10"); negative zero as "-0";
//   - null and [] stay as the tree holds them.
// NaN and infinities (and binary or discarded values) cannot be written: TryWrite fails, Write
// returns "" and Append appends nothing.
//
// Reading: ParseFirst/Parse build a Json tree (members in document order; a repeated member keeps
// its first position and its last value). Invalid UTF-8 inside the text is read as U+FFFD.
// Nesting deeper than kMaxDepth levels is refused, so every recursive walk over a decoded tree
// (writing, copying, comparing, flattening) stays far inside a thread's stack.
//
// All free functions are safe from any thread. An ObjectReader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json_fwd.h"
#include "common/status/status.h"

namespace acs::json {

// Deepest nesting of arrays and objects the readers accept.
inline constexpr int kMaxDepth = 256;

struct WriteOptions {
  // Writes the members of every object (at every depth) in ascending byte order of their keys.
  bool sort_keys = false;
};

// The wire form of v, or "" when v holds a value that cannot be written.
std::string Write(const Json& v, const WriteOptions& options = {});

// Appends the wire form of v to out; on failure out is left as it was.
void Append(std::string& out, const Json& v, const WriteOptions& options = {});

// The wire form of v, or kInvalidArgument "json: unsupported value: NaN" (or "+Inf", "-Inf") /
// "json: unsupported type: binary".
Result<std::string> TryWrite(const Json& v, const WriteOptions& options = {});

// An object whose members are in ascending byte order of their keys; a repeated key keeps the
// last value.
Json SortedObject(std::initializer_list<std::pair<std::string, Json>> members);

// An object with the map's members (already in ascending byte order).
Json FromMap(const std::map<std::string, Json>& members);

// Reads the first JSON value of text; anything after it is neither read nor checked. Errors
// (kInvalidArgument): "unexpected end of JSON input" for empty, blank or truncated text,
// "invalid JSON: parse error at line L, column C: ..." for other syntax errors, "json: exceeded
// max depth".
Result<Json> ParseFirst(std::string_view text);

// Reads text that must hold exactly one JSON value (white space around it allowed). Same errors
// as ParseFirst, plus a syntax error for text after the value.
Result<Json> Parse(std::string_view text);

// The values of a JSON text as they are read, for documents too large to hold as a tree (the
// permission slice): no tree is built, the handler keeps what it needs. Members come in document
// order, repeated member names included (nothing is merged); each string and key is handed over
// to be taken.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void Null() = 0;
  virtual void Bool(bool v) = 0;
  virtual void Int(int64_t v) = 0;    // a negative integer
  virtual void Uint(uint64_t v) = 0;  // a non-negative integer
  virtual void Double(double v) = 0;  // a number with a fraction or an exponent
  virtual void String(std::string&& v) = 0;
  virtual void BeginObject() = 0;
  virtual void Key(std::string&& k) = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
};

// Reads the first JSON value of text into the handler, with the text rules of ParseFirst (invalid
// UTF-8 read as U+FFFD, the nesting limit) and its errors. After an error the handler has seen
// the values before it.
Status ReadFirst(std::string_view text, EventHandler& handler);

// ParseFirst for a request body: a body that is empty or only white space fails with "EOF", the
// end-of-input text every request decoder answers.
Result<Json> ParseBody(std::string_view body);

// kInvalidArgument "json: duplicate field \"SCOPE\"" when two members of the object `value` have
// names that differ only in letter case (the later one is named). ObjectReader fills a field from
// such members in any case, so a body that a check reads before its handler must not hold them:
// the check and the handler could see different members. OK for anything that is not an object.
Status RefuseCaseTwins(const Json& value);

inline constexpr bool kStrict = true;
inline constexpr bool kLenient = false;

// Reads the members of a JSON object into typed fields, the way request bodies are decoded:
//
//   json::ObjectReader r(body, json::kStrict);
//   r.Str("name", &req.name);
//   r.OptInt("lineNo", &req.line_no);
//   ACS_RETURN_IF_ERROR(r.Finish());
//
// Member names match in any letter case ("Name" fills "name"); when several members match, the
// last one in the document wins. An absent member and a
// member holding null leave a plain target unchanged; null resets an optional target (nullopt),
// clears a list and makes a Raw target null; `present` outputs are false for both. A getter
// whose member holds the wrong JSON type records an error and leaves its target unchanged.
//
// Finish() returns the error of the member that comes first in the document, among type errors
// ("json: cannot decode string into field \"lineNo\" of type int64") and, in strict mode,
// members that no getter asked for ("json: unknown field \"extra\""). A top value that is not an
// object fails ("json: cannot decode array into an object"); a top null reads as an empty object.
// All errors are kInvalidArgument.
//
// The reader keeps a pointer to `value`, which must outlive it.
class ObjectReader {
 public:
  ObjectReader(const Json& value, bool strict);

  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  void Str(std::string_view key, std::string* out);
  void OptStr(std::string_view key, std::optional<std::string>* out);
  // Integers only: a fraction or exponent (any number read as floating point) or a value outside
  // the int64 range is a type error.
  void Int(std::string_view key, int64_t* out);
  void OptInt(std::string_view key, std::optional<int64_t>* out);
  void Bool(std::string_view key, bool* out);
  void OptBool(std::string_view key, std::optional<bool>* out);
  // Any JSON number.
  void Double(std::string_view key, double* out);
  // An array of strings (null elements read as ""). *present tells whether a non-null member
  // was there.
  void StrList(std::string_view key, std::vector<std::string>* out, bool* present = nullptr);
  // Any JSON value, copied as it is; null counts as absent.
  void Raw(std::string_view key, Json* out, bool* present = nullptr);

  // True when the member is there and not null (does not count as asking for it).
  bool Has(std::string_view key) const;

  Status Finish() const;

 private:
  // The matching member's value (marking every matching member as asked for) or nullptr; *index
  // receives its position.
  const Json* Find(std::string_view key, size_t* index);
  void TypeError(size_t index, std::string_view key, const Json& got, std::string_view want);
  void RecordError(size_t index, Status status);

  const Json::object_t* object_ = nullptr;
  bool strict_;
  std::vector<bool> asked_;
  Status top_error_;
  Status first_error_;
  size_t first_error_index_ = SIZE_MAX;
};

// StreamWriter: writes one JSON text piece by piece, with the same bytes Write gives for the same
// value, into a sink that receives it in chunks of about `chunk` bytes. For documents too large to
// hold as a tree (the permission slice): memory stays at one chunk plus the caller's own data.
//
//   json::StreamWriter w([&](std::string_view piece) { return out.Write(piece); });
//   w.BeginObject(); w.Key("a"); w.Int(1); w.EndObject();
//   bool ok = w.Finish();
//
// Commas are placed by the writer; the caller keeps the nesting right (a Key before every member
// value, End* matching Begin*). Map keys are written as given: a caller that needs sorted members
// sorts them. Once the sink refuses a chunk (returns false) nothing more is handed to it and
// Finish answers false. Used by one thread at a time.
class StreamWriter {
 public:
  using Sink = std::function<bool(std::string_view)>;
  explicit StreamWriter(Sink sink, size_t chunk = 64 * 1024);

  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  // A whole value (a small tree); a value that cannot be written (NaN) is written as null.
  void Value(const Json& v);
  // A whole value that a writer of this kind wrote before (kept bytes of a record), placed like
  // any value: the caller vouches that `wire` is one value in wire form.
  void WireValue(std::string_view wire);
  // Raw bytes outside the JSON grammar (a trailing line feed); no comma is placed.
  void Raw(std::string_view bytes);
  // Hands the rest to the sink; false when the sink refused any chunk.
  bool Finish();

 private:
  // Room for n more bytes after the chunk's text (the chunk grows when it has less); the caller
  // writes there and moves len_ past what it wrote.
  char* Room(size_t n);
  // Writes the comma a value or key needs at `at` (room for one byte) and returns where it ends.
  char* BeforeValue(char* at);
  void Open(char bracket);
  void Close(char bracket);
  // A string value or key, then `after`.
  void Text(std::string_view s, std::string_view after);
  void Literal(std::string_view word);
  void MaybeFlush();
  void Hand();

  Sink sink_;
  size_t chunk_;
  // The chunk being written: its first len_ bytes. The string keeps its full size, so that the
  // writer touches the same memory chunk after chunk.
  std::string buf_;
  size_t len_ = 0;
  std::vector<char> first_;  // per open container: no member written yet
  bool after_key_ = false;
  bool failed_ = false;
};

}  // namespace acs::json
