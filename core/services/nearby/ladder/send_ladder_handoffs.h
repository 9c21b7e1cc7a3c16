// What the session layer does for the send ladders: forgetting a peer's rung
// mark before a new attempt, honouring an unknown-peer answer an earlier flow
// had to defer, and the ladder's time budget, which leaves out the time spent
// waiting on the user.
#pragma once

#include <chrono>
#include <string_view>

namespace qv::nearby {

class NearbyHost;

// Ladder time that exhausts the budget: its whole seconds exceed 52.
inline constexpr std::chrono::seconds kLadderBudget{53};
// The most prompt wait a ladder leaves out.
inline constexpr std::chrono::seconds kPromptWaitCap{90};

// Whether the budget is spent: elapsed minus min(prompt wait, 90 s), floored
// at zero, is 53 s or more.
bool older_than_window(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds prompt_wait);

// Forgets the peer's rung mark.
void take_peer_transfer(NearbyHost& host, std::string_view peer);

// Ends the flow that held the peer's row; when an unknown-peer line was
// deferred meanwhile and the table now lets it through, honours it.
void honour_deferred_unknown_peer(NearbyHost& host, std::string_view peer);

}  // namespace qv::nearby
