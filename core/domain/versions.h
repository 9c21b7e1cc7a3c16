// The program's two versions, each written in this one place.
//
// kAppVersion is the program's own: what --version, the window, the
// core_version command and the page's package.json say. kCoreVersion is the
// version of the core's own records: the launch line of the log, the
// snapshot document and the journal state carry it. They are different
// things and move separately.
#pragma once

#include <string_view>

namespace qv {

inline constexpr std::string_view kAppVersion = "1.1.4";
inline constexpr std::string_view kCoreVersion = "0.1.0";

}  // namespace qv
