// The devices the session treats as members of its account: the roster's
// certificates less the revoked devices and, for most callers, any
// certificate that no longer decodes.
#pragma once

#include <cstdint>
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

// What becomes of a certificate whose body no longer decodes: left out like a
// revoked device's, or kept in its place for a caller that must fail on it
// rather than lose that device from view (whether such a device is revoked
// cannot be told, so it is never left out as revoked).
enum class UndecodableCert : std::uint8_t { LeftOut, Kept };

// `certs` in their order less those of the `revoked` devices (DeviceId texts
// of either case), and less the undecodable ones unless `undecodable` keeps
// them.
std::vector<SignedCertBody> roster_members_of(std::vector<SignedCertBody> certs, const std::set<std::string>& revoked,
                                              UndecodableCert undecodable);

// roster_members_of the current roster's roster_device_list and the source's
// revoked devices. Emits one debug event "roster: member list"
// (qv::svc::identity) with `n` kept and `revoked_skipped` left out for either
// reason. Blocks where the source does.
Result<std::vector<SignedCertBody>> roster_member_list(const RosterMemberSource& source,
                                                       UndecodableCert undecodable = UndecodableCert::LeftOut);

}  // namespace qv::identity
