// The send over an open anchor to a paired device (or one met through quick
// share): the session id drawn here, the transfer key from the peer's
// record, the path pick over the anchor, then the certless hello, the
// receiver's sealed answer and the hand-over to the sender session.
//
// Blocking: call from an offload or worker thread; every asynchronous step
// runs to completion on the host's runtime.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/services/sessions/session_types/send_listener.h"

namespace qv::nearby {

class NearbyHost;

struct NearbySendInputs {
  std::shared_ptr<NearbyHost> host;
  std::string peer;
  std::shared_ptr<ports::ControlTransport> anchor;
  AnchorClass anchor_class = kAnchorClassLan;
  std::vector<sessions::SendFile> files;
  std::shared_ptr<sessions::SendListener> listener;
};

// The started sender session, or: "no files in nearby send session"; the
// identity's error; UnknownDevice for a peer without a pairing or quick-share
// record; "csprng: {}"; Transport "a paired send over a BLE anchor is not on
// this build" (the sealed offer rung is not built); the path pick's error
// (Protocol "pairing with this device is no longer valid — pair again" for a
// peer in the unpair guard); "peer {} replied unknown-peer on an
// unauthenticated connection — ignored (AR-6); no data path"; on the server
// path the data channel's negotiation error (hold_webrtc_send_lane); then
// the hello's, the answer's (the seal downgrade, the decline, the
// ack's checks, the probe) and the hand-over's.
Result<sessions::SendSessionHandle> run_nearby_send(NearbySendInputs in);

}  // namespace qv::nearby
