// Type definitions: the built-in documents, the type store (seeding, loading), component rows from
// slots and the type list. Decoding and checking a definition is in types.cpp.
#include <map>

#include "common/aotypes/aotypes.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/displaymeta/displaymeta.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/hwapi/accessobjects/types_decode.h"

namespace acs::hwapi::accessobjects {

namespace {

// Turns the built-in type documents into rows of access_object_types and reads those rows back as
// definitions. Seeding decodes the documents, rewrites the table to match them and then refreshes
// the props of existing component rows, all from the same list of definitions. Loading starts from
// the stored JSON and falls back to the built-in document when the stored one has no slots.
// Creating and syncing component rows share one numbering of slots, so a row written by the first
// is found again by the second. No state is kept between calls apart from the store.
Status Err(std::string m) { return InvalidArgumentError(std::move(m)); }
// Common form of a type code for lookups: " Door " becomes "door".
std::string TL(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

}  // namespace

// ---- built-in documents ----

std::vector<EmbeddedDocument> EmbeddedAccessObjectTypeDocuments() {
  std::vector<EmbeddedDocument> out;
  // The name is copied but content stays a view, so the text behind it must outlive the returned
  // list.
  for (const aotypes::Document& d : aotypes::BuiltInDocuments())
    out.push_back({std::string(d.name), d.content});
  return out;
}

// Decodes the documents in turn until one has the code, so a document that fails to decode ahead
// of the match fails the whole lookup. Only the matching definition is normalised. A blank code
// gives nullopt without decoding anything.
Result<std::optional<AoTypeDef>> EmbeddedAccessObjectTypeDefByType(std::string_view code_in) {
  std::string code = TL(code_in);
  if (code.empty()) return std::optional<AoTypeDef>();
  for (const auto& doc : EmbeddedAccessObjectTypeDocuments()) {
    ACS_ASSIGN_OR_RETURN(AoTypeDef def, DecodeAccessObjectTypeDef(doc.name, doc.content));
    if (TL(def.type) == code) {
      ACS_RETURN_IF_ERROR(NormalizeAccessObjectTypeDef(doc.name, def, nullptr));
      return std::optional<AoTypeDef>(std::move(def));
    }
  }
  return std::optional<AoTypeDef>();
}

// Fallback capabilities for a definition that carries none. A code outside the six listed ones is
// treated as a static observation object with every feature off.
AoTypeCapabilities DefaultAOTypeCapabilities(std::string_view code_in) {
  std::string code = TL(code_in);
  AoTypeCapabilities c;
  auto set = [&](const char* sem, const char* ps, bool cp, const char* mm,
                 std::initializer_list<int> f) {
    c.semantic = sem;
    c.passage_sides = ps;
    c.confirmed_passage = cp;
    c.mode_model = mm;
    int i = 0;
    // The position in the list is the index handed to Flag, so the seven numbers must stay in
    // Flag's order. For "door" only index 4 is off, and "door_2way" turns it on.
    for (int v : f) *c.features.Flag(i++) = v != 0;
  };
  if (code == "door")
    set("passage", "one", true, "door", {1, 1, 1, 1, 0, 1, 1});
  else if (code == "door_2way")
    set("passage", "two", true, "door", {1, 1, 1, 1, 1, 1, 1});
  else if (code == "turnstile")
    set("passage", "two", true, "turnstile", {1, 1, 1, 1, 1, 0, 0});
  else if (code == "barrier")
    set("passage", "two", true, "barrier", {1, 1, 1, 1, 1, 1, 0});
  else if (code == "cabinet")
    set("resource", "none", false, "cabinet", {1, 1, 0, 1, 0, 1, 1});
  else if (code == "cabinet_2way")
    set("resource", "none", false, "cabinet", {1, 1, 0, 1, 1, 1, 1});
  else
    set("observation", "none", false, "static", {0, 0, 0, 0, 0, 0, 0});
  return c;
}

// The three rules differ. A text from over wins only when it is not blank, confirmed_passage can
// be switched on by over but not off, and the features are taken from over as a whole set, so a
// false there replaces a true in base.
AoTypeCapabilities MergeAOTypeCapabilities(const AoTypeCapabilities& base,
                                           const AoTypeCapabilities& over) {
  AoTypeCapabilities c = base;
  if (!text::TrimSpace(over.semantic).empty()) c.semantic = over.semantic;
  if (!text::TrimSpace(over.passage_sides).empty()) c.passage_sides = over.passage_sides;
  if (!text::TrimSpace(over.mode_model).empty()) c.mode_model = over.mode_model;
  c.confirmed_passage = base.confirmed_passage || over.confirmed_passage;
  c.features = over.features;
  return c;
}

void ApplyAccessObjectTypeDBDefaults(AoTypeDef& def, std::string_view code) {
  if (text::TrimSpace(def.schema).empty()) def.schema = "aoType.v1";
  if (text::TrimSpace(def.type).empty()) def.type = std::string(code);
  // Must come after the type is filled in, because the defaults are chosen by def.type. A record
  // without a type loaded under "door" first becomes "door" and then gets the door capabilities.
  if (def.capabilities.Empty()) def.capabilities = DefaultAOTypeCapabilities(def.type);
}

std::string AccessObjectTypeNameRU(std::string_view code) {
  auto label = displaymeta::LookupJournalValueLabel("accessObject.type", code);
  return label ? *label : std::string(code);
}

// ---- store ----

std::vector<AoTypeSlotRef> AccessObjectTypeSlotRefs(const AoTypeDef& def) {
  std::vector<AoTypeSlotRef> out;
  std::map<std::string, int64_t> next;
  for (size_t i = 0; i < def.slots.size(); ++i) {
    const auto& s = def.slots[i];
    // The counter starts at 0 for each component type: slots of types reader, lock, reader get the
    // numbers 0, 0, 1, while index runs 0, 1, 2.
    out.push_back({&s, i, s.component_type, next[s.component_type]++});
  }
  return out;
}

// Builds the props stored with a component row. A blank side and an absent condition leave their
// keys out, while a condition with no values is written with "in" as null.
Json AccessObjectComponentPropsFromSlot(const AoTypeDef& def, const AoTypeSlot& slot) {
  std::map<std::string, Json> m;
  m["direction"] = slot.direction;
  m["required"] = slot.required;
  if (slot.required_when) {
    m["requiredWhen"] = json::SortedObject(
        {{"in", slot.required_when->in.empty() ? Json(nullptr) : Json(slot.required_when->in)},
         {"param", slot.required_when->param}});
  }
  m["role"] = slot.role;
  if (!text::TrimSpace(slot.side).empty()) m["side"] = slot.side;
  m["slotKey"] = slot.key;
  m["type"] = def.type;
  m["typeSchema"] = def.schema;
  return json::FromMap(m);
}

// Writes one row per slot. It opens no transaction of its own, so rows inserted before a failure
// stay unless the caller rolls back.
Status CreateAccessObjectComponentsFromTypeDef(db::Conn& c, int64_t id, const AoTypeDef& def) {
  for (const auto& ref : AccessObjectTypeSlotRefs(def)) {
    ACS_RETURN_IF_ERROR(c.Exec(
        "INSERT INTO access_object_components (access_object_id, component_type, "
        "component_acc_obj_no, props_json) "
        "VALUES (?,?,?,?);",
        {id, ref.slot->component_type, ref.component_acc_obj_no,
         json::Write(AccessObjectComponentPropsFromSlot(def, *ref.slot), {.sort_keys = true})}));
  }
  return Status::Ok();
}

Status SyncAccessObjectComponentsFromTypeDefs(db::Conn& tx, const std::vector<AoTypeDef>& defs) {
  std::map<std::string, const AoTypeDef*> by_type;
  // The keys are the definition types as they stand, while the lookup below uses the trimmed
  // lower-case form, so the definitions must carry their types in that form. The pointers refer to
  // the caller's vector.
  for (const auto& d : defs) by_type[d.type] = &d;
  // The objects are gathered first, so the updates start only after the SELECT has finished.
  std::vector<std::pair<int64_t, std::string>> objects;
  Status st =
      tx.Query("SELECT access_object_id, type FROM access_objects ORDER BY access_object_id;", {},
               [&](const db::Row& r) {
                 objects.emplace_back(r.Int(0), r.Text(1));
                 return Status::Ok();
               });
  if (!st.ok()) return Status(st.code(), "list access_objects for component sync: " + st.message());
  for (const auto& [id, type] : objects) {
    auto it = by_type.find(TL(type));
    // Objects of a type without a definition in the list keep the props they have.
    if (it == by_type.end()) continue;
    const AoTypeDef& def = *it->second;
    for (const auto& ref : AccessObjectTypeSlotRefs(def)) {
      // Only updates: a slot without a row gets none here, and rows beyond the slots stay as they
      // are. Rows are matched by component type and number, so swapping two slots of the same type
      // in a definition swaps the props of their rows.
      Status u = tx.Exec(
          "UPDATE access_object_components SET props_json=? WHERE access_object_id=? AND "
          "component_type=? AND "
          "component_acc_obj_no=?;",
          {json::Write(AccessObjectComponentPropsFromSlot(def, *ref.slot), {.sort_keys = true}), id,
           ref.component_type, ref.component_acc_obj_no});
      if (!u.ok()) {
        return Status(u.code(), Sprintf("sync access_object_components ao=%lld type=%s no=%lld: %s",
                                        (long long)id, ref.component_type.c_str(),
                                        (long long)ref.component_acc_obj_no, u.message().c_str()));
      }
    }
  }
  return Status::Ok();
}

Status EnsureAccessObjectTypes(db::Store& db) {
  std::vector<AoTypeDef> defs;
  std::set<std::string> seen;
  // Every document is decoded and normalised before the transaction starts, so a bad one ends the
  // call with the store untouched.
  for (const auto& doc : EmbeddedAccessObjectTypeDocuments()) {
    ACS_ASSIGN_OR_RETURN(AoTypeDef def, DecodeAccessObjectTypeDef(doc.name, doc.content));
    ACS_RETURN_IF_ERROR(NormalizeAccessObjectTypeDef(doc.name, def, &seen));
    defs.push_back(std::move(def));
  }
  return db.WithTx([&](db::Tx& tx) -> Status {
    std::vector<std::string> stored;
    Status st =
        tx.Query("SELECT type FROM access_object_types ORDER BY type;", {}, [&](const db::Row& r) {
          stored.push_back(r.Text(0));
          return Status::Ok();
        });
    if (!st.ok()) return Status(st.code(), "list access_object_types: " + st.message());
    for (const auto& code : stored) {
      // Stored codes are compared exactly with those collected in seen. A row whose code is not
      // there is removed.
      if (seen.count(code)) continue;
      Status d = tx.Exec("DELETE FROM access_object_types WHERE type=?;", {code});
      if (!d.ok())
        return Status(d.code(), Sprintf("delete stale access_object_types(%s): %s", code.c_str(),
                                        d.message().c_str()));
    }
    for (const auto& def : defs) {
      std::string doc = json::Write(def.ToJson());
      std::string name = AccessObjectTypeNameRU(def.type);
      // Trying the update first keeps the row and its id for a known type. The stored document is
      // overwritten on each run, so changes made to it in the table do not survive seeding.
      auto n = tx.ExecChanges(
          "UPDATE access_object_types SET type_name=?, components_json=?, "
          "updated_at=datetime('now') WHERE type=?;",
          {name, doc, def.type});
      if (!n.ok()) {
        return Status(n.status().code(), Sprintf("update access_object_types(%s): %s",
                                                 def.type.c_str(), n.status().message().c_str()));
      }
      // No row changed means the type is not stored yet.
      if (*n == 0) {
        Status ins = tx.Exec(
            "INSERT INTO access_object_types (type, type_name, components_json, updated_at) VALUES "
            "(?, ?, ?, "
            "datetime('now'));",
            {def.type, name, doc});
        if (!ins.ok()) {
          return Status(ins.code(), Sprintf("insert access_object_types(%s): %s", def.type.c_str(),
                                            ins.message().c_str()));
        }
      }
    }
    // Runs in the same transaction, so the type rows and the component props change together.
    return SyncAccessObjectComponentsFromTypeDefs(tx, defs);
  });
}

// An unknown or blank code gives nullopt, whereas a stored document that does not parse or decode
// is an error.
Result<std::optional<AoTypeDef>> LoadAccessObjectTypeDef(db::Conn& c, std::string_view code_in) {
  std::string code = TL(code_in);
  if (code.empty()) return std::optional<AoTypeDef>();
  ACS_ASSIGN_OR_RETURN(
      auto row,
      c.QueryRow("SELECT components_json FROM access_object_types WHERE type=?;", {code}));
  if (!row) return std::optional<AoTypeDef>();
  std::string path = "access_object_types(" + code + ").components_json";
  auto parsed = json::Parse(row->Text(0));
  if (!parsed.ok())
    return Err(Sprintf("decode %s: %s", path.c_str(), parsed.status().message().c_str()));
  ACS_ASSIGN_OR_RETURN(AoTypeDef def, DecodeAccessObjectTypeRecord(path, *parsed));
  ApplyAccessObjectTypeDBDefaults(def, code);
  // A stored definition without slots serves only as a source of capabilities, and the rest is
  // taken from the built-in document.
  if (def.slots.empty()) {
    // The stored capabilities as written, before the defaults filled them.
    AoTypeCapabilities remembered;
    // Read from the parsed JSON because def.capabilities may already hold defaults, which would
    // then pass for stored values in the merge.
    if (auto it = parsed->find("capabilities"); it != parsed->end() && it->is_object()) {
      // Stored capabilities that do not decode are left out: the built-in definition stands.
      internal::DecodeTypeCapabilities(path, *it, &remembered).IgnoreError();
    }
    ACS_ASSIGN_OR_RETURN(auto builtin, EmbeddedAccessObjectTypeDefByType(code));
    // Without a built-in document for the code, the stored definition goes on with no slots.
    if (builtin) {
      def = std::move(*builtin);
      if (!remembered.Empty())
        def.capabilities = MergeAOTypeCapabilities(def.capabilities, remembered);
    }
  }
  // A built-in definition has been normalised once already, but the merge may have changed its
  // capabilities, so the combined result goes through again. Errors then name the stored row.
  ACS_RETURN_IF_ERROR(NormalizeAccessObjectTypeDef(path, def, nullptr));
  return std::optional<AoTypeDef>(std::move(def));
}

Result<std::optional<AoTypeDef>> LoadAccessObjectTypeDef(db::Store& db, std::string_view code) {
  Result<std::optional<AoTypeDef>> out = std::optional<AoTypeDef>();
  Status st = db.Read([&](db::Conn& c) {
    // The result of the load, errors included, leaves the callback through out. The callback
    // itself reports Ok, so st covers only a failure of the read as such.
    out = LoadAccessObjectTypeDef(c, code);
    return Status::Ok();
  });
  if (!st.ok()) return st;
  return out;
}

Json AccessObjectTypeDTO::ToJson() const {
  Json o = Json::object();
  o["id"] = id;
  o["type"] = type;
  o["typeName"] = type_name;
  // The key is left out when there are no capabilities, while components is written in every case.
  if (capabilities) o["capabilities"] = capabilities->ToJson();
  o["components"] = components;
  return o;
}

Result<std::vector<AccessObjectTypeDTO>> ListAccessObjectTypes(db::Store& db) {
  std::vector<AccessObjectTypeDTO> out;
  ACS_RETURN_IF_ERROR(db.Query(
      "SELECT id, type, type_name, components_json FROM access_object_types ORDER BY type;", {},
      [&](const db::Row& r) {
        AccessObjectTypeDTO t;
        t.id = r.Int(0);
        t.type = r.Text(1);
        t.type_name = r.Text(2);
        auto text_col = r.OptText(3);
        if (text_col && !text::TrimSpace(*text_col).empty()) {
          auto parsed = json::Parse(*text_col);
          // One bad document does not fail the list: text that is not a JSON object gives null
          // components, and the type is still returned. A NULL or blank column gives an empty
          // object instead.
          t.components = parsed.ok() && parsed->is_object() ? *parsed : Json(nullptr);
          if (parsed.ok() && parsed->is_object()) {
            if (auto it = parsed->find("capabilities"); it != parsed->end()) {
              AoTypeCapabilities caps;
              // Capabilities that fail to decode or turn out empty are left unset, so the reply
              // carries no such key.
              if (internal::DecodeTypeCapabilities(t.type, *it, &caps).ok() && !caps.Empty())
                t.capabilities = caps;
            }
          }
        } else {
          t.components = Json::object();
        }
        out.push_back(std::move(t));
        return Status::Ok();
      }));
  return out;
}

}  // namespace acs::hwapi::accessobjects
