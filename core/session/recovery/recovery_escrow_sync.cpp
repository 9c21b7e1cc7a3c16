#include "core/session/recovery/recovery_escrow_sync.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/services/recovery/recovery_escrow.h"
#include "core/session/core_session.h"
#include "core/session/server_api_access.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/signed_body.h"

namespace qv::recovery {
namespace detail_recovery_escrow_sync {

std::int64_t now_secs(session::CoreSession& core) { return static_cast<std::int64_t>(core.clock().unix_ms() / 1000); }

}  // namespace detail_recovery_escrow_sync

Status store_recovery_state(session::CoreSession& core, identity::RecoveryRecord record) {
  return identity::replace_recovery_record(core.keystore(), std::move(record));
}

RecoveryResult<void> upload_recovery_escrow(const ServerApi& api, const EscrowUploader& who, crypto::ByteView entropy,
                                            crypto::KeyView account_seed, std::uint64_t blob_version,
                                            std::int64_t now_secs, std::size_t cap_bytes) {
  auto blob = seal_recovery_escrow(entropy, account_seed, blob_version, cap_bytes);
  if (!blob) return std::unexpected(RecoveryError::wrap(std::move(blob.error())));
  nlohmann::json body = {{"account_id", who.account_id},
                         {"blob", crypto::base64_encode(*blob)},
                         {"blob_version", blob_version}};
  body = wires::sign_request_body(std::move(body), {who.account_id, who.device_id, who.device_seed}, "PUT",
                                  wires::recovery_escrow_path(), std::max<std::int64_t>(now_secs, 0));
  if (auto sent = api.api_put_recovery_escrow(body); !sent) return std::unexpected(RecoveryError::of(std::move(sent.error())));
  return {};
}

Status update_recovery_escrow(session::CoreSession& core, crypto::ByteView entropy, crypto::KeyView account_seed) {
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  auto device = identity::keystore_device_id_hex(core.keystore());
  if (!device) return fail(std::move(device.error()));
  auto account = core.identity().current_account_id();
  if (!account) return fail(std::move(account.error()));
  auto state = identity::keystore_recovery_record(core.keystore());
  const std::int64_t now = detail_recovery_escrow_sync::now_secs(core);
  const std::uint64_t v =
      next_escrow_version(state ? std::optional<std::uint64_t>(state->escrow_version) : std::nullopt, now);
  const EscrowUploader who{account->text(), device->device_id.text(), device->device_secret.key()};
  auto sent = upload_recovery_escrow(**api, who, entropy, account_seed, v, now, core.account_timings().escrow_cap_bytes);
  if (!sent) {
    const RecoveryError& e = sent.error();
    if (e.kind == RecoveryError::Kind::Server && e.server.kind == wires::ServerApiErrorKind::EscrowStaleVersion) {
      return fail(ErrorKind::Internal,
                  fmt::format("recovery escrow not updated: the server holds a newer backup (version > {}) than this "
                              "device has ever written — another device replaced it",
                              v));
    }
    return fail(recovery_error_to_core_error(e));
  }
  if (!state) return {};
  state->escrow_version = v;
  return store_recovery_state(core, std::move(*state));
}

void rewrap_escrow_after_rotation(session::CoreSession& core) {
  auto state = identity::keystore_recovery_record(core.keystore());
  if (!state) return;
  auto material = identity::keystore_identity_material(core.keystore());
  Status done = material ? update_recovery_escrow(core, state->entropy.view(), material->account_secret.key())
                         : Status(fail(std::move(material.error())));
  if (!done) {
    log::warn(kRecoveryLogTarget,
              fmt::format("escrow re-wrap after rotation failed (retried on next reveal): {}",
                          format_qv_error(done.error())));
  }
}

RecoveryResult<OpenedEscrow> fetch_and_open_escrow(const ServerApi& api, std::string_view handle,
                                                   std::string_view otp_code, crypto::ByteView entropy,
                                                   std::size_t cap_bytes) {
  auto fetched = api.api_fetch_recovery_escrow(handle, otp_code);
  if (!fetched) {
    if (fetched.error().kind == wires::ServerApiErrorKind::EscrowNotFound) return std::unexpected(RecoveryError::did_not_open());
    return std::unexpected(RecoveryError::of(std::move(fetched.error())));
  }
  auto seed = open_recovery_escrow(fetched->blob, entropy, cap_bytes);
  if (!seed) return std::unexpected(RecoveryError::did_not_open());
  const auto version = static_cast<std::uint64_t>(std::max<std::int64_t>(fetched->blob_version, 0));
  return OpenedEscrow{std::move(*seed), std::move(fetched->account_id), version};
}

}  // namespace qv::recovery
