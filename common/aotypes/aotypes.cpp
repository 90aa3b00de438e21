/*
 * Hands out the embedded type documents and answers bounds queries from a map derived from them.
 * The first IntParamBounds call builds the map through ReadBounds, which parses what
 * BuiltInDocuments returns; later calls only search it. Key() forms both the stored and the sought
 * keys, so they agree on how a type is normalised.
 */
#include "common/aotypes/aotypes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::aotypes {

namespace internal {
struct EmbeddedFile {
  const char* name;
  std::string_view content;
};
// The array is declared without a size, so its length comes from the separate count, which must
// match it.
extern const EmbeddedFile kEmbeddedTypeFiles[];
extern const size_t kEmbeddedTypeFileCount;
}  // namespace internal

namespace {

// Only the type is normalised; the parameter key must match exactly. " Door " with "autoCloseSec"
// gives "door|autoCloseSec".
std::string Key(std::string_view type, std::string_view key) {
  return text::ToLower(text::TrimSpace(type)) + "|" + std::string(key);
}

// A side that is missing or not an integer, such as 1.5 or "10", counts as open.
int64_t Bound(const json::Json& param, const char* side, int64_t open) {
  auto it = param.find(side);
  if (it == param.end() || !it->is_number_integer()) return open;
  return it->get<int64_t>();
}

// Type and key to bounds, for every integer parameter of every built-in document.
std::map<std::string, IntBounds> ReadBounds() {
  std::map<std::string, IntBounds> out;
  for (const Document& doc : BuiltInDocuments()) {
    auto parsed = json::Parse(doc.content);
    if (!parsed.ok() || !parsed->is_object()) continue;
    const json::Json& def = *parsed;
    auto type = def.find("type");
    auto params = def.find("params");
    if (type == def.end() || !type->is_string() || params == def.end() || !params->is_array())
      continue;
    for (const json::Json& p : *params) {
      if (!p.is_object() || p.value("type", "") != "int" || !p.contains("key") ||
          !p["key"].is_string())
        continue;
      // Assignment lets a later entry with the same type and key replace an earlier one.
      out[Key(type->get<std::string>(), p["key"].get<std::string>())] =
          IntBounds{Bound(p, "min", std::numeric_limits<int64_t>::min()),
                    Bound(p, "max", std::numeric_limits<int64_t>::max())};
    }
  }
  return out;
}

}  // namespace

std::vector<Document> BuiltInDocuments() {
  std::vector<Document> out;
  for (size_t i = 0; i < internal::kEmbeddedTypeFileCount; ++i)
    out.push_back({internal::kEmbeddedTypeFiles[i].name, internal::kEmbeddedTypeFiles[i].content});
  // Sorting makes the result independent of the order of the embedded table.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::optional<IntBounds> IntParamBounds(std::string_view type, std::string_view key) {
  // Initialisation of a local static runs once even when first calls coincide; the map is const
  // afterwards and needs no lock.
  static const std::map<std::string, IntBounds> bounds = ReadBounds();
  auto it = bounds.find(Key(type, key));
  if (it == bounds.end()) return std::nullopt;
  return it->second;
}

}  // namespace acs::aotypes
