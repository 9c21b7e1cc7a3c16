// A "profile-sync" line as a sibling device sends it, taken in the way the
// gossip answer takes it: decoded as a control line, then merged field by
// field into this device's profile. Beyond not crashing: only synced keys are
// stored, never more than the profile holds, never with a revision beyond the
// accepted clock skew, and a second merge of the same rows stores nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "core/services/accounts/profile_fields.h"
#include "core/wires/control/control_codec.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t kNow = 1'700'000'000;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = qv::wires::decode_control_line(text);
  if (!decoded) return 0;
  const auto* sync = std::get_if<qv::wires::ProfileSync>(&*decoded);
  if (!sync) return 0;
  std::vector<qv::accounts::ProfileFieldUpdate> updates;
  for (const auto& e : sync->entries) updates.push_back({e.key, e.value, e.rev});
  qv::accounts::LinkProfile profile;
  const auto taken = qv::accounts::filter_profile_field_updates(profile, updates, kNow);
  QV_FUZZ_CHECK(profile.fields.size() <= qv::accounts::kProfileMaxEntries);
  for (const auto& [key, entry] : profile.fields) {
    QV_FUZZ_CHECK(qv::accounts::is_profile_field_key(key));
    QV_FUZZ_CHECK(entry.rev <= kNow + qv::accounts::kProfileFutureSkewSecs);
  }
  // Below the profile's capacity nothing is evicted, so what was taken stays
  // and the same rows offered again change nothing.
  if (updates.size() < qv::accounts::kProfileMaxEntries) {
    for (const auto& key : taken) QV_FUZZ_CHECK(profile.fields.contains(key));
    const auto again = qv::accounts::filter_profile_field_updates(profile, updates, kNow);
    QV_FUZZ_CHECK(again.empty());
  }
  return 0;
}
