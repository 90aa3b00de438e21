// Routes of the bulk-edit draft of access objects: one stored JSON document, read, saved and
// cleared.
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"
#include "svc_back/internal/hwapi/accessobjects/templates.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

class BulkDraftRoutes {
 public:
  explicit BulkDraftRoutes(Server& s) : s_(s) {}

  void BulkDraft(ResponseWriter& w, Request& r) {
    if (r.method == "GET") {
      auto d = GetAccessObjectBulkDraft(s_.db());
      if (!d.ok()) return WriteError(w, 500, d.status().message());
      auto parsed = json::Parse(*d);
      if (!parsed.ok()) return WriteError(w, 500, parsed.status().message());
      Json out = Json::object();
      out["draft"] = *parsed;
      return WriteJSON(w, 200, out);
    }
    if (r.method == "PUT" || r.method == "POST") {
      auto body = DecodeObject(r);
      if (!body.ok()) return WriteError(w, 400, body.status().message());
      std::string draft;
      for (const auto& [k, v] : body->items()) {
        if (!text::EqualFold(k, "draft"))
          return WriteError(w, 400, "json: unknown field " + text::Quote(k));
        draft = json::Write(v);
      }
      if (Status st = SaveAccessObjectBulkDraft(s_.db(), draft); !st.ok())
        return WriteError(w, 400, st.message());
      return WriteJSON(w, 200, StatusOK());
    }
    if (r.method == "DELETE") {
      if (Status st = ClearAccessObjectBulkDraft(s_.db()); !st.ok())
        return WriteError(w, 500, st.message());
      return WriteJSON(w, 200, StatusOK());
    }
    MethodNotAllowed(w);
  }

  Server& s_;
};

}  // namespace

void RegisterBulkDraftRoutes(Server& server) {
  auto api = std::make_shared<BulkDraftRoutes>(server);
  AddRouteWithSlash(server, "/api/v1/access-object-bulk-draft",
                    [api](ResponseWriter& w, Request& r) { api->BulkDraft(w, r); });
}

}  // namespace acs::hwapi::accessobjects::internal
