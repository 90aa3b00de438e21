// Headers: an ordered list of HTTP header fields whose names compare without regard to letter case.
//
// Names keep the spelling they were first given; values are kept as they are. A Headers object is a
// plain value (copyable, not thread-safe).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace acs::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value` (kept at the place of the first one).
  void Set(std::string_view name, std::string_view value);
  // Appends one more value.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive comparison (header names, tokens).
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace acs::http
