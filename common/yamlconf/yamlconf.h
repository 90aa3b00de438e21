// Decoding of the installation's YAML configuration file into typed fields.
//
// Every program reads the same file and decodes only the sections and keys it knows; other keys
// are ignored. Keys match exactly (case included). A Decoder keeps the first error and then does
// nothing more, so a loader decodes everything and checks status() once:
//
//   yamlconf::Decoder d;
//   YAML::Node mqtt;
//   if (d.Section(root, "MQTT", &mqtt)) d.Str(mqtt, "location", &cfg.location);
//   ACS_RETURN_IF_ERROR(d.status());
//
// Absent and null values leave their field as it is. A value of the wrong type fails with the
// message form "yaml: unmarshal errors:\n  line N: cannot unmarshal !!str `x` into int64".
// A Decoder is used by one thread.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>

#include "common/status/status.h"

namespace acs::yamlconf {

// Reads and parses the whole file at `path`. Errors: the file reader's ("open <path>: ...") and
// the YAML parser's message for bad syntax.
Result<YAML::Node> LoadFile(const std::string& path);

class Decoder {
 public:
  const Status& status() const { return status_; }

  // A mapping under `key` of `parent` (itself a mapping or nothing): true when present.
  bool Section(const YAML::Node& parent, const char* key, YAML::Node* out);
  // A list under `key`: true when present.
  bool List(const YAML::Node& parent, const char* key, YAML::Node* out);

  void Str(const YAML::Node& parent, const char* key, std::string* out);
  // Decimal, "0x" hexadecimal and "0o" octal integers.
  void Int(const YAML::Node& parent, const char* key, int64_t* out);
  void Bool(const YAML::Node& parent, const char* key, bool* out);

  // The document itself must be a mapping or empty: true when it holds a mapping.
  bool Root(const YAML::Node& root);
  // Elements of a list may be null (an empty entry): true when `n` is a mapping to decode.
  bool Element(const YAML::Node& n);

 private:
  bool Child(const YAML::Node& parent, const char* key, YAML::Node* out);
  bool Expect(const YAML::Node& n, YAML::NodeType::value type, const char* into);
  void Fail(const YAML::Node& n, const char* into);

  Status status_;
};

}  // namespace acs::yamlconf
