/*
 * Holds the installed identity behind one lock, with every access made inside a short callback.
 * Readers leave with copies, so nothing they hold changes when a writer replaces or clears the
 * state. The partial writers refuse to act on an empty slot, so only replace can install an
 * identity.
 */
#include "core/identity/state/identity_slot.h"

namespace qv::identity {

std::optional<IdentityState> IdentitySlot::get() const {
  return state_.with([](const auto& s) { return s; });
}

bool IdentitySlot::installed() const {
  return state_.with([](const auto& s) { return s.has_value(); });
}

Result<AccountId> IdentitySlot::current_account_id() const {
  return state_.with([](const auto& s) -> Result<AccountId> {
    if (!s) return fail(ErrorKind::NoAccount);
    return s->account_id;
  });
}

Result<DeviceId> IdentitySlot::current_device_id() const {
  return state_.with([](const auto& s) -> Result<DeviceId> {
    if (!s) return fail(ErrorKind::NoAccount);
    return s->device_id;
  });
}

std::optional<SignedCertBody> IdentitySlot::current_self_cert() const {
  return state_.with([](const auto& s) -> std::optional<SignedCertBody> {
    if (!s) return std::nullopt;
    return s->self_cert;
  });
}

void IdentitySlot::replace(IdentityState state) {
  state_.with([&](auto& s) { s = std::move(state); });
}

Status IdentitySlot::replace_self_cert(SignedCertBody cert) {
  return state_.with([&](auto& s) -> Status {
    if (!s) return fail(ErrorKind::NoAccount);
    s->self_cert = std::move(cert);
    return {};
  });
}

// Both fields change under one lock, so a copy from get never pairs the new certificate with the
// old account key. The ids stay as they are.
Status IdentitySlot::replace_account_key(SignedCertBody cert, const crypto::Ed25519PublicKey& account_public) {
  return state_.with([&](auto& s) -> Status {
    if (!s) return fail(ErrorKind::NoAccount);
    s->self_cert = std::move(cert);
    s->account_public = account_public;
    return {};
  });
}

void IdentitySlot::clear() {
  state_.with([](auto& s) { s.reset(); });
}

// The slot is emptied before the count moves, so code that sees the new generation can no longer
// read the wiped identity here.
void IdentitySlot::clear_for_wipe() {
  clear();
  generation_.fetch_add(1);
}

}  // namespace qv::identity
