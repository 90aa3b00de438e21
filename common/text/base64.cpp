/*
 * Turns bytes into Base64 text and back. One encoder serves the three forms by taking the alphabet
 * and the padding as arguments. Base64Decode checks and strips the padding, then shares DecodeData
 * with the unpadded form; errors give a byte position in the caller's text.
 */
#include "common/text/base64.h"

#include <cstdint>

namespace acs::text {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](size_t k) { return uint32_t(static_cast<unsigned char>(in[k])); };
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "foo" is 0x666F6F, giving 25, 38, 61,
    // 47, which is "Zm9v".
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  // One leftover byte gives two characters and "==", two give three characters and "=".
  if (pad) out.append(3 - rest, '=');
  return out;
}

int StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Status Bad(size_t at) {
  return InvalidArgumentError("illegal base64 data at input byte " + std::to_string(at));
}

// Decodes unpadded standard Base64 (the data part of either form).
Result<std::string> DecodeData(std::string_view text, size_t offset) {
  // A single last character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Bad(offset + text.size() - 1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = StdValue(text[i]);
    if (v < 0) return Bad(offset + i);
    // acc is not cleared: old bits leave at the top, and only the lowest `bits` bits are still
    // pending.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Unused trailing bits must be zero (the one canonical text).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Bad(offset + text.size() - 1);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }
std::string Base64RawStdEncode(std::string_view bytes) { return Encode(bytes, kStd, false); }
std::string Base64RawURLEncode(std::string_view bytes) { return Encode(bytes, kURL, false); }

Result<std::string> Base64Decode(std::string_view text) {
  // Points at the start of the incomplete last group: 4 for a text of 6 bytes.
  if (text.size() % 4 != 0) return Bad(text.size() - text.size() % 4);
  size_t data = text.size();
  while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') --data;
  // "=" pads only a short last group: two for one byte, one for two.
  const size_t padding = text.size() - data;
  // "Zg==" has data 2 and padding 2, which fits. "Z===" also passes here, as at most two "=" are
  // stripped, but DecodeData then refuses the "=" left in the data.
  if (padding > 0 && data % 4 != 4 - padding) return Bad(data);
  return DecodeData(text.substr(0, data), 0);
}

Result<std::string> Base64RawStdDecode(std::string_view text) { return DecodeData(text, 0); }

}  // namespace acs::text
