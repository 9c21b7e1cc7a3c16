// The one message a second launch sends the running program over the
// single-instance socket: its arguments and working folder, as JSON
// {"args":[...],"cwd":"..."} of at most kMaxInstanceMessage bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"

namespace qv::desktop {

inline constexpr std::size_t kMaxInstanceMessage = 65536;

struct ForwardedLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// Texts that are not UTF-8 are carried with U+FFFD in place of bad bytes.
std::string encode_forwarded_launch(const ForwardedLaunch& launch);

// Fails with Protocol for oversize input, text that is not JSON, or members of
// the wrong type; a missing "cwd" reads as empty. Never throws.
Result<ForwardedLaunch> decode_forwarded_launch(std::string_view bytes);

}  // namespace qv::desktop
