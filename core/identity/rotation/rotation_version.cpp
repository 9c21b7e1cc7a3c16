/*
 * Turns a roster version into one CBOR map by appending to a single buffer, and ranks two versions
 * by handing them to lww_newer.
 */
#include "core/identity/rotation/rotation_version.h"

#include "core/identity/cert/cert_format.h"
#include "core/identity/rotation/rotation_cbor_internal.h"
#include "core/identity/rotation/rotation_format.h"

namespace qv::identity {

namespace rf = rotation_format;

crypto::Bytes rotation_version_bytes(const RosterVersion& version) {
  crypto::Bytes out;
  out.reserve(32 + version.writer.size());
  // The head announces how many pairs follow, so kVersionFieldCount has to equal the four put
  // below. Their order is part of the signed bytes: moving one would break signatures already
  // made.
  detail::put_cbor_head(out, cert_format::kMajorMap, rf::kVersionFieldCount);
  detail::put_cbor_text(out, rf::kKeyTs);
  detail::put_cbor_int(out, version.ts);
  detail::put_cbor_text(out, rf::kKeyRev);
  detail::put_cbor_head(out, cert_format::kMajorUnsigned, version.rev);
  detail::put_cbor_text(out, rf::kKeyValue);
  detail::put_cbor_head(out, cert_format::kMajorUnsigned, version.value);
  detail::put_cbor_text(out, rf::kKeyWriter);
  detail::put_cbor_text(out, version.writer);
  return out;
}

bool lww_prefer(const RosterVersion& a, const RosterVersion& b) { return lww_newer(a, b); }

}  // namespace qv::identity
