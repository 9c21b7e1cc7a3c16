// The receiving side of the certificate key exchange: the peer's certificate
// and signed ephemeral key checked under the trust the accept step resolved,
// this side's own ephemeral key, the same session key as the sender, and the
// session-ack that answers (or the refusal that says no). Also the refusal
// builders the accept step uses.
//
// One asynchronous run on the caller's executor; it owns the lane until it
// returns. Every send is awaited before the run ends; secrets are wiped on
// every exit.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/kex/kex_outcome.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::nearby {

struct KexResponderRequest {
  std::shared_ptr<ports::ControlTransport> lane;
  std::shared_ptr<const KexCredentials> credentials;
  sessions::SessionId session_id{};
  wires::SessionHello hello;
  KexTrust trust;
};

// The outcome, or: the certificate and hello checks' errors (after a refusal
// without reject detail), "same-account KEX: our tlsCertFp not 32 bytes"
// (nothing sent), CertInvalid "low-order X25519 point" (after a refusal), the
// lane's error when the accepting ack does not go out.
boost::asio::awaitable<Result<KexOutcome>> same_account_kex_responder(KexResponderRequest request);

// The checks of the peer's hello before anything is answered: certificate
// under the trust, then ephemeral key, fingerprint and signature over the
// session. The certificate body and its trust path, or the first check's
// CertInvalid error. Pure.
Result<std::pair<identity::CertBody, CertTrustPath>> check_kex_hello(const wires::SessionHello& hello,
                                                                    const KexCredentials& creds, const KexTrust& trust);

// The refusal session-ack: empty key fields, accept false, with or without
// a reject detail. Waits for the send.
boost::asio::awaitable<Status> send_session_refusal(ports::ControlTransport& lane, const sessions::SessionId& session_id);
boost::asio::awaitable<Status> send_session_refusal_with_reason(ports::ControlTransport& lane,
                                                                const sessions::SessionId& session_id,
                                                                wires::SessionReject reject);

// None when the named tier is absent or the served one; else "tier-mismatch"
// naming the served tier.
std::optional<wires::SessionReject> tier_mismatch_reject(std::optional<wires::PeerTier> named, wires::PeerTier served);

std::optional<std::string_view> optional_tier_name(std::optional<wires::PeerTier> tier);
std::string_view lane_tier_name(bool is_friend);

}  // namespace qv::nearby
