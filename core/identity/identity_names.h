// Names the identity area freezes: its log target and the file names of the
// data folder it owns. Files written by one version must be found by every
// later one.
#pragma once

#include <string_view>

namespace qv::identity {

inline constexpr std::string_view kIdentityLogTarget = "qv::svc::identity";

}  // namespace qv::identity
