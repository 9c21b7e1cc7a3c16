#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/domain/served_payloads.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/state/provisioning.h"
#include "core/identity/state/self_signed_tls.h"
#include "core/obs/log.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/recovery/recovery_error.h"
#include "core/services/recovery/recovery_escrow.h"
#include "core/services/sessions/core_road/rekey_data_servers.h"
#include "core/session/account_link/account_change.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/register_exchange.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/recovery/account_recovery.h"
#include "core/session/recovery/recovery_escrow_sync.h"
#include "core/session/server_api_access.h"
#include "core/session/session_facade.h"

namespace qv::recovery {
namespace detail_account_reset {

constexpr std::array<std::string_view, 4> kResetDeviceTypes = {"mobile", "desktop", "web", "Tablet"};
constexpr std::string_view kPairingsFile = "pairings.bin";

Status check_device_type(std::string_view type) {
  if (std::ranges::find(kResetDeviceTypes, type) != kResetDeviceTypes.end()) return {};
  std::string list = "[";
  for (std::size_t i = 0; i < kResetDeviceTypes.size(); ++i) {
    if (i != 0) list += ", ";
    list += fmt::format("\"{}\"", kResetDeviceTypes[i]);
  }
  list += "]";
  return fail(ErrorKind::InvalidArgument, fmt::format("device_type must be one of {}, got \"{}\"", list, type));
}

// The keys the reset keeps (the nearby TLS and X25519 identity, when the
// device has one) and the device id it leaves behind.
struct KeptKeys {
  identity::TlsIdentity tls;
  crypto::X25519KeyPair kex;
  std::optional<std::string> old_device_id;
};

KeptKeys kept_keys(session::CoreSession& core) {
  auto nearby = identity::keystore_nearby_identity(core.keystore());
  if (!nearby) return {identity::generate_self_signed_cert(), crypto::generate_x25519_keypair(), std::nullopt};
  return {{std::move(nearby->tls_key_der), std::move(nearby->tls_cert_der)},
          {std::move(nearby->kex_secret), nearby->kex_public},
          identity::key_id_hex(nearby->device_public)};
}

struct ResetRequest {
  std::string_view handle;
  std::string_view code;
  const crypto::Ed25519KeyPair& account;
  const std::string& genesis_id;
  const DeviceCert& device;
  crypto::ByteView entropy;
  std::uint64_t blob_version;
  std::size_t cap_bytes;
};

RecoveryResult<void> reset_account_request(const ServerApi& api, const ResetRequest& r) {
  auto blob = seal_recovery_escrow(r.entropy, r.account.seed.key(), r.blob_version, r.cap_bytes);
  if (!blob) return std::unexpected(RecoveryError::wrap(std::move(blob.error())));
  const nlohmann::json body = {
      {"handle", r.handle},
      {"otp_code", r.code},
      {"account_pubkey", crypto::base64_encode(r.account.public_key)},
      {"device", {{"payload", cert_payload_json(r.device.payload)}, {"sig", r.device.sig}}},
      {"escrow", {{"blob", crypto::base64_encode(*blob)}, {"blob_version", r.blob_version}}},
  };
  auto named = api.api_reset_account(body);
  if (!named) return std::unexpected(RecoveryError::of(std::move(named.error())));
  if (*named != r.genesis_id) return std::unexpected(RecoveryError::mismatch(*named, r.genesis_id));
  return {};
}

// The old identity's pairings go; the store opens again for the new one.
// The old file was sealed for the old device key, so it goes too.
void forget_old_pairings(session::CoreSession& core, const crypto::Ed25519KeyPair& device) {
  std::error_code ec;
  auto pairing = pairing::session_nearby_pairing_if_made(core);
  if (!pairing) {
    std::filesystem::remove(core.data_dir() / kPairingsFile, ec);
    return;
  }
  const auto& state = pairing->state();
  const auto dropped = state->forget_all_pairings();
  if (auto routing = nearby::session_nearby_routing_if_made(core)) {
    for (const auto& id : dropped) routing->registry().unpair(id);
  }
  std::filesystem::remove(core.data_dir() / kPairingsFile, ec);
  state->set_pairing_local_id(device.public_key);
  state->load_pairing_records(core.data_dir(), device.seed.key());
}

std::string first8(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace detail_account_reset

Status reset_account(session::CoreSession& core, std::string_view handle, std::string_view code,
                     std::string_view device_name, std::string_view device_type) {
  using namespace detail_account_reset;
  if (auto s = check_device_type(device_type); !s) return s;
  if (identity::keystore_has_account(core.keystore())) return fail(ErrorKind::AccountExists);
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  KeptKeys kept = kept_keys(core);
  const crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  const crypto::Ed25519KeyPair account = crypto::generate_ed25519_keypair();
  const crypto::Sha256Digest genesis_value = crypto::sha256_digest(account.public_key);
  const std::string genesis_id = identity::key_id_hex(account.public_key);
  if (genesis_id.size() != 64) return fail(ErrorKind::Internal, "genesis account id is not 64 hex");

  const std::uint64_t now_ms = core.clock().unix_ms();
  const identity::SignedCertBody self_cert = identity::sign_device_cert(
      {1, account.public_key, device.public_key, std::string(device_name), std::string(device_type),
       static_cast<std::int64_t>(now_ms)},
      account.seed.key());
  accounts::DeviceCredentials creds{genesis_id,          std::string(device_name),  std::string(device_type),
                                    account.seed.clone(), account.public_key,       device.seed.clone(),
                                    device.public_key,   static_cast<std::int64_t>(now_ms / 1000), false};
  const DeviceCert server_cert = accounts::device_cert_for_server(creds);

  const crypto::SecretBytes entropy = crypto::recovery_entropy();
  const std::uint64_t blob_version = std::max<std::uint64_t>(now_ms / 1000, 1);
  const ResetRequest request{handle,          code,         account,     genesis_id, server_cert, entropy.view(),
                             blob_version,    core.account_timings().escrow_cap_bytes};
  if (auto sent = reset_account_request(**api, request); !sent) {
    log::warn(kRecoveryLogTarget, fmt::format("account reset: failed {}", format_recovery_error(sent.error())));
    return fail(recovery_error_to_core_error(sent.error()));
  }

  const identity::EnrolledIdentity enrolled{genesis_value, device, kept.kex, kept.tls, self_cert};
  Status installed = identity::install_enrolled_identity(core.identity_context(), account.seed.key(), enrolled);
  if (installed) {
    sessions::rekey_data_server_identity(core);
    if (auto roster = session::session_current_roster(core); !roster) installed = fail(std::move(roster.error()));
  }
  if (installed) installed = store_recovery_state(core, {entropy.clone(), blob_version, false});
  if (!installed) {
    log::warn(kRecoveryLogTarget,
              fmt::format("account reset: failed local install: {}", format_qv_error(installed.error())));
    if (auto wiped = accounts::wipe_for_account_reset(core); !wiped)
      log::warn(kRecoveryLogTarget,
                fmt::format("wipe after a failed reset install failed: {}", format_qv_error(wiped.error())));
    return installed;
  }
  forget_old_pairings(core, device);
  const std::string new_device_id = identity::key_id_hex(device.public_key);
  log::info(kRecoveryLogTarget, fmt::format("account reset: ok account={} old_device_id={} new_device_id={}",
                                            first8(genesis_id), kept.old_device_id ? first8(*kept.old_device_id) : "-",
                                            first8(new_device_id)));
  accounts::apply_account_change(core.shared_from_this());
  return {};
}

}  // namespace qv::recovery
