// The shell's OfferListener and the roster listener's view of a live core.
#pragma once

#include <memory>

#include "desktop/events/app_handle.h"
#include "desktop/events/roster_events.h"

namespace qv::session {
class CoreSession;
}

namespace qv::desktop {

// The shell's implementation of the core's OfferListener, type-erased for
// the CoreState slot.
std::shared_ptr<void> make_shell_offer_listener(std::shared_ptr<AppHandle> app);

// A view of `core` for one roster event; nullptr when `core` is.
std::shared_ptr<RosterViewSource> make_roster_view_source(std::shared_ptr<session::CoreSession> core);

}  // namespace qv::desktop
