/*
 * Turns loosely written line type and adapter values into the fixed spellings the line store
 * keeps, and carries them between a line's fields and its JSON props. On reading, props are the
 * source and unrecognised types or adapter names become empty. On storing, the adapter identity is
 * written into props first and the line type is then added to the result; here an unknown adapter
 * name or a missing type is an error instead.
 */
#include "svc_back/internal/hwapi/line_types.h"

#include "common/text/text.h"

namespace acs::hwapi {

std::string NormalizeLineType(std::string_view s) {
  std::string t = text::AsciiUpper(text::TrimSpace(s));
  if (t == "TCP" || t == "USB" || t == "SSB_IP" || t == "GATEWAY") return t;
  return "";
}

std::string LineTypeFromProps(const Json& props) {
  if (!props.is_object()) return "";
  auto it = props.find("lineType");
  if (it == props.end() || !it->is_string()) return "";
  return NormalizeLineType(it->get<std::string>());
}

// Case and underscores do not matter: " USR_DR134 " gives "usr-dr134".
std::string NormalizeLineAdapter(std::string_view s) {
  std::string a = text::ToLower(text::TrimSpace(s));
  for (char& c : a) {
    if (c == '_') c = '-';
  }
  return a == "usr-dr134" ? a : "";
}

std::string NormalizeLineAdapterMac(std::string_view s) {
  return text::ToLower(text::TrimSpace(s));
}

std::string StringProp(const Json& props, const char* key) {
  if (!props.is_object()) return "";
  auto it = props.find(key);
  if (it == props.end() || !it->is_string()) return "";
  return text::TrimSpace(it->get<std::string>());
}

void ApplyLineAdapterIdentityFromProps(LineDTO& line) {
  line.line_adapter = NormalizeLineAdapter(StringProp(line.props, "lineAdapter"));
  line.line_adapter_serial = StringProp(line.props, "lineAdapterSerial");
  line.line_adapter_mac = NormalizeLineAdapterMac(StringProp(line.props, "lineAdapterMac"));
  line.line_adapter_model = StringProp(line.props, "lineAdapterModel");
}

// Reads line_type and line_adapter, so both must be filled first. Only a TCP line without the
// usr-dr134 adapter gets false; a line with an empty type gets true.
void ApplyLineCapabilities(LineDTO& line) {
  line.supports_baudrate = !(NormalizeLineType(line.line_type) == "TCP" &&
                             NormalizeLineAdapter(line.line_adapter) != "usr-dr134");
}

Status NormalizeLineAdapterIdentityForStore(LineDTO& line, ClearFlags clear) {
  Json props = line.props.is_object() ? line.props : Json::object();
  struct Field {
    std::string* value;
    bool clear;
    const char* key;
    int kind;  // 0 adapter, 1 serial, 2 mac, 3 model
  };
  Field fields[] = {{&line.line_adapter, clear.adapter, "lineAdapter", 0},
                    {&line.line_adapter_serial, clear.serial, "lineAdapterSerial", 1},
                    {&line.line_adapter_mac, clear.mac, "lineAdapterMac", 2},
                    {&line.line_adapter_model, clear.model, "lineAdapterModel", 3}};
  for (Field& f : fields) {
    // A blank field without its clear flag means "not given", so the value already in props is
    // kept. With the flag it stays blank and the key is erased below.
    if (!f.clear && text::TrimSpace(*f.value).empty()) *f.value = StringProp(props, f.key);
    std::string v;
    switch (f.kind) {
      case 0:
        v = NormalizeLineAdapter(*f.value);
        // v is empty for a blank name and for an unknown one, and only the unknown one is an
        // error. The name may have come from props, so it is checked there too.
        if (!text::TrimSpace(*f.value).empty() && v.empty())
          return InvalidArgumentError(kErrInvalidLineAdapter);
        break;
      case 2: v = NormalizeLineAdapterMac(*f.value); break;
      default: v = text::TrimSpace(*f.value);
    }
    *f.value = v;
    if (!v.empty()) {
      props[f.key] = v;
    } else if (f.clear) {
      props.erase(f.key);
    }
  }
  line.props = std::move(props);
  return Status::Ok();
}

// An unrecognised explicit_type counts as absent, so the type in props is used instead.
Result<ResolvedLineType> ResolveLineTypeForStore(std::string_view explicit_type, const Json& props,
                                                 std::string_view port, bool shared) {
  (void)port;
  std::string t = NormalizeLineType(explicit_type);
  if (t.empty()) t = LineTypeFromProps(props);
  if (t.empty()) return InvalidArgumentError(kErrLineTypeRequired);
  if (shared && t != "GATEWAY") return InvalidArgumentError(kErrGatewayOnlySharedPort);
  ResolvedLineType out{t, props.is_object() ? props : Json::object()};
  // The type is read back from props alone, so it has to be written there in its normalised form.
  out.props["lineType"] = t;
  return out;
}

bool IsLineRequestError(const Status& s) { return s.code() == StatusCode::kInvalidArgument; }

}  // namespace acs::hwapi
