// A group field value as another device of the account wrote it. Beyond not
// crashing: what decodes stays within its limits and its id is the key's.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/utf8.h"
#include "core/services/groups/synced_group.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::groups;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto g = group_from_sync_value("g1", text);
  if (!g) return 0;
  QV_FUZZ_CHECK(g->id == "g1");
  QV_FUZZ_CHECK(g->name.size() <= kGroupNameMaxBytes);
  QV_FUZZ_CHECK(g->owner.size() <= kGroupTextMaxBytes);
  QV_FUZZ_CHECK(g->members.size() <= kGroupMembersMax);
  for (const auto& m : g->members) QV_FUZZ_CHECK(!m.empty() && m.size() <= kGroupTextMaxBytes);
  // A cut name never ends inside a character the value spelled whole.
  QV_FUZZ_CHECK(qv::is_valid_utf8(g->name));
  qv::VersionedJsonFields fields{{"group.g1", {std::string(text), 1, 1, "w"}}};
  QV_FUZZ_CHECK(group_of(fields, "g1").has_value() == !g->removed);
  return 0;
}
