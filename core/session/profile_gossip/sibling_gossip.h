// Profile gossip with one sibling met nearby: the first meeting in a run
// starts, on a thread of its own, the seed-epoch exchange and then one
// profile gossip with that device. Over the sibling's live certificate BLE
// link the profile goes as a single notice; otherwise the exchange runs on a
// worker over a sealed control lane, and its answer is installed even when
// the caller has stopped waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/wires/control/sync_messages.h"

namespace qv::session {

class CoreSession;

struct SiblingGossipBounds {
  // How long a gossip waits for its control-lane exchange.
  std::chrono::milliseconds answer_wait{10'000};
};

// Starts the follow-up with `device` when it is a sibling of this account not
// gossiped with yet (it is then remembered); otherwise nothing. Returns at once.
void gossip_profile_to_peer(CoreSession& core, std::string_view device);

// Forgets that `device` was gossiped with: the next meeting gossips again.
void forget_gossiped_peer(CoreSession& core, std::string_view device);

// One gossip of this device's profile fields with `device`. Blocking: call
// from a plain thread. Nothing, or: the BLE send's errors; Transport
// "profile gossip: peer {} did not reach + complete the exchange in {}" when
// the exchange gives no answer within the bound; the exchange's errors.
Status run_profile_gossip(CoreSession& core, const std::string& device, SiblingGossipBounds bounds = {});

}  // namespace qv::session
