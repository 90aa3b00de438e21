/*
 * Keeps one serial per store in a row of server_settings. EnsureControllerSerial creates the
 * table, returns a valid stored serial, and otherwise draws one, inserts it and reads the row
 * again. That second read decides the result, so a freshly drawn serial may be discarded.
 */
#include "svc_back/internal/controllerserial/controllerserial.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "common/text/text.h"

namespace acs::controllerserial {
namespace {

constexpr const char* kKey = "controller_serial";

// The bound is checked after every digit, so v is at most 4294967295 before the next
// multiplication and cannot overflow 64 bits however long the text is.
bool ValidSerial(const std::string& s) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return false;
  }
  return v != 0;
}

}  // namespace

Status CryptoRandom(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    unsigned long e = ERR_get_error();
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return InternalError(e ? buf : "RAND_bytes failed");
  }
  return Status::Ok();
}

std::optional<std::string> LoadControllerSerial(db::Store& store) {
  auto row = store.QueryRow("SELECT value FROM server_settings WHERE key = ?", {kKey});
  if (!row.ok() || !*row) return std::nullopt;
  std::optional<std::string> value = (*row)->OptText(0);
  if (!value) return std::nullopt;
  std::string serial = text::TrimSpace(*value);
  if (!ValidSerial(serial)) return std::nullopt;
  return serial;
}

Result<std::string> GenerateControllerSerial(const RandomSource& random) {
  for (;;) {
    uint8_t b[4] = {0, 0, 0, 0};
    Status st = random(b, sizeof b);
    if (!st.ok()) return st.WithContext("generate controller serial");
    // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    uint32_t v =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    if (v != 0) return std::to_string(v);
  }
}

Result<std::string> EnsureControllerSerial(db::Store& store) {
  return EnsureControllerSerial(store, CryptoRandom);
}

Result<std::string> EnsureControllerSerial(db::Store& store, const RandomSource& random) {
  Status st = store.Exec(
      "CREATE TABLE IF NOT EXISTS server_settings ("
      "key TEXT PRIMARY KEY, "
      "value TEXT NOT NULL, "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')))");
  if (!st.ok()) return st.WithContext("ensure server_settings");
  if (auto serial = LoadControllerSerial(store)) return *serial;

  ACS_ASSIGN_OR_RETURN(std::string fresh, GenerateControllerSerial(random));
  // OR IGNORE keeps a row that another program stored since the first read, and equally a row
  // whose value is invalid.
  st = store.Exec(
      "INSERT OR IGNORE INTO server_settings (key, value, updated_at) VALUES (?, ?, "
      "datetime('now'))",
      {kKey, fresh});
  if (!st.ok()) return st.WithContext("store controller serial");

  // Returns the other program's serial if its insert came first. An invalid row fails here again
  // and leads to the error below.
  if (auto serial = LoadControllerSerial(store)) return *serial;
  return FailedPreconditionError("controller serial not persisted");
}

}  // namespace acs::controllerserial
