// Routes of the features of one access object: the listing, setting and removing one.
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

class FeatureRoutes {
 public:
  explicit FeatureRoutes(Server& s) : s_(s) {}

  // "<id>/features" and "<id>/features/<feature>" below the access objects.
  void Serve(ResponseWriter& w, Request& r, const std::string& rest) {
    auto parts = Split(TrimSlashes(rest));
    if ((parts.size() != 2 && parts.size() != 3) || parts[1] != "features") {
      return WriteError(w, 400, "invalid features path");
    }
    auto id = ParseId(parts[0]);
    if (!id) return WriteError(w, 400, "invalid accessObjectId");
    if (parts.size() == 2) {
      if (r.method != "GET") return MethodNotAllowed(w);
      return WriteList(w, ListAccessObjectFeatures(s_.db(), *id), 400);
    }
    if (r.method == "PUT") return PutFeature(w, r, *id, parts[2]);
    if (r.method == "DELETE") return DeleteFeature(w, r, *id, parts[2]);
    return MethodNotAllowed(w);
  }

 private:
  void PutFeature(ResponseWriter& w, Request& r, int64_t id, const std::string& feature) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    AccessObjectFeatureInput in;
    json::ObjectReader rd(*body, json::kStrict);
    rd.OptBool("enabled", &in.enabled);
    Json cfg;
    rd.Raw("config", &cfg);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    if (Status st = ObjectMember(*body, "config", &in.config); !st.ok())
      return WriteError(w, 400, st.message());
    auto saved = UpsertAccessObjectFeature(s_.db(), id, feature, in);
    if (!saved.ok()) return WriteError(w, 400, saved.status().message());
    s_.BumpPermVersion();
    s_.PublishDataChange("access_obj_features_change",
                         Payload({{"accessObjectId", id}, {"feature", saved->ToJson()}}));
    WriteJSON(w, 200, saved->ToJson());
  }

  void DeleteFeature(ResponseWriter& w, Request& r, int64_t id, const std::string& feature) {
    if (Status st = DeleteAccessObjectFeature(s_.db(), id, feature); !st.ok())
      return WriteError(w, 400, st.message());
    s_.BumpPermVersion();
    s_.PublishDataChange(
        "access_obj_features_change",
        Payload({{"accessObjectId", id}, {"deleted", true}, {"featureType", feature}}));
    WriteJSON(w, 200, StatusOK());
  }

  Server& s_;
};

}  // namespace

void ServeAccessObjectFeatures(Server& s, ResponseWriter& w, Request& r, const std::string& rest) {
  FeatureRoutes(s).Serve(w, r, rest);
}

}  // namespace acs::hwapi::accessobjects::internal
