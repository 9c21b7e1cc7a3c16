/*
 * Adds the kept devices to the roster one by one, logging each failure and going on, so callers
 * get no result to check.
 */
#include "core/identity/account_rotation/keep_device_certs.h"

#include <fmt/format.h>

#include "core/identity/identity_names.h"
#include "core/obs/log.h"

namespace qv::identity {

void keep_device_certs_after_rotation(AccountRotationHost& host, std::span<const KeptDevice> kept,
                                      const NameRevisions& name_revs) {
  const IdentityContext ctx = host.identity();
  auto warn = [](const std::string& device, const std::string& why) {
    log::warn(kAccountLogTarget, fmt::format("kept device cert not restored after rotation: {}", why),
              {{"device", device}});
  };
  // Fetched once for all devices. If that fails, the loop still runs, so that each kept device
  // gets its own warning.
  auto roster = host.current_roster();
  for (const KeptDevice& device : kept) {
    if (!roster) {
      warn(device.device_id, format_qv_error(roster.error()));
      continue;
    }
    const auto rev = name_revs.find(device.device_id);
    // With name_revs {a: 4} and kept devices a and b, a is added with revision 4 and b with 1.
    auto added = (*roster)->add_cert(device.new_cert, rev == name_revs.end() ? 1 : rev->second,
                                     static_cast<std::int64_t>(ctx.clock.unix_ms()));
    if (!added) {
      warn(device.device_id, format_qv_error(added.error()));
    } else if (!*added) {
      // The add itself worked but returned false, so there is no error text to pass on.
      warn(device.device_id, "the roster refused the certificate");
    }
  }
}

}  // namespace qv::identity
