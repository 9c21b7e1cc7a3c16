// The log targets of the core session.
#pragma once

#include <string_view>

namespace qv::session {

// Each view points at a string literal, which lives as long as the program, so it can be copied or
// stored freely by whoever logs with it.
inline constexpr std::string_view kCoreLogTarget = "qv::svc::core";
inline constexpr std::string_view kSettingsLogTarget = "qv::svc::settings";
inline constexpr std::string_view kPresenceLogTarget = "qv::svc::presence";
inline constexpr std::string_view kHistoryLogTarget = "qv::svc::transfer_history";
inline constexpr std::string_view kSessionsLogTarget = "qv::svc::sessions";
inline constexpr std::string_view kIdentityLogTarget = "qv::svc::identity";

}  // namespace qv::session
