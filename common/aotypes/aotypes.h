// The built-in access-object type definitions ("aoType.v2" JSON documents in ao_types/definitions):
// the documents as compiled into the program, which the back end seeds its type store with, and
// the bounds their integer parameters declare, which the back end checks written props against
// and the behaviour service holds the durations it reads to.
//
// Thread-safe: the documents are constant, and the bounds are read from them once, at first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace acs::aotypes {

struct Document {
  std::string_view name;  // "ao_types/definitions/door.json"
  std::string_view content;
};
// Every built-in document, by name.
std::vector<Document> BuiltInDocuments();

// Inclusive bounds; a side the definition leaves open is the extreme of int64_t.
struct IntBounds {
  int64_t min = 0, max = 0;
};
// The bounds that the built-in type (its code compared trimmed, in lower case) declares for its
// integer parameter `key`; nullopt for an unknown type, an undeclared key or a parameter of
// another kind.
std::optional<IntBounds> IntParamBounds(std::string_view type, std::string_view key);

}  // namespace acs::aotypes
