// The controller's valid access objects and tags, recently used tags and the stale-reference
// cleanup of pass links.
#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/policy.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {

Json CleanupStats::ToJson() const {
  Json j = Json::object();
  j["passAccessObjectLinksRemoved"] = pass_access_object_links_removed;
  j["passTagLinksRemoved"] = pass_tag_links_removed;
  j["permTagUsageRemoved"] = perm_tag_usage_removed;
  return j;
}

Json PassTagOptions::ToJson() const {
  Json j = Json::object();
  j["recentTags"] = recent_tags;
  // An empty tag list goes out as JSON null instead of an empty array, so readers of allTags must
  // handle both null and an array.
  j["allTags"] = all_tags.empty() ? Json(nullptr) : Json(all_tags);
  return j;
}

// Feeds one controller's (access object id, tag) rows to fn one at a time. by_tag changes only the
// sort order, which decides the order in which callers fill their lists. fn returns nothing, so it
// cannot end the scan early.
Status ScanControllerTags(db::Store* hw, const std::string& serial, bool by_tag,
                          const std::function<void(int64_t, const std::string&)>& fn) {
  // Without a hardware store the scan succeeds and fn is not called, so the Gather functions
  // return empty maps.
  if (hw == nullptr) return Status::Ok();
  const char* sql =
      by_tag
          ? "SELECT t.access_object_id, t.tag FROM access_object_tags t JOIN access_objects a ON "
            "a.access_object_id=t.access_object_id WHERE a.controller_serial=? ORDER BY t.tag, "
            "t.access_object_id;"
          : "SELECT t.access_object_id, t.tag FROM access_object_tags t JOIN access_objects a ON "
            "a.access_object_id=t.access_object_id WHERE a.controller_serial=? ORDER BY "
            "t.access_object_id, t.tag;";
  return hw->Query(sql, {serial}, [&](const db::Row& r) {
    fn(r.Int(0), r.Text(1));
    return Status::Ok();
  });
}

// Maps each access object id, written as decimal text, to the names that extract finds in its
// tags. Names follow tag order, and two tags yielding the same name add it twice.
Result<AONames> GatherAONames(db::Store* hw, const std::string& serial,
                              std::string (*extract)(std::string_view)) {
  AONames out;
  ACS_RETURN_IF_ERROR(
      ScanControllerTags(hw, serial, false, [&](int64_t id, const std::string& tag) {
        std::string name = extract(tag);
        // An empty result from extract means the tag holds no such name. An access object whose
        // tags all give empty results therefore gets no key at all.
        if (!name.empty()) out[std::to_string(id)].push_back(std::move(name));
      }));
  return out;
}

// The reverse of GatherAONames: from a name to the ids carrying it. An id is added once for each
// tag that yields the name, so if two of its tags do, it is listed twice.
Result<NameAOs> GatherNameAOs(db::Store* hw, const std::string& serial,
                              std::string (*extract)(std::string_view)) {
  NameAOs out;
  ACS_RETURN_IF_ERROR(ScanControllerTags(hw, serial, true, [&](int64_t id, const std::string& tag) {
    std::string name = extract(tag);
    if (!name.empty()) out[name].push_back(id);
  }));
  return out;
}

// Stops at the first id that is missing. An id that exists under another controller's serial
// counts as missing too. With no hardware store there is nothing to check against, and every id
// passes.
Status ValidateAccessObjectIDs(db::Store* hw, const std::string& serial,
                               const std::vector<int64_t>& ids) {
  if (hw == nullptr || ids.empty()) return Status::Ok();
  for (int64_t id : ids) {
    ACS_ASSIGN_OR_RETURN(auto row,
                         hw->QueryRow("SELECT 1 FROM access_objects WHERE access_object_id=? AND "
                                      "controller_serial=?;",
                                      {id, serial}));
    if (!row)
      return InvalidArgumentError(
          Sprintf("accessObjectId %lld not found", static_cast<long long>(id)));
  }
  return Status::Ok();
}

Status ValidateTags(db::Store* hw, const std::string& serial,
                    const std::vector<std::string>& tags) {
  if (hw == nullptr || tags.empty()) return Status::Ok();
  // Tags match by one rule everywhere (trimmed, case-folded), so a tag accepted here admits where
  // the slice says it does.
  std::set<std::string> carried;
  ACS_RETURN_IF_ERROR(ScanControllerTags(hw, serial, true, [&](int64_t, const std::string& tag) {
    carried.insert(TagMatchKey(tag));
  }));
  for (const auto& t : tags) {
    if (!carried.count(TagMatchKey(t)))
      return InvalidArgumentError("tag " + text::Quote(t) + " not found");
  }
  return Status::Ok();
}

Result<std::set<int64_t>> LoadValidAccessObjectIDSet(db::Store* hw, const std::string& serial) {
  std::set<int64_t> out;
  // The empty set returned here looks the same as that of a controller without access objects. A
  // caller that must tell them apart has to check hw itself, as CleanupStalePermissionRefs does.
  if (hw == nullptr) return out;
  ACS_RETURN_IF_ERROR(
      hw->Query("SELECT access_object_id FROM access_objects WHERE controller_serial=?;", {serial},
                [&](const db::Row& r) {
                  out.insert(r.Int(0));
                  return Status::Ok();
                }));
  return out;
}

// Fills two views of the same tags: keys for matching and tags for display, the latter trimmed but
// with their case kept. Blank tags and policy tags enter neither.
Result<ValidTagSet> LoadValidTagSet(db::Store* hw, const std::string& serial) {
  ValidTagSet out;
  if (hw == nullptr) return out;
  ACS_RETURN_IF_ERROR(
      hw->Query("SELECT DISTINCT t.tag FROM access_object_tags t JOIN access_objects a ON "
                "a.access_object_id=t.access_object_id WHERE a.controller_serial=? ORDER BY t.tag;",
                {serial}, [&](const db::Row& r) {
                  std::string t = text::TrimSpace(r.Text(0));
                  if (t.empty() || IsPolicyTag(t)) return Status::Ok();
                  // The key must be taken before t is moved away on the next line. Rows "Lab" and
                  // "lab" share one key but give two entries in tags.
                  out.keys.insert(TagMatchKey(t));
                  out.tags.push_back(std::move(t));
                  return Status::Ok();
                }));
  return out;
}

// Returns tags newest first, with equal times sorted by tag. The limit counts tags that are still
// valid, not rows, so it is applied here and not in the SQL: with limit 2 and rows A (no longer
// valid), B, C, D the result is B, C.
Result<std::vector<std::string>> ListRecentUsedTags(db::Store* db, const std::string& serial,
                                                    const ValidTagSet& valid, int limit) {
  std::vector<std::string> out;
  if (db == nullptr) return out;
  if (limit <= 0) limit = 20;
  ACS_RETURN_IF_ERROR(
      db->Query("SELECT tag FROM perm_tag_usage WHERE controller_serial=? ORDER BY "
                "datetime(last_used_at) DESC, tag ASC;",
                {serial}, [&](const db::Row& r) {
                  // Once the list is full, the remaining rows are read and ignored. Returning an
                  // error to stop early would make the whole call fail.
                  if (static_cast<int>(out.size()) >= limit) return Status::Ok();
                  std::string t = r.Text(0);
                  if (valid.keys.count(TagMatchKey(t))) out.push_back(std::move(t));
                  return Status::Ok();
                }));
  return out;
}

// Writes inside the caller's transaction, so the usage times commit or roll back with the caller's
// other changes. Rows are stored under the trimmed serial, and lookups must use that form to find
// them.
Status TouchPermTagUsageTx(db::Tx& tx, const std::string& serial_in,
                           const std::vector<std::string>& tags) {
  const std::string serial = text::TrimSpace(serial_in);
  if (serial.empty()) return Status::Ok();
  for (const auto& t : UniqueTrimmedStrings(tags)) {
    // Each controller and tag pair keeps a single row, and using the tag again only moves its time
    // forward. The upsert relies on a unique constraint over those two columns.
    ACS_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO perm_tag_usage (controller_serial, tag, last_used_at) VALUES "
                "(?,?,datetime('now')) ON CONFLICT (controller_serial, tag) DO UPDATE SET "
                "last_used_at=datetime('now');",
                {serial, t}));
  }
  return Status::Ok();
}

Result<PassTagOptions> ListPassTagOptions(const Store& s, const std::string& serial, int limit) {
  ACS_ASSIGN_OR_RETURN(ValidTagSet valid, LoadValidTagSet(s.hw.get(), serial));
  PassTagOptions out;
  out.all_tags = valid.tags;
  ACS_ASSIGN_OR_RETURN(out.recent_tags, ListRecentUsedTags(s.db.get(), serial, valid, limit));
  return out;
}

// Collects stale references first, then deletes them in one transaction. Only perm_tag_usage is
// filtered by serial. The two link tables are compared in full with this controller's ids and
// tags.
Result<CleanupStats> CleanupStalePermissionRefs(const Store& s, const std::string& serial) {
  CleanupStats stats;
  // Both stores are required. Without hw the loaders below would return empty sets, and every link
  // would be taken for stale and deleted.
  if (!s.db || !s.hw) return stats;
  // A controller without access objects has nothing a link could name: every link is stale.
  ACS_ASSIGN_OR_RETURN(auto valid_aos, LoadValidAccessObjectIDSet(s.hw.get(), serial));
  ACS_ASSIGN_OR_RETURN(auto valid_tags, LoadValidTagSet(s.hw.get(), serial));
  std::vector<int64_t> stale_aos;
  ACS_RETURN_IF_ERROR(
      s.db->Query("SELECT DISTINCT access_object_id FROM pass_access_objects ORDER BY "
                  "access_object_id;",
                  {}, [&](const db::Row& r) {
                    if (!valid_aos.count(r.Int(0))) stale_aos.push_back(r.Int(0));
                    return Status::Ok();
                  }));
  // Stored texts that are stale, each deleted exactly as stored.
  std::vector<std::string> stale_tags, stale_usage;
  ACS_RETURN_IF_ERROR(
      s.db->Query("SELECT DISTINCT tag FROM pass_tags ORDER BY tag;", {}, [&](const db::Row& r) {
        // The comparison uses the match key, so a link stored as "lab " stays while the controller
        // carries "Lab".
        if (!valid_tags.keys.count(TagMatchKey(r.Text(0)))) stale_tags.push_back(r.Text(0));
        return Status::Ok();
      }));
  ACS_RETURN_IF_ERROR(
      s.db->Query("SELECT tag FROM perm_tag_usage WHERE controller_serial=? ORDER BY tag;",
                  {serial}, [&](const db::Row& r) {
                    if (!valid_tags.keys.count(TagMatchKey(r.Text(0)))) {
                      stale_usage.push_back(r.Text(0));
                    }
                    return Status::Ok();
                  }));
  // With nothing stale, no transaction is opened and the permission version stays as it is.
  if (stale_aos.empty() && stale_tags.empty() && stale_usage.empty()) return stats;
  CleanupStats done;
  Status st = s.db->WithTx([&](db::Tx& tx) -> Status {
    // Counting starts from zero on each run of the lambda, so a repeated run would not add to
    // earlier counts.
    done = CleanupStats{};
    for (int64_t id : stale_aos) {
      ACS_ASSIGN_OR_RETURN(
          int64_t n,
          tx.ExecChanges("DELETE FROM pass_access_objects WHERE access_object_id=?;", {id}));
      // The count is of deleted rows, not ids: an id linked from three passes adds 3.
      done.pass_access_object_links_removed += n;
    }
    for (const auto& t : stale_tags) {
      ACS_ASSIGN_OR_RETURN(int64_t n, tx.ExecChanges("DELETE FROM pass_tags WHERE tag=?;", {t}));
      done.pass_tag_links_removed += n;
    }
    for (const auto& t : stale_usage) {
      ACS_ASSIGN_OR_RETURN(
          int64_t n,
          tx.ExecChanges("DELETE FROM perm_tag_usage WHERE controller_serial=? AND tag=?;",
                         {serial, t}));
      done.perm_tag_usage_removed += n;
    }
    // Only removed pass links raise the permission version, in the same transaction as the
    // deletes. Removing four usage rows and no links leaves it unchanged.
    if (done.pass_access_object_links_removed + done.pass_tag_links_removed > 0)
      return BumpPermVersionTx(tx);
    return Status::Ok();
  });
  if (!st.ok()) return st;
  return done;
}

}  // namespace acs::permapi
