// What the mirror's receive and send sides share.
#pragma once

#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::nearby::control_mirror_detail {

inline constexpr std::string_view kMirrorTarget = "qv::wire::mirror";

inline QvError mirror_error(std::string_view text) { return QvError(ErrorKind::Transport, std::string(text)); }

}  // namespace qv::nearby::control_mirror_detail
