/*
 * Parses JSON text into trees or events and decodes the members of an object into typed fields.
 * Text with invalid UTF-8 is repaired first; then Run drives the nlohmann event parser with either
 * DomBuilder, which builds a tree, or EventRelay, which calls the caller's handler, and both take
 * their depth limit and error texts from ReadLimits. ObjectReader works on a finished tree: the
 * typed reads mark the members they match and note the error that stands earliest in the document,
 * and Finish, called last, turns this into one status. RefuseCaseTwins and CheckTextBounds are
 * separate checks on a tree.
 */
#include <limits>
#include <set>

#include "common/json/json.h"
#include "common/json/text_bounds.h"
#include "common/text/text.h"

namespace acs::json {
namespace {

using nlohmann::detail::value_t;

// The nesting limit and the error text of both readers below.
class ReadLimits {
 public:
  // input_size must be the length of the text the parser really gets, after any UTF-8 repair,
  // because Error compares positions with it.
  explicit ReadLimits(size_t input_size) : input_size_(input_size) {}

  // Exactly kMaxDepth open containers are allowed. Returning false from an event stops the parser,
  // so a refused Enter needs no matching Leave.
  bool Enter() {
    if (++depth_ > kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    return true;
  }
  void Leave() { --depth_; }
  // Returns false in each case, so that parse_error can pass the result on and end the parse. For
  // "tru", three bytes long, the failure comes on the fourth read, and 4 > 3 means the input
  // ended; for "x" the position is 1, which is not past the end, so it is a syntax error.
  bool Error(std::size_t position, const nlohmann::detail::exception& ex) {
    // The lexer counts the end of input as one more character read.
    if (position > input_size_) {
      error_ = "unexpected end of JSON input";
      return false;
    }
    std::string_view what = ex.what();
    constexpr std::string_view kTag = "] ";
    // The library's messages begin with a bracketed exception name, such as
    // "[json.exception.parse_error.101] "; it is cut so that callers see the description alone.
    if (auto pos = what.find(kTag); what.substr(0, 1) == "[" && pos != std::string_view::npos) {
      what.remove_prefix(pos + kTag.size());
    }
    error_ = "invalid JSON: ";
    error_ += what;
    return false;
  }
  // Empty until a limit or syntax error has been met; Run relies on this.
  const std::string& error() const { return error_; }

 private:
  size_t input_size_;
  int depth_ = 0;
  std::string error_;
};

// Builds the tree through nlohmann's DOM builder, adding a nesting limit and keeping the error.
// The snake_case member names are the parser's event interface (given by the library).
class DomBuilder {
 public:
  // dom_ writes straight into root, which must outlive the builder.
  DomBuilder(Json& root, size_t input_size)
      : dom_(root, /*allow_exceptions=*/false), limits_(input_size) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // The depth is checked first, so a container beyond the limit is not added to the tree.
  bool start_object(std::size_t n) { return limits_.Enter() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    limits_.Leave();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return limits_.Enter() && dom_.start_array(n); }
  bool end_array() {
    limits_.Leave();
    return dom_.end_array();
  }
  // The error is kept here and not passed to dom_, so the text comes from ReadLimits for both
  // kinds of reader.
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    return limits_.Error(position, ex);
  }

  const std::string& error() const { return limits_.error(); }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  ReadLimits limits_;
};

// Hands the parser's events to an EventHandler (same limit and errors as DomBuilder).
class EventRelay {
 public:
  // The handler is held by reference and must outlive the relay.
  EventRelay(EventHandler& h, size_t input_size) : h_(h), limits_(input_size) {}

  // The comma operator drops the handler call and answers true, so a handler cannot stop the
  // parse; a depth or syntax error can.
  bool null() { return h_.Null(), true; }
  bool boolean(bool v) { return h_.Bool(v), true; }
  // The parser reports integers without a minus sign through number_unsigned, so a handler gets 5
  // as Uint and -5 as Int. Integers that do not fit 64 bits arrive as Double.
  bool number_integer(Json::number_integer_t v) { return h_.Int(v), true; }
  bool number_unsigned(Json::number_unsigned_t v) { return h_.Uint(v), true; }
  bool number_float(Json::number_float_t v, const std::string&) { return h_.Double(v), true; }
  // The parser hands over its string buffer by non-const reference, so it can be moved out instead
  // of copied.
  bool string(std::string& v) { return h_.String(std::move(v)), true; }
  bool binary(Json::binary_t&) { return true; }  // not produced by the text reader
  bool start_object(std::size_t) { return limits_.Enter() && (h_.BeginObject(), true); }
  bool key(std::string& k) { return h_.Key(std::move(k)), true; }
  bool end_object() {
    limits_.Leave();
    return h_.EndObject(), true;
  }
  bool start_array(std::size_t) { return limits_.Enter() && (h_.BeginArray(), true); }
  bool end_array() {
    limits_.Leave();
    return h_.EndArray(), true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    return limits_.Error(position, ex);
  }

  const std::string& error() const { return limits_.error(); }

 private:
  EventHandler& h_;
  ReadLimits limits_;
};

// Copy of s with every invalid UTF-8 byte replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  // A starting size only: a replaced byte grows from one to three, so the text may still outgrow
  // it.
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    size_t w;
    const char32_t r = text::DecodeRune(s, i, &w);
    // ASCII was handled above and valid runes from here on take at least two bytes, so a width of
    // 1 marks an invalid byte. The bytes 61 E2 82 thus become "a" and two U+FFFD, seven bytes in
    // all.
    if (w == 1) {
      text::AppendRune(out, r);
    } else {
      out.append(s.data() + i, w);
    }
    i += w;
  }
  return out;
}

// Runs the parser over text (invalid UTF-8 replaced first) with `events`; error when it stops.
template <class Events>
Status Run(std::string_view text, bool whole, Events& events) {
  const char* begin = text.data();
  // With strict set, the parser also requires the input to end after the value; otherwise it stops
  // there and ignores the rest.
  const bool ok = Json::sax_parse(begin, begin + text.size(), &events, Json::input_format_t::json,
                                  /*strict=*/whole, /*ignore_comments=*/false);
  if (ok) return Status::Ok();
  // Covers a parse stopped by an event that returned false without recording a text.
  if (events.error().empty()) return InvalidArgumentError("invalid JSON");
  return InvalidArgumentError(events.error());
}

Result<Json> ParseText(std::string_view text, bool whole) {
  // Declared outside the if because text may point into it until the parse is done.
  std::string fixed;
  if (!text::ValidUtf8(text)) {
    fixed = ReplaceInvalidUtf8(text);
    text = fixed;
  }
  Json root;
  // Takes the size after the repair, which can lengthen the text; with the old size, an error near
  // the end would be mistaken for the end of input.
  DomBuilder builder(root, text.size());
  ACS_RETURN_IF_ERROR(Run(text, whole, builder));
  return root;
}

// Gives the type names used in decoding errors; the three number kinds the tree tells apart share
// one name.
std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case value_t::null: return "null";
    case value_t::boolean: return "bool";
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float: return "number";
    case value_t::string: return "string";
    case value_t::array: return "array";
    case value_t::object: return "object";
    default: return "value";
  }
}

std::string QuoteKey(std::string_view key) { return text::Quote(key); }

}  // namespace

Result<Json> ParseFirst(std::string_view text) { return ParseText(text, /*whole=*/false); }

Result<Json> Parse(std::string_view text) { return ParseText(text, /*whole=*/true); }

// Events reach the handler while the text is being read, so after an error it has already seen
// those before the fault: "[1 2]" delivers BeginArray and Uint(1) and then fails. The caller must
// discard what it gathered when the status is not ok.
Status ReadFirst(std::string_view text, EventHandler& handler) {
  std::string fixed;
  if (!text::ValidUtf8(text)) {
    fixed = ReplaceInvalidUtf8(text);
    text = fixed;
  }
  EventRelay relay(handler, text.size());
  return Run(text, /*whole=*/false, relay);
}

// An empty or blank body gets the message "EOF", which sets it apart from a body cut off in the
// middle; that one gets the text from ParseFirst.
Result<Json> ParseBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return InvalidArgumentError("EOF");
  return ParseFirst(body);
}

// Looks at the value's own members, not at nested objects, and passes a value that is not an
// object. {"Name":1,"name":2} is refused with the second spelling in the message. Keys repeated
// with the same spelling have already been merged when the tree was parsed.
Status RefuseCaseTwins(const Json& value) {
  if (!value.is_object()) return Status::Ok();
  std::set<std::string> seen;
  for (const auto& [name, member] : value.items()) {
    if (!seen.insert(text::CaseFold(name)).second) {
      return InvalidArgumentError("json: duplicate field " + QuoteKey(name));
    }
  }
  return Status::Ok();
}

namespace {

// where is the path shown in errors, such as a[0].b, and key is the nearest enclosing member name,
// which selects the limit. The walk stops at the first text over its limit.
Status CheckTextBoundsOf(const Json& v, const std::string& where, std::string_view key) {
  if (v.is_string()) {
    // Counts bytes, not characters; a text of exactly the limit passes.
    const size_t n = v.get_ref<const std::string&>().size();
    const size_t limit = key == "cardCode" ? text::kMaxCardCodeBytes : text::kMaxTextBytes;
    if (n > limit)
      return InvalidArgumentError(where + ": text of " + std::to_string(n) + " bytes, at most " +
                                  std::to_string(limit));
    return Status::Ok();
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Checked before the name is added to the path, and the message gives its length rather than
      // the oversized name itself.
      if (it.key().size() > text::kMaxTextBytes)
        return InvalidArgumentError((where.empty() ? "" : where + ": ") + "member name of " +
                                    std::to_string(it.key().size()) + " bytes, at most " +
                                    std::to_string(text::kMaxTextBytes));
      ACS_RETURN_IF_ERROR(CheckTextBoundsOf(
          it.value(), where.empty() ? it.key() : where + "." + it.key(), it.key()));
    }
  } else if (v.is_array()) {
    // Elements inherit the key of their array, so strings in a list under "cardCode" get the card
    // code limit too.
    for (size_t i = 0; i < v.size(); ++i)
      ACS_RETURN_IF_ERROR(CheckTextBoundsOf(v[i], where + "[" + std::to_string(i) + "]", key));
  }
  return Status::Ok();
}

}  // namespace

Status CheckTextBounds(const Json& value, const std::string& where) {
  return CheckTextBoundsOf(value, where, "");
}

// Keeps a pointer into value, which must outlive the reader. Null leaves object_ unset without an
// error and so reads as an empty object; any other non-object sets top_error_, which Finish
// returns, and the reads in between find nothing.
ObjectReader::ObjectReader(const Json& value, bool strict) : strict_(strict) {
  if (value.is_object()) {
    object_ = &value.get_ref<const Json::object_t&>();
    asked_.assign(object_->size(), false);
  } else if (!value.is_null()) {
    top_error_ = InvalidArgumentError("json: cannot decode " + std::string(TypeName(value)) +
                                      " into an object");
  }
}

// Marks matches as asked, which is what keeps Finish from calling them unknown. *index is set only
// when something is found, so callers must not use it after a nullptr.
const Json* ObjectReader::Find(std::string_view key, size_t* index) {
  if (object_ == nullptr) return nullptr;
  // Every member equal to key in any letter case fills the field, in document order, so the last
  // one wins and none of them is unknown.
  const Json* found = nullptr;
  size_t i = 0;
  for (const auto& m : *object_) {
    if (m.first == key || text::EqualFold(m.first, key)) {
      asked_[i] = true;
      found = &m.second;
      *index = i;
    }
    ++i;
  }
  return found;
}

// Follows the same last-match rule as Find but marks nothing: a member that is only tested here
// still counts as unknown to a strict Finish.
bool ObjectReader::Has(std::string_view key) const {
  if (object_ == nullptr) return false;
  const Json* found = nullptr;
  for (const auto& m : *object_) {
    if (m.first == key || text::EqualFold(m.first, key)) found = &m.second;
  }
  return found != nullptr && !found->is_null();
}

// Keeps the error of the member that stands earliest in the document, whatever order the fields
// are read in.
void ObjectReader::RecordError(size_t index, Status status) {
  if (index < first_error_index_) {
    first_error_index_ = index;
    first_error_ = std::move(status);
  }
}

void ObjectReader::TypeError(size_t index, std::string_view key, const Json& got,
                             std::string_view want) {
  std::string m = "json: cannot decode ";
  m += TypeName(got);
  // The number is shown for integer targets, where its value may be the reason: 1.5 or
  // 9223372036854775808. The comparison depends on Int and OptInt passing exactly "int64".
  if (got.is_number() && want == "int64") {
    m += ' ';
    m += Write(got);
  }
  m += " into field ";
  m += QuoteKey(key);
  m += " of type ";
  m += want;
  RecordError(index, InvalidArgumentError(std::move(m)));
}

namespace {
template <typename T>
constexpr bool kIsOptional = false;
template <typename T>
constexpr bool kIsOptional<std::optional<T>> = true;

// The int64 value of an integer JSON number, or nullopt.
std::optional<int64_t> AsInt64(const Json& v) {
  // is_number_integer is also true for unsigned values, so those are excluded here and get the
  // range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 passes and the next integer does not. Doubles match neither branch, so
    // 1.0 is refused as well.
    if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return int64_t(u);
  }
  return std::nullopt;
}

std::optional<std::string> AsString(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get_ref<const std::string&>();
}

std::optional<bool> AsBool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<double> AsDouble(const Json& v) {
  // Accepts integers as well, so 3 reads as 3.0; integers beyond 2^53 may be rounded.
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// Reads one scalar member's value `v` (nullptr when absent) into *out: absent leaves it, null
// leaves a plain field and empties an optional one. Answers the value of the wrong type, or
// nullptr.
template <typename Out, typename Get>
const Json* TakeScalar(const Json* v, Out* out, Get get) {
  if (v == nullptr) return nullptr;
  if (v->is_null()) {
    // Must be if constexpr, since plain types have no reset() and the call would not compile for
    // them.
    if constexpr (kIsOptional<Out>) out->reset();
    return nullptr;
  }
  auto got = get(*v);
  // Tests whether a value was obtained, not the value itself, so a JSON false is not taken for an
  // error. *out is still untouched here.
  if (!got) return v;
  *out = std::move(*got);
  return nullptr;
}

}  // namespace

// TakeScalar answers a value only when Find found one, so idx is set wherever it is used. The
// other scalar reads follow the same pattern.
void ObjectReader::Str(std::string_view key, std::string* out) {
  size_t idx;
  if (const Json* bad = TakeScalar(Find(key, &idx), out, AsString))
    TypeError(idx, key, *bad, "string");
}

void ObjectReader::OptStr(std::string_view key, std::optional<std::string>* out) {
  size_t idx;
  if (const Json* bad = TakeScalar(Find(key, &idx), out, AsString))
    TypeError(idx, key, *bad, "string");
}

void ObjectReader::Int(std::string_view key, int64_t* out) {
  size_t idx;
  if (const Json* bad = TakeScalar(Find(key, &idx), out, AsInt64))
    TypeError(idx, key, *bad, "int64");
}

void ObjectReader::OptInt(std::string_view key, std::optional<int64_t>* out) {
  size_t idx;
  if (const Json* bad = TakeScalar(Find(key, &idx), out, AsInt64))
    TypeError(idx, key, *bad, "int64");
}

void ObjectReader::Bool(std::string_view key, bool* out) {
  size_t idx;
  if (const Json* bad = TakeScalar(Find(key, &idx), out, AsBool)) TypeError(idx, key, *bad, "bool");
}

void ObjectReader::OptBool(std::string_view key, std::optional<bool>* out) {
  size_t idx;
  if (const Json* bad = TakeScalar(Find(key, &idx), out, AsBool)) TypeError(idx, key, *bad, "bool");
}

void ObjectReader::Double(std::string_view key, double* out) {
  size_t idx;
  if (const Json* bad = TakeScalar(Find(key, &idx), out, AsDouble))
    TypeError(idx, key, *bad, "float64");
}

void ObjectReader::StrList(std::string_view key, std::vector<std::string>* out, bool* present) {
  if (present != nullptr) *present = false;
  size_t idx;
  const Json* v = Find(key, &idx);
  if (v == nullptr) return;
  if (v->is_null()) {
    // Null empties the list but leaves *present false, so the caller can tell it from [], which
    // sets it.
    out->clear();
    return;
  }
  if (!v->is_array()) return TypeError(idx, key, *v, "[]string");
  // Filled apart from *out, so a wrong element further on leaves the caller's list unchanged.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get_ref<const std::string&>());
    } else {
      // Names the element type, "string", whereas a value that is no array at all is reported
      // against "[]string".
      return TypeError(idx, key, e, "string");
    }
  }
  *out = std::move(list);
  if (present != nullptr) *present = true;
}

// A missing member leaves *out alone, and null sets it to null; *present is true only for a value
// that is neither. The value is copied, so *out does not depend on the tree being read.
void ObjectReader::Raw(std::string_view key, Json* out, bool* present) {
  if (present != nullptr) *present = false;
  size_t idx;
  const Json* v = Find(key, &idx);
  if (v == nullptr) return;
  if (v->is_null()) {
    *out = nullptr;
    return;
  }
  *out = *v;
  if (present != nullptr) *present = true;
}

// Call it after all reads, since in strict mode a member not yet read is reported as unknown.
Status ObjectReader::Finish() const {
  if (!top_error_.ok()) return top_error_;
  size_t unknown = SIZE_MAX;
  if (strict_ && object_ != nullptr) {
    // Searches only before the first recorded error, so the earlier fault in the document wins. In
    // {"extra":1,"lineNo":"x"} the type error is at index 1 and "extra" at 0 is reported; with the
    // members swapped the error is at 0, the loop does not run and the type error is returned.
    for (size_t i = 0; i < asked_.size() && i < first_error_index_; ++i) {
      if (!asked_[i]) {
        unknown = i;
        break;
      }
    }
  }
  if (unknown != SIZE_MAX) {
    return InvalidArgumentError("json: unknown field " +
                                QuoteKey((object_->begin() + unknown)->first));
  }
  return first_error_;
}

}  // namespace acs::json
