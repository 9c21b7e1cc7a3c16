#include "core/session/introspect/session_introspect_view.h"

#include "core/services/sessions/core_road/session_services.h"
#include "core/session/core_session.h"

namespace qv::introspect {

SessionIntrospectView::SessionIntrospectView(session::CoreSession& c)
    : c_(c), table_(sessions::session_services(c)->peer_transfer()) {}

std::optional<std::string> SessionIntrospectView::current_device_id() const {
  auto id = c_.identity().current_device_id();
  if (!id) return std::nullopt;
  return id->text();
}

BootSealSalt SessionIntrospectView::boot_seal_salt() const { return c_.boot_seal_salt(); }

const IntrospectProviders& SessionIntrospectView::introspect_providers() const { return c_.introspect_providers(); }

}  // namespace qv::introspect
