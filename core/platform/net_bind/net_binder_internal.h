// Pinning details shared by pin_socket and the pinned dials.
#pragma once

#include "core/platform/net_bind/net_binder.h"

namespace qv::platform::detail {

enum class PinAttempt : std::uint8_t {
  Pinned,    // the binder bound the socket
  Deferred,  // ask again later
  Unpinned,  // the binder refused (already logged); use the socket as it is
};

// One pin request to `binder`; an error is logged as pin_socket describes.
PinAttempt pin_with(NetBinder& binder, int fd, PinTarget target);

}  // namespace qv::platform::detail
