// Journal meta: the filter vocabularies, every registered event type and the display dictionary.
#include "svc_back/internal/displaymeta/displaymeta.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::journalapi {

// Answers with the values the event filters accept, one entry per registered event type, and the
// display dictionary. It reads the registry and the dictionary but no journal rows, and ignores
// the query string.
void Server::HandleMeta(http::ResponseWriter& w, http::Request& r) {
  json::Json types = json::Json::array();
  for (const auto& t : registry_.types) {
    json::Json o = json::Json::object();
    o["typeCode"] = t.type_code;
    o["category"] = t.category;
    o["domain"] = t.domain;
    o["severity"] = t.severity;
    // Written only when true: a client reads a missing alarm or liveOnly as false.
    if (t.alarm) o["alarm"] = true;
    if (t.category == "live") o["liveOnly"] = true;
    o["titleRu"] = t.title_ru;
    if (!t.ref_roles.empty()) o["refRoles"] = t.ref_roles;
    types.push_back(std::move(o));
  }
  // Checked before anything is written, so a bad dictionary gives an error reply, not a partial
  // 200.
  Status dict = displaymeta::DictionaryStatus();
  if (!dict.ok()) return httpx::WriteServerError(w, dict);
  json::Json o = json::Json::object();
  // Keep these four lists equal to the kValid sets in queries.cpp, which reject other values.
  o["categories"] = {"access", "audit", "tech", "live"};
  o["domains"] = {"iam", "access_objects", "presence", "equipment", "platform"};
  o["severities"] = {"info", "notice", "warning", "critical"};
  o["results"] = {"granted", "denied", "registered", "ok", "failed", "observed"};
  o["types"] = std::move(types);
  o["dictionary"] = displaymeta::JournalDictionaryDocument();
  httpx::WriteJSON(w, 200, o);
}

}  // namespace acs::journalapi
