/*
 * Replaces the account key in one pass that splits at the publish. Before it, select_kept picks
 * the devices that stay and seal_rotation builds the signed record and the new certificates, so a
 * failure there costs nothing. After the server accepts the record, the same record is installed
 * here, live receivers get the retired keys, and detached threads run device_removal_notice for
 * siblings in sight. The key material read at the start is used on both sides of the install and
 * still names the old account key afterwards.
 */
#include "core/identity/account_rotation/rotate_account_key.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/served_payloads.h"
#include "core/identity/account_rotation/install_account_rotation.h"
#include "core/identity/account_rotation/keep_device_certs.h"
#include "core/identity/identity_names.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/rotation/account_rotate_record.h"
#include "core/identity/rotation/rotation_signing.h"
#include "core/identity/rotation/rotation_version.h"
#include "core/identity/rotation/rotation_seal_plaintext.h"
#include "core/identity/rotation/rotation_seal.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/identity/roster/versioned_field.h"
#include "core/identity/views/account_views.h"
#include "core/identity/views/rotation_views.h"
#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"

namespace qv::identity {
namespace {

// Compared exactly with the server's refusal code; a different spelling would send a conflict down
// the general error path.
constexpr std::string_view kKeyChainConflict = "key_chain_conflict";

// One device that stays, with the key its sealed entry goes to.
struct KeptRecipient {
  std::string device_id;
  // Decoded from the roster's certificate; seal_rotation copies it to issue the new one, and its
  // did is later handed to receivers.
  CertBody body;
  crypto::X25519PublicKey rotation_key{};
};

// One id in missing is enough to stop the whole rotation, so a device that may be left out
// silently must be in neither list.
struct KeptSet {
  std::vector<KeptRecipient> kept;
  std::vector<std::string> missing;
};

// The devices that stay, in roster order. A published key counts only when
// the device key of the roster's certificate signed it: the server hands the
// keys out and must not be able to put one of its own in their place.
KeptSet select_kept(const DeviceRemovalInputs& inputs, const std::string& own_id, const std::string& removed_id,
                    const crypto::X25519PublicKey& own_kex) {
  KeptSet out;
  std::set<std::string> seen;
  for (const SignedCertBody& cert : inputs.roster_devices) {
    auto body = decode_cert_body(cert.body);
    // An entry that can't be decoded is skipped without being reported, so it doesn't block the
    // removal.
    if (!body) continue;
    std::string id = key_id_hex(body->did);
    // For a repeated device the first entry that decodes counts, which gives it one sealed entry
    // or one mention in the error.
    if (id == removed_id || !seen.insert(id).second) continue;
    // This device's key comes from its own key store, so it is kept before the published keys are
    // consulted and needs no entry there.
    if (id == own_id) {
      out.kept.push_back({std::move(id), std::move(*body), own_kex});
      continue;
    }
    // Must come before the key lookup: a revoked device that never published a key would otherwise
    // count as missing and block the removal.
    if (inputs.revoked.contains(id)) continue;
    const auto published = inputs.rotation_keys.find(id);
    if (published == inputs.rotation_keys.end() || !rotation_key_verifies(published->second, body->did)) {
      out.missing.push_back(std::move(id));
      continue;
    }
    out.kept.push_back({std::move(id), std::move(*body), published->second.key});
  }
  return out;
}

// The wire part goes to the server, sorted by rotation key; kept_certs stays here in roster order
// for the steps after the install.
struct SealedRotation {
  AccountRotateWire wire;
  std::vector<KeptDevice> kept_certs;  // every kept device, this one included
};

// Seals the new secret to every kept device and signs the record with the
// current account key. Only memory changes.
Result<SealedRotation> seal_rotation(const IdentityMaterial& material, const std::vector<KeptRecipient>& kept,
                                     const std::string& removed_id, const RosterVersion& version,
                                     const crypto::Ed25519KeyPair& new_account) {
  auto removed_bytes = parse_device_id_hex(removed_id);
  if (!removed_bytes) return fail(removed_bytes.error());
  SealedRotation out;
  std::vector<std::pair<crypto::X25519PublicKey, crypto::Bytes>> entries;
  {
    // One ephemeral pair serves the whole record. Entry keys still differ, because each derivation
    // takes in the device's own shared secret and rotation key.
    const crypto::X25519KeyPair ephemeral = new_x25519_keypair();
    for (const KeptRecipient& device : kept) {
      // Works on a copy, so the caller's body stays as it was. Only v and aid are set; the device
      // key and the other fields carry over into the new certificate.
      CertBody body = device.body;
      body.v = 1;
      body.aid = new_account.public_key;
      SignedCertBody cert = sign_device_cert(body, new_account.seed.key());
      auto shared = x25519_shared_checked(ephemeral.secret.key(), device.rotation_key);
      if (!shared) return fail(shared.error());
      const auto key =
          account_rotate_key(shared->key(), new_account.public_key, ephemeral.public_key, device.rotation_key);
      // Ties the envelope to this removal, recipient, new key and version; under other associated
      // data it would not open.
      const auto aad = account_rotate_aad(*removed_bytes, device.rotation_key, new_account.public_key, version);
      const auto plaintext = encode_rotation_seal_plaintext(cert, new_account.seed.key(), new_account.public_key);
      entries.emplace_back(device.rotation_key, seal_rotation_entry(key.key(), plaintext.view(), aad));
      out.kept_certs.push_back({device.device_id, std::move(cert)});
    }
    out.wire.rot_eph_pub = crypto::hex_lower(ephemeral.public_key);
  }  // the ephemeral secret is wiped here
  // The signed recipient list and the wire entries are both built from this order, so they must
  // not be sorted apart. Lowercase hex keeps byte order, so the published entries ascend as well.
  std::ranges::sort(entries, {}, [](const auto& e) { return e.first; });

  std::vector<crypto::X25519PublicKey> recipients;
  for (const auto& [key, env] : entries) recipients.push_back(key);
  // The signature covers the recipients' keys but not their envelopes; a changed envelope is
  // caught when it fails to open.
  auto message =
      rotation_signing_message(material.account_public, new_account.public_key, removed_id, version, recipients);
  if (!message) return fail(message.error());

  out.wire.v = 1;
  out.wire.new_account_pub = crypto::hex_lower(new_account.public_key);
  out.wire.removed_device_id = removed_id;
  out.wire.new_roster_version = version;
  for (const auto& [key, env] : entries) out.wire.sealed.push_back({crypto::hex_lower(key), crypto::hex_lower(env)});
  out.wire.sig = crypto::hex_lower(crypto::ed25519_sign(*message, material.account_secret.key()));
  return out;
}

// A conflict with error code 0x5708 becomes "account key changed on another device [E-5708]";
// other refusals keep the error the server link reported.
QvError publish_refusal_error(const KeyChainRefusal& refusal) {
  if (refusal.server_code == kKeyChainConflict) {
    return qv_error_with_code(QvError(ErrorKind::CertInvalid, "account key changed on another device"),
                              refusal.error_code);
  }
  return qv_error_from_account_error(ServerApiFailure{refusal.error});
}

}  // namespace

Result<AccountId> rotate_account_key(const std::shared_ptr<AccountRotationHost>& host,
                                     const DeviceRemovalInputs& inputs) {
  const IdentityContext ctx = host->identity();
  auto material = keystore_identity_material(ctx.keystore);
  if (!material) return fail(material.error());
  const std::string own_id = key_id_hex(material->device_public);

  auto roster = host->current_roster();
  if (!roster) return fail(roster.error());
  NameRevisions name_revs;
  // Taken before the install rebuilds the roster, so that a name at revision 5 is still at 5 under
  // the new certificates.
  for (const auto& [id, entry] : (*roster)->snapshot().entries) name_revs.emplace(id, entry.name.rev);

  const std::string removed_id = key_id_hex(inputs.removed_device_key);
  KeptSet selected = select_kept(inputs, own_id, removed_id, material->kex_public);
  if (!selected.missing.empty()) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("cannot rotate the account key: no published rotation key for {} — those devices must "
                            "reach the server once before a removal",
                            fmt::join(selected.missing, ", ")));
  }
  // A record without this device's own entry would retire the key this
  // device holds and leave it nothing to install once the server took it.
  const bool self_kept = std::ranges::any_of(selected.kept, [&](const KeptRecipient& k) { return k.device_id == own_id; });
  // Removing this device also leaves self_kept false, since select_kept skips the removed id; that
  // case passes here to get its own message below.
  if (!self_kept && removed_id != own_id) {
    return fail(ErrorKind::InvalidArgument, "cannot rotate the account key: this device is not in the roster");
  }

  auto store = load_rotation_store(ctx.identity, ctx.data_dir());
  if (!store) return fail(store.error());
  const RosterVersion epoch = rotation_store_current(**store);
  // The version follows the stored epoch: the first rotation gets value 1 and rev 1, and counters
  // already at the 64-bit maximum stay there.
  const RosterVersion version = next_roster_version(epoch, static_cast<std::int64_t>(ctx.clock.unix_ms()), own_id);
  if (removed_id == own_id) {
    return fail(ErrorKind::InvalidArgument, "cannot remove self via remove_device — use wipe_account");
  }

  const crypto::Ed25519KeyPair new_account = crypto::ed25519_keypair_from_secret(crypto::random_secret(32).key());
  auto sealed = seal_rotation(*material, selected.kept, removed_id, version, new_account);
  if (!sealed) return fail(sealed.error());

  // The key store is asked again just before the publish, the last point where stopping leaves
  // both sides unchanged.
  if (!keystore_has_account(ctx.keystore)) return fail(ErrorKind::NoAccount);
  if (auto id = keystore_device_id(ctx.keystore); !id) return fail(id.error());
  if (auto posted = host->post_removal_key_chain(sealed->wire); !posted) {
    return fail(publish_refusal_error(posted.error()));
  }

  // From here on the rotation is this device's identity.
  std::vector<KeptDevice> others;
  // Drawn from kept_certs, so a removed device is not notified even when it is in sight.
  std::vector<std::string> sighted;
  for (const KeptDevice& device : sealed->kept_certs) {
    if (device.device_id == own_id) continue;
    if (host->device_sighted(device.device_id)) sighted.push_back(device.device_id);
    others.push_back(device);
  }
  const AccountRotateWire records[] = {sealed->wire};
  // Installs from the published record, which is why this device needs a sealed entry of its own.
  // An error here comes after the server's acceptance and skips the steps below.
  if (auto installed = install_account_rotation(*host, records, own_id); !installed) return fail(installed.error());

  host->removal_key_chain_step(others);
  std::vector<Value32> other_keys;
  for (const KeptRecipient& device : selected.kept) {
    if (device.device_id != own_id) other_keys.push_back(device.body.did);
  }
  // material was read before the install, so account_public is the retired key that transfers
  // under way may still meet.
  hand_over_rotation_to_receivers(host->live_receivers(), material->account_public, other_keys,
                                  inputs.removed_device_key, ctx.clock.mono_ms());
  keep_device_certs_after_rotation(*host, sealed->kept_certs, name_revs);
  host->notify_roster_listener();

  const std::weak_ptr<AccountRotationHost> weak = host;
  for (const std::string& sibling : sighted) {
    // The thread is detached and can outlive this call, so it captures the id by value and not a
    // reference into sighted.
    PlainThread::start("qv-rotation-note", [weak, sibling] { device_removal_notice(weak, sibling); }).detach();
  }
  return ctx.identity.current_account_id();
}

void device_removal_notice(const std::weak_ptr<AccountRotationHost>& host, const std::string& sibling) {
  // The strong reference is held until return, so the host can't be destroyed in the middle of a
  // delivery.
  const auto strong = host.lock();
  if (!strong || strong->stopping()) return;
  if (auto delivered = strong->deliver_rotation_to_sibling(sibling); !delivered) {
    log::warn(kAccountLogTarget,
              fmt::format("rotation record not delivered to a kept sibling; it heals on the next same-account "
                          "contact: {}",
                          format_qv_error(delivered.error())),
              {{"device", sibling}});
  }
}

}  // namespace qv::identity
