/*
 * Answers label lookups from two in-memory tables, one keyed by field path and one by group and
 * value. The first lookup builds both, from literal rows and from the embedded type documents, and
 * later lookups only read them. Keys are trimmed but otherwise matched exactly, and a missing or
 * blank label comes back as an empty optional. There is no fallback from a specific key to a
 * general one, so callers choose which to try next.
 */
#include "svc_back/internal/hwapi/accessobjects/labels.h"

#include <map>
#include <mutex>

#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"

namespace acs::hwapi::accessobjects {

namespace {

// fields maps a path to its label; values maps a group to its value labels.
struct Tables {
  std::map<std::string, std::string> fields;
  std::map<std::string, std::map<std::string, std::string>> values;
};

// Params whose name depends on the type: labelled per type, and without a type only where one
// type's name serves as the general one.
bool TypeSpecific(const std::string& key) { return key == "localUnlockTimeSec"; }
// For these keys the barrier title gets its own ".barrier" path, while the other types share the
// plain path.
bool BarrierSpecific(const std::string& key) {
  return key == "passageSensorMode" || key == "invertPassage" || key == "invertPassageIn" || key == "invertPassageOut";
}

Tables Build() {
  Tables t;
  t.values["accessObject.type"] = {{"door", "Дверь (вход/кнопка)"},           {"door_2way", "Дверь (вход/выход)"},
                                   {"turnstile", "Турникет"},                 {"cabinet", "Серверный шкаф (1 дверь)"},
                                   {"cabinet_2way", "Серверный шкаф (2 двери)"}, {"barrier", "Шлагбаум"}};
  t.values["accessObject.componentRole"] = {
      {"read", "Считыватель"},       {"lock", "Замок"},
      {"unlock", "Замок"},           {"doorClosed", "Датчик двери"},
      {"handleClosed", "Датчик ручки"}, {"exitButton", "Кнопка выхода"},
      {"emergencyOpen", "Кнопка аварийного открывания"}, {"lockClosed", "Датчик закрытия замка"},
      {"passage", "Датчик прохода"}, {"drive", "Привод"},
      {"driveClose", "Привод закрытия"}, {"safety", "Датчик безопасности"},
      {"barrierClosed", "Датчик положения стрелы"}};
  t.values["accessObject.componentRole.cabinet"] = {{"lockClosed", "Датчик замка"}};
  t.values["accessObject.componentRole.barrier"] = {{"passage", "Датчик проезда"}};
  t.values["accessObject.side"] = {{"in", "Вход"}, {"out", "Выход"}};
  t.values["accessObject.side.vehicle"] = {{"in", "Въезд"}, {"out", "Выезд"}};
  t.values["accessObject.side.cabinet"] = {{"front", "Передняя"}, {"rear", "Задняя"}};
  t.values["common.readerDirection"] = {{"in", "Вход"}, {"out", "Выход"}, {"both", "Вход/выход"}, {"none", "Не задано"}};
  for (const auto& doc : EmbeddedAccessObjectTypeDocuments()) {
    auto def = DecodeAccessObjectTypeDef(doc.name, doc.content);
    // A document that fails to decode only loses its labels; the rest still load.
    if (!def.ok()) continue;
    std::string type = text::ToLower(text::TrimSpace(def->type));
    for (const auto& p : def->params) {
      std::string key = text::TrimSpace(p.key);
      std::string base = "ao.param." + key;
      if (TypeSpecific(key)) {
        // Stored only with a type suffix, such as "ao.param.localUnlockTimeSec.door". The plain
        // path gets no row, and neither do the two cabinet types.
        if (type != "cabinet" && type != "cabinet_2way") t.fields[base + "." + type] = p.title;
      } else if (BarrierSpecific(key) && type == "barrier") {
        t.fields[base + ".barrier"] = p.title;
      } else {
        // emplace keeps the first title, so when types disagree the document order decides.
        t.fields.emplace(base, p.title);
      }
      // Options are grouped under the plain param path even where the title has a type suffix, and
      // the first title for a value wins.
      for (const auto& op : p.options) t.values[base].emplace(text::TrimSpace(op.value), op.title);
    }
  }
  return t;
}

const Tables& Get() {
  // Initialised on the first call and never changed afterwards, so the returned reference can be
  // read without a lock.
  static const Tables tables = Build();
  return tables;
}

}  // namespace

std::optional<std::string> FieldLabel(std::string_view path) {
  std::string p = text::TrimSpace(path);
  if (p.empty()) return std::nullopt;
  const auto& f = Get().fields;
  auto it = f.find(p);
  if (it == f.end() || text::TrimSpace(it->second).empty()) return std::nullopt;
  return text::TrimSpace(it->second);
}

// Specialised groups hold only their differing rows: "lock" is not found in
// "accessObject.componentRole.barrier", only in "accessObject.componentRole".
std::optional<std::string> ValueLabel(std::string_view group, std::string_view value) {
  std::string g = text::TrimSpace(group), v = text::TrimSpace(value);
  if (g.empty() || v.empty()) return std::nullopt;
  const auto& vals = Get().values;
  auto git = vals.find(g);
  if (git == vals.end()) return std::nullopt;
  auto it = git->second.find(v);
  if (it == git->second.end() || text::TrimSpace(it->second).empty()) return std::nullopt;
  return text::TrimSpace(it->second);
}

}  // namespace acs::hwapi::accessobjects
