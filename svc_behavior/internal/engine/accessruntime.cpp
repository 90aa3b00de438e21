/*
 * Implements the live reads, the recordings and the video requests as JSON over the back-end
 * client. Reads go through GetJSON, which cuts the caller's time to the live-read limit, and list
 * replies are then decoded by Items; writes go through PostJSON, which looks only at the status of
 * the reply. Failures come back as a Status and nothing is cached, so each call is a new request.
 * The clients hold just a reference to the BackClient, which must outlive them.
 */
#include "svc_behavior/internal/engine/accessruntime.h"

#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_behavior/internal/runtime/backend_sessions.h"

namespace acs::behavior::engine {

namespace {

using json::Json;

constexpr char kRuntime[] = "/api/access-runtime/api/v1/";

// Every unexpected status becomes the same Unavailable error; the number and the reply body
// survive only in its message, so a caller cannot tell 404 from 500 by the error code.
Status StatusError(const httpclient::ClientResponse& resp) {
  return UnavailableError(Sprintf("svc_back status %d: %s", resp.status, resp.body.c_str()));
}

Result<json::Json> GetJSON(const fieldsvc::BackClient& back, const CancelToken& cancel,
                           std::chrono::milliseconds timeout, const std::string& path) {
  // A spent time budget fails here without a request. Zero must not reach the client, where it
  // stands for the client's own time-out and would lift the limit instead of enforcing it.
  if (timeout <= std::chrono::milliseconds(0))
    return DeadlineExceededError("no time left for the read");
  httpclient::ClientRequest req;
  req.method = "GET";
  req.url = path;
  // The shorter limit wins: with 5000 ms left the read gets 3000 ms, with 800 ms left it gets 800
  // ms.
  req.timeout = std::min(timeout, kLiveReadTimeout);
  req.cancel = cancel;
  ACS_ASSIGN_OR_RETURN(auto resp, back.Do(std::move(req)));
  if (resp.status != 200) return StatusError(resp);
  return json::ParseFirst(resp.body);
}

// The default time-out of 0 leaves the limit to the back-end client. No CancelToken is taken, so a
// caller cannot cut a write short once it has begun.
Status PostJSON(const fieldsvc::BackClient& back, const std::string& path, const json::Json& body,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  httpclient::ClientRequest req;
  req.timeout = timeout;
  req.method = "POST";
  req.url = path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Write(body);
  ACS_ASSIGN_OR_RETURN(auto resp, back.Do(std::move(req)));
  // The reply body is used only for the error text; on success it is ignored.
  if (resp.status < 200 || resp.status > 299) return StatusError(resp);
  return Status::Ok();
}

// The "items" list of a list reply; an absent member is an empty list.
template <class Item, class ReadItem>
Result<std::vector<Item>> Items(const json::Json& body, ReadItem read) {
  std::vector<Item> out;
  if (!body.is_object()) return InvalidArgumentError("json: list reply is not an object");
  auto it = body.find("items");
  // An explicit null counts as absent; any other value that is not an array is an error, so a
  // malformed reply is not mistaken for an empty list.
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) return InvalidArgumentError("json: items is not a list");
  for (const auto& e : *it) {
    Item item;
    // Field errors are collected by the reader and come out at Finish. One bad entry fails the
    // whole list, so a decision does not work from a list with entries silently dropped.
    json::ObjectReader r(e, json::kLenient);
    read(r, item);
    ACS_RETURN_IF_ERROR(r.Finish());
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// The perimeter name is free text: it is trimmed and then escaped, so a space or "&" in it stays
// part of the value and does not break the query.
Result<std::vector<APBOccupancyItem>> AccessRuntimeClient::GetPerimeterOccupancy(
    const CancelToken& cancel, std::chrono::milliseconds timeout, const std::string& perimeter) {
  ACS_ASSIGN_OR_RETURN(json::Json body,
                       GetJSON(back_, cancel, timeout,
                               std::string(kRuntime) + "apb/occupancy?perimeter=" +
                                   httpclient::QueryEscape(runtime::Trim(perimeter))));
  return Items<APBOccupancyItem>(body, [](json::ObjectReader& r, APBOccupancyItem& i) {
    r.Str("perimeterName", &i.perimeter_name);
    r.Int("personId", &i.person_id);
    r.Str("enteredAt", &i.entered_at);
    r.Int("lastAoId", &i.last_ao_id);
    r.Str("updatedAt", &i.updated_at);
  });
}

// All members are sent as they stand, zeros and empty texts included, unlike the condition
// requests, which leave unset members out.
Status AccessRuntimeClient::RecordAPBPassage(const APBPassageRequest& r) {
  return PostJSON(back_, std::string(kRuntime) + "apb/passage",
                  json::Json{{"controllerSerial", r.controller_serial},
                             {"sourceEventId", r.source_event_id},
                             {"perimeter", r.perimeter},
                             {"personId", r.person_id},
                             {"direction", r.direction},
                             {"lastAoId", r.last_ao_id}});
}

// Returns the marks as the back end lists them; validUntil is passed on as text and not compared
// with the clock here, so expiry is not checked at this point.
Result<std::vector<PersonConditionItem>> AccessRuntimeClient::GetPersonConditions(
    const CancelToken& cancel, std::chrono::milliseconds timeout, int64_t person_id) {
  ACS_ASSIGN_OR_RETURN(
      json::Json body,
      GetJSON(back_, cancel, timeout,
              std::string(kRuntime) + "conditions?personId=" + std::to_string(person_id)));
  return Items<PersonConditionItem>(body, [](json::ObjectReader& r, PersonConditionItem& i) {
    r.Int("personId", &i.person_id);
    r.Str("condition", &i.condition);
    r.Str("value", &i.value);
    r.Str("validUntil", &i.valid_until);
    r.Str("updatedAt", &i.updated_at);
  });
}

// Optional members are added only when set, so the back end sees a missing member and not a 0 or
// "": ttl_sec 60 sends "ttlSec": 60, while ttl_sec 0 sends no such member.
Status AccessRuntimeClient::RecordConditionSet(const ConditionSetRequest& r) {
  json::Json body{{"controllerSerial", r.controller_serial},
                  {"sourceEventId", r.source_event_id},
                  {"personId", r.person_id},
                  {"condition", r.condition}};
  if (!r.value.empty()) body["value"] = r.value;
  if (r.ttl_sec != 0) body["ttlSec"] = r.ttl_sec;
  if (r.source_ao_id != 0) body["sourceAoId"] = r.source_ao_id;
  return PostJSON(back_, std::string(kRuntime) + "conditions/set", body);
}

// Names the mark by person and condition; the source event and the reason only accompany it and
// may be missing.
Status AccessRuntimeClient::ClearPersonCondition(const ConditionClearRequest& r) {
  json::Json body{{"controllerSerial", r.controller_serial},
                  {"personId", r.person_id},
                  {"condition", r.condition}};
  if (!r.source_event_id.empty()) body["sourceEventId"] = r.source_event_id;
  if (!r.reason.empty()) body["reason"] = r.reason;
  return PostJSON(back_, std::string(kRuntime) + "conditions/clear", body);
}

// The reply is a single object, so it is read here and not through Items. The effective count is
// taken as sent; it is not worked out from the base and the delta.
Result<PassCounter> AccessRuntimeClient::GetPassCounter(const CancelToken& cancel,
                                                        std::chrono::milliseconds timeout,
                                                        int64_t pass_id,
                                                        const std::string& counter_code) {
  ACS_ASSIGN_OR_RETURN(
      json::Json body,
      GetJSON(back_, cancel, timeout,
              std::string(kRuntime) + "pass-counter?passId=" + std::to_string(pass_id) +
                  "&counterCode=" + httpclient::QueryEscape(runtime::Trim(counter_code))));
  PassCounter c;
  json::ObjectReader r(body, json::kLenient);
  r.Bool("hasCounter", &c.has_counter);
  r.Int("passId", &c.pass_id);
  r.Str("counterCode", &c.counter_code);
  r.Int("baseRemaining", &c.base_remaining);
  r.Int("deltaApplied", &c.delta_applied);
  r.Int("effective", &c.effective);
  ACS_RETURN_IF_ERROR(r.Finish());
  return c;
}

// The person is optional because the spending is booked on the pass: person_id 0 means nobody is
// named, and the member is left out so that 0 is not read as an id.
Status AccessRuntimeClient::RecordQuotaSpendPassage(const QuotaSpendPassageRequest& r) {
  json::Json body{{"controllerSerial", r.controller_serial},
                  {"sourceEventId", r.source_event_id},
                  {"passId", r.pass_id},
                  {"accessObjectId", r.access_object_id},
                  {"direction", r.direction},
                  {"rules", r.rules}};
  if (r.person_id != 0) body["personId"] = r.person_id;
  return PostJSON(back_, std::string(kRuntime) + "quota-spend/passage", body);
}

// Records one crossing of a zone, told apart by its source event and direction.
Status AccessRuntimeClient::RecordPresencePassage(const PresencePassageRequest& r) {
  return PostJSON(back_, std::string(kRuntime) + "presence/passage",
                  json::Json{{"controllerSerial", r.controller_serial},
                             {"sourceEventId", r.source_event_id},
                             {"zone", r.zone},
                             {"personId", r.person_id},
                             {"direction", r.direction},
                             {"lastAoId", r.last_ao_id}});
}

// Here the session key takes the place of a source event, and `open` the place of a direction: the
// same key is meant to be sent with true and later with false.
Status AccessRuntimeClient::RecordPresenceSession(const PresenceSessionRequest& r) {
  return PostJSON(back_, std::string(kRuntime) + "presence/session",
                  json::Json{{"controllerSerial", r.controller_serial},
                             {"sessionKey", r.session_key},
                             {"zone", r.zone},
                             {"personId", r.person_id},
                             {"lastAoId", r.last_ao_id},
                             {"open", r.open}});
}

// The time-out is passed explicitly because PostJSON's default would leave the limit to the
// back-end client.
Status VideoClient::CreateObservationSnapshot(int64_t ao, const std::string& captured_at) {
  json::Json body{{"accessObjectId", ao}};
  if (std::string at = runtime::Trim(captured_at); !at.empty()) body["capturedAt"] = at;
  return PostJSON(back_, "/api/hw/api/v1/video-service/snapshot", body, kVideoRequestTimeout);
}

// Start and stop are the same request; only the flag differs.
Status VideoClient::SetObservationRecording(int64_t ao, bool recording) {
  return PostJSON(back_, "/api/hw/api/v1/video-service/recording",
                  json::Json{{"accessObjectId", ao}, {"recording", recording}},
                  kVideoRequestTimeout);
}

}  // namespace acs::behavior::engine
