// The receiving entry of a certificate session-hello on a key-exchange lane:
// replay, the sender's standing (own account or friend), revocation, the
// friend's device list and the trust lane the hello names are checked, the
// key exchange is answered, and the sealed session goes to the same-account
// receive driver (or, for a sibling certified under another account key of
// the rotation chain, to the rotation-heal lane). One coroutine per hello, on the core runtime.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/nearby/receive/same_account_recv_driver.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"

namespace qv::nearby {

class NearbyHost;

struct SameAccountAcceptContext {
  std::shared_ptr<NearbyHost> host;
  std::shared_ptr<sessions::AdmissionContext> receiver;  // null: no receiver runs
  SameAccountRecvBounds bounds{};
};

// Nothing, or: the credentials' error; Protocol "bad session id in
// same-account hello", "replayed same-account session-hello" (nothing
// written), "incoming session from a non-friend account (not same-account,
// not pinned)", "friend session targets a device not in this friend's device
// ACL", "device revoked on this account", "trust-lane mismatch: we opened the
// {named} lane, the receiver serves {ours}" (each after a refusing ack); the
// key exchange's; the driver's, or for a sibling admitted only to heal a
// rotation, the rotation-heal lane's.
boost::asio::awaitable<Status> accept_same_account_session(wires::SessionHello hello, SameAccountAcceptContext ctx,
                                                           std::shared_ptr<ports::ControlTransport> lane,
                                                           std::string peer_id, AnchorRung anchor);

}  // namespace qv::nearby
