/*
 * Links the send ladders to state that outlives one walk: the rung marks, the peer transfer table
 * and the prompt-wait allowance. The walk calls take_peer_transfer at its start, older_than_window
 * between rungs, and honour_deferred_unknown_peer after releasing its row.
 */
#include "core/services/nearby/ladder/send_ladder_handoffs.h"

#include <algorithm>
#include <string>

#include "core/domain/sm/peer_transfer_table.h"
#include "core/obs/log.h"
#include "core/services/nearby/ladder/rung_marks.h"
#include "core/services/nearby/nearby_host.h"

namespace qv::nearby {

bool older_than_window(std::chrono::nanoseconds elapsed, std::chrono::nanoseconds prompt_wait) {
  // A negative wait counts as zero, so it cannot lengthen the ladder's time.
  const auto counted = std::min<std::chrono::nanoseconds>(std::max(prompt_wait, std::chrono::nanoseconds(0)), kPromptWaitCap);
  const auto ladder = elapsed > counted ? elapsed - counted : std::chrono::nanoseconds(0);
  // Cut down to whole seconds: 52.9 s counts as 52 and the ladder may go on.
  return std::chrono::duration_cast<std::chrono::seconds>(ladder) >= kLadderBudget;
}

void take_peer_transfer(NearbyHost& host, std::string_view peer) {
  if (auto* marks = host.rung_marks()) marks->clear(peer);
}

void honour_deferred_unknown_peer(NearbyHost& host, std::string_view peer) {
  auto* table = host.peer_transfer();
  if (!table) return;
  // The flow ended: a deferral recorded for the peer comes back as SendNow
  // once no row of the peer is left.
  const auto answer = table->apply(peer, sm::PeerTransferEvent::cleared(0));
  const bool deferred = std::any_of(answer.begin(), answer.end(), [](const sm::PeerTransferVerdict& v) {
    return v.kind == sm::PeerTransferVerdictKind::SendNow;
  });
  if (!deferred) return;
  const std::string short_id(peer.substr(0, 16));
  log::info("qv::svc::nearby", "the flow that deferred this peer's unknown-peer line has ended — honouring it",
            {{"peer", short_id}});
  // A device that is not known gets no further step, so the table is not swept for it.
  if (!host.is_known_device(peer)) return;
  // Another flow may hold the peer by now, so the table must answer Free before the deferred line
  // is acted on.
  const auto sweep = table->apply(peer, sm::PeerTransferEvent::sweep());
  const bool free = std::any_of(sweep.begin(), sweep.end(), [](const sm::PeerTransferVerdict& v) {
    return v.kind == sm::PeerTransferVerdictKind::Free;
  });
  if (free) host.honor_unknown_peer_nack(peer);
}

}  // namespace qv::nearby
