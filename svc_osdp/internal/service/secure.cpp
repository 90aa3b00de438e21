/*
 * Turns the secureChannel block of a device's props into the flags and key its OSDP session runs
 * on, and carries key installs and rotations through to a confirmed key. Free functions parse,
 * rewrite and summarise the block; the RuntimeState methods act on session events and in a
 * maintenance pass. A new key becomes pending, goes to the secret store, is kept locally, is sent
 * to the reader and is confirmed once a secure session proves it. Event handlers and maintenance
 * hold the per-device SecureLock and read the device again under it; PersistSecureConfig and
 * FailPendingKeyset take no lock themselves and rely on that.
 */
#include "svc_osdp/internal/service/secure.h"

#include <openssl/rand.h>

#include <cmath>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_osdp/internal/service/state.h"

namespace acs::osdpsvc::service {

namespace {

// The names are compared as plain strings in several places. A mode added only here would pass the
// check in SecureConfigFromProps and then get no secure flag at all from SecureForRuntime, so both
// must change together.
const char* const kModes[] = {"plaintext", "initKeyset", "compatScbkd", "enforcedScbk",
                              "enforcedAutoScbk"};

// Lets a prop be written as a string or a number: null gives an empty text, 5.0 gives "5", and
// 2.5, booleans, arrays and objects come out as their JSON text.
std::string ScalarText(const json::Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound of 1e18 keeps the cast below within the range of int64_t; a larger, fractional or
    // non-finite number is written as JSON instead.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e18)
      return std::to_string(static_cast<int64_t>(d));
    return json::Write(v);
  }
  return json::Write(v);
}

// A missing key, a null and a blank string all come back as an empty text, so callers need only
// one test for "not set".
std::string Member(const json::Json& block, const char* key) {
  auto it = block.find(key);
  return it == block.end() ? "" : text::TrimSpace(ScalarText(*it));
}

// A default TimePoint stands for "not set". Text that does not parse counts as not set too, so a
// damaged nextRotateAt is worked out afresh by the maintenance pass rather than stopping the
// device.
TimePoint ParseTime(const std::string& s) {
  if (s.empty() || s == "0001-01-01T00:00:00Z") return {};
  auto t = text::ParseRFC3339(s);
  return t.ok() ? *t : TimePoint{};
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Yields the one form in which keys are held and compared here: trimmed, 32 digits, upper case.
// Keys can then be matched as plain strings, as SameKeys and the timeout check in
// RunSecureMaintenance do.
Result<std::string> NormalizeSCBKHex(std::string_view in) {
  std::string t = text::TrimSpace(in);
  if (t.size() != 32) return InvalidArgumentError("SCBK must be exactly 32 hexadecimal digits");
  for (char& c : t) {
    if (!IsHex(c)) return InvalidArgumentError("SCBK must be exactly 32 hexadecimal digits");
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return t;
}

// Gives the 16 raw bytes, one for each pair of digits: "3F" becomes 63. Empty or malformed text
// gives nullopt, which callers treat as having no key. The normalising step guarantees that
// std::stoi sees only hex digits and cannot throw.
std::optional<osdpsvc::osdp::Bytes> DecodeSCBKHex(const std::string& text) {
  auto n = NormalizeSCBKHex(text);
  if (!n.ok()) return std::nullopt;
  osdpsvc::osdp::Bytes out;
  for (size_t i = 0; i < 32; i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(n->substr(i, 2), nullptr, 16)));
  return out;
}

Result<std::string> GenerateSCBKHex() {
  unsigned char b[16];
  // Without a full set of random bytes no key is made: the buffer is uninitialised until this call
  // succeeds.
  if (RAND_bytes(b, sizeof b) != 1) return InternalError("random source failed");
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    // The high half of the byte comes first, so 0xAF is written "AF", matching the order in which
    // DecodeSCBKHex reads it.
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Writes an unset time as the same text that ParseTime reads back as unset, so the value survives
// a round trip.
std::string FormatTime(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  return text::FormatRFC3339Nano(t);
}

// Never fails: a missing or non-object block leaves the defaults of SecureChannelConfig, and bad
// values are reported through mode_error and key_error. Callers must look at mode_error before
// they act on the result.
SecureChannelConfig SecureConfigFromProps(const json::Json& props) {
  SecureChannelConfig c;
  json::Json block = json::Json::object();
  if (props.is_object()) {
    auto it = props.find("secureChannel");
    if (it != props.end() && it->is_object()) block = *it;
  }
  std::string mode = Member(block, "mode");
  if (!mode.empty()) {
    bool known = false;
    for (const char* m : kModes) known = known || mode == m;
    if (known) {
      c.mode = mode;
    } else {
      // The unknown name is kept next to the error, so that SecureSignature and the status
      // snapshot can still show what was configured.
      c.mode = mode;
      c.mode_error = "unknown secure-channel mode " + text::Quote(mode);
    }
  }
  // A malformed key leaves its field empty and sets key_error. The one error field serves both
  // keys, so it does not tell which of them was bad.
  auto key = [&](const std::string& raw, std::string* out) {
    if (raw.empty()) return;
    auto n = NormalizeSCBKHex(raw);
    if (n.ok()) {
      *out = *n;
    } else {
      c.key_error = n.status().message();
    }
  };
  std::string confirmed = Member(block, "confirmedScbk");
  // The top-level encryptionKey is the fallback when the block holds no confirmed key;
  // WithSecureConfig keeps that mirror in step when it writes.
  if (confirmed.empty() && props.is_object()) confirmed = Member(props, "encryptionKey");
  key(confirmed, &c.confirmed_scbk);
  key(Member(block, "pendingScbk"), &c.pending_scbk);
  c.secret_ref = Member(block, "secretRef");
  c.pending_secret_ref = Member(block, "pendingSecretRef");
  std::string st = Member(block, "lastKeysetStatus");
  // Other status texts are ignored and the struct's default stays, so code that compares the
  // status meets only these four names or that default.
  if (st == "idle" || st == "pending" || st == "applied" || st == "failed")
    c.last_keyset_status = st;
  c.last_keyset_error = Member(block, "lastKeysetError");
  c.last_key_activated_at = ParseTime(Member(block, "lastKeyActivatedAt"));
  c.next_rotate_at = ParseTime(Member(block, "nextRotateAt"));
  return c;
}

// Builds the block anew from cfg and leaves the other props alone. Fields of the old block that
// SecureChannelConfig does not carry are lost, and empty keys, references and unset times are left
// out instead of being written blank.
json::Json WithSecureConfig(const json::Json& props, const SecureChannelConfig& cfg) {
  json::Json out = props.is_object() ? props : json::Json::object();
  json::Json b = json::Json::object();
  b["mode"] = cfg.mode;
  if (!cfg.confirmed_scbk.empty()) b["confirmedScbk"] = cfg.confirmed_scbk;
  if (!cfg.pending_scbk.empty()) b["pendingScbk"] = cfg.pending_scbk;
  if (!cfg.secret_ref.empty()) b["secretRef"] = cfg.secret_ref;
  if (!cfg.pending_secret_ref.empty()) b["pendingSecretRef"] = cfg.pending_secret_ref;
  b["lastKeysetStatus"] = cfg.last_keyset_status;
  if (!cfg.last_keyset_error.empty()) b["lastKeysetError"] = cfg.last_keyset_error;
  if (cfg.last_key_activated_at != TimePoint{})
    b["lastKeyActivatedAt"] = FormatTime(cfg.last_key_activated_at);
  if (cfg.next_rotate_at != TimePoint{}) b["nextRotateAt"] = FormatTime(cfg.next_rotate_at);
  out["secureChannel"] = b;
  // The mirror exists only while the confirmed key is held as text. Once a secret reference names
  // the key it is removed, otherwise the key would stay readable in the props and
  // SecureConfigFromProps would pick it up again.
  if (cfg.confirmed_scbk.empty() || !cfg.secret_ref.empty()) {
    out.erase("encryptionKey");
  } else {
    out["encryptionKey"] = cfg.confirmed_scbk;
  }
  return out;
}

// Needs the keys as text in cfg, since references are not looked up here; SecureConfigForRuntime
// fills them in first. In an enforced mode without a usable key the enforce flag is still set, so
// a missing key does not loosen the session to plain text.
RuntimeSecure SecureForRuntime(const SecureChannelConfig& cfg, bool enabled) {
  RuntimeSecure r;
  r.flags = osdpsvc::osdp::kFlagEnableNotification;
  if (!enabled) r.flags |= osdpsvc::osdp::kFlagStartDisabled;
  if (cfg.mode == "initKeyset") {
    // The device is to run secured: on its new key once installed, on the default key until
    // then, and never in plain text (a reader that takes neither stays offline).
    r.flags |= osdpsvc::osdp::kFlagEnforceSecure | osdpsvc::osdp::kFlagInstallMode;
    if (auto k = DecodeSCBKHex(cfg.pending_scbk)) r.scbk = *k;
  } else if (cfg.mode == "compatScbkd") {
    // The default key is tried but security is not enforced, and no device key is handed over in
    // this mode.
    r.flags |= osdpsvc::osdp::kFlagTrySCBKD;
  } else if (cfg.mode == "enforcedScbk" || cfg.mode == "enforcedAutoScbk") {
    r.flags |= osdpsvc::osdp::kFlagEnforceSecure;
    if (auto k = DecodeSCBKHex(cfg.confirmed_scbk)) r.scbk = *k;
    // A reader that took the pending key (its answer lost, the service stopped before the new
    // session) answers the confirmed one with a cryptogram mismatch: it is tried with this one.
    if (auto k = DecodeSCBKHex(cfg.pending_scbk)) r.pending_scbk = *k;
  }
  return r;
}

// Condenses the secure settings into a text that can be compared, without asking the secret store.
// An unknown mode "foo" gives "refused|foo"; a referenced key gives the flags followed by "|ref:"
// and the reference.
std::string SecureSignature(const json::Json& props) {
  SecureChannelConfig cfg = SecureConfigFromProps(props);
  if (!cfg.mode_error.empty()) return "refused|" + cfg.mode;
  RuntimeSecure r = SecureForRuntime(cfg, true);
  // The notification and start-disabled flags are masked out because they say nothing about
  // security; enabling or disabling a device must not look like a change of key or mode.
  int flags =
      r.flags & ~(osdpsvc::osdp::kFlagEnableNotification | osdpsvc::osdp::kFlagStartDisabled);
  std::string sig = std::to_string(flags);
  if (!cfg.secret_ref.empty()) return sig + "|ref:" + cfg.secret_ref;
  if (!cfg.pending_secret_ref.empty()) return sig + "|pendingRef:" + cfg.pending_secret_ref;
  sig += "|";
  if (r.scbk) {
    static const char* hex = "0123456789ABCDEF";
    // With a key held as text the result ends in the key's own digits, so it is as confidential as
    // the key.
    for (uint8_t b : *r.scbk) {
      sig += hex[b >> 4];
      sig += hex[b & 15];
    }
  }
  return sig;
}

// ---- Runtime part ----

std::shared_ptr<Mutex> RuntimeState::SecureLock(int64_t id) { return secure_.DeviceLock(id); }

// An empty reference is not an error and gives an empty key. Other failures, including a secret
// that is not 32 hex digits, come back as a status that callers log or store as the keyset error.
Result<std::string> RuntimeState::ResolveSCBKHex(const std::string& ref) {
  std::string r = text::TrimSpace(ref);
  if (r.empty()) return std::string();
  if (!back_) return FailedPreconditionError("back base url is empty");
  ACS_ASSIGN_OR_RETURN(std::string v, back_->ResolveSecretString(r, "osdp_scbk"));
  auto n = NormalizeSCBKHex(v);
  // The message names the reference and not the value, because it ends up in logs and in
  // lastKeysetError.
  if (!n.ok()) return InvalidArgumentError("secret " + r + " is not a valid OSDP SCBK");
  return *n;
}

// Creates a secret for the key and returns its reference. Each attempt carries a random mark,
// noted before the request goes out; if the answer is lost, the next call for the same device and
// key searches by that mark before creating again.
Result<std::string> RuntimeState::StoreSCBK(int64_t id, const std::string& key_hex, bool drawn) {
  if (!back_) return FailedPreconditionError("back base url is empty");
  std::string mark = secure_.UnansweredMark(id, key_hex);
  if (!mark.empty()) {
    // The try before may have made the secret and lost only its answer: that one is taken, so
    // the store keeps no spare copy of the key.
    Result<std::string> found = back_->FindSCBKSecret(id, mark);
    // When the search itself fails nothing is created, since it is still unknown whether the
    // earlier attempt left a secret behind.
    if (!found.ok()) return found.status();
    if (!found->empty()) {
      secure_.NoteAnswered(id, key_hex);
      return *found;
    }
  } else {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) return InternalError("random source failed");
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : b) {
      mark += hex[c >> 4];
      mark += hex[c & 15];
    }
  }
  // Must come before the request: a create whose answer never arrives is then already on record
  // under its mark. If the search above found nothing, the same mark is used again.
  secure_.NoteSent(id, key_hex, mark, drawn);
  Result<std::string> ref = back_->CreateSCBKSecret(id, key_hex, mark);
  // On failure the mark stays on record as unanswered, which is what makes the next call search
  // first.
  if (ref.ok()) secure_.NoteAnswered(id, key_hex);
  return ref;
}

// Prefers a key drawn for an earlier rotation attempt that is still on record. Drawing a fresh one
// on each pass would defeat the search in StoreSCBK, which goes by device and key, and could leave
// several unused secrets.
Result<std::string> RuntimeState::KeyForRotation(int64_t id) {
  if (std::optional<std::string> drawn = secure_.DrawnKey(id)) return *drawn;
  return GenerateSCBKHex();
}

// Gives nullopt for an unknown mode, so the caller gets no settings to run the device on.
// References are resolved into the local cfg only; the props are not touched.
std::optional<RuntimeSecure> RuntimeState::SecureConfigForRuntime(const DeviceDTO& d) {
  SecureChannelConfig cfg = SecureConfigFromProps(d.props);
  if (!cfg.mode_error.empty()) return std::nullopt;
  // The resolved value overrides key text in the props. If the lookup fails, whatever text was
  // there remains, possibly none, and the flags of the mode are still applied.
  if (!cfg.secret_ref.empty()) {
    auto k = ResolveSCBKHex(cfg.secret_ref);
    if (k.ok()) {
      cfg.confirmed_scbk = *k;
    } else {
      ACS_LOGF("secure: resolve secret failed deviceId=%lld ref=%s err=%s",
               static_cast<long long>(d.device_id), cfg.secret_ref.c_str(),
               k.status().message().c_str());
    }
  }
  if (!cfg.pending_secret_ref.empty()) {
    auto k = ResolveSCBKHex(cfg.pending_secret_ref);
    if (k.ok()) {
      cfg.pending_scbk = *k;
    } else {
      ACS_LOGF("secure: resolve pending secret failed deviceId=%lld ref=%s err=%s",
               static_cast<long long>(d.device_id), cfg.pending_secret_ref.c_str(),
               k.status().message().c_str());
    }
  }
  return SecureForRuntime(cfg, d.enabled);
}

namespace {

// What decides which key a device runs on; times and error texts aside.
bool SameKeys(const SecureChannelConfig& a, const SecureChannelConfig& b) {
  return a.mode == b.mode && a.confirmed_scbk == b.confirmed_scbk &&
         a.pending_scbk == b.pending_scbk && a.secret_ref == b.secret_ref &&
         a.pending_secret_ref == b.pending_secret_ref &&
         a.last_keyset_status == b.last_keyset_status;
}

// Returns the block as stored, not parsed and rebuilt, because the kept-block code compares whole
// blocks for equality.
json::Json BlockOf(const json::Json& props) {
  if (props.is_object()) {
    if (auto it = props.find("secureChannel"); it != props.end() && it->is_object()) return *it;
  }
  return json::Json::object();
}

}  // namespace

// Writes in three steps: the local key store, the props in memory, then the back end. The kept
// copy is erased only after the back end took the block; otherwise RetryKeptSecureBlocks sends it
// later. The caller holds the device's SecureLock.
Status RuntimeState::PersistSecureConfig(int64_t id, SecureChannelConfig cfg) {
  auto d = SnapshotDevice(id);
  if (!d) return NotFoundError("device " + std::to_string(id) + " not found");
  // A reference replaces the text of its key before anything is written, so callers may pass both
  // and the text does not reach the props.
  if (!cfg.secret_ref.empty()) cfg.confirmed_scbk.clear();
  if (!cfg.pending_secret_ref.empty()) cfg.pending_scbk.clear();
  json::Json props = WithSecureConfig(d->props, cfg);
  json::Json block = BlockOf(props);
  // Kept here first: whatever the back end answers, the block (and the key it names) survives.
  Status kept = secure_.keys() ? secure_.keys()->Put(id, block) : Status::Ok();
  if (!kept.ok()) {
    ACS_LOGF("secure: keeping the secure block failed deviceId=%lld err=%s",
             static_cast<long long>(id), kept.message().c_str());
  }
  // Done even when the back end is missing or refuses, so the running service works with the new
  // block and the retry finds it in force.
  LocalUpdateDeviceProps(id, props);
  if (!back_) return FailedPreconditionError("back base url is empty");
  Status st = back_->PersistDeviceProps(id, props);
  // A block that cannot be erased is only written to the back end once more by the retry.
  if (st.ok() && secure_.keys() && kept.ok()) (void)secure_.keys()->EraseIf(id, block);
  if (!st.ok()) {
    ACS_LOGF("secure: props write failed deviceId=%lld err=%s; kept here and written again",
             static_cast<long long>(id), st.message().c_str());
  }
  // A back-end error wins. If only the local keeping failed, that error is returned although the
  // back end has the block.
  return st.ok() ? kept : st;
}

// Lays locally kept blocks over a selection of devices, so that older props do not undo a key
// change whose write is still outstanding. A kept block whose device stands in neither list is
// left for later.
void RuntimeState::OverlayKeptSecureBlocks(Selection* sel) {
  if (!secure_.keys() || !sel) return;
  for (int64_t id : secure_.keys()->Ids()) {
    json::Json kept;
    if (!secure_.keys()->Get(id, &kept)) continue;
    SecureChannelConfig mine = SecureConfigFromProps(json::Json::object({{"secureChannel", kept}}));
    bool carried = false, found = false;
    for (auto* list : {&sel->devices, &sel->configured}) {
      for (auto& d : *list) {
        if (d.device_id != id) continue;
        found = true;
        // Compared by keys, mode and status rather than by whole block, so a difference in times
        // or error text alone does not count as an outstanding write.
        if (SameKeys(SecureConfigFromProps(d.props), mine)) {
          carried = true;
          continue;
        }
        json::Json props = d.props.is_object() ? d.props : json::Json::object();
        props["secureChannel"] = kept;
        // The mirrored key follows the block.
        d.props = WithSecureConfig(props, mine);
        // WithSecureConfig has just rebuilt the block from its parsed fields. The kept one is put
        // back word for word, because RetryKeptSecureBlocks only writes when the two are exactly
        // equal.
        d.props["secureChannel"] = kept;
      }
    }
    if (found && carried) {
      // One left behind is only written once more by the retry.
      (void)secure_.keys()->EraseIf(id, kept);
    } else if (found) {
      ACS_LOGF(
          "secure: the back end does not have this device's secure block yet; the one kept here "
          "stays in force "
          "deviceId=%lld",
          static_cast<long long>(id));
    }
  }
}

// Sends kept blocks to the back end again, each under its device's lock so that the block cannot
// be replaced between the comparison and the write. A failure moves on to the next device and
// leaves the block for another pass.
void RuntimeState::RetryKeptSecureBlocks() {
  if (!secure_.keys() || !back_) return;
  for (int64_t id : secure_.keys()->Ids()) {
    auto lock = SecureLock(id);
    MutexLock serial_writes(*lock);
    auto d = SnapshotDevice(id);
    json::Json kept;
    if (!d || !secure_.keys()->Get(id, &kept)) continue;
    json::Json props = d->props;
    if (BlockOf(props) != kept) continue;  // not in force here (yet): nothing to write
    if (!secure_.KeptKeysMigrated()) {
      // A key an older version kept as text reaches the back end by reference only.
      SecureChannelConfig cfg =
          SecureConfigFromProps(json::Json::object({{"secureChannel", kept}}));
      // Until the migration has finished, a block that still holds a key without a reference waits
      // here; MigrateKeptKeys rewrites it first.
      if ((!cfg.confirmed_scbk.empty() && cfg.secret_ref.empty()) ||
          (!cfg.pending_scbk.empty() && cfg.pending_secret_ref.empty()))
        continue;
    }
    if (Status st = back_->PersistDeviceProps(id, props); !st.ok()) {
      ACS_LOGF("secure: props write failed again deviceId=%lld err=%s", static_cast<long long>(id),
               st.message().c_str());
      continue;
    }
    ACS_LOGF("secure: props written deviceId=%lld", static_cast<long long>(id));
    // One left behind is only written once more by the retry.
    (void)secure_.keys()->EraseIf(id, kept);
  }
}

// The three fields belong together: a leftover start time or key would be judged against the next
// keyset. Clearing also drops the key text from the hardware state.
void RuntimeState::ClearKeysetInFlight(int64_t id) {
  hw_.Update(id, [](DevHWState& s) {
    s.keyset_in_flight = false;
    s.keyset_started_at = {};
    s.keyset_key.clear();
  });
}

// Records the failure but leaves the pending key in the block, so the install or rotation can be
// tried again later. Call it with the SecureLock held, as it ends in PersistSecureConfig.
void RuntimeState::FailPendingKeyset(const DeviceDTO& d, const std::string& reason,
                                     SecureChannelConfig cfg) {
  const std::string why(text::TrimSpace(reason));
  // Worked out before the fields are overwritten; afterwards old and new reason would be equal.
  const bool news = cfg.last_keyset_status != "failed" || cfg.last_keyset_error != why;
  cfg.last_keyset_status = "failed";
  cfg.last_keyset_error = why;
  ClearKeysetInFlight(d.device_id);
  (void)PersistSecureConfig(d.device_id,
                            cfg);  // logs its failure and keeps the block for the retry
  // A failed install is an alarm for the operators, raised once for each new reason.
  if (news) {
    ACS_LOGF("secure: key install failed deviceId=%lld mode=%s reason=%s",
             static_cast<long long>(d.device_id), cfg.mode.c_str(), why.c_str());
    // Read again after the write, so the published event and state carry the failed status; the
    // given copy serves only if the device has gone.
    DeviceDTO now = SnapshotDevice(d.device_id).value_or(d);
    PublishDevEvent(now, 0, "device", "keyset_failed",
                    json::Json::object({{"mode", cfg.mode}, {"reason", why}}));
    PublishDevStateFull(now);
  }
}

void RuntimeState::HandleSecureHandshakeFailed(const DeviceDTO& given) {
  auto lock = SecureLock(given.device_id);
  MutexLock serial_writes(*lock);
  DeviceDTO d = SnapshotDevice(given.device_id).value_or(given);
  SecureChannelConfig cfg = SecureConfigFromProps(d.props);
  if (!cfg.mode_error.empty()) return;
  const bool pending = !cfg.pending_scbk.empty() || !cfg.pending_secret_ref.empty();
  // An install whose reader answers neither its new key nor the default key: the reader holds
  // another key, and the install cannot go on until an operator clears it.
  if (cfg.mode != "initKeyset" || !pending) return;
  // The handshake may fail again and again while the reader is unchanged; an install already
  // marked failed with a reason keeps that first reason.
  if (cfg.last_keyset_status == "failed" && !cfg.last_keyset_error.empty()) return;
  FailPendingKeyset(
      d, "the reader takes neither the new key nor the default key: it holds another key", cfg);
}

// Needs the pending key as text in cfg, even when a reference exists. The order is fixed: secret
// store, local key store, command, in-flight mark, persist. A failure up to the command ends in
// FailPendingKeyset, and nothing is marked in flight.
void RuntimeState::SubmitPendingKeyset(const DeviceDTO& d, SecureChannelConfig cfg) {
  if (!ctrl_ || cfg.pending_scbk.empty()) return;
  auto key = DecodeSCBKHex(cfg.pending_scbk);
  if (!key) return FailPendingKeyset(d, "invalid pending key format", cfg);
  if (cfg.pending_secret_ref.empty()) {
    // The key the reader is about to take lives in the secret store; the block names it.
    auto ref = StoreSCBK(d.device_id, cfg.pending_scbk);
    if (!ref.ok()) {
      return FailPendingKeyset(
          d, "the new key cannot be kept in the secret store: " + ref.status().message(), cfg);
    }
    cfg.pending_secret_ref = *ref;
  }
  cfg.last_keyset_status = "pending";
  cfg.last_keyset_error.clear();
  if (secure_.keys()) {
    // The reader may take the key the moment the command goes out: it is kept durably first
    // (with its secret reference only, when it came from the secret store).
    SecureChannelConfig keep = cfg;
    if (!keep.pending_secret_ref.empty()) keep.pending_scbk.clear();
    if (!keep.secret_ref.empty()) keep.confirmed_scbk.clear();
    // The block is merged into the device's present props, since the copy passed in may be older.
    auto d_now = SnapshotDevice(d.device_id).value_or(d);
    if (Status st = secure_.keys()->Put(d.device_id, BlockOf(WithSecureConfig(d_now.props, keep)));
        !st.ok()) {
      return FailPendingKeyset(d, "the new key cannot be kept: " + st.message(), cfg);
    }
  }
  osdpsvc::osdp::KeySetCommand cmd{kSCBKKeyType, 16, *key};
  if (Status st = ctrl_->SubmitCommand(d.device_id, cmd); !st.ok())
    return FailPendingKeyset(d, st.message(), cfg);
  // Set only after the command was accepted. A quick answer cannot slip past this, because the
  // handlers for refusals and new sessions wait for the same device lock before they read the
  // in-flight state.
  hw_.Update(d.device_id, [&](DevHWState& s) {
    s.keyset_in_flight = true;
    s.keyset_started_at = Clock::now();
    s.keyset_key = cfg.pending_scbk;
  });
  ACS_LOGF("secure: keyset submitted deviceId=%lld", static_cast<long long>(d.device_id));
  (void)PersistSecureConfig(d.device_id,
                            cfg);  // logs its failure and keeps the block for the retry
}

// Brings the running device from the flags of initKeyset to those of enforcedScbk without setting
// it up again. Failures are only logged, as the key has already been taken.
void RuntimeState::PromoteRuntimeToProduction(int64_t id) {
  if (!ctrl_) return;
  if (Status st = ctrl_->SubmitCommand(
          id,
          osdpsvc::osdp::ModifyFlagsCommand{
              osdpsvc::osdp::kFlagTrySCBKD | osdpsvc::osdp::kFlagInstallMode, false});
      !st.ok()) {
    ACS_LOGF("secure: clear init flags failed deviceId=%lld err=%s", static_cast<long long>(id),
             st.message().c_str());
  }
  if (Status st = ctrl_->SubmitCommand(
          id, osdpsvc::osdp::ModifyFlagsCommand{osdpsvc::osdp::kFlagEnforceSecure, true});
      !st.ok()) {
    ACS_LOGF("secure: enable production flags failed deviceId=%lld err=%s",
             static_cast<long long>(id), st.message().c_str());
  }
}

// Called on a change of the secure session. It either starts the rotation clock, confirms a
// pending key the session has proved, or sends the pending key to a reader that came up on the
// default key.
void RuntimeState::HandleSecureStatusNotification(const DeviceDTO& given, bool active,
                                                  bool using_scbkd, bool on_pending) {
  hw_.Update(given.device_id, [&](DevHWState& s) {
    s.secure_active = active;
    s.using_scbkd = using_scbkd;
  });
  auto lock = SecureLock(given.device_id);
  MutexLock serial_writes(*lock);
  // The block as it stands now (another writer may have changed it since the event was taken).
  DeviceDTO d = SnapshotDevice(given.device_id).value_or(given);
  SecureChannelConfig cfg = SecureConfigFromProps(d.props);
  if (!cfg.mode_error.empty()) return;
  TimePoint now = Clock::now();
  bool changed = false;
  const bool has_confirmed = !cfg.confirmed_scbk.empty() || !cfg.secret_ref.empty();
  // First secure session of an auto-rotating device with no activation time yet: its key counts as
  // activated now, and the first rotation falls one interval later.
  if (active && cfg.mode == "enforcedAutoScbk" && has_confirmed &&
      cfg.last_key_activated_at == TimePoint{}) {
    cfg.last_key_activated_at = now;
    cfg.next_rotate_at = now + kAutoRotateInterval;
    changed = true;
  }
  bool in_flight = HWState(d.device_id).keyset_in_flight;
  bool pending = !cfg.pending_scbk.empty() || !cfg.pending_secret_ref.empty();
  // Shows that the session runs on the pending key. In initKeyset the runtime has no other key of
  // its own, so a session that is not on the default key is proof enough; other modes need a
  // keyset in flight or the on_pending flag.
  if (active && !using_scbkd && pending && (cfg.mode == "initKeyset" || in_flight || on_pending)) {
    bool promotion = cfg.mode == "initKeyset";
    // The pending key is confirmed in the form it was held in, and the other confirmed field is
    // cleared. An old reference left beside a new text key would win at the next lookup and bring
    // back the old key.
    if (!cfg.pending_secret_ref.empty()) {
      cfg.secret_ref = cfg.pending_secret_ref;
      cfg.confirmed_scbk.clear();
    } else {
      cfg.confirmed_scbk = cfg.pending_scbk;
      cfg.secret_ref.clear();
    }
    cfg.pending_scbk.clear();
    cfg.pending_secret_ref.clear();
    cfg.last_keyset_status = "applied";
    cfg.last_keyset_error.clear();
    cfg.last_key_activated_at = now;
    // A finished install leaves initKeyset for a fixed key without a rotation date; in
    // enforcedAutoScbk the mode stays and the next date is set below.
    if (promotion) {
      cfg.mode = "enforcedScbk";
      cfg.next_rotate_at = {};
    }
    if (cfg.mode == "enforcedAutoScbk") cfg.next_rotate_at = now + kAutoRotateInterval;
    ClearKeysetInFlight(d.device_id);
    if (promotion) PromoteRuntimeToProduction(d.device_id);
    ACS_LOGF("secure: key applied deviceId=%lld mode=%s", static_cast<long long>(d.device_id),
             cfg.mode.c_str());
    if (Status st = PersistSecureConfig(d.device_id, cfg); !st.ok()) {
      ACS_LOGF("secure: persist failed deviceId=%lld err=%s", static_cast<long long>(d.device_id),
               st.message().c_str());
    }
    return;
  }
  // Install from the default key: the device answers on SCBK-D, so it gets its own key now.
  if (active && using_scbkd && cfg.mode == "initKeyset" && pending && !in_flight) {
    if (cfg.pending_scbk.empty()) {
      auto k = ResolveSCBKHex(cfg.pending_secret_ref);
      if (!k.ok()) return FailPendingKeyset(d, k.status().message(), cfg);
      // The copy holds both the reference and the resolved text: the reference lets
      // SubmitPendingKeyset skip storing the key again, the text is what goes to the reader.
      SecureChannelConfig with_key = cfg;
      with_key.pending_scbk = *k;
      return SubmitPendingKeyset(d, with_key);
    }
    return SubmitPendingKeyset(d, cfg);
  }
  if (changed)
    (void)PersistSecureConfig(d.device_id, cfg);  // logs its failure, keeps the block for the retry
}

void RuntimeState::HandleKeysetRefused(const DeviceDTO& given, int outcome) {
  auto lock = SecureLock(given.device_id);
  MutexLock serial_writes(*lock);
  DevHWState hw = HWState(given.device_id);
  // With no keyset in flight the outcome belongs to no install tracked here, or to one already
  // settled.
  if (!hw.keyset_in_flight) return;
  DeviceDTO d = SnapshotDevice(given.device_id).value_or(given);
  SecureChannelConfig cfg = SecureConfigFromProps(d.props);
  if (!cfg.mode_error.empty()) return;
  // Only outcomes that prove the device never took the key: a keyset whose answer was lost
  // (offline, session ended) may have taken, and its new session confirms it.
  std::string why;
  if (outcome == osdpsvc::osdp::kCommandOutcomeNotQueued) {
    why = "keyset not sent: the device was not ready for it";
  } else if (outcome == -258) {
    why = "keyset dropped before it was sent";
  } else if (outcome == -259) {
    why = "keyset not sent: the frame exceeds the device's receive buffer";
  } else if (outcome <= 0 && outcome >= -255) {
    // Outcomes from 0 down to -255 carry the NAK code with its sign turned: -6 is reported as "NAK
    // 6".
    why = "keyset refused by the device (NAK " + std::to_string(-outcome) + ")";
  } else {
    // Other outcomes leave the keyset in flight. A later secure session confirms it, or the
    // maintenance pass ends it after kKeysetResultWindow.
    return;
  }
  ACS_LOGF("secure: keyset failed deviceId=%lld reason=%s", static_cast<long long>(d.device_id),
           why.c_str());
  FailPendingKeyset(d, why, cfg);
}

// Moves keys that kept blocks hold as text into the secret store. Returns true when no store or
// rewrite step failed; only then is the migration marked finished, so a failed device is taken up
// again on the next call.
bool RuntimeState::MigrateKeptKeys() {
  if (!secure_.keys() || secure_.KeptKeysMigrated()) return true;
  bool done = true;
  for (int64_t id : secure_.keys()->Ids()) {
    auto lock = SecureLock(id);
    MutexLock serial_writes(*lock);
    json::Json was;
    if (!secure_.keys()->Get(id, &was)) continue;
    SecureChannelConfig cfg = SecureConfigFromProps(json::Json::object({{"secureChannel", was}}));
    if (!cfg.mode_error.empty() || !cfg.key_error.empty()) continue;  // left as it is
    const bool text_confirmed = !cfg.confirmed_scbk.empty() && cfg.secret_ref.empty();
    const bool text_pending = !cfg.pending_scbk.empty() && cfg.pending_secret_ref.empty();
    if (!text_confirmed && !text_pending) continue;
    Status moved = Status::Ok();
    if (text_confirmed) {
      auto ref = StoreSCBK(id, cfg.confirmed_scbk);
      if (ref.ok()) {
        cfg.secret_ref = *ref;
      } else {
        moved = ref.status();
      }
    }
    // Skipped after a failure with the confirmed key, because the block is rewritten only when
    // each of its text keys has a reference.
    if (moved.ok() && text_pending) {
      auto ref = StoreSCBK(id, cfg.pending_scbk);
      if (ref.ok()) {
        cfg.pending_secret_ref = *ref;
      } else {
        moved = ref.status();
      }
    }
    if (!moved.ok()) {
      // Nothing of this block is rewritten: a reference made above is only a spare copy.
      ACS_LOGF(
          "secure: moving a kept key into the secret store failed deviceId=%lld err=%s; the "
          "key file stays and is tried again",
          static_cast<long long>(id), moved.message().c_str());
      done = false;
      continue;
    }
    cfg.confirmed_scbk.clear();
    cfg.pending_scbk.clear();
    json::Json now_block = BlockOf(WithSecureConfig(json::Json::object(), cfg));
    // Replaces the block only if it still equals the one read above, so a newer block is not
    // overwritten with references to older keys.
    auto replaced = secure_.keys()->ReplaceIf(id, was, now_block);
    if (!replaced.ok()) {
      ACS_LOGF("secure: rewriting the key file failed deviceId=%lld err=%s",
               static_cast<long long>(id), replaced.status().message().c_str());
      done = false;
      continue;
    }
    if (!*replaced) continue;
    // The device runs on the same key, now named by reference; the retry writes it to the back end.
    if (auto d = SnapshotDevice(id); d && BlockOf(d->props) == was)
      LocalUpdateDeviceProps(id, WithSecureConfig(d->props, cfg));
    ACS_LOGF("secure: kept key moved into the secret store deviceId=%lld",
             static_cast<long long>(id));
  }
  if (done) secure_.SetKeptKeysMigrated();
  return done;
}

// One pass over the devices: ends keysets that got no result, starts due rotations and sends
// pending keys. Migration and retry come first and outside the loop, because they take the device
// locks themselves.
void RuntimeState::RunSecureMaintenance() {
  if (!ctrl_) return;
  MigrateKeptKeys();
  RetryKeptSecureBlocks();
  for (const auto& snap : SnapshotDevices()) {
    auto lock = SecureLock(snap.device_id);
    MutexLock serial_writes(*lock);
    // The list was taken before the lock, so the device is read again; an event handler may have
    // changed its block meanwhile.
    DeviceDTO d = SnapshotDevice(snap.device_id).value_or(snap);
    SecureChannelConfig cfg = SecureConfigFromProps(d.props);
    if (!cfg.mode_error.empty()) continue;
    TimePoint now = Clock::now();
    DevHWState hw = HWState(d.device_id);
    if (hw.keyset_in_flight) {
      if (now - hw.keyset_started_at > kKeysetResultWindow) {
        // A key held by reference has no text in cfg to compare, so a pending reference is enough
        // to fail the install. If nothing matching is pending any more, only the in-flight state
        // is cleared.
        if (!hw.keyset_key.empty() &&
            (hw.keyset_key == cfg.pending_scbk || !cfg.pending_secret_ref.empty())) {
          FailPendingKeyset(d, "timeout waiting for secure restart", cfg);
        } else {
          ClearKeysetInFlight(d.device_id);
        }
      }
      continue;
    }
    bool secure_ok = hw.comm == "online" && hw.secure_active && !hw.using_scbkd;
    // The keys this service installs are held by reference: such a key counts as confirmed, and a
    // pending reference as a pending key.
    const bool has_confirmed = !cfg.confirmed_scbk.empty() || !cfg.secret_ref.empty();
    const bool has_pending = !cfg.pending_scbk.empty() || !cfg.pending_secret_ref.empty();
    if (cfg.mode == "enforcedAutoScbk" && has_confirmed && !has_pending &&
        cfg.next_rotate_at == TimePoint{} && secure_ok) {
      if (cfg.last_key_activated_at == TimePoint{}) cfg.last_key_activated_at = now;
      // Counted from the activation, not from now: if the key was activated longer ago than the
      // interval, the date is already past and the rotation below starts in this same pass.
      cfg.next_rotate_at = cfg.last_key_activated_at + kAutoRotateInterval;
      if (!PersistSecureConfig(d.device_id, cfg).ok()) continue;
    }
    // The pending check limits a device to one rotation at a time. The session is not checked
    // here: the key is drawn and stored even for a device that is offline, and only sending it
    // waits for a secure session.
    if (cfg.mode == "enforcedAutoScbk" && has_confirmed && !has_pending &&
        cfg.next_rotate_at != TimePoint{} && cfg.next_rotate_at <= now) {
      if (auto k = KeyForRotation(d.device_id); k.ok()) {
        // The new key goes to the secret store before anything else sees it; without the store
        // the rotation waits for a later pass (with the same key, should the store have it).
        auto ref = StoreSCBK(d.device_id, *k, true);
        if (!ref.ok()) {
          ACS_LOGF(
              "secure: rotation waits, the secret store did not take the new key deviceId=%lld "
              "err=%s",
              static_cast<long long>(d.device_id), ref.status().message().c_str());
          continue;
        }
        cfg.pending_scbk = *k;  // in memory only: the block carries the reference
        cfg.pending_secret_ref = *ref;
        cfg.last_keyset_error.clear();
        cfg.last_keyset_status = "pending";
        ACS_LOGF("secure: rotation due deviceId=%lld", static_cast<long long>(d.device_id));
        // If the write fails, sending waits for a later pass. The local props already carry the
        // reference, so that pass resolves the same key below instead of drawing another.
        if (!PersistSecureConfig(d.device_id, cfg).ok()) continue;
      }
    }
    // Covers a rotation begun in an earlier pass, where only the reference is left. A failed
    // lookup is recorded but keeps the reference, so the next pass asks again.
    if (cfg.pending_scbk.empty() && !cfg.pending_secret_ref.empty()) {
      auto k = ResolveSCBKHex(cfg.pending_secret_ref);
      if (!k.ok()) {
        FailPendingKeyset(d, k.status().message(), cfg);
        continue;
      }
      cfg.pending_scbk = *k;
    }
    // An initKeyset device is served by HandleSecureStatusNotification, since it has no secure
    // session on its own key yet. The others take the new key over a live session on the confirmed
    // key.
    if (cfg.pending_scbk.empty() || cfg.mode == "initKeyset" || !secure_ok) continue;
    SubmitPendingKeyset(d, cfg);
  }
}

// Combines the configured block with the live hardware state for display and changes nothing. The
// two key fields are always empty; only references are shown.
json::Json RuntimeState::SecureStatusSnapshot(const DeviceDTO& d) const {
  SecureChannelConfig cfg = SecureConfigFromProps(d.props);
  TimePoint now = Clock::now();
  DevHWState hw = HWState(d.device_id);
  bool pending = !cfg.pending_scbk.empty() || !cfg.pending_secret_ref.empty();
  // True only for an enforced mode with a session on the device's own key; a session on the
  // default key is active but not production.
  bool production = hw.secure_active && !hw.using_scbkd &&
                    (cfg.mode == "enforcedScbk" || cfg.mode == "enforcedAutoScbk");
  std::string secure_status = "plaintext";
  if (!cfg.mode_error.empty()) {
    secure_status = "refused";
  } else if (cfg.mode == "compatScbkd") {
    secure_status = "compat_scbkd";
  } else if (cfg.mode == "initKeyset" || cfg.mode == "enforcedScbk" ||
             cfg.mode == "enforcedAutoScbk") {
    // Checked first, because a keyset in flight also has a pending key and would otherwise be
    // shown as merely pending.
    if (hw.keyset_in_flight) {
      secure_status = "secure_restart_pending";
    } else if (pending) {
      secure_status = cfg.last_keyset_status == "failed" ? "keyset_failed" : "keyset_pending";
    } else if (hw.secure_active && !hw.using_scbkd) {
      secure_status = "secure_active";
    }
  }
  std::string rotation;
  if (cfg.mode == "enforcedAutoScbk") {
    if (pending) {
      rotation = cfg.last_keyset_status == "failed" ? "keyset_failed" : "keyset_pending";
    } else {
      // An unset date counts as waiting, not as due. For modes other than enforcedAutoScbk the
      // rotation text stays empty.
      rotation = cfg.next_rotate_at != TimePoint{} && cfg.next_rotate_at <= now
                     ? "auto_rotate_due"
                     : "auto_rotate_waiting";
    }
  }
  json::Json o = json::Json::object({{"mode", cfg.mode},
                                     {"secureStatus", secure_status},
                                     {"rotationStatus", rotation},
                                     {"secureActive", hw.secure_active},
                                     {"usingScbkd", hw.using_scbkd},
                                     {"productionActive", production},
                                     {"confirmedScbk", ""},
                                     {"pendingScbk", ""},
                                     {"secretRef", cfg.secret_ref},
                                     {"pendingSecretRef", cfg.pending_secret_ref},
                                     {"lastKeysetStatus", cfg.last_keyset_status},
                                     {"lastKeysetError", cfg.last_keyset_error},
                                     {"autoRotateEnabled", cfg.mode == "enforcedAutoScbk"},
                                     {"autoRotateIntervalSec", kAutoRotateInterval.count()}});
  if (!cfg.mode_error.empty()) o["error"] = cfg.mode_error + ": the device is not run";
  if (!cfg.key_error.empty()) o["keyError"] = cfg.key_error;
  if (cfg.last_key_activated_at != TimePoint{})
    o["lastKeyActivatedAt"] = FormatTime(cfg.last_key_activated_at);
  if (cfg.next_rotate_at != TimePoint{}) {
    o["nextRotateAt"] = FormatTime(cfg.next_rotate_at);
    o["rotateDue"] = cfg.next_rotate_at <= now;
  }
  return o;
}

}  // namespace acs::osdpsvc::service
