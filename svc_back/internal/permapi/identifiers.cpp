// Identifiers: credential rules of create and update, the pass-link agreement, delete and reissue.
#include <ctime>
#include <map>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {
namespace {

// ScanIdentifier reads these columns by position, so the two must change together. The text ends
// with a blank because callers append their WHERE or ORDER BY clause directly.
constexpr const char* kIdentifierColumns =
    "SELECT identifier_id, person_id, state, type, code, format, kind, verification_flags_json, "
    "valid_from, "
    "valid_to, props_json, created_at, updated_at FROM identifiers ";

// Lenient by design of its result: text that does not parse or is no array gives an empty list,
// and elements that are not strings are skipped, so ["a",1,"b"] yields a and b. One bad row
// therefore cannot fail a whole listing.
std::vector<std::string> ParseStringArray(std::string_view text) {
  std::vector<std::string> out;
  auto j = json::Parse(text);
  if (!j.ok() || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Column numbers follow the SELECT list above. Columns that may be NULL are read as optionals,
// which keeps "no owner" or "no end date" apart from 0 or empty text.
IdentifierDTO ScanIdentifier(const db::Row& r) {
  IdentifierDTO d;
  d.identifier_id = r.Int(0);
  d.person_id = r.OptInt(1);
  d.state = r.Text(2);
  d.type = r.Text(3);
  d.code = r.Text(4);
  d.format = r.OptText(5);
  d.kind = r.Text(6);
  d.verification_flags = ParseStringArray(r.Text(7));
  d.valid_from = r.OptText(8);
  d.valid_to = r.OptText(9);
  d.props = ParseJSONObject(r.Text(10));
  d.created_at = r.Text(11);
  d.updated_at = r.Text(12);
  return d;
}

// The comparison is exact, so callers trim the state first, and "Active" is refused.
Status ValidateIdentifierState(std::string_view s) {
  if (s == "active" || s == "lost" || s == "blocked" || s == "detached" || s == "withdrawn")
    return Status::Ok();
  return InvalidArgumentError("invalid identifier state " + text::Quote(s));
}

// Concerns a write that names an owner. "blocked" and "detached" do not stand in the way of one;
// "lost" and "withdrawn" do, and UpdateIdentifier drops an existing owner when an identifier
// enters either of them.
Status OwnerRefusedForState(std::string_view state) {
  if (state == "lost")
    return InvalidArgumentError("идентификатор в статусе «утеряно» нельзя выдать персоне");
  if (state == "withdrawn")
    return InvalidArgumentError("изъятый идентификатор нельзя выдать персоне");
  return Status::Ok();
}

// Trims and lowers the type itself, so it also gives the right answer for a stored type that was
// not written in normalised form.
bool IsPinType(std::string_view type) { return text::ToLower(text::TrimSpace(type)) == "pin"; }

// A (type, code) pair names at most one identifier that is not withdrawn, whatever the state of
// the one being written. PINs are exempt: two persons may choose the same digits, and a refusal
// would tell one of them the other's PIN. `code` is the stored form (NormalizeIdentifierCode).
// `except`: an identifier that does not count (the one being replaced or changed).
// A code is bounded by what reads it: a card's by what a reader reports, any other by the text
// bound.
Status CheckCodeBytes(const std::string& type, const std::string& code) {
  // The length is counted in bytes of the normalised code, so blanks around the client's text do
  // not use up the bound.
  return text::CheckTextBytes("code", code,
                              IsCardType(type) ? text::kMaxCardCodeBytes : text::kMaxTextBytes);
}

// The texts of an identifier given in a write, each within the text bound.
Status CheckIdentifierTexts(const std::string* type, const std::optional<std::string>& format,
                            const std::string* kind, const std::vector<std::string>* flags) {
  // A null pointer or an empty optional means that the member was not given and goes unchecked, so
  // an update is judged by the texts it brings and not by those already stored.
  if (type) ACS_RETURN_IF_ERROR(text::CheckTextBytes("type", *type));
  if (format) ACS_RETURN_IF_ERROR(text::CheckTextBytes("format", *format));
  if (kind) ACS_RETURN_IF_ERROR(text::CheckTextBytes("kind", *kind));
  if (flags)
    for (const auto& f : *flags) ACS_RETURN_IF_ERROR(text::CheckTextBytes("verificationFlags", f));
  return Status::Ok();
}

// Call it inside the transaction that writes the code, otherwise another write could take the code
// between the check and the insert. A creation leaves `except` at 0, having no row of its own to
// skip. Withdrawn rows do not count, so the code of a withdrawn card can be given out again.
Status CheckCodeFree(db::Conn& c, const std::string& type, const std::string& code,
                     int64_t except = 0) {
  if (IsPinType(type)) return Status::Ok();
  ACS_ASSIGN_OR_RETURN(
      auto row, c.QueryRow("SELECT identifier_id FROM identifiers WHERE type=? AND code=? AND "
                           "state<>'withdrawn' AND identifier_id<>? LIMIT 1;",
                           {type, code, except}));
  if (!row) return Status::Ok();
  // The message names the identifier that holds the code, so that the operator can find it. PINs
  // returned earlier and cannot reach this point.
  return AlreadyExistsError(Sprintf("identifier %s %s is already in use by identifierId %lld",
                                    text::Quote(type).c_str(), text::Quote(code).c_str(),
                                    static_cast<long long>(row->Int(0))));
}

}  // namespace

bool IsCardType(std::string_view type) { return NormalizeIdentifierType(type) == "card"; }

std::string NormalizeIdentifierType(std::string_view type) {
  return text::ToLower(text::TrimSpace(type));
}

// Blanks are trimmed for any type, but just cards lose their case: " AB12 " becomes "ab12" for a
// card and "AB12" for another type. Applying it twice changes nothing, so stored codes and fresh
// input can both be passed and then compared.
std::string NormalizeIdentifierCode(std::string_view type, std::string_view code) {
  std::string c = text::TrimSpace(code);
  return IsCardType(type) ? text::ToLower(c) : c;
}

Result<std::vector<AmbiguousCardCode>> ListAmbiguousCardCodes(db::Store& db) {
  // Grouping is done here and not in SQL because rows may hold the same card in different forms:
  // "AB12" and "ab12" are different texts to the query but share one key after normalisation.
  std::map<std::pair<std::string, std::string>, std::vector<int64_t>> held;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT identifier_id, type, code FROM identifiers WHERE state<>'withdrawn' "
               "ORDER BY identifier_id;",
               {}, [&](const db::Row& r) {
                 const std::string type = NormalizeIdentifierType(r.Text(1));
                 if (!IsCardType(type)) return Status::Ok();
                 // Rows arrive in id order, so each list of holders is ascending.
                 held[{type, NormalizeIdentifierCode(type, r.Text(2))}].push_back(r.Int(0));
                 return Status::Ok();
               }));
  std::vector<AmbiguousCardCode> out;
  // The reference is not const so that the id lists can be moved out of the map, which is dropped
  // right after.
  for (auto& [key, ids] : held) {
    // A single holder is the normal case; two or more make the code ambiguous.
    if (ids.size() > 1) out.push_back({key.first, key.second, std::move(ids)});
  }
  return out;
}

// Ambiguous codes are reported and do not count as a failure: an error comes back just when the
// query itself fails, so a caller can treat the findings as a warning.
Status LogAmbiguousCardCodes(db::Store& db) {
  ACS_ASSIGN_OR_RETURN(auto ambiguous, ListAmbiguousCardCodes(db));
  for (const auto& a : ambiguous) {
    std::string ids;
    // The separator goes before each id except the first, giving for example "3, 8".
    for (int64_t id : a.identifier_ids) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    Logf(
        "permapi: card code %s %s is held by identifiers %s: it is left out of the permission "
        "slice (read as "
        "unknown) until all but one are withdrawn or deleted",
        text::Quote(a.type).c_str(), text::Quote(a.code).c_str(), ids.c_str());
  }
  return Status::Ok();
}

// Optional members are left out when empty, so a reader must take absence as "not set". The code
// is written as stored, a PIN's included, which is why the HTTP routes answer through
// IdentifierPublicJson.
Json IdentifierDTO::ToJson() const {
  Json j = Json::object();
  j["identifierId"] = identifier_id;
  if (person_id) j["personId"] = *person_id;
  j["state"] = state;
  j["type"] = type;
  j["code"] = code;
  if (format) j["format"] = *format;
  j["kind"] = kind;
  if (!verification_flags.empty()) j["verificationFlags"] = verification_flags;
  if (valid_from) j["validFrom"] = *valid_from;
  if (valid_to) j["validTo"] = *valid_to;
  // An empty object is left out like absent props, so clients cannot tell the two apart.
  if (props.is_object() && !props.empty()) j["props"] = props;
  if (!created_at.empty()) j["createdAt"] = created_at;
  if (!updated_at.empty()) j["updatedAt"] = updated_at;
  return j;
}

// Without an owner the list holds every identifier, withdrawn ones included. The writes below
// clear the owner of a lost or withdrawn identifier, so a person's own list leaves those out.
Result<std::vector<IdentifierDTO>> ListIdentifiers(db::Store& db,
                                                   std::optional<int64_t> person_id) {
  std::vector<IdentifierDTO> out;
  auto each = [&](const db::Row& r) {
    out.push_back(ScanIdentifier(r));
    return Status::Ok();
  };
  if (person_id) {
    ACS_RETURN_IF_ERROR(
        db.Query(std::string(kIdentifierColumns) + "WHERE person_id=? ORDER BY identifier_id;",
                 {*person_id}, each));
  } else {
    ACS_RETURN_IF_ERROR(
        db.Query(std::string(kIdentifierColumns) + "ORDER BY identifier_id;", {}, each));
  }
  return out;
}

// A missing row is an ok result that holds no value, and an error means that the query failed.
// Callers have to check both before they dereference.
Result<std::optional<IdentifierDTO>> GetIdentifier(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow(std::string(kIdentifierColumns) + "WHERE identifier_id=?;", {id}));
  if (!row) return std::optional<IdentifierDTO>();
  return std::optional<IdentifierDTO>(ScanIdentifier(*row));
}

// Checks that depend on the input or on the owner run first. The code's uniqueness is checked
// inside the transaction, together with the insert that relies on it.
Result<int64_t> CreateIdentifier(db::Store& db, const IdentifierCreate& in) {
  // Refused and not ignored, so a client that believes it has chosen the id learns otherwise at
  // once.
  if (in.identifier_id_present) {
    return InvalidArgumentError(
        "identifierId задаётся сервером и не принимается при создании идентификатора");
  }
  std::string state = text::TrimSpace(in.state);
  if (state.empty()) state = "active";
  ACS_RETURN_IF_ERROR(ValidateIdentifierState(state));
  // The type comes first because the code's form depends on it: a card's code is lowered, others
  // keep their case. Declarators of one statement are initialised in order, so `type` is ready
  // when `code` is computed.
  const std::string type = NormalizeIdentifierType(in.type),
                    code = NormalizeIdentifierCode(type, in.code);
  if (type.empty() || code.empty()) return InvalidArgumentError("type and code are required");
  ACS_RETURN_IF_ERROR(CheckIdentifierTexts(&type, in.format, &in.kind, &in.verification_flags));
  ACS_RETURN_IF_ERROR(CheckCodeBytes(type, code));
  // An identifier may be created without an owner in any valid state, "lost" included. The state
  // and the person are examined against each other only when an owner is given.
  if (in.person_id) {
    ACS_RETURN_IF_ERROR(OwnerRefusedForState(state));
    ACS_RETURN_IF_ERROR(ValidatePersonCanReceiveCredentials(db, *in.person_id));
  }
  ACS_RETURN_IF_ERROR(ValidateDateField("validFrom", in.valid_from));
  ACS_RETURN_IF_ERROR(ValidateDateField("validTo", in.valid_to));
  std::string kind = text::TrimSpace(in.kind);
  // The default does not depend on the type.
  if (kind.empty()) kind = "card";
  int64_t id = 0;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(CheckCodeFree(tx, type, code));
    ACS_ASSIGN_OR_RETURN(
        id,
        tx.ExecReturningId(
            "INSERT INTO identifiers (person_id, state, type, code, format, kind, "
            "verification_flags_json, valid_from, valid_to, props_json, created_at, updated_at) "
            "VALUES (?,?,?,?,?,?,?,?,?,?,datetime('now'),datetime('now'));",
            {db::OptInt(in.person_id), state, type, code, NullIfBlank(in.format), kind,
             MarshalStringArray(UniqueTrimmedStrings(in.verification_flags)),
             NullIfBlank(in.valid_from), NullIfBlank(in.valid_to), MarshalJSONObject(in.props)}));
    // The version is raised in the same transaction as the insert, so a new identifier is not
    // committed without it, and a failed bump takes the insert back.
    return BumpPermVersionTx(tx);
  }));
  return id;
}

// The owner of an identifier linked to a pass must be the pass's person. With identifier 7 linked
// to pass 12 of person 3, owner 3 is accepted, while owner 5 or no owner is refused. An identifier
// without links may have any owner or none. The pass with the lowest id is the one compared and
// named in the message.
Status ValidateIdentifierPassLinks(db::Store& db, int64_t identifier_id,
                                   std::optional<int64_t> owner) {
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow("SELECT pi.pass_id, p.person_id FROM pass_identifiers pi JOIN passes p "
                            "ON p.pass_id=pi.pass_id WHERE pi.identifier_id=? ORDER BY pi.pass_id "
                            "LIMIT 1;",
                            {identifier_id}));
  if (!row) return Status::Ok();
  const long long pass = row->Int(0), pass_person = row->Int(1);
  if (!owner) {
    return InvalidArgumentError(
        Sprintf("identifierId %lld is linked to passId %lld and cannot be detached",
                static_cast<long long>(identifier_id), pass));
  }
  if (*owner != pass_person) {
    return InvalidArgumentError(
        Sprintf("identifierId %lld is linked to passId %lld owned by personId %lld",
                static_cast<long long>(identifier_id), pass, pass_person));
  }
  return Status::Ok();
}

// Walks through the patch, collecting column changes in `sets` and writing them together at the
// end, so a refusal on the way leaves the row untouched. `state` and `owner` follow the values the
// row would have afterwards, and later checks judge that result, not the patch alone.
Status UpdateIdentifier(db::Store& db, int64_t id, const IdentifierUpdate& in) {
  ACS_ASSIGN_OR_RETURN(auto stored_opt, GetIdentifier(db, id));
  if (!stored_opt) return ErrNotFound();
  const IdentifierDTO& stored = *stored_opt;
  std::string state = stored.state;
  std::optional<int64_t> owner = stored.person_id;
  std::vector<PermSet> sets;
  if (in.state) {
    state = text::TrimSpace(*in.state);
    ACS_RETURN_IF_ERROR(ValidateIdentifierState(state));
    // Withdrawal is final, but sending "withdrawn" again is accepted, so a client may repeat the
    // stored state in its body.
    if (stored.state == "withdrawn" && state != "withdrawn") {
      return InvalidArgumentError(
          "идентификатор изъят — изъятие необратимо, статус изменить нельзя");
    }
    sets.push_back({"state=?", state});
  }
  if (in.person_id.set && in.person_id.valid) {
    // The new state is used, not the stored one. {"state":"lost","personId":5} is therefore
    // refused, while {"state":"lost"} alone passes and drops the owner further down.
    ACS_RETURN_IF_ERROR(OwnerRefusedForState(state));
    // Naming the current owner again is no handover, so that person is not examined anew.
    // Otherwise an edit that merely repeats personId could be refused because of the owner's
    // standing.
    if (!stored.person_id || *stored.person_id != in.person_id.value) {
      ACS_RETURN_IF_ERROR(ValidatePersonCanReceiveCredentials(db, in.person_id.value));
    }
    sets.push_back({"person_id=?", in.person_id.value});
    owner = in.person_id.value;
  } else if (in.person_id.set) {
    sets.push_back({"person_id=?", nullptr});
    owner.reset();
  }
  // Losing or withdrawing an identifier takes it from its owner even if the patch does not mention
  // one. The column cannot be set twice: a named owner was refused above for these states, and an
  // explicit null has already emptied `owner`.
  if ((state == "lost" || state == "withdrawn") && owner) {
    sets.push_back({"person_id=?", nullptr});
    owner.reset();
  }
  // Judges the final owner, whichever step produced it. An identifier linked to a pass thus cannot
  // be marked lost here, because that would leave it without the owner the pass requires.
  ACS_RETURN_IF_ERROR(ValidateIdentifierPassLinks(db, id, owner));
  ACS_RETURN_IF_ERROR(CheckIdentifierTexts(
      in.type ? &*in.type : nullptr,
      in.format.set && in.format.valid ? std::optional(in.format.value) : std::nullopt,
      in.kind ? &*in.kind : nullptr, in.verification_flags ? &*in.verification_flags : nullptr));
  const bool stored_pin = IsPinType(stored.type);
  if (in.type) {
    std::string t = NormalizeIdentifierType(*in.type);
    if (t.empty()) return InvalidArgumentError("type is required");
    // A PIN's code is kept out of every answer; a type change would expose it or hide a card.
    if (IsPinType(t) != stored_pin)
      return InvalidArgumentError("the type of an identifier cannot change to or from pin");
    sets.push_back({"type=?", t});
  }
  // A PIN is never compared in an answer: any code given for it is refused alike.
  if (in.code && (stored_pin || NormalizeIdentifierCode(stored.type, *in.code) !=
                                    NormalizeIdentifierCode(stored.type, stored.code))) {
    return InvalidArgumentError("код идентификатора неизменяем — используйте операцию перевыпуска");
  }
  if (in.format.set)
    sets.push_back(
        {"format=?", NullIfBlank(in.format.valid ? std::optional(in.format.value) : std::nullopt)});
  if (in.kind) {
    std::string k = text::TrimSpace(*in.kind);
    // Unlike creation, where a blank kind falls back to a default, an update refuses it: the
    // member was given on purpose and the column cannot be cleared.
    if (k.empty()) return InvalidArgumentError("kind is required");
    sets.push_back({"kind=?", k});
  }
  if (in.verification_flags) {
    sets.push_back({"verification_flags_json=?",
                    MarshalStringArray(UniqueTrimmedStrings(*in.verification_flags))});
  }
  // Both dates follow the same three-state rule, so one loop serves them; the third element is the
  // name shown in an error message. Null empties the column, and an absent member is skipped.
  for (auto [patch, column, field] : {std::tuple{&in.valid_from, "valid_from=?", "validFrom"},
                                      std::tuple{&in.valid_to, "valid_to=?", "validTo"}}) {
    if (!patch->set) continue;
    std::optional<std::string> v = patch->valid ? std::optional(patch->value) : std::nullopt;
    ACS_RETURN_IF_ERROR(ValidateDateField(field, v));
    sets.push_back({column, NullIfBlank(v)});
  }
  // The given object replaces the stored one as a whole, so keys missing from it are lost. There
  // is no merging.
  if (in.props && in.props->is_object())
    sets.push_back({"props_json=?", MarshalJSONObject(in.props)});
  // An empty patch, or one that just repeats the code, ends here without a write. A member equal
  // to its stored value still counts as a change, since it was added to `sets`.
  if (sets.empty()) return Status::Ok();
  // A type change must not make a code ambiguous, whatever the state; a card keeps its code in
  // lower case.
  const std::string new_type = in.type ? NormalizeIdentifierType(*in.type) : stored.type;
  // The stored code has to be judged again under the new type. A code "AB12" that becomes a card's
  // is rewritten as "ab12" and must not clash with another card. The row itself is excluded by
  // `id`.
  if (new_type != stored.type) {
    const std::string code = NormalizeIdentifierCode(new_type, stored.code);
    if (code != stored.code) sets.push_back({"code=?", code});
    // The check and the write share one transaction, so no other write can take the code in
    // between. An update that keeps the type leaves the code alone and needs no such check.
    return db.WithTx([&](db::Tx& tx) -> Status {
      ACS_RETURN_IF_ERROR(CheckCodeFree(tx, new_type, code, id));
      return ExecVersionedUpdateTx(tx, "identifiers", "identifier_id", id, std::move(sets));
    });
  }
  return ExecVersionedUpdate(db, "identifiers", "identifier_id", id, std::move(sets));
}

// With pass 12 linked to identifiers 7 and 8, deleting 7 succeeds and deleting 8 afterwards is
// refused. The query and the deletion share a transaction, so the links cannot change between
// them.
Status DeleteIdentifier(db::Store& db, int64_t id) {
  return db.WithTx([&](db::Tx& tx) -> Status {
    // An empty identifier list lets a pass take every identifier of its holder: the last link of
    // a pass that was limited to its identifiers is never removed by a deletion.
    ACS_ASSIGN_OR_RETURN(
        auto only,
        tx.QueryRow("SELECT pi.pass_id FROM pass_identifiers pi WHERE "
                    "pi.identifier_id=? AND NOT EXISTS (SELECT 1 FROM pass_identifiers "
                    "o WHERE o.pass_id=pi.pass_id AND o.identifier_id<>pi.identifier_id) "
                    "ORDER BY pi.pass_id LIMIT 1;",
                    {id}));
    // The status code matters here: the HTTP handler turns a failed precondition into a 409 and
    // leaves other errors to the common mapping.
    if (only) {
      return FailedPreconditionError(
          Sprintf("identifierId %lld is the only identifier of passId %lld: link another "
                  "identifier to the pass or delete the pass first",
                  static_cast<long long>(id), static_cast<long long>(only->Int(0))));
    }
    return ExecVersionedDeleteTx(tx, "DELETE FROM identifiers WHERE identifier_id=?;", id);
  });
}

// The renewed credential starts today and keeps the length of the old period. One valid from day
// 100 to day 130 and reissued on day 200 runs from 200 to 230. Where no length can be computed,
// the old end date is kept.
std::pair<std::optional<std::string>, std::optional<std::string>> ReissueValidity(
    const std::optional<std::string>& valid_from, const std::optional<std::string>& valid_to,
    std::chrono::system_clock::time_point now) {
  const std::string today = LocalDate(now);
  const std::string to = valid_to ? text::TrimSpace(*valid_to) : "";
  const std::string from = valid_from ? text::TrimSpace(*valid_from) : "";
  // No end date means no expiry, and the new credential has none either.
  if (to.empty()) return {today, std::nullopt};
  if (from.empty()) return {today, to};
  auto f = DateDayNumber(from), t = DateDayNumber(to);
  // Dates that cannot be read, or an end before the start, give no usable length. Equal dates do:
  // the length is 0, and the new credential is valid for today alone.
  if (!f || !t || *t < *f) return {today, to};
  return {today, DateFromDayNumber(*DateDayNumber(today) + (*t - *f))};
}

// Replaces an identifier in one transaction: the old row is withdrawn, a new one is inserted with
// the new code, and the pass links are moved to it. If any step fails, the old identifier remains
// in use with its links.
Result<ReissueResult> ReissueIdentifier(db::Store& db, int64_t id, const std::string& code_in) {
  ACS_ASSIGN_OR_RETURN(auto old_opt, GetIdentifier(db, id));
  if (!old_opt) return ErrNotFound();
  const IdentifierDTO& old = *old_opt;
  // An identifier can be replaced once. After that its successor is the one to reissue.
  if (old.state == "withdrawn")
    return InvalidArgumentError("идентификатор уже изъят — перевыпуск невозможен");
  const std::string code = NormalizeIdentifierCode(old.type, code_in);
  if (code.empty()) return InvalidArgumentError("code is required");
  ACS_RETURN_IF_ERROR(CheckCodeBytes(old.type, code));
  // For a PIN the answer must not tell whether the new one equals the stored one.
  if (!IsPinType(old.type) && code == NormalizeIdentifierCode(old.type, old.code)) {
    return InvalidArgumentError("новый код должен отличаться от текущего");
  }
  // A credential is never renewed for a blacklisted owner.
  if (old.person_id) ACS_RETURN_IF_ERROR(ValidatePersonCanReceiveCredentials(db, *old.person_id));
  // Named copies, not a structured binding: the transaction's lambda below uses them.
  const auto validity =
      ReissueValidity(old.valid_from, old.valid_to, std::chrono::system_clock::now());
  const std::optional<std::string> from = validity.first, to = validity.second;
  ReissueResult res;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    // Starts from an empty list, so the passes would not be listed twice if the body were run
    // again.
    res.moved_pass_ids.clear();
    // The old row is not withdrawn yet at this point and is therefore excluded by its id.
    ACS_RETURN_IF_ERROR(CheckCodeFree(tx, old.type, code, id));
    ACS_ASSIGN_OR_RETURN(auto flags,
                         tx.QueryRow("SELECT verification_flags_json, props_json FROM identifiers "
                                     "WHERE identifier_id=?;",
                                     {id}));
    // Flags and props are copied as the raw stored text. Going through ParseStringArray would drop
    // elements that are not strings, so the copy could differ from its source.
    const std::string flags_json = flags ? flags->Text(0) : "[]";
    const std::string props_json = flags ? flags->Text(1) : "{}";
    // Withdrawn first: a code in use names one identifier, and a PIN may be reissued unchanged.
    ACS_RETURN_IF_ERROR(
        tx.Exec("UPDATE identifiers SET state='withdrawn', person_id=NULL, "
                "updated_at=datetime('now') WHERE identifier_id=?;",
                {id}));
    // The new identifier is active whatever state the old one was in. Its owner comes from the row
    // read before the withdrawal, because the update above has just cleared that column.
    ACS_ASSIGN_OR_RETURN(
        res.new_identifier_id,
        tx.ExecReturningId("INSERT INTO identifiers (person_id, state, type, code, format, kind, "
                           "verification_flags_json, valid_from, valid_to, props_json, created_at, "
                           "updated_at) VALUES (?,'active',?,?,?,?,?,?,?,?,datetime('now'),"
                           "datetime('now'));",
                           {db::OptInt(old.person_id), old.type, code, db::OptText(old.format),
                            old.kind, flags_json, db::OptText(from), db::OptText(to), props_json}));
    // Must run before the links are moved: afterwards no link carries the old id, and the caller
    // would not learn which passes to announce.
    ACS_RETURN_IF_ERROR(
        tx.Query("SELECT pass_id FROM pass_identifiers WHERE identifier_id=? ORDER BY pass_id;",
                 {id}, [&](const db::Row& r) {
                   res.moved_pass_ids.push_back(r.Int(0));
                   return Status::Ok();
                 }));
    // Links are re-pointed and not removed, so a pass limited to its identifiers keeps the same
    // number of them and does not become unlimited. The new identifier has the same owner, so the
    // agreement between pass and owner still holds.
    ACS_RETURN_IF_ERROR(
        tx.Exec("UPDATE pass_identifiers SET identifier_id=? WHERE identifier_id=?;",
                {res.new_identifier_id, id}));
    // Raised last within the same transaction, so the version and the whole exchange are committed
    // together.
    return BumpPermVersionTx(tx);
  }));
  return res;
}

}  // namespace acs::permapi
