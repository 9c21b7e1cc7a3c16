#include "core/identity/account_rotation/keep_device_certs.h"

#include <fmt/format.h>

#include "core/identity/identity_names.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"

namespace qv::identity {

void keep_device_certs_after_rotation(AccountRotationHost& host, std::span<const CertBody> kept,
                                      const crypto::Ed25519PublicKey& new_account_pub, const NameRevisions& name_revs) {
  const IdentityContext ctx = host.identity();
  auto material = keystore_identity_material(ctx.keystore);
  if (!material) return;
  auto warn = [](const std::string& device, const std::string& why) {
    log::warn(kAccountLogTarget, fmt::format("kept device cert not restored after rotation: {}", why),
              {{"device", device}});
  };
  auto roster = host.current_roster();
  for (const CertBody& old_body : kept) {
    const std::string device = key_id_hex(old_body.did);
    if (!roster) {
      warn(device, format_qv_error(roster.error()));
      continue;
    }
    CertBody body = old_body;
    body.v = 1;
    body.aid = new_account_pub;
    const SignedCertBody cert = sign_device_cert(body, material->account_secret.key());
    const auto rev = name_revs.find(device);
    auto added = (*roster)->add_cert(cert, rev == name_revs.end() ? 1 : rev->second,
                                     static_cast<std::int64_t>(ctx.clock.unix_ms()));
    if (!added) {
      warn(device, format_qv_error(added.error()));
    } else if (!*added) {
      warn(device, "the roster refused the certificate");
    }
  }
}

}  // namespace qv::identity
