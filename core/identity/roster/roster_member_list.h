// The devices the session treats as members of its account: the roster's
// certificates less the revoked devices and any certificate that no longer
// decodes.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/roster/roster_store.h"

namespace qv::identity {

// What the member list reads from the session's account services.
class RosterMemberSource {
 public:
  virtual ~RosterMemberSource() = default;
  // The session's current roster; its errors are returned unchanged.
  virtual Result<std::shared_ptr<RosterStore>> current_roster() const = 0;
  // DeviceId texts of the account's revoked devices (either case).
  virtual std::set<std::string> revoked_devices() const = 0;
};

// roster_device_list of the current roster, keeping, in its order, only the
// certificates whose body decodes and whose device is not revoked. Emits one
// debug event "roster: member list" (qv::svc::identity) with `n` kept and
// `revoked_skipped` left out for either reason. Blocks where the source does.
Result<std::vector<SignedCertBody>> roster_member_list(const RosterMemberSource& source);

}  // namespace qv::identity
