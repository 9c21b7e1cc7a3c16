// The control seal's log target, frozen here so emitters and filters agree.
#pragma once

#include <string_view>

namespace qv::control_seal {

inline constexpr std::string_view kLogTarget = "qv::svc::control_seal";

}  // namespace qv::control_seal
