/*
 * Seals a JSON value by writing it as text, encrypting it under a key derived for the domain and
 * packing nonce and ciphertext into one base64 member. Opening runs the same steps backwards, with
 * the cheap shape and length checks first and the JSON parser last. Both directions build key and
 * associated data with the same two helpers, so a change to either helper makes stored values
 * unreadable.
 */
#include "core/domain/crypto/sealed_value.h"

#include <algorithm>
#include <fmt/format.h>
#include <string>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/random.h"
#include "core/domain/strict_json.h"

namespace qv::crypto {
namespace {

// The smallest blob opening looks at: a nonce and at least one byte more. A
// blob below the tag's size still reaches aead_open, which refuses it.
constexpr std::size_t kMinBlob = kNonceSize + 1;

QvError invalid(const SealDomain& d, std::string_view what) {
  return {ErrorKind::CertInvalid, fmt::format("{}: {}", d.name, what)};
}

}  // namespace

SecretBytes sealed_value_key(std::string_view label, KeyView secret) {
  // The label enters only at the expand step, so one account secret yields a separate key for each
  // label.
  const SecretBytes prk = hkdf_sha256_extract(std::nullopt, secret);
  return hkdf_expand_32(prk.key(), as_bytes(label));
}

Bytes sealed_value_aad(std::string_view label, ByteView context) {
  Bytes aad;
  aad.reserve(label.size() + 1 + context.size());
  aad.insert(aad.end(), label.begin(), label.end());
  // Marks where the label ends. Without it, label "ab" with context "c" and label "a" with context
  // "bc" would give the same bytes.
  aad.push_back(0);
  aad.insert(aad.end(), context.begin(), context.end());
  return aad;
}

Result<nlohmann::json> seal_value(const SealDomain& domain, ByteView context, const nlohmann::json& value,
                                  KeyView secret) {
  std::string plaintext;
  try {
    plaintext = value.dump();
  } catch (const std::exception& e) {
    return fail(ErrorKind::Internal, fmt::format("{}: serialize: {}", domain.name, e.what()));
  }
  const AeadNonce nonce = random_array<kNonceSize>();
  const SecretBytes key = sealed_value_key(domain.label, secret);
  const Bytes ct = aead_seal(key.key(), nonce, as_bytes(plaintext), sealed_value_aad(domain.label, context));
  // The nonce goes in front because opening needs it before it can decrypt. It need not be secret.
  Bytes blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), ct.begin(), ct.end());
  return nlohmann::json{{std::string(kSealedMember), base64_encode(blob)}};
}

Result<nlohmann::json> open_sealed_value(const SealDomain& domain, ByteView context, const nlohmann::json& sealed,
                                         KeyView secret) {
  if (!sealed.is_object()) return fail(invalid(domain, "not a sealed value"));
  const auto it = sealed.find(kSealedMember);
  if (it == sealed.end() || !it->is_string()) return fail(invalid(domain, "not a sealed value"));
  const std::string& text = it->get_ref<const std::string&>();
  // Checked before decoding, so an oversized text costs no decoding work.
  if (text.size() > domain.max_length)
    return fail(invalid(domain, fmt::format("sealed value is {} chars", text.size())));

  auto blob = base64_decode(text);
  if (!blob) return fail(invalid(domain, fmt::format("base64: {}", blob.error().text)));
  if (blob->size() < kMinBlob) return fail(invalid(domain, fmt::format("blob is {} bytes", blob->size())));

  AeadNonce nonce{};
  std::copy_n(blob->begin(), kNonceSize, nonce.begin());
  const ByteView ct = ByteView(*blob).subspan(kNonceSize);
  const SecretBytes key = sealed_value_key(domain.label, secret);
  auto plain = aead_open(key.key(), nonce, ct, sealed_value_aad(domain.label, context));
  // Passed on unchanged, so this error keeps its own kind and has no domain name in front.
  if (!plain) return fail(std::move(plain.error()));

  // A view into the decrypted bytes, which must stay alive until parsing is done. The parser sees
  // only text whose tag has been verified.
  const std::string_view json_text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto value = parse_strict_json(json_text);
  if (!value) return fail(invalid(domain, fmt::format("plaintext json: {}", value.error())));
  return std::move(*value);
}

}  // namespace qv::crypto
