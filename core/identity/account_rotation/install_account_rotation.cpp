/*
 * Moves this device from one account key to the next, one record at a time. Both entry points take
 * the install lock and share one loop, which for each record reads the stores afresh, runs all
 * checks, and only then writes. The writes go in a fixed order: account id file, key store,
 * certificate file, identity state, rotation store. The host's cached roster and unfinished mark
 * are dealt with last, so an error on the way leaves both untouched.
 */
#include "core/identity/account_rotation/install_account_rotation.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/served_payloads.h"
#include "core/identity/files/account_id_file.h"
#include "core/identity/files/load_self_cert.h"
#include "core/identity/files/self_cert_file.h"
#include "core/identity/identity_names.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/rotation/account_rotate_record.h"
#include "core/identity/rotation/rotation_signing.h"
#include "core/identity/rotation/rotation_version.h"
#include "core/identity/rotation/rotation_seal_plaintext.h"
#include "core/identity/rotation/rotation_seal.h"
#include "core/identity/rotation/rotation_store.h"
#include "core/identity/views/rotation_views.h"
#include "core/obs/log.h"

namespace qv::identity {
namespace {

QvError cert_invalid(std::string text) { return QvError(ErrorKind::CertInvalid, std::move(text)); }

// "account rotation install lock": one install at a time in the process.
std::mutex& install_lock() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static std::mutex m;
  return m;
}

QvError internal(std::string text) { return QvError(ErrorKind::Internal, std::move(text)); }

// What the checks of one record leave for the installation.
struct OpenedRotation {
  // Kept in its signed form because this is what gets saved and handed to the identity state;
  // new_body is only its decoded view for the checks.
  SignedCertBody new_cert;
  CertBody new_body;  // new_cert's body, verified under the new account key
  crypto::SecretBytes new_seed;
};

// The checks that tell a record this device may install from one it must
// refuse; nothing is written while they run.
Result<OpenedRotation> check_record(const AccountRotateRecord& record, const IdentityMaterial& material,
                                    const std::string& own_id, const RosterVersion& epoch) {
  if (record.removed_device_id == own_id) return fail(cert_invalid("account-rotate removes self — rejected"));

  // The signature covers the recipients' keys but not their sealed blobs. A changed blob is caught
  // later, when this device's own entry is opened.
  std::vector<crypto::X25519PublicKey> recipients;
  recipients.reserve(record.sealed.size());
  for (const auto& [env, key] : record.sealed) recipients.push_back(key);
  auto message = rotation_signing_message(material.account_public, record.new_account_pub, record.removed_device_id,
                                          record.new_roster_version, recipients);
  if (!message) return fail(message.error());
  // Checked under the account key this device already holds, not under one the record brings.
  // Everything below relies on new_account_pub having been signed by the old key.
  if (!crypto::ed25519_verify_strict(material.account_public, *message, record.sig)) {
    return fail(cert_invalid("account-rotate signature invalid under trusted old account key (a/e)"));
  }
  // Runs after the signature check, so the version compared here is one the old account key
  // signed.
  if (!lww_prefer(record.new_roster_version, epoch)) {
    return fail(cert_invalid("account-rotate newRosterVersion does not strictly win LWW (stale/replay)"));
  }
  // Entries are matched by key-exchange public key, not by device id. If a key appears twice, the
  // first entry is used.
  const auto entry = std::ranges::find_if(record.sealed, [&](const auto& e) { return e.second == material.kex_public; });
  if (entry == record.sealed.end()) {
    return fail(cert_invalid("no sealed entry for this device — not in kept set (b)"));
  }

  auto removed_bytes = parse_device_id_hex(record.removed_device_id);
  if (!removed_bytes) return fail(removed_bytes.error());
  // Combines this device's long-term key-exchange secret with the record's ephemeral public key;
  // the sealing key is then derived from the result and the three public keys involved.
  auto shared = x25519_shared_checked(material.kex_secret.key(), record.rot_eph_pub);
  if (!shared) return fail(shared.error());
  const auto key = account_rotate_key(shared->key(), record.new_account_pub, record.rot_eph_pub, material.kex_public);
  // Ties the entry to the removed device, this recipient, the new account key and the roster
  // version. An entry lifted from a record that differs in one of these does not open.
  const auto aad =
      account_rotate_aad(*removed_bytes, material.kex_public, record.new_account_pub, record.new_roster_version);
  auto plaintext = open_rotation_entry(key.key(), entry->first, aad);
  // The cause of a failed opening is dropped; callers see this one text for all of them.
  if (!plaintext) return fail(cert_invalid("sealed entry failed to open/authenticate (b)"));
  auto seal = decode_rotation_seal_plaintext(plaintext->view());
  if (!seal) return fail(seal.error());
  if (seal->new_account_pub != record.new_account_pub) {
    return fail(cert_invalid("sealed newAccountPub disagrees with signed wire newAccountPub"));
  }
  SignedCertBody cert{seal->cert_body, seal->cert_sig};
  // The certificate comes from inside the sealed entry but is verified under the key from the
  // signed record, which the comparison above has just shown to be the same.
  auto body = verify_device_cert(cert, record.new_account_pub);
  if (!body) return fail(body.error());
  return OpenedRotation{std::move(cert), std::move(*body), std::move(seal->new_seed)};
}

// The checks that the opened entry really makes this device's new identity.
// The certificate was verified under the new key when the entry was opened.
Status check_install(const AccountRotateRecord& record, const OpenedRotation& opened,
                     const IdentityMaterial& material) {
  // The certificate proves only the public half. Deriving the public key from the seed keeps a
  // secret that does not match the new account key out of the key store. This has to run before
  // persist, which moves the seed away.
  if (crypto::ed25519_keypair_from_secret(opened.new_seed.key()).public_key != record.new_account_pub) {
    return fail(internal("install_rotation: new_seed does not derive new_account_pub"));
  }
  // The verification above was given no device key, so a valid certificate issued to another
  // device would get this far.
  if (opened.new_body.did != material.device_public) {
    return fail(internal("install_rotation: new self-cert did is not this device"));
  }
  if (opened.new_body.aid != record.new_account_pub) {
    return fail(internal("install_rotation: new self-cert aid != new_account_pub"));
  }
  return {};
}

// Adopts the new identity. The account id is kept in account_id.bin first:
// from now on it is no longer the id of the key in the key store.
Status persist(AccountRotationHost& host, const IdentityContext& ctx, const AccountId& account_id,
               const AccountRotateRecord& record, OpenedRotation& opened, const IdentityMaterial& material) {
  auto stored_id = files::read_account_id_file(ctx.data_dir());
  if (!stored_id) return fail(stored_id.error());
  // An id already on file is left alone. With two records in a row, the first writes the id and
  // the second finds it there, so the account keeps its first id through every later rotation.
  if (!*stored_id) {
    if (auto ok = files::save_account_id_file(ctx.data_dir(), account_id.text()); !ok) return ok;
  }
  // new_seed is moved from here on; nothing after this line may read it.
  if (auto ok = replace_account_secret(ctx.keystore, std::move(opened.new_seed)); !ok) return ok;
  // Must come before the identity state is switched, because the fallback below reads the
  // certificate back from this file.
  if (auto ok = files::save_self_cert_file(ctx.data_dir(), opened.new_cert); !ok) return ok;

  // When the state cannot swap the key in place, a fresh one is loaded from the certificate just
  // saved and replaces it whole.
  if (!ctx.identity.replace_account_key(opened.new_cert, record.new_account_pub)) {
    auto loaded = files::load_self_cert(ctx.data_dir(), {record.new_account_pub, material.device_public});
    if (!loaded) return fail(loaded.error());
    ctx.identity.replace(std::move(*loaded));
  }
  // Comes after the new secret is in the key store, and is skipped when the store holds no
  // recovery record.
  if (keystore_recovery_record(ctx.keystore)) host.rewrap_recovery_escrow();
  host.account_key_changed();
  return {};
}

Status install_one(AccountRotationHost& host, const AccountRotateWire& wire, std::string_view peer) {
  const IdentityContext ctx = host.identity();
  auto store = load_rotation_store(ctx.identity, ctx.data_dir());
  if (!store) return fail(store.error());
  auto record = decode_account_rotate(wire);
  if (!record) return fail(record.error());
  // Read again for each record: the second record of a run must be checked against the key the
  // first one installed.
  auto material = keystore_identity_material(ctx.keystore);
  if (!material) return fail(material.error());
  const std::string own_id = key_id_hex(material->device_public);
  const RosterVersion epoch = rotation_store_current(**store);
  // The "epoch" in the log lines is the revision the record brings, not the one currently stored.
  const auto epoch_rev = record->new_roster_version.rev;

  auto opened = check_record(*record, *material, own_id, epoch);
  if (!opened) {
    log::warn(kAccountLogTarget, fmt::format("rotation record REJECTED: {}", format_qv_error(opened.error())),
              {{"peer", peer}, {"epoch", epoch_rev}});
    return fail(opened.error());
  }
  if (auto ok = check_install(*record, *opened, *material); !ok) return ok;
  // Fetched before persist, which replaces the account key in this same identity state.
  auto account_id = ctx.identity.current_account_id();
  if (!account_id) return fail(account_id.error());

  if (auto ok = persist(host, ctx, *account_id, *record, *opened, *material); !ok) return ok;
  // material was read before persist, so this passes the old account key, the one that signed the
  // record.
  if (auto ok = save_rotation_store(**store, wire, material->account_public); !ok) return ok;

  host.drop_cached_roster();
  host.clear_unfinished_account_mark();
  log::info(kAccountLogTarget, "account-seed rotation APPLIED", {{"peer", peer}, {"epoch", epoch_rev}});
  return {};
}

// Installs `records` in order under the install lock the caller holds.
Result<std::size_t> install_records(AccountRotationHost& host, std::span<const AccountRotateWire> records,
                                    std::string_view peer) {
  std::size_t installed = 0;
  for (const auto& record : records) {
    // An error replaces the count, so a caller cannot tell from it how many earlier records were
    // installed and stay so.
    if (auto ok = install_one(host, record, peer); !ok) return fail(ok.error());
    ++installed;
  }
  return installed;
}

}  // namespace

Result<std::size_t> install_account_rotation(AccountRotationHost& host, std::span<const AccountRotateWire> records,
                                             std::string_view peer) {
  std::lock_guard lock(install_lock());
  return install_records(host, records, peer);
}

Result<std::size_t> install_account_rotation_chain(AccountRotationHost& host,
                                                   std::span<const crypto::Ed25519PublicKey> keys,
                                                   std::span<const AccountRotateWire> links, std::string_view peer) {
  // Taken before the key is read, so no other install can move the device along the chain between
  // the lookup and the writes. The shared loop is called below instead of
  // install_account_rotation, because std::mutex must not be locked twice by one thread.
  std::lock_guard lock(install_lock());
  auto material = keystore_identity_material(host.identity().keystore);
  if (!material) return fail(material.error());
  const auto at = std::ranges::find(keys, material->account_public);
  if (at == keys.end()) {
    return fail(cert_invalid("this device's account key is not on the account's key chain: re-enroll this device"));
  }
  // With keys k0 to k3 and three links, a device holding k1 gets from = 1 and installs links[1]
  // and links[2]; one holding k3 gets 3 and installs nothing. The guard also keeps subspan within
  // its range.
  const auto from = static_cast<std::size_t>(at - keys.begin());
  if (from >= links.size()) return std::size_t{0};
  return install_records(host, links.subspan(from), peer);
}

}  // namespace qv::identity
