/*
 * Builds the JSON of a synced-field write; the signed statement and the sent body share one array
 * builder, so their fields agree.
 */
#include "core/wires/server_api/sync/sync_fields.h"

#include "core/domain/canonical_json.h"
#include "core/domain/crypto/ed25519.h"

namespace qv::wires {

nlohmann::json sync_fields_json(std::span<const SyncFieldPut> fields) {
  // An explicit array, so that no fields gives [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : fields) {
    out.push_back({{"field", f.field}, {"revision", f.revision}, {"updated_at", f.updated_at}, {"value", f.value}});
  }
  return out;
}

std::string sign_sync_fields(std::string_view account_id, std::span<const SyncFieldPut> fields,
                             crypto::KeyView device_seed) {
  // The account id is signed here but is not a member of the write body, which ties the signature
  // to one account.
  const nlohmann::json statement = {{"account_id", account_id}, {"fields", sync_fields_json(fields)}, {"v", 1}};
  return crypto::ed25519_sign_b64(crypto::as_bytes(canonical_json(statement)), device_seed);
}

nlohmann::json sync_fields_put_body(std::span<const SyncFieldPut> fields, std::string_view sig,
                                    std::string_view writer_device_id) {
  return {{"fields", sync_fields_json(fields)}, {"sig", sig}, {"writer_device_id", writer_device_id}};
}

}  // namespace qv::wires
