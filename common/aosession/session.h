// An access-object session (a door's or cabinet's service session, an operator mode) and its one
// JSON form: the back end answers and journals sessions in it and reads request bodies in it, the
// behaviour service writes its requests in it and reads the back end's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json_fwd.h"
#include "common/status/status.h"

namespace acs::aosession {

struct AOSession {
  int64_t access_object_id = 0;
  std::string controller_serial;
  std::string session_type;
  std::string importance;
  std::string actor_type;
  int64_t started_at_ms = 0;
  std::optional<int64_t> last_grant_at_ms;
  std::optional<int64_t> person_id;
  std::string person_label;
  std::optional<int64_t> identifier_id;
  std::string identifier_label;
  std::optional<int64_t> pass_id;
  std::string pass_label;
  std::string updated_at;  // set by the back end's store
};

// accessObjectId, controllerSerial, sessionType, importance, actorType, startedAtMs, lastGrantAtMs,
// personId, personLabel, identifierId, identifierLabel, passId, passLabel, updatedAt, in that
// order; empty texts (but controllerSerial and sessionType) and absent numbers left out.
json::Json ToJson(const AOSession& s);

// Reads that form into *s (an absent member leaves its field as it is). `strict` (json::kStrict):
// a member of another name is an error, as in a request body; lenient: it is passed over, as in an
// answer of a newer peer.
Status FromJson(const json::Json& j, bool strict, AOSession* s);

}  // namespace acs::aosession
