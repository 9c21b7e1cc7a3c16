#include "core/identity/roster/roster_member_list.h"

#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/roster/roster_names.h"
#include "core/obs/log.h"

namespace qv::identity {

Result<std::vector<SignedCertBody>> roster_member_list(const RosterMemberSource& source) {
  auto roster = source.current_roster();
  if (!roster) return std::unexpected(std::move(roster.error()));
  std::set<std::string> revoked;
  for (const auto& id : source.revoked_devices()) revoked.insert(normalize_id_text(id));

  std::vector<SignedCertBody> kept;
  std::size_t skipped = 0;
  for (auto& cert : roster_device_list(**roster)) {
    auto body = decode_cert_body(cert.body);
    if (!body || revoked.contains(key_id_hex(body->did))) {
      ++skipped;
      continue;
    }
    kept.push_back(std::move(cert));
  }
  log::debug(kRosterLogTarget, "roster: member list", {{"n", kept.size()}, {"revoked_skipped", skipped}});
  return kept;
}

}  // namespace qv::identity
