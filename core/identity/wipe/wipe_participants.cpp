/*
 * Keeps the participants of all stages in one locked vector and filters it per stage, which
 * preserves join order.
 */
#include "core/identity/wipe/wipe_participants.h"

namespace qv::identity {

// Names are not checked for duplicates: joining twice adds two entries.
void WipeParticipants::join(WipeStage stage, std::string name, WipeStep step) {
  entries_.with([&](auto& v) { v.push_back(Entry{stage, std::move(name), std::move(step)}); });
}

std::vector<WipeParticipants::Entry> WipeParticipants::of(WipeStage stage) const {
  return entries_.with([&](const auto& v) {
    std::vector<Entry> out;
    for (const auto& e : v)
      if (e.stage == stage) out.push_back(e);
    return out;
  });
}

}  // namespace qv::identity
