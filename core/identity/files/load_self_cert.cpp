/*
 * Turns the two identity files into an IdentityState, or into the first error met. The certificate
 * passes frame parsing, decoding, the key comparison and the signature check before the account id
 * file is read. The state is filled only after all of these succeed, so a caller never sees a
 * partly built identity.
 */
#include "core/identity/files/load_self_cert.h"

#include <cerrno>
#include <fmt/format.h>

#include "core/identity/files/account_id_file.h"
#include "core/identity/files/identity_file_format.h"
#include "core/identity/files/identity_file_io_internal.h"
#include "core/identity/files/read_whole_file.h"
#include "core/identity/files/self_cert_file.h"

namespace qv::identity::files {

Result<IdentityState> load_self_cert(const std::filesystem::path& data_dir, const StoredIdentityKeys& keys) {
  auto read = read_whole_file(data_dir / kSelfCertFile);
  // Tested before the general failure, so a missing file reads as "no account" and not as a disk
  // fault.
  if (!read && read.error() == ENOENT) return fail(ErrorKind::NoAccount);
  if (!read) return fail(ErrorKind::Io, fmt::format("read self-cert: {}", errno_text(read.error())));

  auto cert = parse_self_cert_file(*read);
  if (!cert) return std::unexpected(std::move(cert.error()));
  auto body = decode_cert_body(cert->body);
  if (!body) return std::unexpected(std::move(body.error()));
  // The signature alone would not catch a certificate that the same account key signed for another
  // device; the did comparison does.
  if (body->aid != keys.account_public || body->did != keys.device_public)
    return fail(ErrorKind::Internal, "persisted self-cert does not match keystore material");
  // The file is outside input: a body edited on disk (or damaged) must not be
  // presented to peers as this device's certificate.
  if (auto verified = verify_device_cert(*cert, keys.account_public); !verified)
    return std::unexpected(std::move(verified.error()));

  auto stored_id = read_account_id_file(data_dir);
  if (!stored_id) return std::unexpected(std::move(stored_id.error()));

  IdentityState state;
  // The outer result holds a read failure, the inner optional a missing file.
  state.account_id = *stored_id ? std::move(**stored_id) : AccountId::of_key(keys.account_public);
  state.device_id = DeviceId::of_key(keys.device_public);
  state.self_cert = std::move(*cert);
  state.account_public = keys.account_public;
  state.device_public = keys.device_public;
  return state;
}

}  // namespace qv::identity::files
