// The pass list read model.
#include "svc_back/internal/permapi/uipasses.h"

#include <algorithm>
#include <ctime>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/policy.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {
namespace {

// The first of `keys` whose value is a string that is not blank, trimmed.
std::string FirstStringProp(const Json& props, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority, and a key that is present but blank does not end the
  // search: {"photoUrl":" ","photo":"/a.jpg"} asked for photoUrl, then photo, gives "/a.jpg".
  if (!props.is_object()) return "";
  for (const char* k : keys) {
    auto it = props.find(k);
    if (it == props.end() || !it->is_string()) continue;
    std::string v = text::TrimSpace(it->get<std::string>());
    if (!v.empty()) return v;
  }
  return "";
}

// Names of the controller's access objects by id, trimmed; empty without a hardware store.
Result<std::map<int64_t, std::string>> LoadUIAccessObjectNames(db::Store* hw,
                                                               const std::string& serial) {
  std::map<int64_t, std::string> out;
  if (hw == nullptr) return out;
  ACS_RETURN_IF_ERROR(
      hw->Query("SELECT access_object_id, name FROM access_objects WHERE controller_serial=? "
                "ORDER BY access_object_id;",
                {serial}, [&](const db::Row& r) {
                  // A NULL name is kept as "", as a blank one is after trimming, so
                  // FlattenAccessObjectNames has one test for "no usable name".
                  out[r.Int(0)] = r.IsNull(1) ? "" : text::TrimSpace(r.Text(1));
                  return Status::Ok();
                }));
  return out;
}

// Turns ids into names to show, with "AO 17" standing in for id 17 when its name is absent or
// blank. The result is a sorted set, not a list parallel to the ids: two objects that share a name
// become one entry.
std::vector<std::string> FlattenAccessObjectNames(const std::vector<int64_t>& ids,
                                                  const std::map<int64_t, std::string>& names) {
  std::vector<std::string> out;
  for (int64_t id : ids) {
    auto it = names.find(id);
    out.push_back(it == names.end() || it->second.empty()
                      ? Sprintf("AO %lld", static_cast<long long>(id))
                      : it->second);
  }
  return NormalizedStringSet(out);
}

// The card code and the PIN mark of the shown identifiers.
void FlattenIdentifiers(const std::vector<const IdentifierDTO*>& shown, UIPassRow* row) {
  // The order of the identifiers matters for cards, as the first one with a code wins. A PIN's
  // code is only tested for being blank, and the fixed mark is what gets stored. The type is
  // compared in lower case, so "PIN" counts as "pin".
  for (const IdentifierDTO* d : shown) {
    const std::string code = text::TrimSpace(d->code);
    if (code.empty()) continue;
    const std::string type = text::ToLower(text::TrimSpace(d->type));
    if (type == "card" && row->ident_card.empty()) row->ident_card = code;
    if (type == "pin") row->ident_pin = kPinMask;
  }
}

}  // namespace

// Keys that may be missing are left out when empty, while accessObjects, the dates and both texts
// of the state are written even when they hold nothing. A client can therefore rely on
// accessObjects being an array, but must test for tags and routes.
Json UIPassRow::ToJson() const {
  Json j = Json::object();
  j["passId"] = pass_id;
  j["no"] = pass_id;
  j["noLabel"] = std::to_string(pass_id);
  j["start"] = start;
  j["end"] = end;
  j["startMs"] = start_ms;
  j["endMs"] = end_ms;
  if (!tags.empty()) j["tags"] = tags;
  j["accessObjects"] = access_objects;
  if (!routes.empty()) j["routes"] = routes;
  j["accessTime"] = access_time;
  j["personId"] = person_id;
  j["personKey"] = std::to_string(person_id);
  j["personName"] = person_name;
  if (!person_photo_url.empty()) j["personPhotoUrl"] = person_photo_url;
  if (!ident_card.empty()) j["identCard"] = ident_card;
  if (!ident_pin.empty()) j["identPin"] = ident_pin;
  if (ident_specific) j["identSpecific"] = true;
  // The three optionals are tested for presence and not for value, so a quota of 0 or a pass with
  // 0 uses left still reaches the client.
  if (quota) j["quota"] = *quota;
  if (remaining_uses) j["remainingUses"] = *remaining_uses;
  if (escort_host_person_id) j["escortHostPersonId"] = *escort_host_person_id;
  j["status"] = status;
  j["state"] = state;
  if (!request_comment.empty()) j["requestComment"] = request_comment;
  return j;
}

// Ignoring time wins over the mode, so a pass with ignore_time and mode "short" reads as
// unlimited. A blank or unknown mode falls through to the normal one.
std::string DisplayAccessTime(const PassDTO& p) {
  if (p.ignore_time) return "Без ограничения";
  const std::string mode = text::TrimSpace(p.time_mode);
  if (mode == "short") return "Сокращенное";
  if (mode == "extended") return "Расширенное";
  return "Нормальное";
}

// The order of the tests is the rule: the state comes before the dates, so a request whose dates
// have long passed is still shown as a request. Both ends of the validity are inclusive, and a
// blank end is open.
std::string DisplayPassStatus(const PassDTO& p, const std::string& today) {
  const std::string state = text::TrimSpace(p.state);
  if (state == "request") return "Заявка";
  if (state == "revoked" || state == "suspended") return "Приостановлено";
  const std::string from = text::TrimSpace(p.valid_from.value_or(""));
  // Dates are compared as text, which matches calendar order only because year, month and day are
  // zero-padded and in that order: "2027-03-01" < "2027-10-01". `today` must have the same form.
  if (!from.empty() && today < from) return "Ожидает";
  const std::string to = text::TrimSpace(p.valid_to.value_or(""));
  if (!to.empty() && today > to) return "Истекло";
  return "Активно";
}

std::pair<std::string, int64_t> UIDateFields(const std::optional<std::string>& date) {
  const std::string t = text::TrimSpace(date.value_or(""));
  if (t.empty()) return {"", 0};
  // This check also guards the code below: substr and stoi rely on ten characters with digits in
  // the fixed places. A date that does not exist, such as "2027-02-30", is returned as text with
  // 0.
  if (!DateDayNumber(t)) return {t, 0};
  std::tm tm{};
  tm.tm_year = std::stoi(t.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(t.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(t.substr(8, 2));
  // With -1 mktime itself finds out whether daylight saving time applies on that date; a fixed 0
  // could move the result by an hour in zones that use it.
  tm.tm_isdst = -1;
  const std::time_t midnight = std::mktime(&tm);
  return {t.substr(8, 2) + "." + t.substr(5, 2) + "." + t.substr(0, 4),
          static_cast<int64_t>(midnight) * 1000};
}

// Joins in memory: everything is loaded first and indexed by id, then one pass over the passes
// fills the rows by map lookups. The first failing load ends the build, so a partial list is not
// returned.
Result<std::vector<UIPassRow>> BuildUIPasses(const Store& s, const std::string& serial,
                                             std::chrono::system_clock::time_point now) {
  db::Store& db = *s.db;
  ACS_ASSIGN_OR_RETURN(auto persons, ListPersons(db));
  ACS_ASSIGN_OR_RETURN(auto identifiers, ListIdentifiers(db));
  ACS_ASSIGN_OR_RETURN(auto passes, ListPasses(db));
  // This map and the two identifier maps below hold pointers into `persons` and `identifiers`, so
  // those vectors must not be changed until the rows are finished.
  std::map<int64_t, const PersonDTO*> person_by_id;
  for (const auto& p : persons) person_by_id[p.person_id] = &p;
  std::map<int64_t, const IdentifierDTO*> ident_by_id;
  std::map<int64_t, std::vector<const IdentifierDTO*>> idents_by_owner;
  for (const auto& d : identifiers) {
    ident_by_id[d.identifier_id] = &d;
    // An identifier without an owner is reachable only through ident_by_id, that is, when a pass
    // links it directly.
    if (d.person_id) idents_by_owner[*d.person_id].push_back(&d);
  }
  ACS_ASSIGN_OR_RETURN(auto ao_names, LoadUIAccessObjectNames(s.hw.get(), serial));
  ACS_ASSIGN_OR_RETURN(auto routes, LoadAllPassRouteLinks(s.db.get()));
  ACS_ASSIGN_OR_RETURN(auto ident_links, LoadAllPassIdentifierLinks(db));
  ACS_ASSIGN_OR_RETURN(auto ao_links, LoadAllPassAccessObjectLinks(db));
  ACS_ASSIGN_OR_RETURN(auto tag_links, LoadAllPassTagLinks(db));
  ACS_ASSIGN_OR_RETURN(auto valid_aos, LoadValidAccessObjectIDSet(s.hw.get(), serial));
  ACS_ASSIGN_OR_RETURN(auto valid_tags, LoadValidTagSet(s.hw.get(), serial));
  // Taken once, so that all rows are judged against the same day even when the build runs across
  // midnight.
  const std::string today = LocalDate(now);

  std::vector<UIPassRow> rows;
  rows.reserve(passes.size());
  for (const auto& p : passes) {
    UIPassRow row;
    row.pass_id = p.pass_id;
    row.person_id = p.person_id;
    if (auto it = person_by_id.find(p.person_id); it != person_by_id.end()) {
      row.person_name = text::TrimSpace(it->second->display_name);
      row.person_photo_url =
          FirstStringProp(it->second->props, {"photoUrl", "personPhotoUrl", "photo"});
    }
    // The pass's own identifiers when it links any (even when all are gone), else the owner's.
    std::vector<const IdentifierDTO*> shown;
    if (auto it = ident_links.find(p.pass_id); it != ident_links.end() && !it->second.empty()) {
      row.ident_specific = true;
      std::vector<int64_t> ids = it->second;
      // Sorting by id fixes which card FlattenIdentifiers meets first, whatever the order of the
      // links: with links to cards 9 and 4, card 4 is shown.
      std::sort(ids.begin(), ids.end());
      for (int64_t id : ids) {
        if (auto d = ident_by_id.find(id); d != ident_by_id.end()) shown.push_back(d->second);
      }
    } else if (auto own = idents_by_owner.find(p.person_id); own != idents_by_owner.end()) {
      shown = own->second;
    }
    FlattenIdentifiers(shown, &row);
    std::vector<int64_t> aos;
    if (auto it = ao_links.find(p.pass_id); it != ao_links.end()) {
      for (int64_t id : it->second) {
        // Links to objects outside the given controller are dropped here. Without the test they
        // would appear as "AO <id>", because ao_names holds this controller's names only.
        if (valid_aos.count(id)) aos.push_back(id);
      }
    }
    row.access_objects = FlattenAccessObjectNames(aos, ao_names);
    if (auto it = tag_links.find(p.pass_id); it != tag_links.end()) {
      std::vector<std::string> kept;
      for (const auto& t : it->second) {
        // Tags are matched by their folded key but kept as the link spells them.
        // UniqueTrimmedStrings then compares exact text, so "Lobby" and "lobby" would both stay,
        // in link order.
        if (valid_tags.keys.count(TagMatchKey(t))) kept.push_back(t);
      }
      row.tags = UniqueTrimmedStrings(kept);
    }
    if (auto it = routes.find(p.pass_id); it != routes.end()) row.routes = it->second;
    std::tie(row.start, row.start_ms) = UIDateFields(p.valid_from);
    std::tie(row.end, row.end_ms) = UIDateFields(p.valid_to);
    row.access_time = DisplayAccessTime(p);
    row.quota = p.quota;
    row.remaining_uses = p.remaining_uses;
    row.escort_host_person_id = p.escort_host_person_id;
    row.status = DisplayPassStatus(p, today);
    row.state = text::TrimSpace(p.state);
    row.request_comment = RequestCommentFromProps(p.props);
    rows.push_back(std::move(row));
  }
  // The pass id breaks ties between passes of one owner, and of different owners with the same
  // name. A pass whose person was not found has an empty name and sorts to the front.
  std::stable_sort(rows.begin(), rows.end(), [](const UIPassRow& a, const UIPassRow& b) {
    if (a.person_name != b.person_name) return a.person_name < b.person_name;
    return a.pass_id < b.pass_id;
  });
  return rows;
}

void Server::HandleUIPasses(http::ResponseWriter& w, http::Request& r) {
  // The answer does not depend on how far this clean-up gets, since BuildUIPasses itself filters
  // out object and tag links that the controller does not know.
  ScheduleLazyCleanup();
  auto rows =
      BuildUIPasses(store_, ControllerSerialParam(r, serial_), std::chrono::system_clock::now());
  if (!rows.ok()) return WriteStoreError(w, rows.status());
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json list = Json::array();
  for (const auto& row : *rows) list.push_back(row.ToJson());
  httpx::WriteJSON(w, 200, list);
}

}  // namespace acs::permapi
