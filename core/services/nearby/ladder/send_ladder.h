// The send anchor ladder: tries a peer's anchor rungs one after the other,
// skips those that do not apply, runs the send's body over the first anchor
// that opens, falls through when the anchor stranded the exchange, re-dials a
// dropped link once, stops starting rungs once its time budget is spent, and
// when nothing carried the send turns what it saw into one error whose kind
// tells the front end why.
//
// One algorithm, four members: the nearby send, the same-account ladder it
// runs first for an own device, the sibling ladder of a post-accept attempt,
// and the friend ladder. Blocking: it runs on the caller's thread (an offload
// or worker thread) and blocks on each rung's open and body.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/nearby/ladder/anchor_rungs.h"
#include "core/services/sessions/handles/send_registry.h"

namespace qv::nearby {

class NearbyHost;

using LadderSessionId = crypto::ByteArray<16>;

enum class LadderMember : std::uint8_t { Nearby, SameAccount, Sibling, Friend };

// The one-shot flag a caller shares with its ladder runs: the first anchor
// that opens takes the caller's session id, every later one a fresh id.
struct FirstAttempt {
  explicit FirstAttempt(LadderSessionId id) : session_id(id) {}
  LadderSessionId session_id;
  std::atomic<bool> first{true};
  // The caller's id the first time, 16 random bytes after.
  LadderSessionId take();
};

// The caller's walk state of a sibling or friend ladder.
struct WalkState {
  std::mutex mutex;
  std::uint8_t state = 0;  // 0 not started, 1 started, 2 abandoned
};

// What the body of one open anchor gets.
struct LadderAttempt {
  AnchorRung rung = AnchorRung::Ble;
  AnchorHandle anchor;
  std::optional<LadderSessionId> session_id;  // none for the nearby member (its body draws its own)
};
using LadderBody = std::function<Result<sessions::SendSessionHandle>(LadderAttempt)>;

struct LadderRun {
  LadderMember member = LadderMember::SameAccount;
  std::string peer;
  // The rungs in order; a value of kAnchorRungEnd or more ends the list.
  std::vector<std::uint8_t> rungs;
  LadderBody body;
  std::shared_ptr<FirstAttempt> first_attempt;  // same-account, sibling, friend
  std::shared_ptr<WalkState> walk;              // sibling, friend; null: never abandoned
  BlockOn block_on;
  RungBounds bounds{};
  // Nanoseconds spent waiting on the user, process-wide.
  std::function<std::uint64_t()> prompt_wait_ns;
};

// `Lan`, `Ble`, `Server` when the pairing peers table holds a LAN control
// address seen less than 15 s ago, else `Ble`, `Lan`, `Server`.
std::vector<std::uint8_t> order_anchor_rungs(NearbyHost& host, std::string_view peer);

// The pairing peers entry of the peer when it was seen less than `max_age`
// ago (strictly younger), on the host's clock.
std::optional<ports::SocketEndpoint> pairing_peer_visible(NearbyHost& host, std::string_view peer,
                                                          std::chrono::milliseconds max_age);

// The walk itself. The body's success is the result; otherwise the error the
// walk's end table picks, or the body's error of a final class unchanged.
Result<sessions::SendSessionHandle> walk_send_ladder(NearbyHost& host, LadderRun run);

// Protocol "pairing with this device is no longer valid — pair again" for a
// peer in the unpair guard, else UnknownDevice with the peer id.
QvError unroutable_peer_error(NearbyHost& host, std::string_view peer);

// The nearby member's prologue and walk. `own_device_ladder` runs the
// same-account ladder (through the lane heal) for a device of this account
// without a pairing record; `body` is the paired-peer send over an anchor.
struct NearbySendLadder {
  std::string peer;
  std::size_t file_count = 0;
  bool retry = false;
  std::function<Result<sessions::SendSessionHandle>(LadderSessionId)> own_device_ladder;
  LadderBody body;
  BlockOn block_on;
  RungBounds bounds{};
  std::function<std::uint64_t()> prompt_wait_ns;
};
Result<sessions::SendSessionHandle> run_nearby_send_ladder(NearbyHost& host, NearbySendLadder ladder);

// The friend ladder's rungs: `Lan`, `Ble`, `ServerAnyPeer`, or `Lan`,
// `ServerAnyPeer` without a live certificate-authenticated link; no
// `ServerAnyPeer` when the server is off.
std::vector<std::uint8_t> friend_ladder_rungs(NearbyHost& host, std::string_view peer, bool server_off);

inline constexpr std::size_t kMaxSendFiles = 4096;

}  // namespace qv::nearby
