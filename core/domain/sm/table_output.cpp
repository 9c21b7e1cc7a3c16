/*
 * Turns queued table records into log lines and peer-phase events, in order.
 */
#include "core/domain/sm/table_output.h"

#include <utility>

namespace qv::sm {

void TableOutput::flush() {
  std::vector<Item> items;
  // Swapping first means an add made during writing cannot invalidate this loop.
  items.swap(items_);
  for (const Item& item : items) {
    if (const auto* r = std::get_if<TransitionRecord>(&item)) {
      log_transition(*r);
    } else if (const auto* s = std::get_if<StaleRecord>(&item)) {
      log_stale(*s);
    } else {
      emit_peer_phase(std::get<PeerPhaseEvent>(item));
    }
  }
}

}  // namespace qv::sm
