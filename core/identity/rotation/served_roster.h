// The filter a roster served by the account server goes through before any of
// it is believed: only device certificates and revocations that the trusted
// account key signed stay. The server can withhold entries but cannot add
// one. Pure; thread-safe; drops entries without a message.
#pragma once

#include <concepts>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/served_payloads.h"

namespace qv::identity {

// The devices whose certificate payload passes verify_served_device_cert for
// `account_id` under `account_pub`, in their order.
std::vector<DeviceCert> verified_served_devices(std::span<const DeviceCert> devices, std::string_view account_id,
                                                const crypto::Ed25519PublicKey& account_pub);

// The revocations that pass verify_served_revocation likewise, in their order.
std::vector<Revocation> verified_served_revocations(std::span<const Revocation> revocations,
                                                    std::string_view account_id,
                                                    const crypto::Ed25519PublicKey& account_pub);

// A served roster: any record with `devices` and `revocations` lists; its
// other members (version, handles, the key chain) pass through unchanged.
template <class Roster>
concept ServedRoster = requires(Roster r) {
  { r.devices } -> std::convertible_to<std::vector<DeviceCert>>;
  { r.revocations } -> std::convertible_to<std::vector<Revocation>>;
};

// `roster` with only the verifying devices and revocations kept, in order.
template <ServedRoster Roster>
Roster verify_served_roster(Roster roster, std::string_view account_id, const crypto::Ed25519PublicKey& account_pub) {
  roster.devices = verified_served_devices(roster.devices, account_id, account_pub);
  roster.revocations = verified_served_revocations(roster.revocations, account_id, account_pub);
  return roster;
}

}  // namespace qv::identity
