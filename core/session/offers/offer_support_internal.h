// What the offer services of the session share: the offer book, the
// listener handle cloned out of its slot (so it is called with no lock
// held), the clock their waits run on, and their log target.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/platform/wait_clock.h"
#include "core/ports/offer_listener.h"
#include "core/services/offers/offer_book.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"

namespace qv::session::offer_support {

inline constexpr std::string_view kOfferLog = kPresenceLogTarget;

// The first `n` bytes of an id or status, as log lines carry them.
inline std::string id_head(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

inline offers::OfferBook& offer_book(CoreSession& core) { return *core.offers().book; }

inline std::shared_ptr<OfferListener> offer_listener(CoreSession& core) {
  return core.offer_listener_slot().with([](const std::shared_ptr<OfferListener>& l) { return l; });
}

inline const WaitClock& offer_wait_clock(const CoreSession& core) {
  const auto* clock = dynamic_cast<const WaitClock*>(&core.clock());
  return clock ? *clock : system_wait_clock();
}

inline std::int64_t offer_now_ms(const CoreSession& core) { return static_cast<std::int64_t>(core.clock().unix_ms()); }

}  // namespace qv::session::offer_support
