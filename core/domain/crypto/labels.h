// Domain-separation labels: fixed texts mixed into key derivations so that a
// key made for one purpose can never be used for another. They are the same on
// every device and never change once released; a new meaning gets a new label.
#pragma once

#include <string_view>

namespace qv::crypto::labels {

// ---------------------------------------------------------------- control seal
// HKDF-Expand info prefix of the control-seal key; the context bytes follow it.
inline constexpr std::string_view kControlSeal = "quorvane control-seal v1";
// ------------------------------------------------------------ end control seal

}  // namespace qv::crypto::labels
