// Inviting a nearby device into this account: the snapshot of the armed
// offer one invite works with, the lines it sends (the invite and the pairing
// proof), the proof itself, and the conversation on either carrier that ends
// in the ordinary inviter exchange once the invited device accepts.
//
// The builders are pure; the conversation is a coroutine on the carrier's
// executor that reports everything to the offer's listener.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/platform/wait_clock.h"
#include "core/services/enroll/add_device_url.h"
#include "core/services/enroll/enroll_carrier.h"
#include "core/services/enroll/enroll_lines.h"
#include "core/services/enroll/enroll_listener.h"
#include "core/services/enroll/inviter_exchange.h"
#include "core/services/enroll/offer_task.h"

namespace qv::enroll {

// This device's id (64 lowercase hex) and the key a completed nearby pairing
// shares with the invited device.
struct InviteProofIdentity {
  std::string device_id;
  crypto::SecretBytes pairing_key;  // 32 bytes
};

struct InviteContext {
  std::string offer_url;
  std::string offerer_name;         // empty when the self certificate cannot be read
  std::string offerer_device_type;
  std::string offerer_account_id;   // 64 lowercase hex; empty without an account
  std::optional<InviteProofIdentity> proof_identity;
  std::chrono::milliseconds response_bound{180'000};
  // The armed offer's shared handles.
  std::shared_ptr<OfferSessionCell> session;
  std::shared_ptr<ApprovalCell> approval;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<EnrollListener> listener;
  RosterAddHook roster_add;
  crypto::ByteArray<16> enroll_id{};
};

// HMAC-SHA256 under the pairing key over the proof label, the challenge's
// nonce, the enroll id, the inviter's ephemeral and device keys, and the
// device id text.
crypto::Sha256Digest invite_proof_mac(crypto::KeyView pairing_key, crypto::ByteView nonce,
                                      const crypto::ByteArray<16>& enroll_id, const crypto::X25519PublicKey& eph_pub,
                                      const crypto::Ed25519PublicKey& device_pub, std::string_view device_id);

EnrollInvite build_enroll_invite(const AddDeviceUrl& offer, std::string_view offerer_name,
                                 std::string_view offerer_device_type, std::string_view offerer_account_id);

// Both fields empty for a nonce that is not 16 bytes of hex, or without a
// proof identity.
EnrollInviteProof build_invite_proof(const InviteContext& ctx, const AddDeviceUrl& offer, std::string_view nonce_hex);

// One invite's conversation: the invite, at most one challenge answered,
// then a decline, a failure or the inviter exchange on the same carrier.
// Every end reaches the context's listener; the offer stays armed unless the
// invited device's hello took its session. Replies are awaited at most
// `response_bound` each, on `clock`.
boost::asio::awaitable<void> run_account_invite(InviteContext ctx, std::unique_ptr<EnrollCarrier> carrier,
                                                const WaitClock& clock);

}  // namespace qv::enroll
