// Pure helpers of the video service integration: the rules that turn an operator's address into
// the service's canonical base URL, the URL of one call and the streaming base URL; the masking of
// the user information such an address may carry; and the lenient readers of the service's
// loosely typed JSON. No state; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"

namespace acs::video {

using json::Json;

// ---- addresses ----

// One parsed absolute URL: scheme "://" [user "@"] host [":" port] path ["?" query] ["#" fragment].
// `host` holds an IPv6 address without its brackets.
struct URL {
  std::string scheme, user_info, host, port, path, query, fragment;
  bool has_port = false;
  std::string Render() const;  // without query and fragment
};
// Fails on a text without "://", a bad scheme, port or host character.
Result<URL> ParseURL(std::string_view text);

// " 192.0.2.10:8080/ " -> "http://192.0.2.10:8080"; query and fragment dropped, the path kept
// without trailing "/"; blank -> "".
std::string NormalizeBaseURL(std::string_view text);
// Scheme, host and the fixed streaming port 8889 of the base URL; "" when it has no host.
std::string StreamBaseURL(std::string_view base_url);
// "443" for https, else "80".
std::string DefaultPortForScheme(std::string_view scheme);
// The base path followed by `path` (which begins with "/"); "" when the base URL is unusable.
std::string RequestURL(std::string_view base_url, std::string_view path);

// The URL with its user information replaced by "***" (the address as shown to anyone).
std::string MaskURL(std::string_view url);
// `text` with every occurrence of the user information of `url` replaced by "***".
std::string MaskURLUserInfo(std::string text, std::string_view url);
// At most 4 KiB of a relayed reply body (cut on a UTF-8 character boundary).
std::string CutRelayedBody(std::string_view body);

// ---- lenient readers ----

// Blank body: an empty object; otherwise one JSON value that must be an object ("video service
// returned non-object JSON"); syntax errors as the JSON reader gives them.
Result<Json> DecodeObject(std::string_view body);
// Text trimmed; a number in its shortest form (exponent from 1e6 up and below 1e-4); "true" /
// "false"; an object or list in its JSON form; null or absent "".
std::string StringFromAny(const Json* v);
std::string StringFromAny(const Json& v);
// (flag, recognised).
std::pair<bool, bool> BoolFromAny(const Json* v);
// (value, recognised): decimal text, an integer, a floating number truncated toward zero.
std::pair<int64_t, bool> Int64FromAny(const Json* v);
// The member of an object, or null when `v` is no object or lacks it.
const Json* Member(const Json& v, std::string_view key);

// Camera ids of a camera list reply (a list, or an object holding "cameras", "items", "data" or
// "result", or one camera object), trimmed, without repeats, ascending by bytes.
std::string CameraIDFromAny(const Json* v);
std::vector<std::string> CollectCameraIDs(const Json& list);
std::vector<std::string> ExtractCameraIDs(const Json& v);
Result<std::vector<std::string>> ParseCameraList(std::string_view body);

// Trimmed, blanks and repeats dropped, sorted ascending by bytes.
std::vector<std::string> NormalizedStringSet(const std::vector<std::string>& in);

}  // namespace acs::video
