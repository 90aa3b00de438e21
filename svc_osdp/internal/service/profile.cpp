// The reader profile of the Juv model: rule normalisation, card keys from the secret store, cell
// encoding and the cell commands. Card keys live only in the rule list of the running command and
// in the cell handed to the controller: never logged, published, cached or stored.
#include <algorithm>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_osdp/internal/service/maintenance.h"

namespace acs::osdpsvc::service {

namespace {

using json::Json;

// Sent with each command and required of each reply, so manufacturer replies of other vendors are
// passed over.
constexpr uint32_t kDalvVendor = 0xA14C0D;
// The confirmation byte the reader firmware requires with "delete-all" before it clears its cells.
constexpr uint8_t kDeleteAllConfirm = 0xA5;
// The code is the first byte of a command's data, and the reply has to repeat it.
constexpr uint8_t kProxWriteCell = 0x00, kProxCheckCell = 0x01, kProxDeleteAll = 0x04,
                  kProxSet125 = 0x05;

// One entry of the profile, first as decoded and then as normalised. slot and is_last are decoded
// but later replaced by the entry's place in the list; for a secure-area rule, crypto and key get
// their final values from the resolved secret.
struct Rule {
  int slot = 0;
  bool is_last = false;
  std::string card_type;
  bool emm = false, hid125 = false, indala = false;
  std::string source, stage;
  bool auth_required = false, prox_supported = false, strip_uid = false;
  std::string iface;
  int start_byte = 0, bit_length = 0, speed = 0;
  bool invert = false, left_en = false, left_inv = false, right_en = false, right_inv = false;
  int block_no = 0, file_id = 0;
  std::string aid, crypto, secret_store, secret_ref;
  std::string key;  // in memory only
};

// Typed access to one JSON object that remembers the first type error and lets the reading go on.
// A missing or null member leaves the target at its default. It holds a reference, so the JSON
// must outlive the reader, and each Sub reader has a status of its own that counts only once
// merged.
class Reader {
 public:
  Reader(const Json& j, std::string where) : j_(j), where_(std::move(where)) {}
  Reader Sub(const char* key) {
    // Static because the returned reader keeps a reference to it.
    static const Json kEmpty = Json::object();
    auto it = j_.is_object() ? j_.find(key) : j_.end();
    if (it == j_.end() || it->is_null()) return Reader(kEmpty, where_ + "." + key);
    // The failure is recorded in the parent; the child over a non-object then finds no members and
    // adds no second error.
    if (!it->is_object()) Fail(key, "an object");
    return Reader(*it, where_ + "." + key);
  }
  void Bool(const char* key, bool* out) {
    if (auto it = Find(key)) {
      if (!(*it)->is_boolean()) return Fail(key, "a boolean");
      *out = (*it)->get<bool>();
    }
  }
  void Int(const char* key, int* out) {
    if (auto it = Find(key)) {
      // The range is tested at 64 bits before the narrowing, so 3000000000 is refused and not
      // wrapped. 26.0 is refused as well, being a floating-point number.
      if (!(*it)->is_number_integer() || (*it)->get<int64_t>() < INT32_MIN ||
          (*it)->get<int64_t>() > INT32_MAX) {
        return Fail(key, "an integer");
      }
      *out = static_cast<int>((*it)->get<int64_t>());
    }
  }
  void Str(const char* key, std::string* out) {
    if (auto it = Find(key)) {
      if (!(*it)->is_string()) return Fail(key, "a text");
      *out = (*it)->get<std::string>();
    }
  }
  Status status() const { return status_; }
  // An error already held wins, so the order of merging decides which one is reported.
  void Merge(const Reader& o) {
    if (status_.ok()) status_ = o.status_;
  }

 private:
  // Empty when there is nothing to read, else a pointer into the document, hence the double
  // dereference in the callers.
  std::optional<const Json*> Find(const char* key) {
    if (!j_.is_object()) return std::nullopt;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return std::nullopt;
    return &*it;
  }
  void Fail(const char* key, const char* what) {
    if (status_.ok()) status_ = InvalidArgumentError(where_ + "." + key + " must be " + what);
  }
  const Json& j_;
  std::string where_;
  Status status_;
};

// Checks types but not values, and ignores unknown members. Messages carry the full path, such as
// "readerProfile.rules[2].output.parity.leftEnabled must be a boolean".
Result<Rule> DecodeRule(const Json& j, size_t i) {
  const std::string where = Sprintf("readerProfile.rules[%zu]", i);
  if (!j.is_object()) return InvalidArgumentError(where + " must be an object");
  Rule r;
  Reader rd(j, where);
  rd.Int("slot", &r.slot);
  rd.Bool("isLast", &r.is_last);
  rd.Str("cardType", &r.card_type);
  Reader lf = rd.Sub("lfReceivers");
  lf.Bool("emmEnabled", &r.emm);
  lf.Bool("hid125Enabled", &r.hid125);
  lf.Bool("indalaEnabled", &r.indala);
  Reader rm = rd.Sub("readMode");
  rm.Str("source", &r.source);
  rm.Bool("authRequired", &r.auth_required);
  rm.Bool("stripUidManufacturerCode", &r.strip_uid);
  Reader pc = rm.Sub("proximityCheck");
  pc.Bool("supported", &r.prox_supported);
  pc.Str("stage", &r.stage);
  Reader out = rd.Sub("output");
  out.Str("interface", &r.iface);
  out.Int("startByte", &r.start_byte);
  out.Int("bitLength", &r.bit_length);
  out.Bool("invertCode", &r.invert);
  out.Int("speedMultiplier", &r.speed);
  Reader par = out.Sub("parity");
  par.Bool("leftEnabled", &r.left_en);
  par.Bool("leftInverted", &r.left_inv);
  par.Bool("rightEnabled", &r.right_en);
  par.Bool("rightInverted", &r.right_inv);
  Reader st = rd.Sub("storage");
  st.Int("blockNo", &r.block_no);
  st.Int("fileId", &r.file_id);
  st.Str("aid", &r.aid);
  st.Str("cryptoMethod", &r.crypto);
  st.Str("secretStore", &r.secret_store);
  st.Str("secretRef", &r.secret_ref);
  // A reader left out of this list would lose its errors, and the rule would pass with a default
  // in place of the bad value.
  for (const Reader* x : {&lf, &rm, &pc, &out, &par, &st}) rd.Merge(*x);
  if (!rd.status().ok()) return rd.status();
  return r;
}

// An empty type means mifare, and the lf125 variants fold into one. Other names pass through
// unchanged, and BuildCell refuses those it has no code for.
std::string NormalizeCardType(const std::string& t) {
  std::string s(text::TrimSpace(t));
  if (s.empty()) return "mifare";
  if (s == "lf125" || s == "lf125_variant_1" || s == "lf125_variant_2" || s == "lf125_variant_3")
    return "lf125";
  return s;
}

void ResetStorage(Rule& r) {
  r.block_no = r.file_id = 0;
  r.aid.clear();
  r.crypto = "none";
  r.key.clear();
  r.secret_store.clear();
  r.secret_ref.clear();
}

void ClearReadMode(Rule& r) {
  r.source.clear();
  r.stage.clear();
  r.auth_required = r.prox_supported = r.strip_uid = false;
}

// Fills in defaults and clears the settings that the card type does not use. It runs before the
// secrets are resolved and again in BuildCell, so a second pass must change nothing, above all not
// the crypto and key of a secure-area rule.
Rule NormalizeForCell(Rule r) {
  r.card_type = NormalizeCardType(r.card_type);
  if (r.source.empty()) r.source = "uid";
  if (r.stage.empty()) r.stage = "beforeAuth";
  if (r.iface.empty()) r.iface = "wiegand";
  if (r.speed == 0) r.speed = 1;
  if (r.crypto.empty()) r.crypto = "none";
  if (r.card_type == "lf125") {
    ClearReadMode(r);
    ResetStorage(r);
    // No receiver chosen means all three; a rule with only emm set keeps just that one.
    if (!r.emm && !r.hid125 && !r.indala) r.emm = r.hid125 = r.indala = true;
    return r;
  }
  r.emm = r.hid125 = r.indala = false;
  if (r.card_type == "mifare" || r.card_type == "desfire") {
    if (r.source == "secureArea") {
      // Reading the secure area implies authentication, whatever authRequired said.
      r.auth_required = true;
      r.strip_uid = false;
      if (r.stage.empty()) r.stage = "beforeAuth";
      // A blank application id becomes 000001, which ends up in the cell as the bytes 00 00 01.
      if (r.card_type == "desfire" && text::TrimSpace(r.aid).empty()) r.aid = "000001";
    } else {
      // Any other source, known or not, is read as the UID, without authentication or a key.
      r.source = "uid";
      r.auth_required = false;
      r.prox_supported = false;
      r.stage = "beforeAuth";
      ResetStorage(r);
    }
    return r;
  }
  ClearReadMode(r);
  r.stage = "beforeAuth";
  ResetStorage(r);
  return r;
}

bool SecureArea(const Rule& r) {
  return (r.card_type == "mifare" || r.card_type == "desfire") && r.source == "secureArea";
}

// Length in bytes; 0 covers "none" and unknown methods, for which no key is copied into the cell.
int KeyLen(const std::string& m) {
  if (m == "3des" || m == "aes128") return 16;
  if (m == "3k3des") return 24;
  if (m == "crypto1") return 6;
  return 0;
}
int MethodCode(const std::string& m) {
  if (m == "3des") return 1;
  if (m == "3k3des") return 2;
  if (m == "aes128") return 3;
  if (m == "crypto1") return 4;
  return 0;
}

// Characters that are not hex digits are dropped, so "A0:B1 c2" gives A0 B1 C2. DESFire
// application ids are decoded with it too.
acs::osdp::codec::Bytes KeyBytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  }
  acs::osdp::codec::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  if (hex.size() % 2)
    out.push_back(0xFF), out.push_back(0xFF);  // odd digit count never fits a key length
  return out;
}

// Checks the secret's metadata against the rule, then takes over its method and key; that method
// replaces the cryptoMethod of the profile.
Status ApplySecret(Rule& r, const BackAPI::ResolvedSecret& s) {
  std::string ct(text::TrimSpace(s.card_type));
  // Names other than these become blank, and a blank type skips the comparison.
  ct = (ct == "mifare" || ct == "mifare_classic") ? "mifare" : ct == "desfire" ? "desfire" : "";
  if (!ct.empty() && ct != r.card_type) {
    return InvalidArgumentError("card_key metadata.cardType=\"" + ct +
                                "\" is incompatible with profile cardType=\"" + r.card_type + "\"");
  }
  std::string m(text::TrimSpace(s.crypto_method));
  // The algorithm stands in when the method is blank, and 2k2des is treated as 3des, whose key has
  // 16 bytes here.
  if (m.empty()) m = std::string(text::TrimSpace(s.algorithm));
  if (m == "2k2des") m = "3des";
  if (m != "3des" && m != "3k3des" && m != "aes128" && m != "crypto1" && m != "none") {
    return InvalidArgumentError("card_key metadata.cryptoMethod is required");
  }
  // Crypto1 is the cipher of MIFARE Classic, which DESFire cards do not use.
  if (r.card_type == "desfire" && m == "crypto1") {
    return InvalidArgumentError("card_key metadata.cryptoMethod=crypto1 is invalid for DESFire");
  }
  r.crypto = m;
  r.key = m == "none" ? "" : s.value;
  return Status();
}

// Fills a zeroed 96-byte buffer and cuts the trailing zeros. A mifare UID rule that is last, in
// slot 0, with 26 bits, start byte 0, speed 1, no parity and no inversion gives 00 42 00 1A 00 04
// A0.
Result<acs::osdp::codec::Bytes> BuildCell(const Rule& in) {
  Rule r = NormalizeForCell(in);
  r.slot = in.slot;
  r.is_last = in.is_last;
  int type_code = 0;
  if (r.card_type == "lf125")
    type_code = 1;
  else if (r.card_type == "mifare")
    type_code = 4;
  else if (r.card_type == "iso15693")
    type_code = 5;
  else if (r.card_type == "desfire")
    type_code = 6;
  else
    return InvalidArgumentError("unsupported card type \"" + r.card_type + "\"");
  acs::osdp::codec::Bytes c(96, 0);
  // The slot takes the top three bits, and 0x02 marks a cell that is not the last: slot 2 gives
  // 0x42, or 0x40 when it is last.
  c[0] = static_cast<uint8_t>(((r.slot & 7) << 5) | (r.is_last ? 0 : 0x02));
  // Multipliers 1, 2, 4 and 8 become 0 to 3; any other value is encoded like 1.
  const int speed = r.speed == 2 ? 1 : r.speed == 4 ? 2 : r.speed == 8 ? 3 : 0;
  // The two inversion bits are set when there is no inversion, so output without parity at speed 1
  // gives 0x02 | 0x40 = 0x42.
  c[1] = static_cast<uint8_t>((r.right_en ? 0x01 : 0) | (!r.right_inv ? 0x02 : 0) | (speed << 3) |
                              (!r.left_inv ? 0x40 : 0) | (r.left_en ? 0x80 : 0));
  c[2] = static_cast<uint8_t>((r.start_byte & 0x7F) | (r.invert ? 0x80 : 0));
  c[3] = r.iface == "tm_ds1990a" ? 0 : static_cast<uint8_t>(r.bit_length & 0xFF);
  c[5] = static_cast<uint8_t>(type_code);
  if (r.card_type == "lf125") {
    // These bits switch receivers off: with only emm enabled the byte is 2 | 4 = 6, with all three
    // enabled it is 0.
    c[6] = static_cast<uint8_t>((!r.emm ? 1 : 0) | (!r.hid125 ? 2 : 0) | (!r.indala ? 4 : 0));
  } else if (r.card_type == "mifare" || r.card_type == "desfire") {
    // 0x20 and 0x80 are set when the feature is absent. A UID rule gives 0xA0; a secure-area rule
    // with stage beforeAuth and no proximity check gives 0x10 | 0x20 = 0x30.
    c[6] = static_cast<uint8_t>(
        (r.stage == "afterAuth" ? 0x08 : 0) | (r.source == "secureArea" ? 0x10 : 0) |
        (!r.prox_supported ? 0x20 : 0) | (r.strip_uid ? 0x40 : 0) | (!r.auth_required ? 0x80 : 0));
  }
  // Keeps byte 6 of an lf125 cell, which is 0 when all receivers are on and would otherwise be cut
  // off.
  size_t min_len = r.card_type == "lf125" ? 7 : 1;
  if (SecureArea(r)) {
    if (r.card_type == "desfire") {
      acs::osdp::codec::Bytes aid = KeyBytes(std::string(text::TrimSpace(r.aid)));
      if (aid.size() == 3) std::copy(aid.begin(), aid.end(), c.begin() + 7);
      c[10] = static_cast<uint8_t>(r.file_id & 0xFF);
    } else {
      c[10] = static_cast<uint8_t>(r.block_no & 0xFF);
    }
    c[11] = static_cast<uint8_t>(MethodCode(r.crypto));
    const int k = KeyLen(r.crypto);
    acs::osdp::codec::Bytes key = KeyBytes(r.key);
    std::copy_n(key.begin(), std::min<size_t>(key.size(), static_cast<size_t>(k)), c.begin() + 12);
    // A key may end in zero bytes that have to stay: with aes128 the cell is at least 12 + 16 = 28
    // bytes long.
    min_len = std::max<size_t>(min_len, 12 + static_cast<size_t>(k));
  }
  size_t len = c.size();
  while (len > 0 && c[len - 1] == 0) --len;
  c.resize(std::max(len, min_len));
  return c;
}

const char* ProxName(uint8_t code) {
  switch (code) {
    case kProxWriteCell: return "write-cell";
    case kProxCheckCell: return "check-cell";
    case kProxDeleteAll: return "delete-all";
    case kProxSet125: return "set-125khz";
    default: return "unknown";
  }
}

// max counts bytes, not digits: a limit of 12 gives at most 24 characters.
std::string UpperHex(const acs::osdp::codec::Bytes& b, size_t max = SIZE_MAX) {
  std::string s;
  for (size_t i = 0; i < b.size() && i < max; ++i) s += Sprintf("%02X", b[i]);
  return s;
}

}  // namespace

// Replaces the reader's cells with the given rules. Keys are resolved and length-checked first;
// then come delete-all, the 125 kHz switch, and a write and a check for each slot. A failure ends
// the sequence at once without a rollback, so after delete-all the reader may hold only some of
// the cells. An empty list clears the cells and turns 125 kHz off.
Status LineMaintenance::WriteJuvReaderProfile(const CancelToken& cancel, int64_t device_id,
                                              const json::Json& rules_json,
                                              BoundedQueue<osdpsvc::osdp::MfgReplyEvent>& replies) {
  // Eight is what the three slot bits of a cell can number, 0 to 7.
  if (rules_json.size() > 8)
    return InvalidArgumentError("readerProfile.rules supports at most 8 entries");
  std::vector<Rule> rules;
  for (size_t i = 0; i < rules_json.size(); ++i) {
    ACS_ASSIGN_OR_RETURN(Rule r, DecodeRule(rules_json[i], i));
    r = NormalizeForCell(r);
    // The position in the list replaces the decoded slot and isLast, which keeps the slots unique
    // and without gaps and marks just the final rule as last.
    r.slot = static_cast<int>(i);
    r.is_last = i + 1 == rules_json.size();
    rules.push_back(std::move(r));
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    Rule& r = rules[i];
    if (!SecureArea(r)) continue;
    const std::string at = Sprintf("readerProfile.rules[%zu].storage.", i);
    if (text::TrimSpace(r.secret_ref).empty())
      return InvalidArgumentError(at + "secretRef is required");
    // An empty store name is accepted like "security".
    if (!text::TrimSpace(r.secret_store).empty() && text::TrimSpace(r.secret_store) != "security") {
      return InvalidArgumentError(at + "secretStore is invalid");
    }
    if (rt_.back() == nullptr)
      return FailedPreconditionError(at + "secretRef resolve failed: svc_back base URL is empty");
    auto sec = rt_.back()->ResolveSecret(r.secret_ref, "card_key");
    if (!sec.ok())
      return Status(sec.status().code(),
                    at + "secretRef resolve failed: " + sec.status().message());
    if (Status st = ApplySecret(r, *sec); !st.ok())
      return Status(st.code(), at + "secretRef metadata invalid: " + st.message());
    // Counted after decoding: aes128 needs 16 bytes, that is 32 hex digits. No command has gone
    // out yet, so a refusal here leaves the existing cells alone.
    if (r.crypto != "none" && KeyBytes(r.key).size() != static_cast<size_t>(KeyLen(r.crypto))) {
      return InvalidArgumentError(
          Sprintf("readerProfile.rules[%zu].storage.key must be %d bytes for %s", i,
                  KeyLen(r.crypto), r.crypto.c_str()));
    }
  }
  Commander* ctrl = rt_.ctrl();
  if (ctrl == nullptr) return FailedPreconditionError("nil controller");
  // Sends one command, waits for its reply and returns the reply's payload. Replies are matched by
  // vendor and code, so one exchange has to end before the next begins.
  auto prox = [&](uint8_t code,
                  const acs::osdp::codec::Bytes& payload) -> Result<acs::osdp::codec::Bytes> {
    std::optional<int> slot;
    // For the log only. A write carries the slot in the top bits of the cell (0x42 >> 5 = 2), a
    // check as a plain number.
    if (code == kProxWriteCell && !payload.empty()) slot = payload[0] >> 5;
    if (code == kProxCheckCell && !payload.empty()) slot = payload[0];
    std::string line = Sprintf(
        "dalv/prox: submit cmd=0x%02X(%s) deviceId=%lld payloadLen=%zu mfgDataLen=%zu", code,
        ProxName(code), static_cast<long long>(device_id), payload.size(), payload.size() + 2);
    if (slot) line += Sprintf(" slot=%d", *slot);
    if (code == kProxWriteCell) {
      line += Sprintf(" cellLen=%zu", payload.size());
      if (payload.size() >= 4) line += Sprintf(" bitLength=%d", payload[3]);
      // Never more than the cell's head: the key starts at byte 12.
      line += " cellHeadHex=" + UpperHex(payload, 12);
    }
    if (code == kProxSet125 && !payload.empty())
      line += payload[0] ? " enabled=true" : " enabled=false";
    ACS_LOGF("%s", line.c_str());
    // Code, payload length, payload: delete-all goes out as 04 01 A5. The length fits in a byte,
    // as a cell has at most 96.
    acs::osdp::codec::Bytes data{code, static_cast<uint8_t>(payload.size())};
    data.insert(data.end(), payload.begin(), payload.end());
    if (Status st = ctrl->SubmitCommand(device_id, osdpsvc::osdp::MfgCommand{kDalvVendor, data});
        !st.ok())
      return st;
    // One deadline covers the whole wait, so replies that do not match cannot extend the five
    // seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto r = replies.PopFor(left, cancel);
      if (cancel.cancelled()) return CancelledError("context canceled");
      // Empty pops and replies to other commands are dropped and the wait goes on. A usable reply
      // has at least three bytes: code, length and status.
      if (!r || r->vendor_code != kDalvVendor || r->data.size() < 3 || r->data[0] != code) continue;
      // Whatever the length byte says, the payload is everything after the three leading bytes.
      const size_t n = r->data.size() == size_t(r->data[1]) + 3 ? r->data[1] : r->data.size() - 3;
      acs::osdp::codec::Bytes out(r->data.begin() + 3,
                                  r->data.begin() + 3 + static_cast<std::ptrdiff_t>(n));
      std::string rl =
          Sprintf("dalv/prox: reply cmd=0x%02X(%s) status=0x%02X dataLen=%zu deviceId=%lld", code,
                  ProxName(code), r->data[2], out.size(), static_cast<long long>(device_id));
      if (slot) rl += Sprintf(" slot=%d", *slot);
      // The data of a write reply stays out of the log, as a cell can contain a card key.
      if (!out.empty() && code != kProxWriteCell) rl += " dataHex=" + UpperHex(out);
      ACS_LOGF("%s", rl.c_str());
      if (r->data[2] != 0)
        return FailedPreconditionError(
            Sprintf("DALV PROX reply 0x%02X status=0x%02X", code, r->data[2]));
      return out;
    }
    return DeadlineExceededError(Sprintf("timeout waiting for DALV PROX reply 0x%02X", code));
  };
  // Has to come first: only the slots of the new rules are written below, so going from five rules
  // to two would otherwise leave three old cells.
  if (auto r = prox(kProxDeleteAll, {kDeleteAllConfirm}); !r.ok()) {
    return Status(r.status().code(), "delete profile cells: " + r.status().message());
  }
  // One lf125 rule is enough to turn 125 kHz on; without one it is turned off explicitly.
  const bool lf =
      std::any_of(rules.begin(), rules.end(), [](const Rule& r) { return r.card_type == "lf125"; });
  if (auto r = prox(kProxSet125, {static_cast<uint8_t>(lf ? 1 : 0)}); !r.ok()) {
    return Status(r.status().code(), "set 125 kHz: " + r.status().message());
  }
  for (const Rule& rule : rules) {
    auto cell = BuildCell(rule);
    if (!cell.ok())
      return Status(cell.status().code(),
                    Sprintf("slot %d encode: ", rule.slot) + cell.status().message());
    auto w = prox(kProxWriteCell, *cell);
    std::fill(cell->begin(), cell->end(), 0);  // the key leaves memory with the command
    if (!w.ok())
      return Status(w.status().code(),
                    Sprintf("slot %d write: ", rule.slot) + w.status().message());
    auto c = prox(kProxCheckCell, {static_cast<uint8_t>(rule.slot & 0xFF)});
    if (!c.ok())
      return Status(c.status().code(),
                    Sprintf("slot %d check: ", rule.slot) + c.status().message());
    // A first byte of 1 confirms that the slot is filled. An empty reply is a failure too, and
    // testing for it first keeps the index valid.
    if (c->empty() || (*c)[0] != 1)
      return FailedPreconditionError(Sprintf("slot %d is empty after write", rule.slot));
  }
  return Status();
}

}  // namespace acs::osdpsvc::service
