// Requirement resolvers of the module APIs: one function per API that maps a request (its method
// and path; for some journal requests its query or body) to the Requirement its caller must meet.
// Together they form the permission matrix of the HTTP API. A resolver never fails and never
// answers the request; it sees the full path, mount prefix included, because the guard stands in
// front of the prefix stripping. Only the journal export resolver touches the request: it peeks at
// the body and puts the bytes back, so the handler still reads the whole body.
//
// Stateless; safe to call from any number of request threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/request.h"
#include "svc_back/internal/operatorapi/permissions.h"

namespace acs::operatorapi {

using RequirementResolver = std::function<Requirement(http::Request&)>;

// Removes `mount` when `path` begins with it, then "/api/v1/" when the rest begins with it, then
// every leading and trailing "/".
std::string TrimAPIPrefix(std::string_view path, std::string_view mount);
// Text of `p` before the first "/", or all of `p`.
std::string FirstSegment(std::string_view p);

// Pure forms over method and path (and query values), used by the resolvers and by tests.
Requirement HWRequirementFor(std::string_view method, std::string_view path);
Requirement PermRequirementFor(std::string_view method, std::string_view path);
Requirement AccessRuntimeRequirementFor(std::string_view method, std::string_view path);
Requirement BackupRequirementFor(std::string_view method, std::string_view path);
Requirement TLSRequirementFor(std::string_view method);
// The system status API: changing the thresholds or the interface settings takes
// equipment.settings full, the reports that name persons iam.persons read, the rest any caller.
Requirement SystemRequirementFor(std::string_view method, std::string_view path);

// A journal scope item: category and (possibly empty) domain.
struct JournalScope {
  std::string category;
  std::string domain;
  friend bool operator==(const JournalScope&, const JournalScope&) = default;
};
std::vector<JournalScope> JournalScopeItems(const std::vector<std::string>& raw);
std::vector<AreaLevel> JournalScopeAlternatives(std::string_view category, std::string_view domain);
Requirement JournalScopesRequirement(const std::vector<JournalScope>& scopes);
// Requirement of a journal export from the peeked body bytes; `complete` is false when the body
// was longer than the peek limit or could not be read.
Requirement JournalExportRequirementForBody(std::string_view body, bool complete);

// Requirement of a journal export: peeks at up to kJournalExportPeekLimit bytes of the body and
// gives them back to the request, so the handler reads the whole body unchanged.
Requirement JournalExportRequirement(http::Request& r);

// The resolvers, in the shape the guards take.
Requirement HWRequirement(http::Request& r);
Requirement PermRequirement(http::Request& r);
Requirement JournalRequirement(http::Request& r);
Requirement SystemRequirement(http::Request& r);
Requirement AccessRuntimeRequirement(http::Request& r);
Requirement BackupRequirement(http::Request& r);
Requirement TLSRequirement(http::Request& r);

// Peek limit of the export resolver: a body of at most 1 MiB is inspected.
inline constexpr size_t kJournalExportPeekLimit = 1048577;

}  // namespace acs::operatorapi
