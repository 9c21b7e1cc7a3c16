#include "desktop/state/shell_offer_listener.h"

namespace qv::desktop {

std::shared_ptr<void> make_shell_offer_listener(std::shared_ptr<AppHandle>) { return nullptr; }

std::shared_ptr<RosterViewSource> make_roster_view_source(std::shared_ptr<session::CoreSession>) { return nullptr; }

}  // namespace qv::desktop
