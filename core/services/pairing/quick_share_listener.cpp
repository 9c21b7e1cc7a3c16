#include "core/services/pairing/quick_share_listener.h"

#include <array>

namespace qv::pairing {
namespace quick_share_listener_detail {
constexpr std::array<std::string_view, 4> kDisarm{"cancelled", "expired", "consumed", "radio-lost"};
constexpr std::array<std::string_view, 7> kFailure{"sas-mismatch", "locked-out",       "declined", "timed-out",
                                                   "handshake-failed", "link-lost", "unknown"};
constexpr std::array<std::string_view, 3> kEnd{"idle", "local-end", "peer-end"};
constexpr std::array<std::string_view, 3> kPairing{"paired", "unpaired", "pair-lost"};
constexpr std::array<std::string_view, 2> kLane{"lan", "ble"};

template <std::size_t N, class E>
std::string_view text_of(const std::array<std::string_view, N>& texts, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? texts[i] : texts[N - 1];
}
}  // namespace quick_share_listener_detail

using namespace quick_share_listener_detail;

std::string_view quick_share_text(QuickShareDisarmReason r) { return text_of(kDisarm, r); }
std::string_view quick_share_text(QuickShareFailure f) { return text_of(kFailure, f); }
std::string_view quick_share_text(QuickShareEndReason r) { return text_of(kEnd, r); }
std::string_view quick_share_text(QuickShareLane l) { return text_of(kLane, l); }
std::string_view pairing_state_text(PairingState s) { return text_of(kPairing, s); }

}  // namespace qv::pairing
