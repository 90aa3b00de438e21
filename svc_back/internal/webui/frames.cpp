/*
 * Turns MQTT payloads into stream text by parsing, scrubbing and writing them back as JSON.
 * ScrubForStream and ScrubObject call each other down the tree, one handling arrays and the other
 * objects, and pass up whether anything changed. DeviceEventFrame uses that result to choose
 * between the received bytes and a re-encoded value. The envelope builders go through
 * EnvFromPayload instead and always re-encode. No state is kept between calls.
 */
#include "svc_back/internal/webui/frames.h"

#include <array>

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::webui {

namespace {

constexpr std::array<std::string_view, 4> kKeyMembers = {"confirmedScbk", "pendingScbk",
                                                         "encryptionKey", "keyHex"};

bool EqualAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsKeyMember(std::string_view name) {
  for (auto k : kKeyMembers)
    if (EqualAsciiFold(name, k)) return true;
  return false;
}

// Blank text counts as unset, so "  " gives false, while non-text values such as 0 or {} give
// true.
bool KeyIsSet(const json::Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !text::TrimSpace(v.get_ref<const std::string&>()).empty();
  return true;
}

// Returns false for null and for a value already masked, so a second pass over scrubbed data
// reports no change.
bool MaskValue(json::Json& v) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>() == kMaskedKeys))
    return false;
  v = std::string(kMaskedKeys);
  return true;
}

bool ScrubObject(json::Json& obj) {
  bool changed = false;
  // Replace key members in place (rebuild only when one is present, to keep member order).
  bool has_key = false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (IsKeyMember(it.key())) {
      has_key = true;
      break;
    }
  }
  if (has_key) {
    json::Json rebuilt = json::Json::object();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (IsKeyMember(it.key())) {
        std::string flag = it.key() + "Set";
        // The flag keeps the spelling of the member name, so "KeyHex" becomes "KeyHexSet". A flag
        // already present in the object wins over the computed one, and the key value is dropped
        // either way.
        if (!rebuilt.contains(flag) && !obj.contains(flag)) rebuilt[flag] = KeyIsSet(it.value());
      } else {
        rebuilt[it.key()] = std::move(it.value());
      }
    }
    obj = std::move(rebuilt);
    changed = true;
  }

  // Look members up only after the rebuild above, because replacing the object invalidates earlier
  // iterators.
  auto event_type = obj.find("eventType");
  if (event_type != obj.end() && event_type->is_string() &&
      event_type->get_ref<const std::string&>() == "key_press") {
    auto data = obj.find("data");
    if (data != obj.end() && data->is_object()) {
      for (const char* m : {"keys", "keysHex"}) {
        auto f = data->find(m);
        if (f != data->end()) changed |= MaskValue(*f);
      }
    }
  }
  auto hex = obj.find("keysHex");
  if (hex != obj.end()) changed |= MaskValue(*hex);

  // The |= operator evaluates its right side even when changed is already true; a short-circuiting
  // || would leave later members unscrubbed.
  for (auto it = obj.begin(); it != obj.end(); ++it) changed |= ScrubForStream(it.value());
  return changed;
}

}  // namespace

bool ScrubForStream(json::Json& v) {
  if (v.is_object()) return ScrubObject(v);
  bool changed = false;
  if (v.is_array()) {
    for (auto& e : v) changed |= ScrubForStream(e);
  }
  return changed;
}

std::optional<json::Json> EnvFromPayload(std::string_view payload) {
  // This is an engaged optional holding JSON null, distinct from the nullopt that makes callers
  // give up on the message.
  if (payload.empty()) return json::Json(nullptr);
  auto parsed = json::Parse(payload);
  if (!parsed.ok()) return std::nullopt;
  json::Json v = std::move(parsed).value();
  ScrubForStream(v);
  return v;
}

std::optional<std::string> DeviceEventFrame(std::string_view payload) {
  if (payload.empty()) return std::string();
  auto parsed = json::Parse(payload);
  if (!parsed.ok()) return std::string(payload);
  json::Json v = std::move(parsed).value();
  // Writing an unchanged value would still alter blanks and escapes, so the original text is
  // returned instead.
  if (!ScrubForStream(v)) return std::string(payload);
  auto out = json::TryWrite(v);
  if (!out.ok()) return std::nullopt;
  return std::move(out).value();
}

std::optional<std::string> MQTTSSEMessage(std::string_view topic, std::string_view payload) {
  auto env = EnvFromPayload(payload);
  if (!env) return std::nullopt;
  // Members are written in insertion order, so the order of these assignments fixes the order in
  // the output.
  json::Json m = json::Json::object();
  m["topic"] = std::string(topic);
  m["env"] = std::move(*env);
  auto out = json::TryWrite(m);
  if (!out.ok()) return std::nullopt;
  return std::move(out).value();
}

std::string ServiceTombstone(std::string_view topic) {
  json::Json m = json::Json::object();
  m["tombstone"] = true;
  m["topic"] = std::string(topic);
  return json::Write(m);
}

std::optional<std::string> HWChangeEvent(std::string_view kind, std::string_view change_type,
                                         std::string_view topic, std::string_view payload) {
  auto env = EnvFromPayload(payload);
  if (!env) return std::nullopt;
  json::Json m = json::Json::object();
  m["kind"] = std::string(kind);
  if (!change_type.empty()) m["changeType"] = std::string(change_type);
  if (!topic.empty()) m["topic"] = std::string(topic);
  m["env"] = std::move(*env);
  auto out = json::TryWrite(m);
  if (!out.ok()) return std::nullopt;
  return std::move(out).value();
}

}  // namespace acs::webui
