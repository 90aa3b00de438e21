// The records of the attention reply and the rules every domain applies to its probes.
#include "common/json/json.h"
#include "svc_back/internal/systemapi/internal.h"

namespace acs::systemapi {

// Turns the reply records into JSON and holds the shared rules for building probes and domains. A
// builder starts a probe, cuts its object list, and passes all probes to FinishDomain, which
// derives severity and attention count from them. Serialization then nests from reply to domain to
// probe to link. Empty texts are mostly omitted, but the main members of each record are written
// even when empty.
json::Json ToJson(const ActionLink& l) {
  json::Json o = json::Json::object();
  o["tool"] = l.tool;
  if (!l.kind.empty()) o["kind"] = l.kind;
  if (l.id != 0) o["id"] = l.id;
  if (!l.serial.empty()) o["serial"] = l.serial;
  return o;
}

json::Json ToJson(const Probe& p) {
  json::Json o = json::Json::object();
  o["probeId"] = p.probe_id;
  o["label"] = p.label;
  o["value"] = p.value;
  o["severity"] = p.severity;
  if (!p.threshold.empty()) o["threshold"] = p.threshold;
  if (p.action_link) o["actionLink"] = ToJson(*p.action_link);
  if (!p.objects.empty()) {
    json::Json list = json::Json::array();
    for (const ProblemObject& ob : p.objects) {
      json::Json j = json::Json::object();
      j["id"] = ob.id;
      j["label"] = ob.label;
      if (!ob.value.empty()) j["value"] = ob.value;
      j["actionLink"] = ToJson(ob.action_link);
      list.push_back(std::move(j));
    }
    o["objects"] = std::move(list);
  }
  // Nonzero only after a cut, so its presence tells the reader that the object list is shortened.
  if (p.objects_total != 0) o["objectsTotal"] = p.objects_total;
  if (!p.objects_title.empty()) o["objectsTitle"] = p.objects_title;
  if (!p.group.empty()) o["group"] = p.group;
  return o;
}

json::Json ToJson(const Domain& d) {
  json::Json o = json::Json::object();
  o["domainId"] = d.domain_id;
  o["title"] = d.title;
  o["severity"] = d.severity;
  o["attentionCount"] = d.attention_count;
  if (!d.neutral_fact.empty()) o["neutralFact"] = d.neutral_fact;
  // Written even when empty, so a reader can rely on an array being there.
  json::Json items = json::Json::array();
  for (const Probe& p : d.items) items.push_back(ToJson(p));
  o["items"] = std::move(items);
  return o;
}

// The complete flag and the encoded bytes are for server-side use and stay out of the body.
json::Json ToJson(const AttentionReply& r) {
  json::Json o = json::Json::object();
  o["generatedAt"] = r.generated_at;
  json::Json domains = json::Json::array();
  for (const Domain& d : r.domains) domains.push_back(ToJson(d));
  o["domains"] = std::move(domains);
  return o;
}

// The worst level wins, and only red and amber count: ok, amber, gray, red gives red with a count
// of 2. All gray gives ok and 0.
std::pair<std::string, int64_t> DomainSeverity(const std::vector<Probe>& items) {
  std::string sev = "ok";
  int64_t count = 0;
  for (const Probe& p : items) {
    if (p.severity == "red") {
      ++count;
      sev = "red";
    } else if (p.severity == "amber") {
      ++count;
      if (sev != "red") sev = "amber";
    }
  }
  return {sev, count};
}

Domain FinishDomain(std::string id, std::string title, std::string neutral_fact,
                    std::vector<Probe> items) {
  Domain d;
  d.domain_id = std::move(id);
  d.title = std::move(title);
  d.neutral_fact = std::move(neutral_fact);
  d.items = std::move(items);
  // Reads d.items, not the parameter, which has already been moved from.
  std::tie(d.severity, d.attention_count) = DomainSeverity(d.items);
  return d;
}

// Five objects become three with a total of 5; exactly three stay untouched and the total remains
// 0.
void CutObjectsView(Probe& p) {
  if (p.objects.size() > kOverviewObjectsLimit) {
    // The full size must be saved before the resize discards it.
    p.objects_total = static_cast<int64_t>(p.objects.size());
    p.objects.resize(kOverviewObjectsLimit);
  }
}

ActionLink DeviceLink(int64_t device_id) { return {"maintenance", "device", device_id, ""}; }
ActionLink LineLink(int64_t line_no, const std::string& serial) {
  return {"maintenance", "line", line_no, serial};
}
ActionLink AOLink(int64_t ao_id) { return {"accessObjects", "accessObject", ao_id, ""}; }

// Also serves as the starting point of probes whose value is filled in later, so an early return
// leaves "no data".
Probe GrayProbe(std::string id, std::string label) {
  Probe p;
  p.probe_id = std::move(id);
  p.label = std::move(label);
  p.value = kNoData;
  p.severity = "gray";
  return p;
}

std::string AOLabel(const std::string& name, int64_t id) {
  return name.empty() ? "ОД #" + std::to_string(id) : name;
}

// The gray probe does not raise the severity, so the neutral fact is what tells the user that the
// data is missing.
Domain UnreadDomain(const DomainSpec& spec) {
  Probe p = GrayProbe(std::string(spec.id) + ".read", "Чтение данных");
  p.threshold = "ответ хранилища вовремя";
  return FinishDomain(spec.id, spec.title, "данные не прочитаны: хранилище не ответило вовремя",
                      {p});
}

}  // namespace acs::systemapi
