// The shell's OfferListener (offers, mailbox, friend and group sends, the
// history and settings notices) and the roster listener's view of a live core.
#pragma once

#include <memory>

#include "core/ports/offer_listener.h"
#include "desktop/events/app_handle.h"
#include "desktop/events/roster_events.h"

namespace qv::session {
class CoreSession;
}

namespace qv::desktop {

// Each operation emits its one event (offer_events.h).
std::shared_ptr<OfferListener> make_shell_offer_listener(std::shared_ptr<AppHandle> app);

// A view of `core` for one roster event; nullptr when `core` is.
std::shared_ptr<RosterViewSource> make_roster_view_source(std::shared_ptr<session::CoreSession> core);

}  // namespace qv::desktop
