/*
 * Turns raw journal keys and codes into labels from a JSON document built into the program. Dict()
 * parses it on first use into sorted maps, and the look-ups read those maps. A field key is
 * trimmed and taken through the aliases before its label is sought; a dotted path without a label
 * of its own is then tried part by part. Value labels are found by group and code, without
 * aliases.
 */
#include "svc_back/internal/displaymeta/displaymeta.h"

#include <map>
#include <mutex>

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::displaymeta {
namespace internal {
extern const std::string_view kJournalDisplayDocument;
}

namespace {

// Bounds the walk in ResolveAlias, so aliases that point at each other cannot loop forever.
constexpr int kMaxAliasSteps = 8;

struct Dictionary {
  Status status;
  nlohmann::ordered_json document;
  std::string version;
  std::map<std::string, std::string, std::less<>> fields;
  std::map<std::string, std::string, std::less<>> aliases;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> values;
};

// A missing or non-object member leaves `out` as it was, and entries that are not strings are
// skipped.
void ReadStringMap(const nlohmann::ordered_json& doc, const char* key,
                   std::map<std::string, std::string, std::less<>>* out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return;
  for (const auto& [k, v] : it->items())
    if (v.is_string()) (*out)[k] = v.get<std::string>();
}

// The static is initialised once even when threads race for it. It is never deleted, so references
// into it stay valid until the process ends.
const Dictionary& Dict() {
  static const Dictionary* dict = [] {
    auto* d = new Dictionary();
    // The last argument turns exceptions off: bad text yields a discarded value, tested below. The
    // maps then stay empty, so look-ups find nothing.
    nlohmann::ordered_json doc =
        nlohmann::ordered_json::parse(internal::kJournalDisplayDocument, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      d->status =
          InternalError("displaymeta: invalid journal dictionary: document is not a JSON object");
      return d;
    }
    if (auto v = doc.find("version"); v != doc.end() && v->is_string())
      d->version = v->get<std::string>();
    ReadStringMap(doc, "fields", &d->fields);
    ReadStringMap(doc, "aliases", &d->aliases);
    if (auto vals = doc.find("values"); vals != doc.end() && vals->is_object()) {
      for (const auto& [group, entries] : vals->items()) {
        auto& g = d->values[group];
        if (!entries.is_object()) continue;
        for (const auto& [k, v] : entries.items())
          if (v.is_string()) g[k] = v.get<std::string>();
      }
    }
    // Moved last, because the reads above still need `doc`.
    d->document = std::move(doc);
    return d;
  }();
  return *dict;
}

// Follows aliases until a key has none: with a to b and b to c, "a" gives "c". A key that is its
// own alias stops at once.
std::string ResolveAlias(std::string_view key) {
  const Dictionary& d = Dict();
  std::string current = text::TrimSpace(key);
  for (int i = 0; i < kMaxAliasSteps; ++i) {
    auto it = d.aliases.find(current);
    if (it == d.aliases.end()) break;
    std::string next = text::TrimSpace(it->second);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

// Aliases come first: a key that is both an alias and a field gets the label of the alias target.
// A blank label counts as none.
std::optional<std::string> LookupFieldExact(std::string_view key) {
  const Dictionary& d = Dict();
  auto it = d.fields.find(ResolveAlias(key));
  if (it == d.fields.end()) return std::nullopt;
  std::string label = text::TrimSpace(it->second);
  if (label.empty()) return std::nullopt;
  return label;
}

}  // namespace

std::optional<std::string> LookupJournalFieldLabel(std::string_view path) {
  std::string p = text::TrimSpace(path);
  if (p.empty()) return std::nullopt;
  if (auto exact = LookupFieldExact(p)) return exact;
  if (p.find('.') == std::string::npos) return std::nullopt;
  std::string joined;
  bool any = false;
  size_t start = 0;
  // `<=` lets a path ending in a dot reach its empty last piece, which is skipped like the one in
  // "a..b".
  while (start <= p.size()) {
    size_t dot = p.find('.', start);
    std::string_view piece = std::string_view(p).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    std::string part = text::TrimSpace(piece);
    if (!part.empty()) {
      if (!joined.empty()) joined += " / ";
      if (auto label = LookupFieldExact(part)) {
        joined += *label;
        any = true;
      } else {
        joined += part;
      }
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Without a known part the result would only be the raw path respelled, so "zzz.yyy" has no
  // label.
  if (!any) return std::nullopt;
  return joined;
}

std::optional<std::string> LookupJournalValueLabel(std::string_view group, std::string_view value) {
  std::string g = text::TrimSpace(group), v = text::TrimSpace(value);
  if (g.empty() || v.empty()) return std::nullopt;
  const Dictionary& d = Dict();
  auto git = d.values.find(g);
  if (git == d.values.end() || git->second.empty()) return std::nullopt;
  auto vit = git->second.find(v);
  if (vit == git->second.end()) return std::nullopt;
  std::string label = text::TrimSpace(vit->second);
  if (label.empty()) return std::nullopt;
  return label;
}

Status DictionaryStatus() { return Dict().status; }

const nlohmann::ordered_json& JournalDictionaryDocument() { return Dict().document; }

std::string DictionaryVersion() { return Dict().version; }

}  // namespace acs::displaymeta
