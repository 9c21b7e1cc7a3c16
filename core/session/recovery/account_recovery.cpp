#include "core/session/recovery/account_recovery.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/error_code.h"
#include "core/identity/identity_names.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/state/provisioning.h"
#include "core/obs/log.h"
#include "core/services/recovery/recovery_error.h"
#include "core/services/recovery/recovery_phrase.h"
#include "core/services/sessions/core_road/rekey_data_servers.h"
#include "core/session/account_link/account_change.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/key_chain_check.h"
#include "core/session/recovery/recovery_escrow_sync.h"
#include "core/session/server_api_access.h"
#include "core/session/session_facade.h"

namespace qv::recovery {
namespace detail_account_recovery {

constexpr ErrorCode kBadSignatureCode = 0x5702;
constexpr ErrorCode kUnknownDeviceCode = 0x5703;

template <class R>
Status server_status(const R& r) {
  if (r) return {};
  return fail(wires::server_error_to_core_error(r.error()));
}

// The chain check of a freshly registered recovered account, over the
// roster the registration read when it read one: nothing when it holds, the
// refusal otherwise.
Status check_recovered_chain(session::CoreSession& core, bool rotated, const std::optional<wires::RosterResp>& served) {
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return fail(std::move(material.error()));
  auto account = core.identity().current_account_id();
  if (!account) return fail(std::move(account.error()));
  Result<session::CheckedKeyChain> chain = fail(ErrorKind::Internal, "no key chain read");
  if (served) {
    chain = session::check_served_key_chain(*served, account->text());
  } else {
    auto api = session::build_api_http_client(core);
    if (!api) return fail(std::move(api.error()));
    chain = session::check_account_key_chain(**api, core.keystore(), account->text(),
                                             static_cast<std::int64_t>(core.clock().unix_ms() / 1000));
  }
  if (!chain) return fail(std::move(chain.error()));
  if (rotated && chain->current_key != material->account_public)
    return fail(ErrorKind::CertInvalid, "the server sent no key chain to prove the recovered account id");
  return {};
}

}  // namespace detail_account_recovery

Status request_recovery_otp(session::CoreSession& core, std::string_view handle) {
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  return detail_account_recovery::server_status((*api)->api_request_recovery_otp(handle));
}

Status request_reset_code(session::CoreSession& core, std::string_view handle) {
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  return detail_account_recovery::server_status((*api)->api_request_reset_otp(handle));
}

Status verify_recovered_key_chain(session::CoreSession& core) {
  std::error_code ec;
  const bool rotated = std::filesystem::exists(core.data_dir() / identity::names::kAccountIdFile, ec);
  if (ec) return fail(ErrorKind::Io, fmt::format("stat account id: {}", ec.message()));
  // The registration reads the served roster anyway: the chain is checked
  // over that read instead of a second one.
  std::optional<wires::RosterResp> served;
  auto api = session::build_api_http_client(core);
  auto registered =
      api ? accounts::register_device_through(core, **api, &served) : accounts::register_device_on_server(core);
  Status checked = registered ? detail_account_recovery::check_recovered_chain(core, rotated, served)
                              : Status(fail(std::move(registered.error())));
  if (checked) return {};
  const QvError& e = checked.error();
  const ErrorCode code = qv_error_code(e);
  const bool refusal = e.kind == ErrorKind::VerificationFailed || rotated ||
                       (e.kind == ErrorKind::CertInvalid && code != detail_account_recovery::kBadSignatureCode &&
                        code != detail_account_recovery::kUnknownDeviceCode);
  if (refusal) return checked;
  log::warn(kRecoveryLogTarget,
            fmt::format("recovered account not yet checked with the server (boot verbs retry): {}", format_qv_error(e)));
  return {};
}

Result<std::string> recover_account(session::CoreSession& core, std::string_view handle, std::string_view otp_code,
                                    std::string_view phrase, std::string_view device_name,
                                    std::string_view device_type) {
  auto entropy = decode_recovery_phrase(phrase);
  if (!entropy) return fail(ErrorKind::InvalidArgument, format_qv_error(entropy.error()));
  if (identity::keystore_has_account(core.keystore())) return fail(ErrorKind::AccountExists);
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  auto opened = fetch_and_open_escrow(**api, handle, otp_code, entropy->view(), core.account_timings().escrow_cap_bytes);
  if (!opened) return fail(recovery_error_to_core_error(opened.error()));
  std::optional<std::string> account_id;
  if (opened->account_id) {
    if (!crypto::hex_decode_array<32>(*opened->account_id))
      return fail(ErrorKind::VerificationFailed, "recovery: the server named a malformed account id");
    account_id = identity::normalize_id_text(*opened->account_id);
  }
  {
    const crypto::SecretBytes seed = std::move(opened->account_seed);
    if (auto s = identity::install_device_identity(core.identity_context(), seed.key(), account_id, device_name,
                                                   device_type);
        !s)
      return fail(std::move(s.error()));
  }
  sessions::rekey_data_server_identity(core);
  if (auto roster = session::session_current_roster(core); !roster) return fail(std::move(roster.error()));
  // The version the server holds, not 0: this device's first upload then goes
  // above it even in the same second as the upload it opened.
  if (auto s = store_recovery_state(core, {std::move(*entropy), opened->blob_version, true}); !s)
    return fail(std::move(s.error()));
  if (auto verified = verify_recovered_key_chain(core); !verified) {
    const std::string why = format_qv_error(verified.error());
    log::warn(kRecoveryLogTarget, fmt::format("recovered account refused, wiped: {}", why));
    if (auto wiped = accounts::wipe_for_recovery(core); !wiped)
      log::warn(kRecoveryLogTarget,
                fmt::format("wipe after a refused recovery failed: {}", format_qv_error(wiped.error())));
    return fail(ErrorKind::VerificationFailed, fmt::format("recovery could not be verified with the server: {}", why));
  }
  accounts::apply_account_change(core.shared_from_this());
  auto now = core.identity().current_account_id();
  if (!now) return fail(std::move(now.error()));
  return now->text();
}

}  // namespace qv::recovery
