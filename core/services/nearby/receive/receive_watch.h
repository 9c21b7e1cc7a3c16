// The receive side's watch on a sender's candidate exchange: one warning when
// this side has not written its "candidates" reply within 15 s of starting to
// answer (the sender is about to give up). A task of its own on the caller's
// executor; it holds only texts and the shared flag.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/platform/wait_clock.h"

namespace qv::nearby {

inline constexpr std::chrono::seconds kCandidateIdleLimit{15};

// Sleeps the limit on `clock`; warns once when `written` is still clear.
boost::asio::awaitable<void> watch_candidate_idle(std::string session_id, std::string peer_label, std::string anchor_name,
                                                  std::shared_ptr<std::atomic<bool>> written, const WaitClock& clock,
                                                  std::chrono::milliseconds limit = kCandidateIdleLimit);

}  // namespace qv::nearby
