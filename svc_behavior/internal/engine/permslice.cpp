/*
 * Turns the JSON text or tree of a permission slice into a PermSlice, along two paths that feed
 * the same SliceBuilder. ParsePermSliceText streams the text through SliceReader, which hands over
 * each map member once it is complete; ParsePermSlice walks a finished tree. The stream path falls
 * back to the tree when a map names a member twice. Both take the known maps and the shape of
 * their members from kSections, so they agree on what is read and what is ignored. Finish comes
 * last and once: it reports a bad time profile, or seals the tables and moves the slice out.
 */
#include "svc_behavior/internal/engine/permslice.h"

#include <unordered_set>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior::engine {

namespace {

using json::Json;

// A missing key, or an obj that is no object, gives one shared null, so callers can test the type
// of the result without checking first. Otherwise the reference points into obj and lasts no
// longer than it does.
const json::Json& Member(const json::Json& obj, const char* key) {
  static const json::Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string Str(const json::Json& obj, const char* key) { return MemberText(obj, key); }
std::optional<int64_t> OptInt(const json::Json& obj, const char* key) {
  return MemberOptInt(obj, key);
}
int64_t Int(const json::Json& obj, const char* key) { return MemberInt(obj, key); }

// Just a JSON true counts: the number 1 or the text "true" reads as false.
bool Bool(const json::Json& obj, const char* key) {
  const json::Json& v = Member(obj, key);
  return v.is_boolean() && v.get<bool>();
}

// Turns a member name into a numeric id. Callers drop the entry on nullopt, so one odd name costs
// that entry and not the slice.
std::optional<int64_t> IdKey(const std::string& key) {
  auto v = text::ParseInt64(key);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// A list element as the slice reads it: a number truncated toward zero.
int64_t ListNumber(const json::Json& e) {
  // 3.9 becomes 3 and -3.9 becomes -3.
  return e.is_number_integer() ? e.get<int64_t>() : static_cast<int64_t>(e.get<double>());
}

// Elements that are not numbers are left out, so [1, "2", 3.7] gives 1 and 3. A value that is no
// array gives an empty list, and the entry is still stored with it. SliceReader must give the same
// result for the same text.
std::vector<int64_t> IntList(const json::Json& v) {
  std::vector<int64_t> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_number()) out.push_back(ListNumber(e));
  return out;
}

std::vector<std::string> StrList(const json::Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

TimeProfiles ProfilesOf(const json::Json& v) {
  return {Str(v, "normal"), Str(v, "short"), Str(v, "extended")};
}

// The maps of the slice: every member of one of them is read alone, as a list of numbers, a list
// of names or a small value of its own.
enum class Section {
  kIdentifiers,
  kPersons,
  kPasses,
  kPersonToPasses,
  kPassToIdentifiers,
  kPassToObjects,
  kPassToComponents,
  kPassToTags,
  kPassRoutes,
  kPassTagClasses,
  kTagToObjects,
  kObjectRoutes,
  kObjectMeta,
  kObjectPerimeters,
  kObjectConditionSets,
  kObjectConditionAbsent,
  kObjectConditionPresent,
  kObjectQuotaSpend,
  kPersonPresence,
  kObjectPresence,
  kPerimeters,
  kConditions,
};
// Selects the builder method that takes a member: Value gets a small tree, Numbers and Names get a
// finished list.
enum class Shape { kValue, kNumbers, kNames };

struct SectionName {
  const char* name;
  Section section;
  Shape shape;
};

// The shape here must match the switch that handles the section in SliceBuilder. A section marked
// kNumbers but handled in Names would reach the default branch of Numbers and its members would
// vanish without an error.
constexpr SectionName kSections[] = {
    {"identifiersByCode", Section::kIdentifiers, Shape::kValue},
    {"personsById", Section::kPersons, Shape::kValue},
    {"passesById", Section::kPasses, Shape::kValue},
    {"personToPassIds", Section::kPersonToPasses, Shape::kNumbers},
    {"passToIdentifierIds", Section::kPassToIdentifiers, Shape::kNumbers},
    {"passToAccessObjectIds", Section::kPassToObjects, Shape::kNumbers},
    {"passToAccessObjectComponents", Section::kPassToComponents, Shape::kNumbers},
    {"passToTagIds", Section::kPassToTags, Shape::kNames},
    {"passRoutes", Section::kPassRoutes, Shape::kNames},
    {"passTagAccessClasses", Section::kPassTagClasses, Shape::kValue},
    {"tagToAccessObjectIds", Section::kTagToObjects, Shape::kNumbers},
    {"aoRoutes", Section::kObjectRoutes, Shape::kNumbers},
    {"aoMeta", Section::kObjectMeta, Shape::kValue},
    {"aoPerimeters", Section::kObjectPerimeters, Shape::kNames},
    {"aoConditionSets", Section::kObjectConditionSets, Shape::kNames},
    {"aoConditionRequiresAbsent", Section::kObjectConditionAbsent, Shape::kNames},
    {"aoConditionRequiresPresent", Section::kObjectConditionPresent, Shape::kNames},
    {"aoQuotaSpend", Section::kObjectQuotaSpend, Shape::kNames},
    {"personPresence", Section::kPersonPresence, Shape::kNames},
    {"aoPresence", Section::kObjectPresence, Shape::kNumbers},
    {"perimeters", Section::kPerimeters, Shape::kValue},
    {"conditions", Section::kConditions, Shape::kValue},
};

// The match is exact, case included. The result points into the constant table, so SliceReader can
// hold on to it between events.
const SectionName* SectionNamed(std::string_view key) {
  for (const auto& s : kSections)
    if (key == s.name) return &s;
  return nullptr;
}

// The members read whole outside the maps.
bool IsTopValue(std::string_view key) {
  // A name added here also needs a branch in Top, or its value is built and then ignored.
  return key == "schema" || key == "controllerSerial" || key == "version" ||
         key == "accessObjectTimeProfiles" || key == "productionCalendarWindow";
}

// Builds the slice from its members in document order. A map's members are applied one by one,
// a later one for the same entry replacing the earlier; a map or a member named again replaces
// what it held.
class SliceBuilder {
 public:
  // Called as soon as a map's name is seen, before its value is known. A map given again as null
  // therefore ends up empty instead of keeping its earlier members.
  void BeginSection(Section section) {
    switch (section) {
      case Section::kIdentifiers: return s_.identifiers_by_code.clear();
      case Section::kPersons: return s_.persons.clear();
      case Section::kPasses: return s_.passes.clear();
      case Section::kPersonToPasses: return s_.person_to_pass_ids.clear();
      case Section::kPassToIdentifiers: return s_.pass_to_identifier_ids.clear();
      case Section::kPassToObjects: return s_.pass_to_access_object_ids.clear();
      case Section::kPassToComponents: return s_.pass_to_ao_components.clear();
      case Section::kPassToTags: return s_.pass_to_tag_ids.clear();
      case Section::kPassRoutes: return s_.pass_routes.clear();
      case Section::kPassTagClasses: return s_.pass_tag_access_classes.clear();
      case Section::kTagToObjects: return s_.tag_to_access_object_ids.clear();
      case Section::kObjectRoutes: return s_.ao_routes.clear();
      case Section::kObjectMeta: return s_.ao_meta.clear();
      case Section::kObjectPerimeters: return s_.ao_perimeters.clear();
      case Section::kObjectConditionSets: return s_.ao_condition_sets.clear();
      case Section::kObjectConditionAbsent: return s_.ao_condition_requires_absent.clear();
      case Section::kObjectConditionPresent: return s_.ao_condition_requires_present.clear();
      case Section::kObjectQuotaSpend: return s_.ao_quota_spend.clear();
      case Section::kPersonPresence: return s_.person_presence.clear();
      case Section::kObjectPresence: return s_.ao_presence.clear();
      case Section::kPerimeters: return s_.perimeters.clear();
      case Section::kConditions: return s_.conditions.clear();
    }
  }

  void Numbers(Section section, const std::string& k, std::vector<int64_t> v) {
    switch (section) {
      case Section::kPersonToPasses: return ById(s_.person_to_pass_ids, k, std::move(v));
      case Section::kPassToIdentifiers: return ById(s_.pass_to_identifier_ids, k, std::move(v));
      case Section::kPassToObjects: return ById(s_.pass_to_access_object_ids, k, std::move(v));
      // This map and the three below are keyed by the member's name as it stands, so names that
      // are not numbers are kept; the maps filled through ById drop them.
      case Section::kPassToComponents: s_.pass_to_ao_components[k] = std::move(v); return;
      case Section::kTagToObjects: s_.tag_to_access_object_ids[k] = std::move(v); return;
      case Section::kObjectRoutes: s_.ao_routes[k] = std::move(v); return;
      case Section::kObjectPresence: s_.ao_presence[k] = std::move(v); return;
      default: return;
    }
  }

  void Names(Section section, const std::string& k, std::vector<std::string> v) {
    switch (section) {
      case Section::kPassToTags: return ById(s_.pass_to_tag_ids, k, std::move(v));
      case Section::kPassRoutes: return ById(s_.pass_routes, k, std::move(v));
      case Section::kObjectPerimeters: return ById(s_.ao_perimeters, k, std::move(v));
      case Section::kObjectConditionSets: return ById(s_.ao_condition_sets, k, std::move(v));
      case Section::kObjectConditionAbsent:
        return ById(s_.ao_condition_requires_absent, k, std::move(v));
      case Section::kObjectConditionPresent:
        return ById(s_.ao_condition_requires_present, k, std::move(v));
      case Section::kObjectQuotaSpend: return ById(s_.ao_quota_spend, k, std::move(v));
      case Section::kPersonPresence: return ById(s_.person_presence, k, std::move(v));
      default: return;
    }
  }

  // Takes one member as a small tree. The tree is only read here, and whatever is needed is copied
  // out, because the reader discards it right after the call.
  void Value(Section section, const std::string& k, const json::Json& v) {
    switch (section) {
      case Section::kIdentifiers: return Identifier(k, v);
      case Section::kPersons: return Person(k, v);
      case Section::kPasses: return Pass(k, v);
      case Section::kPassTagClasses: return PassTagClasses(k, v);
      case Section::kObjectMeta: return ObjectMeta(k, v);
      case Section::kPerimeters: return PerimeterOf(k, v);
      case Section::kConditions:
        s_.conditions[k] =
            ConditionPolicy{Str(v, "label"), Int(v, "ttlSec"), Str(v, "setOn"), Str(v, "clearOn")};
        return;
      default: return;
    }
  }

  // A member outside the maps (IsTopValue).
  void Top(const std::string& key, const json::Json& v) {
    // A value of the wrong type resets the field to empty instead of leaving an earlier value in
    // place.
    if (key == "schema") s_.schema = v.is_string() ? v.get<std::string>() : "";
    if (key == "controllerSerial") s_.controller_serial = v.is_string() ? v.get<std::string>() : "";
    if (key == "version")
      s_.version = v.is_number_integer() ? v.get<int64_t>()
                   : v.is_number_float() ? static_cast<int64_t>(v.get<double>())
                                         : 0;
    if (key == "accessObjectTimeProfiles") Profiles(v);
    if (key == "productionCalendarWindow") {
      // Cleared even if the new value is no array. A day that is not an object still adds a pair
      // of empty texts, so the count of entries follows the array.
      s_.calendar_window.clear();
      if (v.is_array())
        for (const auto& day : v)
          s_.calendar_window.emplace_back(Str(day, "date"), Str(day, "type"));
    }
  }

  Result<PermSlice> Finish() {
    // The handlers return nothing, so a bad profile index found in Profiles surfaces here and
    // fails the whole slice.
    if (!profiles_error_.ok()) return profiles_error_;
    // Each table filled through Add needs its Seal here, after the last member has been applied; a
    // map changed to a FrozenMap has to join this list.
    s_.identifiers_by_code.Seal();
    s_.persons.Seal();
    s_.passes.Seal();
    s_.person_to_pass_ids.Seal();
    s_.pass_to_identifier_ids.Seal();
    s_.pass_to_access_object_ids.Seal();
    s_.pass_to_tag_ids.Seal();
    s_.pass_routes.Seal();
    // The slice is moved out, so the builder holds nothing useful afterwards.
    return std::move(s_);
  }

 private:
  // For ordinary maps, where assigning through the key makes a later member replace an earlier
  // one. For a FrozenMap the compiler picks the more specialised overload below, which appends
  // instead.
  template <class Map, class V>
  static void ById(Map& out, const std::string& k, V v) {
    if (auto id = IdKey(k)) out[*id] = std::move(v);
  }
  // A table kept whole: entries appended as they come, sorted once at Finish; each list holds
  // no spare room.
  template <class V>
  static void ById(runtime::FrozenMap<int64_t, std::vector<V>>& out, const std::string& k,
                   std::vector<V> v) {
    auto id = IdKey(k);
    if (!id) return;
    v.shrink_to_fit();
    out.Add(*id, std::move(v));
  }

  void Identifier(const std::string& k, const json::Json& v) {
    SliceIdentifier id;
    id.identifier_id = Int(v, "identifierId");
    id.person_id = OptInt(v, "personId");
    id.state = Str(v, "state");
    id.kind = Str(v, "kind");
    id.valid_from = Str(v, "validFrom");
    id.valid_to = Str(v, "validTo");
    // Only a key whose part before the first bar is exactly "card" is normalised: "card| AB12 " is
    // stored as "card|ab12", while another prefix, or a key without a bar, stays as written.
    // Lookups of a card must build their key with CardKey to match.
    auto bar = k.find('|');
    std::string key =
        bar != std::string::npos && k.compare(0, bar, "card") == 0 ? CardKey(k.substr(bar + 1)) : k;
    s_.identifiers_by_code.Add(std::move(key), std::move(id));
  }

  // The entry is filed under the member's name, while person_id comes from the field inside and is
  // 0 when that is missing; the two are not compared.
  void Person(const std::string& k, const json::Json& v) {
    auto key = IdKey(k);
    if (!key) return;
    SlicePerson p;
    p.person_id = Int(v, "personId");
    p.state = Str(v, "state");
    p.display_name = Str(v, "displayName");
    p.kind = Str(v, "kind");
    p.requires_escort = Bool(v, "requiresEscort");
    p.can_escort = Bool(v, "canEscort");
    // Factors are kept by their member name. One that is not an object is still stored, with empty
    // texts and a pinLength of 0.
    const json::Json& factors = Member(v, "authFactors");
    if (factors.is_object())
      for (auto f = factors.begin(); f != factors.end(); ++f)
        p.auth_factors[f.key()] =
            AuthFactor{Str(*f, "factorType"), Str(*f, "algorithm"), Str(*f, "verifier"),
                       Str(*f, "salt"),       Str(*f, "status"),    Int(*f, "pinLength")};
    s_.persons.Add(*key, std::move(p));
  }

  void Pass(const std::string& k, const json::Json& v) {
    auto key = IdKey(k);
    if (!key) return;
    SlicePass p;
    p.pass_id = Int(v, "passId");
    p.person_id = Int(v, "personId");
    p.state = Str(v, "state");
    p.number = Str(v, "number");
    p.valid_from = Str(v, "validFrom");
    p.valid_to = Str(v, "validTo");
    p.time_mode = Str(v, "timeMode");
    p.ignore_time = Bool(v, "ignoreTime");
    // Optional on purpose: a missing count stays apart from a count of 0, which Int would blur.
    // The escort host below works the same way.
    p.remaining_uses = OptInt(v, "remainingUses");
    p.escort_host_person_id = OptInt(v, "escortHostPersonId");
    s_.passes.Add(*key, std::move(p));
  }

  // Members that name the same pass add to its tags (a tag named again replaces its classes).
  void PassTagClasses(const std::string& k, const json::Json& v) {
    auto id = IdKey(k);
    if (!id || !v.is_object()) return;
    // The entry for the pass is created before its tags are read, so an empty object still leaves
    // the pass in the map.
    auto& tags = s_.pass_tag_access_classes[*id];
    for (auto t = v.begin(); t != v.end(); ++t) {
      auto& classes = tags[t.key()];
      // The tag was already entered above, so a tag whose value is no object is present even
      // though it brings no classes.
      if (!t.value().is_object()) continue;
      for (auto c = t.value().begin(); c != t.value().end(); ++c)
        if (c.value().is_string()) classes[c.key()] = c.value().get<std::string>();
    }
  }

  void ObjectMeta(const std::string& k, const json::Json& v) {
    auto id = IdKey(k);
    if (!id) return;
    AOMeta m;
    m.identification_mode = Str(v, "identificationMode");
    m.runtime_handler = Str(v, "runtimeHandler");
    m.mode_model = Str(v, "modeModel");
    m.use_production_calendar = Bool(v, "useProductionCalendar");
    m.deny_under_duress = Bool(v, "denyUnderDuress");
    s_.ao_meta[*id] = std::move(m);
  }

  void PerimeterOf(const std::string& k, const json::Json& v) {
    Perimeter p;
    p.mode = Str(v, "mode");
    p.repeat_entry_cooldown_sec = Int(v, "repeatEntryCooldownSec");
    p.auto_clear_after_sec = Int(v, "autoClearAfterSec");
    // Assigned only from a real boolean. Otherwise the default of the Perimeter type stands, where
    // the Bool helper would have forced false.
    const json::Json& deny = Member(v, "denyInternalExit");
    if (deny.is_boolean()) p.deny_internal_exit = deny.get<bool>();
    s_.perimeters[k] = std::move(p);
  }

  // Profiles are shared: "pool" lists them and "idx" maps a key to a place in the pool. With a
  // pool of two and idx {"7": 1}, key "7" gets the second profile. Both results are reset first,
  // so a repeated member also wipes the error of the one before it.
  void Profiles(const json::Json& profiles) {
    s_.time_profiles.clear();
    profiles_error_ = Status::Ok();
    if (!profiles.is_object()) return;
    const json::Json& pool = Member(profiles, "pool");
    // A pool that is missing or no array counts as size 0, so any idx entry then fails. A missing
    // idx is no error and leaves no profiles.
    size_t pool_size = pool.is_array() ? pool.size() : 0;
    const json::Json& idx = Member(profiles, "idx");
    if (!idx.is_object()) return;
    for (auto it = idx.begin(); it != idx.end(); ++it) {
      // An index that is not a number becomes -1 and is refused by the same check as a negative
      // one. With a pool of two, 0 and 1 pass and 2 fails.
      int64_t i = it.value().is_number() ? it.value().get<int64_t>() : -1;
      if (i < 0 || static_cast<size_t>(i) >= pool_size) {
        // All or nothing: the profiles already taken from this member are dropped when one index
        // is bad.
        s_.time_profiles.clear();
        profiles_error_ = InvalidArgumentError(
            Sprintf("permSlice timeProfile idx %lld out of range (pool=%zu) for key %s",
                    static_cast<long long>(i), pool_size, text::Quote(it.key()).c_str()));
        return;
      }
      s_.time_profiles[it.key()] = ProfilesOf(pool[static_cast<size_t>(i)]);
    }
  }

  PermSlice s_;
  Status profiles_error_;
};

// Reads the slice text as it arrives: the maps member by member (lists straight into the slice,
// other members as a small tree each), the few other members as small trees, anything else
// skipped. No tree of the whole document is built.
class SliceReader : public json::EventHandler {
 public:
  // Keeps a reference, so the builder must outlive the reader.
  explicit SliceReader(SliceBuilder& b) : b_(b) {}

  // A map member named twice within one map: the document is read again as a tree, which keeps
  // the first member's place and the last one's value.
  bool repeated() const { return repeated_; }
  bool top_is_object() const { return top_ == Top::kObject; }

  void Null() override { Scalar(json::Json(nullptr)); }
  void Bool(bool v) override { Scalar(json::Json(v)); }
  void Int(int64_t v) override {
    // Only elements directly in the member's array are taken. Inside the top object depth_ is 1,
    // inside the map 2, inside the list 3, so in [1, [2], 3] the inner 2 arrives at depth 4 and is
    // ignored, as IntList ignores it.
    if (mode_ == Mode::kNumbers && depth_ == list_depth_) return numbers_.push_back(v);
    Scalar(json::Json(v));
  }
  void Uint(uint64_t v) override {
    if (mode_ == Mode::kNumbers && depth_ == list_depth_)
      return numbers_.push_back(static_cast<int64_t>(v));
    Scalar(json::Json(v));
  }
  void Double(double v) override {
    if (mode_ == Mode::kNumbers && depth_ == list_depth_)
      return numbers_.push_back(static_cast<int64_t>(v));
    Scalar(json::Json(v));
  }
  void String(std::string&& v) override {
    if (mode_ == Mode::kNames && depth_ == list_depth_) return names_.push_back(std::move(v));
    Scalar(json::Json(std::move(v)));
  }
  // The same event means different things by place, so the order of the tests matters: a key
  // inside a tree being built is kept for Place, one inside a skipped value or a list is dropped,
  // and only then does depth tell a top member (1) from a map's member (2).
  void Key(std::string&& k) override {
    if (mode_ == Mode::kCapture && depth_ > capture_depth_) {
      capture_key_ = std::move(k);
      return;
    }
    if (mode_ != Mode::kNone) return;  // a key inside a skipped value or a listed member
    if (depth_ == 1) return TopKey(std::move(k));
    if (depth_ == 2 && section_) {
      entry_key_ = std::move(k);
      // Reading goes on after a repeat, but the flag stays set and ParsePermSliceText then throws
      // this result away.
      if (!seen_.insert(entry_key_).second) repeated_ = true;
      BeginEntry();
    }
  }
  void BeginObject() override { Open(json::Json::object()); }
  void BeginArray() override { Open(json::Json::array()); }
  void EndObject() override { Close(); }
  void EndArray() override { Close(); }

 private:
  enum class Top { kNone, kObject, kOther };
  // kSkip: inside a value nobody reads; kCapture: building a small tree; kNumbers, kNames: inside
  // a map member read as a list.
  enum class Mode { kNone, kSkip, kCapture, kNumbers, kNames };

  void TopKey(std::string&& k) {
    top_key_ = std::move(k);
    section_ = SectionNamed(top_key_);
    if (section_) {
      b_.BeginSection(section_->section);
      mode_ = Mode::kNone;  // an object opens the map, anything else is skipped
      // The map's name has been read but not its value; the next event at depth 1 decides whether
      // members follow.
      pending_section_ = true;
    } else if (IsTopValue(top_key_)) {
      StartCapture(1);
    } else {
      mode_ = Mode::kSkip;
      // The skipped value is over when an event brings the depth back to 1, be it a scalar or the
      // close of the outermost container.
      skip_depth_ = 1;
    }
  }

  // Prepares for the value of one map member. The value's first event arrives at depth 2, which is
  // what FinishList and the captures rely on.
  void BeginEntry() {
    switch (section_->shape) {
      case Shape::kValue: return StartCapture(2);
      case Shape::kNumbers: mode_ = Mode::kNumbers; break;
      case Shape::kNames: mode_ = Mode::kNames; break;
    }
    numbers_.clear();
    names_.clear();
    list_depth_ = -1;  // set when the member's value opens as an array
    list_is_array_ = false;
  }

  // The depth is that at which the value starts: 1 for a top member, 2 for a map's member.
  // FinishCapture uses it to choose between Top and Value.
  void StartCapture(int depth) {
    mode_ = Mode::kCapture;
    capture_depth_ = depth;
    capture_ = json::Json();
    stack_.clear();
  }

  // A scalar at the current place.
  void Scalar(json::Json v) {
    switch (mode_) {
      case Mode::kCapture:
        Place(std::move(v));
        // No open container means the scalar was the whole value, so the tree is complete.
        if (stack_.empty()) FinishCapture();
        return;
      case Mode::kNumbers:
      case Mode::kNames:
        // Ends the entry with an empty list, as ParsePermSlice would store it. Scalars deeper
        // down, of the wrong type for the list, fall through and are ignored.
        if (depth_ == capture_depth_list()) FinishList();  // the member's value is not a list
        return;
      case Mode::kNone:
        if (depth_ == 0) top_ = Top::kOther;
        if (pending_section_ && depth_ == 1)
          pending_section_ = false;  // a map that is not an object
        return;
      case Mode::kSkip:
        if (depth_ == skip_depth_) mode_ = Mode::kNone;
        return;
    }
  }

  void Open(json::Json empty) {
    // Here at is the depth of the container itself and depth_ that of its contents: the top object
    // goes from 0 to 1, a map from 1 to 2, a listed member's array from 2 to 3.
    const int at = depth_++;
    switch (mode_) {
      // The new container goes on the stack so that the values that follow land inside it.
      case Mode::kCapture: stack_.push_back(Place(std::move(empty))); return;
      case Mode::kNumbers:
      case Mode::kNames:
        // An object as the member's value, or an array nested in the list, does not match, so its
        // contents are not collected.
        if (at == capture_depth_list() && empty.is_array() && list_depth_ < 0) {
          list_depth_ = depth_;
          list_is_array_ = true;
        }
        return;
      case Mode::kSkip: return;
      case Mode::kNone:
        if (at == 0) {
          top_ = empty.is_object() ? Top::kObject : Top::kOther;
          // A top array is read through to its end without storing anything; ParsePermSliceText
          // reports it afterwards.
          if (top_ == Top::kOther) {
            mode_ = Mode::kSkip;
            skip_depth_ = 0;
          }
          return;
        }
        if (at == 1 && pending_section_) {
          pending_section_ = false;
          if (empty.is_object()) {
            // Repeats are counted within one map only. A whole map named again starts afresh here,
            // and BeginSection has already emptied what it held.
            seen_.clear();
            return;  // the map's members follow at depth 2
          }
          section_ = nullptr;
          mode_ = Mode::kSkip;
          skip_depth_ = 1;
        }
        return;
    }
  }

  void Close() {
    // Stepping down first gives the same at that Open saw for this container, so both can compare
    // with the same depths.
    const int at = --depth_;
    switch (mode_) {
      case Mode::kCapture:
        stack_.pop_back();
        if (stack_.empty()) FinishCapture();
        return;
      case Mode::kNumbers:
      case Mode::kNames:
        if (at == capture_depth_list()) FinishList();
        return;
      case Mode::kSkip:
        if (at == skip_depth_) mode_ = Mode::kNone;
        return;
      case Mode::kNone:
        // Mode kNone at depth 1 with a section still set can only be the close of the map itself,
        // as the members' own containers close in another mode.
        if (at == 1 && section_) {  // the map ends
          section_ = nullptr;
          seen_ = {};
        }
        return;
    }
  }

  // The depth at which a listed map member's value starts.
  static constexpr int capture_depth_list() { return 2; }

  // Hands the list over by move to avoid a copy. The vectors are then reset, as a moved-from
  // vector has no promised contents.
  void FinishList() {
    if (section_->shape == Shape::kNumbers) {
      b_.Numbers(section_->section, entry_key_,
                 list_is_array_ ? std::move(numbers_) : std::vector<int64_t>());
    } else {
      b_.Names(section_->section, entry_key_,
               list_is_array_ ? std::move(names_) : std::vector<std::string>());
    }
    numbers_ = {};
    names_ = {};
    mode_ = Mode::kNone;
  }

  // The builder gets the tree by reference and copies what it needs; the tree is then dropped so
  // that no more than one member's tree is held at a time.
  void FinishCapture() {
    mode_ = Mode::kNone;
    if (capture_depth_ == 1) {
      b_.Top(top_key_, capture_);
    } else {
      b_.Value(section_->section, entry_key_, capture_);
    }
    capture_ = json::Json();
  }

  // Puts a value into the tree being built (a repeated member keeps its place and takes the new
  // value, as the tree reader does); the place it went to.
  json::Json* Place(json::Json v) {
    if (stack_.empty()) {
      capture_ = std::move(v);
      return &capture_;
    }
    json::Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // One key is enough, since it is used as soon as its value begins. In {"a": {"b": 1}, "c": 2}
    // the key "a" has already made its slot when "b" overwrites it.
    json::Json& slot = (*top)[capture_key_];
    slot = std::move(v);
    return &slot;
  }

  SliceBuilder& b_;
  Top top_ = Top::kNone;
  Mode mode_ = Mode::kNone;
  int depth_ = 0;
  int skip_depth_ = 0;
  std::string top_key_;
  const SectionName* section_ = nullptr;
  bool pending_section_ = false;
  std::string entry_key_;
  std::unordered_set<std::string> seen_;
  bool repeated_ = false;
  // Capture.
  int capture_depth_ = 0;
  json::Json capture_;
  std::vector<json::Json*> stack_;
  std::string capture_key_;
  // Lists.
  int list_depth_ = -1;
  bool list_is_array_ = false;
  std::vector<int64_t> numbers_;
  std::vector<std::string> names_;
};

}  // namespace

// Numbers only: the text "5" gives nullopt, and 2.7 gives 2.
std::optional<int64_t> MemberOptInt(const json::Json& obj, const char* key) {
  const json::Json& v = Member(obj, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

// A missing member and a stored 0 look alike here; callers that must tell them apart use
// MemberOptInt.
int64_t MemberInt(const json::Json& obj, const char* key) {
  return MemberOptInt(obj, key).value_or(0);
}

// A number is not turned into text: 12 reads as empty, just like a missing member.
std::string MemberText(const json::Json& obj, const char* key) {
  const json::Json& v = Member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The one form in which card codes are stored: " AB12 " gives "card|ab12".
std::string CardKey(std::string_view code) { return "card|" + runtime::TrimLower(code); }

// Null when the object has no entry. The pointer leads into this slice, so it must not be kept
// beyond the slice's life.
const AOMeta* PermSlice::Meta(int64_t ao) const {
  auto it = ao_meta.find(ao);
  return it == ao_meta.end() ? nullptr : &it->second;
}

namespace {
constexpr const char* kNotAnObject = "json: cannot decode permission slice: not an object";
}  // namespace

Result<PermSlice> ParsePermSlice(const json::Json& doc) {
  if (!doc.is_object()) return InvalidArgumentError(kNotAnObject);
  SliceBuilder b;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const json::Json& v = it.value();
    if (const SectionName* section = SectionNamed(key)) {
      // Comes before the type check, so a map that is no object is emptied too, just as the stream
      // path does it.
      b.BeginSection(section->section);
      if (!v.is_object()) continue;
      for (auto m = v.begin(); m != v.end(); ++m) {
        switch (section->shape) {
          case Shape::kValue: b.Value(section->section, m.key(), m.value()); break;
          case Shape::kNumbers: b.Numbers(section->section, m.key(), IntList(m.value())); break;
          case Shape::kNames: b.Names(section->section, m.key(), StrList(m.value())); break;
        }
      }
    } else if (IsTopValue(key)) {
      b.Top(key, v);
    }
  }
  return b.Finish();
}

// Checks run in this order: a read error first, then the type of the top value, then repeats.
Result<PermSlice> ParsePermSliceText(std::string_view text) {
  SliceBuilder b;
  SliceReader reader(b);
  ACS_RETURN_IF_ERROR(json::ReadFirst(text, reader));
  if (!reader.top_is_object()) return InvalidArgumentError(kNotAnObject);
  if (reader.repeated()) {
    // The builder filled so far is abandoned. Streaming applied both members of the same name, and
    // PassTagClasses would have merged them: tags "A" and then "B" for pass 5 would leave both,
    // where the tree keeps only "B".
    ACS_ASSIGN_OR_RETURN(json::Json doc, json::ParseFirst(text));
    return ParsePermSlice(doc);
  }
  return b.Finish();
}

}  // namespace acs::behavior::engine
