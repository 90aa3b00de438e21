// Persons: records, create/update/delete rules and the credential check of identifiers and passes.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {
namespace {

// Reads and changes the rows of persons. Reads share one column list and ScanPerson. Writes trim
// and check their input first and touch the database only when it holds. Creation and deletion
// raise the permission version inside their own transaction, while an update goes through
// ExecVersionedUpdate. Both ways of deleting end in DeletePersonTx and hand back the ids of what
// went with the person, since these can no longer be looked up afterwards.
constexpr const char* kPersonColumns =
    "SELECT person_id, state, display_name, kind, person_field_template_id, requires_escort, "
    "can_escort, "
    "props_json, created_at, updated_at FROM persons ";

// Reads by position, so the indexes have to follow kPersonColumns: person_id is 0 and updated_at
// is 9. A column added in the middle shifts all those after it.
PersonDTO ScanPerson(const db::Row& r) {
  PersonDTO p;
  p.person_id = r.Int(0);
  p.state = r.Text(1);
  p.display_name = r.Text(2);
  p.kind = r.Text(3);
  p.person_field_template_id = r.OptInt(4);
  p.requires_escort = r.Int(5) != 0;
  p.can_escort = r.Int(6) != 0;
  p.props = ParseJSONObject(r.Text(7));
  p.created_at = r.Text(8);
  p.updated_at = r.Text(9);
  return p;
}

}  // namespace

// The template id, props and the two times are left out when they are unset or empty; the other
// members are written even when empty, as displayName is for a person without a name.
Json PersonDTO::ToJson() const {
  Json j = Json::object();
  j["personId"] = person_id;
  j["state"] = state;
  j["displayName"] = display_name;
  j["kind"] = kind;
  if (person_field_template_id) j["personFieldTemplateId"] = *person_field_template_id;
  j["requiresEscort"] = requires_escort;
  j["canEscort"] = can_escort;
  if (props.is_object() && !props.empty()) j["props"] = props;
  if (!created_at.empty()) j["createdAt"] = created_at;
  if (!updated_at.empty()) j["updatedAt"] = updated_at;
  return j;
}

// The comparison is exact, so "Active" or " active" is refused. Callers trim the value before they
// pass it in.
Status ValidatePersonState(std::string_view state) {
  if (state == "active" || state == "suspended" || state == "archived") return Status::Ok();
  return InvalidArgumentError("invalid person state " + text::Quote(state));
}

// More lenient than ValidatePersonState: case and outer spaces are ignored, so " Archived " counts
// as archived.
bool IsArchivedState(std::string_view state) {
  return text::ToLower(text::TrimSpace(state)) == "archived";
}

// Hands the rows on one at a time, so a caller can work through them without holding the whole
// list. The status returned by each goes back to the query.
Status EachPerson(db::Store& db, const std::function<Status(PersonDTO)>& each) {
  return db.Query(std::string(kPersonColumns) + "ORDER BY person_id;", {},
                  [&](const db::Row& r) { return each(ScanPerson(r)); });
}

Result<std::vector<PersonDTO>> ListPersons(db::Store& db) {
  std::vector<PersonDTO> out;
  ACS_RETURN_IF_ERROR(EachPerson(db, [&](PersonDTO p) {
    out.push_back(std::move(p));
    return Status::Ok();
  }));
  return out;
}

// A missing person is an empty optional and not an error; an error means that the query itself
// failed.
Result<std::optional<PersonDTO>> GetPerson(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       db.QueryRow(std::string(kPersonColumns) + "WHERE person_id=?;", {id}));
  if (!row) return std::optional<PersonDTO>();
  return std::optional<PersonDTO>(ScanPerson(*row));
}

Result<int64_t> CreatePerson(db::Store& db, const PersonCreate& in) {
  // The presence of the member is tested, not its value, so any personId in the request is
  // refused.
  if (in.person_id_present) {
    return InvalidArgumentError("personId задаётся сервером и не принимается при создании персоны");
  }
  std::string state = text::TrimSpace(in.state);
  // A state that is absent or only spaces becomes active; an unknown one is refused by the next
  // check.
  if (state.empty()) state = "active";
  ACS_RETURN_IF_ERROR(ValidatePersonState(state));
  // The length is measured after trimming, on the very text that is stored, so spaces around a
  // name of 1024 bytes do not make it too long.
  ACS_RETURN_IF_ERROR(text::CheckTextBytes("displayName", text::TrimSpace(in.display_name)));
  std::string kind = text::TrimSpace(in.kind);
  ACS_RETURN_IF_ERROR(text::CheckTextBytes("kind", kind));
  // A blank kind gets the default on creation, while UpdatePerson refuses it.
  if (kind.empty()) kind = "person";
  const std::string props = MarshalJSONObject(in.props);
  const bool needs_escort = in.requires_escort.value_or(false);
  const bool can_esc = in.can_escort.value_or(false);
  if (needs_escort && can_esc) return ErrEscortFlagsConflict();
  int64_t id = 0;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(
        id, tx.ExecReturningId(
                "INSERT INTO persons (state, display_name, kind, requires_escort, can_escort, "
                "props_json, created_at, updated_at) VALUES (?,?,?,?,?,?,datetime('now'),"
                "datetime('now'));",
                {state, text::TrimSpace(in.display_name), kind, db::BoolValue(needs_escort),
                 db::BoolValue(can_esc), props}));
    // The version rises in the same transaction as the insert, so no person is stored without it.
    return BumpPermVersionTx(tx);
  }));
  return id;
}

// Gathers one assignment for each member given and leaves the other columns alone. All checks come
// before the write, so one bad member keeps the whole update from being stored.
Status UpdatePerson(db::Store& db, int64_t id, const PersonUpdate& in) {
  std::vector<PermSet> sets;
  if (in.state) {
    std::string s = text::TrimSpace(*in.state);
    ACS_RETURN_IF_ERROR(ValidatePersonState(s));
    sets.push_back({"state=?", s});
  }
  if (in.display_name) {
    std::string name = text::TrimSpace(*in.display_name);
    ACS_RETURN_IF_ERROR(text::CheckTextBytes("displayName", name));
    sets.push_back({"display_name=?", name});
  }
  if (in.kind) {
    std::string k = text::TrimSpace(*in.kind);
    if (k.empty()) return InvalidArgumentError("kind is required");
    ACS_RETURN_IF_ERROR(text::CheckTextBytes("kind", k));
    sets.push_back({"kind=?", k});
  }
  if (in.requires_escort || in.can_escort) {
    bool needs_escort = false, can_esc = false;
    if (in.requires_escort && in.can_escort) {
      needs_escort = *in.requires_escort;
      can_esc = *in.can_escort;
    } else {
      // With only one flag given, the other comes from the row. If requires_escort is stored as 1
      // and the request sets can_escort to true, both end up true and the update is refused.
      ACS_ASSIGN_OR_RETURN(
          auto row,
          db.QueryRow("SELECT requires_escort, can_escort FROM persons WHERE person_id=?;", {id}));
      if (!row) return ErrNotFound();
      needs_escort = in.requires_escort ? *in.requires_escort : row->Int(0) == 1;
      can_esc = in.can_escort ? *in.can_escort : row->Int(1) == 1;
    }
    if (needs_escort && can_esc) return ErrEscortFlagsConflict();
  }
  if (in.requires_escort) sets.push_back({"requires_escort=?", db::BoolValue(*in.requires_escort)});
  if (in.can_escort) sets.push_back({"can_escort=?", db::BoolValue(*in.can_escort)});
  // Props that are not a JSON object are passed over, and the stored ones stay.
  if (in.props && in.props->is_object())
    sets.push_back({"props_json=?", MarshalJSONObject(in.props)});
  // Nothing to write: the version stays as it is. The id has not been looked up on this path, so
  // Ok does not mean that the person exists.
  if (sets.empty()) return Status::Ok();
  return ExecVersionedUpdate(db, "persons", "person_id", id, std::move(sets));
}

namespace {

// The person delete inside the caller's transaction; the ids of its passes go to *passes.
Status DeletePersonTx(db::Tx& tx, int64_t id, std::vector<int64_t>* passes) {
  // Starts from an empty list, so ids the caller's vector already held are not taken for passes of
  // this person.
  passes->clear();
  ACS_RETURN_IF_ERROR(
      tx.Query("SELECT pass_id FROM passes WHERE person_id=?;", {id}, [&](const db::Row& r) {
        passes->push_back(r.Int(0));
        return Status::Ok();
      }));
  // Passes of other people that name this person as escort host are kept and only lose the host.
  ACS_RETURN_IF_ERROR(
      tx.Exec("UPDATE passes SET escort_host_person_id=NULL, updated_at=datetime('now') WHERE "
              "escort_host_person_id=?;",
              {id}));
  ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM person_conditions WHERE person_id=?;", {id}));
  ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM person_presence_zones WHERE person_id=?;", {id}));
  // The log is keyed by pass, so its rows are found through the ids collected above.
  for (int64_t p : *passes) {
    ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM pass_counter_debit_log WHERE pass_id=?;", {p}));
  }
  // The number of deleted rows tells whether the person existed. An unknown id gives 0 and returns
  // not found before the version is raised.
  ACS_ASSIGN_OR_RETURN(int64_t n, tx.ExecChanges("DELETE FROM persons WHERE person_id=?;", {id}));
  if (n == 0) return ErrNotFound();
  return BumpPermVersionTx(tx);
}

}  // namespace

Result<std::vector<int64_t>> DeletePerson(db::Store& db, int64_t id) {
  std::vector<int64_t> passes;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) { return DeletePersonTx(tx, id, &passes); }));
  return passes;
}

// Unlike DeletePerson, this also deletes the identifiers the person owns. Everything runs in one
// transaction, and the identifiers are read first, while their person_id still leads to them.
Result<PersonPurge> PurgePersonWithIdentifiers(db::Store& db, int64_t id) {
  PersonPurge out;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    out.identifier_ids.clear();
    ACS_RETURN_IF_ERROR(
        tx.Query("SELECT identifier_id FROM identifiers WHERE person_id=? ORDER BY identifier_id;",
                 {id}, [&](const db::Row& r) {
                   out.identifier_ids.push_back(r.Int(0));
                   return Status::Ok();
                 }));
    // The deletes run after the query has finished and not from its callback, so the rows are not
    // changed while they are being read.
    for (int64_t identifier : out.identifier_ids) {
      ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM identifiers WHERE identifier_id=?;", {identifier}));
    }
    return DeletePersonTx(tx, id, &out.pass_ids);
  }));
  return out;
}

// A missing person is an invalid argument here and not a "not found", because the id is a value
// inside a request for something else, such as the personId of a new identifier.
Status ValidatePersonCanReceiveCredentials(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow("SELECT state FROM persons WHERE person_id=?;", {id}));
  if (!row)
    return InvalidArgumentError(Sprintf("personId %lld not found", static_cast<long long>(id)));
  // Only the archived state bars a person from getting credentials; a suspended one passes this
  // check.
  if (IsArchivedState(row->Text(0))) {
    return InvalidArgumentError(
        Sprintf("personId %lld is blacklisted", static_cast<long long>(id)));
  }
  return Status::Ok();
}

}  // namespace acs::permapi
