// Same-account notices on a sibling's BLE link: the BLE loop reads
// "seed-epoch", "account-rotate", "roster-sync" and "profile-sync" lines it
// does not serve itself and hands them here. Served only when they came over
// a link a certificate key exchange proved for a device of this account;
// anything else is dropped without a reply.
//
// On a link the seed-epoch exchange runs as notices both ways: each side's
// epoch announce, the records of the side that is ahead and then its roster.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/session/nearby_host/mesh_roster_waits.h"
#include "core/session/nearby_host/seed_epoch_heal.h"
#include "core/wires/control/control_message.h"

namespace qv::session {

class CoreSession;

// Sends one notice back to the sibling on the link it came over.
using MeshNoticeReply = std::function<Status(const wires::ControlMessage&)>;

// The session owner's side: takes one notice the loop read on `conn` from
// `peer` (`cert_link`: the conn was proven by a certificate key exchange)
// and serves it as a task of the link, or drops it. Never blocks on the
// disk or the peer.
void serve_mesh_notice(const std::weak_ptr<CoreSession>& core, std::string_view conn, std::string_view peer,
                       bool cert_link, wires::ControlMessage notice);

// Serves one notice from the sibling `peer`: an announce is compared with
// this device's epoch (the side ahead sends its records and roster; the side
// behind answers with its own announce); records are installed with the
// roster `roster_wait` brings, or without it once `bounds.roster` is over;
// a roster is merged; profile fields are applied. Nothing, or the reply's,
// the rotation store's and the roster's errors (a failed install is logged,
// not returned).
boost::asio::awaitable<Status> seed_epoch_over_ble(std::weak_ptr<CoreSession> core, std::string peer,
                                                   wires::ControlMessage notice, MeshNoticeReply reply,
                                                   std::shared_ptr<MeshRosterWaits::Wait> roster_wait,
                                                   std::shared_ptr<MeshRosterWaits> waits, const WaitClock& clock,
                                                   SeedEpochBounds bounds = {});

}  // namespace qv::session
