/*
 * Brings this device's account key, rotation store, roster and link state in line with what the
 * server holds. The order matters: the served chain is verified and applied first, the account key
 * is then read again, and only under that key is the served roster verified, used to restore
 * siblings and merged. A failure up to the roster's verification ends the check with an error, but
 * a sibling that can't be restored is only logged or skipped. A separate pure function turns a
 * verified roster into rows for display.
 */
#include "core/session/account_link/key_chain_heal.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/identity/account_rotation/install_account_rotation.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/roster/roster_store.h"
#include "core/identity/rotation/account_key_chain.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/identity/rotation/rotation_version.h"
#include "core/identity/rotation/served_roster.h"
#include "core/obs/log.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/device_removal_host.h"
#include "core/session/device_removal/remove_device_body.h"
#include "core/session/server_api_access.h"
#include "core/session/session_facade.h"

namespace qv::accounts {
namespace detail_key_chain_heal {

constexpr std::string_view kRotationLog = "qv::svc::account";

std::int64_t now_secs(session::CoreSession& core) { return static_cast<std::int64_t>(core.clock().unix_ms() / 1000); }

// A device at the chain's head that enrolled after the rotations: its
// rotation store takes the records whose version wins over its epoch.
Status catch_up_epoch(session::CoreSession& core, const identity::AccountKeyChain& chain,
                      std::span<const identity::AccountRotateWire> links) {
  auto store = identity::load_rotation_store(core.identity(), core.data_dir());
  if (!store) return fail(std::move(store.error()));
  // `keys` begins with the genesis key, so `keys[i]` is the account key in force before
  // `links[i]`, and there is one key more than there are links.
  for (std::size_t i = 0; i < links.size(); ++i) {
    // The store's version is read anew for each link, as the save before it may have moved it.
    // Links that do not win are skipped, so running this again is harmless.
    if (!identity::lww_prefer(links[i].new_roster_version, identity::rotation_store_current(**store))) continue;
    if (auto s = identity::save_rotation_store(**store, links[i], chain.keys[i]); !s) return s;
  }
  return {};
}

// The served siblings that the account key signed and that no revocation
// names get their certificates under the current key. After an install every
// one of them is signed again (`unlisted_only` false); on any other check only
// those this device's roster does not list yet are added, so a device that
// came into the account by its recovery phrase (it signs its own certificate
// with the account key, so no sibling ever held it) shows up on the others
// without meeting them. Returns how many entered the roster.
int restore_kept_siblings(session::CoreSession& core, const wires::RosterResp& verified,
                          const identity::IdentityMaterial& material, bool unlisted_only) {
  std::set<std::string> revoked;
  for (const auto& r : verified.revocations) revoked.insert(r.payload.device_id);
  auto roster = session::session_current_roster(core);
  if (!roster || !*roster) {
    // Having no roster never fails the check. After an install it is worth a warning, because kept
    // siblings then stay without a new certificate; on an ordinary check it passes silently.
    if (unlisted_only) return 0;
    log::warn(kAccountLinkLogTarget, fmt::format("server siblings not restored after a heal: {}",
                                                 roster ? std::string("no roster") : format_qv_error(roster.error())));
    return 0;
  }
  const std::string self = identity::key_id_hex(material.device_public);
  const auto held = identity::roster_device_list(**roster);
  std::set<std::string> listed;
  // Devices are matched by id, whichever account key signed the listed certificate. After an
  // install the set stays empty on purpose, so that siblings listed under the old key are signed
  // again.
  if (unlisted_only) {
    for (const auto& cert : held) {
      if (auto body = identity::decode_cert_body(cert.body)) listed.insert(identity::key_id_hex(body->did));
    }
  }
  const auto now_ms = static_cast<std::int64_t>(core.clock().unix_ms());
  int restored = 0;
  for (const auto& device : verified.devices) {
    auto key = crypto::base64_decode(device.payload.device_pubkey);
    // The length must be checked before the copy below, which writes into an array of 32 bytes.
    if (!key || key->size() != 32) continue;
    crypto::Ed25519PublicKey did{};
    std::copy(key->begin(), key->end(), did.begin());
    // The id is computed from the key and must equal the served one, so a row whose id and key
    // disagree is skipped. Otherwise a revocation could name one id while the certificate went to
    // another key.
    const std::string id = identity::key_id_hex(did);
    // A revoked device never comes back under the new key.
    if (id != device.payload.device_id || id == self || revoked.contains(id) || listed.contains(id)) continue;
    identity::CertBody body;
    body.aid = material.account_public;
    body.did = did;
    body.name = device.payload.name;
    body.type = device.payload.type;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Seconds become milliseconds, capped where the product would overflow: 1'700'000'000 gives
    // 1'700'000'000'000, while anything above 9'223'372'036'854'775 gives the largest 64-bit
    // value.
    body.enrolled = device.payload.enrolled_at > kMax / 1000 ? kMax : device.payload.enrolled_at * 1000;
    const auto cert = identity::sign_device_cert(body, material.account_secret.key());
    // Ed25519 gives the same signature for the same body and key, so a certificate already held
    // compares equal and is not added twice.
    if (std::ranges::find(held, cert) != held.end()) continue;
    auto added = (*roster)->add_cert(cert, 1, now_ms);
    if (!added) {
      log::warn(kAccountLinkLogTarget,
                fmt::format("kept device cert not restored from the server after a heal: {}", format_qv_error(added.error())),
                {{"device", id}});
      // One sibling that can't be added does not keep the others from being restored.
      continue;
    }
    // Only a real addition counts, as the caller tells the roster listener when the number is
    // above zero.
    if (*added) ++restored;
  }
  return restored;
}

}  // namespace detail_key_chain_heal

Result<KeyChainVerdict> run_key_chain_check(session::CoreSession& core) {
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  return run_key_chain_check_through(core, **api);
}

Result<KeyChainVerdict> run_key_chain_check_through(session::CoreSession& core, const ServerApi& api) {
  auto creds = device_credentials_for_server(core);
  if (!creds) return fail(std::move(creds.error()));
  // Not verified yet: until the roster has been checked further down, only its key chain is used,
  // and that is verified on its own.
  auto served = fetch_served_roster_unverified(api, *creds, detail_key_chain_heal::now_secs(core));
  if (!served) return fail(account_link_error_to_core(served.error()));
  // Kept because an install changes the account key. It finds this device's place on the chain and
  // later shows whether the key has moved.
  const crypto::Ed25519PublicKey before = creds->account_public;

  KeyChainVerdict verdict;
  if (served->key_chain) {
    crypto::Ed25519PublicKey genesis{};
    std::copy(served->key_chain->genesis.begin(), served->key_chain->genesis.end(), genesis.begin());
    const auto& links = served->key_chain->links;
    auto chain = identity::verify_account_key_chain(creds->account_id, genesis, links);
    if (!chain) return fail(std::move(chain.error()));
    auto at = std::ranges::find(chain->keys, before);
    // A valid chain without this device's key can't be followed from here, so the check stops
    // before anything is installed.
    if (at == chain->keys.end()) {
      log::warn(detail_key_chain_heal::kRotationLog,
                "account key chain does NOT contain this device's key \xe2\x80\x94 re-enroll required",
                {{"links", std::to_string(links.size())}});
      return fail(ErrorKind::CertInvalid,
                  "this device's account key is not on the account's key chain: re-enroll this device");
    }
    // With three keys on the chain, a device holding `keys[0]` has k = 0 and is two records
    // behind, so it installs; one holding `keys[2]` is at the head and only catches up its epoch.
    const auto k = static_cast<std::size_t>(at - chain->keys.begin());
    if (k + 1 < chain->keys.size()) {
      log::info(detail_key_chain_heal::kRotationLog, "account key chain is ahead of this device: applying its records",
                {{"behind", std::to_string(chain->keys.size() - 1 - k)}});
      auto host = std::make_shared<session::DeviceRemovalHost>(core.identity_context(), core.roster_slot(),
                                                               core.runtime(), nullptr,
                                                               session::core_removal_hooks(core));
      // From the key the device holds once the install is its own: another
      // check or heal may have taken it along the chain since `before`.
      auto installed = identity::install_account_rotation_chain(*host, chain->keys, links, "server");
      if (!installed) return fail(std::move(installed.error()));
    } else if (auto s = detail_key_chain_heal::catch_up_epoch(core, *chain, links); !s) {
      return fail(std::move(s.error()));
    }
    // Also set when the device was already at the head and no key had to be installed.
    verdict.chain_applied = true;
  }
  // Read after the install: `creds` still holds the old key, and the served roster is to be
  // verified under the current one.
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return fail(std::move(material.error()));
  // `served` is moved from here and must not be read afterwards.
  verdict.roster = identity::verify_served_roster(std::move(*served), creds->account_id, material->account_public);
  // The key now held is compared with the one from the start, so a key moved by another check in
  // the meantime also leads to signing all kept siblings again.
  const int restored = detail_key_chain_heal::restore_kept_siblings(core, verdict.roster, *material,
                                                                    material->account_public == before);
  merge_served_roster(core, creds->account_id, verdict.roster);
  if (restored > 0) notify_roster_listener(core);
  return verdict;
}

// Revoked devices keep their row and are only flagged. The set views strings inside `roster` and
// ends with this call, while the rows own copies and may outlive the roster.
std::vector<ServerRosterRow> server_roster_rows(const wires::RosterResp& roster, std::string_view self_id) {
  std::set<std::string_view> revoked;
  for (const auto& r : roster.revocations) revoked.insert(r.payload.device_id);
  std::vector<ServerRosterRow> rows;
  rows.reserve(roster.devices.size());
  for (const auto& d : roster.devices) {
    const auto& p = d.payload;
    // Without the test for an empty `self_id`, a served row with an empty device id would be
    // marked as this device.
    rows.push_back({p.device_id, p.name, p.type, revoked.contains(p.device_id), !self_id.empty() && p.device_id == self_id});
  }
  return rows;
}

}  // namespace qv::accounts
