/*
 * Keeps header fields in a plain vector and finds them by a linear scan that ignores ASCII letter
 * case. Order and repeated names therefore survive, and Set, Add and Del differ only in what they
 * do to fields already there.
 */
#include "common/http/headers.h"

#include <algorithm>

namespace acs::http {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Unsigned, so bytes above 127 compare by plain value and are never folded.
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualFoldAscii(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

// Overwrites the first match and erases later ones. With A:1, B:2, a:3, setting "a" to 9 leaves
// A:9, B:2: the old spelling and place stay. Without a match the field is appended.
void Headers::Set(std::string_view name, std::string_view value) {
  bool placed = false;
  auto it = fields_.begin();
  while (it != fields_.end()) {
    if (EqualFoldAscii(it->first, name)) {
      if (!placed) {
        it->second = std::string(value);
        placed = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

}  // namespace acs::http
