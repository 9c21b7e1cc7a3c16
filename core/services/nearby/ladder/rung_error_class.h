// How the send ladder reads a rung's failure: by the QvError's kind and the
// fixed texts of the key exchange, the candidate exchange and the nearby
// errors. Pure; any thread.
#pragma once

#include <cstdint>

#include "core/domain/error.h"

namespace qv::nearby {

// 2: trust-lane mismatch (heal and retry the ladder once); 1: the rung's
// control exchange went silent or has no responder (try the next rung); 0:
// final for this rung.
inline constexpr std::uint8_t kRungErrorFinal = 0;
inline constexpr std::uint8_t kRungErrorNextRung = 1;
inline constexpr std::uint8_t kRungErrorLaneMismatch = 2;
std::uint8_t classify_rung_error(const QvError& e);

// The control link under the exchange went silent.
bool is_silent_exchange_error(const QvError& e);

// The path pick found no data path at all.
bool is_no_data_path_error(const QvError& e);

}  // namespace qv::nearby
