// Passes: requests that stay editable until issued, and issued passes that are documents.
#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {
namespace {

// ScanPass reads these columns by position, so a column added or moved here needs the same change
// there. The trailing space lets callers append WHERE or ORDER BY directly.
constexpr const char* kPassColumns =
    "SELECT pass_id, person_id, state, number, valid_from, valid_to, time_mode, ignore_time, "
    "quota, "
    "remaining_uses, escort_host_person_id, props_json, created_at, updated_at FROM passes ";

// The indexes follow kPassColumns: 2 is state, 6 is time_mode, 11 is props_json. The OptText and
// OptInt columns may be NULL and stay empty optionals, which ToJson later leaves out.
PassDTO ScanPass(const db::Row& r) {
  PassDTO p;
  p.pass_id = r.Int(0);
  p.person_id = r.Int(1);
  p.state = r.Text(2);
  p.number = r.OptText(3);
  p.valid_from = r.OptText(4);
  p.valid_to = r.OptText(5);
  p.time_mode = r.Text(6);
  p.ignore_time = r.Int(7) != 0;
  p.quota = r.OptInt(8);
  p.remaining_uses = r.OptInt(9);
  p.escort_host_person_id = r.OptInt(10);
  p.props = ParseJSONObject(r.Text(11));
  p.created_at = r.Text(12);
  p.updated_at = r.Text(13);
  return p;
}

constexpr const char* kRequestCommentRequired =
    "заявка на пропуск: комментарий обязателен (props.requestComment)";

// Builds the refusal for an attempt to change a fixed field. The draft path uses it too, for the
// person and the number.
Status Immutable(const char* label) {
  return InvalidArgumentError(
      Sprintf("пропуск — документ: поле %s неизменяемо, выдайте новый пропуск (разрешены: "
              "продление, пополнение кратности, привязка идентификатора, смена состояния)",
              label));
}

// NULL and blank text both become "", so a patch that sends "" for a column holding NULL compares
// as no change.
std::string TrimmedOr(const std::optional<std::string>& v) { return v ? text::TrimSpace(*v) : ""; }
// An explicit null gives "" as well. Whether the field was sent at all is not visible in the
// result, so callers test set first.
std::string PatchText(const PatchString& p) { return p.valid ? text::TrimSpace(p.value) : ""; }
// Gives the value the column would have after the patch. With 5 stored, an absent field yields 5,
// a null yields no value, and 8 yields 8.
std::optional<int64_t> PatchValue(const PatchInt64& p, std::optional<int64_t> stored) {
  if (!p.set) return stored;
  if (!p.valid) return std::nullopt;
  return p.value;
}
// Ignores set, so it may be used just for fields that were sent; an absent one would otherwise be
// written as NULL.
db::Value PatchArg(const PatchInt64& p) {
  return p.valid ? db::Value(p.value) : db::Value(nullptr);
}

// The owner of a pass must not be blacklisted when the pass is issued.
Status ValidateOwnerCanBeIssued(db::Store& db, int64_t owner) {
  // The same check that ValidatePassCreate runs, so issuing a request and creating a pass directly
  // follow one rule.
  return ValidatePersonCanReceiveCredentials(db, owner);
}

}  // namespace

// Optional fields are left out when they hold nothing, and empty text counts as nothing. A quota
// of 0 is still written, because the test is for presence and not for the value. The state,
// timeMode and ignoreTime keys are written in every case.
Json PassDTO::ToJson() const {
  Json j = Json::object();
  j["passId"] = pass_id;
  j["personId"] = person_id;
  j["state"] = state;
  if (number && !number->empty()) j["number"] = *number;
  if (valid_from && !valid_from->empty()) j["validFrom"] = *valid_from;
  if (valid_to && !valid_to->empty()) j["validTo"] = *valid_to;
  j["timeMode"] = time_mode;
  j["ignoreTime"] = ignore_time;
  if (quota) j["quota"] = *quota;
  if (remaining_uses) j["remainingUses"] = *remaining_uses;
  if (escort_host_person_id) j["escortHostPersonId"] = *escort_host_person_id;
  if (props.is_object() && !props.empty()) j["props"] = props;
  if (!created_at.empty()) j["createdAt"] = created_at;
  if (!updated_at.empty()) j["updatedAt"] = updated_at;
  return j;
}

// Compares exactly, so callers trim first. Blank is refused here; creation replaces it with
// "normal" before calling.
Status ValidateTimeMode(std::string_view mode) {
  if (mode == "normal" || mode == "short" || mode == "extended") return Status::Ok();
  return InvalidArgumentError("invalid timeMode " + text::Quote(mode));
}

// Accepts every state a pass can have, not every change of state. The update functions narrow it
// further: an issued pass cannot become a request, and a request can only stay one or become
// active.
Status ValidatePassState(std::string_view state) {
  if (state == "active" || state == "request" || state == "revoked" || state == "suspended")
    return Status::Ok();
  return InvalidArgumentError("invalid pass state " + text::Quote(state));
}

// No host is valid. Otherwise the cheap checks run before the query: host 7 for owner 7 is refused
// without reading persons. The host must then exist, be allowed to escort and be active.
Status ValidateEscortHost(db::Store& db, std::optional<int64_t> host, int64_t owner) {
  if (!host) return Status::Ok();
  // Copied to long long because the messages print it with %lld, which int64_t does not match on
  // every platform.
  const long long h = *host;
  if (h <= 0) return InvalidArgumentError("escortHostPersonId must be > 0");
  if (h == owner) return InvalidArgumentError("escort host must differ from the pass owner");
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow("SELECT can_escort, state FROM persons WHERE person_id=?;", {*host}));
  if (!row) return InvalidArgumentError(Sprintf("escortHostPersonId %lld not found", h));
  if (row->Int(0) == 0) {
    return InvalidArgumentError(
        Sprintf("escortHostPersonId %lld is not an authorized escort (canEscort=false)", h));
  }
  // Only an active person confirms other persons' passages.
  if (text::TrimSpace(row->Text(1)) != "active") {
    return InvalidArgumentError(Sprintf("escortHostPersonId %lld is not active (state=%s)", h,
                                        text::TrimSpace(row->Text(1)).c_str()));
  }
  return Status::Ok();
}

// Without a person the list holds all passes. A person who has none, or does not exist, gives an
// empty list and not an error. Both queries sort by pass_id, so the order is stable.
Result<std::vector<PassDTO>> ListPasses(db::Store& db, std::optional<int64_t> person_id) {
  std::vector<PassDTO> out;
  auto each = [&](const db::Row& r) {
    out.push_back(ScanPass(r));
    return Status::Ok();
  };
  if (person_id) {
    ACS_RETURN_IF_ERROR(db.Query(std::string(kPassColumns) + "WHERE person_id=? ORDER BY pass_id;",
                                 {*person_id}, each));
  } else {
    ACS_RETURN_IF_ERROR(db.Query(std::string(kPassColumns) + "ORDER BY pass_id;", {}, each));
  }
  return out;
}

// A missing pass is an empty optional inside a successful result, so the caller decides what it
// means; UpdatePass turns it into ErrNotFound.
Result<std::optional<PassDTO>> GetPass(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow(std::string(kPassColumns) + "WHERE pass_id=?;", {id}));
  if (!row) return std::optional<PassDTO>();
  return std::optional<PassDTO>(ScanPass(*row));
}

namespace {

// Only checks and hands back no cleaned values. InsertPassTx trims and fills in defaults again, so
// a default changed in one of them must change in the other, or a value other than the checked one
// is stored.
Status ValidatePassCreate(db::Store& db, const PassCreate& in) {
  if (in.pass_id_present)
    return InvalidArgumentError("passId задаётся сервером и не принимается при создании пропуска");
  if (in.person_id <= 0) return InvalidArgumentError("personId is required");
  ACS_RETURN_IF_ERROR(ValidatePersonCanReceiveCredentials(db, in.person_id));
  std::string state = text::TrimSpace(in.state);
  if (state.empty()) state = "active";
  ACS_RETURN_IF_ERROR(ValidatePassState(state));
  // Props that are missing or not an object count as empty. For a request that means no comment,
  // so it is refused just below.
  const Json props = in.props && in.props->is_object() ? *in.props : Json::object();
  if (state == "request" && RequestCommentFromProps(props).empty()) {
    return InvalidArgumentError(kRequestCommentRequired);
  }
  std::string mode = text::TrimSpace(in.time_mode);
  if (mode.empty()) mode = "normal";
  ACS_RETURN_IF_ERROR(ValidateTimeMode(mode));
  ACS_RETURN_IF_ERROR(ValidateQuotaFields(in.quota, in.remaining_uses));
  ACS_RETURN_IF_ERROR(ValidateEscortHost(db, in.escort_host_person_id, in.person_id));
  ACS_RETURN_IF_ERROR(ValidateDateField("validFrom", in.valid_from));
  return ValidateDateField("validTo", in.valid_to);
}

// Inserts a pass that ValidatePassCreate accepted; the caller bumps the version.
Result<int64_t> InsertPassTx(db::Tx& tx, const PassCreate& in) {
  std::string state = text::TrimSpace(in.state);
  if (state.empty()) state = "active";
  std::string mode = text::TrimSpace(in.time_mode);
  if (mode.empty()) mode = "normal";
  const Json props = in.props && in.props->is_object() ? *in.props : Json::object();
  return tx.ExecReturningId(
      "INSERT INTO passes (person_id, state, number, valid_from, valid_to, time_mode, "
      "ignore_time, quota, remaining_uses, escort_host_person_id, props_json, created_at, "
      "updated_at) VALUES (?,?,NULL,?,?,?,?,?,?,?,?,datetime('now'),datetime('now'));",
      {in.person_id, state, NullIfBlank(in.valid_from), NullIfBlank(in.valid_to), mode,
       db::BoolValue(in.ignore_time.value_or(false)), db::OptInt(in.quota),
       db::OptInt(in.remaining_uses), db::OptInt(in.escort_host_person_id),
       MarshalJSONObject(props)});
}

}  // namespace

// The row and the version bump share one transaction, so a stored pass never appears without a new
// version. id is filled inside the lambda and returned only once WithTx has succeeded.
Result<int64_t> CreatePass(db::Store& db, const PassCreate& in) {
  ACS_RETURN_IF_ERROR(ValidatePassCreate(db, in));
  int64_t id = 0;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(id, InsertPassTx(tx, in));
    return BumpPermVersionTx(tx);
  }));
  return id;
}

// Creates a pass together with its identifiers, access objects and tags. The checks come first and
// collect what to write; a single transaction then writes it, so a refused link leaves no
// half-built pass.
Result<int64_t> IssuePass(const Store& s, const PassIssue& in, const std::string& serial) {
  db::Store& db = *s.db;
  ACS_RETURN_IF_ERROR(ValidatePassCreate(db, in.pass));
  // Keeps the first occurrence of each positive id, so [1,1,0] becomes [1]. The repeat matters: an
  // unowned identifier listed twice would be claimed by the first UPDATE below, and the second
  // would change 0 rows and be refused as belonging to someone else.
  std::vector<int64_t> identifier_ids;
  for (int64_t id : in.identifier_ids) {
    if (id > 0 &&
        std::find(identifier_ids.begin(), identifier_ids.end(), id) == identifier_ids.end()) {
      identifier_ids.push_back(id);
    }
  }
  // Requests carry no links. The reduced lists are tested, so identifier ids of [0] still count as
  // none. A blank state means active and skips this block.
  if (text::TrimSpace(in.pass.state) == "request") {
    if (!identifier_ids.empty())
      return InvalidArgumentError(std::string(kRequestIdentifiersRefused));
    if (!UniquePassAccessObjectLinks(in.access_objects).empty()) {
      return InvalidArgumentError(std::string(kRequestAccessObjectsRefused));
    }
    if (!UniquePassTagLinks(in.tags).empty())
      return InvalidArgumentError(std::string(kRequestTagsRefused));
  }
  // Each identifier exists and is the owner's or nobody's (then the owner's from now on).
  std::vector<int64_t> unowned;
  for (int64_t id : identifier_ids) {
    ACS_ASSIGN_OR_RETURN(auto ident, GetIdentifier(db, id));
    if (!ident)
      return InvalidArgumentError(
          Sprintf("identifierId %lld not found", static_cast<long long>(id)));
    if (!ident->person_id) {
      if (ident->state == "lost")
        return InvalidArgumentError("идентификатор в статусе «утеряно» нельзя выдать персоне");
      if (ident->state == "withdrawn")
        return InvalidArgumentError("изъятый идентификатор нельзя выдать персоне");
      unowned.push_back(id);
    } else if (*ident->person_id != in.pass.person_id) {
      return InvalidArgumentError(Sprintf("identifierId %lld does not belong to personId %lld",
                                          static_cast<long long>(id),
                                          static_cast<long long>(in.pass.person_id)));
    }
  }
  // The transaction writes the lists returned here and not the ones in the input, so the checks
  // and the rows stored refer to the same links.
  ACS_ASSIGN_OR_RETURN(auto access_objects,
                       CheckPassAccessObjectLinks(s, in.access_objects, serial));
  ACS_ASSIGN_OR_RETURN(auto tags, CheckPassTagLinks(s, in.tags, serial));
  int64_t pass_id = 0;
  // The pass row goes first because the link rows need its id. Returning an error from any step
  // has to undo the earlier ones, so nothing here may write outside tx.
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(pass_id, InsertPassTx(tx, in.pass));
    // The identifiers were read before the transaction began. The condition person_id IS NULL
    // tests the owner again at the moment of writing, so an identifier is never taken from another
    // person.
    for (int64_t id : unowned) {
      ACS_ASSIGN_OR_RETURN(
          int64_t n,
          tx.ExecChanges("UPDATE identifiers SET person_id=?, updated_at=datetime('now') "
                         "WHERE identifier_id=? AND person_id IS NULL;",
                         {in.pass.person_id, id}));
      // Given to someone else since it was read: refused like any foreign identifier.
      if (n == 0) {
        return InvalidArgumentError(Sprintf("identifierId %lld does not belong to personId %lld",
                                            static_cast<long long>(id),
                                            static_cast<long long>(in.pass.person_id)));
      }
    }
    // Links every identifier in the reduced list, both those just claimed and those the owner
    // already had.
    for (int64_t id : identifier_ids) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO pass_identifiers (pass_id, identifier_id) VALUES (?,?);", {pass_id, id}));
    }
    ACS_RETURN_IF_ERROR(WritePassAccessObjectLinksTx(tx, pass_id, access_objects));
    if (!tags.empty()) ACS_RETURN_IF_ERROR(WritePassTagLinksTx(tx, pass_id, tags, serial));
    return BumpPermVersionTx(tx);
  }));
  return pass_id;
}

namespace {

// A given escort host (checked against the owner) or null: one assignment.
Status AssignEscortHost(db::Store& db, const PassDTO& stored, const PatchInt64& host,
                        std::vector<PermSet>* sets) {
  // A field that was not sent adds nothing, a null clears the host without a check, and a value is
  // validated first. The stored owner is the right one to compare with, since neither update path
  // lets the person change.
  if (!host.set) return Status::Ok();
  if (host.valid) ACS_RETURN_IF_ERROR(ValidateEscortHost(db, host.value, stored.person_id));
  sets->push_back({"escort_host_person_id=?", PatchArg(host)});
  return Status::Ok();
}

// Fields are compared with the stored pass, so a client may send back the whole document
// unchanged. A differing fixed field is refused, and permitted changes are gathered in sets. The
// only write is at the end, so a refusal halfway leaves the pass as it was.
Status UpdateIssuedPass(db::Store& db, int64_t id, const PassDTO& stored, const PassUpdate& in) {
  std::vector<PermSet> sets;
  if (in.state && text::TrimSpace(*in.state) == "request") {
    return InvalidArgumentError(
        "пропуск — документ: выданный пропуск нельзя вернуть в состояние заявки");
  }
  if (in.person_id && *in.person_id != stored.person_id) return Immutable("«персона»");
  if (in.number.set && PatchText(in.number) != TrimmedOr(stored.number))
    return Immutable("«номер»");
  if (in.state) {
    std::string s = text::TrimSpace(*in.state);
    ACS_RETURN_IF_ERROR(ValidatePassState(s));
    // An unchanged state is not added, so resending it alone causes no write.
    if (s != stored.state) sets.push_back({"state=?", s});
  }
  if (in.valid_from.set && PatchText(in.valid_from) != TrimmedOr(stored.valid_from))
    return Immutable("«дата начала»");
  if (in.valid_to.set) {
    const std::string next = PatchText(in.valid_to), cur = TrimmedOr(stored.valid_to);
    if (next != cur) {
      constexpr const char* kExtendOnly =
          "пропуск — документ: срок можно только продлевать; для сокращения срока выдайте новый "
          "пропуск";
      // With 2029-01-01 stored, 2030-01-01 passes and 2028-01-01 is refused. A blank or null
      // removes the end date, which counts as extending. If there is no end date yet, any date
      // would shorten the pass, so it is refused. Year-first dates of equal width sort the same as
      // text and as dates, which is why < works on strings.
      if (cur.empty() || (!next.empty() && next < cur)) return InvalidArgumentError(kExtendOnly);
      ACS_RETURN_IF_ERROR(ValidateDateField("validTo", next));
      sets.push_back({"valid_to=?", next.empty() ? db::Value(nullptr) : db::Value(next)});
    }
  }
  if ((in.time_mode && text::TrimSpace(*in.time_mode) != stored.time_mode) ||
      (in.ignore_time && *in.ignore_time != stored.ignore_time)) {
    return Immutable("«время доступа»");
  }
  if (in.quota.set || in.remaining_uses.set) {
    // Merges the patch with the stored values, so a patch that sends one of the two fields is
    // still checked against the other as stored.
    const auto quota = PatchValue(in.quota, stored.quota);
    const auto remaining = PatchValue(in.remaining_uses, stored.remaining_uses);
    constexpr const char* kTopUpOnly =
        "пропуск — документ: кратность можно только пополнять; для уменьшения выдайте новый "
        "пропуск";
    // Having no value counts as unlimited. Clearing a limit is allowed, while putting one on an
    // unlimited pass is refused. With 5 stored, 5 and 7 pass and 3 is refused.
    for (auto [next, cur] :
         {std::pair{quota, stored.quota}, std::pair{remaining, stored.remaining_uses}}) {
      if (!next) continue;
      if (!cur || *next < *cur) return InvalidArgumentError(kTopUpOnly);
    }
    ACS_RETURN_IF_ERROR(ValidateQuotaFields(quota, remaining));
    // Only the fields that were sent are written; the merged values served the checks.
    if (in.quota.set) sets.push_back({"quota=?", PatchArg(in.quota)});
    if (in.remaining_uses.set) sets.push_back({"remaining_uses=?", PatchArg(in.remaining_uses)});
  }
  ACS_RETURN_IF_ERROR(AssignEscortHost(db, stored, in.escort_host_person_id, &sets));
  // Compares the serialized forms, so props that serialize to the same text as the stored ones are
  // no change.
  if (in.props && MarshalJSONObject(in.props) != MarshalJSONObject(stored.props))
    return Immutable("«параметры»");
  if (sets.empty()) return Status::Ok();
  return ExecVersionedUpdate(db, "passes", "pass_id", id, std::move(sets));
}

// Edits a pass that is still a request. Dates, time mode, quota and host may move in either
// direction, because the rules about only extending or topping up begin once it is issued. As in
// UpdateIssuedPass, changes are gathered first and written once.
Status UpdatePassDraft(db::Store& db, int64_t id, const PassDTO& stored, const PassUpdate& in) {
  std::vector<PermSet> sets;
  if (in.person_id && *in.person_id != stored.person_id) return Immutable("«персона»");
  // A request has no number to keep, so any non-blank one is refused, while a null or blank one is
  // accepted and ignored.
  if (in.number.set && !PatchText(in.number).empty()) return Immutable("«номер»");
  // Holds the state the pass will have after the patch. The props check further down uses it, so a
  // patch that issues the pass is not asked for a request comment.
  std::string state = stored.state;
  if (in.state) {
    state = text::TrimSpace(*in.state);
    ACS_RETURN_IF_ERROR(ValidatePassState(state));
    // ValidatePassState also lets revoked and suspended through; neither makes sense before a pass
    // is issued, so they are refused here.
    if (state != "request" && state != "active") {
      return InvalidArgumentError(
          "заявка на пропуск: допустим только выпуск (state=active) или отклонение (удаление)");
    }
    // Issuing grants access: the owner must not have been blacklisted since the request.
    if (state == "active") ACS_RETURN_IF_ERROR(ValidateOwnerCanBeIssued(db, stored.person_id));
    if (state != stored.state) sets.push_back({"state=?", state});
  }
  // Handles both dates alike. A blank or null value passes on as "" and is stored as NULL, so a
  // date can be removed from a request.
  for (auto [patch, column, field] : {std::tuple{&in.valid_from, "valid_from=?", "validFrom"},
                                      std::tuple{&in.valid_to, "valid_to=?", "validTo"}}) {
    if (!patch->set) continue;
    const std::string v = PatchText(*patch);
    ACS_RETURN_IF_ERROR(ValidateDateField(field, v));
    sets.push_back({column, v.empty() ? db::Value(nullptr) : db::Value(v)});
  }
  if (in.time_mode) {
    std::string m = text::TrimSpace(*in.time_mode);
    ACS_RETURN_IF_ERROR(ValidateTimeMode(m));
    sets.push_back({"time_mode=?", m});
  }
  if (in.ignore_time) sets.push_back({"ignore_time=?", db::BoolValue(*in.ignore_time)});
  if (in.quota.set || in.remaining_uses.set) {
    // Checks the pair as it will be stored, taking the field that was not sent from the row. There
    // is no comparison with the old amounts, so a request's quota may go down.
    ACS_RETURN_IF_ERROR(ValidateQuotaFields(PatchValue(in.quota, stored.quota),
                                            PatchValue(in.remaining_uses, stored.remaining_uses)));
    if (in.quota.set) sets.push_back({"quota=?", PatchArg(in.quota)});
    if (in.remaining_uses.set) sets.push_back({"remaining_uses=?", PatchArg(in.remaining_uses)});
  }
  ACS_RETURN_IF_ERROR(AssignEscortHost(db, stored, in.escort_host_person_id, &sets));
  if (in.props) {
    // New props replace the stored ones as a whole and are not merged. Without this check, a patch
    // that leaves out the comment would erase it from a pass that remains a request.
    if (state == "request" && RequestCommentFromProps(*in.props).empty()) {
      return InvalidArgumentError(kRequestCommentRequired);
    }
    sets.push_back({"props_json=?", MarshalJSONObject(in.props)});
  }
  if (sets.empty()) return Status::Ok();
  return ExecVersionedUpdate(db, "passes", "pass_id", id, std::move(sets));
}

}  // namespace

// The stored state picks the rules, not the one asked for. The patch that issues a request is thus
// still handled as a draft and may change dates and props in the same call; the next patch meets
// the rules for issued passes.
Status UpdatePass(db::Store& db, int64_t id, const PassUpdate& in) {
  ACS_ASSIGN_OR_RETURN(auto stored, GetPass(db, id));
  if (!stored) return ErrNotFound();
  if (stored->state == "request") return UpdatePassDraft(db, id, *stored, in);
  return UpdateIssuedPass(db, id, *stored, in);
}

// Removes the pass and its debit log rows in one transaction, with the log first so that no log
// row is left pointing to a missing pass. An id that matches no pass returns ErrNotFound before
// the version is bumped, so deleting twice reports not found the second time.
Status DeletePass(db::Store& db, int64_t id) {
  return db.WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM pass_counter_debit_log WHERE pass_id=?;", {id}));
    ACS_ASSIGN_OR_RETURN(int64_t n, tx.ExecChanges("DELETE FROM passes WHERE pass_id=?;", {id}));
    if (n == 0) return ErrNotFound();
    return BumpPermVersionTx(tx);
  });
}

}  // namespace acs::permapi
