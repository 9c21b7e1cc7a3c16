// Names this device's identity freezes: every device must agree on them.
#pragma once

#include <string_view>

namespace qv::identity::names {

// The one subject alternative name of the self-signed TLS certificate. Peers
// pin the certificate by its SHA-256, so the name only has to be fixed.
inline constexpr std::string_view kTlsHostName = "quorvane.local";

// The device type this desktop program signs into its certificate.
inline constexpr std::string_view kDesktopDeviceType = "desktop";

}  // namespace qv::identity::names
