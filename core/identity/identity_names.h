// Names the identity area freezes: its log target and the file names of the
// data folder it owns. Files written by one version must be found by every
// later one.
#pragma once

#include <string_view>

namespace qv::identity {

inline constexpr std::string_view kIdentityLogTarget = "qv::svc::identity";
// The account's key rotations, their installation and the device removal.
inline constexpr std::string_view kAccountLogTarget = "qv::svc::account";

}  // namespace qv::identity

namespace qv::identity::names {

// This device's own certificate, and the account id when it is not the one
// derived from the account key (layouts in files/identity_file_format.h).
inline constexpr std::string_view kSelfCertFile = "self_cert.bin";
inline constexpr std::string_view kAccountIdFile = "account_id.bin";
// The marker of an account whose creation has not finished.
inline constexpr std::string_view kAccountUnfinishedFile = "account_unfinished";

// The one subject alternative name of the self-signed TLS certificate. Peers
// pin the certificate by its SHA-256, so the name only has to be fixed.
inline constexpr std::string_view kTlsHostName = "quorvane.local";

// The device type this desktop program signs into its certificate.
inline constexpr std::string_view kDesktopDeviceType = "desktop";

}  // namespace qv::identity::names
