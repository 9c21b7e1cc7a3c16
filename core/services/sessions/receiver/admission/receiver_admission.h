// Admission of a freshly opened control line: it reads the first line and
// serves a certificate session-hello of this account (replay windows,
// certificate and rotation window, revocation, key exchange, an accepting
// session-ack), then arms the data plane for the session, records it and
// runs the receiver control loop until the receive ends. Everything else is
// refused. One coroutine per connection on the core runtime; no lock is held
// across an await.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/platform/clocks.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/sessions/receiver/receive_data_plane.h"
#include "core/services/sessions/receiver/receive_history.h"
#include "core/services/sessions/receiver/receive_sink.h"
#include "core/services/sessions/receiver/receiver_control_loop.h"
#include "core/services/sessions/receiver/receiver_registries.h"
#include "core/services/sessions/session_types/receive_listeners.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/transfer/free_space.h"

namespace qv::sessions {

class ReceiveMirrors;

// The account's revoked device ids (64 lowercase hex). Thread-safe.
class RevokedDevices {
 public:
  RevokedDevices() = default;
  // Also asks `live` (the core's own list, read at each hello), so a device
  // revoked while the receiver runs is refused from then on.
  explicit RevokedDevices(std::function<bool(const std::string&)> live) : live_(std::move(live)) {}
  void add(std::string device_id);
  bool contains(const std::string& device_id) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
  std::function<bool(const std::string&)> live_;
};

// Makes the recorder of one receive: (sender device id, sender account id,
// sender name) -> recorder; none when the core keeps no history.
using ReceiveHistoryFactory = std::function<std::shared_ptr<ReceiveHistory>(
    const std::string& session_id, const std::string& device_id, std::optional<std::string> account_id,
    std::optional<std::string> name)>;

// What admission knows of this device and its receiver.
struct AdmissionContext {
  std::string account_id;                        // 64 hex; empty on a nearby-only receiver
  identity::SignedCertBody own_cert;
  std::string own_tls_fingerprint;               // 64 lowercase hex
  crypto::Ed25519PublicKey account_public_key{};
  crypto::SecretBytes own_signing_key;           // Ed25519 seed, 32 bytes
  crypto::Ed25519PublicKey own_device_public_key{};
  std::shared_ptr<RevokedDevices> revoked;
  std::shared_ptr<ReceiverRegistries> registries;
  std::shared_ptr<ReceiveDataPlane> data;
  std::filesystem::path download_dir;
  // The folder a newly admitted session saves into, read at each admission so
  // a folder the user chose while the receiver runs takes the next files;
  // none: `download_dir`.
  std::function<std::filesystem::path()> current_download_dir;
  // The free bytes where offered files would be saved, checked before a
  // card is shown; empty: the file system's own figure.
  transfer::FreeSpaceSource free_space;
  std::shared_ptr<ReceiveListener> listener;
  ReceiveHistoryFactory make_history;
  ReceiveLoopHooks loop_hooks;
  // Makes the mid-session WebRTC answer of an admitted session (the sender
  // moving it off the LAN data plane); none: such an offer is dropped.
  std::function<MidsessionWebrtcAnswer(const transfer::SessionIdBytes& session)> midsession_webrtc;
  // What an admitted session's "candidates" is answered with; the receiver's
  // start fills it when empty.
  LanCandidates lan_candidates;
  SessionTimeouts bounds;
  const Clock* clock = &system_clock();
  // Serves a certificate key-exchange hello on its line (the same-account
  // accept); none: such a hello is refused "kex-lane-unsupported".
  std::function<boost::asio::awaitable<Status>(wires::SessionHello, std::shared_ptr<ports::ControlTransport>)> kex_route;
  // Serves the "candidates" exchange of a paired or quick-share peer (the
  // nearby receive driver), with the seal-salt advert the line opened with;
  // none: such a line is refused "candidates line on a non-Nearby receiver".
  std::function<boost::asio::awaitable<Status>(std::optional<wires::SealSaltAdv>, wires::Candidates,
                                               std::shared_ptr<ports::ControlTransport>)>
      nearby_route;
  // Serves a certless session-hello (the nearby receive session) after the
  // replay check; none: refused "certless session-hello but receiver is not
  // Nearby-enabled".
  std::function<boost::asio::awaitable<Status>(wires::SessionHello, std::optional<wires::SealSaltAdv>,
                                               std::shared_ptr<ports::ControlTransport>)>
      certless_route;
  // Serves a clipboard connection, whose clipboard-hello opened the line;
  // none: refused "shared clipboard not supported on this receiver".
  std::function<boost::asio::awaitable<Status>(std::shared_ptr<ports::ControlTransport>)> clipboard_route;
  // Claims the files of a fetched clipboard clip (they are staged for the
  // clipboard, not saved to the download folder); none: every file is saved.
  std::shared_ptr<ReceiveOverride> receive_override;
  // The live sessions' control mirrors, shared with the control listener (a
  // proven probe line joins its session's mirror); the receiver's start fills it.
  std::shared_ptr<ReceiveMirrors> mirrors;
};

// Who an admitted session's sender is, as the data plane and the history
// record it.
struct AdmittedSender {
  SessionId session_id{};
  crypto::X25519PublicKey sender_eph{};  // its uploads carry it
  crypto::Ed25519PublicKey device_key{};
  std::string name;
};

// Arms the data plane for an admitted session (sender key, transfer key,
// owner, event sink), records it and runs its control loop over `control`
// until the receive ends. The control loop's result.
boost::asio::awaitable<Status> run_admitted_receive(std::shared_ptr<AdmissionContext> ctx,
                                                    std::shared_ptr<ports::ControlTransport> control, AdmittedSender who,
                                                    crypto::SecretBytes session_key);

// Serves the connection whose opening line `control` delivers first (a
// leading seal-salt advert is passed over).
// Success: a receive whose control loop ended well. Errors (Protocol unless
// named): "expected session-hello", "shared clipboard not supported on this
// receiver", "roster-sync refused on an unauthenticated control line", "no
// cert-KEX responder is armed on this receiver", "session-hello replay:
// session_id already seen within the C.1 TTL window", "certless
// session-hello but receiver is not Nearby-enabled", "bad session id", the
// certificate checks' CertInvalid texts, VerificationFailed "device revoked
// on this account", CertInvalid "low-order X25519 point", Internal "receiver
// tlsCertFp not 32 bytes", Transport "control recv timed out waiting for peer
// (silent peer / stalled link)", a send's error, or the control loop's.
boost::asio::awaitable<Status> admit_incoming_hello(std::shared_ptr<AdmissionContext> ctx,
                                                    std::shared_ptr<ports::ControlTransport> control);

}  // namespace qv::sessions
