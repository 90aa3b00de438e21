#include "common/yamlconf/yamlconf.h"

#include <charconv>
#include <climits>

#include "common/files/files.h"
#include "common/text/text.h"

namespace acs::yamlconf {

Result<YAML::Node> LoadFile(const std::string& path) {
  ACS_ASSIGN_OR_RETURN(std::string content, files::ReadWholeFile(path));
  try {
    return YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return InvalidArgumentError(e.what());
  }
}

bool Decoder::Section(const YAML::Node& parent, const char* key, YAML::Node* out) {
  return Child(parent, key, out) && Expect(*out, YAML::NodeType::Map, "mapping");
}
bool Decoder::List(const YAML::Node& parent, const char* key, YAML::Node* out) {
  return Child(parent, key, out) && Expect(*out, YAML::NodeType::Sequence, "list");
}

void Decoder::Str(const YAML::Node& parent, const char* key, std::string* out) {
  YAML::Node n;
  if (!Child(parent, key, &n) || !Expect(n, YAML::NodeType::Scalar, "string")) return;
  *out = n.Scalar();
}

void Decoder::Int(const YAML::Node& parent, const char* key, int64_t* out) {
  YAML::Node n;
  if (!Child(parent, key, &n) || !Expect(n, YAML::NodeType::Scalar, "int64")) return;
  const std::string& s = n.Scalar();
  bool plain = n.Tag() != "!";
  if (plain) {
    Result<int64_t> v = text::ParseInt64(s);
    if (v.ok()) {
      *out = *v;
      return;
    }
    // Hexadecimal and octal forms of YAML integers.
    std::string_view digits = s;
    int base = 0;
    if (digits.substr(0, 2) == "0x") base = 16;
    if (digits.substr(0, 2) == "0o") base = 8;
    if (base != 0) {
      digits.remove_prefix(2);
      uint64_t u = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
          u <= static_cast<uint64_t>(INT64_MAX)) {
        *out = static_cast<int64_t>(u);
        return;
      }
    }
  }
  Fail(n, "int64");
}

void Decoder::Bool(const YAML::Node& parent, const char* key, bool* out) {
  YAML::Node n;
  if (!Child(parent, key, &n) || !Expect(n, YAML::NodeType::Scalar, "bool")) return;
  bool v = false;
  if (n.Tag() != "!" && YAML::convert<bool>::decode(n, v)) {
    *out = v;
    return;
  }
  Fail(n, "bool");
}

bool Decoder::Root(const YAML::Node& root) {
  if (!root.IsDefined() || root.IsNull()) return false;
  return Expect(root, YAML::NodeType::Map, "mapping");
}

bool Decoder::Element(const YAML::Node& n) {
  if (!status_.ok() || n.IsNull()) return false;
  return Expect(n, YAML::NodeType::Map, "mapping");
}

bool Decoder::Child(const YAML::Node& parent, const char* key, YAML::Node* out) {
  if (!status_.ok() || !parent.IsDefined() || !parent.IsMap()) return false;
  YAML::Node n = parent[key];
  if (!n.IsDefined() || n.IsNull()) return false;
  *out = n;
  return true;
}

bool Decoder::Expect(const YAML::Node& n, YAML::NodeType::value type, const char* into) {
  if (!status_.ok()) return false;
  if (n.Type() == type) return true;
  Fail(n, into);
  return false;
}

void Decoder::Fail(const YAML::Node& n, const char* into) {
  if (!status_.ok()) return;
  std::string what;
  switch (n.Type()) {
    case YAML::NodeType::Map: what = "!!map"; break;
    case YAML::NodeType::Sequence: what = "!!seq"; break;
    default: {
      const std::string& s = n.Scalar();
      double d = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      bool number = n.Tag() != "!" && !s.empty() && ec == std::errc() && end == s.data() + s.size();
      what = (number ? "!!float `" : "!!str `") + s + "`";
    }
  }
  status_ =
      InvalidArgumentError("yaml: unmarshal errors:\n  line " + std::to_string(n.Mark().line + 1) +
                           ": cannot unmarshal " + what + " into " + into);
}

}  // namespace acs::yamlconf
