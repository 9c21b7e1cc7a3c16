/*
 * Filters served certificates and revocations through one helper, which gets the matching verify
 * function as its check. A failed check only means the entry is not copied; its error is dropped.
 */
#include "core/identity/rotation/served_roster.h"

namespace qv::identity {
namespace {

template <class T, class Check>
std::vector<T> kept_if(std::span<const T> items, Check check) {
  // A fresh vector, so the viewed list is never changed while it is read; verify_served_roster can
  // therefore assign the result back over the same list.
  std::vector<T> kept;
  for (const T& item : items)
    if (check(item)) kept.push_back(item);
  return kept;
}

}  // namespace

std::vector<DeviceCert> verified_served_devices(std::span<const DeviceCert> devices, std::string_view account_id,
                                                const crypto::Ed25519PublicKey& account_pub) {
  return kept_if(
      devices, [&](const DeviceCert& d) { return verify_served_device_cert(d, account_id, account_pub).has_value(); });
}

std::vector<Revocation> verified_served_revocations(std::span<const Revocation> revocations,
                                                    std::string_view account_id,
                                                    const crypto::Ed25519PublicKey& account_pub) {
  return kept_if(revocations,
                 [&](const Revocation& r) { return verify_served_revocation(r, account_id, account_pub).has_value(); });
}

}  // namespace qv::identity
