#include "core/identity/state/self_cert_changes.h"

#include <variant>

#include "core/domain/named_mutex.h"
#include "core/identity/files/self_cert_file.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/identity_names.h"

namespace qv::identity {
namespace {

// Held from reading the current certificate until the re-signed one is both
// in self_cert.bin and in the slot, so two changes at once (a heal and a
// rename) neither lose one another nor leave the file and memory disagreeing.
// One per process: re-signs are rare and the session has one data folder.
// Lock order: this lock, then the identity state lock, then the key store's.
NamedMutex<std::monostate>& self_cert_save_lock() {
  static NamedMutex<std::monostate> lock{"self cert save lock poisoned"};
  return lock;
}

struct Resign {
  CertBody body;
  crypto::SecretBytes account_secret;
};

// The current body, then the secret that signs it: one lock at a time, the
// identity state's first.
Result<Resign> current_for_resign(const IdentityContext& ctx) {
  auto state = ctx.identity.get();
  if (!state) return fail(ErrorKind::NoAccount);
  auto body = decode_cert_body(state->self_cert.body);
  if (!body) return std::unexpected(std::move(body.error()));
  auto material = keystore_identity_material(ctx.keystore);
  if (!material) return std::unexpected(std::move(material.error()));
  return Resign{std::move(*body), std::move(material->account_secret)};
}

Result<SignedCertBody> resign_and_store(const IdentityContext& ctx, Resign r) {
  SignedCertBody cert = sign_device_cert(r.body, r.account_secret.key());
  r.account_secret = {};  // wiped now rather than at scope end
  if (auto s = files::save_self_cert_file(ctx.data_dir(), cert); !s) return std::unexpected(std::move(s.error()));
  if (auto s = ctx.identity.replace_self_cert(cert); !s) return std::unexpected(std::move(s.error()));
  return cert;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string cert_display_name(std::string_view name) {
  if (name.size() <= kMaxCertNameBytes) return std::string(name);
  std::size_t end = kMaxCertNameBytes;
  // Back to the start of the character that straddles the cut, if any.
  while (end > 0 && is_continuation(static_cast<unsigned char>(name[end]))) --end;
  return std::string(name.substr(0, end));
}

bool self_cert_type_needs_heal(std::string_view type) { return type == "mobile" || type == "Tablet"; }

Result<SignedCertBody> heal_self_cert_device_type(const IdentityContext& ctx) {
  return self_cert_save_lock().with([&](std::monostate&) -> Result<SignedCertBody> {
    auto r = current_for_resign(ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    r->body.type = std::string(names::kDesktopDeviceType);
    return resign_and_store(ctx, std::move(*r));
  });
}

Status apply_device_display_name(const IdentityContext& ctx, std::string_view device_id_text, std::string_view name,
                                 DisplayNameFollowUp& follow_up) {
  auto own = ctx.identity.current_device_id();
  if (!own) return std::unexpected(std::move(own.error()));
  // Byte for byte: ids are lower case, and no other spelling names this device.
  if (own->text() != device_id_text) return fail(ErrorKind::UnknownDevice, std::string(device_id_text));
  if (name.empty()) return fail(ErrorKind::InvalidArgument, "display name must not be empty");

  auto cert = self_cert_save_lock().with([&](std::monostate&) -> Result<SignedCertBody> {
    auto r = current_for_resign(ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    r->body.name = cert_display_name(name);
    return resign_and_store(ctx, std::move(*r));
  });
  if (!cert) return std::unexpected(std::move(cert.error()));
  follow_up.self_cert_renamed(*cert, own->text(), name);
  return {};
}

}  // namespace qv::identity
