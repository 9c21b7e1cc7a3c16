// Installing test accounts with the product's installers: the first device
// of a new account, and a second device the first one enrolls (both rosters
// then list both). Shared by the in-process test devices (account_device.h)
// and the qv-fixture program. Blocks on the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/roster/roster_shared.h"
#include "core/identity/state/identity_context.h"

namespace qv::testing {

// The enrolment time stamped on fixture certificates.
inline constexpr std::int64_t kFixtureEnrolledAt = 1'700'000'000'000;

// Installs the account of `account_seed` on the device of `ctx`.
Status install_test_account(const identity::IdentityContext& ctx, const crypto::ByteArray<32>& account_seed,
                            const std::string& name);

// Installs the inviter's account on the joiner with a certificate the
// inviter signs for fresh joiner keys.
Status enroll_test_device(const identity::IdentityContext& inviter, const identity::IdentityContext& joiner,
                          const std::string& name);

// Puts `cert` into the roster of the device of `ctx`; false when the roster
// refused it or already held it unchanged.
Result<bool> add_to_test_roster(identity::RosterSlot& slot, const identity::IdentityContext& ctx,
                          const identity::SignedCertBody& cert);

}  // namespace qv::testing
