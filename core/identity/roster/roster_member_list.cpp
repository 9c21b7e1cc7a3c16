/*
 * Reduces the roster's certificates to the account's members by deriving each device's id from its
 * certificate body and erasing those found in the revoked set. The roster and that set come from
 * the source.
 */
#include "core/identity/roster/roster_member_list.h"

#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/roster/roster_names.h"
#include "core/obs/log.h"

namespace qv::identity {

std::vector<SignedCertBody> roster_members_of(std::vector<SignedCertBody> certs, const std::set<std::string>& revoked,
                                              UndecodableCert undecodable) {
  std::set<std::string> revoked_ids;
  for (const auto& id : revoked) revoked_ids.insert(normalize_id_text(id));
  std::erase_if(certs, [&](const SignedCertBody& cert) {
    auto body = decode_cert_body(cert.body);
    // Without a body there is no id to look up, so the caller's choice alone decides.
    if (!body) return undecodable == UndecodableCert::LeftOut;
    return revoked_ids.contains(key_id_hex(body->did));
  });
  return certs;
}

Result<std::vector<SignedCertBody>> roster_member_list(const RosterMemberSource& source, UndecodableCert undecodable) {
  auto roster = source.current_roster();
  if (!roster) return std::unexpected(std::move(roster.error()));
  std::vector<SignedCertBody> all = roster_device_list(**roster);
  // Counted before the list is moved away: 5 listed and 3 kept logs 2 skipped.
  const std::size_t listed = all.size();
  std::vector<SignedCertBody> kept = roster_members_of(std::move(all), source.revoked_devices(), undecodable);
  log::debug(kRosterLogTarget, "roster: member list", {{"n", kept.size()}, {"revoked_skipped", listed - kept.size()}});
  return kept;
}

}  // namespace qv::identity
