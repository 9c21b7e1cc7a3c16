#include "core/session/account_link/register_exchange.h"

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/request_contract.h"
#include "core/identity/key_id.h"
#include "core/identity/rotation/served_roster.h"
#include "core/identity/views/account_views.h"
#include "core/obs/log.h"
#include "core/wires/server_api/api_paths.h"

namespace qv::accounts {

std::string DeviceCredentials::device_id() const { return identity::key_id_hex(device_public); }

DeviceCredentials DeviceCredentials::clone() const {
  return DeviceCredentials{account_id,       name,
                           device_type,      account_seed.clone(),
                           account_public,   device_seed.clone(),
                           device_public,    enrolled_at_secs,
                           account_id_file_present};
}

namespace detail_register_exchange {

// The identity area's form of the error: its texts and conversions are the one set.
identity::AccountLinkError identity_form(const AccountLinkError& e) {
  switch (e.kind) {
    case AccountLinkError::Kind::Server:
      return identity::ServerApiFailure{wires::server_error_to_core_error(e.server)};
    case AccountLinkError::Kind::AccountIdMismatch: return identity::AccountIdMismatch{e.returned, e.expected};
    case AccountLinkError::Kind::NotRosterMember: return identity::ProfileSyncRejected{};
  }
  return identity::ProfileSyncRejected{};
}

}  // namespace detail_register_exchange

std::string account_link_error_text(const AccountLinkError& e) {
  if (e.kind == AccountLinkError::Kind::Server) return wires::server_api_error_text(e.server);
  return identity::qv_error_from_account_error(detail_register_exchange::identity_form(e)).text;
}

QvError account_link_error_to_core(const AccountLinkError& e) {
  return identity::qv_error_from_account_error(detail_register_exchange::identity_form(e));
}

DeviceCert device_cert_for_server(const DeviceCredentials& creds) {
  DeviceCert cert;
  cert.payload = {creds.account_id,  creds.device_id(), crypto::base64_encode(creds.device_public),
                  creds.enrolled_at_secs, creds.name,    creds.device_type,
                  1};
  cert.sig = crypto::ed25519_sign_b64(crypto::as_bytes(cert_payload_canonical(cert.payload)), creds.account_seed.key());
  return cert;
}

LinkResult<wires::RosterResp> fetch_served_roster(const ServerApi& api, const DeviceCredentials& creds,
                                                  std::int64_t now_secs) {
  auto served = fetch_served_roster_unverified(api, creds, now_secs);
  if (!served) return served;
  return identity::verify_served_roster(std::move(*served), creds.account_id, creds.account_public);
}

LinkResult<wires::RosterResp> fetch_served_roster_unverified(const ServerApi& api, const DeviceCredentials& creds,
                                                             std::int64_t now_secs) {
  const std::string contract = request_contract_with_body(creds.account_id, "GET",
                                                          wires::account_roster_path(creds.account_id), now_secs, "");
  const std::string device_id = creds.device_id();
  const std::string signature = crypto::ed25519_sign_b64(crypto::as_bytes(contract), creds.device_seed.key());
  auto served = api.api_get_roster(creds.account_id, {device_id, now_secs, signature});
  if (!served) return std::unexpected(AccountLinkError::of(std::move(served.error())));
  return std::move(*served);
}

LinkResult<LinkState> register_on_server(const ServerApi& api, const DeviceCredentials& creds, const LinkState& old,
                                         std::int64_t now_secs, std::optional<wires::RosterResp>* served) {
  if (!creds.account_id_file_present) {
    auto created = api.api_create_account(crypto::base64_encode(creds.account_public));
    if (!created) return std::unexpected(AccountLinkError::of(std::move(created.error())));
    if (*created != creds.account_id)
      return std::unexpected(AccountLinkError{AccountLinkError::Kind::AccountIdMismatch, {}, creds.account_id, *created});
  }
  auto version = api.api_register_device(creds.account_id, device_cert_for_server(creds));
  if (!version) return std::unexpected(AccountLinkError::of(std::move(version.error())));

  LinkState state;
  state.registered = true;
  state.account_id = creds.account_id;
  state.roster_version = static_cast<std::uint64_t>(std::max<std::int64_t>(*version, 0));
  if (old.account_id.empty() || old.account_id == creds.account_id) {
    state.handles = old.handles;
    state.username = old.username;
    state.primary = old.primary;
    state.profile = old.profile;
    state.revoked_device_ids = old.revoked_device_ids;
  }
  auto roster = fetch_served_roster_unverified(api, creds, now_secs);
  if (roster && served) *served = *roster;
  if (roster) roster = identity::verify_served_roster(std::move(*roster), creds.account_id, creds.account_public);
  if (roster) {
    apply_roster_handles(state, roster->handles);
  } else {
    log::debug(kAccountLinkLogTarget,
               "roster handle-merge skipped after register: " + account_link_error_text(roster.error()));
  }
  return state;
}

}  // namespace qv::accounts
