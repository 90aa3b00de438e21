// The bulk person import route: the caller's rights, the request-wide settings, every row in its
// own transaction, then one announcement per changed list and one journal event.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/person_import.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {
namespace {

using httpx::WriteError;
using httpx::WriteJSON;

// Ranks are compared by order, so a caller with rank 4 in an area also passes each gate that asks
// for 3.
constexpr int kRankAdd = 3;
constexpr int kRankFull = 4;

// Serves both the field plan and the identifier defaults. Only a store failure is logged here; a
// refusal caused by the request goes back to the caller without a log line.
void WritePlanError(http::ResponseWriter& w, const Status& st) {
  if (st.code() == StatusCode::kInternal) {
    Logf("permapi: import: %s", st.message().c_str());
    return httpx::WriteServerError(w, st);
  }
  httpx::WriteBadRequest(w, st);
}

}  // namespace

// Every refusal down to the template id check comes before the first store write. The order after
// that matters: the field plan, then enum extension that updates the plan, then identifier
// defaults, then the rows that use all three. A failure in one of these steps leaves what the
// earlier ones stored.
void Server::HandlePersonsImport(http::ResponseWriter& w, http::Request& r) {
  // What the import has stored stays stored and is answered as it is: a journal record that
  // cannot be written is logged, and the reply does not change (an error would make a client send
  // the rows again and import every person twice).
  auto append_audit = [this](const http::Request* req, journalapi::EventInput ev) {
    // Copied out first because the event is moved into AppendAudit, and the log line still needs
    // its type afterwards.
    const std::string type = ev.type_code;
    if (Status st = AppendAudit(req, std::move(ev)); !st.ok())
      Logf("permapi: append %s failed: %s", type.c_str(), st.message().c_str());
  };
  Result<std::string> raw = r.ReadBody(http::kDefaultBodyLimit);
  if (!raw.ok()) return httpx::WriteBadRequest(w, raw.status());
  // Links the two parsing steps: the parser picks the marker for this very body, and the reader
  // looks for it to find the row and column of the bad bytes.
  std::string marker;
  Result<Json> body = ParsePersonImportBody(*raw, &marker);
  if (!body.ok()) return httpx::WriteBadRequest(w, body.status());
  PersonImportRequest req;
  if (Status st = ReadPersonImportRequest(*body, &req, marker); !st.ok())
    return httpx::WriteBadRequest(w, st);
  const PersonImportOptions& opt = req.options;
  if (req.rows.empty()) return WriteError(w, 400, "нет строк для импорта");

  // Where operators exist, the import is theirs alone: the service token holds no rank here.
  if (principal_ranks_) {
    PrincipalRanks pr = principal_ranks_(r);
    if (!pr.known || !pr.rank)
      return WriteError(w, 403, "импорт персонала доступен только оператору");
  }
  // An unknown rank counts as not below, so on a server without operators every gate passes. Where
  // operators exist, the check above has already turned away callers without a rank.
  auto below = [&](std::string_view area, int need) {
    auto [rank, known] = AreaRank(r, area);
    return known && rank < need;
  };
  // Gathered over all rows before the gates: one row with a card makes the whole request need
  // iam.passes, while an import without cards passes with iam.passes at 2.
  bool any_cards = false, any_fields = false;
  for (const PersonImportRow& row : req.rows) {
    any_cards = any_cards || !row.cards.empty();
    any_fields = any_fields || !row.fields.empty();
  }
  if (below("iam.persons", kRankAdd))
    return WriteError(w, 403, "недостаточно прав для создания персон (iam.persons.add)");
  if (any_cards && below("iam.passes", kRankAdd)) {
    return WriteError(w, 403, "недостаточно прав для создания идентификаторов (iam.passes.add)");
  }
  if (!opt.field_definitions.empty() && below("iam.templates", kRankAdd)) {
    return WriteError(w, 403, "недостаточно прав для создания полей персонала (iam.templates.add)");
  }
  // Extension changes fields that may already exist, so it needs 4 where creating fields needs 3.
  // The option alone triggers the gate, whether or not a row brings a new value.
  if (opt.allow_enum_extension && below("iam.templates", kRankFull)) {
    return WriteError(w, 403,
                      "недостаточно прав для дополнения списков вариантов (iam.templates.full)");
  }
  if (opt.match_by_card && below("iam.persons", kRankFull)) {
    return WriteError(w, 403,
                      "недостаточно прав для обновления персон по картам (iam.persons.full)");
  }
  // Not a refusal of the request: at rank 3 new persons are still created, and only the rows that
  // match an existing person fail.
  const bool may_update = !below("iam.persons", kRankFull);
  // Zero passes, as it means that no template was chosen.
  if (opt.person_field_template_id < 0 || opt.identifier_template_id < 0) {
    return WriteError(w, 400, "некорректный идентификатор шаблона");
  }

  db::Store& s = *store_.db;
  ImportFieldPlan plan;
  // Without a field value in some row or an identification column the plan is skipped, so
  // described columns create no definitions and the plan keeps template id 0.
  if (!text::TrimSpace(opt.external_id_field).empty() || any_fields) {
    ImportPlanChanges changes;
    auto resolved = ResolveImportFieldPlan(s, opt, &changes);
    // What the plan stored stays whatever follows, and is journaled as the field routes do.
    for (const PersonFieldDefinitionDTO& d : changes.created) {
      journalapi::EventInput ev;
      ev.type_code = "person_field.created";
      ev.summary = "Создано поле персонала: " + d.name;
      ev.refs.push_back(
          {"person_field", "person_field", std::to_string(d.field_definition_id), d.name});
      ev.changes_after = d.ToJson();
      append_audit(&r, std::move(ev));
    }
    if (changes.template_after) {
      const PersonFieldTemplateDTO& t = *changes.template_after;
      journalapi::EventInput ev;
      ev.type_code = "person_field_template.updated";
      ev.summary = "Изменён шаблон полей персоны: " + t.name;
      ev.refs.push_back({"person_field_template", "person_field_template",
                         std::to_string(t.template_id), t.name});
      ev.changes_before = changes.template_before->ToJson();
      ev.changes_after = t.ToJson();
      append_audit(&r, std::move(ev));
    }
    // Looked at only after the journaling above. For example, a plan that creates field "D" and
    // then finds the identification column "Nope" undescribed answers 400, yet "D" exists and has
    // its event.
    if (!resolved.ok()) return WritePlanError(w, resolved.status());
    plan = std::move(*resolved);
  }
  if (opt.allow_enum_extension) {
    std::vector<ImportEnumExtension> extended;
    // Must run before the rows, which are checked against the plan's option lists. With options IT
    // and HR, the values Red, red, RED and hr add just Red.
    Status st = ExtendImportEnums(s, req.rows, &plan, &extended);
    for (const ImportEnumExtension& e : extended) {
      journalapi::EventInput ev;
      ev.type_code = "person_field.updated";
      ev.summary = "Дополнено перечисление поля «" + e.after.name + "» при импорте персонала";
      ev.refs.push_back({"person_field", "person_field",
                         std::to_string(e.after.field_definition_id), e.after.name});
      ev.changes_before = e.before.ToJson();
      ev.changes_after = e.after.ToJson();
      append_audit(&r, std::move(ev));
    }
    if (!st.ok()) return httpx::WriteBadRequest(w, st);
  }
  // Resolved once, so all new cards of the import share one validity even if midnight passes
  // meanwhile. Without a template, 2026-08-31 gives an end of 2027-02-28. An expired template
  // refuses the request even when no row has cards.
  auto defaults = ResolveImportIdentifierDefaults(s, opt.identifier_template_id,
                                                  LocalDate(std::chrono::system_clock::now()));
  if (!defaults.ok()) return WritePlanError(w, defaults.status());

  int64_t created = 0, updated = 0, errors = 0;
  std::vector<int64_t> created_persons, inserted_identifiers;
  Json rows = Json::array();
  for (PersonImportRowResult& res : ImportPersonRows(s, req.rows, plan, opt, *defaults, may_update,
                                                     &created_persons, &inserted_identifiers)) {
    if (res.status == "created") {
      ++created;
    } else if (res.status == "updated") {
      ++updated;
    } else {
      ++errors;
    }
    rows.push_back(res.ToJson());
  }
  // Counts inserted identifiers only. A free card that already existed and was attached to a
  // person shows in its row's cardsAdded but not here.
  const int64_t identifiers = static_cast<int64_t>(inserted_identifiers.size());

  // Written rows moved the permission version with their commit. Definitions made by the field
  // plan alone move it here.
  Status bumped = Status::Ok();
  // The result is kept until the journal event is written, so a failed move does not lose the
  // record of the import.
  if (created + updated == 0 && plan.fields_created > 0) bumped = BumpPermVersion(store_.db.get());
  // Updates alone are announced too, with an empty addedPersonIds, so that listeners learn of
  // changed persons.
  if (created + updated > 0) {
    PublishPermChange("person_list_change", Json{{"addedPersonIds", IdJsonArray(created_persons)},
                                                 {"removedPersonIds", Json::array()}});
  }
  if (identifiers > 0) {
    PublishPermChange("identifier_list_change",
                      Json{{"addedIdentifierIds", IdJsonArray(inserted_identifiers)},
                           {"removedIdentifierIds", Json::array()}});
  }
  // Written even when every row failed.
  journalapi::EventInput ev;
  ev.type_code = "person.imported";
  ev.summary = Sprintf("Импорт персонала: создано %lld, обновлено %lld, ошибок %lld",
                       static_cast<long long>(created), static_cast<long long>(updated),
                       static_cast<long long>(errors));
  if (plan.template_.template_id > 0) {
    ev.refs.push_back({"person_field_template", "person_field_template",
                       std::to_string(plan.template_.template_id), plan.template_.name});
  }
  ev.context = Json{{"importRows", static_cast<int64_t>(req.rows.size())},
                    {"importCreated", created},
                    {"importUpdated", updated},
                    {"importSkipped", 0},
                    {"importErrors", errors},
                    {"importIdentifiers", identifiers},
                    {"importFieldsCreated", plan.fields_created}};
  append_audit(&r, std::move(ev));
  // Can fail only when no row was written, so a client that repeats the request after this error
  // does not duplicate persons.
  if (!bumped.ok()) {
    Logf("permapi: import: permission version: %s", bumped.message().c_str());
    return httpx::WriteServerError(w, bumped);
  }
  // The answer is 200 even if all rows failed; the client has to read the counts and each row's
  // status.
  WriteJSON(w, 200,
            Json{{"created", created},
                 {"updated", updated},
                 {"skipped", 0},
                 {"errors", errors},
                 {"identifiersCreated", identifiers},
                 {"fieldsCreated", plan.fields_created},
                 {"rows", std::move(rows)}});
}

}  // namespace acs::permapi
