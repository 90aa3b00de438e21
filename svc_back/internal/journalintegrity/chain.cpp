#include "svc_back/internal/journalintegrity/chain.h"

#include <openssl/sha.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/json/json.h"

namespace acs::journalintegrity {
namespace {

constexpr size_t kMaxNesting = 10000;

constexpr size_t kBad = std::string_view::npos;

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipWS(std::string_view s, size_t pos) {
  while (pos < s.size() && IsWS(s[pos])) ++pos;
  return pos;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Scans a string literal starting at s[pos] == '"'; returns the position after the closing quote or
// kBad. When `out` is set, the literal is copied with the HTML and line-separator rewrites; bytes
// that stay as they are go over in runs.
// The bytes of a string literal that a scan stops at: those that end it or are refused in it, and
// (when it is copied) those that a rewrite replaces.
constexpr auto kStringStop = [] {
  std::array<std::array<bool, 256>, 2> stop{};
  for (int c = 0; c < 256; ++c) {
    stop[0][c] = c < 0x20 || c == '"' || c == '\\';
    stop[1][c] = stop[0][c] || c == '<' || c == '>' || c == '&' || c == 0xE2;
  }
  return stop;
}();

size_t ScanString(std::string_view s, size_t pos, std::string* out) {
  if (pos >= s.size() || s[pos] != '"') return kBad;
  size_t run = pos;  // the first byte not copied yet
  auto flush = [&](size_t upto) {
    if (out && upto > run) out->append(s.data() + run, upto - run);
  };
  const std::array<bool, 256>& stop = kStringStop[out != nullptr];
  ++pos;
  while (pos < s.size()) {
    while (pos < s.size() && !stop[static_cast<unsigned char>(s[pos])]) ++pos;
    if (pos >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x20) return kBad;
    if (c == '"') {
      flush(pos + 1);
      return pos + 1;
    }
    if (c == '\\') {
      if (pos + 1 >= s.size()) return kBad;
      char e = s[pos + 1];
      if (e == 'u') {
        if (pos + 6 > s.size()) return kBad;
        for (size_t i = pos + 2; i < pos + 6; ++i)
          if (!IsHex(s[i])) return kBad;
        pos += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't')
        return kBad;
      pos += 2;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      flush(pos);
      if (out) out->append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
      run = ++pos;
      continue;
    }
    if (c == 0xE2 && pos + 2 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[pos + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[pos + 2]) == 0xA9)) {
      flush(pos);
      if (out) out->append(static_cast<unsigned char>(s[pos + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      pos += 3;
      run = pos;
      continue;
    }
    ++pos;
  }
  return kBad;
}

size_t ScanNumber(std::string_view s, size_t pos, std::string* out) {
  size_t start = pos;
  if (pos < s.size() && s[pos] == '-') ++pos;
  if (pos >= s.size()) return kBad;
  if (s[pos] == '0') {
    ++pos;
  } else if (s[pos] >= '1' && s[pos] <= '9') {
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  } else {
    return kBad;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t d = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == d) return kBad;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    size_t d = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == d) return kBad;
  }
  if (out) out->append(s.substr(start, pos - start));
  return pos;
}

// Scans one JSON value starting at s[pos] (no leading white space); returns the end or kBad.
// Iterative, so deep nesting cannot exhaust the stack.
size_t ScanValue(std::string_view s, size_t pos, std::string* out) {
  // Held in a string: the usual shallow nesting fits its inline buffer, so no allocation.
  std::string stack;
  auto emit = [&](char c) {
    if (out) out->push_back(c);
  };
  for (;;) {
    // Expecting a value.
    pos = SkipWS(s, pos);
    if (pos >= s.size()) return kBad;
    char c = s[pos];
    bool opened = false;
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxNesting) return kBad;
      stack.push_back(c);
      emit(c);
      pos = SkipWS(s, pos + 1);
      if (pos >= s.size()) return kBad;
      char close = c == '{' ? '}' : ']';
      if (s[pos] == close) {
        emit(close);
        stack.pop_back();
        ++pos;
      } else if (c == '{') {
        pos = ScanString(s, pos, out);
        if (pos == kBad) return kBad;
        pos = SkipWS(s, pos);
        if (pos >= s.size() || s[pos] != ':') return kBad;
        emit(':');
        ++pos;
        opened = true;
      } else {
        opened = true;
      }
    } else if (c == '"') {
      pos = ScanString(s, pos, out);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      pos = ScanNumber(s, pos, out);
    } else {
      std::string_view lit;
      if (s.substr(pos, 4) == "true")
        lit = "true";
      else if (s.substr(pos, 5) == "false")
        lit = "false";
      else if (s.substr(pos, 4) == "null")
        lit = "null";
      else
        return kBad;
      if (out) out->append(lit);
      pos += lit.size();
    }
    if (pos == kBad) return kBad;
    if (opened) continue;
    // After a value: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) return pos;
      pos = SkipWS(s, pos);
      if (pos >= s.size()) return kBad;
      char top = stack.back();
      char d = s[pos];
      if (d == ',') {
        emit(',');
        pos = SkipWS(s, pos + 1);
        if (top == '{') {
          pos = ScanString(s, pos, out);
          if (pos == kBad) return kBad;
          pos = SkipWS(s, pos);
          if (pos >= s.size() || s[pos] != ':') return kBad;
          emit(':');
          ++pos;
        }
        break;  // next value
      }
      if ((top == '{' && d == '}') || (top == '[' && d == ']')) {
        emit(d);
        stack.pop_back();
        ++pos;
        continue;
      }
      return kBad;
    }
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte does not start one.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  int b0 = at(i);
  auto cont = [&](int b, int lo = 0x80, int hi = 0xBF) { return b >= lo && b <= hi; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(at(i + 1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(at(i + 1), lo, hi) && cont(at(i + 2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(at(i + 1), lo, hi) && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

// The writers below write at a pointer that has room for what they write (each says how much that
// is at most) and return the end of what they wrote.
// At most 20 bytes.
char* PutInt(char* p, int64_t v) { return std::to_chars(p, p + 20, v).ptr; }

// Whether an embedded text, when valid, is written as it stands: it holds no white space and no
// byte that a rewrite replaces ("<", ">", "&", and the first byte of U+2028 and U+2029).
constexpr auto kRewritten = [] {
  std::array<bool, 256> rewritten{};
  for (unsigned char c : {' ', '\t', '\r', '\n', '<', '>', '&'}) rewritten[c] = true;
  rewritten[0xE2] = true;
  return rewritten;
}();

bool NeedsNoRewrite(std::string_view text) {
  for (char ch : text)
    if (kRewritten[static_cast<unsigned char>(ch)]) return false;
  return true;
}

// The room an embedded text takes at most: its rewrites make no byte more than six, and a text
// refused is "null".
size_t EmbeddedBound(std::string_view text) { return std::max<size_t>(4, 6 * text.size()); }

char* PutEmbeddedOrNull(char* p, std::string_view text) {
  // The texts most rows hold, and texts the rewrites leave as they are, are checked only.
  if (text == "[]" || text == "{}" ||
      (!text.empty() && NeedsNoRewrite(text) && ScanValue(text, 0, nullptr) == text.size()))
    return WriteBytes(p, text);
  std::string rewritten;
  if (!AppendEmbeddedJSON(rewritten, text)) return WriteBytes(p, "null");
  return WriteBytes(p, rewritten);
}

Status ParseError(std::string_view what) {
  return InvalidArgumentError("journalintegrity: parse image: " + std::string(what));
}

}  // namespace

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The ASCII bytes an image string holds as they are.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c)
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

}  // namespace

namespace {

// The escaped bytes of an image string, without its quotes, written at `p`, which has room for
// kEscapedMax bytes for each byte of `s`; returns the end. Bytes that stay as they are go over in
// runs (`run` is the first byte not copied yet); a run ends only at a byte that is written
// otherwise.
constexpr size_t kEscapedMax = 6;  // "\u00xx", "\ufffd"; three bytes of U+2028 become six

char* PutEscaped(char* p, std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;
  auto flush = [&](size_t upto) {
    if (upto > run) p = WriteBytes(p, s.substr(run, upto - run));
  };
  for (size_t i = 0; i < n;) {
    while (i < n && kPlainByte[b[i]]) ++i;
    if (i >= n) break;
    const unsigned char c = b[i];
    // Two-byte characters (Cyrillic text, for one) stay as they are.
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (b[i + 1] & 0xC0) == 0x80) {
      i += 2;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': p = WriteBytes(p, "\\\""); break;
        case '\\': p = WriteBytes(p, "\\\\"); break;
        case '\b': p = WriteBytes(p, "\\b"); break;
        case '\f': p = WriteBytes(p, "\\f"); break;
        case '\n': p = WriteBytes(p, "\\n"); break;
        case '\r': p = WriteBytes(p, "\\r"); break;
        case '\t': p = WriteBytes(p, "\\t"); break;
        case '<': p = WriteBytes(p, "\\u003c"); break;
        case '>': p = WriteBytes(p, "\\u003e"); break;
        case '&': p = WriteBytes(p, "\\u0026"); break;
        default:
          p = WriteBytes(p, "\\u00");
          *p++ = kHexDigits[c >> 4];
          *p++ = kHexDigits[c & 0xF];
      }
      run = ++i;
      continue;
    }
    size_t len = Utf8SeqLen(s, i);
    if (len == 0) {
      flush(i);
      p = WriteBytes(p, "\\ufffd");
      run = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && b[i + 1] == 0x80 && (b[i + 2] == 0xA8 || b[i + 2] == 0xA9)) {
      flush(i);
      p = WriteBytes(p, b[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  flush(n);
  return p;
}

// Writes what write(at) writes, which is at most `bound` bytes, at the end of `out`: through a
// buffer on the stack when it fits, else in place (the room zeroed first).
template <class Write>
void AppendBounded(std::string& out, size_t bound, const Write& write) {
  char stack[4096];
  if (bound <= sizeof stack) {
    out.append(stack, static_cast<size_t>(write(stack) - stack));
    return;
  }
  const size_t old = out.size();
  out.resize(old + bound);
  out.resize(static_cast<size_t>(write(out.data() + old) - out.data()));
}

void AppendEscaped(std::string& out, std::string_view s) {
  AppendBounded(out, kEscapedMax * s.size(), [&](char* at) { return PutEscaped(at, s); });
}

}  // namespace

void AppendImageString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscaped(out, s);
  out.push_back('"');
}

bool AppendEmbeddedJSON(std::string& out, std::string_view text) {
  size_t pos = SkipWS(text, 0);
  if (pos >= text.size()) return false;
  // Written in place and cut back when the text turns out not to be one value.
  const size_t mark = out.size();
  size_t end = ScanValue(text, pos, &out);
  if (end == kBad || SkipWS(text, end) != text.size()) {
    out.resize(mark);
    return false;
  }
  return true;
}

std::string GenesisHash(std::string_view controller_serial, int hash_v) {
  std::string data(kChainSeed);
  data.append(controller_serial);
  data.push_back('\n');
  data.append(std::to_string(hash_v));
  return Sha256Hex(data);
}

namespace {

// The string members of the image in image order, by key; the same for a Row and for a
// RowFieldsView. After "result" comes alarmRelevant, after "summary" the embedded texts and the
// refs, and "sourceTopic" ends the image.
template <class Text>
struct StringMember {
  std::string_view key;
  std::string_view prefix;  // the key quoted, its colon and the value's opening quote
  Text BasicRowColumns<Text>::*field;
};
template <class Text>
constexpr StringMember<Text> kStringMembers[] = {
    {"controllerSerial", "\"controllerSerial\":\"", &BasicRowColumns<Text>::controller_serial},
    {"category", "\"category\":\"", &BasicRowColumns<Text>::category},
    {"domain", "\"domain\":\"", &BasicRowColumns<Text>::domain},
    {"typeCode", "\"typeCode\":\"", &BasicRowColumns<Text>::type_code},
    {"severity", "\"severity\":\"", &BasicRowColumns<Text>::severity},
    {"result", "\"result\":\"", &BasicRowColumns<Text>::result},
    {"actorType", "\"actorType\":\"", &BasicRowColumns<Text>::actor_type},
    {"actorId", "\"actorId\":\"", &BasicRowColumns<Text>::actor_id},
    {"actorLabel", "\"actorLabel\":\"", &BasicRowColumns<Text>::actor_label},
    {"summary", "\"summary\":\"", &BasicRowColumns<Text>::summary},
    {"sessionId", "\"sessionId\":\"", &BasicRowColumns<Text>::session_id},
    {"correlationId", "\"correlationId\":\"", &BasicRowColumns<Text>::correlation_id},
    {"requestId", "\"requestId\":\"", &BasicRowColumns<Text>::request_id},
    {"sourceService", "\"sourceService\":\"", &BasicRowColumns<Text>::source_service},
    {"sourceKind", "\"sourceKind\":\"", &BasicRowColumns<Text>::source_kind},
    {"sourceTopic", "\"sourceTopic\":\"", &BasicRowColumns<Text>::source_topic},
};
constexpr size_t kAlarmAt = 6, kContextAt = 10, kLastString = 15;

// The members [from, to) of kStringMembers, each followed by a comma, and the room they take at
// most.
template <class Text>
size_t StringMembersBound(const BasicRowColumns<Text>& c, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) {
    const StringMember<Text>& m = kStringMembers<Text>[i];
    n += m.prefix.size() + 2 + kEscapedMax * (c.*m.field).size();
  }
  return n;
}
template <class Text>
char* PutStringMembers(char* p, const BasicRowColumns<Text>& c, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const StringMember<Text>& m = kStringMembers<Text>[i];
    p = PutEscaped(WriteBytes(p, m.prefix), c.*m.field);
    *p++ = '"';
    *p++ = ',';
  }
  return p;
}

// The head and the tail of an image, of a Row or of a RowFieldsView, and the room they take at
// most (the text between the members, the two numbers and the members).
constexpr size_t kHeadText = 160, kTailText = 16;

template <class Text, class Fields>
size_t HeadBound(const Fields& r) {
  const BasicRowColumns<Text>& c = r;
  return kHeadText + 2 * 20 + StringMembersBound(c, 0, kContextAt) + EmbeddedBound(r.context_json) +
         EmbeddedBound(r.changes_json) + EmbeddedBound(r.link_changes_json);
}

template <class Text, class Fields>
char* PutHead(char* p, const Fields& r) {
  const BasicRowColumns<Text>& c = r;
  p = PutInt(WriteBytes(p, "{\"eventId\":"), c.event_id);
  p = PutInt(WriteBytes(p, ",\"tsMs\":"), c.ts_ms);
  *p++ = ',';
  p = PutStringMembers(p, c, 0, kAlarmAt);
  p = WriteBytes(p, c.alarm_relevant ? "\"alarmRelevant\":true," : "\"alarmRelevant\":false,");
  p = PutStringMembers(p, c, kAlarmAt, kContextAt);
  p = PutEmbeddedOrNull(WriteBytes(p, "\"context\":"), r.context_json);
  p = PutEmbeddedOrNull(WriteBytes(p, ",\"changes\":"), r.changes_json);
  p = PutEmbeddedOrNull(WriteBytes(p, ",\"linkChanges\":"), r.link_changes_json);
  return WriteBytes(p, ",\"refs\":[");
}

template <class Text>
size_t TailBound(const BasicRowColumns<Text>& c) {
  return kTailText + StringMembersBound(c, kContextAt, kLastString + 1);
}

template <class Text>
char* PutTail(char* p, const BasicRowColumns<Text>& c) {
  p = WriteBytes(p, "],");
  p = PutStringMembers(p, c, kContextAt, kLastString);
  p = WriteBytes(p, kStringMembers<Text>[kLastString].prefix);
  p = PutEscaped(p, c.*kStringMembers<Text>[kLastString].field);
  return WriteBytes(p, "\"}");
}

// The refs of an image, in the order given; the room they take at most.
constexpr std::string_view kRefParts[] = {"{\"role\":\"", "\",\"type\":\"", "\",\"id\":\"",
                                          "\",\"label\":\"", "\"}"};
constexpr size_t kRefText = 48;

size_t RefsBound(const RefView* const* refs, size_t n) {
  size_t bound = 0;
  for (size_t i = 0; i < n; ++i)
    bound += kRefText + kEscapedMax * (refs[i]->role.size() + refs[i]->type.size() +
                                       refs[i]->id.size() + refs[i]->label.size());
  return bound;
}

char* PutRefs(char* p, const RefView* const* refs, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) *p++ = ',';
    p = PutEscaped(WriteBytes(p, kRefParts[0]), refs[i]->role);
    p = PutEscaped(WriteBytes(p, kRefParts[1]), refs[i]->type);
    p = PutEscaped(WriteBytes(p, kRefParts[2]), refs[i]->id);
    p = PutEscaped(WriteBytes(p, kRefParts[3]), refs[i]->label);
    p = WriteBytes(p, kRefParts[4]);
  }
  return p;
}

// Puts a row's refs in image order (in place, and only when they are not in that order already).
void SortRefs(const RefView** refs, size_t n) {
  // A row's refs usually come sorted already.
  auto before = [](const RefView* a, const RefView* b) {
    if (a->role != b->role) return a->role < b->role;
    if (a->type != b->type) return a->type < b->type;
    return a->id < b->id;
  };
  if (!std::is_sorted(refs, refs + n, before)) std::sort(refs, refs + n, before);
}

}  // namespace

size_t ImageHeadBound(const RowFieldsView& r) { return HeadBound<std::string_view>(r); }

char* WriteImageHead(char* at, const RowFieldsView& r) { return PutHead<std::string_view>(at, r); }

size_t ImageTailBound(const RowFieldsView& r) { return TailBound<std::string_view>(r); }

char* WriteImageTail(char* at, const RowFieldsView& r) { return PutTail<std::string_view>(at, r); }

void AppendImageHead(std::string& out, const RowFieldsView& r) {
  AppendBounded(out, ImageHeadBound(r), [&](char* at) { return WriteImageHead(at, r); });
}

void AppendImageRefs(std::string& out, const RefView** refs, size_t n) {
  SortRefs(refs, n);
  AppendBounded(out, RefsBound(refs, n), [&](char* at) { return PutRefs(at, refs, n); });
}

void AppendImageTail(std::string& out, const RowFieldsView& r) {
  AppendBounded(out, ImageTailBound(r), [&](char* at) { return WriteImageTail(at, r); });
}

Status AppendCanonicalImage(std::string& out, const Row& r) {
  // A few refs fit on the stack.
  constexpr size_t kInline = 16;
  RefView inline_views[kInline];
  const RefView* inline_refs[kInline];
  std::vector<RefView> many_views;
  std::vector<const RefView*> many;
  RefView* views = inline_views;
  const RefView** refs = inline_refs;
  if (r.refs.size() > kInline) {
    many_views.resize(r.refs.size());
    many.resize(r.refs.size());
    views = many_views.data();
    refs = many.data();
  }
  for (size_t i = 0; i < r.refs.size(); ++i) {
    const RowRef& ref = r.refs[i];
    views[i] = RefView{ref.role, ref.type, ref.id, ref.label};
    refs[i] = &views[i];
  }
  SortRefs(refs, r.refs.size());
  const size_t bound =
      HeadBound<std::string>(r) + RefsBound(refs, r.refs.size()) + TailBound<std::string>(r);
  AppendBounded(out, bound, [&](char* at) {
    at = PutHead<std::string>(at, r);
    at = PutRefs(at, refs, r.refs.size());
    return PutTail<std::string>(at, r);
  });
  return Status::Ok();
}

Result<std::string> CanonicalImage(const Row& r) {
  std::string out;
  ACS_RETURN_IF_ERROR(AppendCanonicalImage(out, r));
  return out;
}

Result<std::string_view> RowHasher::Hash(std::string_view prev_hex, const Row& r) {
  image_.clear();
  ACS_RETURN_IF_ERROR(AppendCanonicalImage(image_, r));
  const std::string_view image(image_);
  return HashImage(prev_hex, &image, 1);
}

// A walk hashes one short message a row: the digest context's set-up through EVP (the provider's
// context made anew at every init) costs about as much as the compression of a row's image, so
// the row digests go through the SHA-256 functions themselves, the same block code EVP reaches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string_view RowHasher::HashImage(std::string_view prev_hex, const std::string_view* parts,
                                      size_t n) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX sha;
  bool done = SHA256_Init(&sha) == 1 &&
              SHA256_Update(&sha, prev_hex.data(), prev_hex.size()) == 1 &&
              SHA256_Update(&sha, "\n", 1) == 1;
  for (size_t i = 0; done && i < n; ++i)
    done = parts[i].empty() || SHA256_Update(&sha, parts[i].data(), parts[i].size()) == 1;
  if (!done || SHA256_Final(md, &sha) != 1) {
    // Not reached with a working crypto library; the one-shot form reports a failure its own way.
    std::string image;
    for (size_t i = 0; i < n; ++i) image.append(parts[i]);
    hex_ = ChainStep(prev_hex, image);
    return hex_;
  }
  // Two hex digits a byte, from a table of all 256 pairs.
  static constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 256> t{};
    constexpr char kHex[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) t[b] = {kHex[b >> 4], kHex[b & 0xF]};
    return t;
  }();
  hex_.resize(64);
  char* out = hex_.data();
  for (unsigned char byte : md) {
    std::memcpy(out, kPairs[byte].data(), 2);
    out += 2;
  }
  return hex_;
}
#pragma GCC diagnostic pop

std::string ChainStep(std::string_view prev_hex, std::string_view image) {
  std::string data;
  data.reserve(prev_hex.size() + 1 + image.size());
  data.append(prev_hex);
  data.push_back('\n');
  data.append(image);
  return Sha256Hex(data);
}

Result<std::string> RowHash(std::string_view prev_hex, const Row& r) {
  auto image = CanonicalImage(r);
  if (!image.ok()) return image.status();
  return ChainStep(prev_hex, *image);
}

Result<Row> ParseImage(std::string_view image) {
  using nlohmann::json;
  Row row;
  size_t pos = SkipWS(image, 0);
  if (pos >= image.size() || image[pos] != '{') return ParseError("image is not a JSON object");
  pos = SkipWS(image, pos + 1);
  auto decode = [](std::string_view span) { return json::parse(span, nullptr, false); };
  auto get_string = [&](std::string_view key, std::string_view span, std::string* dst) -> Status {
    json v = decode(span);
    if (v.is_null()) return Status::Ok();
    if (!v.is_string()) return ParseError("member \"" + std::string(key) + "\" is not a string");
    *dst = v.get<std::string>();
    return Status::Ok();
  };
  bool first = true;
  for (;;) {
    if (pos >= image.size()) return ParseError("unexpected end of JSON input");
    if (image[pos] == '}') {
      ++pos;
      break;
    }
    if (!first) {
      if (image[pos] != ',') return ParseError("invalid character between members");
      pos = SkipWS(image, pos + 1);
    }
    first = false;
    size_t key_end = ScanString(image, pos, nullptr);
    if (key_end == kBad) return ParseError("invalid object key");
    json key_json = decode(image.substr(pos, key_end - pos));
    if (!key_json.is_string()) return ParseError("invalid object key");
    std::string key = key_json.get<std::string>();
    pos = SkipWS(image, key_end);
    if (pos >= image.size() || image[pos] != ':') return ParseError("missing colon after key");
    pos = SkipWS(image, pos + 1);
    size_t vend = ScanValue(image, pos, nullptr);
    if (vend == kBad) return ParseError("invalid value of member \"" + key + "\"");
    std::string_view span = image.substr(pos, vend - pos);
    pos = SkipWS(image, vend);

    if (key == "eventId" || key == "tsMs") {
      json v = decode(span);
      if (!v.is_null()) {
        if (!v.is_number_integer()) return ParseError("member \"" + key + "\" is not an integer");
        int64_t n = 0;
        if (v.is_number_unsigned()) {
          if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return ParseError("member \"" + key + "\" out of range");
          n = static_cast<int64_t>(v.get<uint64_t>());
        } else {
          n = v.get<int64_t>();
        }
        (key == "eventId" ? row.event_id : row.ts_ms) = n;
      }
    } else if (key == "alarmRelevant") {
      json v = decode(span);
      if (!v.is_null()) {
        if (!v.is_boolean()) return ParseError("member \"alarmRelevant\" is not a flag");
        row.alarm_relevant = v.get<bool>();
      }
    } else if (key == "context" || key == "changes" || key == "linkChanges") {
      std::string raw = span == "null" ? std::string() : std::string(span);
      (key == "context"   ? row.context_json
       : key == "changes" ? row.changes_json
                          : row.link_changes_json) = raw;
    } else if (key == "refs") {
      json v = decode(span);
      if (v.is_discarded()) return ParseError("invalid refs");
      row.refs.clear();
      if (!v.is_null()) {
        if (!v.is_array()) return ParseError("member \"refs\" is not an array");
        for (const auto& item : v) {
          if (item.is_null()) {
            row.refs.push_back({});
            continue;
          }
          if (!item.is_object()) return ParseError("ref is not an object");
          RowRef ref;
          for (auto [name, dst] : {std::pair<const char*, std::string*>{"role", &ref.role},
                                   {"type", &ref.type},
                                   {"id", &ref.id},
                                   {"label", &ref.label}}) {
            auto it = item.find(name);
            if (it == item.end() || it->is_null()) continue;
            if (!it->is_string())
              return ParseError(std::string("ref member \"") + name + "\" is not a string");
            *dst = it->get<std::string>();
          }
          row.refs.push_back(std::move(ref));
        }
      }
    } else {
      for (const auto& m : kStringMembers<std::string>) {
        if (key == m.key) {
          ACS_RETURN_IF_ERROR(get_string(key, span, &(row.*m.field)));
          break;
        }
      }
    }
  }
  if (SkipWS(image, pos) != image.size())
    return ParseError("invalid character after top-level value");
  return row;
}

}  // namespace acs::journalintegrity
