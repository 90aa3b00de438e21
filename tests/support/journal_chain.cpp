#include "tests/support/journal_chain.h"

#include <vector>

#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalintegrity/chain.h"

namespace acs::testing {

Result<size_t> VerifyJournalChain(const std::string& db_path) {
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<db::Store> store, db::Store::Open(db_path));
  struct Closer {
    db::Store& s;
    ~Closer() { s.Close(); }
  } closer{*store};
  ACS_ASSIGN_OR_RETURN(auto header,
                       store->QueryRow("SELECT controller_serial, hash_v, genesis_hash FROM journal_chain_header"));
  if (!header) return FailedPreconditionError("journal has no chain header");
  std::string prev = header->Text(2);
  if (prev != journalintegrity::GenesisHash(header->Text(0), static_cast<int>(header->Int(1))))
    return DataLossError("genesis hash does not match the header");
  std::vector<journalintegrity::Row> rows;
  ACS_RETURN_IF_ERROR(store->Query(
      "SELECT event_id, ts_ms, controller_serial, category, domain, type_code, severity, result, alarm_relevant, "
      "actor_type, actor_id, actor_label, summary, context_json, changes_json, link_changes_json, session_id, "
      "correlation_id, request_id, source_service, source_kind, source_topic, row_hash, hash_v "
      "FROM journal_events ORDER BY event_id",
      {}, [&](const db::Row& r) {
        journalintegrity::Row row;
        row.EventID = r.Int(0);
        row.TsMs = r.Int(1);
        row.ControllerSerial = r.Text(2);
        row.Category = r.Text(3);
        row.Domain = r.Text(4);
        row.TypeCode = r.Text(5);
        row.Severity = r.Text(6);
        row.Result = r.Text(7);
        row.AlarmRelevant = r.Int(8) != 0;
        row.ActorType = r.Text(9);
        row.ActorID = r.Text(10);
        row.ActorLabel = r.Text(11);
        row.Summary = r.Text(12);
        row.ContextJSON = r.Text(13);
        row.ChangesJSON = r.Text(14);
        row.LinkChangesJSON = r.Text(15);
        row.SessionID = r.Text(16);
        row.CorrelationID = r.Text(17);
        row.RequestID = r.Text(18);
        row.SourceService = r.Text(19);
        row.SourceKind = r.Text(20);
        row.SourceTopic = r.Text(21);
        row.RowHash = r.Text(22);
        row.HashV = static_cast<int>(r.Int(23));
        rows.push_back(std::move(row));
        return Status::Ok();
      }));
  for (auto& row : rows) {
    ACS_RETURN_IF_ERROR(store->Query("SELECT role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id = ?",
                                     {row.EventID}, [&](const db::Row& r) {
                                       row.Refs.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
                                       return Status::Ok();
                                     }));
    ACS_ASSIGN_OR_RETURN(std::string hash, journalintegrity::RowHash(prev, row));
    if (row.HashV != 1 || row.RowHash != hash)
      return DataLossError("event " + std::to_string(row.EventID) + " " + row.TypeCode + ": row_hash " +
                           row.RowHash + " want " + hash);
    prev = row.RowHash;
  }
  return rows.size();
}

Result<int64_t> AppendChainedRow(const std::string& db_path, journalintegrity::Row row) {
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<db::Store> store, db::Store::Open(db_path));
  struct Closer {
    db::Store& s;
    ~Closer() { s.Close(); }
  } closer{*store};
  Status st = store->WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(auto head, tx.QueryRow("SELECT row_hash, controller_serial FROM journal_events "
                                                "ORDER BY event_id DESC LIMIT 1"));
    if (!head) return FailedPreconditionError("empty journal");
    if (row.ControllerSerial.empty()) row.ControllerSerial = head->Text(1);
    ACS_ASSIGN_OR_RETURN(
        row.EventID,
        tx.ExecReturningId(
            "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, severity, result, "
            "alarm_relevant, actor_type, actor_id, actor_label, summary, context_json, changes_json, "
            "link_changes_json, session_id, correlation_id, request_id, source_service, source_kind, source_topic) "
            "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            {row.TsMs, row.ControllerSerial, row.Category, row.Domain, row.TypeCode, row.Severity, row.Result,
             int64_t(row.AlarmRelevant ? 1 : 0), row.ActorType, row.ActorID, row.ActorLabel, row.Summary,
             row.ContextJSON, row.ChangesJSON, row.LinkChangesJSON, row.SessionID, row.CorrelationID,
             row.RequestID, row.SourceService, row.SourceKind, row.SourceTopic}));
    for (const auto& ref : row.Refs)
      ACS_RETURN_IF_ERROR(tx.Exec("INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id, label) "
                                  "VALUES (?,?,?,?,?)",
                                  {row.EventID, ref.Role, ref.Type, ref.ID, ref.Label}));
    ACS_ASSIGN_OR_RETURN(std::string hash, journalintegrity::RowHash(head->Text(0), row));
    return tx.Exec("UPDATE journal_events SET row_hash = ?, hash_v = 1 WHERE event_id = ?", {hash, row.EventID});
  });
  if (!st.ok()) return st;
  return row.EventID;
}

}  // namespace acs::testing
