/*
 * Derives session keys, computes the handshake cryptograms and the chained MAC, and seals and
 * opens frames with them. After Start, each frame's MAC is computed from the full MAC of the frame
 * before it, which also supplies the IV for data, so both ends must process the same frames in the
 * same order. Seal encrypts first and then authenticates the encoded frame through MacThunk; Open
 * checks the MAC first and decrypts afterwards. One earlier chain value is kept so that Rewind can
 * undo a single step.
 */
#include "osdp/sc/secure_channel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace acs::osdp::sc {
namespace {

// Encrypts 0x01, `kind`, the first six bytes of `a` and eight zero bytes under the base key. Only
// `kind` separates the three session keys, and the last two bytes of `a` have no effect on them.
Block DeriveOne(const Block& scbk, uint8_t kind, const Rnd& a) {
  Block in{};
  in[0] = 0x01;
  in[1] = kind;
  std::copy(a.begin(), a.begin() + 6, in.begin() + 2);
  return Aes128Encrypt(scbk, in);
}

Block Concat(const Rnd& x, const Rnd& y) {
  Block b;
  std::copy(x.begin(), x.end(), b.begin());
  std::copy(y.begin(), y.end(), b.begin() + 8);
  return b;
}

Block Complement(const Block& b) {
  Block o;
  for (size_t i = 0; i < o.size(); ++i) o[i] = uint8_t(~b[i]);
  return o;
}

// AES-128-CBC without padding over whole blocks.
codec::Bytes CbcCrypt(const Block& key, const Block& iv, std::span<const uint8_t> in,
                      bool encrypt) {
  // One spare block is the room OpenSSL may ask for; with padding off, 32 bytes in give 32 bytes
  // out and the resize drops the rest.
  codec::Bytes out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

}  // namespace

const Block& DefaultKey() {
  static const Block k{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                       0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
  return k;
}

Status RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), int(out.size())) != 1) return InternalError("random source failed");
  return Status::Ok();
}

void Wipe(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

void SessionKeys::Wipe() {
  sc::Wipe(s_enc);
  sc::Wipe(s_mac1);
  sc::Wipe(s_mac2);
}

Block Aes128Encrypt(const Block& key, const Block& in) {
  Block out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

SessionKeys DeriveSessionKeys(const Block& scbk, const Rnd& a) {
  SessionKeys k;
  k.s_enc = DeriveOne(scbk, 0x82, a);
  k.s_mac1 = DeriveOne(scbk, 0x01, a);
  k.s_mac2 = DeriveOne(scbk, 0x02, a);
  return k;
}

Block ClientCryptogram(const SessionKeys& k, const Rnd& a, const Rnd& b) {
  return Aes128Encrypt(k.s_enc, Concat(a, b));
}

Block ServerCryptogram(const SessionKeys& k, const Rnd& a, const Rnd& b) {
  return Aes128Encrypt(k.s_enc, Concat(b, a));
}

Block InitialRmac(const SessionKeys& k, const Block& server_cryptogram) {
  return Aes128Encrypt(k.s_mac2, Aes128Encrypt(k.s_mac1, server_cryptogram));
}

Block ComputeMac(const SessionKeys& k, const Block& iv, std::span<const uint8_t> msg) {
  codec::Bytes padded(msg.begin(), msg.end());
  // Whole blocks go in unpadded, but an empty message still needs one block to encrypt. For
  // example, 20 bytes get 0x80 and eleven zeros to make 32, while 16 bytes stay 16.
  if (padded.empty() || padded.size() % 16 != 0) {
    padded.push_back(0x80);
    while (padded.size() % 16 != 0) padded.push_back(0x00);
  }
  Block x = iv;
  const size_t blocks = padded.size() / 16;
  for (size_t i = 0; i < blocks; ++i) {
    for (size_t j = 0; j < 16; ++j) x[j] ^= padded[i * 16 + j];
    x = Aes128Encrypt(i + 1 == blocks ? k.s_mac2 : k.s_mac1, x);
  }
  return x;
}

codec::Bytes EncryptData(const SessionKeys& k, const Block& mac, std::span<const uint8_t> data) {
  codec::Bytes padded(data.begin(), data.end());
  // The marker is added even to whole blocks, so that DecryptData can tell padding from data: 15
  // bytes become 16, and 16 become 32.
  padded.push_back(0x80);
  while (padded.size() % 16 != 0) padded.push_back(0x00);
  codec::Bytes out = CbcCrypt(k.s_enc, Complement(mac), padded, true);
  // This copy holds the plaintext, so it is cleared before its memory is released.
  Wipe(padded);
  return out;
}

std::optional<codec::Bytes> DecryptData(const SessionKeys& k, const Block& mac,
                                        std::span<const uint8_t> data) {
  if (data.empty() || data.size() % 16 != 0) return std::nullopt;
  codec::Bytes plain = CbcCrypt(k.s_enc, Complement(mac), data, false);
  while (!plain.empty() && plain.back() == 0x00) plain.pop_back();
  // Stripping zeros stops at the marker, so zeros that belong to the data survive: 01 00 80 00
  // gives back 01 00.
  if (plain.empty() || plain.back() != 0x80) return std::nullopt;
  plain.pop_back();
  return plain;
}

void Session::Start(const SessionKeys& keys, const Block& rmac_i) {
  keys_ = keys;
  // Both chain values start equal, so a Rewind before the first frame changes nothing.
  last_mac_ = rmac_i;
  prev_mac_ = rmac_i;
  active_ = true;
}

void Session::Reset() {
  keys_.Wipe();
  Wipe(last_mac_);
  Wipe(prev_mac_);
  Wipe(pending_mac_);
  active_ = false;
}

void Session::Rewind() { last_mac_ = prev_mac_; }

std::array<uint8_t, codec::kMacLen> Session::MacThunk(void* arg, std::span<const uint8_t> covered) {
  auto* s = static_cast<Session*>(arg);
  // The whole 16-byte MAC is kept for the chain, although the frame carries only its first kMacLen
  // bytes.
  s->pending_mac_ = ComputeMac(s->keys_, s->last_mac_, covered);
  std::array<uint8_t, codec::kMacLen> m;
  std::copy(s->pending_mac_.begin(), s->pending_mac_.begin() + codec::kMacLen, m.begin());
  return m;
}

codec::Bytes Session::Seal(codec::FrameSpec fields, bool is_reply, uint8_t plain_type) {
  const bool with_data = !fields.data.empty();
  fields.scb = {2, uint8_t(is_reply ? (with_data ? codec::kScs18 : codec::kScs16)
                                    : (with_data ? codec::kScs17 : codec::kScs15))};
  if (!with_data && plain_type != 0) fields.scb[1] = plain_type;
  if (with_data) {
    // The IV comes from last_mac_ before this frame moves the chain; Open saves the same value for
    // decryption.
    codec::Bytes enc = EncryptData(keys_, last_mac_, fields.data);
    Wipe(fields.data);
    fields.data = std::move(enc);
  }
  codec::Bytes f = codec::EncodeFrame(fields, &MacThunk, this);
  // EncodeFrame has called MacThunk by now, so pending_mac_ belongs to this frame and the chain
  // can move on.
  prev_mac_ = last_mac_;
  last_mac_ = pending_mac_;
  return f;
}

Result<codec::Bytes> Session::Open(const codec::Frame& f, bool is_reply, bool allow_empty_encrypted,
                                   bool accept_command_type) {
  uint8_t t = f.scb_type();
  const uint8_t plain_type = is_reply ? codec::kScs16 : codec::kScs15;
  // Only the local copy of the type changes; the MAC below still covers the raw bytes with the
  // type as it was sent.
  if (is_reply && accept_command_type && t == codec::kScs15) t = codec::kScs16;
  const uint8_t enc_type = is_reply ? codec::kScs18 : codec::kScs17;
  if (!f.has_mac || (t != plain_type && t != enc_type)) {
    return PermissionDeniedError("frame is not secured");
  }
  Block mac = ComputeMac(keys_, last_mac_, std::span<const uint8_t>(f.raw.data(), f.mac_covered));
  // The comparison takes the same time wherever the bytes differ. On a mismatch it returns before
  // the chain moves, so a bad frame leaves the session's state as it was.
  if (CRYPTO_memcmp(mac.data(), f.mac.data(), codec::kMacLen) != 0)
    return PermissionDeniedError("MAC mismatch");
  // DecryptData needs the MAC from before this frame, which the next lines overwrite.
  Block iv_mac = last_mac_;
  prev_mac_ = last_mac_;
  last_mac_ = mac;
  if (t == plain_type) return f.data;
  if (f.data.empty()) {
    if (allow_empty_encrypted) return codec::Bytes{};
    return PermissionDeniedError("empty encrypted data block");
  }
  auto plain = DecryptData(keys_, iv_mac, f.data);
  if (!plain) return PermissionDeniedError("bad encrypted data block");
  return std::move(*plain);
}

}  // namespace acs::osdp::sc
