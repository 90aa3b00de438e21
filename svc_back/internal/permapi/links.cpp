// Pass links to identifiers, access objects (with component scopes) and tags (with access
// classes), their checks against the hardware configuration store, and the load-all readers.
#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {
namespace {

// Turns the empty optional that GetPass gives for an unknown id into ErrNotFound, so the Replace
// functions below can use the pass as a plain value. A failed read is passed on as its own error
// and is not reported as "not found".
Result<PassDTO> RequirePass(db::Store& db, int64_t pass_id) {
  ACS_ASSIGN_OR_RETURN(auto p, GetPass(db, pass_id));
  if (!p) return ErrNotFound();
  return *p;
}

// The SQL must take one bound id and select an integer in its first column. Rows are collected as
// they arrive, so the order of the result comes from the statement's ORDER BY.
Result<std::vector<int64_t>> IdList(db::Store& db, const char* sql, int64_t id) {
  std::vector<int64_t> out;
  ACS_RETURN_IF_ERROR(db.Query(sql, {id}, [&](const db::Row& r) {
    out.push_back(r.Int(0));
    return Status::Ok();
  }));
  return out;
}

// Trimming and lower-casing go through one helper so that type names and classes from the
// catalogue and from tag links compare equal.
std::string Lower(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// Quick test made before parsing: a null column, blank text and "[]" all mean that no component
// list was stored. Spaced forms such as "[ ]" pass here and come out empty from the JSON parser
// instead.
bool ScopeColumnGiven(const std::optional<std::string>& c) {
  if (!c) return false;
  std::string t = text::TrimSpace(*c);
  return !t.empty() && t != "[]";
}

bool ClassesColumnGiven(const std::optional<std::string>& c) {
  if (!c) return false;
  std::string t = text::TrimSpace(*c);
  return !t.empty() && t != "{}";
}

// The JSON literal "null" counts as blank along with SQL NULL, blank text and "{}", so callers
// skip such a definition instead of treating it as a decoding failure.
bool BlankDefinition(const std::optional<std::string>& t) {
  if (!t) return true;
  std::string v = text::TrimSpace(*t);
  return v.empty() || v == "{}" || v == "null";
}

}  // namespace

// ---- value rules ----

std::vector<int64_t> NormalizedComponentSet(const std::vector<int64_t>& in) {
  // The set sorts and removes duplicates in one step, so equal scopes end up with equal vectors
  // and the same stored text. Zero is a valid component number; negatives are dropped silently.
  // Example: {3, -1, 0, 3} becomes {0, 3}.
  std::set<int64_t> s;
  for (int64_t v : in) {
    if (v >= 0) s.insert(v);
  }
  return {s.begin(), s.end()};
}

std::string MarshalInt64Array(const std::vector<int64_t>& v) { return json::Write(Json(v)); }

// The separator keeps pairs apart that would otherwise run together: pass 1 with object 23 gives
// "1:23", pass 12 with object 3 gives "12:3".
std::string AccessObjectComponentScopeKey(int64_t pass_id, int64_t access_object_id) {
  return std::to_string(pass_id) + ":" + std::to_string(access_object_id);
}

// Reads a stored components_json without reporting errors: null, blank, unparsable or non-array
// text all give an empty vector, so callers can't tell these cases apart.
std::vector<int64_t> ParseComponentScope(const std::optional<std::string>& column) {
  if (!ScopeColumnGiven(column)) return {};
  auto j = json::Parse(*column);
  if (!j.ok() || !j->is_array()) return {};
  std::vector<int64_t> v;
  for (const auto& e : *j) {
    // One element that is not an integer discards the whole list, including the numbers already
    // collected; no partial scope is returned.
    if (!e.is_number_integer()) return {};
    v.push_back(e.get<int64_t>());
  }
  return NormalizedComponentSet(v);
}

// Brings type and class to one spelling and leaves out entries that carry no restriction. Example:
// {" Door ": "IN", "gate": "both"} becomes {"door": "in"}. If two keys fold to the same type, the
// one visited later wins.
AccessClasses CanonicalizeTagAccessClasses(const AccessClasses& in) {
  AccessClasses out;
  for (const auto& [k, v] : in) {
    std::string type = Lower(k), cls = Lower(v);
    // "both" is expressed by the absence of the type, so it is not stored and does not have to
    // appear among the sides that NormalizeTagAccessClasses checks.
    if (type.empty() || cls.empty() || cls == "both") continue;
    out[type] = cls;
  }
  return out;
}

// Reading counterpart of the access_classes_json text written by WritePassTagLinksTx. Anything
// other than a JSON object gives an empty map, and a single non-string value discards the whole
// object. Canonicalizing again on read covers rows whose text has other casing or spacing.
AccessClasses ParseTagAccessClasses(const std::optional<std::string>& column) {
  if (!ClassesColumnGiven(column)) return {};
  auto j = json::Parse(*column);
  if (!j.ok() || !j->is_object()) return {};
  AccessClasses raw;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return {};
    raw[k] = v.get<std::string>();
  }
  return CanonicalizeTagAccessClasses(raw);
}

// Strict variant of CanonicalizeTagAccessClasses: it returns the canonical map or an error for the
// first entry that doesn't fit. Since "both" entries are gone before the check, {"x": "both"} is
// accepted even when type x has no sides.
Result<AccessClasses> NormalizeTagAccessClasses(const SideDomains& sides, const AccessClasses& in) {
  AccessClasses c = CanonicalizeTagAccessClasses(in);
  for (const auto& [type, cls] : c) {
    // The lookup works on exact text because both parties were folded by Lower: the keys here by
    // canonicalizing, those of sides by LoadAccessObjectSideDomains.
    auto it = sides.find(type);
    if (it == sides.end()) {
      return InvalidArgumentError("тип объекта доступа " + text::Quote(type) +
                                  " не поддерживает классы доступа");
    }
    if (!it->second.count(cls)) {
      std::string allowed;
      // Joins the permitted sides for the message; the separator is left out before the first, so
      // {"in", "out"} reads "in, out".
      for (const auto& s : it->second) allowed += (allowed.empty() ? "" : ", ") + s;
      return InvalidArgumentError("недопустимый класс доступа " + text::Quote(cls) + " для типа " +
                                  text::Quote(type) + ": допустимы " + allowed);
    }
  }
  return c;
}

// Builds the map from lower-cased object type to its set of sides. A missing hardware store is an
// error here, unlike in the Validate functions below, because without the catalogue there is
// nothing to check classes against.
Result<SideDomains> LoadAccessObjectSideDomains(db::Store* hw) {
  if (hw == nullptr) return InvalidArgumentError("каталог типов объектов доступа недоступен");
  SideDomains out;
  Status st =
      hw->Query("SELECT type, components_json FROM access_object_types ORDER BY type;", {},
                [&](const db::Row& r) -> Status {
                  std::string type = Lower(r.Text(0));
                  if (type.empty()) return Status::Ok();
                  auto def_text = r.OptText(1);
                  if (BlankDefinition(def_text)) return Status::Ok();
                  auto def = json::Parse(*def_text);
                  // One undecodable definition aborts the whole load, with the type named in the
                  // message, while a blank one merely skips its row.
                  if (!def.ok()) {
                    return InvalidArgumentError("decode access_object_types(" + type +
                                                ").components_json: " + def.status().message());
                  }
                  std::set<std::string> sides;
                  // The contains test must come before the index: operator[] on a non-const JSON
                  // object would insert a null "sides" member when the key is absent.
                  if (def->is_object() && def->contains("sides") && (*def)["sides"].is_array()) {
                    for (const auto& s : (*def)["sides"]) {
                      if (!s.is_string()) continue;
                      std::string v = Lower(s.get<std::string>());
                      if (!v.empty()) sides.insert(v);
                    }
                  }
                  // Types without any usable side are left out of the map, and
                  // NormalizeTagAccessClasses relies on that absence to report that a type doesn't
                  // support access classes.
                  if (!sides.empty()) out[type] = std::move(sides);
                  return Status::Ok();
                });
  if (!st.ok()) return st;
  return out;
}

// JSON object keys must be strings, so the ids are converted to text. An object with an empty
// scope stays in the map with an empty array, which keeps it visible in the audit record.
Json ComponentScopeAuditMap(const std::map<int64_t, std::vector<int64_t>>& scopes) {
  std::map<std::string, Json> m;
  for (const auto& [id, comps] : scopes) m[std::to_string(id)] = NormalizedComponentSet(comps);
  return json::FromMap(m);
}

// ---- identifier links ----

Result<std::vector<int64_t>> ListPassIdentifierLinks(db::Store& db, int64_t pass_id) {
  return IdList(
      db, "SELECT identifier_id FROM pass_identifiers WHERE pass_id=? ORDER BY identifier_id;",
      pass_id);
}

// Replaces the whole set of identifiers of a pass. All checks run before the transaction opens, so
// a rejected list leaves the stored links untouched.
Status ReplacePassIdentifierLinks(db::Store& db, int64_t pass_id,
                                  const std::vector<int64_t>& ids_in) {
  ACS_ASSIGN_OR_RETURN(PassDTO pass, RequirePass(db, pass_id));
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (int64_t id : ids_in) {
    // Ids of zero or below and repeats are dropped without an error, and the first occurrence
    // keeps its place: {4, 0, 9, 4} becomes {4, 9}.
    if (id > 0 && seen.insert(id).second) ids.push_back(id);
  }
  // A pass still in the "request" state may not carry identifiers. An empty list is let through,
  // so clearing works, and a list holding nothing but non-positive ids counts as empty because the
  // filter ran first.
  if (pass.state == "request" && !ids.empty()) {
    return InvalidArgumentError(
        "заявка на пропуск: идентификаторы назначаются при выпуске пропуска");
  }
  for (int64_t id : ids) {
    ACS_ASSIGN_OR_RETURN(auto ident, GetIdentifier(db, id));
    if (!ident)
      return InvalidArgumentError(
          Sprintf("identifierId %lld not found", static_cast<long long>(id)));
    // An identifier without an owner is refused just like one that belongs to another person; the
    // null test must precede the dereference.
    if (!ident->person_id || *ident->person_id != pass.person_id) {
      return InvalidArgumentError(Sprintf("identifierId %lld does not belong to personId %lld",
                                          static_cast<long long>(id),
                                          static_cast<long long>(pass.person_id)));
    }
  }
  // Delete, inserts and the version bump share one transaction, so the new version number and the
  // new links become visible together. The bump happens even if the new list equals the old one.
  return db.WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM pass_identifiers WHERE pass_id=?;", {pass_id}));
    for (int64_t id : ids) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO pass_identifiers (pass_id, identifier_id) VALUES (?,?);", {pass_id, id}));
    }
    return BumpPermVersionTx(tx);
  });
}

// ---- access-object links ----

Result<std::vector<int64_t>> ListPassAccessObjectLinks(db::Store& db, int64_t pass_id) {
  return IdList(
      db,
      "SELECT access_object_id FROM pass_access_objects WHERE pass_id=? ORDER BY access_object_id;",
      pass_id);
}

// Gives scopes keyed by access object id. An object absent from the map is either linked without a
// component list or not linked at all; use ListPassAccessObjectLinks to tell the two apart.
Result<std::map<int64_t, std::vector<int64_t>>> ListPassAccessObjectScopes(db::Store& db,
                                                                           int64_t pass_id) {
  std::map<int64_t, std::vector<int64_t>> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT access_object_id, components_json FROM pass_access_objects WHERE pass_id=? "
               "ORDER BY access_object_id;",
               {pass_id}, [&](const db::Row& r) {
                 auto scope = ParseComponentScope(r.OptText(1));
                 if (!scope.empty()) out[r.Int(0)] = std::move(scope);
                 return Status::Ok();
               }));
  return out;
}

// Filters the stored links against the ids that the hardware store holds for this serial. Links to
// unknown objects are hidden from the result but stay in the table. Ascending id order is kept
// from the query.
Result<std::vector<int64_t>> ListValidPassAccessObjectLinks(const Store& s, int64_t pass_id,
                                                            const std::string& serial) {
  ACS_ASSIGN_OR_RETURN(auto valid, LoadValidAccessObjectIDSet(s.hw.get(), serial));
  ACS_ASSIGN_OR_RETURN(auto links, ListPassAccessObjectLinks(*s.db, pass_id));
  std::vector<int64_t> out;
  for (int64_t id : links) {
    if (valid.count(id)) out.push_back(id);
  }
  return out;
}

// Merges repeated objects: the first occurrence fixes the position, the last one fixes the
// components. Example: {5,[1]}, {7,[]}, {5,[2]} gives {5,[2]}, {7,[]}. A later entry with an empty
// list therefore clears an earlier scope. Non-positive ids are dropped.
std::vector<PassAccessObjectLink> UniquePassAccessObjectLinks(
    const std::vector<PassAccessObjectLink>& links) {
  std::vector<PassAccessObjectLink> out;
  // Holds indexes into out rather than pointers, because push_back may reallocate the vector.
  std::map<int64_t, size_t> at;
  for (const auto& l : links) {
    if (l.access_object_id <= 0) continue;
    auto comps = NormalizedComponentSet(l.components);
    auto it = at.find(l.access_object_id);
    if (it == at.end()) {
      at[l.access_object_id] = out.size();
      out.push_back({l.access_object_id, std::move(comps)});
    } else {
      out[it->second].components = std::move(comps);
    }
  }
  return out;
}

// Refuses a component scope when the object's type explicitly sets
// capabilities.features.componentScopedGrants to false. Without a hardware store, a scope, a
// matching row, a definition or a boolean flag there is nothing to enforce, and the answer is Ok.
// A definition that can't be parsed is an error.
Status ValidateAccessObjectComponentScopeCapability(db::Store* hw, int64_t id,
                                                    const std::vector<int64_t>& components) {
  if (hw == nullptr || NormalizedComponentSet(components).empty()) return Status::Ok();
  ACS_ASSIGN_OR_RETURN(
      auto row, hw->QueryRow("SELECT t.components_json FROM access_objects a JOIN "
                             "access_object_types t ON t.type=a.type WHERE a.access_object_id=?;",
                             {id}));
  if (!row || BlankDefinition(row->OptText(0))) return Status::Ok();
  auto def = json::Parse(row->Text(0));
  if (!def.ok())
    return InvalidArgumentError("decode access_object_types.components_json: " +
                                def.status().message());
  // Points into def, so def must stay alive until the flag has been read. Each level is tested for
  // being an object before the next find, which lets a definition of another shape fall through to
  // "no flag".
  const Json* flag = nullptr;
  if (def->is_object()) {
    auto caps = def->find("capabilities");
    if (caps != def->end() && caps->is_object()) {
      auto feats = caps->find("features");
      if (feats != caps->end() && feats->is_object()) {
        auto f = feats->find("componentScopedGrants");
        if (f != feats->end()) flag = &*f;
      }
    }
  }
  if (flag == nullptr || !flag->is_boolean()) return Status::Ok();
  if (!flag->get<bool>()) {
    return InvalidArgumentError(Sprintf("компонентные права недоступны для accessObjectId %lld",
                                        static_cast<long long>(id)));
  }
  return Status::Ok();
}

// Checks that every requested component is recorded for the object. With {1, 2} recorded, a
// request for {5, 2} fails on 5. As the request is sorted first, the lowest unknown number is the
// one reported.
Status ValidateAccessObjectComponents(db::Store* hw, int64_t id,
                                      const std::vector<int64_t>& components) {
  const auto comps = NormalizedComponentSet(components);
  if (hw == nullptr || comps.empty()) return Status::Ok();
  std::set<int64_t> known;
  ACS_RETURN_IF_ERROR(
      hw->Query("SELECT DISTINCT component_acc_obj_no FROM access_object_components WHERE "
                "access_object_id=?;",
                {id}, [&](const db::Row& r) {
                  known.insert(r.Int(0));
                  return Status::Ok();
                }));
  // An object without recorded components gives nothing to compare with, so its scope is accepted
  // as given.
  if (known.empty()) return Status::Ok();
  for (int64_t c : comps) {
    if (!known.count(c)) {
      return InvalidArgumentError(
          Sprintf("componentAccObjNo %lld is not a component of accessObjectId %lld",
                  static_cast<long long>(c), static_cast<long long>(id)));
    }
  }
  return Status::Ok();
}

// Returns the merged, normalized links, and these are what must be written, not the raw input. Ids
// are validated together first; each link is then checked for capability before membership, so an
// unsupported type is reported ahead of an unknown component.
Result<std::vector<PassAccessObjectLink>> CheckPassAccessObjectLinks(
    const Store& s, const std::vector<PassAccessObjectLink>& in, const std::string& serial) {
  auto links = UniquePassAccessObjectLinks(in);
  std::vector<int64_t> ids;
  for (const auto& l : links) ids.push_back(l.access_object_id);
  ACS_RETURN_IF_ERROR(ValidateAccessObjectIDs(s.hw.get(), serial, ids));
  for (const auto& l : links) {
    ACS_RETURN_IF_ERROR(
        ValidateAccessObjectComponentScopeCapability(s.hw.get(), l.access_object_id, l.components));
    ACS_RETURN_IF_ERROR(
        ValidateAccessObjectComponents(s.hw.get(), l.access_object_id, l.components));
  }
  return links;
}

// Performs no checks and does not merge repeats or bump the permission version. The caller passes
// links from CheckPassAccessObjectLinks and calls BumpPermVersionTx in the same transaction, as
// ReplacePassAccessObjectLinks does.
Status WritePassAccessObjectLinksTx(db::Tx& tx, int64_t pass_id,
                                    const std::vector<PassAccessObjectLink>& links) {
  ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM pass_access_objects WHERE pass_id=?;", {pass_id}));
  for (const auto& l : links) {
    // An empty scope is stored as SQL NULL rather than "[]", which lets
    // LoadAllPassAccessObjectComponents skip such rows in its query. Components 1 and 4 are stored
    // as the JSON array of the two numbers.
    db::Value comps =
        l.components.empty() ? db::Value(nullptr) : db::Value(MarshalInt64Array(l.components));
    ACS_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO pass_access_objects (pass_id, access_object_id, components_json) "
                "VALUES (?,?,?);",
                {pass_id, l.access_object_id, comps}));
  }
  return Status::Ok();
}

Status ReplacePassAccessObjectLinks(const Store& s, int64_t pass_id,
                                    const std::vector<PassAccessObjectLink>& in,
                                    const std::string& serial) {
  ACS_ASSIGN_OR_RETURN(PassDTO pass, RequirePass(*s.db, pass_id));
  // The raw input is normalized before the test, so a request pass given nothing but non-positive
  // ids is treated as being cleared, not refused. The test also comes before any hardware lookup.
  if (pass.state == "request" && !UniquePassAccessObjectLinks(in).empty()) {
    return InvalidArgumentError(std::string(kRequestAccessObjectsRefused));
  }
  ACS_ASSIGN_OR_RETURN(auto links, CheckPassAccessObjectLinks(s, in, serial));
  // The hardware checks above run outside the transaction, which covers the rewrite of the links
  // and the version bump.
  return s.db->WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(WritePassAccessObjectLinksTx(tx, pass_id, links));
    return BumpPermVersionTx(tx);
  });
}

// ---- tag links ----

Result<std::vector<std::string>> ListPassTagLinks(db::Store& db, int64_t pass_id) {
  std::vector<std::string> out;
  ACS_RETURN_IF_ERROR(db.Query("SELECT tag FROM pass_tags WHERE pass_id=? ORDER BY tag;", {pass_id},
                               [&](const db::Row& r) {
                                 out.push_back(r.Text(0));
                                 return Status::Ok();
                               }));
  return out;
}

// Unlike ListPassTagLinks, this also decodes the access classes. Text that ParseTagAccessClasses
// can't use gives an empty map, and the tag itself is still listed.
Result<std::vector<PassTagLink>> ListPassTagLinksFull(db::Store& db, int64_t pass_id) {
  std::vector<PassTagLink> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT tag, access_classes_json FROM pass_tags WHERE pass_id=? ORDER BY tag;",
               {pass_id}, [&](const db::Row& r) {
                 out.push_back({r.Text(0), ParseTagAccessClasses(r.OptText(1))});
                 return Status::Ok();
               }));
  return out;
}

// Keeps stored tags whose TagMatchKey is in the valid set for this serial, and returns them
// trimmed with their classes.
Result<std::vector<PassTagLink>> ListValidPassTagLinksFull(const Store& s, int64_t pass_id,
                                                           const std::string& serial) {
  ACS_ASSIGN_OR_RETURN(auto valid, LoadValidTagSet(s.hw.get(), serial));
  ACS_ASSIGN_OR_RETURN(auto links, ListPassTagLinksFull(*s.db, pass_id));
  std::vector<PassTagLink> out;
  std::set<std::string> seen;
  for (auto& l : links) {
    std::string t = text::TrimSpace(l.tag);
    // Validity is decided by the match key, but repeats by the trimmed text, so two spellings that
    // share a key both stay. Among rows that trim to the same text the first in query order keeps
    // its classes.
    if (!valid.keys.count(TagMatchKey(t)) || !seen.insert(t).second) continue;
    out.push_back({t, std::move(l.access_classes)});
  }
  return out;
}

Result<std::vector<std::string>> ListValidPassTagLinks(const Store& s, int64_t pass_id,
                                                       const std::string& serial) {
  ACS_ASSIGN_OR_RETURN(auto valid, LoadValidTagSet(s.hw.get(), serial));
  ACS_ASSIGN_OR_RETURN(auto links, ListPassTagLinks(*s.db, pass_id));
  std::vector<std::string> kept;
  for (const auto& t : links) {
    if (valid.keys.count(TagMatchKey(t))) kept.push_back(t);
  }
  // Trimming and removal of repeats come after the filter, since stored tags that differ in outer
  // spaces alone would otherwise appear twice.
  return UniqueTrimmedStrings(kept);
}

// Same merging rule as UniquePassAccessObjectLinks, keyed by trimmed tag: first position, last
// classes. Example: "a" with {"door": "in"}, then " a " with no classes, gives a single "a" with
// no classes. Blank tags are dropped.
std::vector<PassTagLink> UniquePassTagLinks(const std::vector<PassTagLink>& links) {
  std::vector<PassTagLink> out;
  std::map<std::string, size_t> at;
  for (const auto& l : links) {
    std::string t = text::TrimSpace(l.tag);
    if (t.empty()) continue;
    auto it = at.find(t);
    if (it == at.end()) {
      at[t] = out.size();
      out.push_back({t, l.access_classes});
    } else {
      out[it->second].access_classes = l.access_classes;
    }
  }
  return out;
}

// Validates the tag names alone; access classes travel through unchanged. The returned list is the
// merged one and should be used for writing in place of the input.
Result<std::vector<PassTagLink>> CheckPassTagLinks(const Store& s,
                                                   const std::vector<PassTagLink>& in,
                                                   const std::string& serial) {
  auto links = UniquePassTagLinks(in);
  std::vector<std::string> tags;
  for (const auto& l : links) tags.push_back(l.tag);
  ACS_RETURN_IF_ERROR(ValidateTags(s.hw.get(), serial, tags));
  return links;
}

// Rewrites the tag rows and then records the use of the tags for the given serial, all in the
// caller's transaction. The version bump is left to the caller, and repeats must already be
// merged.
Status WritePassTagLinksTx(db::Tx& tx, int64_t pass_id, const std::vector<PassTagLink>& links,
                           const std::string& serial) {
  ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM pass_tags WHERE pass_id=?;", {pass_id}));
  std::vector<std::string> tags;
  for (const auto& l : links) {
    // Stays SQL NULL when there are no classes, matching the filter in
    // LoadAllPassTagAccessClasses. Otherwise the map is copied into Json values to be written as
    // one object, such as {"door": "in"}.
    db::Value classes = nullptr;
    if (!l.access_classes.empty()) {
      std::map<std::string, Json> m(l.access_classes.begin(), l.access_classes.end());
      classes = json::Write(json::FromMap(m));
    }
    ACS_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO pass_tags (pass_id, tag, access_classes_json) VALUES (?,?,?);",
                {pass_id, l.tag, classes}));
    tags.push_back(l.tag);
  }
  return TouchPermTagUsageTx(tx, serial, tags);
}

Status ReplacePassTagLinks(const Store& s, int64_t pass_id, const std::vector<PassTagLink>& in,
                           const std::string& serial) {
  ACS_ASSIGN_OR_RETURN(PassDTO pass, RequirePass(*s.db, pass_id));
  // Follows the rule for access objects: a request pass may have its tags cleared but not
  // assigned, and a list of blank tags counts as clearing.
  if (pass.state == "request" && !UniquePassTagLinks(in).empty()) {
    return InvalidArgumentError(std::string(kRequestTagsRefused));
  }
  ACS_ASSIGN_OR_RETURN(auto links, CheckPassTagLinks(s, in, serial));
  return s.db->WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(WritePassTagLinksTx(tx, pass_id, links, serial));
    return BumpPermVersionTx(tx);
  });
}

// ---- load-all readers ----

Result<std::map<int64_t, std::vector<int64_t>>> LoadAllPassIdentifierLinks(db::Store& db) {
  std::map<int64_t, std::vector<int64_t>> out;
  ACS_RETURN_IF_ERROR(db.Query(
      "SELECT pass_id, identifier_id FROM pass_identifiers ORDER BY pass_id, identifier_id;", {},
      [&](const db::Row& r) {
        out[r.Int(0)].push_back(r.Int(1));
        return Status::Ok();
      }));
  return out;
}

// Lists each linked object whether or not it has a scope; the scopes come from
// LoadAllPassAccessObjectComponents and are matched by the same pass and object ids.
Result<std::map<int64_t, std::vector<int64_t>>> LoadAllPassAccessObjectLinks(db::Store& db) {
  std::map<int64_t, std::vector<int64_t>> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT pass_id, access_object_id FROM pass_access_objects ORDER BY pass_id, "
               "access_object_id;",
               {}, [&](const db::Row& r) {
                 out[r.Int(0)].push_back(r.Int(1));
                 return Status::Ok();
               }));
  return out;
}

// Maps pass id to object id to components, for scoped links alone. A link missing here may still
// exist, so combine the result with LoadAllPassAccessObjectLinks before concluding anything about
// a grant.
Result<std::map<int64_t, std::map<int64_t, std::vector<int64_t>>>>
LoadAllPassAccessObjectComponents(db::Store& db) {
  std::map<int64_t, std::map<int64_t, std::vector<int64_t>>> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT pass_id, access_object_id, components_json FROM pass_access_objects WHERE "
               "components_json IS NOT NULL AND trim(components_json) NOT IN ('', '[]') ORDER BY "
               "pass_id, access_object_id;",
               {}, [&](const db::Row& r) {
                 auto scope = ParseComponentScope(r.OptText(2));
                 // The query already removes the common empty forms, but text such as "[ ]" or an
                 // unusable list still arrives. Testing before indexing avoids creating an empty
                 // entry for the pass.
                 if (!scope.empty()) out[r.Int(0)][r.Int(1)] = std::move(scope);
                 return Status::Ok();
               }));
  return out;
}

// Tags are returned exactly as stored, without trimming, whereas LoadAllPassTagAccessClasses uses
// trimmed tags as keys; trim a tag before looking up its classes there.
Result<std::map<int64_t, std::vector<std::string>>> LoadAllPassTagLinks(db::Store& db) {
  std::map<int64_t, std::vector<std::string>> out;
  ACS_RETURN_IF_ERROR(db.Query("SELECT pass_id, tag FROM pass_tags ORDER BY pass_id, tag;", {},
                               [&](const db::Row& r) {
                                 out[r.Int(0)].push_back(r.Text(1));
                                 return Status::Ok();
                               }));
  return out;
}

Result<std::map<int64_t, std::map<std::string, AccessClasses>>> LoadAllPassTagAccessClasses(
    db::Store& db) {
  std::map<int64_t, std::map<std::string, AccessClasses>> out;
  ACS_RETURN_IF_ERROR(db.Query(
      "SELECT pass_id, tag, access_classes_json FROM pass_tags WHERE access_classes_json IS "
      "NOT NULL AND trim(access_classes_json) NOT IN ('', '{}') ORDER BY pass_id, tag;",
      {}, [&](const db::Row& r) {
        std::string tag = text::TrimSpace(r.Text(1));
        auto classes = ParseTagAccessClasses(r.OptText(2));
        // Rows whose classes reduce to nothing, for example {"door": "both"}, are left out. If two
        // stored tags of a pass trim to the same text, the later row replaces the earlier one.
        if (!tag.empty() && !classes.empty()) out[r.Int(0)][tag] = std::move(classes);
        return Status::Ok();
      }));
  return out;
}

}  // namespace acs::permapi
