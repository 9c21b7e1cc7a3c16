// The server's synced-field map as a sync pass merges it into its store.
// Beyond not crashing: afterwards the server-known keys are exactly the
// pulled ones, every dirty key still has a field, no pulled version beats
// what the store kept, and merging the same map again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/accounts/synced_fields.h"
#include "core/wires/server_api/sync/sync_fields.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::accounts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = qv::wires::read_sync_get_resp(text);
  if (!reply) return 0;
  AccountFieldStore store;
  // A store with local changes the pull may meet.
  put_synced_field(store, "profile.username", "anna", 1'700'000'000, std::string(64, 'b'));
  put_synced_field(store, "x25519." + std::string(64, 'b'), "k", 1'700'000'000, std::string(64, 'b'));
  store.server_known = {"gone"};
  merge_pulled_fields(store, reply->fields);
  std::set<std::string> pulled;
  for (const auto& f : reply->fields) pulled.insert(f.field);
  QV_FUZZ_CHECK(store.server_known == pulled);
  for (const auto& key : store.dirty) QV_FUZZ_CHECK(store.fields.contains(key));
  for (const auto& f : reply->fields) {
    const SyncedField incoming{f.value, static_cast<std::uint64_t>(f.revision < 0 ? 0 : f.revision), f.updated_at,
                               f.writer};
    QV_FUZZ_CHECK(!qv::identity::lww_newer(incoming, store.fields.at(f.field)));
  }
  const AccountFieldStore once = store;
  merge_pulled_fields(store, reply->fields);
  QV_FUZZ_CHECK(store.fields == once.fields && store.dirty == once.dirty && store.server_known == once.server_known);
  return 0;
}
