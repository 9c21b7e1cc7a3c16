// The answer to a certless session-hello: the hello with which a paired or
// quick-share peer opens its data session once the nearby receive driver
// served its candidate exchange. The hello's fields are checked, the sender
// must hold a completed pairing or quick-share record that the hello matches
// (its ephemeral key, its pinned TLS fingerprint, its signature), the prepare
// limits apply, consent is settled (an own device without a card, every other
// peer through a consent card), and the answer is this side's seal-salt
// advert, then the sealed session-ack; the receiver's control loop then runs
// the session on the sealed line. One coroutine per hello on the core
// runtime.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/records/nearby_peer_record.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/wires/control/control_message.h"

namespace qv::nearby {

class NearbyHost;

// What a certless hello's checks give: its session id, the sender's
// ephemeral key and the record the hello matched.
struct CheckedCertlessHello {
  sessions::SessionId session_id{};
  crypto::X25519PublicKey eph_pub{};
  NearbyPeerRecord record;
};
using HelloRecordMatch = std::function<std::optional<NearbyPeerRecord>(const crypto::X25519PublicKey& eph_pub)>;

// The field checks, the record match and the cross-check of a certless
// hello, in order, with the texts below up to the signature's. Pure.
Result<CheckedCertlessHello> check_certless_hello(const wires::SessionHello& hello, const HelloRecordMatch& match);

// Success (a session whose control loop ended well, or a declined card,
// answered with accept false), or, before anything is written: "bad session
// id"; Protocol "bad eph_pub in nearby hello", "bad tlsCertFp in nearby
// hello", "bad eph_sig in nearby hello"; Protocol "certless session-hello
// from an unpaired peer (no completed pairing record)"; Protocol "hello
// tls_cert_fp != pairing-pinned fp (B-N.8)"; VerificationFailed
// "session-hello eph_sig verification failed"; the file list's errors; the
// prepare limits' refusal text; then the consent's error, the receiver's
// "receiver tlsCertFp not 32 bytes", a write's error, or the control loop's.
boost::asio::awaitable<Status> recv_session(wires::SessionHello hello, std::optional<wires::SealSaltAdv> seal_salt,
                                            std::shared_ptr<NearbyHost> host,
                                            std::shared_ptr<sessions::AdmissionContext> receiver,
                                            std::shared_ptr<ports::ControlTransport> control);

}  // namespace qv::nearby
