// Routes of the features of one access object: the listing, setting and removing one.
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

// Lists, sets and removes the features of one access object, each addressed by the object id and
// the feature name in the path. A change goes to the store first; only when that succeeds is the
// permission version bumped and the change published. The object routes register these and pass in
// their own id check, so a bad id gets the same refusal there and here.
class FeatureRoutes {
 public:
  explicit FeatureRoutes(Server& s) : s_(s) {}

  void List(ResponseWriter& w, int64_t id) {
    WriteList(w, ListAccessObjectFeatures(s_.db(), id), 400);
  }

  void PutFeature(ResponseWriter& w, Request& r, int64_t id, const std::string& feature) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    AccessObjectFeatureInput in;
    json::ObjectReader rd(*body, json::kStrict);
    rd.OptBool("enabled", &in.enabled);
    // This copy is not used further: reading it makes the strict reader accept config, and
    // ObjectMember then decodes the member into the input.
    Json cfg;
    rd.Raw("config", &cfg);
    if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
    if (Status st = ObjectMember(*body, "config", &in.config); !st.ok())
      return WriteBadRequest(w, st);
    auto saved = UpsertAccessObjectFeature(s_.db(), id, feature, in);
    if (!saved.ok()) return WriteBadRequest(w, saved.status());
    s_.BumpPermVersion();
    // Subscribers get one event name for both kinds of change: a set feature carries its stored
    // record, a removal carries deleted and the feature type instead.
    s_.PublishDataChange("access_obj_features_change",
                         Payload({{"accessObjectId", id}, {"feature", saved->ToJson()}}));
    WriteJSON(w, 200, saved->ToJson());
  }

  void DeleteFeature(ResponseWriter& w, Request& r, int64_t id, const std::string& feature) {
    if (Status st = DeleteAccessObjectFeature(s_.db(), id, feature); !st.ok())
      return WriteBadRequest(w, st);
    s_.BumpPermVersion();
    s_.PublishDataChange(
        "access_obj_features_change",
        Payload({{"accessObjectId", id}, {"deleted", true}, {"featureType", feature}}));
    WriteJSON(w, 200, StatusOK());
  }

  Server& s_;
};

}  // namespace

void RegisterFeatureRoutes(Server& server, const http::RouteOptions& item) {
  auto api = std::make_shared<FeatureRoutes>(server);
  static const std::string kBase = "/api/v1/access-objects/{id}/features";
  server.AddRoute(
      "GET " + kBase, [api](ResponseWriter& w, Request& r) { api->List(w, r.PathInt("id")); },
      item);
  server.AddRoute(
      "PUT " + kBase + "/{feature}",
      [api](ResponseWriter& w, Request& r) {
        // The feature name is passed on as the path gives it; no check is made here, and a refusal
        // by the store is answered 400.
        api->PutFeature(w, r, r.PathInt("id"), r.PathValue("feature"));
      },
      item);
  server.AddRoute(
      "DELETE " + kBase + "/{feature}",
      [api](ResponseWriter& w, Request& r) {
        api->DeleteFeature(w, r, r.PathInt("id"), r.PathValue("feature"));
      },
      item);
}

}  // namespace acs::hwapi::accessobjects::internal
