// Vendor catalogue store and its seeding from the configuration file.
#include <map>

#include "common/text/text.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// On a conflict the row is updated in place and not replaced, so the models stored under its code
// stay. Both the single upsert and the seeding use this text, with the code bound first and the
// name second.
constexpr const char* kUpsertVendorSQL =
    "INSERT INTO vendors (vendor_code, vendor_name, updated_at) VALUES (?,?,datetime('now')) "
    "ON CONFLICT(vendor_code) DO UPDATE SET vendor_name=excluded.vendor_name, "
    "updated_at=datetime('now')";
// The key is the pair of vendor code and model, so two vendors may each have a model 7.
constexpr const char* kUpsertModelSQL =
    "INSERT INTO vendor_models (vendor_code, model, model_name, updated_at) VALUES "
    "(?,?,?,datetime('now')) "
    "ON CONFLICT(vendor_code, model) DO UPDATE SET model_name=excluded.model_name, "
    "updated_at=datetime('now')";

}  // namespace

Status UpsertVendor(db::Store& db, int64_t code, const std::string& name) {
  return db.Exec(kUpsertVendorSQL, {code, name});
}

// An existing vendor keeps its name, because the insert ignores the conflict. A model for the
// unknown vendor 42 creates "Vendor 42", which a later UpsertVendor renames.
Status UpsertVendorModel(db::Store& db, int64_t code, int64_t model, const std::string& name) {
  // The placeholder vendor row only satisfies the model's reference: when it cannot be written,
  // the model's insert below fails and reports it.
  db.Exec("INSERT OR IGNORE INTO vendors (vendor_code, vendor_name) VALUES (?,?)",
          {code, "Vendor " + std::to_string(code)})
      .IgnoreError();
  return db.Exec(kUpsertModelSQL, {code, model, name});
}

// Joins two queries in memory: the first fills the vendors in code order, the second appends the
// models to them. A vendor without models stays in the list with an empty one.
Result<std::vector<VendorDTO>> ListVendorsWithModels(db::Store& db) {
  std::vector<VendorDTO> out;
  std::map<int64_t, size_t> index;
  ACS_RETURN_IF_ERROR(db.Query("SELECT vendor_code, vendor_name FROM vendors ORDER BY vendor_code",
                               {}, [&](const db::Row& r) {
                                 // Taken before the push, the size is the position the new vendor
                                 // will get: 0 for the first one.
                                 index[r.Int(0)] = out.size();
                                 out.push_back(VendorDTO{r.Int(0), r.Text(1), {}});
                                 return Status::Ok();
                               }));
  ACS_RETURN_IF_ERROR(db.Query(
      "SELECT vendor_code, model, model_name FROM vendor_models ORDER BY vendor_code, model", {},
      [&](const db::Row& r) {
        auto it = index.find(r.Int(0));
        // A model whose vendor was not in the first result, such as one added between the two
        // queries, is left out.
        if (it != index.end()) {
          out[it->second].models.push_back(VendorModelDTO{r.Int(0), r.Int(1), r.Text(2)});
        }
        return Status::Ok();
      }));
  return out;
}

// An empty optional means that there is no such vendor and is not an error, so the handlers can
// answer 404 for it and 500 for a failing store.
Result<std::optional<VendorDTO>> GetVendorWithModels(db::Store& db, int64_t code) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       db.QueryRow("SELECT vendor_name FROM vendors WHERE vendor_code=?", {code}));
  if (!row) return std::optional<VendorDTO>();
  VendorDTO v{code, row->Text(0), {}};
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT model, model_name FROM vendor_models WHERE vendor_code=? ORDER BY model",
               {code}, [&](const db::Row& r) {
                 v.models.push_back(VendorModelDTO{code, r.Int(0), r.Text(1)});
                 return Status::Ok();
               }));
  return std::optional<VendorDTO>(std::move(v));
}

// Runs all seeds in one transaction and ends at the first failing statement. Names in the seeds
// overwrite the stored ones; vendors absent from the seeds are not touched.
Status UpsertVendorsFromConfig(db::Store& db, const std::vector<VendorSeed>& vendors) {
  if (vendors.empty()) return Status::Ok();
  return db.WithTx([&](db::Tx& tx) -> Status {
    for (const VendorSeed& v : vendors) {
      // Skipping a vendor here skips its models as well.
      if (v.vendor_code == 0 || text::TrimSpace(v.vendor_name).empty()) continue;
      ACS_RETURN_IF_ERROR(tx.Exec(kUpsertVendorSQL, {v.vendor_code, v.vendor_name}));
      for (const auto& m : v.models) {
        if (m.model == 0 || text::TrimSpace(m.model_name).empty()) continue;
        ACS_RETURN_IF_ERROR(tx.Exec(kUpsertModelSQL, {v.vendor_code, m.model, m.model_name}));
      }
    }
    return Status::Ok();
  });
}

}  // namespace acs::hwapi
