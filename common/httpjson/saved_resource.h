// SavedResource: the routes of a collection of saved records of one type: list (GET) and create
// (POST) on the collection path, read (GET), replace (PUT) and delete (DELETE) on
// "<collection>/{id}", each change journaled with the record before and after.
//
// The answers: a list 200 [records], a read 200 record, a create 201 record, a replace 200
// record, a delete 200 {"status":"ok"}; a body that does not decode 400 {"error": ...}; a failed
// read of one record and an item that is missing as `read_error` says; a failed store call as
// `store_error`; a committed change whose record failed as `audit_failure`. A method the path has
// no route for is the router's answer (http::Mux::SetMethodNotAllowed). An item path whose id the
// `item_id` type refuses, and every deeper path below the collection, gets that type's refusal;
// the id is checked before the method.
//
// The callbacks run on the request threads, several at once; what they share they guard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/httpjson/httpjson.h"
#include "common/json/json.h"
#include "common/status/status.h"

namespace acs::httpjson {

enum class SavedChange { kCreated, kUpdated, kDeleted };

template <typename DTO>
struct SavedResource {
  std::string collection;  // "/api/v1/person-field-definitions"
  http::ParamType item_id;
  std::function<Result<std::vector<DTO>>()> list;
  std::function<Result<std::optional<DTO>>(int64_t id)> get;
  // Creates (no id: on the collection) or replaces (on an item) from the decoded body; a body the
  // record does not read fails with kInvalidArgument and its message, before anything is stored.
  std::function<Result<DTO>(http::Request& r, std::optional<int64_t> id, const json::Json& body)>
      save;
  std::function<Status(int64_t id)> remove;
  // Journals a committed change; `before` is none for a creation, `after` none for a deletion.
  std::function<Status(http::Request& r, SavedChange change, const std::optional<DTO>& before,
                       const std::optional<DTO>& after)>
      audit;
  std::function<void(http::ResponseWriter& w, const Status& st)> store_error;
  // The answer to a read of one record that failed (`st` not OK) or found none (`st` OK).
  std::function<void(http::ResponseWriter& w, const Status& st)> read_error;
  std::function<void(http::ResponseWriter& w, const Status& st)> audit_failure;
};

// Registers the five routes of `res` on `mux`, and the refusal of every deeper path.
template <typename DTO>
void HandleSavedResource(http::Mux& mux, SavedResource<DTO> resource) {
  auto res = std::make_shared<const SavedResource<DTO>>(std::move(resource));
  http::RouteOptions collection;
  collection.trailing_slash = true;
  http::RouteOptions item = collection;
  item.params.emplace("id", res->item_id);
  auto decoded = [](http::ResponseWriter& w, http::Request& r, json::Json* out) {
    Status st = DecodeJSON(r, out);
    if (!st.ok()) WriteBadRequest(w, st);
    return st.ok();
  };
  auto before_of = [res](int64_t id) -> std::optional<DTO> {
    auto read = res->get(id);
    return read.ok() ? *read : std::nullopt;
  };
  const std::string& c = res->collection;
  mux.Handle(
      "GET " + c,
      [res](http::ResponseWriter& w, http::Request& r) {
        auto list = res->list();
        if (!list.ok()) return res->store_error(w, list.status());
        json::Json a = json::Json::array();
        for (const DTO& x : *list) a.push_back(x.ToJson());
        WriteJSON(w, 200, a);
      },
      collection);
  mux.Handle(
      "POST " + c,
      [res, decoded](http::ResponseWriter& w, http::Request& r) {
        json::Json in;
        if (!decoded(w, r, &in)) return;
        auto saved = res->save(r, std::nullopt, in);
        if (!saved.ok()) return res->store_error(w, saved.status());
        Status st = res->audit(r, SavedChange::kCreated, std::nullopt, *saved);
        if (!st.ok()) return res->audit_failure(w, st);
        WriteJSON(w, 201, saved->ToJson());
      },
      collection);
  mux.Handle(
      "GET " + c + "/{id}",
      [res](http::ResponseWriter& w, http::Request& r) {
        auto read = res->get(r.PathInt("id"));
        if (!read.ok()) return res->read_error(w, read.status());
        if (!*read) return res->read_error(w, Status::Ok());
        WriteJSON(w, 200, (*read)->ToJson());
      },
      item);
  mux.Handle(
      "PUT " + c + "/{id}",
      [res, decoded, before_of](http::ResponseWriter& w, http::Request& r) {
        const int64_t id = r.PathInt("id");
        json::Json in;
        if (!decoded(w, r, &in)) return;
        const std::optional<DTO> before = before_of(id);
        auto saved = res->save(r, id, in);
        if (!saved.ok()) return res->store_error(w, saved.status());
        Status st = res->audit(r, SavedChange::kUpdated, before, *saved);
        if (!st.ok()) return res->audit_failure(w, st);
        WriteJSON(w, 200, saved->ToJson());
      },
      item);
  mux.Handle(
      "DELETE " + c + "/{id}",
      [res, before_of](http::ResponseWriter& w, http::Request& r) {
        const int64_t id = r.PathInt("id");
        const std::optional<DTO> before = before_of(id);
        if (Status st = res->remove(id); !st.ok()) return res->store_error(w, st);
        if (before) {
          Status st = res->audit(r, SavedChange::kDeleted, before, std::nullopt);
          if (!st.ok()) return res->audit_failure(w, st);
        }
        WriteJSON(w, 200, json::Json{{"status", "ok"}});
      },
      item);
  mux.Handle(c + "/", res->item_id.refuse);
}

}  // namespace acs::httpjson
