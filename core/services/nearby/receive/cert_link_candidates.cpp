#include "core/services/nearby/receive/cert_link_candidates.h"

#include <deque>

#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/ports/transports/primed_control_transport.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/key_material.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/receive/receive_session_mirror.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::nearby {

boost::asio::awaitable<Status> check_cert_link_candidates(CertLinkCandidatesInputs in) {
  auto sid = sessions::decode_hex_id16(in.candidates.session_id);
  if (!sid) co_return nearby_fail(NearbyErrorKind::BadSessionId, "in a cert-link BLE candidates");
  auto creds = in.host->local_kex_credentials();
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  if (!in.receiver) co_return fail(ErrorKind::Transport, "no receiver is running on this device");
  auto& registries = *in.receiver->registries;
  // A completed session's candidates again are the sender re-asking: the
  // driver answers them from what it remembers. Anything else seen lately
  // is a replay.
  if (!registries.driver_window.recently_seen(*sid) && !registries.hello_window.check_and_record(*sid)) {
    co_return nearby_fail(NearbyErrorKind::Failed, "replayed cert-link candidates");
  }
  const std::string device_id = identity::key_id_hex(in.peer_device_key);
  if (in.friend_account) {
    if (!in.host->friend_device_allowed(*in.friend_account, device_id)) {
      co_return nearby_fail(NearbyErrorKind::Failed, "friend session targets a device not in this friend's device ACL");
    }
  } else if ((in.receiver->revoked && in.receiver->revoked->contains(device_id)) || in.host->is_revoked(device_id)) {
    log::warn(kNearbyLog, "refusing a REVOKED same-account device on the cert-link lane",
              {{"device", short_device(device_id)}});
    co_return nearby_fail(NearbyErrorKind::Failed, "revoked device on the cert-link lane");
  }

  crypto::SecretBytes key = cert_link_transfer_key(in.link_secret.key(), *sid, creds->device_public, in.peer_device_key);
  auto rung = new_kex_rung(in.link, key.key(), creds->device_public, in.peer_device_key, *sid);
  if (!rung) co_return std::unexpected(std::move(rung.error()));
  // The probe of the sender's path pick finds the session's key here. No
  // ephemeral key was exchanged: the session is bound to the link instead.
  in.receiver->data->register_session(*sid, crypto::X25519PublicKey{});
  in.receiver->data->set_transfer_key(*sid, key.key());
  in.receiver->data->set_session_owner(*sid, device_id);
  log::debug(kNearbyLog, "cert-link candidates accepted — serving the session on the link",
             {{"device", short_device(device_id)}, {"session", short_session(in.candidates.session_id)}});

  SameAccountRecvInputs driver;
  // The admitted session talks through its mirror, so the sender's probe line
  // can take over the control when the link fades.
  driver.session_control = receive_session_mirror(*rung, *in.link, *sid, in.host->clock(), *in.receiver);
  const std::string sid_text = in.candidates.session_id;
  std::deque<wires::ControlMessage> primed;
  primed.emplace_back(std::move(in.candidates));
  driver.lane = std::make_shared<ports::PrimedControlTransport>(std::move(*rung), std::move(primed));
  driver.host = in.host;
  driver.receiver = in.receiver;
  driver.session_id = *sid;
  driver.session_id_text = sid_text;
  driver.peer_device_key = in.peer_device_key;
  driver.session_key = std::move(key);
  driver.peer_name = std::move(in.peer_name);
  driver.is_friend = in.friend_account.has_value();
  driver.friend_account = std::move(in.friend_account);
  driver.bounds = in.bounds;
  co_return co_await run_same_account_recv_driver(std::move(driver));
}

}  // namespace qv::nearby
