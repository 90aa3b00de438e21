/*
 * Turns each back-end exchange into one call: build the URL or JSON body, send it through a
 * BackClient, check the HTTP status, decode the answer into a plain value. Three clients share the
 * base URL and token and differ in their time limit. Methods that return a Result or Status stop
 * at the first step that fails, while the seeding loop notes a failure against its line and goes
 * on. Nothing is kept between calls; the one link is the creation mark, by which FindSCBKSecret
 * can locate what CreateSCBKSecret stored.
 */
#include "svc_osdp/internal/service/backapi.h"

#include <unistd.h>

#include <cerrno>
#include "common/digest/digest.h"
#include "common/text/text.h"

namespace acs::osdpsvc::service {

namespace {

// Uses the same error kind for every unexpected status, so a caller can tell a 404 from a 500 only
// by the text. The answer's body is included uncut.
Status StatusError(const httpclient::ClientResponse& r) {
  return UnavailableError("svc_back status " + std::to_string(r.status) + ": " + r.body);
}

}  // namespace

// The strings are copied into each client; moving them into the first could leave the others
// without URL or token.
BackAPI::BackAPI(std::string base_url, std::string token)
    : client_(base_url, token, std::chrono::seconds(10)),
      seed_client_(base_url, token, std::chrono::seconds(6)),
      firmware_client_(base_url, token, std::chrono::seconds(120)) {}

// Holds the whole image in memory, then writes it out. The descriptor stays open and belongs to
// the caller. The cancel token reaches only the HTTP exchange, not the writing that follows.
Result<BackAPI::Download> BackAPI::DownloadFirmware(const std::string& name, int fd,
                                                    const CancelToken& cancel) const {
  if (firmware_client_.base_url().empty())
    return FailedPreconditionError("svc_back base URL is empty");
  const std::string n(text::TrimSpace(name));
  if (n.empty()) return InvalidArgumentError("firmware name is empty");
  ACS_ASSIGN_OR_RETURN(
      auto r,
      firmware_client_.Get("/api/hw/api/v1/firmware/" + PathEscape(n) + "/content", cancel));
  // Checked before the file is touched, so a refused download leaves the earlier contents of `fd`
  // in place.
  if (r.status != 200) {
    std::string body = r.body.substr(0, 4096);
    return UnavailableError("svc_back status " + std::to_string(r.status) + ": " +
                            std::string(text::TrimSpace(body)));
  }
  // Truncating does not move the file offset: after an earlier write of 500 bytes, the new image
  // would start at 500 behind a gap of zeros without the seek.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
    return ErrnoError("write firmware image", errno);
  size_t done = 0;
  // A write may take fewer bytes than asked. With a body of 10000 bytes and a first write of 4096,
  // the next one starts at 4096 and asks for 5904. An empty body skips the loop and gives a count
  // of 0.
  while (done < r.body.size()) {
    ssize_t w = ::write(fd, r.body.data() + done, r.body.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return ErrnoError("write firmware image", errno);
    done += static_cast<size_t>(w);
  }
  if (::fsync(fd) != 0) return ErrnoError("sync firmware image", errno);
  Download d;
  d.bytes = static_cast<int64_t>(done);
  // The hash is taken from the body in memory; it describes the file too, because the loop ends
  // only when the whole body is written.
  d.sha256 = digest::Sha256Hex(r.body);
  return d;
}

Result<OsdpConfigSlice> BackAPI::FetchOsdpConfig(const std::string& serial, int64_t line_no) const {
  std::string path = "/api/hw/api/v1/osdp/config?controllerSerial=" + QueryEscape(serial) +
                     "&lineNo=" + std::to_string(line_no);
  ACS_ASSIGN_OR_RETURN(auto r, client_.Get(path));
  if (r.status != 200) return StatusError(r);
  ACS_ASSIGN_OR_RETURN(json::Json doc, json::ParseFirst(r.body));
  ACS_ASSIGN_OR_RETURN(OsdpConfigSlice s, DecodeOsdpConfigSlice(doc));
  // An answer without a serial gets the requested one, so the caller does not have to handle a
  // slice that names no controller.
  if (s.controller_serial.empty()) s.controller_serial = serial;
  return s;
}

Result<std::string> BackAPI::ResolveSecretString(const std::string& ref,
                                                 const std::string& usage) const {
  if (client_.base_url().empty()) return FailedPreconditionError("svc_back base URL is empty");
  // Trimmed before escaping, since surrounding spaces would otherwise become part of the path and
  // name another secret.
  std::string r_ref = text::TrimSpace(ref);
  json::Json body = json::Json::object({{"usage", text::TrimSpace(usage)}});
  httpclient::ClientRequest req;
  req.method = "POST";
  req.url = "/api/security/api/v1/secrets/" + PathEscape(r_ref) + "/resolve";
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "application/json"});
  req.body = json::Write(body);
  ACS_ASSIGN_OR_RETURN(auto r, client_.Do(req));
  if (r.status != 200) return StatusError(r);
  ACS_ASSIGN_OR_RETURN(json::Json doc, json::ParseFirst(r.body));
  std::string value;
  json::ObjectReader rd(doc, json::kLenient);
  rd.Str("value", &value);
  // Str returns nothing that is checked here; a problem found by the reader surfaces in Finish, so
  // `value` is used only after it.
  ACS_RETURN_IF_ERROR(rd.Finish());
  // Only the test trims: a value with outer spaces passes and is returned with them.
  if (text::TrimSpace(value).empty())
    return InvalidArgumentError("secret " + r_ref + " resolved to empty value");
  return value;
}

// Picks members by hand so that a missing or wrongly typed description leaves its field empty
// instead of failing the call. Only the value is required, and a value that is not a text ends in
// the blank check below.
Result<BackAPI::ResolvedSecret> BackAPI::ResolveSecret(const std::string& ref,
                                                       const std::string& usage) const {
  if (client_.base_url().empty()) return FailedPreconditionError("svc_back base URL is empty");
  std::string r_ref = text::TrimSpace(ref);
  httpclient::ClientRequest req;
  req.method = "POST";
  req.url = "/api/security/api/v1/secrets/" + PathEscape(r_ref) + "/resolve";
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "application/json"});
  req.body = json::Write(json::Json::object({{"usage", text::TrimSpace(usage)}}));
  ACS_ASSIGN_OR_RETURN(auto r, client_.Do(req));
  if (r.status != 200) return StatusError(r);
  ACS_ASSIGN_OR_RETURN(json::Json doc, json::ParseFirst(r.body));
  if (!doc.is_object())
    return InvalidArgumentError("secret " + r_ref + ": answer is not an object");
  ResolvedSecret out;
  if (auto v = doc.find("value"); v != doc.end() && v->is_string())
    out.value = v->get<std::string>();
  // Each level is checked to be an object before its members are looked up, as find on another
  // JSON type gives no usable member.
  if (auto m = doc.find("secret"); m != doc.end() && m->is_object()) {
    if (auto a = m->find("algorithm"); a != m->end() && a->is_string())
      out.algorithm = a->get<std::string>();
    if (auto md = m->find("metadata"); md != m->end() && md->is_object()) {
      if (auto c = md->find("cardType"); c != md->end() && c->is_string())
        out.card_type = c->get<std::string>();
      if (auto c = md->find("cryptoMethod"); c != md->end() && c->is_string())
        out.crypto_method = c->get<std::string>();
    }
  }
  if (text::TrimSpace(out.value).empty())
    return InvalidArgumentError("secret " + r_ref + " resolved to empty value");
  return out;
}

// Does not look for an existing secret first. A caller that loses the answer can ask
// FindSCBKSecret with the same mark before creating another.
Result<std::string> BackAPI::CreateSCBKSecret(int64_t device_id, const std::string& key_hex,
                                              const std::string& mark) const {
  if (client_.base_url().empty()) return FailedPreconditionError("svc_back base URL is empty");
  json::Json body = json::Json::object(
      {{"name", "OSDP device " + std::to_string(device_id) + " secure-channel key"},
       {"materialType", "osdp_scbk"},
       {"usages", json::Json::array({"osdp_scbk"})},
       {"value", key_hex},
       {"metadata",
        json::Json::object(
            {{"deviceId", device_id}, {"installedBy", "svc_osdp"}, {"creationMark", mark}})}});
  httpclient::ClientRequest req;
  req.method = "POST";
  req.url = "/api/security/api/v1/secrets";
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "application/json"});
  req.body = json::Write(body);
  ACS_ASSIGN_OR_RETURN(auto r, client_.Do(req));
  if (r.status != 201 && r.status != 200) return StatusError(r);
  ACS_ASSIGN_OR_RETURN(json::Json doc, json::ParseFirst(r.body));
  std::string ref;
  if (doc.is_object()) {
    if (auto v = doc.find("ref"); v != doc.end() && v->is_string()) ref = v->get<std::string>();
  }
  // The store has already reported success here, so the secret may exist although the caller gets
  // an error.
  if (text::TrimSpace(ref).empty()) return UnavailableError("secret store answered no reference");
  return std::string(text::TrimSpace(ref));
}

// Returns the first match in the order of the list. An empty string is a success meaning "not
// found", distinct from an error, which leaves the question open.
Result<std::string> BackAPI::FindSCBKSecret(int64_t device_id, const std::string& mark) const {
  if (client_.base_url().empty()) return FailedPreconditionError("svc_back base URL is empty");
  ACS_ASSIGN_OR_RETURN(auto r, client_.Get("/api/security/api/v1/secrets?usage=osdp_scbk"));
  if (r.status != 200) return StatusError(r);
  ACS_ASSIGN_OR_RETURN(json::Json doc, json::ParseFirst(r.body));
  if (!doc.is_object()) return InvalidArgumentError("secret list: answer is not an object");
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return std::string();  // none stored
  for (const json::Json& item : *items) {
    if (!item.is_object()) continue;
    auto md = item.find("metadata");
    auto ref = item.find("ref");
    if (md == item.end() || !md->is_object() || ref == item.end() || !ref->is_string()) continue;
    auto m = md->find("creationMark");
    auto dev = md->find("deviceId");
    // Mark and device must both match exactly. The device id must be a JSON integer: 7 matches
    // device 7, the text "7" does not.
    if (m != md->end() && m->is_string() && *m == mark && dev != md->end() &&
        dev->is_number_integer() && dev->get<int64_t>() == device_id)
      return std::string(text::TrimSpace(ref->get<std::string>()));
  }
  return std::string();
}

Status BackAPI::PersistDeviceProps(int64_t device_id, const json::Json& props) const {
  if (client_.base_url().empty()) return FailedPreconditionError("back base url is empty");
  httpclient::ClientRequest req;
  req.method = "PUT";
  req.url = "/api/hw/api/v1/devices/" + std::to_string(device_id);
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"Accept", "application/json"});
  req.body = json::Write(json::Json::object({{"props", props}}));
  ACS_ASSIGN_OR_RETURN(auto r, client_.Do(req));
  // Other success codes, such as 204, also count as failures here.
  if (r.status != 200) return StatusError(r);
  return Status::Ok();
}

// Asks for each line first and writes it only after a 404, so the settings of a line already
// stored are not replaced by seed values. One line's failure does not stop the next.
SeedLinesResult BackAPI::SeedLinesCreateOnly(const std::string& serial,
                                             const std::vector<SeedLine>& lines) const {
  SeedLinesResult res;
  for (const auto& l : lines) {
    // Entries without a positive number, a port or a positive speed are passed over and appear in
    // none of the result lists.
    if (l.line_no <= 0 || text::TrimSpace(l.port).empty() || l.baudrate <= 0) continue;
    std::string mode = text::TrimSpace(l.mode).empty() ? "normal" : text::TrimSpace(l.mode);
    // Zero and negative timeouts become 40 ms; 1 and above are kept.
    int64_t rt = l.read_timeout_ms < 1 ? 40 : l.read_timeout_ms;
    std::string path =
        "/api/hw/api/v1/lines/" + PathEscape(serial) + "/" + std::to_string(l.line_no);
    auto got = seed_client_.Get(path);
    if (!got.ok()) {
      res.failed[l.line_no] = got.status().message();
      continue;
    }
    if (got->status == 200) {
      res.skipped.push_back(l.line_no);
      continue;
    }
    // Only a 404 shows that the line is absent. After a 500, for example, it might exist, so
    // nothing is written.
    if (got->status != 404) {
      res.failed[l.line_no] = "GET status " + std::to_string(got->status);
      continue;
    }
    httpclient::ClientRequest req;
    req.method = "PUT";
    req.url = path;
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Accept", "application/json"});
    req.body = json::Write(json::Json::object({{"port", l.port},
                                               {"lineType", l.line_type},
                                               {"baudrate", l.baudrate},
                                               {"enabled", l.enabled},
                                               {"mode", mode},
                                               {"readTimeoutMs", rt},
                                               {"props", json::Json::object()}}));
    auto put = seed_client_.Do(req);
    if (!put.ok()) {
      res.failed[l.line_no] = put.status().message();
    } else if (put->status == 200) {
      res.created.push_back(l.line_no);
    } else {
      res.failed[l.line_no] =
          "PUT status " + std::to_string(put->status) + ": " + text::TrimSpace(put->body);
    }
  }
  return res;
}

}  // namespace acs::osdpsvc::service
