/*
 * Expands a compiled-in table of areas and levels into permission keys and answers questions about
 * lists of such keys. BuildRegistry turns the literal rows into full entries, Tables adds a key
 * list and a lookup index, and T() builds all of it on first use. The list functions look each
 * string up in that index and then compare ranks inside one area, so a stored string that is no
 * registry key carries no rank. Requirement::SatisfiedBy sits on top and combines these rank
 * checks.
 */
#include "svc_back/internal/operatorapi/permissions.h"

#include <algorithm>
#include <unordered_map>

#include "common/text/text.h"

namespace acs::operatorapi {
namespace {

struct LevelInfo {
  const char* name;
  int rank;
  const char* title_ru;
};

// Ranks are compared, not names, so a higher rank includes the lower ones of its area. A row may
// leave levels out without shifting the others: equipment.tls has just read (1) and full (4).
constexpr LevelInfo kLevels[] = {
    {"read", 1, "Чтение/использование"},
    {"issue_tpl", 2, "Выдача по шаблону"},
    {"add", 3, "Добавление"},
    {"full", 4, "Полный контроль"},
};

// One row of the source table. `levels` and `descriptions` run in parallel: the text at index i
// describes the level at index i, so both lists must be edited together.
struct AreaDef {
  const char* area;
  const char* title_ru;
  std::vector<const char*> levels;
  std::vector<const char*> descriptions;
};

// Row order here becomes the order of PermissionRegistry() and PermissionKeys(). A level name must
// match an entry of kLevels exactly to receive its rank and title.
const std::vector<AreaDef>& AreaDefs() {
  static const std::vector<AreaDef> defs = {
      {"equipment.devices",
       "Оборудование: линии и устройства",
       {"read", "add", "full"},
       {"Просмотр конфигурации линий/устройств, SSE событий устройств, диагностика",
        "Создание линий, добавление устройств, шаблоны настроек",
        "Изменение/удаление линий и устройств, fix-baud, логирование OSDP, настройка "
        "видеосервиса"}},
      {"equipment.firmware",
       "Оборудование: микропрограммы",
       {"read", "add", "full"},
       {"Каталог прошивок, скачивание файла", "Загрузка файла прошивки в каталог",
        "Удаление из каталога, запись прошивки в устройство"}},
      {"equipment.backup",
       "Оборудование: резервные копии и рестарт",
       {"read", "add", "full"},
       {"Статус и настройки бэкапа", "Создание резервной копии вручную",
        "Настройки автобэкапа, восстановление, перезапуск сервисов"}},
      {"equipment.tls",
       "Оборудование: HTTPS/TLS",
       {"read", "full"},
       {"Статус HTTPS", "Настройка/отключение TLS"}},
      {"equipment.settings",
       "Оборудование: настройки установки",
       {"full"},
       {"Изменение порогов панели внимания и настроек интерфейса"}},
      {"access.config",
       "ОД: конфигурация",
       {"read", "add", "full"},
       {"Список ОД, привязки, правила доступа, шаблоны, календари, capabilities",
        "Создание ОД, привязок, шаблонов, правил, календарей",
        "Изменение/удаление ОД, правил, шаблонов, тегов, календарей"}},
      {"access.runtime",
       "ОД: оперативный режим",
       {"read", "full"},
       {"Текущий доступ, режимы и сессии ОД, occupancy АПБ",
        "Оперативные команды: смена режима, разблокировка, сброс сессий и АПБ"}},
      {"iam.persons",
       "Персоны",
       {"read", "add", "full"},
       {"Карточки персон, поля, поиск", "Создание персоны и её полей",
        "Изменение/удаление персон, PIN, условия на персону"}},
      {"iam.passes",
       "Пропуска и идентификаторы",
       {"read", "issue_tpl", "add", "full"},
       {"Пропуска, идентификаторы, заявки (чтение)",
        "Выдача пропуска строго по шаблону с флагом ограниченной выдачи",
        "Свободная выдача пропусков и идентификаторов, заявки",
        "Изменение/продление, изъятие/перевыпуск, удаление, отклонение заявок"}},
      {"iam.templates",
       "Шаблоны и справочники персонала",
       {"read", "add", "full"},
       {"Использование шаблонов при выдаче, чтение полей персонала и настроек ЖЦ",
        "Создание шаблонов и полей",
        "Изменение/удаление шаблонов, полей, флага ограниченной выдачи, настроек ЖЦ"}},
      {"security.operators",
       "Безопасность: операторы и сессии",
       {"read", "add", "full"},
       {"Список операторов и сессий", "Создание оператора",
        "Изменение/блокировка/удаление операторов, пароли, отзыв сессий"}},
      {"security.roles",
       "Безопасность: роли",
       {"read", "add", "full"},
       {"Просмотр ролей и их матриц", "Создание роли (в пределах собственных прав)",
        "Изменение и удаление ролей (в пределах собственных прав)"}},
      {"security.secrets",
       "Безопасность: секреты",
       {"read", "add", "full"},
       {"Использование без чтения значения: метаданные, ссылка на секрет",
        "Создание секрета, включая инлайн-ввод",
        "Изменение метаданных, ротация значения, удаление; значение не читается"}},
      {"security.audit",
       "Безопасность: аудит системы",
       {"read"},
       {"Панель событий безопасности: аудит всех доменов"}},
      {"journal.events",
       "Журнал: события и отчёты",
       {"read"},
       {"Инструмент «Журналы»: полная история, отчёты, операторские метки"}},
      {"journal.alarms", "Журнал: тревоги", {"full"}, {"Принятие тревоги (одиночное и групповое)"}},
      {"journal.archive",
       "Журнал: архивы",
       {"read", "add", "full"},
       {"Просмотр архивов: сессии просмотра, чтение, загрузка файла",
        "Создание архива вручную (экспорт)",
        "Настройки автоархивации, удаление заархивированных сегментов"}},
      {"journal.integrity",
       "Журнал: целостность",
       {"read"},
       {"Статус целостности и запуск ручной полной проверки"}},
  };
  return defs;
}

// The comparison is exact and case-sensitive. The pointer refers to the static kLevels, so nobody
// owns or frees it.
const LevelInfo* FindLevel(std::string_view name) {
  for (const auto& l : kLevels) {
    if (name == l.name) return &l;
  }
  return nullptr;
}

// Makes one entry per level of each row. Area "iam.passes" with level "add" gives key
// "iam.passes.add", domain "iam" and rank 3.
std::vector<PermissionDef> BuildRegistry() {
  std::vector<PermissionDef> out;
  for (const auto& row : AreaDefs()) {
    std::string area = row.area;
    std::string domain = area.substr(0, area.find('.'));
    for (size_t i = 0; i < row.levels.size(); ++i) {
      const LevelInfo* level = FindLevel(row.levels[i]);
      PermissionDef def;
      def.key = area + "." + row.levels[i];
      def.domain = domain;
      def.area = area;
      def.level = row.levels[i];
      // A level name missing from kLevels would still yield an entry, but with rank 0, which adds
      // nothing in AreaLevelRank when someone holds the key.
      def.rank = level ? level->rank : 0;
      def.title_ru = std::string(row.title_ru) + " — " + (level ? level->title_ru : "");
      // A row with fewer descriptions than levels gets an empty text instead of a read past the
      // end.
      def.description_ru = i < row.descriptions.size() ? row.descriptions[i] : "";
      out.push_back(std::move(def));
    }
  }
  return out;
}

// Member order matters: `registry` is initialised before the constructor body fills the other two.
// The index keeps views of the registry's key strings and pointers to its elements, so the vector
// must not grow or be reordered once the index exists, and a copied Tables would still point into
// its source.
struct Tables {
  std::vector<PermissionDef> registry = BuildRegistry();
  std::vector<std::string> keys;
  std::unordered_map<std::string_view, const PermissionDef*> index;
  Tables() {
    for (const auto& def : registry) {
      keys.push_back(def.key);
      index.emplace(def.key, &def);
    }
  }
};

// The function-local static is initialised once even if threads race for the first call, and the
// const reference keeps callers from altering what the index points into.
const Tables& T() {
  static const Tables tables;
  return tables;
}

}  // namespace

const std::vector<PermissionDef>& PermissionRegistry() { return T().registry; }
const std::vector<std::string>& PermissionKeys() { return T().keys; }

// The result points into the static registry, so callers may hold on to it without owning it.
const PermissionDef* FindPermission(std::string_view key) {
  auto it = T().index.find(key);
  return it == T().index.end() ? nullptr : it->second;
}

int LevelRank(std::string_view level) {
  const LevelInfo* l = FindLevel(level);
  return l ? l->rank : 0;
}

Requirement Req(std::string area, std::string level) {
  Requirement r;
  r.area = std::move(area);
  r.level = std::move(level);
  return r;
}

// Entries of other areas and strings outside the registry are skipped, and neither order nor
// repetition matters. For {"iam.passes.read", "iam.passes.add", "iam.persons.full"} and area
// "iam.passes" the ranks seen are 1 and 3, so the result is 3.
int AreaLevelRank(const std::vector<std::string>& perms, std::string_view area) {
  int best = 0;
  for (const auto& p : perms) {
    const PermissionDef* def = FindPermission(p);
    if (def != nullptr && def->area == area && def->rank > best) best = def->rank;
  }
  return best;
}

bool HasAreaLevel(const std::vector<std::string>& perms, std::string_view area,
                  std::string_view level) {
  int need = LevelRank(level);
  // An unknown level has rank 0, which any caller's rank would reach, so it must be refused before
  // the comparison.
  if (need == 0) return false;
  return AreaLevelRank(perms, area) >= need;
}

bool HasPermission(const std::vector<std::string>& list, std::string_view key) {
  const PermissionDef* def = FindPermission(key);
  // A key outside the registry has no area or rank to compare, so it is granted just when the same
  // string is in the list.
  if (def == nullptr) {
    return std::find(list.begin(), list.end(), key) != list.end();
  }
  return HasAreaLevel(list, def->area, def->level);
}

std::vector<std::string> NormalizePermissions(const std::vector<std::string>& in) {
  std::map<std::string, const PermissionDef*> best_per_area;
  for (const auto& raw : in) {
    // Trimming serves the lookup; the output is taken from def->key, so stray whitespace does not
    // reach the stored form.
    const PermissionDef* def = FindPermission(acs::text::TrimSpace(raw));
    if (def == nullptr) continue;
    auto [it, inserted] = best_per_area.emplace(def->area, def);
    // The slot of an area keeps its strongest entry. If "iam.passes.read" came first and
    // "iam.passes.add" follows, the emplace fails, 3 exceeds 1 and the slot is replaced.
    if (!inserted && def->rank > it->second->rank) it->second = def;
  }
  std::vector<std::string> out;
  for (const auto& [area, def] : best_per_area) out.push_back(def->key);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> PrunePersonalPermissions(const std::vector<std::string>& personal,
                                                  const std::vector<std::string>& role_perms) {
  std::vector<std::string> out;
  for (const auto& key : personal) {
    const PermissionDef* def = FindPermission(key);
    if (def == nullptr) continue;
    // Strictly greater, so a personal key equal to what the role gives is dropped as redundant.
    // With role "iam.passes.add" (3), personal "iam.passes.full" (4) stays and "iam.passes.read"
    // (1) goes.
    if (def->rank > AreaLevelRank(role_perms, def->area)) out.push_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Stops at the first target key the actor lacks. An empty target is covered even by an actor with
// no keys.
bool PermissionCovers(const std::vector<std::string>& actor,
                      const std::vector<std::string>& target) {
  for (const auto& key : target) {
    const PermissionDef* def = FindPermission(key);
    if (def == nullptr) return false;
    if (AreaLevelRank(actor, def->area) < def->rank) return false;
  }
  return true;
}

// All conditions are joined by AND: the nested requirements, one of the alternatives, then the own
// area. Nested requirements go through this same method, so a service_only one at any depth of
// `all` fails the whole.
bool Requirement::SatisfiedBy(const std::vector<std::string>& perms) const {
  if (service_only) return false;
  for (const auto& member : all) {
    if (!member.SatisfiedBy(perms)) return false;
  }
  if (!any_of.empty()) {
    bool met = false;
    for (const auto& alt : any_of) {
      if (HasAreaLevel(perms, alt.area, alt.level)) {
        met = true;
        break;
      }
    }
    if (!met) return false;
  }
  // Without an area the level is ignored and the conditions above decide alone, which is how the
  // zero value passes.
  if (area.empty()) return true;
  return HasAreaLevel(perms, area, level);
}

}  // namespace acs::operatorapi
