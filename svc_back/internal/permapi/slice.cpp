// Building the permission slice from the stores; writing it is in slice_writer.cpp.
#include "svc_back/internal/permapi/slice.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <thread>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/accessrules/rules.h"

namespace acs::permapi {
namespace {

using Clock = std::chrono::system_clock;

// The result points into `obj` and lives no longer than it. A value that is not an object gives
// nullptr just like a missing key, so callers may look into any JSON value without checking its
// type first.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// Absent, non-text and blank values all come back as "", so a caller cannot tell them apart. A
// stored " Door " reads as "door".
std::string TrimLowerText(const Json* v) {
  return v != nullptr && v->is_string() ? text::ToLower(text::TrimSpace(v->get<std::string>()))
                                        : "";
}

// Strict, unlike ExtractPropFlag: the number 1 or the text "true" reads as false here.
bool JsonTrue(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

}  // namespace

// Names every flag of AOFeatures by hand; a flag added to the struct has to be added here as well,
// or an object with that flag alone would report no features.
bool AOFeatures::Any() const {
  return access_schedule || production_calendar || anti_passback || conditional_access ||
         component_scoped_grants || video_journal || operator_sessions;
}

// ---- access-object inputs ----

std::string NormalizeProductionCalendarDayType(std::string_view t) {
  // Unknown and empty texts fall back to "workday", which is also how a date without a calendar
  // entry gets its type in BuildProductionCalendarWindowAt.
  std::string v = text::ToLower(text::TrimSpace(t));
  if (v == "short" || v == "holiday" || v == "weekend") return v;
  return "workday";
}

std::optional<TimeProfiles> ExtractTimeProfiles(std::string_view props_text,
                                                std::vector<std::string>* closed) {
  const std::string open = accessrules::AlwaysOpenTimeProfile();
  const std::string shut(accessrules::kTimeProfileSlots, '0');
  // No props, or props without profiles: the object sets no schedule.
  if (text::TrimSpace(props_text).empty()) return std::nullopt;
  // The text "null" decodes without error and counts as no schedule; any other root that is not an
  // object is refused further down.
  auto props = json::Parse(props_text);
  if (props.ok() && props->is_null()) return std::nullopt;
  const Json* profiles = props.ok() ? Member(*props, "timeProfiles") : nullptr;
  // The root's type has to be tested here by itself: Member gives nullptr for a root such as `[]`,
  // which the check for missing profiles below would otherwise take as "no schedule" and leave the
  // object unrestricted.
  if (!props.ok() || !props->is_object() ||
      (profiles != nullptr && !profiles->is_null() && !profiles->is_object())) {
    // "timeProfiles" is reported when the root is an object and just that member has the wrong
    // type; "props" covers text that does not parse and a root of another type.
    if (closed != nullptr)
      closed->push_back(props.ok() && props->is_object() ? "timeProfiles" : "props");
    return TimeProfiles{shut, shut, shut};
  }
  // Reached only with a well-formed root, so a missing member here really means that no schedule
  // was set.
  if (profiles == nullptr || profiles->is_null()) return std::nullopt;
  // Profiles start open and are replaced key by key, so a refusal closes its own key alone. With
  // `{"normal": 5}` the result is normal shut, short and extended open, and `closed` receives
  // "normal".
  TimeProfiles tp{open, open, open};
  for (auto [key, slot] : {std::pair{"normal", &tp.normal}, std::pair{"short", &tp.short_profile},
                           std::pair{"extended", &tp.extended}}) {
    const Json* v = Member(*profiles, key);
    if (v == nullptr || v->is_null()) continue;
    // A value that is not a text is turned into an error result, so it takes the same refusal path
    // as a text the validator rejects.
    Result<std::string> valid =
        v->is_string() ? accessrules::ValidateAccessObjectTimeProfile(key, v->get<std::string>())
                       : Result<std::string>(InvalidArgumentError("not a text"));
    if (valid.ok()) {
      *slot = *valid;
    } else {
      *slot = shut;
      if (closed != nullptr) closed->push_back(key);
    }
  }
  return tp;
}

std::string ExtractIdentificationMode(const Json& props) {
  const Json* v = Member(props, "identificationMode");
  if (v != nullptr && v->is_string()) {
    // The mode is trimmed but keeps its letter case and is not checked against a list of known
    // modes; a blank text falls through to the default.
    std::string t = text::TrimSpace(v->get<std::string>());
    if (!t.empty()) return t;
  }
  return "card_only";
}

// Lenient reading of a flag: booleans, numbers and a few texts are understood. Null, lists,
// objects and a missing key all give false.
bool ExtractPropFlag(const Json& props, std::string_view key) {
  const Json* v = Member(props, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Any number other than zero sets the flag, so 0.5 and -1 do too.
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string t = text::ToLower(text::TrimSpace(v->get<std::string>()));
    return t == "true" || t == "1" || t == "yes" || t == "on";
  }
  return false;
}

// The mode model wins over the object's type, which is consulted only when the model names no
// known handler. An empty model with type " Door " gives "door". "static" is accepted from the
// model alone: as a type it gives "".
std::string RuntimeHandlerFromAOCaps(std::string_view mode_model, std::string_view type) {
  const std::string m = text::ToLower(text::TrimSpace(mode_model));
  if (m == "door" || m == "static" || m == "barrier" || m == "cabinet" || m == "turnstile")
    return m;
  const std::string t = text::ToLower(text::TrimSpace(type));
  if (t == "door" || t == "barrier" || t == "cabinet" || t == "turnstile") return t;
  return "";
}

Result<std::map<std::string, std::vector<int64_t>>> LoadTagToAccessObjectIDs(
    db::Store* hw, const std::string& serial) {
  std::map<std::string, std::vector<int64_t>> out;
  ACS_RETURN_IF_ERROR(ScanControllerTags(hw, serial, true, [&](int64_t id, const std::string& tag) {
    // Policy tags and tags whose match key is empty get no entry, so a pass tag with such a key
    // finds no objects through this map.
    if (IsPolicyTag(tag)) return;
    std::string key = TagMatchKey(tag);
    if (key.empty()) return;
    auto& ids = out[key];
    // Several spellings of one tag on one object name it once.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }));
  // Ids were appended in scan order, and several tag spellings can feed one key, so each list is
  // put in ascending order once at the end.
  for (auto& [k, ids] : out) std::sort(ids.begin(), ids.end());
  return out;
}

Result<std::map<int64_t, TimeProfiles>> LoadAccessObjectTimeProfiles(
    db::Store* hw, const std::string& serial, const std::set<int64_t>& relevant) {
  std::map<int64_t, TimeProfiles> out;
  if (hw == nullptr || relevant.empty()) return out;
  ACS_RETURN_IF_ERROR(
      hw->Query("SELECT access_object_id, props_json FROM access_objects WHERE controller_serial=? "
                "ORDER BY access_object_id;",
                {serial}, [&](const db::Row& r) {
                  const int64_t id = r.Int(0);
                  // The query returns every access object of the controller; those outside
                  // `relevant` are dropped before their props are parsed, so a malformed profile
                  // on one of them is not logged.
                  if (!relevant.count(id)) return Status::Ok();
                  std::vector<std::string> closed;
                  std::optional<TimeProfiles> tp = ExtractTimeProfiles(r.Text(1), &closed);
                  // An object that sets no schedule gets no entry at all; absence from the map is
                  // what tells it from an object with closed profiles.
                  if (tp) out[id] = std::move(*tp);
                  if (!closed.empty()) {
                    std::string keys;
                    // Joins the refused keys for the log line, for example "normal,short".
                    for (const auto& k : closed) keys += (keys.empty() ? "" : ",") + k;
                    Logf("permapi: access object %lld: malformed time profile (%s): access closed",
                         static_cast<long long>(id), keys.c_str());
                  }
                  return Status::Ok();
                }));
  return out;
}

Result<std::map<int64_t, AOMeta>> LoadAccessObjectMeta(db::Store* hw, const std::string& serial,
                                                       const std::set<int64_t>& relevant) {
  std::map<int64_t, AOMeta> out;
  if (hw == nullptr || relevant.empty()) return out;
  // The LEFT JOIN keeps objects whose type has no row in access_object_types; an inner join would
  // leave them without metadata.
  Status st = hw->Query(
      "SELECT a.access_object_id, a.type, a.props_json, t.components_json FROM access_objects a "
      "LEFT JOIN "
      "access_object_types t ON t.type=a.type WHERE a.controller_serial=? ORDER BY "
      "a.access_object_id;",
      {serial}, [&](const db::Row& r) -> Status {
        const int64_t id = r.Int(0);
        if (!relevant.count(id)) return Status::Ok();
        AOMeta m;
        auto props_r = json::Parse(r.Text(2));
        // Props that do not decode become JSON null, in which Member finds nothing, so the object
        // gets "card_only" and both flags false. This differs from the time profiles, where
        // undecodable props close the object.
        const Json props = props_r.ok() ? *props_r : Json();
        m.identification_mode = ExtractIdentificationMode(props);
        m.deny_under_duress = ExtractPropFlag(props, "denyUnderDuress");
        m.use_production_calendar = ExtractPropFlag(props, "useProductionCalendar");
        const std::string def_text = text::TrimSpace(r.Text(3));
        if (!def_text.empty()) {
          auto def = json::Parse(def_text);
          // A type definition that does not parse fails the whole load, and with it the slice
          // build. The relevance check above limits this to types of objects the slice uses.
          if (!def.ok()) {
            return InvalidArgumentError(
                Sprintf("decode access_object_types.components_json for AO %lld: %s",
                        static_cast<long long>(id), def.status().message().c_str()));
          }
          // With a missing schema or one other than "aoType.v2", the fields taken from the
          // definition keep their defaults and runtime_handler stays empty.
          const Json* schema = Member(*def, "schema");
          if (schema != nullptr && schema->is_string() &&
              text::TrimSpace(schema->get<std::string>()) == "aoType.v2") {
            const Json* caps = Member(*def, "capabilities");
            if (caps != nullptr) {
              m.semantic = TrimLowerText(Member(*caps, "semantic"));
              m.passage_sides = TrimLowerText(Member(*caps, "passageSides"));
              m.confirmed_passage = JsonTrue(Member(*caps, "confirmedPassage"));
              m.mode_model = TrimLowerText(Member(*caps, "modeModel"));
              if (const Json* f = Member(*caps, "features")) {
                // The flags are filled by position, so this list has to follow the declaration
                // order in AOFeatures. Swapping two lines would still compile and silently
                // exchange the flags.
                m.features = {JsonTrue(Member(*f, "accessSchedule")),
                              JsonTrue(Member(*f, "productionCalendar")),
                              JsonTrue(Member(*f, "antiPassback")),
                              JsonTrue(Member(*f, "conditionalAccess")),
                              JsonTrue(Member(*f, "componentScopedGrants")),
                              JsonTrue(Member(*f, "videoJournal")),
                              JsonTrue(Member(*f, "operatorSessions"))};
              }
            }
            // Worked out even when the definition has no capabilities: mode_model is then empty
            // and the object's own type decides the handler.
            m.runtime_handler = RuntimeHandlerFromAOCaps(m.mode_model, r.Text(1));
          }
        }
        // Every relevant object found gets an entry, even one made of defaults only, unlike the
        // time profiles.
        out[id] = std::move(m);
        return Status::Ok();
      });
  if (!st.ok()) return st;
  return out;
}

Result<std::map<std::string, std::string>> LoadProductionCalendarDays(db::Store* hw, int year) {
  std::map<std::string, std::string> out;
  if (hw == nullptr) return out;
  ACS_ASSIGN_OR_RETURN(
      auto row,
      hw->QueryRow("SELECT days_json FROM production_calendars WHERE year=?;", {int64_t{year}}));
  // No row, a NULL column and a blank text all mean a year without marked days. The order of the
  // tests matters: the row must exist before its column is looked at.
  if (!row || row->IsNull(0) || text::TrimSpace(row->Text(0)).empty()) return out;
  auto days = json::Parse(row->Text(0));
  // The JSON text "null" ends here too: it decodes, but it is not an object, so it is an error and
  // not an empty calendar.
  if (!days.ok() || !days->is_object()) {
    return InvalidArgumentError(
        Sprintf("decode production_calendars(%d).days_json: %s", year,
                days.ok() ? "not an object of texts" : days.status().message().c_str()));
  }
  for (const auto& [date, type] : days->items()) {
    // One day with a value that is not a text refuses the whole year. The keys are not checked as
    // dates; one spelled differently from the window's dates is simply never looked up.
    if (!type.is_string()) {
      return InvalidArgumentError(Sprintf(
          "decode production_calendars(%d).days_json: day %s is not a text", year, date.c_str()));
    }
    out[date] = type.get<std::string>();
  }
  return out;
}

Result<std::vector<CalendarDay>> BuildProductionCalendarWindowAt(db::Store* hw,
                                                                 Clock::time_point now) {
  const std::string today = LocalDate(now);
  const int64_t day = *DateDayNumber(today);
  std::vector<CalendarDay> out;
  std::map<int, std::map<std::string, std::string>> years;
  // Five days with today in the middle. Counting in day numbers carries the window over month and
  // year ends: for 2025-01-01 it runs from 2024-12-30 to 2025-01-03.
  for (int64_t off = -2; off <= 2; ++off) out.push_back({DateFromDayNumber(day + off), ""});
  for (const auto& d : out)
    years.emplace(std::stoi(d.date.substr(0, 4)), std::map<std::string, std::string>{});
  if (hw != nullptr) {
    // `years` holds each year of the window once, since emplace ignores repeats, so there is one
    // query, or two around New Year. An error in either year fails the whole window. Without a
    // hardware store the maps stay empty and all five days become "workday".
    for (auto& [year, days] : years) {
      ACS_ASSIGN_OR_RETURN(days, LoadProductionCalendarDays(hw, year));
    }
  }
  for (auto& d : out) {
    const auto& days = years[std::stoi(d.date.substr(0, 4))];
    auto it = days.find(d.date);
    d.type = NormalizeProductionCalendarDayType(it == days.end() ? "" : it->second);
  }
  return out;
}

// ---- the build ----

namespace {

// The verification flags column: a JSON list of texts; anything else gives no flags.
std::vector<std::string> SliceFlags(const db::RowView& r, size_t at) {
  std::vector<std::string> out;
  if (r.IsNull(at)) return out;
  std::string scratch;
  const std::string_view text = r.TextView(at, &scratch);
  // The common empty list is answered without running the parser.
  if (text.empty() || text == "[]") return out;
  auto j = json::Parse(text);
  if (!j.ok() || !j->is_array()) return out;
  for (const auto& e : *j) {
    // Elements that are not texts are skipped without dropping the others: `["a", 1, "b"]` gives
    // "a" and "b".
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The slice's rows are read in place (RowView): each text is copied once, into the model, into
// the room a text of the row before held when there is one.
void ReadOptText(const db::RowView& r, size_t at, std::optional<std::string>* out) {
  // NULL stays distinct from an empty text. Resetting also gives up the room of the text held
  // before, while the path below writes over an existing string in place.
  if (r.IsNull(at)) return out->reset();
  if (!out->has_value()) out->emplace();
  r.AssignText(at, &**out);
}

// The row at `n` of `rows` (n at most its size): the row a build before left there, whose texts
// and lists keep their room for the reader, which writes every field of it anew, or a new one.
// The reader ends with `rows` cut to the rows it read (KeepRows).
template <typename T>
T& RowAt(std::vector<T>& rows, size_t n) {
  // A row taken from an earlier build still holds its old values, so a reader that skips a field
  // leaks data from another row. The reference is good until the next call that appends, which may
  // move the rows.
  return n < rows.size() ? rows[n] : rows.emplace_back();
}
template <typename T>
void KeepRows(std::vector<T>& rows, size_t n) {
  // Cuts but never grows: five rows left from before and three read now leave three, while an `n`
  // above the size changes nothing.
  if (n < rows.size()) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(n), rows.end());
}

std::optional<int64_t> ReadOptInt(const db::RowView& r, size_t at) {
  if (r.IsNull(at)) return std::nullopt;
  return r.Int(at);
}

// Room for the rows of a table read whole, so that the list grows without moving its rows (a
// hint: rows added meanwhile only make it grow once more).
template <typename T>
void ReserveRows(db::Store& db, const char* table, std::vector<T>* out) {
  // The table name goes into the SQL text as it is, so callers pass literals. A failed count is
  // ignored because it costs only the reservation.
  auto n = db.QueryRow(std::string("SELECT COUNT(*) FROM ") + table);
  if (n.ok() && n->has_value()) out->reserve(static_cast<size_t>((*n)->Int(0)));
}

// The persons' factor lists are left as they were, to ReadSliceAuthFactors.
Status ReadSlicePersons(db::Store& db, std::vector<SlicePerson>* out) {
  // The query's order by person_id is relied on later: IdCursor matches the factors against this
  // list, and the build finds pass owners in it by binary search.
  ReserveRows(db, "persons", out);
  size_t n = 0;
  Status st = db.QueryEach(
      "SELECT person_id, state, display_name, kind, requires_escort, can_escort FROM persons ORDER "
      "BY person_id;",
      {}, [&](const db::RowView& r) {
        SlicePerson& p = RowAt(*out, n++);
        p.person_id = r.Int(0);
        r.AssignText(1, &p.state);
        r.AssignText(2, &p.display_name);
        r.AssignText(3, &p.kind);
        p.requires_escort = r.Int(4) != 0;
        p.can_escort = r.Int(5) != 0;
        return Status::Ok();
      });
  // The cut happens before the status is returned, so even a read that failed midway leaves no
  // rows of the earlier build behind.
  KeepRows(*out, n);
  return st;
}

Status ReadSliceIdentifiers(db::Store& db, std::vector<SliceIdentifier>* out) {
  ReserveRows(db, "identifiers", out);
  size_t n = 0;
  Status st = db.QueryEach(
      "SELECT identifier_id, person_id, state, type, code, kind, verification_flags_json, "
      "valid_from, valid_to FROM identifiers ORDER BY identifier_id;",
      {}, [&](const db::RowView& r) {
        SliceIdentifier& d = RowAt(*out, n++);
        d.identifier_id = r.Int(0);
        // An identifier without an owner keeps an empty person_id, not 0.
        d.person_id = ReadOptInt(r, 1);
        r.AssignText(2, &d.state);
        r.AssignText(3, &d.type);
        r.AssignText(4, &d.code);
        r.AssignText(5, &d.kind);
        d.verification_flags = SliceFlags(r, 6);
        ReadOptText(r, 7, &d.valid_from);
        ReadOptText(r, 8, &d.valid_to);
        return Status::Ok();
      });
  KeepRows(*out, n);
  return st;
}

Status ReadSlicePasses(db::Store& db, std::vector<SlicePass>* out) {
  ReserveRows(db, "passes", out);
  size_t n = 0;
  Status st = db.QueryEach(
      "SELECT pass_id, person_id, state, number, valid_from, valid_to, time_mode, ignore_time, "
      "quota, remaining_uses, escort_host_person_id FROM passes ORDER BY pass_id;",
      {}, [&](const db::RowView& r) {
        SlicePass& p = RowAt(*out, n++);
        p.pass_id = r.Int(0);
        p.person_id = r.Int(1);
        r.AssignText(2, &p.state);
        ReadOptText(r, 3, &p.number);
        ReadOptText(r, 4, &p.valid_from);
        ReadOptText(r, 5, &p.valid_to);
        r.AssignText(6, &p.time_mode);
        p.ignore_time = r.Int(7) != 0;
        // An empty quota, use count or escort host is kept apart from a stored 0.
        p.quota = ReadOptInt(r, 8);
        p.remaining_uses = ReadOptInt(r, 9);
        p.escort_host_person_id = ReadOptInt(r, 10);
        return Status::Ok();
      });
  KeepRows(*out, n);
  return st;
}

// Walks rows ordered by id beside a vector ordered by the same id: each step moves forward only.
template <typename T>
class IdCursor {
 public:
  // Both the vector and the sequence of ids asked for must ascend. The vector must not grow or be
  // reordered while pointers from Find are in use.
  IdCursor(std::vector<T>& items, int64_t T::*id) : items_(items), id_(id) {}
  // The item of `id`, or nullptr when there is none.
  T* Find(int64_t id) {
    while (at_ < items_.size() && items_[at_].*id_ < id) ++at_;
    // The position stays on the item it found, so several rows with the same id, such as two
    // factors of one person, get the same item. An id smaller than one already passed gives
    // nullptr.
    return at_ < items_.size() && items_[at_].*id_ == id ? &items_[at_] : nullptr;
  }
  // `item` has to come from Find on this cursor; the index then serves lists kept beside the
  // vector, such as the grants beside the passes.
  size_t Index(const T* item) const { return static_cast<size_t>(item - items_.data()); }

 private:
  std::vector<T>& items_;
  int64_t T::*id_;
  size_t at_ = 0;
};

// Factors of persons outside the list are never handed out: only listed persons get them.
// Each person's list is written over from its start (`read` counts the rows it took) and then cut.
Status ReadSliceAuthFactors(db::Store& db, std::vector<SlicePerson>& persons) {
  IdCursor<SlicePerson> cursor(persons, &SlicePerson::person_id);
  std::vector<uint32_t> read(persons.size());
  Status st = db.QueryEach(
      "SELECT person_id, factor_type, algorithm, verifier, salt, status, pin_length FROM "
      "person_auth_factors ORDER BY person_id, factor_type;",
      {}, [&](const db::RowView& r) {
        SlicePerson* p = cursor.Find(r.Int(0));
        if (p == nullptr) return Status::Ok();
        // The counter picks the next slot in this person's list and then moves on, so a person's
        // first factor overwrites slot 0, the second slot 1.
        AuthFactorRow& f = RowAt(p->auth_factors, read[cursor.Index(p)]++);
        r.AssignText(1, &f.factor_type);
        r.AssignText(2, &f.algorithm);
        r.AssignText(3, &f.verifier);
        r.AssignText(4, &f.salt);
        r.AssignText(5, &f.status);
        f.updated_at.clear();  // not read
        f.pin_length = r.Int(6);
        return Status::Ok();
      });
  // Lists belong to positions, not to persons. If position 0 held a person with two factors before
  // and now holds one with none, read[0] is 0 and both old factors go; without this cut they would
  // pass to the new person.
  for (size_t i = 0; i < persons.size(); ++i) KeepRows(persons[i].auth_factors, read[i]);
  return st;
}

// The identifiers of each pass, into `grants` (sized beside the passes).
Status ReadSlicePassIdentifiers(db::Store& db, std::vector<SlicePass>& passes,
                                std::vector<PassGrants>* grants) {
  // Surplus entries go first, the kept ones are emptied, and the resize at the end adds blank
  // ones, so `grants` matches `passes` index for index.
  KeepRows(*grants, passes.size());
  for (PassGrants& g : *grants) {
    // Each list of PassGrants is cleared by name. A list added to the struct needs its line here,
    // or a rebuild would hand a pass the grants of whichever pass held this position before.
    g.identifier_ids.clear();
    g.access_object_ids.clear();
    g.components.clear();
    g.tags.clear();
    g.tag_classes.clear();
    g.routes.clear();
  }
  grants->resize(passes.size());
  IdCursor<SlicePass> cursor(passes, &SlicePass::pass_id);
  return db.QueryEach(
      "SELECT pass_id, identifier_id FROM pass_identifiers ORDER BY pass_id, identifier_id;", {},
      [&](const db::RowView& r) {
        // Links of a pass missing from the list are dropped; such a pass can appear when it is
        // added after the passes were read.
        if (SlicePass* p = cursor.Find(r.Int(0)))
          (*grants)[cursor.Index(p)].identifier_ids.push_back(r.Int(1));
        return Status::Ok();
      });
}

}  // namespace

namespace {

// A fresh slice in `slice`, keeping only the room of its row lists and the chunks of its text.
// The rows themselves are kept too, each with the room of its texts and lists, for the readers to
// write over (RowAt): a rebuild of the same rows then takes no memory row by row.
void ResetKeepingRoom(PermSlice& slice) {
  // Whatever is not moved over below starts from its default, so maps, settings and the content
  // hash of the old slice cannot reach the new one.
  PermSlice next;
  auto keep_room = [](auto& from, auto& to) {
    from.clear();
    to = std::move(from);
  };
  // These rows still carry the old slice's values. Until their readers have written and cut them,
  // the slice mixes old and new, which is why a failed build leaves no usable document.
  next.identifiers = std::move(slice.identifiers);
  keep_room(slice.identifiers_by_code, next.identifiers_by_code);
  next.persons = std::move(slice.persons);
  next.passes = std::move(slice.passes);
  next.grants = std::move(slice.grants);
  next.person_to_pass = std::move(slice.person_to_pass);
  keep_room(slice.person_text_order, next.person_text_order);
  keep_room(slice.pass_text_order, next.pass_text_order);
  // The text of the last sealed slice becomes spare storage. When there is none, for example after
  // a build that failed before sealing, the chunks already spare are carried on instead.
  next.spare_text = std::move(slice.hash_form);
  if (next.spare_text.empty()) next.spare_text = std::move(slice.spare_text);
  slice = std::move(next);
}

}  // namespace

Result<PermSlice> BuildPermSlice(const Store& s, const std::string& serial, Clock::time_point now) {
  PermSlice out;
  // Starts from an empty slice, so there is no room to reuse; callers that rebuild repeatedly gain
  // from passing their old slice to BuildPermSliceInto.
  ACS_RETURN_IF_ERROR(BuildPermSliceInto(s, serial, now, &out));
  return out;
}

Status BuildPermSliceInto(const Store& s, const std::string& serial, Clock::time_point now,
                          PermSlice* into) {
  ResetKeepingRoom(*into);
  PermSlice& out = *into;
  db::Store& db = *s.db;
  db::Store* hw = s.hw.get();
  out.controller_serial = serial;
  // Read before the rows, with no transaction around both: a change landing in between may show in
  // the rows under the older number. Read last, the number could stand for a change the rows lack.
  ACS_ASSIGN_OR_RETURN(out.version, CurrentPermVersion(db));
  {
    // The large reads run side by side, each on a connection of its own: persons with their
    // factors here, identifiers and passes with their identifier links on two helpers.
    Status identifiers_read, passes_read;
    // The helpers write to separate members of `out` and to a status of their own, so they need no
    // lock among themselves.
    std::thread identifiers_reader(
        [&] { identifiers_read = ReadSliceIdentifiers(db, &out.identifiers); });
    std::thread passes_reader([&] {
      passes_read = ReadSlicePasses(db, &out.passes);
      // The links need the finished pass list, both to size the grants and to match ids, so they
      // are read after it on the same thread.
      if (passes_read.ok()) passes_read = ReadSlicePassIdentifiers(db, out.passes, &out.grants);
    });
    Status persons_read = ReadSlicePersons(db, &out.persons);
    if (persons_read.ok()) persons_read = ReadSliceAuthFactors(db, out.persons);
    // Both joins come before any status is checked: returning with a thread still joinable would
    // end the process, and the helpers refer to locals of this function.
    identifiers_reader.join();
    passes_reader.join();
    ACS_RETURN_IF_ERROR(persons_read);
    ACS_RETURN_IF_ERROR(identifiers_read);
    ACS_RETURN_IF_ERROR(passes_read);
  }
  out.generated_at = text::FormatRFC3339(now);

  std::vector<int64_t> person_ids;  // ascending, as the persons are read
  person_ids.reserve(out.persons.size());
  std::vector<bool> archived(out.persons.size());
  // Also removes entries an earlier build appended for owners missing from its person list. Up to
  // the sort below, entry i belongs to person i.
  KeepRows(out.person_to_pass, out.persons.size());
  for (size_t i = 0; i < out.persons.size(); ++i) {
    const SlicePerson& p = out.persons[i];
    person_ids.push_back(p.person_id);
    auto& [person, passes] = RowAt(out.person_to_pass, i);
    person = p.person_id;
    passes.clear();
    archived[i] = IsArchivedState(p.state);
  }

  // Identifiers by code (card codes compared in lower case, as readers report them). A key names
  // the one identifier that is not withdrawn; only withdrawn ones: the highest id. A key that two
  // identifiers still in use share names neither: the code reads as unknown until an operator
  // resolves it (such keys are logged at start).
  {
    std::vector<std::pair<std::string, size_t>> keyed;
    keyed.reserve(out.identifiers.size());
    for (size_t i = 0; i < out.identifiers.size(); ++i) {
      const SliceIdentifier& d = out.identifiers[i];
      // The type is part of the key, so equal codes of different types do not collide. For a card
      // type the code "AB12" gives a key ending in "|ab12"; other types keep their case.
      keyed.emplace_back(NormalizeIdentifierType(d.type) + "|" +
                             (IsCardType(d.type) ? text::ToLower(d.code) : d.code),
                         i);
    }
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    // The sort has to be stable, since the choice within a key relies on equal keys staying in id
    // order. Input already in order skips it.
    if (!std::is_sorted(keyed.begin(), keyed.end(), by_key))
      std::stable_sort(keyed.begin(), keyed.end(), by_key);
    for (size_t at = 0; at < keyed.size();) {
      size_t end = at + 1;
      while (end < keyed.size() && keyed[end].first == keyed[at].first) ++end;
      // Within a key the rows keep id order.
      size_t chosen = keyed[end - 1].second, in_use = 0;
      // For ids 3 withdrawn, 5 active and 9 withdrawn, the choice starts at 9, moves to 5, and
      // in_use is 1. With all three withdrawn it stays at 9. With two active, in_use is 2 and the
      // key is left out.
      for (size_t k = at; k < end; ++k) {
        if (out.identifiers[keyed[k].second].state != "withdrawn") {
          chosen = keyed[k].second;
          ++in_use;
        }
      }
      // The stored value is an index into out.identifiers, so that list must not be reordered
      // after this point. Runs are visited in key order, which keeps the result ascending.
      if (in_use <= 1) out.identifiers_by_code.emplace_back(std::move(keyed[at].first), chosen);
      at = end;
    }
  }

  ACS_ASSIGN_OR_RETURN(auto valid_aos, LoadValidAccessObjectIDSet(hw, serial));
  ACS_ASSIGN_OR_RETURN(auto valid_tags, LoadValidTagSet(hw, serial));
  ACS_ASSIGN_OR_RETURN(auto tag_links, LoadAllPassTagLinks(db));
  ACS_ASSIGN_OR_RETURN(auto tag_classes, LoadAllPassTagAccessClasses(db));
  ACS_ASSIGN_OR_RETURN(auto route_links, LoadAllPassRouteLinks(&db));

  // Owners: persons are in id order; a pass whose owner went between the reads keeps its key.
  std::vector<bool> pass_archived(out.passes.size());
  std::map<int64_t, std::vector<int64_t>> orphans;
  for (size_t i = 0; i < out.passes.size(); ++i) {
    const SlicePass& p = out.passes[i];
    auto owner =
        std::lower_bound(out.persons.begin(), out.persons.end(), p.person_id,
                         [](const SlicePerson& a, int64_t id) { return a.person_id < id; });
    if (owner != out.persons.end() && owner->person_id == p.person_id) {
      const size_t at = static_cast<size_t>(owner - out.persons.begin());
      // Passes are visited in id order, so each person's list comes out ascending without a sort.
      out.person_to_pass[at].second.push_back(p.pass_id);
      pass_archived[i] = archived[at];
    } else {
      orphans[p.person_id].push_back(p.pass_id);
    }
  }
  // Appended and sorted only after the loop, because the loop addresses person_to_pass by the
  // person's position. The ids added here are not in the person list, so none appears twice.
  if (!orphans.empty()) {
    for (auto& [id, passes] : orphans) out.person_to_pass.emplace_back(id, std::move(passes));
    std::sort(out.person_to_pass.begin(), out.person_to_pass.end());
  }

  {
    // A blacklisted owner is granted nothing, whatever the pass says.
    IdCursor<SlicePass> cursor(out.passes, &SlicePass::pass_id);
    ACS_RETURN_IF_ERROR(
        db.QueryEach("SELECT pass_id, access_object_id, components_json FROM pass_access_objects "
                     "ORDER BY pass_id, access_object_id;",
                     {}, [&](const db::RowView& r) {
                       SlicePass* p = cursor.Find(r.Int(0));
                       if (p == nullptr) return Status::Ok();
                       const size_t i = cursor.Index(p);
                       const int64_t ao = r.Int(1);
                       // A link to an object that is not among this controller's valid ones is
                       // dropped here, so the grants name only objects of this controller.
                       if (pass_archived[i] || !valid_aos.count(ao)) return Status::Ok();
                       PassGrants& g = out.grants[i];
                       g.access_object_ids.push_back(ao);
                       if (!r.IsNull(2)) {
                         std::optional<std::string> column;
                         ReadOptText(r, 2, &column);
                         auto scope = ParseComponentScope(column);
                         // An empty scope adds no entry: the object is then listed in
                         // access_object_ids without a component restriction beside it.
                         if (!scope.empty()) g.components.emplace_back(ao, std::move(scope));
                       }
                       return Status::Ok();
                     }));
  }
  for (size_t i = 0; i < out.passes.size(); ++i) {
    const int64_t pass_id = out.passes[i].pass_id;
    PassGrants& g = out.grants[i];
    // The lists were emptied by ReadSlicePassIdentifiers, so skipping the pass leaves its tags and
    // routes empty.
    if (pass_archived[i]) continue;
    if (auto it = tag_links.find(pass_id); it != tag_links.end()) {
      const auto* classes = tag_classes.count(pass_id) ? &tag_classes[pass_id] : nullptr;
      std::set<std::string> seen;
      for (const auto& tag : it->second) {
        std::string key = TagMatchKey(tag);
        // Two links spelled "Office" and " office " share one key; the first one met supplies the
        // tag and its access classes, the second is skipped.
        if (!valid_tags.keys.count(key) || !seen.insert(key).second) continue;
        g.tags.push_back(key);
        if (classes != nullptr) {
          // The classes are looked up under the link's trimmed spelling with its case kept, but
          // stored under the match key that the rest of the slice uses.
          if (auto c = classes->find(text::TrimSpace(tag)); c != classes->end())
            g.tag_classes[key] = c->second;
        }
      }
    }
    // The routes can be moved out because pass ids are unique, so no later pass asks for this
    // entry.
    if (auto it = route_links.find(pass_id); it != route_links.end())
      g.routes = std::move(it->second);
  }

  ACS_ASSIGN_OR_RETURN(out.tag_to_aos, LoadTagToAccessObjectIDs(hw, serial));
  ACS_ASSIGN_OR_RETURN(out.ao_routes, LoadAccessObjectRoutes(hw, serial));
  ACS_ASSIGN_OR_RETURN(out.ao_presence, LoadAccessObjectPresence(hw, serial));

  // Collects the objects whose profiles and metadata are worth loading: those granted directly,
  // through a tag or through a route. It has to follow the grants and the tag, route and presence
  // maps it reads.
  std::set<int64_t> relevant;
  for (const auto& g : out.grants) {
    relevant.insert(g.access_object_ids.begin(), g.access_object_ids.end());
    for (const auto& t : g.tags) {
      if (auto it = out.tag_to_aos.find(t); it != out.tag_to_aos.end())
        relevant.insert(it->second.begin(), it->second.end());
    }
    for (const auto& r : g.routes) {
      if (auto it = out.ao_routes.find(r); it != out.ao_routes.end())
        relevant.insert(it->second.begin(), it->second.end());
    }
  }
  // Objects of presence zones are added whether or not any pass reaches them.
  for (const auto& [zone, ids] : out.ao_presence) relevant.insert(ids.begin(), ids.end());

  ACS_ASSIGN_OR_RETURN(out.time_profiles, LoadAccessObjectTimeProfiles(hw, serial, relevant));
  ACS_ASSIGN_OR_RETURN(out.ao_meta, LoadAccessObjectMeta(hw, serial, relevant));
  ACS_ASSIGN_OR_RETURN(out.calendar, BuildProductionCalendarWindowAt(hw, now));

  ACS_ASSIGN_OR_RETURN(out.ao_perimeters, LoadAccessObjectPerimeters(hw, serial));
  ACS_ASSIGN_OR_RETURN(out.perimeters, LoadPerimeterPolicies(&db));
  ACS_ASSIGN_OR_RETURN(out.conditions, LoadConditionPolicies(&db));
  ACS_ASSIGN_OR_RETURN(out.condition_badges, LoadAccessObjectConditionBadges(hw, serial));
  ACS_ASSIGN_OR_RETURN(out.quota_rules, LoadQuotaRulePolicies(&db));
  ACS_ASSIGN_OR_RETURN(out.ao_quota_spend, LoadAccessObjectQuotaBadges(hw, serial));
  ACS_ASSIGN_OR_RETURN(out.routes, LoadRoutePolicies(&db));
  ACS_ASSIGN_OR_RETURN(out.presence_zones, LoadPresenceZonePolicies(&db));
  ACS_ASSIGN_OR_RETURN(out.person_presence, LoadAllPersonPresenceZones(&db, &person_ids));

  // The orders must be ready before sealing, because the writer walks persons and passes by them.
  // After sealing, no member of the document's body may change: the reply reuses the sealed text,
  // and the hash would no longer match.
  OrderForWriting(out);
  SealPermSlice(out);
  return Status::Ok();
}

}  // namespace acs::permapi
