// OSDP secure channel on AES-128 (OpenSSL): session keys from the base key and the control
// panel's random number, the client and server cryptograms of the handshake, the initial reply MAC,
// MAC chaining over every secured frame, and encryption of data blocks.
//
// Used in both roles: the control panel seals commands and opens replies, the device simulator
// opens commands and seals replies. Key material lives only in these objects and is wiped when a
// Session is reset or destroyed; nothing here logs. A Session belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/status/status.h"
#include "osdp/codec/codec.h"

namespace acs::osdp::sc {

using Block = std::array<uint8_t, 16>;
using Rnd = std::array<uint8_t, 8>;

inline constexpr size_t kKeyLen = 16;
// Key type byte of the handshake security blocks.
inline constexpr uint8_t kKeyTypeDefault = 0x00;  // SCBK-D
inline constexpr uint8_t kKeyTypeScbk = 0x01;
// Status byte of the RMAC_I security block.
inline constexpr uint8_t kRmacAccepted = 0x01;
inline constexpr uint8_t kRmacRefused = 0xFF;

// The standard's default install key SCBK-D.
const Block& DefaultKey();

// Fills `out` from the cryptographic random source.
Status RandomBytes(std::span<uint8_t> out);

// Overwrites key material.
void Wipe(std::span<uint8_t> bytes);

Block Aes128Encrypt(const Block& key, const Block& in);

struct SessionKeys {
  Block s_enc{}, s_mac1{}, s_mac2{};
  void Wipe();
};

SessionKeys DeriveSessionKeys(const Block& scbk, const Rnd& rnd_a);
// Cryptogram the device sends in CCRYPT: AES(S-ENC, RND.A || RND.B).
Block ClientCryptogram(const SessionKeys& k, const Rnd& rnd_a, const Rnd& rnd_b);
// Cryptogram the control panel sends in SCRYPT: AES(S-ENC, RND.B || RND.A).
Block ServerCryptogram(const SessionKeys& k, const Rnd& rnd_a, const Rnd& rnd_b);
// The first MAC of the chain, sent in RMAC_I: AES(S-MAC2, AES(S-MAC1, server cryptogram)).
Block InitialRmac(const SessionKeys& k, const Block& server_cryptogram);
// CBC-MAC from `iv`: S-MAC1 on every block but the last, S-MAC2 on the last; padded with 0x80 and
// zeros when the message is not a whole number of blocks.
Block ComputeMac(const SessionKeys& k, const Block& iv, std::span<const uint8_t> msg);
// AES-CBC under S-ENC with IV = complement of `mac`, padded with 0x80 and zeros (always).
codec::Bytes EncryptData(const SessionKeys& k, const Block& mac, std::span<const uint8_t> data);
// The reverse; empty optional when the length or the padding is wrong.
std::optional<codec::Bytes> DecryptData(const SessionKeys& k, const Block& mac,
                                        std::span<const uint8_t> data);

// An established secure channel: the session keys and the running MAC chain.
class Session {
 public:
  Session() = default;
  ~Session() { Reset(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start(const SessionKeys& keys, const Block& rmac_i);
  void Reset();
  bool active() const { return active_; }

  // Encodes `fields` as a secured frame: sets the security block (command 15/17, reply 16/18),
  // encrypts a non-empty data block, appends the MAC and advances the chain. `plain_type`, when
  // not 0, replaces the block type of a frame without data (a device that mislabels its replies).
  codec::Bytes Seal(codec::FrameSpec fields, bool is_reply, uint8_t plain_type = 0);

  // Checks the MAC of a received secured frame, advances the chain and returns the plain data.
  // Fails on a missing or wrong MAC, a wrong block type for the direction, or bad padding; an
  // encrypted block with no data is accepted only when `allow_empty_encrypted` is set. With
  // `accept_command_type`, a reply labelled as a plain command block (0x15) is taken as a plain
  // reply block when its MAC verifies.
  Result<codec::Bytes> Open(const codec::Frame& f, bool is_reply, bool allow_empty_encrypted,
                            bool accept_command_type = false);

  // Takes the chain back to where it stood before the last frame sealed or opened: a command
  // answered by a plain NAK (or BUSY) leaves the chain on both sides as if it had never been sent.
  void Rewind();

 private:
  static std::array<uint8_t, codec::kMacLen> MacThunk(void* arg, std::span<const uint8_t> covered);

  bool active_ = false;
  SessionKeys keys_;
  Block last_mac_{};
  Block prev_mac_{};  // last_mac_ before the last Seal or Open
  Block pending_mac_{};
};

}  // namespace acs::osdp::sc
