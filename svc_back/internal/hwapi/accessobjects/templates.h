// Behaviour, binding and time templates of access objects and the bulk draft: store operations.
// Not found on update/delete is kNotFound; rule failures kInvalidArgument.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::hwapi::accessobjects {

using json::Json;

// kind and schema_ref exist only on the read side: neither create nor update takes them, so a
// caller cannot set them through these calls.
struct BehaviorTemplateDTO {
  int64_t template_id = 0;
  std::string name, type;
  Json props;  // object
  std::string kind, schema_ref;
  Json ToJson() const;
};
// Yields either a number or an error status, so the caller has to test the result before using the
// value.
Result<int64_t> CoerceAOBehaviorTemplateInt(const std::string& key, const Json& v);
Result<std::vector<BehaviorTemplateDTO>> ListAccessObjectBehaviorTemplates(db::Store& db);
// Two layers to unwrap: the Result carries a failed lookup, the optional inside it can be empty
// without any error. Test both before reading the template.
Result<std::optional<BehaviorTemplateDTO>> GetAccessObjectBehaviorTemplate(db::Store& db,
                                                                           int64_t id);
Result<int64_t> CreateAccessObjectBehaviorTemplate(db::Store& db, const std::string& name,
                                                   const std::string& type, const Json& props);
// Takes name, type and props together, not a patch. To change one of them, read the template first
// and pass the other two back.
Status UpdateAccessObjectBehaviorTemplate(db::Store& db, int64_t id, const std::string& name,
                                          const std::string& type, const Json& props);
Status DeleteAccessObjectBehaviorTemplate(db::Store& db, int64_t id);

struct BindingTemplateRow {
  std::string component_type;
  int64_t component_acc_obj_no = 0;
  bool required = false;
  // Unset is a state of its own here and differs from 0, whereas component_acc_obj_no above has no
  // unset state and starts at 0.
  std::optional<int64_t> device_vendor_code, device_model, component_dev_no;
  Json ToJson() const;
};
struct BindingTemplateDTO {
  int64_t template_id = 0;
  std::string name, type;
  std::vector<BindingTemplateRow> rows;
  Json ToJson() const;
};
Result<std::vector<BindingTemplateDTO>> ListAccessObjectBindingTemplates(db::Store& db);
Result<std::optional<BindingTemplateDTO>> GetAccessObjectBindingTemplate(db::Store& db, int64_t id);
Result<int64_t> CreateAccessObjectBindingTemplate(db::Store& db, const std::string& name,
                                                  const std::string& type,
                                                  const std::vector<BindingTemplateRow>& rows);
// The row list is passed whole and there is no call for a single row, so an edit of one row means
// reading the template, changing its rows and passing them all.
Status UpdateAccessObjectBindingTemplate(db::Store& db, int64_t id, const std::string& name,
                                         const std::string& type,
                                         const std::vector<BindingTemplateRow>& rows);
Status DeleteAccessObjectBindingTemplate(db::Store& db, int64_t id);

struct TimeTemplateDTO {
  int64_t template_id = 0;
  std::string name;
  // std::map iterates in key order, which is the alphabetical order listed here.
  std::map<std::string, std::string> profiles;  // extended, normal, short
  bool use_production_calendar = false;
  std::string schema_ref;
  Json ToJson() const;
};
Result<std::vector<TimeTemplateDTO>> ListAccessObjectTimeTemplates(db::Store& db);
Result<std::optional<TimeTemplateDTO>> GetAccessObjectTimeTemplate(db::Store& db, int64_t id);
// The two arguments after name fill profiles and use_production_calendar; schema_ref is not
// settable here.
Result<int64_t> CreateAccessObjectTimeTemplate(db::Store& db, const std::string& name,
                                               const std::map<std::string, std::string>& profiles,
                                               bool use_pc);
Status UpdateAccessObjectTimeTemplate(db::Store& db, int64_t id, const std::string& name,
                                      const std::map<std::string, std::string>& profiles,
                                      bool use_pc);
Status DeleteAccessObjectTimeTemplate(db::Store& db, int64_t id);

// Bulk draft (one row "global").
Result<std::string> GetAccessObjectBulkDraft(db::Store& db);
// No user or key argument exists, so all callers work on the same draft.
Status SaveAccessObjectBulkDraft(db::Store& db, const std::string& draft);
Status ClearAccessObjectBulkDraft(db::Store& db);

}  // namespace acs::hwapi::accessobjects
