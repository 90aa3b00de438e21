/*
 * Maps the method and path of a request to the Requirement its caller must meet; the journal rules
 * also use query values and, for exports, the body. Each resolver is an ordered chain of tests in
 * which the first match decides, so special cases stand before the general rule by method. The
 * variants taking a request pass its fields to those working on plain text. The export rule
 * consumes part of the body and then installs a replacement, so that the handler still sees every
 * byte.
 */
#include "svc_back/internal/operatorapi/requirements.h"

#include <algorithm>
#include <initializer_list>
#include <memory>

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::operatorapi {
namespace {

bool Contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}
bool IsRead(std::string_view method) { return method == "GET" || method == "HEAD"; }
bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Default rule by method. Whatever is neither a read nor a POST, such as PUT, PATCH, DELETE or an
// unknown name, needs the highest level. The comparison is case-sensitive, so "get" lands on full
// too.
std::string MethodLevel(std::string_view method) {
  if (IsRead(method)) return "read";
  if (method == "POST") return "add";
  return "full";
}
// Treats POST like the other changing methods, for resources where nothing is merely added, such
// as the TLS settings.
std::string ReadOrFull(std::string_view method) { return IsRead(method) ? "read" : "full"; }

// Callers test path endings afterwards, and "/backup/run/" would otherwise miss the "/run" rule.
std::string_view WithoutOneTrailingSlash(std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

const std::vector<AreaLevel>& JournalAnyDomainRead() {
  static const std::vector<AreaLevel> alts = {
      {"journal.events", "read"}, {"equipment.devices", "read"}, {"access.config", "read"},
      {"iam.persons", "read"},    {"iam.passes", "read"},        {"security.audit", "read"},
  };
  return alts;
}

Requirement JournalRequirementFor(std::string_view method, std::string_view full_path,
                                  http::Request* r) {
  std::string_view p = WithoutOneTrailingSlash(full_path);
  if (method == "POST" && p.ends_with("/acknowledge")) return Req("journal.alarms", "full");
  if (Contains(p, "/journal/integrity")) return Req("journal.integrity", "read");
  if (Contains(p, "/archive/")) {
    // Stands before the method tests so that every method on archive sessions needs just read; a
    // DELETE would otherwise fall through to full.
    if (Contains(p, "/archive/sessions")) return Req("journal.archive", "read");
    if (method == "POST" && p.ends_with("/archive/run")) return Req("journal.archive", "add");
    if (IsRead(method)) return Req("journal.archive", "read");
    // This POST counts as reading the archive, unlike the remaining non-read calls, which need
    // full.
    if (method == "POST" && p.ends_with("/archive/files")) return Req("journal.archive", "read");
    return Req("journal.archive", "full");
  }
  if (Contains(p, "/journal/reports")) return Req("journal.events", "read");
  if (p.ends_with("/journal/meta")) return Requirement{};
  if (method == "POST" && p.ends_with("/journal/events/export")) {
    return r != nullptr ? JournalExportRequirement(*r) : Req("journal.events", "read");
  }
  // A non-blank `archive` value moves a read to the archive area, so it has to be tested before
  // the scope rules below can match the same path.
  if (IsRead(method) && r != nullptr && !acs::text::TrimSpace(r->Query("archive")).empty()) {
    return Req("journal.archive", "read");
  }
  if (IsRead(method) && (p.ends_with("/journal/events") || p.ends_with("/journal/alarms") ||
                         p.ends_with("/journal/stream/operational"))) {
    std::vector<JournalScope> items;
    if (r != nullptr) {
      items = JournalScopeItems(r->QueryValues("scope"));
      std::string live = acs::text::TrimSpace(r->Query("includeLiveOnlyEquipment"));
      // Empty, "0" and "false" in any letter case mean off; any other text, such as "1" or "yes",
      // adds the live scope.
      if (!live.empty() && live != "0" && !acs::text::EqualFold(live, "false")) {
        items.push_back({"live", ""});
      }
    }
    return JournalScopesRequirement(items);
  }
  // Paths below a single event are open to readers of any listed area, but those with "/marks/"
  // are left to the final rule and need journal.events.
  if (IsRead(method) && Contains(p, "/journal/events/") && !Contains(p, "/marks/")) {
    Requirement req;
    req.any_of = JournalAnyDomainRead();
    return req;
  }
  return Req("journal.events", "read");
}

}  // namespace

// With mount "/api/hw", the path "/api/hw/api/v1/devices/7/" becomes "/api/v1/devices/7/", then
// "devices/7/", then "devices/7". Either prefix may be absent. Since outer slashes are gone,
// callers can compare the result with plain names.
std::string TrimAPIPrefix(std::string_view path, std::string_view mount) {
  if (path.starts_with(mount)) path.remove_prefix(mount.size());
  // 8 is the length of "/api/v1/" with its final slash.
  if (path.starts_with("/api/v1/")) path.remove_prefix(8);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::string FirstSegment(std::string_view p) {
  size_t slash = p.find('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(0, slash));
}

Requirement TLSRequirementFor(std::string_view method) {
  return Req("equipment.tls", ReadOrFull(method));
}

// HWRequirementFor also calls this with the untrimmed path, so the match is by ending and not by
// first segment.
Requirement BackupRequirementFor(std::string_view method, std::string_view path) {
  std::string_view p = WithoutOneTrailingSlash(path);
  if (IsRead(method)) return Req("equipment.backup", "read");
  if (method == "POST" && p.ends_with("/run")) return Req("equipment.backup", "add");
  return Req("equipment.backup", "full");
}

// Whole-path and first-segment rules come first, then endings that cut across segments, then
// equipment.devices by method. A segment handled early does not reach the later tests: a POST
// ending in "/logging" under "firmware" needs add on equipment.firmware, not full on
// equipment.devices.
Requirement HWRequirementFor(std::string_view method, std::string_view path) {
  std::string p = TrimAPIPrefix(path, "/api/hw");
  std::string seg = FirstSegment(p);
  // The OSDP slice carries the raw secure-channel keys of the devices: the OSDP service alone
  // reads it.
  if (p == "osdp/config") {
    Requirement service;
    service.service_only = true;
    return service;
  }
  if (seg == "tls") return TLSRequirementFor(method);
  if (seg == "backup") return BackupRequirementFor(method, path);
  if (seg == "runtime") {
    if (p.starts_with("runtime/services") && method != "GET")
      return Req("equipment.backup", "full");
    return Req("equipment.devices", MethodLevel(method));
  }
  // Served under the hardware mount but judged by the access.config area.
  if (OneOf(seg, {"bindings", "access-objects", "access-object-types", "production-calendars",
                  "access-object-bulk-draft", "access-object-time-templates",
                  "access-object-binding-templates", "access-object-behavior-templates"})) {
    return Req("access.config", MethodLevel(method));
  }
  if (seg == "discover") {
    // Checking an address needs read for any method, so a POST here does not ask for add.
    if (p.ends_with("/check-ip")) return Req("equipment.devices", "read");
    if (p.ends_with("/adopt-ip") || p.ends_with("/adopt-batch"))
      return Req("equipment.devices", "full");
    return Req("equipment.devices", MethodLevel(method));
  }
  if (seg == "firmware") return Req("equipment.firmware", MethodLevel(method));
  if (seg == "firmware-write" || seg == "firmware-cancel") return Req("equipment.firmware", "full");
  if (seg == "video-service") return Req("equipment.devices", ReadOrFull(method));
  // The default would ask just add for a POST; the registry describes both operations under full.
  if (method == "POST" && (p.ends_with("/fix-baud") || p.ends_with("/logging"))) {
    return Req("equipment.devices", "full");
  }
  // Operations that act on the hardware in the field or wipe a reader's keys or settings: a
  // relay fired, a reader moved to another address (alone or by a line scan), a reported
  // identity taken over.
  std::string_view op = WithoutOneTrailingSlash(p);
  // The segment conditions keep general endings such as "/cmd" and "/discover" from matching
  // elsewhere. A POST to "lines/3/discover" needs full, while a POST to "lines" needs add.
  if (method == "POST" &&
      (op.ends_with("/dalv-factory-reset") || op.ends_with("/dalv-clear-key") ||
       (seg == "devices" && (op.ends_with("/cmd") || op.ends_with("/change-address"))) ||
       (seg == "lines" && op.ends_with("/discover")) || seg == "device-revision")) {
    return Req("equipment.devices", "full");
  }
  return Req("equipment.devices", MethodLevel(method));
}

// Decides by the first segment below the mount; a segment without a rule of its own falls under
// iam.passes by method.
Requirement PermRequirementFor(std::string_view method, std::string_view path) {
  std::string p = TrimAPIPrefix(path, "/api/perm");
  std::string seg = FirstSegment(p);
  if (seg == "passes") {
    // PUT and PATCH ask for add instead of the default full, and POST for issue_tpl instead of
    // add, so a caller limited to issuing by template gets past this check. The body is not looked
    // at here. DELETE falls through to full.
    if (method == "PUT" || method == "PATCH") return Req("iam.passes", "add");
    if (method == "POST") return Req("iam.passes", "issue_tpl");
    return Req("iam.passes", MethodLevel(method));
  }
  if (seg == "ui" || seg == "pass-tag-options") return Req("iam.passes", MethodLevel(method));
  if (seg == "persons") {
    if (Contains(p, "/auth-factors") && method != "GET") return Req("iam.persons", "full");
    return Req("iam.persons", MethodLevel(method));
  }
  // Session paths belong to access.runtime. Apart from the service slice, the other paths here
  // need iam.passes read for every method.
  if (seg == "behavior") {
    if (p.starts_with("behavior/ao-sessions")) return Req("access.runtime", ReadOrFull(method));
    // The permission slice carries PIN verifiers and credential codes: the field services only.
    if (p == "behavior/perm-slice") {
      Requirement r;
      r.service_only = true;
      return r;
    }
    return Req("iam.passes", "read");
  }
  if (seg == "conditions" || seg == "perimeters") return Req("access.config", MethodLevel(method));
  if (seg == "identifiers") {
    // Raised from the default add for a POST, since the registry describes reissuing under full.
    if (method == "POST" && p.ends_with("/reissue")) return Req("iam.passes", "full");
    return Req("iam.passes", MethodLevel(method));
  }
  if (OneOf(seg, {"pass-templates", "lifecycle-settings", "identifier-templates",
                  "person-field-templates", "person-import-templates", "person-field-definitions",
                  "person-field-search-templates"})) {
    return Req("iam.templates", MethodLevel(method));
  }
  // Needs read for any method, so a search sent as a POST does not ask for add.
  if (seg == "person-field-search") return Req("iam.persons", "read");
  return Req("iam.passes", MethodLevel(method));
}

// The special cases compare the whole trimmed path, so "apb/reset" matches while "apb/reset/1"
// goes to the default by method. Setting or clearing conditions is judged by iam.persons although
// it is served under this mount.
Requirement AccessRuntimeRequirementFor(std::string_view method, std::string_view path) {
  std::string p = TrimAPIPrefix(path, "/api/access-runtime");
  if (p == "conditions/set" || p == "conditions/clear") return Req("iam.persons", "full");
  if (p == "apb/reset" || p == "presence/reset") return Req("access.runtime", "full");
  if (p == "quota-debit" || p == "apb/passage" || p == "presence/passage") {
    Requirement r;
    r.service_only = true;
    return r;
  }
  return Req("access.runtime", ReadOrFull(method));
}

// Each raw value may hold several comma-separated items of the form "category" or
// "category:domain". The value " audit:iam , tech," gives {"audit", "iam"} and {"tech", ""}, and
// the blank after the last comma is skipped. The first colon splits, so later ones stay in the
// domain.
std::vector<JournalScope> JournalScopeItems(const std::vector<std::string>& raw) {
  std::vector<JournalScope> out;
  for (const auto& text : raw) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      std::string part = acs::text::TrimSpace(std::string_view(text).substr(start, comma - start));
      // Must advance before the `continue` below, or a blank item would repeat forever. With no
      // comma left, `comma` is the text size, so `start` passes the end and the loop stops.
      start = comma + 1;
      if (part.empty()) continue;
      size_t colon = part.find(':');
      if (colon == std::string::npos) {
        out.push_back({part, ""});
      } else {
        out.push_back({acs::text::TrimSpace(std::string_view(part).substr(0, colon)),
                       acs::text::TrimSpace(std::string_view(part).substr(colon + 1))});
      }
    }
  }
  return out;
}

// Lists the area reads that can stand in for journal.events on one scope. An unknown category
// yields none, and an audit scope with a missing or unknown domain asks for security.audit.
std::vector<AreaLevel> JournalScopeAlternatives(std::string_view category,
                                                std::string_view domain) {
  if (category == "access") return {{"access.config", "read"}};
  if (category == "live") return {{"equipment.devices", "read"}};
  if (category == "tech") {
    if (domain == "platform") return {{"security.audit", "read"}};
    return {{"equipment.devices", "read"}};
  }
  if (category == "audit") {
    if (domain == "iam") return {{"iam.persons", "read"}, {"iam.passes", "read"}};
    if (domain == "equipment") return {{"equipment.devices", "read"}};
    if (domain == "access_objects") return {{"access.config", "read"}};
    return {{"security.audit", "read"}};
  }
  return {};
}

// Joins the scopes by AND and the choices within one scope by OR. For "access" and "audit:iam",
// access.config.read with iam.passes.read passes, access.config.read alone fails on the second
// scope, and journal.events.read alone meets both.
Requirement JournalScopesRequirement(const std::vector<JournalScope>& scopes) {
  if (scopes.empty()) return Req("journal.events", "read");
  Requirement req;
  for (const auto& s : scopes) {
    Requirement member;
    member.any_of.push_back({"journal.events", "read"});
    for (auto& alt : JournalScopeAlternatives(s.category, s.domain)) member.any_of.push_back(alt);
    req.all.push_back(std::move(member));
  }
  return req;
}

// A body that is cut short, unparsable or of the wrong shape falls back to journal.events read.
// That key is an alternative in every scope's list, so the fallback is never easier to meet than
// the scopes themselves.
Requirement JournalExportRequirementForBody(std::string_view body, bool complete) {
  // A body of exactly the limit is treated as too long, because the peek stops there without
  // having seen the end.
  if (!complete || body.size() >= kJournalExportPeekLimit) return Req("journal.events", "read");
  auto parsed = acs::json::ParseFirst(body);
  if (!parsed.ok() || !parsed->is_object()) return Req("journal.events", "read");
  // The scope is read exactly as the export handler reads it (any letter case), and a body whose
  // members could be read two ways is refused.
  if (Status twins = acs::json::RefuseCaseTwins(*parsed); !twins.ok()) {
    Requirement invalid;
    invalid.invalid = "invalid json: " + twins.message();
    return invalid;
  }
  std::vector<std::string> raw;
  acs::json::ObjectReader reader(*parsed, acs::json::kLenient);
  reader.StrList("scope", &raw);
  if (!reader.Finish().ok()) return Req("journal.events", "read");
  return JournalScopesRequirement(JournalScopeItems(raw));
}

namespace {

// A body that first gives back the bytes a resolver peeked at, then the rest of the original.
class PeekedBodyReader : public http::BodyReader {
 public:
  // `rest_done` says that the peek already reached the end of the original, so that reader is not
  // asked again.
  PeekedBodyReader(std::string head, std::shared_ptr<http::BodyReader> rest, bool rest_done)
      : head_(std::move(head)), rest_(std::move(rest)), rest_done_(rest_done) {}
  // Serves `head_` until it is used up and then the rest. One call does not mix the two, so a
  // count below `n` does not mean the end; 0 after the head does.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - pos_);
      std::copy_n(head_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    if (rest_done_ || rest_ == nullptr) return size_t{0};
    return rest_->Read(buf, n);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::shared_ptr<http::BodyReader> rest_;
  bool rest_done_;
};

// Keeps the original body reader alive while the peeked one continues from it.
class BorrowedBody : public http::BodyReader {
 public:
  // Holds its own copy of the request, so reading does not depend on the lifetime of the caller's
  // request object.
  explicit BorrowedBody(http::Request r) : r_(std::move(r)) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Body().Read(buf, n); }

 private:
  http::Request r_;
};

}  // namespace

// Peeks at the body to find the scopes, then installs a reader that replays the peeked bytes. It
// has to run before anything else reads the body, because bytes taken earlier would be absent from
// the decision. A declared length of 0 skips the peek and leaves the body as it is.
Requirement JournalExportRequirement(http::Request& r) {
  if (r.content_length == 0) return Req("journal.events", "read");
  std::string head;
  bool ended = false;
  bool read_ok = true;
  char buf[16384];
  while (head.size() < kJournalExportPeekLimit) {
    // Taking the smaller of buffer size and remaining allowance keeps `head` from exceeding the
    // limit.
    auto n = r.Body().Read(buf, std::min(sizeof buf, kJournalExportPeekLimit - head.size()));
    // A failed read leaves `ended` false, so the requirement falls back and the handler's later
    // reads go on to the original body.
    if (!n.ok()) {
      read_ok = false;
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    head.append(buf, *n);
  }
  Requirement req = JournalExportRequirementForBody(head, read_ok && ended);
  // Hand the bytes back: the handler reads the peeked bytes, then whatever was not read yet.
  auto rest = std::make_shared<BorrowedBody>(r);
  // The borrowed copy must be taken before this call, while `r` still carries the original body.
  // Moving `head` is fine at this point because the requirement has already been derived from it.
  r.SetBody(std::make_shared<PeekedBodyReader>(std::move(head), std::move(rest), ended));
  return req;
}

Requirement HWRequirement(http::Request& r) { return HWRequirementFor(r.method, r.path); }
Requirement PermRequirement(http::Request& r) { return PermRequirementFor(r.method, r.path); }
// Apart from settings changes and the reports on persons, a path here gets the empty requirement,
// which any authenticated caller meets.
Requirement SystemRequirementFor(std::string_view method, std::string_view path) {
  const std::string p = TrimAPIPrefix(path, "/api/system");
  // What the dashboard is judged by and how the interface looks: the installation's settings.
  if ((p == "thresholds" || p == "ui-settings") && !IsRead(method))
    return Req("equipment.settings", "full");
  // These reports name persons.
  if (p == "passes-expiring" || p == "access-denials") return Req("iam.persons", "read");
  return Requirement{};
}

Requirement SystemRequirement(http::Request& r) { return SystemRequirementFor(r.method, r.path); }
Requirement AccessRuntimeRequirement(http::Request& r) {
  return AccessRuntimeRequirementFor(r.method, r.path);
}
Requirement BackupRequirement(http::Request& r) { return BackupRequirementFor(r.method, r.path); }
Requirement TLSRequirement(http::Request& r) { return TLSRequirementFor(r.method); }

// Passes the request itself as well, because the scope rules need its query and the export rule
// may read and replace its body.
Requirement JournalRequirement(http::Request& r) {
  return JournalRequirementFor(r.method, r.path, &r);
}

}  // namespace acs::operatorapi
