// The controller serial: the identity of the installation, made once on the first start against an
// empty hardware configuration store and read from it on every later start.
//
// It lives in server_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL
// DEFAULT (datetime('now'))) under the key "controller_serial": the decimal text of an unsigned
// 32-bit number from 1 to 4294967295. A stored value is valid when, trimmed, it is digits only,
// fits 32 bits and is not zero; the serial handed out is that trimmed text as stored ("0042" stays
// "0042"). A stored invalid value is never replaced.
//
// Several programs may call EnsureControllerSerial on one store at once: the insert ignores an
// existing key and the value is read back, so all agree on the first serial stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::controllerserial {

// Fills `n` bytes at `out` from a random source; returns the source's failure.
using RandomSource = std::function<Status(uint8_t* out, size_t n)>;

// The system's cryptographic random source (OpenSSL RAND_bytes).
Status CryptoRandom(uint8_t* out, size_t n);

// Returns the stored serial, creating and storing one when none is stored. Errors: "ensure
// server_settings: <db>", "generate controller serial: <why>", "store controller serial: <db>",
// "controller serial not persisted" (the stored value is invalid).
Result<std::string> EnsureControllerSerial(db::Store& store);
Result<std::string> EnsureControllerSerial(db::Store& store, const RandomSource& random);

// The stored serial when it is present and valid; a missing row, NULL, a failing query and an
// invalid value all give nullopt.
std::optional<std::string> LoadControllerSerial(db::Store& store);

// A new serial: four random bytes read most significant first; zero is drawn again.
Result<std::string> GenerateControllerSerial(const RandomSource& random = CryptoRandom);

}  // namespace acs::controllerserial
