#include "core/identity/cert/cert_body.h"

#include <fmt/format.h>
#include <limits>
#include <optional>

#include "core/identity/cert/cbor_writer_internal.h"
#include "core/identity/cert/cert_cbor_reader_internal.h"
#include "core/identity/cert/cert_format.h"

namespace qv::identity {
namespace {

namespace cf = cert_format;

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::unexpected<QvError> protocol(std::string text) { return fail(ErrorKind::Protocol, std::move(text)); }

}  // namespace

crypto::Bytes encode_cert_body(const CertBody& body) {
  crypto::Bytes out;
  out.reserve(cf::kEncodeReserve);
  detail::put_cbor_head(out, cf::kMajorMap, cf::kFieldCount);
  detail::put_cbor_text(out, cf::kKeyV);
  detail::put_cbor_head(out, cf::kMajorUnsigned, body.v);
  detail::put_cbor_text(out, cf::kKeyAid);
  detail::put_cbor_bytes(out, body.aid);
  detail::put_cbor_text(out, cf::kKeyDid);
  detail::put_cbor_bytes(out, body.did);
  detail::put_cbor_text(out, cf::kKeyName);
  detail::put_cbor_text(out, body.name);
  detail::put_cbor_text(out, cf::kKeyType);
  detail::put_cbor_text(out, body.type);
  detail::put_cbor_text(out, cf::kKeyEnrolled);
  detail::put_cbor_int(out, body.enrolled);
  return out;
}

Result<CertBody> decode_cert_body(crypto::ByteView bytes) {
  detail::CertCborReader r(bytes);
  auto map = r.head();
  if (!map) return std::unexpected(std::move(map.error()));
  if (map->major != cf::kMajorMap) return protocol("expected CBOR map");
  if (map->argument != cf::kFieldCount)
    return protocol(fmt::format("CertBody CBOR must have 6 fields, got {}", map->argument));

  std::optional<std::uint8_t> v;
  std::optional<crypto::Ed25519PublicKey> aid, did;
  std::optional<std::string> name, type;
  std::optional<std::int64_t> enrolled;

  for (std::uint64_t i = 0; i < cf::kFieldCount; ++i) {
    auto key = r.text();
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key == cf::kKeyV) {
      auto h = r.head();
      if (!h) return std::unexpected(std::move(h.error()));
      if (h->major != cf::kMajorUnsigned) return protocol("expected unsigned CBOR integer");
      if (h->argument > 0xff) return protocol(fmt::format("CBOR unsigned integer {} out of range for u8", h->argument));
      v = static_cast<std::uint8_t>(h->argument);
    } else if (*key == cf::kKeyAid || *key == cf::kKeyDid) {
      auto k = r.bytes32();
      if (!k) return std::unexpected(std::move(k.error()));
      (*key == cf::kKeyAid ? aid : did) = *k;
    } else if (*key == cf::kKeyName || *key == cf::kKeyType) {
      auto t = r.text();
      if (!t) return std::unexpected(std::move(t.error()));
      (*key == cf::kKeyName ? name : type) = std::move(*t);
    } else if (*key == cf::kKeyEnrolled) {
      auto h = r.head();
      if (!h) return std::unexpected(std::move(h.error()));
      if (h->major == cf::kMajorUnsigned) {
        if (h->argument > kI64Max)
          return protocol(fmt::format("CBOR unsigned integer {} out of range for i64", h->argument));
        enrolled = static_cast<std::int64_t>(h->argument);
      } else if (h->major == cf::kMajorNegative) {
        if (h->argument > kI64Max)
          return protocol(fmt::format("CBOR negative integer -1-{} out of range for i64", h->argument));
        enrolled = -1 - static_cast<std::int64_t>(h->argument);
      } else {
        return protocol("expected CBOR integer");
      }
    } else {
      return protocol(fmt::format("unexpected CertBody key {}", *key));
    }
  }
  if (!r.at_end()) return protocol("trailing bytes after CertBody CBOR");
  if (!v) return protocol("missing 'v'");
  if (!did) return protocol("missing 'did'");
  if (!aid) return protocol("missing 'aid'");
  if (!name) return protocol("missing 'name'");
  if (!type) return protocol("missing 'type'");
  if (!enrolled) return protocol("missing 'enrolled'");
  return CertBody{*v, *aid, *did, std::move(*name), std::move(*type), *enrolled};
}

}  // namespace qv::identity
