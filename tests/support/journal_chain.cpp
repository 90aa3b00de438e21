#include "tests/support/journal_chain.h"

#include <vector>

#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalintegrity/chain.h"

namespace acs::testing {

Result<std::vector<std::string>> JournalTypeCodes(const std::string& db_path) {
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<db::Store> store, db::Store::Open(db_path));
  std::vector<std::string> codes;
  Status st = store->Query("SELECT type_code FROM journal_events ORDER BY event_id", {},
                           [&](const db::Row& r) {
                             codes.push_back(r.Text(0));
                             return Status::Ok();
                           });
  store->Close();
  ACS_RETURN_IF_ERROR(st);
  return codes;
}

Result<std::vector<std::string>> JournalIngestIds(const std::string& db_path) {
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<db::Store> store, db::Store::Open(db_path));
  std::vector<std::string> ids;
  Status st = store->Query("SELECT ingest_id FROM journal_ingest_ids", {}, [&](const db::Row& r) {
    ids.push_back(r.Text(0));
    return Status::Ok();
  });
  store->Close();
  ACS_RETURN_IF_ERROR(st);
  return ids;
}

Result<size_t> VerifyJournalChain(const std::string& db_path) {
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<db::Store> store, db::Store::Open(db_path));
  struct Closer {
    db::Store& s;
    ~Closer() { s.Close(); }
  } closer{*store};
  ACS_ASSIGN_OR_RETURN(
      auto header,
      store->QueryRow("SELECT controller_serial, hash_v, genesis_hash FROM journal_chain_header"));
  if (!header) return FailedPreconditionError("journal has no chain header");
  std::string prev = header->Text(2);
  if (prev != journalintegrity::GenesisHash(header->Text(0), static_cast<int>(header->Int(1))))
    return DataLossError("genesis hash does not match the header");
  std::vector<journalintegrity::Row> rows;
  ACS_RETURN_IF_ERROR(store->Query(
      "SELECT event_id, ts_ms, controller_serial, category, domain, type_code, severity, result, "
      "alarm_relevant, "
      "actor_type, actor_id, actor_label, summary, context_json, changes_json, link_changes_json, "
      "session_id, "
      "correlation_id, request_id, source_service, source_kind, source_topic, row_hash, hash_v "
      "FROM journal_events ORDER BY event_id",
      {}, [&](const db::Row& r) {
        journalintegrity::Row row;
        row.event_id = r.Int(0);
        row.ts_ms = r.Int(1);
        row.controller_serial = r.Text(2);
        row.category = r.Text(3);
        row.domain = r.Text(4);
        row.type_code = r.Text(5);
        row.severity = r.Text(6);
        row.result = r.Text(7);
        row.alarm_relevant = r.Int(8) != 0;
        row.actor_type = r.Text(9);
        row.actor_id = r.Text(10);
        row.actor_label = r.Text(11);
        row.summary = r.Text(12);
        row.context_json = r.Text(13);
        row.changes_json = r.Text(14);
        row.link_changes_json = r.Text(15);
        row.session_id = r.Text(16);
        row.correlation_id = r.Text(17);
        row.request_id = r.Text(18);
        row.source_service = r.Text(19);
        row.source_kind = r.Text(20);
        row.source_topic = r.Text(21);
        row.row_hash = r.Text(22);
        row.hash_v = static_cast<int>(r.Int(23));
        rows.push_back(std::move(row));
        return Status::Ok();
      }));
  for (auto& row : rows) {
    ACS_RETURN_IF_ERROR(store->Query(
        "SELECT role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id = ?",
        {row.event_id}, [&](const db::Row& r) {
          row.refs.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
          return Status::Ok();
        }));
    ACS_ASSIGN_OR_RETURN(std::string hash, journalintegrity::RowHash(prev, row));
    if (row.hash_v != 1 || row.row_hash != hash)
      return DataLossError("event " + std::to_string(row.event_id) + " " + row.type_code +
                           ": row_hash " + row.row_hash + " want " + hash);
    prev = row.row_hash;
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
    ACS_ASSIGN_OR_RETURN(auto head,
                         tx.QueryRow("SELECT row_hash, controller_serial FROM journal_events "
                                     "ORDER BY event_id DESC LIMIT 1"));
    if (!head) return FailedPreconditionError("empty journal");
    if (row.controller_serial.empty()) row.controller_serial = head->Text(1);
    ACS_ASSIGN_OR_RETURN(
        row.event_id, tx.ExecReturningId("INSERT INTO journal_events (ts_ms, controller_serial, "
                                         "category, domain, type_code, severity, result, "
                                         "alarm_relevant, actor_type, actor_id, actor_label, "
                                         "summary, context_json, changes_json, "
                                         "link_changes_json, session_id, correlation_id, "
                                         "request_id, source_service, source_kind, source_topic) "
                                         "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                                         {row.ts_ms,
                                          row.controller_serial,
                                          row.category,
                                          row.domain,
                                          row.type_code,
                                          row.severity,
                                          row.result,
                                          int64_t(row.alarm_relevant ? 1 : 0),
                                          row.actor_type,
                                          row.actor_id,
                                          row.actor_label,
                                          row.summary,
                                          row.context_json,
                                          row.changes_json,
                                          row.link_changes_json,
                                          row.session_id,
                                          row.correlation_id,
                                          row.request_id,
                                          row.source_service,
                                          row.source_kind,
                                          row.source_topic}));
    for (const auto& ref : row.refs)
      ACS_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id, label) "
                  "VALUES (?,?,?,?,?)",
                  {row.event_id, ref.role, ref.type, ref.id, ref.label}));
    ACS_ASSIGN_OR_RETURN(std::string hash, journalintegrity::RowHash(head->Text(0), row));
    ACS_RETURN_IF_ERROR(
        tx.Exec("UPDATE journal_events SET row_hash = ?, hash_v = 1 WHERE event_id = ?",
                {hash, row.event_id}));
    // As the program's own append does: the head it leaves is recorded beside the rows.
    return tx.Exec(
        "INSERT INTO journal_chain_head (id, event_id, row_hash) VALUES (1, ?, ?) ON CONFLICT (id) "
        "DO UPDATE SET event_id = excluded.event_id, row_hash = excluded.row_hash",
        {row.event_id, hash});
  });
  if (!st.ok()) return st;
  return row.event_id;
}

}  // namespace acs::testing
