/*
 * Turns device and line records into the labels, references and value labels of journal events.
 * Line wording comes from LineNoAuditLabel and device wording from journalapi::DeviceLabel, so a
 * change there reaches each label and reference built here. The functions work only on the records
 * passed in and touch no store.
 */
#include "svc_back/internal/hwapi/audit_helpers.h"

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/journalapi/device_label.h"

namespace acs::hwapi {

std::string AuditInt64ID(int64_t id) { return std::to_string(id); }

std::string LineNoAuditLabel(int64_t line_no) { return "линия " + AuditInt64ID(line_no); }

std::string LineAuditLabel(const LineDTO& line) { return LineNoAuditLabel(line.line_no); }

std::string DeviceAuditLabel(int64_t device_id, const DeviceDTO& d) {
  return journalapi::DeviceLabel(device_id, d.vendor_name, d.model_name);
}

journalapi::Ref DeviceAuditRef(int64_t device_id, const DeviceDTO& d) {
  return journalapi::Ref{"device", "device", AuditInt64ID(device_id),
                         DeviceAuditLabel(device_id, d)};
}

journalapi::Ref DeviceLineAuditRef(const DeviceDTO& d) {
  if (d.line_no <= 0) return journalapi::Ref{};
  return journalapi::Ref{"line", "line", AuditInt64ID(d.line_no), LineNoAuditLabel(d.line_no)};
}

std::vector<journalapi::ChangeValueLabel> DeviceChangeLabels(const DeviceDTO& before,
                                                             const DeviceDTO& after) {
  std::vector<journalapi::ChangeValueLabel> out;
  for (int64_t line_no : {before.line_no, after.line_no}) {
    if (line_no <= 0) continue;
    bool seen = false;
    for (const auto& l : out) seen = seen || l.value == Json(line_no);
    if (!seen)
      out.push_back(
          journalapi::ChangeValueLabel{"lineNo", Json(line_no), LineNoAuditLabel(line_no)});
  }
  return out;
}

Json DeviceJournalCopy(const DeviceDTO& d) {
  // Stripping works on a copy, so callers can still build their answer from the full record after
  // the journal event.
  DeviceDTO copy = d;
  copy.props = StripDeviceSecrets(d.props);
  return copy.ToJsonWithSecrets();
}

}  // namespace acs::hwapi
