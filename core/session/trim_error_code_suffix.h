// Cutting a server error code off a text before it is shown or stored: the code
// is kept on its own (CommandError.errorCode, the history's error code), so the
// " [E-XXXX]" tail would only repeat it.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// `text` without its last nine bytes when they are an error-code suffix naming a
// server code (error_code_suffix); otherwise `text` unchanged. Never fails.
std::string trim_error_code_suffix(std::string_view text);

}  // namespace qv
