// The group fields a sync pass pulled (a field map as the server may hold
// it, values already opened), merged into a fixed store. Beyond not
// crashing: nothing pulled is marked for a push, the map stays within its
// cap, and every field stored decodes as a group.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/versioned_json_fields.h"
#include "core/services/groups/group_store.h"
#include "core/services/groups/synced_group.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::groups;
  const auto doc = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (doc.is_discarded()) return 0;
  auto pulled = qv::read_versioned_json_fields(doc, "fields");
  if (!pulled) return 0;
  GroupStore store;
  store.fields["group.a"] = {group_to_sync_value(SyncedGroup{"a", "A", {"m"}, "o", 1, false}), 5, 100, "w"};
  store.fields["group.b"] = {group_to_sync_value(SyncedGroup{"b", "", {}, "", 0, true}), 2, 100, "w"};
  GroupBounds bounds;
  bounds.live_groups_max = 4;
  const auto before = store.fields;
  const auto admitted = admit_synced_group_fields(store, *pulled, bounds);
  QV_FUZZ_CHECK(store.dirty.empty());
  QV_FUZZ_CHECK(store.fields.size() <= std::max<std::size_t>(bounds.live_groups_max, before.size()));
  QV_FUZZ_CHECK(admitted.changed == (store.fields != before));
  for (const auto& [key, field] : store.fields) {
    QV_FUZZ_CHECK(key.starts_with(kGroupKeyPrefix));
    QV_FUZZ_CHECK(group_from_sync_value(std::string_view(key).substr(kGroupKeyPrefix.size()), field.value_json));
  }
  return 0;
}
