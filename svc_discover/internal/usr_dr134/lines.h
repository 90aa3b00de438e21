// Texts of the USR-DR134 adapters: discovery reply lines, MAC addresses, AT replies and command
// names, IPv4 address texts, and the text form of parameter values. Pure functions, safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"

namespace acs::discover::usr_dr134 {

// One parsed discovery reply line.
struct ParsedResponse {
  std::string ip;  // as it stands in the line: what the adapter claims
  // The address the reply came from (dotted), when it came over the network; the adapter is
  // reached there, whatever its line claims.
  std::string from_ip;
  std::string model;
  std::string mac;     // lower-case colon form
  std::string serial;  // never filled by parsing
  std::string firmware;
  std::string raw_line;  // the line after trimming
};

// "<ip> <model>,<mac>,<firmware>" or "<ip>,<model>,<mac>,<firmware>" (firmware may hold commas).
// The texts shown to operators (model, firmware, the line itself) keep only their printable
// characters, bounded as ShownText bounds them.
std::optional<ParsedResponse> ParseResponseLine(std::string_view text);

// What an adapter says, as it may be shown: printable ASCII only (control bytes and any other
// byte dropped), trimmed, at most `max` bytes.
inline constexpr size_t kMaxShownField = 64;
inline constexpr size_t kMaxShownLine = 256;
std::string ShownText(std::string_view s, size_t max = kMaxShownField);

// Lower-case colon form of a MAC written with ":" or "-" separators or none.
std::optional<std::string> NormalizeMAC(std::string_view s);
std::optional<std::string> NormalizeMACCompact(std::string_view s);
// Both are MACs and name the same one.
bool MacsEqual(std::string_view a, std::string_view b);
// "mac:" and the twelve lower-case hex digits.
std::string DedupKey(const ParsedResponse& r);
// Error: "invalid target MAC \"<text>\"".
Result<std::array<uint8_t, 6>> ParseMACBytes(std::string_view s);

// The value of an ok AT reply ("+OK" alone or "+OK=<value>", any letter case), or none.
std::optional<std::string> ParseOKValue(std::string_view reply);
// The command cut before its first "=" and then its first "?" (each only past the first char).
std::string CommandName(std::string_view command);
// "AT+X?" gives {"AT+X?", "AT+X"}; other commands give themselves; an empty one nothing.
std::vector<std::string> ReadCommandVariants(std::string_view command);
// The commands that change the adapter; only their exchanges are logged.
bool IsWriteCommand(std::string_view name);

// An IPv4 address in dotted form, or an IPv4-mapped IPv6 text; answers the 4 bytes.
std::optional<uint32_t> ParseIPv4(std::string_view s);  // host byte order
std::string FormatIPv4(uint32_t addr);                  // host byte order
// The dotted form of an IPv4 text (mapped forms unwrapped), or none.
std::optional<std::string> CanonicalIPv4(std::string_view s);

// The text form of a parameter value: a string as it is, a number in its shortest decimal form,
// true/false, and "<nil>" for null or an absent value; trimmed.
std::string TextForm(const json::Json* v);

}  // namespace acs::discover::usr_dr134
