/*
 * Gathers what this device presents in sessions from the key store, the self certificate and a
 * process-wide computer name. The name and type come from the certificate where it decodes, with
 * defaults behind them, while the keys and the TLS fingerprint come from the key store. The rest
 * gives copies or lookups of account, device and roster ids.
 */
#include "core/identity/views/device_views.h"

#include "core/domain/crypto/sha256.h"
#include "core/domain/named_mutex.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/identity_names.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/state/identity_open.h"

namespace qv::identity {

namespace {

// The static is built on first use, which C++ makes thread-safe, so callers need no set-up order.
NamedMutex<std::string>& computer_name_slot() {
  static NamedMutex<std::string> slot{"computer name lock"};
  return slot;
}

}  // namespace

void set_computer_name(std::string name) {
  computer_name_slot().with([&](std::string& n) { n = std::move(name); });
}

std::string computer_name() {
  // The lambda returns a string by value, so the copy is made while the lock is held.
  return computer_name_slot().with([](const std::string& n) { return n; });
}

std::string presented_device_name(const IdentitySlot& identity) {
  if (auto cert = identity.current_self_cert()) {
    // A missing certificate, one that does not decode and one with an empty name all fall through
    // to the computer's name.
    if (auto body = decode_cert_body(cert->body); body && !body->name.empty()) return std::move(body->name);
  }
  return computer_name();
}

Result<LocalSessionIdentity> local_device_identity(const IdentityContext& ctx) {
  auto nearby = keystore_nearby_identity(ctx.keystore);
  // The nearby identity is required, so its error ends the call; a missing certificate only leaves
  // the defaults.
  if (!nearby) return std::unexpected(std::move(nearby.error()));
  LocalSessionIdentity out;
  out.device_type = std::string(names::kDesktopDeviceType);
  if (auto cert = ctx.identity.current_self_cert()) {
    if (auto body = decode_cert_body(cert->body)) {
      // The type is taken whenever the body decodes, even if the name in it is empty and the
      // computer's name is used.
      out.device_type = std::move(body->type);
    }
  }
  out.name = presented_device_name(ctx.identity);
  out.device_secret = std::move(nearby->device_secret);
  out.device_public = nearby->device_public;
  out.tls_fingerprint = crypto::sha256_digest(nearby->tls_cert_der);
  return out;
}

std::optional<std::string> identity_summary_text(const IdentityContext& ctx) {
  auto account = ctx.identity.current_account_id();
  if (!account) return std::nullopt;
  auto device = self_device_id(ctx);
  if (!device) return std::nullopt;
  return account->text() + "\n" + device->text();
}

RosterSnapshot roster_snapshot(const RosterStore& store) { return {store.self_device_id(), store.snapshot()}; }

std::optional<DeviceId> first_listed_device_in_set(std::span<const crypto::Ed25519PublicKey> device_publics,
                                                   const std::set<std::string, std::less<>>& wanted) {
  for (const auto& key : device_publics) {
    // The set holds id texts, not keys, so each key is turned into its DeviceId before the lookup.
    DeviceId id = DeviceId::of_key(key);
    if (wanted.contains(id.text())) return id;
  }
  return std::nullopt;
}

}  // namespace qv::identity
