// The frames of the live streams, built from MQTT messages, and the scrubbing that keeps secrets
// out of every stream.
//
// Scrubbing (ScrubForStream) walks a JSON value:
//  - a member holding a secure-channel or card key ("confirmedScbk", "pendingScbk",
//    "encryptionKey", "keyHex"; names compared without regard to ASCII case) is replaced, at the
//    same place, by the member "<name>Set" holding true when a key was there (a non-blank text or
//    any other non-null value) and false otherwise;
//  - keypad digits are masked: in an object whose "eventType" is "key_press", the members "keys"
//    and "keysHex" of its "data" object become "***"; a "keysHex" member anywhere else likewise.
//
// All functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json/json_fwd.h"

namespace acs::webui {

inline constexpr std::string_view kMaskedKeys = "***";

// Scrubs `v` in place; true when anything changed.
bool ScrubForStream(json::Json& v);

// The payload as JSON for `env`: an empty payload is null; otherwise the payload must be one
// valid JSON value (else nullopt: the message cannot be wrapped). The value is scrubbed.
std::optional<json::Json> EnvFromPayload(std::string_view payload);

// A device event: the payload exactly as received, unless it is JSON that scrubbing changes, in
// which case the scrubbed value re-encoded (nullopt when that value cannot be written).
std::optional<std::string> DeviceEventFrame(std::string_view payload);

// MQTTSSEMessage {"topic", "env"}; nullopt when the payload is no valid JSON.
std::optional<std::string> MQTTSSEMessage(std::string_view topic, std::string_view payload);

// The tombstone of a cleared service state: {"tombstone":true,"topic":topic}.
std::string ServiceTombstone(std::string_view topic);

// HWChangeEvent {"kind", "changeType" (left out when empty), "topic" (left out when empty),
// "env"}; nullopt when the payload is no valid JSON.
std::optional<std::string> HWChangeEvent(std::string_view kind, std::string_view change_type,
                                         std::string_view topic, std::string_view payload);

}  // namespace acs::webui
