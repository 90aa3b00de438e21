// The permissions store: the permission version and the versioned mutations, persons, identifiers
// and their reissue, passes (requests and issued documents), pass links to identifiers, access
// objects and tags, the controller's valid access objects and tags with the stale-reference
// cleanup, PIN factors, and the value rules all of them share.
//
// Every operation that changes what a controller may be told raises the permission version inside
// its own transaction (BEGIN IMMEDIATE, so concurrent writers queue instead of failing), so a
// change and its new version become visible together. Reads of the hardware configuration store
// (access objects, tags, types, calendars) always go through `hw`, which may be absent.
//
// Errors: a missing row is kNotFound "not found" (IsNotFound); rule failures are
// kInvalidArgument with the rule's message; a credential code already in use is kAlreadyExists;
// store errors keep the store's code and message. The operations hold no lock of their own and are
// safe on any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/kdf/kdf.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::permapi {

using json::Json;

// The pair of store handles every operation works on; `hw` may be null (standalone use).
struct Store {
  std::shared_ptr<db::Store> db;
  std::shared_ptr<db::Store> hw;
};

// ---- error kinds ----
Status ErrNotFound();
bool IsNotFound(const Status& st);
Status ErrEscortFlagsConflict();
inline constexpr std::string_view kEscortFlagsConflictMessage =
    "requiresEscort и canEscort взаимоисключающие: персона не может одновременно требовать "
    "сопровождения и подтверждать чужие проходы";

// ---- three-state members of update requests: absent, null, or a value ----
struct PatchString {
  bool set = false;
  bool valid = false;
  std::string value;
};
struct PatchInt64 {
  bool set = false;
  bool valid = false;
  int64_t value = 0;
};

// ---- value rules ----
std::vector<std::string> UniqueTrimmedStrings(const std::vector<std::string>& in);
std::vector<std::string> NormalizedStringSet(const std::vector<std::string>& in);
std::vector<int64_t> NormalizedInt64Set(const std::vector<int64_t>& in);
// NULL for a blank text, else the trimmed text.
db::Value NullIfBlank(const std::optional<std::string>& s);
// The JSON object text with members sorted; "{}" for none or a non-object.
std::string MarshalJSONObject(const std::optional<Json>& v);
std::string MarshalStringArray(const std::vector<std::string>& v);
// The stored JSON object text read back; anything but an object reads as an empty object.
Json ParseJSONObject(std::string_view text);
std::string RequestCommentFromProps(const Json& props);
Status ValidateQuotaFields(std::optional<int64_t> quota, std::optional<int64_t> remaining);
// A calendar date "YYYY-MM-DD" (blank and absent pass); else "invalid <field> %q: expected
// YYYY-MM-DD".
Status ValidateDateField(std::string_view field, const std::optional<std::string>& value);
// Days since 1970-01-01 of a calendar date "YYYY-MM-DD" (nullopt for anything else), and back.
std::optional<int64_t> DateDayNumber(const std::string& date);
std::string DateFromDayNumber(int64_t day);
// The date "YYYY-MM-DD" of `t` in the process's local time zone.
std::string LocalDate(std::chrono::system_clock::time_point t);
// The key by which functional tags are matched everywhere: trimmed and case-folded.
std::string TagMatchKey(std::string_view tag);

// ---- permission version (perm_meta "version") ----
// Reads the version, creating the row with 1 when it is missing.
Result<int64_t> CurrentPermVersion(db::Store& db);
// Raises the version in a transaction of its own; a null store does nothing.
Status BumpPermVersion(db::Store* db);
// Raises the version inside the caller's transaction (a missing row counts as 1, so it becomes 2).
Status BumpPermVersionTx(db::Tx& tx);
// Runs one statement; bumps the version when it changed a row. Returns the changed-row count.
Result<int64_t> ExecPermMutation(db::Store& db, std::string_view sql,
                                 const std::vector<db::Value>& args);
// Deletes by id; no row: ErrNotFound.
Status ExecVersionedDelete(db::Store& db, std::string_view sql, int64_t id);
Status ExecVersionedDeleteTx(db::Tx& tx, std::string_view sql, int64_t id);
// One assignment of a partial update: a fixed text of the program and its bound value.
struct PermSet {
  std::string sql;
  db::Value arg;
};
// UPDATE <table> SET <sets>, updated_at=datetime('now') WHERE <key>=?; no row: ErrNotFound.
Status ExecVersionedUpdate(db::Store& db, std::string_view table, std::string_view key, int64_t id,
                           std::vector<PermSet> sets);
// The same inside the caller's transaction.
Status ExecVersionedUpdateTx(db::Tx& tx, std::string_view table, std::string_view key, int64_t id,
                             std::vector<PermSet> sets);

// ---- persons ----
struct PersonDTO {
  int64_t person_id = 0;
  std::string state;
  std::string display_name;
  std::string kind;
  std::optional<int64_t> person_field_template_id;
  bool requires_escort = false;
  bool can_escort = false;
  Json props = Json::object();
  std::string created_at, updated_at;
  Json ToJson() const;
};
struct PersonCreate {
  bool person_id_present = false;
  std::string state, display_name, kind;
  std::optional<bool> requires_escort, can_escort;
  std::optional<Json> props;
};
struct PersonUpdate {
  std::optional<std::string> state, display_name, kind;
  std::optional<bool> requires_escort, can_escort;
  std::optional<Json> props;
};
Status ValidatePersonState(std::string_view state);
Result<std::vector<PersonDTO>> ListPersons(db::Store& db);
// Every person in the order of their ids, handed to `each` as it is read (in one read of the
// store); a non-OK Status from `each` stops the read and is returned.
Status EachPerson(db::Store& db, const std::function<Status(PersonDTO)>& each);
Result<std::optional<PersonDTO>> GetPerson(db::Store& db, int64_t id);
Result<int64_t> CreatePerson(db::Store& db, const PersonCreate& in);
Status UpdatePerson(db::Store& db, int64_t id, const PersonUpdate& in);
// Returns the ids of the person's passes (deleted with the person).
Result<std::vector<int64_t>> DeletePerson(db::Store& db, int64_t id);
// What a purge of a person removed with it: its identifiers (ascending) and its passes.
struct PersonPurge {
  std::vector<int64_t> identifier_ids;
  std::vector<int64_t> pass_ids;
};
// Deletes the person's identifiers and the person (as DeletePerson) in one transaction: a failure
// leaves the person and every identifier as they were.
Result<PersonPurge> PurgePersonWithIdentifiers(db::Store& db, int64_t id);
// The person exists ("personId %d not found") and is not archived ("personId %d is blacklisted").
Status ValidatePersonCanReceiveCredentials(db::Store& db, int64_t id);
bool IsArchivedState(std::string_view state);

// ---- identifiers ----
struct IdentifierDTO {
  int64_t identifier_id = 0;
  std::optional<int64_t> person_id;
  std::string state, type, code;
  std::optional<std::string> format;
  std::string kind;
  std::vector<std::string> verification_flags;
  std::optional<std::string> valid_from, valid_to;
  Json props = Json::object();
  std::string created_at, updated_at;
  Json ToJson() const;
};
struct IdentifierCreate {
  bool identifier_id_present = false;
  std::optional<int64_t> person_id;
  std::string state, type, code;
  std::optional<std::string> format;
  std::string kind;
  std::vector<std::string> verification_flags;
  std::optional<std::string> valid_from, valid_to;
  std::optional<Json> props;
};
struct IdentifierUpdate {
  PatchInt64 person_id;
  std::optional<std::string> state, type, code, kind;
  PatchString format, valid_from, valid_to;
  std::optional<std::vector<std::string>> verification_flags;
  std::optional<Json> props;
};
struct ReissueResult {
  int64_t new_identifier_id = 0;
  std::vector<int64_t> moved_pass_ids;
};
Result<std::vector<IdentifierDTO>> ListIdentifiers(db::Store& db,
                                                   std::optional<int64_t> person_id = std::nullopt);
Result<std::optional<IdentifierDTO>> GetIdentifier(db::Store& db, int64_t id);
Result<int64_t> CreateIdentifier(db::Store& db, const IdentifierCreate& in);
Status UpdateIdentifier(db::Store& db, int64_t id, const IdentifierUpdate& in);
Status DeleteIdentifier(db::Store& db, int64_t id);
Result<ReissueResult> ReissueIdentifier(db::Store& db, int64_t id, const std::string& code);
// New validity of a replacement: today (local) and the old span carried over.
std::pair<std::optional<std::string>, std::optional<std::string>> ReissueValidity(
    const std::optional<std::string>& valid_from, const std::optional<std::string>& valid_to,
    std::chrono::system_clock::time_point now);
Status ValidateIdentifierPassLinks(db::Store& db, int64_t identifier_id,
                                   std::optional<int64_t> owner);
// Card codes are kept and compared in lower case (readers report lower-case hexadecimal): the
// stored form of a code of `type` is trimmed, and lower-cased when the type is "card" (in any
// case, with blanks around it).
bool IsCardType(std::string_view type);
std::string NormalizeIdentifierCode(std::string_view type, std::string_view code);
// The stored form of a type: trimmed and in lower case.
std::string NormalizeIdentifierType(std::string_view type);
// Card codes held by more than one identifier that is not withdrawn (left from before codes were
// lower-cased): the permission slice leaves them out until an operator resolves them.
struct AmbiguousCardCode {
  std::string type, code;
  std::vector<int64_t> identifier_ids;  // ascending
};
Result<std::vector<AmbiguousCardCode>> ListAmbiguousCardCodes(db::Store& db);
// Logs each ambiguous card code with the identifiers that hold it (called at start).
Status LogAmbiguousCardCodes(db::Store& db);

// ---- passes ----
struct PassDTO {
  int64_t pass_id = 0;
  int64_t person_id = 0;
  std::string state;
  std::optional<std::string> number, valid_from, valid_to;
  std::string time_mode;
  bool ignore_time = false;
  std::optional<int64_t> quota, remaining_uses, escort_host_person_id;
  Json props = Json::object();
  std::string created_at, updated_at;
  Json ToJson() const;
};
struct PassCreate {
  bool pass_id_present = false;
  int64_t person_id = 0;
  std::string state;
  std::optional<std::string> number, valid_from, valid_to;
  std::string time_mode;
  std::optional<bool> ignore_time;
  std::optional<int64_t> quota, remaining_uses, escort_host_person_id;
  std::optional<Json> props;
};
struct PassUpdate {
  std::optional<int64_t> person_id;
  std::optional<std::string> state, time_mode;
  std::optional<bool> ignore_time;
  PatchString number, valid_from, valid_to;
  PatchInt64 quota, remaining_uses, escort_host_person_id;
  std::optional<Json> props;
};
Result<std::vector<PassDTO>> ListPasses(db::Store& db,
                                        std::optional<int64_t> person_id = std::nullopt);
Result<std::optional<PassDTO>> GetPass(db::Store& db, int64_t id);
Result<int64_t> CreatePass(db::Store& db, const PassCreate& in);
Status UpdatePass(db::Store& db, int64_t id, const PassUpdate& in);
Status DeletePass(db::Store& db, int64_t id);
Status ValidateEscortHost(db::Store& db, std::optional<int64_t> host, int64_t owner);
Status ValidateTimeMode(std::string_view mode);
Status ValidatePassState(std::string_view state);

// ---- controller access objects and tags, stale-reference cleanup ----
struct CleanupStats {
  int64_t pass_access_object_links_removed = 0;
  int64_t pass_tag_links_removed = 0;
  int64_t perm_tag_usage_removed = 0;
  Json ToJson() const;
};
struct ValidTagSet {
  std::set<std::string> keys;     // TagMatchKey of every plain tag
  std::vector<std::string> tags;  // trimmed, own letter case, in the order of the raw tag text
};
struct PassTagOptions {
  std::vector<std::string> recent_tags;
  std::vector<std::string> all_tags;
  Json ToJson() const;
};
Status ValidateAccessObjectIDs(db::Store* hw, const std::string& serial,
                               const std::vector<int64_t>& ids);
Status ValidateTags(db::Store* hw, const std::string& serial, const std::vector<std::string>& tags);
Result<std::set<int64_t>> LoadValidAccessObjectIDSet(db::Store* hw, const std::string& serial);
Result<ValidTagSet> LoadValidTagSet(db::Store* hw, const std::string& serial);
Result<std::vector<std::string>> ListRecentUsedTags(db::Store* db, const std::string& serial,
                                                    const ValidTagSet& valid, int limit);
Status TouchPermTagUsageTx(db::Tx& tx, const std::string& serial,
                           const std::vector<std::string>& tags);
Result<PassTagOptions> ListPassTagOptions(const Store& s, const std::string& serial, int limit);
// Deletes pass links and usage rows whose access object or tag is gone from the controller; when
// the controller has no access object left, that is every pass access-object and tag link.
Result<CleanupStats> CleanupStalePermissionRefs(const Store& s, const std::string& serial);

// ---- pass links ----
struct PassAccessObjectLink {
  int64_t access_object_id = 0;
  std::vector<int64_t> components;
};
using AccessClasses = std::map<std::string, std::string>;
struct PassTagLink {
  std::string tag;
  AccessClasses access_classes;
};
using SideDomains = std::map<std::string, std::set<std::string>>;

Result<std::vector<int64_t>> ListPassIdentifierLinks(db::Store& db, int64_t pass_id);
Status ReplacePassIdentifierLinks(db::Store& db, int64_t pass_id, const std::vector<int64_t>& ids);
Result<std::vector<int64_t>> ListPassAccessObjectLinks(db::Store& db, int64_t pass_id);
Result<std::map<int64_t, std::vector<int64_t>>> ListPassAccessObjectScopes(db::Store& db,
                                                                           int64_t pass_id);
Result<std::vector<int64_t>> ListValidPassAccessObjectLinks(const Store& s, int64_t pass_id,
                                                            const std::string& serial);
Status ReplacePassAccessObjectLinks(const Store& s, int64_t pass_id,
                                    const std::vector<PassAccessObjectLink>& links,
                                    const std::string& serial);
std::vector<PassAccessObjectLink> UniquePassAccessObjectLinks(
    const std::vector<PassAccessObjectLink>& links);
Result<std::vector<std::string>> ListPassTagLinks(db::Store& db, int64_t pass_id);
Result<std::vector<PassTagLink>> ListPassTagLinksFull(db::Store& db, int64_t pass_id);
Result<std::vector<PassTagLink>> ListValidPassTagLinksFull(const Store& s, int64_t pass_id,
                                                           const std::string& serial);
Result<std::vector<std::string>> ListValidPassTagLinks(const Store& s, int64_t pass_id,
                                                       const std::string& serial);
Status ReplacePassTagLinks(const Store& s, int64_t pass_id, const std::vector<PassTagLink>& links,
                           const std::string& serial);
// The pieces of the two replacements, for writers that link a pass inside their own transaction:
// the reduced links checked against the controller, and their rows written (the caller bumps the
// version).
Result<std::vector<PassAccessObjectLink>> CheckPassAccessObjectLinks(
    const Store& s, const std::vector<PassAccessObjectLink>& links, const std::string& serial);
Status WritePassAccessObjectLinksTx(db::Tx& tx, int64_t pass_id,
                                    const std::vector<PassAccessObjectLink>& links);
Result<std::vector<PassTagLink>> CheckPassTagLinks(const Store& s,
                                                   const std::vector<PassTagLink>& links,
                                                   const std::string& serial);
Status WritePassTagLinksTx(db::Tx& tx, int64_t pass_id, const std::vector<PassTagLink>& links,
                           const std::string& serial);
inline constexpr std::string_view kRequestIdentifiersRefused =
    "заявка на пропуск: идентификаторы назначаются при выпуске пропуска";
inline constexpr std::string_view kRequestAccessObjectsRefused =
    "заявка на пропуск: объекты доступа назначаются при выпуске пропуска";
inline constexpr std::string_view kRequestTagsRefused =
    "заявка на пропуск: теги доступа назначаются при выпуске пропуска";
std::vector<PassTagLink> UniquePassTagLinks(const std::vector<PassTagLink>& links);
Result<SideDomains> LoadAccessObjectSideDomains(db::Store* hw);
AccessClasses CanonicalizeTagAccessClasses(const AccessClasses& in);
Result<AccessClasses> NormalizeTagAccessClasses(const SideDomains& sides, const AccessClasses& in);
AccessClasses ParseTagAccessClasses(const std::optional<std::string>& column);
std::vector<int64_t> ParseComponentScope(const std::optional<std::string>& column);
std::vector<int64_t> NormalizedComponentSet(const std::vector<int64_t>& in);
std::string MarshalInt64Array(const std::vector<int64_t>& v);
std::string AccessObjectComponentScopeKey(int64_t pass_id, int64_t access_object_id);
Json ComponentScopeAuditMap(const std::map<int64_t, std::vector<int64_t>>& scopes);
Status ValidateAccessObjectComponents(db::Store* hw, int64_t access_object_id,
                                      const std::vector<int64_t>& components);
Status ValidateAccessObjectComponentScopeCapability(db::Store* hw, int64_t access_object_id,
                                                    const std::vector<int64_t>& components);

// A new pass with what is issued with it: identifiers (each the owner's or no one's, then the
// owner's), access objects and tags (checked against the controller).
struct PassIssue {
  PassCreate pass;
  std::vector<int64_t> identifier_ids;
  std::vector<PassAccessObjectLink> access_objects;
  std::vector<PassTagLink> tags;
};
// Creates the pass, the owners of its identifiers and all its links in one transaction; a refusal
// leaves nothing behind. A request takes no links.
Result<int64_t> IssuePass(const Store& s, const PassIssue& in, const std::string& serial);

// Load-all readers of the slice.
Result<std::map<int64_t, std::vector<int64_t>>> LoadAllPassIdentifierLinks(db::Store& db);
Result<std::map<int64_t, std::vector<int64_t>>> LoadAllPassAccessObjectLinks(db::Store& db);
Result<std::map<int64_t, std::map<int64_t, std::vector<int64_t>>>>
LoadAllPassAccessObjectComponents(db::Store& db);
Result<std::map<int64_t, std::vector<std::string>>> LoadAllPassTagLinks(db::Store& db);
Result<std::map<int64_t, std::map<std::string, AccessClasses>>> LoadAllPassTagAccessClasses(
    db::Store& db);

// ---- PIN factor ----
struct AuthFactorRow {
  std::string factor_type, algorithm, verifier, salt, status, updated_at;
  int64_t pin_length = 0;
};
struct PinHash {
  std::string verifier, salt, algorithm;
};
Status ValidatePIN(std::string_view pin);
// Draws a fresh 16-byte salt and derives the key of the trimmed PIN at the cost `params` (under
// the process-wide bound on concurrent Argon2id derivations); `algorithm` is the cost's descriptor
// (kdf::Argon2Descriptor), "argon2id$v=1$m=65536,t=3,p=2" at the default cost.
Result<PinHash> HashPIN(std::string_view pin, const kdf::Argon2Params& params);
// Whether `pin` matches a stored verifier, derived at the cost of the row's algorithm (the check
// the behaviour service makes).
bool VerifyPIN(std::string_view pin, const AuthFactorRow& row);
Status SetPersonAuthFactor(db::Store& db, int64_t person_id, const std::string& factor_type,
                           const PinHash& hash, int64_t pin_length, const std::string& status);
Result<bool> DeletePersonAuthFactor(db::Store& db, int64_t person_id,
                                    const std::string& factor_type);
Result<std::optional<AuthFactorRow>> GetPersonAuthFactor(db::Store& db, int64_t person_id,
                                                         const std::string& factor_type);
Result<std::map<int64_t, std::map<std::string, AuthFactorRow>>> LoadAllPersonAuthFactors(
    db::Store& db);

}  // namespace acs::permapi
