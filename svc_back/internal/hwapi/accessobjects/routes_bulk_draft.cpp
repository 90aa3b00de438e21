// Routes of the bulk-edit draft of access objects: one stored JSON document, read, saved and
// cleared.
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"
#include "svc_back/internal/hwapi/accessobjects/templates.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

// Serves one stored JSON document. A read parses the stored text and returns it as the draft
// member, a save writes that member back to text for the store, and a clear has the store drop it.
// The handlers share only the server, and the route lambdas keep the handler object alive through
// a shared pointer.
class BulkDraftRoutes {
 public:
  explicit BulkDraftRoutes(Server& s) : s_(s) {}

  void Read(ResponseWriter& w, Request& r) {
    auto d = GetAccessObjectBulkDraft(s_.db());
    if (!d.ok()) return WriteServerError(w, d.status());
    // Parsing makes the reply carry the document itself and not a quoted string; stored text that
    // does not parse is answered as a server error.
    auto parsed = json::Parse(*d);
    if (!parsed.ok()) return WriteServerError(w, parsed.status());
    Json out = Json::object();
    out["draft"] = *parsed;
    WriteJSON(w, 200, out);
  }

  void Save(ResponseWriter& w, Request& r) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    std::string draft;
    // Names match in any case, so Draft works as draft. A body without the member leaves the text
    // empty, and that empty text goes to the store.
    for (const auto& [k, v] : body->items()) {
      if (!text::EqualFold(k, "draft"))
        return WriteError(w, 400, "json: unknown field " + text::Quote(k));
      draft = json::Write(v);
    }
    if (Status st = SaveAccessObjectBulkDraft(s_.db(), draft); !st.ok())
      return WriteBadRequest(w, st);
    WriteJSON(w, 200, StatusOK());
  }

  void Clear(ResponseWriter& w, Request& r) {
    if (Status st = ClearAccessObjectBulkDraft(s_.db()); !st.ok()) return WriteServerError(w, st);
    WriteJSON(w, 200, StatusOK());
  }

  Server& s_;
};

}  // namespace

void RegisterBulkDraftRoutes(Server& server) {
  auto api = std::make_shared<BulkDraftRoutes>(server);
  // Every path below the draft is the draft too.
  static const std::string kPath = "/api/v1/access-object-bulk-draft";
  auto read = [api](ResponseWriter& w, Request& r) { api->Read(w, r); };
  // PUT and POST share this handler, so both replace the draft in the same way.
  auto save = [api](ResponseWriter& w, Request& r) { api->Save(w, r); };
  AddRouteAndBelow(server, "GET", kPath, read);
  AddRouteAndBelow(server, "PUT", kPath, save);
  AddRouteAndBelow(server, "POST", kPath, save);
  AddRouteAndBelow(server, "DELETE", kPath,
                   [api](ResponseWriter& w, Request& r) { api->Clear(w, r); });
}

}  // namespace acs::hwapi::accessobjects::internal
