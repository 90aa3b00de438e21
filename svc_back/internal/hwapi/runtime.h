// Runtime identity, inventory of OSDP instances with their spec hashes, and service commands.
#pragma once

#include <string>
#include <vector>

#include "common/status/status.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/records.h"
#include "svc_back/internal/journalapi/event_input.h"

namespace acs::hwapi {

struct RuntimeOSDPInstanceDTO {
  std::string service_id;
  int64_t line_no = 0;
  int64_t mate_line_no = 0;  // 0: no mate
  std::string line_type;
  std::string port;
  std::string mode;
  std::string spec_hash;
  Json ToJson() const;
};

// The settings of a line that decide whether its OSDP instance must restart.
Json RuntimeLineSignatureFromDTO(const LineDTO& line);
// SHA-1 (40 lower-case hex digits) of {primary, mate} written compactly.
Result<std::string> HashRuntimeInstanceSignature(const Json& primary, const Json* mate);
// Instances of the enabled lines of `serial`, by line number. A line without a valid type is left
// out (logged) so that the other lines still run.
Result<std::vector<RuntimeOSDPInstanceDTO>> BuildRuntimeInventory(db::Store& db,
                                                                  const std::string& serial);

bool ValidRuntimeServiceID(std::string_view id);
journalapi::Ref RuntimeServiceInstanceRef(const std::string& id);
int64_t RuntimeServiceLineNo(const std::string& id);

}  // namespace acs::hwapi
